#include "ostrel/ui/gtk3/path_completion.hpp"

#include <glibmm/ustring.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "ostrel/log/log.hpp"
#include "ostrel/platform/disk_paths.hpp"
#include "ostrel/ui/gtk3/common.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view ID_COMPLETION_STORE = "completion_tree_store";
constexpr std::string_view ID_COMPLETION_SCROLLED = "completion_scrolled_window";
constexpr std::string_view ID_COMPLETION_WINDOW = "completion_popup_window";
constexpr std::string_view ID_COMPLETION_TREEVIEW = "completion_treeview";

const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.ui.gtk3.pathcompletion");
    return l;
}

ScrollDirection scroll_direction(const GdkEventScroll& event)
{
    if (event.direction == GDK_SCROLL_DOWN) return ScrollDirection::down;
    if (event.direction == GDK_SCROLL_SMOOTH && event.delta_y > 0) return ScrollDirection::down;
    return ScrollDirection::up;
}

template <typename T>
T& builder_ref(const Glib::RefPtr<Gtk::Builder>& builder, std::string_view id)
{
    return *builder_widget<T>(builder, id);
}

Glib::RefPtr<Gtk::ListStore> builder_store(const Glib::RefPtr<Gtk::Builder>& builder, std::string_view id)
{
    auto store = Glib::RefPtr<Gtk::ListStore>::cast_dynamic(builder->get_object(std::string(id)));
    if (!store) throw std::runtime_error("the builder has no list store \"" + std::string(id) + "\"");
    return store;
}

}  // namespace

guint key_modifiers(guint state)
{
    return state & gtk_accelerator_get_default_mod_mask();
}

bool is_up_key(guint keyval)
{
    return keyval == GDK_KEY_Up || keyval == GDK_KEY_KP_Up;
}

bool is_down_key(guint keyval)
{
    return keyval == GDK_KEY_Down || keyval == GDK_KEY_KP_Down;
}

bool is_enter_key(guint keyval)
{
    return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter;
}

std::string strip_trailing_separators(std::string text)
{
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    if (text == "\\") text.clear();
    return text;
}

