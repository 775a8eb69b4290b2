#include "ostrel/ui/gtk3/preferences.hpp"

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/colorbutton.h>
#include <gtkmm/combobox.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/notebook.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/settings.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/spinner.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/viewport.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/gtk3/preferences_settings.hpp"
#include "ostrel/ui/gtk3/tray_password.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

const std::vector<std::string> LOAD_CHAIN = {"core.get_config", "core.get_available_plugins",
                                             "core.get_enabled_plugins", "core.get_listen_port",
                                             "core.get_session_status"};

Map daemon_config()
{
    return Map{{"move_completed", false},
               {"copy_torrent_file", true},
               {"del_copy_torrent_file", false},
               {"pre_allocate_storage", false},
               {"prioritize_first_last_pieces", false},
               {"sequential_download", false},
               {"add_paused", false},
               {"listen_ports", List{6881, 6891}},
               {"random_port", false},
               {"outgoing_ports", List{0, 0}},
               {"random_outgoing_ports", true},
               {"listen_interface", ""},
               {"outgoing_interface", ""},
               {"peer_tos", "0x00"},
               {"dht", true},
               {"upnp", true},
               {"natpmp", true},
               {"utpex", true},
               {"lsd", true},
               {"new_release_check", true},
               {"send_info", false},
               {"geoip_db_location", "/usr/share/GeoIP/GeoIP.dat"},
               {"enc_in_policy", 1},
               {"enc_out_policy", 1},
               {"enc_level", 2},
               {"max_connections_global", 200},
               {"max_download_speed", -1.0},
               {"max_upload_speed", -1.0},
               {"max_upload_slots_global", 4},
               {"max_half_open_connections", 20},
               {"max_connections_per_second", 20},
               {"ignore_limits_on_local_network", true},
               {"rate_limit_ip_overhead", true},
               {"max_connections_per_torrent", -1},
               {"max_upload_slots_per_torrent", -1},
               {"max_download_speed_per_torrent", -1.0},
               {"max_upload_speed_per_torrent", -1.0},
               {"daemon_port", 58846},
               {"allow_remote", false},
               {"max_active_limit", 8},
               {"max_active_seeding", 5},
               {"max_active_downloading", 3},
               {"dont_count_slow_torrents", false},
               {"auto_manage_prefer_seeds", false},
               {"queue_new_to_top", false},
               {"share_ratio_limit", 2.0},
               {"seed_time_ratio_limit", 7.0},
               {"seed_time_limit", 180.0},
               {"stop_seed_at_ratio", true},
               {"stop_seed_ratio", 2.0},
               {"remove_seed_at_ratio", false},
               {"cache_size", 512},
               {"cache_expiry", 60},
               {"proxy", Map{{"type", 0},
                             {"username", ""},
                             {"password", ""},
                             {"hostname", ""},
                             {"port", 8080},
                             {"proxy_hostnames", true},
                             {"proxy_peer_connections", true},
                             {"proxy_tracker_connections", true},
                             {"force_proxy", false},
                             {"anonymous_mode", false}}},
               {"download_location", "/srv/downloads"},
               {"move_completed_path", "/srv/done"},
               {"torrentfiles_location", "/srv/torrents"}};
}

// Whether a label at or under `widget` shows `text`.
bool shows_text(Gtk::Widget& widget, const std::string& text)
{
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget); label && label->get_text() == text) return true;
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (auto* child : container->get_children())
            if (shows_text(*child, text)) return true;
    return false;
}

