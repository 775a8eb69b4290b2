/*
 * Ostrel web interface: a small tree of labelled items with icons and counts
 * (the sidebar filters).
 */
(() => {
    'use strict';

    const Ui = window.Ui;
    const INDENT = 14;

    // setRoot() reconciles against the items already built, keyed by id, so
    // a periodic refresh of the counts only rewrites the texts that changed
    // and never moves the keyboard focus. A node with `hidden` keeps its item
    // out of sight (and out of keyboard reach and the selection) instead of
    // removing it: an item that comes and goes with its count is patched,
    // never built again.
    class Tree extends Ui.Widget {
        constructor(opts) {
            super(opts);
            this.list = Ui.el('ul.ui-tree-group', { attrs: { role: 'group' } });
            this.el = Ui.el(
                'div.ui-tree',
                {
                    attrs: { role: 'tree', 'aria-multiselectable': this.opts.multiSelect ? 'true' : null },
                    on: {
                        click: (e) => this.onClick(e),
                        keydown: (e) => this.onKey(e),
                        contextmenu: (e) => this.onContextMenu(e),
                    },
                },
                this.list
            );
            this.list.setAttribute('role', 'presentation');
            this.applyCommon(this.opts);
            this.items = new Map();
            this.itemOf = new WeakMap();
            this.collapsed = new Set();
            this.selected = new Set();
            this.focusId = null;
            this.setRoot(this.opts.root || { children: [] });
        }

        setRoot(root) {
            this.root = root || { children: [] };
            const seen = new Set();
            this.reconcile(this.list, this.root.children || [], 1, seen);
            for (const [id, item] of this.items) {
                if (!seen.has(id)) {
                    item.li.remove();
                    this.items.delete(id);
                }
            }
            this.afterShownChange();
        }

        // Only counts and hidden flags changed: `changes` holds [id, count, hidden] of items that exist.
        // Those items are left as setRoot would leave them, without going over the others.
        patchItems(changes) {
            let shownChanged = false;
            for (const [id, count, hidden] of changes) {
                const item = this.items.get(id);
                if (!item) continue;
                item.node.count = count;
                item.node.hidden = hidden;
                this.paintCount(item, count);
                if (item.li.hidden !== !!hidden) {
                    item.li.hidden = !!hidden;
                    shownChanged = true;
                }
            }
            if (shownChanged) this.afterShownChange();
        }

        // Items went out of sight: they leave the selection, the focus and the Tab order.
        afterShownChange() {
            let changed = false;
            for (const id of this.selected) {
                if (!this.shown(id)) {
                    this.selected.delete(id);
                    changed = true;
                }
            }
            if (this.focusId !== null && !this.shown(this.focusId)) this.focusId = null;
            this.paintTabStop();
            if (changed) this.emit('selectionchange', this.getSelection());
        }

        // Writes only what changed, so a refresh in which a few counts move touches only their items.
        paintCount(item, value) {
            const count = value === undefined || value === null ? '' : String(value);
            if (item.countText === count) return;
            item.countText = count;
            Ui.text(item.count, count);
            if (item.count.hidden !== (count === '')) item.count.hidden = count === '';
            const zero = value === 0;
            if (item.li.classList.contains('ui-tree-zero') !== zero) item.li.classList.toggle('ui-tree-zero', zero);
        }

        // Whether the item of `id` exists and neither it nor a parent is hidden.
        shown(id) {
            const item = this.items.get(id);
            return !!item && !item.li.closest('.ui-tree-item[hidden]');
        }

        reconcile(list, nodes, level, seen) {
            let cursor = list.firstChild;
            for (const node of nodes) {
                seen.add(node.id);
                const item = this.items.get(node.id) || this.createItem(node);
                this.updateItem(item, node, level);
                if (item.li !== cursor) list.insertBefore(item.li, cursor);
                else cursor = cursor.nextSibling;
                const children = node.children || [];
                if (children.length) {
                    if (!item.group) {
                        item.group = Ui.el('ul.ui-tree-group', { attrs: { role: 'group' } });
                        item.li.appendChild(item.group);
                    }
                    this.reconcile(item.group, children, level + 1, seen);
                } else if (item.group) {
                    item.group.remove();
                    item.group = null;
                }
            }
            while (cursor) {
                const next = cursor.nextSibling;
                if (!seen.has(this.itemOf.get(cursor)?.id)) cursor.remove();
                cursor = next;
            }
        }

        createItem(node) {
            const expander = Ui.el('span.ui-tree-expander', { attrs: { 'aria-hidden': 'true' } });
            const iconBox = Ui.el('span.ui-tree-icon');
            const label = Ui.el('span.ui-tree-text');
            const count = Ui.el('span.ui-tree-count');
            const row = Ui.el('div.ui-tree-row', expander, iconBox, label, count);
            const li = Ui.el(
                'li.ui-tree-item',
                { tabIndex: -1, attrs: { role: 'treeitem', 'aria-selected': 'false' } },
                row
            );
            li.dataset.id = String(node.id);
            const item = { id: node.id, li, row, expander, iconBox, label, count, group: null, iconKey: undefined };
            this.items.set(node.id, item);
            this.itemOf.set(li, item);
            if (node.expanded === false) this.collapsed.add(node.id);
            return item;
        }

        updateItem(item, node, level) {
            item.node = node;
            if (item.level !== level) {
                item.level = level;
                item.li.setAttribute('aria-level', String(level));
                item.row.style.paddingLeft = `${(level - 1) * INDENT + 4}px`;
            }
            const parent = !!(node.children && node.children.length);
            const open = parent && !this.collapsed.has(node.id);
            if (item.parent !== parent || item.open !== open) {
                item.parent = parent;
                item.open = open;
                if (parent) item.li.setAttribute('aria-expanded', String(open));
                else item.li.removeAttribute('aria-expanded');
                item.li.classList.toggle('ui-collapsed', parent && !open);
                Ui.clear(item.expander);
                if (parent) item.expander.appendChild(Ui.icon('chevron-right', { size: 12 }));
                item.expander.classList.toggle('ui-expanded', open);
            }
            const iconKey = node.icon instanceof Node ? node.icon : node.icon || '';
            if (item.iconKey !== iconKey) {
                item.iconKey = iconKey;
                Ui.clear(item.iconBox);
                const icon = Ui.iconOrImage(node.icon);
                if (icon) item.iconBox.appendChild(icon);
                item.iconBox.hidden = !icon;
            }
            const rendered = this.opts.renderer ? this.opts.renderer(node) : node.text;
            if (rendered instanceof Node) {
                const current = item.label.firstChild;
                if (
                    current !== rendered &&
                    !(current && item.label.childNodes.length === 1 && current.isEqualNode(rendered))
                ) {
                    Ui.clear(item.label);
                    item.label.appendChild(rendered);
                }
            } else {
                Ui.text(item.label, rendered ?? '');
            }
            this.paintCount(item, node.count);
            const hidden = !!node.hidden;
            if (item.li.hidden !== hidden) item.li.hidden = hidden;
            const selected = this.selected.has(node.id);
            if (item.selected !== selected) {
                item.selected = selected;
                item.li.setAttribute('aria-selected', String(selected));
                item.li.classList.toggle('ui-selected', selected);
            }
        }

        // Exactly one item is in the Tab order: the focused one, else the
        // first selected, else the first.
        paintTabStop() {
            const target = this.focusId ?? this.getSelection()[0] ?? this.visibleIds()[0] ?? null;
            for (const item of this.items.values()) {
                const stop = item.id === target ? 0 : -1;
                if (item.li.tabIndex !== stop) item.li.tabIndex = stop;
            }
        }

        visibleIds(all) {
            const out = [];
            const walk = (nodes) => {
                for (const node of nodes || []) {
                    if (node.hidden) continue;
                    out.push(node.id);
                    if (node.children?.length && (all || !this.collapsed.has(node.id))) walk(node.children);
                }
            };
            walk(this.root.children);
            return out;
        }

        getNode(id) {
            return this.items.get(id)?.node || null;
        }

        getSelection() {
            return this.visibleIds(true).filter((id) => this.selected.has(id));
        }

        select(id, opts) {
            const next = opts?.add ? new Set(this.selected) : new Set();
            if (id !== null && id !== undefined && this.shown(id)) {
                if (opts?.add && this.selected.has(id)) next.delete(id);
                else next.add(id);
            }
            this.setSelected(next);
        }

        // Takes any iterable of ids; ids not in the tree or hidden are dropped.
        setSelected(ids) {
            const next = new Set(Array.from(ids || []).filter((id) => this.shown(id)));
            const same = next.size === this.selected.size && Array.from(next).every((id) => this.selected.has(id));
            this.selected = next;
            for (const item of this.items.values()) this.updateItem(item, item.node, item.level);
            this.paintTabStop();
            if (!same) this.emit('selectionchange', this.getSelection());
        }

        setExpanded(id, open) {
            const item = this.items.get(id);
            if (!item || !item.parent) return;
            if (open) this.collapsed.delete(id);
            else this.collapsed.add(id);
            this.updateItem(item, item.node, item.level);
            this.emit('toggle', id, !!open);
        }

        focusItem(id) {
            const item = this.items.get(id);
            if (!item) return;
            this.focusId = id;
            this.paintTabStop();
            item.li.focus();
        }

        itemFromEvent(event) {
            const li = event.target.closest('.ui-tree-item');
            return li ? this.itemOf.get(li) : null;
        }

        onClick(event) {
            const item = this.itemFromEvent(event);
            if (!item) return;
            if (event.target.closest('.ui-tree-expander') && item.parent) {
                this.setExpanded(item.id, !item.open);
                return;
            }
            this.focusId = item.id;
            const add = this.opts.multiSelect && Ui.isCtrl(event);
            this.select(item.id, { add });
            item.li.focus();
        }

        onContextMenu(event) {
            const item = this.itemFromEvent(event);
            if (!item) return;
            event.preventDefault();
            this.emit('contextmenu', item.node, event);
        }

        onKey(event) {
            const item = this.itemFromEvent(event);
            if (!item) return;
            const ids = this.visibleIds(false);
            const at = ids.indexOf(item.id);
            const ctrl = Ui.isCtrl(event);
            const moveTo = (id) => {
                if (id === undefined) return;
                this.focusItem(id);
                if (!ctrl || !this.opts.multiSelect) this.select(id);
            };
            const parentId = () => this.itemOf.get(item.li.parentElement.closest('.ui-tree-item'))?.id;
            const keys = {
                ArrowDown: () => moveTo(ids[at + 1]),
                ArrowUp: () => moveTo(ids[at - 1]),
                Home: () => moveTo(ids[0]),
                End: () => moveTo(ids[ids.length - 1]),
                ArrowRight: () =>
                    item.parent && !item.open ? this.setExpanded(item.id, true) : item.parent && moveTo(ids[at + 1]),
                ArrowLeft: () => (item.parent && item.open ? this.setExpanded(item.id, false) : moveTo(parentId())),
                Enter: () => this.select(item.id, { add: this.opts.multiSelect && ctrl }),
                ' ': () => this.select(item.id, { add: this.opts.multiSelect && ctrl }),
                ContextMenu: () => this.emitKeyboardMenu(item),
            };
            const action = keys[event.key] || (event.key === 'F10' && event.shiftKey ? keys.ContextMenu : null);
            if (!action) return;
            event.preventDefault();
            action();
        }

        emitKeyboardMenu(item) {
            const rect = item.row.getBoundingClientRect();
            this.emit('contextmenu', item.node, {
                clientX: rect.left + 24,
                clientY: rect.bottom,
                target: item.li,
                keyboard: true,
                preventDefault() {},
                stopPropagation() {},
            });
        }
    }
    Ui.Tree = Tree;
})();
