// The main toolbar. Torrent actions act on the grid's selection and are
// disabled without one or without a daemon.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    // need: 'connected' (a daemon), 'selection' (and selected torrents).
    const ACTIONS = [
        {
            id: 'add',
            text: 'Add',
            tooltip: 'Add torrents',
            need: 'connected',
            run: (app) => Ostrel.AddDialog?.show(app),
        },
        {
            id: 'remove',
            text: 'Remove',
            tooltip: 'Remove the selected torrents',
            need: 'selection',
            run: (app, ids) => Ostrel.dialogs?.remove(app, ids),
        },
        '-',
        {
            id: 'pause',
            text: 'Pause',
            tooltip: 'Pause the selected torrents',
            need: 'selection',
            rpc: 'core.pause_torrents',
        },
        {
            id: 'resume',
            text: 'Resume',
            tooltip: 'Resume the selected torrents',
            need: 'selection',
            rpc: 'core.resume_torrents',
        },
        '-',
        {
            id: 'queue-top',
            text: 'Top',
            tooltip: 'Move to the top of the queue',
            need: 'selection',
            rpc: 'core.queue_top',
        },
        { id: 'queue-up', text: 'Up', tooltip: 'Move up the queue', need: 'selection', rpc: 'core.queue_up' },
        { id: 'queue-down', text: 'Down', tooltip: 'Move down the queue', need: 'selection', rpc: 'core.queue_down' },
        {
            id: 'queue-bottom',
            text: 'Bottom',
            tooltip: 'Move to the bottom of the queue',
            need: 'selection',
            rpc: 'core.queue_bottom',
        },
        '-',
        {
            id: 'preferences',
            text: 'Preferences',
            tooltip: 'Preferences',
            need: 'connected',
            run: (app) => Ostrel.PreferencesWindow?.show(app),
        },
        {
            id: 'connection-manager',
            text: 'Connection Manager',
            tooltip: 'Connection Manager',
            run: (app) => Ostrel.ConnectionManager.show(app),
        },
        '->',
        { id: 'logout', text: 'Logout', tooltip: 'Log out', run: (app) => app.logout() },
    ];

    class Toolbar {
        constructor(app) {
            this.app = app;
            this.buttons = new Map();
            const items = ACTIONS.map((action) => (typeof action === 'string' ? action : this.button(action)));
            this.toolbar = new Ui.Toolbar({ items });
            this.el = this.toolbar.el;
            this.el.classList.add('ostrel-toolbar');
            this.el.setAttribute('aria-label', _('Main toolbar'));
            app.on('selectionchange', () => this.updateState());
            app.on('connected', () => this.updateState());
            app.on('disconnected', () => this.updateState());
            this.updateState();
        }

        button(action) {
            const button = new Ui.Button({
                text: _(action.text),
                icon: action.icon || action.id,
                tooltip: _(action.tooltip),
                cls: `ostrel-tb-${action.id}`,
                handler: () => this.run(action),
            });
            button.el.setAttribute('data-testid', `toolbar-${action.id}`);
            this.buttons.set(action.id, { button, action });
            return button;
        }

        async run(action) {
            const ids = this.app.selection();
            if (!this.enabled(action, ids)) return;
            if (action.run) return action.run(this.app, ids);
            try {
                await this.app.client.call(action.rpc, ids);
            } catch (e) {
                Ui.toast(Ostrel.errorText(e), { type: 'error' });
            }
            this.app.refresh();
        }

        enabled(action, ids) {
            if (action.need === 'selection') return this.app.connected && ids.length > 0;
            if (action.need === 'connected') return this.app.connected;
            return true;
        }

        updateState() {
            const ids = this.app.selection();
            for (const { button, action } of this.buttons.values()) button.setDisabled(!this.enabled(action, ids));
        }
    }

    Ostrel.Toolbar = Toolbar;
})();
