/*
 * Checks the GTK dialog classes by driving them the way a user would and reading back their
 * widgets and answers. A dialog's run() returns a Pending; a test answers it with respond() or
 * close_window() and then waits for the result through wait_for. Each test gets its own temporary
 * config directory and a Loop hooked to GLib by GlibLoopScope, so results that arrive through GLib
 * events are delivered while loop.run_until spins. Table-driven tests label every expectation with
 * the case name.
 */
#include "ostrel/ui/gtk3/dialogs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

class DialogsTest : public ::testing::Test {
protected:
    template <typename T>
    T wait_for(const Pending<T>& result)
    {
        // A timeout is recorded as a test failure instead of aborting the test.
        EXPECT_TRUE(loop.run_until([&] { return result.is_ready(); }, Duration(10)));
        return result.value();
    }

    // Every label text under a widget, in order.
    static std::vector<std::string> label_texts(Gtk::Widget& root)
    {
        // Walks depth-first, taking the root before its children and the children in get_children
        // order.
        std::vector<std::string> out;
        if (auto* label = dynamic_cast<Gtk::Label*>(&root)) out.push_back(label->get_text());
        if (auto* container = dynamic_cast<Gtk::Container*>(&root))
            for (auto* child : container->get_children())
                for (auto& text : label_texts(*child)) out.push_back(std::move(text));
        return out;
    }

    template <typename T>
    static T* find_child(Gtk::Widget& root)
    {
        // The root itself counts, so the first match in pre-order wins; nullptr means nothing of
        // type T is under root.
        if (auto* found = dynamic_cast<T*>(&root)) return found;
        if (auto* container = dynamic_cast<Gtk::Container*>(&root))
            for (auto* child : container->get_children())
                if (T* found = find_child<T>(*child)) return found;
        return nullptr;
    }

    test::TempConfigDir config;
    Loop loop;
    // Declared after loop, so it is built after the loop and destroyed before it.
    GlibLoopScope glib{loop};
};

TEST_F(DialogsTest, YesNoAnswersTheButtonOrTheClosedWindow)
{
    struct Case {
        const char* name;
        std::function<void(YesNoDialog&)> act;
        int expected;
    };
    // Closing the window without pressing a button must answer RESPONSE_DELETE_EVENT.
    const std::vector<Case> cases{
        {"yes", [](YesNoDialog& d) { d.respond(RESPONSE_YES); }, RESPONSE_YES},
        {"no", [](YesNoDialog& d) { d.respond(RESPONSE_NO); }, RESPONSE_NO},
        {"window closed", [](YesNoDialog& d) { d.close_window(); }, RESPONSE_DELETE_EVENT},
    };
    for (const auto& c : cases) {
        auto dialog = std::make_shared<YesNoDialog>("Question", "Go on?");
        const auto result = dialog->run();
        // run() shows the dialog before any answer is given.
        ASSERT_TRUE(dialog->dialog()->get_visible()) << c.name;
        c.act(*dialog);
        EXPECT_EQ(wait_for(result), c.expected) << c.name;
        // After answering, the dialog hands back no widget.
        EXPECT_EQ(dialog->dialog(), nullptr) << c.name;
    }
}

TEST_F(DialogsTest, ARunDialogKeepsItselfUntilItAnswers)
{
    std::optional<int> answer;
    std::weak_ptr<InformationDialog> weak;
    {
        auto dialog = std::make_shared<InformationDialog>("Note", "Something happened");
        weak = dialog;
        dialog->run().add_callbacks([&](int response) { answer = response; }, [](const Failure&) {});
    }
    ASSERT_FALSE(weak.expired());
    weak.lock()->respond(RESPONSE_CLOSE);
    // The callback has already fired inside respond(), without the loop being run.
    EXPECT_EQ(answer, RESPONSE_CLOSE);
    // The dialog's hold on itself is released only later, once the loop runs.
    EXPECT_TRUE(loop.run_until([&] { return weak.expired(); }, Duration(10)));
}

