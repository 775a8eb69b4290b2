/*
 * Ostrel web interface: message boxes (alert, error, confirm, prompt) and
 * toasts.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    function messageBox({ title, text, kind, buttons, field }) {
        return new Promise((resolve) => {
            let result;
            const win = new Ui.Window({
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

    const okButton = (value) => ({ text: Ui.tr('OK'), primary: true, testid: 'msg-ok', value });
    const cancelButton = (value) => ({ text: Ui.tr('Cancel'), testid: 'msg-cancel', value });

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
            const field = new Ui.TextField({ name: 'value', label, value: value ?? '' });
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
})();
