/*
 * Manages the torrent details notebook: a list of named tabs that are shown or hidden as notebook
 * pages, mirrored by a checkable "tabs" submenu. state_ holds the saved tab order and visibility.
 * It is loaded before any tab is added, and a tab's index in it becomes the tab's weight, which
 * sets the page order. Each tab's page position is re-read from the notebook after every insert or
 * removal. update() and clear() act on the visible tab whose position matches the current page.
 * The menu is rebuilt after changes, and its handlers call back into show and hide. The state is
 * written back at shutdown.
 */
#include "ostrel/ui/gtk3/torrent_details.hpp"

#include <gtkmm/checkmenuitem.h>
#include <gtkmm/menu.h>
#include <gtkmm/radiomenuitem.h>
#include <gtkmm/separatormenuitem.h>

#include <algorithm>
#include <array>
#include <tuple>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.torrent_details");

constexpr std::string_view DETAILS_MAIN_FILE = "main_window.ui";
constexpr std::string_view NOTEBOOK_ID = "torrent_info";
constexpr std::string_view MENU_TABS_ID = "menu_tabs";

constexpr std::string_view SHOW_TABSBAR = "show_tabsbar";
constexpr std::string_view TABSBAR_TAB_POS = "tabsbar_tab_pos";

// A tab bar side: its configuration name, its mnemonic menu label and the matching GTK position.
struct Side {
    std::string_view name;
    std::string_view label;
    Gtk::PositionType position;
};
constexpr std::array<Side, 4> SIDES = {{
    {"top", "_Top", Gtk::POS_TOP},
    {"right", "_Right", Gtk::POS_RIGHT},
    {"bottom", "_Bottom", Gtk::POS_BOTTOM},
    {"left", "_Left", Gtk::POS_LEFT},
}};

const TorrentDetails::StateList& default_order()
{
    // The index of each entry is that tab's weight.
    static const TorrentDetails::StateList order = {{"Status", true}, {"Details", true}, {"Options", true},
                                                    {"Files", true},  {"Peers", true},   {"Trackers", true}};
    return order;
}

// The older name of the Status tab.
std::string renamed(std::string name)
{
    const std::string old = "Statistics";
    // The search resumes 6 characters after the match, the length of "Status", so the inserted
    // name is not scanned again. For example, "Statistics" becomes "Status".
    for (auto pos = name.find(old); pos != std::string::npos; pos = name.find(old, pos + 6))
        name.replace(pos, old.size(), "Status");
    return name;
}

bool config_flag(const Config& config, std::string_view key, bool fallback)
{
    const Value v = config.get(key, fallback);
    if (v.is_bool()) return v.as_bool();
    // Nonzero numbers count as true. Values of any other kind use the fallback.
    if (v.is_number()) return v.as_float() != 0;
    return fallback;
}

}  // namespace

const BuilderUsage& torrentdetails_builder_usage()
{
    // The order of the ids matters, because the constructor reads the notebook at index 0 and the
    // menu item at index 1. This component registers no handlers.
    static const BuilderUsage usage{{DETAILS_MAIN_FILE}, {NOTEBOOK_ID, MENU_TABS_ID}, {}};
    return usage;
}

TorrentDetails::TorrentDetails(const Parts& parts, TabFactory make_tabs)
    : Component("TorrentDetails", Duration(2)), parts_(parts)
{
    const auto builder = required_part(parts.main_window, "MainWindow").get_builder();
    const auto& ids = torrentdetails_builder_usage().ids;
    notebook_ = builder_widget<Gtk::Notebook>(builder, ids.at(0));
    menu_tabs_ = builder_widget<Gtk::MenuItem>(builder, ids.at(1));

    const auto config = gtkui_config();
    // A stored value that is not a string, or a name not in SIDES, gives the top position.
    set_tab_position(config->get(TABSBAR_TAB_POS, "top").string_or("top"));

    menu_labels_ = {{"All", _("_All")},          {"Status", _("_Status")}, {"Details", _("_Details")},
                    {"Files", _("Fi_les")},      {"Peers", _("_Peers")},   {"Options", _("_Options")},
                    {"Trackers", _("_Trackers")}};

    // The state is loaded before the tabs are added, so each tab gets its saved weight and
    // visibility.
    load_state();
    if (make_tabs)
        for (auto& t : make_tabs(parts)) add_tab(std::move(t), false);
    generate_menu();
    visible(config_flag(*config, SHOW_TABSBAR, true));

    // Connected once the tabs are in place, so that building the notebook
    // does not refresh tabs before the interface has started.
    switch_page_ = notebook_->signal_switch_page().connect(
        [this](Gtk::Widget*, guint page) { update_page(static_cast<int>(page)); });
}

