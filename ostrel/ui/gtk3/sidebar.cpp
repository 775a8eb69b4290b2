/*
 * Manages the main window's sidebar notebook. Callers hand in widgets that are wrapped in scrolled
 * windows owned by the sidebar and added as pages. Tabs are kept in tabs_ in the order they were
 * added. After each change the tab row is hidden for a single page, and the whole notebook is
 * hidden when no page is left. Widgets are detached before their scrolled window is destroyed, so
 * callers keep them. The show_sidebar setting follows every visibility change.
 */
#include "ostrel/ui/gtk3/sidebar.hpp"

#include <gtkmm/label.h>

#include <algorithm>
#include <string_view>

#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"

namespace ostrel::gtkui {

namespace {

constexpr std::string_view SIDEBAR_MAIN_FILE = "main_window.ui";
constexpr std::string_view ID_SIDEBAR_NOTEBOOK = "sidebar_notebook";
constexpr std::string_view SHOW_SIDEBAR = "show_sidebar";

}  // namespace

const BuilderUsage& sidebar_builder_usage()
{
    // Needs only main_window.ui and the notebook id, and no further ids.
    static const BuilderUsage usage{{SIDEBAR_MAIN_FILE}, {ID_SIDEBAR_NOTEBOOK}, {}};
    return usage;
}

SideBar::SideBar(const Parts& parts) : Component("SideBar"), config_(gtkui_config())
{
    auto& main_window = required_part(parts.main_window, "MainWindow");
    main_window_ = main_window.watch();
    notebook_ = builder_widget<Gtk::Notebook>(main_window.get_builder(), ID_SIDEBAR_NOTEBOOK);
    // Shows the notebook when the setting is absent; visible also writes the value back.
    visible(config_->get(SHOW_SIDEBAR, true).as_bool());
}

SideBar::~SideBar()
{
    // The notebook goes with the main window; when that is gone already only
    // the added widgets are handed back.
    const bool notebook_alive = static_cast<bool>(main_window_);
    // While the main window lives, pages are taken out of the notebook. Once it is gone, only the
    // widgets are detached, and the scrolled windows die with tabs_.
    for (auto& tab : tabs_) {
        if (notebook_alive)
            drop_page(tab);
        else
            release_widget(tab);
    }
}

void SideBar::visible(bool show)
{
    notebook_->set_visible(show);
    config_->set_item(SHOW_SIDEBAR, show);
}

void SideBar::add_tab(Gtk::Widget& widget, const std::string& tab_name, const std::string& label)
{
    // Removing any tab with the same name first keeps names unique in tabs_.
    remove_tab(tab_name);
    Tab tab{tab_name, &widget, std::make_unique<Gtk::ScrolledWindow>()};
    tab.scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    tab.scrolled->add(widget);
    // The label is managed, so the notebook owns it. The scrolled window stays owned by the Tab's
    // unique_ptr.
    notebook_->append_page(*tab.scrolled, *Gtk::manage(new Gtk::Label(label)));
    tab.scrolled->show_all();
    tabs_.push_back(std::move(tab));
    update_tab_row();
}

void SideBar::remove_tab(const std::string& tab_name)
{
    const auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const Tab& t) { return t.name == tab_name; });
    if (it == tabs_.end()) return;
    // The page must leave before erase, because erasing destroys the scrolled window.
    drop_page(*it);
    tabs_.erase(it);
    update_tab_row();
}

bool SideBar::has_tab(const std::string& tab_name) const
{
    return std::any_of(tabs_.begin(), tabs_.end(), [&](const Tab& t) { return t.name == tab_name; });
}

std::vector<std::string> SideBar::tab_names() const
{
    std::vector<std::string> names;
    for (const auto& tab : tabs_) names.push_back(tab.name);
    return names;
}

void SideBar::release_widget(Tab& tab)
{
    // A widget that cannot scroll itself sits in a viewport of the scrolled
    // window.
    Gtk::Container* parent = tab.widget->get_parent();
    // The parent is either the scrolled window itself or a viewport inside it. A widget reparented
    // elsewhere is left alone.
    if (parent && (parent == tab.scrolled.get() || parent->get_parent() == tab.scrolled.get()))
        parent->remove(*tab.widget);
}

void SideBar::drop_page(Tab& tab)
{
    release_widget(tab);
    // Removes the page only while it is still this notebook's child.
    if (tab.scrolled->get_parent() == notebook_) notebook_->remove_page(*tab.scrolled);
}

void SideBar::update_tab_row()
{
    // With no tabs left the sidebar hides through visible, which also stores false in
    // show_sidebar.
    if (tabs_.empty()) {
        visible(false);
        return;
    }
    // For example, one tab gives no tab row and two tabs show it.
    notebook_->set_show_tabs(tabs_.size() > 1);
}

}  // namespace ostrel::gtkui
