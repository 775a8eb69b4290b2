/*
 * Builds the main window's toolbar from the window's shared builder. Each fixed button is routed,
 * by handler name, to the menu bar action of the same kind. Widgets that need a daemon connection
 * are enabled by start() and disabled by stop(). The toolbar's visibility is stored in the
 * configuration. Buttons and separators added at run time are owned by this component, and the
 * destructor and remove() detach them from the toolbar before they are destroyed.
 * toolbar_builder_usage() lists the file, widget ids and handler names this component takes from
 * the builder.
 */
#include "ostrel/ui/gtk3/tool_bar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"

namespace ostrel::gtkui {

namespace {

constexpr std::string_view TOOL_BAR_MAIN_FILE = "main_window.ui";
constexpr std::string_view TOOLBAR = "toolbar";
constexpr std::string_view TOOLBUTTON_CONNECTIONMANAGER = "toolbutton_connectionmanager";
constexpr std::string_view SHOW_TOOLBAR = "show_toolbar";

// Sensitive only while connected.
constexpr std::array<std::string_view, 8> CONNECTED_WIDGETS{
    "toolbutton_add",      "toolbutton_remove",     "toolbutton_pause",  "toolbutton_resume",
    "toolbutton_queue_up", "toolbutton_queue_down", "toolbutton_filter", "find_menuitem",
};

// Each button runs the menu bar's action of the same kind.
struct ButtonAction {
    // The signal handler name used in the builder file.
    std::string_view handler;
    // The menu bar action run when the button is clicked.
    std::string_view menu_handler;
};
constexpr std::array<ButtonAction, 8> BUTTON_ACTIONS{{
    {"on_toolbutton_add_clicked", "on_menuitem_addtorrent_activate"},
    {"on_toolbutton_remove_clicked", "on_menuitem_remove_activate"},
    {"on_toolbutton_pause_clicked", "on_menuitem_pause_activate"},
    {"on_toolbutton_resume_clicked", "on_menuitem_resume_activate"},
    {"on_toolbutton_preferences_clicked", "on_menuitem_preferences_activate"},
    {"on_toolbutton_connectionmanager_clicked", "on_menuitem_connectionmanager_activate"},
    {"on_toolbutton_queue_up_clicked", "on_menuitem_queue_up_activate"},
    {"on_toolbutton_queue_down_clicked", "on_menuitem_queue_down_activate"},
}};

}  // namespace

const BuilderUsage& toolbar_builder_usage()
{
    // Built once, on first call. It lists 10 widget ids (the toolbar, the connection manager
    // button and the 8 connection-dependent widgets) and the 8 button handler names.
    static const BuilderUsage usage = [] {
        BuilderUsage u;
        u.files = {TOOL_BAR_MAIN_FILE};
        u.ids = {TOOLBAR, TOOLBUTTON_CONNECTIONMANAGER};
        u.ids.insert(u.ids.end(), CONNECTED_WIDGETS.begin(), CONNECTED_WIDGETS.end());
        for (const auto& b : BUTTON_ACTIONS) u.handlers.push_back(b.handler);
        return u;
    }();
    return usage;
}

ToolBar::ToolBar(const Parts& parts) : Component("ToolBar"), config_(gtkui_config())
{
    auto& main_window = required_part(parts.main_window, "MainWindow");
    builder_ = main_window.get_builder();
    // The builder reference stays in builder_ so that start() can look up the connection manager
    // button later.
    toolbar_ = &*builder_widget<Gtk::Toolbar>(builder_, TOOLBAR);
    for (const auto id : CONNECTED_WIDGETS) connected_widgets_.push_back(&*builder_widget<Gtk::Widget>(builder_, id));
    HandlerMap handlers;
    for (const auto& b : BUTTON_ACTIONS) {
        const std::string menu_handler(b.menu_handler);
        // A toolbar without a menu bar (a partial window) has no actions.
        handlers.emplace(std::string(b.handler), [&parts, menu_handler](SignalArgs&) {
            if (auto* menubar = parts.menubar) menubar->activate(menu_handler);
        });
    }
    main_window.connect_signals(handlers);
    // The toolbar is shown when show_toolbar is unset, and visible() writes the flag back to the
    // configuration.
    visible(config_->get(SHOW_TOOLBAR, true).as_bool());
}

ToolBar::~ToolBar()
{
    // Items still inside this toolbar are detached before added_ destroys them. Items that now sit
    // elsewhere are not touched.
    for (auto& item : added_)
        if (item->get_parent() == toolbar_) toolbar_->remove(*item);
}

Pending<void> ToolBar::start()
{
    auto& connection_manager = *builder_widget<Gtk::Widget>(builder_, TOOLBUTTON_CONNECTIONMANAGER);
    // When standalone is unset it counts as true. The connection manager button is shown only when
    // not standalone.
    const bool thin_client = !config_->get("standalone", true).as_bool();
    connection_manager.set_visible(thin_client);
    // no_show_all keeps a later show_all on the window from revealing the hidden button.
    connection_manager.set_no_show_all(!thin_client);
    // Connection-dependent widgets stay insensitive from stop() until the next start().
    set_connected_sensitive(true);
    return make_ready();
}

Pending<void> ToolBar::stop()
{
    set_connected_sensitive(false);
    return make_ready();
}

void ToolBar::set_connected_sensitive(bool sensitive)
{
    for (auto* w : connected_widgets_) w->set_sensitive(sensitive);
}

void ToolBar::visible(bool show)
{
    toolbar_->set_visible(show);
    config_->set_item(SHOW_TOOLBAR, show);
}

Gtk::ToolButton& ToolBar::add_toolbutton(std::function<void()> callback, const ToolButtonOptions& options)
{
    auto button = std::make_unique<Gtk::ToolButton>();
    if (!options.stock.empty()) button->set_icon_name(options.stock);
    if (!options.label.empty()) button->set_label(options.label);
    if (options.image) button->set_icon_widget(*options.image);
    if (!options.tooltip.empty()) button->set_tooltip_text(options.tooltip);
    button->signal_clicked().connect(std::move(callback));
    // Added buttons always go at the end of the toolbar.
    toolbar_->append(*button);
    button->show_all();
    // The reference is taken before ownership moves into added_. The button lives on the heap, so
    // the reference stays valid while added_ holds it.
    auto& added = *button;
    added_.push_back(std::move(button));
    return added;
}

Gtk::SeparatorToolItem& ToolBar::add_separator(std::optional<int> position)
{
    auto separator = std::make_unique<Gtk::SeparatorToolItem>();
    // -1 makes GTK append the separator at the end.
    toolbar_->insert(*separator, position.value_or(-1));
    separator->show();
    auto& added = *separator;
    added_.push_back(std::move(separator));
    return added;
}

void ToolBar::remove(Gtk::ToolItem& item)
{
    // The item is detached first; erasing it from added_ then destroys it if this component
    // created it. Items not owned here are only detached.
    if (item.get_parent() == toolbar_) toolbar_->remove(item);
    std::erase_if(added_, [&](const auto& owned) { return owned.get() == &item; });
}

}  // namespace ostrel::gtkui
