// The status bar's port warning, and padding files kept out of the page's file trees.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    connectDaemon,
    launchBrowser,
    login,
    openPage,
    screenshot,
    startStack,
    waitForRpc,
} from './support/harness.mjs';

let stack;
let browser;
let tmp;

before(async () => {
    stack = await startStack({});
    await connectDaemon(stack);
    browser = await launchBrowser();
    tmp = mkdtempSync(path.join(os.tmpdir(), 'ostrel-padded-'));
});

after(async () => {
    await browser?.close();
    await stack?.stop();
    if (tmp) rmSync(tmp, { recursive: true, force: true });
});

async function openLoggedIn() {
    const page = await openPage(browser, stack);
    await login(page, stack);
    await page.waitForFunction(() => window.Ostrel?.app?.connected === true);
    return page;
}

describe('the port warning', () => {
    // web.update_ui answers pass through this page-side rewrite, which sets what the daemon says
    // of incoming connections (null: leave the answer as it is).
    async function withIncoming(page) {
        const state = { incoming: null };
        await page.route('**/json', async (route) => {
            const body = JSON.parse(route.request().postData() ?? '{}');
            if (body.method !== 'web.update_ui' || state.incoming === null) return route.continue();
            const response = await route.fetch();
            const json = await response.json();
            if (json.result?.stats) json.result.stats.has_incoming_connections = state.incoming;
            return route.fulfill({ response, json });
        });
        return state;
    }

    test('shows until an incoming connection is seen, and opens the network preferences', async () => {
        const page = await openLoggedIn();
        const state = await withIncoming(page);
        const port = page.getByTestId('statusbar-port');
        const refresh = () => page.evaluate(() => window.Ostrel.app.refresh());
        // The daemon of the test sees no incoming connection.
        await port.waitFor({ state: 'visible' });
        assert.equal(await port.getAttribute('title'), 'No incoming connections, check port forwarding');
        assert.match(await port.textContent(), /Port Issue/);
        await screenshot(page, 'statusbar-port-issue');
        await port.click();
        await page.getByTestId('preferences-pane-network').waitFor({ state: 'visible' });
        await page.getByTestId('preferences-cancel').click();

        // Each step: what the answers say, whether the warning shows after it.
        for (const [incoming, shown] of [
            [true, false],
            [false, false],
        ]) {
            state.incoming = incoming;
            await refresh();
            await port.waitFor({ state: shown ? 'visible' : 'hidden' });
        }
        assert.deepEqual(page.errors, []);
        await page.unrouteAll({ behavior: 'ignoreErrors' });
        await page.context().close();
    });
});

// Bencoding, enough for a small torrent file.
function bencode(value) {
    if (typeof value === 'number') return Buffer.from(`i${value}e`);
    if (Buffer.isBuffer(value)) return Buffer.concat([Buffer.from(`${value.length}:`), value]);
    if (typeof value === 'string') return bencode(Buffer.from(value));
    if (Array.isArray(value)) return Buffer.concat([Buffer.from('l'), ...value.map(bencode), Buffer.from('e')]);
    const keys = Object.keys(value).sort();
    return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [bencode(k), bencode(value[k])]), Buffer.from('e')]);
}

// A torrent whose first file is padded to the piece's end, the padding named as torrents made
// today name it.
function paddedTorrent(dir) {
    const PIECE = 16384;
    const files = [
        { length: 20000, path: ['first.bin'] },
        { attr: 'p', length: 2 * PIECE - 20000, path: ['.pad', String(2 * PIECE - 20000)] },
        { length: 5000, path: ['second.bin'] },
    ];
    const total = files.reduce((sum, f) => sum + f.length, 0);
    const info = {
        files,
        name: 'padded',
        'piece length': PIECE,
        pieces: Buffer.alloc(20 * Math.ceil(total / PIECE), 7),
    };
    const file = path.join(dir, 'padded.torrent');
    writeFileSync(file, bencode({ announce: stack.trackerUrl, info }));
    return file;
}

describe('padding files', () => {
    test('are in neither the add dialog nor the Files tab', async () => {
        const page = await openLoggedIn();
        const dialog = page.getByTestId('add-dialog');
        await page.getByTestId('toolbar-add').click();
        await dialog.getByTestId('add-file-input').setInputFiles(paddedTorrent(tmp));
        const priority = (p) => dialog.locator(`[data-testid="file-priority"][data-path="${p}"]`);
        await priority('padded/second.bin').waitFor();
        assert.equal(await priority('padded/first.bin').count(), 1);
        assert.equal(await dialog.locator('[data-testid="file-priority"][data-path*=".pad"]').count(), 0);
        assert.doesNotMatch(await dialog.textContent(), /\.pad|12768/);
        await screenshot(page, 'add-dialog-padded');
        await dialog.getByTestId('add-tab-options').click();
        await dialog.locator('input[name="add_paused"]').check();
        await dialog.getByTestId('add-dialog-submit').click();
        await dialog.waitFor({ state: 'detached' });

        // The daemon lists the two files; the Files tab shows them alone.
        await waitForRpc(stack, 'core.get_torrents_status', [{}, ['name']], (all) =>
            Object.values(all).some((s) => s.name === 'padded')
        );
        await page.getByTestId('grid-row').filter({ hasText: 'padded' }).click();
        await page.getByTestId('details-tab-files').click();
        const files = page.getByTestId('details-panel');
        await files.getByText('second.bin').waitFor();
        await files.getByText('first.bin').waitFor();
        assert.doesNotMatch(await files.textContent(), /\.pad|12768/);
        assert.deepEqual(page.errors, []);
        await page.context().close();
    });
});
