/*
 * Tests QueuedTorrents, which holds torrent entries (file paths, URLs and magnet links) and hands
 * them on once started. Most tests build it with a callback that records each handed-over argument
 * list in handed. They then drive add_to_queue, start, stop and the dialog's buttons, and check
 * the queue, the status text, the tree view rows and the "standalone" and "autoadd_queued" UI
 * settings. Widgets are found by their builder name through a recursive walk of the dialog window.
 * The last test uses the default handler instead and checks the calls that reach a scripted
 * daemon.
 */
#include "ostrel/ui/gtk3/queued_torrents.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/glib_loop.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/support/scripted_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::gtkui {
namespace {

using Entries = std::vector<std::string>;

const std::string FILE_ENTRY = "/srv/torrents/ubuntu.iso.torrent";
const std::string URL_ENTRY = "http://tracker.example/get/debian.torrent";
// The dn parameter gives the row name checked below, where its plus sign is expected to appear as
// a space: "Some Film".
const std::string MAGNET_ENTRY = "magnet:?xt=urn:btih:" + std::string(40, 'c') + "&dn=Some+Film";

class QueuedTorrentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts as a thin client with autoadd off, so start() alone would ask rather
        // than add.
        set_flags(false, false);
        // The handler only records its arguments, so tests can see exactly which lists were handed
        // over and how many calls were made.
        queued = std::make_unique<QueuedTorrents>(parts, [this](const Entries& args) { handed.push_back(args); });
    }

    void set_flags(bool standalone, bool autoadd)
    {
        (*gtkui_config())["standalone"] = standalone;
        (*gtkui_config())["autoadd_queued"] = autoadd;
    }

    template <typename T>
    T& widget(const std::string& id)
    {
        // dynamic_cast yields null both when no widget has that name and when the named widget has
        // another type, and both cases throw.
        if (auto* found = dynamic_cast<T*>(find_named(queued->window(), id))) return *found;
        throw std::runtime_error("no widget " + id);
    }

    static Gtk::Widget* find_named(Gtk::Widget& root, const std::string& id)
    {
        // The buildable name is the id the widget was given in its builder description, so ids
        // like "treeview" can be looked up without the builder.
        const char* name = gtk_buildable_get_name(GTK_BUILDABLE(root.gobj()));
        if (name && id == name) return &root;
        // Depth-first search in child order, where the first match wins and widgets that are not
        // containers end the descent.
        if (auto* container = dynamic_cast<Gtk::Container*>(&root))
            for (auto* child : container->get_children())
                if (auto* found = find_named(*child, id)) return found;
        return nullptr;
    }

    // (shown name, tooltip entry) of every row.
    std::vector<std::pair<std::string, std::string>> rows()
    {
        std::vector<std::pair<std::string, std::string>> out;
        // Column 0 holds the shown name and column 1 the full entry, which is also the tooltip
        // column checked in the first test.
        auto model = widget<Gtk::TreeView>("treeview").get_model();
        for (const auto& row : model->children()) {
            Glib::ustring name;
            Glib::ustring entry;
            row.get_value(0, name);
            row.get_value(1, entry);
            out.emplace_back(name, entry);
        }
        return out;
    }

    // Members are destroyed in reverse order, so queued goes first and config last, after
    // everything that may still touch the settings.
    test::TempConfigDir config;
    Loop loop;
    // Must follow loop, because members are initialised in declaration order and the scope needs
    // the loop to exist.
    GlibLoopScope glib{loop};
    std::vector<Entries> handed;
    // The queues here stand alone: no window, no add dialog.
    Parts parts;
    std::unique_ptr<QueuedTorrents> queued;
};

TEST_F(QueuedTorrentsTest, EachEntryIsQueuedOnceAndCounted)
{
    // An empty queue has no status text at all, not a text with a zero count.
    EXPECT_FALSE(queued->status_text());
    queued->add_to_queue({FILE_ENTRY});
    // The duplicate is dropped, leaving one entry and the singular wording.
    queued->add_to_queue({FILE_ENTRY});
    EXPECT_EQ(queued->queue(), Entries{FILE_ENTRY});
    EXPECT_EQ(queued->status_text(), "1 Torrent Queued");

    // FILE_ENTRY is already queued, so only the URL and magnet are appended, in the order given
    // and after the earlier entry.
    queued->add_to_queue({URL_ENTRY, MAGNET_ENTRY, FILE_ENTRY});
    EXPECT_EQ(queued->queue(), (Entries{FILE_ENTRY, URL_ENTRY, MAGNET_ENTRY}));
    EXPECT_EQ(queued->status_text(), "3 Torrents Queued");
    EXPECT_EQ(rows(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"ubuntu.iso.torrent", FILE_ENTRY}, {"debian.torrent", URL_ENTRY}, {"Some Film", MAGNET_ENTRY}}));
    EXPECT_EQ(widget<Gtk::TreeView>("treeview").get_tooltip_column(), 1);
}

