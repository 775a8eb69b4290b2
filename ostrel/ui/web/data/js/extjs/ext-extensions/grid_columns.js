/*
 * Ostrel web interface: the grid's columns: their header, sorting by a click
 * or key on it, the column menu, resizing and moving columns, and the
 * column state kept in local storage.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    const MIN_COLUMN_WIDTH = 24;

    class GridColumns {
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
            // Columns gone for now (a disabled plugin's) keep their state.
            const columns = { ...(Ui.store.get(this.opts.stateKey, null)?.columns || {}) };
            for (const c of this.columns) columns[c.id] = { width: c.width, hidden: !!c.hidden };
            Ui.store.set(this.opts.stateKey, { order: this.order.slice(), columns, sort: this.sort });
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

        // A column added while the grid is shown goes last, with the width
        // and visibility kept for its id when it was there before.
        addColumn(spec) {
            if (this.colById.has(spec.id)) return null;
            const col = Ui.defaults({ width: 100, sortable: true, hidden: false, align: 'left', hideable: true }, spec);
            col.index = this.columns.reduce((max, c) => Math.max(max, c.index), -1) + 1;
            const saved = this.opts.stateKey ? Ui.store.get(this.opts.stateKey, null)?.columns?.[col.id] : null;
            if (saved && Number.isFinite(saved.width)) col.width = Math.max(MIN_COLUMN_WIDTH, saved.width);
            if (saved && typeof saved.hidden === 'boolean') col.hidden = saved.hidden;
            this.columns.push(col);
            this.colById.set(col.id, col);
            this.order.push(col.id);
            this.rebuildColumns();
            this.emit('columnschange', this.getVisibleColumns());
            return col;
        }

        // The stored state keeps the column's width and visibility for when
        // it comes back; a sort by it ends.
        removeColumn(id) {
            const col = this.colById.get(id);
            if (!col) return false;
            this.columns = this.columns.filter((c) => c !== col);
            this.colById.delete(id);
            this.order = this.order.filter((c) => c !== id);
            if (this.sort && this.sort.id === id) {
                this.sort = null;
                this.resortView?.();
            }
            if (!this.columns.some((c) => !c.hidden) && this.columns.length) this.columns[0].hidden = false;
            this.rebuildColumns();
            this.emit('columnschange', this.getVisibleColumns());
            return true;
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
    }
    Ui.mixin(Ui.Grid, GridColumns);
})();
