// The main toolbar: its buttons run the menu bar's actions; plugins may add
// buttons and separators.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/image.h>
#include <gtkmm/separatortoolitem.h>
#include <gtkmm/toolbar.h>
#include <gtkmm/toolbutton.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::gtkui {

const BuilderUsage& toolbar_builder_usage();

struct ToolButtonOptions {
    std::string label;
    // Becomes the button's icon; a managed widget, or one the caller keeps.
    Gtk::Widget* image = nullptr;
    std::string stock;  // an icon name
    std::string tooltip;
};

class ToolBar : public Component {
public:
    // Needs the main window of `parts`; registers the button handlers and
    // applies show_toolbar. The buttons run the menu bar's actions.
    explicit ToolBar(const Parts& parts);
    ~ToolBar() override;

    Pending<void> start() override;
    Pending<void> stop() override;

    // Shows or hides the toolbar and stores the flag in show_toolbar.
    void visible(bool show);
    Gtk::ToolButton& add_toolbutton(std::function<void()> callback, const ToolButtonOptions& options = {});
    // At the position, or at the end when none is given.
    Gtk::SeparatorToolItem& add_separator(std::optional<int> position = std::nullopt);
    void remove(Gtk::ToolItem& item);

    Gtk::Toolbar& toolbar() { return *toolbar_; }

private:
    void set_connected_sensitive(bool sensitive);

    Glib::RefPtr<Gtk::Builder> builder_;
    Gtk::Toolbar* toolbar_ = nullptr;
    std::shared_ptr<Config> config_;
    std::vector<Gtk::Widget*> connected_widgets_;
    // Items added through this component; the toolbar only references them.
    std::vector<std::unique_ptr<Gtk::ToolItem>> added_;
};

}  // namespace ostrel::gtkui
