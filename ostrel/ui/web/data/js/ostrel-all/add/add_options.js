// The options a torrent is added with: one row per torrent option, naming the
// daemon setting its default comes from. The add dialog builds its form, its
// defaults and the options it sends from this table alone.
(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const SPEED = { type: 'number', min: -1, max: 1e7, decimals: 1, suffix: 'KiB/s' };
    const COUNT = { type: 'number', min: -1, max: 99999, decimals: 0 };

    // `config`: the core.conf key holding the default; null for options that
    // always start off. `needs`: the option that must be on for this one to
    // matter.
    const ADD_OPTIONS = [
        {
            group: 'Location',
            key: 'download_location',
            label: 'Download to',
            type: 'text',
            config: 'download_location',
        },
        {
            group: 'Location',
            key: 'move_completed',
            label: 'Move completed to another folder',
            type: 'bool',
            config: 'move_completed',
        },
        {
            group: 'Location',
            key: 'move_completed_path',
            label: 'Move completed to',
            type: 'text',
            config: 'move_completed_path',
            needs: 'move_completed',
        },
        {
            group: 'Bandwidth',
            key: 'max_download_speed',
            label: 'Max download speed',
            config: 'max_download_speed_per_torrent',
            ...SPEED,
        },
        {
            group: 'Bandwidth',
            key: 'max_upload_speed',
            label: 'Max upload speed',
            config: 'max_upload_speed_per_torrent',
            ...SPEED,
        },
        {
            group: 'Bandwidth',
            key: 'max_connections',
            label: 'Max connections',
            config: 'max_connections_per_torrent',
            ...COUNT,
        },
        {
            group: 'Bandwidth',
            key: 'max_upload_slots',
            label: 'Max upload slots',
            config: 'max_upload_slots_per_torrent',
            ...COUNT,
        },
        { group: 'General', key: 'add_paused', label: 'Add in paused state', type: 'bool', config: 'add_paused' },
        { group: 'General', key: 'auto_managed', label: 'Auto managed', type: 'bool', config: 'auto_managed' },
        {
            group: 'General',
            key: 'prioritize_first_last_pieces',
            label: 'Prioritize first and last pieces',
            type: 'bool',
            config: 'prioritize_first_last_pieces',
        },
        {
            group: 'General',
            key: 'sequential_download',
            label: 'Sequential download',
            type: 'bool',
            config: 'sequential_download',
        },
        {
            group: 'General',
            key: 'pre_allocate_storage',
            label: 'Pre-allocate disk space',
            type: 'bool',
            config: 'pre_allocate_storage',
        },
        { group: 'General', key: 'seed_mode', label: 'Skip file hash check (seed mode)', type: 'bool', config: null },
        { group: 'General', key: 'super_seeding', label: 'Super seeding', type: 'bool', config: 'super_seeding' },
        { group: 'General', key: 'shared', label: 'Shared with other users', type: 'bool', config: 'shared' },
        {
            group: 'Seeding',
            key: 'stop_at_ratio',
            label: 'Stop seeding at ratio',
            type: 'bool',
            config: 'stop_seed_at_ratio',
        },
        {
            group: 'Seeding',
            key: 'stop_ratio',
            label: 'Ratio',
            type: 'number',
            min: 0,
            max: 99999,
            decimals: 2,
            step: 0.1,
            config: 'stop_seed_ratio',
            needs: 'stop_at_ratio',
        },
        {
            group: 'Seeding',
            key: 'remove_at_ratio',
            label: 'Remove at ratio',
            type: 'bool',
            config: 'remove_seed_at_ratio',
            needs: 'stop_at_ratio',
        },
    ];

    const BLANK = { text: '', bool: false, number: 0 };

    // The defaults an unedited torrent is added with, from core.get_config.
    const defaultAddOptions = (coreConfig) => {
        const options = {};
        for (const row of ADD_OPTIONS) {
            const value = row.config ? coreConfig?.[row.config] : undefined;
            options[row.key] = value === undefined || value === null ? BLANK[row.type] : value;
        }
        return options;
    };

    Ostrel.ADD_OPTIONS = ADD_OPTIONS;
    Ostrel.defaultAddOptions = defaultAddOptions;
})();