// The window over a scripted daemon holding `core` as its core.conf.
// Methods named in `held` stay unanswered until the test answers them.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (held.count(call.method)) return std::nullopt;
            if (call.method == "core.get_config") return Value(core);
            if (call.method == "core.get_available_plugins") return Value(List{"Blocklist", "Label"});
            if (call.method == "core.get_enabled_plugins") return Value(List{"Label"});
            if (call.method == "core.get_listen_port") return Value(6885);
            if (call.method == "core.get_session_status")
                return Value(Map{{"disk.num_read_ops", 12}, {"read_hit_ratio", 0.5}});
            if (call.method == "core.get_known_accounts") return Value(List{});
            if (call.method == "core.set_config") {
                if (store_sets)
                    for (const auto& [key, value] : call.args.at(0).as_map()) core.set(key, value);
                return Value();
            }
            if (call.method == "core.get_config_values") return Value(Map{});
            return std::nullopt;
        };
        ui::client().start_standalone(daemon.factory());
        config = gtkui_config();
        for (const char* key : {"standalone", "prefer_dark_theme", "language", "tray_password", "lock_tray",
                                "enable_system_tray", "show_rate_in_title", "pieces_color_missing"})
            config->set_item(key, gtkui_default_prefs().at(key));
        config->set_item("standalone", true);
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = false;
        core_config = std::make_unique<ui::CoreConfig>();
        PathChoosersHandler::create(*core_config);
        prefs = std::make_unique<Preferences>(parts, *core_config);
    }

    void TearDown() override
    {
        drain();
        prefs.reset();
        PathChoosersHandler::destroy_instance();
        core_config.reset();
        ui::client().stop_standalone();
    }

    void drain()
    {
        while (loop.run_ready() > 0) {
        }
    }

    // Opens the window and waits for the load.
    void open(std::optional<std::string> page = std::nullopt)
    {
        prefs->show(std::move(page));
        drain();
        ASSERT_TRUE(prefs->loaded());
        daemon.calls.clear();
    }

    template <typename T>
    T& w(std::string_view id)
    {
        return *builder_widget<T>(prefs->builder(), id);
    }

    void click(std::string_view id) { w<Gtk::Button>(id).clicked(); }

    std::vector<Map> set_config_calls() const
    {
        std::vector<Map> sent;
        for (const auto& call : daemon.calls_to("core.set_config")) sent.push_back(call.args.at(0).as_map());
        return sent;
    }

    // The gtk3ui.conf keys stored from now on, in order, but for the
    // window's size (stored whenever the window manager moves it).
    std::shared_ptr<std::vector<std::string>> record_stores()
    {
        auto stored = std::make_shared<std::vector<std::string>>();
        config->register_change_callback(
            [weak = std::weak_ptr<std::vector<std::string>>(stored)](const std::string& key, const Value&) {
                auto s = weak.lock();
                if (s && !key.starts_with("pref_dialog_")) s->push_back(key);
            });
        return stored;
    }

    std::vector<std::string> methods() const
    {
        std::vector<std::string> names;
        for (const auto& call : daemon.calls) names.push_back(call.method);
        return names;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    test::TempConfigDir config_dir;
    Loop loop{clock};
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    Map core = daemon_config();
    std::set<std::string> held;
    // Whether the daemon keeps what core.set_config sends, as a real one does.
    bool store_sets = false;
    std::shared_ptr<Config> config;
    std::unique_ptr<ui::CoreConfig> core_config;
    // A window of its own: no main window, no plugin manager.
    Parts parts;
    std::unique_ptr<Preferences> prefs;
};

