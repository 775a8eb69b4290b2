// The torrent grid, the sidebar filters, the search box, the torrent context menu and its dialogs,
// driven in chromium against a real daemon whose torrents are downloaded from a loopback seeder.
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    addTorrents,
    connectDaemon,
    launchBrowser,
    login,
    openPage,
    screenshot,
    startStack,
} from './support/harness.mjs';
import { rpc, waitFor, waitForRpc } from './support/harness.mjs';

const HOSTILE = '<img src=x onerror=alert(1)>';
// Sizes differ from the name order, so the two sorts below give different orders.
const SEEDED = [
    { name: 'alpha.bin', size: 600_000 },
    { name: 'Bravo.bin', size: 150_000 },
    { name: 'charlie.bin', size: 300_000 },
];
const MAGNETS = [
    { name: HOSTILE, hash: 'a1'.repeat(20) },
    { name: 'delta magnet', hash: 'd4'.repeat(20) },
];

const grid = (page) => page.getByTestId('torrent-grid');
const shownRows = (page) => grid(page).locator('[data-testid="grid-row"]:not([hidden])');
const row = (page, name) => shownRows(page).filter({ has: page.locator('.ostrel-name-text', { hasText: name }) });
const entry = (page, id) => page.getByTestId('sidebar').locator(`[data-id="${id}"]`);

// Rows are recycled DOM nodes placed by their row index, so the display order is read from it.
function shownNames(page) {
    return grid(page).evaluate((el) =>
        [...el.querySelectorAll('[data-testid="grid-row"]:not([hidden])')]
            .sort((a, b) => Number(a.getAttribute('aria-rowindex')) - Number(b.getAttribute('aria-rowindex')))
            .map((r) => r.querySelector('.ostrel-name-text').textContent)
    );
}

async function expectNames(page, expected, message) {
    await waitFor(async () => JSON.stringify(await shownNames(page)) === JSON.stringify(expected), {
        message: `${message}: ${JSON.stringify(expected)}`,
    });
}

async function entryCount(page, id) {
    const text = await entry(page, id).locator('.ui-tree-count').first().textContent();
    return Number(text);
}

const exactly = (text) => new RegExp('^' + text.replace(/[.*+?^$()|[\]\\]/g, '\\$&') + '$');

async function menu(page, name, ...path) {
    await row(page, name).click({ button: 'right' });
    for (const text of path)
        await page
            .locator('.ui-menu [role^="menuitem"]')
            .filter({ hasText: exactly(text) })
            .click();
}

