// Form fields made from the rows of a settings table, as the add dialog and
// the preferences window describe their options: {key, label, type, ...}.
(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const MAKERS = {
        bool: (common) => new Ui.Checkbox(common),
        text: (common, spec) =>
            new Ui.TextField({
                ...common,
                width: spec.width ?? 320,
                placeholder: spec.placeholder ? _(spec.placeholder) : undefined,
            }),
        password: (common) => new Ui.TextField({ ...common, password: true, width: 220 }),
        number: (common, spec) =>
            new Ui.NumberField({
                ...common,
                min: spec.min,
                max: spec.max,
                step: spec.step ?? 1,
                decimals: spec.decimals ?? 0,
                suffix: spec.suffix ? _(spec.suffix) : undefined,
            }),
        // `options` is a list of [value, untranslated text], or the name of a
        // list in `choices` whose texts are shown as they are.
        select: (common, spec, choices) => {
            const options =
                typeof spec.options === 'string' ? choices[spec.options] : spec.options.map(([v, t]) => [v, _(t)]);
            return new Ui.Select({ ...common, options });
        },
    };

    Ostrel.fieldFromSpec = (spec, choices = {}) => {
        const make = MAKERS[spec.type];
        if (!make) throw new Error('no field type ' + spec.type);
        return make({ name: spec.key, label: _(spec.label) }, spec, choices);
    };
})();
