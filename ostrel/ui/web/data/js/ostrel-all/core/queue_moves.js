// Queue moves as the page shows them. The daemon answers a move only once it
// is made, but the positions it reports (and the web server passes on) are
// cached and may still be the old ones for a few seconds. So the page works
// out the new positions itself from the ones it knows, the way the daemon
// moves a group of torrents, shows them at once, and keeps them over answers
// that still hold the old positions until the answers agree.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    // How long positions of the page's own are kept over disagreeing answers:
    // past that, what the daemon says wins whatever it is.
    const HOLD_MS = 5000;

    // `ascending`: the order in which a group moves (so it keeps its own
    // order); `blocker`: a one-step move leaves a torrent in place when the
    // torrent that far from it is one of the group that could not move.
    const MOVES = {
        queue_top: { ascending: false, blocker: 0 },
        queue_up: { ascending: true, blocker: -1 },
        queue_down: { ascending: false, blocker: 1 },
        queue_bottom: { ascending: true, blocker: 0 },
    };

    // Moves `id` within `order` (ids by position) as `how` says; answers
    // whether it moved.
    function moveOne(order, id, how) {
        const at = order.indexOf(id);
        const to = {
            queue_top: 0,
            queue_up: at - 1,
            queue_down: at + 1,
            queue_bottom: order.length - 1,
        }[how];
        if (to < 0 || to >= order.length || to === at) return false;
        order.splice(at, 1);
        order.splice(to, 0, id);
        return true;
    }

    // The positions after the move `how` ('queue_up', ...) of `ids`, given
    // every queued torrent's position (`positions`: id -> position, -1 for a
    // torrent out of the queue). Answers a Map of the torrents whose position
    // changed, or null when the known positions are not the whole queue.
    function simulate(how, ids, positions) {
        const rule = MOVES[how];
        if (!rule) return null;
        const order = [];
        for (const [id, position] of Object.entries(positions)) {
            if (typeof position !== 'number') return null;
            if (position < 0) continue;
            if (order[position] !== undefined) return null;
            order[position] = id;
        }
        for (let i = 0; i < order.length; ++i) if (order[i] === undefined) return null;
        const before = order.slice();
        const group = [...new Set(ids)]
            .filter((id) => positions[id] >= 0)
            .map((id) => [positions[id], id])
            .sort((a, b) => a[0] - b[0]);
        if (!rule.ascending) group.reverse();
        let stuck = null;
        for (const [position, id] of group) {
            const held = rule.blocker !== 0 && stuck === position + rule.blocker;
            if (held || !moveOne(order, id, how)) stuck = position;
        }
        const changed = new Map();
        order.forEach((id, position) => {
            if (before[position] !== id) changed.set(id, position);
        });
        return changed;
    }

    // Positions of the page's own, kept over answers that still disagree.
    class QueueHold {
        constructor() {
            this.held = new Map();
            this.until = 0;
        }

        set(positions) {
            this.held = new Map(positions);
            this.until = Date.now() + HOLD_MS;
        }

        // Rewrites the queue positions of an answer's torrents in place. A
        // torrent whose answer agrees is let go.
        apply(torrents) {
            if (!this.held.size || !torrents) return;
            if (Date.now() > this.until) {
                this.held.clear();
                return;
            }
            for (const [id, position] of this.held) {
                const status = torrents[id];
                if (!status || !('queue' in status)) continue;
                if (status.queue === position) this.held.delete(id);
                else status.queue = position;
            }
        }
    }

    Ostrel.queueMoves = { simulate, QueueHold, METHODS: Object.keys(MOVES) };
})();