TorrentDetails::~TorrentDetails()
{
    switch_page_.disconnect();
    // The pages go back to no container; each tab keeps its own widgets.
    for (int i = notebook_->get_n_pages() - 1; i >= 0; --i) {
        for (auto& entry : tabs_) {
            if (entry.tab->get_child_widget() == notebook_->get_nth_page(i)) {
                notebook_->remove_page(i);
                break;
            }
        }
    }
    // The menu's handlers refer to this object.
    if (menu_tabs_->get_submenu()) menu_tabs_->unset_submenu();
}

TorrentDetails::Entry* TorrentDetails::find_entry(const std::string& name)
{
    for (auto& entry : tabs_)
        if (entry.name == name) return &entry;
    return nullptr;
}

Tab* TorrentDetails::tab(const std::string& name) const
{
    for (const auto& entry : tabs_)
        if (entry.name == name) return entry.tab.get();
    return nullptr;
}

std::vector<std::string> TorrentDetails::tab_names() const
{
    std::vector<std::string> names;
    for (const auto& entry : tabs_) names.push_back(entry.name);
    return names;
}

std::vector<Tab*> TorrentDetails::sorted_tabs(bool only_visible) const
{
    std::vector<Tab*> tabs;
    for (const auto& entry : tabs_)
        if (!only_visible || entry.tab->is_visible) tabs.push_back(entry.tab.get());
    // Tabs are ordered by weight, and tabs with equal weight by name.
    std::stable_sort(tabs.begin(), tabs.end(), [](const Tab* a, const Tab* b) {
        return std::forward_as_tuple(a->weight, a->get_name()) < std::forward_as_tuple(b->weight, b->get_name());
    });
    return tabs;
}

int TorrentDetails::get_insert_position(int weight) const
{
    // Returns the page of the first visible tab whose weight is at least the given weight, so the
    // new page goes in front of it. For example, with Status (weight 0, page 0) and Files (weight
    // 3, page 1) shown, Details (weight 1) gets position 1. -1 means append. This relies on
    // positions being current, which is why every change calls regenerate_positions().
    for (const Tab* t : sorted_tabs(true))
        if (t->weight >= weight) return t->position;
    return -1;
}

void TorrentDetails::regenerate_positions()
{
    for (auto& entry : tabs_) {
        Gtk::Widget* child = entry.tab->get_child_widget();
        if (!child) continue;
        const int page = notebook_->page_num(*child);
        // Tabs whose page is not in the notebook keep their old position. Readers also check
        // is_visible, so the stale value is not used.
        if (page >= 0) entry.tab->position = page;
    }
}

void TorrentDetails::remove_page_of(Tab& tab)
{
    Gtk::Widget* child = tab.get_child_widget();
    const int page = child ? notebook_->page_num(*child) : -1;
    // Does nothing if the tab has no page in the notebook.
    if (page >= 0) notebook_->remove_page(page);
}

void TorrentDetails::add_tab(std::shared_ptr<Tab> tab, bool generate_menu, std::optional<bool> visible)
{
    if (!tab) return;
    const std::string name = tab->get_name();
    const auto found = std::find_if(state_.begin(), state_.end(), [&](const auto& s) { return s.first == name; });
    if (found != state_.end()) {
        // A caller-given visibility overrides the saved one.
        tab->weight = static_cast<int>(found - state_.begin());
        if (!visible) visible = found->second;
    } else {
        if (!visible) visible = true;
        // An unknown name is appended to state_. It sorts after every known tab and is saved with
        // the rest.
        tab->weight = static_cast<int>(state_.size());
        state_.emplace_back(name, *visible);
    }

    if (*visible) {
        tab->is_visible = true;
        const int position = get_insert_position(tab->weight);
        Gtk::Widget* child = tab->get_child_widget();
        Gtk::Widget* label = tab->get_tab_label();
        if (child) {
            tab->position =
                label ? notebook_->insert_page(*child, *label, position) : notebook_->insert_page(*child, position);
        }
        // A visible tab reveals a hidden notebook, which also stores show_tabsbar as true.
        if (!notebook_->get_visible()) this->visible(true);
    } else {
        tab->is_visible = false;
    }

    if (Entry* existing = find_entry(name)) {
        // If a different tab object is registered under the same name, its page is removed. The
        // new page is already inserted above.
        if (existing->tab != tab) remove_page_of(*existing->tab);
        existing->tab = std::move(tab);
    } else {
        tabs_.push_back(Entry{name, std::move(tab)});
    }
    if (std::none_of(menu_labels_.begin(), menu_labels_.end(), [&](const auto& l) { return l.first == name; }))
        menu_labels_.emplace_back(name, _(name));
    regenerate_positions();
    if (generate_menu) this->generate_menu();
}

