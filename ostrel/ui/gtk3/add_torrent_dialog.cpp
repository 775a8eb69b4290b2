/*
 * Runs the add-torrent dialog. AddTorrentDialog is a thin front: most of its methods build an Impl
 * on first use through impl() and forward to it. Impl loads three builder files (the main dialog,
 * a URL prompt and an info-hash prompt) into one builder. It keeps per-torrent state in maps keyed
 * by torrent id (files, infos, options, filenames, prefetching) alongside the rows of the torrents
 * list. Choosing another row saves the options shown for the previous torrent, then fills the file
 * tree and option widgets for the new one from its saved options, or from defaults fetched through
 * core_config. Adding sends all torrents that carry info in one daemon call and each magnet in its
 * own call, then hides the dialog and clears its state.
 */
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <array>
#include <map>
#include <set>
#include <utility>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog_files.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog_impl.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"
#include "ostrel/ui/services/core_config.hpp"

namespace ostrel::gtkui {

using namespace add_torrent;

namespace {

OSTREL_LOGGER(add_torrent::LOGGER_NAME);

constexpr std::string_view ADD_TORRENT_UI_FILE = "add_torrent_dialog.ui";
constexpr std::string_view INFOHASH_UI_FILE = "add_torrent_dialog.infohash.ui";
constexpr std::string_view URL_UI_FILE = "add_torrent_dialog.url.ui";

constexpr std::string_view ID_ADD_TORRENT_DIALOG = "dialog_add_torrent";
constexpr std::string_view ID_TORRENTS = "listview_torrents";
constexpr std::string_view ID_FILES = "listview_files";
constexpr std::string_view ID_NOTEBOOK = "notebook1";
constexpr std::string_view ID_PREFETCH_HBOX = "prefetch_hbox";
constexpr std::string_view ID_PREFETCH_LABEL = "prefetch_label";
constexpr std::string_view ID_PREFETCH_SPINNER = "prefetch_spinner";
constexpr std::string_view ID_LOCATION_BOX = "hbox_download_location_chooser";
constexpr std::string_view ID_MOVE_BOX = "hbox_move_completed_chooser";
constexpr std::string_view ID_MAXDOWN = "spin_maxdown";
constexpr std::string_view ID_MAXUP = "spin_maxup";
constexpr std::string_view ID_MAXCONNECTIONS = "spin_maxconnections";
constexpr std::string_view ID_MAXUPSLOTS = "spin_maxupslots";
constexpr std::string_view ID_PAUSED = "chk_paused";
constexpr std::string_view ID_PRE_ALLOC = "chk_pre_alloc";
constexpr std::string_view ID_PRIORITIZE = "chk_prioritize";
constexpr std::string_view ID_SEQUENTIAL = "chk_sequential_download";
constexpr std::string_view ID_MOVE_COMPLETED = "chk_move_completed";
constexpr std::string_view ID_SEED_MODE = "chk_seed_mode";
constexpr std::string_view ID_SUPER_SEEDING = "chk_super_seeding";
constexpr std::string_view ID_URL_DIALOG = "url_dialog";
constexpr std::string_view ID_ENTRY_URL = "entry_url";
constexpr std::string_view ID_HASH_DIALOG = "dialog_infohash";
constexpr std::string_view ID_ENTRY_HASH = "entry_hash";
constexpr std::string_view ID_TEXT_TRACKERS = "text_trackers";

constexpr std::string_view ON_FILE = "on_button_file_clicked";
constexpr std::string_view ON_URL = "on_button_url_clicked";
constexpr std::string_view ON_HASH = "on_button_hash_clicked";
constexpr std::string_view ON_ADD_TORRENT_REMOVE = "on_button_remove_clicked";
constexpr std::string_view ON_TRACKERS = "on_button_trackers_clicked";
constexpr std::string_view ON_CANCEL = "on_button_cancel_clicked";
constexpr std::string_view ON_ADD_TORRENT_ADD = "on_button_add_clicked";
constexpr std::string_view ON_APPLY = "on_button_apply_clicked";
constexpr std::string_view ON_REVERT = "on_button_revert_clicked";
constexpr std::string_view ON_MOVE_COMPLETED = "on_chk_move_completed_toggled";

constexpr std::string_view DOWNLOAD_PATHS_KEY = "download_location_paths_list";
constexpr std::string_view MOVE_PATHS_KEY = "move_completed_paths_list";

// File priorities sent with a torrent: skipped or normal.
constexpr int PRIORITY_SKIP = 0;
// add_all turns each file's download flag into one of these two values for the "file_priorities"
// list.
constexpr int PRIORITY_NORMAL = 4;

// A check box option and a numeric option: (option key, widget id, daemon
// default key).
struct FlagOption {
    std::string_view key;
    std::string_view widget;
    // The key read from the daemon defaults; empty means set_default_options always leaves the box
    // unchecked.
    std::string_view default_key;  // empty: always off
};
// These tables drive set_default_options, show_options and save_options alike, so an option is
// added with one entry here and its widget id in the builder usage.
constexpr std::array<FlagOption, 7> FLAG_OPTIONS{{
    {"move_completed", ID_MOVE_COMPLETED, "move_completed"},
    {"add_paused", ID_PAUSED, "add_paused"},
    {"pre_allocate_storage", ID_PRE_ALLOC, "pre_allocate_storage"},
    {"prioritize_first_last_pieces", ID_PRIORITIZE, "prioritize_first_last_pieces"},
    {"sequential_download", ID_SEQUENTIAL, "sequential_download"},
    {"seed_mode", ID_SEED_MODE, ""},
    {"super_seeding", ID_SUPER_SEEDING, "super_seeding"},
}};

struct NumberOption {
    std::string_view key;
    std::string_view widget;
    std::string_view default_key;
    // Whether save_options stores the spin value as an int or as a double.
    bool integer;
};
// The default keys name the daemon's per-torrent limits; the option keys are what is saved and
// sent with each torrent.
constexpr std::array<NumberOption, 4> NUMBER_OPTIONS{{
    {"max_download_speed", ID_MAXDOWN, "max_download_speed_per_torrent", false},
    {"max_upload_speed", ID_MAXUP, "max_upload_speed_per_torrent", false},
    {"max_connections", ID_MAXCONNECTIONS, "max_connections_per_torrent", true},
    {"max_upload_slots", ID_MAXUPSLOTS, "max_upload_slots_per_torrent", true},
}};

// A missing key is false; a bool is taken as it is; an int is true when nonzero; any other type is
// false. For example, 1 gives true and "yes" gives false.
bool flag_in(const Map& map, std::string_view key)
{
    const Value* v = map.find_string(key);
    if (!v) return false;
    if (v->is_bool()) return v->as_bool();
    return v->is_int() && v->as_int() != 0;
}

// A missing key, a non-number or a big int falls back to -1.0.
double number_in(const Map& map, std::string_view key)
{
    const Value* v = map.find_string(key);
    return v && v->is_number() && !v->is_big_int() ? v->as_float() : -1.0;
}

// Only an explicit false "download" flag skips a file; a file that is not a map, or has no bool
// flag, is wanted.
bool file_wanted(const Value& file)
{
    const Value* flag = file.is_map() ? file.as_map().find_string("download") : nullptr;
    return !flag || !flag->is_bool() || flag->as_bool();
}

}  // namespace

// Lists every builder file, widget id and handler name this dialog uses, built once.
const BuilderUsage& add_torrent_dialog_builder_usage()
{
    static const BuilderUsage usage{
        {ADD_TORRENT_UI_FILE, INFOHASH_UI_FILE, URL_UI_FILE},
        {ID_ADD_TORRENT_DIALOG, ID_TORRENTS,      ID_FILES,      ID_NOTEBOOK,   ID_PREFETCH_HBOX, ID_PREFETCH_LABEL,
         ID_PREFETCH_SPINNER,   ID_LOCATION_BOX,  ID_MOVE_BOX,   ID_MAXDOWN,    ID_MAXUP,         ID_MAXCONNECTIONS,
         ID_MAXUPSLOTS,         ID_PAUSED,        ID_PRE_ALLOC,  ID_PRIORITIZE, ID_SEQUENTIAL,    ID_MOVE_COMPLETED,
         ID_SEED_MODE,          ID_SUPER_SEEDING, ID_URL_DIALOG, ID_ENTRY_URL,  ID_HASH_DIALOG,   ID_ENTRY_HASH,
         ID_TEXT_TRACKERS},
        {ON_FILE, ON_URL, ON_HASH, ON_ADD_TORRENT_REMOVE, ON_TRACKERS, ON_CANCEL, ON_ADD_TORRENT_ADD, ON_APPLY,
         ON_REVERT, ON_MOVE_COMPLETED},
    };
    return usage;
}

// The keys fetch_defaults asks core_config for; set_default_options reads its values from that
// answer.
const std::vector<std::string>& AddTorrentDialog::default_keys()
{
    static const std::vector<std::string> keys{
        "pre_allocate_storage",
        "max_connections_per_torrent",
        "max_upload_slots_per_torrent",
        "max_upload_speed_per_torrent",
        "max_download_speed_per_torrent",
        "prioritize_first_last_pieces",
        "sequential_download",
        "add_paused",
        "download_location",
        "download_location_paths_list",
        "move_completed",
        "move_completed_path",
        "move_completed_paths_list",
        "super_seeding",
    };
    return keys;
}

// All three builder files go into one builder, so every id above is looked up in it. The three
// dialogs are top-level windows and are held in owning pointers; the other widgets are held as
// plain pointers.
AddTorrentDialog::Impl::Impl(ui::CoreConfig& core_config, MainWindow* owner) : core_config(core_config), owner(owner)
{
    for (const auto file : {ADD_TORRENT_UI_FILE, INFOHASH_UI_FILE, URL_UI_FILE})
        builder->add_from_file(glade_file(file));
    dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_ADD_TORRENT_DIALOG));
    url_dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_URL_DIALOG));
    hash_dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_HASH_DIALOG));
    torrents_view = builder_widget<Gtk::TreeView>(builder, ID_TORRENTS);
    files_view = builder_widget<Gtk::TreeView>(builder, ID_FILES);
    notebook = builder_widget<Gtk::Notebook>(builder, ID_NOTEBOOK);
    prefetch_hbox = builder_widget<Gtk::Box>(builder, ID_PREFETCH_HBOX);
    prefetch_label = builder_widget<Gtk::Label>(builder, ID_PREFETCH_LABEL);
    prefetch_spinner = builder_widget<Gtk::Spinner>(builder, ID_PREFETCH_SPINNER);
    entry_url = builder_widget<Gtk::Entry>(builder, ID_ENTRY_URL);
    entry_hash = builder_widget<Gtk::Entry>(builder, ID_ENTRY_HASH);
    text_trackers = builder_widget<Gtk::TextView>(builder, ID_TEXT_TRACKERS);
    // The checks and spins maps are keyed by widget id and filled from the same tables, so every
    // later lookup by option.widget finds its widget.
    for (const auto& option : FLAG_OPTIONS)
        checks[option.widget] = builder_widget<Gtk::CheckButton>(builder, option.widget);
    for (const auto& option : NUMBER_OPTIONS)
        spins[option.widget] = builder_widget<Gtk::SpinButton>(builder, option.widget);

    dialog->set_icon(get_ostrel_icon());
    // Only the starting parent; present() can set another parent or none.
    if (auto* parent = main_window()) dialog->set_transient_for(*parent);
    url_dialog->set_transient_for(*dialog);
    hash_dialog->set_transient_for(*dialog);

    // Each chooser is given its own key for a path list and packed to fill its box.
    location_chooser = std::make_unique<PathChooser>(std::string(DOWNLOAD_PATHS_KEY), dialog.get());
    move_chooser = std::make_unique<PathChooser>(std::string(MOVE_PATHS_KEY), dialog.get());
    builder_widget<Gtk::Box>(builder, ID_LOCATION_BOX)->pack_start(*location_chooser, true, true);
    builder_widget<Gtk::Box>(builder, ID_MOVE_BOX)->pack_start(*move_chooser, true, true);
    location_chooser->show();
    move_chooser->show();

    // update_title shows a count of 0 until torrents are added.
    build_torrents_view();
    build_files_view();
    update_title();
}

