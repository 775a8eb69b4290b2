(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});
    const details = (Ostrel.details = Ostrel.details || {});

    let regionNames = null;
    function countryName(code) {
        try {
            regionNames = regionNames || new Intl.DisplayNames([navigator.language, 'en'], { type: 'region' });
            return regionNames.of(code.toUpperCase()) || code;
        } catch (err) {
            return code.toUpperCase();
        }
    }

    // The numeric value of an IPv6 address (as a float, only used to sort).
    function ipv6Value(text) {
        const [head, tail = null] = text.split('::');
        const groups = (part) => (part ? part.split(':') : []);
        const left = groups(head);
        const right = tail === null ? [] : groups(tail);
        const middle = tail === null ? [] : new Array(Math.max(0, 8 - left.length - right.length)).fill('0');
        return [...left, ...middle, ...right].reduce((sum, group) => sum * 65536 + (parseInt(group, 16) || 0), 0);
    }

    // "a.b.c.d:port" is shown as it is; an IPv6 address arrives without
    // brackets, so everything before the last colon is the address.
    function parseAddress(ip) {
        const text = String(ip || '');
        const colons = text.split(':').length - 1;
        if (colons <= 1) {
            const [address] = text.split(':');
            const value = address.split('.').reduce((sum, part) => sum * 256 + (parseInt(part, 10) || 0), 0);
            return { address: text, sortKey: value };
        }
        const cut = text.lastIndexOf(':');
        const address = text.slice(0, cut);
        return { address: `[${address}]:${text.slice(cut + 1)}`, sortKey: ipv6Value(address) };
    }

    function flagCell(code) {
        const cc = String(code || '')
            .trim()
            .toLowerCase();
        const url = cc && Ostrel.flagUrl ? Ostrel.flagUrl(cc) : null;
        if (!url) return '';
        const img = Ui.el('img.ostrel-flag', {
            src: url,
            alt: cc.toUpperCase(),
            title: countryName(cc),
            on: { error: () => (img.hidden = true) },
        });
        return img;
    }

    const ROW_FIELDS = ['client', 'country', 'down_speed', 'up_speed', 'progress', 'seed'];

    class PeersTab {
        constructor(panel) {
            this.panel = panel;
            this.grid = new Ui.Grid({
                idProperty: 'ip',
                stateKey: 'details.peers',
                multiSelect: false,
                emptyText: _('No connected peers'),
                columns: [
                    { id: 'country', header: '', width: 34, align: 'center', renderer: (v) => flagCell(v) },
                    {
                        id: 'address',
                        header: _('Address'),
                        width: 200,
                        value: (row) => row.sortKey,
                        keys: ['seed', 'address'],
                        renderer: (v, row) =>
                            Ui.el(
                                'span.ostrel-peer-address',
                                { class: row.seed ? 'is-seed' : 'is-peer', title: row.seed ? _('Seed') : _('Peer') },
                                Ui.el('span.ostrel-peer-icon', { attrs: { 'aria-hidden': 'true' } }),
                                row.address
                            ),
                    },
                    { id: 'client', header: _('Client'), width: 180 },
                    {
                        id: 'progress',
                        header: _('Progress'),
                        width: 130,
                        renderer: (v) => Ui.progressBar(v || 0, Ui.fmt.percent(Math.floor((v || 0) * 1000) / 10)),
                    },
                    {
                        id: 'down_speed',
                        header: _('Down Speed'),
                        width: 110,
                        align: 'right',
                        renderer: (v) => Ui.fmt.speed(v || 0, { blankZero: true }),
                    },
                    {
                        id: 'up_speed',
                        header: _('Up Speed'),
                        width: 110,
                        align: 'right',
                        renderer: (v) => Ui.fmt.speed(v || 0, { blankZero: true }),
                    },
                ],
            });
            this.el = Ui.el('div.ostrel-details-tab.ostrel-peers-tab', {}, this.grid.el);
            this.reset();
        }

        reset() {
            this.rows = new Map();
            this.grid.setData([]);
        }

        async refresh(id) {
            const status = await this.panel.status(id, ['peers']);
            if (!this.panel.isShown(id) || !status || !Array.isArray(status.peers)) return;
            this.show(status.peers);
        }

        // Rows stay across refreshes and only changed ones are redrawn, so a
        // sorted list does not jump or flicker on every update.
        show(peers) {
            const next = new Map();
            const changed = new Map();
            for (const peer of peers) {
                const old = this.rows.get(peer.ip);
                const row = old && ROW_FIELDS.every((f) => old.raw[f] === peer[f]) ? old : this.toRow(peer, old);
                next.set(peer.ip, row);
                if (old && row !== old) changed.set(peer.ip, row);
            }
            const sameIds = next.size === this.rows.size && [...next.keys()].every((ip) => this.rows.has(ip));
            this.rows = next;
            if (!sameIds) this.grid.setData([...next.values()]);
            else if (changed.size) this.grid.updateRows(changed);
        }

        toRow(peer, old) {
            const { address, sortKey } = old || parseAddress(peer.ip);
            return {
                ip: peer.ip,
                raw: peer,
                address,
                sortKey,
                client: String(peer.client ?? ''),
                country: peer.country || '',
                down_speed: peer.down_speed || 0,
                up_speed: peer.up_speed || 0,
                progress: Math.max(0, Math.min(1, Number(peer.progress) || 0)),
                seed: Boolean(peer.seed),
            };
        }
    }

    details.PeersTab = PeersTab;
})();
