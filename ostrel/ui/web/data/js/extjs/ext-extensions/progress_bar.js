/*
 * Ostrel web interface: a small progress bar used in grid cells and panels.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    // The text is drawn twice: once on the empty track and once on the
    // fill, which is clipped to the progress, so it stays readable over both.
    Ui.progressBar = (fraction, text) => {
        const lowText = Ui.el('span.ui-progress-text');
        const highText = Ui.el('span.ui-progress-text');
        const fill = Ui.el('div.ui-progress-fill', highText);
        const el = Ui.el(
            'div.ui-progress',
            { attrs: { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' } },
            lowText,
            fill
        );
        el.progressParts = { fill, lowText, highText };
        Ui.updateProgressBar(el, fraction, text);
        return el;
    };

    Ui.updateProgressBar = (el, fraction, text) => {
        const parts = el.progressParts;
        if (!parts) return el;
        const value = Ui.clamp(Number(fraction) || 0, 0, 1);
        const percent = Math.round(value * 1000) / 10;
        if (el.progressValue !== percent) {
            el.progressValue = percent;
            parts.fill.style.clipPath = `inset(0 ${100 - percent}% 0 0)`;
            el.setAttribute('aria-valuenow', String(percent));
        }
        const label = text === undefined || text === null ? `${percent.toFixed(1)}%` : String(text);
        Ui.text(parts.lowText, label);
        Ui.text(parts.highText, label);
        if (el.getAttribute('aria-valuetext') !== label) el.setAttribute('aria-valuetext', label);
        return el;
    };
})();
