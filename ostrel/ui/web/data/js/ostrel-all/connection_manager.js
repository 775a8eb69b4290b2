// The connection manager: the server's host list with each daemon's status,
// host editing, connecting and starting or stopping a local daemon. The host
// list and its passwords live on the server only.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const STATUS_INTERVAL_MS = 3000;
    // After starting or stopping a daemon the status is looked at more often
    // until it changes, then the normal pace resumes.
    const FAST_INTERVAL_MS = 500;
    const FAST_TURNS = 20;
    const LOCALHOST = ['127.0.0.1', 'localhost', '::1'];
    const DEFAULT_PORT = 58846;

    const STATUS_TEXT = { Connected: 'Connected', Online: 'Online', Offline: 'Offline' };

    function statusCell(status) {
        const known = STATUS_TEXT[status] ? status.toLowerCase() : 'unknown';
        return Ui.el(
            'span.ostrel-host-status',
            { class: `ostrel-host-${known}` },
            Ui.el('span.ostrel-host-dot', { attrs: { 'aria-hidden': 'true' } }),
            Ui.el('span', { text: status ? _(STATUS_TEXT[status] || status) : '…' })
        );
    }

    class ConnectionManager {
        static show(app) {
            if (ConnectionManager.current) {
                ConnectionManager.current.window.show();
                return ConnectionManager.current;
            }
            ConnectionManager.current = new ConnectionManager(app);
            return ConnectionManager.current;
        }

        static close() {
            if (ConnectionManager.current) ConnectionManager.current.window.close();
        }

        constructor(app) {
            this.app = app;
            this.hosts = [];
            this.status = new Map();
            this.probing = new Set();
            this.timer = null;
            this.fastTurns = 0;
            this.expected = null;
            this.closed = false;

            this.grid = new Ui.Grid({
                columns: [
                    { id: 'status', header: _('Status'), width: 110, renderer: (v) => statusCell(v) },
                    { id: 'address', header: _('Host'), width: 200 },
                    { id: 'user', header: _('User'), width: 110 },
                    { id: 'version', header: _('Version'), width: 90 },
                ],
                multiSelect: false,
                emptyText: _('No hosts. Add one to connect.'),
            });
            this.grid.el.classList.add('ostrel-hosts-grid');
            // Until the user picks a row, the connected host is the one shown
            // selected once its status is known.
            this.picked = false;
            for (const type of ['pointerdown', 'keydown'])
                this.grid.el.addEventListener(type, () => (this.picked = true));
            this.grid.on('selectionchange', () => this.updateButtons());
            // A double click picks the host: connect to it, or just go back to
            // the main window when it is the connected one.
            this.grid.on('rowdblclick', (id) => {
                const status = this.status.get(id)?.status;
                if (status === 'Connected') this.window.close();
                else if (status === 'Online') this.connect(id);
            });

            const button = (id, text, icon, handler) => new Ui.Button({ text, icon, handler, testid: `cm-${id}` });
            this.addBtn = button('add', _('Add'), 'add', () => this.editHost(null));
            this.editBtn = button('edit', _('Edit'), 'edit', () => this.editHost(this.selected()));
            this.removeBtn = button('remove', _('Remove'), 'remove', () => this.removeHost(this.selected()));
            this.refreshBtn = new Ui.Button({
                icon: 'refresh',
                tooltip: _('Refresh'),
                handler: () => this.refresh(),
                testid: 'cm-refresh',
            });
            this.daemonBtn = button('daemon', _('Start Daemon'), 'play', () => this.toggleDaemon(this.selected()));
            this.connectBtn = button('connect', _('Connect'), 'connections', () => this.toggleConnect(this.selected()));
            this.connectBtn.el.classList.add('ui-btn-primary');

            // The web server connects to this host by itself when it starts.
            this.autoConnect = new Ui.Checkbox({
                name: 'default_daemon',
                label: _('Connect to this host when the web server starts'),
                testid: 'cm-autoconnect',
            });
            this.autoConnect.on('change', (checked) => this.setDefaultDaemon(checked));
            this.error = Ui.el('div.ostrel-form-error', { attrs: { role: 'alert', 'aria-live': 'polite' } });
            const actions = Ui.el(
                'div.ostrel-cm-actions',
                {},
                Ui.el('div.ostrel-cm-group', {}, this.addBtn, this.editBtn, this.removeBtn, this.refreshBtn),
                Ui.el('div.ostrel-cm-group', {}, this.daemonBtn, this.connectBtn)
            );

            this.window = new Ui.Window({
                title: _('Connection Manager'),
                items: [Ui.el('div.ostrel-cm-hosts', {}, this.grid), this.autoConnect, this.error, actions],
                width: 640,
                modal: true,
                closable: true,
                cls: 'ostrel-connection-manager',
                testid: 'connection-manager',
            });
            this.window.on('close', () => this.onClose());
            this.window.show();
            this.updateButtons();
            this.loadHosts();
        }

        onClose() {
            this.closed = true;
            clearTimeout(this.timer);
            if (ConnectionManager.current === this) ConnectionManager.current = null;
        }

        selected() {
            return this.grid.getSelection()[0] || null;
        }

        host(id) {
            return this.hosts.find((h) => h.id === id) || null;
        }

        showError(text) {
            Ui.text(this.error, text || '');
        }

        async loadHosts(selectId) {
            let rows = [];
            try {
                rows = (await this.app.client.call('web.get_hosts')) || [];
            } catch (e) {
                if (e.code !== Ostrel.RpcError.NOT_AUTHENTICATED) this.showError(Ostrel.errorText(e));
                return;
            }
            if (this.closed) return;
            this.hosts = rows.map(([id, host, port, user]) => ({ id, host, port, user }));
            const ids = new Set(this.hosts.map((h) => h.id));
            for (const id of [...this.status.keys()]) if (!ids.has(id)) this.status.delete(id);
            this.render();
            const connected = this.hosts.find((h) => this.status.get(h.id)?.status === 'Connected');
            const want = selectId || this.selected() || connected?.id || this.hosts[0]?.id;
            if (want && ids.has(want)) this.grid.select([want]);
            this.updateButtons();
            this.refresh();
        }

        render() {
            this.grid.setData(
                this.hosts.map((h) => {
                    const s = this.status.get(h.id) || {};
                    const address = `${h.host}:${h.port}`;
                    return { id: h.id, status: s.status || '', address, user: h.user || '', version: s.version || '' };
                })
            );
        }

        // Probes every host whose previous probe has answered; a slow
        // (offline) host never delays the others.
        refresh() {
            clearTimeout(this.timer);
            if (this.closed) return;
            for (const h of this.hosts) this.probe(h.id);
            this.checkExpected();
            const fast = this.fastTurns > 0;
            if (fast) this.fastTurns--;
            this.timer = setTimeout(() => this.refresh(), fast ? FAST_INTERVAL_MS : STATUS_INTERVAL_MS);
        }

        // After a start or stop the host should reach the wanted status
        // within the fast turns; the server answers those calls before the
        // daemon has moved, so silence is the only sign of a failure.
        expect(id, wanted, failure) {
            this.expected = { id, wanted, failure };
            this.fastTurns = FAST_TURNS;
        }

        checkExpected() {
            const e = this.expected;
            if (!e) return;
            if (e.wanted.includes(this.status.get(e.id)?.status)) {
                this.expected = null;
            } else if (this.fastTurns === 0) {
                this.expected = null;
                this.showError(e.failure);
            }
        }

        async probe(id) {
            if (this.probing.has(id)) return;
            this.probing.add(id);
            try {
                const [, status, version] = await this.app.client.call('web.get_host_status', id);
                if (this.closed) return;
                const before = this.status.get(id);
                if (!before || before.status !== status || before.version !== version) {
                    if (before && before.status !== status && !this.expected) this.fastTurns = 0;
                    this.status.set(id, { status, version });
                    this.render();
                    if (status === 'Connected' && !this.picked) this.grid.select([id]);
                    this.updateButtons();
                }
            } catch (e) {
                // A failed probe leaves the last known status.
            } finally {
                this.probing.delete(id);
            }
        }

        updateButtons() {
            const id = this.selected();
            const host = id && this.host(id);
            const status = id ? this.status.get(id)?.status : undefined;
            const local = !!host && LOCALHOST.includes(host.host);
            this.autoConnect.setDisabled(!host);
            this.autoConnect.setValue(!!host && this.app.config.default_daemon === id);
            this.editBtn.setDisabled(!host);
            this.removeBtn.setDisabled(!host || status === 'Connected');
            this.connectBtn.setText(status === 'Connected' ? _('Disconnect') : _('Connect'));
            this.connectBtn.setDisabled(!host || !status || status === 'Offline');
            // Only a daemon on this machine can be started from here.
            const running = status === 'Online' || status === 'Connected';
            this.daemonBtn.setText(running ? _('Stop Daemon') : _('Start Daemon'));
            this.setIcon(this.daemonBtn, running ? 'stop' : 'play');
            this.daemonBtn.setDisabled(!host || !status || (!running && !local));
        }

        setIcon(button, name) {
            if (button.iconName === name) return;
            const icon = Ui.icon(name);
            if (button.iconEl) button.iconEl.replaceWith(icon);
            else button.el.prepend(icon);
            button.iconEl = icon;
            button.iconName = name;
        }

        async setDefaultDaemon(checked) {
            const id = this.selected();
            if (!id) return;
            const value = checked ? id : '';
            try {
                await this.app.client.call('web.set_config', { default_daemon: value });
                this.app.config.default_daemon = value;
            } catch (e) {
                this.showError(Ostrel.errorText(e));
            }
            this.updateButtons();
        }

        async toggleConnect(id) {
            if (!id) return;
            if (this.status.get(id)?.status === 'Connected') return this.disconnect();
            return this.connect(id);
        }

        async connect(id) {
            const host = this.host(id);
            if (!host) return;
            this.showError('');
            this.window.setBusy(true, _('Connecting...'));
            let methods = null;
            try {
                if (this.app.connected) {
                    await this.app.client.call('web.disconnect');
                    this.app.onDisconnected({ openManager: false });
                }
                methods = await this.app.client.call('web.connect', id);
            } catch (e) {
                this.window.setBusy(false);
                this.showError(Ostrel.errorText(e));
                return;
            }
            if (this.closed) return;
            this.window.setBusy(false);
            if (!methods) {
                this.showError(_('Unable to connect to %s.').replace('%s', `${host.host}:${host.port}`));
                this.probe(id);
                return;
            }
            this.app.onConnected();
            this.window.close();
        }

        async disconnect() {
            this.showError('');
            try {
                await this.app.client.call('web.disconnect');
            } catch (e) {
                this.showError(Ostrel.errorText(e));
            }
            this.app.onDisconnected({ openManager: false });
            this.refresh();
        }

        async toggleDaemon(id) {
            const host = this.host(id);
            if (!host) return;
            const status = this.status.get(id)?.status;
            this.showError('');
            try {
                if (status === 'Online' || status === 'Connected') {
                    const [ok, message] = await this.app.client.call('web.stop_daemon', id);
                    if (!ok) this.showError(message || _('The daemon could not be stopped.'));
                    else this.expect(id, ['Offline'], _('The daemon is still running.'));
                    // Stopping goes through the server's own connection, so
                    // any daemon the page was using is gone as well.
                    const connected = await this.app.client.call('web.connected');
                    if (!connected && this.app.connected) this.app.onDisconnected({ openManager: false });
                } else {
                    await this.app.client.call('web.start_daemon', Number(host.port));
                    this.expect(
                        id,
                        ['Online', 'Connected'],
                        _('The daemon did not start; the web server log tells why.')
                    );
                }
            } catch (e) {
                this.showError(Ostrel.errorText(e));
            }
            this.refresh();
        }

        async removeHost(id) {
            const host = this.host(id);
            if (!host) return;
            const question = _('Remove the host %s?').replace('%s', `${host.host}:${host.port}`);
            const sure = await Ui.msg.confirm(_('Remove Host'), question, { okText: _('Remove') });
            if (!sure) return;
            try {
                await this.app.client.call('web.remove_host', id);
            } catch (e) {
                this.showError(Ostrel.errorText(e));
            }
            this.loadHosts();
        }

        editHost(id) {
            const host = id ? this.host(id) : null;
            const fields = {
                host: new Ui.TextField({
                    name: 'host',
                    label: _('Host'),
                    value: host ? host.host : '',
                    inputTestid: 'host-host',
                }),
                port: new Ui.NumberField({
                    name: 'port',
                    label: _('Port'),
                    value: host ? Number(host.port) : DEFAULT_PORT,
                    min: 1,
                    max: 65535,
                }),
                user: new Ui.TextField({
                    name: 'user',
                    label: _('Username'),
                    value: host ? host.user : '',
                    inputTestid: 'host-user',
                }),
                // The server never hands passwords out, so an edit stores
                // whatever is typed here (the local account fills itself in).
                password: new Ui.TextField({
                    name: 'password',
                    label: _('Password'),
                    password: true,
                    inputTestid: 'host-password',
                    placeholder: host ? _('Enter the password again') : '',
                }),
            };
            fields.password.input.autocomplete = 'new-password';
            fields.port.el.querySelector('input')?.setAttribute('data-testid', 'host-port');
            const error = Ui.el('div.ostrel-form-error', { attrs: { role: 'alert' } });
            const dialog = new Ui.Window({
                title: host ? _('Edit Host') : _('Add Host'),
                items: [new Ui.Form({ items: Object.values(fields) }), error],
                width: 380,
                testid: 'host-dialog',
                buttons: [
                    { text: _('Cancel'), testid: 'host-cancel', handler: (w) => w.close() },
                    {
                        text: host ? _('Save') : _('Add'),
                        primary: true,
                        testid: 'host-save',
                        handler: (w) => this.saveHost(w, host, fields, error),
                    },
                ],
            });
            dialog.show();
        }

        async saveHost(dialog, host, fields, error) {
            const name = fields.host.getValue().trim();
            const port = Number(fields.port.getValue());
            if (!name) {
                Ui.text(error, _('Enter a host name.'));
                fields.host.focus();
                return;
            }
            if (!Number.isInteger(port) || port < 1 || port > 65535) {
                Ui.text(error, _('Enter a port between 1 and 65535.'));
                fields.port.focus();
                return;
            }
            const user = fields.user.getValue().trim();
            const password = fields.password.getValue();
            dialog.setBusy(true);
            let newId = host ? host.id : null;
            try {
                if (host) {
                    await this.app.client.call('web.edit_host', host.id, name, port, user, password);
                } else {
                    const [ok, answer] = await this.app.client.call('web.add_host', name, port, user, password);
                    if (!ok) throw new Error(answer);
                    newId = answer;
                }
            } catch (e) {
                dialog.setBusy(false);
                Ui.text(error, Ostrel.errorText(e));
                return;
            }
            dialog.close();
            if (newId) this.status.delete(newId);
            this.loadHosts(newId);
        }
    }
    ConnectionManager.current = null;

    Ostrel.ConnectionManager = ConnectionManager;
})();
