#include "ostrel/ui/gtk3/path_combo_chooser.hpp"

#include <gtk/gtk.h>
#include <gtkmm/buttonbox.h>
#include <gtkmm/cellrenderertext.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechooserwidget.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/treeview.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "ostrel/log/i18n.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/path_completion.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view UI_FILE = "path_combo_chooser.ui";

constexpr std::string_view ID_ENTRY_COMBOBOX_HBOX = "entry_combobox_hbox";
constexpr std::string_view ID_COMBOBOX_WINDOW = "combobox_window";
constexpr std::string_view ID_ENTRY_TEXT = "entry_text";
constexpr std::string_view ID_BUTTON_TOGGLE_DROPDOWN = "button_toggle_dropdown";
constexpr std::string_view ID_BUTTON_OPEN_DIALOG = "button_open_dialog";
constexpr std::string_view ID_FILECHOOSERDIALOG = "filechooserdialog";
constexpr std::string_view ID_FILECHOOSER_WIDGET = "filechooser_widget";
constexpr std::string_view ID_FOLDER_NAME_LABEL = "folder_name_label";
constexpr std::string_view ID_BUTTON_PROPERTIES = "button_properties";
constexpr std::string_view ID_BUTTON_DEFAULT = "button_default";
constexpr std::string_view ID_BUTTONBOX = "buttonbox";
constexpr std::string_view ID_STORED_POPUP_WINDOW = "stored_values_popup_window";
constexpr std::string_view ID_STORED_TREEVIEW = "stored_values_treeview";
constexpr std::string_view ID_STORED_TREE_STORE = "stored_values_tree_store";
constexpr std::string_view ID_STORED_COLUMN = "stored_values_treeview_column";
constexpr std::string_view ID_STORED_CELL = "stored_values_cellrenderertext";
constexpr std::string_view ID_STORED_SCROLLED = "stored_values_scrolled_window";
constexpr std::string_view ID_CONFIG_DIALOG = "completion_config_dialog";
constexpr std::string_view ID_ENABLE_COMPLETION_CHECK = "enable_auto_completion_checkbutton";
constexpr std::string_view ID_SHOW_FILECHOOSER_CHECK = "show_filechooser_checkbutton";
constexpr std::string_view ID_SHOW_PATH_ENTRY_CHECK = "show_path_entry_checkbutton";
constexpr std::string_view ID_SHOW_HIDDEN_CHECK = "show_hidden_files_checkbutton";
constexpr std::string_view ID_SHOW_FOLDER_NAME_CHECK = "show_folder_name_on_button_checkbutton";
constexpr std::string_view ID_ACCELERATOR_BUTTON = "set_completion_accelerator_button";
constexpr std::string_view ID_SHORT_CUTS_FRAME = "config_short_cuts_frame";
constexpr std::string_view ID_GENERAL_FRAME = "config_general_frame";
constexpr std::string_view ID_ACCELERATOR_LABEL = "completion_accelerator_label";
constexpr std::string_view ID_VISIBLE_ROWS_SPIN = "visible_rows_spinbutton";
constexpr std::string_view ID_COMPLETION_STORE = "completion_tree_store";
constexpr std::string_view ID_COMPLETION_COLUMN = "completion_treeview_column";
constexpr std::string_view ID_COMPLETION_CELL = "completion_cellrenderertext";
constexpr std::string_view ID_COMPLETION_SCROLLED = "completion_scrolled_window";
constexpr std::string_view ID_COMPLETION_WINDOW = "completion_popup_window";
constexpr std::string_view ID_COMPLETION_TREEVIEW = "completion_treeview";

// The folder dialog's accept button answers this.
constexpr int RESPONSE_ACCEPT_FOLDER = 0;
constexpr int DEFAULT_MAX_ROWS = 20;

bool is_ctrl_letter(const GdkEventKey& event, guint letter)
{
    return (key_modifiers(event.state) & GDK_CONTROL_MASK) && gdk_keyval_to_lower(event.keyval) == letter;
}

ScrollDirection scroll_direction(const GdkEventScroll& event)
{
    if (event.direction == GDK_SCROLL_DOWN) return ScrollDirection::down;
    if (event.direction == GDK_SCROLL_SMOOTH && event.delta_y > 0) return ScrollDirection::down;
    return ScrollDirection::up;
}

// The folder label: the last component of the text without its trailing
// separators ("/" itself, or a text whose last component is empty, as it is).
std::string folder_name(const std::string& text)
{
    std::string stripped = strip_trailing_separators(text);
    if (stripped == "/") return stripped;
    const auto slash = stripped.find_last_of("/\\");
    if (slash == std::string::npos) return stripped;
    std::string last = stripped.substr(slash + 1);
    return last.empty() ? stripped : last;
}

// A whole number read from the value as a conversion to int would read it;
// nullopt when it cannot be.
std::optional<int> whole_number(const Value& v)
{
    if (v.is_int()) return static_cast<int>(v.as_int());
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_float() && std::isfinite(v.as_float())) return static_cast<int>(std::trunc(v.as_float()));
    if (v.is_string()) {
        std::string s = v.as_string();
        const auto first = s.find_first_not_of(" \t\n");
        const auto last = s.find_last_not_of(" \t\n");
        if (first == std::string::npos) return std::nullopt;
        s = s.substr(first, last - first + 1);
        if (!s.empty() && s.front() == '+') s.erase(0, 1);
        int n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec == std::errc() && end == s.data() + s.size()) return n;
    }
    return std::nullopt;
}

template <typename T>
T& widget(const Glib::RefPtr<Gtk::Builder>& builder, std::string_view id)
{
    return *builder_widget<T>(builder, id);
}

}  // namespace

