/*
 * Ostrel web interface: the form fields (text, text area, number, check
 * box, choice, radio group).
 */
(() => {
    'use strict';

    const Ui = window.Ui;

    class Field extends Ui.Widget {
        constructor(opts) {
            super(opts);
            this.name = this.opts.name;
            this.inputId = Ui.uid('ui-field');
        }
        // Builds the labelled row around `control`.
        buildRow(control, labelFor) {
            const o = this.opts;
            this.labelEl = o.label ? Ui.el('label.ui-field-label', { text: o.label, htmlFor: labelFor || '' }) : null;
            this.el = Ui.el('div.ui-field', this.labelEl, Ui.el('div.ui-field-control', control));
            this.applyCommon(o);
            if (o.width)
                this.el.style.setProperty('--ui-field-width', typeof o.width === 'number' ? `${o.width}px` : o.width);
            if (o.tooltip) this.el.title = o.tooltip;
        }
        setDisabled(disabled) {
            this.disabled = !!disabled;
            this.el.classList.toggle('ui-disabled', this.disabled);
            for (const node of this.el.querySelectorAll('input, select, textarea, button'))
                node.disabled = this.disabled;
            return this;
        }
        focus() {
            this.el.querySelector('input, select, textarea')?.focus();
        }
        changed() {
            this.emit('change', this.getValue(), this);
        }
    }
    Ui.Field = Field;

    class TextField extends Field {
        constructor(opts) {
            super(opts);
            const o = this.opts;
            this.input = Ui.el('input.ui-input', {
                id: this.inputId,
                name: o.name || '',
                type: o.password ? 'password' : 'text',
                placeholder: o.placeholder || '',
                value: o.value ?? '',
                autocomplete: o.password ? 'current-password' : 'off',
                spellcheck: false,
                on: { change: () => this.changed(), input: () => this.emit('input', this.getValue(), this) },
            });
            if (o.inputTestid) this.input.dataset.testid = o.inputTestid;
            this.buildRow(this.input, this.inputId);
        }
        getValue() {
            return this.input.value;
        }
        setValue(value) {
            this.input.value = value ?? '';
            return this;
        }
    }
    Ui.TextField = TextField;

    class TextArea extends Field {
        constructor(opts) {
            super(opts);
            this.input = Ui.el('textarea.ui-input.ui-textarea', {
                id: this.inputId,
                name: this.opts.name || '',
                rows: this.opts.rows || 4,
                value: this.opts.value ?? '',
                spellcheck: false,
                on: { change: () => this.changed() },
            });
            this.buildRow(this.input, this.inputId);
            this.el.classList.add('ui-field-tall');
        }
        getValue() {
            return this.input.value;
        }
        setValue(value) {
            this.input.value = value ?? '';
            return this;
        }
    }
    Ui.TextArea = TextArea;

    class NumberField extends Field {
        constructor(opts) {
            super(Ui.defaults({ step: 1, decimals: 0 }, opts));
            const o = this.opts;
            this.min = o.min ?? -Infinity;
            this.max = o.max ?? Infinity;
            this.input = Ui.el('input.ui-input.ui-number', {
                id: this.inputId,
                name: o.name || '',
                type: 'text',
                autocomplete: 'off',
                attrs: { inputmode: o.decimals ? 'decimal' : 'numeric', role: 'spinbutton' },
                on: {
                    change: () => this.commit(),
                    keydown: (e) => this.onKey(e),
                    wheel: (e) => this.onWheel(e),
                },
            });
            if (Number.isFinite(this.min)) this.input.setAttribute('aria-valuemin', this.min);
            if (Number.isFinite(this.max)) this.input.setAttribute('aria-valuemax', this.max);
            const spin = (dir) =>
                Ui.el(
                    `button.ui-spin.ui-spin-${dir > 0 ? 'up' : 'down'}`,
                    {
                        type: 'button',
                        tabIndex: -1,
                        attrs: { 'aria-hidden': 'true' },
                        on: { click: () => this.stepBy(dir), mousedown: (e) => e.preventDefault() },
                    },
                    Ui.icon(dir > 0 ? 'chevron-up' : 'chevron-down', { size: 10 })
                );
            const box = Ui.el(
                'div.ui-number-box',
                this.input,
                Ui.el('div.ui-spins', spin(1), spin(-1)),
                o.suffix ? Ui.el('span.ui-suffix', { text: o.suffix }) : null
            );
            this.buildRow(box, this.inputId);
            this.value = this.clamp(o.value ?? (Number.isFinite(this.min) ? Math.max(0, this.min) : 0));
            this.paint();
        }
        clamp(value) {
            let v = Number(value);
            if (!Number.isFinite(v)) v = this.value ?? 0;
            const factor = 10 ** this.opts.decimals;
            v = Math.round(v * factor) / factor;
            return Ui.clamp(v, this.min, this.max);
        }
        paint() {
            this.input.value = this.value.toFixed(this.opts.decimals);
            this.input.setAttribute('aria-valuenow', this.value);
        }
        // Typed text: "1,5" is read as 1.5; junk keeps the old value.
        commit() {
            const text = this.input.value.trim().replace(',', '.');
            const parsed = text === '' || Number.isNaN(Number(text)) ? this.value : Number(text);
            this.set(parsed, true);
        }
        set(value, notify) {
            const old = this.value;
            this.value = this.clamp(value);
            this.paint();
            if (notify && old !== this.value) this.changed();
        }
        stepBy(dir) {
            if (this.disabled) return;
            this.commitQuietly();
            this.set(this.value + dir * this.opts.step, true);
        }
        commitQuietly() {
            const text = this.input.value.trim().replace(',', '.');
            if (text !== '' && !Number.isNaN(Number(text))) this.value = this.clamp(Number(text));
        }
        onKey(event) {
            const steps = { ArrowUp: 1, ArrowDown: -1, PageUp: 10, PageDown: -10 };
            if (event.key === 'Enter') this.commit();
            if (!(event.key in steps)) return;
            event.preventDefault();
            this.stepBy(steps[event.key]);
        }
        onWheel(event) {
            if (document.activeElement !== this.input) return;
            event.preventDefault();
            this.stepBy(event.deltaY < 0 ? 1 : -1);
        }
        getValue() {
            this.commitQuietly();
            return this.value;
        }
        setValue(value) {
            this.set(value, false);
            return this;
        }
    }
    Ui.NumberField = NumberField;

    class Checkbox extends Field {
        constructor(opts) {
            super(opts);
            const o = this.opts;
            this.input = Ui.el('input.ui-checkbox', {
                id: this.inputId,
                name: o.name || '',
                type: 'checkbox',
                checked: !!o.value,
                on: { change: () => this.changed() },
            });
            this.labelEl = Ui.el(
                'label.ui-check-label',
                { htmlFor: this.inputId },
                this.input,
                Ui.el('span', { text: o.label ?? '' })
            );
            this.el = Ui.el('div.ui-field.ui-field-check', Ui.el('div.ui-field-control', this.labelEl));
            this.applyCommon(o);
        }
        getValue() {
            return this.input.checked;
        }
        setValue(value) {
            this.input.checked = !!value;
            return this;
        }
    }
    Ui.Checkbox = Checkbox;

    // Option values keep their type (numbers stay numbers) although the DOM
    // stores strings.
    class Select extends Field {
        constructor(opts) {
            super(opts);
            this.input = Ui.el('select.ui-input.ui-select', {
                id: this.inputId,
                name: this.opts.name || '',
                on: { change: () => this.changed() },
            });
            this.buildRow(this.input, this.inputId);
            this.setOptions(this.opts.options || []);
            if (this.opts.value !== undefined) this.setValue(this.opts.value);
        }
        setOptions(options) {
            const current = this.values ? this.getValue() : undefined;
            this.values = options.map((o) => (Array.isArray(o) ? o[0] : o));
            Ui.clear(this.input);
            options.forEach((o, i) => {
                const text = Array.isArray(o) ? o[1] : o;
                this.input.appendChild(Ui.el('option', { value: String(i), text: text ?? '' }));
            });
            if (current !== undefined) this.setValue(current);
            return this;
        }
        getValue() {
            const at = this.input.selectedIndex;
            return at >= 0 ? this.values[at] : undefined;
        }
        setValue(value) {
            let at = this.values.findIndex((v) => v === value);
            if (at < 0) at = this.values.findIndex((v) => String(v) === String(value));
            if (at >= 0) this.input.selectedIndex = at;
            return this;
        }
    }
    Ui.Select = Select;

    class RadioGroup extends Field {
        constructor(opts) {
            super(opts);
            const o = this.opts;
            const groupName = Ui.uid(`ui-radio-${o.name || ''}`);
            const labelId = Ui.uid('ui-radio-label');
            this.values = (o.options || []).map((opt) => opt[0]);
            this.inputs = (o.options || []).map(([value, text], i) => {
                const input = Ui.el('input.ui-radio', {
                    type: 'radio',
                    name: groupName,
                    value: String(i),
                    id: `${this.inputId}-${i}`,
                    on: { change: () => this.changed() },
                });
                return { input, value, text };
            });
            const box = Ui.el(
                'div.ui-radio-group',
                { attrs: { role: 'radiogroup', 'aria-labelledby': o.label ? labelId : null } },
                this.inputs.map(({ input, text }) =>
                    Ui.el('label.ui-check-label', input, Ui.el('span', { text: text ?? '' }))
                )
            );
            this.buildRow(box, null);
            if (this.labelEl) this.labelEl.id = labelId;
            this.setValue(o.value !== undefined ? o.value : this.values[0]);
        }
        getValue() {
            const hit = this.inputs.find((r) => r.input.checked);
            return hit ? hit.value : undefined;
        }
        setValue(value) {
            for (const r of this.inputs) r.input.checked = r.value === value || String(r.value) === String(value);
            return this;
        }
    }
    Ui.RadioGroup = RadioGroup;
})();
