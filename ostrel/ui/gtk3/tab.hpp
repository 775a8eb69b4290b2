// The base of the pages of the details notebook: a named page with its
// label, and the widgets that show torrent status values.
#pragma once

#include <glibmm/refptr.h>
#include <gtkmm/builder.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/liveness.hpp"
#include "ostrel/ui/gtk3/parts.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// Formats the values of a widget's status keys, given in key order.
using TabFormatter = std::function<std::string(const List& values)>;

struct TabWidget {
    Gtk::Widget* obj = nullptr;
    TabFormatter func;     // display tabs; empty: the raw value of the first key
    std::string accessor;  // options tab: name of the widget's value accessor
    std::vector<std::string> status_keys;
};

class Tab {
public:
    // child_widget_id / tab_label_id: ids in the builder of the main window
    // of `parts` (MainWindow::get_builder()); empty = none. The tab reads the
    // selection and the status through the torrent list and session proxy
    // of `parts`.
    explicit Tab(const Parts& parts, std::string name, std::string child_widget_id = {}, std::string tab_label_id = {});
    virtual ~Tab();

    Tab(const Tab&) = delete;
    Tab& operator=(const Tab&) = delete;

    const std::string& get_name() const;
    Gtk::Widget* get_child_widget();  // removed from its builder container first
    Gtk::Widget* get_tab_label();     // likewise

    virtual void update() = 0;
    virtual void clear() = 0;
    virtual void start() {}
    virtual void stop() {}
    virtual void save_state() {}

    bool is_visible = true;
    int position = -1;
    int weight = -1;

    const std::vector<std::string>& get_status_keys() const { return status_keys_; }

protected:
    // Looks the widget up in the main builder, appends its keys to the tab's
    // key list and stores it under the id (insertion order kept).
    TabWidget& add_tab_widget(const std::string& id, TabFormatter func, std::vector<std::string> keys);
    // Without a formatter the first key's value as text; a missing key logs
    // the warning "Unable to get status value: %s" and gives "".
    std::string widget_status_as_fstr(const TabWidget& widget, const Map& status) const;
    MainWindow& main_window() const;                  // the one of parts(); it must exist
    Glib::RefPtr<Gtk::Builder> main_builder() const;  // main_window().get_builder()
    const Parts& parts() const { return parts_; }

    std::vector<std::pair<std::string, TabWidget>> tab_widgets_;
    std::vector<std::string> status_keys_;

private:
    Gtk::Widget* take_widget(Gtk::Widget*& cached, const std::string& id);

    const Parts& parts_;
    std::string name_;
    std::string child_widget_id_;
    std::string tab_label_id_;
    Gtk::Widget* child_widget_ = nullptr;
    Gtk::Widget* tab_label_ = nullptr;
    // The references the tab holds on its page and label (C objects: the
    // wrappers may go before them).
    std::vector<void*> held_;
};

// A tab that shows status values of one torrent: the selection read from
// the torrent list, the values fetched through the session proxy.
class DisplayTab : public Tab {
public:
    using Tab::Tab;

protected:
    // The torrent to show: the focused one of the selection, or the first
    // selected one when `first_selected`. None without a selection (or
    // without a torrent list).
    std::optional<std::string> selected_torrent(bool first_selected) const;
    // Asks the session proxy for `keys` of the torrent; `apply` receives a
    // non-empty answer, and only while this tab exists.
    void request_status(const std::string& torrent_id, std::vector<std::string> keys,
                        std::function<void(const Map&)> apply);
    // Writes the text of a label (as markup when `markup`) or a progress bar
    // when it differs from the text shown. Answers whether it wrote.
    static bool set_widget_text(Gtk::Widget& widget, const std::string& text, bool markup = false);

private:
    Liveness<DisplayTab> alive_{this};
};

}  // namespace ostrel::gtkui
