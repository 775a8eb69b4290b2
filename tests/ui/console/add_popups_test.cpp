// The add-torrent popups of the torrent list against a scripted daemon: the
// source menu, the URL or magnet entry with the daemon's defaults, the calls
// it sends and the add report for each kind of answer.
#include "ostrel/ui/console/modes/torrentlist/add_popups.hpp"

#include "ostrel/wire/error.hpp"
#include "tests/ui/console/torrent_actions_fixture.hpp"

namespace ostrel::console {
namespace {

using Calls = std::vector<std::pair<std::string, List>>;

// Forty characters, so the magnet link built from it carries a full-length id.
const std::string HASH = "0123456789abcdef0123456789abcdef01234567";
const std::string MAGNET = "magnet:?xt=urn:btih:" + HASH + "&dn=some";
const std::string URL = "http://127.0.0.1:1/some.torrent";

class AddPopupsTest : public test_actions::TorrentListFixture {
protected:
    // The core configuration is loaded after the fixture starts, so the URL popup can take its
    // defaults from the daemon's answer to get_config.
    void SetUp() override
    {
        TorrentListFixture::SetUp();
        core_config.start_config();
        settle();
    }

    std::optional<Value> respond(const test::ScriptedDaemon::Call& call) override
    {
        // Answers with the current daemon_config, so a test can change it and call start_config
        // again to reload the defaults.
        if (call.method == "core.get_config") return Value(daemon_config);
        // Add calls are left pending so each test chooses the daemon's answer itself.
        if (call.method == "core.add_torrent_magnet" || call.method == "core.add_torrent_url") return std::nullopt;
        return Value();
    }

    // The URL popup over the source menu, reached by keys.
    void open_url_popup()
    {
        // The second menu entry is "From URL or Magnet", one Down from the first.
        show_torrent_add_popup(*list);
        keys({KEY_DOWN, '\n'});
        ASSERT_EQ(popup_title(), "Add Torrent (Esc to cancel)");
    }
    void enter_url(const std::string& url)
    {
        list->popup()->get_input("url")->set_value(url);
        keys({'\n'});
    }
    void answer_add(const Value& answer)
    {
        // Answers only the add calls still pending, so calls already answered in earlier loop
        // iterations are not resolved twice.
        for (const auto& method : {"core.add_torrent_magnet", "core.add_torrent_url"})
            for (auto& call : daemon.calls_to(method))
                if (!call.result.is_ready()) Pending<Value>(call.result).resolve(answer);
        settle();
    }

