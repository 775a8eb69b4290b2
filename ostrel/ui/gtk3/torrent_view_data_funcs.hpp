// How the torrent list turns raw status values into what its cells show, and
// the comparisons of the columns whose values need more than a plain order.
//
// The text functions are pure; the cell_data_* functions are the list's cell
// data functions (ListView's CellDataFunc) built on them. Those marked
// "cached" remember, on the renderer itself, the last value they rendered and
// leave the renderer untouched when the same value comes again: neighbouring
// rows often hold equal values, and setting a property re-lays out the cell.
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtk/gtk.h>
#include <gtkmm/cellrenderer.h>
#include <gtkmm/treemodel.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/wire/value.hpp"

namespace ostrel::ui {
class TrackerIcons;
}

namespace ostrel::gtkui {

// --- Display texts ---

// Empty for a negative position (not queued), else the position plus one.
std::string queue_text(std::int64_t position);
// "<number> <small><unit></small>" from the short speed text; empty for 0 or less.
std::string speed_markup(double bytes_per_second);
// A limit in KiB/s shown as a speed; empty for 0 or less (no limit).
std::string speed_limit_markup(double kib_per_second);
// The short size text.
std::string size_text(double bytes);
// "connected (total)", or the connected count alone for a negative total.
std::string peer_text(std::int64_t connected, std::int64_t total);
// Empty for 0 or less, else the two largest units.
std::string time_text(double seconds);
// "∞" for a negative value, else one decimal without trailing zeros or point.
std::string ratio_text(double ratio);
// The date alone for a time above 0, else empty.
std::string date_text(double seconds_since_epoch);
// The date alone for a time above 0, else "Never".
std::string date_or_never_text(double seconds_since_epoch);
// The translated state, followed by the whole percentage unless the torrent
// is seeding, in error, or complete.
std::string progress_text(std::string_view state, double progress);
// The state's icon; null for a state without one.
Glib::RefPtr<Gdk::Pixbuf> state_icon(std::string_view state);

// --- Comparisons of values (-1, 0, 1) ---

// Lower-case texts in the locale's collation order.
int str_nocase_compare(std::string_view a, std::string_view b);
// Ascending, except that negative (not queued) sorts after every position.
int queue_compare(std::int64_t a, std::int64_t b);
// 0 (nothing to wait for) first, then the longest wait before the shorter.
int eta_compare(std::int64_t a, std::int64_t b);

// --- Sort functions of the list (ListView's SortFunc) ---

int str_nocase_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id);
int queue_column_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id);
int eta_column_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id);
// Connected counts at sort_id by the queue rule; when equal, the totals in the
// next store column.
int seed_peer_column_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id);
// Progress at sort_id; when equal, the state texts in the next store column.
int progress_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id);

// --- Cell data functions (ListView's CellDataFunc) ---

using CellRow = Gtk::TreeModel::const_iterator;

void cell_data_statusicon(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);  // cached
// `icons`: null in an interface without the icon cache, whose cells stay
// blank.
void cell_data_trackericon(ui::TrackerIcons* icons, Gtk::CellRenderer& cell, const CellRow& row,
                           std::span<const int> indices);  // cached
// Value and text cached separately; indices: progress, state.
void cell_data_progress(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);
void cell_data_peer_progress(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);  // cached
void cell_data_queue(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);          // cached
void cell_data_speed_down(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);
void cell_data_speed_up(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);
void cell_data_speed_limit_down(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);  // cached
void cell_data_speed_limit_up(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);    // cached
void cell_data_size(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);
// indices: connected, total.
void cell_data_peer(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);
void cell_data_time(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);
void cell_data_ratio_seeds_peers(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);  // cached
void cell_data_ratio_ratio(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);        // cached
void cell_data_ratio_avail(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);        // cached
void cell_data_date_added(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);         // cached
void cell_data_date_completed(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);     // cached
void cell_data_date_or_never(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices);      // cached

}  // namespace ostrel::gtkui
