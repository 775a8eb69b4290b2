// The periodic main-page refresh through web.update_ui. Never more than one
// call in flight: a refresh asked for meanwhile runs right after it.
//
// A small session gets every torrent with every key on each turn. A large one
// would spend far more time reading that answer than drawing it, so its turns
// ask only for the rows in view (and the selected ones) with every key, and a
// lean refresh of the whole set (only the keys that order and search the rows)
// whenever the set or its order may have changed: after adds, removals, another
// sort or filter, and now and then while the rows are ordered by a value that
// changes by itself (a rate, a progress). Rows ordered by a steady value (a
// name, a date added) need no timed refresh: what changes them comes as an
// event. Rows the user brought into view (a scroll, a sort by values the page
// holds) are asked for first: a timed refresh of every row due then waits
// for the turn after.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const INTERVAL_MS = 2000;
    const MAX_BACKOFF_MS = 30000;

    // Sessions of at least this many torrents are updated by view, with a
    // refresh of the whole row set at least this often while their order
    // drifts. Page globals, so a
    // test can reach the large-session path with a few torrents and tell the
    // two kinds of refresh apart.
    if (Ostrel.FULL_UPDATE_LIMIT === undefined) Ostrel.FULL_UPDATE_LIMIT = 1000;
    if (Ostrel.FULL_REFRESH_MS === undefined) Ostrel.FULL_REFRESH_MS = 10000;

    // The kinds of request a turn makes.
    const ALL = 'all';
    const LEAN = 'lean';
    const VIEW = 'view';

    // Whether `map` has `n` keys or more, counted no further: a list of
    // every torrent is walked once instead of copying its keys.
    function holdsAtLeast(map, n) {
        if (n <= 0) return true;
        let count = 0;
        // eslint-disable-next-line no-unused-vars
        for (const id in map) if (++count >= n) return true;
        return false;
    }

    // Whether `map` has a key `known` lacks.
    function holdsOther(map, known) {
        for (const id in map) if (!(id in known)) return true;
        return false;
    }

    class Updater {
        constructor(app, { interval = INTERVAL_MS } = {}) {
            this.app = app;
            this.interval = interval;
            this.running = false;
            this.inFlight = false;
            this.again = false;
            this.timer = null;
            this.failures = 0;
            this.offVisibility = null;
            // Bumped by start and stop: an answer to a call made before
            // belongs to an earlier connection and is dropped.
            this.generation = 0;
            // Unknown until the first answer: whether the session counts as large.
            this.large = null;
            this.leanDue = true;
            // Another order of rows the page knows: only that order's values are needed.
            this.orderDue = false;
            this.lastLean = 0;
            // The ids the last answer with every key covered, and those of the
            // call for rows in view on its way.
            this.filled = new Set();
            this.asking = null;
            // Set while a lean answer is drawn (drawLean).
            this.drawing = false;
            // The rows in view once a lean answer is sorted, for the call
            // that asks for them before (viewPlaced).
            this.aheadIds = null;
            // Set from the call for those rows until its answer is drawn.
            this.drawingHeld = false;
            // Other rows in view are waited for (refreshView): the next turn
            // asks for them, not for a timed refresh of every row.
            this.viewWanted = false;
            this.turnWaiters = new Set();
        }

        // Runs `fn` once, in the task that sends the next turn's call: what
        // it starts (the event poll's next request) goes out in that same
        // task instead of a timer task of its own. Returns a function that
        // drops `fn` again.
        onNextTurn(fn) {
            this.turnWaiters.add(fn);
            return () => this.turnWaiters.delete(fn);
        }

        start() {
            if (this.running) return;
            this.running = true;
            this.generation++;
            this.failures = 0;
            this.large = null;
            this.leanDue = true;
            this.orderDue = false;
            this.viewWanted = false;
            this.filled = new Set();
            // A hidden tab skips its turns; coming back shows fresh values at once.
            this.offVisibility = Ui.on(document, 'visibilitychange', () => {
                if (!document.hidden) this.refresh();
            });
            this.refresh();
        }

        stop() {
            this.running = false;
            this.generation++;
            this.again = false;
            clearTimeout(this.timer);
            this.timer = null;
            if (this.offVisibility) this.offVisibility();
            this.offVisibility = null;
        }

        // `whole`: the set of torrents or its order may have changed (a torrent
        // added or removed, another sort or sidebar filter).
        refresh({ whole = false } = {}) {
            if (whole) this.leanDue = true;
            if (!this.running) return;
            if (this.inFlight) {
                this.again = true;
                return;
            }
            clearTimeout(this.timer);
            this.timer = null;
            this.tick();
        }

        // Rows that came into view: only a large session lacks their values.
        // Someone waits for them: a timed refresh of every row (hundreds of
        // milliseconds at 10,000 torrents) is not what this turn brings.
        refreshView() {
            if (!this.large) return;
            this.viewWanted = true;
            this.refresh();
        }

        // Another order. A small session has every key of every row already.
        // Returns whether a refresh with every row's values of the order is
        // on its way (or queued behind the call in flight).
        refreshWhole() {
            this.orderDue = true;
            if (!this.large || !this.running) return false;
            this.refresh();
            return true;
        }

        // The page placed its rows anew. While a lean answer is drawn, the
        // rows it brought into view are asked for as soon as they are
        // known: the call is on its way while the rest of the answer is
        // drawn (the rows themselves, the sidebar), not after. `ahead()`,
        // called before the answer's values are merged and the rows sorted,
        // tells the ids that will be in view then (or null): the call is
        // on its way while they are merged and sorted too.
        viewPlaced(ahead = null) {
            if (!this.drawing || !this.running || this.inFlight || this.kind() !== VIEW) return;
            const ids = ahead ? ahead() : this.viewIds();
            if (!ids || ids.every((id) => this.filled.has(id))) return;
            this.drawing = false;
            this.aheadIds = ahead ? ids : null;
            // The rows the answer places are drawn once this call's values
            // have come, in one frame, not first with blank cells.
            if (ahead) this.holdDrawing(true);
            this.tick();
        }

        holdDrawing(held) {
            if (this.drawingHeld === held) return;
            this.drawingHeld = held;
            if (typeof this.app.holdDrawing === 'function') this.app.holdDrawing(held);
        }

        unfilledInView() {
            const asking = this.asking;
            return this.viewIds().some((id) => !this.filled.has(id) && !(asking && asking.has(id)));
        }

        // The session's size is learnt from a lean answer at the start, which
        // costs little either way: a small session goes on with a full update.
        kind() {
            if (this.large === false) return ALL;
            if (this.large === null || this.leanDue || this.orderDue) return LEAN;
            if (!this.viewWanted && Date.now() - this.lastLean >= Ostrel.FULL_REFRESH_MS && this.orderDrifts())
                return LEAN;
            return VIEW;
        }

        orderDrifts() {
            return typeof this.app.orderDrifts === 'function' ? this.app.orderDrifts() : true;
        }

        // An app without a lean key list or a view gets every key of every row.
        //
        // A lean refresh of rows the page knows (`known`: timed, or another
        // order) asks only for what orders them. One that is not timed (the
        // first, another sort or filter, adds) takes the values the server
        // holds however old they are: it places rows out of view at once, the
        // rows in view get fresh values right after, and while the order
        // drifts the timed refreshes bring current values of every row.
        request(kind, { known = false, timed = false } = {}) {
            const app = this.app;
            if (kind === LEAN && typeof app.leanKeys === 'function') {
                const request = [app.leanKeys({ timed: known }), app.filter()];
                if (timed) return request;
                // Another order of every row the page holds: named by the
                // page, they come back as the order's values alone.
                const options = { cached: true };
                if (known && typeof app.heldTorrents === 'function' && !holdsAtLeast(request[1], 1))
                    options.held = app.heldTorrents();
                request.push(options);
                return request;
            }
            if (kind === VIEW && typeof app.viewIds === 'function') {
                const ids = this.aheadIds || app.viewIds();
                return [app.neededKeys(), Object.assign({}, app.filter(), { id: ids })];
            }
            return [app.neededKeys(), app.filter()];
        }

        // Returns whether the answer is to be drawn.
        learn(kind, result) {
            // Every row's values of the order, in the order of the ids named.
            if (kind === LEAN && result && result.connected && result.columns) {
                this.lastLean = Date.now();
                return true;
            }
            const torrents = result && result.connected && result.torrents;
            if (!torrents || kind === VIEW) return true;
            const large = holdsAtLeast(torrents, Ostrel.FULL_UPDATE_LIMIT);
            if (kind === ALL) {
                // A session that grew large changes over at its next turn; this
                // answer counts as a refresh of its whole row set.
                if (large) {
                    this.large = true;
                    this.lastLean = Date.now();
                }
                return true;
            }
            this.lastLean = Date.now();
            const first = this.large !== true;
            this.large = large;
            // The rows in view (or, for a small session, all of them) are
            // asked for with every key at once.
            if (first || !large) this.again = true;
            return large;
        }

        viewIds() {
            return typeof this.app.viewIds === 'function' ? this.app.viewIds() : [];
        }

        // Rows in view that the last narrowed answer did not cover have only
        // a lean answer's few keys: their values follow at once. That takes
        // in rows the lean answer brought into view and rows a sort moved
        // there before the lean answer came (its order then matches the
        // view's, so the view alone shows no change). Rows that answer
        // covered keep their values, so a lean answer that moved nothing new
        // into view needs no second call.
        //
        // An answer for known rows lacks the names: should it hold a torrent
        // the page did not know (its event went missing), a full lean refresh
        // follows.
        drawLean(result, knownRows) {
            const torrents = result.connected && result.torrents;
            const known = this.app.torrents || {};
            if (knownRows && torrents && holdsOther(torrents, known)) this.leanDue = true;
            this.drawing = true;
            try {
                this.app.applyUpdate(result, LEAN);
            } finally {
                this.drawing = false;
            }
            if (this.leanDue || this.unfilledInView()) this.again = true;
        }

        noteFilled(kind, request, result) {
            const torrents = result && result.connected && result.torrents;
            if (!torrents) return;
            const asked = kind === VIEW && Array.isArray(request[1]?.id) ? request[1].id : Object.keys(torrents);
            this.filled = new Set(asked);
        }

        schedule(ms) {
            clearTimeout(this.timer);
            this.timer = setTimeout(() => {
                this.timer = null;
                this.tick();
            }, ms);
        }

        async tick() {
            if (!this.running || this.inFlight) return;
            if (document.hidden) {
                this.aheadIds = null;
                this.holdDrawing(false);
                this.schedule(this.interval);
                return;
            }
            this.inFlight = true;
            this.again = false;
            const generation = this.generation;
            const kind = this.kind();
            this.viewWanted = false;
            // A refresh of a known row set only brings the order's values;
            // timed, it asks for current ones.
            const known = kind === LEAN && this.large === true && !this.leanDue;
            const timed = known && !this.orderDue;
            // Cleared before the call: a change meanwhile asks for another one.
            if (kind === LEAN) {
                this.leanDue = false;
                this.orderDue = false;
            }
            let result;
            let ok = false;
            const request = this.request(kind, { known, timed });
            // The call whose answer ends a hold of the drawing (viewPlaced).
            const drawn = this.aheadIds !== null;
            this.aheadIds = null;
            const asked = kind === VIEW && Array.isArray(request[1]?.id) ? new Set(request[1].id) : null;
            this.asking = asked;
            try {
                const call = this.app.client.call('web.update_ui', ...request);
                const waiters = Array.from(this.turnWaiters);
                this.turnWaiters.clear();
                for (const fn of waiters) fn();
                result = await call;
                ok = true;
            } catch (e) {
                // Not authenticated is handled by the app (it shows the login).
                if (!(e instanceof Ostrel.RpcError) || e.code !== Ostrel.RpcError.NOT_AUTHENTICATED) {
                    console.warn('web.update_ui failed:', e && e.message);
                }
            } finally {
                this.inFlight = false;
                if (this.asking === asked) this.asking = null;
            }
            if (!ok && kind === LEAN) this.leanDue = true;
            if (generation !== this.generation) {
                if (drawn) this.holdDrawing(false);
                if (this.running) this.refresh();
                return;
            }
            // A fault in drawing the answer is not the server's: the loop
            // keeps its pace.
            if (ok && this.running) {
                try {
                    if (kind !== LEAN) this.noteFilled(kind, request, result);
                    const draw = this.learn(kind, result);
                    if (draw && kind === LEAN) this.drawLean(result, known);
                    else if (draw) this.app.applyUpdate(result, kind);
                } catch (e) {
                    console.error('applying web.update_ui failed:', e);
                }
            }
            if (drawn) this.holdDrawing(false);
            if (!this.running) return;
            const failed = this.failures;
            this.failures = ok ? 0 : this.failures + 1;
            // The app tells the user about a silent server from the second
            // failure in a row on, so a notice of its return pairs with it.
            if (ok && failed >= 2) this.app.emit?.('serverback');
            else if (!ok) this.app.emit?.('servererror', this.failures);
            if (this.again) this.refresh();
            else this.schedule(ok ? this.interval : Math.min(MAX_BACKOFF_MS, this.interval * 2 ** this.failures));
        }
    }

    Ostrel.Updater = Updater;
})();
