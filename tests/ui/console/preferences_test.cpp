// The preferences screen on a real curses screen (a pseudo-terminal), with
// a scripted daemon behind the client and the console's screen registry:
// reading the daemon's settings on every visit, the zones and their keys,
// and what Cancel, Apply and OK send to the daemon and store in
// console.conf.
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/preferences/preferences.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/core/preferences_manager.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/cmds/base_command.hpp"
#include "ostrel/ui/console/console.hpp"
#include "ostrel/ui/console/console_config.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"
#include "ostrel/ui/console/widgets/fields.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

using test::row_text;

// Size of the pseudo-terminal. The action row is read from the second-last row.
constexpr int PREFERENCES_ROWS = 30;
constexpr int PREFERENCES_COLS = 100;

// The position of a category in PREFERENCE_CATEGORIES, which is also the index of its page in
// prefs->panes(). An unknown name throws, so a misspelt category fails the test at once.
int category_index(std::string_view category)
{
    for (std::size_t i = 0; i < PREFERENCE_CATEGORIES.size(); ++i)
        if (PREFERENCE_CATEGORIES[i] == category) return static_cast<int>(i);
    throw std::invalid_argument("no category " + std::string(category));
}

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every daemon call goes through respond, which reads the fixture's flags at the moment of
        // each call.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) { return respond(call); };
        // Runs the client against the scripted daemon, so every call the screen makes is recorded
        // and answered by respond.
        ui::client().start_standalone(daemon.factory());
        init_colors();
        // Order matters: the console comes first and gets the screen, then the status bars and
        // console.conf; the torrent list takes both, and the preferences screen takes the list.
        console = std::make_unique<ConsoleUI>(ParsedArgs(), make_command_table(), log_stream);
        console->set_screen(screen.get());
        statusbars = std::make_unique<StatusBars>(console->core_config(), ui::client());
        conf = open_console_conf();
        // Cleared before the torrent list, which is given this config, is built.
        conf->config()["first_run"] = false;
        list = std::make_unique<TorrentList>(*screen, *statusbars, console->core_config(), *conf, "", console.get(),
                                             &console->session_proxy());
        prefs = std::make_unique<Preferences>(*screen, *list, console->core_config(), *conf);
        // The list is registered as the active mode, so tests start on the list and Esc or OK
        // returns there.
        console->register_mode(*list, true);
        console->register_mode(*prefs);
        // Runs everything setup queued, such as the client's connection, before the test begins.
        settle();
    }

    void TearDown() override
    {
        // The reader and the screen are detached from the console before the modes are destroyed.
        // The curses screen is restored before colour pairs are reset, and the client stops last.
        screen->set_reader(nullptr);
        console->set_screen(nullptr);
        prefs.reset();
        list.reset();
        screen->restore();
        reset_color_pairs();
        statusbars.reset();
        console.reset();
        ui::client().stop_standalone();
    }

    std::optional<Value> respond(const test::ScriptedDaemon::Call& call)
    {
        // With hold_config set, get_config returns nullopt, leaving the call unanswered so the
        // test can resolve it later through calls_to. Otherwise it answers with daemon_config as
        // it stands then, so changes made between visits are seen.
        if (call.method == "core.get_config") return hold_config ? std::nullopt : std::optional<Value>(daemon_config);
        if (call.method == "core.get_listen_port") return Value(6881);
        if (call.method == "core.set_config" && hold_set) return std::nullopt;
        // Any other call succeeds with an empty value.
        return Value();
    }

    void settle()
    {
        // Runs ready tasks until a pass runs none, so chains of callbacks started by one key all
        // complete.
        while (vl.loop.run_ready() > 0) {
        }
    }
    void open()
    {
        // Switching to the preferences mode starts the settings read; settle lets the answer
        // arrive and the pages get built.
        console->set_mode(Preferences::COMPONENT_NAME);
        settle();
    }
    void press(std::initializer_list<int> codes)
    {
        for (const int c : codes) {
            // Settles after every key, so each key's daemon calls and answers finish before the
            // next key.
            prefs->handle_key(c);
            settle();
        }
    }
    // Tab from the categories to the buttons, then Right to the button.
    void choose_action(PreferenceAction action)
    {
        // From the categories, two Tabs reach the action row. Right then moves one button per
        // press, so the action's numeric value is the number of presses from the first button.
        press({KEY_TAB, KEY_TAB});
        for (int i = 0; i < static_cast<int>(action); ++i) press({KEY_RIGHT});
        press({KEY_ENTER2});
    }

    BaseField& field(std::string_view category, std::string_view name) const
    {
        // Pages are stored in category order, so the category's index selects its page.
        const auto& pane = prefs->panes().at(static_cast<std::size_t>(category_index(category)));
        BaseField* found = pane->get_input(name);
        if (!found) throw std::invalid_argument("no field " + std::string(name) + " on " + std::string(category));
        return *found;
    }
    Value value_of(std::string_view category, std::string_view name) const { return field(category, name).get_value(); }
    // Some console settings live in the cmdline section of console.conf rather than at the top
    // level.
    const Map& cmdline_section() const { return conf->config().at("cmdline").as_map(); }

    std::vector<Map> sent_settings() const
    {
        std::vector<Map> sent;
        // The settings map sent as the first argument of each set_config call, in call order.
        for (const auto& call : daemon.calls_to("core.set_config")) sent.push_back(call.args.at(0).as_map());
        return sent;
    }
    std::size_t config_reads() const { return daemon.calls_to("core.get_config").size(); }
    // The action buttons are drawn on the row above the last.
    std::string action_row() const { return row_text(prefs->stdscr(), PREFERENCES_ROWS - 2); }

    test::TempConfigDir config_dir;
    test::VirtualLoop vl;
    test::PtyTerminal pty{PREFERENCES_ROWS, PREFERENCES_COLS};
    std::unique_ptr<CursesScreen> screen =
        std::make_unique<CursesScreen>(CursesScreen::Options{pty.terminal(), pty.terminal(), "xterm-256color"});
    test::ScriptedDaemon daemon;
    // Starts from the daemon's default preferences; tests change it to model settings that changed
    // on the daemon.
    Map daemon_config = core::PreferencesManager::default_prefs();
    bool hold_config = false;
    // core.set_config calls wait for the test to answer them.
    bool hold_set = false;
    LogStream log_stream;
    std::unique_ptr<ConsoleUI> console;
    std::unique_ptr<StatusBars> statusbars;
    std::unique_ptr<Config> conf;
    std::unique_ptr<TorrentList> list;
    std::unique_ptr<Preferences> prefs;
};