TEST_F(QueuedTorrentsTest, ConnectingAddsAtOnceOrAsks)
{
    struct Case {
        const char* name;
        bool standalone;
        bool autoadd;
        bool added_at_once;
    };
    const std::vector<Case> cases{
        {"standalone, whatever autoadd says", true, false, true},
        {"thin client with autoadd", false, true, true},
        {"thin client without autoadd", false, false, false},
    };
    // The same queue is reused across cases, so each case must leave it empty and stopped for the
    // next one.
    for (const auto& c : cases) {
        handed.clear();
        set_flags(c.standalone, c.autoadd);
        // The queue is empty again here, because the previous case handed everything over at once
        // or through the add button.
        queued->add_to_queue({FILE_ENTRY, MAGNET_ENTRY});
        queued->start();
        if (c.added_at_once) {
            // Entries are handed over one per call, in queue order, rather than as one list.
            EXPECT_EQ(handed, (std::vector<Entries>{{FILE_ENTRY}, {MAGNET_ENTRY}})) << c.name;
            EXPECT_FALSE(queued->window().get_visible()) << c.name;
            EXPECT_TRUE(queued->queue().empty()) << c.name;
            EXPECT_FALSE(queued->status_text()) << c.name;
        } else {
            EXPECT_TRUE(handed.empty()) << c.name;
            EXPECT_TRUE(queued->window().get_visible()) << c.name;
            EXPECT_TRUE(widget<Gtk::Button>("button_add").get_sensitive()) << c.name;
            widget<Gtk::Button>("button_add").clicked();
            EXPECT_EQ(handed, (std::vector<Entries>{{FILE_ENTRY}, {MAGNET_ENTRY}})) << c.name;
            EXPECT_FALSE(queued->window().get_visible()) << c.name;
        }
        // Stopping disables the add button again, whichever way the entries left.
        queued->stop();
        EXPECT_FALSE(widget<Gtk::Button>("button_add").get_sensitive()) << c.name;
    }
}

// The dialog is built when first needed, whatever happened before: it lists
// the queue, its add button follows the connection and its box the setting.
TEST_F(QueuedTorrentsTest, TheDialogFirstOpenedShowsTheStateAtThatTime)
{
    // Leaves a connected thin client with autoadd on, so URL_ENTRY is handed over at start and is
    // absent from the rows checked below.
    const auto connect_and_add = [this](QueuedTorrents& q) {
        set_flags(false, true);
        q.add_to_queue({URL_ENTRY});
        q.start();
    };
    struct Case {
        const char* name;
        std::function<void(QueuedTorrents&)> before;
        bool autoadd;
        bool can_add;
    };
    const std::vector<Case> cases{
        {"never connected", [](QueuedTorrents&) {}, false, false},
        {"connected, the queue added at once", connect_and_add, true, true},
        {"connection lost",
         [&](QueuedTorrents& q) {
             connect_and_add(q);
             q.stop();
         },
         false, false},
    };
    // A fresh queue per case means the dialog is first built inside the case, after before() has
    // run.
    for (const auto& c : cases) {
        queued.reset();  // one component of a name at a time
        queued = std::make_unique<QueuedTorrents>(parts, [this](const Entries& args) { handed.push_back(args); });
        c.before(*queued);
        (*gtkui_config())["autoadd_queued"] = c.autoadd;
        queued->add_to_queue({FILE_ENTRY, MAGNET_ENTRY});
        // This first widget lookup is what builds the dialog, and it must list the entries already
        // queued.
        EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{{"ubuntu.iso.torrent", FILE_ENTRY},
                                                                            {"Some Film", MAGNET_ENTRY}}))
            << c.name;
        // Building the dialog does not show it.
        EXPECT_FALSE(queued->window().get_visible()) << c.name;
        EXPECT_EQ(widget<Gtk::Button>("button_add").get_sensitive(), c.can_add) << c.name;
        EXPECT_EQ(widget<Gtk::CheckButton>("chk_autoadd").get_active(), c.autoadd) << c.name;
        // Once the dialog exists, a new entry must still appear as a row.
        queued->add_to_queue({URL_ENTRY});
        EXPECT_EQ(rows().size(), 3u) << c.name;
    }
}

