// Display texts for sizes, speeds, percentages, peer counts, durations and
// dates, as every UI shows them.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// Binary units: "1.5 KiB", or "1.5 K" in short form; below 1 KiB the whole
// number of bytes and "B".
std::string fsize(double bytes, int precision = 1, bool short_form = false);
// Always at least KiB/s, so that an idle transfer reads "0.0 KiB/s".
std::string fspeed(double bytes_per_second, int precision = 1, bool short_form = false);
// A ratio (0.5) as a percentage ("50.00%"); 0 and 100 without decimals.
std::string fpcnt(double ratio, int precision = 2);
// "connected (total)", or the connected number alone when the total is
// unknown (negative).
std::string fpeer(std::int64_t connected, std::int64_t total);
// The two largest units of a duration ("1h 5m"); empty for 0 or less.
std::string ftime(double seconds);
// Local date and time in the locale's representation; empty for a
// negative time.
std::string fdate(double seconds_since_epoch, bool date_only = false, bool with_seconds = false);

// Replaces the size unit texts by their translations. Called once the
// translation is set up; until then the units are shown untranslated.
void translate_size_units();

}  // namespace ostrel
