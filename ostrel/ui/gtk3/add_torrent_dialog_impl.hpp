// The add-torrent dialog's private state and what its source files share.
// Only the dialog's own files include it.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/builder.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/notebook.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/spinner.h>
#include <gtkmm/textview.h>
#include <gtkmm/treestore.h>
#include <gtkmm/treeview.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostrel/files/temp_folder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog_files.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

namespace add_torrent {

// The name of the logger of the add-torrent dialog; each of its files
// defines its `logger()` with it.
inline constexpr std::string_view LOGGER_NAME = "ostrel.ui.gtk3.add_torrent_dialog";

struct TorrentColumns : Gtk::TreeModelColumnRecord {
    TorrentColumns()
    {
        add(torrent_id);
        add(name);
        add(filename);
    }
    Gtk::TreeModelColumn<Glib::ustring> torrent_id;
    Gtk::TreeModelColumn<Glib::ustring> name;
    // Escaped for markup: it is also the row's tooltip.
    Gtk::TreeModelColumn<Glib::ustring> filename;
};

inline const TorrentColumns& torrent_columns()
{
    static const TorrentColumns columns;
    return columns;
}

inline std::string text_in(const Map& map, std::string_view key)
{
    const Value* v = map.find_string(key);
    return v ? v->string_or() : std::string();
}

// Shown and forgotten: the dialog keeps itself alive until answered.
inline void show_error(const std::string& header, const std::string& text, Gtk::Window* parent,
                       std::optional<std::string> details = std::nullopt)
{
    auto dialog = std::make_shared<ErrorDialog>(header, text, parent, std::move(details));
    dialog->run().add_callbacks([dialog](int) {}, [](const Failure&) {});
}

// The private folder of one URL download and the file in it, named
// "ostrel_url.XXXXXX.torrent": a torrent file may carry a tracker passkey,
// and other users share the temporary folder. Both go with the object.
class URLDownloadFile {
public:
    URLDownloadFile()
    {
        std::string file = (folder_.path() / "ostrel_url.XXXXXX.torrent").string();
        const int fd = ::mkstemps(file.data(), static_cast<int>(std::string_view(".torrent").size()));
        if (fd < 0)
            throw std::filesystem::filesystem_error("Unable to create a temporary file", file,
                                                    std::error_code(errno, std::generic_category()));
        ::close(fd);
        path_ = file;
    }
    URLDownloadFile(const URLDownloadFile&) = delete;
    URLDownloadFile& operator=(const URLDownloadFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    PrivateTempFolder folder_{"ostrel_url."};
    std::filesystem::path path_;
};

// One URL download: its progress window and its temporary file.
struct Download {
    std::string url;
    std::unique_ptr<Gtk::Dialog> window;
    Gtk::ProgressBar bar;
    std::unique_ptr<URLDownloadFile> file;
};

}  // namespace add_torrent

struct AddTorrentDialog::Impl : std::enable_shared_from_this<Impl> {
    ui::CoreConfig& core_config;
    // Null for a dialog of its own (as in tests), which stands alone.
    MainWindow* const owner = nullptr;
    Glib::RefPtr<Gtk::Builder> builder = Gtk::Builder::create();
    std::unique_ptr<Gtk::Dialog> dialog;
    std::unique_ptr<Gtk::Dialog> url_dialog;
    std::unique_ptr<Gtk::Dialog> hash_dialog;
    std::unique_ptr<Gtk::FileChooserDialog> chooser;
    std::unique_ptr<PathChooser> location_chooser;
    std::unique_ptr<PathChooser> move_chooser;
    // Downloads hold themselves through their pending result.
    std::vector<std::weak_ptr<add_torrent::Download>> downloads;

    Gtk::TreeView* torrents_view = nullptr;
    Gtk::TreeView* files_view = nullptr;
    Gtk::Notebook* notebook = nullptr;
    Gtk::Box* prefetch_hbox = nullptr;
    Gtk::Label* prefetch_label = nullptr;
    Gtk::Spinner* prefetch_spinner = nullptr;
    Gtk::Entry* entry_url = nullptr;
    Gtk::Entry* entry_hash = nullptr;
    Gtk::TextView* text_trackers = nullptr;
    std::map<std::string_view, Gtk::CheckButton*> checks;
    std::map<std::string_view, Gtk::SpinButton*> spins;

    Glib::RefPtr<Gtk::ListStore> torrents = Gtk::ListStore::create(add_torrent::torrent_columns());
    Glib::RefPtr<Gtk::TreeStore> files_store = Gtk::TreeStore::create(add_file_columns());

    // Per pending torrent id.
    std::map<std::string, List> files;
    std::map<std::string, std::optional<std::string>> infos;
    std::map<std::string, Map> options;
    // The file name as given: the list keeps only its escaped form.
    std::map<std::string, std::string> filenames;

    // The daemon's defaults for the options, as last fetched.
    Map defaults;
    // The torrent whose file tree and options the widgets show.
    std::optional<std::string> shown;
    std::set<std::string> prefetching;
    std::vector<sigc::connection> connections;

    Impl(ui::CoreConfig& core_config, MainWindow* owner);

    ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Gtk::Window* main_window() const;

    // Runs `f` on this object if it is still there.
    template <typename F>
    auto guarded(F f)
    {
        return [weak = weak_from_this(), f = std::move(f)](auto&&... args) {
            if (auto self = weak.lock()) f(*self, std::forward<decltype(args)>(args)...);
        };
    }

    // ---- Building ----

    void build_torrents_view();

    void build_files_view();

    void connect(AddTorrentDialog& owner);

    // ---- Defaults and showing ----

    void fetch_defaults(bool show_after = false, bool focus = false);

    void present(bool focus);

    void set_default_options();

    void show_options(const Map& torrent_options);

    void update_title();

    // ---- Pending torrents ----

    std::optional<std::string> selected_id() const;

    bool add_torrent(const std::string& id, const std::string& name, const std::string& filename, List torrent_files,
                     std::optional<std::string> info);

    void report_duplicates(int duplicates);

    void forget(const std::string& id);

    void clear_tree();

    void fill_tree(const std::string& id);

    void on_torrent_selected();

    void update_prefetch_row(const std::string& id);

    void save_options(const std::string& id);

    // The tree shows the torrent `id`: its flags go into the file list.
    void store_download_flags(const std::string& id);

    void hide();

    // ---- Adding torrents ----

    void add_from_files(const std::vector<std::string>& filenames_given);

    void add_from_magnets(const std::vector<std::string>& uris);

    void on_metadata(const std::string& uri, const Value& answer);

    // The magnet becomes a torrent file, trackers kept, each as a tier of
    // its own.
    void take_metadata(const std::string& id, const Map& magnet, const std::string& metadata);

    void metadata_done(const std::string& id);

    void add_from_url(const std::string& url);

    static void show_progress(add_torrent::Download& download, std::uint64_t received, std::uint64_t expected);

    void download_failed(add_torrent::Download& download, const std::string& message);

    // ---- Prompts ----

    void open_url_prompt();

    void on_url_response(int response);

    void open_hash_prompt();

    void on_hash_response(int response);

    void open_file_chooser();

    // ---- Buttons ----

    void remove_selected();

    void apply_to_all();

    void revert();

    void add_all();

    // ---- The file tree ----

    void on_file_toggled(const Glib::ustring& clicked);

    void on_filename_edited(const Glib::ustring& path, const Glib::ustring& new_text);
};

}  // namespace ostrel::gtkui
