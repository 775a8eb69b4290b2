// The create-torrent dialog on a real main window over the scripted daemon:
// piece sizes, tracker tiers, what a creation on the daemon is asked with
// and how its progress shows, a local creation checked by the engine's own
// reader, the question before a file is replaced, failures, and the menu
// item that opens it.

#include "ostrel/ui/gtk3/create_torrent_dialog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/text/base64.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/edit_trackers_dialog.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "tests/ui/gtk3/menu_fixture.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;

using Rows = std::vector<std::pair<int, std::string>>;

// Unit tests pin the two text helpers, then a fixture opens CreateTorrentDialog instances on the
// main window and drives them through their builder widgets, choosers and sub-dialogs, running the
// loop with drain after each action. The scripted daemon answers path-size queries with a value
// each test sets, leaves create_torrent calls open so a test can answer or reject them, and gives
// a fixed id for file adds. Remote tests check the argument list sent to core.create_torrent and
// feed progress events. Local tests let the dialog write a real file into a scratch folder and
// read it back with libtorrent's torrent_info.
constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
constexpr std::int64_t GiB = 1024 * MiB;

TEST(CreateTorrentTexts, PieceSizeTextsCountMiBBelow32AndKiBOtherwise)
{
    // The unit word is not what decides: a number below 32 counts as MiB and 32 or more as KiB. So
    // "16 KiB" still means 16 MiB and "31 whatever" means 31 MiB, while empty text, a missing
    // number, zero and negatives give no size.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"16 MiB", 16 * MiB},      {"16 KiB", 16 * MiB},     {"512 KiB", 512 * KiB}, {"32 KiB", 32 * KiB},
        {"31 whatever", 31 * MiB}, {"1 MiB", MiB},           {"", std::nullopt},     {"MiB", std::nullopt},
        {"0 KiB", std::nullopt},   {"-4 MiB", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(piece_size_from_text(text), bytes) << text;
}

TEST(CreateTorrentTexts, TargetGetsTheSuffixUnlessItHasIt)
{
    // Only an exact ".torrent" ending counts, so "a.torrent.bak" gets a second suffix. A name that
    // is nothing but the suffix still gets one, and a trailing slash leaves a name made of the
    // suffix alone inside that folder.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"x", "x.torrent"},
        {"/tmp/made.torrent", "/tmp/made.torrent"},
        {".torrent", ".torrent.torrent"},
        {"a.torrent.bak", "a.torrent.bak.torrent"},
        {"/srv/data/", "/srv/data/.torrent"},
    };
    for (const auto& [entered, target] : cases) EXPECT_EQ(torrent_file_target(entered), target) << entered;
}

// Adds to the menu fixture a responder for the create-torrent calls, temporary config and scratch
// folders, and helpers that each act on a dialog and then drain, so checks see the state after the
// handlers have run.
class CreateTorrentDialogTest : public MenuFixture {
protected:
    void SetUp() override
    {
        MenuFixture::SetUp();
        // Only three methods get answers of their own here; every other call falls through to the
        // fixture's default respond.
        daemon.responder = [this](const test::ScriptedDaemon::Call& call) -> std::optional<Value> {
            // Read when the call arrives, so choose_remote sets path_size before it opens the
            // prompt.
            if (call.method == "core.get_path_size") return path_size;
            // Left for the test to answer or refuse.
            if (call.method == "core.create_torrent") return std::nullopt;
            // A fixed 40-character id stands for the torrent the daemon adds.
            if (call.method == "core.add_torrent_file_async") return Value(std::string(40, 'f'));
            return respond(call);
        };
        // Each test starts with no remembered trackers. A test that wants some sets the item
        // before open(), as the tier test does.
        gtkui_config()->set_item("createtorrent.trackers", List{});
    }

