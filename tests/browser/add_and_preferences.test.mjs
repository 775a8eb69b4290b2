// The add-torrent dialog and the preferences window against a real daemon:
// what the user chooses in the browser must arrive on the daemon exactly,
// refused torrents must be reported without losing the others, and the
// preferences must send only what changed. Two loopback HTTP servers stand
// in for the outside world: a site that hands out torrent files, and the
// service the daemon asks whether its listen port can be reached.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { once } from 'node:events';
import os from 'node:os';
import path from 'node:path';

import {
    connect,
    launchBrowser,
    login,
    openPage,
    rpc,
    screenshot,
    startStack,
    waitFor,
    waitForRpc,
} from './support/harness.mjs';

const ALBUM_FILES = [
    ['cd1/intro.bin', 40_000],
    ['cd1/song.bin', 70_000],
    ['notes.txt', 1_000],
];
const NESTED_FILES = [
    ['cd1/intro.bin', 40_000],
    ['cd1/bonus/extra.bin', 5_000],
    ['cd2/song.bin', 70_000],
    ['notes.txt', 1_000],
];

let stack;
let browser;
let page;
let scratch;
let site;
let portService;
// The port-test requests not answered yet.
const heldPortTests = [];
const byName = (name) => stack.torrents.find((t) => t.name === name);

