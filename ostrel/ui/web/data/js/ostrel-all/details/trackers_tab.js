(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});
    const details = (Ostrel.details = Ostrel.details || {});

    const KEYS = ['trackers', 'tracker', 'tracker_host', 'tracker_status', 'next_announce', 'private'];

    // The daemon keeps one status text per torrent ("Announce OK",
    // "Error: Connection refused", ...), about the tracker it last talked to.
    function splitStatus(text) {
        const value = String(text || '');
        const cut = value.indexOf(': ');
        return cut < 0 ? [value, ''] : [value.slice(0, cut), value.slice(cut + 2)];
    }

    const SUMMARY = {
        tracker_host: ['Tracker:', (s) => s.tracker_host],
        tracker_status: ['Tracker Status:', (s) => s.tracker_status],
        next_announce: ['Next Announce:', (s) => details.fmt.timeOrDash(s.next_announce)],
        private: ['Private Torrent:', (s) => details.fmt.yesNo(s.private)],
        total: ['Total Trackers:', (s) => (Array.isArray(s.trackers) ? String(s.trackers.length) : '')],
    };

    class TrackersTab {
        constructor(panel) {
            this.panel = panel;
            this.summary = new details.InfoTable([
                ['tracker_host', 'tracker_status'].map((id) => ({ id, label: _(SUMMARY[id][0]) })),
                ['next_announce', 'private', 'total'].map((id) => ({ id, label: _(SUMMARY[id][0]) })),
            ]);
            this.grid = new Ui.Grid({
                idProperty: 'id',
                stateKey: 'details.trackers',
                multiSelect: false,
                emptyText: _('No trackers'),
                columns: [
                    { id: 'tier', header: _('Tier'), width: 60, align: 'right' },
                    { id: 'url', header: _('Tracker'), width: 320 },
                    { id: 'status', header: _('Status'), width: 110 },
                    { id: 'message', header: _('Message'), width: 260 },
                ],
            });
            this.grid.on('rowdblclick', () => this.editTrackers());
            this.editButton = new Ui.Button({
                text: _('Edit Trackers'),
                cls: 'ostrel-edit-trackers',
                testid: 'details-edit-trackers',
                handler: () => this.editTrackers(),
            });
            this.el = Ui.el(
                'div.ostrel-details-tab.ostrel-trackers-tab',
                {},
                Ui.el('div.ostrel-trackers-head', {}, this.summary.el, this.editButton.el),
                this.grid.el
            );
            this.reset();
        }

        reset() {
            this.signature = null;
            this.summary.clear();
            this.grid.setData([]);
            this.editButton.setDisabled(!(Ostrel.dialogs && Ostrel.dialogs.editTrackers) || !this.panel.torrentId);
        }

        async refresh(id) {
            const status = await this.panel.status(id, KEYS);
            if (!this.panel.isShown(id) || !status || !Object.keys(status).length) return;
            this.show(status);
        }

        show(status) {
            for (const [id, [, text]] of Object.entries(SUMMARY)) this.summary.set(id, text(status));
            const trackers = Array.isArray(status.trackers) ? status.trackers : [];
            const [state, message] = splitStatus(status.tracker_status);
            // Without a current tracker the status belongs to the first one tried.
            const current = status.tracker || (trackers[0] && trackers[0].url);
            const rows = trackers.map((tracker, i) => {
                const isCurrent = tracker.url === current;
                return {
                    id: `${i}:${tracker.url}`,
                    tier: tracker.tier,
                    url: String(tracker.url ?? ''),
                    status: isCurrent ? state : '',
                    message: isCurrent ? message : '',
                };
            });
            const signature = JSON.stringify(rows);
            if (signature !== this.signature) {
                this.signature = signature;
                this.grid.setData(rows);
            }
        }

        editTrackers() {
            const id = this.panel.torrentId;
            if (!id || !(Ostrel.dialogs && Ostrel.dialogs.editTrackers)) return;
            Ostrel.dialogs.editTrackers(this.panel.app, id);
        }
    }

    details.TrackersTab = TrackersTab;
})();
