#include "ostrel/files/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/files/safe_replace.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.files.config");

constexpr Duration SAVE_DELAY{5};
// What a log line shows in place of a secret.
constexpr std::string_view SECRET_MASK = "********";
// Deeper than any settings file: a file nested further is treated as
// damaged rather than walked recursively.
constexpr std::size_t MAX_NESTING = 512;

std::string errno_text()
{
    return std::strerror(errno);
}

// ----- conversions ----------------------------------------------------------

// The types a key can be fixed to; both integer kinds are one whole number.
enum class Sort { none, boolean, whole, fraction, text, list, map };

Sort sort_of(const Value& v)
{
    switch (v.kind()) {
        case Value::Kind::none:
            return Sort::none;
        case Value::Kind::boolean:
            return Sort::boolean;
        case Value::Kind::integer:
        case Value::Kind::big_integer:
            return Sort::whole;
        case Value::Kind::real:
            return Sort::fraction;
        case Value::Kind::string:
            return Sort::text;
        case Value::Kind::list:
            return Sort::list;
        case Value::Kind::map:
            return Sort::map;
    }
    return Sort::none;
}

// Each answers none when the value would not keep its meaning.
using Convert = std::optional<Value> (*)(const Value&);

std::optional<Value> whole_from_bool(const Value& v)
{
    return Value(v.as_bool() ? 1 : 0);
}

std::optional<Value> whole_from_fraction(const Value& v)
{
    const double d = v.as_float();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    if (std::fabs(d) < 9.2e18) return Value(static_cast<long long>(d));
    return Value(BigInt{fmt::format("{:.0f}", d)});
}

std::optional<Value> whole_from_text(const Value& v)
{
    std::string_view s = strip_blanks(v.as_string());
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
    if (s.empty()) return Value(0);
    return Value(BigInt{(negative ? "-" : "") + std::string(s)});
}

std::optional<Value> fraction_from_bool(const Value& v)
{
    return Value(v.as_bool() ? 1.0 : 0.0);
}

std::optional<Value> fraction_from_whole(const Value& v)
{
    return Value(v.as_float());
}

std::optional<Value> fraction_from_text(const Value& v)
{
    // from_chars, not strtod: the process locale must not decide what a
    // decimal point is.
    std::string_view s = strip_blanks(v.as_string());
    if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double d = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return Value(d);
}

std::optional<Value> text_from_whole(const Value& v)
{
    return Value(v.is_int() ? std::to_string(v.as_int()) : v.as_big_int().digits);
}

std::optional<Value> text_from_fraction(const Value& v)
{
    std::string s = fmt::format("{}", v.as_float());
    // Keep a fraction recognisable as one: 5.0, not 5.
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return Value(std::move(s));
}

std::optional<Value> bool_from_text(const Value& v)
{
    const std::string s = ascii_lower(strip_blanks(v.as_string()));
    if (s == "true" || s == "1") return Value(true);
    if (s == "false" || s == "0") return Value(false);
    return std::nullopt;
}

std::optional<Value> bool_from_fraction(const Value& v)
{
    const double d = v.as_float();
    if (d == 0.0) return Value(false);
    if (d == 1.0) return Value(true);
    return std::nullopt;
}

struct Conversion {
    Sort stored;
    Sort given;
    Convert convert;
};

// Every assignment that changes a key's type must have a row here; any
// other pair is refused. Booleans, lists and maps never become text, and
// text never becomes a list: their meaning would not survive.
constexpr Conversion CONVERSIONS[] = {
    {Sort::whole, Sort::boolean, whole_from_bool},       {Sort::whole, Sort::fraction, whole_from_fraction},
    {Sort::whole, Sort::text, whole_from_text},          {Sort::fraction, Sort::boolean, fraction_from_bool},
    {Sort::fraction, Sort::whole, fraction_from_whole},  {Sort::fraction, Sort::text, fraction_from_text},
    {Sort::text, Sort::whole, text_from_whole},          {Sort::text, Sort::fraction, text_from_fraction},
    {Sort::boolean, Sort::fraction, bool_from_fraction}, {Sort::boolean, Sort::text, bool_from_text},
};

