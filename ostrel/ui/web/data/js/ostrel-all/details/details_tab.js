(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});
    const details = (Ostrel.details = Ostrel.details || {});

    const KEYS = [
        'name',
        'download_location',
        'total_size',
        'num_files',
        'hash',
        'creator',
        'comment',
        'time_added',
        'completed_time',
        'private',
        'owner',
        'shared',
        'num_pieces',
        'piece_length',
    ];

    const FIELDS = {
        name: ['Name:', (s) => s.name],
        download_location: ['Download Folder:', (s) => s.download_location],
        hash: ['Hash:', (s) => s.hash],
        magnet: ['Magnet URI:', null],
        comment: ['Comments:', null],
        creator: ['Created By:', (s) => s.creator],
        total_size: ['Total Size:', (s) => (s.total_size == null ? '' : Ui.fmt.size(s.total_size))],
        num_files: ['Files:', (s) => (s.num_files == null ? '' : Ui.fmt.number(s.num_files))],
        pieces: ['Pieces:', (s) => details.fmt.pieces(s.num_pieces, s.piece_length)],
        time_added: ['Added:', (s) => details.fmt.dateOrDash(s.time_added)],
        completed_time: ['Completed:', (s) => details.fmt.dateOrDash(s.completed_time)],
        private: ['Private:', (s) => details.fmt.yesNo(s.private)],
        owner: ['Owner:', (s) => s.owner],
        shared: ['Shared:', (s) => details.fmt.yesNo(s.shared)],
    };

    const LAYOUT = [
        { wide: true, rows: ['name', 'download_location', 'hash', 'magnet', 'comment', 'creator'] },
        ['total_size', 'num_files', 'pieces', 'private'],
        ['time_added', 'completed_time', 'owner', 'shared'],
    ];

    class DetailsTab {
        constructor(panel) {
            this.panel = panel;
            this.copyButton = new Ui.Button({
                text: _('Copy'),
                tooltip: _('Copy the magnet URI'),
                cls: 'ostrel-copy-magnet',
                testid: 'details-copy-magnet',
                handler: () => this.copyMagnet(),
            });
            const groups = LAYOUT.map((group) => {
                const rows = (group.rows || group).map((id) => ({
                    id,
                    label: _(FIELDS[id][0]),
                    extra: id === 'magnet' ? this.copyButton.el : null,
                }));
                return group.wide ? { wide: true, rows } : rows;
            });
            this.table = new details.InfoTable(groups);
            this.el = Ui.el('div.ostrel-details-tab.ostrel-details-info', {}, this.table.el);
            this.reset();
        }

        reset() {
            this.magnet = null;
            this.magnetFor = null;
            this.table.clear();
            this.copyButton.setDisabled(true);
        }

        async refresh(id) {
            const wantMagnet = this.magnetFor !== id;
            const [status, magnet] = await Promise.all([
                this.panel.status(id, KEYS),
                wantMagnet ? this.panel.call('core.get_magnet_uri', id).catch(() => null) : null,
            ]);
            if (!this.panel.isShown(id)) return;
            if (wantMagnet && magnet) {
                this.magnet = magnet;
                this.magnetFor = id;
                this.table.set('magnet', magnet);
                this.copyButton.setDisabled(false);
            }
            if (status && Object.keys(status).length) this.show(status);
        }

        show(status) {
            for (const [id, [, text]] of Object.entries(FIELDS)) if (text) this.table.set(id, text(status));
            const comment = status.comment || '';
            this.table.setNodes('comment', comment, details.linkify);
        }

        async copyMagnet() {
            if (!this.magnet) return;
            try {
                await navigator.clipboard.writeText(this.magnet);
            } catch (err) {
                // Without clipboard permission the user can still copy it by hand.
                await Ui.msg.prompt(_('Magnet URI'), _('Copy the magnet URI:'), this.magnet);
                return;
            }
            if (Ui.toast) Ui.toast(_('Magnet URI copied'), { type: 'info' });
        }
    }

    details.DetailsTab = DetailsTab;
})();
