// The plugins page of the preferences window: the daemon's plugins with a
// switch each (applied at once, as the daemon loads or unloads the plugin),
// the details of the selected one, and installing a plugin package.
(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const INFO_FIELDS = [
        ['Author', 'Author'],
        ['Version', 'Version'],
        ['Author-email', 'E-mail'],
        ['Home-page', 'Home page'],
        ['Description', 'Details'],
    ];

    class PluginsPage {
        constructor(app, { connected }) {
            this.app = app;
            this.client = app.client;
            this.connected = connected;
            this.selected = null;
            this.list = Ui.el('div.ostrel-plugin-list', {
                attrs: { role: 'list', 'aria-label': _('Plugins') },
                dataset: { testid: 'preferences-plugin-list' },
            });
            this.infoCells = new Map();
            const infoRows = INFO_FIELDS.map(([key, label]) => {
                const cell = Ui.el('td');
                this.infoCells.set(key, cell);
                return Ui.el('tr', {}, Ui.el('th', { text: _(label), attrs: { scope: 'row' } }), cell);
            });
            this.info = Ui.el('table.ostrel-prefs-stats.ostrel-plugin-info', {}, Ui.el('tbody', {}, infoRows));
            this.fileInput = Ui.el('input.ostrel-add-file-input', {
                type: 'file',
                accept: '.egg',
                dataset: { testid: 'preferences-plugin-file' },
                on: { change: () => this._install() },
            });
            const install = new Ui.Button({
                text: _('Install plugin...'),
                disabled: !connected,
                handler: () => this.fileInput.click(),
            });
            const rescan = new Ui.Button({ text: _('Rescan'), disabled: !connected, handler: () => this._rescan() });
            this.el = Ui.el(
                'div.ostrel-plugins',
                {},
                Ui.el(
                    'div.ostrel-plugins-main',
                    {},
                    this.list,
                    Ui.el('div.ostrel-plugin-details', {}, Ui.el('h3', { text: _('Details') }), this.info)
                ),
                Ui.el('div.ostrel-plugins-buttons', {}, install.el, rescan.el, this.fileInput)
            );
        }

        async load() {
            if (!this.connected) {
                Ui.clear(this.list);
                this.list.appendChild(Ui.el('div.ostrel-prefs-note', { text: _('Not connected to a daemon.') }));
                return;
            }
            try {
                const [available, enabled] = await Promise.all([
                    this.client.call('core.get_available_plugins'),
                    this.client.call('core.get_enabled_plugins'),
                ]);
                this._fill([...available].sort(), new Set(enabled));
            } catch (error) {
                Ui.toast(_('Could not list the plugins: ') + Ostrel.errorText(error), { type: 'error' });
            }
        }

        _fill(names, enabled) {
            Ui.clear(this.list);
            if (!names.length) this.list.appendChild(Ui.el('div.ostrel-prefs-note', { text: _('No plugins found.') }));
            for (const name of names) {
                const box = Ui.el('input', {
                    type: 'checkbox',
                    checked: enabled.has(name),
                    attrs: { 'aria-label': _('Enable') + ' ' + name },
                    dataset: { testid: 'preferences-plugin-toggle', name },
                    on: { change: () => this._toggle(name, box) },
                });
                const row = Ui.el(
                    'label.ostrel-plugin-row',
                    {
                        class: name === this.selected ? 'ostrel-selected' : '',
                        attrs: { role: 'listitem' },
                        on: { click: () => this._select(name, row) },
                    },
                    box,
                    Ui.el('span', { text: name })
                );
                this.list.appendChild(row);
            }
        }

        // The switch shows the new state at once and goes back when the
        // daemon refuses.
        async _toggle(name, box) {
            const enable = box.checked;
            try {
                const ok = await this.client.call(enable ? 'core.enable_plugin' : 'core.disable_plugin', name);
                if (ok === false) {
                    box.checked = !enable;
                    Ui.toast((enable ? _('Failed to enable plugin: ') : _('Failed to disable plugin: ')) + name, {
                        type: 'error',
                    });
                }
            } catch (error) {
                box.checked = !enable;
                Ui.toast(name + ': ' + Ostrel.errorText(error), { type: 'error' });
            }
        }

        async _select(name, row) {
            this.selected = name;
            for (const other of this.list.children) other.classList.toggle('ostrel-selected', other === row);
            let info = {};
            try {
                info = (await this.client.call('web.get_plugin_info', name)) ?? {};
            } catch (error) {
                info = {};
            }
            if (this.selected !== name) return;
            for (const [key, cell] of this.infoCells)
                Ui.text(cell, info[key] ?? (key === 'Version' ? _('not available') : ''));
        }

        async _install() {
            const file = this.fileInput.files[0];
            this.fileInput.value = '';
            if (!file) return;
            try {
                const [path] = await Ostrel.uploadFiles([file]);
                const ok = await this.client.call('web.upload_plugin', file.name, path);
                if (!ok) throw new Error(_('the plugin package was refused'));
                Ui.toast(_('Plugin installed: ') + file.name);
                await this.load();
            } catch (error) {
                Ui.msg.error(_('Install plugin'), file.name + ': ' + Ostrel.errorText(error));
            }
        }

        async _rescan() {
            try {
                await this.client.call('core.rescan_plugins');
            } catch (error) {
                Ui.toast(Ostrel.errorText(error), { type: 'error' });
            }
            await this.load();
        }
    }

    Ostrel.PluginsPage = PluginsPage;
})();