// The value as the key's stored type requires, or std::invalid_argument.
Value converted(std::string_view key, const Value& stored, Value value)
{
    const Sort have = sort_of(stored);
    const Sort given = sort_of(value);
    // A whole number may replace a boolean as it is: booleans are whole
    // numbers to the owners that wrote these files.
    if (have == Sort::none || given == Sort::none || have == given || (have == Sort::boolean && given == Sort::whole))
        return value;
    for (const auto& row : CONVERSIONS) {
        if (row.stored != have || row.given != given) continue;
        if (auto out = row.convert(value)) return std::move(*out);
        break;
    }
    const char* given_name = Value::kind_name(value.kind());
    logger().warning("Value Type \"{}\" invalid for key: {}", given_name, key);
    throw std::invalid_argument(
        fmt::format("key \"{}\" holds a value of type {} that a value of type {} cannot replace", key,
                    Value::kind_name(stored.kind()), given_name));
}

// Equality as the owners see it: True is 1 and False is 0.
bool same_value(const Value& a, const Value& b)
{
    if (a.is_bool() && b.is_int()) return b.as_int() == (a.as_bool() ? 1 : 0);
    if (b.is_bool() && a.is_int()) return a.as_int() == (b.as_bool() ? 1 : 0);
    return a == b;
}

bool text_is_utf8(const Value& v)
{
    switch (v.kind()) {
        case Value::Kind::string:
            return is_valid_utf8(v.as_string());
        case Value::Kind::list:
            return std::all_of(v.as_list().begin(), v.as_list().end(),
                               [](const Value& item) { return text_is_utf8(item); });
        case Value::Kind::map:
            return std::all_of(v.as_map().begin(), v.as_map().end(),
                               [](const Map::Entry& e) { return text_is_utf8(e.first) && text_is_utf8(e.second); });
        default:
            return true;
    }
}

// ----- masking --------------------------------------------------------------

bool is_secret_key(std::string_view key)
{
    return ascii_lower(key).find("password") != std::string::npos || key == "pwd_sha1" || key == "pwd_salt" ||
           key == "pwd_pbkdf2";
}

// Secrets nested in maps (a proxy's password) are hidden too.
Value hide_secrets(const Value& v)
{
    if (v.is_map()) {
        Map out;
        for (const auto& [k, item] : v.as_map())
            out.set(k, k.is_string() && is_secret_key(k.as_string()) ? Value(SECRET_MASK) : hide_secrets(item));
        return Value(std::move(out));
    }
    if (v.is_list()) {
        List out;
        out.reserve(v.as_list().size());
        for (const auto& item : v.as_list()) out.push_back(hide_secrets(item));
        return Value(std::move(out));
    }
    return v;
}

// Text as itself, anything else in its printable form.
// ----- the file -------------------------------------------------------------

enum class ReadOutcome { read, failed, too_large };

// Reads at most MAX_CONFIG_FILE_SIZE bytes: a larger file is refused, not
// parsed (or compared at every save) at the cost of a stalled loop.
ReadOutcome read_file(const fs::path& path, std::string& text, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text();
        return ReadOutcome::failed;
    }
    const auto done = [fd](ReadOutcome outcome) {
        ::close(fd);
        return outcome;
    };
    struct stat info {};
    if (::fstat(fd, &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > MAX_CONFIG_FILE_SIZE)
        return done(ReadOutcome::too_large);
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text();
            return done(ReadOutcome::failed);
        }
        // The size said at opening may be stale: the file may grow.
        if (text.size() + static_cast<std::size_t>(n) > MAX_CONFIG_FILE_SIZE) return done(ReadOutcome::too_large);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return done(ReadOutcome::read);
}

struct JSONObjects {
    std::vector<Map> objects;
    // A "{" at the top level that did not open a valid object: the file was
    // cut short or changed by hand.
    bool damaged = false;

    // Whether the settings can be taken from it: a version and a data object
    // are complete whatever lies around them, but a lone object beside
    // damage may be the version object of a file cut short.
    bool usable() const { return objects.size() == 2 || (objects.size() == 1 && !damaged); }
};

// One past the brace that closes the object opening at `open`, or none when
// the text ends first. Strings are skipped, so braces in them do not count.
std::optional<std::size_t> object_end(std::string_view text, std::size_t open, std::size_t& max_depth)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            max_depth = std::max(max_depth, ++depth);
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

