/*
 * Ostrel web interface: the grid's selection and what mouse and keys do to
 * it and to the rows.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    class GridSelection {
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
    Ui.mixin(Ui.Grid, GridSelection);
})();