TEST_F(PreferencesTest, LoadShowsTheDaemonsSettings)
{
    core.set("remove_seed_at_ratio", true);
    open();
    EXPECT_TRUE(prefs->is_connected());
    EXPECT_TRUE(prefs->window().get_visible());
    EXPECT_EQ(w<Gtk::SpinButton>("spin_incoming_port").get_value_as_int(), 6881);
    EXPECT_EQ(w<Gtk::SpinButton>("spin_max_half_open_connections").get_value_as_int(), 20);
    EXPECT_EQ(w<Gtk::Label>("active_port_label").get_text(), "6885");
    EXPECT_EQ(w<Gtk::ComboBox>("combo_enclevel").get_active_row_number(), 2);
    EXPECT_EQ(w<Gtk::Entry>("entry_geoip").get_text(), "/usr/share/GeoIP/GeoIP.dat");
    EXPECT_EQ(prefs->download_chooser().get_text(), "/srv/downloads");
    EXPECT_EQ(w<Gtk::Label>("label_cache_read_ops").get_text(), "12");
    EXPECT_EQ(w<Gtk::Label>("label_cache_read_hit_ratio").get_text(), "0.50");
    EXPECT_EQ(w<Gtk::Label>("label_cache_write_ops").get_text(), "0");
    // Random outgoing ports make the range insensitive once loaded.
    EXPECT_FALSE(w<Gtk::Widget>("spin_outgoing_port_min").get_sensitive());
    EXPECT_TRUE(w<Gtk::Widget>("spin_incoming_port").get_sensitive());

    // Pictures of every fixed page, for a look by eye.
    std::filesystem::create_directories("artefacts/preferences");
    // Backwards, so the first picture is not taken before the first drawing.
    const auto rows = prefs->page_rows();
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        const auto& [number, key] = *row;
        if (number >= 10) continue;
        open(key);
        ASSERT_EQ(prefs->notebook().get_current_page(), number);
        const auto area = prefs->window().get_allocation();
        auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, area.get_width(), area.get_height());
        auto cr = Cairo::Context::create(image);
        gtk_widget_draw(GTK_WIDGET(prefs->window().gobj()), cr->cobj());
        image->write_to_png("artefacts/preferences/" + key + ".png");
    }

    // Both ratio radios follow the daemon at every load, also back to pause.
    EXPECT_TRUE(w<Gtk::ToggleButton>("radio_remove_ratio").get_active());
    core.set("remove_seed_at_ratio", false);
    open();
    EXPECT_TRUE(w<Gtk::ToggleButton>("radio_pause_ratio").get_active());
}

TEST_F(PreferencesTest, LoadChainRunsInOrderAndStopsAtAFailure)
{
    held = {"core.get_config"};
    prefs->show();
    drain();
    EXPECT_EQ(methods(), (std::vector<std::string>{"core.get_known_accounts", "core.get_config"}));
    held.clear();
    Pending<Value>(daemon.calls_to("core.get_config").at(0).result).resolve(Value(core));
    drain();
    std::vector<std::string> chain = methods();
    std::erase_if(chain, [](const std::string& m) {
        return std::find(LOAD_CHAIN.begin(), LOAD_CHAIN.end(), m) == LOAD_CHAIN.end();
    });
    EXPECT_EQ(chain, LOAD_CHAIN);
    EXPECT_TRUE(prefs->loaded());

    prefs->hide();
    daemon.calls.clear();
    held = {"core.get_enabled_plugins"};
    prefs->show();
    drain();
    Pending<Value>(daemon.calls_to("core.get_enabled_plugins").at(0).result)
        .reject(Failure(std::runtime_error("plugin manager gone")));
    drain();
    EXPECT_TRUE(daemon.calls_to("core.get_listen_port").empty());
    EXPECT_FALSE(prefs->loaded());
    EXPECT_FALSE(prefs->window().get_visible());
}

struct ApplyCase {
    const char* name;
    std::function<void()> change;
    Map sent;
};

