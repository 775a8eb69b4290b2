// The linter's rules for ostrel's JavaScript; scripts/check-format runs it
// over the browser application and the browser tests.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
    js.configs.recommended,
    {
        // This file: a CommonJS module of node.
        files: ['eslint.config.js'],
        languageOptions: { sourceType: 'commonjs', globals: { ...globals.node } },
    },
    {
        // The browser application: classic scripts sharing the page's globals.
        files: ['ostrel/**/*.js'],
        languageOptions: {
            ecmaVersion: 'latest',
            sourceType: 'script',
            // The widget layer's `Ui`, the application's `Ostrel` and the
            // translation script's `_` are the page's shared names.
            globals: { ...globals.browser, Ui: 'readonly', Ostrel: 'readonly', _: 'readonly' },
        },
    },
    {
        // The translation script's template defines the page's `GetText` and
        // `_` for the other scripts.
        files: ['ostrel/ui/web/data/js/gettext.js'],
        languageOptions: { globals: { GetText: 'writable', _: 'off' } },
        rules: { 'no-unused-vars': ['error', { varsIgnorePattern: '^_$' }] },
    },
    {
        // The browser tests: node modules whose page.evaluate callbacks run
        // in the page.
        files: ['tests/browser/**/*.mjs'],
        languageOptions: {
            ecmaVersion: 'latest',
            sourceType: 'module',
            globals: { ...globals.node, ...globals.browser, Ui: 'readonly', Ostrel: 'readonly' },
        },
    },
];