    void TearDown() override
    {
        // Failure dialogs outlive the test that raised them. Each one found by its title is closed
        // here before the base teardown runs.
        for (auto* window : Gtk::Window::list_toplevels())
            if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window); dialog && dialog->get_title() == FAILURE_TITLE)
                dialog->response(Gtk::RESPONSE_CLOSE);
        MenuFixture::TearDown();
    }

    // The same title is used both to find a failure dialog's labels and to close it in TearDown.
    static constexpr const char* FAILURE_TITLE = "Torrent creation failed";

    // Shown and drained before it is returned, so the queued work that showing starts has run
    // before a test touches the widgets.
    std::shared_ptr<CreateTorrentDialog> open()
    {
        auto dialog = std::make_shared<CreateTorrentDialog>();
        dialog->show();
        drain();
        return dialog;
    }

    // Looks an object up in the dialog's builder by its id and returns it as a T reference.
    template <typename T>
    static T& widget(CreateTorrentDialog& dialog, const std::string& id)
    {
        return *builder_widget<T>(dialog.builder(), id);
    }

    void click(CreateTorrentDialog& dialog, const std::string& id)
    {
        widget<Gtk::Button>(dialog, id).clicked();
        drain();
    }

    // Answers the remote-path prompt with `path`. It first checks that the prompt opens on "/"
    // with the entry focused, then confirms, which makes the dialog ask the daemon for the size.
    void choose_remote(CreateTorrentDialog& dialog, const std::string& path, std::int64_t size)
    {
        path_size = Value(size);
        click(dialog, "button_remote_path");
        auto& prompt = widget<Gtk::Dialog>(dialog, "remote_path_dialog");
        auto& entry = widget<Gtk::Entry>(dialog, "entry_path");
        // An ASSERT inside a void helper only leaves the helper; the calling test goes on with the
        // dialog as it is.
        ASSERT_TRUE(prompt.get_visible());
        EXPECT_EQ(entry.get_text(), "/");
        EXPECT_TRUE(entry.is_focus());
        entry.set_text(path);
        prompt.response(Gtk::RESPONSE_OK);
        drain();
    }

    // Picks `path` in the open or folder chooser and confirms it; the size
    // is counted on a worker, so the row is awaited.
    void choose_local(CreateTorrentDialog& dialog, const std::string& button, const fs::path& path)
    {
        click(dialog, button);
        Gtk::FileChooserDialog* chooser = dialog.file_chooser();
        ASSERT_NE(chooser, nullptr);
        chooser->select_filename(path.string());
        // The chooser may not report the selection at once, so it is polled, within Duration(10),
        // before the answer is given.
        ASSERT_TRUE(loop.run_until([&] { return chooser->get_filename() == path.string(); }, Duration(10)));
        chooser->response(Gtk::RESPONSE_OK);
        // The first row shows the path only after the worker's size count has come back to the
        // loop.
        ASSERT_TRUE(loop.run_until([&] { return source_path(dialog) == path.string(); }, Duration(10)));
        drain();
    }

    // Confirms the save chooser with the name typed into `folder`.
    void save_local(CreateTorrentDialog& dialog, const fs::path& folder, const std::string& name)
    {
        click(dialog, "button_save");
        Gtk::FileChooserDialog* chooser = dialog.file_chooser();
        ASSERT_NE(chooser, nullptr);
        // Folder and name are set apart; get_filename reports their join only once the chooser has
        // caught up, which is polled below.
        chooser->set_current_folder(folder.string());
        chooser->set_current_name(name);
        const std::string wanted = (folder / name).string();
        ASSERT_TRUE(loop.run_until([&] { return chooser->get_filename() == wanted; }, Duration(10)))
            << chooser->get_filename();
        // The chooser looks the name up before it answers.
        chooser->response(Gtk::RESPONSE_OK);
        // A null file_chooser() shows the dialog has taken the answer and dropped the chooser.
        ASSERT_TRUE(loop.run_until([&] { return dialog.file_chooser() == nullptr; }, Duration(10)));
        drain();
    }

    // Column 0 of the first files row holds the source path; an empty string means no source has
    // been taken yet.
    static std::string source_path(CreateTorrentDialog& dialog)
    {
        const auto rows = dialog.files_store()->children();
        if (rows.empty()) return {};
        Glib::ustring path;
        rows.begin()->get_value(0, path);
        return path;
    }

    // Rows as (tier, url) pairs in store order, so they can be compared with Rows literals.
    static Rows tracker_rows(CreateTorrentDialog& dialog)
    {
        Rows rows;
        for (const auto& row : dialog.trackers_store()->children())
            rows.emplace_back(row[tracker_columns().tier], Glib::ustring(row[tracker_columns().url]));
        return rows;
    }

    // Opens the add-tracker dialog, replaces the text in its text view and answers with
    // `response`. The answer is OK unless a test passes another.
    void add_tracker_text(CreateTorrentDialog& dialog, const std::string& text, int response = Gtk::RESPONSE_OK)
    {
        click(dialog, "button_add");
        Gtk::Dialog* add = dialog.add_tracker_dialog();
        ASSERT_NE(add, nullptr);
        MenuFixture::child_of<Gtk::TextView>(*add).get_buffer()->set_text(text);
        add->response(response);
        drain();
    }

    // Selects each row whose URL matches; with no match the selection is left as it was.
    void select_tracker(CreateTorrentDialog& dialog, const std::string& url)
    {
        for (const auto& row : dialog.trackers_store()->children())
            if (Glib::ustring(row[tracker_columns().url]) == url)
                widget<Gtk::TreeView>(dialog, "tracker_treeview").get_selection()->select(row);
    }

    // Text of the active piece-size entry, such as "32 KiB", read from column 0 of the combo's
    // model.
    static std::string active_piece_size(CreateTorrentDialog& dialog)
    {
        Glib::ustring text;
        widget<Gtk::ComboBox>(dialog, "combo_piece_size").get_active()->get_value(0, text);
        return text;
    }

    // A failure dialog's label source (markup) and shown text.
    static std::optional<std::pair<std::string, std::string>> failure_label(const std::string& words)
    {
        // Only the first visible dialog with the failure title is searched. The result is nullopt
        // when no such dialog is shown or none of its labels holds `words`.
        for (auto* window : Gtk::Window::list_toplevels()) {
            auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
            if (!dialog || !dialog->get_visible() || dialog->get_title() != FAILURE_TITLE) continue;
            std::optional<std::pair<std::string, std::string>> found;
            find_label(*dialog, words, found);
            return found;
        }
        return std::nullopt;
    }
    // Walks the widget tree depth first and matches labels on their shown text, so a later match
    // replaces an earlier one. The pair keeps get_label's markup source first and the shown text
    // second.
    static void find_label(Gtk::Widget& root, const std::string& words,
                           std::optional<std::pair<std::string, std::string>>& found)
    {
        if (auto* label = dynamic_cast<Gtk::Label*>(&root);
            label && label->get_text().find(words) != Glib::ustring::npos)
            found = std::pair{std::string(label->get_label()), std::string(label->get_text())};
        if (auto* container = dynamic_cast<Gtk::Container*>(&root))
            for (auto* child : container->get_children()) find_label(*child, words, found);
    }

    test::TempConfigDir config_dir;
    test::TempDir scratch;
    // -1 is the size the dialog treats as unreadable, as the /srv/missing case shows.
    Value path_size = Value(-1);
};