// A loopback HTTP server; every request is kept with its headers, and
// `respond` is the test's answer (which may wait for the test to go on).
async function startHttpServer(respond) {
    const requests = [];
    const server = createServer((request, response) => {
        requests.push({ url: request.url, headers: request.headers });
        respond(request, response);
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    return { server, requests, url: `http://127.0.0.1:${server.address().port}` };
}

before(async () => {
    // The site answers /files/<torrent name>.torrent with that torrent file.
    site = await startHttpServer((request, response) => {
        const torrent = byName(decodeURIComponent(request.url.match(new RegExp('^/files/(.*)\\.torrent$'))?.[1]));
        response.writeHead(torrent ? 200 : 404, { 'Content-Type': 'application/x-bittorrent' });
        response.end(torrent ? readFileSync(torrent.torrentFile) : '');
    });
    // The port-test service holds each request until a test answers it.
    portService = await startHttpServer((request, response) => heldPortTests.push(response));
    stack = await startStack({
        env: { OSTREL_LISTEN_TEST_SERVER: portService.url },
        torrents: [
            { name: 'album', files: ALBUM_FILES },
            { name: 'single', size: 65_536 },
            { name: 'second', size: 32_768 },
            { name: 'by-magnet', size: 16_384 },
            { name: 'by-hash', size: 16_384 },
            { name: 'by-url', size: 16_384 },
            { name: 'by-url-with-cookie', size: 16_384 },
            { name: 'already-there', size: 16_384 },
            { name: 'dropped', size: 16_384 },
            { name: 'magnet-album', files: ALBUM_FILES },
            { name: 'renamed-album', files: ALBUM_FILES },
            { name: 'nested-album', files: NESTED_FILES },
        ],
    });
    scratch = mkdtempSync(path.join(os.tmpdir(), 'ostrel-add-test-'));
    browser = await launchBrowser();
    page = await openPage(browser, stack, '?dev=on');
    await login(page, stack);
    await connect(page, stack);
});

after(async () => {
    await browser?.close();
    await stack?.stop();
    for (const helper of [site, portService]) {
        helper?.server.closeAllConnections();
        helper?.server.close();
    }
    if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// A failed test must not leave its window over the page for the next one.
afterEach(async () => {
    for (const [testid, cancel] of [
        ['add-dialog', 'add-dialog-cancel'],
        ['preferences-window', 'preferences-cancel'],
    ]) {
        const window = page.getByTestId(testid);
        if (await window.isVisible()) {
            await window.getByTestId(cancel).click();
            await window.waitFor({ state: 'detached' });
        }
    }
});

const dialog = () => page.getByTestId('add-dialog');
const row = (infoHash) => dialog().locator(`[data-testid="add-torrent-row"][data-id="${infoHash}"]`);

async function openAddDialog() {
    await page.getByTestId('toolbar-add').click();
    await dialog().waitFor({ state: 'visible' });
}

async function submitAndWaitClosed() {
    await dialog().getByTestId('add-dialog-submit').click();
    await dialog().waitFor({ state: 'detached' });
}

const statusOf = (id, keys) => rpc(stack, 'core.get_torrent_status', id, keys);

describe('add dialog', () => {
    test('a file from disk is added with its skipped file and the chosen option', async () => {
        const album = byName('album');
        await openAddDialog();
        await dialog().getByTestId('add-file-input').setInputFiles(album.torrentFile);
        await row(album.infoHash).waitFor();
        const priority = (file) => dialog().locator(`[data-testid="file-priority"][data-path="album/${file}"]`);
        await priority('cd1').waitFor();
        await priority('cd1/song.bin').selectOption('0');
        // The folder above a skipped file no longer has one common priority.
        await page.waitForFunction(
            () => document.querySelector('[data-testid="file-priority"][data-path="album/cd1"]')?.value === '-1'
        );
        await screenshot(page, 'add-dialog');
        await dialog().getByTestId('add-tab-options').click();
        await dialog().locator('input[name="add_paused"]').check();
        await submitAndWaitClosed();

        const status = await waitForRpc(
            stack,
            'core.get_torrent_status',
            [album.infoHash, ['name', 'paused', 'files', 'file_priorities']],
            (s) => s.name === 'album'
        );
        assert.equal(status.paused, true);
        const skipped = status.files.find((f) => f.path === 'album/cd1/song.bin').index;
        status.file_priorities.forEach((p, index) =>
            assert.equal(p, index === skipped ? 0 : 4, `priority of file ${index}`)
        );
    });

    test('several files at once: a bad file and a torrent already in the session are reported, the rest is added', async () => {
        const [single, second, already] = ['single', 'second', 'already-there'].map(byName);
        await rpc(
            stack,
            'core.add_torrent_file',
            'already.torrent',
            readFileSync(already.torrentFile).toString('base64'),
            {}
        );
        const bad = path.join(scratch, 'broken.torrent');
        writeFileSync(bad, 'this is not bencoded data');

        await openAddDialog();
        await dialog()
            .getByTestId('add-file-input')
            .setInputFiles([single.torrentFile, bad, second.torrentFile, already.torrentFile]);
        await row(single.infoHash).waitFor();
        await row(second.infoHash).waitFor();
        await row(already.infoHash).waitFor();
        await dialog()
            .getByTestId('add-dialog-error')
            .filter({ hasText: 'broken.torrent: not a valid torrent file' })
            .waitFor();

        await dialog().getByTestId('add-dialog-submit').click();
        // The refused torrent stays in the list with the daemon's reason; the
        // others are gone from the list because they were added.
        await row(already.infoHash)
            .getByTestId('add-torrent-error')
            .filter({ hasText: 'already in session' })
            .waitFor();
        await row(single.infoHash).waitFor({ state: 'detached' });
        await row(second.infoHash).waitFor({ state: 'detached' });
        for (const torrent of [single, second]) {
            assert.equal((await statusOf(torrent.infoHash, ['name'])).name, torrent.name);
        }
        await dialog().getByTestId('add-dialog-cancel').click();
        await dialog().waitFor({ state: 'detached' });
    });

    for (const { name, source } of [
        { name: 'by-magnet', source: (t) => t.magnet },
        { name: 'by-hash', source: (t) => t.infoHash.toUpperCase() },
    ]) {
        test(`a torrent is added from ${name === 'by-magnet' ? 'a magnet URI' : 'a bare info-hash'}`, async () => {
            const torrent = byName(name);
            await openAddDialog();
            const input = dialog().getByTestId('add-source-input');
            await input.fill(source(torrent));
            await input.press('Enter');
            await row(torrent.infoHash).waitFor();
            await submitAndWaitClosed();
            await waitForRpc(stack, 'core.get_torrent_status', [torrent.infoHash, ['name']], (s) => 'name' in s);
        });
    }

    test("a magnet's file list is fetched from the swarm, so its files can be skipped", async () => {
        const torrent = byName('magnet-album');
        await openAddDialog();
        const input = dialog().getByTestId('add-source-input');
        await input.fill(torrent.magnet);
        await input.press('Enter');
        const song = dialog().locator('[data-testid="file-priority"][data-path="magnet-album/cd1/song.bin"]');
        await song.selectOption('0');
        await submitAndWaitClosed();

        const status = await waitForRpc(
            stack,
            'core.get_torrent_status',
            [torrent.infoHash, ['files', 'file_priorities']],
            (s) => s.files?.length === ALBUM_FILES.length
        );
        const skipped = status.files.find((f) => f.path === 'magnet-album/cd1/song.bin').index;
        status.file_priorities.forEach((p, index) =>
            assert.equal(p, index === skipped ? 0 : 4, `priority of file ${index}`)
        );
    });

    for (const { name, cookie } of [
        { name: 'by-url', cookie: '' },
        { name: 'by-url-with-cookie', cookie: 'uid=7; pass=Zq81secret' },
    ]) {
        test(`a torrent is added from a URL the web server downloads, ${cookie ? 'with' : 'without'} a cookie`, async () => {
            const torrent = byName(name);
            const url = `${site.url}/files/${name}.torrent`;
            const before = site.requests.length;
            await openAddDialog();
            await dialog().getByTestId('add-source-input').fill(url);
            if (cookie) await dialog().getByTestId('add-cookie-input').fill(cookie);
            await dialog().getByTestId('add-source-submit').click();
            await row(torrent.infoHash).waitFor();
            await submitAndWaitClosed();
            await waitForRpc(stack, 'core.get_torrent_status', [torrent.infoHash, ['name']], (s) => s.name === name);

            const seen = site.requests.slice(before);
            assert.deepEqual(
                seen.map((r) => [r.url, r.headers.cookie]),
                [[`/files/${name}.torrent`, cookie || undefined]]
            );
            if (cookie) assert.ok(!(await stack.output()).includes('Zq81secret'), 'the cookie reached a log');
        });
    }

    test('a torrent file dropped onto the page opens the dialog with it', async () => {
        const torrent = byName('dropped');
        const bytes = readFileSync(torrent.torrentFile).toString('base64');
        await page.evaluate((base64) => {
            const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
            const transfer = new DataTransfer();
            transfer.items.add(new File([data], 'dropped.torrent', { type: 'application/x-bittorrent' }));
            const target = document.querySelector('[data-testid="torrent-grid"]');
            for (const type of ['dragenter', 'dragover', 'drop']) {
                target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
            }
        }, bytes);
        await row(torrent.infoHash).waitFor();
        await submitAndWaitClosed();
        await waitForRpc(stack, 'core.get_torrent_status', [torrent.infoHash, ['name']], (s) => s.name === 'dropped');
    });

    test('text that is no URL, magnet URI or info-hash is refused with a message', async () => {
        await openAddDialog();
        const input = dialog().getByTestId('add-source-input');
        await input.fill('not-a-torrent');
        await input.press('Enter');
        await dialog().getByTestId('add-dialog-error').filter({ hasText: 'not-a-torrent' }).waitFor();
        assert.equal(await dialog().getByTestId('add-torrent-row').count(), 0);
        await dialog().getByTestId('add-dialog-cancel').click();
        await dialog().waitFor({ state: 'detached' });
    });
});

describe('renaming before adding', () => {
    const NAME = 'renamed-album';
    const shownPaths = async () =>
        (
            await dialog()
                .locator('[data-testid="file-priority"]')
                .evaluateAll((s) => s.map((e) => e.dataset.path))
        )
            .filter((path) => path)
            .sort();
    // The tree row of a file or folder, found by its path.
    const fileRow = (path) =>
        dialog()
            .locator('[data-testid="grid-row"]:visible')
            .filter({ has: page.locator(`[data-testid="file-priority"][data-path="${path}"]`) });

    async function rename(path, text, { withKey = false } = {}) {
        const target = fileRow(path).locator('.ui-tree-label');
        if (withKey) {
            await target.click();
            await page.keyboard.press('F2');
        } else {
            await target.click({ button: 'right' });
            await page.getByTestId('add-file-rename').click();
        }
        const box = page.getByTestId('message-box');
        assert.equal(await box.locator('input').inputValue(), path.slice(path.lastIndexOf('/') + 1));
        await box.locator('input').fill(text);
        await box.getByTestId('msg-ok').click();
        await box.waitFor({ state: 'detached' });
    }

    test('a renamed file and folder arrive under their new paths; refused renames change nothing', async () => {
        const torrent = byName(NAME);
        await openAddDialog();
        await dialog().getByTestId('add-file-input').setInputFiles(torrent.torrentFile);
        await row(torrent.infoHash).waitFor();
        await fileRow(`${NAME}/cd1/song.bin`).waitFor();

        // A folder: every file below it moves along.
        await rename(`${NAME}/cd1`, 'disc 1');
        await fileRow(`${NAME}/disc 1/song.bin`).waitFor();
        // A file into a new folder; backslashes separate too, and the
        // separators and blanks around the name are dropped.
        await rename(`${NAME}/notes.txt`, ' /docs\\read me.txt/ ', { withKey: true });
        await fileRow(`${NAME}/docs/read me.txt`).waitFor();
        const renamed = [`${NAME}/disc 1/intro.bin`, `${NAME}/disc 1/song.bin`, `${NAME}/docs/read me.txt`];
        const shown = [NAME, `${NAME}/disc 1`, `${NAME}/docs`, ...renamed].sort();
        assert.deepEqual(await shownPaths(), shown);

        const TAKEN = 'A file or folder of that name is already there: ';
        const INVALID = 'Not a valid file or folder name: ';
        const refused = [
            { path: `${NAME}/disc 1/intro.bin`, text: 'song.bin', message: TAKEN + 'song.bin' },
            { path: `${NAME}/disc 1`, text: 'docs', message: TAKEN + 'docs' },
            { path: `${NAME}/docs/read me.txt`, text: '../escaped.txt', message: INVALID + '../escaped.txt' },
            { path: `${NAME}/docs`, text: 'a//b', message: INVALID + 'a//b' },
            { path: `${NAME}/docs`, text: '.', message: INVALID + '.' },
            // No sibling has that name, yet the file would be where a file is.
            { path: `${NAME}/disc 1/intro.bin`, text: 'song.bin/x', message: TAKEN + 'song.bin/x' },
        ];
        const errors = dialog().getByTestId('add-dialog-error');
        for (const [i, { path, text, message }] of refused.entries()) {
            await rename(path, text);
            await errors.nth(i).waitFor();
            assert.equal(await errors.nth(i).textContent(), message);
            assert.deepEqual(await shownPaths(), shown, text);
        }
        // An unchanged name is no rename, and no error either.
        await rename(`${NAME}/docs/read me.txt`, 'read me.txt');
        assert.equal(await errors.count(), refused.length);
        assert.deepEqual(await shownPaths(), shown);
        await screenshot(page, 'add-dialog-renamed');
        await submitAndWaitClosed();

        const status = await waitForRpc(
            stack,
            'core.get_torrent_status',
            [torrent.infoHash, ['files']],
            (s) => s.files?.length === ALBUM_FILES.length
        );
        assert.deepEqual(status.files.map((f) => f.path).sort(), renamed);
    });

    // Path -> open, for the folder rows shown.
    const folderStates = async () =>
        Object.fromEntries(
            await dialog()
                .locator('[data-testid="grid-row"]')
                .evaluateAll((rows) =>
                    rows
                        .filter((r) => !r.hidden && r.hasAttribute('aria-expanded'))
                        .map((r) => [
                            r.querySelector('[data-testid="file-priority"]').dataset.path,
                            r.getAttribute('aria-expanded') === 'true',
                        ])
                )
        );

    test('a rename leaves folders open or closed as they were; folders it makes are open', async () => {
        const N = 'nested-album';
        const torrent = byName(N);
        await openAddDialog();
        await dialog().getByTestId('add-file-input').setInputFiles(torrent.torrentFile);
        await row(torrent.infoHash).waitFor();
        await fileRow(`${N}/cd1/bonus/extra.bin`).waitFor();
        for (const folder of [`${N}/cd2`, `${N}/cd1/bonus`]) {
            await fileRow(folder).locator('.ui-tree-expander').click();
            await waitFor(async () => (await folderStates())[folder] === false);
        }

        // Folder paths below the torrent's own folder ('' is that folder).
        const states = (open, closed) =>
            Object.fromEntries([
                ...open.map((p) => [p ? `${N}/${p}` : N, true]),
                ...closed.map((p) => [`${N}/${p}`, false]),
            ]);
        const steps = [
            // A file elsewhere, into new folders: they open so it shows.
            {
                path: `${N}/notes.txt`,
                text: 'docs/text/read me.txt',
                shown: `${N}/docs/text/read me.txt`,
                folders: states(['', 'cd1', 'docs', 'docs/text'], ['cd1/bonus', 'cd2']),
            },
            // A closed folder stays closed under its new name.
            {
                path: `${N}/cd2`,
                text: 'disc 2',
                shown: `${N}/disc 2`,
                folders: states(['', 'cd1', 'docs', 'docs/text'], ['cd1/bonus', 'disc 2']),
            },
            // An open folder stays open, and a closed one below it closed.
            {
                path: `${N}/cd1`,
                text: 'disc 1',
                shown: `${N}/disc 1/intro.bin`,
                folders: states(['', 'disc 1', 'docs', 'docs/text'], ['disc 1/bonus', 'disc 2']),
            },
        ];
        for (const { path, text, shown, folders } of steps) {
            await rename(path, text);
            await fileRow(shown).waitFor();
            assert.deepEqual(await folderStates(), folders, text);
        }
        // Only what the open folders hold is shown.
        assert.equal(await fileRow(`${N}/disc 2/song.bin`).count(), 0);
        assert.equal(await fileRow(`${N}/disc 1/bonus/extra.bin`).count(), 0);
        await screenshot(page, 'add-dialog-rename-keeps-folders');
        await dialog().getByTestId('add-dialog-cancel').click();
        await dialog().waitFor({ state: 'detached' });
    });
});

describe('preferences window', () => {
    const prefs = () => page.getByTestId('preferences-window');
    const field = (name) => prefs().locator(`[name="${name}"]`);

    async function openPreferences(pageId) {
        await page.getByTestId('toolbar-preferences').click();
        await prefs().waitFor({ state: 'visible' });
        await prefs().getByTestId(`preferences-page-${pageId}`).click();
    }

    async function setNumber(name, value) {
        await field(name).fill(String(value));
        await field(name).press('Tab');
    }

    // Every set_config the page sends, as the parsed parameter map.
    function recordSetConfig() {
        const sent = { core: [], web: [] };
        const listener = (request) => {
            if (!request.url().endsWith('/json') || request.method() !== 'POST') return;
            const body = JSON.parse(request.postData() ?? '{}');
            if (body.method === 'core.set_config') sent.core.push(body.params[0]);
            if (body.method === 'web.set_config') sent.web.push(body.params[0]);
        };
        page.on('request', listener);
        return { sent, stop: () => page.off('request', listener) };
    }

    test('every setting the windows show is a key the daemon and the web server know', async () => {
        const core = await rpc(stack, 'core.get_config');
        const web = await rpc(stack, 'web.get_config');
        const { pages, addOptions } = await page.evaluate(() => ({
            pages: Ostrel.PREFERENCE_PAGES.map((p) => ({
                source: p.source,
                keys: p.groups.flatMap((g) => g.fields.map((f) => f.key)),
            })),
            addOptions: Ostrel.ADD_OPTIONS.map((o) => o.config).filter(Boolean),
        }));
        const lookup = (config, keyPath) => keyPath.split('.').reduce((at, part) => at?.[part], config);
        for (const { source, keys } of pages) {
            for (const key of keys)
                assert.notEqual(lookup(source === 'core' ? core : web, key), undefined, `${source} key ${key}`);
        }
        for (const key of addOptions) assert.ok(key in core, `add option default ${key}`);
    });

    test('OK sends only the changed settings and they reach the daemon and the web server', async () => {
        const before = await rpc(stack, 'core.get_config');
        const recording = recordSetConfig();
        await openPreferences('queue');
        await setNumber('max_active_limit', before.max_active_limit + 3);
        await prefs().getByTestId('preferences-page-proxy').click();
        await field('proxy.anonymous_mode').setChecked(!before.proxy.anonymous_mode);
        await prefs().getByTestId('preferences-page-interface').click();
        await field('sidebar_show_zero').check();
        await screenshot(page, 'preferences-window');
        await prefs().getByTestId('preferences-ok').click();
        await prefs().waitFor({ state: 'detached' });
        recording.stop();

        assert.deepEqual(recording.sent.core, [
            {
                max_active_limit: before.max_active_limit + 3,
                proxy: { ...before.proxy, anonymous_mode: !before.proxy.anonymous_mode },
            },
        ]);
        assert.deepEqual(recording.sent.web, [{ sidebar_show_zero: true }]);
        assert.equal(await rpc(stack, 'core.get_config_value', 'max_active_limit'), before.max_active_limit + 3);
        assert.deepEqual(await rpc(stack, 'core.get_config_value', 'proxy'), {
            ...before.proxy,
            anonymous_mode: !before.proxy.anonymous_mode,
        });
        assert.equal((await rpc(stack, 'web.get_config')).sidebar_show_zero, true);
    });

    test('Cancel discards every edit', async () => {
        const core = await rpc(stack, 'core.get_config');
        const web = await rpc(stack, 'web.get_config');
        const recording = recordSetConfig();
        await openPreferences('bandwidth');
        await setNumber('max_download_speed', 250);
        await prefs().getByTestId('preferences-page-interface').click();
        await field('show_session_speed').setChecked(!web.show_session_speed);
        await prefs().getByTestId('preferences-cancel').click();
        await prefs().waitFor({ state: 'detached' });
        recording.stop();

        assert.deepEqual(recording.sent, { core: [], web: [] });
        assert.deepEqual(await rpc(stack, 'core.get_config'), core);
        assert.deepEqual(await rpc(stack, 'web.get_config'), web);
        // Reopened, the window shows the stored values again.
        await openPreferences('bandwidth');
        assert.equal(Number(await field('max_download_speed').inputValue()), core.max_download_speed);
        await prefs().getByTestId('preferences-cancel').click();
        await prefs().waitFor({ state: 'detached' });
    });

    test('a new theme is stored and its style sheet replaces the old one at once', async () => {
        await openPreferences('interface');
        await prefs().locator('select[name="theme"]').selectOption({ label: 'Dark' });
        await prefs().getByTestId('preferences-ok').click();
        await prefs().waitFor({ state: 'detached' });
        await page.waitForFunction(() =>
            [...document.querySelectorAll('link[rel="stylesheet"]')].some(
                (l) => l.getAttribute('href') === 'themes/css/xtheme-dark.css'
            )
        );
        assert.equal((await rpc(stack, 'web.get_config')).theme, 'dark');
    });

    // The service's answer as the daemon reads it: a number (non-zero means
    // reachable), or a failure after which the daemon answers nothing.
    for (const { service, status, body, shown } of [
        { service: 'reachable', status: 200, body: '1', shown: 'ok' },
        { service: 'not reachable', status: 200, body: '0', shown: 'warning' },
        { service: 'failing', status: 500, body: 'oops', shown: 'warning' },
    ]) {
        test(`the listen-port test shows its progress, then ${shown} when the service says ${service}`, async () => {
            await openPreferences('network');
            const result = prefs().getByTestId('preferences-port-test-result');
            assert.equal(await result.getAttribute('data-state'), 'none');
            const asked = portService.requests.length;
            await prefs().getByTestId('preferences-test-port').click();
            // While the service has not answered, the page waits visibly.
            const response = await waitFor(() => heldPortTests.shift(), { message: 'the port-test request' });
            assert.equal(await result.getAttribute('data-state'), 'busy');
            await result.locator('.ui-spinner').waitFor();
            response.writeHead(status, { 'Content-Type': 'text/plain' });
            response.end(body);

            await prefs().locator(`[data-testid="preferences-port-test-result"][data-state="${shown}"]`).waitFor();
            assert.equal(await result.locator(`.ui-icon-${shown === 'ok' ? 'check' : 'warning'}`).count(), 1);
            assert.equal(await result.locator('.ui-spinner').count(), 0);
            assert.ok(await prefs().getByTestId('preferences-test-port').isEnabled());
            await screenshot(page, `preferences-port-test-${service.replaceAll(' ', '-')}`);
            const port = await rpc(stack, 'core.get_listen_port');
            assert.deepEqual(
                portService.requests.slice(asked).map((r) => r.url),
                [`/test_port.php?port=${port}`]
            );
        });
    }
});

// A tracker without an icon and the absent favicon are answered 404 on
// purpose; anything else the console reports is a fault.
test('the page reported no errors', () => {
    assert.deepEqual(
        page.errors.filter(
            (e) => !(e.includes('Failed to load resource') && (e.includes('/favicon.ico') || e.includes('/tracker/')))
        ),
        []
    );
});
