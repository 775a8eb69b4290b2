// The status bar on a real main window, in standalone mode over a scripted
// daemon, on virtual time.
#include "ostrel/ui/gtk3/status_bar.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/queued_torrents.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// Items are found by their tooltips, so these strings must match the bar's tooltips exactly; PORT
// is the port item's tooltip, not its text.
const std::string CONNECTIONS = "Connections (Limit)";
const std::string DOWNLOAD = "Download Speed (Limit)";
const std::string UPLOAD = "Upload Speed (Limit)";
const std::string TRAFFIC = "Protocol Traffic (Down:Up)";
const std::string DHT = "DHT Nodes";
const std::string DISK = "Free Disk Space";
const std::string EXTERNAL_IP = "External IP Address";
const std::string PORT = "No incoming connections, check port forwarding";

// SetUp installs the responder before the client starts, so every daemon call is answered from the
// fixture's data. build is kept separate so a test can set daemon_config, session or the stored
// config before the items exist. TearDown drains first, so pending tasks run while all the parts
// still exist, then destroys the parts in reverse order.
class StatusBarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) { return respond(call); };
        ui::client().start_standalone(daemon.factory());
        main_window.make(parts);
    }

    void TearDown() override
    {
        drain();
        statusbar.reset();
        queued.reset();
        main_window.reset();
        ui::client().stop_standalone();
    }

    void build()
    {
        statusbar.make(parts, core_config);
        main_window->show();
        drain();
    }

    // Answers only the keys asked for that the fixture holds; a missing key is left out of the
    // answer. For example, asking for ["dht", "x"] with the default config gives {"dht": false}.
    // get_free_space without an argument is the download folder and answers free_space; with a
    // folder it looks in free_space_at. Any other method gets an empty Value.
    std::optional<Value> respond(const test::ScriptedDaemon::Call& call)
    {
        const auto& m = call.method;
        if (m == "core.get_config_values") {
            Map answer;
            for (const auto& key : call.args.at(0).as_list())
                if (const Value* v = daemon_config.find(key)) answer.set(key, *v);
            return Value(answer);
        }
        if (m == "core.get_session_status") {
            Map answer;
            for (const auto& key : call.args.at(0).as_list())
                if (const Value* v = session.find(key)) answer.set(key, *v);
            return Value(answer);
        }
        if (m == "core.get_free_space") {
            if (call.args.empty()) return free_space;
            // A folder the daemon does not have answers -1.
            const auto it = free_space_at.find(call.args.at(0).as_string());
            return it == free_space_at.end() ? Value(-1) : it->second;
        }
        if (m == "core.get_external_ip") return external_ip;
        return Value();
    }

    // Running tasks can queue more tasks, so this repeats until a pass runs none; it never moves
    // the clock, so timers stay pending.
    void drain()
    {
        while (loop.run_ready() > 0) {
        }
    }

    // Goes through the component registry by name; the returned future must be ready after
    // draining, so starting needs no virtual time to pass.
    void start()
    {
        const auto started = component_registry().start(std::string("StatusBar"));
        drain();
        ASSERT_TRUE(started.is_ready());
    }

    void stop()
    {
        const auto stopped = component_registry().stop(std::string("StatusBar"));
        drain();
        ASSERT_TRUE(stopped.is_ready());
    }

    // Triggers one status round directly instead of waiting for the periodic timer.
    void request()
    {
        const auto done = statusbar->send_status_request();
        drain();
        ASSERT_TRUE(done.is_ready());
    }

    // The item with that tooltip, nullptr when it is not in the bar.
    std::shared_ptr<StatusBarItem> item(const std::string& tooltip)
    {
        for (const auto& i : statusbar->items())
            if (i->get_tooltip() == tooltip) return i;
        return nullptr;
    }

    std::string markup(const std::string& tooltip)
    {
        auto found = item(tooltip);
        return found ? found->get_markup() : "<no item " + tooltip + ">";
    }

    std::vector<std::string> tooltips()
    {
        std::vector<std::string> out;
        for (const auto& i : statusbar->items()) out.push_back(i->get_tooltip());
        return out;
    }

    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const auto& i : statusbar->items()) out.push_back(i->get_text());
        return out;
    }

    // A left click on the item, as the toolkit delivers it.
    static void click(StatusBarItem& target)
    {
        GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
        if (auto window = target.get_eventbox().get_window())
            event->button.window = GDK_WINDOW(g_object_ref(window->gobj()));
        event->button.button = 1;
        event->button.time = GDK_CURRENT_TIME;
        gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_event(GTK_WIDGET(target.get_eventbox().gobj()), event);
        gdk_event_free(event);
    }

    // The config keys of the core.set_config calls made.
    std::vector<Map> config_sets()
    {
        // One map per call, in call order; an empty vector means no change was sent.
        std::vector<Map> out;
        for (const auto& call : daemon.calls_to("core.set_config")) out.push_back(call.args.at(0).as_map());
        return out;
    }

    // The keys of the latest session-status request, or none if there was no request yet.
    List requested_keys()
    {
        const auto calls = daemon.calls_to("core.get_session_status");
        return calls.empty() ? List{} : calls.back().args.at(0).as_list();
    }

    static bool has(const List& keys, const std::string& key)
    {
        return std::find(keys.begin(), keys.end(), Value(key)) != keys.end();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    test::TempConfigDir config;
    Loop loop{clock};
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    ui::CoreConfig core_config;
    // Starts with every limit at -1 (shown as no limit) and DHT off, so a plain start shows no DHT
    // item.
    Map daemon_config{
        {"max_connections_global", -1}, {"max_download_speed", -1.0}, {"max_upload_speed", -1.0}, {"dht", false}};
    Map session;
    Value free_space = Value(0);
    // The free space of folders asked for by name.
    std::map<std::string, Value> free_space_at;
    // An empty address is shown as n/a, as the first test checks.
    Value external_ip = Value("");
    Parts parts;
    OwnedPart<MainWindow> main_window{parts.main_window};
    OwnedPart<QueuedTorrents> queued{parts.queued_torrents};
    OwnedPart<StatusBar> statusbar{parts.statusbar};
};

