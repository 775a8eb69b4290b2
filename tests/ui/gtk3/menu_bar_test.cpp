/*
 * Drives the menu bar, its toolbar buttons and the dialogs they open, then checks the daemon calls
 * each action sends. A test sets selection->ids, and where needed config_values, torrent_statuses,
 * known_accounts or refuse_options, before it activates a widget. It then compares sent() or
 * daemon.calls_to with the expected method and arguments. Each sent() check sees only the calls
 * made since the one before it. Dialog flows find the dialog by title, set its spin button or
 * entry, respond, and wait for the resulting call. is_absolute_folder is also checked on its own.
 */
#include "ostrel/ui/gtk3/menu_bar.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/move_storage_dialog.hpp"
#include "ostrel/ui/gtk3/tool_bar.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/gtk3/menu_fixture.hpp"

namespace ostrel::gtkui {
namespace {

using test::ScriptedDaemon;

// Three fixed 40-character ids, one per letter, are used as torrent ids.
const std::string ID_A(40, 'a');
const std::string ID_B(40, 'b');
const std::string ID_C(40, 'c');

class MenuBarTest : public MenuFixture {};

TEST_F(MenuBarTest, TorrentMenuFollowsTheSelectionAndEmptySelectionsAreStillSent)
{
    auto& menu_torrent = main_widget<Gtk::MenuItem>("menu_torrent");
    // With no ids the torrent menu is insensitive, and one selected id makes it sensitive.
    menubar->update_menu();
    EXPECT_FALSE(menu_torrent.get_sensitive());
    selection->ids = {ID_A};
    menubar->update_menu();
    EXPECT_TRUE(menu_torrent.get_sensitive());

    selection->ids = {};
    // An empty selection is still sent: pause and resume each go out with an empty id list.
    click_toolbutton("toolbutton_pause");
    click_toolbutton("toolbutton_resume");
    EXPECT_EQ(sent(), (Sent{{"core.pause_torrents", one_list_arg({})}, {"core.resume_torrents", one_list_arg({})}}));
}

TEST_F(MenuBarTest, EachSelectionActionSendsItsCallOncePerActivation)
{
    selection->ids = {ID_A, ID_B};
    const List both{ID_A, ID_B};
    const std::pair<const char*, const char*> cases[] = {
        {"menuitem_pause", "core.pause_torrents"},
        {"menuitem_resume", "core.resume_torrents"},
        {"menuitem_updatetracker", "core.force_reannounce"},
        {"menuitem_recheck", "core.force_recheck"},
        {"menuitem_queue_top", "core.queue_top"},
        {"menuitem_queue_up", "core.queue_up"},
        {"menuitem_queue_down", "core.queue_down"},
        {"menuitem_queue_bottom", "core.queue_bottom"},
    };
    // Each activation sends exactly one call, and its only argument is the list of both selected
    // ids.
    for (const auto& [item, method] : cases) {
        activate(own_widget<Gtk::MenuItem>(item));
        EXPECT_EQ(sent(), (Sent{{method, one_list_arg(both)}})) << item;
    }
    for (const auto& [button, method] :
         {std::pair{"toolbutton_queue_up", "core.queue_up"}, std::pair{"toolbutton_queue_down", "core.queue_down"}}) {
        click_toolbutton(button);
        EXPECT_EQ(sent(), (Sent{{method, one_list_arg(both)}})) << button;
    }
}

TEST_F(MenuBarTest, SetUnlimitedSendsMinusOneForTheItemsOptionOnEverySelectedTorrent)
{
    selection->ids = {ID_A, ID_B, ID_C};
    const std::pair<const char*, const char*> cases[] = {
        {"menuitem_down_speed", "max_download_speed"},
        {"menuitem_up_speed", "max_upload_speed"},
        {"menuitem_max_connections", "max_connections"},
        {"menuitem_upload_slots", "max_upload_slots"},
    };
    // Set Unlimited sends -1 for the item's option, with all three ids in one call.
    for (const auto& [item, option] : cases) {
        activate(submenu_item(own_widget<Gtk::MenuItem>(item), "Set Unlimited"));
        EXPECT_EQ(sent(), (Sent{{"core.set_torrent_options", {List{ID_A, ID_B, ID_C}, Map{{option, -1}}}}})) << item;
    }
    // Auto-managed Off sends auto_managed false, and Disable sends stop_at_ratio false.
    activate(submenu_item(own_widget<Gtk::MenuItem>("menuitem_auto_managed"), "Off"));
    activate(submenu_item(own_widget<Gtk::MenuItem>("menuitem_stop_seed_at_ratio"), "Disable"));
    EXPECT_EQ(sent(), (Sent{{"core.set_torrent_options", {List{ID_A, ID_B, ID_C}, Map{{"auto_managed", false}}}},
                            {"core.set_torrent_options", {List{ID_A, ID_B, ID_C}, Map{{"stop_at_ratio", false}}}}}));
}

TEST_F(MenuBarTest, OtherStartsFromTheTorrentsOwnValueOrTheDaemonsAndSendsZeroAsMinusOne)
{
    struct Case {
        std::vector<std::string> ids;
        double entered;
        Value shown;
        Sent expected;
    };
    // Each case gives the selection, the value typed in, the value the dialog first shows and the
    // calls expected. With two torrents selected, the dialog starts from the daemon's
    // max_upload_slots_global, which is 7, and the 0 typed in is sent as -1. With one torrent
    // selected, it starts from that torrent's own 3, and 5 is sent as it is.
    config_values = Map{{"max_upload_slots_global", 7}};
    torrent_statuses[ID_A] = Map{{"max_upload_slots", 3}};
    const Case cases[] = {
        // Two torrents: the daemon's global value; 0 means unlimited.
        {{ID_A, ID_B},
         0,
         7,
         {{"core.get_config_values", one_list_arg({"max_upload_slots_global"})},
          {"core.set_torrent_options", {List{ID_A, ID_B}, Map{{"max_upload_slots", -1}}}}}},
        // One torrent: its own value.
        {{ID_A},
         5,
         3,
         {{"core.get_torrent_status", {ID_A, List{"max_upload_slots"}, true}},
          {"core.set_torrent_options", {List{ID_A}, Map{{"max_upload_slots", 5}}}}}},
    };
    for (const Case& c : cases) {
        selection->ids = c.ids;
        activate(submenu_item(own_widget<Gtk::MenuItem>("menuitem_upload_slots"), "Other..."));
        Gtk::Dialog& dialog = wait_for_dialog("Peer Upload Slots");
        auto& spin = child_of<Gtk::SpinButton>(dialog);
        EXPECT_EQ(spin.get_value(), c.shown.as_float());
        spin.set_value(c.entered);
        dialog.response(Gtk::RESPONSE_OK);
        wait_for_call("core.set_torrent_options");
        EXPECT_EQ(sent(), c.expected);
    }
}

TEST_F(MenuBarTest, CancelledOtherSendsNothing)
{
    selection->ids = {ID_A, ID_B};
    config_values = Map{{"max_download_speed", 50.0}};
    activate(submenu_item(own_widget<Gtk::MenuItem>("menuitem_down_speed"), "Other..."));
    wait_for_dialog("Download Speed Limit").response(Gtk::RESPONSE_CANCEL);
    drain();
    // A cancelled dialog leaves only the query that filled it with the current value.
    EXPECT_EQ(sent(), (Sent{{"core.get_config_values", one_list_arg({"max_download_speed"})}}));
}

TEST_F(MenuBarTest, EnableStopRatioSendsTheRatioAndSwitchesTheStopOn)
{
    selection->ids = {ID_A, ID_B};
    config_values = Map{{"stop_seed_ratio", 1.5}};
    activate(submenu_item(own_widget<Gtk::MenuItem>("menuitem_stop_seed_at_ratio"), "Enable..."));
    Gtk::Dialog& dialog = wait_for_dialog("Stop Seed At Ratio");
    auto& spin = child_of<Gtk::SpinButton>(dialog);
    EXPECT_EQ(spin.get_value(), 1.5);
    spin.set_value(2.0);
    dialog.response(Gtk::RESPONSE_OK);
    wait_for_call("core.set_torrent_options");
    const auto calls = daemon.calls_to("core.set_torrent_options");
    ASSERT_EQ(calls.size(), 1u);
    // One call carries both the chosen ratio and stop_at_ratio true. The dialog started from the
    // daemon's stop_seed_ratio of 1.5.
    EXPECT_EQ(calls[0].args, (List{List{ID_A, ID_B}, Map{{"stop_ratio", 2.0}, {"stop_at_ratio", true}}}));
}

class OwnerMenuTest : public MenuFixture {
protected:
    // The account list is set before the menu bar starts, and the start must send only
    // core.get_known_accounts.
    void start_with_accounts(List accounts)
    {
        known_accounts = std::move(accounts);
        start_menubar();
        // An administrator's session asks for the accounts at every start.
        ASSERT_EQ(sent(), (Sent{{"core.get_known_accounts", {}}}));
    }
    Gtk::MenuItem& owner_item() { return own_widget<Gtk::MenuItem>("menuitem_change_owner"); }
    Gtk::RadioMenuItem& user_item(const std::string& name)
    {
        // Owner entries are radio items, so the cast checks that each one is a Gtk::RadioMenuItem.
        return dynamic_cast<Gtk::RadioMenuItem&>(submenu_item(owner_item(), name));
    }
};

TEST_F(OwnerMenuTest, OpeningChangesNothingAndChoosingAUserChangesOnlyOtherOwners)
{
    start_with_accounts(List{Map{{"username", "alice"}}, Map{{"username", "bob"}}, Map{{"username", "carol"}}});
    ASSERT_TRUE(owner_item().get_visible());
    selection->statuses = {
        {ID_A, Map{{"owner", "alice"}}}, {ID_B, Map{{"owner", "bob"}}}, {ID_C, Map{{"owner", "carol"}}}};

    selection->ids = {ID_B};
    // Opening the item only marks the selected torrent's owner, bob, and sends nothing.
    activate(owner_item());
    EXPECT_TRUE(user_item("bob").get_active());
    EXPECT_FALSE(user_item("alice").get_active());
    EXPECT_EQ(sent(), Sent{});

    selection->ids = {ID_A, ID_B, ID_C};
    activate(owner_item());
    // Choosing bob with all three selected sends the owner change for A and C only, because B
    // already belongs to bob.
    user_item("bob").set_active(true);
    drain();
    EXPECT_EQ(sent(), (Sent{{"core.set_torrent_options", {List{ID_A, ID_C}, Map{{"owner", "bob"}}}}}));
}

TEST_F(OwnerMenuTest, ARefusedChangeShowsTheErrorDialog)
{
    start_with_accounts(List{Map{{"username", "alice"}}, Map{{"username", "bob"}}});
    selection->statuses = {{ID_A, Map{{"owner", "alice"}}}};
    selection->ids = {ID_A};
    // With refuse_options set, the owner change fails, and the error dialog shows its fixed
    // message.
    refuse_options = true;
    user_item("bob").set_active(true);
    drain();
    Gtk::Dialog& dialog = wait_for_dialog("Ownership Change Error");
    EXPECT_NE(texts_of(dialog).find("There was an error while trying changing ownership."), std::string::npos);
    dialog.response(Gtk::RESPONSE_CLOSE);
}

TEST_F(OwnerMenuTest, OneAccountOrAFailedQueryHidesTheItem)
{
    // A single account hides the owner item.
    start_with_accounts(List{Map{{"username", "alice"}}});
    EXPECT_FALSE(owner_item().get_visible());
    stop_menubar();
    // When the account query fails, the item is hidden again at the next start, even after show().
    known_accounts.reset();  // the query fails now
    owner_item().show();
    start_menubar();
    EXPECT_FALSE(owner_item().get_visible());
}

TEST_F(MenuBarTest, StartAndStopSwitchTheConnectionBoundItems)
{
    auto& add = main_widget<Gtk::MenuItem>("menuitem_addtorrent");
    start_menubar();
    EXPECT_TRUE(add.get_sensitive());
    EXPECT_TRUE(main_widget<Gtk::Widget>("menu_torrent").get_visible());
    // Standalone: the in-process daemon is local, and there is no other
    // daemon to quit or connect to.
    EXPECT_TRUE(own_widget<Gtk::Widget>("menuitem_open_folder").get_visible());
    // In standalone mode the quit-daemon and connection-manager items are hidden.
    EXPECT_FALSE(main_widget<Gtk::Widget>("menuitem_quitdaemon").get_visible());
    EXPECT_FALSE(main_widget<Gtk::Widget>("menuitem_connectionmanager").get_visible());

    // Events that may change what the selection can do refresh the menu,
    // a moment later, once for all that came meanwhile.
    selection->ids = {ID_A};
    main_widget<Gtk::Widget>("menu_torrent").set_sensitive(false);
    // While the menu is started, a state event leads to a menu refresh a moment later, not at
    // once. The second event is refreshed only once the loop has run long enough.
    daemon.emit("TorrentStateChangedEvent", List{ID_A, "Downloading"});
    drain();
    EXPECT_FALSE(main_widget<Gtk::Widget>("menu_torrent").get_sensitive());
    daemon.emit("TorrentStateChangedEvent", List{ID_A, "Paused"});
    EXPECT_TRUE(loop.run_until([&] { return main_widget<Gtk::Widget>("menu_torrent").get_sensitive(); }));

    stop_menubar();
    EXPECT_FALSE(add.get_sensitive());
    EXPECT_FALSE(main_widget<Gtk::Widget>("menu_torrent").get_visible());
    main_widget<Gtk::Widget>("menu_torrent").set_sensitive(false);
    daemon.emit("SessionResumedEvent", List{});
    // Longer than a refresh would take to come.
    loop.run_until([] { return false; }, Duration(0.6));
    EXPECT_FALSE(main_widget<Gtk::Widget>("menu_torrent").get_sensitive());
}

TEST_F(MenuBarTest, MoveSendsTheWholeSelectionAndTheEnteredFolder)
{
    selection->ids = {ID_A, ID_B};
    torrent_statuses[ID_A] = Map{{"download_location", "/old/place"}};
    activate(own_widget<Gtk::MenuItem>("menuitem_move"));
    Gtk::Dialog& dialog = wait_for_dialog("Move Download Folder");
    auto& entry = child_of<Gtk::Entry>(dialog);
    // The entry starts from the first selected torrent's download_location.
    EXPECT_EQ(entry.get_text(), "/old/place");
    entry.set_text("/new/place");
    dialog.response(Gtk::RESPONSE_OK);
    wait_for_call("core.move_storage");
    EXPECT_EQ(daemon.calls_to("core.move_storage").at(0).args, (List{List{ID_A, ID_B}, "/new/place"}));
}

TEST(MoveStorageFolder, OnlyAWholePathFromTheRootIsAbsolute)
{
    // Rooted POSIX paths, drive letters followed by a separator, and UNC paths count as absolute.
    // Relative paths, ~, a drive letter without a separator, an empty string and a leading space
    // do not.
    const std::pair<const char*, bool> cases[] = {
        {"/data/films", true},    {"/", true},       {"C:\\Data", true}, {"d:/data", true},
        {"\\\\nas\\share", true}, {"data", false},   {"./data", false},  {"../data", false},
        {"~/data", false},        {"C:data", false}, {"", false},        {" /data", false},
    };
    for (const auto& [folder, absolute] : cases) EXPECT_EQ(is_absolute_folder(folder), absolute) << folder;
}

TEST_F(MenuBarTest, MoveRefusesARelativeFolderAndShowsTheDaemonsRefusal)
{
    selection->ids = {ID_A, ID_B};
    torrent_statuses[ID_A] = Map{{"download_location", "/old/place"}};
    activate(own_widget<Gtk::MenuItem>("menuitem_move"));
    Gtk::Dialog& dialog = wait_for_dialog("Move Download Folder");
    auto& entry = child_of<Gtk::Entry>(dialog);

    // Refused in the dialog, which stays open for another folder: the
    // daemon would have moved the data into the folder it runs from.
    const std::pair<const char*, const char*> refused[] = {
        {"downloads", "Invalid Download Folder"},
        {"./downloads", "Invalid Download Folder"},
        {"~/downloads", "Invalid Download Folder"},
        {"", "No Download Folder"},
    };
    for (const auto& [folder, header] : refused) {
        SCOPED_TRACE(folder);
        entry.set_text(folder);
        dialog.response(Gtk::RESPONSE_OK);
        Gtk::Dialog& error = wait_for_dialog(header);
        // An empty folder gets only the header. A non-empty folder is also quoted in the error
        // text.
        if (*folder) {
            EXPECT_NE(texts_of(error).find(std::string("\"") + folder + "\""), std::string::npos);
        }
        // Each error dialog is transient for the move dialog. The move dialog stays visible and
        // sensitive, and no move call is sent.
        EXPECT_EQ(error.get_transient_for(), &dialog);
        error.response(Gtk::RESPONSE_CLOSE);
        drain();
        EXPECT_TRUE(daemon.calls_to("core.move_storage").empty());
        EXPECT_TRUE(dialog.get_visible());
        EXPECT_TRUE(dialog.get_sensitive());
    }

    // The daemon's refusal is shown too, and the dialog stays for another
    // try.
    daemon.responder = [answer = daemon.responder](const test::ScriptedDaemon::Call& c) -> std::optional<Value> {
        if (c.method == "core.move_storage") return std::nullopt;
        return answer(c);
    };
    entry.set_text("/mnt/elsewhere");
    dialog.response(Gtk::RESPONSE_OK);
    wait_for_call("core.move_storage");
    auto& call = daemon.calls.back();
    EXPECT_EQ(call.args, (List{List{ID_A, ID_B}, "/mnt/elsewhere"}));
    // The test rejects the call's pending result itself. The failure's message then appears in the
    // Unable to Move dialog.
    Pending<Value>(call.result).reject(Failure(std::runtime_error("The folder /mnt/elsewhere is not writable")));
    Gtk::Dialog& refusal = wait_for_dialog("Unable to Move");
    EXPECT_NE(texts_of(refusal).find("The folder /mnt/elsewhere is not writable"), std::string::npos);
    refusal.response(Gtk::RESPONSE_CLOSE);
    drain();
    EXPECT_TRUE(dialog.get_visible());
    EXPECT_TRUE(dialog.get_sensitive());
    dialog.response(Gtk::RESPONSE_CANCEL);
    drain();
}

TEST_F(MenuBarTest, ViewTogglesShowHideAndStore)
{
    struct Case {
        const char* item;
        const char* key;
        const char* shown;  // in the main builder
    };
    // Each check item shows or hides its widget in the main builder and stores its state under its
    // config key. Both states are tried for each.
    const Case cases[] = {
        {"menuitem_toolbar", "show_toolbar", "toolbar"},
        {"menuitem_sidebar", "show_sidebar", "sidebar_notebook"},
        {"menuitem_statusbar", "show_statusbar", "statusbar"},
    };
    for (const Case& c : cases) {
        auto& item = main_widget<Gtk::CheckMenuItem>(c.item);
        for (const bool on : {false, true}) {
            item.set_active(on);
            EXPECT_EQ(main_widget<Gtk::Widget>(c.shown).get_visible(), on) << c.item;
            EXPECT_EQ(gtkui_config()->get(c.key), Value(on)) << c.item;
        }
    }
    auto& zero = main_widget<Gtk::CheckMenuItem>("sidebar_show_zero");
    zero.set_active(!zero.get_active());
    // sidebar_show_zero is flipped from its current state, and the store must match the new state.
    EXPECT_EQ(gtkui_config()->get("sidebar_show_zero"), Value(zero.get_active()));
}

TEST_F(MenuBarTest, TheCopiedMagnetMarkIsReadOnce)
{
    selection->ids = {ID_A, ID_B};
    activate(own_widget<Gtk::MenuItem>("menuitem_copymagnet"));
    Gtk::Dialog& dialog = wait_for_dialog("Copy Magnet URI");
    // Only the first selected id is asked for. The entry shows the magnet prefix followed by that
    // id.
    EXPECT_EQ(daemon.calls_to("core.get_magnet_uri").at(0).args, List{ID_A});
    EXPECT_EQ(child_of<Gtk::Entry>(dialog).get_text(), "magnet:?xt=urn:btih:" + ID_A);
    child_of<Gtk::Button>(dialog, "Copy").clicked();
    dialog.response(Gtk::RESPONSE_CLOSE);
    drain();
    // After Copy, magnet_copied reports true once, and reading it again gives false.
    EXPECT_TRUE(menubar->magnet_copied());
    EXPECT_FALSE(menubar->magnet_copied());
}

}  // namespace
}  // namespace ostrel::gtkui
