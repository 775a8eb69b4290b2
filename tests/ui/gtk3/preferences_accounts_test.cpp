/*
 * Drives the account section of the preferences dialog against a scripted daemon in standalone
 * client mode. It checks what the section sends, how its list changes and which dialogs it opens.
 * Every daemon call stays pending in daemon.calls until a test resolves or rejects it, and drain
 * then runs the loop until no ready work is left. Checks made before and after an answer therefore
 * show what the section does while it waits and once it has the reply. Reload fills the list. Add,
 * edit and remove each go through a dialog, call the daemon, and change a row only when that call
 * succeeds.
 */
#include "ostrel/ui/gtk3/preferences_accounts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

// An account as the daemon answers it: no password.
Map account(const std::string& username, const Value& level)
{
    // The level number is fixed at 5 whatever the level name; the tests read only the name.
    return Map{{"username", username}, {"authlevel", level}, {"authlevel_int", 5}};
}

// The account section on the real preferences builder file, in standalone
// mode over a scripted daemon; calls stay pending until the test answers.
class PreferencesAccountsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The client runs standalone over the scripted daemon, so the calls the section makes are
        // recorded in daemon.calls.
        ui::client().start_standalone(daemon.factory());
        // The section is built on the real layout file and given the window, which the tests
        // expect as the transient parent of its dialogs.
        builder = Gtk::Builder::create_from_file(glade_file("preferences_dialog.ui"));
        window = builder_widget<Gtk::Window>(builder, "pref_dialog");
        section = std::make_unique<PreferencesAccounts>(builder, *window);
    }

    void TearDown() override
    {
        // A dialog still open is cancelled first and the loop drained, then the section is
        // destroyed before the window it was given is deleted; the client stops last.
        if (auto dialog = section->open_dialog(); dialog && dialog->dialog()) dialog->respond(RESPONSE_CANCEL);
        drain();
        section.reset();
        delete window;
        ui::client().stop_standalone();
    }

    void drain()
    {
        // Runs the loop until a pass finds nothing ready, so callbacks queued by other callbacks
        // also run.
        while (loop.run_ready() > 0) {
        }
    }

    // Loads the list from the daemon's answer.
    void load(const List& accounts)
    {
        // Reload must make exactly one call, and resolving it with the list and draining finishes
        // the returned future. The recorded call is then cleared, so later checks count from zero.
        const auto done = section->reload();
        ASSERT_EQ(daemon.calls.size(), 1u);
        EXPECT_EQ(daemon.calls[0].method, "core.get_known_accounts");
        daemon.calls[0].result.resolve(Value(accounts));
        drain();
        ASSERT_TRUE(done.is_ready());
        daemon.calls.clear();
    }

    void load_three()
    {
        // The scripted daemon knows the levels "NONE" and "ADMIN" only.
        load(List{account("carol", "NONE"), account("alice", "ADMIN"), account("bob", "READONLY")});
    }

    // (user name, level) of every row in view order.
    std::vector<std::pair<std::string, std::string>> rows() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        // Rows come in the store's order, which the reload test shows is sorted by user name.
        for (const auto& r : section->store()->children())
            out.emplace_back(Glib::ustring(r[section->columns().username]), Glib::ustring(r[section->columns().level]));
        return out;
    }

    void select(const std::string& username)
    {
        for (const auto& r : section->store()->children())
            if (Glib::ustring(r[section->columns().username]) == username) {
                section->treeview().get_selection()->select(r);
                return;
            }
        // A missing name throws, so a mistyped user name fails the test instead of leaving the old
        // selection in place.
        throw std::runtime_error("no row " + username);
    }

    template <typename T>
    std::shared_ptr<T> dialog() const
    {
        // Null both when no dialog is open and when the open dialog is of another type.
        return std::dynamic_pointer_cast<T>(section->open_dialog());
    }

    // Every label text of the open dialog.
    std::vector<std::string> dialog_texts() const
    {
        std::vector<std::string> out;
        if (auto d = section->open_dialog(); d && d->dialog()) collect_labels(*d->dialog()->get_content_area(), out);
        return out;
    }
    // Walks the widget tree depth first, recording a label before its children.
    static void collect_labels(Gtk::Widget& root, std::vector<std::string>& out)
    {
        if (auto* label = dynamic_cast<Gtk::Label*>(&root)) out.push_back(label->get_text());
        if (auto* container = dynamic_cast<Gtk::Container*>(&root))
            for (auto* child : container->get_children()) collect_labels(*child, out);
    }
    bool dialog_shows(const std::string& text) const
    {
        const auto texts = dialog_texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::string dialog_title() const
    {
        auto d = section->open_dialog();
        // Empty when no dialog is open.
        return d && d->dialog() ? std::string(d->dialog()->get_title()) : std::string();
    }

    // Fills the open account dialog and presses its OK button.
    void answer_account_dialog(const std::string& username, const std::string& password, const std::string& level)
    {
        auto d = dialog<AccountDialog>();
        ASSERT_TRUE(d);
        // For an edit the dialog already shows the existing name; the name is typed only when the
        // entry is editable.
        if (d->username_entry().get_editable()) d->username_entry().set_text(username);
        d->password_entry().set_text(password);
        d->authlevel_combo().set_active_text(level);
        d->respond(RESPONSE_OK);
        drain();
    }

    test::TempConfigDir config;
    // Built in this order: the loop on a manual clock, the GLib scope over that loop, then the
    // daemon; they are destroyed in reverse.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Loop loop{clock};
    GlibLoopScope glib{loop};
    test::ScriptedDaemon daemon;
    Glib::RefPtr<Gtk::Builder> builder;
    Gtk::Window* window = nullptr;
    std::unique_ptr<PreferencesAccounts> section;
};

