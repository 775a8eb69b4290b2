// The status bar: session figures from each web.update_ui answer, with
// menus that set the global limits in core.conf.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const SPEED_CHOICES = [5, 10, 30, 80, 300];
    // Items that only mean something with a daemon.
    const SESSION_ITEMS = ['download', 'upload', 'dht', 'free_space', 'external_ip'];
    const CONNECTION_CHOICES = [50, 100, 200, 300, 500];

    // core.conf stores "none" as a negative value; the engine also takes 0
    // as no limit, so 0 is shown and checked as unlimited too.
    const isUnlimited = (v) => v === null || v === undefined || Number(v) <= 0;

    // One limit menu per setting: config key, the stats member holding its
    // current value, the preset choices and how a value is shown.
    const LIMITS = {
        connections: {
            key: 'max_connections_global',
            stat: 'max_num_connections',
            choices: CONNECTION_CHOICES,
            label: (v) => String(v),
            prompt: 'Maximum connections',
        },
        download: {
            key: 'max_download_speed',
            stat: 'max_download',
            choices: SPEED_CHOICES,
            label: (v) => `${v} ${_('KiB/s')}`,
            prompt: 'Maximum download speed (KiB/s)',
        },
        upload: {
            key: 'max_upload_speed',
            stat: 'max_upload',
            choices: SPEED_CHOICES,
            label: (v) => `${v} ${_('KiB/s')}`,
            prompt: 'Maximum upload speed (KiB/s)',
        },
    };

    // id, icon, tooltip (items with a LIMITS entry open its menu).
    const ITEMS = [
        ['connections', 'connections', 'Connections (Limit)'],
        ['download', 'download', 'Download Speed (Limit)'],
        ['upload', 'upload', 'Upload Speed (Limit)'],
        ['dht', 'dht', 'DHT Nodes'],
        ['free_space', 'disk', 'Free Space'],
        ['external_ip', 'globe', 'External IP Address'],
    ];

    class StatusBar {
        constructor(app) {
            this.app = app;
            this.bar = new Ui.StatusBar({
                items: ITEMS.map(([id, icon, tooltip]) => ({
                    id,
                    icon,
                    text: '',
                    tooltip: _(tooltip),
                    testid: `statusbar-${id.replace('_', '-')}`,
                    menu: LIMITS[id] ? () => this.limitMenu(id) : undefined,
                })),
            });
            // Packed last, as a warning: shown until the daemon reports an
            // incoming connection, then gone for the rest of the connection
            // (a peer that reached us once shows the port is open).
            this.bar.add('->');
            this.bar.add({
                id: 'port',
                icon: 'warning',
                text: _('Port Issue'),
                tooltip: _('No incoming connections, check port forwarding'),
                testid: 'statusbar-port',
                handler: () => Ostrel.PreferencesWindow?.show(this.app, { page: 'network' }),
            });
            this.bar.getItem('port').classList.add('ostrel-statusbar-port');
            this.el = this.bar.el;
            this.el.classList.add('ostrel-statusbar');
            this.el.setAttribute('data-testid', 'statusbar');
            this.stats = {};
            app.on('disconnected', () => this.showDisconnected());
            this.showDisconnected();
        }

        showDisconnected() {
            this.stats = {};
            this.incomingSeen = false;
            this.bar.setVisible('port', false);
            this.bar.setText('connections', _('Not connected'));
            for (const id of SESSION_ITEMS) {
                this.bar.setText(id, '');
                this.bar.setVisible?.(id, false);
            }
            this.el.classList.add('ostrel-statusbar-disconnected');
        }

        update(stats) {
            this.stats = stats || {};
            if (this.el.classList.contains('ostrel-statusbar-disconnected')) {
                for (const id of SESSION_ITEMS) this.bar.setVisible?.(id, true);
                this.el.classList.remove('ostrel-statusbar-disconnected');
            }
            const texts = StatusBar.texts(this.stats, this.app.config);
            for (const [id, text] of Object.entries(texts)) this.bar.setText(id, text);
            // Unknown (a failed part of the server's gathering) changes nothing.
            const incoming = this.stats.has_incoming_connections;
            if (incoming) this.incomingSeen = true;
            if (incoming !== undefined && incoming !== null) this.bar.setVisible('port', !this.incomingSeen);
        }

        // The texts of every item for one stats object (pure: tested alone).
        static texts(s, config = {}) {
            const limit = (v, show) => (isUnlimited(v) ? '' : ` (${show(v)})`);
            const kib = (v) => `${Number(v)} ${_('KiB/s')}`;
            const rate = (payload, protocol) => {
                const shown = Ui.fmt.speed(Number(payload) || 0);
                return config.show_session_speed && protocol
                    ? `${shown} [${Ui.fmt.speed(Number(protocol) || 0)}]`
                    : shown;
            };
            const known = (v) => v !== undefined && v !== null;
            const free = Number(s.free_space);
            return {
                connections: `${Number(s.num_connections) || 0}${limit(s.max_num_connections, String)}`,
                download: `${rate(s.download_rate, s.download_protocol_rate)}${limit(s.max_download, kib)}`,
                upload: `${rate(s.upload_rate, s.upload_protocol_rate)}${limit(s.max_upload, kib)}`,
                dht: known(s.dht_nodes) ? String(s.dht_nodes) : '',
                free_space: !known(s.free_space) ? '' : free < 0 ? _('Unknown') : Ui.fmt.size(free),
                external_ip: s.external_ip ? String(s.external_ip) : _('n/a'),
            };
        }

        limitMenu(which) {
            const limit = LIMITS[which];
            const current = this.stats[limit.stat];
            const choice = (value, text) => ({
                text,
                checked: isUnlimited(current) ? value < 0 : Number(current) === value,
                handler: () => this.setLimit(limit.key, value),
            });
            const presets = limit.choices.map((v) => choice(v, limit.label(v)));
            const custom = !isUnlimited(current) && !limit.choices.includes(Number(current));
            return new Ui.Menu({
                items: [
                    choice(-1, _('Unlimited')),
                    ...presets,
                    custom ? choice(Number(current), limit.label(Number(current))) : null,
                    '-',
                    { text: _('Other...'), handler: () => this.promptLimit(limit, current) },
                ].filter(Boolean),
            });
        }

        async promptLimit(limit, current) {
            const answer = await Ui.msg.prompt(
                _('Set Limit'),
                _(limit.prompt),
                isUnlimited(current) ? '' : String(current)
            );
            if (answer === null || answer === undefined) return;
            const value = StatusBar.parseLimit(answer);
            if (value === null) {
                await Ui.msg.error(_('Set Limit'), _('Enter a whole number, or -1 for no limit.'));
                return;
            }
            this.setLimit(limit.key, value);
        }

        // Text typed for a limit: a number; empty, zero or negative mean none.
        static parseLimit(text) {
            const t = String(text).trim();
            if (t === '') return -1;
            const n = Number(t);
            if (!Number.isFinite(n)) return null;
            return n <= 0 ? -1 : Math.floor(n);
        }

        async setLimit(key, value) {
            try {
                await this.app.client.call('core.set_config', { [key]: value });
            } catch (e) {
                Ui.toast(e instanceof Ostrel.RpcError ? e.userMessage() : String(e), { type: 'error' });
            }
            this.app.refresh();
        }
    }

    Ostrel.StatusBar = StatusBar;
})();