TEST_F(CreateTorrentDialogTest, PieceSizeFollowsTheSourceAndUnreadablePathsChangeNothing)
{
    auto dialog = open();
    struct Case {
        std::string path;
        std::int64_t size;
        std::string source_after;
        std::string piece_size_after;
    };
    // The cases run in order on one dialog, so the last two check that an unreadable (-1) or empty
    // (0) path keeps the earlier source and piece size. The smallest size giving fewer than 2048
    // pieces is chosen: 1 MiB in 32 KiB pieces is 32 pieces.
    const std::vector<Case> cases{
        {"/srv/small", MiB, "/srv/small", "32 KiB"},
        // 5 GiB in 4 MiB pieces is 1280 pieces; in 2 MiB ones 2560.
        {"/srv/five", 5 * GiB, "/srv/five", "4 MiB"},
        // Exactly 2048 pieces of 32 KiB is one too many.
        {"/srv/edge", 2048 * 32 * KiB, "/srv/edge", "64 KiB"},
        {"/srv/huge", 1024 * GiB, "/srv/huge", "16 MiB"},
        {"/srv/missing", -1, "/srv/huge", "16 MiB"},
        {"/srv/empty", 0, "/srv/huge", "16 MiB"},
    };
    for (const auto& c : cases) {
        choose_remote(*dialog, c.path, c.size);
        EXPECT_EQ(source_path(*dialog), c.source_after) << c.path;
        EXPECT_EQ(active_piece_size(*dialog), c.piece_size_after) << c.path;
    }
    // A single row remains: each accepted pick replaces the source row rather than adding one.
    const auto rows = dialog->files_store()->children();
    ASSERT_EQ(rows.size(), 1u);
    Glib::ustring icon;
    rows.begin()->get_value(1, icon);
    EXPECT_EQ(icon, "network-workgroup-symbolic");
    // The daemon was still asked about /srv/empty, even though its answer of 0 changed nothing.
    EXPECT_EQ(daemon.calls_to("core.get_path_size").back().args, List{"/srv/empty"});
}

