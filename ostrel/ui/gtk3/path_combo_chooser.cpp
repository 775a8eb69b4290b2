/*
 * Builds the folder chooser row: one builder file is loaded into `Impl`, and the row's hbox is
 * moved out of its placeholder window into this box. The stored-values popup, the path completer
 * and the properties dialog work on that same builder, and all their handlers are merged into one
 * map and connected together. Text changes, whether typed, picked from a list, completed or chosen
 * in the folder dialog, go through `Impl::set_text`, which keeps the entry, tooltips, folder label
 * and `text_changed` signal in step. Each handler is routed through a liveness guard, so signals
 * arriving during teardown do nothing.
 */
#include "ostrel/ui/gtk3/path_combo_chooser.hpp"

#include <gtk/gtk.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechooserwidget.h>
#include <gtkmm/label.h>
#include <gtkmm/togglebutton.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "ostrel/async/liveness.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/completion_config_dialog.hpp"
#include "ostrel/ui/gtk3/path_completion.hpp"
#include "ostrel/ui/gtk3/stored_values_popup.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view PATH_COMBO_UI_FILE = "path_combo_chooser.ui";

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

// The folder dialog's accept button answers this.
constexpr int RESPONSE_ACCEPT_FOLDER = 0;
// Row count used by `set_max_popup_rows` when its value cannot be read as a whole number.
constexpr int DEFAULT_MAX_ROWS = 20;

// The folder label: the last component of the text without its trailing
// separators ("/" itself, or a text whose last component is empty, as it is).
std::string folder_name(const std::string& text)
{
    // For example "/home/me/music/" strips to "/home/me/music" and gives "music"; "C:\data" gives
    // "data".
    std::string stripped = strip_trailing_separators(text);
    // The root must be caught before the search, since its only slash would leave an empty last
    // component.
    if (stripped == "/") return stripped;
    const auto slash = stripped.find_last_of("/\\");
    if (slash == std::string::npos) return stripped;
    std::string last = stripped.substr(slash + 1);
    return last.empty() ? stripped : last;
}

// A whole number read from the value as a conversion to int would read it;
// nullopt when it cannot be.
std::optional<int> whole_int(const Value& v)
{
    // Examples: 3 gives 3, true gives 1, 3.9 gives 3 and -2.7 gives -2 (truncated toward zero);
    // NaN and infinities give nullopt.
    if (v.is_int()) return static_cast<int>(v.as_int());
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_float() && std::isfinite(v.as_float())) return static_cast<int>(std::trunc(v.as_float()));
    if (v.is_string()) {
        // Only these blanks: a carriage return or form feed makes no number.
        std::string s(strip_chars(v.as_string(), " \t\n"));
        if (s.empty()) return std::nullopt;
        // `from_chars` accepts a leading '-' but not '+', so "+7" is trimmed to "7" here.
        if (!s.empty() && s.front() == '+') s.erase(0, 1);
        int n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole text must parse: "12" gives 12, but "1.5" and "12abc" stop early and give
        // nullopt, as does a value outside int's range (`errc::result_out_of_range`).
        if (ec == std::errc() && end == s.data() + s.size()) return n;
    }
    return std::nullopt;
}

}  // namespace

const BuilderUsage& path_combo_chooser_builder_usage()
{
    // The row's own part, then those of the parts that read the same file.
    static const BuilderUsage usage = [] {
        BuilderUsage u{
            {PATH_COMBO_UI_FILE},
            {ID_ENTRY_COMBOBOX_HBOX, ID_COMBOBOX_WINDOW, ID_ENTRY_TEXT, ID_BUTTON_TOGGLE_DROPDOWN,
             ID_BUTTON_OPEN_DIALOG, ID_FILECHOOSERDIALOG, ID_FILECHOOSER_WIDGET, ID_FOLDER_NAME_LABEL,
             ID_BUTTON_PROPERTIES, ID_BUTTON_DEFAULT},
            {"on_entry_text_changed", "on_entry_text_key_press_event", "on_entry_text_focus_out_event",
             "on_entry_combobox_hbox_realize", "on_button_open_dialog_clicked", "on_filechooserdialog_response",
             "on_button_toggle_dropdown_button_press_event", "on_button_default_clicked",
             "on_button_properties_clicked"},
        };
        // Ids and handler names of the parts are appended after the row's own, in this order;
        // their file lists are not merged, because they read the row's file.
        for (const BuilderUsage* part : {&stored_values_list_builder_usage(), &stored_values_popup_builder_usage(),
                                         &completion_config_dialog_builder_usage(), &path_completion_builder_usage()}) {
            u.ids.insert(u.ids.end(), part->ids.begin(), part->ids.end());
            u.handlers.insert(u.handlers.end(), part->handlers.begin(), part->handlers.end());
        }
        return u;
    }();
    return usage;
}

