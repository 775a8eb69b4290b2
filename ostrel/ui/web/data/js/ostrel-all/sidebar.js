(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const GROUP_TITLES = { state: 'States', tracker_host: 'Trackers', owner: 'Owner', label: 'Labels' };
    const GROUP_ORDER = ['state', 'tracker_host', 'owner'];
    // Entry ids are "field:value"; a group's id is its field alone. Field names never hold a colon,
    // so the first colon splits an entry id even when the value has colons of its own.
    const SEP = ':';
    const LEADING = { tracker_host: ['All', 'Error', ''], owner: ['All', ''] };

    function groupTitle(field) {
        if (GROUP_TITLES[field]) return _(GROUP_TITLES[field]);
        const words = String(field).replace(new RegExp('_', 'g'), ' ');
        return _(words.charAt(0).toUpperCase() + words.slice(1));
    }

    function entryLabel(field, value) {
        if (value === 'All') return _('All');
        if (field === 'state') {
            if (value === 'Active') return _('Active');
            return Ostrel.format && Ostrel.format.state ? Ostrel.format.state(value) : _(value);
        }
        if (field === 'tracker_host') {
            if (value === 'Error') return _('Error');
            if (value === '') return _('None');
        }
        if (field === 'owner') {
            if (value === '') return _('No Owner');
            if (value === 'localclient') return _('Admin');
        }
        if (field === 'label' && value === '') return _('No Label');
        return String(value);
    }

    // The tree's items and their texts (icons follow from the ids), as one string.
    function treeShape(nodes) {
        let out = '';
        for (const node of nodes) {
            out += `${node.id}\u0000${node.text}\u0001`;
            if (node.children) out += `[${treeShape(node.children)}]`;
        }
        return out;
    }

    // Every node's [id, count, hidden], depth first.
    function treeCounts(nodes, out = []) {
        for (const node of nodes) {
            out.push([node.id, node.count, !!node.hidden]);
            if (node.children) treeCounts(node.children, out);
        }
        return out;
    }

    // Fixed entries get the widget set's glyphs (by name); states use the grid's icons so both agree.
    const FIXED_ICONS = {
        state: { All: 'all', Active: 'active' },
        tracker_host: { All: 'tracker', Error: 'warning' },
        owner: {},
    };

    // The filter tree of the main window: one group per category the daemon counts, one entry per
    // value. With multiple filters on, each group keeps its own choice and the choices combine;
    // the chosen entries are the tree's selection.
    class Sidebar extends Ui.Emitter {
        constructor(app) {
            super();
            this.app = app;
            this.filter = {};
            this.filters = null;
            this.shape = '';
            this.counts = '';
            this.quiet = false;
            // Icon elements are kept per entry so a refresh hands the tree the same node and
            // nothing is rebuilt or fetched again.
            this.icons = new Map();
            this.tree = new Ui.Tree({
                root: { children: [] },
                renderer: (node) =>
                    node.data && node.data.group ? Ui.el('span.ostrel-filter-group', { text: node.text }) : node.text,
            });
            this.el = Ui.el(
                'div.ostrel-sidebar',
                { dataset: { testid: 'sidebar' }, attrs: { 'aria-label': _('Filters') } },
                this.tree.el
            );
            this.tree.on('selectionchange', (ids) => this._onSelect(ids));
        }

        _config(name, fallback) {
            const config = this.app && this.app.config;
            return config && config[name] !== undefined && config[name] !== null ? config[name] : fallback;
        }

        // `filters`: field -> [[value, count], ...] as the daemon counts them (zero counts included).
        update(filters) {
            this.filters = filters || null;
            this._redraw(false);
        }

        getFilter() {
            return Object.assign({}, this.filter);
        }

        setFilter(filter) {
            this.filter = {};
            for (const [field, value] of Object.entries(filter || {})) {
                if (value !== 'All' && value !== undefined && value !== null) this.filter[field] = String(value);
            }
            this._redraw(true);
            this.emit('filterchange', this.getFilter());
        }

        _icon(field, value) {
            const fixed = FIXED_ICONS[field] && FIXED_ICONS[field][value];
            if (fixed) return fixed;
            if (field === 'owner') return 'owner';
            if (field !== 'state' && field !== 'tracker_host') return null;
            const key = field + SEP + value;
            let icon = this.icons.get(key);
            if (!icon) {
                // Torrents without a tracker get an empty square so their label lines up with the hosts'.
                if (field === 'state') icon = Ostrel.TorrentGrid.stateIcon(value);
                else icon = value === '' ? Ui.el('span.ostrel-tracker-icon') : Ostrel.TorrentGrid.trackerIcon(value);
                this.icons.set(key, icon);
            }
            return icon;
        }

        // Every entry of a group in display order, each with whether it is shown: zero counts are hidden
        // unless the user shows them, but 'All' and the chosen entry always show. Hidden entries stay in
        // the tree, so an entry whose count comes and goes is patched, not built again.
        _entries(field, entries) {
            const showZero = !!this._config('sidebar_show_zero', false);
            const chosen = this.filter[field];
            const shown = ([value, count]) => showZero || count > 0 || value === 'All' || String(value) === chosen;
            const all = entries.map((entry) => [entry[0], entry[1], shown(entry)]);
            // The daemon sorts by value; the special entries lead, as the state group's already do.
            const lead = LEADING[field];
            if (!lead) return all;
            const rank = (value) => {
                const at = lead.indexOf(value);
                return at < 0 ? lead.length : at;
            };
            return all
                .map((entry, i) => [entry, i])
                .sort((a, b) => rank(a[0][0]) - rank(b[0][0]) || a[1] - b[1])
                .map((p) => p[0]);
        }

        _buildRoot() {
            const filters = this.filters || {};
            const rank = (field) => {
                const at = GROUP_ORDER.indexOf(field);
                return at < 0 ? GROUP_ORDER.length : at;
            };
            const fields = Object.keys(filters).sort((a, b) => rank(a) - rank(b));
            const children = [];
            for (const field of fields) {
                const entries = this._entries(field, filters[field] || []);
                const visible = entries.filter((entry) => entry[2]).length;
                // A single owner offers no choice; the group appears once there is a second one.
                const hidden = !visible || (field === 'owner' && visible < 2 && this.filter.owner === undefined);
                if (!entries.length) continue;
                children.push({
                    id: field,
                    text: groupTitle(field),
                    data: { group: true, field },
                    hidden,
                    children: entries.map(([value, count, shown]) => ({
                        id: field + SEP + value,
                        text: entryLabel(field, value),
                        count,
                        hidden: !shown,
                        icon: this._icon(field, String(value)),
                        data: { field, value: String(value) },
                    })),
                });
            }
            return { children };
        }

        _chosenIds() {
            const ids = new Set();
            for (const field of Object.keys(this.filters || {})) {
                const value = this.filter[field];
                ids.add(field + SEP + (value === undefined ? 'All' : value));
            }
            return ids;
        }

        _redraw(force) {
            const root = this._buildRoot();
            const shape = JSON.stringify(this.filter) + treeShape(root.children);
            const counts = treeCounts(root.children);
            const countText = JSON.stringify(counts);
            if (!force && shape === this.shape && countText === this.counts) return;
            // New counts on the same entries (the common refresh) only patch the counts and what they hide.
            const patch = !force && shape === this.shape;
            this.shape = shape;
            this.counts = countText;
            this.quiet = true;
            try {
                if (patch) this.tree.patchItems(counts);
                else this.tree.setRoot(root);
                // New counts alone leave the chosen entries as they were: the items are not gone over again.
                const chosen = [...this._chosenIds()].filter((id) => this.tree.shown(id));
                const selected = this.tree.selected;
                if (force || selected.size !== chosen.length || chosen.some((id) => !selected.has(id)))
                    this.tree.setSelected(chosen);
            } finally {
                this.quiet = false;
            }
        }

        _onSelect(ids) {
            if (this.quiet) return;
            const id = ids && ids.length ? ids[ids.length - 1] : null;
            const cut = id === null ? -1 : id.indexOf(SEP);
            const field = cut < 0 ? null : id.slice(0, cut);
            if (field === null) {
                // A group header is no filter: the chosen entries stay as they were.
                this._redraw(true);
                return;
            }
            const value = id.slice(cut + 1);
            const multiple = !!this._config('sidebar_multiple_filters', true);
            const next = multiple ? Object.assign({}, this.filter) : {};
            if (value === 'All') delete next[field];
            else next[field] = value;
            const same = JSON.stringify(next) === JSON.stringify(this.filter);
            this.filter = next;
            this._redraw(true);
            if (!same) this.emit('filterchange', this.getFilter());
        }

        show() {
            this.el.hidden = false;
        }

        hide() {
            this.el.hidden = true;
        }

        destroy() {
            this.tree.destroy();
            this.el.remove();
        }
    }

    Ostrel.Sidebar = Sidebar;
})();
