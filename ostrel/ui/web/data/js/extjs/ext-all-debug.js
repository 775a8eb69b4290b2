/*
 * Ostrel web interface: what every widget builds on: the icons, the Widget
 * base class, buttons and toolbars. The other widgets are in
 * ext-extensions/, one kind to a file.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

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
})();
