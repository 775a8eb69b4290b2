// A folder chooser row: a text entry with completion, a button opening a
// folder dialog, and a toggle showing a popup list of stored folders that
// can be edited, reordered and configured in place.
//
// The row itself holds the entry, its keys, the folder dialog and the
// settings; the stored folders are a StoredValuesPopup, completion is a
// PathAutoCompleter and the properties dialog a CompletionConfigDialog, all
// on the row's own copy of its builder file.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/builder.h>
#include <gtkmm/window.h>
#include <sigc++/signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// The builder file of the widget, the ids it looks up and the handler
// names it registers (the completion's included).
const BuilderUsage& path_combo_chooser_builder_usage();

class PathChooserComboBox : public Gtk::Box {
public:
    explicit PathChooserComboBox(int max_visible_rows = 20, bool auto_complete = true, bool use_completer_popup = true,
                                 Gtk::Window* parent = nullptr);
    ~PathChooserComboBox() override;

    std::string get_text() const;
    void set_text(const std::string& text, bool cursor_end = true, bool default_text = false,
                  bool trigger_event = false);
    // The entry, the folder button and the list toggle together.
    void set_sensitive(bool sensitive);

    std::vector<std::string> get_values() const;
    int get_values_count() const;
    // Anything but a list of texts is ignored.
    void set_values(const Value& paths, bool preserve_selection = true);

    // Settings: setters take a Value and ignore a value of the wrong kind.
    void set_filechooser_button_visible(const Value& v);
    bool get_filechooser_button_visible() const;
    void set_path_entry_visible(const Value& v);
    bool get_path_entry_visible() const;
    void set_show_folder_name_on_button(const Value& v);
    bool get_show_folder_name_on_button() const;
    void set_auto_complete_enabled(const Value& v);
    bool get_auto_complete_enabled() const;
    void set_show_hidden_files(const Value& v, bool do_completion = false, bool emit_event = false);
    bool get_show_hidden_files() const;
    // Null is ignored; another non-text throws std::invalid_argument
    // ("TypeError when setting accelerator string: <value>").
    void set_accelerator_string(const Value& v);
    std::string get_accelerator_string() const;
    void set_max_popup_rows(const Value& v);
    int get_max_popup_rows() const;  // unreadable -> 20

    // Completion done elsewhere (e.g. by the daemon): the function receives
    // the request and the answer is handed back through complete().
    using CompletionFunc = std::function<void(const Map& request)>;
    void set_auto_completer_func(CompletionFunc func);
    void complete(const Map& answer);

    sigc::signal<void(std::string)>& signal_text_changed();
    sigc::signal<void(std::string)>& signal_accelerator_set();
    sigc::signal<void(int)>& signal_max_rows_changed();
    sigc::signal<void(std::vector<std::string>)>& signal_list_value_added();
    sigc::signal<void(std::string)>& signal_list_value_removed();
    sigc::signal<void(std::vector<std::string>)>& signal_list_values_reordered();
    sigc::signal<void(std::vector<std::string>)>& signal_list_values_changed();
    sigc::signal<void(bool)>& signal_show_path_entry_toggled();
    sigc::signal<void(bool)>& signal_show_filechooser_toggled();
    sigc::signal<void(bool)>& signal_show_hidden_files_toggled();
    sigc::signal<void(bool)>& signal_show_folder_name_on_button();
    sigc::signal<void(bool)>& signal_auto_complete_enabled_toggled();

    // The widget's own copy of its builder file (its popups, dialogs and
    // row parts by id).
    Glib::RefPtr<Gtk::Builder> get_builder() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::gtkui
