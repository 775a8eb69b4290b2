// Confirms the removal of the selected torrents, with or without their
// downloaded data, and asks the daemon to remove them. One per use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/wire/value.hpp"

namespace Gtk {
class Window;
}

namespace ostrel::gtkui {

class TorrentView;

// "remove_torrent_dialog.ui", its ids and its handler names.
const BuilderUsage& remove_torrent_dialog_builder_usage();

// What a remove dialog stands among; either may be null (a dialog of its
// own, as in tests).
struct RemoveTorrentDialogAround {
    // Names the torrents by default and loses its selection on OK.
    TorrentView* list = nullptr;
    // The window the dialog is transient for.
    Gtk::Window* parent = nullptr;
};

class RemoveTorrentDialog {
public:
    // A torrent's name for the one-torrent text; by default from the torrent
    // list's last status.
    using NameOf = std::function<std::string(const std::string& torrent_id)>;

    using Around = RemoveTorrentDialogAround;

    // `torrent_ids` must be a list of torrent ids: anything else throws
    // std::invalid_argument, an empty list std::length_error, both
    // "requires a list of torrent_ids".
    explicit RemoveTorrentDialog(const Value& torrent_ids, bool delete_files = false, NameOf name_of = {},
                                 Around around = {});
    explicit RemoveTorrentDialog(const std::vector<std::string>& torrent_ids, bool delete_files = false,
                                 NameOf name_of = {}, Around around = {});
    ~RemoveTorrentDialog();
    RemoveTorrentDialog(const RemoveTorrentDialog&) = delete;
    RemoveTorrentDialog& operator=(const RemoveTorrentDialog&) = delete;

    // Shows the dialog modal and answers at once; the result fires with the
    // response id when the dialog closes (OK having sent
    // core.remove_torrents first). The window is destroyed in every case.
    // The dialog keeps itself alive until then.
    Pending<int> run();

    // The window; nullptr once the dialog has closed.
    Gtk::Window* window();
    // Sends `response` as the buttons would.
    void respond(int response);
    bool delete_files() const;
    void set_delete_files(bool on);
    std::string title_text() const;
    std::string torrents_text() const;
    bool warning_visible() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::gtkui