void TorrentDetails::remove_tab(const std::string& name)
{
    const auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const Entry& e) { return e.name == name; });
    if (it == tabs_.end()) return;
    // A local reference keeps the tab alive while its page is removed and its entry erased. Its
    // name stays in state_.
    const std::shared_ptr<Tab> removed = it->tab;
    remove_page_of(*removed);
    tabs_.erase(it);
    regenerate_positions();
    generate_menu();
    // Removing the last tab hides the notebook.
    if (tabs_.empty()) visible(false);
}

void TorrentDetails::show_tab(const std::string& name, bool generate_menu)
{
    Entry* entry = find_entry(name);
    if (!entry) return;
    Tab& t = *entry->tab;
    Gtk::Widget* child = t.get_child_widget();
    Gtk::Widget* label = t.get_tab_label();
    // A page already in the notebook stays where it is.
    if (child && notebook_->page_num(*child) < 0) {
        const int position = get_insert_position(t.weight);
        t.position =
            label ? notebook_->insert_page(*child, *label, position) : notebook_->insert_page(*child, position);
    }
    t.is_visible = true;
    regenerate_positions();
    if (generate_menu) this->generate_menu();
    // Showing any tab also shows the notebook.
    visible(true);
}

void TorrentDetails::hide_tab(const std::string& name)
{
    Entry* entry = find_entry(name);
    if (!entry) return;
    entry->tab->is_visible = false;
    remove_page_of(*entry->tab);
    regenerate_positions();
    generate_menu();
    // The notebook is hidden once no tab is visible.
    const bool any_visible = std::any_of(tabs_.begin(), tabs_.end(), [](const Entry& e) { return e.tab->is_visible; });
    visible(any_visible);
}

void TorrentDetails::set_tab_visible(const std::string& name, bool shown)
{
    Entry* entry = find_entry(name);
    if (!entry) return;
    // Only a change of state acts, so a toggle to the tab's current visibility does nothing.
    if (shown && !entry->tab->is_visible)
        show_tab(name);
    else if (!shown && entry->tab->is_visible)
        hide_tab(name);
}

void TorrentDetails::show_all_tabs()
{
    // By weight, so that each insert position is computed over pages that
    // already stand in their final order.
    for (Tab* t : sorted_tabs(false))
        if (!t->is_visible) show_tab(t->get_name(), false);
    generate_menu();
}

void TorrentDetails::hide_all_tabs()
{
    // Every page is removed, including pages that belong to no tab. Tab positions are left stale,
    // but all tabs are marked hidden.
    for (int i = notebook_->get_n_pages() - 1; i >= 0; --i) notebook_->remove_page(i);
    for (auto& entry : tabs_) entry.tab->is_visible = false;
    generate_menu();
    visible(false);
}

void TorrentDetails::visible(bool shown)
{
    if (shown)
        notebook_->show();
    else
        notebook_->hide();
    // The flag is stored on every call, including calls made by show and hide.
    gtkui_config()->set_item(SHOW_TABSBAR, shown);
}

void TorrentDetails::set_tab_position(const std::string& side)
{
    const auto it = std::find_if(SIDES.begin(), SIDES.end(), [&](const Side& s) { return s.name == side; });
    notebook_->set_tab_pos(it == SIDES.end() ? Gtk::POS_TOP : it->position);
}

void TorrentDetails::generate_menu()
{
    // A new menu is built on every call. set_submenu below replaces the previous one, and the
    // handlers refer to this object and to their own items.
    auto* menu = Gtk::manage(new Gtk::Menu());
    const auto label_of = [this](const std::string& name) {
        for (const auto& [key, label] : menu_labels_)
            if (key == name) return label;
        return _(name);
    };

    // With no tabs at all, all_of gives true, so "All" starts checked.
    const bool all_visible = std::all_of(tabs_.begin(), tabs_.end(), [](const Entry& e) { return e.tab->is_visible; });
    auto* all = Gtk::manage(new Gtk::CheckMenuItem(label_of("All"), true));
    // The state is set before the handler is connected, so setting it does not run the handler.
    all->set_active(all_visible);
    all->signal_toggled().connect([this, all] {
        if (all->get_active())
            show_all_tabs();
        else
            hide_all_tabs();
    });
    menu->append(*all);
    menu->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));

    // Items follow the page order: by weight, then by name.
    for (Tab* t : sorted_tabs(false)) {
        auto* item = Gtk::manage(new Gtk::CheckMenuItem(label_of(t->get_name()), true));
        item->set_active(t->is_visible);
        item->signal_toggled().connect([this, item, name = t->get_name()] {
            // The handler may rebuild this menu: copies of what it needs.
            const std::string tab_name = name;
            const bool active = item->get_active();
            set_tab_visible(tab_name, active);
        });
        menu->append(*item);
    }

    menu->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
    auto* position = Gtk::manage(new Gtk::MenuItem(_("Position")));
    auto* sides = Gtk::manage(new Gtk::Menu());
    // The shared group lets only one side be checked at a time.
    Gtk::RadioMenuItem::Group group;
    const Gtk::PositionType current = notebook_->get_tab_pos();
    for (const Side& side : SIDES) {
        auto* item = Gtk::manage(new Gtk::RadioMenuItem(group, _(side.label), true));
        item->set_active(side.position == current);
        item->signal_toggled().connect([this, item, name = std::string(side.name)] {
            // Toggling also fires for the item that is being unchecked; only the newly checked
            // item acts.
            if (!item->get_active()) return;
            const std::string chosen = name;
            // The side name is stored before the position is applied, so both the saved value and
            // the notebook show the chosen side.
            gtkui_config()->set_item(TABSBAR_TAB_POS, chosen);
            set_tab_position(chosen);
        });
        sides->append(*item);
    }
    position->set_submenu(*sides);
    menu->append(*position);

    menu_tabs_->set_submenu(*menu);
    menu->show_all();
}