// The top-level objects of the text, in order. Anything between them is
// passed over, but nothing inside an object is ever taken as one of its
// own: a damaged outer object is skipped whole, so a map nested in it can
// never be mistaken for the settings.
JSONObjects find_json_objects(std::string_view text)
{
    JSONObjects found;
    std::size_t pos = 0;
    while ((pos = text.find('{', pos)) != std::string_view::npos) {
        std::size_t depth = 0;
        const auto end = object_end(text, pos, depth);
        if (!end) {
            found.damaged = true;
            break;
        }
        if (depth <= MAX_NESTING) {
            const auto json = nlohmann::json::parse(text.substr(pos, *end - pos), nullptr, false);
            if (!json.is_discarded()) {
                found.objects.push_back(from_json(json).as_map());
                pos = *end;
                continue;
            }
        }
        found.damaged = true;
        pos = *end;
    }
    return found;
}

std::string layout(const Map& map)
{
    return to_json(Value(map)).dump(JSON_INDENT, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The file a chain of symbolic links ends at, so that saving replaces it and
// leaves the links alone.
fs::path resolve_links(fs::path path)
{
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(path, ec)) break;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path.lexically_normal();
}

// Files that hold secrets: core.conf the proxy password, hostlist.conf the
// daemons' passwords, web.conf the web password's digest. Whatever mode
// such a file was given by hand, it is rewritten private, and so is its
// backup. Other files keep the mode their user chose.
constexpr std::string_view PRIVATE_CONFIG_FILES[] = {"core.conf", "hostlist.conf", "web.conf"};

FileMode file_mode_for(const fs::path& file)
{
    const std::string name = file.filename().string();
    const bool secret = std::find(std::begin(PRIVATE_CONFIG_FILES), std::end(PRIVATE_CONFIG_FILES), name) !=
                        std::end(PRIVATE_CONFIG_FILES);
    // A new file is private either way: nothing says it will never hold a
    // secret.
    return secret ? PRIVATE_FILE_MODE : FileMode{0600, true};
}

// The log lines of each step of a save.
void log_save_step(const ReplaceNote& note)
{
    switch (note.event) {
        case ReplaceEvent::writing:
            logger().debug("Saving new config file {}", note.temp.string());
            break;
        case ReplaceEvent::write_failed:
            logger().error("Error writing new config file: {}", note.reason());
            break;
        case ReplaceEvent::backing_up:
            logger().debug("Backing up old config file to {}", note.backup.string());
            break;
        case ReplaceEvent::backup_failed:
            logger().warning("Unable to backup old config: {}", note.reason());
            break;
        case ReplaceEvent::placing:
            logger().debug("Moving new config file {} to {}", note.temp.string(), note.path.string());
            break;
        case ReplaceEvent::place_failed:
            logger().error("Error moving new config file: {}", note.reason());
            break;
        case ReplaceEvent::restoring:
        case ReplaceEvent::restore_failed:
            break;
    }
}

}  // namespace

// ----- Config ---------------------------------------------------------------

Config::Config(const std::string& filename, const Map& defaults, std::optional<fs::path> config_dir,
               std::int64_t file_version, LogMasks log_masks)
    : config_file_(config_dir ? *config_dir / filename : get_default_config_dir(filename)),
      file_mode_(file_mode_for(config_file_)),
      version_{{Value("file"), Value(static_cast<long long>(file_version))},
               {Value("format"), Value(static_cast<long long>(FORMAT_VERSION))}},
      change_callbacks_(std::make_shared<std::vector<Function>>()),
      log_masks_(std::move(log_masks))
{
    for (const auto& [key, value] : defaults) set_item(key.as_string(), value, true);
    load();
}

Config::~Config()
{
    save_timer_.cancel();
}

bool Config::contains(std::string_view key) const
{
    return data_.contains(Value(key));
}

const Value& Config::get_item(std::string_view key) const
{
    return data_.at(Value(key));
}

Value Config::get(std::string_view key, Value fallback) const
{
    const Value* v = data_.find(Value(key));
    return v ? *v : fallback;
}

