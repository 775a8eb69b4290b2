/*
 * Tests the path chooser handler, which keeps every PathChooser in step with the daemon's
 * core.conf settings and path lists. The scripted daemon serves reads from the test's core_conf
 * map and merges writes into it, so a later read sees an earlier write. `make` creates the handler
 * over core_config and adds a chooser for a list key, and `start_handler` starts the handler
 * component, which loads the settings and lists. A ManualClock drives the loop, so `loop.advance`
 * lets the delayed write of the popup row count be timed exactly. The completion subclass puts a
 * chooser in a shown window and presses Tab in its entry.
 */
#include "ostrel/ui/gtk3/path_chooser.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/entry.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// List keys of choosers. COPY_LIST is absent from the fixture's core_conf, so it stands for a key
// the daemon lacks.
const std::string DOWNLOAD_LIST = "download_location_paths_list";
const std::string MOVE_LIST = "move_completed_paths_list";
const std::string COPY_LIST = "copy_torrent_files_to_paths_list";

// Choosers over a daemon whose core.conf is a map of the test's: reads
// answer the keys it holds, writes go into it.
class PathChooserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Any other method gets no answer here. Such calls stay pending, and the completion tests
        // resolve or reject them by hand.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.get_config_values") {
                Map answer;
                for (const auto& key : call.args.at(0).as_list())
                    if (const Value* v = core_conf.find(key)) answer.set(key, *v);
                return Value(answer);
            }
            if (call.method == "core.set_config") {
                // Writes merge into core_conf, so a later core.get_config_values returns them.
                for (const auto& [key, value] : call.args.at(0).as_map()) core_conf.set(key, value);
                return Value();
            }
            return std::nullopt;
        };
        ui::client().start_standalone(daemon.factory());
    }

    void TearDown() override
    {
        forget_choosers();
        ui::client().stop_standalone();
    }

    // Back to a process without choosers, the daemon's calls forgotten.
    void forget_choosers()
    {
        // Pending work finishes while the choosers exist. Choosers go before the handler, and the
        // calls are cleared so the next case counts from zero.
        drain();
        choosers.clear();
        PathChoosersHandler::destroy_instance();
        daemon.calls.clear();
    }

    void drain()
    {
        while (loop.run_ready() > 0) {
        }
    }

    PathChooser& make(const std::string& key)
    {
        // Called before each chooser; DestroyedChooserIsNoLongerKeptInStep sees the choosers of
        // two make calls in one handler.
        PathChoosersHandler::create(core_config);
        choosers.push_back(std::make_unique<PathChooser>(key));
        drain();
        return *choosers.back();
    }

    void start_handler()
    {
        const auto started = component_registry().start(std::string(PathChoosersHandler::NAME));
        drain();
        ASSERT_TRUE(started.is_ready());
    }

    std::vector<Map> config_writes() const
    {
        std::vector<Map> writes;
        for (const auto& call : daemon.calls_to("core.set_config")) writes.push_back(call.args.at(0).as_map());
        return writes;
    }

    // core.conf as the daemon creates it.
    Map core_conf{{"path_chooser_show_chooser_button_on_localhost", true},
                  {"path_chooser_auto_complete_enabled", true},
                  {"path_chooser_accelerator_string", "Tab"},
                  {"path_chooser_max_popup_rows", 20},
                  {"path_chooser_show_hidden_files", false},
                  {DOWNLOAD_LIST, List{}},
                  {MOVE_LIST, List{}}};

    // Shared with the loop, so loop.advance moves the time that the handler's delays are measured
    // against.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    test::TempConfigDir config;
    Loop loop{clock};
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    ui::CoreConfig core_config;
    std::vector<std::unique_ptr<PathChooser>> choosers;
};

