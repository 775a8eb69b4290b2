/*
 * Shows the stored-values list in its own window below the entry row, joining StoredValuesList
 * with PathChooserPopup's placement and grabs. The row's toggle opens and closes it through
 * on_toggled. Hiding the window resets the toggle with closing_ set, so that reset does not act
 * again. While open it holds the pointer and the keyboard; a press outside, a close key on the
 * button box or a lost grab closes it. add_handlers registers the popup's handlers after the
 * list's, through the same liveness guard.
 */
#include "ostrel/ui/gtk3/stored_values_popup.hpp"

#include <gtkmm/box.h>
#include <gtkmm/buttonbox.h>
#include <gtkmm/treeview.h>

#include <functional>
#include <utility>

#include "ostrel/ui/gtk3/common.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view ID_POPUP_ENTRY_COMBOBOX_HBOX = "entry_combobox_hbox";
constexpr std::string_view ID_BUTTONBOX = "buttonbox";
constexpr std::string_view ID_STORED_POPUP_WINDOW = "stored_values_popup_window";
constexpr std::string_view ID_POPUP_STORED_TREEVIEW = "stored_values_treeview";
constexpr std::string_view ID_STORED_SCROLLED = "stored_values_scrolled_window";

}  // namespace

const BuilderUsage& stored_values_popup_builder_usage()
{
    static const BuilderUsage usage{
        {},
        {ID_POPUP_ENTRY_COMBOBOX_HBOX, ID_BUTTONBOX, ID_STORED_POPUP_WINDOW, ID_POPUP_STORED_TREEVIEW,
         ID_STORED_SCROLLED},
        {"on_button_toggle_dropdown_toggled", "on_stored_values_popup_window_hide",
         "on_stored_values_popup_window_focus_out_event", "on_stored_values_popup_window_button_press_event",
         "on_stored_values_treeview_scroll_event", "on_button_toggle_dropdown_scroll_event",
         "on_entry_text_scroll_event", "on_buttonbox_key_press_event", "on_button_add_clicked",
         "on_button_edit_clicked", "on_button_remove_clicked", "on_button_up_clicked", "on_button_down_clicked"},
    };
    return usage;
}

// owned_window_ takes the builder's top-level window, which PathChooserPopup keeps as window_, so
// the window is destroyed with the popup.
StoredValuesPopup::StoredValuesPopup(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry,
                                     Gtk::ToggleButton& toggle, int max_visible_rows)
    : StoredValuesList(builder, entry),
      PathChooserPopup(0, max_visible_rows, *builder_widget<Gtk::Window>(builder, ID_STORED_POPUP_WINDOW),
                       *builder_widget<Gtk::Box>(builder, ID_POPUP_ENTRY_COMBOBOX_HBOX),
                       *builder_widget<Gtk::TreeView>(builder, ID_POPUP_STORED_TREEVIEW),
                       builder_widget<Gtk::ButtonBox>(builder, ID_BUTTONBOX)),
      toggle_(toggle),
      scrolled_(*builder_widget<Gtk::ScrolledWindow>(builder, ID_STORED_SCROLLED)),
      owned_window_(&window_)
{
}

StoredValuesPopup::~StoredValuesPopup()
{
    // No handler may run on a popup half taken down, not even the one of
    // its own hiding below.
    self_.revoke();
    // Releases the grabs before owned_window_ destroys the window.
    popdown();
}

void StoredValuesPopup::popup()
{
    // Placement needs a realized entry.
    if (!entry_.get_realized()) return;
    if (is_popped_up()) {
        // Placed again for its new size.
        set_window_position_and_size();
        return;
    }
    set_window_position_and_size();
    view_.grab_focus();
    // A failed grab leaves the popup closed.
    if (!grab_pointer_and_keyboard()) {
        window_.hide();
        return;
    }
    window_.add_modal_grab();
    // Once the grabs are held, the row matching the entry text, with trailing separators stripped,
    // is selected.
    set_selected_value(strip_trailing_separators(entry_.get_text()));
}

void StoredValuesPopup::popdown()
{
    if (!is_popped_up() || !entry_.get_realized()) return;
    // The modal grab is removed only when it is held. Hiding comes last, after the grabs are
    // released.
    if (window_.has_grab()) window_.remove_modal_grab();
    release_grabs();
    window_.hide();
}