TEST_F(DialogsTest, TextIsEscapedUnlessTheCallerBuiltMarkup)
{
    const std::string name = "Ubuntu <b>& friends";
    auto plain = std::make_shared<InformationDialog>("Note", name);
    auto markup = std::make_shared<InformationDialog>("Note", "<b>bold</b> &amp; more", nullptr, TextFormat::markup);
    const auto plain_texts = label_texts(*plain->dialog()->get_content_area());
    const auto markup_texts = label_texts(*markup->dialog()->get_content_area());
    // Plain text shows as typed, < and & included, while markup text is parsed: the tags vanish
    // and &amp; becomes &.
    EXPECT_NE(std::find(plain_texts.begin(), plain_texts.end(), name), plain_texts.end());
    EXPECT_NE(std::find(markup_texts.begin(), markup_texts.end(), "bold & more"), markup_texts.end());
}

TEST_F(DialogsTest, OtherDialogAnswersANumberOfTheDefaultsKind)
{
    struct Case {
        const char* name;
        Value default_value;
        std::optional<double> typed;
        int response;
        std::optional<Value> expected;
        int digits;
    };
    // Integer defaults get 0 digits and float defaults 1; 2097151 is the largest value the tests
    // expect to be accepted, -1 stands for unlimited, and cancel or a closed window answers
    // nothing.
    const std::vector<Case> cases{
        {"float default", Value(5.0), 7.5, RESPONSE_OK, Value(7.5), 1},
        {"int default", Value(5), std::nullopt, RESPONSE_OK, Value(5), 0},
        {"largest value", Value(5), 2097151.0, RESPONSE_OK, Value(2097151), 0},
        {"unlimited", Value(5), -1.0, RESPONSE_OK, Value(-1), 0},
        {"cancel", Value(5), 8.0, RESPONSE_CANCEL, std::nullopt, 0},
        {"window closed", Value(5.0), 8.0, RESPONSE_DELETE_EVENT, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        auto dialog = std::make_shared<OtherDialog>("Limit", "Set it", "KiB/s", "dialog-information", c.default_value);
        EXPECT_EQ(dialog->spinbutton().get_digits(), static_cast<unsigned>(c.digits)) << c.name;
        const auto result = dialog->run();
        // With digits, std::to_string(7.5) gives "7.500000"; without, the cast to long gives
        // "2097151" or "-1".
        if (c.typed)
            dialog->spinbutton().set_text(c.digits ? std::to_string(*c.typed)
                                                   : std::to_string(static_cast<long>(*c.typed)));
        if (c.response == RESPONSE_DELETE_EVENT)
            dialog->close_window();
        else
            dialog->respond(c.response);
        const auto answer = wait_for(result);
        EXPECT_EQ(answer, c.expected) << c.name;
        // The answer's kind follows the default's kind, not the text typed.
        if (answer) EXPECT_EQ(answer->is_float(), c.default_value.is_float()) << c.name;
    }
}

TEST_F(DialogsTest, OtherDialogShowsTheWholeLargestValue)
{
    // The same largest value must show whole: "2097151" for an int default and "2097151.0" for a
    // float one, with width_chars of at least 7 and 9.
    for (const auto& [default_value, text] : {std::pair{Value(2097151), "2097151"}, {Value(2097151.0), "2097151.0"}}) {
        OtherDialog dialog("Limit", "", "", "dialog-information", default_value);
        EXPECT_EQ(std::string(dialog.spinbutton().get_text()), text);
        EXPECT_GE(dialog.spinbutton().get_width_chars(), static_cast<int>(std::string_view(text).size()));
    }
}

TEST_F(DialogsTest, OtherDialogRefusesADefaultThatIsNoNumber)
{
    try {
        // A text default is rejected in the constructor, and the exact exception message is
        // checked.
        OtherDialog dialog("Limit", "", "", "dialog-information", Value("5"));
        FAIL() << "a text default was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "default value needs to be an int or float");
    }
}

TEST_F(DialogsTest, ErrorDialogHasADetailsAreaOnlyWithDetails)
{
    ErrorDialog bare("Failed", "It broke");
    EXPECT_FALSE(bare.details());
    // Without details the dialog keeps 200x100 and has no text view; with details it grows to
    // 600x400 and shows them in a read-only TextView.
    EXPECT_EQ(bare.default_size(), std::make_pair(200, 100));
    EXPECT_EQ(find_child<Gtk::TextView>(*bare.dialog()->get_content_area()), nullptr);

    ErrorDialog detailed("Failed", "It broke", nullptr, std::string("line one\nline two"));
    EXPECT_EQ(detailed.default_size(), std::make_pair(600, 400));
    auto* view = find_child<Gtk::TextView>(*detailed.dialog()->get_content_area());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->get_buffer()->get_text(), "line one\nline two");
    EXPECT_FALSE(view->get_editable());
}

