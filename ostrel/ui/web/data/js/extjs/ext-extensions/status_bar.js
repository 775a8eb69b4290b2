/*
 * Ostrel web interface: the status bar, a row of small labelled items that
 * may open a menu or run a handler.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    class StatusBar extends Ui.Widget {
        constructor(opts) {
            super(opts);
            this.el = Ui.el('div.ui-statusbar', { attrs: { role: 'status', 'aria-live': 'off' } });
            this.applyCommon(this.opts);
            this.items = new Map();
            for (const item of this.opts.items || []) this.add(item);
        }
        add(item) {
            if (item === '-' || item === '->') {
                this.el.appendChild(Ui.el(item === '-' ? 'span.ui-statusbar-sep' : 'span.ui-tb-fill'));
                return null;
            }
            const active = !!(item.menu || item.handler);
            const textEl = Ui.el('span.ui-statusbar-text', { text: item.text ?? '' });
            const node = Ui.el(
                active ? 'button.ui-statusbar-item.ui-statusbar-button' : 'span.ui-statusbar-item',
                {
                    type: active ? 'button' : undefined,
                    title: item.tooltip || '',
                    dataset: { id: item.id },
                    on: active ? { click: (e) => this.onItem(entry, e) } : null,
                },
                item.icon ? Ui.iconOrImage(item.icon) : null,
                textEl
            );
            if (item.testid) node.dataset.testid = item.testid;
            const entry = { item, node, textEl };
            this.items.set(item.id, entry);
            this.el.appendChild(node);
            return node;
        }
        onItem(entry, event) {
            const { menu, handler } = entry.item;
            if (handler) handler(entry.item, event);
            if (!menu) return;
            const instance = typeof menu === 'function' ? menu() : menu;
            if (instance) {
                instance.showBy(entry.node);
                instance.focusEntry(0);
            }
        }
        setText(id, text) {
            const entry = this.items.get(id);
            if (entry) Ui.text(entry.textEl, text);
        }
        setTooltip(id, tooltip) {
            const entry = this.items.get(id);
            if (entry && entry.node.title !== (tooltip || '')) entry.node.title = tooltip || '';
        }
        setVisible(id, visible) {
            const entry = this.items.get(id);
            if (entry) entry.node.hidden = !visible;
        }
        getItem(id) {
            return this.items.get(id)?.node || null;
        }
    }
    Ui.StatusBar = StatusBar;
})();
