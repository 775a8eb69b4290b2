// The menu bar and toolbar on a real main window, in standalone mode over a
// scripted daemon, with the selection decided by the test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/menu_bar.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/search_box.hpp"
#include "ostrel/ui/gtk3/tool_bar.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/gtk3/stand_in_handlers.hpp"

namespace ostrel::gtkui {

// Shared between the test and its FakeSelection, so a test can change the ids or statuses after
// the menu bar is built and the next query sees them.
struct SelectionState {
    std::vector<std::string> ids;
    std::map<std::string, Map> statuses;
};

class FakeSelection : public TorrentSelection {
public:
    explicit FakeSelection(std::shared_ptr<SelectionState> state) : state_(std::move(state)) {}
    std::vector<std::string> selected() const override { return state_->ids; }
    Map status(const std::string& torrent_id) const override
    {
        // A torrent id with no entry in statuses gives an empty Map, never a failure.
        const auto it = state_->statuses.find(torrent_id);
        return it == state_->statuses.end() ? Map{} : it->second;
    }

private:
    std::shared_ptr<SelectionState> state_;
};

// Tests that drive the real menu bar and toolbar record each daemon call in `daemon.calls`;
// `sent()` hands them out once each, and `drain()` runs the loop until nothing is ready.
class MenuFixture : public ::testing::Test {
protected:
    // (method, arguments) of the calls made.
    using Sent = std::vector<std::pair<std::string, List>>;

    // The arguments of a call whose only argument is a list (torrent ids,
    // config keys). Spelled out because `{List{...}}` would copy the inner
    // list and so mean the list's items as separate arguments.
    static List one_list_arg(List items) { return List{Value(std::move(items))}; }

    // The responder is set before the standalone client starts, so the first call already reaches
    // `respond`. core_config must exist before the path chooser handler is created over it, and
    // TearDown tears things down in the reverse order.
    void SetUp() override
    {
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) { return respond(call); };
        ui::client().start_standalone(daemon.factory());
        session_proxy.make();
        core_config = std::make_unique<ui::CoreConfig>();
        PathChoosersHandler::create(*core_config);
        main_window.make(parts);
        menubar.make(parts, *core_config, std::make_unique<FakeSelection>(selection));
        toolbar.make(parts);
        // The torrent list (a fake selection stands in for it) and the
        // details tabs are left out: their handlers are stand-ins.
        register_stand_in_handlers(*main_window);
        main_window->first_show();
        drain();
    }

    void TearDown() override
    {
        // Pending work runs to its end while the widgets it may touch still exist.
        drain();
        toolbar.reset();
        menubar.reset();
        main_window.reset();
        PathChoosersHandler::destroy_instance();
        core_config.reset();
        session_proxy.reset();
        ui::client().stop_standalone();
    }

    // Returning std::nullopt leaves a call unanswered; `refuse_pending` can reject it later. For
    // example, get_config_values for keys ["a","b"] with only "a" in config_values answers {"a":
    // value}.
    std::optional<Value> respond(const test::ScriptedDaemon::Call& call)
    {
        const auto& m = call.method;
        if (m == "core.get_config_values") {
            Map answer;
            for (const auto& key : call.args.at(0).as_list())
                if (const Value* v = config_values.find(key)) answer.set(key, *v);
            return Value(answer);
        }
        if (m == "core.get_torrent_status") {
            Map answer;
            // args[0] is the torrent id and args[1] the wanted keys; an unknown id or unknown keys
            // give an empty or partial map.
            const auto it = torrent_statuses.find(call.args.at(0).as_string());
            if (it != torrent_statuses.end())
                for (const auto& key : call.args.at(1).as_list())
                    if (const Value* v = it->second.find(key)) answer.set(key, *v);
            return Value(answer);
        }
        // When known_accounts is unset, the call stays pending until `start_menubar` refuses it.
        if (m == "core.get_known_accounts") return known_accounts;
        if (m == "core.get_magnet_uri") return Value("magnet:?xt=urn:btih:" + call.args.at(0).as_string());
        // With refuse_options set, the call stays pending and the next `drain()` rejects it.
        if (m == "core.set_torrent_options" && refuse_options) return std::nullopt;
        return Value();
    }

    // Fails the calls of `method` that were left unanswered.
    void refuse_pending(const std::string& method)
    {
        // Only calls whose result is not yet ready are rejected, so answered calls keep their
        // values.
        for (auto& call : daemon.calls)
            if (call.method == method && !call.result.is_ready())
                Pending<Value>(call.result).reject(Failure(std::runtime_error("refused by the daemon")));
    }

    // The start is checked only after the accounts request has been refused and the loop drained
    // again, so a start that waits on that answer can still complete.
    void start_menubar()
    {
        const auto started = component_registry().start(std::string("MenuBar"));
        drain();
        refuse_pending("core.get_known_accounts");
        drain();
        ASSERT_TRUE(started.is_ready());
    }

    void stop_menubar()
    {
        const auto stopped = component_registry().stop(std::string("MenuBar"));
        drain();
        ASSERT_TRUE(stopped.is_ready());
    }

    // After the first pass, option calls left pending are rejected, and a second pass runs the
    // handlers of those rejections.
    void drain()
    {
        while (loop.run_ready() > 0) {
        }
        if (refuse_options) refuse_pending("core.set_torrent_options");
        while (loop.run_ready() > 0) {
        }
    }

    // The calls since the last look.
    Sent sent()
    {
        // seen_ moves past every returned call. With 3 calls and seen_ at 0, all 3 come back and
        // seen_ becomes 3, so the next look returns only newer calls.
        drain();
        Sent out;
        for (; seen_ < daemon.calls.size(); ++seen_)
            out.emplace_back(daemon.calls[seen_].method, daemon.calls[seen_].args);
        return out;
    }

