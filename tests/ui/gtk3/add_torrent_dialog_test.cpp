// The small add-torrent dialog against a scripted daemon: what it lists,
// what Add sends for each kind of torrent, and what Cancel and the URL
// prompt do.
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ostrel/text/base64.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/ui/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;
using Kind = AddTorrentDialog::Entry::Kind;

// Characters a markup or HTML escape would change must reach the daemon
// untouched.
const std::string MAGNET = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=<a&b>&tr=udp://t:1";
const std::string URL = "http://127.0.0.1:1/some.torrent";
const std::string TORRENT = "d4:infod6:lengthi1e4:name5:a.bin12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee";

class AddTorrentDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        daemon.responder = [](const test::ScriptedDaemon::Call&) { return std::optional<Value>(Value()); };
        ui::client().start_standalone(daemon.factory());
    }
    void TearDown() override { ui::client().stop_standalone(); }

    fs::path write(const std::string& name, const std::string& bytes)
    {
        const auto path = files / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    void settle()
    {
        while (loop.run_ready() > 0) {
        }
    }
    // The prompt's entry, its only editable child.
    Gtk::Entry& prompt_entry()
    {
        for (auto* child : dialog.url_prompt()->get_content_area()->get_children())
            if (auto* entry = dynamic_cast<Gtk::Entry*>(child)) return *entry;
        throw std::runtime_error("no entry in the URL prompt");
    }

    test::TempConfigDir config;
    test::TempDir files;
    Loop loop;
    GlibLoopScope glib{loop};
    test::LogCapture log;
    test::ScriptedDaemon daemon;
    AddTorrentDialog dialog;
};

TEST_F(AddTorrentDialogTest, AddSendsEachPendingTorrentByItsKindThenForgetsThem)
{
    const auto torrent = write("a.torrent", TORRENT);
    dialog.add_from_files({torrent.string()});
    dialog.add_from_magnets({MAGNET});
    dialog.add_from_url(URL);
    dialog.show(true);
    EXPECT_EQ(dialog.dialog().get_title(), "Add Torrents (3)");
    EXPECT_EQ(dialog.pending()[0].name, "a.bin");

    dialog.dialog().response(Gtk::RESPONSE_OK);
    ASSERT_EQ(daemon.calls.size(), 3u);
    EXPECT_EQ(daemon.calls[0].method, "core.add_torrent_file");
    EXPECT_EQ(daemon.calls[0].args, (List{Value("a.torrent"), Value(base64_encode(TORRENT)), Value(Map{})}));
    EXPECT_EQ(daemon.calls[1].method, "core.add_torrent_magnet");
    EXPECT_EQ(daemon.calls[1].args, (List{Value(MAGNET), Value(Map{})}));
    EXPECT_EQ(daemon.calls[2].method, "core.add_torrent_url");
    EXPECT_EQ(daemon.calls[2].args, (List{Value(URL), Value(Map{})}));
    EXPECT_TRUE(dialog.pending().empty());
    EXPECT_FALSE(dialog.dialog().get_visible());
    EXPECT_EQ(dialog.dialog().get_title(), "Add Torrents (0)");
}

TEST_F(AddTorrentDialogTest, CancelAndClosingForgetEverythingWithoutSending)
{
    for (const bool close_window : {false, true}) {
        dialog.add_from_url(URL);
        dialog.show();
        if (close_window)
            dialog.dialog().close();
        else
            dialog.dialog().response(Gtk::RESPONSE_CANCEL);
        ASSERT_TRUE(loop.run_until([&] { return !dialog.dialog().get_visible(); }, Duration(10))) << close_window;
        EXPECT_TRUE(dialog.pending().empty()) << close_window;
        EXPECT_FALSE(dialog.dialog().get_visible()) << close_window;
    }
    EXPECT_TRUE(daemon.calls.empty());
}

TEST_F(AddTorrentDialogTest, UnusableAndRepeatedTorrentsAreNotListedTwice)
{
    const auto torrent = write("a.torrent", TORRENT);
    const auto broken = write("broken.torrent", "not bencoded");
    dialog.add_from_files({torrent.string(), broken.string(), (files / "missing.torrent").string(), torrent.string()});
    dialog.add_from_magnets({"magnet:?dn=no-hash", MAGNET, MAGNET});
    ASSERT_EQ(dialog.pending().size(), 2u);
    EXPECT_EQ(dialog.pending()[0].kind, Kind::file);
    EXPECT_EQ(dialog.pending()[1].kind, Kind::magnet);
    EXPECT_EQ(log.count(log::DEBUG, "Unable to open torrent file"), 2u);
    EXPECT_EQ(log.count(log::ERROR, "Invalid magnet: magnet:?dn=no-hash"), 1u);
}

TEST_F(AddTorrentDialogTest, UrlPromptAddsUrlsAndMagnetsAndRefusesOtherText)
{
    const std::pair<std::string, std::optional<Kind>> cases[] = {
        {URL, Kind::url},
        {"  " + MAGNET + " ", Kind::magnet},
        {"not a link", std::nullopt},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        dialog.on_button_url_clicked();
        ASSERT_NE(dialog.url_prompt(), nullptr);
        settle();
        prompt_entry().set_text(text);
        dialog.url_prompt()->response(Gtk::RESPONSE_OK);
        EXPECT_EQ(dialog.url_prompt(), nullptr);
        if (kind) {
            ASSERT_EQ(dialog.pending().size(), 1u);
            EXPECT_EQ(dialog.pending()[0].kind, *kind);
            EXPECT_EQ(dialog.pending()[0].source, std::string(strip_blanks(text)));
        } else {
            EXPECT_TRUE(dialog.pending().empty());
        }
        dialog.hide();
    }
}

}  // namespace
}  // namespace ostrel::gtkui