TEST_F(PreferencesTest, ApplySendsOnlyTheChangedKeys)
{
    open();
    click("button_apply");
    drain();
    EXPECT_TRUE(set_config_calls().empty()) << "nothing changed, nothing sent";

    Map proxy = core.at("proxy").as_map();
    proxy.set("type", 3);
    const std::vector<ApplyCase> cases = {
        {"incoming port", [this] { w<Gtk::SpinButton>("spin_incoming_port").set_value(6900); },
         Map{{"listen_ports", List{6900, 6900}}}},
        {"half-open connections", [this] { w<Gtk::SpinButton>("spin_max_half_open_connections").set_value(77); },
         Map{{"max_half_open_connections", 77}}},
        {"highest rate limit", [this] { w<Gtk::SpinButton>("spin_max_download").set_value(2097151); },
         Map{{"max_download_speed", 2097151.0}}},
        {"outgoing range end", [this] { w<Gtk::SpinButton>("spin_outgoing_port_max").set_value(65535); },
         Map{{"outgoing_ports", List{0, 65535}}}},
        {"interface trimmed", [this] { w<Gtk::Entry>("entry_interface").set_text(" 127.0.0.1 "); },
         Map{{"listen_interface", "127.0.0.1"}}},
        {"no interface at all", [this] { w<Gtk::Entry>("entry_outgoing_interface").set_text("no such thing!"); },
         Map{}},
        {"remove at ratio", [this] { w<Gtk::ToggleButton>("radio_remove_ratio").set_active(true); },
         Map{{"remove_seed_at_ratio", true}}},
        {"proxy type", [this] { w<Gtk::ComboBox>("combo_proxy_type").set_active(3); }, Map{{"proxy", proxy}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        c.change();
        click("button_apply");
        drain();
        const auto sent = set_config_calls();
        if (c.sent.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], c.sent);
        }
        // Apply keeps the window open and loads it again.
        EXPECT_TRUE(prefs->visible());
        EXPECT_FALSE(daemon.calls_to("core.get_config").empty());
    }
}

TEST_F(PreferencesTest, DisconnectedBlanksTheDaemonPagesAndStoresOnlyChangedInterfaceKeys)
{
    open();
    prefs->stop();
    drain();
    EXPECT_FALSE(prefs->is_connected());
    EXPECT_FALSE(w<Gtk::Widget>("spin_incoming_port").get_sensitive());
    EXPECT_EQ(w<Gtk::SpinButton>("spin_incoming_port").get_value_as_int(), 0);
    EXPECT_EQ(w<Gtk::Entry>("entry_geoip").get_text(), "");
    EXPECT_FALSE(w<Gtk::Widget>("combo_enclevel").get_sensitive());
    EXPECT_FALSE(w<Gtk::Widget>("spin_outgoing_port_min").get_sensitive())
        << "a dependent of a daemon setting stays blank while disconnected";
    EXPECT_TRUE(w<Gtk::Widget>("chk_show_rate_in_title").get_sensitive());
    // Connecting again reloads the open window from the daemon.
    daemon.calls.clear();
    prefs->start();
    drain();
    EXPECT_TRUE(prefs->is_connected());
    EXPECT_EQ(w<Gtk::SpinButton>("spin_incoming_port").get_value_as_int(), 6881);
    prefs->stop();
    drain();

    const bool before = config->get_item("show_rate_in_title").as_bool();
    w<Gtk::ToggleButton>("chk_show_rate_in_title").set_active(!before);
    const auto stored = record_stores();
    prefs->save(true);
    drain();
    EXPECT_EQ(*stored, std::vector<std::string>{"show_rate_in_title"});
    EXPECT_TRUE(set_config_calls().empty());
    EXPECT_FALSE(prefs->visible());
}

TEST_F(PreferencesTest, TrayPasswordPlaceholderKeepsTheStoredPassword)
{
    const std::string stored = hash_tray_password("old");
    config->set_item("tray_password", stored);
    open();
    ASSERT_FALSE(prefs->tray_password_placeholder().empty());
    EXPECT_EQ(w<Gtk::Entry>("txt_tray_password").get_text(), prefs->tray_password_placeholder());
    click("button_apply");
    drain();
    EXPECT_EQ(config->get_item("tray_password"), Value(stored));

    for (const std::string typed : {"", "new secret"}) {
        SCOPED_TRACE(typed);
        open();
        w<Gtk::Entry>("txt_tray_password").set_text(typed);
        click("button_apply");
        drain();
        const std::string now = config->get_item("tray_password").as_string();
        EXPECT_TRUE(check_tray_password(now, typed));
        EXPECT_FALSE(check_tray_password(now, "old"));
        // Reloading puts the placeholder back, so the next Apply keeps it.
        EXPECT_EQ(w<Gtk::Entry>("txt_tray_password").get_text(), prefs->tray_password_placeholder());
    }
}

