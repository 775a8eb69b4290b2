/*
 * Ostrel web interface: windows, modal or not, with a title bar, buttons
 * and a busy mask.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    let zCounter = 1000;
    const windowStack = [];

    class Window extends Ui.Widget {
        constructor(opts) {
            super(opts);
            const o = (this.opts = Ui.defaults({ modal: true, closable: true }, this.opts));
            const titleId = Ui.uid('ui-win-title');
            this.titleEl = Ui.el('span.ui-window-title', { id: titleId, text: o.title || '' });
            this.closeBtn = o.closable
                ? new Ui.Button({
                      icon: 'close',
                      tooltip: Ui.tr('Close'),
                      cls: 'ui-window-close',
                      handler: () => this.close(),
                  })
                : null;
            this.header = Ui.el('div.ui-window-header', this.titleEl, this.closeBtn);
            this.body = Ui.el('div.ui-window-body');
            this.buttons = (o.buttons || []).map(
                (b) =>
                    new Ui.Button({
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
                Ui.text(this.busyText, text || Ui.tr('Please wait...'));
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
        if (Ui.Menu.holds(event.target)) return;
        top.focusFirst();
    });
})();