// Before start, only the offline item is shown. start swaps it for seven items in a fixed order,
// with no DHT item because DHT is off, and fetches the config values once. stop brings the offline
// item back, and a second start gives seven items again, not fourteen.
TEST_F(StatusBarTest, ConnectedItemsReplaceNotConnectedAndComeBackAfterStop)
{
    build();
    ASSERT_EQ(texts(), std::vector<std::string>{"Not Connected"});
    const auto not_connected = statusbar->items().front();
    ASSERT_NE(not_connected->image(), nullptr);
    EXPECT_EQ(not_connected->image()->get_icon_name(), "network-offline-symbolic");

    start();
    EXPECT_EQ(tooltips(), (std::vector<std::string>{CONNECTIONS, DOWNLOAD, UPLOAD, TRAFFIC, DISK, EXTERNAL_IP, PORT}));
    EXPECT_EQ(markup(EXTERNAL_IP), "<b>IP</b> <small>n/a</small>");
    EXPECT_EQ(markup(PORT), "<b><small>Port Issue</small></b>");
    EXPECT_EQ(item(EXTERNAL_IP)->image(), nullptr);
    EXPECT_EQ(item(PORT)->image()->get_icon_name(), "network-error-symbolic");
    EXPECT_EQ(daemon.calls_to("core.get_config_values").size(), 1u);

    stop();
    EXPECT_EQ(texts(), std::vector<std::string>{"Not Connected"});
    start();
    EXPECT_EQ(tooltips().size(), 7u);
}

TEST_F(StatusBarTest, BarFollowsShowStatusbar)
{
    (*gtkui_config())["show_statusbar"] = false;
    build();
    auto& holder = *builder_widget<Gtk::Widget>(main_window->get_builder(), "statusbar");
    EXPECT_FALSE(holder.get_visible());
    statusbar->visible(true);
    EXPECT_TRUE(holder.get_visible());
    EXPECT_TRUE(gtkui_config()->get_item("show_statusbar").as_bool());
    // The items live in the bar's frame, in place of the message area.
    EXPECT_TRUE(statusbar->bar().is_ancestor(holder));
}