const BuilderUsage& path_combo_chooser_builder_usage()
{
    static const BuilderUsage usage{
        {UI_FILE},
        {ID_ENTRY_COMBOBOX_HBOX,
         ID_COMBOBOX_WINDOW,
         ID_ENTRY_TEXT,
         ID_BUTTON_TOGGLE_DROPDOWN,
         ID_BUTTON_OPEN_DIALOG,
         ID_FILECHOOSERDIALOG,
         ID_FILECHOOSER_WIDGET,
         ID_FOLDER_NAME_LABEL,
         ID_BUTTON_PROPERTIES,
         ID_BUTTON_DEFAULT,
         ID_BUTTONBOX,
         ID_STORED_POPUP_WINDOW,
         ID_STORED_TREEVIEW,
         ID_STORED_TREE_STORE,
         ID_STORED_COLUMN,
         ID_STORED_CELL,
         ID_STORED_SCROLLED,
         ID_CONFIG_DIALOG,
         ID_ENABLE_COMPLETION_CHECK,
         ID_SHOW_FILECHOOSER_CHECK,
         ID_SHOW_PATH_ENTRY_CHECK,
         ID_SHOW_HIDDEN_CHECK,
         ID_SHOW_FOLDER_NAME_CHECK,
         ID_ACCELERATOR_BUTTON,
         ID_SHORT_CUTS_FRAME,
         ID_GENERAL_FRAME,
         ID_ACCELERATOR_LABEL,
         ID_VISIBLE_ROWS_SPIN,
         ID_COMPLETION_STORE,
         ID_COMPLETION_COLUMN,
         ID_COMPLETION_CELL,
         ID_COMPLETION_SCROLLED,
         ID_COMPLETION_WINDOW,
         ID_COMPLETION_TREEVIEW},
        {"on_entry_text_changed",
         "on_entry_text_key_press_event",
         "on_entry_text_focus_out_event",
         "on_entry_combobox_hbox_realize",
         "on_button_open_dialog_clicked",
         "on_button_toggle_dropdown_toggled",
         "on_button_toggle_dropdown_button_press_event",
         "on_stored_values_popup_window_hide",
         "on_stored_values_popup_window_focus_out_event",
         "on_stored_values_popup_window_button_press_event",
         "on_stored_values_treeview_key_press_event",
         "on_stored_values_treeview_key_release_event",
         "on_stored_values_treeview_mouse_button_press_event",
         "on_cellrenderertext_edited",
         "on_stored_values_treeview_scroll_event",
         "on_button_toggle_dropdown_scroll_event",
         "on_entry_text_scroll_event",
         "on_buttonbox_key_press_event",
         "on_button_add_clicked",
         "on_button_edit_clicked",
         "on_button_remove_clicked",
         "on_button_up_clicked",
         "on_button_down_clicked",
         "on_button_default_clicked",
         "on_button_properties_clicked",
         "on_filechooserdialog_response",
         "on_enable_auto_completion_checkbutton_toggled",
         "on_show_filechooser_checkbutton_toggled",
         "on_show_path_entry_checkbutton_toggled",
         "on_show_folder_name_on_button_checkbutton_toggled",
         "on_show_hidden_files_checkbutton_toggled",
         "on_visible_rows_spinbutton_value_changed",
         "on_set_completion_accelerator_button_clicked",
         "on_completion_config_dialog_key_press_event",
         "on_completion_config_dialog_key_release_event",
         "on_completion_config_dialog_close_clicked",
         "on_completion_config_dialog_delete_event",
         "on_completion_popup_window_key_press_event",
         "on_completion_treeview_key_press_event",
         "on_completion_treeview_motion_notify_event",
         "on_completion_treeview_mouse_button_press_event",
         "on_completion_treeview_scroll_event",
         "on_completion_popup_window_focus_out_event",
         "on_completion_popup_window_button_press_event",
         "on_entry_text_insert_text",
         "on_entry_text_delete_text"},
    };
    return usage;
}

struct PathChooserComboBox::Impl {
    PathChooserComboBox& self;
    Gtk::Window* parent;
    Glib::RefPtr<Gtk::Builder> builder = Gtk::Builder::create_from_file(glade_file(UI_FILE));
    // Top-level windows of a builder belong to whoever takes them.
    std::unique_ptr<Gtk::Window> combobox_window{builder_widget<Gtk::Window>(builder, ID_COMBOBOX_WINDOW)};
    std::unique_ptr<Gtk::Dialog> filechooser_dialog{builder_widget<Gtk::Dialog>(builder, ID_FILECHOOSERDIALOG)};
    std::unique_ptr<Gtk::Window> stored_window{builder_widget<Gtk::Window>(builder, ID_STORED_POPUP_WINDOW)};
    std::unique_ptr<Gtk::Dialog> config_dialog{builder_widget<Gtk::Dialog>(builder, ID_CONFIG_DIALOG)};