std::string common_prefix(const std::vector<std::string>& texts)
{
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

PopupGeometry compute_popup_geometry(const PopupMeasures& m)
{
    PopupGeometry g;
    g.x = m.origin_x;
    g.y = m.origin_y;
    double height = m.window_height;
    int width = m.window_width;
    const int buttonbox_width = m.has_buttonbox ? m.buttonbox_width : 0;
    if (m.has_buttonbox) width = m.list_width > 0 ? m.list_width + buttonbox_width : 0;
    width = std::max(width, m.align_width);
    int content_width = m.list_width + buttonbox_width + 10;
    if (m.rows > 0 && m.max_rows > 0) {
        g.row_height = static_cast<double>(m.list_height) / m.rows;
        height = m.rows * g.row_height + 8;
        if (m.max_rows * g.row_height + 8 < height) {
            height = m.max_rows * g.row_height + 8;
            content_width += 15;
        }
    }
    if (m.has_buttonbox) height = std::max(height, static_cast<double>(m.buttonbox_height + 8));
    width = std::max(width, content_width);
    g.width = width;
    g.height = static_cast<int>(std::lround(height));

    const int mon_right = m.monitor_x + m.monitor_width;
    const int mon_bottom = m.monitor_y + m.monitor_height;
    if (g.x < m.monitor_x)
        g.x = m.monitor_x;
    else if (g.x + g.width > mon_right)
        g.x = mon_right - g.width;

    const int below = m.origin_y + m.align_height;
    const int room_below = mon_bottom - below;
    const int room_above = m.origin_y - m.monitor_y;
    if (g.height <= room_below) {
        g.y = below;
    } else if (g.height <= room_above) {
        g.y = m.origin_y - g.height;
    } else if (room_below >= room_above) {
        g.y = below;
        g.height = room_below;
    } else {
        g.y = m.monitor_y;
        g.height = room_above;
    }
    return g;
}

// ---------------------------------------------------------------- ValueList

ValueList::ValueList(Gtk::TreeView& view, Glib::RefPtr<Gtk::ListStore> store) : view_(view), store_(std::move(store)) {}

std::vector<std::string> ValueList::get_values() const
{
    std::vector<std::string> values;
    for (const auto& row : store_->children()) {
        Glib::ustring text;
        row.get_value(0, text);
        values.push_back(text.raw());
    }
    return values;
}

int ValueList::values_count() const
{
    return static_cast<int>(store_->children().size());
}

void ValueList::set_values(const std::vector<std::string>& values, bool preserve_selection)
{
    const auto selected = selected_index();
    store_->clear();
    for (const auto& v : values) store_->append()->set_value(0, Glib::ustring(v));
    if (preserve_selection && selected && *selected < values_count()) select_index(*selected);
}

std::optional<int> ValueList::selected_index() const
{
    const auto it = view_.get_selection()->get_selected();
    if (!it) return std::nullopt;
    return store_->get_path(it)[0];
}

std::optional<std::string> ValueList::value_at(int index) const
{
    if (index < 0 || index >= values_count()) return std::nullopt;
    Glib::ustring text;
    store_->children()[index]->get_value(0, text);
    return text.raw();
}

std::optional<std::string> ValueList::selected_value() const
{
    const auto index = selected_index();
    return index ? value_at(*index) : std::nullopt;
}

void ValueList::select_index(int index)
{
    if (index < 0 || index >= values_count()) return;
    Gtk::TreePath path;
    path.push_back(index);
    view_.set_cursor(path);
    view_.get_selection()->select(path);
}

void ValueList::clear_selection()
{
    view_.get_selection()->unselect_all();
}

void ValueList::set_selected_value(const std::string& value, bool select_first)
{
    const auto values = get_values();
    const auto found = std::find(values.begin(), values.end(), value);
    if (found != values.end())
        select_index(static_cast<int>(found - values.begin()));
    else if (select_first && !values.empty())
        select_index(0);
    else
        clear_selection();
}

std::optional<int> ValueList::handle_list_scroll(ScrollDirection direction, std::optional<int> start, bool set_entry,
                                                 bool swap)
{
    const int count = values_count();
    if (count == 0) return std::nullopt;
    int index = 0;
    bool move = true;
    if (start) {
        index = *start;
    } else if (const auto selected = selected_index()) {
        index = *selected;
    } else {
        if (set_entry || swap) return std::nullopt;
        Gtk::TreePath path;
        Gtk::TreeViewColumn* column = nullptr;
        view_.get_cursor(path, column);
        if (path.empty()) {
            index = 0;
            move = false;
        } else {
            index = path[0];
        }
    }
    if (index < 0 || index >= count) return std::nullopt;
    int target = index;
    if (move && direction != ScrollDirection::none) {
        target = direction == ScrollDirection::down ? (index + 1) % count : (index - 1 + count) % count;
        if (swap && target != index) {
            const std::string moved = *value_at(index);
            const std::string other = *value_at(target);
            store_->iter_swap(store_->children()[index], store_->children()[target]);
            if (on_swapped) on_swapped(moved, other);
        }
    }
    select_index(target);
    if (set_entry && on_set_entry) on_set_entry(*value_at(target));
    return target;
}

// --------------------------------------------------------- PathChooserPopup

PathChooserPopup::PathChooserPopup(int min_rows_, int max_rows, Gtk::Window& window, Gtk::Widget& align_widget,
                                   Gtk::TreeView& list, Gtk::Widget* buttonbox)
    : min_rows(min_rows_),
      max_visible_rows(max_rows),
      window_(window),
      align_(align_widget),
      list_(list),
      buttonbox_(buttonbox)
{
}

PathChooserPopup::~PathChooserPopup() = default;

PopupGeometry PathChooserPopup::get_position()
{
    gtk_widget_realize(GTK_WIDGET(list_.gobj()));
    PopupMeasures m;
    if (auto* top = align_.get_toplevel(); top && top->get_window()) {
        top->get_window()->get_origin(m.origin_x, m.origin_y);
        int dx = 0, dy = 0;
        if (align_.translate_coordinates(*top, 0, 0, dx, dy)) {
            m.origin_x += dx;
            m.origin_y += dy;
        }
    }
    m.align_width = align_.get_allocated_width();
    m.align_height = align_.get_allocated_height();
    int minimum = 0;
    window_.get_preferred_height(minimum, m.window_height);
    window_.get_preferred_width(minimum, m.window_width);
    list_.get_preferred_width(minimum, m.list_width);
    list_.get_preferred_height(minimum, m.list_height);
    m.rows = static_cast<int>(list_.get_model() ? list_.get_model()->children().size() : 0);
    if (m.rows > 0 && m.list_height < m.rows) {
        // Rows the view has not measured yet count as nothing: measure the
        // first row through the columns instead.
        const auto first = list_.get_model()->children().begin();
        int row = 0;
        for (auto* column : list_.get_columns()) {
            column->cell_set_cell_data(list_.get_model(), first, false, false);
            int x = 0, y = 0, w = 0, h = 0;
            gtk_tree_view_column_cell_get_size(column->gobj(), nullptr, &x, &y, &w, &h);
            row = std::max(row, h);
        }
        gint separator = 0;
        gtk_widget_style_get(GTK_WIDGET(list_.gobj()), "vertical-separator", &separator, nullptr);
        m.list_height = (row + separator) * m.rows;
    }
    m.max_rows = max_visible_rows;
    if (buttonbox_) {
        m.has_buttonbox = true;
        int natural = 0;
        buttonbox_->get_preferred_height(minimum, natural);
        m.buttonbox_height = std::max(natural, buttonbox_->get_allocated_height());
        buttonbox_->get_preferred_width(minimum, natural);
        m.buttonbox_width = std::max(natural, buttonbox_->get_allocated_width());
    }
    auto display = align_.get_display();
    Glib::RefPtr<Gdk::Monitor> monitor;
    if (auto win = align_.get_window()) monitor = display->get_monitor_at_window(win);
    if (!monitor) monitor = display->get_primary_monitor();
    if (!monitor) monitor = display->get_monitor(0);
    if (monitor) {
        Gdk::Rectangle area;
        monitor->get_geometry(area);
        m.monitor_x = area.get_x();
        m.monitor_y = area.get_y();
        m.monitor_width = area.get_width();
        m.monitor_height = area.get_height();
    }
    const PopupGeometry g = compute_popup_geometry(m);
    row_height = g.row_height;
    return g;
}

void PathChooserPopup::set_window_position_and_size()
{
    const auto model = list_.get_model();
    const int rows = model ? static_cast<int>(model->children().size()) : 0;
    if (rows < min_rows) return;
    const PopupGeometry g = get_position();
    window_.set_size_request(g.width, g.height);
    window_.resize(g.width, g.height);
    window_.move(g.x, g.y);
    window_.show();
}

bool PathChooserPopup::is_popped_up() const
{
    return window_.get_visible();
}

bool PathChooserPopup::grab_pointer_and_keyboard()
{
    auto gdk_window = window_.get_window();
    if (!gdk_window) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window->gobj()));
    if (!seat) return false;
    const GdkGrabStatus status =
        gdk_seat_grab(seat, gdk_window->gobj(), GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);
    grabbed_ = status == GDK_GRAB_SUCCESS;
    return grabbed_;
}