TEST_F(CreateTorrentDialogTest, TrackerTextAddsTiersAfterTheExistingOnesAndTheButtonsMoveThem)
{
    // An empty entry marks a tier break; the add dialog shows it as a blank line.
    gtkui_config()->set_item("createtorrent.trackers", List{"http://old/1", "", "http://old/2"});
    auto dialog = open();

    // The remembered text only prefills the add dialog; the tracker list itself starts empty.
    click(*dialog, "button_add");
    ASSERT_NE(dialog->add_tracker_dialog(), nullptr);
    auto& view = MenuFixture::child_of<Gtk::TextView>(*dialog->add_tracker_dialog());
    EXPECT_EQ(view.get_buffer()->get_text(), "http://old/1\n\nhttp://old/2");
    EXPECT_TRUE(view.is_focus());
    EXPECT_EQ(dialog->add_tracker_dialog()->get_transient_for(), dialog->dialog());
    // Cancel drops the add dialog and adds no rows.
    dialog->add_tracker_dialog()->response(Gtk::RESPONSE_CANCEL);
    drain();
    EXPECT_EQ(dialog->add_tracker_dialog(), nullptr);
    EXPECT_TRUE(tracker_rows(*dialog).empty());

    add_tracker_text(*dialog, "http://a/1\n\nhttp://b/2");
    EXPECT_EQ(tracker_rows(*dialog), (Rows{{0, "http://a/1"}, {1, "http://b/2"}}));
    EXPECT_EQ(gtkui_config()->get("createtorrent.trackers"), Value(List{"http://a/1", "", "http://b/2"}));

    // The highest tier is 1: the text's two tiers become 2 and 3, and a URL
    // already listed is left out.
    add_tracker_text(*dialog, "http://b/2\nhttp://c/3\n\nhttp://d/4");
    EXPECT_EQ(tracker_rows(*dialog),
              (Rows{{0, "http://a/1"}, {1, "http://b/2"}, {2, "http://c/3"}, {3, "http://d/4"}}));

    // Cancel keeps the rows and the remembered text.
    add_tracker_text(*dialog, "http://e/5", Gtk::RESPONSE_CANCEL);
    EXPECT_EQ(tracker_rows(*dialog).size(), 4u);
    EXPECT_EQ(gtkui_config()->get("createtorrent.trackers"), Value(List{"http://b/2", "http://c/3", "", "http://d/4"}));

    // Up on a tier-0 row keeps it at tier 0; the tier does not go below zero.
    select_tracker(*dialog, "http://a/1");
    click(*dialog, "button_up");
    EXPECT_EQ(tracker_rows(*dialog).front(), (std::pair<int, std::string>{0, "http://a/1"}));
    // The buttons change the row's tier by one, not its place: d/4 goes from 3 up to 2, then down
    // to 3 and 4.
    select_tracker(*dialog, "http://d/4");
    click(*dialog, "button_up");
    click(*dialog, "button_down");
    click(*dialog, "button_down");
    EXPECT_EQ(tracker_rows(*dialog).back(), (std::pair<int, std::string>{4, "http://d/4"}));
    select_tracker(*dialog, "http://b/2");
    // Remove takes only the selected row. The others keep their tiers, so gaps stay: 0, 2, 4.
    click(*dialog, "button_remove");
    EXPECT_EQ(tracker_rows(*dialog), (Rows{{0, "http://a/1"}, {2, "http://c/3"}, {4, "http://d/4"}}));
}

