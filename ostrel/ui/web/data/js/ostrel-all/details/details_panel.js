(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});
    Ostrel.details = Ostrel.details || {};

    // Tab ids in display order with their (untranslated) titles and the class
    // that builds each one; the classes are looked up when the panel is built,
    // since the files defining them load after this one.
    const TABS = [
        ['status', 'Status', 'StatusTab'],
        ['details', 'Details', 'DetailsTab'],
        ['files', 'Files', 'FilesTab'],
        ['peers', 'Peers', 'PeersTab'],
        ['options', 'Options', 'OptionsTab'],
        ['trackers', 'Trackers', 'TrackersTab'],
    ];

    // Below the torrent list: the status of one torrent over several tabs.
    // Only the tab on show asks the server for anything, and only on the app's
    // periodic update, a tab switch or a new torrent.
    class DetailsPanel extends Ui.Emitter {
        constructor(app) {
            super();
            this.app = app;
            this.torrentId = null;
            this.inFlight = new Set();
            this.queued = new Set();
            this.tabs = {};
            for (const [id, , className] of TABS) this.tabs[id] = new Ostrel.details[className](this);

            this.tabWidget = new Ui.Tabs({
                tabs: TABS.map(([id, title]) => ({
                    id,
                    title: _(title),
                    content: this.tabs[id].el,
                    testid: `details-tab-${id}`,
                })),
            });
            this.emptyEl = Ui.el('div.ostrel-details-empty', { text: _('Select a torrent to see its details.') });
            this.el = Ui.el(
                'div.ostrel-details',
                { dataset: { testid: 'details-panel' } },
                this.emptyEl,
                this.tabWidget.el
            );
            this.showEmpty(true);

            this.tabWidget.on('change', () => this.refresh());
            app.on('update', () => this.refresh());
            app.on('selectionchange', (ids) => this.setTorrent(ids && ids.length ? ids[0] : null));
            app.on('disconnected', () => this.setTorrent(null));
            this.watchDaemonEvents();
            Ostrel.extensions?.follow(
                'detailsTab',
                (spec) => this.addPluginTab(spec),
                (spec) => this.removePluginTab(spec)
            );
        }

        // A plugin's tab is refreshed like the others while it is on show:
        // `refresh(torrentId, panel)` fills its `el` (`panel.status` and
        // `panel.call` reach the server), `reset()` clears it for another
        // torrent.
        addPluginTab(spec) {
            const id = 'plugin:' + spec.id;
            if (this.tabs[id]) return;
            const el = spec.el || Ui.el('div');
            this.tabs[id] = {
                el,
                spec,
                refresh: (torrentId) => spec.refresh?.(torrentId, this),
                reset: () => spec.reset?.(),
            };
            this.tabWidget.add({ id, title: spec.title || spec.id, content: el, testid: `details-tab-${spec.id}` });
        }

        removePluginTab(spec) {
            const id = 'plugin:' + spec.id;
            if (this.tabs[id]?.spec !== spec) return;
            delete this.tabs[id];
            // When it was on show, the first tab shows (and refreshes) instead.
            this.tabWidget.remove(id);
        }

        watchDaemonEvents() {
            const events = this.app.daemonEvents;
            if (!events) return;
            const forShown =
                (handler) =>
                (torrentId, ...args) => {
                    if (torrentId === this.torrentId) handler(...args);
                };
            const handlers = {
                TorrentRemovedEvent: forShown(() => this.setTorrent(null)),
                TorrentFileRenamedEvent: forShown(() => this.tabs.files.invalidate()),
                TorrentFolderRenamedEvent: forShown(() => this.tabs.files.invalidate()),
            };
            for (const [name, handler] of Object.entries(handlers)) {
                events.on(name, handler);
                if (this.app.listenTo) this.app.listenTo(name);
            }
        }

        showEmpty(empty) {
            this.emptyEl.hidden = !empty;
            this.tabWidget.el.hidden = empty;
            this.el.classList.toggle('is-empty', empty);
        }

        setTorrent(id) {
            const next = id || null;
            if (next === this.torrentId) return;
            this.torrentId = next;
            for (const tab of Object.values(this.tabs)) tab.reset();
            this.showEmpty(!next);
            this.refresh();
        }

        activate(tabId) {
            this.tabWidget.activate(tabId);
        }

        // The shown tab fetches its values. While a request for the same tab
        // and torrent is out, further refreshes collapse into one that starts
        // when it is answered: slow answers cannot pile up behind the periodic
        // updates, and a refresh asked for after a change is never lost.
        async refresh() {
            const id = this.torrentId;
            const tabId = this.tabWidget.active;
            const tab = this.tabs[tabId];
            if (!id || !tab) return;
            const key = `${tabId}:${id}`;
            if (this.inFlight.has(key)) {
                this.queued.add(key);
                return;
            }
            this.inFlight.add(key);
            try {
                await tab.refresh(id);
            } catch (err) {
                if (id === this.torrentId) tab.failed?.(err);
            } finally {
                this.inFlight.delete(key);
            }
            if (this.queued.delete(key)) this.refresh();
        }

        isShown(id) {
            return id === this.torrentId;
        }

        status(id, keys) {
            return this.app.client.call('web.get_torrent_status', id, keys);
        }

        call(method, ...params) {
            return this.app.client.call(method, ...params);
        }
    }

    Ostrel.DetailsPanel = DetailsPanel;
})();
