// The torrent actions against a scripted daemon: the call each action sends
// with the ids it was given, the actions popup, the remove dialog, the
// torrent options popup and the move dialog, driven by keys on a torrent
// list drawn on a pseudo-terminal.
#include "ostrel/ui/console/modes/torrentlist/torrent_actions.hpp"

#include <filesystem>
#include <fstream>

#include "ostrel/wire/error.hpp"
#include "tests/ui/console/torrent_actions_fixture.hpp"

namespace ostrel::console {
namespace {

using test_actions::TestTorrent;
using Calls = std::vector<std::pair<std::string, List>>;

// Three distinct ids of 40 characters each; show() in SetUp places them at queue positions 0, 1
// and 2.
const std::string TORRENT_ACTIONS_ID_A = std::string(40, 'a');
const std::string TORRENT_ACTIONS_ID_B = std::string(40, 'b');
const std::string TORRENT_ACTIONS_ID_C = std::string(40, 'c');

class TorrentActionsTest : public test_actions::TorrentListFixture {
protected:
    void SetUp() override
    {
        TorrentListFixture::SetUp();
        // The third name carries a colour tag, so the dialogs can be checked for escaping it; the
        // states differ so the state colours differ too.
        show({{TORRENT_ACTIONS_ID_A, "alpha", "Seeding", 0},
              {TORRENT_ACTIONS_ID_B, "beta", "Paused", 1},
              {TORRENT_ACTIONS_ID_C, "gamma {!red!}", "Error", 2}});
    }

    // Status requests are answered from statuses by the id in the first argument, with an empty
    // map for an unknown id. Removals return remove_answer, and every other call succeeds with an
    // empty value.
    std::optional<Value> respond(const test::ScriptedDaemon::Call& call) override
    {
        if (call.method == "core.get_torrent_status") {
            const std::string id = call.args.at(0).str();
            if (auto it = statuses.find(id); it != statuses.end()) return Value(it->second);
            return Value(Map{});
        }
        if (call.method == "core.remove_torrents") return remove_answer;
        return Value();
    }

    // The last call to `method`, left pending, failed with `message`.
    void fail_last(const std::string& method, const std::string& message)
    {
        // Works only when the responder left the call pending; an answered call has nothing left
        // to reject.
        auto pending = daemon.calls_to(method);
        ASSERT_FALSE(pending.empty());
        // The error is wrapped as an OstrelError, so the error popup receives the daemon's message
        // text.
        Pending<Value>(pending.back().result).reject(Failure(OstrelError(message)));
        settle();
    }

    ActionsScreen screen_of_list() { return actions_screen(*list); }

