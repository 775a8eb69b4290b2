// A torrent list on a pseudo-terminal, with a scripted daemon behind the
// client, for the tests of what the list does to torrents: actions, dialogs,
// minor modes and add popups. The table is filled from a status map the test
// gives, as if the daemon had answered it.
#pragma once

#define NCURSES_NOMACROS
#include <curses.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console_config.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/wire/value.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"
#include "tests/ui/console/screen_cells.hpp"

namespace ostrel::console::test_actions {

using test::row_text;

// A torrent of the table: its id, name, state and queue position.
struct TestTorrent {
    std::string id;
    std::string name;
    std::string state = "Paused";
    int queue = 0;
};

class TorrentListFixture : public ::testing::Test {
protected:
    static constexpr int ROWS = 30;
    static constexpr int COLS = 100;

    void SetUp() override
    {
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) { return respond(call); };
        ui::client().start_standalone(daemon.factory());
        init_colors();
        conf = open_console_conf();
        list = std::make_unique<TorrentList>(*screen, statusbars, core_config, *conf);
        screen->set_reader(list.get());
        list->torrentview().on_config_changed();
    }
    void TearDown() override
    {
        list.reset();
        ui::client().stop_standalone();
        screen->restore();
        reset_color_pairs();
    }

    // Answers by default: every call succeeds with none; the test replaces
    // this or answers pending calls by hand.
    virtual std::optional<Value> respond(const test::ScriptedDaemon::Call&) { return Value(); }

    void settle()
    {
        while (vl.loop.run_ready() > 0) {
        }
    }

    // The table as the daemon's answer with these torrents (in queue order).
    void show(const std::vector<TestTorrent>& torrents)
    {
        Map state;
        for (const TestTorrent& t : torrents) {
            Map status;
            for (const std::string& key : list->torrentview().status_fields()) status[key] = 0;
            status["name"] = t.name;
            status["state"] = t.state;
            status["queue"] = t.queue;
            status["progress"] = 0.0;
            state[t.id] = status;
        }
        list->torrentview().update_state(state, false);
        list->refresh();
    }

    void keys(std::initializer_list<int> codes)
    {
        for (const int c : codes) {
            list->handle_key(c);
            settle();
        }
    }
    void type(std::string_view text)
    {
        for (const char c : text) keys({static_cast<unsigned char>(c)});
    }

    // The calls made since `mark` (an index into daemon.calls), as (method, arguments).
    std::vector<std::pair<std::string, List>> calls_since(std::size_t mark) const
    {
        std::vector<std::pair<std::string, List>> made;
        for (std::size_t i = mark; i < daemon.calls.size(); ++i)
            made.emplace_back(daemon.calls[i].method, daemon.calls[i].args);
        return made;
    }

    // The top popup's content as drawn, one line per row, trailing blanks
    // and empty rows at the end dropped.
    std::string popup_text() const
    {
        Popup* popup = list->popup();
        if (!popup) return "";
        popup->refresh();
        std::string text;
        const int rows = getmaxy(popup->screen());
        for (int row = 0; row < rows; ++row) text += row_text(popup->screen(), row) + "\n";
        text.erase(text.find_last_not_of('\n') + 1);
        return text;
    }
    // The message of the top popup when it is a message popup, without its
    // markup (drawn, it is wrapped to the popup's width).
    std::string popup_message() const
    {
        const auto* message = dynamic_cast<const MessagePopup*>(list->popup());
        return message ? plain_text(message->message()) : "";
    }
    std::string popup_title() const { return list->popup() ? list->popup()->title() : ""; }

    // The screen's last row as drawn.
    std::string bottom_bar() const { return row_text(list->stdscr(), ROWS - 1); }

    test::TempConfigDir config_dir;
    test::VirtualLoop vl;
    test::PtyTerminal pty{ROWS, COLS};
    std::unique_ptr<CursesScreen> screen =
        std::make_unique<CursesScreen>(CursesScreen::Options{pty.terminal(), pty.terminal(), "xterm-256color"});
    test::ScriptedDaemon daemon;
    ui::CoreConfig core_config{ui::client()};
    StatusBars statusbars{core_config, ui::client()};
    std::unique_ptr<Config> conf;
    std::unique_ptr<TorrentList> list;
};

}  // namespace ostrel::console::test_actions