TEST_F(PreferencesAccountsTest, ReloadListsTheAccountsWithoutShowingOrLoggingPasswords)
{
    // Hidden first, so the visibility check after loading shows that reload made it visible.
    section->frame().hide();
    test::LogCapture log;
    // As an older daemon answers: with each password.
    List accounts;
    for (const auto& [name, password, level] :
         {std::tuple{"carol", "c-pass", "NONE"}, std::tuple{"alice", "a-pass", "ADMIN"},
          std::tuple{"bob", "b-pass", "READONLY"}}) {
        Map with_password = account(name, level);
        with_password.set("password", password);
        accounts.emplace_back(std::move(with_password));
    }
    // Each account here also carries a password, and none may appear in a column or in a log line.
    load(accounts);
    EXPECT_TRUE(section->frame().get_visible());
    // The rows come out sorted by user name, not in the order of the answer.
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{
                          {"alice", "ADMIN"}, {"bob", "READONLY"}, {"carol", "NONE"}}));
    const auto columns = section->treeview().get_columns();
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[0]->get_title(), "Username");
    EXPECT_EQ(columns[1]->get_title(), "Level");

    // One debug line for the answer, and no log line holds any of the three passwords.
    EXPECT_EQ(log.count(log::DEBUG, "on_known_accounts:"), 1u);
    for (const auto& line : log.lines())
        for (const std::string secret : {"a-pass", "b-pass", "c-pass"})
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;

    // A second load replaces the rows.
    const auto again = section->reload();
    daemon.calls.at(0).result.resolve(Value(List{account("dave", "DEFAULT")}));
    drain();
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"dave", "DEFAULT"}}));
}

