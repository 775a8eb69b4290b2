(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});
    const details = (Ostrel.details = Ostrel.details || {});

    // Option key -> how it is edited. The status keys of the same names give the
    // current values.
    const NUMBER = (label, extra) => ({ kind: 'number', label, decimals: 0, min: -1, ...extra });
    const CHECK = (label) => ({ kind: 'bool', label });
    const FIELDS = {
        max_download_speed: NUMBER('Download Speed:', { decimals: 1, suffix: 'KiB/s', max: 1e9 }),
        max_upload_speed: NUMBER('Upload Speed:', { decimals: 1, suffix: 'KiB/s', max: 1e9 }),
        max_connections: NUMBER('Connections:', { max: 1e6 }),
        max_upload_slots: NUMBER('Upload Slots:', { max: 1e6 }),
        auto_managed: CHECK('Auto Managed'),
        stop_at_ratio: CHECK('Stop seeding at ratio'),
        stop_ratio: NUMBER('Ratio:', { decimals: 2, min: 0, step: 0.1, max: 1e6 }),
        remove_at_ratio: CHECK('Remove at ratio'),
        move_completed: CHECK('Move completed'),
        move_completed_path: { kind: 'text', label: 'Move to:' },
        prioritize_first_last_pieces: CHECK('Prioritize First/Last'),
        sequential_download: CHECK('Sequential Download'),
        super_seeding: CHECK('Super Seeding'),
        shared: CHECK('Shared'),
    };

    const GROUPS = [
        ['Bandwidth', ['max_download_speed', 'max_upload_speed', 'max_connections', 'max_upload_slots']],
        ['Queue', ['auto_managed', 'stop_at_ratio', 'stop_ratio', 'remove_at_ratio']],
        [
            'General',
            [
                'prioritize_first_last_pieces',
                'sequential_download',
                'super_seeding',
                'shared',
                'move_completed',
                'move_completed_path',
            ],
        ],
    ];

    // Fields usable only while the option they refine is on.
    const DEPENDS_ON = {
        stop_ratio: 'stop_at_ratio',
        remove_at_ratio: 'stop_at_ratio',
        move_completed_path: 'move_completed',
    };

    const KEYS = [...Object.keys(FIELDS), 'owner'];

    // The server's status cache answers values up to 1.5 s old; for a little
    // longer than that an applied value is not taken back by an older one.
    const SETTLE_MS = 4000;

    // Daemon fractions arrive in single precision; comparing at the precision
    // the field shows keeps 1.100000023841858 and a typed 1.1 equal.
    function normalize(def, value) {
        if (value == null) return value;
        if (def.kind === 'number') {
            const factor = 10 ** def.decimals;
            return Math.round(Number(value) * factor) / factor;
        }
        if (def.kind === 'bool') return Boolean(value);
        return String(value);
    }

    function makeField(name, def) {
        const label = _(def.label);
        if (def.kind === 'bool') return new Ui.Checkbox({ name, label });
        if (def.kind === 'text') return new Ui.TextField({ name, label });
        return new Ui.NumberField({
            name,
            label,
            min: def.min,
            max: def.max,
            step: def.step ?? 1,
            decimals: def.decimals,
            suffix: def.suffix ? _(def.suffix) : undefined,
        });
    }

    class OptionsTab {
        constructor(panel) {
            this.panel = panel;
            this.fields = {};
            for (const [name, def] of Object.entries(FIELDS)) {
                const field = makeField(name, def);
                field.on('change', () => this.onEdit(name));
                Ui.on(field.el, 'input', () => this.onEdit(name));
                this.fields[name] = field;
            }
            this.ownerEl = Ui.el('span.ostrel-options-owner-value');
            const fieldsets = GROUPS.map(
                ([title, names]) => new Ui.Fieldset({ title: _(title), items: names.map((name) => this.fields[name]) })
            );
            this.form = new Ui.Form({ items: fieldsets });
            Ui.on(this.form.el, 'keydown', (event) => {
                if (event.key === 'Enter' && event.target.matches('input:not([type="checkbox"])')) this.apply();
            });
            this.applyButton = new Ui.Button({
                text: _('Apply'),
                cls: 'ostrel-options-apply',
                testid: 'details-options-apply',
                disabled: true,
                handler: () => this.apply(),
            });
            this.el = Ui.el(
                'div.ostrel-details-tab.ostrel-options-tab',
                {},
                this.form.el,
                Ui.el(
                    'div.ostrel-options-footer',
                    {},
                    Ui.el('span.ostrel-options-owner', {}, Ui.el('span', { text: _('Owner:') }), ' ', this.ownerEl),
                    this.applyButton.el
                )
            );
            this.reset();
        }

        reset() {
            this.generation = (this.generation || 0) + 1;
            this.shown = {};
            this.applied = new Map();
            this.torrentId = null;
            Ui.text(this.ownerEl, '');
            this.applyButton.setDisabled(true);
        }

        value(name) {
            return normalize(FIELDS[name], this.fields[name].getValue());
        }

        isEdited(name) {
            return name in this.shown && this.value(name) !== this.shown[name];
        }

        isFocused(name) {
            const active = document.activeElement;
            return Boolean(active && active !== document.body && this.fields[name].el.contains(active));
        }

        changes() {
            const changed = {};
            for (const name of Object.keys(FIELDS)) if (this.isEdited(name)) changed[name] = this.value(name);
            return changed;
        }

        onEdit() {
            this.updateDependents();
            this.applyButton.setDisabled(!this.torrentId || !Object.keys(this.changes()).length);
        }

        updateDependents() {
            for (const [name, master] of Object.entries(DEPENDS_ON))
                this.fields[name].setDisabled(!this.fields[master].getValue());
        }

        async refresh(id) {
            const generation = this.generation;
            const status = await this.panel.status(id, KEYS);
            if (!this.panel.isShown(id) || !status || !Object.keys(status).length) return;
            // Values asked for before an Apply would undo it on screen.
            if (generation !== this.generation) return;
            this.show(id, status);
        }

        // Daemon values replace what is on screen except in fields the user
        // has changed or is typing in; those wait for Apply.
        show(id, status) {
            this.torrentId = id;
            for (const [name, def] of Object.entries(FIELDS)) {
                if (!(name in status)) continue;
                const value = normalize(def, status[name]);
                if (name in this.shown && (this.isEdited(name) || this.isFocused(name))) continue;
                if (this.isSettling(name, value)) continue;
                if (this.shown[name] !== value || this.value(name) !== value) this.fields[name].setValue(value);
                this.shown[name] = value;
            }
            Ui.text(this.ownerEl, status.owner == null ? '' : String(status.owner));
            this.onEdit();
        }

        isSettling(name, value) {
            const applied = this.applied.get(name);
            if (applied && applied.until > Date.now() && applied.value !== value) return true;
            this.applied.delete(name);
            return false;
        }

        async apply() {
            const id = this.torrentId;
            const changed = this.changes();
            if (!id || !Object.keys(changed).length) return;
            this.applyButton.setDisabled(true);
            this.generation++;
            try {
                await this.panel.call('core.set_torrent_options', [id], changed);
                if (id === this.torrentId) {
                    Object.assign(this.shown, changed);
                    const until = Date.now() + SETTLE_MS;
                    for (const [name, value] of Object.entries(changed)) this.applied.set(name, { value, until });
                }
            } catch (err) {
                details.reportError(_('Unable to set torrent options'), err);
            }
            this.generation++;
            this.onEdit();
            this.panel.refresh();
        }
    }

    details.OptionsTab = OptionsTab;
})();