TEST_F(CreateTorrentDialogTest, SavingARemoteSourceAsksTheDaemonAndShowsItsProgress)
{
    auto dialog = open();
    // Hidden while the daemon runs in this process.
    EXPECT_FALSE(widget<Gtk::Button>(*dialog, "button_remote_path").get_visible());
    // A hidden button can still be clicked from code, so the remote prompt is used anyway. The
    // trailing slash is later dropped from the source sent to the daemon.
    choose_remote(*dialog, "/srv/data/", 5 * GiB);
    add_tracker_text(*dialog, "http://a/1\nhttp://b/2\n\n\nhttp://c/3");
    // Each blank line raises the tier by one: the two blank lines before c/3 put it in tier 2.
    ASSERT_EQ(tracker_rows(*dialog), (Rows{{0, "http://a/1"}, {0, "http://b/2"}, {2, "http://c/3"}}));
    // Per the call checked below, lines are trimmed, backslashes become slashes, and blank lines
    // and a line that is not a URL are left out.
    widget<Gtk::TextView>(*dialog, "textview_webseeds")
        .get_buffer()
        ->set_text("\n  http://seed.org/files\\x\nnot a url\nftp:\\\\mirror.org/pub\n");
    widget<Gtk::Entry>(*dialog, "entry_author").set_text("Ann <ann@x>");
    widget<Gtk::Entry>(*dialog, "entry_comments").set_text("for you");
    widget<Gtk::CheckButton>(*dialog, "chk_private_flag").set_active(true);
    widget<Gtk::CheckButton>(*dialog, "chk_add_to_session").set_active(true);

    click(*dialog, "button_save");
    auto& prompt = widget<Gtk::Dialog>(*dialog, "remote_save_dialog");
    ASSERT_TRUE(prompt.get_visible());
    EXPECT_EQ(dialog->file_chooser(), nullptr);
    auto& entry = widget<Gtk::Entry>(*dialog, "entry_save_path");
    // The proposal is the source path without its trailing slash plus ".torrent".
    EXPECT_EQ(entry.get_text(), "/srv/data.torrent");
    entry.set_text("/srv/out/made");
    prompt.response(Gtk::RESPONSE_OK);
    drain();

    const auto calls = daemon.calls_to("core.create_torrent");
    ASSERT_EQ(calls.size(), 1u);
    // The order is: path, first tracker, piece size (4 MiB for 5 GiB), comment, target with
    // suffix, web seeds, private, author, tiers, add to session. Tier 1 is empty, so only two tier
    // lists are sent.
    EXPECT_EQ(calls[0].args, (List{"/srv/data", "http://a/1", 4 * MiB, "for you", "/srv/out/made.torrent",
                                   List{"http://seed.org/files/x", "ftp://mirror.org/pub"}, true, "Ann <ann@x>",
                                   List{List{"http://a/1", "http://b/2"}, List{"http://c/3"}}, true}));
    // Sending the request ends the main dialog; the progress window takes its place.
    EXPECT_EQ(dialog->dialog(), nullptr);
    Gtk::Dialog* progress = dialog->progress_window();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->get_visible());
    auto& bar = MenuFixture::child_of<Gtk::ProgressBar>(*progress);

    struct Step {
        std::int64_t done;
        std::int64_t total;
        double fraction;
        std::string text;
    };
    // A count past the total shows nothing new.
    for (const auto& step : std::vector<Step>{{1, 4, 0.25, "25.00%"}, {9, 4, 0.25, "25.00%"}, {4, 4, 1.0, "100.00%"}}) {
        // Each event carries (done, total); the bar shows done/total as a percentage with two
        // decimals, so 1 of 4 shows "25.00%".
        daemon.emit("CreateTorrentProgressEvent", List{step.done, step.total});
        drain();
        EXPECT_DOUBLE_EQ(bar.get_fraction(), step.fraction) << step.done;
        EXPECT_EQ(bar.get_text(), step.text) << step.done;
    }
    // The window goes half a second after the last piece.
    EXPECT_TRUE(progress->get_visible());
    // Polled within Duration(10), which leaves room for the close delay.
    ASSERT_TRUE(loop.run_until([&] { return dialog->progress_window() == nullptr; }, Duration(10)));
    // An event that arrives after the window has closed must be taken without effect; nothing else
    // is checked.
    daemon.emit("CreateTorrentProgressEvent", List{1, 4});
    drain();
}

