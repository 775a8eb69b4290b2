// Where the add-torrent dialog's torrents come from: torrent files read
// from disk, downloads from URLs with their progress window, magnet URIs
// whose metadata the daemon fetches, and the prompts and file chooser
// that ask for them.
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/log/i18n.hpp"
#include "ostrel/platform/http_downloader.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/torrent/magnet.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"
#include "ostrel/ui/gtk3/add_torrent_dialog_impl.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/edit_trackers_dialog.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/services/torrent_info.hpp"

namespace ostrel::gtkui {

using namespace add_torrent;

namespace {

// Uses the dialog's shared logger name, so messages from all of the add-torrent dialog's files
// appear under one logger.
OSTREL_LOGGER(add_torrent::LOGGER_NAME);

namespace fs = std::filesystem;

// The key in the interface config that holds the folder the file chooser opens in. It is read when
// the chooser opens and written only when the user presses Open.
constexpr std::string_view LOAD_PATH_KEY = "default_load_path";

}  // namespace

// Reads each file as a torrent and queues it under its info hash. A file that cannot be read shows
// its own error, and the loop goes on to the next file. Duplicates, where add_torrent returns
// false, are counted and reported once at the end. For example, three files with one unreadable
// and one already pending give one error dialog and then report_duplicates(1).
void AddTorrentDialog::Impl::add_from_files(const std::vector<std::string>& filenames_given)
{
    int duplicates = 0;
    for (const auto& filename : filenames_given) {
        try {
            const ui::TorrentInfo info(filename);
            if (!add_torrent(info.info_hash(), info.name(), filename, info.files(), info.filedata())) ++duplicates;
        } catch (const std::exception& e) {
            logger().debug("Unable to open torrent file: {}", e.what());
            show_error(_("Invalid File"), e.what(), dialog.get());
        }
    }
    report_duplicates(duplicates);
}

// Every magnet is queued before any metadata request goes out, so duplicates are reported first.
// Invalid magnets are only logged and never counted. A queued magnet starts with an empty file
// list and no info until its metadata arrives.
void AddTorrentDialog::Impl::add_from_magnets(const std::vector<std::string>& uris)
{
    int duplicates = 0;
    std::vector<std::pair<std::string, std::string>> added;
    for (const auto& uri : uris) {
        const Map info = get_magnet_info(uri);
        if (info.empty()) {
            logger().error("Invalid magnet: {}", uri);
            continue;
        }
        const std::string id = text_in(info, "info_hash");
        if (!add_torrent(id, text_in(info, "name"), uri, List{}, std::nullopt)) {
            ++duplicates;
            continue;
        }
        added.emplace_back(id, uri);
    }
    report_duplicates(duplicates);
    for (const auto& [id, uri] : added) {
        // The id must be in prefetching before the call, or on_metadata would drop the answer. The
        // shown torrent's prefetch row is refreshed so that it can show the wait.
        prefetching.insert(id);
        if (shown) update_prefetch_row(*shown);
        // Both callbacks are guarded, so an answer that arrives after the dialog is gone is
        // dropped. On failure, metadata_done still clears the prefetch state, so the row does not
        // wait forever.
        daemon_call("core.prefetch_magnet_metadata", List{Value(uri)})
            .add_callbacks(guarded([uri](Impl& self, const Value& answer) { self.on_metadata(uri, answer); }),
                           guarded([id, uri](Impl& self, const Failure& failure) {
                               logger().debug("Unable to fetch metadata for magnet {}: {}", uri, failure.message());
                               self.metadata_done(id);
                           }));
    }
}

// The id is derived again from the URI. An answer for a torrent that is no longer prefetching,
// because it was removed or already finished, is ignored. The metadata is the answer's second list
// element; an answer that is not a list, or has fewer than two elements, counts as no metadata.
// When the torrent has left files, its metadata is dropped, but its prefetch state is cleared in
// every case.
void AddTorrentDialog::Impl::on_metadata(const std::string& uri, const Value& answer)
{
    const Map magnet = get_magnet_info(uri);
    const std::string id = text_in(magnet, "info_hash");
    if (!prefetching.contains(id)) return;
    std::string metadata;
    if (answer.is_list() && answer.as_list().size() >= 2) metadata = answer.as_list()[1].string_or();
    if (metadata.empty()) {
        logger().info("Unable to fetch metadata for magnet: {}", uri);
    } else if (files.contains(id)) {
        take_metadata(id, magnet, metadata);
    }
    metadata_done(id);
}

// Each tracker URL in the magnet's tracker map becomes a one-element list, that is, a tier of its
// own: two trackers a and b give [[a], [b]]. The metadata is base64-decoded and then bdecoded. Any
// failure, including a hash mismatch, is only logged and leaves the torrent's files and info as
// they were.
void AddTorrentDialog::Impl::take_metadata(const std::string& id, const Map& magnet, const std::string& metadata)
{
    List tiers;
    if (const Value* trackers = magnet.find_string("trackers"); trackers && trackers->is_map())
        for (const auto& [url, tier] : trackers->as_map()) tiers.emplace_back(List{url});
    try {
        const auto info =
            ui::TorrentInfo::from_metadata(ui::bdecode_value(base64_decode(metadata)), Value(std::move(tiers)));
        if (!info) throw std::invalid_argument("the metadata is not a dictionary");
        // Metadata of another torrent would add that one under this
        // magnet's name.
        if (info->info_hash() != id) throw std::invalid_argument("the metadata belongs to another torrent");
        files[id] = info->files();
        infos[id] = info->filedata();
    } catch (const std::exception& e) {
        logger().warning("Unable to read the metadata of magnet {}: {}", id, e.what());
    }
}

// Refreshing the selection redraws the tree and the prefetch row of the shown torrent, which may
// be the one that just finished.
void AddTorrentDialog::Impl::metadata_done(const std::string& id)
{
    prefetching.erase(id);
    on_torrent_selected();
}

// Each download gets its own modal progress window, transient for the dialog. The download
// callbacks hold the Download object, while downloads keeps only weak pointers to it, so finished
// entries simply expire.
void AddTorrentDialog::Impl::add_from_url(const std::string& url)
{
    auto download = std::make_shared<Download>();
    download->url = url;
    download->window = std::make_unique<Gtk::Dialog>(_("Downloading..."), *dialog, true);
    download->window->set_transient_for(*dialog);
    download->window->set_default_size(400, -1);
    download->bar.set_show_text(true);
    download->window->get_content_area()->pack_start(download->bar, true, true);
    download->window->get_content_area()->set_border_width(6);
    // Closing the window does not stop the download: it only hides.
    download->window->signal_delete_event().connect([window = download->window.get()](GdkEventAny*) {
        window->hide();
        return true;
    });
    download->window->show_all();
    downloads.push_back(download);
    // Pruning on each new download keeps the weak list from growing with finished downloads.
    std::erase_if(downloads, [](const std::weak_ptr<Download>& weak) { return weak.expired(); });

    // Creating the private temporary file can fail. In that case the window is retired and an
    // error is shown, and no download starts.
    try {
        download->file = std::make_unique<URLDownloadFile>();
    } catch (const std::exception& e) {
        download_failed(*download, e.what());
        return;
    }
    // Holds the download only weakly, so the progress callback alone never keeps the download
    // alive.
    auto progress = [weak = std::weak_ptr<Download>(download)](std::string_view, std::uint64_t received,
                                                               std::uint64_t expected) {
        if (auto held = weak.lock()) show_progress(*held, received, expected);
    };
    // The name is forced: a name the server suggests would put the file
    // elsewhere.
    download_file(url, download->file->path().string(), std::move(progress), {}, true)
        .add_callbacks(
            [weak = weak_from_this(), download](const std::string& path) {
                // The file is read before it is reset, because resetting it deletes both the file
                // and its private folder.
                if (auto self = weak.lock()) self->add_from_files({path});
                // Read: the file and its folder go.
                download->file.reset();
                retire(download->window);
            },
            [weak = weak_from_this(), download](const Failure& failure) {
                // The file goes first on both paths. With the dialog gone there is no parent for
                // an error dialog, so only the progress window is retired.
                download->file.reset();
                if (auto self = weak.lock())
                    self->download_failed(*download, failure.message());
                else
                    retire(download->window);
            });
}

// With a known size, the fraction is received/expected, capped at 1. For example, 512 KiB of 2 MiB
// gives 0.25, shown as "25.00% (…)". An expected size of 0 means unknown: the bar then pulses and
// shows only the bytes received.
void AddTorrentDialog::Impl::show_progress(Download& download, std::uint64_t received, std::uint64_t expected)
{
    if (expected > 0) {
        const double fraction = std::min(1.0, static_cast<double>(received) / static_cast<double>(expected));
        download.bar.set_fraction(fraction);
        download.bar.set_text(fmt::format("{:.2f}% ({} / {})", fraction * 100, fsize(static_cast<double>(received)),
                                          fsize(static_cast<double>(expected))));
    } else {
        download.bar.pulse();
        download.bar.set_text(fsize(static_cast<double>(received)));
    }
}

void AddTorrentDialog::Impl::download_failed(Download& download, const std::string& message)
{
    logger().debug("Download failed: {}", message);
    retire(download.window);
    show_error(_("Download Failed"), fmt::format("{} {}", _("Failed to download:"), download.url), dialog.get(),
               message);
}

// The prompt's dialog already exists and is only shown here. The clipboard is read afterwards; its
// text fills the entry only if the prompt is still visible when the text arrives and the text is a
// URL or a magnet.
void AddTorrentDialog::Impl::open_url_prompt()
{
    url_dialog->set_transient_for(*dialog);
    url_dialog->set_default_response(Gtk::RESPONSE_OK);
    url_dialog->show();
    entry_url->grab_focus();
    get_clipboard_text().add_callbacks(guarded([](Impl& self, const std::optional<std::string>& text) {
                                           if (!text || !self.url_dialog->get_visible()) return;
                                           if (is_url(*text) || is_magnet(*text)) self.entry_url->set_text(*text);
                                       }),
                                       [](const Failure&) {});
}

// The entry is cleared and the prompt hidden whatever the response, so the next opening starts
// empty. A URL is downloaded, a magnet is queued, and any other text shows an error.
void AddTorrentDialog::Impl::on_url_response(int response)
{
    const std::string text(strip_blanks(entry_url->get_text().raw()));
    entry_url->set_text("");
    url_dialog->hide();
    if (response != Gtk::RESPONSE_OK) return;
    if (is_url(text)) {
        add_from_url(text);
    } else if (is_magnet(text)) {
        add_from_magnets({text});
    } else {
        show_error(_("Invalid URL"), fmt::format("{} {}", text, _("is not a valid URL.")), dialog.get());
    }
}

// Works like the URL prompt, but only an info hash from the clipboard is put into the entry.
void AddTorrentDialog::Impl::open_hash_prompt()
{
    hash_dialog->set_transient_for(*dialog);
    hash_dialog->set_default_response(Gtk::RESPONSE_OK);
    hash_dialog->show();
    entry_hash->grab_focus();
    get_clipboard_text().add_callbacks(guarded([](Impl& self, const std::optional<std::string>& text) {
                                           if (!text || !self.hash_dialog->get_visible()) return;
                                           if (is_infohash(*text)) self.entry_hash->set_text(*text);
                                       }),
                                       [](const Failure&) {});
}

// Both fields are read and cleared before the response is checked. An invalid hash is dropped
// without a message. The tracker text is parsed into tiers, but only the URLs are kept. The hash
// serves as both the magnet's hash and its name.
void AddTorrentDialog::Impl::on_hash_response(int response)
{
    const std::string hash(strip_blanks(entry_hash->get_text().raw()));
    const std::string tracker_text = text_trackers->get_buffer()->get_text().raw();
    entry_hash->set_text("");
    text_trackers->get_buffer()->set_text("");
    hash_dialog->hide();
    if (response != Gtk::RESPONSE_OK || !is_infohash(hash)) return;
    std::vector<std::string> trackers;
    for (const auto& [url, tier] : trackers_tiers_from_text(tracker_text)) trackers.push_back(url);
    try {
        add_from_magnets({create_magnet_uri(hash, hash, trackers)});
    } catch (const std::exception& e) {
        logger().warning("Unable to make a magnet URI of {}: {}", hash, e.what());
    }
}

// Builds a new chooser each time and retires any earlier one first. The chooser starts in the
// saved folder when one is set.
void AddTorrentDialog::Impl::open_file_chooser()
{
    retire(chooser);
    chooser =
        std::make_unique<Gtk::FileChooserDialog>(*dialog, _("Choose a .torrent file"), Gtk::FILE_CHOOSER_ACTION_OPEN);
    chooser->add_button(_("_Cancel"), Gtk::RESPONSE_CANCEL);
    chooser->add_button(_("_Open"), Gtk::RESPONSE_OK);
    chooser->set_select_multiple(true);
    chooser->set_skip_taskbar_hint(true);
    chooser->set_local_only(false);
    chooser->set_modal(true);
    add_torrent_file_filters(*chooser);
    const std::string folder = gtkui_config()->get(LOAD_PATH_KEY).string_or();
    if (!folder.empty()) chooser->set_current_folder(folder);
    // The chosen names are copied before retire takes the chooser away, and the files are added
    // only after that. Cancel adds nothing and leaves the saved folder unchanged.
    chooser->signal_response().connect(guarded([](Impl& self, int response) {
        std::vector<std::string> chosen;
        if (response == Gtk::RESPONSE_OK) {
            chosen = self.chooser->get_filenames();
            gtkui_config()->set_item(LOAD_PATH_KEY, std::string(self.chooser->get_current_folder()));
        }
        retire(self.chooser);
        if (!chosen.empty()) self.add_from_files(chosen);
    }));
    chooser->show();
}

}  // namespace ostrel::gtkui