// Disconnecting first keeps signal handlers from running on a half-destroyed Impl. Downloads still
// running lose their windows; the weak pointers skip those that have already finished. The
// choosers and prompts go next.
AddTorrentDialog::Impl::~Impl()
{
    for (auto& c : connections) c.disconnect();
    for (auto& weak : downloads)
        if (auto download = weak.lock()) download->window.reset();
    chooser.reset();
    location_chooser.reset();
    move_chooser.reset();
    url_dialog.reset();
    hash_dialog.reset();
}

Gtk::Window* AddTorrentDialog::Impl::main_window() const
{
    // With no owner the dialog has no parent window.
    return owner ? &owner->window() : nullptr;
}

// A single name column; the tooltip comes from the filename column, which add_torrent stores
// markup-escaped because a tooltip column is read as markup.
void AddTorrentDialog::Impl::build_torrents_view()
{
    const auto& columns = torrent_columns();
    torrents_view->set_model(torrents);
    torrents_view->append_column(_("Torrent"), columns.name);
    torrents_view->set_tooltip_column(columns.filename.index());
    connections.push_back(torrents_view->get_selection()->signal_changed().connect([this] { on_torrent_selected(); }));
}

void AddTorrentDialog::Impl::build_files_view()
{
    build_file_view(
        *files_view, files_store, connections, [this](const Glib::ustring& path) { on_file_toggled(path); },
        [this](const Glib::ustring& path, const Glib::ustring& text) { on_filename_edited(path, text); });
}

