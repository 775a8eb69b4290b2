/*
 * Turns raw torrent status values into cell texts, markup and icons for the torrent list, and
 * orders rows for the columns that need more than a plain comparison. The sort functions read two
 * store rows' cells and hand the values to the pure comparisons. The cell data functions read a
 * row's cells, format them with the text functions and set renderer properties. Many of them keep
 * the last value they rendered in renderer qdata, keyed by a quark of a literal name. Name sorting
 * shares one process-wide map of collation keys, which is emptied when it grows too large, and
 * tracker pixbufs are kept on the icon objects themselves.
 */
#include "ostrel/ui/gtk3/torrent_view_data_funcs.hpp"

#include <glibmm/markup.h>

#include <any>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrel/log/i18n.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/store_values.hpp"
#include "ostrel/ui/services/tracker_icons.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::gtkui {

namespace {

int sign(std::int64_t a, std::int64_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Numbers and bools go through as_float and are truncated toward zero, so 2.9 gives 2. Every other
// kind of value gives 0.
std::int64_t int_or_zero(const Value& v)
{
    return v.is_number() || v.is_bool() ? static_cast<std::int64_t>(v.as_float()) : 0;
}

// A transparent hash, paired with std::equal_to<>, lets find take a string_view without first
// building a std::string key.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

using CollationKeys = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Bounds the kept keys at a few times the names of a large list.
constexpr std::size_t MAX_KEPT_COLLATION_KEYS = 65'536;

// A function-local static, so every name comparison in the process shares one map, created on
// first use.
CollationKeys& kept_collation_keys()
{
    static CollationKeys keys;
    return keys;
}

// The key is made from the lower-cased text and copied out of GLib's buffer, which is then freed.
// It is stored under the original text, so a later lookup skips both steps. The returned reference
// stays valid until the map is cleared.
const std::string& collation_key(CollationKeys& keys, std::string_view text)
{
    if (const auto found = keys.find(text); found != keys.end()) return found->second;
    const Glib::ustring lower = Glib::ustring(std::string(text)).lowercase();
    gchar* key = g_utf8_collate_key(lower.c_str(), static_cast<gssize>(lower.bytes()));
    std::string kept(key);
    g_free(key);
    return keys.emplace(std::string(text), std::move(kept)).first->second;
}

// The text of a string cell, empty for any other value; no copy is made.
std::string_view cell_string(GtkTreeModel* model, GtkTreeIter* iter, int column, GValue& value)
{
    // The caller must pass a GValue set to G_VALUE_INIT and unset it only after it is done with
    // the view, because the view points into the value's string.
    gtk_tree_model_get_value(model, iter, column, &value);
    // A non-string column or a NULL string gives an empty view.
    const char* text = G_VALUE_HOLDS_STRING(&value) ? g_value_get_string(&value) : nullptr;
    return text != nullptr ? std::string_view(text) : std::string_view();
}

double float_or_zero(const Value& v)
{
    return v.is_number() || v.is_bool() ? v.as_float() : 0.0;
}

// indices is not bounds-checked, so the caller must pass at least i + 1 indices.
Value cell_at(const CellRow& row, std::span<const int> indices, std::size_t i = 0)
{
    return cell_value(row, indices[i]);
}

// The last value a formatter gave a renderer lives on the renderer, so it dies
// with it and two views using the same formatter never mistake each other's.
bool same_as_cached(Gtk::CellRenderer& cell, const char* formatter, const Value& value)
{
    // g_quark_from_static_string keeps the pointer, so `formatter` must be a string literal. Each
    // name gets its own slot on the renderer, which lets one renderer cache two values, as the
    // progress cell does.
    const GQuark key = g_quark_from_static_string(formatter);
    auto* cached = static_cast<Value*>(g_object_get_qdata(G_OBJECT(cell.gobj()), key));
    // A value that is equal under == but of another kind still counts as changed.
    if (cached && *cached == value && cached->kind() == value.kind()) return true;
    // Replacing the qdata runs the destroy notify on the old copy. The last copy is deleted when
    // the renderer is finalized.
    g_object_set_qdata_full(G_OBJECT(cell.gobj()), key, new Value(value),
                            [](gpointer p) { delete static_cast<Value*>(p); });
    return false;
}

void set_text(Gtk::CellRenderer& cell, const std::string& text)
{
    g_object_set(cell.gobj(), "text", text.c_str(), nullptr);
}

void set_markup(Gtk::CellRenderer& cell, const std::string& markup)
{
    g_object_set(cell.gobj(), "markup", markup.c_str(), nullptr);
}

void set_pixbuf(Gtk::CellRenderer& cell, const Glib::RefPtr<Gdk::Pixbuf>& pixbuf)
{
    // A null pixbuf clears the renderer's image.
    g_object_set(cell.gobj(), "pixbuf", pixbuf ? pixbuf->gobj() : nullptr, nullptr);
}

std::string number_unit_markup(const std::string& text)
{
    // The text is split at its first blank, so "1.5 KiB/s" becomes "1.5 <small>KiB/s</small>".
    // Both parts are escaped.
    const auto blank = text.find(' ');
    if (blank == std::string::npos) return Glib::Markup::escape_text(text);
    return Glib::Markup::escape_text(text.substr(0, blank)) + " <small>" +
           Glib::Markup::escape_text(text.substr(blank + 1)) + "</small>";
}

template <std::string (*Format)(double)>
void cached_text(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices, const char* name)
{
    const Value value = cell_at(row, indices);
    if (same_as_cached(cell, name, value)) return;
    set_text(cell, Format(float_or_zero(value)));
}

template <std::string (*Format)(double)>
void cached_markup(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices, const char* name)
{
    const Value value = cell_at(row, indices);
    if (same_as_cached(cell, name, value)) return;
    set_markup(cell, Format(float_or_zero(value)));
}

std::string queue_text_of(double v)
{
    return queue_text(static_cast<std::int64_t>(v));
}

Glib::RefPtr<Gdk::Pixbuf> tracker_pixbuf(ui::TrackerIcons* icons, const std::string& host)
{
    // An empty host or a missing icon cache gives a blank pixbuf.
    if (host.empty() || !icons) return create_blank_pixbuf();
    if (!icons->has(host)) {
        // An unknown host starts a fetch whose result is not awaited. A blank pixbuf is shown
        // until a later draw finds the icon.
        icons->fetch(host).discard_value();
        return create_blank_pixbuf();
    }
    const ui::TrackerIconPtr icon = icons->get(host);
    if (!icon) return create_blank_pixbuf();
    // The pixbuf is kept on the icon object in a std::any, so the file is loaded at 16 px only
    // once per icon.
    if (const auto* kept = std::any_cast<Glib::RefPtr<Gdk::Pixbuf>>(&icon->get_cached_icon())) return *kept;
    auto pixbuf = get_pixbuf(icon->get_filename(), 16);
    icon->set_cached_icon(pixbuf);
    return pixbuf;
}

}  // namespace

std::string queue_text(std::int64_t position)
{
    // Position 0 gives "1". Position -1 gives "".
    return position < 0 ? std::string() : std::to_string(position + 1);
}

std::string speed_markup(double bytes_per_second)
{
    return bytes_per_second > 0 ? number_unit_markup(fspeed(bytes_per_second, 1, true)) : std::string();
}

std::string speed_limit_markup(double kib_per_second)
{
    // The limit is converted from KiB/s to bytes per second, so 2 becomes 2048 before formatting.
    return kib_per_second > 0 ? speed_markup(kib_per_second * 1024.0) : std::string();
}

std::string size_text(double bytes)
{
    return fsize(bytes, 1, true);
}

std::string peer_text(std::int64_t connected, std::int64_t total)
{
    // For example, 3 and 10 give "3 (10)", while 3 and -1 give "3".
    return total > -1 ? std::to_string(connected) + " (" + std::to_string(total) + ")" : std::to_string(connected);
}

std::string time_text(double seconds)
{
    return seconds > 0 ? ftime(seconds) : std::string();
}

std::string ratio_text(double ratio)
{
    // "%.1f" rounds to one decimal, and the trailing zeros and the point are then stripped: 2.0
    // gives "2.0", then "2.", then "2", and 1.46 gives "1.5". A value of -0.0 passes the negative
    // test and prints "-0.0", which ends as "-0" and is mapped to "0".
    if (ratio < 0) return "∞";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", ratio);
    std::string text = buf;
    // Texts without a point, such as printf's "inf" or "nan", are left as they are.
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

std::string date_text(double seconds_since_epoch)
{
    return seconds_since_epoch > 0 ? fdate(seconds_since_epoch, true) : std::string();
}

std::string date_or_never_text(double seconds_since_epoch)
{
    return seconds_since_epoch > 0 ? fdate(seconds_since_epoch, true) : _("Never");
}

std::string progress_text(std::string_view state, double progress)
{
    std::string text = _(state);
    // The percentage is truncated, not rounded: "Downloading" at 42.9 shows as "Downloading 42%".
    // At 100 or more, only the state is shown.
    if (state != torrent_state::ERROR && state != torrent_state::SEEDING && progress < 100)
        text += " " + std::to_string(static_cast<std::int64_t>(std::trunc(progress))) + "%";
    return text;
}

Glib::RefPtr<Gdk::Pixbuf> state_icon(std::string_view state)
{
    using IconFn = Glib::RefPtr<Gdk::Pixbuf> (*)();
    // Built once. Each lookup calls the icon function, and a state missing from the map gives a
    // null pixbuf.
    static const std::map<std::string_view, IconFn> ICONS{
        {torrent_state::ALLOCATING, icon_checking}, {torrent_state::CHECKING, icon_checking},
        {torrent_state::MOVING, icon_checking},     {torrent_state::DOWNLOADING, icon_downloading},
        {torrent_state::SEEDING, icon_seeding},     {torrent_state::PAUSED, icon_inactive},
        {torrent_state::ERROR, icon_alert},         {torrent_state::QUEUED, icon_queued},
    };
    const auto it = ICONS.find(state);
    return it == ICONS.end() ? Glib::RefPtr<Gdk::Pixbuf>() : it->second();
}

int str_nocase_compare(std::string_view a, std::string_view b)
{
    // Sorting thousands of rows by name, or placing a changed row again in
    // the sorted list, compares each name many times; collating costs far
    // more than finding the name's key again. The keys are kept for the
    // names compared last, and two keys compare bytewise as their lower-case
    // names collate.
    auto& keys = kept_collation_keys();
    // The map is cleared before both lookups, leaving room for the two keys they may add. No clear
    // can then fall between them and invalidate ka while kb is being made.
    if (keys.size() + 2 > MAX_KEPT_COLLATION_KEYS) keys.clear();
    // References to a node-based map's values outlive its later inserts.
    const std::string& ka = collation_key(keys, a);
    const std::string& kb = collation_key(keys, b);
    const int r = ka.compare(kb);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int queue_compare(std::int64_t a, std::int64_t b)
{
    if (a == b) return 0;
    // Negative means not queued and sorts after any position: queue_compare(-1, 0) gives 1.
    if (a < 0) return 1;
    if (b < 0) return -1;
    return sign(a, b);
}

int eta_compare(std::int64_t a, std::int64_t b)
{
    if (a == b) return 0;
    // 0 sorts first, then the rest in descending order through the swapped sign: eta_compare(60,
    // 3600) gives sign(3600, 60) = 1, so 3600 comes first.
    if (a == 0) return -1;
    if (b == 0) return 1;
    return sign(b, a);
}

int str_nocase_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id)
{
    GValue x = G_VALUE_INIT;
    GValue y = G_VALUE_INIT;
    const int result = str_nocase_compare(cell_string(model, a, sort_id, x), cell_string(model, b, sort_id, y));
    // Unset only after the comparison, because both string views point into these values.
    g_value_unset(&x);
    g_value_unset(&y);
    return result;
}

int queue_column_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id)
{
    // A cell that holds no number or bool counts as 0, the first queue position.
    return queue_compare(int_or_zero(cell_value(model, a, sort_id)), int_or_zero(cell_value(model, b, sort_id)));
}

int eta_column_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id)
{
    return eta_compare(int_or_zero(cell_value(model, a, sort_id)), int_or_zero(cell_value(model, b, sort_id)));
}