TEST_F(PreferencesAccountsTest, ReloadFailures)
{
    struct Case {
        const char* what;
        Failure failure;
        bool frame_visible;
        bool error_dialog;
    };
    // A not-authorized failure hides the section without an error dialog. Any other failure leaves
    // the frame visible and opens a server error dialog whose details hold the failure message.
    const std::vector<Case> cases = {
        {"below administrator", Failure(NotAuthorizedError(5, 10)), false, false},
        {"other error", Failure(std::runtime_error("disk on fire")), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        daemon.calls.clear();
        // The frame is shown again before each case, so the state checked comes from that case's
        // failure.
        section->frame().show();
        const auto done = section->reload();
        daemon.calls.at(0).result.reject(c.failure);
        drain();
        EXPECT_TRUE(done.is_ready());
        EXPECT_EQ(section->frame().get_visible(), c.frame_visible);
        auto error = dialog<ErrorDialog>();
        EXPECT_EQ(error != nullptr, c.error_dialog);
        if (error) {
            EXPECT_EQ(dialog_title(), "Server Side Error");
            EXPECT_TRUE(dialog_shows("An error occurred on the server"));
            EXPECT_EQ(error->details(), std::optional<std::string>("disk on fire"));
            EXPECT_EQ(error->dialog()->get_transient_for(), window);
            // Closing the error dialog leaves the section with no open dialog.
            error->respond(RESPONSE_CLOSE);
            drain();
            EXPECT_EQ(section->open_dialog(), nullptr);
        }
    }
}

TEST_F(PreferencesAccountsTest, EditAndDeleteNeedARowWithALevel)
{
    // Value() as the level makes ghost a row without a level.
    load(List{account("alice", "ADMIN"), account("ghost", Value())});
    auto& edit = *builder_widget<Gtk::Button>(builder, "accounts_edit");
    auto& remove = *builder_widget<Gtk::Button>(builder, "accounts_delete");
    select("ghost");
    EXPECT_FALSE(edit.get_sensitive());
    EXPECT_FALSE(remove.get_sensitive());
    select("alice");
    EXPECT_TRUE(edit.get_sensitive());
    EXPECT_TRUE(remove.get_sensitive());
    // Clearing the selection does not make the buttons insensitive again; they keep the state set
    // by the last selected row.
    section->treeview().get_selection()->unselect_all();
    EXPECT_TRUE(edit.get_sensitive());
}

TEST_F(PreferencesAccountsTest, AddSendsTheAccountAndAppendsItOnSuccess)
{
    load_three();
    section->on_accounts_add_clicked();
    ASSERT_TRUE(dialog<AccountDialog>());
    EXPECT_EQ(dialog<AccountDialog>()->dialog()->get_transient_for(), window);
    answer_account_dialog("erin", "e-pass", "ADMIN");
    ASSERT_EQ(daemon.calls.size(), 1u);
    EXPECT_EQ(daemon.calls[0].method, "core.create_account");
    // The arguments go as name, password and level, in that order.
    EXPECT_EQ(daemon.calls[0].args, (List{"erin", "e-pass", "ADMIN"}));
    // Nothing changes before the answer.
    EXPECT_EQ(rows().size(), 3u);
    daemon.calls[0].result.resolve(Value(true));
    drain();
    // The row appears only after the daemon answers true.
    EXPECT_EQ(rows().back(), (std::pair<std::string, std::string>{"erin", "ADMIN"}));

    // Cancelled: nothing sent.
    daemon.calls.clear();
    section->on_accounts_add_clicked();
    // Cancelling the dialog sends no call.
    dialog<AccountDialog>()->respond(RESPONSE_CANCEL);
    drain();
    EXPECT_TRUE(daemon.calls.empty());
}

TEST_F(PreferencesAccountsTest, AddFailuresShowAnErrorAndAddNoRow)
{
    struct Case {
        const char* what;
        Failure failure;
        const char* text;
    };
    // An AuthManagerError gives the authentication text, and any other failure names the account
    // in the message. In both cases the details hold the failure's own message and no row is
    // added.
    const std::vector<Case> cases = {
        {"refused", Failure(AuthManagerError("Username in use.", "erin")), "Authentication failed"},
        {"other", Failure(std::runtime_error("no space")), "An error occurred while adding account: erin"},
    };
    load_three();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        daemon.calls.clear();
        section->on_accounts_add_clicked();
        answer_account_dialog("erin", "e-pass", "NONE");
        daemon.calls.at(0).result.reject(c.failure);
        drain();
        EXPECT_EQ(rows().size(), 3u);
        ASSERT_TRUE(dialog<ErrorDialog>());
        EXPECT_EQ(dialog_title(), "Error Adding Account");
        EXPECT_TRUE(dialog_shows(c.text));
        EXPECT_EQ(dialog<ErrorDialog>()->details(), std::optional<std::string>(c.failure.message()));
        dialog<ErrorDialog>()->respond(RESPONSE_CLOSE);
        drain();
    }
}