// Every top-level object of the builder file but the folder dialog, which is
// built when first opened: a file chooser loads bookmarks, places and icons,
// and most rows never open it.
Glib::RefPtr<Gtk::Builder> build_row()
{
    std::vector<Glib::ustring> ids;
    for (const char* id : {"button_add_image", "button_edit_image", "button_remove_image", "button_up_image",
                           "button_down_image", "button_default_image", "button_properties_image",
                           "stored_values_tree_store", "completion_tree_store", "visible_rows_adjustment",
                           "stored_values_popup_window", "completion_popup_window", "completion_config_dialog"})
        ids.emplace_back(id);
    // The placeholder window holding the hbox is loaded last; `Impl` takes ownership of it and
    // moves the hbox out in the row's constructor.
    ids.emplace_back(std::string(ID_COMBOBOX_WINDOW));
    return Gtk::Builder::create_from_file(glade_file(PATH_COMBO_UI_FILE), ids);
}

// Member order matters: `builder` is declared first so that every following initializer can look
// up its widgets. `config`, `stored` and `completer` are built in declaration order and destroyed
// in reverse.
struct PathChooserComboBox::Impl {
    Gtk::Window* parent;
    Glib::RefPtr<Gtk::Builder> builder = build_row();
    // Top-level windows of a builder belong to whoever takes them.
    std::unique_ptr<Gtk::Window> combobox_window{builder_widget<Gtk::Window>(builder, ID_COMBOBOX_WINDOW)};
    // Built at its first opening (open_folder_dialog).
    std::unique_ptr<Gtk::Dialog> filechooser_dialog;
    // Not owned; it lives inside `filechooser_dialog` and is set together with it.
    Gtk::FileChooserWidget* filechooser = nullptr;

    Gtk::Box& hbox = builder_ref<Gtk::Box>(builder, ID_ENTRY_COMBOBOX_HBOX);
    Gtk::Entry& entry = builder_ref<Gtk::Entry>(builder, ID_ENTRY_TEXT);
    Gtk::ToggleButton& button_toggle = builder_ref<Gtk::ToggleButton>(builder, ID_BUTTON_TOGGLE_DROPDOWN);
    Gtk::Button& button_open_dialog = builder_ref<Gtk::Button>(builder, ID_BUTTON_OPEN_DIALOG);
    Gtk::Label& folder_name_label = builder_ref<Gtk::Label>(builder, ID_FOLDER_NAME_LABEL);
    Gtk::Button& button_default = builder_ref<Gtk::Button>(builder, ID_BUTTON_DEFAULT);

    // Taken down in the reverse order: the completion first, the properties
    // dialog last.
    CompletionConfigDialog config;
    StoredValuesPopup stored;
    PathAutoCompleter completer;

    // Both visibility flags are applied again on realize (see `handlers`) as well as by their
    // setters.
    bool filechooser_visible = true;
    bool path_entry_visible = true;
    bool show_folder_name_on_button = false;
    // Unset until a text is set as default; `restore_default` does nothing while it is unset.
    std::optional<std::string> default_text;

    // Emitted on every edit of the entry and by `set_text` when asked to and the text changed.
    sigc::signal<void(std::string)> text_changed;
    sigc::signal<void(bool)> show_hidden_files_toggled;

    // The builder's handlers reach this object through it; cleared first on
    // destruction so that a signal arriving meanwhile does nothing.
    Liveness<Impl> guard{this};

    // `owner` is handed to the properties dialog. The completer and stored list both push chosen
    // values back through `set_text` with the cursor at the end and the event triggered.
    Impl(PathChooserComboBox& owner, int max_visible_rows, Gtk::Window* parent_window)
        : parent(parent_window),
          config(builder, owner, parent_window),
          stored(builder, entry, button_toggle, max_visible_rows),
          completer(builder, entry, max_visible_rows,
                    [this](const std::string& text) { set_text(text, true, false, true); })
    {
        stored.on_set_entry = [this](const std::string& text) { set_text(text, true, false, true); };
    }

