/*
 * Runs the dialog that turns one source, a local file or folder or a path on the daemon, into a
 * .torrent file. The source's size preselects a piece size, and trackers by tier, webseeds and
 * flags are gathered beside it. Saving picks a target, asks before a local file is replaced, and
 * hands a CreateTorrentRequest together with the progress dialog to a CreateTorrentJob; then the
 * dialog ends. Impl lives in a shared_ptr and holds itself alive while shown. Its late callbacks
 * run through guarded() and compare the choice counter, so an answer that arrives after the dialog
 * closed, or after a newer source choice, does nothing.
 */
#include "ostrel/ui/gtk3/create_torrent_dialog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/disk_paths.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/create_torrent_job.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/edit_trackers_dialog.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/torrent_view_data_funcs.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;

// Builder files: the first four are loaded together by Impl's constructor, and the tracker text
// dialog's file is loaded afresh each time that dialog opens.
constexpr std::string_view CREATE_TORRENT_UI_FILE = "create_torrent_dialog.ui";
constexpr std::string_view REMOTE_PATH_UI_FILE = "create_torrent_dialog.remote_path.ui";
constexpr std::string_view REMOTE_SAVE_UI_FILE = "create_torrent_dialog.remote_save.ui";
constexpr std::string_view PROGRESS_UI_FILE = "create_torrent_dialog.progress.ui";
constexpr std::string_view CREATE_TORRENT_ADD_UI_FILE = "edit_trackers.add.ui";

// Object ids looked up in those builder files; each must exist there, or builder_widget has
// nothing to return.
constexpr std::string_view ID_CREATE_TORRENT_DIALOG = "create_torrent_dialog";
constexpr std::string_view ID_FILES_VIEW = "treeview_files";
constexpr std::string_view ID_TRACKER_VIEW = "tracker_treeview";
constexpr std::string_view ID_REMOTE_BUTTON = "button_remote_path";
constexpr std::string_view ID_PIECE_SIZE = "combo_piece_size";
constexpr std::string_view ID_WEBSEEDS = "textview_webseeds";
constexpr std::string_view ID_AUTHOR = "entry_author";
constexpr std::string_view ID_COMMENTS = "entry_comments";
constexpr std::string_view ID_PRIVATE = "chk_private_flag";
constexpr std::string_view ID_ADD_TO_SESSION = "chk_add_to_session";
constexpr std::string_view ID_REMOTE_PATH_DIALOG = "remote_path_dialog";
constexpr std::string_view ID_ENTRY_PATH = "entry_path";
constexpr std::string_view ID_REMOTE_SAVE_DIALOG = "remote_save_dialog";
constexpr std::string_view ID_ENTRY_SAVE_PATH = "entry_save_path";
constexpr std::string_view ID_PROGRESS_DIALOG = "progress_dialog";
constexpr std::string_view ID_CREATE_TORRENT_PROGRESSBAR = "progressbar";
constexpr std::string_view ID_CREATE_TORRENT_ADD_DIALOG = "add_tracker_dialog";
constexpr std::string_view ID_ADD_TEXTVIEW = "textview_trackers";

// Handler names the builder files refer to; build() and add_trackers() map them to Impl methods.
constexpr std::string_view ON_CREATE_TORRENT_FILE = "on_button_file_clicked";
constexpr std::string_view ON_FOLDER = "on_button_folder_clicked";
constexpr std::string_view ON_REMOTE_PATH = "on_button_remote_path_clicked";
constexpr std::string_view ON_CREATE_TORRENT_CANCEL = "on_button_cancel_clicked";
constexpr std::string_view ON_SAVE = "on_button_save_clicked";
constexpr std::string_view ON_CREATE_TORRENT_UP = "on_button_up_clicked";
constexpr std::string_view ON_CREATE_TORRENT_DOWN = "on_button_down_clicked";
constexpr std::string_view ON_CREATE_TORRENT_ADD = "on_button_add_clicked";
constexpr std::string_view ON_CREATE_TORRENT_REMOVE = "on_button_remove_clicked";
// The tracker text dialog's own buttons answer through its response.
constexpr std::string_view ON_CREATE_TORRENT_ADD_OK = "on_button_add_ok_clicked";
constexpr std::string_view ON_CREATE_TORRENT_ADD_CANCEL = "on_button_add_cancel_clicked";

// Config key for the tracker text as last accepted, one list item per line; it prefills the
// tracker text dialog.
constexpr std::string_view TRACKERS_KEY = "createtorrent.trackers";

