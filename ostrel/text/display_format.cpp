/*
 * Each formatter picks its unit from a table ordered so that the first matching step wins, then
 * prints the scaled value with fmt. Size unit texts sit behind an atomic shared pointer, which
 * translate_size_units replaces with a fully built translated set. Speed units instead go through
 * the translation call on every use. Durations show their two largest units, and dates go through
 * localtime_r and strftime with the locale's formats.
 */
#include "ostrel/text/display_format.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <string_view>

#include "ostrel/log/i18n.hpp"

namespace ostrel {

namespace {

constexpr double KIB = 1024.0;
constexpr double MIB = 1048576.0;
constexpr double GIB = 1073741824.0;
constexpr double TIB = 1099511627776.0;

struct SizeUnits {
    std::string byte = "B";
    // KiB, MiB, GiB, TiB.
    std::array<std::string, 4> long_form = {"KiB", "MiB", "GiB", "TiB"};
    std::array<std::string, 4> short_form = {"K", "M", "G", "T"};
};

// Formatting may happen on worker threads while the UI's start-up installs
// the translated units, so readers always see a complete set.
std::atomic<std::shared_ptr<const SizeUnits>>& size_units()
{
    // Starts with the untranslated defaults, so formatting before translation still has units to
    // show.
    static std::atomic<std::shared_ptr<const SizeUnits>> units{std::make_shared<const SizeUnits>()};
    return units;
}

struct SizeStep {
    double divider;
    std::size_t unit;
};
// Largest first: the first step the value reaches decides the unit.
constexpr std::array<SizeStep, 4> SIZE_STEPS = {{{TIB, 3}, {GIB, 2}, {MIB, 1}, {KIB, 0}}};

struct SpeedStep {
    // Speeds under this bound use this step; the last step's infinite bound takes everything else.
    double below;
    double divider;
    std::string_view long_form;
    std::string_view short_form;
};
constexpr std::array<SpeedStep, 4> SPEED_STEPS = {{
    {MIB, KIB, "KiB/s", "K/s"},
    {GIB, MIB, "MiB/s", "M/s"},
    {TIB, GIB, "GiB/s", "G/s"},
    {std::numeric_limits<double>::infinity(), TIB, "TiB/s", "T/s"},
}};

struct TimeStep {
    // Durations under below use this step: whole major units, then the remainder counted in minor
    // units.
    std::int64_t below;
    std::int64_t major;
    char major_name;
    std::int64_t minor;
    char minor_name;
};
constexpr std::int64_t MINUTE = 60;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;
constexpr std::int64_t WEEK = 604800;
// A year of exactly 52 weeks keeps the week remainder below 52.
constexpr std::int64_t YEAR = 52 * WEEK;
constexpr std::array<TimeStep, 5> TIME_STEPS = {{
    {HOUR, MINUTE, 'm', 1, 's'},
    {DAY, HOUR, 'h', MINUTE, 'm'},
    {WEEK, DAY, 'd', HOUR, 'h'},
    {YEAR, WEEK, 'w', DAY, 'd'},
    {std::numeric_limits<std::int64_t>::max(), YEAR, 'y', WEEK, 'w'},
}};

}  // namespace

std::string fsize(double bytes, int precision, bool short_form)
{
    // The loaded pointer keeps this set alive for the whole call, even if it is replaced
    // meanwhile.
    const auto units = size_units().load();
    for (const auto& step : SIZE_STEPS) {
        // For example, 1536 reaches only KIB and prints "1.5 KiB"; under 1024 no step matches.
        if (bytes >= step.divider) {
            const auto& unit = short_form ? units->short_form[step.unit] : units->long_form[step.unit];
            return fmt::format("{:.{}f} {}", bytes / step.divider, precision, unit);
        }
    }
    // Adding 0.0 turns a truncated -0.0 into 0, so -0.5 bytes reads "0 B".
    return fmt::format("{:.0f} {}", std::trunc(bytes) + 0.0, units->byte);
}

std::string fspeed(double bytes_per_second, int precision, bool short_form)
{
    for (const auto& step : SPEED_STEPS) {
        // The last step takes anything no earlier bound caught, NaN included. For example, 512 B/s
        // reads "0.5 KiB/s" and 3 MiB/s reads "3.0 MiB/s".
        if (bytes_per_second < step.below || &step == &SPEED_STEPS.back()) {
            return fmt::format("{:.{}f} {}", bytes_per_second / step.divider, precision,
                               _(short_form ? step.short_form : step.long_form));
        }
    }
    return {};
}

std::string fpcnt(double ratio, int precision)
{
    const double percent = ratio * 100;
    // Only exact 0 and 100 drop their decimals: 0.5 prints "50.00%" and 1 prints "100%".
    if (percent == 0 || percent == 100) precision = 0;
    return fmt::format("{:.{}f}%", percent, precision);
}

std::string fpeer(std::int64_t connected, std::int64_t total)
{
    // For example, 5 and 20 give "5 (20)".
    if (total >= 0) return fmt::format("{} ({})", connected, total);
    return fmt::format("{}", connected);
}

std::string ftime(double seconds)
{
    // Also rejects NaN, which compares false.
    if (!(seconds >= 1)) return {};
    // Clamping just below 2^63 keeps the cast in range; any fraction of a second is truncated.
    const std::int64_t whole =
        seconds >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(seconds);
    // For example, 59.9 prints "59s".
    if (whole < MINUTE) return fmt::format("{}s", whole);
    for (const auto& step : TIME_STEPS) {
        // For example, 3900 s is under a day: 3900 / 3600 = 1 h, and the 300 s left / 60 = 5 m,
        // giving "1h 5m". At 52 weeks and above, the last step counts years and weeks.
        if (whole < step.below || &step == &TIME_STEPS.back()) {
            return fmt::format("{}{} {}{}", whole / step.major, step.major_name, whole % step.major / step.minor,
                               step.minor_name);
        }
    }
    return {};
}

std::string fdate(double seconds_since_epoch, bool date_only, bool with_seconds)
{
    // Also rejects NaN and values too large for the cast.
    if (!(seconds_since_epoch >= 0) || seconds_since_epoch >= 9.2e18) return {};
    const auto when = static_cast<std::time_t>(seconds_since_epoch);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return {};
    // Without seconds, the time is written as 24-hour %H:%M rather than the locale's %X.
    const char* layout = date_only ? "%x" : with_seconds ? "%x %X" : "%x %H:%M";
    std::array<char, 256> out{};
    const std::size_t n = std::strftime(out.data(), out.size(), layout, &local);
    // strftime returns 0 when the text does not fit, which gives an empty string.
    return std::string(out.data(), n);
}

void translate_size_units()
{
    // A new set is filled completely before the store, so readers see either the old or the new
    // units, never a mix.
    auto units = std::make_shared<SizeUnits>();
    // Each translation starts from the default text set by the struct.
    units->byte = _(units->byte);
    for (auto& unit : units->long_form) unit = _(unit);
    for (auto& unit : units->short_form) unit = _(unit);
    size_units().store(std::move(units));
}

}  // namespace ostrel
