/*
 * Provides folder completion for the row's entry. `PathAutoCompleter::do_completion` builds a
 * request from the entry text and sends it either to an outside completer function or to the local
 * `get_completion_paths`. The answer comes back through `complete`, which is checked against the
 * pending text. A forward answer extends the entry to the paths' common prefix and fills
 * `PathCompletionPopup`, which grabs pointer and keyboard while shown and forwards unhandled keys
 * to the entry. Typing narrows the shown list, and deleting requests a backward completion. Each
 * builder handler goes through the `self_` liveness guard.
 */
#include "ostrel/ui/gtk3/path_completion.hpp"

#include <glibmm/ustring.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <exception>

#include "ostrel/log/log.hpp"
#include "ostrel/platform/disk_paths.hpp"
#include "ostrel/ui/gtk3/common.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view ID_COMPLETION_STORE = "completion_tree_store";
constexpr std::string_view ID_COMPLETION_COLUMN = "completion_treeview_column";
constexpr std::string_view ID_COMPLETION_CELL = "completion_cellrenderertext";
constexpr std::string_view ID_COMPLETION_SCROLLED = "completion_scrolled_window";
constexpr std::string_view ID_COMPLETION_WINDOW = "completion_popup_window";
constexpr std::string_view ID_COMPLETION_TREEVIEW = "completion_treeview";

OSTREL_LOGGER("ostrel.ui.gtk3.path_completion");

Glib::RefPtr<Gtk::ListStore> builder_store(const Glib::RefPtr<Gtk::Builder>& builder, std::string_view id)
{
    auto store = Glib::RefPtr<Gtk::ListStore>::cast_dynamic(builder->get_object(std::string(id)));
    // Thrown when the id is missing or names something other than a list store.
    if (!store) throw std::runtime_error("the builder has no list store \"" + std::string(id) + "\"");
    return store;
}

}  // namespace

const BuilderUsage& path_completion_builder_usage()
{
    static const BuilderUsage usage{
        {},
        {ID_COMPLETION_STORE, ID_COMPLETION_COLUMN, ID_COMPLETION_CELL, ID_COMPLETION_SCROLLED, ID_COMPLETION_WINDOW,
         ID_COMPLETION_TREEVIEW},
        {"on_completion_popup_window_key_press_event", "on_completion_treeview_key_press_event",
         "on_completion_treeview_motion_notify_event", "on_completion_treeview_mouse_button_press_event",
         "on_completion_treeview_scroll_event", "on_completion_popup_window_focus_out_event",
         "on_completion_popup_window_button_press_event", "on_entry_text_insert_text", "on_entry_text_delete_text"},
    };
    return usage;
}

std::string common_prefix(const std::vector<std::string>& texts)
{
    // Comparison is by character (`Glib::ustring`), not byte, so a multibyte character is never
    // split. {"/home/ann", "/home/anna", "/home/bob"} gives "/home/".
    if (texts.empty()) return {};
    Glib::ustring prefix(texts.front());
    for (const auto& t : texts) {
        const Glib::ustring other(t);
        Glib::ustring::size_type n = 0;
        const auto limit = std::min(prefix.size(), other.size());
        while (n < limit && prefix[n] == other[n]) ++n;
        prefix = prefix.substr(0, n);
    }
    return prefix.raw();
}

// ----------------------------------------------------------- CompletionList

CompletionList::CompletionList(const Glib::RefPtr<Gtk::Builder>& builder)
    : ValueList(builder_ref<Gtk::TreeView>(builder, ID_COMPLETION_TREEVIEW),
                builder_store(builder, ID_COMPLETION_STORE)),
      scrolled_(builder_ref<Gtk::ScrolledWindow>(builder, ID_COMPLETION_SCROLLED))
{
}

// ------------------------------------------------------ PathCompletionPopup

PathCompletionPopup::PathCompletionPopup(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry,
                                         int max_visible_rows)
    : CompletionList(builder),
      PathChooserPopup(1, max_visible_rows, builder_ref<Gtk::Window>(builder, ID_COMPLETION_WINDOW), entry,
                       builder_ref<Gtk::TreeView>(builder, ID_COMPLETION_TREEVIEW)),
      entry_(entry),
      // A top-level window of a builder belongs to whoever takes it.
      owned_window_(&window_)
{
}

PathCompletionPopup::~PathCompletionPopup()
{
    popdown();
}