int seed_peer_column_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id)
{
    const int connected = queue_column_sort(model, a, b, sort_id);
    // The store must keep each total in the column right after its connected count. The totals
    // follow the queue rule too, so negative totals sort last.
    return connected != 0 ? connected : queue_column_sort(model, a, b, sort_id + 1);
}

int progress_sort(GtkTreeModel* model, GtkTreeIter* a, GtkTreeIter* b, int sort_id)
{
    const int progress = cmp(cell_value(model, a, sort_id), cell_value(model, b, sort_id));
    // Ties on progress fall through to the next store column, so the state column must directly
    // follow the progress column.
    return progress != 0 ? progress : cmp(cell_value(model, a, sort_id + 1), cell_value(model, b, sort_id + 1));
}

void cell_data_statusicon(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    const Value state = cell_value(row, indices[0]);
    // The cache is keyed by the state value, not by the icon. For a state without an icon, the
    // renderer's pixbuf is left unchanged.
    if (same_as_cached(cell, "ostrel-cell-statusicon", state)) return;
    if (auto icon = state_icon(state.string_or())) set_pixbuf(cell, icon);
}

void cell_data_trackericon(ui::TrackerIcons* icons, Gtk::CellRenderer& cell, const CellRow& row,
                           std::span<const int> indices)
{
    const std::string host = cell_value(row, indices[0]).string_or();
    // Only a settled answer is remembered: a host still being fetched must be
    // looked at again on the next draw.
    if (!host.empty() && icons && icons->has(host)) {
        if (same_as_cached(cell, "ostrel-cell-trackericon", Value(host))) return;
    } else {
        // Storing an empty Value wipes the remembered host. A draw made after the fetch settles
        // then never matches a stale entry and sets the icon.
        same_as_cached(cell, "ostrel-cell-trackericon", Value());
    }
    set_pixbuf(cell, tracker_pixbuf(icons, host));
}