void PathChooserPopup::release_grabs()
{
    if (!grabbed_) return;
    grabbed_ = false;
    if (auto gdk_window = window_.get_window())
        if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window->gobj())))
            gdk_seat_ungrab(seat);
}

bool PathChooserPopup::press_outside_window(const GdkEventButton& event) const
{
    auto gdk_window = window_.get_window();
    if (!gdk_window) return true;
    int x = 0, y = 0;
    gdk_window->get_origin(x, y);
    const int w = window_.get_allocated_width();
    const int h = window_.get_allocated_height();
    return event.x_root < x || event.x_root >= x + w || event.y_root < y || event.y_root >= y + h;
}

void PathChooserPopup::scroll_list_window(ScrollDirection direction, Gtk::ScrolledWindow& scrolled)
{
    const auto model = list_.get_model();
    const int rows = model ? static_cast<int>(model->children().size()) : 0;
    auto adjustment = scrolled.get_vadjustment();
    const double visible = std::min(rows, max_visible_rows) * row_height;
    const double step = 3 * row_height;
    double value = adjustment->get_value();
    if (direction == ScrollDirection::down) {
        if (rows < max_visible_rows) return;
        value = std::min(value + step, adjustment->get_upper() - visible);
    } else {
        value = std::max(value - step, 0.0);
    }
    adjustment->set_value(value);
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
    if (values_count() == 0) return;
    const bool was_shown = is_popped_up();
    set_window_position_and_size();
    if (!is_popped_up()) return;
    if (!was_shown || !grabbed_) {
        if (!grab_pointer_and_keyboard()) {
            window_.hide();
            return;
        }
        window_.add_modal_grab();
    }
    entry_.grab_focus_without_selecting();
    entry_.set_position(-1);
    set_selected_value(strip_trailing_separators(entry_.get_text()), true);
}

