(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    // The per-torrent limits offered in the options submenu. `config` is the daemon's global key,
    // the starting value of "Other..." when several torrents are chosen.
    const LIMITS = [
        {
            option: 'max_download_speed',
            config: 'max_download_speed',
            text: 'Download Speed Limit',
            prompt: 'Set the maximum download speed (KiB/s)',
            presets: [5, 10, 30, 80, 300],
            unit: 'KiB/s',
        },
        {
            option: 'max_upload_speed',
            config: 'max_upload_speed',
            text: 'Upload Speed Limit',
            prompt: 'Set the maximum upload speed (KiB/s)',
            presets: [5, 10, 30, 80, 300],
            unit: 'KiB/s',
        },
        {
            option: 'max_connections',
            config: 'max_connections_global',
            text: 'Connection Limit',
            prompt: 'Set the maximum connections',
            presets: [50, 100, 200, 300, 500],
        },
        {
            option: 'max_upload_slots',
            config: 'max_upload_slots_global',
            text: 'Upload Slot Limit',
            prompt: 'Set the maximum upload slots',
            presets: [1, 2, 3, 5, 10],
        },
    ];

    const QUEUE = [
        ['queue_top', 'Top'],
        ['queue_up', 'Up'],
        ['queue_down', 'Down'],
        ['queue_bottom', 'Bottom'],
    ];

    const errorText = (error) => Ostrel.errorText(error);

    // Context menu of the torrent grid; every action works on the ids it was opened for.
    class TorrentMenu extends Ui.Emitter {
        constructor(app) {
            super();
            this.app = app;
            this.ids = [];
            this.menu = new Ui.Menu({ items: [] });
            this.menu.el.classList.add('ostrel-torrent-menu');
            this.menu.el.dataset.testid = 'torrent-menu';
            this.el = this.menu.el;
            // An open menu must not offer what a disabled plugin took away.
            Ostrel.extensions?.on('remove', (kind) => kind === 'torrentMenuItem' && this.hide());
        }

        showAt(x, y, ids) {
            this._prepare(ids);
            this.menu.showAt(x, y);
        }

        showBy(element, ids) {
            this._prepare(ids);
            this.menu.showBy(element);
        }

        _prepare(ids) {
            this.ids = ids.slice();
            this.limitItems = [];
            this.menu.setItems(this._items());
            if (this.ids.length === 1) this._markLimits(this.ids[0]);
        }

        // The grid rarely shows the limits, so one torrent's are asked for when its menu opens; the
        // submenus are built when opened and so show the marks once the answer is in.
        async _markLimits(id) {
            const items = this.limitItems;
            let status;
            try {
                status = await this.app.client.call(
                    'core.get_torrent_status',
                    id,
                    LIMITS.map((l) => l.option)
                );
            } catch (error) {
                return;
            }
            if (items !== this.limitItems || !status) return;
            for (const item of items) {
                const value = status[item.option];
                item.checked = typeof value === 'number' && (item.value < 0 ? value < 0 : value === item.value);
            }
        }

        hide() {
            this.menu.hide();
        }

        destroy() {
            this.menu.destroy();
        }

        _status(id) {
            const torrents = this.app.torrents || {};
            return torrents[id] || {};
        }

        async _call(method, ...params) {
            try {
                const result = await this.app.client.call(method, ...params);
                if (this.app.refresh) this.app.refresh();
                return result;
            } catch (error) {
                Ui.toast(errorText(error), { type: 'error' });
                return undefined;
            }
        }

        _setOptions(ids, options) {
            return this._call('core.set_torrent_options', ids, options);
        }

        _items() {
            const ids = this.ids;
            const one = ids.length === 1;
            const autoManaged = ids.length > 0 && ids.every((id) => this._status(id).auto_managed === true);
            const dialogs = Ostrel.dialogs;
            return [
                { id: 'pause', text: _('Pause'), handler: () => this._call('core.pause_torrents', ids) },
                { id: 'resume', text: _('Resume'), handler: () => this._call('core.resume_torrents', ids) },
                '-',
                {
                    id: 'options',
                    text: _('Options'),
                    items: [
                        ...LIMITS.map((limit) => this._limitItem(limit, ids)),
                        '-',
                        {
                            id: 'auto_managed',
                            text: _('Auto Managed'),
                            checked: autoManaged,
                            handler: () => this._setOptions(ids, { auto_managed: !autoManaged }),
                        },
                        '-',
                        { id: 'all_options', text: _('All Options...'), handler: () => dialogs.options(this.app, ids) },
                    ],
                },
                {
                    id: 'queue',
                    text: _('Queue'),
                    items: QUEUE.map(([method, text]) => ({
                        id: method,
                        text: _(text),
                        handler: () => this._call('core.' + method, ids),
                    })),
                },
                '-',
                {
                    id: 'update_tracker',
                    text: _('Update Tracker'),
                    handler: () => this._call('core.force_reannounce', ids),
                },
                {
                    id: 'edit_trackers',
                    text: _('Edit Trackers...'),
                    disabled: !one,
                    handler: () => dialogs.editTrackers(this.app, ids[0]),
                },
                '-',
                { id: 'move_storage', text: _('Move Storage...'), handler: () => dialogs.moveStorage(this.app, ids) },
                { id: 'force_recheck', text: _('Force Recheck'), handler: () => this._call('core.force_recheck', ids) },
                '-',
                { id: 'remove', text: _('Remove Torrent...'), handler: () => dialogs.remove(this.app, ids) },
                ...this._pluginItems(ids),
            ];
        }

        // What plugins add, after a separator; their handlers get the ids.
        _pluginItems(ids) {
            const specs = Ostrel.extensions ? Ostrel.extensions.list('torrentMenuItem') : [];
            if (!specs.length) return [];
            return [
                '-',
                ...specs.map((spec) => ({
                    id: 'plugin:' + spec.id,
                    testid: 'torrent-menu-' + spec.id,
                    text: spec.text || spec.id,
                    disabled: typeof spec.disabled === 'function' ? Boolean(spec.disabled(ids)) : false,
                    handler: () => spec.handler?.(ids, this.app),
                })),
            ];
        }

        _limitItem(limit, ids) {
            const show = (value) =>
                value < 0 ? _('Unlimited') : limit.unit ? value + ' ' + _(limit.unit) : String(value);
            const presets = [-1, ...limit.presets].map((value) => ({
                id: limit.option + ':' + value,
                text: show(value),
                group: limit.option,
                checked: false,
                option: limit.option,
                value,
                handler: () => this._setOptions(ids, { [limit.option]: value }),
            }));
            this.limitItems.push(...presets);
            return {
                id: limit.option,
                text: _(limit.text),
                items: [
                    ...presets,
                    '-',
                    { id: limit.option + ':other', text: _('Other...'), handler: () => this._promptLimit(limit, ids) },
                ],
            };
        }

        async _promptLimit(limit, ids) {
            let start = '';
            try {
                if (ids.length === 1) {
                    const status = await this.app.client.call('core.get_torrent_status', ids[0], [limit.option]);
                    start = status ? status[limit.option] : '';
                } else {
                    const values = await this.app.client.call('core.get_config_values', [limit.config]);
                    start = values ? values[limit.config] : '';
                }
            } catch (error) {
                start = '';
            }
            const answer = await Ui.msg.prompt(
                _(limit.text),
                _(limit.prompt),
                start === undefined || start === null ? '' : String(start)
            );
            if (answer === null || answer === undefined) return;
            const value = Number(String(answer).trim());
            if (String(answer).trim() === '' || !Number.isFinite(value)) {
                Ui.toast(_('Please enter a number'), { type: 'error' });
                return;
            }
            // 0 means "no limit" to the user, which the daemon spells -1.
            const send = value <= 0 ? -1 : value;
            await this._setOptions(ids, { [limit.option]: send });
        }
    }

    Ostrel.TorrentMenu = TorrentMenu;
})();