// limits are sent as config-change events; status, free_space and external_ip answer the next
// request; expected is the markup of the item with that tooltip.
struct LabelCase {
    const char* name;
    Map limits;
    Map status;
    Value free_space;
    Value external_ip;
    std::string tooltip;
    std::string expected;
};

TEST_F(StatusBarTest, LabelsShowRatesLimitsAndDaemonTexts)
{
    const double rate = 12345;
    // Formatted with the same arguments the bar is expected to use, so the cases do not depend on
    // how fspeed spells units.
    const std::string rate_text = fspeed(rate, 0, true);
    // A limit of 0 shows like no limit. 12.7 is shown as 12. Protocol traffic is total minus
    // payload, in whole K/s rounded down: (10240-2048)/1024 = 8 and (3000-1000)/1024 = 1.95, shown
    // as 1. A free space of -1 shows Error, and the address is escaped before it is shown.
    const std::vector<LabelCase> cases = {
        {"download without limit",
         {{"max_download_speed", -1.0}},
         {{"payload_download_rate", rate}},
         0,
         "",
         DOWNLOAD,
         rate_text},
        {"download limit 0",
         {{"max_download_speed", 0.0}},
         {{"payload_download_rate", rate}},
         0,
         "",
         DOWNLOAD,
         rate_text},
        {"download limit 50",
         {{"max_download_speed", 50.0}},
         {{"payload_download_rate", rate}},
         0,
         "",
         DOWNLOAD,
         rate_text + " <small>(50 K/s)</small>"},
        {"upload limit 12.7",
         {{"max_upload_speed", 12.7}},
         {{"payload_upload_rate", rate}},
         0,
         "",
         UPLOAD,
         rate_text + " <small>(12 K/s)</small>"},
        {"connections without limit",
         {{"max_connections_global", -1}},
         {{"peer.num_peers_connected", 7}},
         0,
         "",
         CONNECTIONS,
         "7"},
        {"connections limit 200",
         {{"max_connections_global", 200}},
         {{"peer.num_peers_connected", 7}},
         0,
         "",
         CONNECTIONS,
         "7 <small>(200)</small>"},
        {"protocol traffic rounds down",
         {},
         {{"download_rate", 10240},
          {"payload_download_rate", 2048},
          {"upload_rate", 3000},
          {"payload_upload_rate", 1000}},
         0,
         "",
         TRAFFIC,
         "<small>8:1 K/s</small>"},
        {"free space",
         {},
         {},
         Value(std::int64_t(5) << 30),
         "",
         DISK,
         "<small>" + fsize(double(std::int64_t(5) << 30), 1, true) + "</small>"},
        {"free space error", {}, {}, -1, "", DISK, "<span foreground=\"red\">Error</span>"},
        {"external address", {}, {}, 0, "203.0.113.9", EXTERNAL_IP, "<b>IP</b> <small>203.0.113.9</small>"},
        {"external address none", {}, {}, 0, Value(), EXTERNAL_IP, "<b>IP</b> <small>n/a</small>"},
        {"external address with markup", {}, {}, 0, "<b>&x", EXTERNAL_IP, "<b>IP</b> <small>&lt;b&gt;&amp;x</small>"},
    };
    build();
    start();
    for (const auto& c : cases) {
        for (const auto& [key, value] : c.limits) daemon.emit("ConfigValueChangedEvent", List{key, value});
        session = c.status;
        free_space = c.free_space;
        external_ip = c.external_ip;
        request();
        EXPECT_EQ(markup(c.tooltip), c.expected) << c.name;
        // Each limit goes back to unlimited, keeping its type (int for connections, float for
        // rates), so the next case starts as the daemon config does.
        for (const auto& [key, value] : c.limits)
            daemon.emit("ConfigValueChangedEvent",
                        List{key, key.as_string() == "max_connections_global" ? Value(-1) : Value(-1.0)});
    }
}

