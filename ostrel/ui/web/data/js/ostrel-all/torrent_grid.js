(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const DEFAULT_VISIBLE = new Set([
        'queue',
        'name',
        'size',
        'progress_state',
        'seeds',
        'peers',
        'download_speed',
        'upload_speed',
        'eta',
        'ratio',
        'avail',
        'time_added',
        'tracker',
    ]);

    // Beyond this many new rows in one update the grid is refilled instead of extended.
    const BULK_ADD = 200;

    // Columns whose usual content is wider than the shared table's default width.
    const MIN_WIDTHS = {
        download_speed: 100,
        upload_speed: 100,
        time_added: 160,
        completed_time: 160,
        last_seen_complete: 160,
    };

    // The context menu reads these for every selected torrent, whatever the user shows.
    const MENU_KEYS = ['name', 'state', 'auto_managed', 'download_location'];

    // What every row needs whether in view or not: the search box matches the name, the name
    // cell's icon shows the state.
    const ROW_KEYS = ['name', 'state'];

    // Columns whose values change only through what the page hears of or does itself (an add, a
    // move, an owner set): rows ordered by them, or in the order they came, keep that order without
    // timed refreshes of the whole set. A magnet's name can change when its metadata comes: in view
    // the narrowed update re-sorts its row; out of view it keeps its place until the next whole
    // refresh. Sizes, pieces and trackers come with the metadata too, so they are not steady.
    const STEADY_ORDER = new Set(['name', 'time_added', 'download_location', 'owner']);

    // Rows beyond each edge of the view whose values are kept fresh too, so a short scroll
    // shows current values at once.
    const VIEW_MARGIN = 20;

    // Rows in view at most this far down the order are told from a first sort's answer before the
    // rows are sorted.
    const AHEAD_ROWS = 500;

    // A host whose icon request failed is not asked again: re-rendering a row would otherwise
    // send the same doomed request on every update and every scroll.
    const failedIconHosts = new Set();

    const stateText = (state) => (Ostrel.format && Ostrel.format.state ? Ostrel.format.state(state) : _(state || ''));

    function stateIcon(state) {
        if (Ostrel.icons && Ostrel.icons.stateIcon) return Ostrel.icons.stateIcon(state);
        return Ui.el('span.ostrel-state-icon', { attrs: { 'aria-hidden': 'true' } });
    }

    // An address or a loopback name is no web site with a favicon: asking for its icon would only
    // earn a 404 (and a console error) per page load.
    const NO_SITE = new RegExp('^(localhost|[0-9.]+|.*:.*)$', 'i');

    function trackerIcon(host) {
        if (!host || failedIconHosts.has(host) || NO_SITE.test(host)) return Ui.el('span.ostrel-tracker-icon');
        const url = Ostrel.trackerIconUrl ? Ostrel.trackerIconUrl(host) : 'tracker/' + encodeURIComponent(host);
        const img = Ui.el('img.ostrel-tracker-icon', { attrs: { alt: '', src: url, loading: 'lazy' } });
        img.addEventListener('error', () => {
            failedIconHosts.add(host);
            img.style.visibility = 'hidden';
        });
        return img;
    }

    const isNum = (v) => typeof v === 'number' && !Number.isNaN(v);
    const size = (v) => (isNum(v) ? Ui.fmt.size(v) : '');
    const speed = (v) => (isNum(v) && v > 0 ? Ui.fmt.speed(v) : '');
    const duration = (v) => (isNum(v) && v > 0 ? Ui.fmt.time(v) : '');
    const date = (v) => (isNum(v) && v > 0 ? Ui.fmt.date(v) : '');
    const dateOrNever = (v) => (!isNum(v) ? '' : v > 0 ? Ui.fmt.date(v) : _('Never'));
    const ratio = (v) => (!isNum(v) ? '' : v < 0 ? '∞' : Ui.fmt.ratio(v));
    const text = (v) => (v === undefined || v === null ? '' : String(v));
    const limit = (v) => (!isNum(v) ? '' : v < 0 ? '∞' : String(v));
    const speedLimit = (v) => (!isNum(v) ? '' : v < 0 ? '∞' : Ui.fmt.speed(v * 1024));
    const check = (v) => (v ? Ui.el('span.ostrel-check', { text: '✓', attrs: { 'aria-label': _('Yes') } }) : '');
    // Values that mean "not known" or "not in the queue" sort after every real value when ascending.
    const lastIfNegative = (v) => (isNum(v) && v >= 0 ? v : Number.POSITIVE_INFINITY);
    const lastIfNotPositive = (v) => (isNum(v) && v > 0 ? v : Number.POSITIVE_INFINITY);

    function progressCell(value, row) {
        const progress = isNum(row.progress) ? row.progress : 0;
        let label = stateText(row.state);
        if (row.state !== 'Error' && row.state !== 'Seeding' && progress < 100) {
            label += ' ' + Math.floor(progress) + '%';
        }
        const bar = Ui.progressBar(progress / 100, label);
        bar.classList.add('ostrel-progress', 'is-' + String(row.state || '').toLowerCase());
        return bar;
    }

    // How each column of the shared table sorts and draws; a column missing here shows its raw value.
    const CELLS = {
        queue: {
            value: (r) => lastIfNegative(r.queue),
            render: (v, r) => (isNum(r.queue) && r.queue >= 0 ? String(r.queue + 1) : ''),
        },
        name: {
            value: (r) => String(r.name || '').toLowerCase(),
            render: (v, r) =>
                Ui.el(
                    'span.ostrel-name-cell',
                    null,
                    stateIcon(r.state),
                    Ui.el('span.ostrel-name-text', { text: text(r.name) })
                ),
        },
        progress_state: { value: (r) => (isNum(r.progress) ? r.progress : -1), render: progressCell },
        state: { value: (r) => stateText(r.state), render: (v, r) => stateText(r.state) },
        progress: {
            value: (r) => r.progress,
            render: (v, r) => (isNum(r.progress) ? Ui.fmt.percent(r.progress) : ''),
        },
        size: { value: (r) => r.total_wanted, render: (v, r) => size(r.total_wanted) },
        downloaded: { value: (r) => r.all_time_download, render: (v, r) => size(r.all_time_download) },
        uploaded: { value: (r) => r.total_uploaded, render: (v, r) => size(r.total_uploaded) },
        remaining: { value: (r) => r.total_remaining, render: (v, r) => size(r.total_remaining) },
        ratio: {
            value: (r) => (isNum(r.ratio) && r.ratio < 0 ? Number.POSITIVE_INFINITY : r.ratio),
            render: (v, r) => ratio(r.ratio),
        },
        download_speed: { value: (r) => r.download_payload_rate, render: (v, r) => speed(r.download_payload_rate) },
        upload_speed: { value: (r) => r.upload_payload_rate, render: (v, r) => speed(r.upload_payload_rate) },
        max_download_speed: {
            value: (r) => lastIfNegative(r.max_download_speed),
            render: (v, r) => speedLimit(r.max_download_speed),
        },
        max_upload_speed: {
            value: (r) => lastIfNegative(r.max_upload_speed),
            render: (v, r) => speedLimit(r.max_upload_speed),
        },
        max_connections: {
            value: (r) => lastIfNegative(r.max_connections),
            render: (v, r) => limit(r.max_connections),
        },
        max_upload_slots: {
            value: (r) => lastIfNegative(r.max_upload_slots),
            render: (v, r) => limit(r.max_upload_slots),
        },
        peers: {
            value: (r) => (isNum(r.num_peers) ? r.num_peers * 1e6 + Math.max(r.total_peers || 0, 0) : -1),
            render: (v, r) => peers(r.num_peers, r.total_peers),
        },
        seeds: {
            value: (r) => (isNum(r.num_seeds) ? r.num_seeds * 1e6 + Math.max(r.total_seeds || 0, 0) : -1),
            render: (v, r) => peers(r.num_seeds, r.total_seeds),
        },
        avail: { value: (r) => r.distributed_copies, render: (v, r) => ratio(r.distributed_copies) },
        seeds_peers_ratio: {
            value: (r) =>
                isNum(r.seeds_peers_ratio) && r.seeds_peers_ratio < 0 ? Number.POSITIVE_INFINITY : r.seeds_peers_ratio,
            render: (v, r) => ratio(r.seeds_peers_ratio),
        },
        time_added: { value: (r) => r.time_added, render: (v, r) => date(r.time_added) },
        tracker: {
            value: (r) => String(r.tracker_host || '').toLowerCase(),
            render: (v, r) => trackerCell(r.tracker_host),
        },
        download_location: { value: (r) => r.download_location, render: (v, r) => text(r.download_location) },
        seeding_time: { value: (r) => r.seeding_time, render: (v, r) => duration(r.seeding_time) },
        active_time: { value: (r) => r.active_time, render: (v, r) => duration(r.active_time) },
        time_since_transfer: {
            value: (r) => lastIfNegative(r.time_since_transfer),
            render: (v, r) => duration(r.time_since_transfer),
        },
        finished_time: { value: (r) => r.finished_time, render: (v, r) => duration(r.finished_time) },
        last_seen_complete: {
            value: (r) => r.last_seen_complete,
            render: (v, r) => dateOrNever(r.last_seen_complete),
        },
        completed_time: { value: (r) => r.completed_time, render: (v, r) => date(r.completed_time) },
        eta: { value: (r) => lastIfNotPositive(r.eta), render: (v, r) => (r.eta < 0 ? '∞' : duration(r.eta)) },
        stop_ratio: {
            value: (r) => r.stop_ratio,
            render: (v, r) => (isNum(r.stop_ratio) ? Ui.fmt.ratio(r.stop_ratio) : ''),
        },
        move_completed_path: { value: (r) => r.move_completed_path, render: (v, r) => text(r.move_completed_path) },
        move_on_completed_path: {
            value: (r) => r.move_on_completed_path,
            render: (v, r) => text(r.move_on_completed_path),
        },
        owner: { value: (r) => r.owner, render: (v, r) => text(r.owner) },
        pieces: {
            value: (r) => r.num_pieces,
            render: (v, r) =>
                isNum(r.num_pieces) && r.num_pieces > 0 ? r.num_pieces + ' (' + size(r.piece_length) + ')' : '',
        },
        seed_rank: { value: (r) => r.seed_rank, render: (v, r) => text(r.seed_rank) },
    };
    for (const id of [
        'shared',
        'prioritize_first_last',
        'sequential_download',
        'is_auto_managed',
        'auto_managed',
        'stop_at_ratio',
        'remove_at_ratio',
        'move_completed',
        'move_on_completed',
        'super_seeding',
    ]) {
        CELLS[id] = { value: (r) => (r[id] ? 1 : 0), render: (v, r) => check(r[id]) };
    }

    function peers(num, total) {
        if (!isNum(num)) return '';
        if (Ostrel.format && Ostrel.format.peers) return Ostrel.format.peers(num, total);
        return isNum(total) && total > -1 ? num + ' (' + total + ')' : String(num);
    }

    function trackerCell(host) {
        if (!host) return '';
        return Ui.el('span.ostrel-tracker-cell', null, trackerIcon(host), Ui.el('span', { text: host }));
    }

    function sameValue(a, b) {
        if (a === b) return true;
        if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
        return JSON.stringify(a) === JSON.stringify(b);
    }

    // `keys` of `status` into `row` (every key of it without a list): a lean answer can have
    // changed only its keys, and copying every other key the page holds for the row again would
    // cost as much as the rest of the update.
    function assignKeys(row, status, keys) {
        if (!keys) return Object.assign(row, status);
        for (let i = 0; i < keys.length; i++) row[keys[i]] = status[keys[i]];
        return row;
    }

    function sameStatus(status, row, keys) {
        for (let i = 0; i < keys.length; i++) {
            const key = keys[i];
            const value = status[key];
            if (value !== row[key] && !sameValue(value, row[key])) return false;
        }
        return true;
    }

    // With many torrents the comparison of every status dominates an update. A comparer written
    // out for one key list reads each key by name, which the engine does far faster than by a
    // variable key. Only plain identifiers are written out; any other key list uses the loop.
    const IDENTIFIER = new RegExp('^[A-Za-z_][A-Za-z0-9_]*$');
    const comparers = new Map();

    function comparerFor(keys) {
        const signature = keys.join(',');
        let compare = comparers.get(signature);
        if (compare) return compare;
        compare = (status, row) => sameStatus(status, row, keys);
        if (keys.length && keys.every((key) => IDENTIFIER.test(key))) {
            try {
                const fast = new Function(
                    's',
                    'r',
                    'return ' + keys.map((key) => 's.' + key + ' === r.' + key).join(' && ') + ';'
                );
                compare = (status, row) => fast(status, row) || sameStatus(status, row, keys);
            } catch (error) {
                // A content security policy without eval keeps the loop.
            }
        }
        comparers.set(signature, compare);
        return compare;
    }

    class TorrentGrid extends Ui.Emitter {
        constructor(app) {
            super();
            this.app = app;
            this.rows = new Map();
            this.filterText = '';
            this.columnKeys = new Map((Ostrel.columns || []).map((c) => [c.id, c.keys || [c.id]]));
            this.grid = new Ui.Grid({
                columns: (Ostrel.columns || []).map((c) => this._column(c)),
                idProperty: 'id',
                stateKey: 'torrentGrid',
                multiSelect: true,
                emptyText: _('No torrents'),
            });
            this.el = this.grid.el;
            this.el.classList.add('ostrel-torrent-grid');
            this.el.dataset.testid = 'torrent-grid';
            this.menu = Ostrel.TorrentMenu ? new Ostrel.TorrentMenu(app) : null;

            this.grid.on('selectionchange', (ids) => this.emit('selectionchange', ids));
            this.grid.on('rowcontextmenu', (id, event) => {
                if (event && event.preventDefault) event.preventDefault();
                this._showMenuAt(event.clientX, event.clientY, { focusFirst: Boolean(event?.keyboard) });
            });
            this.grid.on('keydown', (event) => this._onKey(event));
            // A newly shown column needs status keys the last update did not ask for.
            this.grid.on('columnschange', () => app.refresh && app.refresh());
            // Another order needs the new sort keys of every row, not only of those in view. Until
            // they come the rows stay where they are: the next update with every row sorts them.
            this.grid.on('sortchange', () => {
                if (app.refreshWhole && app.refreshWhole()) this.grid.holdOrder();
            });
            // Rows placed anew (another order, other rows): those now in view may lack their values.
            this.grid.on('viewchange', () => app.viewPlaced && app.viewPlaced());
            // A large session only knows the values of rows that were in view lately.
            this._viewChanged = Ui.debounce(() => app.refreshView && app.refreshView(), 100);
            if (this.grid.body) this.grid.body.addEventListener('scroll', this._viewChanged, { passive: true });
            Ostrel.extensions?.follow(
                'torrentColumn',
                (spec) => this.addPluginColumn(spec),
                (spec) => this.removePluginColumn(spec)
            );
        }

        // A plugin's column reads its own status keys (which the updates then
        // ask for while it is shown); it is shown when added.
        addPluginColumn(spec) {
            const keys = spec.keys && spec.keys.length ? spec.keys.slice() : [spec.id];
            const render = spec.renderer || ((v) => text(v));
            const added = this.grid.addColumn({
                id: spec.id,
                header: spec.header || spec.id,
                width: spec.width || 100,
                align: spec.align || 'left',
                hidden: Boolean(spec.hidden),
                sortable: true,
                keys,
                cls: 'ostrel-col-plugin',
                value: spec.value || ((row) => row[keys[0]]),
                renderer: (v, row) => render(v, row),
            });
            if (added) this.columnKeys.set(spec.id, keys);
        }

        removePluginColumn(spec) {
            if (this.grid.removeColumn(spec.id)) this.columnKeys.delete(spec.id);
        }

        _column(c) {
            const cell = CELLS[c.id];
            const column = {
                id: c.id,
                header: c.id === 'queue' ? c.title : _(c.title),
                width: Math.max(c.width || 100, MIN_WIDTHS[c.id] || 0),
                align: c.align,
                hidden: !DEFAULT_VISIBLE.has(c.id),
                sortable: true,
                // The grid redraws a cell when its value or one of these row fields changed.
                keys: c.keys || [c.id],
                cls: 'ostrel-col-' + c.id,
            };
            if (cell) {
                column.value = cell.value;
                column.renderer = cell.render;
            } else if (c.renderer) {
                column.renderer = (v, row) => c.renderer(v, row);
                column.value = (row) => row[c.keys ? c.keys[0] : c.id];
            } else {
                column.value = (row) => row[c.keys ? c.keys[0] : c.id];
                column.renderer = (v) => text(v);
            }
            return column;
        }

        // Status keys of the shown columns, of the sort column (shown or not) and what the context
        // menu needs, without repetitions.
        neededKeys() {
            const keys = new Set(MENU_KEYS);
            for (const id of this.grid.getVisibleColumns()) {
                for (const key of this.columnKeys.get(id) || []) keys.add(key);
            }
            for (const key of this.sortKeys()) keys.add(key);
            return Array.from(keys);
        }

        sortKeys() {
            const sort = this.grid.getSortState();
            return sort ? this.columnKeys.get(sort.id) || [] : [];
        }

        // Status keys of every row, for a refresh of the whole row set that leaves the rest out. A
        // timed refresh of rows the page knows already needs only their order's values.
        orderKeys({ timed = false } = {}) {
            const sortKeys = this.sortKeys();
            if (timed && sortKeys.length) return sortKeys.slice();
            return Array.from(new Set([...ROW_KEYS, ...sortKeys]));
        }

        orderDrifts() {
            const sort = this.grid.getSortState();
            return sort !== null && !STEADY_ORDER.has(sort.id);
        }

        // The places of the rows in view, with a margin: [first, last).
        viewWindow() {
            const g = this.grid;
            const rh = g.rowHeight || 24;
            const top = g.scrollTop || 0;
            const first = Math.max(0, Math.floor(top / rh) - VIEW_MARGIN);
            const last = Math.min((g.view || []).length, Math.ceil((top + (g.height() || 0)) / rh) + VIEW_MARGIN);
            return { first, last };
        }

        // Ids of the rows in view (with a margin) and of the selected rows, in no set order; `order`:
        // the rows' order, the grid's own by default.
        viewIds(order = this.grid.view || []) {
            const { first, last } = this.viewWindow();
            const ids = new Set(order.slice(first, last));
            for (const id of this.getSelection()) ids.add(id);
            return Array.from(ids);
        }

        // viewIds as it will be once every row holds the values of `columns` (status key -> every
        // torrent's value, in the order of `ids`) and is sorted by them, told before they are
        // merged. Null when that cannot be told: a search filters the rows, the sort reads a key the
        // columns lack, or the rows in view lie deep in the order (finding them would cost about as
        // much as the sort).
        viewIdsSortedBy(ids, columns) {
            const keys = this.sortKeys();
            if (this.grid.filterFn || !keys.length || !keys.every((key) => Array.isArray(columns[key]))) return null;
            const { last } = this.viewWindow();
            if (last > AHEAD_ROWS) return null;
            const row = {};
            const rowAt = (i) => {
                for (let k = 0; k < keys.length; k++) row[keys[k]] = columns[keys[k]][i];
                return row;
            };
            const leading = this.grid.leadingIds(ids, rowAt, last);
            return leading && this.viewIds(leading);
        }

        holdDrawing(held) {
            if (held) this.grid.holdDrawing();
            else this.grid.releaseDrawing();
        }

        // `torrents` holds some rows with new values; rows missing from it are left as they are and
        // ids the grid does not hold are ignored (the row set changes only through update).
        patch(torrents) {
            const changed = new Map();
            const same = comparerFor(this.neededKeys());
            for (const id in torrents) {
                const old = this.rows.get(id);
                if (!old) continue;
                const status = torrents[id];
                if (!same(status, old)) changed.set(id, status);
            }
            if (changed.size) this.grid.updateRows(changed);
        }

        // Every row's values of the order, `columns` (status key -> every torrent's value, in the
        // order of `ids`, the ids of the rows held), go into the rows as they are: the rows are
        // sorted and drawn anew whatever changed, so finding the changed ones first would only cost.
        placeColumns(ids, columns) {
            const rows = this.rows;
            for (const key of Object.keys(columns)) {
                const values = columns[key];
                for (let i = 0; i < ids.length; i++) {
                    const row = rows.get(ids[i]);
                    if (row) row[key] = values[i];
                }
            }
            this.grid.refreshView();
        }

        // `torrents` is the complete current map id -> status; only the difference to the last one
        // reaches the grid, so an update with a few changed rows stays cheap with many torrents.
        // The rows here are the very objects the grid holds. The grid merges a changed status into
        // its row and compares the two (whether the row moves in the order), which it could not do
        // had the row been changed before: a changed status goes to the grid alone.
        // `keys`: the only keys that can have changed (a lean answer's), every shown one by default.
        update(torrents, keys = null) {
            const rows = this.rows;
            if (!torrents) torrents = {};
            const changed = new Map();
            const added = [];
            let kept = 0;
            // Keys other parts of the page asked for (file lists, trackers) do not change a row.
            const same = comparerFor(keys || this.neededKeys());
            for (const id in torrents) {
                const status = torrents[id];
                const old = rows.get(id);
                if (!old) {
                    added.push(Object.assign({ id }, status));
                    continue;
                }
                kept++;
                if (!same(status, old)) changed.set(id, status);
            }
            const removed = [];
            if (kept < rows.size) {
                for (const id of rows.keys()) if (!(id in torrents)) removed.push(id);
            }
            const first = rows.size === 0;
            for (const id of removed) rows.delete(id);
            for (const row of added) rows.set(row.id, row);
            if (first || added.length > BULK_ADD) {
                // The grid takes the rows here anew, in their new order.
                for (const [id, status] of changed) assignKeys(rows.get(id), status, keys);
                if (added.length || removed.length) this.grid.setData(Array.from(rows.values()));
                this.grid.releaseOrder();
                return;
            }
            if (removed.length) this.grid.removeRows(removed);
            // Every row's values of the order are here: the last change of
            // the rows releases a held order, which sorts and draws them once.
            if (changed.size) this.grid.updateRows(changed, keys, { release: !added.length });
            // The grid keeps these very rows.
            if (added.length) this.grid.addRows(added);
            this.grid.releaseOrder();
        }

        // The page's style changed (another theme): the rows in view are drawn and measured anew.
        restyle() {
            this.grid.refresh();
        }

        getSelection() {
            return this.grid.getSelection();
        }

        select(ids) {
            this.grid.select(ids);
        }

        getRow(id) {
            return this.rows.get(id) || null;
        }

        // The search box debounces typing itself; the grid filters at once.
        setFilterText(value) {
            const normal = String(value || '')
                .trim()
                .toLowerCase();
            if (normal === this.filterText) return;
            this.filterText = normal;
            this._applyFilter();
            this._viewChanged();
        }

        _applyFilter() {
            const needle = this.filterText;
            this.grid.setFilter(
                needle
                    ? (row) =>
                          String(row.name || '')
                              .toLowerCase()
                              .includes(needle)
                    : null
            );
        }

        // The grid itself turns the Menu key and Shift+F10 into a row context menu.
        _onKey(event) {
            const ids = this.getSelection();
            if (event.key === 'Delete' && ids.length && Ostrel.dialogs) {
                event.preventDefault();
                Ostrel.dialogs.remove(this.app, ids);
            }
        }

        // A menu opened from the keyboard starts on its first item, so the
        // arrow keys and Enter work on it at once.
        _showMenuAt(x, y, { focusFirst = false } = {}) {
            const ids = this.getSelection();
            if (!ids.length) return;
            if (!this.menu && Ostrel.TorrentMenu) this.menu = new Ostrel.TorrentMenu(this.app);
            if (!this.menu) return;
            this.menu.showAt(x, y, ids);
            if (focusFirst) this.menu.menu.focusEntry(0);
        }

        destroy() {
            if (this.menu) this.menu.destroy();
            this.grid.destroy();
        }
    }

    // Shared with the sidebar so both draw states and trackers alike.
    TorrentGrid.stateIcon = stateIcon;
    TorrentGrid.trackerIcon = trackerIcon;
    Ostrel.TorrentGrid = TorrentGrid;
})();
