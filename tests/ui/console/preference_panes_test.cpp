/*
 * Tests each preference page on its own. Every page is built against a fake host on a 40×100
 * curses screen, filled from a canned daemon settings map and the console config, then checked
 * through its drawn rows and the settings map it collects. The build helper creates a page, calls
 * create_pane and marks that page current on the host, so is_active_pane and polling behave as on
 * the full screen. The other helpers render before reading rows, collect through add_config_values
 * into a fresh map, and set fields by name after asserting the field exists. The cache page tests
 * replace the daemon request with a lambda that records each key list and returns a pending
 * answer, which the test then resolves or rejects.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/preferences/preference_panes.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/console/console_config.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"
#include "ostrel/ui/services/ui_tables.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console {
namespace {

// Size of the curses test screen. FakeHost derives the page area from these values, so every
// geometry assertion below depends on them.
constexpr int PREFERENCE_PANES_ROWS = 40;
constexpr int PREFERENCE_PANES_COLS = 100;

using test::row_text;

// The preferences screen as a page sees it: a page area right of a
// 15-column sidebar, one current page.
class FakeHost : public PreferencePaneHost {
public:
    // Three rows fewer than the screen: with 40 rows the page is 37 rows tall, and the geometry
    // test checks that as both height and rows.
    int pane_height() const override { return PREFERENCE_PANES_ROWS - 3; }
    // The 100-column screen minus the 15-column sidebar gives an 85-column page, which matches
    // sidebar_width.
    int pane_width() const override { return PREFERENCE_PANES_COLS - 15; }
    int sidebar_width() const override { return 15; }
    std::string pane_encoding() const override { return "UTF-8"; }
    // Compares addresses, so only the page whose pointer is stored in current counts as active. A
    // nullptr in current makes every page inactive.
    bool is_active_pane(const BasePreferencePane& pane) const override { return &pane == current; }
    // Records that a page asked for a redraw. The cache tests read it to tell whether an answer
    // reached a live page.
    void refresh_screen() override { redrawn = true; }

    // Set by build to the newest page. Tests reset it to nullptr to watch a page become inactive.
    const BasePreferencePane* current = nullptr;
    bool redrawn = false;
};

// The daemon's composite proxy setting. The proxy page edits its entries as separate fields but
// collects them back as one map under "proxy".
Map proxy_settings()
{
    return Map{{"type", 2},
               {"username", "user"},
               {"password", "secret"},
               {"hostname", "127.0.0.1"},
               {"port", 1080},
               {"proxy_hostnames", true},
               {"proxy_peer_connections", true},
               {"proxy_tracker_connections", true},
               {"force_proxy", false},
               {"anonymous_mode", false}};
}

// The daemon settings the pages read, as core.get_config answers them.
Map daemon_config()
{
    // The network values are chosen so collection can be checked: listen_ports is a pair,
    // outgoing_ports is zeroed with random_outgoing_ports on (which hides the outgoing spinners),
    // listen_interface is empty and the outgoing interface is "lo".
    return Map{
        {"download_location", "/srv/down"},
        {"move_completed", true},
        {"move_completed_path", "/srv/done"},
        {"copy_torrent_file", false},
        {"torrentfiles_location", "/srv/torrents"},
        {"add_paused", false},
        {"random_port", false},
        {"listen_ports", List{6881, 6891}},
        {"random_outgoing_ports", true},
        {"outgoing_ports", List{0, 0}},
        {"listen_interface", ""},
        {"outgoing_interface", "lo"},
        {"peer_tos", "0x00"},
        {"dht", false},
        {"enc_in_policy", 1},
        {"enc_out_policy", 1},
        {"enc_level", 2},
        {"max_connections_global", 200},
        {"max_download_speed", -1.0},
        {"daemon_port", 58846},
        {"stop_seed_at_ratio", true},
        {"stop_seed_ratio", 2.0},
        {"share_ratio_limit", 2.0},
        {"seed_time_limit", 180},
        {"cache_size", 512},
        {"cache_expiry", 60},
        {"proxy", proxy_settings()},
    };
}

class PreferencePanesTest : public test::CursesScreenTest<PREFERENCE_PANES_ROWS, PREFERENCE_PANES_COLS> {
protected:
    // Each page holds the fixture's host, so the host must outlive every returned page. That holds
    // because the host is a fixture member.
    template <class Pane>
    std::unique_ptr<Pane> build(const Map& core = daemon_config())
    {
        auto pane = std::make_unique<Pane>(host);
        // create_pane builds the page's fields from the daemon map and the console config. Before
        // this call the page has no fields.
        pane->create_pane(core, console_conf);
        // Every build marks its own page current, so after several builds only the last page is
        // active.
        host.current = pane.get();
        return pane;
    }

    // The page's drawn rows as text.
    static std::vector<std::string> drawn(BasePreferencePane& pane)
    {
        // Rendering at the full page width lays out the rows. Without it the page's screen holds
        // no text to read.
        pane.render(pane.width(), true);
        std::vector<std::string> rows;
        // Only rows up to the content height are read, so rows hidden by a dependency (such as the
        // outgoing port pair) never appear.
        for (int row = 0; row < pane.get_content_height(); ++row) rows.push_back(row_text(pane.screen(), row));
        return rows;
    }

    static bool shows(BasePreferencePane& pane, std::string_view text)
    {
        // A substring match over every drawn row, so the text may sit anywhere within a row.
        for (const std::string& row : drawn(pane))
            if (row.find(text) != std::string::npos) return true;
        return false;
    }

    static Map collected(const BasePreferencePane& pane)
    {
        Map values;
        // add_config_values adds to the map it is given. Starting from an empty map shows exactly
        // which keys the page sends.
        pane.add_config_values(values);
        return values;
    }

    static void set(BasePreferencePane& pane, std::string_view name, const Value& value)
    {
        BaseField* const field = pane.get_input(name);
        // An ASSERT in a void helper returns only from the helper. The calling test goes on
        // running but is marked failed.
        ASSERT_NE(field, nullptr) << name;
        field->set_value(value);
    }

    test::TempDir dir;
    // A console config in a temporary directory, built from the console defaults, so tests can
    // change it freely.
    Config console_conf{std::string(CONSOLE_CONF_FILENAME), console_conf_defaults(), dir.path(), 2};
    FakeHost host;
};

TEST_F(PreferencePanesTest, PageSitsRightOfTheSidebarWithItsTitle)
{
    auto pane = build<DaemonPane>();
    EXPECT_EQ(pane->name(), " Daemon ");
    EXPECT_EQ(pane->posy(), 1);
    // The page starts one row down and right after the 15-column sidebar.
    EXPECT_EQ(pane->posx(), 15);
    EXPECT_EQ(pane->width(), PREFERENCE_PANES_COLS - 15);
    EXPECT_EQ(pane->height(), PREFERENCE_PANES_ROWS - 3);
    EXPECT_EQ(pane->rows(), PREFERENCE_PANES_ROWS - 3);
    EXPECT_EQ(pane->cols(), PREFERENCE_PANES_COLS - 15);
    // True only while host.current points at this page.
    EXPECT_TRUE(pane->is_active_pane());
    host.current = nullptr;
    EXPECT_FALSE(pane->is_active_pane());
    EXPECT_TRUE(shows(*pane, "Daemon Port: "));
    EXPECT_TRUE(shows(*pane, "58846"));
}

TEST_F(PreferencePanesTest, NetworkPageCollectsPortPairsAndOnlyValidInterfaces)
{
    auto pane = build<NetworkPane>();
    Map values = collected(*pane);
    // The two port spinners are collected as one two-element list under the daemon key. Their own
    // field names are never sent, as the loop below checks.
    EXPECT_EQ(values.at("listen_ports"), Value(List{6881, 6891}));
    EXPECT_EQ(values.at("outgoing_ports"), Value(List{0, 0}));
    EXPECT_EQ(values.at("listen_interface"), Value(""));
    EXPECT_EQ(values.at("outgoing_interface"), Value("lo"));
    EXPECT_EQ(values.at("enc_level"), Value(2));
    EXPECT_EQ(values.at("peer_tos"), Value("0x00"));
    for (const char* field : {"listen_ports_from", "listen_ports_to", "out_ports_from", "out_ports_to"})
        EXPECT_FALSE(values.contains(field)) << field;

    set(*pane, "listen_ports_to", 7000);
    // Changing only the upper spinner changes only the list's second element: 6881 stays, and 6891
    // becomes 7000.
    EXPECT_EQ(collected(*pane).at("listen_ports"), Value(List{6881, 7000}));

    // Each case sets both interface fields to text. sent holds the value expected after trimming,
    // or nullopt when the page must leave the key out entirely.
    struct Case {
        std::string text;
        std::optional<std::string> sent;
    };
    // Surrounding spaces are trimmed, so "   " is sent as an empty string just like "". An
    // out-of-range address, or an adapter name that does not exist, is dropped rather than sent.
    const std::vector<Case> cases = {
        {"  127.0.0.1 ", "127.0.0.1"},
        {"::1", "::1"},
        {"lo", "lo"},
        {"", ""},
        {"   ", ""},
        {"no-such-adapter-0", std::nullopt},
        {"300.1.1.1", std::nullopt},
    };
    for (const Case& c : cases) {
        set(*pane, "outgoing_interface", c.text);
        set(*pane, "listen_interface", c.text);
        values = collected(*pane);
        for (const char* key : {"outgoing_interface", "listen_interface"}) {
            if (c.sent)
                EXPECT_EQ(values.at(key), Value(*c.sent)) << key << " " << c.text;
            else
                EXPECT_FALSE(values.contains(key)) << key << " " << c.text;
        }
    }
}

TEST_F(PreferencePanesTest, RandomPortHidesItsSpinnersAndShowsTheActivePort)
{
    auto pane = build<NetworkPane>();
    // The outgoing pair is hidden: random outgoing ports are on.
    EXPECT_EQ(pane->get_input("out_ports_from")->depend_skip(), true);
    // Until a port is known, the message shows -1.
    EXPECT_TRUE(shows(*pane, "Use Random Ports    Active Port: -1"));
    pane->set_active_port(6883);
    EXPECT_TRUE(shows(*pane, "Use Random Ports    Active Port: 6883"));

    // Content height before random_port is switched on, kept for comparison afterwards.
    const int height = pane->get_content_height();
    EXPECT_TRUE(shows(*pane, "    From: "));
    // Input 1 is the random_port check box on this page; the assert below guards that ordering.
    pane->set_active_input(1);
    ASSERT_EQ(pane->active_field()->name(), "random_port");
    // Space toggles the check box. Any result other than IGNORED means the page took the key.
    EXPECT_NE(pane->handle_read(KEY_SPACE), ReadState::IGNORED);
    // Turning random_port on hides the two listen port spinners, so the content shrinks by their
    // two rows and the "From:" row disappears.
    EXPECT_EQ(pane->get_content_height(), height - 2);
    EXPECT_FALSE(shows(*pane, "    From: "));
    EXPECT_EQ(collected(*pane).at("random_port"), Value(true));
}

TEST_F(PreferencePanesTest, ActivePortKnownBeforeThePageIsBuilt)
{
    // The page is constructed directly instead of through build, so set_active_port runs before
    // create_pane. The early port must still reach the message once the fields exist.
    NetworkPane pane(host);
    pane.set_active_port(6890);
    pane.create_pane(daemon_config(), console_conf);
    EXPECT_TRUE(shows(pane, "Active Port: 6890"));
}

TEST_F(PreferencePanesTest, ProxyPageSendsTheWholeMapAndKnowsI2P)
{
    Map core = daemon_config();
    Map proxy = proxy_settings();
    // A key the page has no field for stays as the daemon has it.
    proxy.set("extra", "kept");
    core.set("proxy", proxy);
    auto pane = build<ProxyPane>(core);

    Map values = collected(*pane);
    // With no edits, the collected proxy map equals the daemon's, including "extra", which has no
    // field.
    EXPECT_EQ(values.at("proxy"), Value(proxy)) << "an unchanged page gives the daemon's map";
    // The type spinner and the text area only feed the proxy map; neither is a setting of its own.
    EXPECT_FALSE(values.contains("proxy_type"));
    EXPECT_FALSE(values.contains("proxy_text_area"));

    set(*pane, "proxy_password", "other");
    Map changed = proxy;
    // Only the edited entry differs in the expected map. Every other entry, extra included, comes
    // from the daemon.
    changed.set("password", "other");
    EXPECT_EQ(collected(*pane).at("proxy"), Value(changed));

    // The password shows one mask character per character.
    EXPECT_TRUE(shows(*pane, "*****"));
    EXPECT_FALSE(shows(*pane, "other"));
    // The type list drawn on the page includes the entry numbered 6.
    EXPECT_TRUE(shows(*pane, "6: I2P"));

    // The type spinner goes up to I2P (6) and no further.
    pane->set_active_input(2);
    // Input 2 is the type spinner. Starting from type 2, six KEY_PPAGE presses would go past 6 if
    // the spinner had no upper limit, so ending at 6 shows the limit.
    ASSERT_EQ(pane->active_field()->name(), "proxy_type");
    for (int i = 0; i < 6; ++i) pane->handle_read(KEY_PPAGE);
    EXPECT_EQ(collected(*pane).at("proxy").as_map().at("type"), Value(6));
}

TEST_F(PreferencePanesTest, CollectsCheckBoxChildrenAndKeepsSettingsOfUnparsedSpinners)
{
    auto queue = build<QueuePane>();
    Map values = collected(*queue);
    // The check box and its child spinner are collected under separate keys: the box's own key and
    // the child's key, stop_seed_ratio.
    EXPECT_EQ(values.at("stop_seed_at_ratio"), Value(true));
    EXPECT_EQ(values.at("stop_seed_ratio"), Value(2.0));
    EXPECT_EQ(values.at("share_ratio_limit"), Value(2.0));

    auto downloads = build<DownloadsPane>();
    values = collected(*downloads);
    // The move_completed box's child text field sends its path under move_completed_path.
    EXPECT_EQ(values.at("move_completed_path"), Value("/srv/done"));
    EXPECT_EQ(values.at("torrentfiles_location"), Value("/srv/torrents"));
    EXPECT_EQ(values.at("download_location"), Value("/srv/down"));

    // A spinner whose text is not a number sends nothing for its key.
    auto bandwidth = build<BandwidthPane>();
    bandwidth->set_active_input(1);
    ASSERT_EQ(bandwidth->active_field()->name(), "max_connections_global");
    // End moves to the end of the text, five backspaces clear "200", and typing "-" leaves text
    // that is not a number.
    bandwidth->handle_read(KEY_END);
    for (int i = 0; i < 5; ++i) bandwidth->handle_read(KEY_BACKSPACE);
    bandwidth->handle_read('-');
    values = collected(*bandwidth);
    // Only the unparsable spinner is left out; the page's other spinner still sends its value.
    EXPECT_FALSE(values.contains("max_connections_global"));
    EXPECT_EQ(values.at("max_download_speed"), Value(-1.0));
}

TEST_F(PreferencePanesTest, RestorePutsEveryFieldBackIncludingCompositeOnes)
{
    const Map core = daemon_config();
    auto network = build<NetworkPane>();
    auto proxy = build<ProxyPane>();
    auto queue = build<QueuePane>();
    auto downloads = build<DownloadsPane>();
    // Snapshots taken right after building, for comparison once restore has run.
    const Map network_before = collected(*network);
    const Map proxy_before = collected(*proxy);
    const Map queue_before = collected(*queue);
    const Map downloads_before = collected(*downloads);

    set(*network, "listen_ports_from", 1000);
    set(*network, "out_ports_to", 2000);
    set(*network, "enc_in_policy", 0);
    set(*network, "dht", true);
    set(*proxy, "proxy_hostname", "example.invalid");
    set(*proxy, "proxy_type", 6);
    set(*queue, "stop_seed_at_ratio", false);
    // The child's value is set through the composite field's get_child, so restore has to put back
    // both the box and its child.
    dynamic_cast<CheckedPlusInput*>(queue->get_input("stop_seed_at_ratio"))->get_child().set_value(9.5);
    dynamic_cast<CheckedPlusInput*>(downloads->get_input("move_completed"))->get_child().set_value("/elsewhere");
    // Checks that each edit changed what the page collects; without this, the restore comparison
    // would pass even if nothing had changed.
    ASSERT_NE(collected(*network), network_before);
    ASSERT_NE(collected(*proxy), proxy_before);
    ASSERT_NE(collected(*queue), queue_before);
    ASSERT_NE(collected(*downloads), downloads_before);

    for (BasePreferencePane* pane :
         std::vector<BasePreferencePane*>{network.get(), proxy.get(), queue.get(), downloads.get()})
        pane->restore(core, console_conf);
    EXPECT_EQ(collected(*network), network_before);
    EXPECT_EQ(collected(*proxy), proxy_before);
    EXPECT_EQ(collected(*queue), queue_before);
    EXPECT_EQ(collected(*downloads), downloads_before);

    // A later configuration (after Apply) is taken over, pairs included.
    Map applied = core;
    applied.set("listen_ports", List{7000, 7010});
    // restore reads the map it is given rather than the one from create_pane, and splits the pair
    // back into the two spinners.
    network->restore(applied, console_conf);
    EXPECT_EQ(collected(*network).at("listen_ports"), Value(List{7000, 7010}));
}

TEST_F(PreferencePanesTest, UpdateValuesSkipsNamesTheMapLacks)
{
    auto queue = build<QueuePane>();
    // Only names present in the map are updated. "unknown" matches no field and is ignored, and
    // share_ratio_limit keeps the daemon's 2.0.
    queue->update_values(Map{{"seed_time_limit", 60}, {"stop_seed_ratio", 3.5}, {"unknown", 1}});
    const Map values = collected(*queue);
    EXPECT_EQ(values.at("seed_time_limit"), Value(60));
    EXPECT_EQ(values.at("stop_seed_ratio"), Value(3.5));
    EXPECT_EQ(values.at("share_ratio_limit"), Value(2.0));

    // An option the row does not have leaves that row alone, not the rest.
    auto network = build<NetworkPane>();
    // 7 is not one of the enc_level row's options, so enc_level stays 2, while dht in the same
    // call still changes.
    network->update_values(Map{{"enc_level", 7}, {"dht", true}});
    EXPECT_EQ(collected(*network).at("enc_level"), Value(2));
    EXPECT_EQ(collected(*network).at("dht"), Value(true));
}

TEST_F(PreferencePanesTest, InterfacePageReadsAndRestoresConsoleSections)
{
    // A setting in the cmdline section is changed in a copy of that section, which is then written
    // back as a whole.
    Map cmdline = console_conf.get("cmdline").as_map();
    cmdline.set("torrents_per_tab_press", 40);
    console_conf.set_item("cmdline", cmdline);
    console_conf.set_item("ring_bell", true);
    auto pane = build<InterfacePane>();
    // section_of maps a setting to its console.conf section. An empty string means the top level.
    EXPECT_EQ(InterfacePane::section_of("ring_bell"), "");
    EXPECT_EQ(InterfacePane::section_of("move_selection"), "torrentview");
    EXPECT_EQ(InterfacePane::section_of("torrents_per_tab_press"), "cmdline");

    const Map before = collected(*pane);
    EXPECT_EQ(before.at("torrents_per_tab_press"), Value(40));
    EXPECT_EQ(before.at("ring_bell"), Value(true));
    EXPECT_EQ(before.at("separate_complete"), Value(true));
    // An empty language value is shown as the system default.
    EXPECT_EQ(before.at("language"), Value(""));
    EXPECT_TRUE(shows(*pane, "System Default"));

    set(*pane, "torrents_per_tab_press", 99);
    set(*pane, "move_selection", false);
    // restore reads the console values from console_conf again, which undoes both edits. The
    // daemon map is passed only because restore takes one.
    pane->restore(daemon_config(), console_conf);
    EXPECT_EQ(collected(*pane), before);
}

TEST_F(PreferencePanesTest, LanguageListOpensOnThePagesOwnStack)
{
    auto pane = build<InterfacePane>();
    // Rendering first lays out the fields, so the page has an active field to move from.
    pane->render(pane->width(), true);
    while (pane->active_field()->name() != "language") pane->handle_read(KEY_DOWN);
    EXPECT_EQ(pane->popup(), nullptr);
    // Enter on the language field opens its list as a popup belonging to the page.
    pane->handle_read(KEY_ENTER2);
    ASSERT_NE(pane->popup(), nullptr);
    // Keys now go to the list; Esc closes it and the page has them again.
    pane->handle_read(KEY_ESC);
    EXPECT_EQ(pane->popup(), nullptr);
    EXPECT_EQ(pane->active_field()->name(), "language");
}

TEST_F(PreferencePanesTest, TextEditorsHaveTheKeyboardOnlyWhileEditing)
{
    auto downloads = build<DownloadsPane>();
    downloads->render(downloads->width(), true);
    // After the first render, the page's first field is active.
    ASSERT_EQ(downloads->active_field()->name(), "download_location");
    // The download folder editor starts inactive: keys move between fields.
    EXPECT_FALSE(downloads->editing_text());
    // Enter switches the active text field into editing.
    downloads->handle_read(KEY_ENTER2);
    EXPECT_TRUE(downloads->editing_text());

    // Input 2 is the move_completed check box with a path child. Moving to it ends the editing.
    downloads->set_active_input(2);
    ASSERT_EQ(downloads->active_field()->name(), "move_completed");
    EXPECT_FALSE(downloads->editing_text());
    // Right moves from the box into its path editor and starts editing, so the 'Q' lands after the
    // stored path, giving /srv/doneQ.
    downloads->handle_read(KEY_RIGHT);
    EXPECT_TRUE(downloads->editing_text());
    downloads->handle_read('Q');
    EXPECT_EQ(collected(*downloads).at("move_completed_path"), Value("/srv/doneQ"));

    auto daemon = build<DaemonPane>();
    daemon->render(daemon->width(), true);
    // After rendering, the daemon page reports no editing.
    EXPECT_FALSE(daemon->editing_text());
}

// --- cache page ---------------------------------------------------------------

class CachePaneTest : public PreferencePanesTest {
protected:
    // The cache page gets a request function instead of a client. Each call records the keys it
    // was asked for and hands back a new pending answer.
    std::unique_ptr<CachePane> build_cache()
    {
        auto pane = std::make_unique<CachePane>(host, [this](const List& keys) {
            asked.push_back(keys);
            // The answers are kept in order, so the test settles answers[i] for request asked[i].
            answers.emplace_back();
            return answers.back();
        });
        pane->create_pane(daemon_config(), console_conf);
        host.current = pane.get();
        return pane;
    }

    std::vector<List> asked;
    std::vector<Pending<Value>> answers;
};

// libtorrent 2.0 has no read cache: the daemon leaves that key out.
Map statistics(int written)
{
    // Statistics as the daemon answers them, without a read cache key. written varies, so a later
    // answer can be told apart from the first one.
    return Map{{"disk.num_blocks_read", 10},   {"disk.num_blocks_written", written},
               {"disk.num_read_ops", 5},       {"disk.num_write_ops", 4},
               {"read_hit_ratio", 0.5},        {"write_hit_ratio", 0.25},
               {"disk.disk_blocks_in_use", 33}};
}

TEST_F(CachePaneTest, BuildsFromTheFirstStatisticsAndLeavesUnreportedKeysOut)
{
    auto pane = build_cache();
    // The page has no fields until the first statistics arrive.
    EXPECT_TRUE(pane->inputs().empty());
    // update(false) stands for a page that is not current, which sends no request.
    pane->update(false);
    EXPECT_TRUE(asked.empty()) << "only the current page polls";

    pane->update(true);
    ASSERT_EQ(asked.size(), 1u);
    // The request asks for exactly the shared disk cache key list, in its order.
    EXPECT_EQ(asked[0], List(ui::DISK_CACHE_KEYS.begin(), ui::DISK_CACHE_KEYS.end()));
    pane->update(true);
    EXPECT_EQ(asked.size(), 1u) << "no second request while one is out";
    EXPECT_TRUE(pane->inputs().empty());

    // Resolving the first answer builds the page and asks the host for a redraw.
    answers[0].resolve(Value(statistics(8)));
    EXPECT_TRUE(pane->built());
    EXPECT_TRUE(host.redrawn);
    EXPECT_TRUE(shows(*pane, "Cache Size (16 KiB blocks): "));
    EXPECT_TRUE(shows(*pane, "Cache Expiry (seconds): "));
    EXPECT_TRUE(shows(*pane, "  Blocks Written: 8"));
    EXPECT_TRUE(shows(*pane, "  Write Cache Hit Ratio: 0.25"));
    EXPECT_TRUE(shows(*pane, "  Cache Size: 33"));
    // A key the answer left out gets no row and no field.
    EXPECT_FALSE(shows(*pane, "Read Cache Size"));
    EXPECT_EQ(pane->get_input("disk.read_cache_blocks"), nullptr);

    // Once the page is built, each update on the current page asks again, and the new answer
    // replaces the drawn statistics.
    pane->update(true);
    ASSERT_EQ(asked.size(), 2u);
    answers[1].resolve(Value(statistics(20)));
    EXPECT_TRUE(shows(*pane, "  Blocks Written: 20"));
    EXPECT_FALSE(shows(*pane, "  Blocks Written: 8"));

    const Map values = collected(*pane);
    EXPECT_EQ(values.at("cache_size"), Value(512));
    EXPECT_EQ(values.at("cache_expiry"), Value(60));
    // Only the two configurable spinners are collected; statistics rows add no keys.
    EXPECT_EQ(values.size(), 2u) << "statistics rows are not settings";
}

TEST_F(CachePaneTest, AFailedRequestIsAskedAgain)
{
    auto pane = build_cache();
    pane->update(true);
    // A rejected request leaves the page unbuilt and no request outstanding, so the next update
    // asks again.
    answers[0].reject(Failure(std::make_exception_ptr(std::runtime_error("not connected"))));
    EXPECT_FALSE(pane->built());
    pane->update(true);
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(CachePaneTest, AnAnswerAfterThePageIsGoneIsDropped)
{
    auto pane = build_cache();
    pane->update(true);
    // The page is destroyed while its request is still out. Resolving afterwards must not touch
    // the page or the host.
    pane.reset();
    answers[0].resolve(Value(statistics(1)));
    EXPECT_FALSE(host.redrawn);
}

}  // namespace
}  // namespace ostrel::console