// Parents come nearest first and exclude the folder itself. A trailing separator is ignored. Both
// separators and drive roots are handled. A root, a relative name or an empty string has no
// parents.
TEST(ParentFolders, NearestFirstUpToTheRoot)
{
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"/home/ann/Downloads", {"/home/ann", "/home", "/"}},
        {"/home/ann/Downloads/", {"/home/ann", "/home", "/"}},
        {"/srv", {"/"}},
        {"/", {}},
        {"C:\\Users\\ann\\Downloads", {"C:\\Users\\ann", "C:\\Users", "C:\\"}},
        {"D:/data", {"D:/"}},
        {"C:\\", {}},
        {"Downloads", {}},
        {"", {}},
    };
    for (const auto& [folder, parents] : cases) EXPECT_EQ(parent_folders(folder), parents) << folder;
}

// A fresh account's download folder does not exist until the first
// download: the bar shows the space of the folder that will hold it.
TEST_F(StatusBarTest, FreeSpaceOfAMissingDownloadFolderIsItsNearestExistingParents)
{
    const double gib = double(std::int64_t(1) << 30);
    const auto shown = [](double bytes) { return "<small>" + fsize(bytes, 1, true) + "</small>"; };
    const std::string error = "<span foreground=\"red\">Error</span>";
    struct Case {
        const char* name;
        std::string download_location;
        Value answer;  // the daemon's for the download folder
        std::map<std::string, Value> existing;
        std::string expected;
        std::vector<std::string> asked;  // folders asked for by name
    };
    // The parents are asked one by one, from nearest, until one answers something other than -1; 0
    // counts as existing. If none answers, the bar shows Error. A relative folder has no parents,
    // so nothing is asked and Error is shown even though "/" would answer.
    const std::vector<Case> cases = {
        {"the folder exists", "/home/ann/Downloads", 5 * gib, {{"/home/ann", 7 * gib}}, shown(5 * gib), {}},
        {"its parent exists",
         "/home/ann/Downloads",
         -1,
         {{"/home/ann", 7 * gib}, {"/home", 9 * gib}},
         shown(7 * gib),
         {"/home/ann"}},
        {"two levels missing",
         "/home/ann/Downloads/new",
         -1,
         {{"/home/ann", 7 * gib}},
         shown(7 * gib),
         {"/home/ann/Downloads", "/home/ann"}},
        {"an empty disk counts", "/mnt/full/Downloads", -1, {{"/mnt/full", 0}}, shown(0), {"/mnt/full"}},
        {"another system's form",
         "C:\\Users\\ann\\Downloads",
         -1,
         {{"C:\\Users\\ann", gib}},
         shown(gib),
         {"C:\\Users\\ann"}},
        {"nothing exists", "/gone/away", -1, {}, error, {"/gone", "/"}},
        {"a relative folder", "Downloads", -1, {{"/", gib}}, error, {}},
    };
    build();
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.emit("ConfigValueChangedEvent", List{"download_location", c.download_location});
        free_space = c.answer;
        free_space_at = c.existing;
        // Counted first, so only this round's calls are compared; calls without an argument are
        // the download-folder query and are skipped.
        const std::size_t before = daemon.calls_to("core.get_free_space").size();
        request();
        EXPECT_EQ(markup(DISK), c.expected);
        std::vector<std::string> asked;
        const auto calls = daemon.calls_to("core.get_free_space");
        for (std::size_t i = before; i < calls.size(); ++i)
            if (!calls[i].args.empty()) asked.push_back(calls[i].args.at(0).as_string());
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(StatusBarTest, ConnectionIconFollowsTheCount)
{
    build();
    start();
    // Any connected peer shows the transmit-receive icon, and none shows the idle icon.
    for (const auto& [count, icon] : std::vector<std::pair<int, std::string>>{{3, "network-transmit-receive-symbolic"},
                                                                              {0, "network-idle-symbolic"}}) {
        session = Map{{"peer.num_peers_connected", count}};
        request();
        EXPECT_EQ(item(CONNECTIONS)->image()->get_icon_name(), icon) << count;
    }
}

TEST_F(StatusBarTest, LimitsComeFromTheDaemonAtStart)
{
    // Set before build, so the limits reach the bar only through the config values fetched at
    // start, without any change event.
    daemon_config = Map{{"max_connections_global", 300}, {"max_download_speed", 80.0}, {"max_upload_speed", 5.0}};
    session = Map{{"peer.num_peers_connected", 2}};
    build();
    start();
    request();
    EXPECT_EQ(markup(CONNECTIONS), "2 <small>(300)</small>");
    EXPECT_NE(markup(DOWNLOAD).find("<small>(80 K/s)</small>"), std::string::npos);
    EXPECT_NE(markup(UPLOAD).find("<small>(5 K/s)</small>"), std::string::npos);
}

// The menu items of the limit menu, by label.
Gtk::MenuItem& menu_item(Gtk::Menu& menu, const std::string& label)
{
    // Throws rather than returning null, so a missing label fails the test, and EXPECT_NO_THROW
    // can check that an entry exists.
    for (auto* child : menu.get_children())
        if (auto* entry = dynamic_cast<Gtk::MenuItem*>(child); entry && entry->get_label() == label) return *entry;
    throw std::runtime_error("no menu item " + label);
}

struct MenuCase {
    const char* name;
    std::string tooltip;
    std::string key;
    Value current;
    std::string choice;  // a label; "Other..." answers the dialog with `typed`
    std::optional<double> typed;
    std::vector<Map> expected;
};

TEST_F(StatusBarTest, LimitMenusSendOnlyRealChanges)
{
    // Choosing the value already in force sends nothing. A current rate that is not a preset still
    // appears as an entry. Typing 0 in the dialog means unlimited and sends -1.0. Typing the
    // current value, or cancelling, sends nothing.
    const std::vector<MenuCase> cases = {
        {"active preset", CONNECTIONS, "max_connections_global", 200, "200", {}, {}},
        {"other preset", CONNECTIONS, "max_connections_global", 200, "100", {}, {{{"max_connections_global", 100}}}},
        {"unlimited", CONNECTIONS, "max_connections_global", 200, "∞", {}, {{{"max_connections_global", -1}}}},
        {"unlimited already", CONNECTIONS, "max_connections_global", -1, "∞", {}, {}},
        {"rate preset", DOWNLOAD, "max_download_speed", -1.0, "30.0 K/s", {}, {{{"max_download_speed", 30.0}}}},
        {"current rate not in list", UPLOAD, "max_upload_speed", 42.0, "42.0 K/s", {}, {}},
        {"other number", DOWNLOAD, "max_download_speed", -1.0, "Other...", 64.0, {{{"max_download_speed", 64.0}}}},
        {"other zero", UPLOAD, "max_upload_speed", 50.0, "Other...", 0.0, {{{"max_upload_speed", -1.0}}}},
        {"other same", CONNECTIONS, "max_connections_global", 50, "Other...", 50.0, {}},
        {"other cancelled", CONNECTIONS, "max_connections_global", 50, "Other...", std::nullopt, {}},
    };
    build();
    start();
    for (const auto& c : cases) {
        // Cleared, so config_sets sees only this case's calls.
        daemon.calls.clear();
        daemon.emit("ConfigValueChangedEvent", List{c.key, c.current});
        click(*item(c.tooltip));
        ASSERT_NE(statusbar->limit_menu(), nullptr) << c.name;
        menu_item(*statusbar->limit_menu(), c.choice).activate();
        drain();
        if (c.choice == "Other...") {
            auto dialog = statusbar->number_dialog();
            ASSERT_NE(dialog, nullptr) << c.name;
            // The dialog opens at the current limit.
            EXPECT_EQ(dialog->spinbutton().get_value(), c.current.as_float()) << c.name;
            if (c.typed) {
                dialog->spinbutton().set_value(*c.typed);
                dialog->respond(RESPONSE_OK);
            } else {
                dialog->respond(RESPONSE_CANCEL);
            }
            drain();
        }
        EXPECT_EQ(config_sets(), c.expected) << c.name;
    }
}

TEST_F(StatusBarTest, ConnectionMenuHasNoUnitAndRateMenusDo)
{
    build();
    start();
    click(*item(CONNECTIONS));
    // Connection entries are bare counts, while rate entries carry a unit.
    EXPECT_NO_THROW(menu_item(*statusbar->limit_menu(), "50"));
    click(*item(DOWNLOAD));
    EXPECT_NO_THROW(menu_item(*statusbar->limit_menu(), "5.0 K/s"));
}

TEST_F(StatusBarTest, DhtItemFollowsTheDhtSwitch)
{
    session = Map{{"dht.dht_nodes", 77}};
    build();
    start();
    EXPECT_EQ(item(DHT), nullptr);
    EXPECT_FALSE(has(requested_keys(), "dht.dht_nodes"));

    daemon.calls.clear();
    // Turning DHT on adds the item before the port item and asks for the node count at once;
    // sending on again adds no second item.
    daemon.emit("ConfigValueChangedEvent", List{"dht", true});
    drain();
    // Packed at the start after the items there already, and asked at once.
    EXPECT_EQ(tooltips(),
              (std::vector<std::string>{CONNECTIONS, DOWNLOAD, UPLOAD, TRAFFIC, DISK, EXTERNAL_IP, DHT, PORT}));
    ASSERT_EQ(daemon.calls_to("core.get_session_status").size(), 1u);
    EXPECT_TRUE(has(requested_keys(), "dht.dht_nodes"));
    EXPECT_EQ(markup(DHT), "<small>77</small>");

    daemon.emit("ConfigValueChangedEvent", List{"dht", true});
    drain();
    EXPECT_EQ(tooltips().size(), 8u);

    // Turning DHT off removes the item without draining, and the next request no longer asks for
    // the node count.
    daemon.emit("ConfigValueChangedEvent", List{"dht", false});
    EXPECT_EQ(item(DHT), nullptr);
    request();
    EXPECT_FALSE(has(requested_keys(), "dht.dht_nodes"));
}

TEST_F(StatusBarTest, DhtOnAtStartShowsTheItem)
{
    daemon_config.set("dht", true);
    build();
    start();
    EXPECT_NE(item(DHT), nullptr);
}

TEST_F(StatusBarTest, PortItemGoesForGoodOnceIncomingConnectionsAreSeen)
{
    build();
    start();
    session = Map{{"net.has_incoming_connections", false}};
    request();
    EXPECT_NE(item(PORT), nullptr);
    EXPECT_TRUE(has(requested_keys(), "net.has_incoming_connections"));

    // Once incoming connections are seen, the port item goes and the key is no longer asked, even
    // if a later answer is false; only a new connection restores both.
    session = Map{{"net.has_incoming_connections", true}};
    request();
    EXPECT_EQ(item(PORT), nullptr);
    session = Map{{"net.has_incoming_connections", false}};
    request();
    EXPECT_EQ(item(PORT), nullptr);
    EXPECT_FALSE(has(requested_keys(), "net.has_incoming_connections"));

    // A new connection asks again.
    stop();
    start();
    EXPECT_NE(item(PORT), nullptr);
    request();
    EXPECT_TRUE(has(requested_keys(), "net.has_incoming_connections"));
}

TEST_F(StatusBarTest, UpdatesEveryThreeSecondsUnlessPaused)
{
    build();
    start();
    const auto requests = [&] { return daemon.calls_to("core.get_session_status").size(); };
    const auto before = requests();
    // One request every 3 s. While the main window is hidden, 9 s pass with no request; once it is
    // shown again, requests resume.
    loop.advance(Duration(3));
    drain();
    EXPECT_EQ(requests(), before + 1);

    main_window->hide();
    drain();
    loop.advance(Duration(9));
    drain();
    EXPECT_EQ(requests(), before + 1);

    main_window->show();
    drain();
    loop.advance(Duration(3));
    drain();
    EXPECT_GT(requests(), before + 1);
}

TEST_F(StatusBarTest, WarningsShowEachTextOnceForThreeSeconds)
{
    build();
    int clicks = 0;
    statusbar->display_warning("Disk full", [&](const GdkEventButton*) { ++clicks; });
    // A text that is already shown is not added again, so the second "Disk full", which has no
    // callback, changes nothing.
    statusbar->display_warning("Disk full");
    statusbar->display_warning("Tracker down");
    // Packed at the end: the newest stands furthest from the end.
    EXPECT_EQ(texts(), (std::vector<std::string>{"Not Connected", "Tracker down", "Disk full"}));
    EXPECT_EQ(statusbar->items()[2]->image()->get_icon_name(), "dialog-warning-symbolic");
    click(*statusbar->items()[2]);
    EXPECT_EQ(clicks, 1);

    // At 2.9 s the warnings remain, and at 3.0 s both are gone.
    loop.advance(Duration(2.9));
    drain();
    EXPECT_EQ(texts().size(), 3u);
    loop.advance(Duration(0.1));
    drain();
    EXPECT_EQ(texts(), std::vector<std::string>{"Not Connected"});
    // Forgotten with its item: the same text shows again.
    statusbar->display_warning("Disk full");
    EXPECT_EQ(texts().size(), 2u);
}

TEST_F(StatusBarTest, TimedItemClicksWhileShownAndLeavesOnTime)
{
    build();
    int clicks = 0;
    // The last argument is the lifetime in seconds; the item still takes clicks at 2.5 s and is
    // gone at 3 s.
    auto timed = statusbar->add_timeout_item(StatusBarItem::Options()
                                                 .set_icon("dialog-information")
                                                 .set_text("Saved")
                                                 .set_callback([&](const GdkEventButton*) { ++clicks; }),
                                             3);
    loop.advance(Duration(2.5));
    drain();
    ASSERT_EQ(texts(), (std::vector<std::string>{"Not Connected", "Saved"}));
    click(*timed);
    EXPECT_EQ(clicks, 1);
    loop.advance(Duration(0.5));
    drain();
    EXPECT_EQ(texts(), std::vector<std::string>{"Not Connected"});
}

TEST_F(StatusBarTest, ItemsOfOthersArePackedAndRemoved)
{
    build();
    // add_item packs at the end by default and at the start when passed true.
    auto first = statusbar->add_item(StatusBarItem::Options().set_text("end"));
    auto second = statusbar->add_item(StatusBarItem::Options().set_text("start"), true);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Not Connected", "start", "end"}));
    // Starts at -1, so a query that writes nothing cannot pass by chance.
    int pack_type = -1;
    gtk_box_query_child_packing(statusbar->bar().gobj(), GTK_WIDGET(second->get_eventbox().gobj()), nullptr, nullptr,
                                nullptr, reinterpret_cast<GtkPackType*>(&pack_type));
    EXPECT_EQ(pack_type, GTK_PACK_START);
    statusbar->remove_item(first);
    // Removing an item that is absent, or nullptr, is ignored.
    statusbar->remove_item(first);  // not in the bar: ignored
    statusbar->remove_item(nullptr);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Not Connected", "start"}));
    // Clears every item, including the offline one.
    statusbar->clear_statusbar();
    EXPECT_TRUE(texts().empty());
}

TEST(StatusBarItemTest, TextAndImageFollowTheSetters)
{
    StatusBarItem without_image(StatusBarItem::Options().set_text("plain"));
    EXPECT_EQ(without_image.image(), nullptr);
    without_image.set_image_from_icon("network-idle-symbolic");
    ASSERT_NE(without_image.image(), nullptr);
    EXPECT_EQ(without_image.image()->get_icon_name(), "network-idle-symbolic");

    StatusBarItem item(
        StatusBarItem::Options().set_icon("dialog-warning-symbolic").set_text("<b>x</b>").set_markup(true));
    EXPECT_EQ(item.get_text(), "x");
    EXPECT_TRUE(item.label().get_visible());
    item.set_text("");
    EXPECT_FALSE(item.label().get_visible());
    item.set_text("a < b");
    EXPECT_TRUE(item.label().get_visible());
    EXPECT_EQ(item.get_text(), "a < b");
    item.set_markup("<small>5</small>");
    EXPECT_EQ(item.get_text(), "5");
    EXPECT_EQ(item.get_markup(), "<small>5</small>");
}

// Each text set anew has the label laid out again, and the window with it,
// at every 3 s update.
TEST(StatusBarItemTest, TheTextTheLabelShowsIsNotSetAgain)
{
    StatusBarItem item(StatusBarItem::Options().set_text("x"));
    struct Case {
        std::string text;
        bool markup;
        bool set;
    };
    // set is whether the label got a new layout. Markup is compared as markup, so "<b>5</b>" after
    // "<small>5</small>" is set although both read 5; the plain "5" that follows is not set.
    const Case cases[] = {
        {"<small>5</small>", true, true},
        {"<small>5</small>", true, false},
        {"<b>5</b>", true, true},
        // The plain text is the same.
        {"5", false, false},
        {"5", true, false},
        {"<i>6</i>", true, true},
        {"7", false, true},
        {"7", false, false},
    };
    for (const auto& c : cases) {
        // Held, so a new layout cannot take its address.
        const Glib::RefPtr<Pango::Layout> before = item.label().get_layout();
        if (c.markup)
            item.set_markup(c.text);
        else
            item.set_text(c.text);
        EXPECT_EQ(item.label().get_layout() != before, c.set) << c.text;
    }
}

// Setting an icon lays the window out again even when it is the one shown,
// and the connections item names its icon at every update.
TEST(StatusBarItemTest, TheIconTheImageShowsIsNotSetAgain)
{
    StatusBarItem item(StatusBarItem::Options().set_text("x"));
    // A notify signal on the image shows that a property was set; the same name again causes none.
    item.set_image_from_icon("network-idle-symbolic");
    int notified = 0;
    const gulong handler =
        g_signal_connect_swapped(item.image()->gobj(), "notify", G_CALLBACK(+[](int* count) { ++*count; }), &notified);
    struct Case {
        std::string icon;
        bool set;
    };
    const Case cases[] = {
        {"network-idle-symbolic", false},
        {"network-transmit-receive-symbolic", true},
        {"network-transmit-receive-symbolic", false},
        {"network-idle-symbolic", true},
    };
    for (const auto& c : cases) {
        notified = 0;
        item.set_image_from_icon(c.icon);
        EXPECT_EQ(notified > 0, c.set) << c.icon;
        EXPECT_EQ(item.image()->get_icon_name(), c.icon);
    }
    // The same name over another kind of image is set.
    item.set_image_from_stock("gtk-ok");
    notified = 0;
    item.set_image_from_icon("network-idle-symbolic");
    EXPECT_GT(notified, 0);
    EXPECT_EQ(item.image()->get_icon_name(), "network-idle-symbolic");
    g_signal_handler_disconnect(item.image()->gobj(), handler);
}

// The queue is made and filled before build, so the bar shows the count from the start. Adding
// a.torrent again with b.torrent gives two, not three, and add_all empties the queue and removes
// the item.
TEST_F(StatusBarTest, QueuedTorrentsShowTheirCount)
{
    queued.make(parts, [](const std::vector<std::string>&) {});
    queued->add_to_queue({"/srv/a.torrent"});
    build();
    const auto queued_texts = [&] {
        std::vector<std::string> out;
        for (const auto& t : texts())
            if (t.find("Queued") != std::string::npos) out.push_back(t);
        return out;
    };
    EXPECT_EQ(queued_texts(), std::vector<std::string>{"1 Torrent Queued"});
    queued->add_to_queue({"/srv/a.torrent", "/srv/b.torrent"});
    EXPECT_EQ(queued_texts(), std::vector<std::string>{"2 Torrents Queued"});
    for (const auto& i : statusbar->items()) {
        if (i->get_text() == "2 Torrents Queued") {
            EXPECT_EQ(i->image()->get_icon_name(), "view-sort-descending");
        }
    }
    queued->add_all();
    EXPECT_TRUE(queued_texts().empty());
}

}  // namespace
}  // namespace ostrel::gtkui
