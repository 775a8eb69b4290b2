/*
 * Ostrel web interface: a row of tabs over their panels.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    class Tabs extends Ui.Widget {
        constructor(opts) {
            super(opts);
            this.strip = Ui.el('div.ui-tabs-strip', {
                attrs: { role: 'tablist' },
                on: { keydown: (e) => this.onKey(e) },
            });
            this.panels = Ui.el('div.ui-tabs-panels');
            this.el = Ui.el('div.ui-tabs', this.strip, this.panels);
            this.applyCommon(this.opts);
            this.tabs = [];
            this.active = null;
            for (const tab of this.opts.tabs || []) this.add(tab);
            const first = this.opts.activeTab ?? this.tabs[0]?.id;
            if (first !== undefined) this.activate(first, { silent: true });
        }
        add(tab) {
            const panelId = Ui.uid('ui-tabpanel');
            const tabId = Ui.uid('ui-tab');
            const button = Ui.el(
                'button.ui-tab',
                {
                    type: 'button',
                    id: tabId,
                    tabIndex: -1,
                    attrs: { role: 'tab', 'aria-selected': 'false', 'aria-controls': panelId },
                    on: { click: () => this.activate(tab.id) },
                },
                tab.icon ? Ui.iconOrImage(tab.icon) : null,
                Ui.el('span', { text: tab.title ?? '' })
            );
            if (tab.testid) button.dataset.testid = tab.testid;
            const panel = Ui.el('div.ui-tab-panel', {
                id: panelId,
                hidden: true,
                attrs: { role: 'tabpanel', 'aria-labelledby': tabId },
            });
            const content = Ui.toEl(tab.content);
            if (content) panel.appendChild(content);
            this.strip.appendChild(button);
            this.panels.appendChild(panel);
            this.tabs.push({ id: tab.id, button, panel, tab });
            if (this.active === null) this.activate(tab.id, { silent: true });
            return panel;
        }
        // Removing the tab on show shows the first one left.
        remove(id) {
            const t = this.getTab(id);
            if (!t) return false;
            this.tabs = this.tabs.filter((other) => other !== t);
            t.button.remove();
            t.panel.remove();
            if (this.active === id) {
                this.active = null;
                if (this.tabs.length) this.activate(this.tabs[0].id);
            }
            return true;
        }
        getTab(id) {
            return this.tabs.find((t) => t.id === id) || null;
        }
        setTabHidden(id, hidden) {
            const t = this.getTab(id);
            if (t) t.button.hidden = !!hidden;
        }
        activate(id, opts) {
            const target = this.getTab(id);
            if (!target) return;
            for (const t of this.tabs) {
                const on = t === target;
                t.button.setAttribute('aria-selected', String(on));
                t.button.tabIndex = on ? 0 : -1;
                t.button.classList.toggle('ui-tab-active', on);
                t.panel.hidden = !on;
            }
            if (this.active === id) return;
            this.active = id;
            if (!opts?.silent) this.emit('change', id);
        }
        onKey(event) {
            const visible = this.tabs.filter((t) => !t.button.hidden);
            const at = visible.findIndex((t) => t.id === this.active);
            const moves = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: visible.length - 1 };
            if (!(event.key in moves) || !visible.length) return;
            event.preventDefault();
            const next = visible[(moves[event.key] + visible.length) % visible.length];
            this.activate(next.id);
            next.button.focus();
        }
    }
    Ui.Tabs = Tabs;
})();