// Each builder handler calls back into the front, which goes through impl() again; owner is
// captured by reference.
void AddTorrentDialog::Impl::connect(AddTorrentDialog& owner)
{
    const auto bind = [&owner](std::string_view name, void (AddTorrentDialog::*handler)()) {
        return std::pair{std::string(name), SignalHandler([&owner, handler](SignalArgs&) { (owner.*handler)(); })};
    };
    connect_builder_signals(builder, HandlerMap{
                                         bind(ON_FILE, &AddTorrentDialog::on_button_file_clicked),
                                         bind(ON_URL, &AddTorrentDialog::on_button_url_clicked),
                                         bind(ON_HASH, &AddTorrentDialog::on_button_hash_clicked),
                                         bind(ON_ADD_TORRENT_REMOVE, &AddTorrentDialog::on_button_remove_clicked),
                                         bind(ON_TRACKERS, &AddTorrentDialog::on_button_trackers_clicked),
                                         bind(ON_CANCEL, &AddTorrentDialog::on_button_cancel_clicked),
                                         bind(ON_ADD_TORRENT_ADD, &AddTorrentDialog::on_button_add_clicked),
                                         bind(ON_APPLY, &AddTorrentDialog::on_button_apply_clicked),
                                         bind(ON_REVERT, &AddTorrentDialog::on_button_revert_clicked),
                                         bind(ON_MOVE_COMPLETED, &AddTorrentDialog::on_chk_move_completed_toggled),
                                     });
    // Closing the window hides and clears the dialog without destroying it, so it can be shown
    // again.
    connections.push_back(dialog->signal_delete_event().connect([this](GdkEventAny*) {
        hide();
        return true;
    }));
    // Switching pages saves the shown torrent's options first, so edits on the page being left are
    // kept.
    connections.push_back(notebook->signal_switch_page().connect([this](Gtk::Widget*, guint) {
        if (shown) save_options(*shown);
    }));
    // Closing a prompt only hides it, so it can be reused.
    for (Gtk::Dialog* prompt : {url_dialog.get(), hash_dialog.get()}) {
        connections.push_back(prompt->signal_delete_event().connect([prompt](GdkEventAny*) {
            prompt->hide();
            return true;
        }));
    }
    connections.push_back(url_dialog->signal_response().connect([this](int response) { on_url_response(response); }));
    connections.push_back(hash_dialog->signal_response().connect([this](int response) { on_hash_response(response); }));
}

