/*
 * Tests RemoveTorrentDialog against a scripted daemon run as a standalone client. It covers the
 * checks on the constructor's input, the title and torrent texts, the delete-files box and its
 * warning, and the remove request sent for each response. The responder answers
 * core.remove_torrents with remove_answer and every other call with an empty Value. run_and_answer
 * shows the dialog, responds, waits for the result and then drains the loop, so the work after the
 * response is done before the checks.
 */
#include "ostrel/ui/gtk3/remove_torrent_dialog.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// Three distinct ids of forty characters each.
const std::string ID_A(40, 'a');
const std::string ID_B(40, 'b');
const std::string ID_C(40, 'c');

class RemoveTorrentDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // remove_answer is read when the call arrives, so a test may change it before running the
        // dialog.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            if (call.method == "core.remove_torrents") return remove_answer;
            return Value();
        };
        ui::client().start_standalone(daemon.factory());
    }
    void TearDown() override { ui::client().stop_standalone(); }

    // Returns the response code the dialog's result resolves to. The dialog must be visible
    // between run() and respond().
    int run_and_answer(const std::shared_ptr<RemoveTorrentDialog>& dialog, int response)
    {
        const auto result = dialog->run();
        EXPECT_TRUE(dialog->window()->get_visible());
        dialog->respond(response);
        // The result is not ready when respond() returns, so the loop must run until it is, within
        // a limit of 10.
        EXPECT_TRUE(loop.run_until([&] { return result.is_ready(); }, Duration(10)));
        // Runs every remaining ready task, so the remove call and any logging are finished before
        // the caller checks them.
        while (loop.run_ready() > 0) {
        }
        return result.value();
    }

    // The markup characters check that a single torrent's name comes back from torrents_text()
    // exactly as given.
    static std::string name_of(const std::string& id) { return id == ID_A ? "Ubuntu <b>& friends" : "other"; }

    test::TempConfigDir config;
    Loop loop;
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    // An empty list is the answer for a removal with no errors.
    Value remove_answer = Value(List{});
};

TEST_F(RemoveTorrentDialogTest, RefusesAnythingButAListOfIds)
{
    // An empty list must throw length_error and every other bad input invalid_argument, both with
    // the same message.
    const auto expect_error = [](const auto& make, const char* what) {
        try {
            make();
            ADD_FAILURE() << what << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "requires a list of torrent_ids") << what;
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "requires a list of torrent_ids") << what;
            EXPECT_STREQ(what, "empty list");
        }
    };
    expect_error([] { RemoveTorrentDialog d{Value(ID_A)}; }, "a single id as text");
    expect_error([] { RemoveTorrentDialog d{Value(List{Value(1)})}; }, "a list of numbers");
    expect_error([] { RemoveTorrentDialog d{Value(List{})}; }, "empty list");
    // The constructor taking a vector of ids refuses an empty one in the same way.
    EXPECT_THROW(RemoveTorrentDialog(std::vector<std::string>{}), std::length_error);
}

TEST_F(RemoveTorrentDialogTest, OneTorrentShowsItsNameSeveralTheirCount)
{
    // A single torrent shows its own name and does not use the plural title.
    RemoveTorrentDialog one(std::vector<std::string>{ID_A}, false, name_of);
    EXPECT_EQ(one.torrents_text(), "Ubuntu <b>& friends");
    EXPECT_NE(one.title_text(), "Remove the selected torrents?");

    RemoveTorrentDialog three(std::vector<std::string>{ID_A, ID_B, ID_C}, false, name_of);
    EXPECT_EQ(three.title_text(), "Remove the selected torrents?");
    // With more than one torrent only the count is shown, here 3.
    EXPECT_EQ(three.torrents_text(), "Total of 3 torrents selected");
}

TEST_F(RemoveTorrentDialogTest, TheWarningFollowsTheDeleteFilesBox)
{
    for (const bool initial : {false, true}) {
        RemoveTorrentDialog dialog(std::vector<std::string>{ID_A}, initial, name_of);
        EXPECT_EQ(dialog.delete_files(), initial);
        // The warning is visible exactly when files are to be deleted, both as built and after the
        // box changes.
        EXPECT_EQ(dialog.warning_visible(), initial);
        dialog.set_delete_files(!initial);
        EXPECT_EQ(dialog.warning_visible(), !initial);
    }
}

TEST_F(RemoveTorrentDialogTest, OkRemovesWithTheBoxsChoiceCancelRemovesNothing)
{
    struct Case {
        const char* name;
        bool initial;
        bool toggle;
        int response;
        // nullopt means no remove request may be sent, and otherwise it is the delete-files flag
        // the request must carry.
        std::optional<bool> remove_data;
    };
    const std::vector<Case> cases{
        {"keep data", false, false, Gtk::RESPONSE_OK, false},
        {"opened with delete_files", true, false, Gtk::RESPONSE_OK, true},
        {"ticked in the dialog", false, true, Gtk::RESPONSE_OK, true},
        {"cancel", true, false, Gtk::RESPONSE_CANCEL, std::nullopt},
        {"window closed", true, false, Gtk::RESPONSE_DELETE_EVENT, std::nullopt},
    };
    for (const auto& c : cases) {
        daemon.calls.clear();
        auto dialog = std::make_shared<RemoveTorrentDialog>(std::vector<std::string>{ID_A, ID_B}, c.initial, name_of);
        if (c.toggle) dialog->set_delete_files(!c.initial);
        EXPECT_EQ(run_and_answer(dialog, c.response), c.response) << c.name;
        // After any response the dialog releases its window.
        EXPECT_EQ(dialog->window(), nullptr) << c.name;
        const auto calls = daemon.calls_to("core.remove_torrents");
        if (!c.remove_data) {
            EXPECT_TRUE(calls.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.name;
        // The request carries the list of ids followed by the delete-files flag.
        EXPECT_EQ(calls[0].args, (List{Value(List{ID_A, ID_B}), Value(*c.remove_data)})) << c.name;
    }
}

TEST_F(RemoveTorrentDialogTest, RemovalErrorsAreLogged)
{
    // The answer lists failed removals as pairs of id and message.
    remove_answer = Value(List{Value(List{ID_B, "Torrent not found"})});
    test::LogCapture log;
    auto dialog = std::make_shared<RemoveTorrentDialog>(std::vector<std::string>{ID_A, ID_B}, false, name_of);
    run_and_answer(dialog, Gtk::RESPONSE_OK);
    // One summary line is logged at info level, plus one warning for each failed id.
    EXPECT_EQ(log.count(log::INFO, "Error(s) occured when trying to delete torrent(s)."), 1u);
    EXPECT_EQ(log.count(log::WARNING, "Error removing torrent " + ID_B + " : Torrent not found"), 1u);
}

}  // namespace
}  // namespace ostrel::gtkui
