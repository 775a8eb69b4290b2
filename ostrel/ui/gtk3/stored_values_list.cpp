/*
 * Keeps a list of remembered texts in column 0 of a builder list store, and turns the tree view's
 * keys, clicks and cell edits into adding, removing, editing and moving rows. Add, remove and the
 * swap hook each emit their own signal and then list_values_changed with the whole list; edits in
 * place emit nothing. Every callback that may fire later reaches the object through self_'s watch,
 * so it does nothing once the list is destroyed. Closing and refitting the popup are left to the
 * subclass through close_popup and fit_popup.
 */
#include "ostrel/ui/gtk3/stored_values_list.hpp"

#include <gtk/gtk.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/treeview.h>

#include <algorithm>
#include <stdexcept>

#include "ostrel/log/i18n.hpp"
#include "ostrel/ui/gtk3/common.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view ID_STORED_TREEVIEW = "stored_values_treeview";
constexpr std::string_view ID_STORED_TREE_STORE = "stored_values_tree_store";
constexpr std::string_view ID_STORED_COLUMN = "stored_values_treeview_column";
constexpr std::string_view ID_STORED_CELL = "stored_values_cellrenderertext";

// A missing object, or one that is not a list store, casts to null; that becomes an exception
// instead of a null store handed to ValueList.
Glib::RefPtr<Gtk::ListStore> stored_store(const Glib::RefPtr<Gtk::Builder>& builder)
{
    auto store = Glib::RefPtr<Gtk::ListStore>::cast_dynamic(builder->get_object(std::string(ID_STORED_TREE_STORE)));
    if (!store) throw std::runtime_error("the builder has no list store \"stored_values_tree_store\"");
    return store;
}

}  // namespace

const BuilderUsage& stored_values_list_builder_usage()
{
    static const BuilderUsage usage{
        {},
        {ID_STORED_TREEVIEW, ID_STORED_TREE_STORE, ID_STORED_COLUMN, ID_STORED_CELL},
        {"on_stored_values_treeview_key_press_event", "on_stored_values_treeview_key_release_event",
         "on_stored_values_treeview_mouse_button_press_event", "on_cellrenderertext_edited"},
    };
    return usage;
}

// Column and cell are wrapped from the builder's own objects, and self_ is ready before the
// callbacks below take its watch.
StoredValuesList::StoredValuesList(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry)
    : ValueList(*builder_widget<Gtk::TreeView>(builder, ID_STORED_TREEVIEW), stored_store(builder)),
      self_(this),
      entry_(entry),
      column_(*Glib::wrap(GTK_TREE_VIEW_COLUMN(builder->get_object(std::string(ID_STORED_COLUMN))->gobj()))),
      cell_(*Glib::wrap(GTK_CELL_RENDERER_TEXT(builder->get_object(std::string(ID_STORED_CELL))->gobj())))
{
    // A swap is announced with the moved and the other value, then with the whole list.
    on_swapped = [this](const std::string& moved, const std::string& other) {
        list_values_reordered.emit({moved, other});
        list_values_changed.emit(get_values());
    };
    // Keeps the cell editable only while an edit begun by edit_selected_row is open.
    cell_.signal_editing_canceled().connect([weak = self_.watch()] {
        if (auto* p = weak.get()) p->cell_.property_editable() = false;
    });
}

// Revoked first, so no callback runs during teardown.
StoredValuesList::~StoredValuesList()
{
    self_.revoke();
    if (context_menu_) context_menu_->popdown();
}

// Texts that differ only in trailing separators count as one, so a duplicate is just selected and
// nothing is emitted. New text goes to row 0, which is selected before the signals fire.
void StoredValuesList::add_current_value_to_saved_list()
{
    const std::string text = strip_trailing_separators(entry_.get_text());
    const auto values = get_values();
    if (std::find(values.begin(), values.end(), text) != values.end()) {
        set_selected_value(text);
        return;
    }
    store_->prepend()->set_value(0, Glib::ustring(text));
    view_.grab_focus();
    select_index(0);
    list_value_added.emit({text});
    list_values_changed.emit(get_values());
}

void StoredValuesList::remove_selected_path()
{
    const auto index = selected_index();
    if (!index) return;
    // Copied before the erase removes the row.
    const std::string text = *value_at(*index);
    store_->erase(store_->children()[*index]);
    const int count = values_count();
    // The selection stays at the same index, or moves to the new last row: removing row 4 of 5
    // selects row 3, and removing the only row clears the selection.
    if (count == 0)
        clear_selection();
    else
        select_index(std::min(*index, count - 1));
    list_value_removed.emit(text);
    list_values_changed.emit(get_values());
    fit_popup();
}

void StoredValuesList::edit_selected_row()
{
    const auto index = selected_index();
    if (!index) return;
    Gtk::TreePath path;
    path.push_back(*index);
    // Set back to false by on_cell_edited and by the cancel handler.
    cell_.property_editable() = true;
    view_.set_cursor(path, column_, true);
}

void StoredValuesList::on_cell_edited(const std::string& path_text, const std::string& new_text)
{
    // Dropped first whatever the outcome. An empty path or an index outside the rows is ignored,
    // and the stored text is stripped like an added one.
    cell_.property_editable() = false;
    const Gtk::TreePath path(path_text);
    if (path.empty()) return;
    const int index = path[0];
    if (index < 0 || index >= values_count()) return;
    store_->children()[index]->set_value(0, Glib::ustring(strip_trailing_separators(new_text)));
}

