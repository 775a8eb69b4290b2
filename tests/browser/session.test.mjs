// The app's session: login and the first-login password change, the
// connection manager, the toolbar and status bar acting on a real daemon,
// daemon events, themes, drag-and-drop, keyboard use and logging out.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import {
    BUILD_DIR,
    addTorrents,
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

// The development script set: the page runs the source files themselves.
const DEV = '?dev=on';

// An app-level JSON call made from node with a given cookie (not the
// harness's own session), answering the whole response object.
async function rawCall(stack, cookie, method, ...params) {
    const response = await fetch(new URL('json', stack.webUrl), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Cookie: cookie },
        body: JSON.stringify({ method, params, id: 7 }),
    });
    return response.json();
}

async function sessionCookie(page) {
    const cookies = await page.context().cookies();
    const session = cookies.find((c) => c.name === '_session_id');
    assert.ok(session, 'the page holds a session cookie');
    return `${session.name}=${session.value}`;
}

const row = (scope, id) => scope.locator(`[data-testid="grid-row"][data-id="${id}"]`);

// A tracker without an icon answers 404, which the browser reports as a
// failed resource load; that is the icon's expected absence, not a fault.
function assertNoErrors(page) {
    const errors = page.errors.filter((e) => !(e.includes('Failed to load resource') && e.includes('/tracker/')));
    assert.deepEqual(errors, [], 'no console errors or uncaught exceptions');
}