void PathCompletionPopup::popup()
{
    // An empty list never shows the window.
    if (values_count() == 0) return;
    const bool was_shown = is_popped_up();
    set_window_position_and_size();
    // Positioning is what shows the window; if it is still hidden after that, there is nothing to
    // grab.
    if (!is_popped_up()) return;
    // A grab is taken only when the window has just appeared or holds no grab; if it fails, the
    // window is hidden again so it is never shown without input.
    if (!was_shown || !grabbed_) {
        if (!grab_pointer_and_keyboard()) {
            window_.hide();
            return;
        }
        window_.add_modal_grab();
    }
    // The entry keeps focus with its cursor at the end, and the row matching its text minus
    // trailing separators is selected.
    entry_.grab_focus_without_selecting();
    entry_.set_position(-1);
    set_selected_value(strip_trailing_separators(entry_.get_text()), true);
}

void PathCompletionPopup::popdown()
{
    if (!is_popped_up()) return;
    // The modal grab is removed only if held, since a failed `popup` may have shown the window
    // without it.
    if (window_.has_grab()) window_.remove_modal_grab();
    release_grabs();
    window_.hide();
}

void PathCompletionPopup::narrow(const std::string& text)
{
    std::vector<std::string> kept;
    for (auto& v : get_values())
        if (v.compare(0, text.size(), text) == 0) kept.push_back(std::move(v));
    // The list is replaced only when something was dropped.
    if (static_cast<int>(kept.size()) != values_count()) set_values(kept, false);
    set_selected_value(text, true);
    // A shown window is resized to fit the shorter list.
    if (is_popped_up()) set_window_position_and_size();
}

void PathCompletionPopup::scroll(ScrollDirection direction)
{
    scroll_list_window(direction, scrolled_);
}

// -------------------------------------------------------- PathAutoCompleter

PathAutoCompleter::PathAutoCompleter(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry, int max_visible_rows,
                                     std::function<void(const std::string&)> set_entry_text)
    : entry_(entry), popup_(builder, entry, max_visible_rows), set_entry_text_(std::move(set_entry_text)), self_(this)
{
    // The popup passes picked values back through the same callback as completion.
    popup_.on_set_entry = set_entry_text_;
}

PathAutoCompleter::~PathAutoCompleter()
{
    self_.revoke();
}

void PathAutoCompleter::set_completer_func(CompletionFunc func)
{
    completer_ = std::move(func);
}

bool PathAutoCompleter::is_auto_completion_accelerator(guint keyval, guint state) const
{
    gchar* name = gtk_accelerator_name(keyval, static_cast<GdkModifierType>(key_modifiers(state)));
    // Matches only when GTK's name for this key and modifiers equals the stored accelerator string
    // exactly.
    const bool same = name && accelerator_string == name;
    g_free(name);
    return same;
}

void PathAutoCompleter::do_completion(std::string value, bool forward_completion)
{
    // An empty value means the current entry text; `on_delete_text` passes the text as it will be
    // after a deletion.
    if (value.empty()) value = entry_.get_text();
    // The cursor goes after the last character, counted in characters rather than bytes.
    entry_.set_position(static_cast<int>(Glib::ustring(value).size()));
    const Map request{{"show_hidden_files", popup_.show_hidden_files},
                      {"completion_text", value},
                      {"forward_completion", forward_completion}};
    // Recorded before sending, so `complete` can tell an answer to this request from a stale one.
    pending_text_ = value;
    if (completer_) {
        // With an outside completer the answer arrives later, through `complete`.
        completer_(request);
        return;
    }
    try {
        // Without one, paths are computed here and completed synchronously; a failure is logged
        // and leaves the entry and popup as they were.
        complete(get_completion_paths(request));
    } catch (const std::exception& e) {
        logger().warning("Folder completion of {} failed: {}", value, e.what());
    }
}