    Gtk::Box& hbox = widget<Gtk::Box>(builder, ID_ENTRY_COMBOBOX_HBOX);
    Gtk::Entry& entry = widget<Gtk::Entry>(builder, ID_ENTRY_TEXT);
    Gtk::ToggleButton& button_toggle = widget<Gtk::ToggleButton>(builder, ID_BUTTON_TOGGLE_DROPDOWN);
    Gtk::Button& button_open_dialog = widget<Gtk::Button>(builder, ID_BUTTON_OPEN_DIALOG);
    Gtk::FileChooserWidget& filechooser = widget<Gtk::FileChooserWidget>(builder, ID_FILECHOOSER_WIDGET);
    Gtk::Label& folder_name_label = widget<Gtk::Label>(builder, ID_FOLDER_NAME_LABEL);
    Gtk::Button& button_properties = widget<Gtk::Button>(builder, ID_BUTTON_PROPERTIES);
    Gtk::Button& button_default = widget<Gtk::Button>(builder, ID_BUTTON_DEFAULT);
    Gtk::ButtonBox& buttonbox = widget<Gtk::ButtonBox>(builder, ID_BUTTONBOX);
    Gtk::TreeView& stored_treeview = widget<Gtk::TreeView>(builder, ID_STORED_TREEVIEW);
    Gtk::ScrolledWindow& stored_scrolled = widget<Gtk::ScrolledWindow>(builder, ID_STORED_SCROLLED);
    Gtk::TreeViewColumn* stored_column = nullptr;
    Gtk::CellRendererText* stored_cell = nullptr;
    Gtk::CheckButton& enable_completion_check = widget<Gtk::CheckButton>(builder, ID_ENABLE_COMPLETION_CHECK);
    Gtk::CheckButton& show_filechooser_check = widget<Gtk::CheckButton>(builder, ID_SHOW_FILECHOOSER_CHECK);
    Gtk::CheckButton& show_path_entry_check = widget<Gtk::CheckButton>(builder, ID_SHOW_PATH_ENTRY_CHECK);
    Gtk::CheckButton& show_hidden_check = widget<Gtk::CheckButton>(builder, ID_SHOW_HIDDEN_CHECK);
    Gtk::CheckButton& show_folder_name_check = widget<Gtk::CheckButton>(builder, ID_SHOW_FOLDER_NAME_CHECK);
    Gtk::ToggleButton& accelerator_button = widget<Gtk::ToggleButton>(builder, ID_ACCELERATOR_BUTTON);
    Gtk::Frame& short_cuts_frame = widget<Gtk::Frame>(builder, ID_SHORT_CUTS_FRAME);
    Gtk::Frame& general_frame = widget<Gtk::Frame>(builder, ID_GENERAL_FRAME);
    Gtk::Label& accelerator_label = widget<Gtk::Label>(builder, ID_ACCELERATOR_LABEL);
    Gtk::SpinButton& visible_rows_spin = widget<Gtk::SpinButton>(builder, ID_VISIBLE_ROWS_SPIN);

    ValueList stored;
    PathChooserPopup stored_popup;
    std::unique_ptr<PathAutoCompleter> completer;
    std::unique_ptr<Gtk::Menu> context_menu;

    bool filechooser_visible = true;
    bool path_entry_visible = true;
    bool show_folder_name_on_button = false;
    bool setting_accelerator_key = false;
    std::optional<std::string> default_text;
    // True only while the stored popup closes: the toggle's reaction must
    // not open it again.
    bool popup_closing = false;
    // True while the properties dialog's controls are loaded from the state.
    bool loading_config = false;
    std::string accelerator_button_tooltip;

    sigc::signal<void(std::string)> text_changed;
    sigc::signal<void(std::string)> accelerator_set;
    sigc::signal<void(int)> max_rows_changed;
    sigc::signal<void(std::vector<std::string>)> list_value_added;
    sigc::signal<void(std::string)> list_value_removed;
    sigc::signal<void(std::vector<std::string>)> list_values_reordered;
    sigc::signal<void(std::vector<std::string>)> list_values_changed;
    sigc::signal<void(bool)> show_path_entry_toggled;
    sigc::signal<void(bool)> show_filechooser_toggled;
    sigc::signal<void(bool)> show_hidden_files_toggled;
    sigc::signal<void(bool)> show_folder_name_on_button_toggled;
    sigc::signal<void(bool)> auto_complete_enabled_toggled;

    // The builder's handlers reach this object through it; cleared first on
    // destruction so that a signal arriving meanwhile does nothing.
    std::shared_ptr<Impl*> guard = std::make_shared<Impl*>(this);

    Impl(PathChooserComboBox& owner, int max_visible_rows, Gtk::Window* parent_window)
        : self(owner),
          parent(parent_window),
          stored(stored_treeview,
                 Glib::RefPtr<Gtk::ListStore>::cast_dynamic(builder->get_object(std::string(ID_STORED_TREE_STORE)))),
          stored_popup(0, max_visible_rows, *stored_window, hbox, stored_treeview, &buttonbox)
    {
        if (!stored.store()) throw std::runtime_error("the builder has no list store \"stored_values_tree_store\"");
        stored_column = Glib::wrap(GTK_TREE_VIEW_COLUMN(builder->get_object(std::string(ID_STORED_COLUMN))->gobj()));
        stored_cell = Glib::wrap(GTK_CELL_RENDERER_TEXT(builder->get_object(std::string(ID_STORED_CELL))->gobj()));
        completer = std::make_unique<PathAutoCompleter>(
            builder, entry, max_visible_rows, [this](const std::string& text) { set_text(text, true, false, true); });
        stored.on_swapped = [this](const std::string& moved, const std::string& other) {
            list_values_reordered.emit({moved, other});
            list_values_changed.emit(stored.get_values());
        };
        stored.on_set_entry = [this](const std::string& text) { set_text(text, true, false, true); };
        accelerator_button_tooltip = accelerator_button.get_tooltip_text();
    }

    ~Impl()
    {
        *guard = nullptr;
        if (context_menu) context_menu->popdown();
        close_stored_popup();
        completer.reset();
        filechooser_dialog->hide();
        config_dialog->hide();
    }

    // ------------------------------------------------------------ the text