// A title bar cuts a title that does not fit ("Unabl... emon!"): the
// window is made wide enough for the whole title in bold beside the title
// bar's buttons; a short title keeps the usual size.
TEST_F(DialogsTest, ErrorDialogIsWideEnoughForItsTitle)
{
    for (const std::string title :
         {"Failed", "Unable to start daemon!", "A much longer title that no small window could ever show whole"}) {
        SCOPED_TRACE(title);
        // The long message must not raise the height above 100; only the title drives the width.
        ErrorDialog dialog(title, "Check ostreld package is installed and logs for further details");
        const auto layout = dialog.dialog()->create_pango_layout("");
        // The title is measured with the dialog's own Pango layout, in bold as a title bar shows
        // it.
        layout->set_markup("<b>" + title + "</b>");
        int title_width = 0;
        int title_height = 0;
        layout->get_pixel_size(title_width, title_height);
        const auto [width, height] = dialog.default_size();
        // A short title such as "Failed" still keeps the 200 floor.
        EXPECT_GE(width, 200);
        // At least three buttons of a title bar's size beside the title.
        EXPECT_GE(width, title_width + 3 * 24);
        EXPECT_EQ(height, 100);
    }
}

TEST_F(DialogsTest, ErrorDialogWithTracebackAddsTheExceptionBeingHandled)
{
    try {
        throw std::runtime_error("disk on fire");
    } catch (const std::exception&) {
        // With the traceback flag set inside a catch block, given details come first, followed by
        // a newline and then text naming the exception being handled; with no details given, the
        // exception alone fills them.
        ErrorDialog with_details("Failed", "It broke", nullptr, std::string("context"), true);
        ErrorDialog without("Failed", "It broke", nullptr, std::nullopt, true);
        ASSERT_TRUE(with_details.details());
        EXPECT_EQ(with_details.details()->rfind("context\n", 0), 0u);
        EXPECT_NE(with_details.details()->find("disk on fire"), std::string::npos);
        ASSERT_TRUE(without.details());
        EXPECT_NE(without.details()->find("disk on fire"), std::string::npos);
    }
}

TEST_F(DialogsTest, AccountDialogPreselectsTheLevel)
{
    const std::vector<std::string> levels{"NONE", "READONLY", "DEFAULT", "NORMAL", "ADMIN"};
    struct Case {
        const char* name;
        std::optional<std::string> username;
        std::optional<std::string> authlevel;
        std::vector<std::string> levels;
        std::string expected;
    };
    // The given level is selected; with none given, DEFAULT is selected; if the list lacks
    // DEFAULT, nothing is active and the text reads empty.
    const std::vector<Case> cases{
        {"given level", "alice", "ADMIN", levels, "ADMIN"},
        {"no level given", std::nullopt, std::nullopt, levels, "DEFAULT"},
        {"no DEFAULT in the mapping", std::nullopt, std::nullopt, {"NONE", "ADMIN"}, ""},
    };
    for (const auto& c : cases) {
        AccountDialog dialog(c.username, c.authlevel, c.levels);
        EXPECT_EQ(dialog.authlevel_combo().get_active_text(), c.expected) << c.name;
        // The title depends only on whether a username was given.
        EXPECT_EQ(dialog.dialog()->get_title(), c.username ? "Edit Account" : "New Account") << c.name;
    }
}

