// The torrent list's answers to the user: the torrent menu on a right click
// or the Menu key, queue moves and removal from the keyboard.
#include <gdk/gdk.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/remove_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.torrent_view");

// True when any bit of `mask` is set, so a mask of Control and Alt together matches either key.
bool has_modifier(const GdkEventKey& event, guint mask)
{
    return (event.state & mask) != 0;
}

}  // namespace

// With an event, the menu opens at the pointer. With null, as from code without an event, it is
// anchored at the tree view's centre.
void TorrentView::popup_torrentmenu(const GdkEvent* event)
{
    // A list without a menu bar (a partial window) has no menu to show.
    auto* menubar = parts_.menubar;
    if (!menubar) return;
    Gtk::Menu& menu = menubar->torrentmenu();
    if (event)
        menu.popup_at_pointer(event);
    else
        menu.popup_at_widget(&treeview(), Gdk::GRAVITY_CENTER, Gdk::GRAVITY_NORTH_WEST, nullptr);
}

bool TorrentView::on_button_press(const GdkEventButton& event)
{
    // Only a single right press on the rows' own window opens the menu. Double presses and presses
    // on the header return false and are handled as usual.
    if (event.type != GDK_BUTTON_PRESS || event.button != 3 || event.window != treeview().get_bin_window()->gobj())
        return false;
    Gtk::TreeModel::Path path;
    Gtk::TreeViewColumn* column = nullptr;
    int cell_x = 0, cell_y = 0;
    // A press below the last row hits no path and gets no menu.
    if (!treeview().get_path_at_pos(static_cast<int>(event.x), static_cast<int>(event.y), path, column, cell_x, cell_y))
        return false;
    auto selection = treeview().get_selection();
    // A right press on an unselected row replaces the selection with that row. A press on an
    // already selected row keeps a multi-row selection, so the menu acts on all of it.
    if (selection->count_selected_rows() > 0 && !selection->is_selected(path)) {
        selection->unselect_all();
        selection->select(path);
    } else if (selection->count_selected_rows() == 0) {
        selection->select(path);
    }
    // Returning true marks the press as handled.
    popup_torrentmenu(reinterpret_cast<const GdkEvent*>(&event));
    return true;
}

bool TorrentView::on_key_press(const GdkEventKey& event)
{
    // The key value is lowered and then its name is lowered as well, so "Up" and "Delete" match
    // the map's lower-case names. Keypad keys name themselves "kp_..." and match none.
    const char* raw = gdk_keyval_name(gdk_keyval_to_lower(event.keyval));
    if (!raw) return false;
    const std::string name = Glib::ustring(raw).lowercase();
    const bool shift = has_modifier(event, GDK_SHIFT_MASK);
    const bool ctrl_or_alt = has_modifier(event, GDK_CONTROL_MASK | GDK_MOD1_MASK);
    using KeyHandler = std::function<bool(TorrentView&)>;
    // The map is rebuilt on each press; its lambdas capture locals by reference, which is fine
    // because they run only within this call.
    const std::map<std::string_view, KeyHandler> handlers{
        {"up",
         [&](TorrentView& v) {
             // Plain Up and Down return false, so the tree view still moves its cursor.
             if (!ctrl_or_alt) return false;
             // Ctrl or Alt with Up moves one place; adding Shift sends the torrent to the top.
             v.queue_move(shift ? "core.queue_top" : "core.queue_up");
             return true;
         }},
        {"down",
         [&](TorrentView& v) {
             if (!ctrl_or_alt) return false;
             v.queue_move(shift ? "core.queue_bottom" : "core.queue_down");
             return true;
         }},
        {"delete",
         [&](TorrentView& v) {
             // Shift+Delete asks the dialog to delete the data files as well.
             v.remove_selected(shift);
             return true;
         }},
        {"menu",
         [&](TorrentView& v) {
             if (v.get_selected_torrents().empty()) return false;
             v.popup_torrentmenu(reinterpret_cast<const GdkEvent*>(&event));
             return true;
         }},
    };
    const auto it = handlers.find(name);
    // Unknown keys, or any key with nothing selected, return false and propagate, so every handler
    // runs with a selection.
    if (it == handlers.end() || get_selected_torrents().empty()) return false;
    return it->second(*this);
}

void TorrentView::queue_move(std::string_view method)
{
    const auto ids = get_selected_torrents();
    if (ids.empty()) return;
    List args;
    // All selected ids go as one list, so the call's arguments are a single list holding the id
    // list.
    for (const auto& id : ids) args.emplace_back(id);
    ui::client()
        .call(std::string(method), List{Value(std::move(args))})
        .add_callbacks([](const Value&) {},
                       [method = std::string(method)](const Failure& f) {
                           logger().warning("{} failed: {}", method, f.message());
                       });
}

void TorrentView::remove_selected(bool delete_files)
{
    const auto ids = get_selected_torrents();
    if (ids.empty()) return;
    // Both callbacks hold the shared pointer, keeping the dialog alive until run settles. Without
    // a main window, the dialog gets null in place of a parent window.
    auto dialog = std::make_shared<RemoveTorrentDialog>(
        ids, delete_files, RemoveTorrentDialog::NameOf{},
        RemoveTorrentDialog::Around{this, parts_.main_window ? &parts_.main_window->window() : nullptr});
    dialog->run().add_callbacks([dialog](int) {}, [dialog](const Failure&) {});
}

}  // namespace ostrel::gtkui