    void set_text(const std::string& text, bool cursor_end, bool as_default, bool trigger)
    {
        const std::string old = entry.get_text();
        completer->block_delete_reaction = true;
        entry.set_text(text);
        completer->block_delete_reaction = false;
        const int position = cursor_end ? static_cast<int>(entry.get_text_length()) : 0;
        entry.select_region(position, position);
        entry.set_position(position);
        stored.set_selected_value(text, true);
        hbox.set_tooltip_text(text);
        if (as_default) {
            default_text = text;
            std::string tooltip = _("Restore the default value in the text entry:\n%s");
            if (const auto at = tooltip.find("%s"); at != std::string::npos) tooltip.replace(at, 2, text);
            button_default.set_tooltip_text(tooltip);
            button_default.set_sensitive(true);
        }
        if (show_folder_name_on_button || !path_entry_visible)
            folder_name_label.set_text(folder_name(text));
        else
            folder_name_label.set_text("");
        if (trigger && text != old) text_changed.emit(text);
    }

    void restore_default()
    {
        if (default_text) set_text(*default_text, true, false, true);
    }

    // ------------------------------------------------------- stored list

    void add_current_value_to_saved_list()
    {
        const std::string text = strip_trailing_separators(entry.get_text());
        const auto values = stored.get_values();
        if (std::find(values.begin(), values.end(), text) != values.end()) {
            stored.set_selected_value(text);
            return;
        }
        stored.store()->prepend()->set_value(0, Glib::ustring(text));
        stored_treeview.grab_focus();
        stored.select_index(0);
        list_value_added.emit({text});
        list_values_changed.emit(stored.get_values());
    }

    void remove_selected_path()
    {
        const auto index = stored.selected_index();
        if (!index) return;
        const std::string text = *stored.value_at(*index);
        stored.store()->erase(stored.store()->children()[*index]);
        const int count = stored.values_count();
        if (count == 0)
            stored.clear_selection();
        else
            stored.select_index(std::min(*index, count - 1));
        list_value_removed.emit(text);
        list_values_changed.emit(stored.get_values());
        if (stored_popup.is_popped_up()) stored_popup.set_window_position_and_size();
    }

    void edit_selected_row()
    {
        const auto index = stored.selected_index();
        if (!index) return;
        Gtk::TreePath path;
        path.push_back(*index);
        stored_cell->property_editable() = true;
        stored_treeview.set_cursor(path, *stored_column, true);
    }

    void on_cell_edited(const std::string& path_text, const std::string& new_text)
    {
        stored_cell->property_editable() = false;
        const Gtk::TreePath path(path_text);
        if (path.empty()) return;
        const int index = path[0];
        if (index < 0 || index >= stored.values_count()) return;
        stored.store()->children()[index]->set_value(0, Glib::ustring(strip_trailing_separators(new_text)));
    }

    void move_selected(ScrollDirection direction) { stored.handle_list_scroll(direction, std::nullopt, false, true); }

    // ------------------------------------------------------ stored popup

    void open_stored_popup()
    {
        if (!entry.get_realized()) return;
        if (stored_popup.is_popped_up()) {
            // Placed again for its new size.
            stored_popup.set_window_position_and_size();
            return;
        }
        stored_popup.set_window_position_and_size();
        stored_treeview.grab_focus();
        if (!stored_popup.grab_pointer_and_keyboard()) {
            stored_window->hide();
            return;
        }
        stored_window->add_modal_grab();
        stored.set_selected_value(strip_trailing_separators(entry.get_text()));
    }

    void close_stored_popup()
    {
        if (!stored_popup.is_popped_up() || !entry.get_realized()) return;
        if (stored_window->has_grab()) stored_window->remove_modal_grab();
        stored_popup.release_grabs();
        stored_window->hide();
    }

    void on_stored_popup_hide()
    {
        popup_closing = true;
        button_toggle.set_active(false);
        popup_closing = false;
    }

    void on_toggle_toggled()
    {
        if (popup_closing) return;
        if (button_toggle.get_active())
            open_stored_popup();
        else
            close_stored_popup();
    }

    void show_context_menu(GdkEventButton* event)
    {
        Gtk::TreePath path;
        Gtk::TreeViewColumn* column = nullptr;
        int cx = 0, cy = 0;
        if (!stored_treeview.get_path_at_pos(static_cast<int>(event->x), static_cast<int>(event->y), path, column, cx,
                                             cy))
            return;
        stored_treeview.set_cursor(path);
        context_menu = std::make_unique<Gtk::Menu>();
        auto* edit = Gtk::make_managed<Gtk::MenuItem>(_("Edit path"));
        auto* remove = Gtk::make_managed<Gtk::MenuItem>(_("Remove path"));
        edit->signal_activate().connect([g = std::weak_ptr<Impl*>(guard)] {
            if (auto p = g.lock(); p && *p) (*p)->edit_selected_row();
        });
        remove->signal_activate().connect([g = std::weak_ptr<Impl*>(guard)] {
            if (auto p = g.lock(); p && *p) (*p)->remove_selected_path();
        });
        context_menu->append(*edit);
        context_menu->append(*remove);
        context_menu->attach_to_widget(stored_treeview);
        context_menu->show_all();
        context_menu->popup_at_pointer(reinterpret_cast<GdkEvent*>(event));
    }

    // --------------------------------------------------------------- keys

    bool on_entry_key_press(GdkEventKey* event)
    {
        if (is_up_key(event->keyval) || is_down_key(event->keyval)) {
            stored.handle_list_scroll(is_down_key(event->keyval) ? ScrollDirection::down : ScrollDirection::up,
                                      std::nullopt, true);
            return true;
        }
        if (completer->is_auto_completion_accelerator(event->keyval, event->state)) {
            if (!completer->auto_complete_enabled) return false;
            completer->do_completion();
            return true;
        }
        if (is_enter_key(event->keyval)) {
            button_toggle.set_active(true);
            return true;
        }
        if (is_ctrl_letter(*event, GDK_KEY_h)) {
            set_show_hidden_files(!completer->popup().show_hidden_files, false, true);
            return true;
        }
        if (is_ctrl_letter(*event, GDK_KEY_s)) {
            add_current_value_to_saved_list();
            return true;
        }
        if (is_ctrl_letter(*event, GDK_KEY_d)) {
            restore_default();
            return true;
        }
        return false;
    }

