(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});
    const details = (Ostrel.details = Ostrel.details || {});

    // Label/value pairs laid out in columns. Values are only ever set as text
    // (or as nodes built by the caller), so daemon-supplied strings never reach
    // the HTML parser.
    class InfoTable {
        constructor(groups) {
            this.values = new Map();
            this.rows = new Map();
            this.sources = new Map();
            const columns = groups.map((group) => {
                const rows = (group.rows || group).map((row) => this.buildRow(row));
                return Ui.el('div.ostrel-info-group', { class: group.wide ? 'ostrel-info-wide' : null }, rows);
            });
            this.el = Ui.el('div.ostrel-info', {}, columns);
        }

        buildRow({ id, label, cls, extra }) {
            const value = Ui.el('span.ostrel-info-value', { dataset: { field: id } });
            const row = Ui.el(
                'div.ostrel-info-row',
                { class: cls || null },
                Ui.el('span.ostrel-info-label', { text: label }),
                Ui.el('span.ostrel-info-cell', {}, value, extra || null)
            );
            this.values.set(id, value);
            this.rows.set(id, row);
            return row;
        }

        set(id, text) {
            const value = this.values.get(id);
            if (value) Ui.text(value, text == null ? '' : String(text));
        }

        // A value made of nodes, rebuilt only when its source text changed.
        setNodes(id, source, build) {
            const value = this.values.get(id);
            if (!value || this.sources.get(id) === source) return;
            this.sources.set(id, source);
            Ui.clear(value);
            for (const node of build(source)) value.append(node);
        }

        showRow(id, visible) {
            const row = this.rows.get(id);
            if (row) row.hidden = !visible;
        }

        clear() {
            this.sources.clear();
            for (const value of this.values.values()) Ui.clear(value);
        }
    }

    const trimDecimals = (text) => (text.includes('.') ? text.replace(new RegExp('\\.?0+$'), '') : text);

    // Formatters shared by the tabs; they take raw status values and answer text.
    const fmt = {
        ratio(value) {
            if (value == null) return '';
            if (value < 0) return '∞';
            return trimDecimals(Number(value).toFixed(3));
        },
        totalSized(total, session) {
            if (total == null) return '';
            return `${Ui.fmt.size(total)} (${Ui.fmt.size(session || 0)})`;
        },
        speedMax(rate, limit) {
            if (rate == null) return '';
            const speed = Ui.fmt.speed(rate || 0);
            return limit != null && limit > -1 ? `${speed} (${limit} ${_('KiB/s')})` : speed;
        },
        timeOrDash(seconds) {
            if (seconds == null) return '';
            if (seconds < 0) return '∞';
            return seconds > 0 ? Ui.fmt.time(seconds) : '-';
        },
        // -1 stands for "never happened".
        sinceOrNever(seconds) {
            if (seconds == null) return '';
            if (seconds < 0) return _('Never');
            return seconds > 0 ? Ui.fmt.time(seconds) : '0s';
        },
        dateOrNever(seconds) {
            if (seconds == null) return '';
            return seconds > 0 ? Ui.fmt.date(seconds) : _('Never');
        },
        dateOrDash(seconds) {
            if (seconds == null) return '';
            return seconds > 0 ? Ui.fmt.date(seconds) : '-';
        },
        seedRank(rank, seedingTime) {
            if (rank == null) return '';
            if (!(seedingTime > 0)) return '-';
            return rank >= 1000 ? `${Math.floor(rank / 1000)} k` : String(rank);
        },
        peers(num, total) {
            if (num == null) return '';
            return Ostrel.format && Ostrel.format.peers ? Ostrel.format.peers(num, total) : `${num} (${total})`;
        },
        pieces(count, length) {
            if (count == null) return '';
            return length ? `${count} (${Ui.fmt.size(length)})` : String(count);
        },
        // The progress bar text: the state, with the percentage while it matters
        // and the error message when there is one.
        progress(percent, state, message) {
            if (state == null) return '';
            const stateText = Ostrel.format && Ostrel.format.state ? Ostrel.format.state(state) : _(state);
            if (state === 'Error') return message && message !== 'OK' ? `${stateText}: ${message}` : stateText;
            if (state === 'Seeding' || !(percent < 100)) return stateText;
            return `${stateText} ${trimDecimals(Number(percent || 0).toFixed(2))}%`;
        },
        yesNo(value) {
            if (value == null) return '';
            return value ? _('Yes') : _('No');
        },
        state(state) {
            if (state == null) return '';
            return Ostrel.format && Ostrel.format.state ? Ostrel.format.state(state) : _(state);
        },
    };

    // Text with http(s) links turned into anchors; everything else stays text.
    const URL_PATTERN = 'https?:[^\\s<>"\']+';
    function linkify(text) {
        const nodes = [];
        const re = new RegExp(URL_PATTERN, 'g');
        let last = 0;
        for (let match = re.exec(text); match; match = re.exec(text)) {
            if (match.index > last) nodes.push(document.createTextNode(text.slice(last, match.index)));
            const attrs = { rel: 'noopener noreferrer' };
            nodes.push(Ui.el('a', { href: match[0], target: '_blank', attrs, text: match[0] }));
            last = match.index + match[0].length;
        }
        if (last < text.length) nodes.push(document.createTextNode(text.slice(last)));
        return nodes;
    }

    function reportError(title, err) {
        const text = err && err.message ? err.message : String(err);
        if (Ui.toast) Ui.toast(`${title}: ${text}`, { type: 'error' });
    }

    details.InfoTable = InfoTable;
    details.fmt = fmt;
    details.linkify = linkify;
    details.reportError = reportError;
})();
