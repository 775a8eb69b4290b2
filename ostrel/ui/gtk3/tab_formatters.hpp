// Display texts of the details notebook's widgets, each made from torrent
// status values as the daemon sends them.
#pragma once

#include <string>

#include "ostrel/ui/gtk3/tab.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// Short sizes of both values: "1.5 G (1.4 G)".
std::string ftotal_sized(const Value& first, const Value& second);
// Three decimals without trailing zeros ("0.5", "2", "0"); "∞" when negative.
std::string fratio(const Value& value);
// The translated state, with the percentage while transferring ("Downloading
// 45.5%") or the message for "Error" ("Error: disk full").
std::string fpcnt(const Value& value, const Value& state, const Value& message);
// The short speed, and the limit in K/s when one is set (above -1; none
// counts as unset).
std::string fspeed_max(const Value& value, const Value& max_value = Value(-1));
std::string fdate_or_never(const Value& value);
std::string fdate_or_dash(const Value& value);
// "-" for 0, "∞" when negative.
std::string ftime_or_dash(const Value& value);
// "12 k" from 12345; "-" unless the torrent has been seeding.
std::string fseed_rank_or_dash(const Value& seed_rank, const Value& seeding_time);
// "1024 (256 KiB)".
std::string fpieces_num_size(const Value& num_pieces, const Value& piece_size);
// The number of elements of a list or map.
std::string fcount(const Value& value);
// Translates the tracker status words inside a tracker status text.
std::string ftranslate(const Value& text);
std::string fyes_no(const Value& value);
// "connected (total)" of two counts.
std::string fpeer_values(const Value& connected, const Value& total);

// Adapters from the functions above to widget formatters; a value the
// status map does not hold is passed as none.
TabFormatter tab_formatter(std::string (*f)(const Value&));
TabFormatter tab_formatter(std::string (*f)(const Value&, const Value&));
TabFormatter tab_formatter(std::string (*f)(const Value&, const Value&, const Value&));

// Markup of plain text: "&", "<", ">" and quotes escaped.
std::string escape_markup(const std::string& text);
// Escapes the text, then turns each http, https or ftp address (up to the
// next blank) into a link whose target and text are the escaped address.
std::string escape_and_link_urls(const std::string& text);

}  // namespace ostrel::gtkui