void Config::set_item(std::string_view key, Value value, bool is_default)
{
    if (!text_is_utf8(value))
        throw std::invalid_argument(fmt::format("the value for key \"{}\" holds text that is not UTF-8", key));
    const Value k(key);
    if (const Value* stored = data_.find(k)) {
        value = converted(key, *stored, std::move(value));
        if (same_value(*stored, value)) return;
    }
    if (logger().enabled_for(log::DEBUG))
        logger().debug("Setting key \"{}\" to: {} (of type: {})", key, masked(key, value).str(),
                       Value::kind_name(value.kind()));
    if (is_default) {
        data_.set(k, std::move(value));
        return;
    }
    Loop& loop = Loop::current();
    data_.set(k, value);

    const std::string name(key);
    // Each set function is its own call so that one failing leaves the
    // others running; the change callbacks share one call and run after.
    if (auto it = set_functions_.find(key); it != set_functions_.end()) {
        for (const auto& function : it->second) {
            loop.call_soon([function, name, value] {
                try {
                    function(name, value);
                } catch (...) {
                    logger().error("Set function for key \"{}\" failed: {}", name, Failure::current().describe());
                }
            });
        }
    }
    loop.call_soon([callbacks = change_callbacks_, name, value] {
        try {
            // By index and by copy: a callback may register another.
            for (std::size_t i = 0; i < callbacks->size(); ++i) {
                const Function callback = (*callbacks)[i];
                callback(name, value);
            }
        } catch (...) {
            logger().error("Change callback for key \"{}\" failed: {}", name, Failure::current().describe());
        }
    });
    schedule_save();
}

Value Config::typed_value(std::string_view key, Value value) const
{
    const Value* stored = data_.find(Value(key));
    return stored ? converted(key, *stored, std::move(value)) : value;
}

void Config::del_item(std::string_view key)
{
    if (!data_.erase(Value(key))) throw std::out_of_range(fmt::format("no config key \"{}\"", key));
    schedule_save();
}

void Config::schedule_save()
{
    // Saving 5 seconds after the first unsaved change, not the last, keeps a
    // stream of changes from postponing the save for ever.
    if (save_timer_.active()) return;
    save_timer_ = Loop::current().call_later(SAVE_DELAY, [this] { save(); });
}

void Config::register_change_callback(Function callback)
{
    change_callbacks_->push_back(std::move(callback));
}

void Config::register_set_function(std::string_view key, Function function, bool apply_now)
{
    logger().debug("Registering function for {} key..", key);
    const Value current = get_item(key);
    set_functions_[std::string(key)].push_back(function);
    if (apply_now) function(std::string(key), current);
}

void Config::apply_set_functions(std::string_view key)
{
    logger().debug("Calling set functions for key {}..", key);
    const auto it = set_functions_.find(key);
    if (it == set_functions_.end()) return;
    const auto functions = it->second;
    const std::string name(key);
    for (const auto& function : functions) function(name, Value(get_item(key)));
}

Value Config::masked(std::string_view key, const Value& value) const
{
    const auto it = log_masks_.find(key);
    return masked_setting(key, it != log_masks_.end() ? it->second(value) : value);
}

Map Config::masked(const Map& data) const
{
    Map out;
    for (const auto& [key, value] : data)
        out.set(key, key.is_string() ? masked(key.as_string(), value) : hide_secrets(value));
    return out;
}

bool Config::load(std::optional<fs::path> filename)
{
    const fs::path file = filename.value_or(config_file_);
    std::string text;
    std::string error;
    switch (read_file(file, text, error)) {
        case ReadOutcome::read:
            break;
        case ReadOutcome::failed:
            logger().warning("Unable to open config file {}: {}", file.string(), error);
            return false;
        case ReadOutcome::too_large: {
            // Neither read (nor its backup, which would then be saved over
            // it) nor replaced: it holds more than any owner writes, maybe
            // settings someone wants back.
            std::string why = fmt::format(
                "The config file {} is larger than {} bytes, more than a config file may be; it is left as it is and "
                "not used: make it smaller or move it away",
                file.string(), MAX_CONFIG_FILE_SIZE);
            logger().error("{}", why);
            if (file == config_file_) refusal_ = std::move(why);
            return false;
        }
    }
    fs::path used = file;
    JSONObjects found = find_json_objects(text);
    if (!found.usable() && (found.damaged || found.objects.empty())) {
        logger().warning("Unable to load config file: {}", file.string());
        // The backup holds the last complete content: loading it keeps the
        // next save from replacing the only good copy with the defaults.
        const fs::path backup = file.string() + ".bak";
        std::string backup_text;
        if (read_file(backup, backup_text, error) != ReadOutcome::read) return false;
        JSONObjects from_backup = find_json_objects(backup_text);
        if (!from_backup.usable()) {
            logger().warning("Unable to load config file: {}", backup.string());
            return false;
        }
        logger().warning("Loading {} in place of the damaged {}", backup.string(), file.string());
        found = std::move(from_backup);
        used = backup;
        recover(file);
    }

    auto merge = [](Map& into, const Map& from) {
        for (const auto& [key, value] : from) into.set(key, value);
    };
    switch (found.objects.size()) {
        case 1:
            merge(data_, found.objects[0]);
            break;
        case 2:
            merge(version_, found.objects[0]);
            merge(data_, found.objects[1]);
            break;
        default:
            return false;
    }
    if (logger().enabled_for(log::DEBUG))
        logger().debug("Config {} version: {}.{} loaded: {}", used.string(), version_.at(Value("format")).str(),
                       version_.at(Value("file")).str(), Value(masked(data_)).repr());
    return true;
}

