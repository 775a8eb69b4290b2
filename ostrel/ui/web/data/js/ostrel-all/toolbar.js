// The main toolbar. Torrent actions act on the grid's selection and are
// disabled without one or without a daemon. On a narrow screen the actions
// marked `overflow` move into the menu of a "More" button, and a "Filters"
// button opens and closes the sidebar.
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
            overflow: true,
        },
        {
            id: 'queue-up',
            text: 'Up',
            tooltip: 'Move up the queue',
            need: 'selection',
            rpc: 'core.queue_up',
            overflow: true,
        },
        {
            id: 'queue-down',
            text: 'Down',
            tooltip: 'Move down the queue',
            need: 'selection',
            rpc: 'core.queue_down',
            overflow: true,
        },
        {
            id: 'queue-bottom',
            text: 'Bottom',
            tooltip: 'Move to the bottom of the queue',
            need: 'selection',
            rpc: 'core.queue_bottom',
            overflow: true,
        },
        '-',
        {
            id: 'preferences',
            text: 'Preferences',
            tooltip: 'Preferences',
            need: 'connected',
            run: (app) => Ostrel.PreferencesWindow?.show(app),
            overflow: true,
        },
        {
            id: 'connection-manager',
            text: 'Connection Manager',
            tooltip: 'Connection Manager',
            run: (app) => Ostrel.ConnectionManager.show(app),
            overflow: true,
        },
        '->',
        { id: 'logout', text: 'Logout', tooltip: 'Log out', run: (app) => app.logout(), overflow: true },
    ];

    // Shown only on a narrow screen (the style sheet decides).
    const NARROW_ONLY = [
        { id: 'sidebar', icon: 'list', text: 'Filters', tooltip: 'Show or hide the filters' },
        { id: 'more', icon: 'menu', text: 'More', tooltip: 'More actions' },
    ];

    class Toolbar {
        constructor(app) {
            this.app = app;
            this.buttons = new Map();
            const items = ACTIONS.map((action) => (typeof action === 'string' ? action : this.button(action)));
            const sidebar = this.narrowButton(NARROW_ONLY[0], () => this.toggleSidebar());
            const more = this.narrowButton(NARROW_ONLY[1], () => this.showMore(more));
            sidebar.el.setAttribute('aria-expanded', 'false');
            this.sidebarButton = sidebar;
            this.toolbar = new Ui.Toolbar({ items: [sidebar, ...items, more] });
            this.el = this.toolbar.el;
            this.el.classList.add('ostrel-toolbar');
            this.el.setAttribute('aria-label', _('Main toolbar'));
            app.on('selectionchange', () => this.updateState());
            app.on('connected', () => this.updateState());
            app.on('disconnected', () => this.updateState());
            Ostrel.extensions?.follow(
                'toolbarButton',
                (spec) => this.addPluginButton(spec),
                (spec) => this.removePluginButton(spec)
            );
            this.updateState();
        }

        // A plugin's button goes before the right-hand ones; its handler gets
        // the selected torrents' ids and the app. Plugin texts are their own.
        addPluginButton(spec) {
            const action = {
                id: spec.id,
                text: spec.text || '',
                tooltip: spec.tooltip || spec.text || '',
                icon: spec.icon,
                need: spec.need,
                run: (app, ids) => spec.handler?.(ids, app),
                plugin: spec,
            };
            const button = new Ui.Button({
                text: action.text,
                icon: action.icon,
                tooltip: action.tooltip,
                cls: 'ostrel-tb-plugin',
                handler: () => this.run(action),
            });
            button.el.setAttribute('data-testid', `toolbar-${spec.id}`);
            this.buttons.set(`plugin:${spec.id}`, { button, action });
            const fill = this.el.querySelector(':scope > .ui-tb-fill');
            this.el.insertBefore(button.el, fill);
            button.setDisabled(!this.enabled(action, this.app.selection()));
        }

        removePluginButton(spec) {
            const entry = this.buttons.get(`plugin:${spec.id}`);
            if (!entry || entry.action.plugin !== spec) return;
            this.buttons.delete(`plugin:${spec.id}`);
            entry.button.el.remove();
        }

        narrowButton(spec, handler) {
            const button = new Ui.Button({
                text: _(spec.text),
                icon: spec.icon,
                tooltip: _(spec.tooltip),
                cls: `ostrel-tb-${spec.id} ostrel-tb-narrow`,
                handler,
            });
            button.el.setAttribute('data-testid', `toolbar-${spec.id}`);
            return button;
        }

        // The sidebar of a narrow screen lies over the list; it starts closed.
        toggleSidebar(open) {
            const main = this.app.mainEl;
            if (!main) return;
            const shown = main.classList.toggle('ostrel-sidebar-open', open);
            this.sidebarButton.el.setAttribute('aria-expanded', String(shown));
        }

        showMore(more) {
            const ids = this.app.selection();
            const entries = ACTIONS.filter((a) => typeof a !== 'string' && a.overflow);
            this.moreMenu?.destroy();
            this.moreMenu = new Ui.Menu({
                items: entries.map((action) => ({
                    id: action.id,
                    text: _(action.tooltip),
                    icon: action.id,
                    disabled: !this.enabled(action, ids),
                    handler: () => this.run(action),
                })),
            });
            this.moreMenu.el.dataset.testid = 'toolbar-more-menu';
            this.moreMenu.showBy(more.el);
            this.moreMenu.focusEntry(0);
        }

        button(action) {
            const button = new Ui.Button({
                text: _(action.text),
                icon: action.icon || action.id,
                tooltip: _(action.tooltip),
                cls: `ostrel-tb-${action.id}${action.overflow ? ' ostrel-tb-overflow' : ''}`,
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