void PathCompletionPopup::popdown()
{
    if (!is_popped_up()) return;
    if (window_.has_grab()) window_.remove_modal_grab();
    release_grabs();
    window_.hide();
}

void PathCompletionPopup::narrow(const std::string& text)
{
    std::vector<std::string> kept;
    for (auto& v : get_values())
        if (v.compare(0, text.size(), text) == 0) kept.push_back(std::move(v));
    if (static_cast<int>(kept.size()) != values_count()) set_values(kept, false);
    set_selected_value(text, true);
    if (is_popped_up()) set_window_position_and_size();
}

void PathCompletionPopup::scroll(ScrollDirection direction)
{
    scroll_list_window(direction, scrolled_);
}

// -------------------------------------------------------- PathAutoCompleter

PathAutoCompleter::PathAutoCompleter(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Entry& entry, int max_visible_rows,
                                     std::function<void(const std::string&)> set_entry_text)
    : entry_(entry),
      popup_(builder, entry, max_visible_rows),
      set_entry_text_(std::move(set_entry_text)),
      self_(std::make_shared<PathAutoCompleter*>(this))
{
    popup_.on_set_entry = set_entry_text_;
}

PathAutoCompleter::~PathAutoCompleter()
{
    *self_ = nullptr;
}

void PathAutoCompleter::set_completer_func(CompletionFunc func)
{
    completer_ = std::move(func);
}

bool PathAutoCompleter::is_auto_completion_accelerator(guint keyval, guint state) const
{
    gchar* name = gtk_accelerator_name(keyval, static_cast<GdkModifierType>(key_modifiers(state)));
    const bool same = name && accelerator_string == name;
    g_free(name);
    return same;
}

