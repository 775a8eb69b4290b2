// One torrent file being made, from the moment the user saves in the
// create-torrent dialog: hashed here on a worker thread (and then added to
// the session when asked), or by a daemon on another machine, which reports
// its progress with events. The job owns the progress window, which
// outlives the dialog; it keeps itself alive until the creation ends.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/dialog.h>
#include <gtkmm/progressbar.h>
#include <sigc++/connection.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/loop.hpp"
#include "ostrel/ui/client/daemon_proxy.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// Everything a creation needs, read from the dialog when the user saves.
struct CreateTorrentRequest {
    std::string path;
    bool remote = false;
    std::string target;
    // The main tracker: the first of the first tier ("" without trackers).
    std::string tracker;
    std::vector<std::vector<std::string>> trackers;
    std::int64_t piece_length = 0;
    std::string comment;
    std::vector<std::string> webseeds;
    bool is_private = false;
    std::string author;
    bool add_to_session = false;
};

// Loop thread only, except the progress hand-over from the worker.
class CreateTorrentJob : public std::enable_shared_from_this<CreateTorrentJob> {
public:
    // `window` is the progress window of `builder`.
    CreateTorrentJob(Glib::RefPtr<Gtk::Builder> builder, std::unique_ptr<Gtk::Dialog> window);
    ~CreateTorrentJob();
    CreateTorrentJob(const CreateTorrentJob&) = delete;
    CreateTorrentJob& operator=(const CreateTorrentJob&) = delete;

    Gtk::Dialog* window() { return window_.get(); }
    // Shows the progress window, transient for the main window.
    void show();

    // Hashes the source on a worker; with add_to_session the new file is
    // then sent to the daemon. The window hides when the file is written.
    void start_local(CreateTorrentRequest request);
    // Asks the daemon to make the file; the window hides half a second
    // after the last progress event.
    void start_remote(const CreateTorrentRequest& request);

private:
    struct Share;

    // On the loop: the bar is set on the toolkit's next idle turn, with the
    // latest fraction by then.
    static void hand_over(const std::shared_ptr<Share>& share, const std::weak_ptr<CreateTorrentJob>& weak);
    void show_fraction(double fraction);
    void on_event(const List& args);
    void end_remote();
    static void add_to_daemon(const std::filesystem::path& target, const std::string& bytes,
                              const std::filesystem::path& source);

    Glib::RefPtr<Gtk::Builder> builder_;
    std::unique_ptr<Gtk::Dialog> window_;
    Gtk::ProgressBar* bar_ = nullptr;
    std::shared_ptr<Share> share_;
    ui::EventHandler handler_;
    DelayedCall hide_timer_;
    sigc::connection delete_connection_;
};

}  // namespace ostrel::gtkui
