/*
 * Ostrel web interface: the drawing of the grid's rows: a pool of row
 * elements bound to the rows in view, cells redrawn only when what they
 * show changed, and scrolling.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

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

    class GridRows {
        // Redraws the rows of `ids` that are on screen; every other row holds
        // the values it was drawn with.
        renderChanged(ids) {
            // Held, the rows are all drawn at once when released.
            if (!this.visCols || this.drawingHeld) return;
            for (const id of ids) {
                const slot = this.domById.get(id);
                if (slot && slot.id === id && slot.idx >= 0) this.bind(slot, slot.idx, id, false);
            }
        }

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
    }
    Ui.mixin(Ui.Grid, GridRows);
})();