// --- loading ----------------------------------------------------------------

TEST_F(PreferencesTest, DrawsNothingUntilTheSettingsArriveThenEveryCategoryAndTheButtons)
{
    hold_config = true;
    open();
    // The visit reads the settings once, even while the answer is held.
    ASSERT_EQ(config_reads(), 1u);
    EXPECT_EQ(daemon.calls_to("core.get_listen_port").size(), 1u);
    // Before the settings arrive there are no pages and the action row is blank.
    EXPECT_TRUE(prefs->panes().empty());
    EXPECT_EQ(action_row(), "");

    // Answering the held call now builds a page for every category.
    daemon.calls_to("core.get_config").front().result.resolve(Value(daemon_config));
    settle();
    ASSERT_EQ(prefs->panes().size(), PREFERENCE_CATEGORIES.size());
    // The buttons are right-aligned, filling the last 22 columns.
    EXPECT_EQ(action_row().substr(PREFERENCES_COLS - 22), " [Cancel] [Apply] [OK]");
    // The sidebar's first row is its north border.
    for (std::size_t i = 0; i < PREFERENCE_CATEGORIES.size(); ++i)
        EXPECT_EQ(row_text(prefs->sidebar().screen(), static_cast<int>(i) + 1),
                  " " + std::string(PREFERENCE_CATEGORIES[i]));
    // The port from get_listen_port reaches the Network page's random-port message.
    EXPECT_EQ(prefs->active_port(), 6881);
    const auto& random_port = dynamic_cast<const InputField&>(field("Network", "random_port"));
    EXPECT_NE(random_port.message().find("Active Port: 6881"), std::string::npos) << random_port.message();
    EXPECT_EQ(value_of("Bandwidth", "max_connections_global"), daemon_config.at("max_connections_global"));
}

TEST_F(PreferencesTest, ReadsTheDaemonsSettingsAgainOnEveryVisit)
{
    open();
    // An edit that is left unsaved by leaving with Esc.
    field("Bandwidth", "max_connections_global").set_value(Value(300));
    press({KEY_ESC});
    ASSERT_TRUE(console->is_active_mode(*list));

    // The daemon now reports a different value; the next visit must show it instead of the earlier
    // edit.
    daemon_config.set(Value("max_connections_global"), Value(77));
    const std::size_t reads = config_reads();
    open();
    EXPECT_EQ(config_reads(), reads + 1);
    EXPECT_EQ(value_of("Bandwidth", "max_connections_global"), Value(77));
}

