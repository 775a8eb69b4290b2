// Queue mode, the minor mode of the torrent list that moves the torrents
// marked when it started up and down the daemon's queue (Home, Up, Down,
// End), with the selection and marks following them. Also the "Queue
// Action" popup of the actions popup.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ostrel/ui/console/modes/torrentlist/minor_mode.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_actions.hpp"

namespace ostrel::console {

// Where the selection and the marks (row indices) stand; rows are queue
// positions, the list being in queue order.
struct QueueRows {
    int selection = 0;
    std::vector<int> marks;
    friend bool operator==(const QueueRows&, const QueueRows&) = default;
};

// The rows after the daemon has moved the marked torrents (`rows.marks`) of
// a queue of `queue_length` torrents: a group keeps its order, a one-step
// move leaves a torrent in place when the one it would pass is a marked
// torrent that could not move (as the daemon does). The selection follows
// its torrent when it is marked, else it stays.
QueueRows queue_rows_after(Action action, const QueueRows& rows, int queue_length);

// With move_selection of console.conf on, moves the list's selection and
// marks as the daemon moved the marked torrents (queue_rows_after), the
// queue being the torrents of the last answer with a queue position.
void follow_queue_move(TorrentList& list, Action action);

class QueueMode : public MinorMode {
public:
    // `list` may be null for the queue popup of a screen without a table.
    QueueMode(TorrentList* list, TorrentIds torrent_ids, ActionsScreen screen = {});

    void set_statusbar_args(StatusBarsLayout& layout) override;
    // No cursor while moving torrents.
    void update_cursor() override;
    ReadState handle_read(int c) override;

    // Sends the queue move (queue_top/up/down/bottom); when it succeeded,
    // the list's selection and marks follow (follow_queue_move).
    void do_queue(Action action);
    // The "Queue Action" popup; stays open until Esc.
    void popup(const ActionsScreen& screen);

    const TorrentIds& torrent_ids() const { return torrent_ids_; }

private:
    TorrentList* list_;
    TorrentIds torrent_ids_;
    ActionsScreen screen_;
};

}  // namespace ostrel::console
