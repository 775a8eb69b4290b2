/*
 * Ostrel web interface: menus and submenus, driven by mouse and keyboard.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    let openMenus = [];

    class Menu extends Ui.Widget {
        // Whether an open menu holds `node`.
        static holds(node) {
            return openMenus.some((m) => m.el.contains(node));
        }
        constructor(opts) {
            super(opts);
            this.parentMenu = this.opts.parentMenu || null;
            this.el = Ui.el('div.ui-menu', {
                attrs: { role: 'menu', tabindex: '-1' },
                on: { keydown: (e) => this.onKey(e), mousedown: (e) => e.preventDefault() },
            });
            this.applyCommon(this.opts);
            this.submenu = null;
            this.setItems(this.opts.items || []);
        }
        setItems(items) {
            this.closeSubmenu();
            Ui.clear(this.el);
            this.entries = [];
            for (const item of items) {
                if (item === '-') {
                    this.el.appendChild(Ui.el('div.ui-menu-sep', { attrs: { role: 'separator' } }));
                    continue;
                }
                if (!item || item.hidden) continue;
                this.entries.push(this.buildEntry(item));
            }
            return this;
        }
        buildEntry(item) {
            const role = item.group ? 'menuitemradio' : item.checked !== undefined ? 'menuitemcheckbox' : 'menuitem';
            const node = Ui.el(
                'div.ui-menu-item',
                {
                    attrs: { role, tabindex: '-1', 'aria-disabled': item.disabled ? 'true' : null },
                    dataset: { id: item.id ?? '' },
                    on: {
                        click: (e) => this.activate(entry, e),
                        mouseenter: () => this.hoverEntry(entry),
                    },
                },
                Ui.el('span.ui-menu-check', { attrs: { 'aria-hidden': 'true' } }),
                Ui.el('span.ui-menu-icon', item.icon ? Ui.iconOrImage(item.icon) : null),
                Ui.el('span.ui-menu-text', { text: item.text ?? '' }),
                item.items ? Ui.el('span.ui-menu-arrow', Ui.icon('chevron-right')) : null
            );
            if (item.testid) node.dataset.testid = item.testid;
            if (item.items) node.setAttribute('aria-haspopup', 'menu');
            const entry = { item, node };
            this.el.appendChild(node);
            this.paintChecked(entry);
            return entry;
        }
        paintChecked(entry) {
            if (entry.item.checked === undefined && !entry.item.group) return;
            const on = !!entry.item.checked;
            entry.node.setAttribute('aria-checked', String(on));
            entry.node.classList.toggle('ui-checked', on);
            entry.node.classList.toggle('ui-menu-radio', !!entry.item.group);
        }
        entryById(id) {
            return this.entries.find((e) => e.item.id === id) || null;
        }
        setChecked(id, checked) {
            const entry = this.entryById(id);
            if (!entry) return this;
            if (entry.item.group && checked) {
                for (const other of this.entries) {
                    if (other.item.group === entry.item.group && other !== entry) {
                        other.item.checked = false;
                        this.paintChecked(other);
                    }
                }
            }
            entry.item.checked = !!checked;
            this.paintChecked(entry);
            return this;
        }
        setDisabled(id, disabled) {
            const entry = this.entryById(id);
            if (entry) {
                entry.item.disabled = !!disabled;
                entry.node.setAttribute('aria-disabled', disabled ? 'true' : 'false');
            }
            return this;
        }
        activate(entry, event) {
            event?.stopPropagation();
            const item = entry.item;
            if (item.disabled) return;
            if (item.items) {
                this.openSubmenu(entry, true);
                return;
            }
            if (item.group) this.setChecked(item.id, true);
            else if (item.checked !== undefined) this.setChecked(item.id, !item.checked);
            this.root().hide();
            item.handler?.(item, event);
            this.root().emit('itemclick', item, event);
        }
        hoverEntry(entry) {
            entry.node.focus({ preventScroll: true });
            if (entry.item.items && !entry.item.disabled) this.openSubmenu(entry, false);
            else this.closeSubmenu();
        }
        openSubmenu(entry, focusFirst) {
            if (this.submenu?.ownerEntry === entry) {
                if (focusFirst) this.submenu.focusEntry(0);
                return;
            }
            this.closeSubmenu();
            const sub = new Menu({ items: entry.item.items, parentMenu: this });
            sub.ownerEntry = entry;
            this.submenu = sub;
            entry.node.setAttribute('aria-expanded', 'true');
            const rect = entry.node.getBoundingClientRect();
            sub.showAt(rect.right - 2, rect.top - 4, { flipX: rect.left });
            if (focusFirst) sub.focusEntry(0);
        }
        closeSubmenu() {
            if (!this.submenu) return;
            this.submenu.ownerEntry?.node.setAttribute('aria-expanded', 'false');
            this.submenu.hide();
            this.submenu.destroy();
            this.submenu = null;
        }
        root() {
            let menu = this;
            while (menu.parentMenu) menu = menu.parentMenu;
            return menu;
        }
        // x/y are viewport coordinates; the menu flips to stay on screen
        // (flipX: the left edge to align to when there is no room on the right).
        showAt(x, y, placement) {
            if (!this.parentMenu) {
                for (const menu of openMenus.slice()) if (menu !== this) menu.hide();
                if (!this.visible) this.returnFocus = document.activeElement;
            }
            this.el.hidden = false;
            this.el.style.left = '0px';
            this.el.style.top = '0px';
            document.body.appendChild(this.el);
            const rect = this.el.getBoundingClientRect();
            const vw = document.documentElement.clientWidth;
            const vh = document.documentElement.clientHeight;
            let left = x;
            let top = y;
            if (left + rect.width > vw - 4)
                left = placement?.flipX !== undefined ? placement.flipX - rect.width : vw - rect.width - 4;
            if (top + rect.height > vh - 4)
                top = placement?.flipY !== undefined ? placement.flipY - rect.height : vh - rect.height - 4;
            this.el.style.left = `${Math.max(4, left)}px`;
            this.el.style.top = `${Math.max(4, top)}px`;
            if (!openMenus.includes(this)) openMenus.push(this);
            this.visible = true;
            if (!this.parentMenu) this.el.focus({ preventScroll: true });
            this.emit('show', this);
            return this;
        }
        showBy(element) {
            const rect = element.getBoundingClientRect();
            this.showAt(rect.left, rect.bottom + 2, { flipY: rect.top - 2, flipX: rect.right });
            return this;
        }
        containsFocus() {
            return this.el.contains(document.activeElement) || !!this.submenu?.containsFocus();
        }
        hide() {
            if (!this.visible) return this;
            this.visible = false;
            const hadFocus = this.containsFocus();
            this.closeSubmenu();
            this.el.remove();
            openMenus = openMenus.filter((m) => m !== this);
            if (!this.parentMenu && hadFocus && this.returnFocus?.isConnected) {
                this.returnFocus.focus({ preventScroll: true });
            }
            this.emit('hide', this);
            return this;
        }
        destroy() {
            this.hide();
            super.destroy();
        }
        enabledEntries() {
            return this.entries.filter((e) => !e.item.disabled);
        }
        focusEntry(index) {
            const list = this.enabledEntries();
            if (!list.length) return;
            list[(index + list.length) % list.length].node.focus({ preventScroll: true });
        }
        onKey(event) {
            const list = this.enabledEntries();
            const at = list.findIndex((e) => e.node === document.activeElement);
            const keys = {
                ArrowDown: () => this.focusEntry(at + 1),
                ArrowUp: () => this.focusEntry(at < 0 ? -1 : at - 1),
                Home: () => this.focusEntry(0),
                End: () => this.focusEntry(-1),
                ArrowRight: () => at >= 0 && list[at].item.items && this.openSubmenu(list[at], true),
                ArrowLeft: () => {
                    if (!this.parentMenu) return;
                    const owner = this.ownerEntry;
                    this.parentMenu.closeSubmenu();
                    owner?.node.focus();
                },
                Enter: () => at >= 0 && this.activate(list[at], event),
                ' ': () => at >= 0 && this.activate(list[at], event),
                Escape: () => {
                    if (this.parentMenu) {
                        const owner = this.ownerEntry;
                        this.parentMenu.closeSubmenu();
                        owner?.node.focus();
                    } else {
                        this.hide();
                    }
                },
                Tab: () => this.root().hide(),
            };
            const action = keys[event.key];
            if (!action) {
                this.typeAhead(event, list, at);
                return;
            }
            if (event.key !== 'Tab') event.preventDefault();
            event.stopPropagation();
            action();
        }
        // A printable key jumps to the next item starting with it.
        typeAhead(event, list, at) {
            if (event.key.length !== 1 || event.ctrlKey || event.metaKey || event.altKey) return;
            const key = event.key.toLowerCase();
            for (let i = 1; i <= list.length; i++) {
                const entry = list[(at + i) % list.length];
                if (
                    String(entry.item.text || '')
                        .toLowerCase()
                        .startsWith(key)
                ) {
                    entry.node.focus();
                    event.preventDefault();
                    return;
                }
            }
        }
    }
    Ui.Menu = Menu;

    // Any press outside every open menu closes them all.
    document.addEventListener(
        'mousedown',
        (event) => {
            if (!openMenus.length) return;
            if (Menu.holds(event.target)) return;
            for (const menu of openMenus.slice()) if (!menu.parentMenu) menu.hide();
        },
        true
    );
    window.addEventListener('blur', () => {
        for (const menu of openMenus.slice()) if (!menu.parentMenu) menu.hide();
    });
})();