TEST_F(PreferencesTest, AnAnswerToAnEarlierReadDoesNotUndoWhatApplyStored)
{
    open();
    press({KEY_ESC});
    hold_config = true;
    open();  // its read stays unanswered while the user applies
    field("Bandwidth", "max_connections_global").set_value(Value(123));
    choose_action(PreferenceAction::APPLY);
    ASSERT_EQ(sent_settings().size(), 1u);
    // The last two reads are the visit's and the Apply's.
    auto reads = daemon.calls_to("core.get_config");
    ASSERT_GE(reads.size(), 3u);
    // The second-last read is the visit's held one; the last is Apply's read-back.
    auto stale = reads[reads.size() - 2];
    auto fresh = reads.back();

    Map applied = daemon_config;
    applied.set(Value("max_connections_global"), Value(123));
    // The fresh answer arrives first, then the stale one. The stale map must not overwrite the
    // applied value, either in the field or in the screen's copy of the core config.
    fresh.result.resolve(Value(applied));
    stale.result.resolve(Value(daemon_config));
    settle();
    EXPECT_EQ(value_of("Bandwidth", "max_connections_global"), Value(123));
    EXPECT_EQ(prefs->core_config().at("max_connections_global"), Value(123));
}

// --- applying -----------------------------------------------------------------

TEST_F(PreferencesTest, ApplySendsOnlyTheChangedKeysAndReadsTheSettingsBack)
{
    open();
    // With no edits, Apply sends nothing but still reads the settings again (the second read), and
    // the screen stays open.
    choose_action(PreferenceAction::APPLY);
    EXPECT_TRUE(sent_settings().empty());
    EXPECT_EQ(config_reads(), 2u);
    EXPECT_TRUE(console->is_active_mode(*prefs));

    field("Bandwidth", "max_connections_global").set_value(Value(123));
    // The keyboard is still on the Apply button, so Enter applies again, and only the changed key
    // is sent.
    press({KEY_ENTER2});
    ASSERT_EQ(sent_settings().size(), 1u);
    EXPECT_EQ(sent_settings()[0], (Map{{"max_connections_global", 123}}));

    // A field of a composite setting sends the whole setting.
    field("Proxy", "proxy_port").set_value(Value(3128));
    press({KEY_ENTER2});
    ASSERT_EQ(sent_settings().size(), 2u);
    const Map sent = sent_settings()[1];
    // Only "proxy" is sent. It carries the unchanged entries, such as hostname, along with the new
    // port.
    ASSERT_EQ(sent.size(), 1u) << Value(sent).repr();
    EXPECT_EQ(sent.at("proxy").as_map().at("port"), Value(3128));
    EXPECT_EQ(sent.at("proxy").as_map().at("hostname"), daemon_config.at("proxy").as_map().at("hostname"));
}

