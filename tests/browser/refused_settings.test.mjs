// The preferences window when the daemon refuses a save: the daemon's error is
// shown, and the fields then show what the daemon holds, not what was typed.
// The web server is connected to the daemon as a NORMAL user, who may change
// neither an administrator's key nor a value beyond the daemon's range.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';

import { connectDaemon, launchBrowser, login, openPage, rpc, screenshot, startStack } from './support/harness.mjs';

const USER = 'viewer';
const PASSWORD = 'viewer-password';

let stack;
let browser;
let page;

before(async () => {
    stack = await startStack();
    browser = await launchBrowser();
    // As the administrator: a NORMAL account, and the web server's host
    // entry for it, which the web server then uses.
    await connectDaemon(stack);
    assert.equal(await rpc(stack, 'core.create_account', USER, PASSWORD, 'NORMAL'), true);
    const [added, hostId] = await rpc(stack, 'web.add_host', '127.0.0.1', stack.daemonPort, USER, PASSWORD);
    assert.equal(added, true, hostId);
    await rpc(stack, 'web.disconnect');
    assert.ok(await rpc(stack, 'web.connect', hostId), 'the web server connects as the NORMAL user');
    page = await openPage(browser, stack, '?dev=on');
    await login(page, stack);
});

after(async () => {
    await browser?.close();
    await stack?.stop();
});

const prefs = () => page.getByTestId('preferences-window');

// A case that failed leaves no window behind for the next.
afterEach(async () => {
    const box = page.getByTestId('message-box');
    if (await box.isVisible()) await box.getByTestId('msg-ok').click();
    if (await prefs().isVisible()) await prefs().getByTestId('preferences-cancel').click();
    await prefs().waitFor({ state: 'detached' });
});
const field = (key) => prefs().locator(`[name="${key}"]`);
// What a field shows, in the type of the daemon's value.
const shown = async (key, like) => {
    const text = await field(key).inputValue();
    return typeof like === 'number' ? Number(text) : text;
};

for (const { name, edits, refused, error, meanwhile } of [
    {
        name: "an administrator's key: nothing is stored",
        edits: [
            ['downloads', 'download_location', '/elsewhere'],
            ['bandwidth', 'max_connections_global', 321],
        ],
        refused: 'download_location',
        error: 'Only an administrator may change download_location',
        // Stored by another client while the window is open: the fields show
        // it, neither what the window loaded nor what was typed.
        meanwhile: { max_connections_global: 77 },
    },
    {
        name: "a value beyond the daemon's range: the keys before it are stored",
        edits: [
            ['bandwidth', 'max_connections_global', 456],
            ['bandwidth', 'max_download_speed', 5_000_000],
        ],
        refused: 'max_download_speed',
        error: 'max_download_speed must be',
    },
]) {
    test(`a refused save (${name}) shows the daemon's error and then the daemon's values`, async () => {
        const loaded = await rpc(stack, 'core.get_config');
        await page.getByTestId('toolbar-preferences').click();
        await prefs().getByTestId('preferences-pane-downloads').waitFor({ state: 'visible' });
        if (meanwhile) await rpc(stack, 'core.set_config', meanwhile);
        for (const [pageId, key, value] of edits) {
            await prefs().getByTestId(`preferences-page-${pageId}`).click();
            await field(key).fill(String(value));
            await field(key).press('Tab');
        }
        await prefs().getByTestId('preferences-apply').click();

        const box = page.getByTestId('message-box');
        await box.waitFor({ state: 'visible' });
        assert.match(await box.textContent(), new RegExp(`The settings could not be saved: .*${error}`));
        await screenshot(page, `preferences-refused-${refused}`);
        await box.getByTestId('msg-ok').click();
        await box.waitFor({ state: 'detached' });
        await page.locator('[data-testid="preferences-window"]:not([aria-busy])').waitFor();

        const held = await rpc(stack, 'core.get_config');
        assert.equal(held[refused], loaded[refused], 'the daemon kept its value');
        const typed = Object.fromEntries(edits.map(([, key, value]) => [key, value]));
        assert.notEqual(held[refused], typed[refused]);
        for (const [pageId, key] of edits) {
            await prefs().getByTestId(`preferences-page-${pageId}`).click();
            assert.equal(await shown(key, held[key]), held[key], key);
        }
        if (meanwhile) assert.equal(held.max_connections_global, meanwhile.max_connections_global);
    });
}

test('the page reported no errors', () => {
    assert.deepEqual(page.errors, []);
});
