/*
 * Ostrel web interface: the virtualised grid (torrent list, peers, trackers).
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    const MIN_COLUMN_WIDTH = 24;
    // Room kept between a text and its column's edge before the text counts
    // as fitting: the measure and the page's text layout may round apart, and
    // right-aligned cells use tabular digits, which the measure does not know.
    const FIT_SLACK = 3;

    // One canvas measures the texts of every grid on the page.
    let measureCanvas;
    let measureFont = '';
    function measureContext() {
        if (measureCanvas === undefined) measureCanvas = document.createElement('canvas').getContext('2d');
        return measureCanvas;
    }

    // Sort keys are computed once per sort: numbers stay numbers (NaN sorts
    // first), text compares case-insensitively, nothing else matters.
    function sortKey(value) {
        if (value === null || value === undefined) return '';
        if (typeof value === 'number') return Number.isNaN(value) ? -Infinity : value;
        if (typeof value === 'boolean') return value ? 1 : 0;
        if (Array.isArray(value)) return sortKey(value[0]);
        return String(value).toLowerCase();
    }

    function compareKeys(a, b) {
        if (typeof a !== typeof b) return typeof a === 'number' ? -1 : 1;
        return a < b ? -1 : a > b ? 1 : 0;
    }

    function sameSig(a, b) {
        if (!a || !b || a.length !== b.length) return false;
        for (let i = 0; i < a.length; i++) {
            const x = a[i];
            const y = b[i];
            if (x === y) continue;
            if (Array.isArray(x) && Array.isArray(y) && x.length === y.length && x.every((v, k) => v === y[k]))
                continue;
            if (Number.isNaN(x) && Number.isNaN(y)) continue;
            return false;
        }
        return true;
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

        // ------------------------------------------------------------ state

        restoreState() {
            if (!this.opts.stateKey) return;
            const state = Ui.store.get(this.opts.stateKey, null);
            if (!state || typeof state !== 'object') return;
            const known = Array.isArray(state.order) ? state.order.filter((id) => this.colById.has(id)) : [];
            this.order = known.concat(this.order.filter((id) => !known.includes(id)));
            for (const [id, saved] of Object.entries(state.columns || {})) {
                const col = this.colById.get(id);
                if (!col || !saved) continue;
                if (Number.isFinite(saved.width)) col.width = Math.max(MIN_COLUMN_WIDTH, saved.width);
                if (typeof saved.hidden === 'boolean') col.hidden = saved.hidden;
            }
            if (!this.columns.some((c) => !c.hidden) && this.columns.length) this.columns[0].hidden = false;
            const sort = state.sort;
            if (sort && this.colById.has(sort.id) && (sort.dir === 'ASC' || sort.dir === 'DESC')) {
                this.sort = { id: sort.id, dir: sort.dir };
            }
        }

        saveState() {
            if (!this.opts.stateKey) return;
            const columns = {};
            for (const c of this.columns) columns[c.id] = { width: c.width, hidden: !!c.hidden };
            Ui.store.set(this.opts.stateKey, { order: this.order.slice(), columns, sort: this.sort });
        }

        // -------------------------------------------------------------- DOM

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

        visibleColumns() {
            return this.order.map((id) => this.colById.get(id)).filter((c) => !c.hidden);
        }

        getVisibleColumns() {
            return this.visibleColumns().map((c) => c.id);
        }

        getColumns() {
            return this.order.map((id) => this.colById.get(id));
        }

        applyWidths() {
            let total = 0;
            for (const c of this.visibleColumns()) {
                this.el.style.setProperty(`--ui-col-${c.index}`, `${c.width}px`);
                total += c.width;
            }
            this.el.style.setProperty('--ui-grid-width', `${total}px`);
        }

        // Column set, order or visibility changed: header and every DOM row
        // are rebuilt (rare; never on data updates).
        rebuildColumns() {
            this.visCols = this.visibleColumns();
            this.cellFonts = [];
            this.applyWidths();
            Ui.clear(this.headerRow);
            this.headerCells = new Map();
            this.visCols.forEach((col, i) => {
                const cell = this.buildHeaderCell(col, i);
                this.headerCells.set(col.id, cell);
                this.headerRow.appendChild(cell);
            });
            this.headerRow.appendChild(Ui.el('div.ui-grid-hfill'));
            this.paintSortState();
            Ui.clear(this.rowsBox);
            this.pool = [];
            this.domById.clear();
            this.renderRows(true);
        }

        buildHeaderCell(col, i) {
            const cell = Ui.el(
                `div.ui-grid-hcell.ui-align-${col.align}`,
                {
                    tabIndex: i === 0 ? 0 : -1,
                    draggable: true,
                    title: col.tooltip || col.header || '',
                    attrs: { role: 'columnheader', 'aria-colindex': i + 1 },
                    dataset: { col: col.id },
                    style: { width: `var(--ui-col-${col.index})` },
                    on: {
                        click: (e) => this.onHeaderClick(col, e),
                        dragstart: (e) => this.onDragStart(col, e),
                        dragover: (e) => this.onDragOver(e),
                        drop: (e) => this.onDrop(col, e),
                    },
                },
                Ui.el('span.ui-grid-htext', { text: col.header ?? '' }),
                Ui.el('span.ui-grid-sort', { attrs: { 'aria-hidden': 'true' } })
            );
            if (col.sortable) cell.classList.add('ui-sortable');
            if (col.resizable !== false) {
                cell.appendChild(
                    Ui.el('div.ui-grid-resize', {
                        attrs: { 'aria-hidden': 'true' },
                        on: { pointerdown: (e) => this.startResize(col, e), click: (e) => e.stopPropagation() },
                    })
                );
            }
            return cell;
        }

        paintSortState() {
            for (const [id, cell] of this.headerCells) {
                const dir = this.sort?.id === id ? this.sort.dir : null;
                cell.classList.toggle('ui-sort-asc', dir === 'ASC');
                cell.classList.toggle('ui-sort-desc', dir === 'DESC');
                cell.setAttribute('aria-sort', dir === 'ASC' ? 'ascending' : dir === 'DESC' ? 'descending' : 'none');
            }
        }

        // ----------------------------------------------------------- header

        onHeaderClick(col, event) {
            if (event.target.closest('.ui-grid-resize') || !col.sortable) return;
            const dir = this.sort?.id === col.id && this.sort.dir === 'ASC' ? 'DESC' : 'ASC';
            this.sortBy(col.id, dir);
        }

        onHeaderKey(event) {
            const cell = event.target.closest('.ui-grid-hcell');
            event.stopPropagation();
            if (!cell) return;
            const col = this.colById.get(cell.dataset.col);
            const cells = Array.from(this.headerCells.values());
            const at = cells.indexOf(cell);
            const focusCell = (next) => {
                if (!next) return;
                cells.forEach((c) => (c.tabIndex = c === next ? 0 : -1));
                next.focus();
            };
            const keys = {
                ArrowLeft: () => focusCell(cells[at - 1]),
                ArrowRight: () => focusCell(cells[at + 1]),
                Home: () => focusCell(cells[0]),
                End: () => focusCell(cells[cells.length - 1]),
                Enter: () => this.onHeaderClick(col, event),
                ' ': () => this.onHeaderClick(col, event),
                ArrowDown: () => this.focus(),
                ContextMenu: () => this.showColumnMenu(cell),
                F10: () => event.shiftKey && this.showColumnMenu(cell),
            };
            if (keys[event.key]) {
                event.preventDefault();
                keys[event.key]();
            }
        }

        onHeaderMenu(event) {
            event.preventDefault();
            const cell = event.target.closest('.ui-grid-hcell');
            this.showColumnMenu(cell, event);
        }

        showColumnMenu(cell, event) {
            const visible = this.visibleColumns().length;
            const items = this.getColumns()
                .filter((c) => c.hideable !== false)
                .map((c) => ({
                    id: c.id,
                    text: c.menuText ?? c.header ?? c.id,
                    checked: !c.hidden,
                    disabled: !c.hidden && visible <= 1,
                    handler: () => this.setColumnVisible(c.id, c.hidden),
                }));
            this.columnMenu?.destroy();
            this.columnMenu = new Ui.Menu({ items, cls: 'ui-grid-column-menu', testid: 'grid-column-menu' });
            if (event && event.clientX !== undefined) this.columnMenu.showAt(event.clientX, event.clientY);
            else this.columnMenu.showBy(cell || this.header);
            this.columnMenu.focusEntry(0);
        }

        setColumnVisible(id, visible) {
            const col = this.colById.get(id);
            if (!col || col.hidden === !visible) return;
            if (!visible && this.visibleColumns().length <= 1) return;
            col.hidden = !visible;
            this.saveState();
            this.rebuildColumns();
            this.emit('columnschange', this.getVisibleColumns());
        }

        startResize(col, event) {
            if (event.button !== 0) return;
            event.preventDefault();
            event.stopPropagation();
            const handle = event.currentTarget;
            const startX = event.clientX;
            const startWidth = col.width;
            this.resizing = true;
            handle.setPointerCapture(event.pointerId);
            const move = (e) => {
                col.width = Math.max(MIN_COLUMN_WIDTH, Math.round(startWidth + e.clientX - startX));
                this.applyWidths();
                this.refit();
            };
            const end = () => {
                this.resizing = false;
                offMove();
                offUp();
                offCancel();
                this.saveState();
                this.emit('columnresize', col.id, col.width);
            };
            const offMove = Ui.on(handle, 'pointermove', move);
            const offUp = Ui.on(handle, 'pointerup', end);
            const offCancel = Ui.on(handle, 'pointercancel', end);
        }

        setColumnWidth(id, width) {
            const col = this.colById.get(id);
            if (!col) return;
            col.width = Math.max(MIN_COLUMN_WIDTH, Math.round(width));
            this.applyWidths();
            this.refit();
            this.saveState();
        }

        onDragStart(col, event) {
            if (this.resizing) {
                event.preventDefault();
                return;
            }
            this.draggedColumn = col.id;
            event.dataTransfer.effectAllowed = 'move';
            event.dataTransfer.setData('text/plain', col.header || col.id);
        }

        onDragOver(event) {
            if (!this.draggedColumn) return;
            event.preventDefault();
            event.dataTransfer.dropEffect = 'move';
        }

        onDrop(target, event) {
            const dragged = this.draggedColumn;
            this.draggedColumn = null;
            if (!dragged || dragged === target.id) return;
            event.preventDefault();
            const rect = event.currentTarget.getBoundingClientRect();
            const after = event.clientX > rect.left + rect.width / 2;
            this.moveColumn(dragged, target.id, after);
        }

        moveColumn(id, targetId, after) {
            const order = this.order.filter((c) => c !== id);
            const at = order.indexOf(targetId);
            if (at < 0) return;
            order.splice(after ? at + 1 : at, 0, id);
            this.order = order;
            this.saveState();
            this.rebuildColumns();
            this.emit('columnschange', this.getVisibleColumns());
        }

        // ------------------------------------------------------------- data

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
        updateRows(rowsById) {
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
                    Object.assign(row, changes);
                    continue;
                }
                const keyBefore = sortCol && !order ? sortKey(this.cellValue(sortCol, row)) : null;
                const passBefore = this.filterFn ? !!this.filterFn(row) : true;
                Object.assign(row, changes);
                if (this.filterFn && passBefore !== !!this.filterFn(row)) membership = true;
                else if (sortCol && !order && compareKeys(keyBefore, sortKey(this.cellValue(sortCol, row))) !== 0)
                    order = true;
            }
            if (added) this.indexRows();
            if (added || membership) this.refreshView();
            else if (order) this.resortView();
            else this.renderChanged(changed);
        }

        // Redraws the rows of `ids` that are on screen; every other row holds
        // the values it was drawn with.
        renderChanged(ids) {
            if (!this.visCols) return;
            for (const id of ids) {
                const slot = this.domById.get(id);
                if (slot && slot.id === id && slot.idx >= 0) this.bind(slot, slot.idx, id, false);
            }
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
            this.refreshView();
            this.emit('sortchange', this.getSortState());
        }

        getSortState() {
            return this.sort ? { id: this.sort.id, dir: this.sort.dir } : null;
        }

        cellValue(col, row) {
            return col.value ? col.value(row) : row[col.id];
        }

        computeView() {
            const ids = [];
            for (const row of this.rows) {
                if (!this.filterFn || this.filterFn(row)) ids.push(this.rowId(row));
            }
            return this.sortIds(ids);
        }

        // Sorts ids by the current sort column. Keys are computed once; ties
        // keep the data order in both directions, whatever order the ids
        // come in.
        sortIds(ids) {
            const col = this.sort ? this.colById.get(this.sort.id) : null;
            if (!col) return ids;
            const n = ids.length;
            const keys = new Array(n);
            const ranks = new Float64Array(n);
            let numeric = true;
            for (let i = 0; i < n; i++) {
                const key = sortKey(this.cellValue(col, this.byId.get(ids[i])));
                keys[i] = key;
                ranks[i] = this.rank.get(ids[i]) ?? i;
                if (typeof key !== 'number') numeric = false;
            }
            const positions = Array.from({ length: n }, (_, i) => i);
            const dir = this.sort.dir === 'DESC' ? -1 : 1;
            if (numeric) positions.sort((a, b) => dir * (keys[a] - keys[b]) || ranks[a] - ranks[b]);
            else positions.sort((a, b) => dir * compareKeys(keys[a], keys[b]) || ranks[a] - ranks[b]);
            return positions.map((i) => ids[i]);
        }

        // Only the order changed: the current view is the best start.
        resortView() {
            this.applyView(this.sortIds(this.view));
        }

        refreshView() {
            this.applyView(this.computeView());
        }

        applyView(view) {
            this.view = view;
            this.viewIndex = new Map();
            this.view.forEach((id, i) => this.viewIndex.set(id, i));
            this.spacer.style.height = `${this.view.length * this.rowHeight}px`;
            // The browser clamps the offset only at the next layout; clamp the
            // cached one now so the shorter view renders at once.
            this.scrollTop = Math.min(this.scrollTop, Math.max(0, this.view.length * this.rowHeight - this.height()));
            this.el.setAttribute('aria-rowcount', String(this.view.length + 1));
            this.emptyEl.hidden = this.view.length > 0 || !this.opts.emptyText;
            this.pruneSelection();
            this.renderRows(false);
        }

        // ------------------------------------------------------- rendering

        // Only writes: the scroll offset and viewport height are cached from
        // the scroll event and the resize observer, so a render never forces
        // a layout in the middle of an update.
        renderRows(force) {
            if (!this.visCols) return;
            const rh = this.rowHeight;
            const height = this.height();
            const scrollTop = this.scrollTop;
            const overscan = this.opts.overscan;
            const total = this.view.length;
            const poolSize = Math.ceil(height / rh) + 2 * overscan + 2;
            if (this.pool.length < poolSize) this.growPool(poolSize);
            const size = this.pool.length;
            const first = Math.max(0, Math.floor(scrollTop / rh) - overscan);
            const last = Math.min(total - 1, first + size - 1, Math.ceil((scrollTop + height) / rh) + overscan);
            this.domById.clear();
            for (const slot of this.pool) {
                if (slot.idx < first || slot.idx > last || slot.idx >= total) this.unbind(slot);
            }
            for (let idx = first; idx <= last; idx++) {
                const slot = this.pool[idx % size];
                this.bind(slot, idx, this.view[idx], force);
                this.domById.set(slot.id, slot);
            }
            this.paintActive();
        }

        growPool(size) {
            for (const slot of this.pool) this.unbind(slot);
            while (this.pool.length < size) {
                const slot = {
                    el: Ui.el('div.ui-grid-row', {
                        hidden: true,
                        id: Ui.uid('ui-grid-row'),
                        attrs: { role: 'row', 'aria-selected': 'false' },
                        dataset: { testid: 'grid-row' },
                    }),
                    cells: [],
                    sigs: [],
                    // Per cell: the width of its text (Infinity for an element or an unmeasured text) and whether
                    // it is drawn without a clip.
                    widths: [],
                    fits: [],
                    idx: -1,
                    id: undefined,
                    selected: false,
                    lead: false,
                };
                for (const col of this.visCols) {
                    slot.cells.push(
                        Ui.el(`div.ui-grid-cell.ui-align-${col.align}`, {
                            class: col.cls,
                            attrs: { role: 'gridcell' },
                            style: { width: `var(--ui-col-${col.index})` },
                        })
                    );
                }
                slot.el.append(...slot.cells);
                this.slotOf.set(slot.el, slot);
                this.rowsBox.appendChild(slot.el);
                this.pool.push(slot);
            }
        }

        unbind(slot) {
            if (slot.idx === -1) return;
            slot.idx = -1;
            slot.el.hidden = true;
        }

        bind(slot, idx, id, force) {
            const row = this.byId.get(id);
            const el = slot.el;
            if (slot.idx !== idx) {
                el.style.transform = `translateY(${idx * this.rowHeight}px)`;
                el.setAttribute('aria-rowindex', String(idx + 2));
                el.classList.toggle('ui-grid-row-alt', idx % 2 === 1);
                slot.idx = idx;
            }
            if (el.hidden) el.hidden = false;
            const fresh = force || slot.id !== id;
            if (slot.id !== id) {
                slot.id = id;
                el.dataset.id = String(id);
            }
            const selected = this.selected.has(id);
            if (selected !== slot.selected) {
                slot.selected = selected;
                el.classList.toggle('ui-selected', selected);
                el.setAttribute('aria-selected', String(selected));
            }
            const lead = this.lead === id;
            if (lead !== slot.lead) {
                slot.lead = lead;
                el.classList.toggle('ui-grid-lead', lead);
            }
            if (!row) return;
            if (this.decorateRow) this.decorateRow(el, row, idx);
            const cols = this.visCols;
            for (let i = 0; i < cols.length; i++) {
                const sig = this.signature(cols[i], row);
                if (!fresh && sameSig(slot.sigs[i], sig)) continue;
                slot.sigs[i] = sig;
                try {
                    const text = this.renderCell(slot.cells[i], cols[i], sig[0], row);
                    slot.widths[i] = text === null ? Infinity : this.textWidth(i, slot.cells[i], text);
                    this.fitCell(slot, i);
                } catch (err) {
                    // One bad renderer must not leave the rest of the grid
                    // undrawn; the error still reaches the console.
                    Ui.text(slot.cells[i], '');
                    slot.widths[i] = Infinity;
                    this.fitCell(slot, i);
                    setTimeout(() => {
                        throw err;
                    });
                }
            }
        }

        // What a cell shows depends on its value and on the row fields the
        // column names in `keys` (a renderer may read more than the value).
        signature(col, row) {
            const sig = [this.cellValue(col, row)];
            if (col.keys) for (const key of col.keys) sig.push(row[key]);
            if (col.extraSignature) sig.push(...col.extraSignature(row));
            return sig;
        }

        // Returns the text shown, or null when the renderer gave an element.
        renderCell(cell, col, value, row) {
            const out = col.renderer ? col.renderer(value, row) : value;
            if (out instanceof Node) {
                if (cell.firstChild !== out || cell.childNodes.length !== 1) {
                    Ui.clear(cell);
                    cell.appendChild(out);
                }
                if (cell.title) cell.title = '';
                return null;
            }
            const text = out === null || out === undefined ? '' : String(out);
            Ui.text(cell, text);
            if (col.tooltip !== false && cell.title !== text) cell.title = text;
            return text;
        }

        // A cell is clipped (and its text ends in an ellipsis) only while its
        // text is wider than the column. Every clip is a paint region of its
        // own that the browser plans anew on each frame, and most cells of a
        // grid (numbers, states, rates) fit with room to spare: leaving them
        // unclipped makes each update's frame cheaper.
        fitCell(slot, i) {
            const font = this.cellFonts[i];
            const fits = font !== undefined && slot.widths[i] + font.padding + FIT_SLACK <= this.visCols[i].width;
            if (slot.fits[i] === fits) return;
            slot.fits[i] = fits;
            slot.cells[i].classList.toggle('ui-grid-fits', fits);
        }

        // Width of `text` in the font of column i, Infinity while that cannot be known (the grid is not in
        // the page yet, no canvas). Reads the column's style once: a style recalculation, never a layout.
        textWidth(i, cell, text) {
            if (text === '') return 0;
            const ctx = measureContext();
            if (!ctx) return Infinity;
            let font = this.cellFonts[i];
            if (font === undefined) {
                if (!cell.isConnected) return Infinity;
                const style = getComputedStyle(cell);
                const padding = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
                const name = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
                if (!style.fontSize) return Infinity;
                font = this.cellFonts[i] = { name, padding };
            }
            if (measureFont !== font.name) {
                ctx.font = font.name;
                measureFont = font.name;
            }
            return ctx.measureText(text).width;
        }

        // Column widths changed: the cells in view are clipped or not anew, from the widths measured.
        refit() {
            for (const slot of this.pool) {
                if (slot.idx === -1) continue;
                for (let i = 0; i < slot.cells.length; i++) this.fitCell(slot, i);
            }
        }

        // Draws every row in view anew; the cells' fonts are read again (a theme may have changed them).
        refresh() {
            this.cellFonts = [];
            this.renderRows(true);
        }

        paintActive() {
            const slot = this.lead !== null ? this.domById.get(this.lead) : null;
            if (slot) this.el.setAttribute('aria-activedescendant', slot.el.id);
            else this.el.removeAttribute('aria-activedescendant');
        }

        height() {
            if (!this.viewportHeight && this.el.isConnected) this.viewportHeight = this.body.clientHeight;
            return this.viewportHeight;
        }

        onScroll() {
            this.scrollTop = this.body.scrollTop;
            const left = this.body.scrollLeft;
            if (this.header.scrollLeft !== left) this.header.scrollLeft = left;
            this.renderRows(false);
        }

        scrollToIndex(idx) {
            const rh = this.rowHeight;
            const top = idx * rh;
            const height = this.height();
            const scrollTop = this.scrollTop;
            let next = scrollTop;
            if (top < scrollTop) next = top;
            else if (top + rh > scrollTop + height) next = top + rh - height;
            if (next === scrollTop) return;
            this.scrollTop = Math.max(0, next);
            this.body.scrollTop = this.scrollTop;
        }

        scrollToRow(id) {
            const idx = this.viewIndex.get(id);
            if (idx !== undefined) {
                this.scrollToIndex(idx);
                this.renderRows(false);
            }
        }

        focus() {
            this.el.focus({ preventScroll: true });
        }

        destroy() {
            this.resizeObserver?.disconnect();
            this.columnMenu?.destroy();
            super.destroy();
        }

        // -------------------------------------------------------- selection

        getSelection() {
            return Array.from(this.selected).sort((a, b) => this.viewIndex.get(a) - this.viewIndex.get(b));
        }

        select(ids) {
            const list = Array.from(ids || []).filter((id) => this.viewIndex.has(id));
            const lead = list.length ? list[0] : null;
            this.applySelection(new Set(list), lead, lead);
        }

        selectAll() {
            if (!this.opts.multiSelect) return;
            this.applySelection(new Set(this.view), this.lead ?? this.view[0] ?? null, this.anchor);
        }

        clearSelection() {
            this.applySelection(new Set(), this.lead, this.anchor);
        }

        // Rows that left the view (removed or filtered out) leave the
        // selection too.
        pruneSelection() {
            let changed = false;
            for (const id of this.selected) {
                if (!this.viewIndex.has(id)) {
                    this.selected.delete(id);
                    changed = true;
                }
            }
            if (this.lead !== null && !this.viewIndex.has(this.lead)) this.lead = null;
            if (this.anchor !== null && !this.viewIndex.has(this.anchor)) this.anchor = null;
            if (changed) this.emit('selectionchange', this.getSelection());
        }

        applySelection(next, lead, anchor) {
            const changed = next.size !== this.selected.size || Array.from(next).some((id) => !this.selected.has(id));
            this.selected = next;
            this.lead = lead;
            this.anchor = anchor;
            this.renderRows(false);
            if (changed) this.emit('selectionchange', this.getSelection());
        }

        rangeIds(fromIdx, toIdx) {
            const lo = Math.min(fromIdx, toIdx);
            const hi = Math.max(fromIdx, toIdx);
            return this.view.slice(lo, hi + 1);
        }

        // Selects after a click or key on view position idx: plain (only it),
        // extend (range from the anchor), add (toggle; Ctrl).
        selectAt(idx, mode) {
            const id = this.view[idx];
            if (id === undefined) return;
            const multi = this.opts.multiSelect;
            if (mode === 'extend' && multi) {
                const anchorIdx = this.anchor !== null ? this.viewIndex.get(this.anchor) : idx;
                this.applySelection(new Set(this.rangeIds(anchorIdx, idx)), id, this.anchor ?? id);
            } else if (mode === 'extend-add' && multi) {
                const anchorIdx = this.anchor !== null ? this.viewIndex.get(this.anchor) : idx;
                const next = new Set(this.selected);
                for (const rid of this.rangeIds(anchorIdx, idx)) next.add(rid);
                this.applySelection(next, id, this.anchor ?? id);
            } else if (mode === 'toggle' && multi) {
                const next = new Set(this.selected);
                if (next.has(id)) next.delete(id);
                else next.add(id);
                this.applySelection(next, id, id);
            } else if (mode === 'move') {
                this.applySelection(this.selected, id, this.anchor);
            } else {
                this.applySelection(new Set([id]), id, id);
            }
        }

        slotFromEvent(event) {
            const rowEl = event.target.closest?.('.ui-grid-row');
            return rowEl ? this.slotOf.get(rowEl) : null;
        }

        onMouseDown(event) {
            const slot = this.slotFromEvent(event);
            if (!slot || slot.idx < 0) return;
            if (event.target.closest('button, input, select, a')) return;
            this.focus();
            event.preventDefault();
            const idx = slot.idx;
            if (event.button === 2) {
                if (!this.selected.has(slot.id)) this.selectAt(idx, 'plain');
                return;
            }
            if (event.button !== 0) return;
            const ctrl = Ui.isCtrl(event);
            const mode = event.shiftKey ? (ctrl ? 'extend-add' : 'extend') : ctrl ? 'toggle' : 'plain';
            this.selectAt(idx, mode);
        }

        onContextMenu(event) {
            const slot = this.slotFromEvent(event);
            if (!slot || slot.idx < 0) return;
            event.preventDefault();
            if (!this.selected.has(slot.id)) this.selectAt(slot.idx, 'plain');
            this.emit('rowcontextmenu', slot.id, event);
        }

        onDblClick(event) {
            const slot = this.slotFromEvent(event);
            if (slot && slot.idx >= 0) this.emit('rowdblclick', slot.id, event);
        }

        // The context-menu key opens the menu at the lead row, with an event
        // shaped like a mouse event so handlers can place the menu.
        contextMenuForLead() {
            if (this.lead === null) return;
            const idx = this.viewIndex.get(this.lead);
            this.scrollToIndex(idx);
            this.renderRows(false);
            const slot = this.domById.get(this.lead);
            const rect = (slot ? slot.el : this.body).getBoundingClientRect();
            const bodyRect = this.body.getBoundingClientRect();
            const pseudo = {
                clientX: Math.max(rect.left, bodyRect.left) + 24,
                clientY: rect.bottom,
                target: slot ? slot.el : this.el,
                keyboard: true,
                preventDefault() {},
                stopPropagation() {},
            };
            if (!this.selected.has(this.lead)) this.selectAt(idx, 'plain');
            this.emit('rowcontextmenu', this.lead, pseudo);
        }

        pageSize() {
            return Math.max(1, Math.floor(this.height() / this.rowHeight) - 1);
        }

        onKey(event) {
            if (event.target !== this.el) return;
            this.emit('keydown', event);
            if (event.defaultPrevented) return;
            const total = this.view.length;
            const leadIdx = this.lead !== null && this.viewIndex.has(this.lead) ? this.viewIndex.get(this.lead) : -1;
            const page = this.pageSize();
            const targets = {
                ArrowDown: leadIdx + 1,
                ArrowUp: leadIdx < 0 ? 0 : leadIdx - 1,
                Home: 0,
                End: total - 1,
                PageDown: leadIdx + page,
                PageUp: Math.max(0, leadIdx - page),
            };
            const ctrl = Ui.isCtrl(event);
            if (event.key in targets) {
                if (!total) return;
                event.preventDefault();
                const idx = Ui.clamp(targets[event.key], 0, total - 1);
                const mode = event.shiftKey ? 'extend' : ctrl ? 'move' : 'plain';
                this.scrollToIndex(idx);
                this.selectAt(idx, mode);
            } else if (ctrl && event.key.toLowerCase() === 'a') {
                event.preventDefault();
                this.selectAll();
            } else if (event.key === ' ' && leadIdx >= 0) {
                event.preventDefault();
                this.selectAt(leadIdx, ctrl ? 'toggle' : 'plain');
            } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
                event.preventDefault();
                this.contextMenuForLead();
            } else if (event.key === 'Enter' && this.lead !== null) {
                event.preventDefault();
                this.emit('rowdblclick', this.lead, event);
            } else if (event.key === 'Escape' && this.selected.size) {
                this.clearSelection();
            }
        }
    }
    Ui.Grid = Grid;
})();