Pending<void> TorrentDetails::update()
{
    update_page(std::nullopt);
    return make_ready();
}

void TorrentDetails::update_page(std::optional<int> page)
{
    auto* view = parts_.torrentview;
    // With no view or no selection, the current tab is cleared, and the visible page is still
    // updated afterwards.
    if (!view || view->get_selected_torrents().empty()) clear();
    if (!notebook_->get_visible()) return;
    // The switch-page signal passes the new page. The periodic update uses the notebook's current
    // page.
    const int wanted = page.value_or(notebook_->get_current_page());
    Tab* chosen = nullptr;
    for (const auto& entry : tabs_)
        if (entry.tab->is_visible && entry.tab->position == wanted) chosen = entry.tab.get();
    if (chosen) chosen->update();
}

void TorrentDetails::clear()
{
    try {
        const int current = notebook_->get_current_page();
        Tab* chosen = nullptr;
        for (const auto& entry : tabs_)
            if (entry.tab->is_visible && entry.tab->position == current) chosen = entry.tab.get();
        if (chosen) chosen->clear();
    } catch (const std::exception& e) {
        // A failure while clearing is logged at debug level and not passed on, so stop() still
        // stops every tab.
        logger().debug("Unable to clear torrentdetails: {}", e.what());
    }
}

Pending<void> TorrentDetails::start()
{
    for (auto& entry : tabs_) entry.tab->start();
    return make_ready();
}

Pending<void> TorrentDetails::stop()
{
    // The current tab is cleared before the tabs are stopped.
    clear();
    for (auto& entry : tabs_) entry.tab->stop();
    return make_ready();
}

Pending<void> TorrentDetails::shutdown()
{
    // Each tab saves its own state before the order and visibility are written.
    for (auto& entry : tabs_) entry.tab->save_state();
    save_state();
    return make_ready();
}

void TorrentDetails::load_state()
{
    state_ = default_order();
    // Without a stored file, the default order set above stays.
    const std::optional<Value> stored = load_pickled_state_file(STATE_FILE);
    if (!stored) return;
    if (!stored->is_list()) {
        logger().debug("Old tabs.state, using default..");
        return;
    }
    StateList loaded;
    for (const Value& element : stored->as_list()) {
        // Every element must be a [string, bool-or-number] pair. Any other shape discards the
        // whole file and keeps the defaults already in state_.
        const bool pair = element.is_list() && element.as_list().size() == 2 && element.as_list()[0].is_string() &&
                          (element.as_list()[1].is_bool() || element.as_list()[1].is_number());
        if (!pair) {
            logger().debug("Old tabs.state, using default..");
            return;
        }
        const Value& shown = element.as_list()[1];
        loaded.emplace_back(renamed(element.as_list()[0].as_string()),
                            shown.is_bool() ? shown.as_bool() : shown.as_float() != 0);
    }
    // The loaded list replaces the defaults entirely, so default tabs missing from it become
    // unknown names.
    state_ = std::move(loaded);
}

void TorrentDetails::save_state()
{
    List stored;
    for (auto& [name, shown] : state_) {
        // Names without a registered tab keep their last stored visibility. The update also
        // changes state_ itself.
        if (const Tab* t = tab(name)) shown = t->is_visible;
        stored.push_back(List{name, shown});
    }
    try {
        make_gtkui_state_dir();
    } catch (const std::exception& e) {
        // If the directory cannot be created, the error is logged and nothing is written.
        logger().error("Unable to save {}: {}", STATE_FILE, e.what());
        return;
    }
    save_pickled_state_file(STATE_FILE, stored);
}

}  // namespace ostrel::gtkui