TEST_F(PathChooserTest, StartRequestsSettingsThenListKeysAndAppliesWhatTheDaemonHolds)
{
    core_conf.set("path_chooser_accelerator_string", "<Control>space");
    core_conf.set("path_chooser_max_popup_rows", 7);
    core_conf.set("path_chooser_show_hidden_files", true);
    core_conf.set(DOWNLOAD_LIST, List{"/data", "/srv"});
    auto& download = make(DOWNLOAD_LIST);
    auto& copy = make(COPY_LIST);
    // Creating choosers alone asks the daemon nothing; the start does.
    EXPECT_TRUE(daemon.calls_to("core.get_config_values").empty()) << "nothing is asked before the start";

    start_handler();
    const auto requests = daemon.calls_to("core.get_config_values");
    ASSERT_EQ(requests.size(), 1u);
    // One request holds the seven setting keys, then the list key of each existing chooser in the
    // order the choosers were made.
    EXPECT_EQ(requests[0].args.at(0),
              Value(List{"path_chooser_show_chooser_button_on_localhost", "path_chooser_show_path_entry",
                         "path_chooser_auto_complete_enabled", "path_chooser_show_folder_name",
                         "path_chooser_accelerator_string", "path_chooser_show_hidden_files",
                         "path_chooser_max_popup_rows", DOWNLOAD_LIST, COPY_LIST}));

    for (PathChooser* chooser : {&download, &copy}) {
        EXPECT_EQ(chooser->get_accelerator_string(), "<Control>space");
        EXPECT_EQ(chooser->get_max_popup_rows(), 7);
        EXPECT_TRUE(chooser->get_show_hidden_files());
        // Keys a fresh core.conf lacks leave the widget's own defaults.
        EXPECT_TRUE(chooser->get_path_entry_visible());
        EXPECT_FALSE(chooser->get_show_folder_name_on_button());
    }
    EXPECT_EQ(download.get_values(), (std::vector<std::string>{"/data", "/srv"}));
    // COPY_LIST has no value in core_conf, so that chooser stays empty.
    EXPECT_EQ(copy.get_values_count(), 0);
    EXPECT_TRUE(config_writes().empty()) << "applying the daemon's values writes nothing back";
}

TEST_F(PathChooserTest, RestartReloadsFromTheDaemonNowConnected)
{
    auto& chooser = make(MOVE_LIST);
    start_handler();
    // The stop is followed by changes to core_conf, and the second start reads them, which makes
    // two requests in all.
    component_registry().stop(std::string(PathChoosersHandler::NAME));
    drain();
    core_conf.set(MOVE_LIST, List{"/elsewhere"});
    core_conf.set("path_chooser_show_path_entry", false);
    start_handler();
    EXPECT_EQ(daemon.calls_to("core.get_config_values").size(), 2u);
    EXPECT_EQ(chooser.get_values(), std::vector<std::string>{"/elsewhere"});
    EXPECT_FALSE(chooser.get_path_entry_visible());
}

TEST_F(PathChooserTest, ChooserOfAKnownKeyTakesCachedValuesAndANewKeyReloadsAll)
{
    core_conf.set(DOWNLOAD_LIST, List{"/data"});
    core_conf.set("path_chooser_max_popup_rows", 9);
    auto& first = make(DOWNLOAD_LIST);
    start_handler();
    ASSERT_EQ(daemon.calls_to("core.get_config_values").size(), 1u);

    auto& second = make(DOWNLOAD_LIST);
    // A second chooser of a known key takes the handler's cached list and settings without a call.
    EXPECT_EQ(daemon.calls_to("core.get_config_values").size(), 1u) << "a known key needs no daemon call";
    EXPECT_EQ(second.get_values(), std::vector<std::string>{"/data"});
    EXPECT_EQ(second.get_max_popup_rows(), 9);

    // Changed on the daemon by someone else: a chooser of a new key asks for
    // everything again, and every chooser takes the answer.
    core_conf.set(DOWNLOAD_LIST, List{"/fresh"});
    core_conf.set(MOVE_LIST, List{"/done"});
    auto& third = make(MOVE_LIST);
    const auto requests = daemon.calls_to("core.get_config_values");
    ASSERT_EQ(requests.size(), 2u);
    // A new key triggers a full request with the new key last. Its answer also replaces the lists
    // of the earlier choosers.
    EXPECT_EQ(requests[1].args.at(0).as_list().back(), Value(MOVE_LIST));
    EXPECT_EQ(third.get_values(), std::vector<std::string>{"/done"});
    EXPECT_EQ(first.get_values(), std::vector<std::string>{"/fresh"});
    EXPECT_EQ(second.get_values(), std::vector<std::string>{"/fresh"});
}

TEST_F(PathChooserTest, ValuesOfTheWrongKindAreLoggedOrIgnoredAndTheRestApplies)
{
    // Wrong types throughout. Only one of them produces a "TypeError: " warning; the others keep
    // the defaults.
    core_conf.set("path_chooser_accelerator_string", 5);
    core_conf.set("path_chooser_show_path_entry", "no");
    core_conf.set("path_chooser_max_popup_rows", "many");
    core_conf.set("path_chooser_show_hidden_files", true);
    core_conf.set(MOVE_LIST, List{"/done"});
    test::LogCapture log;
    auto& chooser = make(MOVE_LIST);
    // Set to 12 before the start, the row count still ends at 20 once the unreadable value is
    // applied.
    chooser.set_max_popup_rows(Value(12));
    start_handler();
    EXPECT_EQ(log.count(log::WARNING, "TypeError: "), 1u);
    EXPECT_EQ(chooser.get_accelerator_string(), "Tab");
    EXPECT_TRUE(chooser.get_path_entry_visible());
    EXPECT_EQ(chooser.get_max_popup_rows(), 20) << "an unreadable row count falls back to 20";
    // A well-typed value among bad ones still applies.
    EXPECT_TRUE(chooser.get_show_hidden_files());
    EXPECT_EQ(chooser.get_values(), std::vector<std::string>{"/done"});
}

