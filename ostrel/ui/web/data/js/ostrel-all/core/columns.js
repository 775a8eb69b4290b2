// The torrent column table shared by the grid, its column chooser and the
// update loop (which asks the server only for the keys of visible columns).
// Each column: id, title (untranslated), the status keys it reads, width,
// align, hidden, value(row) (sorting and rendering) and renderer(value, row).
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});
    const F = () => Ostrel.format;

    const text = (v) => (v === undefined || v === null ? '' : String(v));
    const size = (v) => (v === undefined || v === null ? '' : Ui.fmt.size(Number(v)));
    const speed = (v) => (v ? Ui.fmt.speed(Number(v), { blankZero: true }) : '');
    const duration = (v) => (Number(v) > 0 ? Ui.fmt.time(Number(v)) : '');
    const date = (v) => (Number(v) > 0 ? Ui.fmt.date(Number(v)) : '');
    const yesNo = (v) => (v === undefined || v === null ? '' : F().yesNo(v));

    function nameCell(value, row) {
        const name = Ui.el('span.ostrel-name-text', { text: text(value) });
        return Ui.el('span.ostrel-name-cell', {}, Ostrel.icons.stateIcon(row.state), name);
    }

    function progressCell(value, row) {
        const p = Number(value) || 0;
        const label = row.state ? `${F().state(row.state)} ${Ui.fmt.percent(p)}` : Ui.fmt.percent(p);
        const bar = Ui.progressBar(Math.max(0, Math.min(1, p / 100)), label);
        bar.classList.add('ostrel-progress', Ostrel.icons.state(row.state));
        return bar;
    }

    function trackerCell(value) {
        const host = text(value);
        if (!host) return '';
        const icon = Ui.el('img.ostrel-tracker-icon', {
            attrs: { src: Ostrel.trackerIconUrl(host), alt: '', width: '16', height: '16', loading: 'lazy' },
            on: { error: (e) => (e.target.style.visibility = 'hidden') },
        });
        return Ui.el('span.ostrel-tracker-cell', {}, icon, Ui.el('span', { text: host }));
    }

    const col = (id, title, keys, opts = {}) =>
        Object.freeze({
            id,
            title,
            keys: Object.freeze(keys),
            width: opts.width ?? 100,
            align: opts.align ?? 'left',
            hidden: opts.hidden ?? true,
            value: opts.value ?? ((row) => row[keys[0]]),
            renderer: opts.renderer ?? text,
        });

    const right = (renderer, width = 90) => ({ align: 'right', renderer, width });

    Ostrel.columns = Object.freeze([
        col('queue', '#', ['queue'], {
            align: 'right',
            width: 40,
            hidden: false,
            // Unqueued torrents (-1) sort after every queued one.
            value: (row) => (Number(row.queue) >= 0 ? Number(row.queue) : Number.MAX_SAFE_INTEGER),
            renderer: (v) => (v === Number.MAX_SAFE_INTEGER || v === undefined ? '' : String(v + 1)),
        }),
        col('name', 'Name', ['state', 'name'], {
            width: 280,
            hidden: false,
            value: (row) => row.name,
            renderer: nameCell,
        }),
        col('progress_state', 'Progress', ['progress', 'state'], {
            width: 150,
            hidden: false,
            value: (row) => row.progress,
            renderer: progressCell,
        }),
        col('state', 'State', ['state'], { renderer: (v) => F().state(v) }),
        col(
            'progress',
            'Progress',
            ['progress'],
            right((v) => (v === undefined ? '' : Ui.fmt.percent(Number(v))), 80)
        ),
        col('size', 'Size', ['total_wanted'], { ...right(size), hidden: false }),
        col('downloaded', 'Downloaded', ['all_time_download'], right(size)),
        col('uploaded', 'Uploaded', ['total_uploaded'], right(size)),
        col('remaining', 'Remaining', ['total_remaining'], right(size)),
        col('ratio', 'Ratio', ['ratio'], {
            ...right((v) => (v === undefined ? '' : Ui.fmt.ratio(Number(v))), 70),
            hidden: false,
        }),
        col('download_speed', 'Down Speed', ['download_payload_rate'], { ...right(speed), hidden: false }),
        col('upload_speed', 'Up Speed', ['upload_payload_rate'], { ...right(speed), hidden: false }),
        col(
            'max_download_speed',
            'Down Limit',
            ['max_download_speed'],
            right((v) => (v === undefined ? '' : F().speedLimit(v)))
        ),
        col(
            'max_upload_speed',
            'Up Limit',
            ['max_upload_speed'],
            right((v) => (v === undefined ? '' : F().speedLimit(v)))
        ),
        col(
            'max_connections',
            'Max Connections',
            ['max_connections'],
            right((v) => (v === undefined ? '' : F().limit(v)))
        ),
        col(
            'max_upload_slots',
            'Max Upload Slots',
            ['max_upload_slots'],
            right((v) => (v === undefined ? '' : F().limit(v)))
        ),
        col('peers', 'Peers', ['num_peers', 'total_peers'], {
            ...right((v, row) => F().peers(row.num_peers, row.total_peers), 80),
            hidden: false,
            value: (row) => Number(row.num_peers) || 0,
        }),
        col('seeds', 'Seeds', ['num_seeds', 'total_seeds'], {
            ...right((v, row) => F().peers(row.num_seeds, row.total_seeds), 80),
            hidden: false,
            value: (row) => Number(row.num_seeds) || 0,
        }),
        col('avail', 'Avail', ['distributed_copies'], {
            ...right((v) => (v === undefined ? '' : F().fixed(v)), 70),
            hidden: false,
        }),
        col(
            'seeds_peers_ratio',
            'Seeds:Peers',
            ['seeds_peers_ratio'],
            right((v) => (v === undefined ? '' : F().fixed(v)), 80)
        ),
        col('time_added', 'Added', ['time_added'], { ...right(date, 140), hidden: false }),
        col('tracker', 'Tracker', ['tracker_host'], { width: 140, hidden: false, renderer: trackerCell }),
        col('download_location', 'Download Folder', ['download_location'], { width: 180 }),
        col('seeding_time', 'Seeding Time', ['seeding_time'], right(duration)),
        col('active_time', 'Active Time', ['active_time'], right(duration)),
        col(
            'time_since_transfer',
            'Last Activity',
            ['time_since_transfer'],
            right((v) => (v === undefined ? '' : F().since(v)))
        ),
        col('finished_time', 'Finished Time', ['finished_time'], right(duration)),
        col('last_seen_complete', 'Complete Seen', ['last_seen_complete'], right(date, 140)),
        col('completed_time', 'Completed', ['completed_time'], right(date, 140)),
        col('eta', 'ETA', ['eta'], {
            ...right((v) => (v === undefined || Number(v) === 0 ? '' : F().eta(v)), 80),
            hidden: false,
            // "Unknown" (-1) sorts after every real estimate, nothing to do (0) last.
            value: (row) => {
                const v = Number(row.eta);
                return v > 0 ? v : v < 0 ? Number.MAX_SAFE_INTEGER - 1 : Number.MAX_SAFE_INTEGER;
            },
        }),
        col('shared', 'Shared', ['shared'], { renderer: yesNo, width: 70 }),
        col('prioritize_first_last', 'Prioritize First/Last', ['prioritize_first_last'], { renderer: yesNo }),
        col('sequential_download', 'Sequential Download', ['sequential_download'], { renderer: yesNo }),
        col('is_auto_managed', 'Auto Managed', ['is_auto_managed'], { renderer: yesNo }),
        col('auto_managed', 'Auto Managed', ['auto_managed'], { renderer: yesNo }),
        col('stop_at_ratio', 'Stop At Ratio', ['stop_at_ratio'], { renderer: yesNo }),
        col(
            'stop_ratio',
            'Stop Ratio',
            ['stop_ratio'],
            right((v) => (v === undefined ? '' : F().fixed(v, 1)), 70)
        ),
        col('remove_at_ratio', 'Remove At Ratio', ['remove_at_ratio'], { renderer: yesNo }),
        col('move_completed', 'Move On Completed', ['move_completed'], { renderer: yesNo }),
        col('move_completed_path', 'Move Completed Path', ['move_completed_path'], { width: 180 }),
        col('move_on_completed', 'Move On Completed', ['move_on_completed'], { renderer: yesNo }),
        col('move_on_completed_path', 'Move On Completed Path', ['move_on_completed_path'], { width: 180 }),
        col('owner', 'Owner', ['owner'], { width: 80 }),
        col('pieces', 'Pieces', ['num_pieces', 'piece_length'], {
            ...right(
                (v, row) => (row.num_pieces ? `${row.num_pieces} (${Ui.fmt.size(Number(row.piece_length))})` : ''),
                110
            ),
            value: (row) => Number(row.num_pieces) || 0,
        }),
        col('seed_rank', 'Seed Rank', ['seed_rank'], right(text, 80)),
        col('super_seeding', 'Super Seeding', ['super_seeding'], { renderer: yesNo }),
    ]);

    Ostrel.columnById = (id) => Ostrel.columns.find((c) => c.id === id) || null;

    // Status keys the given column ids read, without duplicates.
    Ostrel.columnKeys = (ids) => {
        const keys = new Set();
        for (const id of ids) for (const key of Ostrel.columnById(id)?.keys || []) keys.add(key);
        return [...keys];
    };
})();