    bool closes_popup(const GdkEventKey& event) const
    {
        return event.keyval == GDK_KEY_Escape ||
               (is_up_key(event.keyval) && key_modifiers(event.state) == GDK_MOD1_MASK);
    }

    bool on_stored_key_press(GdkEventKey* event)
    {
        if (closes_popup(*event)) {
            close_stored_popup();
            return true;
        }
        if (is_enter_key(event->keyval)) {
            if (const auto value = stored.selected_value()) set_text(*value, true, false, true);
            close_stored_popup();
            return true;
        }
        // The release moves.
        return is_up_key(event->keyval) || is_down_key(event->keyval);
    }

    bool on_stored_key_release(GdkEventKey* event)
    {
        const guint key = event->keyval;
        const bool ctrl = key_modifiers(event->state) & GDK_CONTROL_MASK;
        if (key == GDK_KEY_Left || key == GDK_KEY_Right || key == GDK_KEY_space) {
            edit_selected_row();
            return true;
        }
        if (is_up_key(key) || is_down_key(key)) {
            stored.handle_list_scroll(is_down_key(key) ? ScrollDirection::down : ScrollDirection::up, std::nullopt,
                                      false, ctrl);
            return true;
        }
        if (key == GDK_KEY_Page_Up || key == GDK_KEY_Page_Down || key == GDK_KEY_KP_Page_Up ||
            key == GDK_KEY_KP_Page_Down) {
            Gtk::TreePath path;
            Gtk::TreeViewColumn* column = nullptr;
            stored_treeview.get_cursor(path, column);
            if (!path.empty()) stored.select_index(path[0]);
            return true;
        }
        if (is_ctrl_letter(*event, GDK_KEY_r)) {
            remove_selected_path();
            return true;
        }
        if (is_ctrl_letter(*event, GDK_KEY_s)) {
            add_current_value_to_saved_list();
            return true;
        }
        if (is_ctrl_letter(*event, GDK_KEY_e)) {
            edit_selected_row();
            return true;
        }
        return false;
    }

    bool on_stored_button_press(GdkEventButton* event)
    {
        if (event->type == GDK_2BUTTON_PRESS && event->button != 3) {
            if (const auto value = stored.selected_value()) set_text(*value, true, false, true);
            close_stored_popup();
            return true;
        }
        if (event->type == GDK_BUTTON_PRESS && event->button == 3) {
            show_context_menu(event);
            return true;
        }
        return false;
    }

    // The wheel over the list, the toggle or the entry; from the toggle or
    // the entry the entry follows the selection.
    void on_scroll(GdkEventScroll* event, bool set_entry)
    {
        const auto direction = scroll_direction(*event);
        const guint mods = key_modifiers(event->state);
        if (mods & GDK_SHIFT_MASK) {
            stored_popup.scroll_list_window(direction, stored_scrolled);
            return;
        }
        stored.handle_list_scroll(direction, std::nullopt, set_entry, (mods & GDK_CONTROL_MASK) != 0);
    }

    // ------------------------------------------------------------ settings

    void set_show_hidden_files(bool show, bool do_completion, bool emit)
    {
        completer->popup().show_hidden_files = show;
        if (do_completion) completer->do_completion();
        if (emit) show_hidden_files_toggled.emit(show);
    }

    void set_max_popup_rows(int rows) { stored_popup.max_visible_rows = rows; }

    void update_layout()
    {
        if (path_entry_visible) {
            gtk_box_set_child_packing(hbox.gobj(), GTK_WIDGET(button_open_dialog.gobj()), FALSE, TRUE, 0,
                                      GTK_PACK_START);
            int width = 0, height = 0;
            folder_name_label.get_size_request(width, height);
            folder_name_label.set_size_request(show_folder_name_on_button ? 120 : 0, height);
        } else {
            gtk_box_set_child_packing(hbox.gobj(), GTK_WIDGET(button_open_dialog.gobj()), TRUE, TRUE, 0,
                                      GTK_PACK_START);
            folder_name_label.set_size_request(-1, -1);
        }
        set_text(entry.get_text(), true, false, false);
    }

    void set_filechooser_visible(bool visible)
    {
        filechooser_visible = visible;
        button_open_dialog.set_visible(visible);
        update_layout();
    }

    void set_entry_visible(bool visible)
    {
        path_entry_visible = visible;
        entry.set_visible(visible);
        update_layout();
    }

    // --------------------------------------------------- folder dialog

    void open_folder_dialog()
    {
        if (const std::string text = entry.get_text(); !text.empty()) filechooser.set_current_folder(text);
        if (parent) filechooser_dialog->set_transient_for(*parent);
        filechooser_dialog->set_modal(true);
        filechooser_dialog->show();
        filechooser_dialog->present();
    }

    void on_folder_dialog_response(int response)
    {
        if (response == RESPONSE_ACCEPT_FOLDER) {
            std::string chosen = filechooser.get_filename();
            if (chosen.empty()) chosen = filechooser.get_current_folder();
            if (!chosen.empty()) set_text(chosen, true, false, true);
        }
        filechooser_dialog->hide();
    }

    // ----------------------------------------------- properties dialog

    void update_folder_name_sensitivity()
    {
        show_folder_name_check.set_sensitive(show_path_entry_check.get_active() && show_filechooser_check.get_active());
    }

    void set_config_controls_sensitive(bool sensitive)
    {
        enable_completion_check.set_sensitive(sensitive);
        short_cuts_frame.set_sensitive(sensitive);
        general_frame.set_sensitive(sensitive);
        show_hidden_check.set_sensitive(sensitive);
    }

