// The details panel against a real daemon and a real seeder: every tab shows
// the selected torrent's values, and what the user changes in the files and
// options tabs arrives on the daemon (and, for renames, on disk).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';

import {
    addTorrents,
    connect,
    launchBrowser,
    login,
    openPage,
    rpc,
    screenshot,
    startStack,
    waitForRpc,
} from './support/harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>.txt';
const ALBUM_FILES = [
    ['a.bin', 300_000],
    ['cd2/b.bin', 200_000],
    ['cd2/c.bin', 100_000],
    [HOSTILE, 5],
];
const ALBUM_SIZE = ALBUM_FILES.reduce((sum, [, size]) => sum + size, 0);

let stack;
let browser;
let page;
let albumId;

before(async () => {
    // A slow seeder keeps the download going long enough to watch its peer.
    stack = await startStack({ torrents: [{ name: 'album', files: ALBUM_FILES }], uploadRate: 60_000 });
    browser = await launchBrowser();
    page = await openPage(browser, stack);
    await login(page, stack);
    await connect(page, stack);
    [albumId] = await addTorrents(stack);
    await page.getByTestId('torrent-grid').locator(`[data-testid="grid-row"][data-id="${albumId}"]`).click();
});

after(async () => {
    await browser?.close();
    await stack?.stop();
});

const panel = () => page.getByTestId('details-panel');
// A value of the tab on show (the status and details tabs both show the pieces).
const field = (name) => panel().locator(`[role="tabpanel"]:not([hidden]) [data-field="${name}"]`);
const panelRow = (text) => panel().getByTestId('grid-row').filter({ hasText: text });
const statusOf = (keys) => rpc(stack, 'core.get_torrent_status', albumId, keys);
const waitForStatus = (keys, predicate, message) =>
    waitForRpc(stack, 'core.get_torrent_status', [albumId, keys], predicate, message ? { message } : {});
const showTab = (id) => page.getByTestId(`details-tab-${id}`).click();

async function fileIndex(filePath) {
    const { files } = await statusOf(['files']);
    return files.find((f) => f.path === `album/${filePath}`).index;
}

const waitForFilePaths = (expected) =>
    waitForStatus(['files'], ({ files }) => expected.every((p) => files.some((f) => f.path === `album/${p}`)));
const waitForDownload = () => waitForStatus(['progress'], (s) => s.progress === 100);

// The value of an input of the panel, as the page has it.
const inputValueIs = (name, value) =>
    page.waitForFunction(
        ([n, v]) => document.querySelector(`[data-testid="details-panel"] input[name="${n}"]`)?.value === v,
        [name, value]
    );

// The prompt of a rename, answered with `name`.
async function answerPrompt(name) {
    const box = page.getByTestId('message-box');
    await box.locator('input').fill(name);
    await box.getByTestId('msg-ok').click();
    await box.waitFor({ state: 'detached' });
}