TEST_F(DialogsTest, AccountDialogEditsWithoutShowingThePassword)
{
    auto dialog = std::make_shared<AccountDialog>("alice", "NORMAL", std::vector<std::string>{"NORMAL", "ADMIN"});
    EXPECT_EQ(dialog->username_entry().get_text(), "alice");
    // Editing an account fixes the username and starts with an empty, hidden password.
    EXPECT_FALSE(dialog->username_entry().get_editable());
    EXPECT_EQ(dialog->password_entry().get_text(), "");
    EXPECT_FALSE(dialog->password_entry().get_visibility());

    // The daemon stores the password sent with an edit and tells nobody the
    // current one: Apply waits for one to be typed.
    const auto apply_sensitive = [&] {
        return dialog->dialog()->get_widget_for_response(RESPONSE_OK)->get_sensitive();
    };
    // Apply follows whether the password is empty, turning off again when it is cleared.
    EXPECT_FALSE(apply_sensitive());
    dialog->password_entry().set_text("x");
    EXPECT_TRUE(apply_sensitive());
    dialog->password_entry().set_text("");
    EXPECT_FALSE(apply_sensitive());

    const auto result = dialog->run();
    dialog->authlevel_combo().set_active_text("ADMIN");
    dialog->password_entry().set_text("s3cret");
    EXPECT_TRUE(apply_sensitive());
    dialog->respond(RESPONSE_OK);
    EXPECT_EQ(wait_for(result), RESPONSE_OK);
    // After OK, account() holds the fixed username, the typed password and the chosen level.
    EXPECT_EQ(dialog->account(), (Account{"alice", "s3cret", "ADMIN"}));

    // A new account starts with Apply already enabled, even with an empty password.
    auto cancelled = std::make_shared<AccountDialog>();
    EXPECT_TRUE(cancelled->dialog()->get_widget_for_response(RESPONSE_OK)->get_sensitive())
        << "a new account's password is checked by the daemon";
    const auto cancel_result = cancelled->run();
    cancelled->username_entry().set_text("bob");
    cancelled->respond(RESPONSE_CANCEL);
    EXPECT_EQ(wait_for(cancel_result), RESPONSE_CANCEL);
    // After a cancel, account() is empty even though a username was typed.
    EXPECT_FALSE(cancelled->account());
}

TEST_F(DialogsTest, PasswordEntriesAnswerOkOnEnter)
{
    auto password = std::make_shared<PasswordDialog>("Unlock the tray");
    const auto password_result = password->run();
    password->password_entry().set_text("hunter2");
    // Activating the entry, as Enter does, answers OK without pressing a button.
    password->password_entry().activate();
    EXPECT_EQ(wait_for(password_result), RESPONSE_OK);
    EXPECT_EQ(password->get_password(), "hunter2");

    // A given username is shown and cannot be edited, and get_username returns it.
    auto login = std::make_shared<AuthenticationDialog>("Wrong password", std::string("carol"));
    EXPECT_FALSE(login->username_entry().get_editable());
    const auto login_result = login->run();
    login->password_entry().set_text("pw");
    login->password_entry().activate();
    EXPECT_EQ(wait_for(login_result), RESPONSE_OK);
    EXPECT_EQ(login->get_username(), "carol");
    EXPECT_EQ(login->get_password(), "pw");
}

TEST_F(DialogsTest, CopyMagnetPutsTheUriOnTheClipboard)
{
    const std::string uri = "magnet:?xt=urn:btih:" + std::string(40, 'a');
    auto dialog = std::make_shared<CopyMagnetDialog>(uri);
    const auto result = dialog->run();
    // copied() stays false until something is actually copied.
    EXPECT_FALSE(dialog->copied());
    dialog->copy_button().clicked();
    EXPECT_TRUE(dialog->copied());
    // After the copy, the entry's cursor is back at position 0.
    EXPECT_EQ(dialog->magnet_entry().get_position(), 0);

    std::optional<std::string> clipboard;
    // The clipboard answers asynchronously, so the loop runs until the callback has delivered the
    // text.
    Gtk::Clipboard::get()->request_text([&](const Glib::ustring& text) { clipboard = text; });
    ASSERT_TRUE(loop.run_until([&] { return clipboard.has_value(); }, Duration(10)));
    EXPECT_EQ(*clipboard, uri);

    dialog->respond(RESPONSE_CLOSE);
    EXPECT_EQ(wait_for(result), RESPONSE_CLOSE);
    // Closing the dialog keeps the copied flag.
    EXPECT_TRUE(dialog->copied());
}

TEST_F(DialogsTest, CopyFromTheEntryItselfCounts)
{
    CopyMagnetDialog dialog("magnet:?xt=urn:btih:" + std::string(40, 'b'));
    // Selecting everything and copying through the entry's own copy_clipboard also counts, with no
    // run() needed.
    dialog.magnet_entry().select_region(0, -1);
    dialog.magnet_entry().copy_clipboard();
    EXPECT_TRUE(dialog.copied());
}

}  // namespace
}  // namespace ostrel::gtkui
