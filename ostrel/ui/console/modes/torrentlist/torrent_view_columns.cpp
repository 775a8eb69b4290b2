/*
 * Builds the column chooser popup for the torrent table. The constructor reads each offered
 * column's width and visibility from the "torrentview"/"columns" map of the config and makes one
 * ColumnAndWidth row per column. Width keys go straight into that map through set_column_width.
 * Closing or changing the form reaches set_column_visibility, which writes visibility and order,
 * saves the config, makes the torrent view re-read its columns and refreshes the list.
 */
#include "ostrel/ui/console/modes/torrentlist/torrent_view_columns.hpp"

#include <algorithm>
#include <cstdio>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/torrent_columns.hpp"

namespace ostrel::console {

namespace {

constexpr int MIN_WIDTH = -1;
constexpr int MAX_WIDTH = 99;

// Left-aligns the text in a field of at least 25 characters, first cutting it to 100 characters.
// For example, "Columns" becomes "Columns" followed by 18 spaces. The %.*s precision means the
// view need not be null-terminated, and the result always fits the 128-byte buffer.
std::string left_25(std::string_view text)
{
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%-25.*s", static_cast<int>(std::min<std::size_t>(text.size(), 100)),
                  text.data());
    return buffer;
}

// The map returned is the one stored in the config, so callers edit the config itself and not a
// copy.
Map& columns_of(Config& config)
{
    return config.config()["torrentview"].as_map()["columns"].as_map();
}

PopupOptions chooser_popup(TorrentList& torrentlist, CloseCallback close_cb)
{
    (void)torrentlist;
    // The popup is wide enough for the title or the longest column key, whichever is longer.
    std::size_t longest = TorrentViewColumns::TITLE.size();
    for (const auto& column : column_pref_names) longest = std::max(longest, column.key.size());
    PopupOptions popup;
    popup.height_req = static_cast<double>(column_pref_names.size() - 5);
    popup.width_req = static_cast<double>(longest + 14);
    popup.close_cb = std::move(close_cb);
    return popup;
}

PaneOptions chooser_pane()
{
    PaneOptions pane;
    pane.immediate_action = true;
    pane.allow_rearrange = true;
    pane.border_off_west = 1;
    return pane;
}

}  // namespace

std::string torrent_view_columns_help_text()
{
    return "\n"
           "Control column visibilty with the following actions:\n"
           "\n"
           "{!info!}'+'{!normal!} - {|indent_pos:|}Increase column width\n"
           "{!info!}'-'{!normal!} - {|indent_pos:|}Decrease column width\n"
           "\n"
           "{!info!}'CTRL+up'{!normal!} - {|indent_pos:|} Move column left\n"
           "{!info!}'CTRL+down'{!normal!} - {|indent_pos:|} Move column right\n";
}

ColumnAndWidth::ColumnAndWidth(FieldParent& parent, std::string name, std::string message,
                               std::unique_ptr<InputField> child, bool checked, WidthCallback on_width)
    : CheckedPlusInput(parent, std::move(name), std::move(message), std::move(child),
                       CheckedPlusOptions{.checked = checked, .child_always_visible = true, .show_usage_hints = false},
                       FieldOptions{}),
      on_width_(std::move(on_width))
{
}

ReadState ColumnAndWidth::handle_read(int c)
{
    // Only '+' and '-' are handled here. Every other key goes to the check box and spinner as
    // usual.
    if (c != '+' && c != '-') return CheckedPlusInput::handle_read(c);
    const Value current = get_child().get_value();
    // A width that is not a number counts as -1. The new value is clamped to -1..99. For example,
    // 99 with '+' stays 99, and a missing width with '-' gives -1.
    const int width = current.is_number() ? static_cast<int>(current.as_float()) : MIN_WIDTH;
    const int changed = std::clamp(width + (c == '+' ? 1 : -1), MIN_WIDTH, MAX_WIDTH);
    get_child().set_value(changed);
    // The spinner shows the new width before the callback stores it in the config.
    if (on_width_) on_width_(changed);
    return ReadState::CHANGED;
}

