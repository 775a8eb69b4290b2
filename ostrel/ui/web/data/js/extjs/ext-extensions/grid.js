/*
 * Ostrel web interface: the virtualised grid (torrent list, peers, trackers):
 * its rows of data, their filter, sort and view, and the elements it is made
 * of. Its columns (grid_columns.js), the drawing of its rows (grid_rows.js)
 * and its selection (grid_selection.js) are parts of their own.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    // Sort keys are computed once per sort: numbers stay numbers (NaN sorts
    // first), text compares case-insensitively, nothing else matters.
    function sortKey(value) {
        if (value === null || value === undefined) return '';
        if (typeof value === 'number') return Number.isNaN(value) ? -Infinity : value;
        if (typeof value === 'boolean') return value ? 1 : 0;
        if (Array.isArray(value)) return sortKey(value[0]);
        return String(value).toLowerCase();
    }

    function merge(row, changes, keys) {
        if (!keys) return Object.assign(row, changes);
        for (let i = 0; i < keys.length; i++) row[keys[i]] = changes[keys[i]];
        return row;
    }

    function compareKeys(a, b) {
        if (typeof a !== typeof b) return typeof a === 'number' ? -1 : 1;
        return a < b ? -1 : a > b ? 1 : 0;
    }

    // A virtualised grid. Invariants: `view` holds the ids shown, in display
    // order, and `viewIndex` maps each of them to its position; DOM rows live
    // in a pool and the row at view position i always sits in slot
    // i % pool.length, so scrolling only rebinds rows that left the screen.
    class Grid extends Ui.Widget {
        constructor(opts) {
            super(Ui.defaults({ idProperty: 'id', multiSelect: true, rowHeight: 24, overscan: 6 }, opts));
            const o = this.opts;
            this.rowHeight = o.rowHeight;
            this.idProperty = o.idProperty;
            // Options left undefined by the caller keep their defaults.
            this.columns = (o.columns || []).map((c, index) => {
                const col = Ui.defaults(
                    { width: 100, sortable: true, hidden: false, align: 'left', hideable: true },
                    c
                );
                col.index = index;
                return col;
            });
            this.colById = new Map(this.columns.map((c) => [c.id, c]));
            this.order = this.columns.map((c) => c.id);
            this.sort = null;
            // Set while the rows keep their order under a new sort whose
            // values are on their way (holdOrder, releaseOrder).
            this.orderHeld = false;
            // Set while the rows placed anew wait for their values before
            // they are drawn (holdDrawing, releaseDrawing).
            this.drawingHeld = false;
            this.rows = [];
            this.byId = new Map();
            this.rank = new Map();
            this.view = [];
            this.viewIndex = new Map();
            this.selected = new Set();
            this.anchor = null;
            this.lead = null;
            this.filterFn = null;
            this.pool = [];
            this.domById = new Map();
            this.viewportHeight = 0;
            this.scrollTop = 0;
            this.restoreState();
            this.build();
            this.rebuildColumns();
        }

        build() {
            this.headerRow = Ui.el('div.ui-grid-header-row', { attrs: { role: 'row', 'aria-rowindex': '1' } });
            this.header = Ui.el(
                'div.ui-grid-header',
                {
                    attrs: { role: 'rowgroup' },
                    on: { contextmenu: (e) => this.onHeaderMenu(e), keydown: (e) => this.onHeaderKey(e) },
                },
                this.headerRow
            );
            this.rowsBox = Ui.el('div.ui-grid-rows', { attrs: { role: 'rowgroup' } });
            this.spacer = Ui.el('div.ui-grid-spacer', this.rowsBox);
            this.emptyEl = Ui.el('div.ui-grid-empty', { hidden: true, text: this.opts.emptyText || '' });
            // The grid itself takes the focus; its scroller must not be a
            // second Tab stop.
            this.body = Ui.el(
                'div.ui-grid-body',
                {
                    tabIndex: -1,
                    on: {
                        scroll: () => this.onScroll(),
                        mousedown: (e) => this.onMouseDown(e),
                        contextmenu: (e) => this.onContextMenu(e),
                        dblclick: (e) => this.onDblClick(e),
                    },
                },
                this.spacer,
                this.emptyEl
            );
            this.el = Ui.el(
                'div.ui-grid',
                {
                    tabIndex: 0,
                    attrs: { role: 'grid', 'aria-multiselectable': this.opts.multiSelect ? 'true' : 'false' },
                    on: { keydown: (e) => this.onKey(e) },
                },
                this.header,
                this.body
            );
            this.el.style.setProperty('--ui-grid-row-height', `${this.rowHeight}px`);
            this.applyCommon(this.opts);
            this.slotOf = new WeakMap();
            // Per visible column: the font and horizontal padding of its cells, learnt from the first one in the page.
            this.cellFonts = [];
            if (window.ResizeObserver) {
                this.resizeObserver = new ResizeObserver((entries) => {
                    const height = entries[entries.length - 1].contentRect.height;
                    if (height === this.viewportHeight) return;
                    this.viewportHeight = height;
                    this.renderRows(false);
                });
                this.resizeObserver.observe(this.body);
            }
        }

        rowId(row) {
            return row[this.idProperty];
        }

        setData(rows) {
            this.rows = Array.from(rows || []);
            this.indexRows();
            this.refreshView();
        }

        // byId and the data-order rank (the tie-break of every sort) follow
        // `rows`; call after any change to its membership or order.
        indexRows() {
            this.byId = new Map();
            this.rank = new Map();
            this.rows.forEach((row, i) => {
                const id = this.rowId(row);
                this.byId.set(id, row);
                this.rank.set(id, i);
            });
        }

        addRows(rows) {
            for (const row of rows) {
                const id = this.rowId(row);
                if (this.byId.has(id)) Object.assign(this.byId.get(id), row);
                else this.rows.push(row);
            }
            this.indexRows();
            this.refreshView();
        }

        // Changed fields are merged into the stored rows. A change of the
        // rows shown (a new row, a filter result) rebuilds the view; a changed
        // sort key re-sorts the current view, which is nearly in order, so the
        // sort runs in about linear time; anything else only redraws the
        // visible cells whose values changed, in the changed rows alone.
        // `keys`: merge only these fields of each change (the only ones that
        // can differ), not every field it has. `release`: the changes bring
        // the values of an order held by holdOrder, which is then released:
        // the rows are sorted and drawn once, in their new order, without
        // first redrawing the changed ones in their old places.
        updateRows(rowsById, keys = null, { release = false } = {}) {
            const entries = rowsById instanceof Map ? rowsById.entries() : Object.entries(rowsById || {});
            const sortCol = this.sort ? this.colById.get(this.sort.id) : null;
            let added = false;
            let membership = false;
            let order = false;
            const changed = [];
            for (const [key, changes] of entries) {
                const id = this.byId.has(key) ? key : this.lookupId(key, changes);
                const row = this.byId.get(id);
                if (!row) {
                    this.rows.push(Object.assign({ [this.idProperty]: key }, changes));
                    added = true;
                    continue;
                }
                changed.push(id);
                if (membership) {
                    merge(row, changes, keys);
                    continue;
                }
                const orderKnown = !sortCol || order || this.orderHeld;
                const keyBefore = orderKnown ? null : sortKey(this.cellValue(sortCol, row));
                const passBefore = this.filterFn ? !!this.filterFn(row) : true;
                merge(row, changes, keys);
                if (this.filterFn && passBefore !== !!this.filterFn(row)) membership = true;
                else if (!orderKnown && compareKeys(keyBefore, sortKey(this.cellValue(sortCol, row))) !== 0)
                    order = true;
            }
            if (added) this.indexRows();
            if (added || membership || (release && this.orderHeld)) this.refreshView();
            else if (order) this.resortView();
            else this.renderChanged(changed);
        }

        // Object keys are strings; rows may use numeric ids.
        lookupId(key, changes) {
            if (changes && changes[this.idProperty] !== undefined) return changes[this.idProperty];
            const asNumber = Number(key);
            return this.byId.has(asNumber) ? asNumber : key;
        }

        removeRows(ids) {
            const gone = new Set(ids);
            if (!gone.size) return;
            this.rows = this.rows.filter((row) => !gone.has(this.rowId(row)));
            this.indexRows();
            this.refreshView();
        }

        getRow(id) {
            return this.byId.get(id);
        }

        getCount() {
            return this.view.length;
        }

        getDisplayIds() {
            return this.view.slice();
        }

        setFilter(fn) {
            this.filterFn = fn || null;
            this.refreshView();
        }

        sortBy(columnId, dir) {
            if (columnId === null || columnId === undefined) this.sort = null;
            else if (this.colById.has(columnId)) this.sort = { id: columnId, dir: dir === 'DESC' ? 'DESC' : 'ASC' };
            else return;
            this.paintSortState();
            this.saveState();
            // Told before the rows are reordered: a listener that asks a
            // server for the new order's values has its request on the way
            // while the rows it holds are sorted here, or holds the rows in
            // their places until those values come.
            this.emit('sortchange', this.getSortState());
            if (!this.orderHeld) this.refreshView();
        }

        // The rows keep their order, whatever sortBy is called, until
        // releaseOrder: sorting by values that are not here yet would only
        // show the data order for a moment. Changed rows are redrawn in
        // place meanwhile.
        holdOrder() {
            this.orderHeld = true;
        }

        // Sorts the rows held by holdOrder by the values they have now,
        // starting from the data order: rows of equal values are in their
        // final order there already, so many ties cost little to sort.
        releaseOrder() {
            if (this.orderHeld) this.refreshView();
        }

        // The rows placed from now on are drawn at releaseDrawing, when the
        // values they lack have come: drawing them before would cost a frame
        // of their own that shows blank cells. A scroll draws them at once.
        holdDrawing() {
            this.drawingHeld = true;
        }

        releaseDrawing() {
            if (!this.drawingHeld) return;
            this.drawingHeld = false;
            this.renderRows(false);
        }

        getSortState() {
            return this.sort ? { id: this.sort.id, dir: this.sort.dir } : null;
        }

        cellValue(col, row) {
            return col.value ? col.value(row) : row[col.id];
        }

        computeView() {
            const rows = this.filterFn ? this.rows.filter((row) => this.filterFn(row)) : this.rows;
            const ids = new Array(rows.length);
            for (let i = 0; i < rows.length; i++) ids[i] = this.rowId(rows[i]);
            return this.sortIds(ids, rows);
        }

        // Sorts ids by the current sort column. Keys are computed once; ties
        // keep the data order in both directions, whatever order the ids
        // come in. `rows`: the rows of `ids`, given when both are in the data
        // order, where a row's place is its rank already.
        sortIds(ids, rows = null) {
            const col = this.sort ? this.colById.get(this.sort.id) : null;
            if (!col) return ids;
            const n = ids.length;
            const keys = new Array(n);
            const ranks = new Float64Array(n);
            let numeric = true;
            for (let i = 0; i < n; i++) {
                const key = sortKey(this.cellValue(col, rows ? rows[i] : this.byId.get(ids[i])));
                keys[i] = key;
                ranks[i] = rows ? i : (this.rank.get(ids[i]) ?? i);
                if (typeof key !== 'number') numeric = false;
            }
            const positions = Array.from({ length: n }, (_, i) => i);
            const dir = this.sort.dir === 'DESC' ? -1 : 1;
            if (numeric) positions.sort((a, b) => dir * (keys[a] - keys[b]) || ranks[a] - ranks[b]);
            else positions.sort((a, b) => dir * compareKeys(keys[a], keys[b]) || ranks[a] - ranks[b]);
            return positions.map((i) => ids[i]);
        }

        // The first `count` of `ids` (every row, no filter) in the order the
        // current sort gives them, told from `rowAt(i)`, a row holding the
        // sort column's keys of ids[i], before the rows themselves hold
        // those values: a listener can ask for the rows a sort brings into
        // view while the rows are merged and sorted. Ties keep the data
        // order, as in sortIds. Null without a sort column.
        leadingIds(ids, rowAt, count) {
            const col = this.sort ? this.colById.get(this.sort.id) : null;
            if (!col) return null;
            const dir = this.sort.dir === 'DESC' ? -1 : 1;
            // The best so far, in order: most rows fail the test against the
            // last of them and cost one comparison.
            const keys = [];
            const ranks = [];
            const best = [];
            const before = (key, rank, at) => (dir * compareKeys(key, keys[at]) || rank - ranks[at]) < 0;
            for (let i = 0; i < ids.length && count > 0; i++) {
                const key = sortKey(this.cellValue(col, rowAt(i)));
                const rank = this.rank.get(ids[i]) ?? Infinity;
                if (best.length === count && !before(key, rank, count - 1)) continue;
                let low = 0;
                let high = best.length;
                while (low < high) {
                    const mid = (low + high) >> 1;
                    if (before(key, rank, mid)) high = mid;
                    else low = mid + 1;
                }
                keys.splice(low, 0, key);
                ranks.splice(low, 0, rank);
                best.splice(low, 0, ids[i]);
                if (best.length > count) {
                    keys.pop();
                    ranks.pop();
                    best.pop();
                }
            }
            return best;
        }

        // Only the order changed: the current view is the best start.
        resortView() {
            this.applyView(this.sortIds(this.view));
        }

        // Sorts, so it ends a hold of the order.
        refreshView() {
            this.orderHeld = false;
            this.applyView(this.computeView());
        }

        applyView(view) {
            this.view = view;
            this.viewIndex = new Map();
            for (let i = 0; i < view.length; i++) this.viewIndex.set(view[i], i);
            this.spacer.style.height = `${this.view.length * this.rowHeight}px`;
            // The browser clamps the offset only at the next layout; clamp the
            // cached one now so the shorter view renders at once.
            this.scrollTop = Math.min(this.scrollTop, Math.max(0, this.view.length * this.rowHeight - this.height()));
            this.el.setAttribute('aria-rowcount', String(this.view.length + 1));
            this.emptyEl.hidden = this.view.length > 0 || !this.opts.emptyText;
            this.pruneSelection();
            // Told before the rows are drawn: a listener that asks a server
            // for the values of the rows now in view has its request on the
            // way while they are drawn.
            this.emit('viewchange');
            if (!this.drawingHeld) this.renderRows(false);
        }

        focus() {
            this.el.focus({ preventScroll: true });
        }

        destroy() {
            this.resizeObserver?.disconnect();
            this.columnMenu?.destroy();
            super.destroy();
        }
    }
    Ui.Grid = Grid;
})();
