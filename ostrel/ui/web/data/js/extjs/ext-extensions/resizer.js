/*
 * Ostrel web interface: drag handles that resize a panel and remember its size.
 */
(() => {
    'use strict';

    const Ui = window.Ui;
    const KEY_STEP = 16;

    // axis 'x' resizes the width, 'y' the height; `invert` is for panels
    // whose handle sits on their left/top edge (dragging towards the panel
    // makes it bigger).
    Ui.resizer = (handleEl, targetEl, opts) => {
        const o = Ui.defaults({ axis: 'x', min: 80, max: 2000, invert: false }, opts);
        const horizontal = o.axis === 'x';
        const prop = horizontal ? 'width' : 'height';
        const clampSize = (size) => Ui.clamp(Math.round(size), o.min, o.max);
        const apply = (size) => {
            targetEl.style[prop] = `${size}px`;
            handleEl.setAttribute('aria-valuenow', String(size));
        };
        const current = () => targetEl.getBoundingClientRect()[prop];
        const save = () => {
            if (o.stateKey) Ui.store.set(o.stateKey, clampSize(current()));
        };

        handleEl.classList.add('ui-resizer', horizontal ? 'ui-resizer-x' : 'ui-resizer-y');
        handleEl.setAttribute('role', 'separator');
        handleEl.setAttribute('aria-orientation', horizontal ? 'vertical' : 'horizontal');
        handleEl.setAttribute('aria-valuemin', String(o.min));
        handleEl.setAttribute('aria-valuemax', String(o.max));
        if (!handleEl.hasAttribute('tabindex')) handleEl.tabIndex = 0;

        const saved = o.stateKey ? Ui.store.get(o.stateKey, null) : null;
        if (Number.isFinite(saved)) apply(clampSize(saved));

        const offDown = Ui.on(handleEl, 'pointerdown', (event) => {
            if (event.button !== 0) return;
            event.preventDefault();
            const start = horizontal ? event.clientX : event.clientY;
            const startSize = current();
            const sign = o.invert ? -1 : 1;
            handleEl.setPointerCapture(event.pointerId);
            document.body.classList.add(horizontal ? 'ui-resizing-x' : 'ui-resizing-y');
            const offMove = Ui.on(handleEl, 'pointermove', (e) => {
                const pos = horizontal ? e.clientX : e.clientY;
                apply(clampSize(startSize + sign * (pos - start)));
            });
            const end = () => {
                offMove();
                offUp();
                offCancel();
                document.body.classList.remove('ui-resizing-x', 'ui-resizing-y');
                save();
                handleEl.dispatchEvent(new CustomEvent('resized', { detail: current() }));
            };
            const offUp = Ui.on(handleEl, 'pointerup', end);
            const offCancel = Ui.on(handleEl, 'pointercancel', end);
        });

        // Arrow keys grow or shrink by a step, keyboard users can resize too.
        const offKey = Ui.on(handleEl, 'keydown', (event) => {
            const grow = horizontal ? { ArrowRight: 1, ArrowLeft: -1 } : { ArrowDown: 1, ArrowUp: -1 };
            if (!(event.key in grow)) return;
            event.preventDefault();
            const sign = o.invert ? -1 : 1;
            apply(clampSize(current() + sign * grow[event.key] * KEY_STEP));
            save();
        });

        return {
            set(size) {
                apply(clampSize(size));
                save();
            },
            destroy() {
                offDown();
                offKey();
            },
        };
    };
})();