TorrentViewColumns::TorrentViewColumns(TorrentList& torrentlist)
    : InputPopup(static_cast<PopupsHandler&>(torrentlist), std::string(TITLE),
                 chooser_popup(torrentlist, [this](const PopupResult& result) { set_column_visibility(result); }),
                 chooser_pane()),
      torrentlist_(torrentlist)
{
    add_header(left_25("Columns") + " Width", false, true);
    const Map& columns = columns_of(torrentlist_.config());
    for (const auto& column : column_pref_names) {
        const std::string key(column.key);
        const Value* entry = columns.find_string(key);
        // A column with no map entry in the config, or with a width or visibility of the wrong
        // type, falls back to that column's defaults in column_pref_names.
        const Map settings = entry && entry->is_map() ? entry->as_map() : Map{};
        const Value* width = settings.find_string("width");
        const Value* visible = settings.find_string("visible");
        const ConsoleColumn* info = find_console_column(key);
        SpinOptions spin;
        spin.min_val = MIN_WIDTH;
        spin.max_val = MAX_WIDTH;
        spin.fmt = "%2d";
        auto child = std::make_unique<IntSpinInput>(*this, key + "_ width", "", CursorCallback{},
                                                    width && width->is_int() ? *width : Value(column.width), spin);
        // The row label is the console column's display name when one is known, and the raw key
        // otherwise.
        add_field(std::make_unique<ColumnAndWidth>(*this, key, left_25(info ? info->name : column.key),
                                                   std::move(child),
                                                   visible && visible->is_bool() ? visible->as_bool() : column.visible,
                                                   [this, key](int changed) { set_column_width(key, changed); }));
    }
}

ReadState TorrentViewColumns::handle_read(int c)
{
    // 'h' is consumed here and never reaches the form's fields. The help is pushed as a separate
    // popup over the chooser.
    if (c == 'h') {
        auto help = std::make_shared<MessagePopup>(static_cast<PopupsHandler&>(torrentlist_), "Help",
                                                   torrent_view_columns_help_text(), ALIGN::DEFAULT, 0.75, 70);
        help->pane_options().border_off_west = 1;
        torrentlist_.push_popup(std::move(help));
        return ReadState::READ;
    }
    return InputPopup::handle_read(c);
}

void TorrentViewColumns::set_column_width(const std::string& column, int width)
{
    Map& columns = columns_of(torrentlist_.config());
    // Only columns that already have a map entry in the config get the new width. Saving and
    // redrawing the table happen in set_column_visibility, not here.
    if (Value* entry = columns.find(Value(column)); entry && entry->is_map()) entry->as_map()["width"] = width;
}

void TorrentViewColumns::set_column_visibility(const PopupResult& result)
{
    // Closing only removes the popup; nothing is written to the config.
    if (result.close) {
        torrentlist_.pop_popup();
        return;
    }
    if (!result.state_changed || !result.data.is_map()) return;
    Map& columns = columns_of(torrentlist_.config());
    for (const auto& [name, field] : result.data.as_map()) {
        if (!name.is_string() || !field.is_map()) continue;
        Value* entry = columns.find(name);
        if (!entry || !entry->is_map()) continue;
        const Map& values = field.as_map();
        // A field's "value" becomes the column's visibility, and its "order" (when it is an
        // integer) becomes the column's position. Names that are not strings, and columns missing
        // from the config, are skipped.
        if (const Value* value = values.find_string("value"); value && value->is_bool())
            entry->as_map()["visible"] = *value;
        if (const Value* order = values.find_string("order"); order && order->is_int())
            entry->as_map()["order"] = *order;
    }
    // The config is saved first, then on_config_changed re-reads the column settings, and only
    // then does refresh draw with them. In the other order, the table would be redrawn with the
    // old columns.
    torrentlist_.config().save();
    torrentlist_.torrentview().on_config_changed();
    torrentlist_.refresh();
}

}  // namespace ostrel::console
