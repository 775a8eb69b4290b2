// Start-up and the main window: session check, login, connection, layout and
// the wiring between the pieces (toolbar, sidebar, grid, details, status bar).
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    // Events the page follows for as long as it is connected.
    const DAEMON_EVENTS = [
        'TorrentAddedEvent',
        'TorrentRemovedEvent',
        'TorrentStateChangedEvent',
        'TorrentFinishedEvent',
        'TorrentQueueChangedEvent',
        'SessionPausedEvent',
        'SessionResumedEvent',
        'ConfigValueChangedEvent',
        'PluginEnabledEvent',
        'PluginDisabledEvent',
    ];

    // Keys that menus and dialogs read from app.torrents whatever the grid shows.
    const BASE_KEYS = ['state', 'name', 'queue'];

    const THEME_HREF_PREFIX = 'themes/css/xtheme-';

    class App extends Ui.Emitter {
        constructor(pageConfig = {}) {
            super();
            this.client = new Ostrel.Client('json');
            this.config = { ...pageConfig };
            this.daemonEvents = new Ui.Emitter();
            this.torrents = {};
            this.torrentCount = 0;
            // Status keys the page holds for every torrent.
            this.wholeKeys = new Set();
            this.filters = null;
            this.stats = {};
            this.connected = false;
            this.grid = null;
            this.sidebar = null;
            this.details = null;
            this.toolbar = null;
            this.statusbar = null;
            this.mainEl = null;
            this.extraKeys = new Set();
            this.listening = new Set();
            this.wantedEvents = new Set(DAEMON_EVENTS);
            this.updater = new Ostrel.Updater(this);
            this.poller = new Ostrel.EventPoller(this);
            // Before the main window's pieces, which follow what plugins add.
            this.plugins = new Ostrel.PluginLoader(this);
            this.loginShown = false;
            this.client.on('unauthenticated', () => this.onUnauthenticated());
            // One notice when the server stops answering (not one per retry),
            // one when it is back.
            this.on('servererror', (failures) => {
                if (failures === 2) Ui.toast(_('The web server does not answer; retrying...'), { type: 'error' });
            });
            this.on('serverback', () => {
                Ui.toast(_('The web server answers again.'), { type: 'info' });
                // A restarted server has forgotten this session's event
                // listeners; asking again is harmless when it has not.
                this.listening.clear();
                if (this.connected) for (const name of this.wantedEvents) this.register(name);
                // Torrents may have come or gone while no event could arrive.
                this.refresh({ whole: true });
            });
            this.wireDaemonEvents();
        }

        // ----- start-up ------------------------------------------------------

        async start() {
            this.installDropTarget();
            let valid = false;
            try {
                valid = await this.client.call('auth.check_session');
            } catch (e) {
                valid = false;
            }
            if (valid) await this.afterLogin(null);
            else this.showLogin();
        }

        showLogin() {
            if (this.loginShown) return;
            this.loginShown = true;
            this.stopLive();
            this.hideMainWindow();
            Ostrel.LoginWindow.show(this, (password) => {
                this.loginShown = false;
                this.afterLogin(password);
            });
        }

        async afterLogin(password) {
            // Listeners belong to the web session; a new login starts afresh.
            this.listening.clear();
            try {
                Object.assign(this.config, (await this.client.call('web.get_config')) || {});
            } catch (e) {
                if (e.code === Ostrel.RpcError.NOT_AUTHENTICATED) return;
                console.warn('web.get_config failed:', e.message);
            }
            this.applyTheme(this.config.theme);
            if (this.config.first_login) {
                const changed = await Ostrel.FirstLoginDialog.show(this, password);
                if (!changed) return;
            }
            this.showMainWindow();
            let connected = false;
            try {
                connected = await this.client.call('web.connected');
            } catch (e) {
                if (e.code === Ostrel.RpcError.NOT_AUTHENTICATED) return;
            }
            if (connected) this.onConnected();
            else this.onDisconnected();
        }

        onUnauthenticated() {
            if (this.loginShown) return;
            this.showLogin();
        }

        async logout() {
            this.stopLive();
            try {
                await this.client.call('auth.delete_session');
            } catch (e) {
                // The session may have expired already: the login shows either way.
            }
            this.setConnected(false);
            this.torrents = {};
            this.torrentCount = 0;
            this.wholeKeys = new Set();
            this.filters = null;
            this.listening.clear();
            if (this.grid) this.grid.update({});
            Ostrel.ConnectionManager.close();
            this.emit('loggedout');
            // Whatever the user had open belongs to the session that ended.
            for (const node of document.querySelectorAll('.ui-window, .ui-modal-mask, .ui-menu')) node.remove();
            this.showLogin();
        }

        // ----- connection ----------------------------------------------------

        onConnected() {
            this.setConnected(true);
            for (const name of this.wantedEvents) this.register(name);
            this.poller.start();
            this.updater.start();
        }

        // Called when the server reports no daemon; opens the connection
        // manager unless the user is already in it.
        onDisconnected({ openManager = true } = {}) {
            this.stopLive();
            this.torrents = {};
            this.torrentCount = 0;
            this.wholeKeys = new Set();
            this.filters = null;
            this.setConnected(false);
            if (this.grid) this.grid.update({});
            if (this.details) this.details.setTorrent(null);
            this.updateCount();
            if (openManager && !this.loginShown) Ostrel.ConnectionManager.show(this);
        }

        setConnected(connected) {
            const changed = this.connected !== connected;
            this.connected = connected;
            if (this.mainEl) this.mainEl.classList.toggle('ostrel-disconnected', !connected);
            if (changed) this.emit(connected ? 'connected' : 'disconnected');
        }

        stopLive() {
            this.updater.stop();
            this.poller.stop();
        }

        // Pieces ask for their events once; the app registers them with each
        // web session (a new login starts without any) when it connects.
        listenTo(eventName) {
            this.wantedEvents.add(eventName);
            return this.connected ? this.register(eventName) : Promise.resolve();
        }

        register(eventName) {
            if (this.listening.has(eventName)) return Promise.resolve();
            this.listening.add(eventName);
            return this.client.call('web.register_event_listener', eventName).catch((e) => {
                this.listening.delete(eventName);
                console.warn('register_event_listener failed:', eventName, e.message);
            });
        }

        wireDaemonEvents() {
            const refresh = () => this.refresh();
            // The set of torrents changed: a large session refreshes it whole.
            const refreshWhole = () => this.refresh({ whole: true });
            this.daemonEvents.on('TorrentAddedEvent', refreshWhole);
            this.daemonEvents.on('TorrentRemovedEvent', refreshWhole);
            // The event names the new state: the rows show it at once and the
            // next turn brings what follows from it (rates, the sidebar's
            // counts). The events of one pause or resume of many torrents come
            // in one answer of the long poll and are drawn together.
            let states = null;
            this.daemonEvents.on('TorrentStateChangedEvent', (torrentId, state) => {
                if (states === null) {
                    states = new Map();
                    queueMicrotask(() => {
                        const changed = states;
                        states = null;
                        this.applyStates(changed);
                    });
                }
                states.set(String(torrentId), String(state));
            });
            // A move in the queue shifts the positions of many torrents.
            this.daemonEvents.on('TorrentQueueChangedEvent', refresh);
            this.daemonEvents.on('TorrentFinishedEvent', refresh);
            this.daemonEvents.on('SessionPausedEvent', refresh);
            this.daemonEvents.on('SessionResumedEvent', refresh);
            this.daemonEvents.on('ConfigValueChangedEvent', (key, value) => {
                this.emit('configvaluechanged', key, value);
                if (/^max_(download_speed|upload_speed|connections_global)$/.test(key)) this.refresh();
            });
        }

        // ----- update loop ---------------------------------------------------

        refresh(options) {
            this.updater.refresh(options);
        }

        // Other rows came into view (scrolled, searched for).
        refreshView() {
            this.updater.refreshView();
        }

        // The grid placed its rows anew, before drawing them.
        viewPlaced() {
            this.updater.viewPlaced();
        }

        // While the updater's call for the rows a new order brings into view
        // is on its way, the rows are placed but drawn only with its values.
        holdDrawing(held) {
            if (this.grid && typeof this.grid.holdDrawing === 'function') this.grid.holdDrawing(held);
        }

        // The rows' order changed: a large session refreshes its whole row
        // set, unless every row's values of the new order are here already
        // (the order as sorted here is right, and only the rows it brought
        // into view lack their other values). The grid tells of another sort
        // before it reorders its rows: the rows in view are known once the
        // task that sorts them has run. Returns whether the new order's
        // values of every row were asked for.
        refreshWhole() {
            const keys = this.grid && typeof this.grid.sortKeys === 'function' ? this.grid.sortKeys() : null;
            if (keys && keys.every((key) => this.wholeKeys.has(key))) {
                queueMicrotask(() => this.updater.refreshView());
                return false;
            }
            return this.updater.refreshWhole();
        }

        addKeys(keys) {
            for (const key of keys) this.extraKeys.add(key);
        }

        neededKeys() {
            const keys = new Set(BASE_KEYS);
            const gridKeys =
                this.grid && typeof this.grid.neededKeys === 'function'
                    ? this.grid.neededKeys()
                    : Ostrel.columnKeys(Ostrel.columns.filter((c) => !c.hidden).map((c) => c.id));
            for (const key of gridKeys) keys.add(key);
            for (const key of this.extraKeys) keys.add(key);
            return [...keys];
        }

        // What a refresh of every row of a large session asks for: enough to
        // order, search and mark each row; the rest comes for the rows in view.
        // A timed refresh of rows the page knows brings only what orders them.
        leanKeys({ timed = false } = {}) {
            if (this.grid && typeof this.grid.orderKeys === 'function') return this.grid.orderKeys({ timed });
            return ['name', 'state'];
        }

        // The torrents the page holds, as a refresh of every row's values of
        // another order names them: their count and the digest of their ids
        // in sorted order. Holding the same torrents, the server answers the
        // values as one list per key in that order (`columns`), without an id
        // per row.
        heldTorrents() {
            if (!this.held || this.held.torrents !== this.torrents) this.held = heldSet(this.torrents);
            return { count: this.held.ids.length, digest: this.held.digest };
        }

        // The digest of a set of 10,000 torrents takes a good part of a
        // sort's time to compute: it is computed once the page idles after a
        // whole refresh changed the set, not at the next click.
        prepareHeld() {
            if (this.heldDue || (this.held && this.held.torrents === this.torrents)) return;
            this.heldDue = true;
            const idle = window.requestIdleCallback || ((fn) => setTimeout(fn, 0));
            idle(() => {
                this.heldDue = false;
                if (this.updater.large) this.heldTorrents();
            });
        }

        // Whether the rows' order follows values that change by themselves.
        orderDrifts() {
            return this.grid && typeof this.grid.orderDrifts === 'function' ? this.grid.orderDrifts() : true;
        }

        viewIds() {
            return this.grid && typeof this.grid.viewIds === 'function'
                ? this.grid.viewIds()
                : Object.keys(this.torrents);
        }

        filter() {
            return this.sidebar && typeof this.sidebar.getFilter === 'function' ? this.sidebar.getFilter() || {} : {};
        }

        // `kind` tells what the answer holds: 'all' every torrent with every
        // key, 'lean' every torrent with a few keys, 'view' some torrents with
        // every key. The last two are merged into what the page knows.
        applyUpdate(result, kind = 'all') {
            if (!result) return;
            if (!result.connected) {
                this.onDisconnected();
                return;
            }
            this.setConnected(true);
            // A failed part of the server's gathering leaves null: keep the last values.
            // The keys a lean answer holds: only they can have changed a row.
            let leanKeys = null;
            // The ids in the order of a `columns` answer's values.
            let columnIds = null;
            if (result.torrents) {
                // Counting the keys of a large map is no small cost; only a
                // whole answer changes the number.
                if (kind === 'view') {
                    this.patchTorrents(result.torrents);
                } else if (kind === 'lean') {
                    const { merged, added, count, keys } = mergeTorrents(
                        this.torrents,
                        result.torrents,
                        this.torrentCount
                    );
                    this.torrents = merged;
                    this.torrentCount = count;
                    leanKeys = keys;
                    this.prepareHeld();
                    // Rows new to the page have only this answer's keys.
                    this.wholeKeys = added ? new Set(keys) : new Set([...this.wholeKeys, ...keys]);
                } else {
                    this.torrents = result.torrents;
                    this.wholeKeys = new Set(leanKeysOf(result.torrents));
                    this.torrentCount = Object.keys(this.torrents).length;
                }
            } else if (result.columns && kind === 'lean') {
                // The torrents named to the server are the ones held now: one
                // call is on its way at a time, and only its answer changes them.
                const held = this.held && this.held.torrents === this.torrents ? this.held.ids : null;
                if (held && columnsFit(held, result.columns)) {
                    // The rows the new order brings into view are asked for
                    // before 10,000 values are merged and sorted.
                    if (this.grid && typeof this.grid.viewIdsSortedBy === 'function')
                        this.updater.viewPlaced(() => this.grid.viewIdsSortedBy(held, result.columns));
                    leanKeys = mergeColumns(this.torrents, held, result.columns);
                    columnIds = held;
                    this.wholeKeys = new Set([...this.wholeKeys, ...leanKeys]);
                } else {
                    this.updater.refresh({ whole: true });
                }
            }
            if (result.filters) this.filters = result.filters;
            this.stats = result.stats || {};
            if (this.grid) {
                if (kind === 'view' && typeof this.grid.patch === 'function') {
                    if (result.torrents) this.grid.patch(result.torrents);
                } else if (columnIds && typeof this.grid.placeColumns === 'function') {
                    this.grid.placeColumns(columnIds, result.columns);
                } else if (leanKeys) {
                    this.grid.update(this.torrents, leanKeys);
                } else {
                    this.grid.update(this.torrents);
                }
            }
            if (this.sidebar && result.filters) this.sidebar.update(this.filters);
            if (this.statusbar) this.statusbar.update(this.stats);
            this.updateCount();
            this.updateTitle();
            this.emit('update', { torrents: this.torrents, filters: this.filters, stats: this.stats });
        }

        // Under a state filter a state change may bring a torrent into the
        // rows shown or take it out, which only a refresh of the whole set
        // settles.
        applyStates(states) {
            if ('state' in this.filter()) {
                this.refresh({ whole: true });
                return;
            }
            const patch = {};
            for (const [id, state] of states) {
                const known = this.torrents[id];
                if (!known || known.state === state) continue;
                known.state = state;
                patch[id] = { state };
            }
            if (this.grid && typeof this.grid.patch === 'function') this.grid.patch(patch);
        }

        // A narrowed answer never removes: a torrent missing from it may just
        // have left the sidebar filter, which the next whole refresh settles.
        patchTorrents(torrents) {
            for (const id in torrents) {
                const known = this.torrents[id];
                if (known) Object.assign(known, torrents[id]);
            }
        }

        updateCount() {
            if (!this.countEl) return;
            const n = this.connected ? this.torrentCount : 0;
            Ui.text(
                this.countEl,
                !this.connected ? '' : n === 1 ? _('1 torrent') : _('%d torrents').replace('%d', String(n))
            );
        }

        updateTitle() {
            if (!this.baseTitle) this.baseTitle = document.title;
            const speed = (v) => Ui.fmt.speed(Number(v) || 0);
            const title = this.config.show_session_speed
                ? `D: ${speed(this.stats.download_rate)} U: ${speed(this.stats.upload_rate)} - ${this.baseTitle}`
                : this.baseTitle;
            if (document.title !== title) document.title = title;
        }

        selection() {
            return this.grid && typeof this.grid.getSelection === 'function' ? this.grid.getSelection() : [];
        }

        // ----- themes --------------------------------------------------------

        themeLink() {
            return [...document.querySelectorAll('link[rel="stylesheet"]')].find((l) =>
                (l.getAttribute('href') || '').startsWith(THEME_HREF_PREFIX)
            );
        }

        // Swaps the theme sheet in place; the new sheet is loaded before the
        // old one goes so the page never shows unstyled.
        applyTheme(name) {
            if (!name) return Promise.resolve();
            this.config.theme = name;
            const link = this.themeLink();
            const href = `${THEME_HREF_PREFIX}${encodeURIComponent(name)}.css`;
            document.documentElement.dataset.theme = name;
            if (!link || link.getAttribute('href') === href) return Promise.resolve();
            return new Promise((resolve) => {
                const next = Ui.el('link', { rel: 'stylesheet', type: 'text/css', attrs: { href } });
                const done = () => {
                    link.remove();
                    resolve();
                };
                next.addEventListener('load', done, { once: true });
                next.addEventListener('error', done, { once: true });
                link.after(next);
            });
        }

        async setTheme(name) {
            await this.client.call('web.set_theme', name);
            await this.client.call('web.set_config', { theme: name });
            await this.applyTheme(name);
            if (this.grid && typeof this.grid.restyle === 'function') this.grid.restyle();
            this.emit('themechange', name);
        }

        // ----- main window ---------------------------------------------------

        showMainWindow() {
            if (!this.mainEl) this.buildMainWindow();
            this.mainEl.hidden = false;
        }

        hideMainWindow() {
            if (this.mainEl) this.mainEl.hidden = true;
        }

        buildMainWindow() {
            this.toolbar = new Ostrel.Toolbar(this);
            this.statusbar = new Ostrel.StatusBar(this);

            this.sidebar = this.makePiece('Sidebar');
            this.grid = this.makePiece('TorrentGrid');
            this.details = this.makePiece('DetailsPanel');

            const west = Ui.el(
                'div.ostrel-west',
                {},
                this.sidebar ? this.sidebar.el : placeholder('sidebar', _('Filters'))
            );
            const westHandle = separator('x', 'vertical');
            if (this.config.show_sidebar === false) {
                west.hidden = true;
                westHandle.hidden = true;
            }

            this.searchInput = Ui.el('input.ostrel-search-input', {
                type: 'search',
                placeholder: _('Search torrents'),
                attrs: { 'data-testid': 'search-box', 'aria-label': _('Search torrents') },
            });
            const applySearch = Ui.debounce(() => {
                if (this.grid && typeof this.grid.setFilterText === 'function')
                    this.grid.setFilterText(this.searchInput.value);
            }, 150);
            this.searchInput.addEventListener('input', applySearch);
            this.searchInput.addEventListener('keydown', (e) => {
                if (e.key === 'Escape' && this.searchInput.value) {
                    this.searchInput.value = '';
                    applySearch();
                    e.stopPropagation();
                }
            });
            this.countEl = Ui.el('span.ostrel-torrent-count', { attrs: { 'aria-live': 'off' } });
            const search = Ui.el('label.ostrel-search', {}, Ui.icon('search'), this.searchInput);
            const searchBar = Ui.el('div.ostrel-searchbar', {}, this.countEl, search);

            const gridEl = this.grid ? this.grid.el : placeholder('torrent-grid', _('Torrents'));
            const gridArea = Ui.el('div.ostrel-grid-area', {}, gridEl);
            const detailsEl = this.details ? this.details.el : placeholder('details-panel', _('Details'));
            const south = Ui.el('div.ostrel-south', {}, detailsEl);
            const southHandle = separator('y', 'horizontal');
            const center = Ui.el('div.ostrel-center', {}, searchBar, gridArea, southHandle, south);

            this.mainEl = Ui.el(
                'div.ostrel-main',
                { attrs: { 'data-testid': 'main-window' } },
                this.toolbar.el,
                Ui.el('div.ostrel-body', {}, west, westHandle, center),
                this.statusbar.el
            );
            this.mainEl.classList.toggle('ostrel-disconnected', !this.connected);
            document.body.appendChild(this.mainEl);

            Ui.resizer(westHandle, west, { axis: 'x', min: 140, max: 480, stateKey: 'layout.sidebar_width' });
            Ui.resizer(southHandle, south, {
                axis: 'y',
                min: 80,
                max: 800,
                stateKey: 'layout.details_height',
                invert: true,
            });

            // The details panel follows the app's 'selectionchange' itself.
            if (this.grid) this.grid.on('selectionchange', (ids) => this.emit('selectionchange', ids));
            if (this.sidebar)
                this.sidebar.on('filterchange', () => {
                    this.refresh({ whole: true });
                    // Over the list of a narrow screen, the sidebar is done once a filter is chosen.
                    this.toolbar.toggleSidebar(false);
                });
            this.on('configchange', (changed) => {
                if ('show_sidebar' in changed) {
                    west.hidden = changed.show_sidebar === false;
                    westHandle.hidden = west.hidden;
                }
                if ('show_session_speed' in changed) this.updateTitle();
            });
        }

        // A piece that is missing or fails to build leaves a placeholder
        // instead of taking the whole window down.
        makePiece(name) {
            if (typeof Ostrel[name] !== 'function') return null;
            try {
                return new Ostrel[name](this);
            } catch (e) {
                console.error(`Ostrel.${name} could not be built:`, e);
                return null;
            }
        }

        // ----- drag and drop of torrent files --------------------------------

        installDropTarget() {
            let depth = 0;
            const hasFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files');
            const overlay = Ui.el(
                'div.ostrel-drop-overlay',
                { hidden: true },
                Ui.el('div.ostrel-drop-text', { text: _('Drop torrent files to add them') })
            );
            document.body.appendChild(overlay);
            const canDrop = () => this.connected && this.mainEl && !this.mainEl.hidden;
            document.addEventListener('dragenter', (e) => {
                if (!hasFiles(e) || !canDrop()) return;
                depth++;
                overlay.hidden = false;
            });
            document.addEventListener('dragleave', (e) => {
                if (!hasFiles(e)) return;
                depth = Math.max(0, depth - 1);
                if (!depth) overlay.hidden = true;
            });
            document.addEventListener('dragover', (e) => {
                if (!hasFiles(e)) return;
                e.preventDefault();
                e.dataTransfer.dropEffect = canDrop() ? 'copy' : 'none';
            });
            document.addEventListener('drop', (e) => {
                if (!hasFiles(e)) return;
                e.preventDefault();
                depth = 0;
                overlay.hidden = true;
                if (!canDrop()) return;
                const files = [...e.dataTransfer.files].filter((f) => f.name.toLowerCase().endsWith('.torrent'));
                if (!files.length) {
                    Ui.toast(_('Only .torrent files can be dropped here'), { type: 'error' });
                    return;
                }
                if (Ostrel.AddDialog && typeof Ostrel.AddDialog.show === 'function')
                    Ostrel.AddDialog.show(this, { files });
            });
        }
    }

    // The torrents of `fresh`, each with the keys it had in `known` and the
    // newer values of `fresh`. The page's status objects are its own (the grid
    // copies what it keeps), so they are updated in place.
    // `known` holds `knownCount` torrents. When `fresh` holds the same ones,
    // `known` itself is the answer: a map of thousands built anew costs more
    // than the merge.
    // Answers `added`: whether `fresh` holds a torrent `known` did not;
    // `count`: how many torrents it holds; `keys`: the keys of its statuses.
    function mergeTorrents(known, fresh, knownCount) {
        let added = false;
        let count = 0;
        let keys = [];
        // One walk merges the torrents known already and finds the others.
        for (const id in fresh) {
            const status = fresh[id];
            if (count === 0) keys = Object.keys(status);
            count++;
            const old = known[id];
            if (old) Object.assign(old, status);
            else added = true;
        }
        if (!added && count === knownCount) return { merged: known, added, count, keys };
        const merged = {};
        for (const id in fresh) merged[id] = known[id] || fresh[id];
        return { merged, added, count, keys };
    }

    // Whether every list of `columns` (status key -> every torrent's value)
    // holds a value for each of `ids`.
    function columnsFit(ids, columns) {
        return Object.values(columns).every((values) => Array.isArray(values) && values.length === ids.length);
    }

    // The values of `columns` that fit `ids` (status key -> every torrent's
    // value, in the order of `ids`) into the statuses of `known` in place.
    // Answers the keys.
    function mergeColumns(known, ids, columns) {
        const keys = Object.keys(columns);
        for (const key of keys) {
            const values = columns[key];
            for (let i = 0; i < ids.length; i++) known[ids[i]][key] = values[i];
        }
        return keys;
    }

    // The ids of `torrents` in sorted order (as code units) and their digest:
    // two 32-bit lanes over each id's characters and a line feed after each,
    // which the server computes alike over the bytes of its ids (the same
    // for ids in ASCII, which torrent ids are).
    function heldSet(torrents) {
        const ids = Object.keys(torrents);
        // A first list came in the ids' order; only torrents added since then
        // (at the end) call for a sort.
        let sorted = true;
        for (let i = 1; i < ids.length && sorted; i++) sorted = ids[i - 1] < ids[i];
        if (!sorted) ids.sort();
        let first = 0x811c9dc5;
        let second = 0x9747b28c;
        for (const id of ids) {
            for (let i = 0; i <= id.length; i++) {
                const c = i < id.length ? id.charCodeAt(i) : 10;
                first = Math.imul(first ^ c, 0x01000193);
                second = Math.imul(second ^ c, 0x5bd1e995);
                second ^= second >>> 15;
            }
        }
        const hex = (n) => (n >>> 0).toString(16).padStart(8, '0');
        return { torrents, ids, digest: hex(first) + hex(second) };
    }

    function leanKeysOf(torrents) {
        for (const id in torrents) return Object.keys(torrents[id]);
        return [];
    }

    function separator(axis, orientation) {
        return Ui.el(`div.ostrel-resizer.ostrel-resizer-${axis}`, {
            attrs: { role: 'separator', 'aria-orientation': orientation },
        });
    }

    // Stands in for a piece whose script is not there yet.
    function placeholder(testid, title) {
        return Ui.el('div.ostrel-placeholder', { attrs: { 'data-testid': testid } }, Ui.el('span', { text: title }));
    }

    Ostrel.App = App;
    Ostrel.DAEMON_EVENTS = DAEMON_EVENTS;

    document.addEventListener('DOMContentLoaded', () => {
        const page = (window.ostrel && window.ostrel.config) || {};
        Ostrel.app = new App(page);
        Ostrel.app.start();
    });
})();