TEST_F(CreateTorrentDialogTest, TheDaemonsRefusalIsShownAsPlainText)
{
    auto dialog = open();
    choose_remote(*dialog, "/srv/data", MiB);
    click(*dialog, "button_save");
    // The proposed name /srv/data.torrent is confirmed unchanged.
    widget<Gtk::Dialog>(*dialog, "remote_save_dialog").response(Gtk::RESPONSE_OK);
    drain();

    auto calls = daemon.calls_to("core.create_torrent");
    ASSERT_EQ(calls.size(), 1u);
    // Without trackers there is no main tracker and no tier list.
    EXPECT_TRUE(calls[0].args.at(1).is_none());
    EXPECT_TRUE(calls[0].args.at(8).is_none());
    // Web seeds are sent here as an empty list, not as none.
    EXPECT_EQ(calls[0].args.at(5), Value(List{}));
    // The responder left the call open, so the test rejects its pending result with the daemon's
    // message.
    Pending<Value>(calls[0].result)
        .reject(Failure(std::runtime_error("The torrent file /srv/<b>data&.torrent already exists")));
    drain();

    // The refusal removes the progress window before the failure dialog is shown.
    EXPECT_EQ(dialog->progress_window(), nullptr);
    const auto label = failure_label("already exists");
    ASSERT_TRUE(label);
    EXPECT_EQ(label->second, "The torrent file /srv/<b>data&.torrent already exists");
    // The markup source escapes <, > and &, so the shown text matches the message word for word.
    EXPECT_NE(label->first.find("/srv/&lt;b&gt;data&amp;.torrent"), std::string::npos) << label->first;
}