    // Holds only name and state, the two fields the remove dialog asks for.
    std::map<std::string, Map> statuses{{TORRENT_ACTIONS_ID_A, Map{{"name", "alpha"}, {"state", "Seeding"}}},
                                        {TORRENT_ACTIONS_ID_B, Map{{"name", "beta"}, {"state", "Paused"}}},
                                        {TORRENT_ACTIONS_ID_C, Map{{"name", "gamma {!red!}"}, {"state", "Error"}}}};
    // An empty list means the removal had no errors; a list of [id, message] pairs reports
    // failures.
    Value remove_answer = List{};
};

// --- actions and their calls -----------------------------------------------

TEST_F(TorrentActionsTest, EachActionSendsItsCallWithTheIds)
{
    // closes is the expected return value of torrent_action; the queue actions return false,
    // unlike the others.
    struct Case {
        Action action;
        std::string method;
        bool closes;
    };
    const Case cases[] = {
        {Action::pause, "core.pause_torrents", true},   {Action::resume, "core.resume_torrents", true},
        {Action::recheck, "core.force_recheck", true},  {Action::reannounce, "core.force_reannounce", true},
        {Action::queue_top, "core.queue_top", false},   {Action::queue_up, "core.queue_up", false},
        {Action::queue_down, "core.queue_down", false}, {Action::queue_bottom, "core.queue_bottom", false},
    };
    // The ids are given as C then A; the expected call keeps that order, so the ids are not
    // re-sorted by queue position.
    const TorrentIds ids{TORRENT_ACTIONS_ID_C, TORRENT_ACTIONS_ID_A};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const std::size_t mark = daemon.calls.size();
        EXPECT_EQ(torrent_action(c.action, screen_of_list(), ids), c.closes);
        settle();
        // Exactly one call per action, with all ids passed as a single list argument, and no popup
        // left open.
        EXPECT_EQ(calls_since(mark), (Calls{{c.method, {Value(List{TORRENT_ACTIONS_ID_C, TORRENT_ACTIONS_ID_A})}}}));
        EXPECT_EQ(list->popup(), nullptr);
    }
}

TEST_F(TorrentActionsTest, WithoutIdsNoActionSendsAnything)
{
    for (const Action action : {Action::pause, Action::resume, Action::recheck, Action::reannounce, Action::remove,
                                Action::move_storage, Action::queue_up, Action::torrent_options}) {
        // Eight actions, remove and the dialogs among them, must each return false and open
        // nothing when given no ids.
        EXPECT_FALSE(torrent_action(action, screen_of_list(), {}));
        settle();
    }
    EXPECT_TRUE(daemon.calls.empty());
    EXPECT_EQ(list->popup(), nullptr);
}

TEST_F(TorrentActionsTest, AFailedCallShowsItsEscapedTextInAnErrorPopup)
{
    // Leaves the recheck pending so fail_last can reject it.
    daemon.responder = [](const test::ScriptedDaemon::Call&) { return std::nullopt; };
    torrent_action(Action::recheck, screen_of_list(), {TORRENT_ACTIONS_ID_A});
    settle();
    fail_last("core.force_recheck", "cannot {!red!}recheck");
    EXPECT_EQ(popup_title(), "Error Occurred");
    // The message keeps its "{!red!}" after plain_text, so the daemon's text was escaped, not
    // obeyed as markup.
    EXPECT_EQ(popup_message(), "cannot {!red!}recheck");
}

// --- actions popup ----------------------------------------------------------

// The popup's rows without its dividers, each trimmed.
std::vector<std::string> menu_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The <= bound also takes the text after the last newline; for example "a\n---\n b" gives
    // {"a", "b"}.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        line.erase(0, line.find_first_not_of(' '));
        // Empty rows and rows of dashes only are the popup's dividers, so they are dropped.
        if (!line.empty() && line.find_first_not_of('-') != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

TEST_F(TorrentActionsTest, TheActionsPopupListsTheActionsWithQueueAndDetailsOnlyWithDetails)
{
    // The last argument is the details flag; without it the menu has seven entries.
    torrent_actions_popup(*list, {TORRENT_ACTIONS_ID_A}, false);
    EXPECT_EQ(popup_title(), "Torrent Actions");
    EXPECT_EQ(menu_lines(popup_text()),
              (std::vector<std::string>{"Pause", "Resume", "Update Tracker", "Remove Torrent", "Force Recheck",
                                        "Move Download Folder", "Torrent Options"}));
    list->pop_popup();
    torrent_actions_popup(*list, {TORRENT_ACTIONS_ID_A}, true);
    // With details, Queue and Torrent Details are added at fixed places among the other entries.
    EXPECT_EQ(menu_lines(popup_text()),
              (std::vector<std::string>{"Pause", "Resume", "Queue", "Update Tracker", "Remove Torrent", "Force Recheck",
                                        "Move Download Folder", "Torrent Details", "Torrent Options"}));
}

TEST_F(TorrentActionsTest, EnterRunsTheActiveLineAndClosesTheMenuOnceEscClosesWithoutACall)
{
    int closed = 0;
    // nullopt for the action means the menu is shown; the callback counts how many times the menu
    // closes.
    torrent_actions_popup(*list, {TORRENT_ACTIONS_ID_A, TORRENT_ACTIONS_ID_B}, false, std::nullopt,
                          [&closed] { ++closed; });
    // The cursor starts on Pause, so one KEY_DOWN makes Resume active.
    keys({KEY_DOWN, '\n'});  // Resume
    EXPECT_EQ(calls_since(0),
              (Calls{{"core.resume_torrents", {Value(List{TORRENT_ACTIONS_ID_A, TORRENT_ACTIONS_ID_B})}}}));
    EXPECT_EQ(list->popup(), nullptr);
    EXPECT_EQ(closed, 1);

    torrent_actions_popup(*list, {TORRENT_ACTIONS_ID_A}, false, std::nullopt, [&closed] { ++closed; });
    keys({KEY_ESC});
    // The single call is still the earlier resume, so Esc added none.
    EXPECT_EQ(daemon.calls.size(), 1u);
    EXPECT_EQ(list->popup(), nullptr);
    EXPECT_EQ(closed, 2);
}

TEST_F(TorrentActionsTest, AGivenActionRunsAtOnceWithoutTheMenu)
{
    // Passing an action skips the menu and sends its call right away.
    torrent_actions_popup(*list, {TORRENT_ACTIONS_ID_B}, false, Action::pause);
    settle();
    EXPECT_EQ(calls_since(0), (Calls{{"core.pause_torrents", {Value(List{TORRENT_ACTIONS_ID_B})}}}));
    EXPECT_EQ(list->popup(), nullptr);
}

// --- remove dialog ------------------------------------------------------------

TEST(RemoveDialogMessage, ListsSixTorrentsThenCountsTheRestWithNamesEscaped)
{
    std::vector<std::pair<std::string, std::string>> torrents;
    // Seven torrents, one over the six that are listed; the first name carries markup.
    for (int i = 1; i <= 7; ++i) torrents.emplace_back("t" + std::to_string(i), "Seeding");
    torrents[0].first = "odd {!red!} name";
    const std::string message = remove_dialog_message(torrents);
    const std::string plain = plain_text(message);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "Remove the following 7 torrents?");
    EXPECT_NE(plain.find("* odd {!red!} name"), std::string::npos) << plain;
    // t2 to t6 are listed and t7 is not, so six names are shown, the first included.
    for (int i = 2; i <= 6; ++i) EXPECT_NE(plain.find("* t" + std::to_string(i) + "\n"), std::string::npos);
    EXPECT_EQ(plain.find("t7"), std::string::npos);
    // The rest is counted: 7 - 6 = 1, in red.
    EXPECT_NE(message.find("\n  {!red!}And 1 more"), std::string::npos) << message;
    // Each listed line begins with the colour of its state, then the name in the input colour.
    EXPECT_NE(message.find(std::string(state_color("Seeding")) + "* {!input!}t2"), std::string::npos);

    torrents.resize(6);
    EXPECT_EQ(remove_dialog_message(torrents).find("more"), std::string::npos);
    torrents.resize(1);
    // A single torrent gets the singular header and no count.
    EXPECT_EQ(plain_text(remove_dialog_message(torrents)), "Remove the following torrent?\n * odd {!red!} name");
}

TEST_F(TorrentActionsTest, TheRemoveDialogShowsTheTorrentsAndRemovesWithOrWithoutData)
{
    for (const bool with_data : {false, true}) {
        SCOPED_TRACE(with_data);
        // Rows 0 and 2, alpha and gamma, are marked so the test can check that a removal clears
        // the marks.
        list->torrentview().add_marked({0, 2}, 2);
        const std::size_t mark = daemon.calls.size();
        show_remove_dialog(screen_of_list(), {TORRENT_ACTIONS_ID_A, TORRENT_ACTIONS_ID_C});
        settle();
        // One status request per id, in the given order, asking only for name and state.
        EXPECT_EQ(calls_since(mark),
                  (Calls{{"core.get_torrent_status", {TORRENT_ACTIONS_ID_A, List{"name", "state"}}},
                         {"core.get_torrent_status", {TORRENT_ACTIONS_ID_C, List{"name", "state"}}}}));
        ASSERT_EQ(popup_title(), "(Esc to cancel, Enter to remove)");
        const std::string text = popup_text();
        EXPECT_NE(text.find("Remove the following 2 torrents?"), std::string::npos) << text;
        EXPECT_NE(text.find("* alpha"), std::string::npos) << text;
        EXPECT_NE(text.find("* gamma {!red!}"), std::string::npos) << text;
        EXPECT_NE(text.find("Keep"), std::string::npos) << text;
        // The remove_files box decides the second argument of core.remove_torrents.
        if (with_data) list->popup()->get_input("remove_files")->set_value(true);
        const std::size_t before_enter = daemon.calls.size();
        keys({'\n'});
        EXPECT_EQ(calls_since(before_enter),
                  (Calls{{"core.remove_torrents", {List{TORRENT_ACTIONS_ID_A, TORRENT_ACTIONS_ID_C}, with_data}}}));
        EXPECT_EQ(list->popup(), nullptr);
        // A successful removal clears the marks.
        EXPECT_TRUE(list->torrentview().marked().empty());
    }
}

TEST_F(TorrentActionsTest, EscCancelsTheRemoveDialogAndErrorsOfTheRemoveAreListed)
{
    show_remove_dialog(screen_of_list(), {TORRENT_ACTIONS_ID_B});
    settle();
    EXPECT_NE(popup_text().find("Remove the following torrent?"), std::string::npos);
    const std::size_t mark = daemon.calls.size();
    // Esc closes the dialog without sending a removal.
    keys({KEY_ESC});
    EXPECT_EQ(list->popup(), nullptr);
    EXPECT_EQ(calls_since(mark), Calls{});

    // The daemon reports one failure; the error popup lists it as "id : message", with the markup
    // kept as text.
    remove_answer = List{List{TORRENT_ACTIONS_ID_B, "no such {!torrent!}"}};
    show_remove_dialog(screen_of_list(), {TORRENT_ACTIONS_ID_B});
    settle();
    keys({'\n'});
    EXPECT_EQ(popup_title(), "Error(s) occured when trying to delete torrent(s).");
    EXPECT_EQ(popup_message(), "Error removing torrent " + TORRENT_ACTIONS_ID_B + " : no such {!torrent!}\n");
}

// --- torrent options popup -------------------------------------------------------

TEST_F(TorrentActionsTest, TheOptionsPopupShowsMultipleForDifferingValuesAndSendsOnlyChangesUnderDaemonNames)
{
    // b is the same as a except for max_download_speed, so that is the only input expected to read
    // "multiple".
    Map a{{"max_download_speed", 10.0},     {"max_upload_speed", -1.0},
          {"max_connections", 50},          {"max_upload_slots", 4},
          {"prioritize_first_last", false}, {"is_auto_managed", true},
          {"stop_at_ratio", false},         {"stop_ratio", 2.0},
          {"remove_at_ratio", false},       {"move_completed", false},
          {"move_completed_path", "/done"}, {"super_seeding", false}};
    Map b = a;
    b["max_download_speed"] = 20.0;
    statuses[TORRENT_ACTIONS_ID_A] = a;
    statuses[TORRENT_ACTIONS_ID_B] = b;
    daemon.responder = [](const test::ScriptedDaemon::Call&) { return std::nullopt; };
    // Opens the popup and answers the status requests; false when it did
    // not come.
    const auto open_popup = [&]() -> Popup* {
        // Pending status requests let the test check the popup both before and after each answer.
        daemon.responder = [](const test::ScriptedDaemon::Call&) { return std::nullopt; };
        const std::size_t before = daemon.calls_to("core.get_torrent_status").size();
        show_torrent_options_popup(screen_of_list(), {TORRENT_ACTIONS_ID_A, TORRENT_ACTIONS_ID_B});
        settle();
        EXPECT_EQ(popup_title(), "Torrent options");
        auto asked = daemon.calls_to("core.get_torrent_status");
        // Returns nullptr unless exactly two new status requests were made, one per id.
        if (asked.size() != before + 2) return nullptr;
        Pending<Value>(asked[before].result).resolve(Value(a));
        settle();
        EXPECT_EQ(popup_title(), "Torrent options");
        Pending<Value>(asked[before + 1].result).resolve(Value(b));
        settle();
        // From here on calls succeed, so the set_torrent_options sent on closing resolves.
        daemon.responder = [](const test::ScriptedDaemon::Call&) { return Value(); };
        return popup_title() == " Set Torrent Options " ? list->popup() : nullptr;
    };
    // The popup comes only once every torrent has answered.
    Popup* popup = open_popup();
    ASSERT_NE(popup, nullptr);
    // Values that differ show "multiple"; values that agree show the shared value.
    EXPECT_EQ(popup->get_input("max_download_speed")->get_value(), Value("multiple"));
    EXPECT_EQ(popup->get_input("max_connections")->get_value(), Value(50));
    EXPECT_EQ(popup->get_input("is_auto_managed")->get_value(), Value(true));
    EXPECT_EQ(popup->get_input("move_completed_path")->get_value(), Value("/done"));

    // Enter with nothing changed sends nothing and closes.
    std::size_t mark = daemon.calls.size();
    // Enter with nothing changed sends no call at all.
    keys({'\n'});
    EXPECT_EQ(calls_since(mark), Calls{});
    EXPECT_EQ(list->popup(), nullptr);

    // Enter sends the changes once and closes.
    popup = open_popup();
    ASSERT_NE(popup, nullptr);
    popup->get_input("prioritize_first_last")->set_value(true);
    popup->get_input("max_connections")->set_value(60);
    mark = daemon.calls.size();
    keys({'\n'});
    // Only the two changed inputs are sent, in one call for both ids; prioritize_first_last goes
    // out under the daemon's name prioritize_first_last_pieces.
    EXPECT_EQ(calls_since(mark), (Calls{{"core.set_torrent_options",
                                         {List{TORRENT_ACTIONS_ID_A, TORRENT_ACTIONS_ID_B},
                                          Map{{"max_connections", 60}, {"prioritize_first_last_pieces", true}}}}}));
    EXPECT_EQ(list->popup(), nullptr);

    // Esc sends what changed too, and closes.
    popup = open_popup();
    ASSERT_NE(popup, nullptr);
    popup->get_input("super_seeding")->set_value(true);
    mark = daemon.calls.size();
    // Esc also sends the changes, not only Enter.
    keys({KEY_ESC});
    EXPECT_EQ(calls_since(mark),
              (Calls{{"core.set_torrent_options",
                      {List{TORRENT_ACTIONS_ID_A, TORRENT_ACTIONS_ID_B}, Map{{"super_seeding", true}}}}}));
    EXPECT_EQ(list->popup(), nullptr);
}

// --- move dialog -------------------------------------------------------------------

TEST_F(TorrentActionsTest, TheMoveDialogRefusesAFileAndMovesToAFolderOnce)
{
    // A plain file and a folder whose name holds markup cover the refused path and the accepted
    // path.
    const std::filesystem::path file = config_dir / "a file";
    std::ofstream(file) << "x";
    const std::filesystem::path folder = config_dir / "new {!home!}";
    std::filesystem::create_directory(folder);

    // The action opens the dialog and sends nothing until a path is entered.
    torrent_action(Action::move_storage, screen_of_list(), {TORRENT_ACTIONS_ID_A, TORRENT_ACTIONS_ID_B});
    ASSERT_EQ(popup_title(), "Move Download Folder");
    EXPECT_NE(popup_text().find("Enter path to move to:"), std::string::npos);
    Popup* dialog = list->popup();

    dialog->get_input("path")->set_value(file.string());
    keys({'\n'});
    EXPECT_EQ(popup_title(), "Cannot Move Download Folder");
    // A path to a file is refused locally, before any call reaches the daemon.
    EXPECT_EQ(popup_message(), file.string() + " exists and is not a directory");
    EXPECT_TRUE(daemon.calls.empty());
    keys({KEY_ESC});
    // Closing the error returns to the same dialog, so its input can be corrected.
    ASSERT_EQ(list->popup(), dialog);

    dialog->get_input("path")->set_value(folder.string());
    keys({'\n'});
    // One move_storage call with both ids and the folder path, taken literally.
    EXPECT_EQ(calls_since(0),
              (Calls{{"core.move_storage", {List{TORRENT_ACTIONS_ID_A, TORRENT_ACTIONS_ID_B}, folder.string()}}}));
    // Sent once: the dialog closed, so no second Enter can repeat it.
    EXPECT_EQ(list->popup(), nullptr);
    EXPECT_EQ(daemon.calls.size(), 1u);
}

}  // namespace
}  // namespace ostrel::console