describe('torrent list', () => {
    let stack;
    let browser;
    let page;
    const ids = {};

    const status = (name, keys) => rpc(stack, 'core.get_torrent_status', ids[name], keys);
    const waitStatus = (name, keys, predicate) =>
        waitForRpc(stack, 'core.get_torrent_status', [ids[name], keys], predicate);

    before(async () => {
        stack = await startStack({ torrents: SEEDED });
        const added = await addTorrents(stack);
        SEEDED.forEach((t, i) => (ids[t.name] = added[i]));
        for (const m of MAGNETS) {
            ids[m.name] = await rpc(
                stack,
                'core.add_torrent_magnet',
                `magnet:?xt=urn:btih:${m.hash}&dn=${encodeURIComponent(m.name)}`,
                {}
            );
        }
        await waitForRpc(
            stack,
            'core.get_torrents_status',
            [{ state: 'Seeding' }, ['name']],
            (all) => Object.keys(all).length === SEEDED.length
        );
        browser = await launchBrowser();
        page = await openPage(browser, stack);
        await login(page, stack);
        // addTorrents connected the web server already, so the page goes straight to the main window.
        await page.waitForFunction(() => window.Ostrel?.app?.connected === true);
        await waitFor(async () => (await shownRows(page).count()) === SEEDED.length + MAGNETS.length, {
            message: 'every torrent in the grid',
        });
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    test('daemon text is shown as text and the page stays free of errors', async () => {
        assert.equal(await row(page, HOSTILE).locator('.ostrel-name-text').textContent(), HOSTILE);
        assert.equal(await page.locator('img[src="x"]').count(), 0);
        await menu(page, HOSTILE, 'Remove Torrent...');
        const dialog = page.getByTestId('remove-dialog');
        assert.match(await dialog.textContent(), /<img src=x onerror=alert\(1\)>/);
        await dialog.getByTestId('dialog-cancel').click();
        await dialog.waitFor({ state: 'detached' });
        await screenshot(page, 'torrent-grid');
        assert.deepEqual(page.dialogs, []);
        assert.deepEqual(page.errors, []);
    });

    test('header clicks sort by name and by size', async () => {
        const byName = [HOSTILE, 'alpha.bin', 'Bravo.bin', 'charlie.bin', 'delta magnet'];
        const header = (id) => grid(page).locator(`.ui-grid-hcell[data-col="${id}"]`);
        await header('name').click();
        await expectNames(page, byName, 'names ascending, letter case ignored');
        await header('name').click();
        await expectNames(page, [...byName].reverse(), 'names descending');
        await header('size').click();
        // The magnets have no metadata yet, so their size is 0 and they lead in either order.
        await waitFor(
            async () => {
                const names = await shownNames(page);
                return (
                    [...names.slice(0, 2)].sort().join() === [HOSTILE, 'delta magnet'].sort().join() &&
                    names.slice(2).join() === 'Bravo.bin,charlie.bin,alpha.bin'
                );
            },
            { message: 'sizes ascending' }
        );
    });

    test('the column chooser hides and shows columns and the choice survives a reload', async () => {
        const header = (id) => grid(page).locator(`.ui-grid-hcell[data-col="${id}"]`);
        const choose = async (text) => {
            await header('name').click({ button: 'right' });
            await page
                .getByTestId('grid-column-menu')
                .locator('[role="menuitemcheckbox"]')
                .filter({ hasText: exactly(text) })
                .click();
        };
        assert.equal(await header('ratio').count(), 1);
        assert.equal(await header('owner').count(), 0);
        await choose('Ratio');
        await choose('Owner');
        await header('ratio').waitFor({ state: 'detached' });
        await row(page, 'alpha.bin').locator('.ostrel-col-owner').filter({ hasText: /\S/ }).waitFor();
        await page.reload();
        await waitFor(async () => (await shownRows(page).count()) === SEEDED.length + MAGNETS.length, {
            message: 'rows after reload',
        });
        assert.equal(await header('ratio').count(), 0);
        assert.equal(await header('owner').count(), 1);
        await choose('Ratio');
        await header('ratio').waitFor();
    });

    test('rows are selected with the mouse and the keyboard', async () => {
        const selected = () => shownRows(page).and(page.locator('[aria-selected="true"]')).count();
        await grid(page).locator('.ui-grid-hcell[data-col="name"]').click();
        await expectNames(page, [HOSTILE, 'alpha.bin', 'Bravo.bin', 'charlie.bin', 'delta magnet'], 'names ascending');
        const cases = [
            [() => row(page, 'alpha.bin').click(), 1],
            [() => row(page, 'charlie.bin').click({ modifiers: ['Shift'] }), 3],
            [() => row(page, 'Bravo.bin').click({ modifiers: ['Control'] }), 2],
            [() => page.keyboard.press('Home'), 1],
            [() => page.keyboard.press('Shift+ArrowDown'), 2],
            [() => page.keyboard.press('Shift+ArrowDown'), 3],
            [() => page.keyboard.press('Control+a'), 5],
            [() => page.keyboard.press('End'), 1],
        ];
        for (const [act, count] of cases) {
            await act();
            await waitFor(async () => (await selected()) === count, { message: `${count} rows selected` });
        }
        assert.deepEqual(await page.evaluate(() => Ostrel.app.selection()), [ids['delta magnet']]);
    });

    test('the search box keeps the rows whose name holds the text, in any letter case', async () => {
        const search = page.getByTestId('search-box');
        const cases = [
            ['bra', ['Bravo.bin']],
            ['CHARLIE', ['charlie.bin']],
            ['onerror', [HOSTILE]],
            ['.bin', ['alpha.bin', 'Bravo.bin', 'charlie.bin']],
            ['no such torrent', []],
            ['', [HOSTILE, 'alpha.bin', 'Bravo.bin', 'charlie.bin', 'delta magnet']],
        ];
        for (const [text, names] of cases) {
            await search.fill(text);
            await expectNames(page, names, `search "${text}"`);
        }
    });

    test('sidebar entries count the torrents and filter them, one choice per group', async () => {
        const tracker = new URL(stack.trackerUrl).hostname;
        await rpc(stack, 'core.pause_torrent', ids['charlie.bin']);
        await entry(page, 'state:Paused').waitFor();
        const counts = [
            ['state:All', 5],
            ['state:Seeding', 2],
            ['state:Paused', 1],
            ['tracker_host:All', 5],
            [`tracker_host:${tracker}`, 3],
            ['tracker_host:', 2],
        ];
        for (const [id, count] of counts) {
            await waitFor(async () => (await entryCount(page, id)) === count, { message: `${id} counting ${count}` });
        }
        assert.equal(await entry(page, 'state:Checking').isHidden(), true, 'states nobody is in are hidden');

        const steps = [
            ['state:Seeding', ['alpha.bin', 'Bravo.bin']],
            ['tracker_host:', []],
            ['state:All', [HOSTILE, 'delta magnet']],
            [`tracker_host:${tracker}`, ['alpha.bin', 'Bravo.bin', 'charlie.bin']],
            ['state:Paused', ['charlie.bin']],
            ['tracker_host:All', ['charlie.bin']],
            ['state:All', [HOSTILE, 'alpha.bin', 'Bravo.bin', 'charlie.bin', 'delta magnet']],
        ];
        for (const [id, names] of steps) {
            await entry(page, id).locator('.ui-tree-row').click();
            await expectNames(page, names, `after choosing ${id}`);
        }
        await rpc(stack, 'core.resume_torrent', ids['charlie.bin']);
    });

    test("with single filters and zero counts shown, choosing an entry drops the other groups' choice", async () => {
        await rpc(stack, 'web.set_config', { sidebar_multiple_filters: false, sidebar_show_zero: true });
        try {
            await page.reload();
            await entry(page, 'state:Checking').waitFor();
            assert.equal(await entryCount(page, 'state:Checking'), 0);
            await entry(page, 'state:Seeding').locator('.ui-tree-row').click();
            await expectNames(page, ['alpha.bin', 'Bravo.bin', 'charlie.bin'], 'seeding torrents');
            await entry(page, 'tracker_host:').locator('.ui-tree-row').click();
            await expectNames(page, [HOSTILE, 'delta magnet'], 'torrents without tracker, whatever their state');
            assert.equal(await entry(page, 'state:All').getAttribute('aria-selected'), 'true');
        } finally {
            await rpc(stack, 'web.set_config', { sidebar_multiple_filters: true, sidebar_show_zero: false });
            await page.reload();
        }
    });

    test('context menu actions reach the daemon', async () => {
        await menu(page, 'alpha.bin', 'Pause');
        await waitStatus('alpha.bin', ['state'], (s) => s.state === 'Paused');
        await menu(page, 'alpha.bin', 'Resume');
        await waitStatus('alpha.bin', ['state'], (s) => s.state !== 'Paused');

        await menu(page, 'Bravo.bin', 'Options', 'Download Speed Limit', '30 KiB/s');
        await waitStatus('Bravo.bin', ['max_download_speed'], (s) => s.max_download_speed === 30);
        await menu(page, 'Bravo.bin', 'Options', 'Connection Limit', 'Other...');
        await page.getByTestId('message-box').locator('input').fill('77');
        await page.getByTestId('msg-ok').click();
        await waitStatus('Bravo.bin', ['max_connections'], (s) => s.max_connections === 77);
        await menu(page, 'Bravo.bin', 'Options', 'Download Speed Limit', 'Unlimited');
        await waitStatus('Bravo.bin', ['max_download_speed'], (s) => s.max_download_speed === -1);

        const before = (await status('delta magnet', ['queue'])).queue;
        assert.equal(before, 1, 'the second magnet is second in the queue');
        await menu(page, 'delta magnet', 'Queue', 'Top');
        await waitStatus('delta magnet', ['queue'], (s) => s.queue === 0);
        await menu(page, 'delta magnet', 'Queue', 'Bottom');
        await waitStatus('delta magnet', ['queue'], (s) => s.queue === 1);
    });

    test('the options dialog sends only the options changed in it', async () => {
        await menu(page, 'charlie.bin', 'Options', 'All Options...');
        const dialog = page.getByTestId('torrent-options-dialog');
        await waitFor(async () => (await dialog.getAttribute('aria-busy')) === null, { message: 'the options loaded' });
        const ratio = dialog.getByLabel('Ratio', { exact: true });
        assert.equal(await ratio.isEnabled(), false, 'the ratio is off while stop at ratio is off');
        // Changed elsewhere while the dialog is open: applying must not put the old value back.
        await rpc(stack, 'core.set_torrent_options', [ids['charlie.bin']], { max_upload_speed: 55 });
        await dialog.getByLabel('Stop seed at ratio').check();
        await ratio.fill('3.5');
        await dialog.getByLabel('Max Upload Slots').fill('4');
        await dialog.getByTestId('options-apply').click();
        await dialog.waitFor({ state: 'detached' });
        const keys = ['stop_at_ratio', 'stop_ratio', 'max_upload_slots', 'max_upload_speed'];
        await waitStatus(
            'charlie.bin',
            keys,
            (s) => s.stop_at_ratio && s.stop_ratio === 3.5 && s.max_upload_slots === 4
        );
        assert.equal((await status('charlie.bin', ['max_upload_speed'])).max_upload_speed, 55);
    });

    test('the tracker editor adds, moves and removes trackers', async () => {
        const original = (await status('alpha.bin', ['trackers'])).trackers.map((t) => t.url);
        assert.equal(original.length, 1);
        await menu(page, 'alpha.bin', 'Edit Trackers...');
        const dialog = page.getByTestId('edit-trackers-dialog');
        await dialog.getByRole('button', { name: 'Add...' }).click();
        // Lines that are no URL are dropped; every new URL gets a tier of its own.
        await page
            .getByTestId('add-trackers-dialog')
            .locator('textarea')
            .fill(
                'http://127.0.0.1:9/extra/announce\nnot a url\n\nudp://localhost:9\nhttp://127.0.0.1:9/extra/announce'
            );
        await page.getByTestId('add-trackers-ok').click();
        const rows = dialog.locator('[data-testid="tracker-row"]');
        await waitFor(async () => (await rows.count()) === 3, { message: 'two trackers added' });
        await rows.filter({ hasText: 'udp://localhost:9' }).click();
        await dialog.getByRole('button', { name: 'Up' }).click();
        await rows.filter({ hasText: '/extra/announce' }).click();
        await dialog.getByRole('button', { name: 'Remove' }).click();
        await dialog.getByTestId('edit-trackers-ok').click();
        await dialog.waitFor({ state: 'detached' });
        const trackers = await waitStatus('alpha.bin', ['trackers'], (s) => s.trackers.length === 2);
        assert.deepEqual(
            trackers.trackers.map((t) => [t.tier, t.url]),
            [
                [0, original[0]],
                [1, 'udp://localhost:9'],
            ]
        );
    });

    test('move storage moves the data to the folder typed', async () => {
        const target = path.join(stack.downloadDir, 'moved');
        await menu(page, 'Bravo.bin', 'Move Storage...');
        const dialog = page.getByTestId('move-storage-dialog');
        assert.equal(
            await dialog.locator('input').inputValue(),
            (await status('Bravo.bin', ['download_location'])).download_location
        );
        await dialog.locator('input').fill(target);
        await dialog.getByTestId('move-storage-ok').click();
        await waitStatus(
            'Bravo.bin',
            ['download_location', 'state'],
            (s) => s.download_location === target && s.state !== 'Moving'
        );
        await waitFor(() => existsSync(path.join(target, 'Bravo.bin')), { message: 'the file in the new folder' });
    });

    test('force recheck finds data that went missing', async () => {
        // Slow enough that the seeder cannot refill the file before the check below.
        await rpc(stack, 'core.set_torrent_options', [ids['charlie.bin']], { max_download_speed: 1 });
        const { download_location: folder } = await status('charlie.bin', ['download_location']);
        rmSync(path.join(folder, 'charlie.bin'));
        await menu(page, 'charlie.bin', 'Force Recheck');
        await waitStatus('charlie.bin', ['progress'], (s) => s.progress < 100);
    });

    test('remove with data deletes the torrent and its files', async () => {
        const { download_location: folder } = await status('alpha.bin', ['download_location']);
        const file = path.join(folder, 'alpha.bin');
        assert.ok(existsSync(file));
        await row(page, 'alpha.bin').click();
        await page.keyboard.press('Delete');
        const dialog = page.getByTestId('remove-dialog');
        await dialog.getByTestId('remove-with-data').click();
        await dialog.waitFor({ state: 'detached' });
        await waitForRpc(stack, 'core.get_torrents_status', [{}, ['name']], (all) => !(ids['alpha.bin'] in all));
        await waitFor(() => !existsSync(file), { message: 'the data file deleted' });
        await row(page, 'alpha.bin').waitFor({ state: 'detached' });
        assert.ok(existsSync(path.join(stack.downloadDir, 'moved', 'Bravo.bin')), 'the other torrents keep their data');
    });

    test('a torrent that cannot be removed is named in an error', async () => {
        await menu(page, 'Bravo.bin', 'Remove Torrent...');
        const dialog = page.getByTestId('remove-dialog');
        // Gone from the daemon while the question is open: the removal fails for this torrent.
        await rpc(stack, 'core.remove_torrent', ids['Bravo.bin'], false);
        await dialog.getByTestId('remove-torrent').click();
        const error = page.getByTestId('message-box');
        await error.waitFor();
        assert.match(await error.textContent(), /Bravo\.bin: .*not in session/);
        await error.getByTestId('msg-ok').click();
        assert.deepEqual(page.dialogs, []);
        assert.deepEqual(page.errors, []);
    });
});

// A large session is updated by view: each turn asks for the rows in view with every key, and a
// lean refresh of the whole row set (no removals otherwise) settles which torrents there are. The
// limit is lowered so five magnets make a large session, and the timed whole-set refresh is put
// off so that only the narrowed updates can bring the values it leaves out.
describe('a large session updated by view', () => {
    const NAMES = ['echo', 'foxtrot', 'golf', 'hotel', 'india'];
    let stack;
    let browser;
    let page;
    const ids = {};
    const calls = [];

    before(async () => {
        stack = await startStack({});
        await connectDaemon(stack);
        for (const [i, name] of NAMES.entries()) {
            const hash = String(i + 1).repeat(40);
            ids[name] = await rpc(stack, 'core.add_torrent_magnet', `magnet:?xt=urn:btih:${hash}&dn=${name}`, {});
        }
        browser = await launchBrowser();
        page = await openPage(browser, stack);
        page.on('request', (request) => {
            const body = request.method() === 'POST' ? JSON.parse(request.postData() ?? '{}') : {};
            if (body.method === 'web.update_ui') {
                calls.push({ keys: body.params[0], filter: body.params[1] ?? {}, options: body.params[2] });
            }
        });
        await page.waitForFunction(() => window.Ostrel?.Updater);
        await page.evaluate(() => {
            window.Ostrel.FULL_UPDATE_LIMIT = 3;
            window.Ostrel.FULL_REFRESH_MS = 1e9;
        });
        await login(page, stack);
        await page.waitForFunction(() => window.Ostrel?.app?.connected === true);
        await waitFor(async () => (await shownRows(page).count()) === NAMES.length, {
            message: 'every torrent in the grid',
        });
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    const queueCell = (name) => row(page, name).locator('.ostrel-col-queue');

    test('rows in view get every value, the whole set only what orders and finds rows', async () => {
        const narrowed = calls.filter((c) => Array.isArray(c.filter.id));
        assert.ok(narrowed.length > 0, 'some update asks for the rows in view');
        for (const call of narrowed) {
            assert.ok(call.keys.includes('queue'), 'a narrowed update asks for every shown column');
            assert.deepEqual([...call.filter.id].sort(), Object.values(ids).sort());
        }
        for (const call of narrowed) assert.equal(call.options, undefined, 'the rows in view are fresh');
        for (const call of calls.filter((c) => !Array.isArray(c.filter.id))) {
            assert.ok(!call.keys.includes('queue'), `a whole-set refresh asks only for a few keys: ${call.keys}`);
            // No timed refresh runs here: each whole-set one places the rows with what the server holds.
            assert.deepEqual(call.options, { cached: true });
        }
        // The queue column is not among the whole-set keys: only the narrowed update brings the move.
        const first = await waitForRpc(stack, 'core.get_torrents_status', [{}, ['queue', 'name']], () => true);
        const top = Object.values(first).find((s) => s.queue === 0).name;
        await waitFor(async () => (await queueCell(top).textContent()) === '1', {
            message: `${top} first in the queue`,
        });
        await rpc(stack, 'core.queue_bottom', [ids[top]]);
        await waitFor(async () => (await queueCell(top).textContent()) === String(NAMES.length), {
            message: `${top} shown at the bottom of the queue`,
        });
        assert.deepEqual(page.errors, []);
    });

    test('another order asks every row only for its values, as the server holds them', async () => {
        const from = calls.length;
        await grid(page).locator('.ui-grid-hcell[data-col="ratio"]').click();
        const whole = () => calls.slice(from).find((c) => !Array.isArray(c.filter.id));
        await waitFor(() => whole(), { message: 'a whole-set refresh after the sort' });
        assert.deepEqual(whole().keys, ['ratio']);
        // It names the torrents the page holds, for an answer of the values alone.
        const { held, ...options } = whole().options;
        assert.deepEqual(options, { cached: true });
        assert.equal(held.count, NAMES.length);
        assert.match(held.digest, /^[0-9a-f]{16}$/);
        assert.deepEqual(page.errors, []);
    });

    test('a removed torrent leaves the grid', async () => {
        await rpc(stack, 'core.remove_torrent', ids.golf, false);
        await row(page, 'golf').waitFor({ state: 'detached' });
        await waitFor(async () => (await shownRows(page).count()) === NAMES.length - 1, { message: 'four rows left' });
        assert.deepEqual(page.errors, []);
    });
});

// More torrents than the grid has rows in view, in a short window: the rows below the first screen
// are neither drawn nor asked for until they are scrolled to. The queue column is not among the
// keys of a whole-set refresh, so a row shows its queue position only once a narrowed update has
// asked for it.
describe('a large session scrolled', () => {
    const COUNT = 90;
    let stack;
    let browser;
    let page;
    const narrowed = [];

    before(async () => {
        stack = await startStack({});
        await connectDaemon(stack);
        // In groups of 16: the web server holds at most 32 connections from one address.
        for (let first = 0; first < COUNT; first += 16) {
            await Promise.all(
                Array.from({ length: Math.min(16, COUNT - first) }, (_, k) => {
                    const i = first + k;
                    const hash = (i + 1).toString(16).padStart(40, '0');
                    return rpc(stack, 'core.add_torrent_magnet', `magnet:?xt=urn:btih:${hash}&dn=scrolled-${i}`, {});
                })
            );
        }
        browser = await launchBrowser();
        page = await openPage(browser, stack, '', { viewport: { width: 1200, height: 600 } });
        page.on('request', (request) => {
            const body = request.method() === 'POST' ? JSON.parse(request.postData() ?? '{}') : {};
            const ids = body.method === 'web.update_ui' && body.params[1]?.id;
            if (Array.isArray(ids)) narrowed.push(new Set(ids));
        });
        await page.waitForFunction(() => window.Ostrel?.Updater);
        await page.evaluate(() => {
            window.Ostrel.FULL_UPDATE_LIMIT = 1;
            window.Ostrel.FULL_REFRESH_MS = 1e9;
        });
        await login(page, stack);
        await page.waitForFunction(() => window.Ostrel?.app?.connected === true);
        await waitFor(async () => narrowed.length > 0, { message: 'a narrowed update' });
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    // Waits until every row drawn shows the daemon's queue position of its torrent.
    async function expectQueueShown(queue, message) {
        await waitFor(
            async () => {
                const cells = await shownRows(page).evaluateAll((rows) =>
                    rows.map((r) => [r.dataset.id, r.querySelector('.ostrel-col-queue').textContent])
                );
                return cells.length > 0 && cells.every(([id, text]) => text === String(queue[id] + 1));
            },
            { message }
        );
    }

    test('rows scrolled into view are asked for and show their values', async () => {
        const queue = Object.fromEntries(
            Object.entries(await rpc(stack, 'core.get_torrents_status', {}, ['queue'])).map(([id, s]) => [id, s.queue])
        );
        assert.equal(Object.keys(queue).length, COUNT);
        await expectQueueShown(queue, 'the first screen of rows with their queue positions');
        const drawn = await shownRows(page).count();
        assert.ok(drawn < COUNT, `the grid draws only the rows around the view (${drawn} of ${COUNT})`);

        const last = await page.evaluate(() => window.Ostrel.app.grid.grid.getDisplayIds().at(-1));
        assert.ok(!narrowed.some((ids) => ids.has(last)), 'the last row is not asked for before it is in view');

        await grid(page)
            .locator('.ui-grid-body')
            .evaluate((body) => {
                body.scrollTop = body.scrollHeight;
            });
        await shownRows(page)
            .and(page.locator(`[data-id="${last}"]`))
            .waitFor();
        await expectQueueShown(queue, 'the scrolled-to rows with their queue positions');
        assert.ok(
            narrowed.some((ids) => ids.has(last)),
            'a narrowed update asked for the last row'
        );
        assert.deepEqual(page.errors, []);
    });

    // No timed refresh of the whole set runs here, and a single torrent shown makes a large session:
    // under a state filter, only the state change itself can bring a torrent into the rows shown or
    // take it out.
    test('under a state filter, torrents come and go with their state', async () => {
        const ids = await page.evaluate(() => window.Ostrel.app.grid.grid.getDisplayIds().slice(0, 2));
        const shownIds = () => shownRows(page).evaluateAll((rows) => rows.map((r) => r.dataset.id).sort());
        await rpc(stack, 'core.pause_torrent', [ids[0]]);
        await entry(page, 'state:Paused').locator('.ui-tree-row').click();
        const steps = [
            [null, [ids[0]]],
            [() => rpc(stack, 'core.pause_torrent', [ids[1]]), [...ids].sort()],
            [() => rpc(stack, 'core.resume_torrent', [ids[0]]), [ids[1]]],
        ];
        for (const [act, expected] of steps) {
            if (act) await act();
            await waitFor(async () => JSON.stringify(await shownIds()) === JSON.stringify(expected), {
                message: `the paused torrents shown: ${expected}`,
            });
        }
        await rpc(stack, 'core.resume_torrent', [ids[1]]);
        assert.deepEqual(page.errors, []);
    });
});