    Map daemon_config{{"download_location", "/downloads"}, {"add_paused", true}};
};

TEST_F(AddPopupsTest, TheSourceMenuReplacesOtherPopupsAndCancelOrEscRemovesIt)
{
    // A popup is already shown before the source menu opens; after Cancel no popup is left, so the
    // menu replaced it.
    list->report_message("Other", "beneath");
    show_torrent_add_popup(*list);
    EXPECT_EQ(popup_title(), "Add torrent");
    const std::string text = popup_text();
    for (const char* line : {"- From File(s)", "- From URL or Magnet", "- Cancel"})
        EXPECT_NE(text.find(line), std::string::npos) << text;
    // Two Downs from the top reach "Cancel".
    keys({KEY_DOWN, KEY_DOWN, '\n'});
    EXPECT_EQ(list->popup(), nullptr);

    show_torrent_add_popup(*list);
    keys({KEY_ESC});
    EXPECT_EQ(list->popup(), nullptr);
    EXPECT_TRUE(daemon.calls_to("core.add_torrent_url").empty());
}

TEST_F(AddPopupsTest, TheUrlPopupStartsWithTheDaemonsSavePathAndPausedSetting)
{
    for (const bool paused : {true, false}) {
        // Each pass changes the daemon's setting and reloads the configuration before opening the
        // popup, so both values of add_paused are seen in the checkbox.
        daemon_config["add_paused"] = paused;
        core_config.start_config();
        settle();
        open_url_popup();
        Popup& popup = *list->popup();
        EXPECT_EQ(popup.get_input("url")->get_value(), Value(""));
        EXPECT_EQ(popup.get_input("path")->get_value(), Value("/downloads"));
        EXPECT_EQ(popup.get_input("add_paused")->get_value(), Value(paused));
        const std::string text = popup_text();
        for (const char* line : {"Enter torrent URL or Magnet link:", "Enter save path:", "Add Paused:"})
            EXPECT_NE(text.find(line), std::string::npos) << text;
        // Esc removes the menu beneath too.
        keys({KEY_ESC});
        EXPECT_EQ(list->popup(), nullptr);
    }
}

TEST_F(AddPopupsTest, AnEmptyEntryDoesNothingAndAnInvalidOneIsReported)
{
    open_url_popup();
    // Submitting an empty entry closes only the URL popup and returns to the source menu without
    // sending anything.
    enter_url("");
    EXPECT_EQ(popup_title(), "Add torrent");
    EXPECT_EQ(calls_since(1), Calls{});

    keys({'\n'});  // the menu's active line is still the URL entry
    ASSERT_EQ(popup_title(), "Add Torrent (Esc to cancel)");
    // Text that is neither a URL nor a magnet link raises an error popup repeating the entry, its
    // markup shown as typed, and sends nothing.
    enter_url("not a {!link!}");
    EXPECT_EQ(popup_title(), "Error");
    EXPECT_EQ(popup_message(), "Invalid URL or magnet link: not a {!link!}");
    EXPECT_EQ(calls_since(1), Calls{});
}

TEST_F(AddPopupsTest, MagnetsAndUrlsGoToTheirCallsWithTheOptionsAndEachAnswerIsReported)
{
    struct Case {
        std::string entry;
        std::string method;
        Value answer;
        std::string title;
        std::string text;
    };
    // An empty answer without a failure is reported as already in session: for a magnet with the
    // id taken from the link, for a URL with the URL itself.
    const Case cases[] = {
        {MAGNET, "core.add_torrent_magnet", HASH, "Torrents Added", "Successfully added 1 torrent(s)"},
        {URL, "core.add_torrent_url", HASH, "Torrents Added", "Successfully added 1 torrent(s)"},
        // Nothing added without a failure: the torrent was there already.
        {MAGNET, "core.add_torrent_magnet", Value(), "Torrent Add Report",
         "* " + MAGNET + ": Torrent already in session (" + HASH + ")."},
        {URL, "core.add_torrent_url", Value(), "Torrent Add Report",
         "* " + URL + ": Torrent already in session (" + URL + ")."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry + " " + c.answer.repr());
        open_url_popup();
        // Unticks Add Paused so the sent options show the popup's value rather than the daemon's
        // default of true.
        list->popup()->get_input("add_paused")->set_value(false);
        const std::size_t mark = daemon.calls.size();
        enter_url(c.entry);
        EXPECT_EQ(calls_since(mark),
                  (Calls{{c.method, {c.entry, Map{{"download_location", "/downloads"}, {"add_paused", false}}}}}));
        answer_add(c.answer);
        EXPECT_EQ(popup_title(), c.title);
        EXPECT_NE(popup_message().find(c.text), std::string::npos) << popup_message();
        while (list->popup()) list->pop_popup();
    }
}

TEST_F(AddPopupsTest, ADaemonRefusalIsReportedWithItsEscapedText)
{
    open_url_popup();
    enter_url(MAGNET);
    auto pending = daemon.calls_to("core.add_torrent_magnet");
    ASSERT_EQ(pending.size(), 1u);
    Pending<Value>(pending[0].result)
        .reject(Failure(OstrelError("Torrent already in session (" + HASH + "). {!bold!}")));
    settle();
    EXPECT_EQ(popup_title(), "Torrent Add Report");
    const std::string text = popup_message();
    EXPECT_NE(text.find("Failed to add the following 1 torrent(s):"), std::string::npos) << text;
    EXPECT_NE(text.find("Torrent already in session (" + HASH + "). {!bold!}"), std::string::npos) << text;
}

TEST_F(AddPopupsTest, TheReportCountsAddedAndFailedTorrents)
{
    // With no failures only the success count is shown, under the "Torrents Added" title.
    report_add_status(*list, 2, 0, {});
    EXPECT_EQ(popup_title(), "Torrents Added");
    EXPECT_EQ(popup_message(), "Successfully added 2 torrent(s)");
    // With failures the title changes and each failure line is shown with its markup removed
    // ("{!input!} * a: {!error!}bad" reads "* a: bad"), followed by the success count.
    report_add_status(*list, 3, 2, {"{!input!} * a: {!error!}bad", "{!input!} * b: {!error!}worse"});
    EXPECT_EQ(popup_title(), "Torrent Add Report");
    const std::string text = popup_message();
    for (const char* part :
         {"Failed to add the following 2 torrent(s):", "* a: bad", "* b: worse", "Successfully added 3 torrent(s)"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

}  // namespace
}  // namespace ostrel::console