// Asks asynchronously; with show_after the dialog is presented only once an answer or a failure
// comes back, so a failed fetch still shows it.
void AddTorrentDialog::Impl::fetch_defaults(bool show_after, bool focus)
{
    core_config.fetch(default_keys())
        .add_callbacks(guarded([show_after, focus](Impl& self, const Map& answer) {
                           self.defaults = answer;
                           // An empty answer is stored but not applied, because
                           // set_default_options would call fetch_defaults again on empty defaults
                           // and keep asking.
                           if (!self.defaults.empty()) self.set_default_options();
                           if (show_after) self.present(focus);
                       }),
                       guarded([show_after, focus](Impl& self, const Failure& failure) {
                           logger().debug("Unable to get the default torrent options: {}", failure.message());
                           if (show_after) self.present(focus);
                       }));
}

// When the main window is on the current workspace, the dialog is transient for it; otherwise the
// dialog is detached and centred. With focus, the main window's timestamp is passed on: on X11 it
// is set as the window's user time after presenting, and elsewhere present() takes it.
void AddTorrentDialog::Impl::present(bool focus)
{
    auto* window = owner;
    if (window && window->is_on_active_workspace()) {
        dialog->set_transient_for(window->window());
    } else {
        dialog->unset_transient_for();
        dialog->set_position(Gtk::WIN_POS_CENTER);
    }
    if (!focus || !window) {
        dialog->present();
        return;
    }
    const std::uint32_t timestamp = window->get_timestamp();
#ifdef GDK_WINDOWING_X11
    if (windowing("X11")) {
        dialog->present();
        if (auto gdk_window = dialog->get_window(); gdk_window && GDK_IS_X11_WINDOW(gdk_window->gobj()))
            gdk_x11_window_set_user_time(gdk_window->gobj(), timestamp);
        return;
    }
#endif
    dialog->present(timestamp);
}

// With no defaults yet this only starts a fetch, and the answer calls back here. Options whose
// default key is empty are unchecked, and the move chooser is enabled only when the default
// "move_completed" is on.
void AddTorrentDialog::Impl::set_default_options()
{
    if (defaults.empty()) {
        fetch_defaults();
        return;
    }
    move_chooser->set_text(text_in(defaults, "move_completed_path"), false, true);
    location_chooser->set_text(text_in(defaults, "download_location"), false, true);
    for (const auto& option : FLAG_OPTIONS)
        checks[option.widget]->set_active(!option.default_key.empty() && flag_in(defaults, option.default_key));
    for (const auto& option : NUMBER_OPTIONS) spins[option.widget]->set_value(number_in(defaults, option.default_key));
    move_chooser->set_sensitive(flag_in(defaults, "move_completed"));
}