describe('login and the first-login password change', () => {
    let stack;
    let browser;

    before(async () => {
        stack = await startStack({ firstLogin: true });
        browser = await launchBrowser();
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    test('a wrong password is refused, the right one asks for a new password twice', async () => {
        let page = await openPage(browser, stack, DEV);
        const loginWindow = page.getByTestId('login-window');
        await page.getByTestId('login-password').fill(`${stack.password}-wrong`);
        await page.getByTestId('login-submit').click();
        await assert.doesNotReject(loginWindow.locator('.ostrel-form-error', { hasText: 'incorrect' }).waitFor());
        assert.equal(await page.evaluate(() => Ostrel.app.client.call('auth.check_session')), false);

        await page.getByTestId('login-password').fill(stack.password);
        await page.getByTestId('login-password').press('Enter');
        let change = page.getByTestId('first-login-window');
        await change.waitFor();
        assert.equal(await loginWindow.count(), 0);
        assert.equal(
            await page.getByTestId('first-login-current').count(),
            0,
            'the password just typed is the current one'
        );

        // Reloaded with a live session, the page no longer knows the current
        // password and asks for it as well.
        await page.reload();
        change = page.getByTestId('first-login-window');
        await change.waitFor();
        const newPassword = 'a-password-of-my-own';
        const cases = [
            { current: '', first: newPassword, second: newPassword, error: 'Enter the current password' },
            { current: stack.password, first: '', second: '', error: 'Enter a new password' },
            { current: stack.password, first: newPassword, second: `${newPassword}!`, error: 'do not match' },
            { current: stack.password, first: stack.password, second: stack.password, error: 'must differ' },
            {
                current: `${stack.password}-wrong`,
                first: newPassword,
                second: newPassword,
                error: 'current password is wrong',
            },
        ];
        for (const { current, first, second, error } of cases) {
            await page.getByTestId('first-login-current').fill(current);
            await page.getByTestId('first-login-new').fill(first);
            await page.getByTestId('first-login-confirm').fill(second);
            await page.getByTestId('first-login-submit').click();
            await change.locator('.ostrel-form-error', { hasText: error }).waitFor();
        }
        assertNoErrors(page);
        await page.context().close();

        // A fresh login: the password typed there is the current one.
        page = await openPage(browser, stack, DEV);
        await login(page, stack);
        change = page.getByTestId('first-login-window');
        await change.waitFor();
        await page.getByTestId('first-login-new').fill(newPassword);
        await page.getByTestId('first-login-confirm').fill(newPassword);
        await page.getByTestId('first-login-confirm').press('Enter');
        await change.waitFor({ state: 'detached' });
        await page.getByTestId('main-window').waitFor();

        const fresh = () => ({ ...stack, cookie: null });
        assert.equal(await rpc(fresh(), 'auth.login', stack.password), false, 'the old password no longer logs in');
        const withNew = { ...fresh(), password: newPassword };
        assert.equal(await rpc(withNew, 'auth.login', newPassword), true);
        assert.equal((await rpc(withNew, 'web.get_config')).first_login, false);

        // The next login goes straight to the main window.
        const again = await openPage(browser, { ...stack, password: newPassword }, DEV);
        await login(again, { ...stack, password: newPassword });
        await again.getByTestId('main-window').waitFor();
        assert.equal(await again.getByTestId('first-login-window').count(), 0);
        assertNoErrors(page);
        assertNoErrors(again);
    });
});

describe('the main window against a daemon', () => {
    let stack;
    let browser;
    let page;
    let ids;

    before(async () => {
        stack = await startStack({ torrents: [{ name: 'alpha' }, { name: 'beta' }, { name: 'gamma' }] });
        browser = await launchBrowser();
        page = await openPage(browser, stack, DEV);
        await login(page, stack);
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    test('the connection manager shows the hosts, edits them, connects and disconnects', async () => {
        const manager = page.getByTestId('connection-manager');
        await manager.waitFor();
        await row(manager, stack.hostId).getByText('Online').waitFor();
        assert.equal(await page.getByTestId('statusbar-connections').textContent(), 'Not connected');
        await screenshot(page, 'connection-manager');

        // A host where nothing listens; then the same entry again, which the
        // server refuses.
        for (const attempt of ['new', 'duplicate']) {
            await manager.getByTestId('cm-add').click();
            const dialog = page.getByTestId('host-dialog');
            await page.getByTestId('host-host').fill('127.0.0.1');
            await dialog.locator('input[name="port"]').fill('1');
            await page.getByTestId('host-save').click();
            if (attempt === 'new') {
                await dialog.waitFor({ state: 'detached' });
            } else {
                await dialog.locator('.ostrel-form-error:not(:empty)').waitFor();
                await page.getByTestId('host-cancel').click();
            }
        }
        const added = (await rpc(stack, 'web.get_hosts')).find(([, host, port]) => host === '127.0.0.1' && port === 1);
        assert.ok(added, 'web.get_hosts lists the new host');
        const addedRow = row(manager, added[0]);
        await addedRow.getByText('Offline').waitFor();

        await addedRow.click();
        await manager.getByTestId('cm-edit').click();
        await page.getByTestId('host-dialog').locator('input[name="port"]').fill('2');
        await page.getByTestId('host-save').click();
        await addedRow.getByText('127.0.0.1:2').waitFor();

        await manager.getByTestId('cm-remove').click();
        await page.getByTestId('msg-ok').click();
        await addedRow.waitFor({ state: 'hidden' });
        assert.ok(!(await rpc(stack, 'web.get_hosts')).some(([id]) => id === added[0]));

        await connect(page, stack);
        assert.equal(await rpc(stack, 'web.connected'), true);
        await page.waitForFunction(() =>
            document.querySelector('[data-testid="statusbar-download"]').textContent.includes('/s')
        );

        await page.getByTestId('toolbar-connection-manager').click();
        await row(manager, stack.hostId).getByText('Connected').waitFor();
        await row(manager, stack.hostId).click();
        const autoConnect = manager.getByTestId('cm-autoconnect').locator('input');
        for (const want of [stack.hostId, '']) {
            await autoConnect.click();
            await waitForRpc(stack, 'web.get_config', [], (config) => config.default_daemon === want);
        }
        await manager.getByTestId('cm-connect').getByText('Disconnect').click();
        await waitFor(async () => (await rpc(stack, 'web.connected')) === false, {
            message: 'the server to disconnect',
        });
        await page.waitForFunction(() => Ostrel.app.connected === false);
        await row(manager, stack.hostId).getByText('Online').waitFor();
        assert.equal(await page.getByTestId('toolbar-add').isDisabled(), true, 'no daemon, no adding');

        await connect(page, stack);
        assertNoErrors(page);
    });

    test('the toolbar pauses, resumes and queues the selected torrents', async () => {
        if (!(await page.evaluate(() => Ostrel.app.connected))) await connect(page, stack);
        ids = await addTorrents(stack, stack.torrents, { add_paused: true });
        const grid = page.getByTestId('torrent-grid');
        for (const id of ids) await row(grid, id).waitFor();
        const pause = page.getByTestId('toolbar-pause');
        assert.equal(await pause.isDisabled(), true, 'nothing selected');

        const queue = async () => rpc(stack, 'core.get_torrents_status', {}, ['queue']);
        const positions = await queue();
        const first = ids.find((id) => positions[id].queue === 0);
        const last = ids.length - 1;
        await row(grid, first).click();
        const moves = [
            ['toolbar-queue-bottom', last],
            ['toolbar-queue-up', last - 1],
            ['toolbar-queue-top', 0],
            ['toolbar-queue-down', 1],
        ];
        for (const [button, position] of moves) {
            await page.getByTestId(button).click();
            await waitForRpc(stack, 'core.get_torrents_status', [{}, ['queue']], (s) => s[first].queue === position);
        }

        const states = () => rpc(stack, 'core.get_torrents_status', {}, ['state']);
        await page.getByTestId('toolbar-resume').click();
        await waitForRpc(stack, 'core.get_torrents_status', [{}, ['state']], (s) => s[first].state !== 'Paused');
        const others = ids.filter((id) => id !== first);
        const afterResume = await states();
        for (const id of others) assert.equal(afterResume[id].state, 'Paused', 'only the selection is resumed');

        await page.getByTestId('toolbar-pause').click();
        await waitForRpc(stack, 'core.get_torrents_status', [{}, ['state']], (s) => s[first].state === 'Paused');

        // Several rows at once.
        await row(grid, others[0]).click();
        await row(grid, others[1]).click({ modifiers: ['Control'] });
        await page.getByTestId('toolbar-resume').click();
        await waitForRpc(stack, 'core.get_torrents_status', [{}, ['state']], (s) =>
            others.every((id) => s[id].state !== 'Paused')
        );
        assert.equal((await states())[first].state, 'Paused');
        assertNoErrors(page);
    });

    test('daemon events reach the page and refresh the grid', async () => {
        await page.evaluate(() => {
            window.seenEvents = [];
            for (const name of ['TorrentAddedEvent', 'TorrentRemovedEvent']) {
                Ostrel.app.daemonEvents.on(name, (id) => window.seenEvents.push([name, id]));
            }
        });
        const grid = page.getByTestId('torrent-grid');
        const [gone] = ids;
        await rpc(stack, 'core.remove_torrent', gone, false);
        await page.waitForFunction(
            (id) => window.seenEvents.some(([n, i]) => n === 'TorrentRemovedEvent' && i === id),
            gone
        );
        await row(grid, gone).waitFor({ state: 'hidden' });
        [ids[0]] = await addTorrents(stack, [stack.torrents[0]]);
        await page.waitForFunction(
            (id) => window.seenEvents.some(([n, i]) => n === 'TorrentAddedEvent' && i === id),
            ids[0]
        );
        await row(grid, ids[0]).waitFor();
        assertNoErrors(page);
    });

    test('the status bar shows the session figures and sets the global limits', async () => {
        const text = async (item) => page.getByTestId(`statusbar-${item}`).textContent();
        await page.waitForFunction(() =>
            /^\d+( \(\d+\))?$/.test(document.querySelector('[data-testid="statusbar-connections"]').textContent)
        );
        for (const item of ['download', 'upload']) assert.match(await text(item), /\/s/);
        assert.match(await text('dht'), /^\d+$/);
        assert.notEqual(await text('free-space'), '');
        assert.notEqual(await text('external-ip'), '');

        const limits = [
            { item: 'download', choice: '30 KiB/s', key: 'max_download_speed', value: 30, shown: '(30 KiB/s)' },
            { item: 'connections', choice: '100', key: 'max_connections_global', value: 100, shown: '(100)' },
            {
                item: 'upload',
                choice: 'Other...',
                typed: '42',
                key: 'max_upload_speed',
                value: 42,
                shown: '(42 KiB/s)',
            },
            { item: 'download', choice: 'Unlimited', key: 'max_download_speed', value: -1, shown: null },
        ];
        for (const { item, choice, typed, key, value, shown } of limits) {
            await page.getByTestId(`statusbar-${item}`).click();
            await page
                .locator('.ui-menu .ui-menu-item', { hasText: new RegExp(`^${choice.replaceAll('.', '\\.')}$`) })
                .click();
            if (typed !== undefined) {
                const box = page.getByTestId('message-box');
                await box.locator('input').fill(typed);
                await box.locator('input').press('Enter');
            }
            await waitForRpc(stack, 'core.get_config_value', [key], (v) => Number(v) === value);
            if (shown) await page.getByTestId(`statusbar-${item}`).getByText(shown, { exact: false }).waitFor();
            else
                await page.waitForFunction(
                    (id) => !document.querySelector(`[data-testid="statusbar-${id}"]`).textContent.includes('('),
                    item
                );
        }
        assertNoErrors(page);
    });

    test('a dropped .torrent file opens the add dialog, other files do not', async () => {
        const torrentBytes = readFileSync(stack.torrents[0].torrentFile).toString('base64');
        const drop = (name) =>
            page.evaluate(
                ([fileName, base64]) => {
                    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
                    const transfer = new DataTransfer();
                    transfer.items.add(new File([bytes], fileName, { type: 'application/x-bittorrent' }));
                    for (const type of ['dragenter', 'dragover', 'drop']) {
                        document.body.dispatchEvent(
                            new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true })
                        );
                    }
                },
                [name, torrentBytes]
            );
        await drop('notes.txt');
        await page.locator('.ui-toast', { hasText: '.torrent' }).waitFor();
        assert.equal(await page.getByTestId('add-dialog').count(), 0);
        await drop('one.torrent');
        const dialog = page.getByTestId('add-dialog');
        await dialog.waitFor();
        await dialog.locator('.ui-window-close').click();
        await dialog.waitFor({ state: 'detached' });
        assertNoErrors(page);
    });

    test('switching the theme swaps the style sheet and the server keeps it', async () => {
        const background = () =>
            page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim());
        const themeLinks = () =>
            page.evaluate(() =>
                [...document.querySelectorAll('link[rel="stylesheet"]')]
                    .map((l) => l.getAttribute('href'))
                    .filter((h) => h.startsWith('themes/'))
            );
        const gray = await background();
        await page.evaluate(() => Ostrel.app.setTheme('dark'));
        assert.deepEqual(await themeLinks(), ['themes/css/xtheme-dark.css']);
        assert.notEqual(await background(), gray);
        assert.equal((await rpc(stack, 'web.get_config')).theme, 'dark');

        const reloaded = await openPage(browser, stack, DEV);
        assert.deepEqual(
            await reloaded.evaluate(() =>
                [...document.querySelectorAll('link[href^="themes/"]')].map((l) => l.getAttribute('href'))
            ),
            ['themes/css/xtheme-dark.css']
        );
        await reloaded.context().close();
        await page.evaluate(() => Ostrel.app.setTheme('gray'));
        assert.equal(await background(), gray);
        assertNoErrors(page);
    });

    test('the keyboard alone logs in and reaches the torrent list', async () => {
        const keys = await openPage(browser, stack, DEV);
        await keys.getByTestId('login-window').waitFor();
        await keys.keyboard.type(stack.password);
        await keys.keyboard.press('Enter');
        await keys.getByTestId('main-window').waitFor();
        await keys.waitForFunction(() => Ostrel.app.connected);
        const inGrid = () => keys.evaluate(() => !!document.activeElement?.closest('[data-testid="torrent-grid"]'));
        let reached = false;
        for (let presses = 0; presses < 60 && !reached; presses++) {
            await keys.keyboard.press('Tab');
            reached = await inGrid();
        }
        assert.ok(reached, 'Tab reaches the torrent grid');
        await screenshot(keys, 'main-window');
        assertNoErrors(keys);
        await keys.context().close();
    });

    test('a session ended elsewhere brings the login back', async () => {
        const other = await openPage(browser, stack, DEV);
        await login(other, stack);
        await other.waitForFunction(() => Ostrel.app.connected);
        const answer = await rawCall(stack, await sessionCookie(other), 'auth.delete_session');
        assert.equal(answer.result, true);
        await other.getByTestId('login-window').waitFor();
        await other.context().close();
    });

    test('logging out ends the session and stops the polling', async () => {
        const cookie = await sessionCookie(page);
        assert.equal((await rawCall(stack, cookie, 'auth.check_session')).result, true);
        await page.getByTestId('toolbar-logout').click();
        await page.getByTestId('login-window').waitFor();
        assert.equal((await rawCall(stack, cookie, 'auth.check_session')).result, false);
        assert.equal((await rawCall(stack, cookie, 'web.update_ui', ['name'], {})).error?.code, 1);
        assert.deepEqual(await page.evaluate(() => [Ostrel.app.updater.running, Ostrel.app.poller.running]), [
            false,
            false,
        ]);
        assertNoErrors(page);
    });
});

describe('starting and stopping a local daemon', () => {
    let stack;
    let browser;

    before(async () => {
        // The web server starts `ostreld` from its PATH.
        stack = await startStack({ env: { PATH: `${path.join(BUILD_DIR, 'programs')}:${process.env.PATH}` } });
        browser = await launchBrowser();
    });

    after(async () => {
        // A daemon started by the web server detaches from the test's
        // process group: stop it through the server when it is still up.
        await rpc(stack, 'web.stop_daemon', stack.hostId).catch(() => {});
        await browser?.close();
        await stack?.stop();
    });

    test('the connection manager stops the daemon and starts it again', async () => {
        const page = await openPage(browser, stack, DEV);
        await login(page, stack);
        const manager = page.getByTestId('connection-manager');
        const host = row(manager, stack.hostId);
        await host.getByText('Online').waitFor();
        await host.click();
        await manager.getByTestId('cm-daemon').getByText('Stop Daemon').click();
        await host.getByText('Offline').waitFor();
        await manager.getByTestId('cm-daemon').getByText('Start Daemon').click();
        await host.getByText('Online').waitFor();
        await connect(page, stack);
        assert.equal(await rpc(stack, 'web.connected'), true);
        assertNoErrors(page);
    });
});

describe('helpers of the app, in the page', () => {
    let stack;
    let browser;
    let page;

    before(async () => {
        stack = await startStack();
        browser = await launchBrowser();
        page = await openPage(browser, stack, DEV);
        await page.waitForFunction(() => window.Ostrel?.StatusBar);
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    test('status bar texts', async () => {
        const cases = [
            {
                stats: {
                    num_connections: 3,
                    max_num_connections: 200,
                    download_rate: 2048,
                    max_download: 30,
                    upload_rate: 0,
                    max_upload: -1,
                    dht_nodes: 12,
                    free_space: 1073741824,
                    external_ip: '10.1.2.3',
                },
                want: {
                    connections: '3 (200)',
                    download: '2.0 KiB/s (30 KiB/s)',
                    upload: '0 B/s',
                    dht: '12',
                    free_space: '1.0 GiB',
                    external_ip: '10.1.2.3',
                },
            },
            {
                stats: {
                    max_num_connections: -1,
                    max_download: null,
                    max_upload: 0,
                    free_space: -1,
                    external_ip: null,
                },
                want: {
                    connections: '0',
                    download: '0 B/s',
                    upload: '0 B/s',
                    dht: '',
                    free_space: 'Unknown',
                    external_ip: 'n/a',
                },
            },
        ];
        for (const { stats, want } of cases) {
            assert.deepEqual(await page.evaluate((s) => Ostrel.StatusBar.texts(s), stats), want);
        }
        assert.equal(
            (
                await page.evaluate(() =>
                    Ostrel.StatusBar.texts(
                        { download_rate: 1024, download_protocol_rate: 512 },
                        { show_session_speed: true }
                    )
                )
            ).download,
            '1.0 KiB/s [512 B/s]'
        );
    });

    test('typed limits', async () => {
        const cases = [
            ['', -1],
            ['  80 ', 80],
            ['12.9', 12],
            ['0', -1],
            ['-5', -1],
            ['fast', null],
            ['1e3', 1000],
        ];
        const got = await page.evaluate(
            (texts) => texts.map((t) => Ostrel.StatusBar.parseLimit(t)),
            cases.map(([t]) => t)
        );
        assert.deepEqual(
            got,
            cases.map(([, want]) => want)
        );
    });

    test('flag and tracker icon URLs never carry more than their own value', async () => {
        const flags = [
            ['DE', 'flag/de'],
            ['fr', 'flag/fr'],
            ['', null],
            ['d', null],
            ['deu', null],
            ['../', null],
            ['e1', null],
            [null, null],
        ];
        const got = await page.evaluate(
            (codes) => codes.map((c) => Ostrel.flagUrl(c)),
            flags.map(([c]) => c)
        );
        assert.deepEqual(
            got,
            flags.map(([, want]) => want)
        );
        assert.equal(await page.evaluate(() => Ostrel.trackerIconUrl('a/../b?c#d')), 'tracker/a%2F..%2Fb%3Fc%23d');
    });

    test('file priorities and peer counts', async () => {
        const priorities = [
            [0, 'Skip'],
            [1, 'Low'],
            [3, 'Low'],
            [4, 'Normal'],
            [5, 'High'],
            [7, 'High'],
            [9, 'Mixed'],
        ];
        const got = await page.evaluate(
            (ps) => ps.map((p) => Ostrel.format.priority(p)),
            priorities.map(([p]) => p)
        );
        assert.deepEqual(
            got,
            priorities.map(([, want]) => want)
        );
        assert.deepEqual(
            await page.evaluate(() => [
                Ostrel.format.peers(3, 10),
                Ostrel.format.peers(2, -1),
                Ostrel.format.speedLimit(-1),
                Ostrel.format.speedLimit(50),
            ]),
            ['3 (10)', '2', '∞', '50 KiB/s']
        );
    });

    test('the grid asks only for the keys of the columns it shows', async () => {
        const keys = await page.evaluate(() => Ostrel.columnKeys(['name', 'peers', 'size', 'peers']));
        assert.deepEqual(keys, ['state', 'name', 'num_peers', 'total_peers', 'total_wanted']);
    });

    test('an answer that arrives after a restart of the loop is dropped', async () => {
        // The update loop talks to a stub client: the first call is held
        // until the loop has been stopped and started again (a disconnect
        // and a new connection); its answer must not reach the app.
        const applied = await page.evaluate(async () => {
            const releases = [];
            const seen = [];
            const fakeApp = {
                client: { call: () => new Promise((resolve) => releases.push(resolve)) },
                neededKeys: () => ['name'],
                filter: () => ({}),
                applyUpdate: (result) => seen.push(result.tag),
            };
            const updater = new Ostrel.Updater(fakeApp, { interval: 60000 });
            updater.start();
            updater.stop();
            updater.start();
            releases[0]({ tag: 'old' });
            await new Promise((resolve) => setTimeout(resolve));
            releases[1]?.({ tag: 'new' });
            await new Promise((resolve) => setTimeout(resolve));
            updater.stop();
            return seen;
        });
        assert.deepEqual(applied, ['new']);
    });
});