void PathAutoCompleter::complete(const Map& answer)
{
    const Value* text = answer.find("completion_text");
    // The entry may have moved on since the request went out: an answer for
    // another text would put folders of a stale text into the entry.
    if (!text || !text->is_string() || !pending_text_ || *pending_text_ != text->as_string()) {
        logger().debug("Dropping a completion answer for another text");
        return;
    }
    pending_text_.reset();
    const std::string completion_text = text->as_string();
    std::vector<std::string> paths;
    // Non-string paths are skipped, and a missing or non-list "paths" gives no paths.
    if (const Value* p = answer.find("paths"); p && p->is_list())
        for (const Value& v : p->as_list())
            if (v.is_string()) paths.push_back(v.as_string());
    bool forward = true;
    if (const Value* f = answer.find("forward_completion"); f && f->is_bool()) forward = f->as_bool();

    if (forward) {
        const std::string prefix = common_prefix(paths);
        // The entry is extended only when the prefix is longer in characters: "/ho" with
        // {"/home/"} becomes "/home/", while an equal or shorter prefix leaves the typed text.
        if (Glib::ustring(prefix).size() > Glib::ustring(completion_text).size()) set_entry_text_(prefix);
    }
    entry_.set_position(-1);
    popup_.set_values(paths, true);
    // The popup appears only for more than one path; otherwise a shown popup is closed after a
    // forward completion but kept after a backward one.
    if (use_popup_ && paths.size() > 1)
        popup_.popup();
    else if (popup_.is_popped_up() && forward)
        popup_.popdown();
}

bool PathAutoCompleter::on_list_key_press(GdkEventKey* event)
{
    if (is_close_popup_key(*event)) {
        popup_.popdown();
        return true;
    }
    if (is_enter_key(event->keyval)) {
        // Enter takes the selected row if there is one, and closes the popup either way.
        if (const auto value = popup_.selected_value()) set_entry_text_(*value);
        popup_.popdown();
        return true;
    }
    if (is_up_key(event->keyval) || is_down_key(event->keyval)) {
        popup_.handle_list_scroll(is_down_key(event->keyval) ? ScrollDirection::down : ScrollDirection::up);
        return true;
    }
    if (is_ctrl_letter(*event, GDK_KEY_h)) {
        // Toggles hidden files and requests a new completion; the row's
        // `show_hidden_files_toggled` signal is not emitted here.
        popup_.show_hidden_files = !popup_.show_hidden_files;
        do_completion();
        return true;
    }
    return false;
}

bool PathAutoCompleter::on_popup_key_press(GdkEventKey* event)
{
    if (on_list_key_press(event)) return true;
    // With one candidate the accelerator completes further; with several it moves the selection
    // down.
    if (auto_complete_enabled && is_auto_completion_accelerator(event->keyval, event->state)) {
        if (popup_.values_count() == 1)
            do_completion();
        else
            popup_.handle_list_scroll(ScrollDirection::down);
        return true;
    }
    // The popup holds the keyboard grab, so any other key is sent on to the entry and typing
    // continues; the popup always consumes the key.
    forward_key_to_entry(event);
    return true;
}

void PathAutoCompleter::forward_key_to_entry(GdkEventKey* event)
{
    auto entry_window = entry_.get_window();
    if (!entry_window) return;
    GdkEvent* copy = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    // The copy holds a reference on the popup's window; it is dropped before the entry's window is
    // put in its place.
    if (copy->key.window) g_object_unref(copy->key.window);
    // A new reference is taken because `gdk_event_free` releases the event's window.
    copy->key.window = GDK_WINDOW(g_object_ref(entry_window->gobj()));
    gtk_widget_event(GTK_WIDGET(entry_.gobj()), copy);
    gdk_event_free(copy);
}

void PathAutoCompleter::on_insert_text(const std::string& inserted)
{
    // Insertions before the entry is realized do not narrow the list.
    if (!entry_.get_realized()) return;
    const Glib::ustring text = entry_.get_text();
    const int cursor = entry_.get_position();
    // The signal comes before the insertion, so the resulting text is built by splicing the
    // inserted text at the cursor.
    popup_.narrow((text.substr(0, cursor) + Glib::ustring(inserted) + text.substr(cursor)).raw());
}

void PathAutoCompleter::on_delete_text(int start, int end)
{
    // Only a shown popup reacts, and not while `set_text` is replacing the entry text.
    if (block_delete_reaction || !popup_.is_popped_up()) return;
    const Glib::ustring text = entry_.get_text();
    const auto length = static_cast<int>(text.size());
    // An end of -1 or past the text means the end of the text.
    if (end < 0 || end > length) end = length;
    start = std::clamp(start, 0, end);
    // Requests a backward completion on the text as it will be after deletion: deleting 6..9 of
    // "/home/ann" requests "/home/".
    do_completion((text.substr(0, start) + text.substr(end)).raw(), false);
}