// Unlike set_default_options, this reads each value by its option key, the form in which
// save_options wrote it.
void AddTorrentDialog::Impl::show_options(const Map& torrent_options)
{
    location_chooser->set_text(text_in(torrent_options, "download_location"), true);
    move_chooser->set_text(text_in(torrent_options, "move_completed_path"), true);
    for (const auto& option : FLAG_OPTIONS) checks[option.widget]->set_active(flag_in(torrent_options, option.key));
    for (const auto& option : NUMBER_OPTIONS) spins[option.widget]->set_value(number_in(torrent_options, option.key));
    move_chooser->set_sensitive(flag_in(torrent_options, "move_completed"));
}

void AddTorrentDialog::Impl::update_title()
{
    dialog->set_title(fmt::format(fmt::runtime(_("Add Torrents ({})")), static_cast<int>(torrents->children().size())));
}

// The id in the selected row, or none when no row is selected.
std::optional<std::string> AddTorrentDialog::Impl::selected_id() const
{
    const auto iter = torrents_view->get_selection()->get_selected();
    if (!iter) return std::nullopt;
    return Glib::ustring((*iter)[torrent_columns().torrent_id]).raw();
}

// A second torrent with a known id is refused with false. The maps are filled before the row is
// selected, because selecting fires on_torrent_selected, which clears the tree for an id it does
// not know. The defaults are then shown and saved, so every added torrent has an entry in options.
bool AddTorrentDialog::Impl::add_torrent(const std::string& id, const std::string& name, const std::string& filename,
                                         List torrent_files, std::optional<std::string> info)
{
    if (files.contains(id)) return false;
    const auto iter = torrents->append();
    (*iter)[torrent_columns().torrent_id] = id;
    (*iter)[torrent_columns().name] = name;
    (*iter)[torrent_columns().filename] = Glib::Markup::escape_text(filename);
    files[id] = std::move(torrent_files);
    infos[id] = std::move(info);
    filenames[id] = filename;
    update_title();
    torrents_view->get_selection()->select(iter);
    set_default_options();
    save_options(id);
    return true;
}

void AddTorrentDialog::Impl::report_duplicates(int duplicates)
{
    // Nothing is shown when there were no duplicates.
    if (duplicates == 0) return;
    show_error(_("Duplicate torrent(s)"),
               fmt::format(fmt::runtime(_("You cannot add the same torrent twice. {} torrents were already added.")),
                           duplicates),
               dialog.get());
}

void AddTorrentDialog::Impl::forget(const std::string& id)
{
    files.erase(id);
    infos.erase(id);
    options.erase(id);
    filenames.erase(id);
}

void AddTorrentDialog::Impl::clear_tree()
{
    ListViewReplaceTreestore scope(*files_view);
}

// The store is filled while the scope object lives; the first top-level row is expanded only after
// it ends.
void AddTorrentDialog::Impl::fill_tree(const std::string& id)
{
    {
        ListViewReplaceTreestore scope(*files_view);
        fill_file_tree(files_store, files[id]);
    }
    if (const auto first = files_store->children().begin(); first)
        files_view->expand_row(files_store->get_path(first), false);
}

// Without a selection, or for an unknown id, the tree is cleared and the prefetch row hidden.
// Otherwise the newly chosen torrent's files and options are shown, and it becomes the shown
// torrent.
void AddTorrentDialog::Impl::on_torrent_selected()
{
    const auto id = selected_id();
    if (!id || !files.contains(*id)) {
        clear_tree();
        shown.reset();
        prefetch_hbox->hide();
        return;
    }
    // This must come before fill_tree, since save_options reads the download flags from a tree
    // that still holds the previous torrent. A removed torrent is skipped, so its entry is not
    // created again.
    if (shown && files.contains(*shown)) save_options(*shown);
    fill_tree(*id);
    if (defaults.empty()) fetch_defaults();
    if (const auto it = options.find(*id); it != options.end())
        show_options(it->second);
    else
        set_default_options();
    update_prefetch_row(*id);
    shown = id;
}