// The icon of the source row also tells its kind.
constexpr std::string_view ICON_FILE = "text-x-generic-symbolic";
constexpr std::string_view ICON_FOLDER = "document-open-symbolic";
constexpr std::string_view ICON_REMOTE = "network-workgroup-symbolic";

// A preselected piece size cuts the source into fewer pieces than this.
constexpr std::uint64_t MAX_PIECES = 2048;
// Appended by torrent_file_target to a chosen name that lacks it.
constexpr std::string_view TORRENT_SUFFIX = ".torrent";

OSTREL_LOGGER("ostrel.ui.gtk3.create_torrent_dialog");

// Columns of the source store, which holds at most one row: the path as shown, the icon name that
// also records the source's kind, and the size in bytes.
struct SourceColumns : Gtk::TreeModelColumnRecord {
    SourceColumns()
    {
        add(path);
        add(icon);
        add(size);
    }
    Gtk::TreeModelColumn<Glib::ustring> path;
    Gtk::TreeModelColumn<Glib::ustring> icon;
    Gtk::TreeModelColumn<guint64> size;
};

// One record built on first use, so the store, the view's attributes and every row access agree on
// the column indices.
const SourceColumns& source_columns()
{
    static const SourceColumns columns;
    return columns;
}

// Splits on '\n' only and keeps empty pieces: "a\nb" gives {"a","b"}, "a\n" gives {"a",""}, and ""
// gives {""}, a single empty line.
std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Names every builder file, object id and handler that this dialog's code uses, in one table built
// once.
const BuilderUsage& create_torrent_dialog_builder_usage()
{
    static const BuilderUsage usage{
        {CREATE_TORRENT_UI_FILE, REMOTE_PATH_UI_FILE, REMOTE_SAVE_UI_FILE, PROGRESS_UI_FILE,
         CREATE_TORRENT_ADD_UI_FILE},
        {ID_CREATE_TORRENT_DIALOG, ID_FILES_VIEW, ID_TRACKER_VIEW, ID_REMOTE_BUTTON, ID_PIECE_SIZE, ID_WEBSEEDS,
         ID_AUTHOR, ID_COMMENTS, ID_PRIVATE, ID_ADD_TO_SESSION, ID_REMOTE_PATH_DIALOG, ID_ENTRY_PATH,
         ID_REMOTE_SAVE_DIALOG, ID_ENTRY_SAVE_PATH, ID_PROGRESS_DIALOG, ID_CREATE_TORRENT_PROGRESSBAR,
         ID_CREATE_TORRENT_ADD_DIALOG, ID_ADD_TEXTVIEW},
        {ON_CREATE_TORRENT_FILE, ON_FOLDER, ON_REMOTE_PATH, ON_CREATE_TORRENT_CANCEL, ON_SAVE, ON_CREATE_TORRENT_UP,
         ON_CREATE_TORRENT_DOWN, ON_CREATE_TORRENT_ADD, ON_CREATE_TORRENT_REMOVE, ON_CREATE_TORRENT_ADD_OK,
         ON_CREATE_TORRENT_ADD_CANCEL},
    };
    return usage;
}

// Turns a piece-size combo text into bytes, reading only its leading decimal digits.
std::optional<std::int64_t> piece_size_from_text(std::string_view text)
{
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Rejects text with no leading digits, a number out of range, and zero or negative values.
    if (error != std::errc() || end == text.data() || number <= 0) return std::nullopt;
    // The largest texts a combo could hold stay far below the overflow.
    if (number > (std::int64_t{1} << 40)) return std::nullopt;
    // Numbers below 32 count as MiB, all others as KiB: "16" gives 16 * 1024 * 1024 = 16777216,
    // and "512" gives 512 * 1024 = 524288.
    return number < 32 ? number * 1024 * 1024 : number * 1024;
}

// Picks the first combo entry that cuts the source into fewer than MAX_PIECES pieces. Entries that
// did not parse are passed over, and if none fits the last entry is taken. For a 3 GiB source
// (3221225472 bytes) with entries 512 KiB, 1 MiB and 2 MiB, the counts are 6144, 3072 and 1536, so
// index 2 is chosen. An empty list gives no choice.
std::optional<std::size_t> preselect_piece_size(const std::vector<std::optional<std::int64_t>>& piece_sizes,
                                                std::uint64_t source_size)
{
    if (piece_sizes.empty()) return std::nullopt;
    for (std::size_t i = 0; i < piece_sizes.size(); ++i) {
        const auto& size = piece_sizes[i];
        if (size && source_size / static_cast<std::uint64_t>(*size) < MAX_PIECES) return i;
    }
    return piece_sizes.size() - 1;
}

