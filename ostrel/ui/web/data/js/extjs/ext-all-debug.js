/*
 * Ostrel web interface: the widgets (buttons, toolbars, menus, windows,
 * message boxes, tabs and form fields).
 */
(() => {
    'use strict';

    const Ui = window.Ui;
    const tr = (text) => (typeof window._ === 'function' ? window._(text) : text);

    // ---------------------------------------------------------------- icons

    const circle = (cx, cy, r) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;

    // 16x16 line icons drawn with the current text colour; `fill` marks the
    // few solid shapes.
    const ICONS = {
        add: 'M8 3v10M3 8h10',
        minus: 'M3 8h10',
        remove: 'M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5M7 7v4M9 7v4',
        pause: 'M5.5 3.5v9M10.5 3.5v9',
        resume: { d: 'M5 3.2l7.5 4.8L5 12.8z', fill: true },
        play: { d: 'M5 3.2l7.5 4.8L5 12.8z', fill: true },
        stop: { d: 'M4 4h8v8H4z', fill: true },
        'queue-top': 'M3.5 2.5h9M8 13.5v-8M4.5 9L8 5.5 11.5 9',
        'queue-up': 'M8 13V3.5M4 7.5l4-4 4 4',
        'queue-down': 'M8 3v9.5M4 8.5l4 4 4-4',
        'queue-bottom': 'M3.5 13.5h9M8 2.5v8M4.5 7L8 10.5 11.5 7',
        preferences: `M2.5 4.5h11M2.5 11.5h11${circle(5.5, 4.5, 1.7)}${circle(10.5, 11.5, 1.7)}`,
        'connection-manager': 'M3 2.5h10v4.5H3zM3 9h10v4.5H3zM5.5 4.75h1M5.5 11.25h1',
        server: 'M3 2.5h10v4.5H3zM3 9h10v4.5H3zM5.5 4.75h1M5.5 11.25h1',
        logout: 'M9.5 3h-6v10h6M6.5 8h7.5M11.5 5.5L14 8l-2.5 2.5',
        search: `${circle(7, 7, 4.3)}M10.2 10.2l3.8 3.8`,
        close: 'M4 4l8 8M12 4l-8 8',
        check: 'M3.5 8.5l3 3 6-7',
        'chevron-right': 'M6 3.5L10.5 8 6 12.5',
        'chevron-down': 'M3.5 6L8 10.5 12.5 6',
        'chevron-up': 'M3.5 10L8 5.5l4.5 4.5',
        folder: 'M1.5 3.5h4.5l1.5 1.5h7v7.5h-13z',
        file: 'M4 1.5h5l3 3v10H4zM9 1.5v3h3',
        down: 'M8 2.5v10M4 8.5l4 4 4-4',
        up: 'M8 13.5v-10M4 7.5l4-4 4 4',
        downloading: 'M8 2.5v10M4 8.5l4 4 4-4',
        seeding: 'M8 13.5v-10M4 7.5l4-4 4 4',
        paused: 'M5.5 3.5v9M10.5 3.5v9',
        checking: 'M13 8a5 5 0 1 1-1.6-3.7M13.2 2.3v3h-3',
        refresh: 'M13 8a5 5 0 1 1-1.6-3.7M13.2 2.3v3h-3',
        queued: `${circle(8, 8, 5.8)}M8 4.8v3.5l2.2 1.5`,
        clock: `${circle(8, 8, 5.8)}M8 4.8v3.5l2.2 1.5`,
        error: `${circle(8, 8, 6)}M8 4.5v4.5M8 11v.6`,
        warning: 'M8 2l6.5 11.5h-13zM8 6.5V10M8 11.6v.4',
        info: `${circle(8, 8, 6)}M8 7v4.5M8 4.6v.4`,
        all: 'M3 4h10M3 8h10M3 12h10',
        list: 'M3 4h10M3 8h10M3 12h10',
        active: 'M9 1.5L4 9h4l-1 5.5L12 7H8z',
        tracker: `${circle(8, 8, 6)}M2 8h12M8 2c-2.5 3-2.5 9 0 12M8 2c2.5 3 2.5 9 0 12`,
        globe: `${circle(8, 8, 6)}M2 8h12M8 2c-2.5 3-2.5 9 0 12M8 2c2.5 3 2.5 9 0 12`,
        owner: `${circle(8, 5.5, 2.5)}M3 14c0-3 2.2-4.5 5-4.5s5 1.5 5 4.5`,
        user: `${circle(8, 5.5, 2.5)}M3 14c0-3 2.2-4.5 5-4.5s5 1.5 5 4.5`,
        disk: 'M2 9.5h12v4H2zM2 9.5L4 3h8l2 6.5M11 11.5h.5',
        network: `${circle(8, 3.5, 1.6)}${circle(3.5, 12, 1.6)}${circle(12.5, 12, 1.6)}M7.2 4.9l-2.9 5.7M8.8 4.9l2.9 5.7M5.1 12h5.8`,
        dht: `${circle(8, 3.5, 1.6)}${circle(3.5, 12, 1.6)}${circle(12.5, 12, 1.6)}M7.2 4.9l-2.9 5.7M8.8 4.9l2.9 5.7M5.1 12h5.8`,
        link: 'M6.5 9.5l3-3M7 4.5l1-1a2.5 2.5 0 0 1 3.5 3.5l-1 1M9 11.5l-1 1a2.5 2.5 0 0 1-3.5-3.5l1-1',
        edit: 'M10.5 2.5l3 3-8 8h-3v-3zM9 4l3 3',
        magnet: 'M3.5 2.5v6a4.5 4.5 0 0 0 9 0v-6h-3v6a1.5 1.5 0 0 1-3 0v-6zM3.5 5.5h3M9.5 5.5h3',
        lock: 'M4 7.5h8v6H4zM5.5 7.5V5a2.5 2.5 0 0 1 5 0v2.5',
        move: 'M1.5 3.5h4.5l1.5 1.5h7v7.5h-13zM6 9h5M9 7l2 2-2 2',
        speed: 'M2.5 11.5a5.5 5.5 0 1 1 11 0M8 11.5l3-4',
        upload: 'M8 11V2.5M4.5 6L8 2.5 11.5 6M2.5 13.5h11',
        download: 'M8 2.5V11M4.5 7.5L8 11l3.5-3.5M2.5 13.5h11',
        connections: 'M6.5 9.5l3-3M7 4.5l1-1a2.5 2.5 0 0 1 3.5 3.5l-1 1M9 11.5l-1 1a2.5 2.5 0 0 1-3.5-3.5l1-1',
        menu: `${circle(8, 3.5, 0.9)}${circle(8, 8, 0.9)}${circle(8, 12.5, 0.9)}`,
        moving: 'M1.5 3.5h4.5l1.5 1.5h7v7.5h-13zM6 9h5M9 7l2 2-2 2',
        allocating: 'M2 9.5h12v4H2zM2 9.5L4 3h8l2 6.5M11 11.5h.5',
    };

    // Unknown names still give a sized, classed element so style sheets can
    // draw them.
    Ui.icon = (name, opts) => {
        if (name instanceof Node) return name;
        const spec = ICONS[name];
        const cls = `ui-icon ui-icon-${String(name).replace(new RegExp('[^a-zA-Z0-9_-]', 'g'), '')}`;
        if (!spec) return Ui.el('span', { class: cls, attrs: { 'aria-hidden': 'true' } });
        const d = typeof spec === 'string' ? spec : spec.d;
        const solid = typeof spec === 'object' && spec.fill;
        return Ui.svg(
            `svg.${cls.split(' ').join('.')}`,
            {
                viewBox: '0 0 16 16',
                width: opts?.size || 16,
                height: opts?.size || 16,
                'aria-hidden': 'true',
                focusable: 'false',
                style: opts?.size ? `width:${opts.size}px;height:${opts.size}px` : null,
            },
            Ui.svg('path', {
                d,
                fill: solid ? 'currentColor' : 'none',
                stroke: 'currentColor',
                'stroke-width': solid ? 1 : 1.5,
                'stroke-linecap': 'round',
                'stroke-linejoin': 'round',
            })
        );
    };
    Ui.icons = ICONS;

    // A string icon naming a URL (tracker icons, flags) is shown as an image.
    Ui.iconOrImage = (icon) => {
        if (!icon) return null;
        if (icon instanceof Node) return icon;
        if (typeof icon === 'string' && (icon.includes('/') || icon.startsWith('data:'))) {
            return Ui.el('img.ui-icon.ui-icon-img', { src: icon, alt: '', attrs: { 'aria-hidden': 'true' } });
        }
        return Ui.icon(icon);
    };

    // --------------------------------------------------------------- widget

    class Widget extends Ui.Emitter {
        constructor(opts) {
            super();
            this.opts = opts || {};
            this.el = null;
        }
        show() {
            if (this.el) this.el.hidden = false;
            return this;
        }
        hide() {
            if (this.el) this.el.hidden = true;
            return this;
        }
        isVisible() {
            return !!this.el && !this.el.hidden && this.el.isConnected;
        }
        destroy() {
            if (this.destroyed) return;
            this.destroyed = true;
            this.emit('destroy', this);
            this.el?.remove();
            this.removeAllListeners();
        }
        // Options every widget understands on its root element.
        applyCommon(opts) {
            if (opts.cls) Ui.el('span', { class: opts.cls }).classList.forEach((c) => this.el.classList.add(c));
            if (opts.testid) this.el.dataset.testid = opts.testid;
            if (opts.id) this.el.id = opts.id;
        }
    }
    Ui.Widget = Widget;

    // --------------------------------------------------------------- button

    class Button extends Widget {
        constructor(opts) {
            super(opts);
            const o = this.opts;
            this.textEl = Ui.el('span.ui-btn-text');
            this.iconEl = o.icon ? Ui.iconOrImage(o.icon) : null;
            this.el = Ui.el(
                'button.ui-btn',
                { type: 'button', title: o.tooltip || '', on: { click: (e) => this.onClick(e) } },
                this.iconEl,
                this.textEl
            );
            this.applyCommon(o);
            if (o.toggle) this.setPressed(!!o.pressed);
            this.setText(o.text || '');
            if (o.tooltip && !o.text) this.el.setAttribute('aria-label', o.tooltip);
            if (o.primary) this.el.classList.add('ui-btn-primary');
            this.setDisabled(!!o.disabled);
        }
        onClick(event) {
            if (this.el.disabled) return;
            if (this.opts.toggle) this.setPressed(!this.pressed);
            this.opts.handler?.(this, event);
            this.emit('click', this, event);
        }
        setText(text) {
            Ui.text(this.textEl, text);
            this.el.classList.toggle('ui-btn-icon-only', !text);
            return this;
        }
        setTooltip(text) {
            this.el.title = text || '';
            if (!this.textEl.textContent) this.el.setAttribute('aria-label', text || '');
            return this;
        }
        setDisabled(disabled) {
            this.el.disabled = !!disabled;
            return this;
        }
        isDisabled() {
            return this.el.disabled;
        }
        setPressed(pressed) {
            this.pressed = !!pressed;
            this.el.setAttribute('aria-pressed', String(this.pressed));
            this.el.classList.toggle('ui-pressed', this.pressed);
            return this;
        }
        focus() {
            this.el.focus();
        }
    }
    Ui.Button = Button;

    // -------------------------------------------------------------- toolbar

    class Toolbar extends Widget {
        constructor(opts) {
            super(opts);
            this.el = Ui.el('div.ui-toolbar', { attrs: { role: 'toolbar' } });
            this.applyCommon(this.opts);
            this.items = [];
            for (const item of this.opts.items || []) this.add(item);
            this.el.addEventListener('keydown', (e) => this.onKey(e));
        }
        add(item) {
            let node;
            if (item === '-') node = Ui.el('span.ui-tb-sep', { attrs: { role: 'separator' } });
            else if (item === '->') node = Ui.el('span.ui-tb-fill');
            else node = Ui.toEl(item);
            this.items.push(item);
            if (node) this.el.appendChild(node);
            return item;
        }
        // Left/Right move between the buttons, as in desktop toolbars; Tab
        // still reaches each of them.
        onKey(event) {
            if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
            if (event.target.matches('input, textarea, select')) return;
            const buttons = Array.from(this.el.querySelectorAll('button:not([disabled])'));
            const at = buttons.indexOf(document.activeElement);
            if (at < 0) return;
            const step = event.key === 'ArrowLeft' ? -1 : 1;
            buttons[(at + step + buttons.length) % buttons.length].focus();
            event.preventDefault();
        }
    }
    Ui.Toolbar = Toolbar;

    // ----------------------------------------------------------------- menu

    let openMenus = [];

    class Menu extends Widget {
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
            if (openMenus.some((m) => m.el.contains(event.target))) return;
            for (const menu of openMenus.slice()) if (!menu.parentMenu) menu.hide();
        },
        true
    );
    window.addEventListener('blur', () => {
        for (const menu of openMenus.slice()) if (!menu.parentMenu) menu.hide();
    });

    // --------------------------------------------------------------- window

    let zCounter = 1000;
    const windowStack = [];

    class Window extends Widget {
        constructor(opts) {
            super(opts);
            const o = (this.opts = Ui.defaults({ modal: true, closable: true }, this.opts));
            const titleId = Ui.uid('ui-win-title');
            this.titleEl = Ui.el('span.ui-window-title', { id: titleId, text: o.title || '' });
            this.closeBtn = o.closable
                ? new Button({
                      icon: 'close',
                      tooltip: tr('Close'),
                      cls: 'ui-window-close',
                      handler: () => this.close(),
                  })
                : null;
            this.header = Ui.el('div.ui-window-header', this.titleEl, this.closeBtn);
            this.body = Ui.el('div.ui-window-body');
            this.buttons = (o.buttons || []).map(
                (b) =>
                    new Button({
                        text: b.text,
                        icon: b.icon,
                        primary: b.primary,
                        cls: b.cls,
                        testid: b.testid,
                        disabled: b.disabled,
                        handler: () => b.handler?.(this),
                    })
            );
            this.footer = this.buttons.length ? Ui.el('div.ui-window-footer', this.buttons) : null;
            this.el = Ui.el(
                'div.ui-window',
                {
                    attrs: { role: 'dialog', 'aria-modal': o.modal ? 'true' : null, 'aria-labelledby': titleId },
                    tabIndex: -1,
                    on: { keydown: (e) => this.onKey(e), mousedown: () => this.toFront() },
                },
                this.header,
                this.body,
                this.footer
            );
            this.applyCommon(o);
            if (o.width) this.el.style.width = typeof o.width === 'number' ? `${o.width}px` : o.width;
            if (o.height) this.el.style.height = typeof o.height === 'number' ? `${o.height}px` : o.height;
            if (o.resizable) {
                this.el.classList.add('ui-window-resizable');
                this.el.appendChild(Ui.el('div.ui-window-grip', { on: { pointerdown: (e) => this.startResize(e) } }));
            }
            // A press on the mask must not move the focus to the page body.
            this.mask = o.modal ? Ui.el('div.ui-modal-mask', { on: { mousedown: (e) => e.preventDefault() } }) : null;
            this.header.addEventListener('pointerdown', (e) => this.startDrag(e));
            const items = Array.isArray(o.items) ? o.items : o.items ? [o.items] : [];
            for (const item of items) {
                const node = Ui.toEl(item);
                if (node) this.body.appendChild(node);
            }
            this.el.hidden = true;
        }
        show() {
            if (this.destroyed) return this;
            if (!this.el.isConnected) {
                this.returnFocus = document.activeElement;
                if (this.mask) document.body.appendChild(this.mask);
                document.body.appendChild(this.el);
                windowStack.push(this);
                this.el.hidden = false;
                this.toFront();
                this.center();
                this.focusFirst();
                this.emit('show', this);
            } else {
                this.el.hidden = false;
                if (this.mask) this.mask.hidden = false;
                this.toFront();
            }
            return this;
        }
        hide() {
            this.el.hidden = true;
            if (this.mask) this.mask.hidden = true;
            return this;
        }
        toFront() {
            if (this.mask) this.mask.style.zIndex = String(++zCounter);
            this.el.style.zIndex = String(++zCounter);
        }
        center() {
            const rect = this.el.getBoundingClientRect();
            const vw = document.documentElement.clientWidth;
            const vh = document.documentElement.clientHeight;
            this.el.style.left = `${Math.max(0, Math.round((vw - rect.width) / 2))}px`;
            this.el.style.top = `${Math.max(0, Math.round((vh - rect.height) / 3))}px`;
        }
        // The first field gets the focus; a window without fields focuses
        // its primary button so Enter confirms.
        focusFirst() {
            const inBody = Ui.focusables(this.body);
            const field = inBody.find((n) => n.matches('input, select, textarea')) || inBody[0];
            const primary = this.buttons.find((b) => b.opts.primary && !b.isDisabled());
            const target = field || primary?.el || Ui.focusables(this.el)[0] || this.el;
            target.focus({ preventScroll: true });
        }
        setTitle(title) {
            Ui.text(this.titleEl, title);
            return this;
        }
        setBusy(busy, text) {
            if (busy) {
                if (!this.busyEl) {
                    this.busyText = Ui.el('span.ui-busy-text');
                    this.busyEl = Ui.el(
                        'div.ui-busy-mask',
                        { attrs: { role: 'status' } },
                        Ui.el('span.ui-spinner'),
                        this.busyText
                    );
                }
                Ui.text(this.busyText, text || tr('Please wait...'));
                if (!this.busyEl.isConnected) this.el.appendChild(this.busyEl);
                this.el.setAttribute('aria-busy', 'true');
            } else {
                this.busyEl?.remove();
                this.el.removeAttribute('aria-busy');
            }
            return this;
        }
        getButton(index) {
            return this.buttons[index] || null;
        }
        close() {
            if (this.destroyed) return;
            this.emit('close', this);
            this.destroy();
        }
        destroy() {
            if (this.destroyed) return;
            const at = windowStack.indexOf(this);
            if (at >= 0) windowStack.splice(at, 1);
            this.mask?.remove();
            const back = this.returnFocus;
            super.destroy();
            // Focus goes back where it came from when that is still usable:
            // in the window now on top, or anywhere when none is left.
            const top = windowStack[windowStack.length - 1];
            if (back?.isConnected && (!top || top.el.contains(back))) back.focus({ preventScroll: true });
            else top?.focusFirst();
        }
        isTop() {
            return windowStack[windowStack.length - 1] === this;
        }
        onKey(event) {
            // While busy the window waits for its own work; keys must not
            // close it or start the same action again.
            if (this.el.hasAttribute('aria-busy') && (event.key === 'Escape' || event.key === 'Enter')) {
                event.preventDefault();
                return;
            }
            if (event.key === 'Escape' && this.opts.closable && !event.defaultPrevented) {
                event.preventDefault();
                event.stopPropagation();
                this.close();
            } else if (event.key === 'Tab' && this.opts.modal) {
                this.trapTab(event);
            } else if (event.key === 'Enter' && !event.defaultPrevented) {
                this.defaultAction(event);
            }
        }
        trapTab(event) {
            const nodes = Ui.focusables(this.el);
            if (!nodes.length) {
                event.preventDefault();
                return;
            }
            const first = nodes[0];
            const last = nodes[nodes.length - 1];
            const active = document.activeElement;
            if (event.shiftKey && (active === first || !this.el.contains(active) || active === this.el)) {
                last.focus();
                event.preventDefault();
            } else if (!event.shiftKey && (active === last || !this.el.contains(active))) {
                first.focus();
                event.preventDefault();
            }
        }
        // Enter in a single-line field presses the primary button, as in
        // desktop dialogs.
        defaultAction(event) {
            const target = event.target;
            if (!target.matches('input') || ['checkbox', 'radio', 'button', 'file'].includes(target.type)) return;
            const primary = this.buttons.find((b) => b.opts.primary);
            if (!primary || primary.isDisabled()) return;
            event.preventDefault();
            primary.onClick(event);
        }
        startDrag(event) {
            if (event.button !== 0 || event.target.closest('button')) return;
            const rect = this.el.getBoundingClientRect();
            const dx = event.clientX - rect.left;
            const dy = event.clientY - rect.top;
            this.dragWith(event, this.header, (e) => {
                const vw = document.documentElement.clientWidth;
                const vh = document.documentElement.clientHeight;
                this.el.style.left = `${Ui.clamp(e.clientX - dx, 40 - rect.width, vw - 40)}px`;
                this.el.style.top = `${Ui.clamp(e.clientY - dy, 0, vh - 30)}px`;
            });
        }
        startResize(event) {
            const rect = this.el.getBoundingClientRect();
            this.dragWith(event, event.currentTarget, (e) => {
                this.el.style.width = `${Math.max(200, rect.width + e.clientX - event.clientX)}px`;
                this.el.style.height = `${Math.max(120, rect.height + e.clientY - event.clientY)}px`;
            });
        }
        dragWith(event, handle, move) {
            event.preventDefault();
            handle.setPointerCapture(event.pointerId);
            const offMove = Ui.on(handle, 'pointermove', move);
            const end = () => {
                offMove();
                offUp();
                offCancel();
            };
            const offUp = Ui.on(handle, 'pointerup', end);
            const offCancel = Ui.on(handle, 'pointercancel', end);
        }
    }
    Ui.Window = Window;

    // A modal window keeps the focus: focus that lands outside the top-most
    // modal window (e.g. a click on the page behind the mask) is pulled back.
    document.addEventListener('focusin', (event) => {
        const top = windowStack[windowStack.length - 1];
        if (!top || !top.opts.modal || top.el.hidden) return;
        if (top.el.contains(event.target)) return;
        if (openMenus.some((m) => m.el.contains(event.target))) return;
        top.focusFirst();
    });

    // ------------------------------------------------------------- messages

    function messageBox({ title, text, kind, buttons, field }) {
        return new Promise((resolve) => {
            let result;
            const win = new Window({
                title,
                width: 420,
                cls: `ui-msgbox ui-msgbox-${kind}`,
                testid: 'message-box',
                buttons: buttons.map((b) => ({
                    text: b.text,
                    primary: b.primary,
                    testid: b.testid,
                    handler: (w) => {
                        result = b.value();
                        w.close();
                    },
                })),
            });
            win.body.appendChild(
                Ui.el(
                    'div.ui-msgbox-content',
                    kind === 'prompt'
                        ? null
                        : Ui.el(
                              `span.ui-msgbox-icon.ui-msgbox-icon-${kind}`,
                              Ui.icon(kind === 'confirm' ? 'warning' : kind)
                          ),
                    Ui.el('div.ui-msgbox-text', { text: text ?? '' }, field ? field.el : null)
                )
            );
            win.on('close', () => resolve(result));
            win.show();
            if (field) field.focus();
        });
    }

    const okButton = (value) => ({ text: tr('OK'), primary: true, testid: 'msg-ok', value });
    const cancelButton = (value) => ({ text: tr('Cancel'), testid: 'msg-cancel', value });

    Ui.msg = {
        alert(title, text) {
            return messageBox({ title, text, kind: 'info', buttons: [okButton(() => undefined)] });
        },
        error(title, text) {
            return messageBox({ title, text, kind: 'error', buttons: [okButton(() => undefined)] });
        },
        async confirm(title, text, opts) {
            const ok = Object.assign(
                okButton(() => true),
                opts?.okText ? { text: opts.okText } : {}
            );
            const answer = await messageBox({
                title,
                text,
                kind: 'confirm',
                buttons: [cancelButton(() => false), ok],
            });
            return answer === true;
        },
        async prompt(title, label, value) {
            const field = new TextField({ name: 'value', label, value: value ?? '' });
            const answer = await messageBox({
                title,
                text: '',
                kind: 'prompt',
                field,
                buttons: [cancelButton(() => null), okButton(() => field.getValue())],
            });
            return answer ?? null;
        },
    };

    let toastBox = null;
    Ui.toast = (text, opts) => {
        const type = opts?.type === 'error' ? 'error' : 'info';
        if (!toastBox || !toastBox.isConnected) {
            toastBox = Ui.el('div.ui-toasts', { attrs: { 'aria-live': 'polite' } });
            document.body.appendChild(toastBox);
        }
        const node = Ui.el(
            `div.ui-toast.ui-toast-${type}`,
            { attrs: { role: type === 'error' ? 'alert' : 'status' }, on: { click: () => node.remove() } },
            Ui.icon(type === 'error' ? 'error' : 'info'),
            Ui.el('span', { text })
        );
        toastBox.appendChild(node);
        setTimeout(() => node.remove(), opts?.duration || (type === 'error' ? 6000 : 3500));
        return node;
    };

    // ----------------------------------------------------------------- tabs

    class Tabs extends Widget {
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

    // --------------------------------------------------------------- fields

    class Field extends Widget {
        constructor(opts) {
            super(opts);
            this.name = this.opts.name;
            this.inputId = Ui.uid('ui-field');
        }
        // Builds the labelled row around `control`.
        buildRow(control, labelFor) {
            const o = this.opts;
            this.labelEl = o.label ? Ui.el('label.ui-field-label', { text: o.label, htmlFor: labelFor || '' }) : null;
            this.el = Ui.el('div.ui-field', this.labelEl, Ui.el('div.ui-field-control', control));
            this.applyCommon(o);
            if (o.width)
                this.el.style.setProperty('--ui-field-width', typeof o.width === 'number' ? `${o.width}px` : o.width);
            if (o.tooltip) this.el.title = o.tooltip;
        }
        setDisabled(disabled) {
            this.disabled = !!disabled;
            this.el.classList.toggle('ui-disabled', this.disabled);
            for (const node of this.el.querySelectorAll('input, select, textarea, button'))
                node.disabled = this.disabled;
            return this;
        }
        focus() {
            this.el.querySelector('input, select, textarea')?.focus();
        }
        changed() {
            this.emit('change', this.getValue(), this);
        }
    }
    Ui.Field = Field;

    class TextField extends Field {
        constructor(opts) {
            super(opts);
            const o = this.opts;
            this.input = Ui.el('input.ui-input', {
                id: this.inputId,
                name: o.name || '',
                type: o.password ? 'password' : 'text',
                placeholder: o.placeholder || '',
                value: o.value ?? '',
                autocomplete: o.password ? 'current-password' : 'off',
                spellcheck: false,
                on: { change: () => this.changed(), input: () => this.emit('input', this.getValue(), this) },
            });
            if (o.inputTestid) this.input.dataset.testid = o.inputTestid;
            this.buildRow(this.input, this.inputId);
        }
        getValue() {
            return this.input.value;
        }
        setValue(value) {
            this.input.value = value ?? '';
            return this;
        }
    }
    Ui.TextField = TextField;

    class TextArea extends Field {
        constructor(opts) {
            super(opts);
            this.input = Ui.el('textarea.ui-input.ui-textarea', {
                id: this.inputId,
                name: this.opts.name || '',
                rows: this.opts.rows || 4,
                value: this.opts.value ?? '',
                spellcheck: false,
                on: { change: () => this.changed() },
            });
            this.buildRow(this.input, this.inputId);
            this.el.classList.add('ui-field-tall');
        }
        getValue() {
            return this.input.value;
        }
        setValue(value) {
            this.input.value = value ?? '';
            return this;
        }
    }
    Ui.TextArea = TextArea;

    class NumberField extends Field {
        constructor(opts) {
            super(Ui.defaults({ step: 1, decimals: 0 }, opts));
            const o = this.opts;
            this.min = o.min ?? -Infinity;
            this.max = o.max ?? Infinity;
            this.input = Ui.el('input.ui-input.ui-number', {
                id: this.inputId,
                name: o.name || '',
                type: 'text',
                autocomplete: 'off',
                attrs: { inputmode: o.decimals ? 'decimal' : 'numeric', role: 'spinbutton' },
                on: {
                    change: () => this.commit(),
                    keydown: (e) => this.onKey(e),
                    wheel: (e) => this.onWheel(e),
                },
            });
            if (Number.isFinite(this.min)) this.input.setAttribute('aria-valuemin', this.min);
            if (Number.isFinite(this.max)) this.input.setAttribute('aria-valuemax', this.max);
            const spin = (dir) =>
                Ui.el(
                    `button.ui-spin.ui-spin-${dir > 0 ? 'up' : 'down'}`,
                    {
                        type: 'button',
                        tabIndex: -1,
                        attrs: { 'aria-hidden': 'true' },
                        on: { click: () => this.stepBy(dir), mousedown: (e) => e.preventDefault() },
                    },
                    Ui.icon(dir > 0 ? 'chevron-up' : 'chevron-down', { size: 10 })
                );
            const box = Ui.el(
                'div.ui-number-box',
                this.input,
                Ui.el('div.ui-spins', spin(1), spin(-1)),
                o.suffix ? Ui.el('span.ui-suffix', { text: o.suffix }) : null
            );
            this.buildRow(box, this.inputId);
            this.value = this.clamp(o.value ?? (Number.isFinite(this.min) ? Math.max(0, this.min) : 0));
            this.paint();
        }
        clamp(value) {
            let v = Number(value);
            if (!Number.isFinite(v)) v = this.value ?? 0;
            const factor = 10 ** this.opts.decimals;
            v = Math.round(v * factor) / factor;
            return Ui.clamp(v, this.min, this.max);
        }
        paint() {
            this.input.value = this.value.toFixed(this.opts.decimals);
            this.input.setAttribute('aria-valuenow', this.value);
        }
        // Typed text: "1,5" is read as 1.5; junk keeps the old value.
        commit() {
            const text = this.input.value.trim().replace(',', '.');
            const parsed = text === '' || Number.isNaN(Number(text)) ? this.value : Number(text);
            this.set(parsed, true);
        }
        set(value, notify) {
            const old = this.value;
            this.value = this.clamp(value);
            this.paint();
            if (notify && old !== this.value) this.changed();
        }
        stepBy(dir) {
            if (this.disabled) return;
            this.commitQuietly();
            this.set(this.value + dir * this.opts.step, true);
        }
        commitQuietly() {
            const text = this.input.value.trim().replace(',', '.');
            if (text !== '' && !Number.isNaN(Number(text))) this.value = this.clamp(Number(text));
        }
        onKey(event) {
            const steps = { ArrowUp: 1, ArrowDown: -1, PageUp: 10, PageDown: -10 };
            if (event.key === 'Enter') this.commit();
            if (!(event.key in steps)) return;
            event.preventDefault();
            this.stepBy(steps[event.key]);
        }
        onWheel(event) {
            if (document.activeElement !== this.input) return;
            event.preventDefault();
            this.stepBy(event.deltaY < 0 ? 1 : -1);
        }
        getValue() {
            this.commitQuietly();
            return this.value;
        }
        setValue(value) {
            this.set(value, false);
            return this;
        }
    }
    Ui.NumberField = NumberField;

    class Checkbox extends Field {
        constructor(opts) {
            super(opts);
            const o = this.opts;
            this.input = Ui.el('input.ui-checkbox', {
                id: this.inputId,
                name: o.name || '',
                type: 'checkbox',
                checked: !!o.value,
                on: { change: () => this.changed() },
            });
            this.labelEl = Ui.el(
                'label.ui-check-label',
                { htmlFor: this.inputId },
                this.input,
                Ui.el('span', { text: o.label ?? '' })
            );
            this.el = Ui.el('div.ui-field.ui-field-check', Ui.el('div.ui-field-control', this.labelEl));
            this.applyCommon(o);
        }
        getValue() {
            return this.input.checked;
        }
        setValue(value) {
            this.input.checked = !!value;
            return this;
        }
    }
    Ui.Checkbox = Checkbox;

    // Option values keep their type (numbers stay numbers) although the DOM
    // stores strings.
    class Select extends Field {
        constructor(opts) {
            super(opts);
            this.input = Ui.el('select.ui-input.ui-select', {
                id: this.inputId,
                name: this.opts.name || '',
                on: { change: () => this.changed() },
            });
            this.buildRow(this.input, this.inputId);
            this.setOptions(this.opts.options || []);
            if (this.opts.value !== undefined) this.setValue(this.opts.value);
        }
        setOptions(options) {
            const current = this.values ? this.getValue() : undefined;
            this.values = options.map((o) => (Array.isArray(o) ? o[0] : o));
            Ui.clear(this.input);
            options.forEach((o, i) => {
                const text = Array.isArray(o) ? o[1] : o;
                this.input.appendChild(Ui.el('option', { value: String(i), text: text ?? '' }));
            });
            if (current !== undefined) this.setValue(current);
            return this;
        }
        getValue() {
            const at = this.input.selectedIndex;
            return at >= 0 ? this.values[at] : undefined;
        }
        setValue(value) {
            let at = this.values.findIndex((v) => v === value);
            if (at < 0) at = this.values.findIndex((v) => String(v) === String(value));
            if (at >= 0) this.input.selectedIndex = at;
            return this;
        }
    }
    Ui.Select = Select;

    class RadioGroup extends Field {
        constructor(opts) {
            super(opts);
            const o = this.opts;
            const groupName = Ui.uid(`ui-radio-${o.name || ''}`);
            const labelId = Ui.uid('ui-radio-label');
            this.values = (o.options || []).map((opt) => opt[0]);
            this.inputs = (o.options || []).map(([value, text], i) => {
                const input = Ui.el('input.ui-radio', {
                    type: 'radio',
                    name: groupName,
                    value: String(i),
                    id: `${this.inputId}-${i}`,
                    on: { change: () => this.changed() },
                });
                return { input, value, text };
            });
            const box = Ui.el(
                'div.ui-radio-group',
                { attrs: { role: 'radiogroup', 'aria-labelledby': o.label ? labelId : null } },
                this.inputs.map(({ input, text }) =>
                    Ui.el('label.ui-check-label', input, Ui.el('span', { text: text ?? '' }))
                )
            );
            this.buildRow(box, null);
            if (this.labelEl) this.labelEl.id = labelId;
            this.setValue(o.value !== undefined ? o.value : this.values[0]);
        }
        getValue() {
            const hit = this.inputs.find((r) => r.input.checked);
            return hit ? hit.value : undefined;
        }
        setValue(value) {
            for (const r of this.inputs) r.input.checked = r.value === value || String(r.value) === String(value);
            return this;
        }
    }
    Ui.RadioGroup = RadioGroup;

    // ----------------------------------------------------------------- form

    const isField = (item) => item instanceof Field;

    class Fieldset extends Widget {
        constructor(opts) {
            super(opts);
            this.items = this.opts.items || [];
            this.el = Ui.el(
                'fieldset.ui-fieldset',
                this.opts.title ? Ui.el('legend.ui-legend', { text: this.opts.title }) : null,
                this.items.map((i) => Ui.toEl(i))
            );
            this.applyCommon(this.opts);
        }
        add(item) {
            this.items.push(item);
            this.el.appendChild(Ui.toEl(item));
            return item;
        }
        fields() {
            return collectFields(this.items);
        }
    }
    Ui.Fieldset = Fieldset;

    function collectFields(items) {
        const out = [];
        for (const item of items) {
            if (isField(item)) out.push(item);
            else if (item instanceof Fieldset || item instanceof Form) out.push(...item.fields());
        }
        return out;
    }

    class Form extends Widget {
        constructor(opts) {
            super(opts);
            this.items = this.opts.items || [];
            this.el = Ui.el(
                'div.ui-form',
                this.items.map((i) => Ui.toEl(i))
            );
            this.applyCommon(this.opts);
            this.baseline = {};
            this.wire(this.fields());
        }
        // The values a field starts with are its baseline until setValues.
        wire(fields) {
            for (const f of fields) {
                if (f.name && !(f.name in this.baseline)) this.baseline[f.name] = f.getValue();
                f.on('change', (value) => this.emit('change', f.name, value, f));
            }
        }
        add(item) {
            this.items.push(item);
            this.el.appendChild(Ui.toEl(item));
            this.wire(collectFields([item]));
            return item;
        }
        fields() {
            return collectFields(this.items);
        }
        field(name) {
            return this.fields().find((f) => f.name === name) || null;
        }
        getValues() {
            const out = {};
            for (const f of this.fields()) if (f.name) out[f.name] = f.getValue();
            return out;
        }
        setValues(values) {
            for (const f of this.fields()) {
                if (f.name && Object.prototype.hasOwnProperty.call(values, f.name)) {
                    f.setValue(values[f.name]);
                    this.baseline[f.name] = f.getValue();
                }
            }
            return this;
        }
        getChanged() {
            const out = {};
            for (const [name, value] of Object.entries(this.getValues())) {
                if (!sameValue(value, this.baseline[name])) out[name] = value;
            }
            return out;
        }
    }
    Ui.Form = Form;

    function sameValue(a, b) {
        if (a === b) return true;
        if (typeof a === 'object' || typeof b === 'object') return JSON.stringify(a) === JSON.stringify(b);
        return false;
    }
})();
