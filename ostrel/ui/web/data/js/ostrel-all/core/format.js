// Formatting of daemon status values and the small inline icons of the app.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const STATES = ['Allocating', 'Checking', 'Downloading', 'Seeding', 'Paused', 'Error', 'Queued', 'Moving'];

    const FILE_PRIORITY = Object.freeze({ Skip: 0, Low: 1, Normal: 4, High: 7 });

    const isUnlimited = (v) => v === null || v === undefined || Number(v) < 0;

    Ostrel.format = {
        STATES,
        FILE_PRIORITY,

        // The daemon also reports raw engine state names; they pass through.
        state(s) {
            return s ? _(String(s)) : '';
        },

        priority(p) {
            const n = Number(p);
            if (n === 0) return _('Skip');
            if (n >= 1 && n <= 3) return _('Low');
            if (n === 4) return _('Normal');
            if (n >= 5 && n <= 7) return _('High');
            return _('Mixed');
        },

        peers(num, total) {
            const n = Number(num) || 0;
            return total === undefined || total === null || Number(total) < 0 ? String(n) : `${n} (${Number(total)})`;
        },

        // Per-torrent and session limits are KiB/s, negative for none.
        speedLimit(v) {
            return isUnlimited(v) ? '∞' : `${Number(v)} ${_('KiB/s')}`;
        },

        // Connection and slot limits: a negative value is no limit.
        limit(v) {
            return isUnlimited(v) ? '∞' : String(Number(v));
        },

        eta(seconds) {
            const s = Number(seconds);
            if (s < 0) return '∞';
            return Ui.fmt.time(s);
        },

        // Fractions such as availability and ratios with a fixed precision;
        // the daemon's -1 stands for "infinite".
        fixed(v, digits = 3) {
            const n = Number(v);
            if (!Number.isFinite(n)) return '';
            return n < 0 ? '∞' : n.toFixed(digits);
        },

        yesNo(v) {
            return v ? _('Yes') : _('No');
        },

        // Durations where -1 means "never".
        since(seconds) {
            const s = Number(seconds);
            return s < 0 ? _('Never') : Ui.fmt.time(s);
        },
    };

    Ostrel.icons = {
        // A class of css/ostrel.css that colours the state's glyph.
        state(state) {
            const known = STATES.includes(state) ? String(state).toLowerCase() : 'unknown';
            return `ostrel-state-${known}`;
        },
        // The state's glyph from the widget icon set (a neutral sign for
        // engine states the set has no picture of).
        stateIcon(state) {
            const name = STATES.includes(state) ? String(state).toLowerCase() : 'info';
            const icon = Ui.icon(name);
            icon.classList.add('ostrel-state-icon', Ostrel.icons.state(state));
            return icon;
        },
    };

    // Padding that aligns the next file to a piece: "<folder>/.pad/<size>" as
    // torrents made today name it, "_____padding_file_<n>..." in older ones.
    // It is no file of the user's and never written to disk, so the daemon
    // leaves it out of a torrent's files and the page's file trees do too.
    const PADDING_PATH = /(?:^|\/)(?:\.pad\/\d+|_____padding_file_[^/]*)$/;
    Ostrel.isPaddingFile = (path) => PADDING_PATH.test(String(path ?? ''));

    Ostrel.trackerIconUrl = (host) => 'tracker/' + encodeURIComponent(String(host));

    // Only a two-letter code may reach the URL: peers' country codes come
    // from the daemon and must not become arbitrary paths.
    Ostrel.flagUrl = (cc) => {
        const code = String(cc ?? '')
            .trim()
            .toLowerCase();
        return /^[a-z]{2}$/.test(code) ? 'flag/' + code : null;
    };
})();