// Three states: still prefetching shows the wait text with a spinner; no file list, or an empty
// one, shows the failure text without the spinner; otherwise the row is hidden.
void AddTorrentDialog::Impl::update_prefetch_row(const std::string& id)
{
    if (prefetching.contains(id)) {
        prefetch_label->set_text(_("Please wait for files..."));
        prefetch_spinner->show();
        prefetch_hbox->show();
    } else if (const auto it = files.find(id); it == files.end() || it->second.empty()) {
        prefetch_label->set_text(_("Unable to download files for this magnet"));
        prefetch_spinner->hide();
        prefetch_hbox->show();
    } else {
        prefetch_hbox->hide();
    }
}

// Rebuilds the torrent's entry from the widgets. The only earlier key kept is "mapped_files"; all
// other keys are replaced. The tree's check states are then copied into the file list.
void AddTorrentDialog::Impl::save_options(const std::string& id)
{
    Map& saved = options[id];
    std::optional<Value> mapped;
    if (const Value* v = saved.find_string("mapped_files")) mapped = *v;
    Map read;
    read.set("download_location", location_chooser->get_text());
    read.set("move_completed_path", move_chooser->get_text());
    for (const auto& option : FLAG_OPTIONS) read.set(option.key, checks[option.widget]->get_active());
    for (const auto& option : NUMBER_OPTIONS) {
        Gtk::SpinButton& spin = *spins[option.widget];
        // Commits text typed but not yet parsed, so the value read is the one shown.
        spin.update();
        if (option.integer)
            read.set(option.key, spin.get_value_as_int());
        else
            read.set(option.key, spin.get_value());
    }
    if (mapped) read.set("mapped_files", std::move(*mapped));
    saved = std::move(read);
    store_download_flags(id);
}

// download_flags pairs each file row's index with its flag; indexes past the list and entries that
// are not maps are skipped. files_store must hold this id's tree.
void AddTorrentDialog::Impl::store_download_flags(const std::string& id)
{
    List& list = files[id];
    for (const auto& [index, flag] : download_flags(files_store))
        if (index < static_cast<std::int64_t>(list.size()) && list[static_cast<std::size_t>(index)].is_map())
            list[static_cast<std::size_t>(index)].as_map().set("download", flag);
}

// Clears all per-torrent state so the next showing starts empty; the parent is reset because
// present() may have unset it.
void AddTorrentDialog::Impl::hide()
{
    dialog->hide();
    // Clearing the list empties the tree through the selection.
    torrents->clear();
    files.clear();
    infos.clear();
    options.clear();
    filenames.clear();
    prefetching.clear();
    shown.reset();
    clear_tree();
    prefetch_hbox->hide();
    update_title();
    if (auto* parent = main_window()) dialog->set_transient_for(*parent);
}

// The id is forgotten before its row is erased. Erasing changes the selection, and
// on_torrent_selected then finds the shown id unknown, so it does not save options for it again.
void AddTorrentDialog::Impl::remove_selected()
{
    const auto iter = torrents_view->get_selection()->get_selected();
    if (!iter) return;
    forget(Glib::ustring((*iter)[torrent_columns().torrent_id]).raw());
    torrents->erase(iter);
    update_title();
}

// Saves the selected torrent, then gives every torrent a copy of its options. Each target keeps
// its own "mapped_files": a torrent with renames {0: "x"} keeps them and takes everything else
// from the selected one.
void AddTorrentDialog::Impl::apply_to_all()
{
    const auto id = selected_id();
    if (!id) return;
    save_options(*id);
    // A copy, because the selected torrent's own entry is overwritten inside the loop while its
    // keys are read.
    const Map chosen = options[*id];
    for (const auto& row : torrents->children()) {
        Map& target = options[Glib::ustring(row[torrent_columns().torrent_id]).raw()];
        std::optional<Value> mapped;
        if (const Value* v = target.find_string("mapped_files")) mapped = *v;
        Map copy;
        for (const auto& [key, value] : chosen)
            if (key != Value("mapped_files")) copy.set(key, value);
        if (mapped) copy.set("mapped_files", std::move(*mapped));
        target = std::move(copy);
    }
}

// The saved entry is dropped and defaults are shown; the next save_options for this id stores what
// is shown.
void AddTorrentDialog::Impl::revert()
{
    const auto id = selected_id();
    if (!id) return;
    options.erase(*id);
    set_default_options();
}