describe('details panel', () => {
    test('the status and peers tabs follow the download from the seeder', async () => {
        await showTab('peers');
        const seeder = panel().locator('.ostrel-peer-address.is-seed');
        await seeder.waitFor();
        assert.match(await seeder.textContent(), /^127\.0\.0\.1:\d+$/);
        await screenshot(page, 'details-peers');

        await waitForDownload();
        await showTab('status');
        await panel().locator('.ostrel-details-progress[aria-valuetext="Seeding"]').waitFor();
        const { num_pieces: pieces } = await statusOf(['num_pieces']);
        assert.match(await field('pieces').textContent(), new RegExp(`^${pieces} \\(\\d`));
        // The state can arrive ahead of the other values (the server updates it from an event).
        await field('eta').filter({ hasText: /^-$/ }).waitFor();
    });

    test('the details tab shows the torrent metadata', async () => {
        await showTab('details');
        await field('hash').filter({ hasText: albumId }).waitFor();
        assert.equal(await field('name').textContent(), 'album');
        assert.equal(await field('num_files').textContent(), String(ALBUM_FILES.length));
        assert.equal(await field('total_size').textContent(), `${(ALBUM_SIZE / 1024).toFixed(1)} KiB`);
        assert.equal(await field('download_location').textContent(), stack.downloadDir);
        assert.match(await field('magnet').textContent(), new RegExp(`^magnet:\\?xt=urn:btih:${albumId}`));
        await screenshot(page, 'details-details');
    });

    test('the files tab shows the tree and a hostile file name only as text', async () => {
        await showTab('files');
        await panelRow('cd2').waitFor();
        const hostile = panelRow('onerror');
        await hostile.waitFor();
        assert.equal(await hostile.locator('.ui-tree-label').textContent(), HOSTILE);
        assert.equal(await panel().locator('img[src="x"]').count(), 0);
        assert.deepEqual(page.dialogs, []);
        await screenshot(page, 'details-files');
    });

    test('a priority chosen for a folder applies to every file in it, and one for a file to that file', async () => {
        await showTab('files');
        await panelRow('cd2').first().locator('.ui-tree-expander').click();
        await panelRow('c.bin').waitFor();
        const before = (await statusOf(['file_priorities'])).file_priorities;
        const [a, b, c] = await Promise.all(['a.bin', 'cd2/b.bin', 'cd2/c.bin'].map(fileIndex));
        const cases = [
            { row: 'cd2', item: 'skip', expect: { [b]: 0, [c]: 0 } },
            { row: 'a.bin', item: 'high', expect: { [a]: 7, [b]: 0, [c]: 0 } },
            { row: 'cd2', item: 'low', expect: { [a]: 7, [b]: 1, [c]: 1 } },
        ];
        for (const { row, item, expect } of cases) {
            await panelRow(row).first().click({ button: 'right' });
            await page.getByTestId(`file-priority-${item}`).click();
            const expected = before.map((p, index) => expect[index] ?? p);
            await waitForStatus(
                ['file_priorities'],
                (s) => s.file_priorities.every((p, i) => p === expected[i]),
                `${item} on ${row} to give ${expected}`
            );
        }
        await panelRow('cd2').first().locator('.ostrel-priority-low').waitFor();
        // Every change rebuilt the tree; the folder opened above stays open.
        assert.equal(await panelRow('cd2').first().getAttribute('aria-expanded'), 'true');
        await panelRow('c.bin').locator('.ostrel-priority-low').waitFor();
    });

    test('a file and a folder renamed in the files tab are renamed on the daemon and on disk', async () => {
        // Renames of files still being written would race the download.
        await waitForDownload();
        await showTab('files');
        await panelRow('a.bin').click();
        await panelRow('a.bin').press('F2');
        await answerPrompt('renamed.bin');
        await waitForFilePaths(['renamed.bin']);
        await panelRow('renamed.bin').waitFor();

        await panelRow('cd2').first().click({ button: 'right' });
        await page.getByTestId('file-rename').click();
        await answerPrompt('disc 2');
        await waitForFilePaths(['disc 2/b.bin', 'disc 2/c.bin']);
        await panelRow('disc 2').waitFor();

        const album = path.join(stack.downloadDir, 'album');
        for (const file of ['renamed.bin', 'disc 2/b.bin', 'disc 2/c.bin']) {
            assert.ok(existsSync(path.join(album, file)), file);
        }
        assert.ok(!existsSync(path.join(album, 'a.bin')));
        assert.ok(!existsSync(path.join(album, 'cd2')));
    });

    test('the options tab sends what the user changed and keeps daemon values current elsewhere', async () => {
        await showTab('options');
        const input = (name) => panel().locator(`input[name="${name}"]`);
        const apply = () => panel().getByTestId('details-options-apply').click();
        await inputValueIs('max_connections', '-1');
        const sequentialBefore = await input('sequential_download').isChecked();
        await input('max_connections').fill('50');
        await input('sequential_download').setChecked(!sequentialBefore);
        await apply();
        const applied = await waitForStatus(['max_connections', 'sequential_download'], (s) => s.max_connections > 0);
        assert.equal(applied.max_connections, 50);
        assert.equal(applied.sequential_download, !sequentialBefore);

        // A field being typed in keeps the typed text while the others follow the daemon.
        await input('max_download_speed').fill('123');
        await rpc(stack, 'core.set_torrent_options', [albumId], { max_upload_slots: 7, max_download_speed: 55 });
        await inputValueIs('max_upload_slots', '7');
        assert.equal(await input('max_download_speed').inputValue(), '123');
        await apply();
        await waitForStatus(['max_download_speed'], (s) => s.max_download_speed === 123);
        await screenshot(page, 'details-options');
    });

    test('the trackers tab lists the tracker with its tier and announce status', async () => {
        const { tracker_status: trackerStatus } = await waitForStatus(['tracker_status'], (s) => s.tracker_status);
        await showTab('trackers');
        const tracker = panelRow(stack.trackerUrl).filter({ hasText: trackerStatus.split(': ')[0] });
        await tracker.waitFor();
        assert.match(await tracker.textContent(), /^0/);
        assert.equal(await field('total').textContent(), '1');
        assert.ok(await panel().getByTestId('details-edit-trackers').isEnabled());
    });

    test('a peer shows its client name as text, its country flag and an IPv6 address in brackets', async () => {
        // No peer on loopback has a country or an IPv6 address: the tab is fed
        // such peers directly.
        await page.evaluate(async () => {
            const peer = { down_speed: 0, up_speed: 0, progress: 0.5 };
            const peers = [
                { ...peer, ip: '2001:db8::1:6881', client: '<b onmouseover=alert(1)>x</b>', country: 'de', seed: 0 },
                { ...peer, ip: '10.0.0.2:51413', client: 'Transmission 4.0', country: '  ', seed: 1024 },
            ];
            const tab = new Ostrel.details.PeersTab({ status: async () => ({ peers }), isShown: () => true });
            const style = { position: 'fixed', left: '0', top: '0', width: '900px', height: '200px', zIndex: '9999' };
            document.body.append(Ui.el('div', { style, dataset: { testid: 'peers-probe' } }, tab.el));
            await tab.refresh('probe');
        });
        const probe = page.getByTestId('peers-probe');
        const ipv6 = probe.getByTestId('grid-row').filter({ hasText: '[2001:db8::1]:6881' });
        await ipv6.getByText('<b onmouseover=alert(1)>x</b>', { exact: true }).waitFor();
        assert.equal(await probe.locator('b').count(), 0);
        const flag = ipv6.locator('img.ostrel-flag');
        assert.equal(await flag.getAttribute('src'), 'flag/de');
        assert.equal(await flag.getAttribute('title'), 'Germany');
        const loaded = (img) => img.complete && img.naturalWidth > 0 && !img.hidden;
        await page.waitForFunction(loaded, await flag.elementHandle());
        const ipv4 = probe.getByTestId('grid-row').filter({ hasText: '10.0.0.2:51413' });
        assert.equal(await ipv4.locator('img').count(), 0);
        assert.equal(await ipv4.locator('.ostrel-peer-address.is-seed').count(), 1);
        await page.evaluate(() => document.querySelector('[data-testid="peers-probe"]').remove());
    });

    test('the page logged no errors', () => {
        assert.deepEqual(page.errors, []);
    });
});
