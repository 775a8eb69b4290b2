// The notebook at the left of the main window: its pages are the filter tree
// and any tabs plugins add. Its visibility is kept in show_sidebar.
#pragma once

#include <gtkmm/notebook.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/widget.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/parts.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::gtkui {

// The main builder's notebook the sidebar manages.
const BuilderUsage& sidebar_builder_usage();

class SideBar : public Component {
public:
    // Registers the component "SideBar". Needs the main window of `parts`
    // (its builder's "sidebar_notebook"); applies show_sidebar.
    explicit SideBar(const Parts& parts);
    ~SideBar() override;

    // Shows or hides the notebook and stores the flag in show_sidebar.
    void visible(bool show);

    // Appends `widget` (which the caller keeps owning) as a page named
    // `tab_name`, in a scrolled window, with a label showing `label`. A name
    // already taken replaces that tab.
    void add_tab(Gtk::Widget& widget, const std::string& tab_name, const std::string& label);
    // Removes the named tab's page; the widget goes back to its owner
    // without a parent. An unknown name does nothing.
    void remove_tab(const std::string& tab_name);

    bool has_tab(const std::string& tab_name) const;
    // Tab names in page order of addition.
    std::vector<std::string> tab_names() const;
    Gtk::Notebook& notebook() { return *notebook_; }

private:
    struct Tab {
        std::string name;
        Gtk::Widget* widget = nullptr;
        std::unique_ptr<Gtk::ScrolledWindow> scrolled;
    };

    // No tabs: the sidebar is hidden; one tab: its tab row is hidden.
    void update_tab_row();
    // The widget belongs to whoever added it: it leaves the scrolled window
    // before that goes, so it is never destroyed with the page.
    void release_widget(Tab& tab);
    void drop_page(Tab& tab);

    // The notebook goes with the main window.
    Liveness<MainWindow>::Watch main_window_;
    Gtk::Notebook* notebook_ = nullptr;
    std::vector<Tab> tabs_;
    std::shared_ptr<Config> config_;
};

}  // namespace ostrel::gtkui