// The daemon refuses a save: whether Apply or OK, the screen stays with the
// daemon's reason over it, and the fields show what the daemon holds (the
// change is read back, since a refused call may have stored keys before the
// one it refused). OK leaves once the daemon takes the settings.
TEST_F(PreferencesTest, ARefusedSaveShowsTheDaemonsReasonAndWhatItHolds)
{
    const std::string reason = "Only an administrator may change download_location: nothing was changed";
    struct Case {
        PreferenceAction action;
        bool refused;
    };
    // Apply refused, OK refused, then OK accepted. The cases run in order on one fixture and
    // reopen the screen once OK has left it.
    const Case cases[] = {
        {PreferenceAction::APPLY, true},
        {PreferenceAction::CONFIRM, true},
        {PreferenceAction::CONFIRM, false},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        // Only the accepted OK leaves the screen; refused cases keep it open.
        if (!console->is_active_mode(*prefs)) open();
        field("Downloads", "download_location").set_value(Value("/elsewhere"));
        field("Bandwidth", "max_connections_global").set_value(Value(123));
        // The action row from wherever the keyboard is: its first button,
        // then right to the action's.
        while (prefs->active_zone() != ZONE::ACTIONS) press({KEY_TAB});
        press({KEY_LEFT, KEY_LEFT});
        for (int i = 0; i < static_cast<int>(c.action); ++i) press({KEY_RIGHT});
        const std::size_t reads = config_reads();
        // Holds the set_config answer, so the state before the daemon replies can be checked.
        hold_set = true;
        press({KEY_ENTER2});
        auto sent = daemon.calls_to("core.set_config");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().args.at(0).as_map(),
                  (Map{{"download_location", "/elsewhere"}, {"max_connections_global", 123}}));
        // Nothing is taken for granted before the daemon answered.
        EXPECT_TRUE(console->is_active_mode(*prefs));
        // The screen's copy of the core config keeps the daemon's value until the save succeeds.
        EXPECT_EQ(prefs->core_config().at("download_location"), daemon_config.at("download_location"));

        if (c.refused)
            sent.back().result.reject(Failure(OstrelError(Value(reason))));
        else
            sent.back().result.resolve(Value());
        settle();
        if (!c.refused) {
            EXPECT_TRUE(console->is_active_mode(*list));
            EXPECT_EQ(prefs->popup(), nullptr);
            continue;
        }
        EXPECT_TRUE(console->is_active_mode(*prefs));
        // A refused save triggers one read-back, so the fields show what the daemon holds.
        EXPECT_EQ(config_reads(), reads + 1);
        const auto* shown = dynamic_cast<const MessagePopup*>(prefs->popup());
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->title(), "Settings Not Saved");
        // Compares the message's plain text with the daemon's reason.
        EXPECT_EQ(plain_text(shown->message()), reason);
        EXPECT_EQ(value_of("Downloads", "download_location"), daemon_config.at("download_location"));
        EXPECT_EQ(value_of("Bandwidth", "max_connections_global"), daemon_config.at("max_connections_global"));
        // Esc closes only the popup, and the next case continues on the same screen.
        press({KEY_ESC});
        EXPECT_EQ(prefs->popup(), nullptr);
    }
}

TEST_F(PreferencesTest, OkStoresTheConsoleSettingsInTheirSectionsAndLeaves)
{
    open();
    field("Interface", "torrents_per_tab_press").set_value(Value(42));
    field("Interface", "ring_bell").set_value(Value(true));
    // OK with only console settings changed sends nothing to the daemon.
    choose_action(PreferenceAction::CONFIRM);

    EXPECT_TRUE(console->is_active_mode(*list));
    EXPECT_TRUE(sent_settings().empty());
    EXPECT_EQ(cmdline_section().at("torrents_per_tab_press"), Value(42));
    EXPECT_EQ(conf->config().at("ring_bell"), Value(true));
    // The setting is stored in cmdline, not at the top level.
    EXPECT_FALSE(conf->config().contains(Value("torrents_per_tab_press")));
    // Saved at once, not on the delayed save.
    const std::unique_ptr<Config> saved = open_console_conf();
    EXPECT_EQ(saved->config().at("cmdline").as_map().at("torrents_per_tab_press"), Value(42));
}

TEST_F(PreferencesTest, WithoutADaemonOkStoresOnlyTheConsoleSettings)
{
    open();
    field("Interface", "torrents_per_tab_press").set_value(Value(42));
    field("Bandwidth", "max_connections_global").set_value(Value(123));
    // Any failure of the disconnect is ignored; the assert below checks that the client is no
    // longer connected.
    ui::client().disconnect().ignore_failure();
    settle();
    ASSERT_FALSE(ui::client().connected());

    // With no connection, OK skips the daemon, stores the console settings and leaves.
    choose_action(PreferenceAction::CONFIRM);
    EXPECT_TRUE(sent_settings().empty());
    EXPECT_EQ(cmdline_section().at("torrents_per_tab_press"), Value(42));
    EXPECT_TRUE(console->is_active_mode(*list));
}

TEST_F(PreferencesTest, CancelPutsEveryEditedFieldBackAndLeaves)
{
    open();
    const Map& proxy = daemon_config.at("proxy").as_map();
    struct Edit {
        std::string_view category;
        std::string_view name;
        Value edited;
        Value stored;
    };
    // Each edit pairs a new value with the stored one: console.conf for Interface fields and the
    // daemon map for the rest, including part of a port pair and entries of the proxy map.
    const std::vector<Edit> edits = {
        {"Interface", "torrents_per_tab_press", Value(42), cmdline_section().at("torrents_per_tab_press")},
        {"Interface", "ring_bell", Value(true), conf->config().at("ring_bell")},
        {"Bandwidth", "max_upload_slots_global", Value(11), daemon_config.at("max_upload_slots_global")},
        {"Network", "listen_ports_from", Value(1), daemon_config.at("listen_ports").as_list().at(0)},
        {"Proxy", "proxy_port", Value(9999), proxy.at("port")},
        {"Proxy", "proxy_password", Value("secret"), proxy.at("password")},
    };
    for (const Edit& edit : edits) field(edit.category, edit.name).set_value(edit.edited);

    choose_action(PreferenceAction::CANCEL);
    EXPECT_TRUE(console->is_active_mode(*list));
    EXPECT_TRUE(sent_settings().empty());
    // Cancel puts every field back to its stored value and leaves console.conf unchanged.
    for (const Edit& edit : edits) EXPECT_EQ(value_of(edit.category, edit.name), edit.stored) << edit.name;
    EXPECT_EQ(cmdline_section().at("torrents_per_tab_press"), edits[0].stored);
}