void PathAutoCompleter::add_handlers(HandlerMap& handlers)
{
    // Every handler goes through the guard: a signal that arrives while the
    // widget is being taken down finds no completer and does nothing.
    auto bind = [&handlers, guard = self_.watch()](const char* name,
                                                   std::function<void(PathAutoCompleter&, SignalArgs&)> f) {
        handlers[name] = [guard, f = std::move(f)](SignalArgs& args) {
            if (auto* self = guard.get()) f(*self, args);
        };
    };
    bind("on_completion_popup_window_key_press_event", [](PathAutoCompleter& self, SignalArgs& args) {
        auto* event = args.param_event(0);
        if (event) args.set_return(self.on_popup_key_press(&event->key));
    });
    bind("on_completion_treeview_key_press_event", [](PathAutoCompleter& self, SignalArgs& args) {
        auto* event = args.param_event(0);
        if (event) args.set_return(self.on_list_key_press(&event->key));
    });
    bind("on_completion_treeview_motion_notify_event", [](PathAutoCompleter& self, SignalArgs& args) {
        auto* event = args.param_event(0);
        // Hovering selects the row under the pointer.
        if (!event) return;
        Gtk::TreePath path;
        Gtk::TreeViewColumn* column = nullptr;
        int cx = 0, cy = 0;
        auto& view = self.popup_.treeview();
        if (view.get_path_at_pos(static_cast<int>(event->motion.x), static_cast<int>(event->motion.y), path, column, cx,
                                 cy))
            view.get_selection()->select(path);
    });
    bind("on_completion_treeview_mouse_button_press_event", [](PathAutoCompleter& self, SignalArgs& args) {
        auto* event = args.param_event(0);
        if (!event) return;
        args.set_return(true);
        // The event is consumed in every case; double clicks and the right button select nothing.
        if (event->type != GDK_BUTTON_PRESS || event->button.button == 3) return;
        Gtk::TreePath path;
        Gtk::TreeViewColumn* column = nullptr;
        int cx = 0, cy = 0;
        auto& view = self.popup_.treeview();
        if (view.get_path_at_pos(static_cast<int>(event->button.x), static_cast<int>(event->button.y), path, column, cx,
                                 cy))
            view.get_selection()->select(path);
        // The value is read before `popdown`, then written to the entry.
        const auto value = self.popup_.selected_value();
        self.popup_.popdown();
        if (value) self.set_entry_text_(*value);
    });
    bind("on_completion_treeview_scroll_event", [](PathAutoCompleter& self, SignalArgs& args) {
        auto* event = args.param_event(0);
        if (!event) return;
        args.set_return(true);
        self.popup_.scroll(scroll_direction(event->scroll));
        Gtk::TreePath path;
        Gtk::TreeViewColumn* column = nullptr;
        int cx = 0, cy = 0;
        auto& view = self.popup_.treeview();
        // After scrolling, a different row lies under the pointer, so the selection follows it.
        if (view.get_path_at_pos(static_cast<int>(event->scroll.x), static_cast<int>(event->scroll.y), path, column, cx,
                                 cy))
            view.get_selection()->select(path);
    });
    bind("on_completion_popup_window_focus_out_event", [](PathAutoCompleter& self, SignalArgs& args) {
        args.set_return(true);
        // Losing focus, the popup tries to take the grab back and closes only if that fails.
        if (self.popup_.is_popped_up() && !self.popup_.grab_pointer_and_keyboard()) self.popup_.popdown();
    });
    bind("on_completion_popup_window_button_press_event", [](PathAutoCompleter& self, SignalArgs& args) {
        auto* event = args.param_event(0);
        // A click outside the popup's window closes it and is consumed.
        if (event && self.popup_.press_outside_window(event->button)) {
            self.popup_.popdown();
            args.set_return(true);
        }
    });
    bind("on_entry_text_insert_text", [](PathAutoCompleter& self, SignalArgs& args) {
        const gchar* text = g_value_get_string(&args.param(0));
        gint length = g_value_get_int(&args.param(1));
        if (!text) return;
        // A negative length means the text runs to its terminating NUL.
        self.on_insert_text(length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(length)));
    });
    bind("on_entry_text_delete_text", [](PathAutoCompleter& self, SignalArgs& args) {
        self.on_delete_text(g_value_get_int(&args.param(0)), g_value_get_int(&args.param(1)));
    });
}

}  // namespace ostrel::gtkui
