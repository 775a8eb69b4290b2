// Web plugins while a page is open: the sample plugin's browser part adds a
// toolbar button, a torrent column, a torrent-menu item, a details tab and a
// preferences page as soon as the daemon enables the plugin, each of them
// works, and all of it (with the plugin's style sheet and scripts) goes when
// the daemon disables it, without a reload; a page opened while the plugin
// is enabled starts with its parts. In each script set: the normal one
// loads the plugin's scripts, the debug and development ones its debug
// scripts.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
    addTorrents,
    keepEvidence,
    launchBrowser,
    login,
    openPage,
    rpc,
    screenshot,
    startStack,
    waitForRpc,
} from './support/harness.mjs';

const PLUGIN = 'Sample Plugin';

let stack;
let browser;
let page;
let torrentId;

before(async () => {
    stack = await startStack({ torrents: [{ name: 'labelled' }], samplePlugin: true });
    browser = await launchBrowser();
    [torrentId] = await addTorrents(stack);
});

after(async () => {
    await browser?.close();
    await stack?.stop();
});

afterEach((t) => keepEvidence(t, { page, stack }));

const enabledOnServer = (enabled) =>
    waitForRpc(stack, 'web.get_plugins', [], (plugins) => plugins.enabled_plugins.includes(PLUGIN) === enabled);

async function setPlugin(enabled) {
    assert.equal(await rpc(stack, enabled ? 'core.enable_plugin' : 'core.disable_plugin', PLUGIN), true);
    await enabledOnServer(enabled);
}

// The server connected to the daemon before: the page opens onto the main window.
async function openMainWindow(query) {
    page = await openPage(browser, stack, query);
    await login(page, stack);
    await page.waitForFunction(() => window.Ostrel?.app?.connected === true);
    // Gone after a reload.
    await page.evaluate(() => (window.sameDocument = true));
}

const row = () => page.locator(`[data-testid="grid-row"][data-id="${torrentId}"]:visible`);
const columnHeader = () => page.locator('.ui-grid-header .ui-grid-hcell', { hasText: 'Sample Label' });
const button = () => page.getByTestId('toolbar-sample-label');
const pluginFiles = () =>
    page.evaluate(() =>
        [...document.querySelectorAll('script[src], link[rel="stylesheet"]')]
            .map((node) => node.getAttribute('src') || node.getAttribute('href'))
            .filter((url) => url.includes('sample plugin/'))
    );

async function expectPartsShown() {
    await button().waitFor();
    // The plugin's style sheet is in force.
    assert.equal(await button().evaluate((el) => getComputedStyle(el).color), 'rgb(1, 2, 3)');
    await columnHeader().waitFor();
}

async function expectPartsGone(name) {
    await button().waitFor({ state: 'detached' });
    await columnHeader().waitFor({ state: 'detached' });
    await page.getByTestId('details-tab-sample').waitFor({ state: 'detached' });
    assert.deepEqual(await pluginFiles(), []);
    await screenshot(page, `plugin-disabled-${name}`);
    await row().click({ button: 'right' });
    await page.getByTestId('torrent-menu').waitFor();
    assert.equal(await page.getByTestId('torrent-menu-sample-label').count(), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.sameDocument), true, 'the page was reloaded');
    assert.deepEqual(page.errors, []);
}

const labelOf = () => rpc(stack, 'core.get_torrent_status', torrentId, ['sample_label']);

for (const [name, query, files] of [
    ['normal', '?debug=off', ['js/sample plugin/SamplePlugin.js', 'css/sample plugin/SamplePlugin.css']],
    ['debug', '?debug=on', ['js/sample plugin/SamplePlugin-debug.js', 'css/sample plugin/SamplePlugin.css']],
    ['development', '?dev=on', ['js/sample plugin/SamplePlugin-debug.js', 'css/sample plugin/SamplePlugin.css']],
]) {
    describe(`the ${name} scripts`, () => {
        test('a plugin enabled while the page is open adds its parts, and disabled takes them away', async () => {
            await openMainWindow(query);
            await row().click();
            await setPlugin(true);
            await expectPartsShown();
            assert.deepEqual((await pluginFiles()).sort(), files.slice().sort());

            // The toolbar button acts on the selection; the column shows it.
            await button().click();
            await waitForRpc(
                stack,
                'core.get_torrent_status',
                [torrentId, ['sample_label']],
                (s) => s.sample_label === 'toolbar'
            );
            await row().getByText('toolbar', { exact: true }).waitFor();

            // The details tab shows the selected torrent's label.
            await page.getByTestId('details-tab-sample').click();
            await page.getByTestId('sample-tab-label').getByText('toolbar').waitFor();

            // The context menu's item.
            await row().click({ button: 'right' });
            await page.getByTestId('torrent-menu-sample-label').click();
            await row().getByText('menu', { exact: true }).waitFor();
            assert.equal((await labelOf()).sample_label, 'menu');

            // The preferences page applies with the window's Apply, and stays
            // open while the plugin goes.
            await page.getByTestId('toolbar-preferences').click();
            await page.getByTestId('preferences-page-sample').click();
            await page.getByTestId('sample-prefs-input').fill('hello');
            await page.getByTestId('preferences-apply').click();
            await page.getByTestId('sample-prefs-answer').getByText('hello').waitFor();
            await screenshot(page, `plugin-enabled-${name}`);

            await setPlugin(false);
            await page.getByTestId('preferences-page-sample').waitFor({ state: 'detached' });
            await page.getByTestId('preferences-cancel').click();
            await expectPartsGone(name);
        });

        test('a page opened while the plugin is enabled starts with its parts', async () => {
            await setPlugin(true);
            await openMainWindow(query);
            await expectPartsShown();
            await setPlugin(false);
            await expectPartsGone(`${name}-at-start`);
        });
    });
}
