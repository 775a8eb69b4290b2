/*
 * Ostrel web interface: field sets and forms, which collect the values of
 * their fields and tell which changed.
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    const isField = (item) => item instanceof Ui.Field;

    class Fieldset extends Ui.Widget {
        constructor(opts) {
            super(opts);
            this.items = this.opts.items || [];
            this.el = Ui.el(
                'fieldset.ui-fieldset',
                this.opts.title ? Ui.el('legend.ui-legend', { text: this.opts.title }) : null,
                this.items.map((i) => Ui.toEl(i))
            );
            this.applyCommon(this.opts);
        }
        add(item) {
            this.items.push(item);
            this.el.appendChild(Ui.toEl(item));
            return item;
        }
        fields() {
            return collectFields(this.items);
        }
    }
    Ui.Fieldset = Fieldset;

    function collectFields(items) {
        const out = [];
        for (const item of items) {
            if (isField(item)) out.push(item);
            else if (item instanceof Ui.Fieldset || item instanceof Form) out.push(...item.fields());
        }
        return out;
    }

    class Form extends Ui.Widget {
        constructor(opts) {
            super(opts);
            this.items = this.opts.items || [];
            this.el = Ui.el(
                'div.ui-form',
                this.items.map((i) => Ui.toEl(i))
            );
            this.applyCommon(this.opts);
            this.baseline = {};
            this.wire(this.fields());
        }
        // The values a field starts with are its baseline until setValues.
        wire(fields) {
            for (const f of fields) {
                if (f.name && !(f.name in this.baseline)) this.baseline[f.name] = f.getValue();
                f.on('change', (value) => this.emit('change', f.name, value, f));
            }
        }
        add(item) {
            this.items.push(item);
            this.el.appendChild(Ui.toEl(item));
            this.wire(collectFields([item]));
            return item;
        }
        fields() {
            return collectFields(this.items);
        }
        field(name) {
            return this.fields().find((f) => f.name === name) || null;
        }
        getValues() {
            const out = {};
            for (const f of this.fields()) if (f.name) out[f.name] = f.getValue();
            return out;
        }
        setValues(values) {
            for (const f of this.fields()) {
                if (f.name && Object.prototype.hasOwnProperty.call(values, f.name)) {
                    f.setValue(values[f.name]);
                    this.baseline[f.name] = f.getValue();
                }
            }
            return this;
        }
        getChanged() {
            const out = {};
            for (const [name, value] of Object.entries(this.getValues())) {
                if (!sameValue(value, this.baseline[name])) out[name] = value;
            }
            return out;
        }
    }
    Ui.Form = Form;

    function sameValue(a, b) {
        if (a === b) return true;
        if (typeof a === 'object' || typeof b === 'object') return JSON.stringify(a) === JSON.stringify(b);
        return false;
    }
})();