// Adds ".torrent" unless the name ends with it and has at least one character before it: "a" gives
// "a.torrent", "a.torrent" stays, and ".torrent" gives ".torrent.torrent".
std::string torrent_file_target(std::string target)
{
    if (target.size() < TORRENT_SUFFIX.size() + 1 || !target.ends_with(TORRENT_SUFFIX)) target += TORRENT_SUFFIX;
    return target;
}

// Builds webseeds from the text view, one per line after strip_blanks on the whole text.
// Backslashes become forward slashes before the is_url check, and lines that fail it are dropped
// without a message.
std::vector<std::string> webseeds_from_text(std::string_view text)
{
    std::vector<std::string> webseeds;
    for (std::string line : split_lines(strip_blanks(text))) {
        std::replace(line.begin(), line.end(), '\\', '/');
        if (is_url(line)) webseeds.push_back(std::move(line));
    }
    return webseeds;
}

// Holds all of the dialog's state. It must be owned by a shared_ptr, because guarded() and show()
// rely on weak_from_this and shared_from_this.
struct CreateTorrentDialog::Impl : std::enable_shared_from_this<Impl> {
    std::shared_ptr<Config> config = gtkui_config();
    Glib::RefPtr<Gtk::Builder> builder = Gtk::Builder::create();
    // The dialog goes last: the windows below are transient for it.
    std::unique_ptr<Gtk::Dialog> dialog;
    // Prompts for a daemon-side source path and a daemon-side save path; they are hidden and shown
    // again, never rebuilt.
    std::unique_ptr<Gtk::Dialog> remote_path_dialog;
    std::unique_ptr<Gtk::Dialog> remote_save_dialog;
    // Handed to the creation when the user saves.
    std::unique_ptr<Gtk::Dialog> progress_dialog;
    // The file chooser open at the moment, for a source or for the save target; opening another
    // one retires it first.
    std::unique_ptr<Gtk::FileChooserDialog> chooser;
    Glib::RefPtr<Gtk::Builder> add_builder;
    std::unique_ptr<Gtk::Dialog> add_dialog;
    // The "replace the file?" question while it is open.
    std::shared_ptr<YesNoDialog> question;
    // Weak, so that progress_window() can reach the job's window only while the job still exists.
    std::weak_ptr<CreateTorrentJob> creation;

    // Widgets owned by the builder or by their dialogs, looked up once in the constructor.
    Gtk::TreeView* files_view = nullptr;
    Gtk::TreeView* tracker_view = nullptr;
    Gtk::Button* remote_button = nullptr;
    Gtk::ComboBox* piece_combo = nullptr;
    Gtk::TextView* webseeds_view = nullptr;
    Gtk::Entry* author_entry = nullptr;
    Gtk::Entry* comments_entry = nullptr;
    Gtk::CheckButton* private_check = nullptr;
    Gtk::CheckButton* add_check = nullptr;
    Gtk::Entry* path_entry = nullptr;
    Gtk::Entry* save_path_entry = nullptr;

    Glib::RefPtr<Gtk::ListStore> files = Gtk::ListStore::create(source_columns());
    Glib::RefPtr<Gtk::ListStore> trackers = Gtk::ListStore::create(tracker_columns());
    // Counts the source choices: an answer about an older one is dropped.
    std::uint64_t choice = 0;
    // shown guards against building twice; gone marks the dialog as ended, and once it is set
    // show() does nothing and every guarded callback is dropped.
    bool shown = false;
    bool gone = false;
    // Set by show(): the object then stays alive even if the CreateTorrentDialog wrapper is
    // released, until destroy() lets it go.
    std::shared_ptr<Impl> keep_alive;
    // Signal connections made with a raw this, cut in the destructor so none can fire on a freed
    // object.
    std::vector<sigc::connection> connections;