void cell_data_progress(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    const Value progress = cell_at(row, indices, 0);
    const Value state = cell_at(row, indices, 1);
    const double value = float_or_zero(progress);
    if (!same_as_cached(cell, "ostrel-cell-progress-value", progress))
        g_object_set(cell.gobj(), "value", static_cast<int>(value), nullptr);
    const std::string text = progress_text(state.string_or(), value);
    // The text is cached on its own because the same progress with a different state needs a new
    // text.
    if (!same_as_cached(cell, "ostrel-cell-progress-text", Value(text))) set_text(cell, text);
}

void cell_data_peer_progress(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    const Value fraction = cell_at(row, indices);
    if (same_as_cached(cell, "ostrel-cell-peer-progress", fraction)) return;
    // A fraction of 0.375 gives 37, shown as the value and as "37%".
    const auto percent = static_cast<int>(float_or_zero(fraction) * 100);
    g_object_set(cell.gobj(), "value", percent, "text", (std::to_string(percent) + "%").c_str(), nullptr);
}

void cell_data_queue(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    cached_text<queue_text_of>(cell, row, indices, "ostrel-cell-queue");
}

void cell_data_speed_down(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    // Not cached: the markup is rebuilt and set on every draw.
    set_markup(cell, speed_markup(float_or_zero(cell_at(row, indices))));
}