TEST_F(CreateTorrentDialogTest, ALocalFolderBecomesAV1TorrentTheEngineReadsAndIsAdded)
{
    const fs::path content = scratch / "content";
    fs::create_directories(content / "sub");
    // 100000 + 5000 bytes give the 105000 checked in the size column.
    std::ofstream(content / "a.bin", std::ios::binary) << std::string(100000, 'a');
    std::ofstream(content / "sub" / "b.txt", std::ios::binary) << std::string(5000, 'b');
    const fs::path out = scratch / "out";
    fs::create_directories(out);

    auto dialog = open();
    choose_local(*dialog, "button_folder", content);
    Glib::ustring icon;
    guint64 size = 0;
    dialog->files_store()->children().begin()->get_value(1, icon);
    dialog->files_store()->children().begin()->get_value(2, size);
    EXPECT_EQ(icon, "document-open-symbolic");
    EXPECT_EQ(size, 105000u);
    // 105000 bytes in 32 KiB pieces is 4 pieces, far below 2048, so the smallest size stays.
    EXPECT_EQ(active_piece_size(*dialog), "32 KiB");

    add_tracker_text(*dialog, "http://t.org/announce\n\nudp://u.org:80");
    widget<Gtk::TextView>(*dialog, "textview_webseeds").get_buffer()->set_text("http://seed.org/");
    widget<Gtk::Entry>(*dialog, "entry_author").set_text("tester");
    widget<Gtk::Entry>(*dialog, "entry_comments").set_text("hello");
    widget<Gtk::CheckButton>(*dialog, "chk_private_flag").set_active(true);
    widget<Gtk::CheckButton>(*dialog, "chk_add_to_session").set_active(true);

    click(*dialog, "button_save");
    Gtk::FileChooserDialog* chooser = dialog->file_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->get_title(), "Save .torrent file");
    // The proposed name is the source folder's name plus ".torrent".
    EXPECT_EQ(chooser->get_current_name(), "content.torrent");
    std::vector<std::string> filters;
    for (const auto& filter : chooser->list_filters()) filters.push_back(filter->get_name());
    EXPECT_EQ(filters, (std::vector<std::string>{"Torrent files", "All files"}));
    // Cancelling the save chooser leaves the main dialog open.
    chooser->response(Gtk::RESPONSE_CANCEL);
    drain();
    EXPECT_NE(dialog->dialog(), nullptr);

    // "made" is saved as made.torrent, since the suffix is added.
    save_local(*dialog, out, "made");
    EXPECT_EQ(dialog->dialog(), nullptr);
    ASSERT_TRUE(loop.run_until([&] { return dialog->progress_window() == nullptr; }, Duration(30)));
    const fs::path target = out / "made.torrent";
    ASSERT_TRUE(fs::exists(target));
    // An empty search matches any label, so this holds only when no failure dialog with a label is
    // shown.
    EXPECT_FALSE(failure_label(""));

    const lt::torrent_info info(target.string());
    EXPECT_EQ(info.name(), "content");
    EXPECT_EQ(info.num_files(), 2);
    EXPECT_EQ(info.total_size(), 105000);
    EXPECT_EQ(info.piece_length(), 32 * KiB);
    // 3 × 32768 = 98304 bytes leaves 6696 more, so 105000 bytes need 4 pieces.
    EXPECT_EQ(info.num_pieces(), 4);
    EXPECT_TRUE(info.info_hashes().has_v1());
    EXPECT_FALSE(info.info_hashes().has_v2());
    EXPECT_TRUE(info.priv());
    EXPECT_EQ(info.comment(), "hello");
    EXPECT_EQ(info.creator(), "tester");
    ASSERT_EQ(info.trackers().size(), 2u);
    EXPECT_EQ(info.trackers()[0].url, "http://t.org/announce");
    EXPECT_EQ(info.trackers()[0].tier, 0);
    EXPECT_EQ(info.trackers()[1].url, "udp://u.org:80");
    // The blank line in the tracker text put the UDP tracker in tier 1.
    EXPECT_EQ(info.trackers()[1].tier, 1);
    ASSERT_EQ(info.web_seeds().size(), 1u);
    EXPECT_EQ(info.web_seeds()[0].url, "http://seed.org/");

    const auto adds = daemon.calls_to("core.add_torrent_file_async");
    ASSERT_EQ(adds.size(), 1u);
    ASSERT_EQ(adds[0].args.size(), 3u);
    // The daemon gets the file's name, its bytes in base64, and the folder holding the source as
    // the download location.
    EXPECT_EQ(adds[0].args[0], Value("made.torrent"));
    EXPECT_EQ(base64_decode(adds[0].args[1].as_string()), test::read_file(target));
    EXPECT_EQ(adds[0].args[2], Value(Map{{"download_location", scratch.path().string()}}));
    // A local creation never asks the daemon to build the torrent.
    EXPECT_TRUE(daemon.calls_to("core.create_torrent").empty());
}

TEST_F(CreateTorrentDialogTest, AnExistingTorrentFileIsReplacedOnlyWhenTheUserSaysSo)
{
    const fs::path file = scratch / "data.bin";
    std::ofstream(file, std::ios::binary) << std::string(40000, 'd');
    // Two passes, NO then YES, each on a fresh dialog and with the target reset to "old".
    for (const int answer : {RESPONSE_NO, RESPONSE_YES}) {
        const fs::path target = scratch / "old.torrent";
        std::ofstream(target, std::ios::binary | std::ios::trunc) << "old";

        auto dialog = open();
        choose_local(*dialog, "button_file", file);
        Glib::ustring icon;
        dialog->files_store()->children().begin()->get_value(1, icon);
        EXPECT_EQ(icon, "text-x-generic-symbolic");
        save_local(*dialog, scratch.path(), "old.torrent");
        // The question comes before any creation starts, so no progress window exists yet.
        BaseDialog* question = dialog->replace_question();
        ASSERT_NE(question, nullptr) << answer;
        EXPECT_EQ(dialog->progress_window(), nullptr);
        question->respond(answer);
        drain();

        if (answer == RESPONSE_NO) {
            // NO keeps the old file and returns to the main dialog, which Cancel then closes
            // before the next pass.
            EXPECT_EQ(test::read_file(target), "old");
            ASSERT_NE(dialog->dialog(), nullptr);
            click(*dialog, "button_cancel");
            EXPECT_EQ(dialog->dialog(), nullptr);
            continue;
        }
        ASSERT_TRUE(loop.run_until([&] { return dialog->progress_window() == nullptr; }, Duration(30)));
        const lt::torrent_info info(target.string());
        // A single-file source is named after the file itself.
        EXPECT_EQ(info.name(), "data.bin");
        EXPECT_EQ(info.total_size(), 40000);
    }
    // Without "add to session" nothing is sent.
    EXPECT_TRUE(daemon.calls_to("core.add_torrent_file_async").empty());
}