    Impl()
    {
        // Loads all four builder files into one builder, so every id below is found through the
        // same builder.
        for (const auto file : {CREATE_TORRENT_UI_FILE, REMOTE_PATH_UI_FILE, REMOTE_SAVE_UI_FILE, PROGRESS_UI_FILE})
            builder->add_from_file(glade_file(file));
        dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_CREATE_TORRENT_DIALOG));
        remote_path_dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_REMOTE_PATH_DIALOG));
        remote_save_dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_REMOTE_SAVE_DIALOG));
        progress_dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_PROGRESS_DIALOG));
        files_view = builder_widget<Gtk::TreeView>(builder, ID_FILES_VIEW);
        tracker_view = builder_widget<Gtk::TreeView>(builder, ID_TRACKER_VIEW);
        remote_button = builder_widget<Gtk::Button>(builder, ID_REMOTE_BUTTON);
        piece_combo = builder_widget<Gtk::ComboBox>(builder, ID_PIECE_SIZE);
        webseeds_view = builder_widget<Gtk::TextView>(builder, ID_WEBSEEDS);
        author_entry = builder_widget<Gtk::Entry>(builder, ID_AUTHOR);
        comments_entry = builder_widget<Gtk::Entry>(builder, ID_COMMENTS);
        private_check = builder_widget<Gtk::CheckButton>(builder, ID_PRIVATE);
        add_check = builder_widget<Gtk::CheckButton>(builder, ID_ADD_TO_SESSION);
        path_entry = builder_widget<Gtk::Entry>(builder, ID_ENTRY_PATH);
        save_path_entry = builder_widget<Gtk::Entry>(builder, ID_ENTRY_SAVE_PATH);
    }

    // Disconnects first, so that closing the windows below fires no handler into a half-destroyed
    // object.
    ~Impl()
    {
        for (auto& c : connections) c.disconnect();
        // Children before the dialog they are transient for.
        chooser.reset();
        add_dialog.reset();
        remote_path_dialog.reset();
        remote_save_dialog.reset();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Runs `f` on this object if it is still there and the dialog open.
    template <typename F>
    auto guarded(F f)
    {
        // Holds only a weak reference, so a pending answer neither keeps the object alive nor runs
        // after destroy().
        return [weak = weak_from_this(), f = std::move(f)](auto&&... args) {
            auto self = weak.lock();
            if (self && !self->gone) f(*self, std::forward<decltype(args)>(args)...);
        };
    }

    void build()
    {
        dialog->set_icon(get_ostrel_icon());
        // With no main window the dialog simply stands alone.
        if (auto* parent = main_window_or_null()) dialog->set_transient_for(*parent);
        for (Gtk::Dialog* prompt : {remote_path_dialog.get(), remote_save_dialog.get()})
            prompt->set_transient_for(*dialog);
        build_files_view();
        build_tracker_view();
        // A remote path is offered only while connected to a daemon that is not on this machine.
        remote_button->set_visible(ui::client().connected() && !ui::client().is_localhost());

        // Returning true stops GTK's default destruction; destroy() hides the windows instead, and
        // the unique_ptrs still own them.
        connections.push_back(dialog->signal_delete_event().connect([this](GdkEventAny*) {
            destroy();
            return true;
        }));
        connections.push_back(remote_path_dialog->signal_response().connect(
            guarded([](Impl& self, int response) { self.on_remote_path_response(response); })));
        connections.push_back(remote_save_dialog->signal_response().connect(
            guarded([](Impl& self, int response) { self.on_remote_save_response(response); })));
        // Closing a prompt's window only hides it, so the same prompt can be shown again later.
        for (Gtk::Dialog* prompt : {remote_path_dialog.get(), remote_save_dialog.get()}) {
            connections.push_back(prompt->signal_delete_event().connect([prompt](GdkEventAny*) {
                prompt->hide();
                return true;
            }));
        }

        // Wraps a no-argument Impl method as a builder signal handler that ignores the signal's
        // arguments.
        const auto bind = [this](std::string_view name, void (Impl::*handler)()) {
            return std::pair{std::string(name), SignalHandler([this, handler](SignalArgs&) { (this->*handler)(); })};
        };
        connect_builder_signals(builder, HandlerMap{
                                             bind(ON_CREATE_TORRENT_FILE, &Impl::choose_file),
                                             bind(ON_FOLDER, &Impl::choose_folder),
                                             bind(ON_REMOTE_PATH, &Impl::ask_remote_path),
                                             bind(ON_CREATE_TORRENT_CANCEL, &Impl::destroy),
                                             bind(ON_SAVE, &Impl::save),
                                             bind(ON_CREATE_TORRENT_UP, &Impl::tier_up),
                                             bind(ON_CREATE_TORRENT_DOWN, &Impl::tier_down),
                                             bind(ON_CREATE_TORRENT_ADD, &Impl::add_trackers),
                                             bind(ON_CREATE_TORRENT_REMOVE, &Impl::remove_tracker),
                                         });
    }

    void build_files_view()
    {
        const SourceColumns& columns = source_columns();
        files_view->set_model(files);
        auto* name = Gtk::make_managed<Gtk::TreeViewColumn>(_("Filename"));
        auto* icon = Gtk::make_managed<Gtk::CellRendererPixbuf>();
        auto* path = Gtk::make_managed<Gtk::CellRendererText>();
        name->pack_start(*icon, false);
        name->pack_start(*path, true);
        name->add_attribute(icon->property_icon_name(), columns.icon);
        // Paths are plain text.
        name->add_attribute(path->property_text(), columns.path);
        name->set_expand(true);
        files_view->append_column(*name);

        auto* size = Gtk::make_managed<Gtk::TreeViewColumn>(_("Size"));
        auto* size_text = Gtk::make_managed<Gtk::CellRendererText>();
        size->pack_start(*size_text, true);
        // The index is copied into the lambda so the cell function never needs the column record.
        const int size_index = columns.size.index();
        size->set_cell_data_func(*size_text,
                                 [size_index](Gtk::CellRenderer* cell, const Gtk::TreeModel::iterator& row) {
                                     const std::array<int, 1> indices{size_index};
                                     cell_data_size(*cell, row, indices);
                                 });
        files_view->append_column(*size);
        files_view->set_show_expanders(false);
    }

    void build_tracker_view()
    {
        const TrackerColumns& columns = tracker_columns();
        // The store stays sorted by tier, so a row moves as soon as tier_up or tier_down changes
        // its tier.
        trackers->set_sort_column(columns.tier, Gtk::SORT_ASCENDING);
        tracker_view->set_model(trackers);
        tracker_view->append_column(_("Tier"), columns.tier);
        tracker_view->append_column(_("Tracker"), columns.url);
        tracker_view->get_selection()->set_mode(Gtk::SELECTION_SINGLE);
    }

    void show()
    {
        // Runs once: a second call, or a call after the dialog ended, does nothing.
        if (shown || gone) return;
        shown = true;
        build();
        // Taken after build(), so that the callbacks connected there can already lock their weak
        // reference.
        keep_alive = shared_from_this();
        dialog->show();
    }

    // Save, cancel and closing the window end the dialog; a creation it
    // started goes on with its own window.
    void destroy()
    {
        if (gone) return;
        // Set first, so callbacks fired by the retiring and answering steps below see the dialog
        // as ended and do nothing.
        gone = true;
        retire(chooser);
        retire(add_dialog);
        // The question's own callback, going through guarded(), then drops its answer.
        if (question && question->dialog()) question->respond(RESPONSE_CANCEL);
        question.reset();
        remote_path_dialog->hide();
        remote_save_dialog->hide();
        dialog->hide();
        // The last self reference is released from an idle callback rather than here, because
        // destroy() itself runs inside handlers of this object's widgets.
        if (keep_alive) Glib::signal_idle().connect_once([keep = std::move(keep_alive)] {});
    }

    // ---- The source ----

    void set_source(const std::string& path, std::string_view icon, std::uint64_t size)
    {
        // Replaces any earlier source: the store never holds more than one row.
        files->clear();
        auto row = *files->append();
        row[source_columns().path] = path;
        row[source_columns().icon] = Glib::ustring(std::string(icon));
        row[source_columns().size] = size;
        preselect(size);
    }

    std::optional<std::pair<std::string, std::string>> source() const
    {
        // Returns the path and icon name of the single row, or nothing before a source is chosen.
        const auto rows = files->children();
        if (rows.empty()) return std::nullopt;
        const auto row = *rows.begin();
        return std::pair{std::string(Glib::ustring(row[source_columns().path])),
                         std::string(Glib::ustring(row[source_columns().icon]))};
    }

    // Keeps one entry per combo row, including rows that did not parse, so an index found here is
    // also the row's index in the combo.
    std::vector<std::optional<std::int64_t>> piece_sizes() const
    {
        std::vector<std::optional<std::int64_t>> sizes;
        const auto model = piece_combo->get_model();
        if (!model) return sizes;
        for (const auto& row : model->children()) {
            Glib::ustring text;
            // Column 0 of the combo's model holds the shown text.
            row.get_value(0, text);
            sizes.push_back(piece_size_from_text(text.raw()));
        }
        return sizes;
    }

    void preselect(std::uint64_t size)
    {
        // With no combo model or no entries, the active piece size stays as it was.
        if (const auto index = preselect_piece_size(piece_sizes(), size))
            piece_combo->set_active(static_cast<int>(*index));
    }

    void choose_file() { open_chooser(_("Choose a file"), Gtk::FILE_CHOOSER_ACTION_OPEN, ICON_FILE); }
    void choose_folder() { open_chooser(_("Choose a folder"), Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER, ICON_FOLDER); }

    void open_chooser(const std::string& title, Gtk::FileChooserAction action, std::string_view icon)
    {
        // Only one chooser exists at a time; a source chooser replaces an unanswered one.
        retire(chooser);
        chooser = std::make_unique<Gtk::FileChooserDialog>(*dialog, title, action);
        chooser->add_button(_("_Cancel"), Gtk::RESPONSE_CANCEL);
        chooser->add_button(_("_Open"), Gtk::RESPONSE_OK);
        chooser->set_select_multiple(false);
        chooser->set_skip_taskbar_hint(true);
        chooser->set_modal(true);
        chooser->signal_response().connect(guarded([icon](Impl& self, int response) {
            // The path is read before the chooser is retired, because the retire step invalidates
            // self.chooser.
            const std::string path = response == Gtk::RESPONSE_OK ? self.chooser->get_filename() : std::string();
            retire(self.chooser);
            if (!path.empty()) self.choose_local(path, icon);
        }));
        chooser->show();
    }

    // The size of a big folder takes a while to add up: it is counted on a
    // worker, and the row changes once it is known.
    void choose_local(const std::string& path, std::string_view icon)
    {
        // Numbers this choice: if the user picks A and then B before A's size arrives, choice is 2
        // while A's callback carries 1, so A's answer is dropped.
        const std::uint64_t this_choice = ++choice;
        Loop::current()
            .defer_to_thread([path] { return get_path_size(path); })
            .add_callbacks(guarded([path, icon, this_choice](Impl& self, std::int64_t size) {
                               // An answer for an older choice is dropped.
                               if (this_choice != self.choice) return;
                               // A negative size from get_path_size is taken as unreadable: the
                               // source stays as it was and a warning is logged.
                               if (size < 0) {
                                   logger().warning("The chosen path {} cannot be read", path);
                                   return;
                               }
                               self.set_source(path, icon, static_cast<std::uint64_t>(size));
                           }),
                           [path](const Failure& failure) {
                               logger().warning("The size of {} is unknown: {}", path, failure.describe());
                           });
    }

    void ask_remote_path()
    {
        // Every prompt starts at the root path.
        path_entry->set_text("/");
        remote_path_dialog->show();
        path_entry->grab_focus();
    }

    void on_remote_path_response(int response)
    {
        remote_path_dialog->hide();
        if (response != Gtk::RESPONSE_OK) return;
        const std::string path = path_entry->get_text();
        // Shares the counter with local choices, so a remote answer that arrives after a newer
        // local choice is dropped too.
        const std::uint64_t this_choice = ++choice;
        daemon_call("core.get_path_size", List{Value(path)})
            .add_callbacks(guarded([path, this_choice](Impl& self, const Value& size) {
                               if (this_choice != self.choice) return;
                               // A non-integer or non-positive size leaves the source unchanged,
                               // including a reported size of 0.
                               if (!size.is_int() || size.as_int() <= 0) return;
                               self.set_source(path, ICON_REMOTE, static_cast<std::uint64_t>(size.as_int()));
                           }),
                           [path](const Failure& failure) {
                               logger().warning("The daemon could not tell the size of {}: {}", path,
                                                failure.describe());
                           });
    }

    // ---- Trackers ----

    void add_trackers()
    {
        retire(add_dialog);
        // The tracker text dialog and its builder are made afresh on each opening.
        add_builder = Gtk::Builder::create_from_file(glade_file(CREATE_TORRENT_ADD_UI_FILE));
        add_dialog.reset(builder_widget<Gtk::Dialog>(add_builder, ID_CREATE_TORRENT_ADD_DIALOG));
        auto* textview = builder_widget<Gtk::TextView>(add_builder, ID_ADD_TEXTVIEW);
        // OK and Cancel do nothing in their click handlers; the response handler below does the
        // work.
        const auto none = [](SignalArgs&) {};
        connect_builder_signals(add_builder, HandlerMap{{std::string(ON_CREATE_TORRENT_ADD_OK), none},
                                                        {std::string(ON_CREATE_TORRENT_ADD_CANCEL), none}});
        add_dialog->set_transient_for(*dialog);
        std::string text;
        // Prefills the text with the saved lines joined by '\n'; a stored value that is not a list
        // leaves it empty.
        const Value lines = config->get(TRACKERS_KEY, List{});
        if (lines.is_list()) {
            for (const auto& line : lines.as_list()) {
                if (!text.empty()) text += '\n';
                text += line.string_or();
            }
        }
        textview->get_buffer()->set_text(text);
        add_dialog->signal_response().connect(guarded([textview](Impl& self, int response) {
            if (response == Gtk::RESPONSE_OK) self.take_tracker_text(textview->get_buffer()->get_text());
            // Retired on any response, OK or not.
            retire(self.add_dialog);
        }));
        add_dialog->show();
        textview->grab_focus();
    }

    void take_tracker_text(const std::string& text)
    {
        // Empty text is stored as an empty list rather than as split_lines' single empty line.
        const std::vector<std::string> lines = text.empty() ? std::vector<std::string>{} : split_lines(text);
        config->set_item(TRACKERS_KEY, Value(List(lines.begin(), lines.end())));
        // The text's tiers are shifted by next_tier: with next_tier 2, a URL at text tier 0
        // becomes a row at tier 2.
        auto [next_tier, urls] = last_tier_trackers_from_liststore(trackers);
        for (const auto& [url, tier] : trackers_tiers_from_text(text)) {
            // A URL already in the list, or met earlier in this same text, is skipped; urls grows
            // as rows are added.
            if (std::find(urls.begin(), urls.end(), url) != urls.end()) continue;
            auto row = *trackers->append();
            row[tracker_columns().tier] = next_tier + tier;
            row[tracker_columns().url] = url;
            urls.push_back(url);
        }
    }

    void remove_tracker()
    {
        // With no selected row, nothing happens.
        if (const auto row = tracker_view->get_selection()->get_selected()) trackers->erase(row);
    }

    void tier_up()
    {
        const auto row = tracker_view->get_selection()->get_selected();
        if (!row) return;
        const int tier = (*row)[tracker_columns().tier];
        // Tier 0 is the floor; there is no matching ceiling in tier_down.
        if (tier > 0) (*row)[tracker_columns().tier] = tier - 1;
    }

    void tier_down()
    {
        const auto row = tracker_view->get_selection()->get_selected();
        if (!row) return;
        const int tier = (*row)[tracker_columns().tier];
        (*row)[tracker_columns().tier] = tier + 1;
    }

    // ---- Saving ----

    void save()
    {
        const auto chosen = source();
        if (!chosen) return;
        std::string path = chosen->first;
        while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        // A source made only of separators gives no name and nothing is saved.
        if (path.empty()) return;
        const auto slash = path.find_last_of("/\\");
        const std::string suggested = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".torrent";

        // A remote source saves on the daemon: the remote prompt, prefilled with
        // "/data/movies.torrent" for the example above, takes the place of a local chooser.
        if (chosen->second == ICON_REMOTE) {
            save_path_entry->set_text(path + ".torrent");
            remote_save_dialog->show();
            save_path_entry->grab_focus();
            return;
        }
        retire(chooser);
        chooser =
            std::make_unique<Gtk::FileChooserDialog>(*dialog, _("Save .torrent file"), Gtk::FILE_CHOOSER_ACTION_SAVE);
        chooser->add_button(_("_Cancel"), Gtk::RESPONSE_CANCEL);
        chooser->add_button(_("_Save"), Gtk::RESPONSE_OK);
        chooser->set_skip_taskbar_hint(true);
        chooser->set_modal(true);
        // The dialog asks itself, after ".torrent" is added to the name.
        chooser->set_do_overwrite_confirmation(false);
        add_torrent_file_filters(*chooser);
        chooser->set_current_name(suggested);
        chooser->signal_response().connect(guarded([path](Impl& self, int response) {
            const std::string file = response == Gtk::RESPONSE_OK ? self.chooser->get_filename() : std::string();
            retire(self.chooser);
            if (file.empty()) return;
            self.confirm_local_target(path, torrent_file_target(file));
        }));
        chooser->show();
    }

    void on_remote_save_response(int response)
    {
        remote_save_dialog->hide();
        if (response != Gtk::RESPONSE_OK) return;
        const auto chosen = source();
        if (!chosen) return;
        std::string path = chosen->first;
        while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        // The daemon never replaces an existing file: it refuses the
        // creation before hashing, and the refusal is shown.
        start(path, true, torrent_file_target(save_path_entry->get_text()));
    }

    // make_meta_file replaces the target: an existing file goes only when
    // the user says so.
    void confirm_local_target(const std::string& path, const std::string& target)
    {
        std::error_code ec;
        // symlink_status also counts a dangling link as an existing target; when nothing is there,
        // creation starts at once without a question.
        if (!fs::exists(fs::symlink_status(target, ec))) return start(path, false, target);
        question = std::make_shared<YesNoDialog>(
            _("Replace the torrent file?"),
            fmt::format(fmt::runtime(_("The file {} already exists. Replace it?")), target), dialog.get());
        // Only RESPONSE_YES starts the creation; any other answer or a failure leaves the dialog
        // open, with nothing made.
        question->run().add_callbacks(guarded([path, target](Impl& self, int response) {
                                          self.question.reset();
                                          if (response == RESPONSE_YES) self.start(path, false, target);
                                      }),
                                      [](const Failure&) {});
    }

    std::vector<std::vector<std::string>> tracker_groups() const
    {
        // The map orders tiers ascending and drops gaps: rows at tiers 0, 2 and 5 become three
        // groups in that order.
        std::map<int, std::vector<std::string>> by_tier;
        for (const auto& row : trackers->children()) {
            const int tier = row[tracker_columns().tier];
            by_tier[tier].push_back(Glib::ustring(row[tracker_columns().url]));
        }
        std::vector<std::vector<std::string>> groups;
        for (auto& [tier, urls] : by_tier) groups.push_back(std::move(urls));
        return groups;
    }

    void start(const std::string& path, bool remote, const std::string& target)
    {
        // Reads the piece size from the active combo row, using the same parsing as preselection.
        const auto active = piece_combo->get_active();
        std::optional<std::int64_t> piece_length;
        if (active) {
            Glib::ustring text;
            active->get_value(0, text);
            piece_length = piece_size_from_text(text.raw());
        }
        // Without a usable piece size nothing is made, and the dialog stays open.
        if (!piece_length) {
            logger().error("No piece size is chosen: the torrent file is not made");
            return;
        }
        CreateTorrentRequest request;
        request.path = path;
        request.remote = remote;
        request.target = target;
        request.trackers = tracker_groups();
        // The single tracker field gets the first URL of the lowest tier.
        if (!request.trackers.empty()) request.tracker = request.trackers.front().front();
        request.piece_length = *piece_length;
        request.comment = comments_entry->get_text();
        request.webseeds = webseeds_from_text(webseeds_view->get_buffer()->get_text().raw());
        request.is_private = private_check->get_active();
        request.author = author_entry->get_text();
        request.add_to_session = add_check->get_active();

        // The progress dialog is moved into the job, so this Impl can start at most one creation;
        // destroy() below then ends the dialog while the job shows its own window.
        auto made = std::make_shared<CreateTorrentJob>(builder, std::move(progress_dialog));
        creation = made;
        if (remote)
            made->start_remote(request);
        else
            made->start_local(std::move(request));
        made->show();
        destroy();
    }
};