void cell_data_speed_up(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    set_markup(cell, speed_markup(float_or_zero(cell_at(row, indices))));
}

void cell_data_speed_limit_down(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    cached_markup<speed_limit_markup>(cell, row, indices, "ostrel-cell-speed-limit-down");
}

void cell_data_speed_limit_up(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    cached_markup<speed_limit_markup>(cell, row, indices, "ostrel-cell-speed-limit-up");
}

void cell_data_size(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    set_text(cell, size_text(float_or_zero(cell_at(row, indices))));
}

void cell_data_peer(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    // Reads two cells, the connected count at indices[0] and the total at indices[1]. A
    // non-numeric total reads as 0 and is shown in brackets.
    set_text(cell, peer_text(int_or_zero(cell_at(row, indices, 0)), int_or_zero(cell_at(row, indices, 1))));
}

void cell_data_time(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    set_text(cell, time_text(float_or_zero(cell_at(row, indices))));
}

void cell_data_ratio_seeds_peers(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    cached_text<ratio_text>(cell, row, indices, "ostrel-cell-ratio-seeds-peers");
}

void cell_data_ratio_ratio(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    cached_text<ratio_text>(cell, row, indices, "ostrel-cell-ratio-ratio");
}

void cell_data_ratio_avail(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    cached_text<ratio_text>(cell, row, indices, "ostrel-cell-ratio-avail");
}

void cell_data_date_added(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    cached_text<date_text>(cell, row, indices, "ostrel-cell-date-added");
}

void cell_data_date_completed(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    cached_text<date_text>(cell, row, indices, "ostrel-cell-date-completed");
}

void cell_data_date_or_never(Gtk::CellRenderer& cell, const CellRow& row, std::span<const int> indices)
{
    // A time of 0 or less shows "Never" instead of an empty cell.
    cached_text<date_or_never_text>(cell, row, indices, "ostrel-cell-date-or-never");
}

}  // namespace ostrel::gtkui
