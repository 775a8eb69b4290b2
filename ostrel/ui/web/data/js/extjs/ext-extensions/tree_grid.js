/*
 * Ostrel web interface: a grid whose first column is a tree (file lists).
 */
(() => {
    'use strict';

    const Ui = window.Ui;
    const INDENT = 16;

    // Rows are the nodes themselves; expansion is kept by id, so a new root
    // with the same ids keeps what the user opened. Sorting orders siblings.
    class TreeGrid extends Ui.Grid {
        constructor(opts) {
            super(Ui.defaults({ multiSelect: true }, opts));
            this.root = { children: [] };
            this.expanded = new Set();
            this.known = new Set();
            this.depth = new Map();
            this.parentOf = new Map();
            this.el.classList.add('ui-treegrid');
            this.el.setAttribute('role', 'treegrid');
            const treeCol = this.columns.find((c) => c.tree) || this.columns[0];
            if (treeCol) this.makeTreeColumn(treeCol);
        }

        makeTreeColumn(col) {
            const inner = col.renderer;
            col.extraSignature = (row) => [
                this.depth.get(this.rowId(row)) || 0,
                this.expanded.has(this.rowId(row)),
                this.hasChildren(row),
            ];
            col.renderer = (value, row) => {
                const id = this.rowId(row);
                const parent = this.hasChildren(row);
                const content = inner ? inner(value, row) : value;
                const expander = parent
                    ? Ui.el(
                          'span.ui-tree-expander',
                          { class: this.expanded.has(id) ? 'ui-expanded' : null, attrs: { 'aria-hidden': 'true' } },
                          Ui.icon('chevron-right', { size: 12 })
                      )
                    : Ui.el('span.ui-tree-expander.ui-leaf');
                const icon = row.icon
                    ? Ui.iconOrImage(row.icon)
                    : this.opts.icons === false
                      ? null
                      : Ui.icon(parent ? 'folder' : 'file');
                return Ui.el(
                    'span.ui-tree-cell',
                    { style: { paddingLeft: `${(this.depth.get(id) || 0) * INDENT}px` } },
                    expander,
                    icon ? Ui.el('span.ui-tree-icon', icon) : null,
                    content instanceof Node
                        ? Ui.el('span.ui-tree-label', content)
                        : Ui.el('span.ui-tree-label', { text: content ?? '' })
                );
            };
            col.tooltip = false;
        }

        hasChildren(node) {
            return Array.isArray(node.children) && node.children.length > 0;
        }

        setRoot(root) {
            this.root = root || { children: [] };
            this.rows = [];
            this.byId = new Map();
            this.depth = new Map();
            this.parentOf = new Map();
            const walk = (children, depth, parentId) => {
                for (const node of children || []) {
                    const id = this.rowId(node);
                    this.rows.push(node);
                    this.byId.set(id, node);
                    this.depth.set(id, depth);
                    this.parentOf.set(id, parentId);
                    if (!this.known.has(id)) {
                        this.known.add(id);
                        if (node.expanded) this.expanded.add(id);
                    }
                    walk(node.children, depth + 1, id);
                }
            };
            walk(this.root.children, 0, null);
            this.indexRows();
            this.refreshView();
        }

        getNode(id) {
            return this.byId.get(id);
        }

        getParentId(id) {
            return this.parentOf.get(id) ?? null;
        }

        computeView() {
            const out = [];
            const walk = (children) => {
                const ids = (children || []).map((n) => this.rowId(n));
                for (const id of this.sortIds(ids)) {
                    out.push(id);
                    const node = this.byId.get(id);
                    if (this.hasChildren(node) && this.expanded.has(id)) walk(node.children);
                }
            };
            walk(this.root.children);
            return out;
        }

        // Sorting applies within each folder: the flat view cannot simply be
        // re-sorted.
        resortView() {
            this.refreshView();
        }

        decorateRow(el, row) {
            const id = this.rowId(row);
            const level = String((this.depth.get(id) || 0) + 1);
            if (el.getAttribute('aria-level') !== level) el.setAttribute('aria-level', level);
            const expanded = this.hasChildren(row) ? String(this.expanded.has(id)) : null;
            if (expanded === null) el.removeAttribute('aria-expanded');
            else if (el.getAttribute('aria-expanded') !== expanded) el.setAttribute('aria-expanded', expanded);
        }

        isExpanded(id) {
            return this.expanded.has(id);
        }

        setExpanded(id, expanded) {
            const node = this.byId.get(id);
            if (!node || !this.hasChildren(node) || this.expanded.has(id) === !!expanded) return;
            if (expanded) this.expanded.add(id);
            else this.expanded.delete(id);
            this.refreshView();
            this.emit('toggle', id, !!expanded);
        }

        toggle(id) {
            this.setExpanded(id, !this.expanded.has(id));
        }

        expandAll() {
            for (const node of this.byId.values()) if (this.hasChildren(node)) this.expanded.add(this.rowId(node));
            this.refreshView();
        }

        collapseAll() {
            this.expanded.clear();
            this.refreshView();
        }

        onMouseDown(event) {
            const expander = event.target.closest?.('.ui-tree-expander:not(.ui-leaf)');
            const slot = expander ? this.slotFromEvent(event) : null;
            if (slot && slot.idx >= 0 && event.button === 0) {
                event.preventDefault();
                this.focus();
                this.toggle(slot.id);
                return;
            }
            super.onMouseDown(event);
        }

        onDblClick(event) {
            const slot = this.slotFromEvent(event);
            if (slot && slot.idx >= 0 && !event.target.closest('.ui-tree-expander')) {
                const node = this.byId.get(slot.id);
                if (node && this.hasChildren(node)) this.toggle(slot.id);
            }
            super.onDblClick(event);
        }

        // Right opens a folder or steps into it, Left closes it or steps to
        // the parent, as in file managers.
        onKey(event) {
            const plain = !event.shiftKey && !Ui.isCtrl(event) && !event.altKey;
            if (
                event.target === this.el &&
                plain &&
                this.lead !== null &&
                (event.key === 'ArrowRight' || event.key === 'ArrowLeft')
            ) {
                event.preventDefault();
                const id = this.lead;
                const node = this.byId.get(id);
                const open = this.expanded.has(id);
                if (event.key === 'ArrowRight' && node && this.hasChildren(node)) {
                    if (!open) this.setExpanded(id, true);
                    else this.moveTo(this.viewIndex.get(id) + 1);
                } else if (event.key === 'ArrowLeft') {
                    if (node && this.hasChildren(node) && open) this.setExpanded(id, false);
                    else if (this.getParentId(id) !== null) this.moveTo(this.viewIndex.get(this.getParentId(id)));
                }
                return;
            }
            super.onKey(event);
        }

        moveTo(idx) {
            if (idx === undefined || idx < 0 || idx >= this.view.length) return;
            this.scrollToIndex(idx);
            this.selectAt(idx, 'plain');
        }
    }
    Ui.TreeGrid = TreeGrid;
})();
