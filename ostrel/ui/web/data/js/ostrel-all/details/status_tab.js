(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});
    const details = (Ostrel.details = Ostrel.details || {});

    const KEYS = [
        'progress',
        'state',
        'message',
        'all_time_download',
        'total_payload_download',
        'total_uploaded',
        'total_payload_upload',
        'download_payload_rate',
        'max_download_speed',
        'upload_payload_rate',
        'max_upload_speed',
        'ratio',
        'eta',
        'num_pieces',
        'piece_length',
        'distributed_copies',
        'num_seeds',
        'total_seeds',
        'num_peers',
        'total_peers',
        'active_time',
        'seeding_time',
        'seed_rank',
        'time_since_transfer',
        'last_seen_complete',
        'next_announce',
        'tracker_status',
    ];

    // field id -> [label, text of the status map]
    const FIELDS = {
        downloaded: ['Downloaded:', (s) => details.fmt.totalSized(s.all_time_download, s.total_payload_download)],
        uploaded: ['Uploaded:', (s) => details.fmt.totalSized(s.total_uploaded, s.total_payload_upload)],
        ratio: ['Share Ratio:', (s) => details.fmt.ratio(s.ratio)],
        pieces: ['Pieces:', (s) => details.fmt.pieces(s.num_pieces, s.piece_length)],
        availability: ['Availability:', (s) => details.fmt.ratio(s.distributed_copies)],
        download_speed: ['Down Speed:', (s) => details.fmt.speedMax(s.download_payload_rate, s.max_download_speed)],
        upload_speed: ['Up Speed:', (s) => details.fmt.speedMax(s.upload_payload_rate, s.max_upload_speed)],
        seeds: ['Seeds:', (s) => details.fmt.peers(s.num_seeds, s.total_seeds)],
        peers: ['Peers:', (s) => details.fmt.peers(s.num_peers, s.total_peers)],
        eta: ['ETA:', (s) => details.fmt.timeOrDash(s.eta)],
        active_time: ['Active Time:', (s) => details.fmt.timeOrDash(s.active_time)],
        seeding_time: ['Seeding Time:', (s) => details.fmt.timeOrDash(s.seeding_time)],
        seed_rank: ['Seed Rank:', (s) => details.fmt.seedRank(s.seed_rank, s.seeding_time)],
        last_transfer: ['Last Transfer:', (s) => details.fmt.sinceOrNever(s.time_since_transfer)],
        last_seen_complete: ['Complete Seen:', (s) => details.fmt.dateOrNever(s.last_seen_complete)],
        next_announce: ['Next Announce:', (s) => details.fmt.timeOrDash(s.next_announce)],
        tracker_status: ['Tracker Status:', (s) => s.tracker_status],
        message: ['Error:', (s) => (s.state === 'Error' || (s.message && s.message !== 'OK') ? s.message : '')],
    };

    const LAYOUT = [
        ['downloaded', 'uploaded', 'ratio', 'pieces', 'availability'],
        ['download_speed', 'upload_speed', 'seeds', 'peers', 'eta'],
        ['active_time', 'seeding_time', 'seed_rank', 'last_transfer', 'last_seen_complete'],
        { wide: true, rows: ['next_announce', 'tracker_status', 'message'] },
    ];

    class StatusTab {
        constructor(panel) {
            this.panel = panel;
            this.bar = Ui.progressBar(0, '');
            this.bar.classList.add('ostrel-details-progress');
            const groups = LAYOUT.map((group) => {
                const ids = group.rows || group;
                const rows = ids.map((id) => ({
                    id,
                    label: _(FIELDS[id][0]),
                    cls: id === 'message' ? 'ostrel-info-error' : null,
                }));
                return group.wide ? { wide: true, rows } : rows;
            });
            this.table = new details.InfoTable(groups);
            this.el = Ui.el('div.ostrel-details-tab.ostrel-status-tab', {}, this.bar, this.table.el);
            this.reset();
        }

        reset() {
            this.last = { fraction: -1, text: null };
            this.table.clear();
            this.table.showRow('message', false);
            Ui.updateProgressBar(this.bar, 0, '');
        }

        async refresh(id) {
            const status = await this.panel.status(id, KEYS);
            if (!this.panel.isShown(id) || !status || !Object.keys(status).length) return;
            this.show(status);
        }

        show(status) {
            for (const [id, [, text]] of Object.entries(FIELDS)) this.table.set(id, text(status));
            const message = FIELDS.message[1](status);
            this.table.showRow('message', Boolean(message));
            const fraction = Math.max(0, Math.min(1, (status.progress || 0) / 100));
            const text = details.fmt.progress(status.progress, status.state, status.message);
            if (fraction !== this.last.fraction || text !== this.last.text) {
                Ui.updateProgressBar(this.bar, fraction, text);
                this.last = { fraction, text };
            }
            this.bar.classList.toggle('is-error', status.state === 'Error');
        }
    }

    details.StatusTab = StatusTab;
})();