TEST_F(PreferencesAccountsTest, EditIsSentWithTheTypedPasswordAndUpdatesTheLevelAfterTheAnswer)
{
    load_three();
    select("carol");
    section->on_accounts_edit_clicked();
    auto edit = dialog<AccountDialog>();
    ASSERT_TRUE(edit);
    // The edit dialog opens with the selected row's name and level and an empty password.
    EXPECT_EQ(edit->password_entry().get_text(), "");
    EXPECT_EQ(edit->username_entry().get_text(), "carol");
    EXPECT_EQ(edit->authlevel_combo().get_active_text(), "NONE");
    // No password typed: the daemon knows no "keep", so nothing is sent.
    answer_account_dialog("carol", "", "ADMIN");
    EXPECT_TRUE(daemon.calls.empty());
    // carol is third in the sorted rows, and her level is unchanged.
    EXPECT_EQ(rows().at(2).second, "NONE");

    section->on_accounts_edit_clicked();
    answer_account_dialog("carol", "fresh", "ADMIN");
    ASSERT_EQ(daemon.calls.size(), 1u);
    EXPECT_EQ(daemon.calls[0].method, "core.update_account");
    EXPECT_EQ(daemon.calls[0].args, (List{"carol", "fresh", "ADMIN"}));
    // The row keeps the old level until the call succeeds.
    EXPECT_EQ(rows().at(2).second, "NONE");
    daemon.calls[0].result.resolve(Value(true));
    drain();
    EXPECT_EQ(rows().at(2).second, "ADMIN");
}

TEST_F(PreferencesAccountsTest, EditFailureOrCancelChangesNothing)
{
    load_three();
    select("bob");
    section->on_accounts_edit_clicked();
    dialog<AccountDialog>()->respond(RESPONSE_CANCEL);
    drain();
    EXPECT_TRUE(daemon.calls.empty());

    section->on_accounts_edit_clicked();
    answer_account_dialog("bob", "b-new", "ADMIN");
    // The daemon refuses the update, so bob, second in the rows, keeps READONLY, and the error
    // dialog shows the daemon's message as its details.
    daemon.calls.at(0).result.reject(Failure(AuthManagerError("The last administrator cannot be demoted.", "bob")));
    drain();
    EXPECT_EQ(rows().at(1).second, "READONLY");
    EXPECT_EQ(dialog_title(), "Error Updating Account");
    EXPECT_TRUE(dialog_shows("An error occurred while updating account"));
    EXPECT_EQ(dialog<ErrorDialog>()->details(),
              std::optional<std::string>("The last administrator cannot be demoted."));
}

TEST_F(PreferencesAccountsTest, RemoveAsksFirstAndKeepsTheRowWhenTheDaemonRefuses)
{
    load_three();
    select("alice");
    section->on_accounts_delete_clicked();
    ASSERT_TRUE(dialog<YesNoDialog>());
    EXPECT_EQ(dialog_title(), "Remove Account");
    EXPECT_TRUE(dialog_shows("Are you sure you want to remove the account with the username \"alice\"?"));
    // Answering no sends nothing.
    dialog<YesNoDialog>()->respond(RESPONSE_NO);
    drain();
    EXPECT_TRUE(daemon.calls.empty());

    struct Case {
        const char* what;
        Failure failure;
        const char* text;
    };
    // Each text must match a label of the dialog exactly, because dialog_shows compares whole
    // label texts.
    const std::vector<Case> cases = {
        {"own account", Failure(AuthManagerError("You cannot delete your own account while logged in!", "alice")),
         "Auhentication failed"},
        {"other", Failure(std::runtime_error("write failed")), "An error occurred while removing account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        daemon.calls.clear();
        section->on_accounts_delete_clicked();
        // Answering yes sends core.remove_account with only the user name.
        dialog<YesNoDialog>()->respond(RESPONSE_YES);
        drain();
        ASSERT_EQ(daemon.calls.size(), 1u);
        EXPECT_EQ(daemon.calls[0].method, "core.remove_account");
        EXPECT_EQ(daemon.calls[0].args, List{"alice"});
        daemon.calls[0].result.reject(c.failure);
        drain();
        // A refused removal keeps all three rows.
        EXPECT_EQ(rows().size(), 3u);
        EXPECT_EQ(dialog_title(), "Error Removing Account");
        EXPECT_TRUE(dialog_shows(c.text));
        EXPECT_EQ(dialog<ErrorDialog>()->details(), std::optional<std::string>(c.failure.message()));
        dialog<ErrorDialog>()->respond(RESPONSE_CLOSE);
        drain();
    }

    daemon.calls.clear();
    select("bob");
    section->on_accounts_delete_clicked();
    dialog<YesNoDialog>()->respond(RESPONSE_YES);
    drain();
    daemon.calls.at(0).result.resolve(Value(true));
    drain();
    // A successful removal drops only bob's row.
    EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"alice", "ADMIN"}, {"carol", "NONE"}}));
}

}  // namespace
}  // namespace ostrel::gtkui
