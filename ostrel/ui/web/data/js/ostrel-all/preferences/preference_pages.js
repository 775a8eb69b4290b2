// The pages of the preferences window as one table: every row is a setting of
// the daemon's core.conf ("core") or of the web server's web.conf ("web"),
// addressed by a key path ("proxy.port", "listen_ports.0"), so that loading,
// comparing and saving are the same code for every page.
(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const SPEED = { type: 'number', min: -1, max: 1e7, decimals: 1, suffix: 'KiB/s', note: '-1 is unlimited' };
    const COUNT = { type: 'number', min: -1, max: 99999, note: '-1 is unlimited' };
    const PORT = { type: 'number', min: 0, max: 65535 };
    const ENC_POLICIES = [
        [0, 'Forced'],
        [1, 'Enabled'],
        [2, 'Disabled'],
    ];
    const ENC_LEVELS = [
        [0, 'Handshake only'],
        [1, 'Full stream'],
        [2, 'Either'],
    ];
    const PROXY_TYPES = [
        [0, 'None'],
        [1, 'SOCKS4'],
        [2, 'SOCKS5'],
        [3, 'SOCKS5 with authentication'],
        [4, 'HTTP'],
        [5, 'HTTP with authentication'],
        [6, 'I2P'],
    ];

    // Which proxy settings mean anything for each proxy type.
    const PROXY_SHOWS = {
        host: [1, 2, 3, 4, 5, 6],
        auth: [3, 5],
        resolve: [2, 3, 4, 5],
    };
    const proxyShows = (what) => (values) => PROXY_SHOWS[what].includes(Number(values['proxy.type']));

    const PAGES = [
        {
            id: 'downloads',
            title: 'Downloads',
            source: 'core',
            groups: [
                {
                    title: 'Folders',
                    fields: [
                        { key: 'download_location', label: 'Download to', type: 'text' },
                        { key: 'move_completed', label: 'Move completed downloads', type: 'bool' },
                        {
                            key: 'move_completed_path',
                            label: 'Move completed to',
                            type: 'text',
                            needs: 'move_completed',
                        },
                        { key: 'copy_torrent_file', label: 'Keep a copy of added .torrent files', type: 'bool' },
                        {
                            key: 'torrentfiles_location',
                            label: 'Copy .torrent files to',
                            type: 'text',
                            needs: 'copy_torrent_file',
                        },
                        {
                            key: 'del_copy_torrent_file',
                            label: 'Delete the copy when the torrent is removed',
                            type: 'bool',
                            needs: 'copy_torrent_file',
                        },
                    ],
                },
                {
                    title: 'New torrents',
                    fields: [
                        { key: 'add_paused', label: 'Add torrents in paused state', type: 'bool' },
                        { key: 'pre_allocate_storage', label: 'Pre-allocate disk space', type: 'bool' },
                        {
                            key: 'prioritize_first_last_pieces',
                            label: 'Prioritize first and last pieces',
                            type: 'bool',
                        },
                        { key: 'sequential_download', label: 'Sequential download', type: 'bool' },
                        { key: 'auto_managed', label: 'Auto managed', type: 'bool' },
                        { key: 'super_seeding', label: 'Super seeding', type: 'bool' },
                        { key: 'shared', label: 'Shared with other users', type: 'bool' },
                    ],
                },
            ],
        },
        {
            id: 'network',
            title: 'Network',
            source: 'core',
            extra: 'listenPort',
            groups: [
                {
                    title: 'Incoming ports',
                    fields: [
                        { key: 'random_port', label: 'Use a random port', type: 'bool' },
                        { key: 'listen_ports.0', label: 'From', ...PORT, needsOff: 'random_port' },
                        { key: 'listen_ports.1', label: 'To', ...PORT, needsOff: 'random_port' },
                    ],
                },
                {
                    title: 'Outgoing ports',
                    fields: [
                        { key: 'random_outgoing_ports', label: 'Let the system choose', type: 'bool' },
                        { key: 'outgoing_ports.0', label: 'From', ...PORT, needsOff: 'random_outgoing_ports' },
                        { key: 'outgoing_ports.1', label: 'To', ...PORT, needsOff: 'random_outgoing_ports' },
                    ],
                },
                {
                    title: 'Interfaces',
                    fields: [
                        {
                            key: 'listen_interface',
                            label: 'Incoming address',
                            type: 'text',
                            placeholder: 'all interfaces',
                        },
                        {
                            key: 'outgoing_interface',
                            label: 'Outgoing interface',
                            type: 'text',
                            placeholder: 'system default',
                        },
                    ],
                },
                {
                    title: 'Network extras',
                    fields: [
                        { key: 'upnp', label: 'UPnP', type: 'bool' },
                        { key: 'natpmp', label: 'NAT-PMP', type: 'bool' },
                        { key: 'utpex', label: 'Peer exchange', type: 'bool' },
                        { key: 'lsd', label: 'Local service discovery', type: 'bool' },
                        { key: 'dht', label: 'DHT', type: 'bool' },
                        { key: 'peer_tos', label: 'Peer type of service byte', type: 'text', width: 80 },
                    ],
                },
            ],
        },
        {
            id: 'encryption',
            title: 'Encryption',
            source: 'core',
            groups: [
                {
                    title: 'Encryption',
                    fields: [
                        { key: 'enc_in_policy', label: 'Incoming', type: 'select', options: ENC_POLICIES },
                        { key: 'enc_out_policy', label: 'Outgoing', type: 'select', options: ENC_POLICIES },
                        {
                            key: 'enc_level',
                            label: 'Level',
                            type: 'select',
                            options: ENC_LEVELS,
                            enabledWhen: (v) => !(Number(v.enc_in_policy) === 2 && Number(v.enc_out_policy) === 2),
                        },
                    ],
                },
            ],
        },
        {
            id: 'bandwidth',
            title: 'Bandwidth',
            source: 'core',
            groups: [
                {
                    title: 'Global limits',
                    fields: [
                        { key: 'max_connections_global', label: 'Maximum connections', ...COUNT },
                        { key: 'max_upload_slots_global', label: 'Maximum upload slots', ...COUNT },
                        { key: 'max_download_speed', label: 'Maximum download speed', ...SPEED },
                        { key: 'max_upload_speed', label: 'Maximum upload speed', ...SPEED },
                        { key: 'max_half_open_connections', label: 'Maximum half-open connections', ...COUNT },
                        {
                            key: 'max_connections_per_second',
                            label: 'Maximum connection attempts per second',
                            ...COUNT,
                        },
                        {
                            key: 'ignore_limits_on_local_network',
                            label: 'Ignore limits on the local network',
                            type: 'bool',
                        },
                        { key: 'rate_limit_ip_overhead', label: 'Rate limit IP overhead', type: 'bool' },
                    ],
                },
                {
                    title: 'Per torrent',
                    fields: [
                        { key: 'max_connections_per_torrent', label: 'Maximum connections', ...COUNT },
                        { key: 'max_upload_slots_per_torrent', label: 'Maximum upload slots', ...COUNT },
                        { key: 'max_download_speed_per_torrent', label: 'Maximum download speed', ...SPEED },
                        { key: 'max_upload_speed_per_torrent', label: 'Maximum upload speed', ...SPEED },
                    ],
                },
            ],
        },
        {
            id: 'interface',
            title: 'Interface',
            source: 'web',
            extra: 'password',
            groups: [
                {
                    title: 'Appearance',
                    fields: [
                        { key: 'theme', label: 'Theme', type: 'select', options: 'themes' },
                        {
                            key: 'language',
                            label: 'Language',
                            type: 'select',
                            options: 'languages',
                            note: 'Takes effect when the page is reloaded',
                        },
                        { key: 'show_session_speed', label: 'Show session speed in the title', type: 'bool' },
                    ],
                },
                {
                    title: 'Sidebar',
                    fields: [
                        { key: 'sidebar_show_zero', label: 'Show filters with zero torrents', type: 'bool' },
                        { key: 'sidebar_multiple_filters', label: 'Allow several filters at once', type: 'bool' },
                    ],
                },
                {
                    title: 'Server',
                    note: 'Changes to the port and HTTPS take effect when the web server is restarted.',
                    fields: [
                        {
                            key: 'session_timeout',
                            label: 'Session timeout',
                            type: 'number',
                            min: 60,
                            max: 31536000,
                            suffix: 'seconds',
                        },
                        { key: 'port', label: 'Web server port', ...PORT },
                        { key: 'https', label: 'Use HTTPS', type: 'bool' },
                    ],
                },
            ],
        },
        {
            id: 'other',
            title: 'Other',
            source: 'core',
            groups: [
                {
                    title: 'System information',
                    fields: [{ key: 'send_info', label: 'Send anonymous usage statistics', type: 'bool' }],
                },
                {
                    title: 'GeoIP database',
                    fields: [{ key: 'geoip_db_location', label: 'Location', type: 'text' }],
                },
            ],
        },
        {
            id: 'daemon',
            title: 'Daemon',
            source: 'core',
            groups: [
                {
                    title: 'Daemon',
                    note: 'A new daemon port takes effect when the daemon is restarted.',
                    fields: [
                        { key: 'daemon_port', label: 'Daemon port', ...PORT },
                        { key: 'allow_remote', label: 'Allow remote connections', type: 'bool' },
                        { key: 'new_release_check', label: 'Check for new releases', type: 'bool' },
                    ],
                },
            ],
        },
        {
            id: 'queue',
            title: 'Queue',
            source: 'core',
            groups: [
                {
                    title: 'New torrents',
                    fields: [{ key: 'queue_new_to_top', label: 'Queue new torrents to the top', type: 'bool' }],
                },
                {
                    title: 'Active torrents',
                    fields: [
                        { key: 'max_active_limit', label: 'Total active', ...COUNT },
                        { key: 'max_active_downloading', label: 'Total active downloading', ...COUNT },
                        { key: 'max_active_seeding', label: 'Total active seeding', ...COUNT },
                        { key: 'dont_count_slow_torrents', label: 'Do not count slow torrents', type: 'bool' },
                        { key: 'auto_manage_prefer_seeds', label: 'Prefer seeding torrents', type: 'bool' },
                    ],
                },
                {
                    title: 'Seeding rotation',
                    fields: [
                        {
                            key: 'share_ratio_limit',
                            label: 'Share ratio limit',
                            type: 'number',
                            min: -1,
                            max: 99999,
                            decimals: 2,
                            step: 0.1,
                        },
                        {
                            key: 'seed_time_ratio_limit',
                            label: 'Seed time ratio',
                            type: 'number',
                            min: -1,
                            max: 99999,
                            decimals: 2,
                            step: 0.1,
                        },
                        {
                            key: 'seed_time_limit',
                            label: 'Seed time',
                            type: 'number',
                            min: -1,
                            max: 999999,
                            suffix: 'minutes',
                        },
                    ],
                },
                {
                    title: 'Share ratio reached',
                    fields: [
                        { key: 'stop_seed_at_ratio', label: 'Stop seeding at ratio', type: 'bool' },
                        {
                            key: 'stop_seed_ratio',
                            label: 'Ratio',
                            type: 'number',
                            min: 0,
                            max: 99999,
                            decimals: 2,
                            step: 0.1,
                            needs: 'stop_seed_at_ratio',
                        },
                        {
                            key: 'remove_seed_at_ratio',
                            label: 'Remove the torrent at that ratio',
                            type: 'bool',
                            needs: 'stop_seed_at_ratio',
                        },
                    ],
                },
            ],
        },
        {
            id: 'proxy',
            title: 'Proxy',
            source: 'core',
            groups: [
                {
                    title: 'Proxy',
                    fields: [
                        { key: 'proxy.type', label: 'Type', type: 'select', options: PROXY_TYPES },
                        { key: 'proxy.hostname', label: 'Host', type: 'text', shownWhen: proxyShows('host') },
                        { key: 'proxy.port', label: 'Port', ...PORT, shownWhen: proxyShows('host') },
                        { key: 'proxy.username', label: 'User name', type: 'text', shownWhen: proxyShows('auth') },
                        { key: 'proxy.password', label: 'Password', type: 'password', shownWhen: proxyShows('auth') },
                        {
                            key: 'proxy.proxy_hostnames',
                            label: 'Resolve host names through the proxy',
                            type: 'bool',
                            shownWhen: proxyShows('resolve'),
                        },
                        {
                            key: 'proxy.proxy_peer_connections',
                            label: 'Proxy peer connections',
                            type: 'bool',
                            shownWhen: proxyShows('host'),
                        },
                        {
                            key: 'proxy.proxy_tracker_connections',
                            label: 'Proxy tracker connections',
                            type: 'bool',
                            shownWhen: proxyShows('host'),
                        },
                        { key: 'proxy.force_proxy', label: 'Force proxy use', type: 'bool' },
                        { key: 'proxy.anonymous_mode', label: 'Anonymous mode', type: 'bool' },
                    ],
                },
            ],
        },
        {
            id: 'cache',
            title: 'Cache',
            source: 'core',
            extra: 'cacheStatus',
            groups: [
                {
                    title: 'Settings',
                    fields: [
                        {
                            key: 'cache_size',
                            label: 'Cache size',
                            type: 'number',
                            min: 0,
                            max: 999999,
                            suffix: '16 KiB blocks',
                        },
                        {
                            key: 'cache_expiry',
                            label: 'Cache expiry',
                            type: 'number',
                            min: 1,
                            max: 32000,
                            suffix: 'seconds',
                        },
                    ],
                },
            ],
        },
        { id: 'plugins', title: 'Plugins', source: 'core', extra: 'plugins', groups: [] },
    ];

    // The read-only disk cache statistics of the cache page, in display order;
    // the hit ratios are fractions even when they happen to be whole.
    const CACHE_STATS = [
        { key: 'disk.num_blocks_written', label: 'Blocks written' },
        { key: 'disk.num_write_ops', label: 'Writes' },
        { key: 'write_hit_ratio', label: 'Write cache hit ratio', ratio: true },
        { key: 'disk.num_blocks_read', label: 'Blocks read' },
        { key: 'disk.num_read_ops', label: 'Reads' },
        { key: 'read_hit_ratio', label: 'Read cache hit ratio', ratio: true },
        { key: 'disk.disk_blocks_in_use', label: 'Blocks in use' },
        { key: 'disk.read_cache_blocks', label: 'Read cache blocks' },
    ];

    // ---- key paths -----------------------------------------------------

    const getPath = (object, path) =>
        path.split('.').reduce((at, part) => (at === undefined || at === null ? undefined : at[part]), object);

    const setPath = (object, path, value) => {
        const parts = path.split('.');
        let at = object;
        for (const part of parts.slice(0, -1)) {
            if (at[part] === undefined || at[part] === null || typeof at[part] !== 'object') at[part] = {};
            at = at[part];
        }
        at[parts[parts.length - 1]] = value;
    };

    // The widget's value in the type the stored value has, so that a select's
    // text "2" goes back as the number 2 and unchanged settings compare equal.
    const coerce = (value, like) => {
        if (typeof like === 'number') return Number(value);
        if (typeof like === 'boolean') return Boolean(value);
        if (typeof like === 'string') return String(value ?? '');
        return value;
    };

    const sameValue = (a, b) => JSON.stringify(a) === JSON.stringify(b);

    // The top-level keys whose values differ once the widget values are put
    // over the loaded configuration; each key is sent whole (the proxy map,
    // the port pairs).
    const changedKeys = (loaded, widgetValues) => {
        const draft = JSON.parse(JSON.stringify(loaded ?? {}));
        const touched = new Set();
        for (const [path, value] of Object.entries(widgetValues)) {
            setPath(draft, path, coerce(value, getPath(loaded, path)));
            touched.add(path.split('.')[0]);
        }
        const changed = {};
        for (const key of touched) if (!sameValue(draft[key], loaded?.[key])) changed[key] = draft[key];
        return changed;
    };

    Ostrel.PREFERENCE_PAGES = PAGES;
    Ostrel.CACHE_STATS = CACHE_STATS;
    Ostrel.preferencePaths = { getPath, setPath, coerce, changedKeys };
})();