void PathAutoCompleter::do_completion(std::string value, bool forward_completion)
{
    if (value.empty()) value = entry_.get_text();
    entry_.set_position(static_cast<int>(Glib::ustring(value).size()));
    const Map request{{"show_hidden_files", popup_.show_hidden_files},
                      {"completion_text", value},
                      {"forward_completion", forward_completion}};
    pending_text_ = value;
    if (completer_) {
        completer_(request);
        return;
    }
    try {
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
    if (const Value* p = answer.find("paths"); p && p->is_list())
        for (const Value& v : p->as_list())
            if (v.is_string()) paths.push_back(v.as_string());
    bool forward = true;
    if (const Value* f = answer.find("forward_completion"); f && f->is_bool()) forward = f->as_bool();

    if (forward) {
        const std::string prefix = common_prefix(paths);
        if (Glib::ustring(prefix).size() > Glib::ustring(completion_text).size()) set_entry_text_(prefix);
    }
    entry_.set_position(-1);
    popup_.set_values(paths, true);
    if (use_popup_ && paths.size() > 1)
        popup_.popup();
    else if (popup_.is_popped_up() && forward)
        popup_.popdown();
}

bool PathAutoCompleter::on_list_key_press(GdkEventKey* event)
{
    const guint mods = key_modifiers(event->state);
    if (event->keyval == GDK_KEY_Escape || (is_up_key(event->keyval) && mods == GDK_MOD1_MASK)) {
        popup_.popdown();
        return true;
    }
    if (is_enter_key(event->keyval)) {
        if (const auto value = popup_.selected_value()) set_entry_text_(*value);
        popup_.popdown();
        return true;
    }
    if (is_up_key(event->keyval) || is_down_key(event->keyval)) {
        popup_.handle_list_scroll(is_down_key(event->keyval) ? ScrollDirection::down : ScrollDirection::up);
        return true;
    }
    if ((mods & GDK_CONTROL_MASK) && gdk_keyval_to_lower(event->keyval) == GDK_KEY_h) {
        popup_.show_hidden_files = !popup_.show_hidden_files;
        do_completion();
        return true;
    }
    return false;
}

bool PathAutoCompleter::on_popup_key_press(GdkEventKey* event)
{
    if (on_list_key_press(event)) return true;
    if (auto_complete_enabled && is_auto_completion_accelerator(event->keyval, event->state)) {
        if (popup_.values_count() == 1)
            do_completion();
        else
            popup_.handle_list_scroll(ScrollDirection::down);
        return true;
    }
    forward_key_to_entry(event);
    return true;
}

void PathAutoCompleter::forward_key_to_entry(GdkEventKey* event)
{
    auto entry_window = entry_.get_window();
    if (!entry_window) return;
    GdkEvent* copy = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    if (copy->key.window) g_object_unref(copy->key.window);
    copy->key.window = GDK_WINDOW(g_object_ref(entry_window->gobj()));
    gtk_widget_event(GTK_WIDGET(entry_.gobj()), copy);
    gdk_event_free(copy);
}

void PathAutoCompleter::on_insert_text(const std::string& inserted)
{
    if (!entry_.get_realized()) return;
    const Glib::ustring text = entry_.get_text();
    const int cursor = entry_.get_position();
    popup_.narrow((text.substr(0, cursor) + Glib::ustring(inserted) + text.substr(cursor)).raw());
}

void PathAutoCompleter::on_delete_text(int start, int end)
{
    if (block_delete_reaction || !popup_.is_popped_up()) return;
    const Glib::ustring text = entry_.get_text();
    const auto length = static_cast<int>(text.size());
    if (end < 0 || end > length) end = length;
    start = std::clamp(start, 0, end);
    do_completion((text.substr(0, start) + text.substr(end)).raw(), false);
}

void PathAutoCompleter::add_handlers(HandlerMap& handlers)
{
    // Every handler goes through the guard: a signal that arrives while the
    // widget is being taken down finds no completer and does nothing.
    auto bind = [&handlers, guard = self_](const char* name, std::function<void(PathAutoCompleter&, SignalArgs&)> f) {
        handlers[name] = [guard, f = std::move(f)](SignalArgs& args) {
            if (*guard) f(**guard, args);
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
        if (event->type != GDK_BUTTON_PRESS || event->button.button == 3) return;
        Gtk::TreePath path;
        Gtk::TreeViewColumn* column = nullptr;
        int cx = 0, cy = 0;
        auto& view = self.popup_.treeview();
        if (view.get_path_at_pos(static_cast<int>(event->button.x), static_cast<int>(event->button.y), path, column, cx,
                                 cy))
            view.get_selection()->select(path);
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
        if (view.get_path_at_pos(static_cast<int>(event->scroll.x), static_cast<int>(event->scroll.y), path, column, cx,
                                 cy))
            view.get_selection()->select(path);
    });
    bind("on_completion_popup_window_focus_out_event", [](PathAutoCompleter& self, SignalArgs& args) {
        args.set_return(true);
        if (self.popup_.is_popped_up() && !self.popup_.grab_pointer_and_keyboard()) self.popup_.popdown();
    });
    bind("on_completion_popup_window_button_press_event", [](PathAutoCompleter& self, SignalArgs& args) {
        auto* event = args.param_event(0);
        if (event && self.popup_.press_outside_window(event->button)) {
            self.popup_.popdown();
            args.set_return(true);
        }
    });
    bind("on_entry_text_insert_text", [](PathAutoCompleter& self, SignalArgs& args) {
        const gchar* text = g_value_get_string(&args.param(0));
        gint length = g_value_get_int(&args.param(1));
        if (!text) return;
        self.on_insert_text(length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(length)));
    });
    bind("on_entry_text_delete_text", [](PathAutoCompleter& self, SignalArgs& args) {
        self.on_delete_text(g_value_get_int(&args.param(0)), g_value_get_int(&args.param(1)));
    });
}

}  // namespace ostrel::gtkui