TEST_F(PreferencesTest, CancelPutsTheStoredThemeBack)
{
    open();
    auto settings = Gtk::Settings::get_default();
    w<Gtk::ToggleButton>("chk_prefer_dark_theme").set_active(true);
    EXPECT_TRUE(settings->property_gtk_application_prefer_dark_theme().get_value()) << "a click previews the theme";
    click("button_cancel");
    drain();
    EXPECT_FALSE(settings->property_gtk_application_prefer_dark_theme().get_value());
    EXPECT_FALSE(w<Gtk::ToggleButton>("chk_prefer_dark_theme").get_active());
    EXPECT_FALSE(prefs->visible());
    EXPECT_EQ(config->get_item("prefer_dark_theme"), Value(false));
}

TEST_F(PreferencesTest, ApplyWithoutAChosenLanguageStoresNothing)
{
    open();
    w<Gtk::ToggleButton>("checkbutton_language").set_active(false);
    EXPECT_TRUE(w<Gtk::Widget>("combobox_language").get_visible());
    w<Gtk::ComboBox>("combobox_language").unset_active();
    w<Gtk::ToggleButton>("chk_show_rate_in_title").set_active(!config->get_item("show_rate_in_title").as_bool());
    w<Gtk::SpinButton>("spin_incoming_port").set_value(6900);
    const auto stored = record_stores();
    click("button_apply");
    drain();
    EXPECT_TRUE(stored->empty());
    auto dialog = prefs->open_dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->dialog(), nullptr);
    EXPECT_TRUE(shows_text(*dialog->dialog(), "You must choose a language"));
    EXPECT_TRUE(set_config_calls().empty());
    EXPECT_TRUE(config->get_item("language").is_none());
    dialog->respond(RESPONSE_OK);
    drain();
}

// The daemon refuses a save: its error shows over the window, and the
// fields show what the daemon holds, after Apply and after OK alike (OK
// opens the window again). A save it takes shows the saved values.
TEST_F(PreferencesTest, RefusedSaveShowsTheDaemonsErrorAndTheDaemonsValues)
{
    const std::string refusal = "Only an administrator may change download_location: nothing was changed";
    for (const char* button : {"button_apply", "button_ok"}) {
        SCOPED_TRACE(button);
        open();
        held = {"core.set_config"};
        w<Gtk::SpinButton>("spin_max_half_open_connections").set_value(77);
        prefs->download_chooser().set_text("/elsewhere");
        click(button);
        drain();
        const auto sent = daemon.calls_to("core.set_config");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].args.at(0).as_map(),
                  (Map{{"download_location", "/elsewhere"}, {"max_half_open_connections", 77}}));
        Pending<Value>(sent[0].result).reject(Failure(OstrelError(refusal)));
        held.clear();
        drain();

        auto dialog = prefs->open_dialog();
        ASSERT_NE(dialog, nullptr) << "the refusal is not shown";
        ASSERT_NE(dialog->dialog(), nullptr) << "the refusal is not shown";
        EXPECT_TRUE(shows_text(*dialog->dialog(), refusal));
        EXPECT_TRUE(prefs->visible());
        EXPECT_TRUE(prefs->loaded());
        EXPECT_TRUE(prefs->is_connected());
        EXPECT_EQ(w<Gtk::SpinButton>("spin_max_half_open_connections").get_value_as_int(), 20);
        EXPECT_EQ(prefs->download_chooser().get_text(), "/srv/downloads");
        dialog->respond(RESPONSE_OK);
        drain();

        // What the window shows is what the daemon holds: nothing to send.
        daemon.calls.clear();
        click("button_apply");
        drain();
        EXPECT_TRUE(set_config_calls().empty());
    }

    store_sets = true;
    open();
    w<Gtk::SpinButton>("spin_max_half_open_connections").set_value(77);
    click("button_apply");
    drain();
    ASSERT_EQ(set_config_calls().size(), 1u);
    EXPECT_EQ(w<Gtk::SpinButton>("spin_max_half_open_connections").get_value_as_int(), 77);
    EXPECT_TRUE(prefs->open_dialog() == nullptr || prefs->open_dialog()->dialog() == nullptr)
        << "a save the daemon took shows no error";
}

