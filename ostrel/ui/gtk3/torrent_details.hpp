// The details notebook below the torrent list: its tabs, their order and
// visibility (kept in the state file tabs.state), the tabs menu of the View
// menu and the periodic refresh of the visible tab.
#pragma once

#include <gtkmm/menuitem.h>
#include <gtkmm/notebook.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/tab.hpp"

namespace ostrel::gtkui {

// The six built-in tabs: Status, Details, Files, Peers, Options, Trackers.
std::vector<std::shared_ptr<Tab>> default_tabs(const Parts& parts);

const BuilderUsage& torrentdetails_builder_usage();

class TorrentDetails : public Component {
public:
    static constexpr std::string_view STATE_FILE = "tabs.state";

    using TabFactory = std::function<std::vector<std::shared_ptr<Tab>>(const Parts& parts)>;
    // (tab name, visible) in saved order.
    using StateList = std::vector<std::pair<std::string, bool>>;

    // Registers the component "TorrentDetails" (update every 2 s). Needs
    // the main window of `parts`; adds the tabs the factory makes for
    // `parts`. Without the torrent list of `parts` nothing is selected.
    explicit TorrentDetails(const Parts& parts, TabFactory make_tabs = default_tabs);
    ~TorrentDetails() override;

    void add_tab(std::shared_ptr<Tab> tab, bool generate_menu = true, std::optional<bool> visible = std::nullopt);
    void remove_tab(const std::string& name);
    void show_tab(const std::string& name, bool generate_menu = true);
    void hide_tab(const std::string& name);
    // Shows or hides only when the visibility changes.
    void set_tab_visible(const std::string& name, bool visible);
    void show_all_tabs();
    void hide_all_tabs();

    // Shows or hides the notebook and stores the choice in show_tabsbar.
    void visible(bool shown);
    // Builds a new tabs menu as the submenu of menu_tabs.
    void generate_menu();

    // The notebook page at which a tab of that weight goes; -1: append.
    int get_insert_position(int weight) const;

    // Refreshes the visible tab at the current page.
    Pending<void> update() override;
    // Refreshes the visible tab at `page` (the current page when unset).
    void update_page(std::optional<int> page);
    void clear();

    Pending<void> start() override;
    Pending<void> stop() override;
    Pending<void> shutdown() override;

    void load_state();
    void save_state();

    // The registered tab of that name, nullptr when there is none.
    Tab* tab(const std::string& name) const;
    // Registered tab names in registration order.
    std::vector<std::string> tab_names() const;
    const StateList& state() const { return state_; }
    Gtk::Notebook& notebook() { return *notebook_; }
    Gtk::MenuItem& menu_tabs() { return *menu_tabs_; }

private:
    struct Entry {
        std::string name;
        std::shared_ptr<Tab> tab;
    };

    Entry* find_entry(const std::string& name);
    // Each tab whose page is in the notebook takes that page's index.
    void regenerate_positions();
    // Visible tabs sorted by (weight, name), or all tabs when `all`.
    std::vector<Tab*> sorted_tabs(bool only_visible) const;
    // Removes the tab's page from the notebook when it is there.
    void remove_page_of(Tab& tab);
    void set_tab_position(const std::string& side);

    const Parts& parts_;
    Gtk::Notebook* notebook_ = nullptr;
    Gtk::MenuItem* menu_tabs_ = nullptr;
    std::vector<Entry> tabs_;
    StateList state_;
    std::vector<std::pair<std::string, std::string>> menu_labels_;
    sigc::connection switch_page_;
};

}  // namespace ostrel::gtkui
