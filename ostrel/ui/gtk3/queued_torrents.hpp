// Torrent files, URLs and magnet URIs that reach the interface while it is
// not connected to a daemon wait here, and are added once a connection
// exists: at once in standalone mode or with "autoadd_queued", else from
// the queued-torrents dialog.
#pragma once

#include <sigc++/signal.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/parts.hpp"

namespace Gtk {
class Window;
}

namespace ostrel::gtkui {

struct QueuedTorrentsDialog;

// "queuedtorrents.ui", its ids and its handler names.
const BuilderUsage& queued_torrents_builder_usage();

class QueuedTorrents : public Component {
public:
    // Receives one queued entry at a time, as a command-line argument would
    // arrive; by default the single-instance channel's process_args.
    using AddEntry = std::function<void(const std::vector<std::string>&)>;

    // `add_entry`: process_args with `parts` when empty. The dialog is
    // transient for the main window of `parts` when there is one.
    explicit QueuedTorrents(const Parts& parts, AddEntry add_entry = {});
    ~QueuedTorrents() override;

    // Connection made: add the queue at once (standalone or
    // "autoadd_queued") or show the dialog. Nothing with an empty queue.
    Pending<void> start() override;
    // Connection lost.
    Pending<void> stop() override;

    // Each entry is queued once, whatever it was queued with before.
    void add_to_queue(const std::vector<std::string>& entries);
    // Hands every entry to the adder in list order, then empties the queue
    // and hides the dialog.
    void add_all();
    void show_dialog();

    // The entries in list order.
    const std::vector<std::string>& queue() const;
    // The status-bar item's text ("<n> Torrent(s) Queued"); nothing while
    // the queue is empty.
    std::optional<std::string> status_text() const;
    // Fires after each change of the queue; the status bar keeps its item
    // of the queue's count through it.
    sigc::signal<void()>& signal_queue_changed();
    // The dialog, built when first needed.
    Gtk::Window& window();

private:
    struct Impl;
    QueuedTorrentsDialog& dialog();

    const Parts& parts_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::gtkui
