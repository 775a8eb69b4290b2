// Folder-name completion for the path entry of the folder chooser row: the
// completion popup below the entry and the auto-completer that fills it.
#pragma once

#include <gdk/gdk.h>
#include <gtkmm/builder.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/path_chooser_popup.hpp"
#include "ostrel/ui/gtk3/value_list.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// The ids of the folder chooser row's builder file that the completion
// reads and the handlers it registers.
const BuilderUsage& path_completion_builder_usage();

// The longest common beginning, in characters, of all the texts ("" for none).
std::string common_prefix(const std::vector<std::string>& texts);

// The completion list of the builder file.
class CompletionList : public ValueList {
public:
    explicit CompletionList(const Glib::RefPtr<Gtk::Builder>& builder);

protected:
    Gtk::ScrolledWindow& scrolled_;
};

// The popup listing the completions below the text entry.
class PathCompletionPopup : public CompletionList, public PathChooserPopup {
public:
    PathCompletionPopup(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry, int max_visible_rows);
    ~PathCompletionPopup() override;

    // Places, shows and grabs; the focus goes back to the entry and the row
    // matching its text (else the first) is selected. Nothing with an empty
    // list; a refused grab hides it again.
    void popup();
    void popdown();
    // Keeps the rows that begin with `text` and selects the equal one (else
    // the first); an open popup is placed again.
    void narrow(const std::string& text);
    void scroll(ScrollDirection direction);

    bool show_hidden_files = false;
    Gtk::ScrolledWindow& scrolled_window() { return scrolled_; }

private:
    Gtk::Entry& entry_;
    std::unique_ptr<Gtk::Window> owned_window_;
};

// Completes folder names in the entry: asks the completion step for the
// sub-folders matching the typed text, puts their common beginning into the
// entry and lists them in the popup when several remain.
class PathAutoCompleter {
public:
    using CompletionFunc = std::function<void(const Map& request)>;

    // `set_entry_text` replaces the entry text as the row's owner does when
    // the user picks a text (announcing the change).
    PathAutoCompleter(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry, int max_visible_rows,
                      std::function<void(const std::string&)> set_entry_text);
    ~PathAutoCompleter();
    PathAutoCompleter(const PathAutoCompleter&) = delete;
    PathAutoCompleter& operator=(const PathAutoCompleter&) = delete;

    // The builder handlers of the completion popup and of the entry's text
    // insertion and deletion.
    void add_handlers(HandlerMap& handlers);

    // Asks for the completions of `value` (the entry text when empty).
    void do_completion(std::string value = {}, bool forward_completion = true);
    // Finishes a completion with its answer. An answer for another text
    // than the last request is dropped.
    void complete(const Map& answer);
    // Replaces the completion step; an empty function restores the default
    // (the local folder completion, answered at once).
    void set_completer_func(CompletionFunc func);

    void set_use_popup(bool use_popup) { use_popup_ = use_popup; }
    bool use_popup() const { return use_popup_; }
    bool auto_complete_enabled = true;
    std::string accelerator_string = "Tab";
    // Whether the key with the modifiers (under the default mask) names the
    // completion accelerator.
    bool is_auto_completion_accelerator(guint keyval, guint state) const;

    // While set, deleting entry text does not complete again.
    bool block_delete_reaction = false;

    PathCompletionPopup& popup() { return popup_; }

private:
    bool on_popup_key_press(GdkEventKey* event);
    bool on_list_key_press(GdkEventKey* event);
    void on_insert_text(const std::string& inserted);
    void on_delete_text(int start, int end);
    void forward_key_to_entry(GdkEventKey* event);

    Gtk::Entry& entry_;
    PathCompletionPopup popup_;
    std::function<void(const std::string&)> set_entry_text_;
    CompletionFunc completer_;
    bool use_popup_ = true;
    std::optional<std::string> pending_text_;
    // Handlers bound in the builder file reach this object through it; it
    // is cleared on destruction so that a late signal finds nothing.
    Liveness<PathAutoCompleter> self_;
};

}  // namespace ostrel::gtkui