    void open_properties_dialog()
    {
        close_stored_popup();
        loading_config = true;
        enable_completion_check.set_active(completer->auto_complete_enabled);
        accelerator_label.set_text(accelerator_display_label());
        visible_rows_spin.set_value(stored_popup.max_visible_rows);
        show_filechooser_check.set_active(filechooser_visible);
        show_path_entry_check.set_active(path_entry_visible);
        show_hidden_check.set_active(completer->popup().show_hidden_files);
        show_folder_name_check.set_active(show_folder_name_on_button);
        loading_config = false;
        update_folder_name_sensitivity();
        set_config_controls_sensitive(true);
        if (parent) config_dialog->set_transient_for(*parent);
        config_dialog->set_modal(false);
        config_dialog->show();
        config_dialog->present();
    }

    std::string accelerator_display_label() const
    {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(completer->accelerator_string.c_str(), &key, &mods);
        gchar* label = gtk_accelerator_get_label(key, mods);
        std::string text = label ? label : "";
        g_free(label);
        return text;
    }

    void on_filechooser_check_toggled()
    {
        if (loading_config) return;
        const bool visible = show_filechooser_check.get_active();
        set_filechooser_visible(visible);
        show_filechooser_toggled.emit(visible);
        update_folder_name_sensitivity();
        // One of the two always stays: the entry comes back.
        if (!visible && !show_path_entry_check.get_active()) show_path_entry_check.set_active(true);
    }

    void on_path_entry_check_toggled()
    {
        if (loading_config) return;
        const bool visible = show_path_entry_check.get_active();
        set_entry_visible(visible);
        show_path_entry_toggled.emit(visible);
        update_folder_name_sensitivity();
        // One of the two always stays: the entry comes back.
        if (!visible && !show_filechooser_check.get_active()) show_path_entry_check.set_active(true);
    }

    void on_folder_name_check_toggled()
    {
        if (loading_config) return;
        show_folder_name_on_button = show_folder_name_check.get_active();
        update_layout();
        show_folder_name_on_button_toggled.emit(show_folder_name_on_button);
    }

    void on_completion_check_toggled()
    {
        if (loading_config) return;
        completer->auto_complete_enabled = enable_completion_check.get_active();
        auto_complete_enabled_toggled.emit(completer->auto_complete_enabled);
    }

    void on_hidden_check_toggled()
    {
        if (loading_config) return;
        set_show_hidden_files(show_hidden_check.get_active(), false, true);
    }

    void on_visible_rows_changed()
    {
        if (loading_config) return;
        const int rows = visible_rows_spin.get_value_as_int();
        set_max_popup_rows(rows);
        max_rows_changed.emit(rows);
    }

    void start_accelerator_capture()
    {
        setting_accelerator_key = true;
        accelerator_button.set_tooltip_text(_("Press the accelerator keys for triggering auto-completion"));
        set_config_controls_sensitive(false);
    }

    void end_accelerator_capture()
    {
        setting_accelerator_key = false;
        set_config_controls_sensitive(true);
        accelerator_button.set_active(false);
        accelerator_button.set_tooltip_text(accelerator_button_tooltip);
    }

    void on_accelerator_button_clicked()
    {
        if (accelerator_button.get_active())
            start_accelerator_capture();
        else if (setting_accelerator_key)
            end_accelerator_capture();
    }

    bool on_config_key_release(GdkEventKey* event)
    {
        if (!setting_accelerator_key || !accelerator_button.get_active()) return false;
        const guint key = event->keyval;
        auto mods = static_cast<GdkModifierType>(key_modifiers(event->state));
        if (!gtk_accelerator_valid(key, mods)) mods = GdkModifierType(0);
        gchar* name = gtk_accelerator_name(key, mods);
        const std::string accelerator = name ? name : "";
        g_free(name);
        completer->accelerator_string = accelerator;
        accelerator_label.set_text(accelerator_display_label());
        accelerator_set.emit(accelerator);
        end_accelerator_capture();
        return true;
    }

    bool on_config_key_press(GdkEventKey* event)
    {
        // While capturing, the keys belong to the capture (Tab must not move
        // the focus, Escape must not close the dialog).
        if (setting_accelerator_key) return true;
        if (is_ctrl_letter(*event, GDK_KEY_h)) {
            show_hidden_check.set_active(!show_hidden_check.get_active());
            return true;
        }
        return false;
    }

    void on_config_close()
    {
        if (setting_accelerator_key)
            end_accelerator_capture();
        else
            config_dialog->hide();
    }

    // ------------------------------------------------------- handlers