TEST_F(PreferencesTest, WindowIsBuiltAtItsFirstOpeningAndKeptAfter)
{
    // Made at start, the window is not built by what the component does
    // before it is opened: hiding it, the connection coming and going, a
    // plugin page removed.
    prefs->hide();
    drain();
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected);
        if (connected)
            prefs->start();
        else
            prefs->stop();
        drain();
    }
    prefs->remove_page("Alpha");
    EXPECT_FALSE(prefs->built());

    open("network");
    ASSERT_TRUE(prefs->built());
    Gtk::Window* const first = &prefs->window();
    EXPECT_TRUE(first->get_visible());
    EXPECT_EQ(w<Gtk::SpinButton>("spin_incoming_port").get_value_as_int(), 6881);

    // The same window opens again, on the page it was left at, with what the
    // daemon holds by then.
    prefs->hide();
    EXPECT_FALSE(first->get_visible());
    core.set("listen_ports", List{7000, 7010});
    open();
    EXPECT_EQ(&prefs->window(), first);
    EXPECT_TRUE(first->get_visible());
    EXPECT_EQ(prefs->selected_page(), "network");
    EXPECT_EQ(w<Gtk::SpinButton>("spin_incoming_port").get_value_as_int(), 7000);
}

TEST_F(PreferencesTest, ShowOpensTheRequestedPage)
{
    open("network");
    EXPECT_EQ(prefs->selected_page(), "network");
    EXPECT_EQ(prefs->notebook().get_current_page(), 4);
    open("no such page");
    EXPECT_EQ(prefs->selected_page(), "network");
    EXPECT_EQ(prefs->notebook().get_current_page(), 4);
    open("downloads");
    EXPECT_EQ(prefs->notebook().get_current_page(), 1);
}

TEST_F(PreferencesTest, PluginPagesKeepRowsAndNotebookPagesInStep)
{
    Gtk::Label a("page a"), b("page b"), c("page c");
    EXPECT_EQ(prefs->add_page("Alpha", a), "Alpha");
    prefs->add_page("Beta", b);
    prefs->add_page("<Gamma & co>", c);
    prefs->remove_page("Beta");

    const auto rows = prefs->page_rows();
    ASSERT_EQ(rows.size(), 13u);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].first, static_cast<int>(i));
    EXPECT_EQ(rows[10].second, "_separator_");
    EXPECT_EQ(rows[11].second, "Alpha");
    EXPECT_EQ(rows[12].second, "<Gamma & co>");

    open("<Gamma & co>");
    EXPECT_EQ(prefs->notebook().get_current_page(), 12);
    EXPECT_TRUE(c.is_ancestor(*prefs->notebook().get_nth_page(12)));
    open("Alpha");
    EXPECT_TRUE(a.is_ancestor(*prefs->notebook().get_nth_page(prefs->notebook().get_current_page())));

    // The title shows the name as it is, not as markup.
    auto& scrolled = dynamic_cast<Gtk::ScrolledWindow&>(*prefs->notebook().get_nth_page(12));
    auto& viewport = dynamic_cast<Gtk::Viewport&>(*scrolled.get_child());
    auto& box = dynamic_cast<Gtk::Box&>(*viewport.get_child());
    EXPECT_EQ(dynamic_cast<Gtk::Label&>(*box.get_children().at(0)).get_text(), "<Gamma & co>");
    prefs->remove_page("Alpha");
    prefs->remove_page("<Gamma & co>");
}

