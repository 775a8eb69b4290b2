/*
 * Drives the options tab as a page of the main window's details notebook. The torrent list's
 * scripted daemon supplies the torrents, and every torrent starts with the options given by
 * `options()`. A test sets values on torrents, calls `show_options` to select them and refresh the
 * tab, then acts on the builder widgets. It reads what Apply sent from the daemon's
 * core.set_torrent_options calls, each made of a list of ids and a map of the changed options
 * only. The checks cover how differing values show, when Apply becomes sensitive, and which
 * widgets follow which boxes.
 */
#include "ostrel/ui/gtk3/options_tab.hpp"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/notebook.h>
#include <gtkmm/spinbutton.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "tests/ui/gtk3/torrent_view_fixture.hpp"

namespace ostrel::gtkui {
namespace {

// The options tab on the real main window, its page in the details
// notebook, over the torrent list's scripted daemon.
class OptionsTabTest : public TorrentViewFixture {
protected:
    OptionsTabTest()
    {
        // Each torrent gets every key of options(), so a test only overrides the values it cares
        // about, after construction and before `show_options`.
        for (auto& [id, torrent] : torrents) {
            for (const auto& [key, value] : options()) torrent.set(key, value);
        }
    }

    static Map options()
    {
        return Map{{"max_download_speed", -1},
                   {"max_upload_speed", 50.0},
                   {"max_connections", 200},
                   {"max_upload_slots", 4},
                   {"prioritize_first_last_pieces", false},
                   {"sequential_download", false},
                   {"auto_managed", true},
                   {"stop_at_ratio", true},
                   {"remove_at_ratio", false},
                   {"stop_ratio", 2.0},
                   {"move_completed", true},
                   {"shared", false},
                   {"super_seeding", false},
                   {"move_completed_path", "/done"}};
    }

    // The tab is built before the first show, so that its handlers are
    // connected, and its page is the notebook's current one.
    void before_first_show() override
    {
        tab = std::make_unique<OptionsTab>(parts);
        auto& notebook = widget<Gtk::Notebook>("torrent_info");
        // The page added is made current, so the notebook shows the options tab.
        notebook.set_current_page(notebook.append_page(*tab->get_child_widget(), *tab->get_tab_label()));
    }

    void TearDown() override
    {
        // Pending updates run while the tab still exists. The tab is destroyed before the chooser
        // handler, and both before the base fixture tears down the window.
        drain();
        tab.reset();
        PathChoosersHandler::destroy_instance();
        TorrentViewFixture::TearDown();
    }

    template <typename T>
    T& widget(const std::string& id)
    {
        return *builder_widget<T>(main_window->get_builder(), id);
    }

    void show_options(const std::vector<std::string>& ids)
    {
        // Selecting, aging the cache and updating in this order, then draining, lets the daemon's
        // answers reach the widgets before the test looks.
        select(ids);
        age_cache();
        tab->update();
        drain();
    }

    std::vector<List> sent_options() const
    {
        std::vector<List> sent;
        // Each element holds the args of one call: a list of torrent ids, then a map of options.
        for (const auto& call : daemon.calls_to("core.set_torrent_options")) sent.push_back(call.args);
        return sent;
    }

    List selected_ids() const
    {
        // The ids come in the view's own order, which is the order the tests expect in a sent
        // call.
        const auto ids = view->get_selected_torrents();
        return List(ids.begin(), ids.end());
    }

    void apply()
    {
        widget<Gtk::Button>("button_apply").clicked();
        drain();
    }

    // The text entry inside the folder chooser.
    Gtk::Entry& folder_entry()
    {
        // Held in a std::function so the lambda can call itself. It returns the first entry found
        // depth first.
        std::function<Gtk::Entry*(Gtk::Widget&)> find = [&](Gtk::Widget& w) -> Gtk::Entry* {
            if (auto* e = dynamic_cast<Gtk::Entry*>(&w)) return e;
            if (auto* c = dynamic_cast<Gtk::Container*>(&w))
                for (auto* child : c->get_children())
                    if (auto* e = find(*child)) return e;
            return nullptr;
        };
        auto* found = find(tab->path_chooser());
        if (!found) throw std::runtime_error("the folder chooser has no entry");
        return *found;
    }

    bool apply_sensitive() { return widget<Gtk::Button>("button_apply").get_sensitive(); }