void StoredValuesList::move_selected(ScrollDirection direction)
{
    // The same call as Ctrl with an arrow key in on_key_release, so the row itself moves.
    handle_list_scroll(direction, std::nullopt, false, true);
}

void StoredValuesList::show_context_menu(GdkEventButton* event)
{
    Gtk::TreePath path;
    Gtk::TreeViewColumn* column = nullptr;
    int cx = 0, cy = 0;
    // A click outside any row opens no menu. The clicked row becomes the cursor, so Edit and
    // Remove act on it.
    if (!view_.get_path_at_pos(static_cast<int>(event->x), static_cast<int>(event->y), path, column, cx, cy)) return;
    view_.set_cursor(path);
    // Each right-click builds a new menu that replaces the previous one.
    context_menu_ = std::make_unique<Gtk::Menu>();
    auto* edit = Gtk::make_managed<Gtk::MenuItem>(_("Edit path"));
    auto* remove = Gtk::make_managed<Gtk::MenuItem>(_("Remove path"));
    edit->signal_activate().connect([weak = self_.watch()] {
        if (auto* p = weak.get()) p->edit_selected_row();
    });
    remove->signal_activate().connect([weak = self_.watch()] {
        if (auto* p = weak.get()) p->remove_selected_path();
    });
    context_menu_->append(*edit);
    context_menu_->append(*remove);
    context_menu_->attach_to_widget(view_);
    context_menu_->show_all();
    context_menu_->popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
}

bool StoredValuesList::on_key_press(const GdkEventKey& event)
{
    if (is_close_popup_key(event)) {
        close_popup();
        return true;
    }
    // Enter puts the selected value into the entry when there is a selection and an on_set_entry
    // hook, and closes the popup either way.
    if (is_enter_key(event.keyval)) {
        if (const auto value = selected_value(); value && on_set_entry) on_set_entry(*value);
        close_popup();
        return true;
    }
    // The release moves.
    return is_up_key(event.keyval) || is_down_key(event.keyval);
}

bool StoredValuesList::on_key_release(const GdkEventKey& event)
{
    const guint key = event.keyval;
    const bool ctrl = key_modifiers(event.state) & GDK_CONTROL_MASK;
    if (key == GDK_KEY_Left || key == GDK_KEY_Right || key == GDK_KEY_space) {
        edit_selected_row();
        return true;
    }
    // With Ctrl the row moves instead of only the selection, as in move_selected.
    if (is_up_key(key) || is_down_key(key)) {
        handle_list_scroll(is_down_key(key) ? ScrollDirection::down : ScrollDirection::up, std::nullopt, false, ctrl);
        return true;
    }
    // The tree view has already moved its cursor on the press; the release only makes the
    // selection follow the cursor row.
    if (key == GDK_KEY_Page_Up || key == GDK_KEY_Page_Down || key == GDK_KEY_KP_Page_Up ||
        key == GDK_KEY_KP_Page_Down) {
        Gtk::TreePath path;
        Gtk::TreeViewColumn* column = nullptr;
        view_.get_cursor(path, column);
        if (!path.empty()) select_index(path[0]);
        return true;
    }
    if (is_ctrl_letter(event, GDK_KEY_r)) {
        remove_selected_path();
        return true;
    }
    if (is_ctrl_letter(event, GDK_KEY_s)) {
        add_current_value_to_saved_list();
        return true;
    }
    if (is_ctrl_letter(event, GDK_KEY_e)) {
        edit_selected_row();
        return true;
    }
    return false;
}

bool StoredValuesList::on_button_press(GdkEventButton* event)
{
    // A double click of any button but the right one picks the selected row. A single left press
    // returns false, so the view still selects.
    if (event->type == GDK_2BUTTON_PRESS && event->button != 3) {
        if (const auto value = selected_value(); value && on_set_entry) on_set_entry(*value);
        close_popup();
        return true;
    }
    if (event->type == GDK_BUTTON_PRESS && event->button == 3) {
        show_context_menu(event);
        return true;
    }
    return false;
}

void StoredValuesList::add_handlers(HandlerMap& handlers)
{
    // Each handler looks the list up through the watch, so handlers kept by the builder do nothing
    // after destruction. A null event leaves the return value unset.
    auto bind = [&handlers, guard = self_.watch()](const char* name,
                                                   std::function<void(StoredValuesList&, SignalArgs&)> f) {
        handlers[name] = [guard, f = std::move(f)](SignalArgs& args) {
            if (auto* self = guard.get()) f(*self, args);
        };
    };
    bind("on_stored_values_treeview_key_press_event", [](StoredValuesList& self, SignalArgs& args) {
        if (auto* event = args.param_event(0)) args.set_return(self.on_key_press(event->key));
    });
    bind("on_stored_values_treeview_key_release_event", [](StoredValuesList& self, SignalArgs& args) {
        if (auto* event = args.param_event(0)) args.set_return(self.on_key_release(event->key));
    });
    bind("on_stored_values_treeview_mouse_button_press_event", [](StoredValuesList& self, SignalArgs& args) {
        if (auto* event = args.param_event(0)) args.set_return(self.on_button_press(&event->button));
    });
    bind("on_cellrenderertext_edited", [](StoredValuesList& self, SignalArgs& args) {
        // Null strings become empty ones, and on_cell_edited then ignores an empty path.
        const gchar* path = g_value_get_string(&args.param(0));
        const gchar* text = g_value_get_string(&args.param(1));
        self.on_cell_edited(path ? path : "", text ? text : "");
    });
}

}  // namespace ostrel::gtkui