// The backup was read in place of the damaged file: the damage is kept
// aside and the file made whole again, so that the next save's backup is
// the good content and a second damage still finds it.
void Config::recover(const fs::path& file) const
{
    const fs::path target = resolve_links(file);
    try {
        if (const auto copy = recover_from_backup(target, file_mode_))
            logger().warning("Kept the damaged {} as {}", target.string(), copy->string());
    } catch (const fs::filesystem_error& e) {
        logger().warning("Unable to restore {} from its backup: {}", target.string(), e.what());
    }
}

bool Config::save(std::optional<fs::path> filename)
{
    const fs::path file = filename.value_or(config_file_);
    if (refusal_ && file == config_file_) {
        logger().error("Not saving over the refused config file {}", file.string());
        return false;
    }
    const fs::path target = resolve_links(file);
    // The previous content becomes the backup, unless it is damaged: the
    // backup may then be the only good copy left.
    BackupRule rule = BackupRule::hard_link;
    std::string text;
    std::string error;
    const ReadOutcome current = read_file(file, text, error);
    if (current == ReadOutcome::read) {
        const JSONObjects found = find_json_objects(text);
        if (found.objects.size() < 2) {
            logger().warning("Unable to open config file: {} because: {}", file.string(),
                             "it does not hold a version and a data object");
        } else if (!found.damaged && found.objects.size() == 2 && found.objects[0] == version_ &&
                   found.objects[1] == data_) {
            save_timer_.cancel();
            return true;
        }
        if (!found.usable()) {
            rule = BackupRule::none;
            keep_damaged(target);
        }
    } else {
        logger().warning("Unable to open config file: {} because: {}", file.string(),
                         current == ReadOutcome::too_large ? "it is too large" : error);
    }

    const ReplaceOutcome outcome =
        safe_replace(target, layout(version_) + layout(data_), file_mode_, rule, log_save_step);
    if (outcome == ReplaceOutcome::write_failed) return false;
    save_timer_.cancel();
    return outcome == ReplaceOutcome::replaced;
}

void Config::keep_damaged(const fs::path& target) const
{
    try {
        if (const auto copy = keep_damaged_copy(target, file_mode_))
            logger().warning("Kept the damaged {} as {}", target.string(), copy->string());
    } catch (const fs::filesystem_error& e) {
        logger().warning("Unable to keep a copy of the damaged {}: {}", target.string(), e.what());
    }
}

void Config::run_converter(const std::vector<std::int64_t>& input_range, std::int64_t output_version,
                           const Converter& converter)
{
    if (input_range.empty() || output_version <= *std::max_element(input_range.begin(), input_range.end()))
        throw std::invalid_argument("output_version needs to be greater than input_range");
    const Value file_version = version_.at(Value("file"));
    const bool accepted = std::any_of(input_range.begin(), input_range.end(),
                                      [&](std::int64_t v) { return Value(static_cast<long long>(v)) == file_version; });
    if (!accepted) {
        logger().debug("File version {} is not in input_range ({}), ignoring converter function..", file_version.str(),
                       fmt::join(input_range, ", "));
        return;
    }
    try {
        data_ = converter(data_);
    } catch (...) {
        logger().error("{}", Failure::current().describe());
        logger().error("There was an exception try to convert config file {} {} to {}", config_file_.string(),
                       file_version.str(), output_version);
        throw;
    }
    version_.set(Value("file"), Value(static_cast<long long>(output_version)));
    save();
}

Value masked_setting(std::string_view key, const Value& value)
{
    return is_secret_key(key) ? Value(SECRET_MASK) : hide_secrets(value);
}

}  // namespace ostrel