    HandlerMap handlers()
    {
        HandlerMap map;
        auto bind = [&map, this](const char* name, std::function<void(Impl&, SignalArgs&)> f) {
            map[name] = [g = guard, f = std::move(f)](SignalArgs& args) {
                if (*g) f(**g, args);
            };
        };
        auto key = [](SignalArgs& args) { return args.param_event(0) ? &args.param_event(0)->key : nullptr; };

        bind("on_entry_text_changed", [](Impl& s, SignalArgs&) { s.text_changed.emit(s.entry.get_text()); });
        bind("on_entry_text_key_press_event", [key](Impl& s, SignalArgs& a) {
            if (auto* e = key(a)) a.set_return(s.on_entry_key_press(e));
        });
        bind("on_entry_text_focus_out_event",
             [](Impl& s, SignalArgs&) { s.set_text(s.entry.get_text(), true, false, false); });
        bind("on_entry_combobox_hbox_realize", [](Impl& s, SignalArgs&) {
            s.button_open_dialog.set_visible(s.filechooser_visible);
            s.entry.set_visible(s.path_entry_visible);
        });
        bind("on_button_open_dialog_clicked", [](Impl& s, SignalArgs&) { s.open_folder_dialog(); });
        bind("on_filechooserdialog_response",
             [](Impl& s, SignalArgs& a) { s.on_folder_dialog_response(g_value_get_int(&a.param(0))); });
        bind("on_button_toggle_dropdown_toggled", [](Impl& s, SignalArgs&) { s.on_toggle_toggled(); });
        bind("on_button_toggle_dropdown_button_press_event", [](Impl& s, SignalArgs& a) {
            auto* e = a.param_event(0);
            if (e && e->button.button == 3) {
                s.open_properties_dialog();
                a.set_return(true);
            }
        });
        bind("on_stored_values_popup_window_hide", [](Impl& s, SignalArgs&) { s.on_stored_popup_hide(); });
        bind("on_stored_values_popup_window_focus_out_event", [](Impl& s, SignalArgs& a) {
            a.set_return(true);
            if (s.stored_popup.is_popped_up() && !s.stored_popup.grab_pointer_and_keyboard()) s.close_stored_popup();
        });
        bind("on_stored_values_popup_window_button_press_event", [](Impl& s, SignalArgs& a) {
            auto* e = a.param_event(0);
            if (e && s.stored_popup.press_outside_window(e->button)) {
                s.close_stored_popup();
                a.set_return(true);
            }
        });
        bind("on_stored_values_treeview_key_press_event", [key](Impl& s, SignalArgs& a) {
            if (auto* e = key(a)) a.set_return(s.on_stored_key_press(e));
        });
        bind("on_stored_values_treeview_key_release_event", [key](Impl& s, SignalArgs& a) {
            if (auto* e = key(a)) a.set_return(s.on_stored_key_release(e));
        });
        bind("on_stored_values_treeview_mouse_button_press_event", [](Impl& s, SignalArgs& a) {
            if (auto* e = a.param_event(0)) a.set_return(s.on_stored_button_press(&e->button));
        });
        bind("on_cellrenderertext_edited", [](Impl& s, SignalArgs& a) {
            const gchar* path = g_value_get_string(&a.param(0));
            const gchar* text = g_value_get_string(&a.param(1));
            s.on_cell_edited(path ? path : "", text ? text : "");
        });
        for (const auto& [name, set_entry] : {std::pair{"on_stored_values_treeview_scroll_event", false},
                                              std::pair{"on_button_toggle_dropdown_scroll_event", true},
                                              std::pair{"on_entry_text_scroll_event", true}}) {
            bind(name, [set_entry = set_entry](Impl& s, SignalArgs& a) {
                if (auto* e = a.param_event(0)) {
                    s.on_scroll(&e->scroll, set_entry);
                    a.set_return(true);
                }
            });
        }
        bind("on_buttonbox_key_press_event", [key](Impl& s, SignalArgs& a) {
            auto* e = key(a);
            if (e && s.closes_popup(*e)) {
                s.close_stored_popup();
                a.set_return(true);
            }
        });
        bind("on_button_add_clicked", [](Impl& s, SignalArgs&) {
            s.add_current_value_to_saved_list();
            s.open_stored_popup();
        });
        bind("on_button_edit_clicked", [](Impl& s, SignalArgs&) { s.edit_selected_row(); });
        bind("on_button_remove_clicked", [](Impl& s, SignalArgs&) { s.remove_selected_path(); });
        bind("on_button_up_clicked", [](Impl& s, SignalArgs&) { s.move_selected(ScrollDirection::up); });
        bind("on_button_down_clicked", [](Impl& s, SignalArgs&) { s.move_selected(ScrollDirection::down); });
        bind("on_button_default_clicked", [](Impl& s, SignalArgs&) { s.restore_default(); });
        bind("on_button_properties_clicked", [](Impl& s, SignalArgs&) { s.open_properties_dialog(); });

        bind("on_enable_auto_completion_checkbutton_toggled",
             [](Impl& s, SignalArgs&) { s.on_completion_check_toggled(); });
        bind("on_show_filechooser_checkbutton_toggled", [](Impl& s, SignalArgs&) { s.on_filechooser_check_toggled(); });
        bind("on_show_path_entry_checkbutton_toggled", [](Impl& s, SignalArgs&) { s.on_path_entry_check_toggled(); });
        bind("on_show_folder_name_on_button_checkbutton_toggled",
             [](Impl& s, SignalArgs&) { s.on_folder_name_check_toggled(); });
        bind("on_show_hidden_files_checkbutton_toggled", [](Impl& s, SignalArgs&) { s.on_hidden_check_toggled(); });
        bind("on_visible_rows_spinbutton_value_changed", [](Impl& s, SignalArgs&) { s.on_visible_rows_changed(); });
        bind("on_set_completion_accelerator_button_clicked",
             [](Impl& s, SignalArgs&) { s.on_accelerator_button_clicked(); });
        bind("on_completion_config_dialog_key_press_event", [key](Impl& s, SignalArgs& a) {
            if (auto* e = key(a)) a.set_return(s.on_config_key_press(e));
        });
        bind("on_completion_config_dialog_key_release_event", [key](Impl& s, SignalArgs& a) {
            if (auto* e = key(a)) a.set_return(s.on_config_key_release(e));
        });
        bind("on_completion_config_dialog_close_clicked", [](Impl& s, SignalArgs&) { s.on_config_close(); });
        bind("on_completion_config_dialog_delete_event", [](Impl& s, SignalArgs& a) {
            s.on_config_close();
            a.set_return(true);
        });
        completer->add_handlers(map);
        return map;
    }
};

