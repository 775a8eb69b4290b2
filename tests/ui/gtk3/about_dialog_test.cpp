/*
 * Exercises the GTK about dialog against the client's connection state. The fixture gives each
 * test a temporary config directory and a Loop bridged into GLib by a GlibLoopScope. Tests check
 * the comments text for its client, libtorrent and server lines, that the shown dialog carries the
 * same text and version, and the logo's size and opacity. The last test checks that run() returns
 * a result that becomes ready with the response as the box closes.
 */
#include "ostrel/ui/gtk3/about_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "ostrel/async/loop.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/torrent/engine_check.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

class AboutDialogTest : public ::testing::Test {
protected:
    test::TempConfigDir config;
    Loop loop;
    // Declared after loop, so it is built from an already constructed loop and destroyed before
    // it.
    GlibLoopScope glib{loop};
};

TEST_F(AboutDialogTest, StandaloneShowsClientAndEngineButNoServer)
{
    test::ScriptedDaemon daemon;
    ui::client().start_standalone(daemon.factory());
    // Built while the standalone client runs; the client is stopped before the text is read, so
    // the engine line must already be in the comments from construction.
    auto about = std::make_shared<AboutDialog>();
    ui::client().stop_standalone();

    const std::string comments = about->comments();
    EXPECT_NE(comments.find("Client: " + get_version() + "\n"), std::string::npos) << comments;
    EXPECT_NE(comments.find("\nlibtorrent: " + engine_version() + "\n"), std::string::npos) << comments;
    EXPECT_EQ(comments.find("Server:"), std::string::npos) << comments;
    EXPECT_EQ(comments.find('%'), std::string::npos) << comments;
    // The dialog widget must show exactly the text that comments() returns.
    EXPECT_EQ(about->dialog()->get_comments(), comments);
    EXPECT_EQ(about->dialog()->get_version(), get_version());
}

TEST_F(AboutDialogTest, DisconnectedShowsTheClientOnly)
{
    // With no client started, the comments hold the client version but no engine line.
    AboutDialog about;
    EXPECT_NE(about.comments().find("Client: " + get_version()), std::string::npos);
    EXPECT_EQ(about.comments().find("libtorrent:"), std::string::npos);
}

TEST_F(AboutDialogTest, ShowsTheDrawnLogo)
{
    // Captures warnings for the whole construction, so a failed image load would be counted.
    const test::LogCapture logs(log::WARNING);
    AboutDialog about;
    EXPECT_EQ(logs.count(log::WARNING, "Unable to load"), 0U);
    const auto logo = about.dialog()->get_logo();
    ASSERT_TRUE(logo);
    // A missing image falls back to a fully transparent 16-pixel square: the logo is larger and drawn.
    EXPECT_GT(logo->get_width(), 16);
    const guint8* pixels = logo->get_pixels();
    const int channels = logo->get_n_channels();
    bool opaque = false;
    for (int y = 0; y < logo->get_height() && !opaque; ++y) {
        for (int x = 0; x < logo->get_width() && !opaque; ++x) {
            // Rows are stepped by the rowstride, which can exceed width times channels, rather
            // than by the width.
            const guint8* pixel = pixels + y * logo->get_rowstride() + x * channels;
            // Without an alpha channel every pixel counts as opaque; otherwise one pixel with
            // alpha 255 is enough to end both loops.
            opaque = channels < 4 || pixel[3] == 255;
        }
    }
    EXPECT_TRUE(opaque);
}

TEST_F(AboutDialogTest, RunAnswersWhenTheBoxCloses)
{
    auto about = std::make_shared<AboutDialog>();
    const auto result = about->run();
    ASSERT_TRUE(about->dialog()->get_visible());
    about->dialog()->response(Gtk::RESPONSE_CANCEL);
    // The result is ready straight after the response signal, with no loop turn in between.
    ASSERT_TRUE(result.is_ready());
    EXPECT_EQ(result.value(), Gtk::RESPONSE_CANCEL);
    // After answering, the about dialog no longer holds its window, so dialog() returns null.
    EXPECT_EQ(about->dialog(), nullptr);
}

}  // namespace
}  // namespace ostrel::gtkui