TEST_F(CreateTorrentDialogTest, ALocalFailureHidesTheProgressAndShowsTheMessageAsPlainText)
{
    // The name holds markup characters so the escaping in the failure label can be checked.
    const fs::path file = scratch / "<b>&gone.bin";
    std::ofstream(file, std::ios::binary) << "x";
    auto dialog = open();
    choose_local(*dialog, "button_file", file);
    // Removed after the size was counted, so the creation fails when it reads the file.
    fs::remove(file);
    save_local(*dialog, scratch.path(), "lost");
    ASSERT_TRUE(loop.run_until([&] { return dialog->progress_window() == nullptr; }, Duration(30)));
    drain();
    // A failed creation leaves no output file behind.
    EXPECT_FALSE(fs::exists(scratch / "lost.torrent"));
    const auto label = failure_label("gone.bin");
    ASSERT_TRUE(label);
    EXPECT_NE(label->second.find("<b>&gone.bin"), std::string::npos) << label->second;
    EXPECT_NE(label->first.find("&lt;b&gt;&amp;gone.bin"), std::string::npos) << label->first;
}

TEST_F(CreateTorrentDialogTest, SaveWithoutSourceDoesNothingCancelAndClosingEndTheDialog)
{
    auto dialog = open();
    ASSERT_NE(dialog->dialog(), nullptr);
    EXPECT_TRUE(dialog->dialog()->get_visible());
    EXPECT_EQ(dialog->dialog()->get_transient_for(), &main_window->window());
    // With no source, Save opens neither the chooser nor the remote prompt, and the dialog stays.
    click(*dialog, "button_save");
    EXPECT_EQ(dialog->file_chooser(), nullptr);
    EXPECT_FALSE(widget<Gtk::Dialog>(*dialog, "remote_save_dialog").get_visible());
    EXPECT_NE(dialog->dialog(), nullptr);

    click(*dialog, "button_cancel");
    EXPECT_EQ(dialog->dialog(), nullptr);
    EXPECT_TRUE(daemon.calls_to("core.create_torrent").empty());

    auto closed = open();
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // gdk_event_free drops a reference on the event's window, so one is taken here first.
    event->any.window = GDK_WINDOW(g_object_ref(closed->dialog()->get_window()->gobj()));
    // Sent through gtk_main_do_event as a window manager's close request would be, not as a dialog
    // response.
    gtk_main_do_event(event);
    gdk_event_free(event);
    drain();
    EXPECT_EQ(closed->dialog(), nullptr);
}

TEST_F(CreateTorrentDialogTest, TheMenuItemOpensANewDialog)
{
    auto& item = main_widget<Gtk::MenuItem>("menuitem_createtorrent");
    EXPECT_TRUE(item.get_visible());
    EXPECT_TRUE(item.get_sensitive());
    // The dialog is found by its title and closed through its "_Cancel" button, found by that
    // label.
    activate(item);
    Gtk::Dialog* dialog = shown_dialog("Create Torrent");
    ASSERT_NE(dialog, nullptr);
    child_of<Gtk::Button>(*dialog, "_Cancel").clicked();
    drain();
    EXPECT_EQ(shown_dialog("Create Torrent"), nullptr);
}

}  // namespace
}  // namespace ostrel::gtkui