TEST_F(PreferencesTest, ProxyTypeShowsItsFields)
{
    open();
    const std::vector<std::pair<int, std::set<std::string>>> cases = {
        {0, {}},
        {1,
         {"label_proxy_host", "entry_proxy_host", "label_proxy_port", "spin_proxy_port", "chk_proxy_peer_conn",
          "chk_proxy_tracker_conn"}},
        {4,
         {"label_proxy_host", "entry_proxy_host", "label_proxy_port", "spin_proxy_port", "chk_proxy_peer_conn",
          "chk_proxy_tracker_conn", "chk_proxy_host_resolve"}},
        {3, {prefs::PROXY_FIELDS.begin(), prefs::PROXY_FIELDS.end()}},
    };
    for (const auto& [type, shown] : cases) {
        SCOPED_TRACE(type);
        w<Gtk::ComboBox>("combo_proxy_type").set_active(type);
        for (auto id : prefs::PROXY_FIELDS)
            EXPECT_EQ(w<Gtk::Widget>(id).get_visible(), shown.count(std::string(id)) == 1) << id;
    }
}

TEST_F(PreferencesTest, TrayCheckBoxesCascade)
{
    config->set_item("enable_system_tray", true);
    config->set_item("lock_tray", true);
    open();
    EXPECT_TRUE(w<Gtk::Widget>("txt_tray_password").get_sensitive());
    w<Gtk::ToggleButton>("chk_use_tray").set_active(false);
    for (auto id : {"chk_lock_tray", "txt_tray_password", "password_label", "chk_min_on_close"})
        EXPECT_FALSE(w<Gtk::Widget>(id).get_sensitive()) << id;
    w<Gtk::ToggleButton>("chk_use_tray").set_active(true);
    EXPECT_TRUE(w<Gtk::Widget>("txt_tray_password").get_sensitive());
    w<Gtk::ToggleButton>("chk_lock_tray").set_active(false);
    EXPECT_FALSE(w<Gtk::Widget>("txt_tray_password").get_sensitive());
    EXPECT_TRUE(w<Gtk::Widget>("chk_lock_tray").get_sensitive());
}

TEST_F(PreferencesTest, EncryptionLevelOnlyMattersWhileEncryptionIsPossible)
{
    open();
    struct Case {
        int in, out;
        bool level_sensitive;
    };
    for (const auto& c : {Case{2, 2, false}, Case{2, 1, true}, Case{0, 2, true}}) {
        SCOPED_TRACE(c.in * 10 + c.out);
        w<Gtk::ComboBox>("combo_encin").set_active(c.in);
        w<Gtk::ComboBox>("combo_encout").set_active(c.out);
        EXPECT_EQ(w<Gtk::Widget>("combo_enclevel").get_sensitive(), c.level_sensitive);
    }
}

TEST_F(PreferencesTest, ColoursStoreAtOnceAndRevertOnlyTheButton)
{
    const Value fallback = gtkui_default_prefs().at("pieces_color_missing");
    open();
    auto& button = w<Gtk::ColorButton>("missing_color");
    auto& revert = w<Gtk::Widget>("revert_color_missing");
    EXPECT_FALSE(revert.get_sensitive());

    Gdk::RGBA blue;
    blue.set_rgba_u(0, 0, 65535, 65535);
    button.set_rgba(blue);
    g_signal_emit_by_name(button.gobj(), "color-set");
    const Value stored = List{0, 0, 65535};
    EXPECT_EQ(config->get_item("pieces_color_missing"), stored);
    EXPECT_TRUE(revert.get_sensitive());

    click("revert_color_missing");
    EXPECT_FALSE(revert.get_sensitive());
    EXPECT_EQ(button.get_rgba().get_red_u(), 65535);
    click("button_cancel");
    EXPECT_EQ(config->get_item("pieces_color_missing"), stored) << "a revert alone stores nothing";
    open();
    EXPECT_EQ(button.get_rgba().get_blue_u(), 65535);
    EXPECT_TRUE(revert.get_sensitive());

    // Choosing the default again makes the revert button useless.
    Gdk::RGBA red;
    red.set_rgba_u(65535, 0, 0, 65535);
    button.set_rgba(red);
    g_signal_emit_by_name(button.gobj(), "color-set");
    EXPECT_FALSE(revert.get_sensitive());
    EXPECT_EQ(config->get_item("pieces_color_missing"), fallback);
}