    std::unique_ptr<OptionsTab> tab;
};

TEST_F(OptionsTabTest, ShowsTheOptionsOfOneTorrent)
{
    // The daemon's values replace the defaults set by the constructor for this torrent only.
    // `owner` is not an option and shows in the summary label.
    torrents[ID_UBUNTU].set("max_download_speed", 120.5);
    torrents[ID_UBUNTU].set("max_connections", 80);
    torrents[ID_UBUNTU].set("owner", "carol");
    show_options({ID_UBUNTU});
    EXPECT_TRUE(widget<Gtk::Widget>("options_tab").get_sensitive());
    EXPECT_DOUBLE_EQ(widget<Gtk::SpinButton>("spin_max_download").get_value(), 120.5);
    EXPECT_EQ(widget<Gtk::SpinButton>("spin_max_connections").get_value_as_int(), 80);
    EXPECT_DOUBLE_EQ(widget<Gtk::SpinButton>("spin_stop_ratio").get_value(), 2.0);
    EXPECT_TRUE(widget<Gtk::CheckButton>("chk_auto_managed").get_active());
    EXPECT_FALSE(widget<Gtk::CheckButton>("chk_sequential_download").get_inconsistent());
    EXPECT_EQ(widget<Gtk::Label>("summary_owner").get_text(), "carol");
    EXPECT_EQ(tab->path_chooser().get_text(), "/done");
    // Loading values leaves Apply insensitive and sends no call.
    EXPECT_FALSE(apply_sensitive()) << "showing values is no change of the user";
    EXPECT_TRUE(daemon.calls_to("core.set_torrent_options").empty());
}

TEST_F(OptionsTabTest, ApplyLabelFollowsTheNumberOfTorrents)
{
    struct Case {
        std::vector<std::string> ids;
        const char* label;
    };
    // Two ids give the plural label and one id the singular. The underscore marks the mnemonic.
    for (const Case& c : {Case{{ID_UBUNTU, ID_DEBIAN}, "_Apply to selected"}, Case{{ID_FEDORA}, "_Apply"}}) {
        show_options(c.ids);
        EXPECT_EQ(widget<Gtk::Button>("button_apply").get_label(), c.label) << c.ids.size();
    }
}

TEST_F(OptionsTabTest, InconsistentBoxClickedIsSentForAllAndUntouchedSpinsAreNot)
{
    // Debian differs from Ubuntu in sequential_download and max_upload_speed, but auto_managed is
    // true in both.
    torrents[ID_DEBIAN].set("sequential_download", true);
    torrents[ID_DEBIAN].set("max_upload_speed", 75.0);
    show_options({ID_UBUNTU, ID_DEBIAN});
    auto& box = widget<Gtk::CheckButton>("chk_sequential_download");
    // The differing values (true and false) make the box inconsistent. The agreeing auto_managed
    // box stays consistent.
    EXPECT_TRUE(box.get_inconsistent());
    EXPECT_FALSE(widget<Gtk::CheckButton>("chk_auto_managed").get_inconsistent());

    box.clicked();
    EXPECT_FALSE(box.get_inconsistent());
    EXPECT_TRUE(apply_sensitive());
    apply();
    ASSERT_EQ(sent_options().size(), 1u);
    // Only the clicked box is sent, with whatever state the click left. max_upload_speed differs
    // between the torrents but was not touched, so it is absent.
    EXPECT_EQ(sent_options()[0], (List{selected_ids(), Map{{"sequential_download", box.get_active()}}}));
    EXPECT_FALSE(apply_sensitive());
}

TEST_F(OptionsTabTest, StopAtRatioOffDisablesTheRatioWidgetsAndIsSentAlone)
{
    show_options({ID_UBUNTU});
    auto& spin = widget<Gtk::SpinButton>("spin_stop_ratio");
    auto& remove = widget<Gtk::CheckButton>("chk_remove_at_ratio");
    ASSERT_TRUE(spin.get_sensitive());
    ASSERT_TRUE(remove.get_sensitive());
    // Unticking stop_at_ratio makes the ratio spin and the remove box insensitive, and only that
    // key is sent.
    widget<Gtk::CheckButton>("chk_stop_at_ratio").set_active(false);
    EXPECT_FALSE(spin.get_sensitive());
    EXPECT_FALSE(remove.get_sensitive());
    apply();
    EXPECT_EQ(sent_options(), std::vector<List>{(List{List{ID_UBUNTU}, Map{{"stop_at_ratio", false}}})});
}

TEST_F(OptionsTabTest, EditingKeysInASpinOfferApply)
{
    show_options({ID_UBUNTU});
    struct Case {
        guint keyval;
        bool offers;
    };
    // Digits, keypad digits, period, minus, BackSpace and keypad Delete offer Apply. A letter and
    // Tab do not.
    const Case cases[] = {{GDK_KEY_5, true},     {GDK_KEY_KP_7, true},      {GDK_KEY_period, true},
                          {GDK_KEY_minus, true}, {GDK_KEY_BackSpace, true}, {GDK_KEY_KP_Delete, true},
                          {GDK_KEY_a, false},    {GDK_KEY_Tab, false}};
    auto& spin = widget<Gtk::SpinButton>("spin_max_upload");
    for (const Case& c : cases) {
        SCOPED_TRACE(gdk_keyval_name(c.keyval));
        // Apply is reset before each key, so each case checks the effect of that one key.
        widget<Gtk::Button>("button_apply").set_sensitive(false);
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        // The window is referenced because gdk_event_free drops a reference to it.
        if (auto window = spin.get_window()) event->key.window = GDK_WINDOW(g_object_ref(window->gobj()));
        event->key.keyval = c.keyval;
        gboolean handled = FALSE;
        g_signal_emit_by_name(spin.gobj(), "key-press-event", event, &handled);
        gdk_event_free(event);
        EXPECT_EQ(apply_sensitive(), c.offers);
    }
}

TEST_F(OptionsTabTest, UnchangedAnswerLeavesWidgetsAndApplyAlone)
{
    show_options({ID_UBUNTU});
    auto& spin = widget<Gtk::SpinButton>("spin_max_connections");
    // A user edit from 200 to 33 makes Apply sensitive.
    spin.set_value(33);
    ASSERT_TRUE(apply_sensitive());
    // The daemon still answers 200, the same as before, so the user's 33 and Apply are kept.
    show_options({ID_UBUNTU});
    EXPECT_EQ(spin.get_value_as_int(), 33);
    EXPECT_TRUE(apply_sensitive());

    // A changed answer shows the daemon's value and withdraws Apply.
    torrents[ID_UBUNTU].set("max_connections", 90);
    show_options({ID_UBUNTU});
    EXPECT_EQ(spin.get_value_as_int(), 90);
    EXPECT_FALSE(apply_sensitive());
}

TEST_F(OptionsTabTest, ChangedFolderAloneIsSent)
{
    show_options({ID_UBUNTU});
    // Only move_completed_path is sent, even though move_completed is also true in the torrent.
    tab->path_chooser().set_text("/archive", true, false, true);
    EXPECT_TRUE(apply_sensitive());
    apply();
    EXPECT_EQ(sent_options(), std::vector<List>{(List{List{ID_UBUNTU}, Map{{"move_completed_path", "/archive"}}})});
}

TEST_F(OptionsTabTest, MoveCompletedBoxDecidesTheFolderSensitivity)
{
    // With move_completed false, the folder entry starts insensitive. Ticking the box enables it,
    // and the box's key alone is sent.
    torrents[ID_UBUNTU].set("move_completed", false);
    show_options({ID_UBUNTU});
    auto& box = widget<Gtk::CheckButton>("chk_move_completed");
    EXPECT_FALSE(box.get_active());
    EXPECT_FALSE(folder_entry().get_sensitive());
    box.set_active(true);
    EXPECT_TRUE(folder_entry().get_sensitive());
    EXPECT_TRUE(apply_sensitive());
    apply();
    EXPECT_EQ(sent_options(), std::vector<List>{(List{List{ID_UBUNTU}, Map{{"move_completed", true}}})});
}

TEST_F(OptionsTabTest, NothingSelectedMakesThePageInsensitive)
{
    show_options({ID_UBUNTU});
    // An empty selection makes the whole page insensitive, and selecting again restores it.
    show_options({});
    EXPECT_FALSE(widget<Gtk::Widget>("options_tab").get_sensitive());
    show_options({ID_UBUNTU});
    EXPECT_TRUE(widget<Gtk::Widget>("options_tab").get_sensitive());
}

}  // namespace
}  // namespace ostrel::gtkui