    void wait_for_call(const std::string& method)
    {
        // Fails the test if no call of the method arrives within 10 seconds of loop time.
        ASSERT_TRUE(loop.run_until([&] { return !daemon.calls_to(method).empty(); }, Duration(10))) << method;
        drain();
    }

    template <typename T>
    T& main_widget(const std::string& id)
    {
        T* w = nullptr;
        main_window->get_builder()->get_widget(id, w);
        if (!w) throw std::runtime_error("no main builder widget " + id);
        return *w;
    }

    // A widget of the torrent menu (and its submenus) by its builder id.
    template <typename T>
    T& own_widget(const std::string& id)
    {
        // A widget with the id but of another type also throws, because the dynamic_cast gives
        // nullptr.
        if (auto* w = dynamic_cast<T*>(find_named(menubar->torrentmenu(), id))) return *w;
        throw std::runtime_error("no torrent menu widget " + id);
    }

    // Depth first, the node itself is tested before its children. A menu item's submenu is not one
    // of its container children, so it is followed explicitly.
    static Gtk::Widget* find_named(Gtk::Widget& root, const std::string& id)
    {
        const char* name = gtk_buildable_get_name(GTK_BUILDABLE(root.gobj()));
        if (name && id == name) return &root;
        if (auto* item = dynamic_cast<Gtk::MenuItem*>(&root); item && item->get_submenu())
            if (auto* found = find_named(*item->get_submenu(), id)) return found;
        if (auto* container = dynamic_cast<Gtk::Container*>(&root))
            for (auto* child : container->get_children())
                if (auto* found = find_named(*child, id)) return found;
        return nullptr;
    }

    static Gtk::MenuItem& submenu_item(Gtk::MenuItem& item, const std::string& label)
    {
        // Only the submenu's direct children are compared, and the first exact label match wins.
        if (item.get_submenu())
            for (auto* child : item.get_submenu()->get_children())
                if (auto* entry = dynamic_cast<Gtk::MenuItem*>(child); entry && entry->get_label() == label)
                    return *entry;
        throw std::runtime_error("no item " + label + " under " + item.get_label());
    }

    // The first descendant of type T (a button: with that label).
    template <typename T>
    static T& child_of(Gtk::Widget& root, const std::string& label = {})
    {
        if (T* found = find_child<T>(root, label)) return *found;
        throw std::runtime_error("no such child widget");
    }
    template <typename T>
    static T* find_child(Gtk::Widget& root, const std::string& label)
    {
        // For button types an empty label accepts the first button found. Other types match on
        // type alone.
        if (auto* w = dynamic_cast<T*>(&root)) {
            if constexpr (std::is_base_of_v<Gtk::Button, T>) {
                if (label.empty() || w->get_label() == label) return w;
            } else {
                return w;
            }
        }
        if (auto* container = dynamic_cast<Gtk::Container*>(&root))
            for (auto* child : container->get_children())
                if (T* found = find_child<T>(*child, label)) return found;
        return nullptr;
    }

    // Label texts in depth-first order, one per line, including the labels inside buttons.
    static std::string texts_of(Gtk::Widget& root)
    {
        std::string out;
        if (auto* label = dynamic_cast<Gtk::Label*>(&root)) out += label->get_text() + "\n";
        if (auto* container = dynamic_cast<Gtk::Container*>(&root))
            for (auto* child : container->get_children()) out += texts_of(*child);
        return out;
    }

    static Gtk::Dialog* shown_dialog(const std::string& title)
    {
        // Only a visible dialog whose title matches exactly counts.
        for (auto* window : Gtk::Window::list_toplevels())
            if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
                dialog && dialog->get_visible() && dialog->get_title() == title)
                return dialog;
        return nullptr;
    }

    Gtk::Dialog& wait_for_dialog(const std::string& title)
    {
        // The result of run_until is ignored. The dialog is looked up again, so a timeout ends in
        // the throw below.
        loop.run_until([&] { return shown_dialog(title) != nullptr; }, Duration(10));
        if (auto* dialog = shown_dialog(title)) return *dialog;
        throw std::runtime_error("no dialog " + title);
    }

    void activate(Gtk::MenuItem& item)
    {
        item.activate();
        drain();
    }

    void click_toolbutton(const std::string& id)
    {
        auto& button = main_widget<Gtk::ToolButton>(id);
        // The tool button's child is a Gtk::Button. Clicking that child emits the same signal a
        // user's click would.
        dynamic_cast<Gtk::Button&>(*button.get_child()).clicked();
        drain();
    }

    // The declaration order is construction order: the loop exists before the glib scope that
    // binds to it, and parts exists before the OwnedPart members bound to its slots.
    test::TempConfigDir config;
    Loop loop;
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    // The same state is handed to FakeSelection in SetUp.
    std::shared_ptr<SelectionState> selection = std::make_shared<SelectionState>();
    Map config_values;
    std::map<std::string, Map> torrent_statuses;
    std::optional<Value> known_accounts;
    bool refuse_options = false;
    Parts parts;
    OwnedPart<ui::SessionProxy> session_proxy{parts.session_proxy};
    std::unique_ptr<ui::CoreConfig> core_config;
    OwnedPart<MainWindow> main_window{parts.main_window};
    OwnedPart<MenuBar> menubar{parts.menubar};
    OwnedPart<ToolBar> toolbar{parts.toolbar};

private:
    // Index of the first call that `sent()` has not yet returned.
    std::size_t seen_ = 0;
};

}  // namespace ostrel::gtkui