CreateTorrentDialog::CreateTorrentDialog() : impl_(std::make_shared<Impl>()) {}

CreateTorrentDialog::~CreateTorrentDialog() = default;

void CreateTorrentDialog::show()
{
    impl_->show();
}

Gtk::Dialog* CreateTorrentDialog::dialog()
{
    // Null before show() and after the dialog ended, although Impl still owns the widget.
    return impl_->shown && !impl_->gone ? impl_->dialog.get() : nullptr;
}

Glib::RefPtr<Gtk::Builder> CreateTorrentDialog::builder() const
{
    return impl_->builder;
}

Glib::RefPtr<Gtk::ListStore> CreateTorrentDialog::files_store() const
{
    return impl_->files;
}

Glib::RefPtr<Gtk::ListStore> CreateTorrentDialog::trackers_store() const
{
    return impl_->trackers;
}

Gtk::FileChooserDialog* CreateTorrentDialog::file_chooser()
{
    return impl_->chooser.get();
}

Gtk::Dialog* CreateTorrentDialog::add_tracker_dialog()
{
    return impl_->add_dialog.get();
}

BaseDialog* CreateTorrentDialog::replace_question()
{
    return impl_->question.get();
}

Gtk::Dialog* CreateTorrentDialog::progress_window()
{
    // Null once the job has been released.
    auto made = impl_->creation.lock();
    return made ? made->window() : nullptr;
}

}  // namespace ostrel::gtkui