    ~Impl()
    {
        // Revoked before the members go, so a guarded handler fired during their teardown finds no
        // object.
        guard.revoke();
        if (filechooser_dialog) filechooser_dialog->hide();
    }

    // ------------------------------------------------------------ the text

    void set_text(const std::string& text, bool cursor_end, bool as_default, bool trigger)
    {
        const std::string old = entry.get_text();
        // Replacing the entry text deletes the old text first; the flag keeps that deletion from
        // starting a backward completion in `on_delete_text`.
        completer.block_delete_reaction = true;
        entry.set_text(text);
        completer.block_delete_reaction = false;
        // Collapsing the selection to one point clears any selection the new text would otherwise
        // keep.
        const int position = cursor_end ? static_cast<int>(entry.get_text_length()) : 0;
        entry.select_region(position, position);
        entry.set_position(position);
        stored.set_selected_value(text, true);
        hbox.set_tooltip_text(text);
        if (as_default) {
            default_text = text;
            std::string tooltip = _("Restore the default value in the text entry:\n%s");
            // Only the first "%s" of the translated template is replaced by the text.
            if (const auto at = tooltip.find("%s"); at != std::string::npos) tooltip.replace(at, 2, text);
            button_default.set_tooltip_text(tooltip);
            button_default.set_sensitive(true);
        }
        // The label shows the folder name when asked to or when the entry is hidden, since the
        // button is then the only place the path appears. For "/data/photos" it shows "photos".
        if (show_folder_name_on_button || !path_entry_visible)
            folder_name_label.set_text(folder_name(text));
        else
            folder_name_label.set_text("");
        // Compared with the text before the change, so setting the same text again emits nothing.
        if (trigger && text != old) text_changed.emit(text);
    }

    void restore_default()
    {
        if (default_text) set_text(*default_text, true, false, true);
    }

    void open_properties_dialog()
    {
        // The stored list is closed first so that it does not stay up over the properties dialog.
        stored.popdown();
        config.open();
    }

    // --------------------------------------------------------------- keys

    bool on_entry_key_press(GdkEventKey* event)
    {
        // The checks run in order and the first match consumes the key; returning false lets the
        // entry handle it normally.
        if (is_up_key(event->keyval) || is_down_key(event->keyval)) {
            stored.handle_list_scroll(is_down_key(event->keyval) ? ScrollDirection::down : ScrollDirection::up,
                                      std::nullopt, true);
            return true;
        }
        if (completer.is_auto_completion_accelerator(event->keyval, event->state)) {
            // With completion off, the accelerator falls through to the entry as an ordinary key.
            if (!completer.auto_complete_enabled) return false;
            completer.do_completion();
            return true;
        }
        if (is_enter_key(event->keyval)) {
            // Enter activates the dropdown toggle instead of being handled by the entry.
            button_toggle.set_active(true);
            return true;
        }
        if (is_ctrl_letter(*event, GDK_KEY_h)) {
            // Ctrl+H flips hidden files without recompleting and emits
            // `show_hidden_files_toggled`.
            set_show_hidden_files(!completer.popup().show_hidden_files, false, true);
            return true;
        }
        if (is_ctrl_letter(*event, GDK_KEY_s)) {
            stored.add_current_value_to_saved_list();
            return true;
        }
        if (is_ctrl_letter(*event, GDK_KEY_d)) {
            restore_default();
            return true;
        }
        return false;
    }

    // ------------------------------------------------------------ settings

    void set_show_hidden_files(bool show, bool do_completion, bool emit)
    {
        // The flag lives on the completion popup and is sent with each completion request.
        completer.popup().show_hidden_files = show;
        if (do_completion) completer.do_completion();
        if (emit) show_hidden_files_toggled.emit(show);
    }

