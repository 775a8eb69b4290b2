(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const URL_SCHEMES = ['http', 'https', 'ftp', 'udp'];

    const errorText = (error) => Ostrel.errorText(error);

    function torrentName(app, id) {
        const status = (app.torrents || {})[id];
        return status && status.name ? String(status.name) : id;
    }

    function subject(app, ids) {
        return ids.length === 1 ? torrentName(app, ids[0]) : _('%s torrents').replace('%s', String(ids.length));
    }

    function refresh(app) {
        if (app.refresh) app.refresh();
    }

    function isUrl(value) {
        const cut = value.indexOf('://');
        return cut > 0 && URL_SCHEMES.includes(value.slice(0, cut).toLowerCase());
    }

    // Tracker text: one URL a line, an empty line starts the next tier. Lines that are not URLs are
    // dropped without ending the tier; a URL seen before keeps its first tier.
    function trackersFromText(value) {
        const tiers = new Map();
        let tier = 0;
        for (const raw of String(value || '')
            .trim()
            .split('\n')) {
            const line = raw.trim();
            if (line === '') {
                tier++;
                continue;
            }
            const url = line.split('\\').join('/');
            if (isUrl(url) && !tiers.has(url)) tiers.set(url, tier);
        }
        return tiers;
    }

    function runWindow(options) {
        const win = new Ui.Window(Object.assign({ modal: true, closable: true }, options));
        win.show();
        return win;
    }

    // --- options ---------------------------------------------------------------------------------

    const OPTION_FIELDS = () => [
        new Ui.Fieldset({
            title: _('Bandwidth'),
            items: [
                new Ui.NumberField({
                    name: 'max_download_speed',
                    label: _('Max Download Speed'),
                    min: -1,
                    max: 10000000,
                    decimals: 1,
                    suffix: _('KiB/s'),
                }),
                new Ui.NumberField({
                    name: 'max_upload_speed',
                    label: _('Max Upload Speed'),
                    min: -1,
                    max: 10000000,
                    decimals: 1,
                    suffix: _('KiB/s'),
                }),
                new Ui.NumberField({ name: 'max_connections', label: _('Max Connections'), min: -1, max: 100000 }),
                new Ui.NumberField({ name: 'max_upload_slots', label: _('Max Upload Slots'), min: -1, max: 100000 }),
                Ui.el('div.ostrel-form-hint', { text: _('-1 means unlimited') }),
            ],
        }),
        new Ui.Fieldset({
            title: _('Queue'),
            items: [
                new Ui.Checkbox({ name: 'auto_managed', label: _('Auto Managed') }),
                new Ui.Checkbox({ name: 'stop_at_ratio', label: _('Stop seed at ratio') }),
                new Ui.NumberField({
                    name: 'stop_ratio',
                    label: _('Ratio'),
                    min: 0,
                    max: 1000,
                    step: 0.1,
                    decimals: 2,
                }),
                new Ui.Checkbox({ name: 'remove_at_ratio', label: _('Remove at ratio') }),
                new Ui.Checkbox({ name: 'move_completed', label: _('Move completed') }),
                new Ui.TextField({ name: 'move_completed_path', label: _('Move completed to') }),
            ],
        }),
        new Ui.Fieldset({
            title: _('General'),
            items: [
                new Ui.Checkbox({ name: 'prioritize_first_last_pieces', label: _('Prioritize first and last pieces') }),
                new Ui.Checkbox({ name: 'sequential_download', label: _('Sequential download') }),
                new Ui.Checkbox({ name: 'super_seeding', label: _('Super seeding') }),
                new Ui.Checkbox({ name: 'shared', label: _('Shared') }),
            ],
        }),
    ];

    const OPTION_KEYS = [
        'max_download_speed',
        'max_upload_speed',
        'max_connections',
        'max_upload_slots',
        'auto_managed',
        'stop_at_ratio',
        'stop_ratio',
        'remove_at_ratio',
        'move_completed',
        'move_completed_path',
        'prioritize_first_last_pieces',
        'sequential_download',
        'super_seeding',
        'shared',
    ];

    // Fields that only matter while the option above them is on.
    const DEPENDS = {
        stop_ratio: 'stop_at_ratio',
        remove_at_ratio: 'stop_at_ratio',
        move_completed_path: 'move_completed',
    };

    function options(app, ids) {
        if (!ids || !ids.length) return Promise.resolve(false);
        ids = ids.slice();
        const form = new Ui.Form({ items: OPTION_FIELDS() });
        const syncDependents = () => {
            for (const [name, master] of Object.entries(DEPENDS))
                form.field(name).setDisabled(!form.field(master).getValue());
        };
        for (const master of new Set(Object.values(DEPENDS))) form.field(master).on('change', syncDependents);
        return new Promise((resolve) => {
            let done = false;
            const win = runWindow({
                title: _('Torrent Options') + ': ' + subject(app, ids),
                items: form,
                width: 460,
                cls: 'ostrel-options-dialog',
                testid: 'torrent-options-dialog',
                buttons: [
                    { text: _('Cancel'), testid: 'dialog-cancel', handler: (w) => w.close() },
                    {
                        text: _('Apply'),
                        primary: true,
                        testid: 'options-apply',
                        handler: async (w) => {
                            const changed = form.getChanged();
                            if (!Object.keys(changed).length) {
                                w.close();
                                return;
                            }
                            w.setBusy(true, _('Saving...'));
                            try {
                                await app.client.call('core.set_torrent_options', ids, changed);
                                done = true;
                                refresh(app);
                                w.close();
                            } catch (error) {
                                w.setBusy(false);
                                Ui.msg.error(_('Torrent Options'), errorText(error));
                            }
                        },
                    },
                ],
            });
            win.on('close', () => resolve(done));
            win.setBusy(true, _('Loading...'));
            app.client
                .call('core.get_torrent_status', ids[0], OPTION_KEYS)
                .then((status) => {
                    form.setValues(status || {});
                    syncDependents();
                    win.setBusy(false);
                })
                .catch((error) => {
                    win.close();
                    Ui.msg.error(_('Torrent Options'), errorText(error));
                });
        });
    }

    // --- edit trackers ---------------------------------------------------------------------------

    class TrackerList extends Ui.Emitter {
        constructor(trackers) {
            super();
            this.rows = trackers.map((t) => ({ tier: Number(t.tier) || 0, url: String(t.url) }));
            this.selected = this.rows.length ? 0 : -1;
            this.body = Ui.el('div.ostrel-tracker-rows');
            this.el = Ui.el(
                'div.ostrel-tracker-list',
                {
                    tabIndex: 0,
                    attrs: { role: 'listbox', 'aria-label': _('Trackers') },
                    on: { keydown: (e) => this._key(e) },
                },
                Ui.el(
                    'div.ostrel-tracker-head',
                    null,
                    Ui.el('span.ostrel-tracker-tier', { text: _('Tier') }),
                    Ui.el('span.ostrel-tracker-url', { text: _('Tracker') })
                ),
                this.body
            );
            this._sort();
            this.render();
        }

        // Rows stay ordered by tier; rows of one tier keep their order.
        _sort() {
            const current = this.rows[this.selected];
            this.rows = this.rows
                .map((row, i) => [row, i])
                .sort((a, b) => a[0].tier - b[0].tier || a[1] - b[1])
                .map((p) => p[0]);
            this.selected = current ? this.rows.indexOf(current) : -1;
        }

        render() {
            Ui.clear(this.body);
            this.rows.forEach((row, i) => {
                const item = Ui.el(
                    'div.ostrel-tracker-row',
                    {
                        class: i === this.selected ? ['is-selected'] : [],
                        attrs: { role: 'option', 'aria-selected': String(i === this.selected) },
                        dataset: { testid: 'tracker-row', index: String(i) },
                        on: {
                            click: () => this.select(i),
                            dblclick: () => this.emit('edit'),
                        },
                    },
                    Ui.el('span.ostrel-tracker-tier', { text: String(row.tier) }),
                    Ui.el('span.ostrel-tracker-url', { text: row.url })
                );
                this.body.append(item);
            });
            if (!this.rows.length) this.body.append(Ui.el('div.ostrel-tracker-empty', { text: _('No trackers') }));
            this.emit('change');
        }

        select(index) {
            this.selected = index >= 0 && index < this.rows.length ? index : -1;
            this.render();
            const el = this.body.children[this.selected];
            if (el) el.scrollIntoView({ block: 'nearest' });
        }

        current() {
            return this.rows[this.selected] || null;
        }

        add(urls) {
            for (const url of urls) {
                if (this.rows.some((row) => row.url === url)) continue;
                const tier = this.rows.reduce((max, row) => Math.max(max, row.tier + 1), 0);
                this.rows.push({ tier, url });
                this.selected = this.rows.length - 1;
            }
            this._sort();
            this.render();
        }

        editCurrent(url) {
            const row = this.current();
            if (row) row.url = url;
            this.render();
        }

        removeCurrent() {
            if (this.selected < 0) return;
            this.rows.splice(this.selected, 1);
            this.selected = Math.min(this.selected, this.rows.length - 1);
            this.render();
        }

        moveCurrent(delta) {
            const row = this.current();
            if (!row || this.rows.length < 2) return;
            row.tier = Math.max(0, row.tier + delta);
            this._sort();
            this.render();
        }

        value() {
            return this.rows.map((row) => ({ tier: row.tier, url: row.url }));
        }

        _key(event) {
            const moves = { ArrowUp: -1, ArrowDown: 1 };
            if (moves[event.key] !== undefined) {
                event.preventDefault();
                const next = this.selected < 0 ? 0 : this.selected + moves[event.key];
                if (next >= 0 && next < this.rows.length) this.select(next);
            } else if (event.key === 'Delete') {
                event.preventDefault();
                this.removeCurrent();
            } else if (event.key === 'Enter' && this.current()) {
                event.preventDefault();
                this.emit('edit');
            }
        }
    }

    function askTrackerText() {
        return new Promise((resolve) => {
            const area = new Ui.TextArea({ name: 'trackers', label: _('Trackers (one per line)'), rows: 8 });
            let answer = null;
            const win = runWindow({
                title: _('Add Trackers'),
                items: [area],
                width: 480,
                testid: 'add-trackers-dialog',
                buttons: [
                    { text: _('Cancel'), testid: 'dialog-cancel', handler: (w) => w.close() },
                    {
                        text: _('Add'),
                        primary: true,
                        testid: 'add-trackers-ok',
                        handler: (w) => {
                            answer = area.getValue();
                            w.close();
                        },
                    },
                ],
            });
            win.on('close', () => resolve(answer));
            const input = area.el.querySelector('textarea');
            if (input) input.focus();
        });
    }

    async function editTrackers(app, id) {
        if (!id) return false;
        let status;
        try {
            status = await app.client.call('core.get_torrent_status', id, ['trackers', 'name']);
        } catch (error) {
            Ui.msg.error(_('Edit Trackers'), errorText(error));
            return false;
        }
        const loaded = (status && status.trackers) || [];
        const list = new TrackerList(loaded);
        const button = (text, handler, needsRow) => {
            const b = new Ui.Button({ text, handler });
            if (needsRow) list.on('change', () => b.setDisabled(!list.current()));
            if (needsRow) b.setDisabled(!list.current());
            return b;
        };
        const edit = async () => {
            const row = list.current();
            if (!row) return;
            const url = await Ui.msg.prompt(_('Edit Tracker'), _('Tracker'), row.url);
            if (url !== null && url !== undefined && url.trim()) list.editCurrent(url.trim());
            list.el.focus();
        };
        list.on('edit', edit);
        const side = Ui.el(
            'div.ostrel-tracker-buttons',
            null,
            [
                button(_('Add...'), async () => {
                    const textValue = await askTrackerText();
                    if (textValue) list.add(Array.from(trackersFromText(textValue).keys()));
                    list.el.focus();
                }),
                button(_('Edit...'), edit, true),
                button(_('Remove'), () => list.removeCurrent(), true),
                button(_('Up'), () => list.moveCurrent(-1), true),
                button(_('Down'), () => list.moveCurrent(1), true),
            ].map((b) => b.el)
        );
        const key = (trackers) => JSON.stringify(trackers.map((t) => [Number(t.tier) || 0, String(t.url)]));
        const before = key(list.value());
        return new Promise((resolve) => {
            let sent = false;
            const win = runWindow({
                title: _('Edit Trackers') + ': ' + String((status && status.name) || id),
                items: Ui.el('div.ostrel-tracker-editor', null, list.el, side),
                width: 620,
                cls: 'ostrel-edit-trackers-dialog',
                testid: 'edit-trackers-dialog',
                buttons: [
                    { text: _('Cancel'), testid: 'dialog-cancel', handler: (w) => w.close() },
                    {
                        text: _('OK'),
                        primary: true,
                        testid: 'edit-trackers-ok',
                        handler: async (w) => {
                            const trackers = list.value();
                            if (key(trackers) === before) {
                                w.close();
                                return;
                            }
                            w.setBusy(true, _('Saving...'));
                            try {
                                await app.client.call('core.set_torrent_trackers', id, trackers);
                                sent = true;
                                refresh(app);
                                w.close();
                            } catch (error) {
                                w.setBusy(false);
                                Ui.msg.error(_('Edit Trackers'), errorText(error));
                            }
                        },
                    },
                ],
            });
            win.on('close', () => resolve(sent));
            list.el.focus();
        });
    }

    // --- move storage ----------------------------------------------------------------------------

    async function moveStorage(app, ids) {
        if (!ids || !ids.length) return false;
        ids = ids.slice();
        let location = ((app.torrents || {})[ids[0]] || {}).download_location;
        if (location === undefined) {
            try {
                const status = await app.client.call('core.get_torrent_status', ids[0], ['download_location']);
                location = status ? status.download_location : '';
            } catch (error) {
                location = '';
            }
        }
        const field = new Ui.TextField({
            name: 'path',
            label: _('Destination folder'),
            value: location || '',
            width: 360,
        });
        return new Promise((resolve) => {
            let moved = false;
            const win = runWindow({
                title: _('Move Storage') + ': ' + subject(app, ids),
                items: [field],
                width: 520,
                testid: 'move-storage-dialog',
                buttons: [
                    { text: _('Cancel'), testid: 'dialog-cancel', handler: (w) => w.close() },
                    {
                        text: _('Move'),
                        primary: true,
                        testid: 'move-storage-ok',
                        handler: async (w) => {
                            const path = String(field.getValue() || '').trim();
                            if (!path) {
                                Ui.toast(_('Please enter a folder'), { type: 'error' });
                                return;
                            }
                            w.setBusy(true, _('Moving...'));
                            try {
                                await app.client.call('core.move_storage', ids, path);
                                moved = true;
                                refresh(app);
                                w.close();
                            } catch (error) {
                                w.setBusy(false);
                                Ui.msg.error(_('Move Storage'), errorText(error));
                            }
                        },
                    },
                ],
            });
            win.on('close', () => resolve(moved));
            const input = field.el.querySelector('input');
            if (input) {
                input.focus();
                input.select();
            }
        });
    }

    // --- remove ----------------------------------------------------------------------------------

    function remove(app, ids) {
        if (!ids || !ids.length) return Promise.resolve(false);
        ids = ids.slice();
        // Names are taken now: a torrent that fails to go may already be missing from the next update.
        const names = new Map(ids.map((id) => [id, torrentName(app, id)]));
        const question =
            ids.length === 1
                ? Ui.el(
                      'p.ostrel-remove-question',
                      null,
                      _('Remove the torrent'),
                      ' ',
                      Ui.el('strong', { text: torrentName(app, ids[0]) }),
                      '?'
                  )
                : Ui.el('p.ostrel-remove-question', {
                      text: _('Remove the %s selected torrents?').replace('%s', String(ids.length)),
                  });
        const note = Ui.el('p.ostrel-remove-note', {
            text: _('Removing with data also deletes the downloaded files from disk.'),
        });
        return new Promise((resolve) => {
            let removed = false;
            const act = (withData) => async (w) => {
                w.setBusy(true, _('Removing...'));
                let errors = [];
                try {
                    errors = (await app.client.call('core.remove_torrents', ids, withData)) || [];
                    removed = true;
                } catch (error) {
                    errors = [[null, errorText(error)]];
                }
                w.close();
                refresh(app);
                if (errors.length) {
                    const lines = errors.map(
                        ([id, message]) => (id ? (names.get(id) || id) + ': ' : '') + String(message)
                    );
                    Ui.msg.error(
                        _('Remove Torrent'),
                        _('Some torrents could not be removed:') + '\n' + lines.join('\n')
                    );
                }
            };
            const win = runWindow({
                title: ids.length === 1 ? _('Remove Torrent') : _('Remove Torrents'),
                items: [question, note],
                width: 480,
                cls: 'ostrel-remove-dialog',
                testid: 'remove-dialog',
                buttons: [
                    { text: _('Cancel'), testid: 'dialog-cancel', handler: (w) => w.close() },
                    { text: _('Remove With Data'), testid: 'remove-with-data', handler: act(true) },
                    { text: _('Remove Torrent'), primary: true, testid: 'remove-torrent', handler: act(false) },
                ],
            });
            win.on('close', () => resolve(removed));
        });
    }

    Ostrel.dialogs = Object.assign(Ostrel.dialogs || {}, { options, editTrackers, moveStorage, remove });
    Ostrel.dialogs.trackersFromText = trackersFromText;
})();