// --- keys ---------------------------------------------------------------------

TEST_F(PreferencesTest, TabCyclesTheZonesAndEscLeavesOnlyFromTheCategories)
{
    open();
    EXPECT_EQ(prefs->active_zone(), ZONE::CATEGORIES);
    // Two Downs from the first category select Network, the third category, whose page becomes the
    // active one.
    press({KEY_DOWN, KEY_DOWN});
    EXPECT_EQ(prefs->current_category(), category_index("Network"));
    EXPECT_TRUE(prefs->is_active_pane(*prefs->panes()[2]));

    press({KEY_TAB});
    EXPECT_EQ(prefs->active_zone(), ZONE::PREFRENCES);
    // Esc in the page zone neither leaves nor changes the category.
    press({KEY_ESC});
    EXPECT_TRUE(console->is_active_mode(*prefs));
    EXPECT_EQ(prefs->current_category(), category_index("Network"));

    press({KEY_TAB});
    EXPECT_EQ(prefs->active_zone(), ZONE::ACTIONS);
    press({KEY_TAB});
    EXPECT_EQ(prefs->active_zone(), ZONE::CATEGORIES);
    // Shift-Tab cycles backwards, from the categories to the actions.
    press({KEY_BTAB});
    EXPECT_EQ(prefs->active_zone(), ZONE::ACTIONS);
    press({KEY_ESC});
    EXPECT_TRUE(console->is_active_mode(*prefs));
    press({KEY_BTAB, KEY_BTAB});
    EXPECT_EQ(prefs->active_zone(), ZONE::CATEGORIES);

    // Esc in the categories zone leaves to the torrent list.
    press({KEY_ESC});
    EXPECT_TRUE(console->is_active_mode(*list));
}

TEST_F(PreferencesTest, HelpOpensOverTheScreenAndEscClosesItOnly)
{
    open();
    // 'h' opens the help popup over the screen.
    press({'h'});
    ASSERT_NE(prefs->popup(), nullptr);
    EXPECT_EQ(prefs->popup()->title(), "Preferences Help");
    const auto* help = dynamic_cast<const MessagePopup*>(prefs->popup());
    ASSERT_NE(help, nullptr);
    // The help text names the three buttons.
    EXPECT_NE(help->message().find("[Cancel] [Apply] [OK]"), std::string::npos);

    // Keys go to the popup, not to the zones.
    press({KEY_TAB, KEY_ESC});
    EXPECT_EQ(prefs->popup(), nullptr);
    EXPECT_EQ(prefs->active_zone(), ZONE::CATEGORIES);
    EXPECT_TRUE(console->is_active_mode(*prefs));
}

TEST_F(PreferencesTest, QQuitsButIsTypedIntoATextField)
{
    open();
    // The download folder of the Downloads page edits after Enter.
    press({KEY_DOWN, KEY_TAB, KEY_ENTER2});
    ASSERT_EQ(prefs->active_zone(), ZONE::PREFRENCES);
    const auto* folder = dynamic_cast<const TextInput*>(prefs->panes()[1]->active_field());
    ASSERT_NE(folder, nullptr);
    ASSERT_EQ(folder->name(), "download_location");
    const std::string before = folder->text();
    // While the folder is being edited, Q and h are typed into it: the text grows by two and no
    // help opens.
    press({'Q', 'h'});
    EXPECT_EQ(folder->text().size(), before.size() + 2);
    EXPECT_NE(folder->text().find("Qh"), std::string::npos) << folder->text();
    EXPECT_EQ(prefs->popup(), nullptr);
    // The typed Q did not quit.
    EXPECT_TRUE(ui::client().connected());

    // Shift-Tab goes back to the categories, where Q quits, and quitting disconnects the client.
    press({KEY_BTAB, 'Q'});
    EXPECT_FALSE(ui::client().connected());
}

}  // namespace
}  // namespace ostrel::console