    void update_layout()
    {
        if (path_entry_visible) {
            // With the entry shown, the folder button does not expand, leaving the spare width to
            // the entry.
            gtk_box_set_child_packing(hbox.gobj(), GTK_WIDGET(button_open_dialog.gobj()), FALSE, TRUE, 0,
                                      GTK_PACK_START);
            int width = 0, height = 0;
            // Only the current height is kept; the width is replaced just below.
            folder_name_label.get_size_request(width, height);
            // 120 gives the label room for a folder name; 0 lets it shrink when no name is shown.
            folder_name_label.set_size_request(show_folder_name_on_button ? 120 : 0, height);
        } else {
            // With the entry hidden, the button expands to fill the row, and the label's size
            // request is reset to natural size.
            gtk_box_set_child_packing(hbox.gobj(), GTK_WIDGET(button_open_dialog.gobj()), TRUE, TRUE, 0,
                                      GTK_PACK_START);
            folder_name_label.set_size_request(-1, -1);
        }
        // Re-applies the current text without emitting, only to refresh the label and tooltip for
        // the new layout.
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
        if (!filechooser_dialog) {
            // `add_from_file` loads only the dialog's subtree into the builder the row already
            // uses, so its ids resolve like the rest.
            builder->add_from_file(glade_file(PATH_COMBO_UI_FILE), std::string(ID_FILECHOOSERDIALOG));
            filechooser_dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_FILECHOOSERDIALOG));
            filechooser = builder_widget<Gtk::FileChooserWidget>(builder, ID_FILECHOOSER_WIDGET);
            // Only the dialog's signals wait to be connected now.
            connect_builder_signals(builder, handlers());
        }
        // The dialog opens in the folder typed in the entry; an empty entry leaves the chooser's
        // folder as it was.
        if (const std::string text = entry.get_text(); !text.empty()) filechooser->set_current_folder(text);
        // Without a parent the dialog is modal but not attached to any window.
        if (parent) filechooser_dialog->set_transient_for(*parent);
        filechooser_dialog->set_modal(true);
        filechooser_dialog->show();
        filechooser_dialog->present();
    }

    void on_folder_dialog_response(int response)
    {
        if (response == RESPONSE_ACCEPT_FOLDER) {
            std::string chosen = filechooser->get_filename();
            // With nothing selected, the folder being browsed is taken instead; if both are empty,
            // the text stays as it is.
            if (chosen.empty()) chosen = filechooser->get_current_folder();
            if (!chosen.empty()) set_text(chosen, true, false, true);
        }
        // Hidden for every response, accept or not, so the same dialog can be shown again.
        filechooser_dialog->hide();
    }

    // ------------------------------------------------------- handlers

    HandlerMap handlers()
    {
        HandlerMap map;
        // Each handler captures a weak watch of `guard` rather than `this`, so one fired after
        // `~Impl` starts finds no object and returns.
        auto bind = [&map, this](const char* name, std::function<void(Impl&, SignalArgs&)> f) {
            map[name] = [g = guard.watch(), f = std::move(f)](SignalArgs& args) {
                if (auto* s = g.get()) f(*s, args);
            };
        };

        bind("on_entry_text_changed", [](Impl& s, SignalArgs&) { s.text_changed.emit(s.entry.get_text()); });
        bind("on_entry_text_key_press_event", [](Impl& s, SignalArgs& a) {
            // The return value is set only for a key event; a missing event leaves the default
            // return.
            if (auto* e = a.param_event(0)) a.set_return(s.on_entry_key_press(&e->key));
        });
        bind("on_entry_text_focus_out_event",
             [](Impl& s, SignalArgs&) { s.set_text(s.entry.get_text(), true, false, false); });
        bind("on_entry_combobox_hbox_realize", [](Impl& s, SignalArgs&) {
            // Applies visibility settings that were made before the row was realized.
            s.button_open_dialog.set_visible(s.filechooser_visible);
            s.entry.set_visible(s.path_entry_visible);
        });
        bind("on_button_open_dialog_clicked", [](Impl& s, SignalArgs&) { s.open_folder_dialog(); });
        bind("on_filechooserdialog_response",
             [](Impl& s, SignalArgs& a) { s.on_folder_dialog_response(g_value_get_int(&a.param(0))); });
        bind("on_button_toggle_dropdown_button_press_event", [](Impl& s, SignalArgs& a) {
            auto* e = a.param_event(0);
            // Only the right button is consumed, opening the properties dialog; other buttons keep
            // the toggle's own handling.
            if (e && e->button.button == 3) {
                s.open_properties_dialog();
                a.set_return(true);
            }
        });
        bind("on_button_default_clicked", [](Impl& s, SignalArgs&) { s.restore_default(); });
        bind("on_button_properties_clicked", [](Impl& s, SignalArgs&) { s.open_properties_dialog(); });
        // The parts add their own handlers to the same map, so one connection pass covers the
        // whole builder file.
        stored.add_handlers(map);
        config.add_handlers(map);
        completer.add_handlers(map);
        return map;
    }
};