PathChooserComboBox::PathChooserComboBox(int max_visible_rows, bool auto_complete, bool use_completer_popup,
                                         Gtk::Window* parent)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), impl_(std::make_unique<Impl>(*this, max_visible_rows, parent))
{
    Impl& s = *impl_;
    s.completer->set_use_popup(use_completer_popup);
    s.completer->auto_complete_enabled = auto_complete;
    s.stored_cell->signal_editing_canceled().connect([g = std::weak_ptr<Impl*>(s.guard)] {
        if (auto p = g.lock(); p && *p) (*p)->stored_cell->property_editable() = false;
    });
    // Moved out of its placeholder window into this box; the builder keeps
    // a reference meanwhile.
    s.combobox_window->remove();
    pack_start(s.hbox, true, true);
    connect_builder_signals(s.builder, s.handlers());
}

PathChooserComboBox::~PathChooserComboBox()
{
    impl_.reset();
}

Glib::RefPtr<Gtk::Builder> PathChooserComboBox::get_builder() const
{
    return impl_->builder;
}

std::string PathChooserComboBox::get_text() const
{
    return impl_->entry.get_text();
}

void PathChooserComboBox::set_text(const std::string& text, bool cursor_end, bool default_text, bool trigger_event)
{
    impl_->set_text(text, cursor_end, default_text, trigger_event);
}

void PathChooserComboBox::set_sensitive(bool sensitive)
{
    impl_->entry.set_sensitive(sensitive);
    impl_->button_open_dialog.set_sensitive(sensitive);
    impl_->button_toggle.set_sensitive(sensitive);
}

std::vector<std::string> PathChooserComboBox::get_values() const
{
    return impl_->stored.get_values();
}

int PathChooserComboBox::get_values_count() const
{
    return impl_->stored.values_count();
}

void PathChooserComboBox::set_values(const Value& paths, bool preserve_selection)
{
    if (!paths.is_list()) return;
    std::vector<std::string> values;
    for (const Value& v : paths.as_list()) {
        if (!v.is_string()) return;
        values.push_back(v.as_string());
    }
    impl_->stored.set_values(values, preserve_selection);
}

void PathChooserComboBox::set_filechooser_button_visible(const Value& v)
{
    if (v.is_bool()) impl_->set_filechooser_visible(v.as_bool());
}
bool PathChooserComboBox::get_filechooser_button_visible() const
{
    return impl_->filechooser_visible;
}

void PathChooserComboBox::set_path_entry_visible(const Value& v)
{
    if (v.is_bool()) impl_->set_entry_visible(v.as_bool());
}
bool PathChooserComboBox::get_path_entry_visible() const
{
    return impl_->path_entry_visible;
}

void PathChooserComboBox::set_show_folder_name_on_button(const Value& v)
{
    if (!v.is_bool()) return;
    impl_->show_folder_name_on_button = v.as_bool();
    impl_->update_layout();
}
bool PathChooserComboBox::get_show_folder_name_on_button() const
{
    return impl_->show_folder_name_on_button;
}

void PathChooserComboBox::set_auto_complete_enabled(const Value& v)
{
    if (v.is_bool()) impl_->completer->auto_complete_enabled = v.as_bool();
}
bool PathChooserComboBox::get_auto_complete_enabled() const
{
    return impl_->completer->auto_complete_enabled;
}

void PathChooserComboBox::set_show_hidden_files(const Value& v, bool do_completion, bool emit_event)
{
    if (v.is_bool()) impl_->set_show_hidden_files(v.as_bool(), do_completion, emit_event);
}
bool PathChooserComboBox::get_show_hidden_files() const
{
    return impl_->completer->popup().show_hidden_files;
}

void PathChooserComboBox::set_accelerator_string(const Value& v)
{
    if (v.is_none()) return;
    if (!v.is_string()) throw std::invalid_argument("TypeError when setting accelerator string: " + v.str());
    impl_->completer->accelerator_string = v.as_string();
}
std::string PathChooserComboBox::get_accelerator_string() const
{
    return impl_->completer->accelerator_string;
}

void PathChooserComboBox::set_max_popup_rows(const Value& v)
{
    impl_->set_max_popup_rows(whole_number(v).value_or(DEFAULT_MAX_ROWS));
}
int PathChooserComboBox::get_max_popup_rows() const
{
    return impl_->stored_popup.max_visible_rows;
}

void PathChooserComboBox::set_auto_completer_func(CompletionFunc func)
{
    impl_->completer->set_completer_func(std::move(func));
}

void PathChooserComboBox::complete(const Map& answer)
{
    impl_->completer->complete(answer);
}

sigc::signal<void(std::string)>& PathChooserComboBox::signal_text_changed()
{
    return impl_->text_changed;
}
sigc::signal<void(std::string)>& PathChooserComboBox::signal_accelerator_set()
{
    return impl_->accelerator_set;
}
sigc::signal<void(int)>& PathChooserComboBox::signal_max_rows_changed()
{
    return impl_->max_rows_changed;
}
sigc::signal<void(std::vector<std::string>)>& PathChooserComboBox::signal_list_value_added()
{
    return impl_->list_value_added;
}
sigc::signal<void(std::string)>& PathChooserComboBox::signal_list_value_removed()
{
    return impl_->list_value_removed;
}
sigc::signal<void(std::vector<std::string>)>& PathChooserComboBox::signal_list_values_reordered()
{
    return impl_->list_values_reordered;
}
sigc::signal<void(std::vector<std::string>)>& PathChooserComboBox::signal_list_values_changed()
{
    return impl_->list_values_changed;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_show_path_entry_toggled()
{
    return impl_->show_path_entry_toggled;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_show_filechooser_toggled()
{
    return impl_->show_filechooser_toggled;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_show_hidden_files_toggled()
{
    return impl_->show_hidden_files_toggled;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_show_folder_name_on_button()
{
    return impl_->show_folder_name_on_button_toggled;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_auto_complete_enabled_toggled()
{
    return impl_->auto_complete_enabled_toggled;
}

}  // namespace ostrel::gtkui
