/*
 * Implements the base of the details-notebook pages and the status-showing tab. A tab pulls its
 * page and label out of the main window's builder on first request, keeping a GObject reference so
 * they outlive removal from their container. Status widgets are registered with their keys, and
 * their text is built from a status map. DisplayTab reads the selection from the torrent view and
 * asks the session proxy for status, whose answer is applied only while the tab still exists.
 * set_widget_text writes text only when it changed.
 */
#include "ostrel/ui/gtk3/tab.hpp"

#include <gtkmm/container.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include "ostrel/async/component.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"
#include "ostrel/ui/services/session_proxy.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.tab");

}  // namespace

Tab::Tab(const Parts& parts, std::string name, std::string child_widget_id, std::string tab_label_id)
    : parts_(parts),
      name_(std::move(name)),
      child_widget_id_(std::move(child_widget_id)),
      tab_label_id_(std::move(tab_label_id))
{
}

Tab::~Tab()
{
    // The references taken when the widgets left their builder container.
    for (void* object : held_) g_object_unref(object);
}

const std::string& Tab::get_name() const
{
    return name_;
}

Gtk::Widget* Tab::take_widget(Gtk::Widget*& cached, const std::string& id)
{
    // A second call returns the cached widget without taking another reference; an empty id leaves
    // the cache null and returns nullptr.
    if (cached || id.empty()) return cached;
    auto* widget = builder_widget<Gtk::Widget>(main_builder(), id);
    // Held by the tab from here on, so that the widget survives while it is
    // in no container (a hidden page).
    held_.push_back(g_object_ref(widget->gobj()));
    // The reference is taken before removal because removing a widget from its container can drop
    // its last reference and destroy it.
    if (auto* parent = widget->get_parent()) parent->remove(*widget);
    cached = widget;
    return cached;
}

Gtk::Widget* Tab::get_child_widget()
{
    return take_widget(child_widget_, child_widget_id_);
}

Gtk::Widget* Tab::get_tab_label()
{
    return take_widget(tab_label_, tab_label_id_);
}

TabWidget& Tab::add_tab_widget(const std::string& id, TabFormatter func, std::vector<std::string> keys)
{
    TabWidget widget;
    widget.obj = builder_widget<Gtk::Widget>(main_builder(), id);
    widget.func = std::move(func);
    widget.status_keys = std::move(keys);
    // The key list is not deduplicated: a key used by two widgets appears twice.
    status_keys_.insert(status_keys_.end(), widget.status_keys.begin(), widget.status_keys.end());
    // Linear search keeps insertion order, so a re-added id replaces the widget in its original
    // position.
    for (auto& [existing_id, existing] : tab_widgets_) {
        if (existing_id == id) {
            existing = std::move(widget);
            return existing;
        }
    }
    tab_widgets_.emplace_back(id, std::move(widget));
    return tab_widgets_.back().second;
}

std::string Tab::widget_status_as_fstr(const TabWidget& widget, const Map& status) const
{
    List values;
    values.reserve(widget.status_keys.size());
    // With keys {"a","b"} and a formatter, both values are collected; without one the loop stops
    // after "a", so a missing "b" is neither checked nor logged.
    for (const auto& key : widget.status_keys) {
        const Value* value = status.find_string(key);
        if (!value) {
            logger().warning("Unable to get status value: {}", key);
            return {};
        }
        values.push_back(*value);
        // Without a formatter only the first key is shown.
        if (!widget.func) break;
    }
    // A widget with no keys and no formatter gives "".
    if (!widget.func) return values.empty() ? std::string() : values.front().str();
    return widget.func(values);
}

MainWindow& Tab::main_window() const
{
    return required_part(parts_.main_window, "MainWindow");
}

Glib::RefPtr<Gtk::Builder> Tab::main_builder() const
{
    return main_window().get_builder();
}

std::optional<std::string> DisplayTab::selected_torrent(bool first_selected) const
{
    auto* view = parts().torrentview;
    if (!view) return std::nullopt;
    if (!first_selected) return view->get_selected_torrent();
    const auto ids = view->get_selected_torrents();
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

void DisplayTab::request_status(const std::string& torrent_id, std::vector<std::string> keys,
                                std::function<void(const Map&)> apply)
{
    // An interface without the proxy (a partial one) has no status to show.
    auto* proxy = parts().session_proxy;
    if (!proxy) return;
    Pending<Map> answer;
    try {
        // A synchronous throw is logged and dropped here; failures reported later go to the
        // errback below.
        answer = proxy->get_torrent_status(torrent_id, std::move(keys));
    } catch (const std::exception& e) {
        logger().warning("Unable to get the status of {}: {}", torrent_id, e.what());
        return;
    }
    answer.add_callbacks(
        [weak = alive_.watch(), apply = std::move(apply)](const Map& status) {
            if (!weak || status.empty()) return;
            apply(status);
        },
        [torrent_id](const Failure& f) {
            logger().warning("Unable to get the status of {}: {}", torrent_id, f.describe());
        });
}

bool DisplayTab::set_widget_text(Gtk::Widget& widget, const std::string& text, bool markup)
{
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
        if (markup) {
            // Equal text counts as unchanged only when the markup mode also matches: a plain label
            // showing "<b>x</b>" is rewritten when the same string comes as markup.
            if (label->get_use_markup() && label->get_label() == text) return false;
            label->set_markup(text);
        } else {
            if (!label->get_use_markup() && label->get_text() == text) return false;
            label->set_text(text);
        }
        return true;
    }
    if (auto* bar = dynamic_cast<Gtk::ProgressBar*>(&widget)) {
        if (bar->get_text() == text) return false;
        bar->set_text(text);
        return true;
    }
    // Widgets other than labels and progress bars are left as they are and report no write.
    return false;
}

}  // namespace ostrel::gtkui