TEST_F(PreferencesTest, PortTestShowsTheAnswer)
{
    held = {"core.test_listen_port"};
    open("network");
    for (const auto& [answer, icon] :
         {std::pair{Value(true), "emblem-ok-symbolic"}, std::pair{Value(false), "dialog-warning-symbolic"}}) {
        SCOPED_TRACE(icon);
        daemon.calls.clear();
        click("button_testport");
        EXPECT_TRUE(w<Gtk::Widget>("port_spinner").get_visible());
        EXPECT_FALSE(w<Gtk::Widget>("port_img").get_visible());
        Pending<Value>(daemon.calls_to("core.test_listen_port").at(0).result).resolve(answer);
        drain();
        EXPECT_FALSE(w<Gtk::Widget>("port_spinner").get_visible());
        EXPECT_TRUE(w<Gtk::Widget>("port_img").get_visible());
        EXPECT_EQ(w<Gtk::Image>("port_img").property_icon_name().get_value(), icon);
    }
}

TEST_F(PreferencesTest, PastedProxyAddressFillsTheFields)
{
    open("proxy");
    w<Gtk::ComboBox>("combo_proxy_type").set_active(3);
    Gtk::Clipboard::get()->set_text("socks5://alice:s3cret@proxy.example.net:1080");
    auto& entry = w<Gtk::Entry>("entry_proxy_host");
    g_signal_emit_by_name(entry.gobj(), "paste-clipboard");
    ASSERT_TRUE(loop.run_until([&] { return !entry.get_text().empty(); }));
    EXPECT_EQ(entry.get_text(), "proxy.example.net");
    EXPECT_EQ(w<Gtk::SpinButton>("spin_proxy_port").get_value_as_int(), 1080);
    EXPECT_EQ(w<Gtk::Entry>("entry_proxy_user").get_text(), "alice");
    EXPECT_EQ(w<Gtk::Entry>("entry_proxy_pass").get_text(), "s3cret");
}

// Every saved key is read by one row, and the ranks give one sending order.
TEST(PreferencesSettings, SavedRowsSendEachKeyOnceInRankOrder)
{
    std::set<std::string_view> keys;
    int rank = 0;
    for (const auto* row : prefs::core_saves()) {
        ASSERT_TRUE(row->save.has_value());
        EXPECT_EQ(row->save->rank, ++rank) << row->widget;
        EXPECT_TRUE(keys.insert(row->key).second) << row->key << " is saved twice";
    }
    EXPECT_EQ(keys.size(), 57u);
    EXPECT_EQ(prefs::core_saves().front()->key, "copy_torrent_file");
    EXPECT_EQ(prefs::core_saves().back()->key, "cache_expiry");

    std::set<std::string_view> interface_keys;
    rank = 0;
    for (const auto* row : prefs::gtkui_saves()) {
        EXPECT_EQ(row->save_rank, ++rank) << row->widget;
        EXPECT_TRUE(interface_keys.insert(row->key).second) << row->key << " is saved twice";
    }
    EXPECT_GE(rank, prefs::COLORS_SAVE_RANK);
}

TEST(PreferencesSettings, CacheTexts)
{
    const Value fraction(0.126), count(42), none;
    EXPECT_EQ(prefs::cache_text(nullptr), "0");
    EXPECT_EQ(prefs::cache_text(&none), "0");
    EXPECT_EQ(prefs::cache_text(&fraction), "0.13");
    EXPECT_EQ(prefs::cache_text(&count), "42");
}

}  // namespace
}  // namespace ostrel::gtkui