// The selected torrent is saved first so its latest edits go out. A torrent with options gets
// "file_priorities" built from its download flags, one per file; one without options is sent with
// a default-constructed Value.
void AddTorrentDialog::Impl::add_all()
{
    if (const auto id = selected_id(); id && files.contains(*id)) save_options(*id);
    List batch;
    for (const auto& row : torrents->children()) {
        const std::string id = Glib::ustring(row[torrent_columns().torrent_id]).raw();
        Value torrent_options;
        if (const auto it = options.find(id); it != options.end()) {
            Map with_priorities = it->second;
            List priorities;
            for (const auto& file : files[id])
                priorities.emplace_back(file_wanted(file) ? PRIORITY_NORMAL : PRIORITY_SKIP);
            with_priorities.set("file_priorities", std::move(priorities));
            torrent_options = Value(std::move(with_priorities));
        }
        const std::string& filename = filenames[id];
        // A torrent with info goes in the batch as [base name, base64 info, options];
        // "/tmp/a.torrent" is sent as "a.torrent".
        if (const auto& info = infos[id]) {
            const auto slash = filename.rfind('/');
            const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);
            batch.emplace_back(List{base, base64_encode(*info), std::move(torrent_options)});
            continue;
        }
        // The URI goes out exactly as given.
        daemon_call("core.add_torrent_magnet", List{Value(filename), std::move(torrent_options)})
            .add_callbacks([](const Value&) {},
                           [id](const Failure& failure) {
                               logger().debug("Adding the magnet {} failed: {}", id, failure.message());
                           });
    }
    // One call for the whole batch; its answer is a list of errors, and an answer that is not a
    // list counts as no errors.
    if (!batch.empty()) {
        const std::size_t count = batch.size();
        daemon_call("core.add_torrent_files", List{Value(std::move(batch))})
            .add_callbacks(
                [count](const Value& errors) {
                    const List none;
                    const List& failed = errors.is_list() ? errors.as_list() : none;
                    if (failed.empty()) {
                        logger().info("Successfully added {} torrents.", count);
                        return;
                    }
                    logger().info("Failed to add {} out of {} torrents.", failed.size(), count);
                    for (const auto& error : failed) logger().info("Torrent add failed: {}", error.str());
                },
                [](const Failure& failure) { logger().info("Torrent add failed: {}", failure.message()); });
    }
    // Hides at once after sending; the daemon's answers only reach the log.
    hide();
}

void AddTorrentDialog::Impl::on_file_toggled(const Glib::ustring& clicked)
{
    toggle_rows(*files_view, files_store, clicked);
}

// A folder's stored name ends in '/', so renaming "docs/" to "docs" changes nothing.
// "mapped_files" is created on the first real edit, before the empty-text and clash checks can
// refuse it. A file whose new name matches a sibling's is refused.
void AddTorrentDialog::Impl::on_filename_edited(const Glib::ustring& path, const Glib::ustring& new_text)
{
    if (!shown || !files.contains(*shown)) return;
    const auto iter = files_store->get_iter(path);
    if (!iter) return;
    const auto& columns = add_file_columns();
    const std::string name = Glib::ustring((*iter)[columns.name]).raw();
    const bool folder = (*iter)[columns.index] < 0;
    const std::string text = clean_rename_text(new_text.raw());
    if (text == name || (folder && text + "/" == name)) return;
    Map& torrent_options = options[*shown];
    if (!torrent_options.find_string("mapped_files")) torrent_options.set("mapped_files", Map{});
    if (text.empty()) return;
    if (!folder) {
        if (const auto parent = iter->parent())
            for (const auto& sibling : parent->children())
                if (Glib::ustring(sibling[columns.name]).raw() == text) return;
    }
    const std::string old_path = row_path(iter);
    List& list = files[*shown];
    // Gives the index and new path of each file the rename touches, or none when the rename is
    // refused.
    const auto renamed = rename_paths(list, old_path, text);
    if (!renamed) {
        logger().debug("The rename of {} to {} is refused", old_path, text);
        return;
    }

    // The open folders and check states are saved before the tree is refilled, since fill_tree
    // replaces every row.
    std::set<std::string> expanded = expanded_folders(*files_view, files_store);
    store_download_flags(*shown);
    Map& mapped = torrent_options.find(Value("mapped_files"))->as_map();
    for (const auto& [index, new_path] : *renamed) {
        list[static_cast<std::size_t>(index)].as_map().set("path", new_path);
        mapped.set(index, new_path);
    }
    if (folder) {
        // Folders below the renamed one stay open under their new names.
        const auto slash = old_path.rfind('/', old_path.size() - 2);
        const std::string target =
            (slash == std::string::npos ? std::string() : old_path.substr(0, slash + 1)) + text + "/";
        std::set<std::string> moved;
        for (const auto& open : expanded)
            moved.insert(open.starts_with(old_path) ? target + open.substr(old_path.size()) : open);
        expanded = std::move(moved);
    }
    fill_tree(*shown);
    expand_folders(*files_view, files_store, expanded);
}

AddTorrentDialog::AddTorrentDialog(const Parts& parts, ui::CoreConfig& core_config)
    : Component("AddTorrentDialog"), parts_(parts), core_config_(core_config)
{
    // The dialog (three builder files and two path choosers) is built when
    // first needed rather than at start, where it was a good part of the
    // time before the main window showed.
}