TEST_F(PathChooserTest, StoredListChangeReachesChoosersOfTheSameKeyAndIsWrittenOnce)
{
    auto& add_dialog = make(DOWNLOAD_LIST);
    auto& preferences = make(DOWNLOAD_LIST);
    auto& other_kind = make(MOVE_LIST);
    start_handler();

    // A list change on one chooser leads to exactly one set_config. It reaches the other
    // DOWNLOAD_LIST chooser but not the MOVE_LIST one.
    add_dialog.signal_list_values_changed().emit({"/new", "/data"});
    drain();
    EXPECT_EQ(config_writes(), (std::vector<Map>{Map{{DOWNLOAD_LIST, List{"/new", "/data"}}}}));
    EXPECT_EQ(add_dialog.get_values(), (std::vector<std::string>{"/new", "/data"}));
    EXPECT_EQ(preferences.get_values(), (std::vector<std::string>{"/new", "/data"}));
    EXPECT_EQ(other_kind.get_values_count(), 0);

    // A chooser built afterwards (a move-storage dialog) shows the list as
    // it is now, not as it was loaded.
    EXPECT_EQ(make(DOWNLOAD_LIST).get_values(), (std::vector<std::string>{"/new", "/data"}));
}

TEST_F(PathChooserTest, SettingChangedInOneChooserReachesAllAndIsWrittenAtOnce)
{
    struct Case {
        const char* key;
        Value value;
        std::function<void(PathChooser&)> change;
        std::function<Value(const PathChooser&)> read;
    };
    const Case cases[] = {
        {"path_chooser_accelerator_string", "<Alt>c", [](PathChooser& c) { c.signal_accelerator_set().emit("<Alt>c"); },
         [](const PathChooser& c) { return Value(c.get_accelerator_string()); }},
        {"path_chooser_auto_complete_enabled", false,
         [](PathChooser& c) { c.signal_auto_complete_enabled_toggled().emit(false); },
         [](const PathChooser& c) { return Value(c.get_auto_complete_enabled()); }},
        {"path_chooser_show_chooser_button_on_localhost", false,
         [](PathChooser& c) { c.signal_show_filechooser_toggled().emit(false); },
         [](const PathChooser& c) { return Value(c.get_filechooser_button_visible()); }},
        {"path_chooser_show_folder_name", true,
         [](PathChooser& c) { c.signal_show_folder_name_on_button().emit(true); },
         [](const PathChooser& c) { return Value(c.get_show_folder_name_on_button()); }},
        {"path_chooser_show_path_entry", false, [](PathChooser& c) { c.signal_show_path_entry_toggled().emit(false); },
         [](const PathChooser& c) { return Value(c.get_path_entry_visible()); }},
        {"path_chooser_show_hidden_files", true,
         [](PathChooser& c) { c.signal_show_hidden_files_toggled().emit(true); },
         [](const PathChooser& c) { return Value(c.get_show_hidden_files()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Each case starts from a fresh handler and cleared calls, so its single write and its
        // values are seen alone.
        forget_choosers();
        auto& one = make(DOWNLOAD_LIST);
        auto& other = make(MOVE_LIST);
        start_handler();
        c.change(one);
        drain();
        EXPECT_EQ(c.read(one), c.value);
        EXPECT_EQ(c.read(other), c.value);
        EXPECT_EQ(config_writes(), (std::vector<Map>{Map{{c.key, c.value}}}));
        // COPY_LIST is a new key, so this chooser reloads from core_conf, which holds the write
        // merged by set_config.
        EXPECT_EQ(c.read(make(COPY_LIST)), c.value) << "a later chooser takes the changed value";
    }
}

TEST_F(PathChooserTest, PopupRowsAreWrittenOnlyOnceTheyRestForASecond)
{
    auto& one = make(DOWNLOAD_LIST);
    auto& other = make(MOVE_LIST);
    start_handler();
    // Five changes 0.2 s apart. The loop ends 0.2 s after the last change, at 25 rows.
    for (int rows = 21; rows <= 25; ++rows) {
        one.signal_max_rows_changed().emit(rows);
        drain();
        EXPECT_EQ(other.get_max_popup_rows(), rows) << "every step applies at once";
        loop.advance(Duration(0.2));
    }
    EXPECT_TRUE(config_writes().empty());
    // 0.2 + 0.7 = 0.9 s since the last change, still under a second.
    loop.advance(Duration(0.7));
    drain();
    EXPECT_TRUE(config_writes().empty()) << "0.9 s after the last change";
    // Now 1.1 s after the last change, so one write of 25 appears; the 5 s that follow add no
    // second write.
    loop.advance(Duration(0.2));
    drain();
    EXPECT_EQ(config_writes(), (std::vector<Map>{Map{{"path_chooser_max_popup_rows", 25}}}));
    loop.advance(Duration(5));
    drain();
    EXPECT_EQ(config_writes().size(), 1u);
}

TEST_F(PathChooserTest, DestroyedChooserIsNoLongerKeptInStep)
{
    auto& kept = make(DOWNLOAD_LIST);
    auto& dropped = make(DOWNLOAD_LIST);
    start_handler();
    auto handler = PathChoosersHandler::existing();
    ASSERT_TRUE(handler);
    ASSERT_EQ(handler->path_choosers().size(), 2u);
    // Erasing the unique_ptr destroys the chooser, and the handler's list drops it at once.
    std::erase_if(choosers, [&](const auto& c) { return c.get() == &dropped; });
    EXPECT_EQ(handler->path_choosers(), std::vector<PathChooser*>{&kept});
    // Signals after the removal must only touch the remaining chooser.
    kept.signal_accelerator_set().emit("<Alt>x");
    kept.signal_list_values_changed().emit({"/a"});
    drain();
    EXPECT_EQ(kept.get_values(), std::vector<std::string>{"/a"});
}

// Completion through the real entry: the accelerator asks the daemon, and
// its answer (folders of the daemon's host) completes the entry.
class PathChooserCompletionTest : public PathChooserTest {
protected:
    // The chooser is put in a shown window so its entry has a GdkWindow, which press_tab needs.
    void SetUp() override
    {
        PathChooserTest::SetUp();
        chooser = &make(DOWNLOAD_LIST);
        window.add(*chooser);
        window.show_all();
        drain();
    }
    void TearDown() override
    {
        // The chooser is removed from the window before the base TearDown destroys it.
        window.remove();
        PathChooserTest::TearDown();
    }

    Gtk::Entry& entry()
    {
        std::function<Gtk::Entry*(Gtk::Widget&)> find = [&](Gtk::Widget& w) -> Gtk::Entry* {
            if (auto* e = dynamic_cast<Gtk::Entry*>(&w)) return e;
            if (auto* c = dynamic_cast<Gtk::Container*>(&w))
                for (auto* child : c->get_children())
                    if (auto* e = find(*child)) return e;
            return nullptr;
        };
        auto* found = find(*chooser);
        if (!found) throw std::runtime_error("the chooser has no entry");
        return *found;
    }

    void press_tab()
    {
        // Tab is the accelerator in the fixture's core_conf. send_event marks the event as
        // synthetic, and gtk_widget_event hands it straight to the entry.
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        event->key.window = GDK_WINDOW(g_object_ref(entry().get_window()->gobj()));
        event->key.keyval = GDK_KEY_Tab;
        event->key.send_event = TRUE;
        gtk_widget_event(GTK_WIDGET(entry().gobj()), event);
        gdk_event_free(event);
        drain();
    }

    Gtk::Window window;
    PathChooser* chooser = nullptr;
};

TEST_F(PathChooserCompletionTest, AnswerOfTheDaemonCompletesTheEntry)
{
    chooser->set_text("/mnt/da");
    press_tab();
    const auto calls = daemon.calls_to("core.get_completion_paths");
    ASSERT_EQ(calls.size(), 1u);
    const Map& request = calls[0].args.at(0).as_map();
    EXPECT_EQ(request.at("completion_text"), Value("/mnt/da"));
    EXPECT_EQ(request.at("show_hidden_files"), Value(false));
    EXPECT_EQ(request.at("forward_completion"), Value(true));

    // The answer echoes the request and adds one path. A single candidate replaces the entry's
    // text.
    Map answer = request;
    answer.set("paths", List{"/mnt/data/"});
    Pending<Value>(calls[0].result).resolve(Value(answer));
    drain();
    EXPECT_EQ(chooser->get_text(), "/mnt/data/");
}

TEST_F(PathChooserCompletionTest, FailedCompletionLeavesTheEntry)
{
    chooser->set_text("/mnt/da");
    press_tab();
    const auto calls = daemon.calls_to("core.get_completion_paths");
    ASSERT_EQ(calls.size(), 1u);
    // A rejected completion leaves the typed text as it was.
    Pending<Value>(calls[0].result).reject(Failure(std::runtime_error("no such folder")));
    drain();
    EXPECT_EQ(chooser->get_text(), "/mnt/da");
}

}  // namespace
}  // namespace ostrel::gtkui