PathChooserComboBox::PathChooserComboBox(int max_visible_rows, bool auto_complete, bool use_completer_popup,
                                         Gtk::Window* parent)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), impl_(std::make_unique<Impl>(*this, max_visible_rows, parent))
{
    Impl& s = *impl_;
    // These options go to the completer after `Impl` exists, since `Impl`'s constructor takes only
    // the row count and parent.
    s.completer.set_use_popup(use_completer_popup);
    s.completer.auto_complete_enabled = auto_complete;
    // Moved out of its placeholder window into this box; the builder keeps
    // a reference meanwhile.
    s.combobox_window->remove();
    pack_start(s.hbox, true, true);
    // Connected last, once every part is constructed and can answer its signals.
    connect_builder_signals(s.builder, s.handlers());
}

PathChooserComboBox::~PathChooserComboBox()
{
    // `Impl` and its widgets are destroyed here, before the `Gtk::Box` base is destroyed.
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
    // A non-list is ignored; any element that is not a string abandons the whole call with the
    // stored values unchanged, so ["/a", 3] changes nothing.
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
    // Values that are not booleans are ignored, as in the other Value setters.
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
    if (v.is_bool()) impl_->completer.auto_complete_enabled = v.as_bool();
}
bool PathChooserComboBox::get_auto_complete_enabled() const
{
    return impl_->completer.auto_complete_enabled;
}

void PathChooserComboBox::set_show_hidden_files(const Value& v, bool do_completion, bool emit_event)
{
    if (v.is_bool()) impl_->set_show_hidden_files(v.as_bool(), do_completion, emit_event);
}
bool PathChooserComboBox::get_show_hidden_files() const
{
    return impl_->completer.popup().show_hidden_files;
}

void PathChooserComboBox::set_accelerator_string(const Value& v)
{
    // A null value leaves the accelerator unchanged.
    if (v.is_none()) return;
    if (!v.is_string()) throw std::invalid_argument("TypeError when setting accelerator string: " + v.str());
    impl_->completer.accelerator_string = v.as_string();
}
std::string PathChooserComboBox::get_accelerator_string() const
{
    return impl_->completer.accelerator_string;
}

void PathChooserComboBox::set_max_popup_rows(const Value& v)
{
    // Only the stored list's row count changes; "15" gives 15, 7.8 gives 7, and "abc" or null give
    // 20.
    impl_->stored.max_visible_rows = whole_int(v).value_or(DEFAULT_MAX_ROWS);
}
int PathChooserComboBox::get_max_popup_rows() const
{
    return impl_->stored.max_visible_rows;
}

void PathChooserComboBox::set_auto_completer_func(CompletionFunc func)
{
    impl_->completer.set_completer_func(std::move(func));
}

void PathChooserComboBox::complete(const Map& answer)
{
    impl_->completer.complete(answer);
}

// Except for `text_changed` and `show_hidden_files_toggled`, which `Impl` owns, each signal below
// is the matching signal of a part.
sigc::signal<void(std::string)>& PathChooserComboBox::signal_text_changed()
{
    return impl_->text_changed;
}
sigc::signal<void(std::string)>& PathChooserComboBox::signal_accelerator_set()
{
    return impl_->config.accelerator_set;
}
sigc::signal<void(int)>& PathChooserComboBox::signal_max_rows_changed()
{
    return impl_->config.max_rows_changed;
}
sigc::signal<void(std::vector<std::string>)>& PathChooserComboBox::signal_list_value_added()
{
    return impl_->stored.list_value_added;
}
sigc::signal<void(std::string)>& PathChooserComboBox::signal_list_value_removed()
{
    return impl_->stored.list_value_removed;
}
sigc::signal<void(std::vector<std::string>)>& PathChooserComboBox::signal_list_values_reordered()
{
    return impl_->stored.list_values_reordered;
}
sigc::signal<void(std::vector<std::string>)>& PathChooserComboBox::signal_list_values_changed()
{
    return impl_->stored.list_values_changed;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_show_path_entry_toggled()
{
    return impl_->config.show_path_entry_toggled;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_show_filechooser_toggled()
{
    return impl_->config.show_filechooser_toggled;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_show_hidden_files_toggled()
{
    return impl_->show_hidden_files_toggled;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_show_folder_name_on_button()
{
    return impl_->config.show_folder_name_on_button_toggled;
}
sigc::signal<void(bool)>& PathChooserComboBox::signal_auto_complete_enabled_toggled()
{
    return impl_->config.auto_complete_enabled_toggled;
}

}  // namespace ostrel::gtkui