TEST_F(QueuedTorrentsTest, AnEmptyQueueNeitherAddsNorAsks)
{
    // With nothing queued, start() neither calls the handler nor opens the dialog.
    queued->start();
    EXPECT_TRUE(handed.empty());
    EXPECT_FALSE(queued->window().get_visible());
}

TEST_F(QueuedTorrentsTest, AnEntryQueuedAgainDuringTheAddStaysQueued)
{
    // Drops the fixture's queue so only the queue under test exists.
    queued.reset();
    std::unique_ptr<QueuedTorrents> requeue;
    // The lambda captures requeue by reference, which is assigned before start() can call it.
    requeue = std::make_unique<QueuedTorrents>(parts, [&](const Entries& args) { requeue->add_to_queue(args); });
    // Standalone mode, so start() hands the entry over at once.
    set_flags(true, false);
    requeue->add_to_queue({FILE_ENTRY});
    requeue->start();
    // The entry re-queued from inside the handler must survive the end of the handing-over.
    EXPECT_EQ(requeue->queue(), Entries{FILE_ENTRY});
}

TEST_F(QueuedTorrentsTest, DialogButtonsEditTheQueue)
{
    queued->add_to_queue({FILE_ENTRY, URL_ENTRY, MAGNET_ENTRY});
    auto& view = widget<Gtk::TreeView>("treeview");
    // Path "1" is the second row, URL_ENTRY, so removing it leaves the file and the magnet in
    // order.
    view.get_selection()->select(Gtk::TreePath("1"));
    widget<Gtk::Button>("button_remove").clicked();
    EXPECT_EQ(queued->queue(), (Entries{FILE_ENTRY, MAGNET_ENTRY}));
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(queued->status_text(), "2 Torrents Queued");

    // Clear empties the queue and the rows, and the status text disappears as for a queue that was
    // never filled.
    widget<Gtk::Button>("button_clear").clicked();
    EXPECT_TRUE(queued->queue().empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(queued->status_text());

    queued->show_dialog();
    widget<Gtk::Button>("button_close").clicked();
    EXPECT_FALSE(queued->window().get_visible());
}

TEST_F(QueuedTorrentsTest, TheAutoAddBoxIsStoredAtOnce)
{
    auto& box = widget<Gtk::CheckButton>("chk_autoadd");
    EXPECT_FALSE(box.get_active());
    // Toggling the box writes the setting straight away, with no separate save step.
    box.set_active(true);
    EXPECT_EQ(gtkui_config()->get("autoadd_queued"), Value(true));
    box.set_active(false);
    EXPECT_EQ(gtkui_config()->get("autoadd_queued"), Value(false));
}

TEST_F(QueuedTorrentsTest, StandaloneStartHandsTheQueueToTheArgumentHandler)
{
    queued.reset();
    test::ScriptedDaemon daemon;
    // Every daemon call succeeds with an empty Value.
    daemon.responder = [](const test::ScriptedDaemon::Call&) { return Value(); };
    set_flags(true, false);
    (*gtkui_config())["interactive_add"] = false;
    // No handler is given here, so the queue's default one is used.
    QueuedTorrents real(parts);
    real.add_to_queue({MAGNET_ENTRY, URL_ENTRY});
    // The standalone client must be running before start(), or there is no daemon to receive the
    // entries.
    ui::client().start_standalone(daemon.factory());
    real.start();
    // Waits for two calls, one per entry, with a limit of 10 so a missing call fails the test
    // instead of hanging it.
    loop.run_until([&] { return daemon.calls.size() >= 2; }, Duration(10));
    ui::client().stop_standalone();
    // The magnet and the URL go to separate daemon methods, each with the entry as its first
    // argument.
    ASSERT_EQ(daemon.calls_to("core.add_torrent_magnet").size(), 1u);
    EXPECT_EQ(daemon.calls_to("core.add_torrent_magnet")[0].args.at(0), Value(MAGNET_ENTRY));
    ASSERT_EQ(daemon.calls_to("core.add_torrent_url").size(), 1u);
    EXPECT_EQ(daemon.calls_to("core.add_torrent_url")[0].args.at(0), Value(URL_ENTRY));
    EXPECT_TRUE(real.queue().empty());
}

}  // namespace
}  // namespace ostrel::gtkui