void StoredValuesPopup::fit_popup()
{
    if (is_popped_up()) set_window_position_and_size();
}

void StoredValuesPopup::on_hide()
{
    // Resetting the toggle fires on_toggled; closing_ makes it return at once instead of popping
    // down again.
    closing_ = true;
    toggle_.set_active(false);
    closing_ = false;
}

void StoredValuesPopup::on_toggled()
{
    if (closing_) return;
    if (toggle_.get_active())
        popup();
    else
        popdown();
}

void StoredValuesPopup::on_scroll(const GdkEventScroll& event, bool set_entry)
{
    // Shift with the wheel only scrolls the list's window. Otherwise the selection moves, with
    // Ctrl passed on as in the list's keys.
    const auto direction = scroll_direction(event);
    const guint mods = key_modifiers(event.state);
    if (mods & GDK_SHIFT_MASK) {
        scroll_list_window(direction, scrolled_);
        return;
    }
    handle_list_scroll(direction, std::nullopt, set_entry, (mods & GDK_CONTROL_MASK) != 0);
}

void StoredValuesPopup::add_handlers(HandlerMap& handlers)
{
    StoredValuesList::add_handlers(handlers);
    // self_ watches the StoredValuesList base, so each guard casts it down to the popup it belongs
    // to.
    auto bind = [&handlers, guard = self_.watch()](const char* name,
                                                   std::function<void(StoredValuesPopup&, SignalArgs&)> f) {
        handlers[name] = [guard, f = std::move(f)](SignalArgs& args) {
            if (auto* self = guard.get()) f(static_cast<StoredValuesPopup&>(*self), args);
        };
    };
    bind("on_button_toggle_dropdown_toggled", [](StoredValuesPopup& self, SignalArgs&) { self.on_toggled(); });
    bind("on_stored_values_popup_window_hide", [](StoredValuesPopup& self, SignalArgs&) { self.on_hide(); });
    bind("on_stored_values_popup_window_focus_out_event", [](StoredValuesPopup& self, SignalArgs& args) {
        // A context menu on a row takes the focus: the grabs come back.
        args.set_return(true);
        // Only while open; a grab that cannot be taken again closes the popup.
        if (self.is_popped_up() && !self.grab_pointer_and_keyboard()) self.popdown();
    });
    bind("on_stored_values_popup_window_button_press_event", [](StoredValuesPopup& self, SignalArgs& args) {
        auto* event = args.param_event(0);
        // Only presses outside the window close it and are consumed.
        if (event && self.press_outside_window(event->button)) {
            self.popdown();
            args.set_return(true);
        }
    });
    // The wheel over the list moves only the selection; over the toggle or the entry it also sets
    // the entry.
    for (const auto& [name, set_entry] :
         {std::pair{"on_stored_values_treeview_scroll_event", false},
          std::pair{"on_button_toggle_dropdown_scroll_event", true}, std::pair{"on_entry_text_scroll_event", true}}) {
        bind(name, [set_entry = set_entry](StoredValuesPopup& self, SignalArgs& args) {
            if (auto* event = args.param_event(0)) {
                self.on_scroll(event->scroll, set_entry);
                args.set_return(true);
            }
        });
    }
    bind("on_buttonbox_key_press_event", [](StoredValuesPopup& self, SignalArgs& args) {
        auto* event = args.param_event(0);
        if (event && is_close_popup_key(event->key)) {
            self.popdown();
            args.set_return(true);
        }
    });
    bind("on_button_add_clicked", [](StoredValuesPopup& self, SignalArgs&) {
        self.add_current_value_to_saved_list();
        // Opens the popup, or refits it when already open, so the new row shows.
        self.popup();
    });
    bind("on_button_edit_clicked", [](StoredValuesPopup& self, SignalArgs&) { self.edit_selected_row(); });
    bind("on_button_remove_clicked", [](StoredValuesPopup& self, SignalArgs&) { self.remove_selected_path(); });
    bind("on_button_up_clicked", [](StoredValuesPopup& self, SignalArgs&) { self.move_selected(ScrollDirection::up); });
    bind("on_button_down_clicked",
         [](StoredValuesPopup& self, SignalArgs&) { self.move_selected(ScrollDirection::down); });
}

}  // namespace ostrel::gtkui