AddTorrentDialog::~AddTorrentDialog() = default;

// Builds the Impl and connects its signals only once. Getters such as dialog() or files_view()
// also build it; start, hide, pending, file_chooser and download_dialog do not.
AddTorrentDialog::Impl& AddTorrentDialog::impl()
{
    if (!impl_) {
        impl_ = std::make_shared<Impl>(core_config_, parts_.main_window);
        impl_->connect(*this);
    }
    return *impl_;
}

Pending<void> AddTorrentDialog::start()
{
    // An unbuilt dialog has no fields to fill: its first showing asks for
    // the defaults itself.
    if (impl_) impl_->fetch_defaults();
    return make_ready();
}

// The dialog appears only after the defaults answer, or failure, comes back.
void AddTorrentDialog::show(bool focus)
{
    impl().fetch_defaults(true, focus);
}

void AddTorrentDialog::hide()
{
    // Nothing happens if the dialog was never built.
    if (impl_) impl_->hide();
}

void AddTorrentDialog::add_from_files(const std::vector<std::string>& filenames)
{
    impl().add_from_files(filenames);
}

void AddTorrentDialog::add_from_url(const std::string& url)
{
    impl().add_from_url(url);
}

void AddTorrentDialog::add_from_magnets(const std::vector<std::string>& uris)
{
    impl().add_from_magnets(uris);
}

void AddTorrentDialog::on_button_file_clicked()
{
    impl().open_file_chooser();
}

void AddTorrentDialog::on_button_url_clicked()
{
    impl().open_url_prompt();
}

void AddTorrentDialog::on_button_hash_clicked()
{
    impl().open_hash_prompt();
}

void AddTorrentDialog::on_button_remove_clicked()
{
    impl().remove_selected();
}

void AddTorrentDialog::on_button_trackers_clicked() {}

void AddTorrentDialog::on_button_cancel_clicked()
{
    impl().hide();
}

void AddTorrentDialog::on_button_add_clicked()
{
    impl().add_all();
}

void AddTorrentDialog::on_button_apply_clicked()
{
    impl().apply_to_all();
}

void AddTorrentDialog::on_button_revert_clicked()
{
    impl().revert();
}

void AddTorrentDialog::on_chk_move_completed_toggled()
{
    // The move chooser is enabled only while the move-completed box is checked.
    impl().move_chooser->set_sensitive(impl().checks[ID_MOVE_COMPLETED]->get_active());
}

// at() expects every row to have entries in filenames, files and infos, which add_torrent fills
// for each row; options are included only when saved.
std::vector<AddTorrentDialog::PendingTorrent> AddTorrentDialog::pending() const
{
    std::vector<PendingTorrent> out;
    if (!impl_) return out;
    for (const auto& row : impl_->torrents->children()) {
        const std::string id = Glib::ustring(row[torrent_columns().torrent_id]).raw();
        PendingTorrent torrent{id,
                               Glib::ustring(row[torrent_columns().name]).raw(),
                               impl_->filenames.at(id),
                               impl_->files.at(id),
                               impl_->infos.at(id),
                               std::nullopt};
        if (const auto it = impl_->options.find(id); it != impl_->options.end()) torrent.options = it->second;
        out.push_back(std::move(torrent));
    }
    return out;
}

Gtk::Dialog& AddTorrentDialog::dialog()
{
    return *impl().dialog;
}

Glib::RefPtr<Gtk::Builder> AddTorrentDialog::builder()
{
    return impl().builder;
}

Gtk::TreeView& AddTorrentDialog::torrents_view()
{
    return *impl().torrents_view;
}

Gtk::TreeView& AddTorrentDialog::files_view()
{
    return *impl().files_view;
}

Glib::RefPtr<Gtk::TreeStore> AddTorrentDialog::files_store()
{
    return impl().files_store;
}

PathChooser& AddTorrentDialog::download_location_chooser()
{
    return *impl().location_chooser;
}

PathChooser& AddTorrentDialog::move_completed_chooser()
{
    return *impl().move_chooser;
}

Gtk::FileChooserDialog* AddTorrentDialog::file_chooser()
{
    // None before the dialog is built, or when no file chooser is held.
    return impl_ ? impl_->chooser.get() : nullptr;
}

Gtk::Dialog* AddTorrentDialog::download_dialog()
{
    if (!impl_) return nullptr;
    // Searches from the newest download, skipping finished ones and those without a window.
    for (auto it = impl_->downloads.rbegin(); it != impl_->downloads.rend(); ++it)
        if (auto download = it->lock(); download && download->window) return download->window.get();
    return nullptr;
}

}  // namespace ostrel::gtkui
