// What the torrent grid shows at once, without waiting for the next timed refresh: the rows a
// sort brings into view in a large session.
// The timed refresh is switched off here (a huge interval), so only the page's reaction to the
// move or the sort can bring the values.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { connectDaemon, launchBrowser, login, openPage, rpc, startStack, waitFor } from './support/harness.mjs';

const grid = (page) => page.getByTestId('torrent-grid');
const shownRows = (page) => grid(page).locator('[data-testid="grid-row"]:not([hidden])');
const rowById = (page, id) => shownRows(page).and(page.locator(`[data-id="${id}"]`));

// `hashOf(i)`: the info hash of the i-th magnet, as a number written in hex.
async function addMagnets(stack, names, hashOf = (i) => i + 1) {
    const ids = [];
    // In groups of 16: the web server holds at most 32 connections from one address.
    for (let first = 0; first < names.length; first += 16) {
        const group = names.slice(first, first + 16).map((name, k) => {
            const hash = hashOf(first + k)
                .toString(16)
                .padStart(40, '0');
            return rpc(stack, 'core.add_torrent_magnet', `magnet:?xt=urn:btih:${hash}&dn=${name}`, {});
        });
        ids.push(...(await Promise.all(group)));
    }
    return ids;
}

// Stops the timed refresh: the updater's next turn is scheduled a long way off once the turn
// started here has ended.
async function stopTimedRefresh(page) {
    await page.evaluate(() => {
        const updater = window.Ostrel.app.updater;
        updater.interval = 1e9;
        updater.refresh();
    });
    await page.waitForFunction(() => {
        const u = window.Ostrel.app.updater;
        return !u.inFlight && !u.again && u.timer !== null;
    });
}

async function openLoggedIn(browser, stack, setup = () => {}) {
    const page = await openPage(browser, stack, '', { viewport: { width: 1200, height: 600 } });
    await page.waitForFunction(() => window.Ostrel?.Updater);
    await page.evaluate(setup);
    await login(page, stack);
    await page.waitForFunction(() => window.Ostrel?.app?.connected === true);
    return page;
}

// A session of magnets named `names`, its page logged in and updated by view as a large one, with
// no timed refresh.
async function openLargeSession(names) {
    const stack = await startStack({});
    await connectDaemon(stack);
    await addMagnets(stack, names);
    const browser = await launchBrowser();
    const page = await openLoggedIn(browser, stack, () => {
        window.Ostrel.FULL_UPDATE_LIMIT = 1;
        window.Ostrel.FULL_REFRESH_MS = 1e9;
    });
    await waitFor(async () => (await shownRows(page).count()) > 0, { message: 'rows shown' });
    await stopTimedRefresh(page);
    return { stack, browser, page };
}

describe('queue moves', () => {
    const NAMES = ['first', 'second', 'third'];
    let stack;
    let browser;
    let page;

    before(async () => {
        stack = await startStack({});
        await connectDaemon(stack);
        await addMagnets(stack, NAMES);
        browser = await launchBrowser();
        page = await openLoggedIn(browser, stack);
        await waitFor(async () => (await shownRows(page).count()) === NAMES.length, { message: 'every torrent shown' });
        // Only the daemon's queue event can bring a move to the grid now.
        await stopTimedRefresh(page);
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    // The queue column of every row, by torrent name.
    const shownQueue = async () =>
        Object.fromEntries(
            await shownRows(page).evaluateAll((rows) =>
                rows.map((r) => [
                    r.querySelector('.ostrel-name-text').textContent,
                    r.querySelector('.ostrel-col-queue').textContent,
                ])
            )
        );

    async function daemonQueue() {
        const status = await rpc(stack, 'core.get_torrents_status', {}, ['name', 'queue']);
        return Object.fromEntries(Object.values(status).map((s) => [s.name, String(s.queue + 1)]));
    }

    async function atPosition(position) {
        const status = await rpc(stack, 'core.get_torrents_status', {}, ['queue']);
        const wanted = position < 0 ? NAMES.length + position : position;
        return Object.keys(status).find((id) => status[id].queue === wanted);
    }

    const menuItem = (text) => page.locator('.ui-menu [role^="menuitem"]').filter({ hasText: new RegExp(`^${text}$`) });
    const select = (id) => rowById(page, id).locator('.ostrel-name-text').click();

    // Each row: how, the queue position of the torrent moved (-1 the last), the move.
    const MOVES = [
        [
            "the toolbar's Up",
            -1,
            async (id) => {
                await select(id);
                await page.getByTestId('toolbar-queue-up').click();
            },
        ],
        [
            "the toolbar's Top",
            -1,
            async (id) => {
                await select(id);
                await page.getByTestId('toolbar-queue-top').click();
            },
        ],
        [
            "the context menu's Queue > Bottom",
            0,
            async (id) => {
                await rowById(page, id).locator('.ostrel-name-text').click({ button: 'right' });
                await menuItem('Queue').click();
                await menuItem('Bottom').click();
            },
        ],
        [
            "the toolbar's Down",
            0,
            async (id) => {
                await select(id);
                await page.getByTestId('toolbar-queue-down').click();
            },
        ],
    ];

    for (const [how, position, move] of MOVES) {
        test(`a move by ${how} shows without waiting for a timed refresh`, async () => {
            const before = await daemonQueue();
            await waitFor(async () => JSON.stringify(await shownQueue()) === JSON.stringify(before), {
                message: 'the grid shows the queue before the move',
            });
            const id = await atPosition(position);
            await move(id);
            await waitFor(async () => JSON.stringify(await daemonQueue()) !== JSON.stringify(before), {
                message: 'the daemon made the move',
            });
            const expected = await daemonQueue();
            await waitFor(async () => JSON.stringify(await shownQueue()) === JSON.stringify(expected), {
                message: `the grid shows the queue ${JSON.stringify(expected)} without a timed refresh`,
            });
            assert.deepEqual(page.errors, []);
        });
    }
});

// More torrents than the grid has rows in view: a large session asks for every value only for the
// rows in view. A sort re-orders the rows at once, so the rows it brings into view lack the
// values a lean refresh leaves out (the queue column here) until they are asked for.
// The ids of the grid's rows in their order.
const gridOrder = (page) => page.evaluate(() => window.Ostrel.app.grid.grid.getDisplayIds());

// How the grid compares two values of a number or a text column.
const byNumber = (a, b) => a - b;
const byText = (a, b) => {
    const x = String(a || '').toLowerCase();
    const y = String(b || '').toLowerCase();
    return x < y ? -1 : x > y ? 1 : 0;
};

// Sorts by `column` both ways and waits for the order that sorting `unsorted` (stable: ties keep
// their unsorted order in both directions) by `value(id)` gives, with `keys` filled in the rows in
// view.
async function sortBothWays(page, column, keys, value, compare, unsorted) {
    const displayIds = () => gridOrder(page);
    for (const dir of ['ASC', 'DESC']) {
        const sign = dir === 'DESC' ? -1 : 1;
        const expected = unsorted.slice().sort((a, b) => sign * compare(value(a), value(b)));
        await page.evaluate(([id, d]) => window.Ostrel.app.grid.grid.sortBy(id, d), [column, dir]);
        let order = [];
        await waitFor(
            async () => {
                order = await displayIds();
                const filled = await page.evaluate(
                    (wanted) =>
                        window.Ostrel.app.grid
                            .viewIds()
                            .every((id) => wanted.every((k) => window.Ostrel.app.torrents[id][k] !== undefined)),
                    keys
                );
                return filled && JSON.stringify(order) === JSON.stringify(expected);
            },
            { message: `after the sort by ${column} ${dir}, every row in its place and the rows in view filled` }
        ).catch((e) => {
            const wrong = order.findIndex((id, i) => id !== expected[i]);
            throw new Error(`${e.message} (first wrong place ${wrong}: ${order[wrong]}, expected ${expected[wrong]})`);
        });
    }
}

describe('a large session sorted', () => {
    const COUNT = 90;
    const NAMES = Array.from({ length: COUNT }, (_, i) => `sorted-${String(i).padStart(2, '0')}`);
    let stack;
    let browser;
    let page;

    before(async () => {
        ({ stack, browser, page } = await openLargeSession(NAMES));
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    // Each sort in turn, from the one before: by text every row's lean values hold, by a number
    // only the rows in view had, by the same number the other way (its values are all here now),
    // and back to the text.
    const SORTS = [
        ['name', 'DESC'],
        ['queue', 'DESC'],
        ['queue', 'ASC'],
        ['name', 'ASC'],
    ];

    test('a sort shows the rows in the new order with every value of the rows in view at once', async () => {
        const daemon = Object.values(await rpc(stack, 'core.get_torrents_status', {}, ['name', 'queue']));
        const queue = Object.fromEntries(daemon.map((s) => [s.name, String(s.queue + 1)]));
        const expectedOrder = (column, dir) => {
            const names = daemon
                .slice()
                .sort((a, b) => (column === 'queue' ? a.queue - b.queue : a.name < b.name ? -1 : 1))
                .map((s) => s.name);
            return dir === 'DESC' ? names.reverse() : names;
        };
        // The rows in view, top to bottom: name and queue cell.
        const cells = () =>
            shownRows(page).evaluateAll((rows) => {
                const box = rows[0]?.closest('[data-testid="torrent-grid"]').getBoundingClientRect();
                return rows
                    .map((r) => ({ r, top: r.getBoundingClientRect().top }))
                    .filter(({ top }) => box && top >= box.top && top < box.bottom)
                    .sort((a, b) => a.top - b.top)
                    .map(({ r }) => [
                        r.querySelector('.ostrel-name-text').textContent,
                        r.querySelector('.ostrel-col-queue').textContent,
                    ]);
            });
        const before = await cells();
        assert.ok(!before.some(([name]) => name === 'sorted-89'), 'the last torrent is out of view before the sort');

        for (const [column, dir] of SORTS) {
            const expected = expectedOrder(column, dir);
            await page.evaluate(([id, d]) => window.Ostrel.app.grid.grid.sortBy(id, d), [column, dir]);
            let shown = [];
            let order = [];
            await waitFor(
                async () => {
                    shown = await cells();
                    order = await page.evaluate(() => {
                        const app = window.Ostrel.app;
                        return app.grid.grid.getDisplayIds().map((id) => app.torrents[id]?.name);
                    });
                    return (
                        JSON.stringify(order) === JSON.stringify(expected) &&
                        shown.length > 0 &&
                        JSON.stringify(shown.map(([name]) => name)) ===
                            JSON.stringify(expected.slice(0, shown.length)) &&
                        shown.every(([name, text]) => text === queue[name])
                    );
                },
                { message: `after the sort by ${column} ${dir}, every row in its place with its queue position` }
            ).catch((e) => {
                throw new Error(
                    `${e.message} (order ${order.slice(0, 5)}..., shown ${JSON.stringify(shown.slice(0, 5))}...)`
                );
            });
        }
        assert.deepEqual(page.errors, []);
    });

    // A first sort by a column whose values only the rows in view have: until every row's values
    // come, the rows keep the order they had (sorting by values missing for most of them would
    // show them in the order they came for a moment); once they come, the whole order is right.
    test('a first sort keeps the rows in their places until every value of the new order is here', async () => {
        const added = Object.values(await rpc(stack, 'core.get_torrents_status', {}, ['name', 'time_added']));
        const timeAdded = new Map(added.map((s) => [s.name, s.time_added]));
        await page.evaluate(() => window.Ostrel.app.grid.grid.sortBy('name', 'ASC'));
        const names = () =>
            page.evaluate(() => {
                const app = window.Ostrel.app;
                return app.grid.grid.getDisplayIds().map((id) => app.torrents[id]?.name);
            });
        await waitFor(async () => JSON.stringify(await names()) === JSON.stringify(NAMES.slice().sort()), {
            message: 'rows in the order of their names',
        });
        const byName = await names();
        // The rows in view, the last ones by name, have their values; the others only their names.
        await grid(page)
            .locator('.ui-grid-body')
            .evaluate((body) => {
                body.scrollTop = body.scrollHeight;
            });
        await waitFor(
            () =>
                page.evaluate(() =>
                    window.Ostrel.app.grid
                        .viewIds()
                        .every((id) => window.Ostrel.app.torrents[id].time_added !== undefined)
                ),
            { message: 'the rows in view filled' }
        );

        // The answer with every row's time added waits until the order has been looked at.
        let release;
        const released = new Promise((resolve) => (release = resolve));
        let held = 0;
        await page.route('**/json', async (route) => {
            const body = JSON.parse(route.request().postData() ?? '{}');
            const keys = body.method === 'web.update_ui' ? body.params?.[0] : null;
            if (!Array.isArray(keys) || !keys.includes('time_added') || body.params?.[1]?.id) return route.continue();
            held++;
            await released;
            return route.continue();
        });
        try {
            await page.evaluate(() => window.Ostrel.app.grid.grid.sortBy('time_added', 'ASC'));
            await waitFor(async () => held > 0, { message: 'the new order asked for' });
            assert.deepEqual(await names(), byName, 'the rows keep their order while the values are on their way');
            const header = grid(page).locator('.ui-grid-hcell[data-col="time_added"]');
            assert.equal(await header.getAttribute('aria-sort'), 'ascending');
        } finally {
            release();
        }
        await waitFor(
            async () => {
                const order = await names();
                return (
                    order.length === COUNT &&
                    order.every((name, i) => i === 0 || timeAdded.get(order[i - 1]) <= timeAdded.get(name))
                );
            },
            { message: 'every row in the order of its time added, oldest first' }
        );
        // The rows the order brought into view show their values.
        await waitFor(
            () =>
                shownRows(page).evaluateAll((rows) => {
                    const box = rows[0]?.closest('[data-testid="torrent-grid"]').getBoundingClientRect();
                    const inView = rows.filter((r) => {
                        const top = r.getBoundingClientRect().top;
                        return box && top >= box.top && top < box.bottom;
                    });
                    return (
                        inView.length > 0 &&
                        inView.every((r) => r.querySelector('.ostrel-col-time_added').textContent.trim() !== '')
                    );
                }),
            { message: 'the rows in view show their time added' }
        );
        await page.unrouteAll({ behavior: 'ignoreErrors' });
        assert.deepEqual(page.errors, []);
    });
});

// A first sort by a column asks every row's values of it, then orders the whole set: rows of
// equal values keep the order they had unsorted, in both directions. Magnets without metadata
// share a size and a tracker (every row ties), were added within a few seconds (some tie), and
// each has a place of its own in the queue (none ties).
describe('first sorts of a large session', () => {
    const COUNT = 90;
    let stack;
    let browser;
    let page;

    before(async () => {
        ({ stack, browser, page } = await openLargeSession(
            Array.from({ length: COUNT }, (_, i) => `first-${String(i).padStart(2, '0')}`)
        ));
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    // Column, the daemon's status key it orders by, and how the grid compares two values of it.
    const COLUMNS = [
        ['size', 'total_wanted', byNumber],
        ['tracker', 'tracker_host', byText],
        ['time_added', 'time_added', byNumber],
        ['queue', 'queue', byNumber],
    ];

    test('a first sort by a column orders every row, ties in their unsorted order, and fills the rows in view', async () => {
        const keys = COLUMNS.map(([, key]) => key);
        const statuses = await rpc(stack, 'core.get_torrents_status', {}, keys);
        const displayIds = () => gridOrder(page);
        await page.evaluate(() => window.Ostrel.app.grid.grid.sortBy(null));
        const unsorted = await displayIds();
        assert.equal(unsorted.length, COUNT);
        const tied = (key) => unsorted.length - new Set(unsorted.map((id) => statuses[id][key])).size;
        assert.ok(tied('time_added') > 0, 'some torrents were added in the same second');
        assert.equal(tied('queue'), 0);

        for (const [column, key, compare] of COLUMNS) {
            await sortBothWays(page, column, keys, (id) => statuses[id][key], compare, unsorted);
        }
        assert.deepEqual(page.errors, []);
    });
});

// A first sort names the torrents the page holds; the server, holding the same ones, answers the
// values of the order alone, one list per key in the order of the sorted ids, which the page places
// by its own ids sorted. Here the page holds its ids in another order (its map of torrents reversed,
// the same statuses). When the server holds other torrents than the page (the page missed an add
// and a removal), it answers every row by id and the page takes in the new set.
describe('first sorts of a large session, by the values of the order alone', () => {
    const COUNT = 60;
    let stack;
    let browser;
    let page;
    // Each answer of a whole-set refresh: what it was asked for and what it carried.
    const answers = [];

    before(async () => {
        stack = await startStack({});
        await connectDaemon(stack);
        const names = Array.from({ length: COUNT }, (_, i) => `held-${String(i).padStart(2, '0')}`);
        await addMagnets(stack, names, (i) => 2 * (i + 1));
        browser = await launchBrowser();
        page = await openLoggedIn(browser, stack, () => {
            window.Ostrel.FULL_UPDATE_LIMIT = 1;
            window.Ostrel.FULL_REFRESH_MS = 1e9;
        });
        page.on('response', async (response) => {
            const body = JSON.parse(response.request().postData() ?? '{}');
            if (body.method !== 'web.update_ui' || body.params?.[1]?.id) return;
            const result = (await response.json()).result;
            answers.push({
                keys: body.params[0],
                held: body.params[2]?.held ?? null,
                columns: result?.columns ? Object.keys(result.columns) : null,
                keyed: Boolean(result?.torrents),
            });
        });
        const rowCount = () => page.evaluate(() => window.Ostrel.app.grid.grid.getDisplayIds().length);
        await waitFor(async () => (await rowCount()) === COUNT, { message: 'every torrent in the grid' });
        await page.evaluate(() => {
            const app = window.Ostrel.app;
            const reversed = {};
            for (const id of Object.keys(app.torrents).reverse()) reversed[id] = app.torrents[id];
            app.torrents = reversed;
        });
        await stopTimedRefresh(page);
    });

    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    // The first answer since `from` of a refresh that named the torrents held and asked for `keys`.
    // Answers are recorded once read, maybe after the page applied them: a sort whose order every row
    // has already (they tie) ends before its answer is recorded, and one more refresh of that order,
    // asked for by the sort the other way meanwhile, can be recorded after the next sort's click.
    const heldAnswer = async (from, keys, message) => {
        const wanted = (a) => a.held && JSON.stringify(a.keys) === JSON.stringify(keys);
        await waitFor(() => answers.slice(from).some(wanted), { message });
        return answers.slice(from).find(wanted);
    };
    const displayIds = () => gridOrder(page);
    const unsortedIds = async () => {
        await page.evaluate(() => window.Ostrel.app.grid.grid.sortBy(null));
        return displayIds();
    };
    // Column, its status keys, the value the grid orders by and how it compares two of them.
    // Magnets without metadata share a size, a tracker and their peers (every row ties) and each has
    // a place of its own in the queue (none ties).
    const COLUMNS = [
        ['size', ['total_wanted'], (s) => s.total_wanted, byNumber],
        ['tracker', ['tracker_host'], (s) => s.tracker_host, byText],
        ['queue', ['queue'], (s) => s.queue, byNumber],
        ['peers', ['num_peers', 'total_peers'], (s) => s.num_peers * 1e6 + s.total_peers, byNumber],
    ];

    test('a first sort by each kind of column orders every row by values placed by the sorted ids', async () => {
        const held = await page.evaluate(() => Object.keys(window.Ostrel.app.torrents));
        assert.equal(held.length, COUNT);
        assert.notDeepEqual(held, held.slice().sort(), 'the page holds its ids out of their sorted order');
        const keys = COLUMNS.flatMap(([, k]) => k);
        const statuses = await rpc(stack, 'core.get_torrents_status', {}, keys);
        const unsorted = await unsortedIds();
        assert.equal(new Set(unsorted.map((id) => statuses[id].queue)).size, unsorted.length);

        for (const [column, columnKeys, value, compare] of COLUMNS) {
            const from = answers.length;
            await sortBothWays(page, column, columnKeys, (id) => value(statuses[id]), compare, unsorted);
            const first = await heldAnswer(from, columnKeys, `the sort by ${column} named the torrents held`);
            assert.deepEqual(first.held.count, COUNT);
            assert.deepEqual(first.columns, columnKeys, `the sort by ${column} got the order's values alone`);
            assert.equal(first.keyed, false);
        }
        assert.deepEqual(page.errors, []);
    });

    test('a first sort after an add and a removal the page missed takes in the torrents of the server', async () => {
        const before = await unsortedIds();
        // The page misses the two events; the server's cache hears them.
        await page.evaluate(() => {
            const events = window.Ostrel.app.daemonEvents;
            const emit = events.emit.bind(events);
            events.emit = (name, ...args) => (/^Torrent(Added|Removed)Event$/.test(name) ? false : emit(name, ...args));
        });
        const removed = before[1];
        const [added] = await addMagnets(stack, ['missed'], () => 1);
        await rpc(stack, 'core.remove_torrent', removed, false);
        const expectedSet = [...before.filter((id) => id !== removed), added].sort();
        await waitFor(
            async () => {
                const cached = await page.evaluate(() =>
                    window.Ostrel.app.client.call('web.update_ui', ['name'], {}, { cached: true })
                );
                return JSON.stringify(Object.keys(cached.torrents).sort()) === JSON.stringify(expectedSet);
            },
            { message: 'the server holds the added torrent and not the removed one' }
        );
        assert.equal(await page.evaluate((id) => id in window.Ostrel.app.torrents, removed), true);

        const from = answers.length;
        await page.evaluate(() => window.Ostrel.app.grid.grid.sortBy('time_added', 'ASC'));
        await waitFor(async () => JSON.stringify((await displayIds()).slice().sort()) === JSON.stringify(expectedSet), {
            message: 'the rows are the torrents of the server',
        });
        const first = await heldAnswer(from, ['time_added'], 'the sort named the torrents held');
        assert.deepEqual([first.columns, first.keyed], [null, true], 'the sets differ: every row by id');

        // Sorted right: by time added, ties in the order of the rows unsorted.
        const statuses = await rpc(stack, 'core.get_torrents_status', {}, ['time_added']);
        const sorted = await displayIds();
        const unsorted = await unsortedIds();
        const expected = unsorted.slice().sort((a, b) => statuses[a].time_added - statuses[b].time_added);
        assert.deepEqual(sorted, expected);
        assert.equal(sorted.at(-1), added, 'the torrent added last comes last');
        assert.deepEqual(page.errors, []);
    });
});

// A first sort's answer of every row's values places the rows in their new order. The rows it brings into view are told from the answer and asked for before its values are merged
// and the rows sorted: one call for them, and the rows of the new order are drawn once, with their
// values. Ties keep the rows' order, wherever the view is.
describe('rows a first sort brings into view', () => {
    let session;

    before(async () => {
        session = await openLargeSession(Array.from({ length: 90 }, (_, i) => `view-${String(i).padStart(2, '0')}`));
        // Each call for rows in view: its ids, whether an answer was being applied when it went out
        // and whether the rows still kept their order then (not yet sorted by the answer's values).
        await session.page.evaluate(() => {
            const app = window.Ostrel.app;
            const calls = (window.__viewCalls = []);
            let applying = 0;
            const apply = app.applyUpdate;
            app.applyUpdate = function (...args) {
                applying++;
                try {
                    return apply.apply(this, args);
                } finally {
                    applying--;
                }
            };
            const fetch = window.fetch;
            window.fetch = function (input, init) {
                const body = typeof init?.body === 'string' ? JSON.parse(init.body) : null;
                const ids = body?.method === 'web.update_ui' ? body.params?.[1]?.id : null;
                if (Array.isArray(ids))
                    calls.push({ ids, whileApplying: applying > 0, beforeSorted: app.grid.grid.orderHeld });
                return fetch.call(this, input, init);
            };
            // Rows in view that a change of the rows' elements left without their values (a blank
            // size), as the next frame would show them, while __blankDrawn is a list.
            const grid = document.querySelector('[data-testid="torrent-grid"]');
            new MutationObserver(() => {
                if (!window.__blankDrawn) return;
                const box = grid.getBoundingClientRect();
                for (const row of grid.querySelectorAll('[data-testid="grid-row"]:not([hidden])')) {
                    const top = row.getBoundingClientRect().top;
                    const size = row.querySelector('.ostrel-col-size');
                    if (top >= box.top && top < box.bottom && size && size.textContent.trim() === '')
                        window.__blankDrawn.push(row.dataset.id);
                }
            }).observe(grid, { subtree: true, childList: true, characterData: true, attributes: true });
        });
    });

    after(async () => {
        await session?.browser?.close();
        await session?.stack?.stop();
    });

    const quiet = (page) =>
        page.waitForFunction(() => !window.Ostrel.app.updater.inFlight && !window.Ostrel.app.updater.again);

    // Column, its status key, direction, where the view is, and the text its cell shows for a value.
    // Every torrent has a place of its own in the queue; some were added in the same second. The
    // queue follows the order they were added in: the second sort turns the first one round.
    const CASES = [
        ['queue', 'queue', 'DESC', 'top', (value, text) => text === String(value + 1)],
        ['time_added', 'time_added', 'ASC', 'bottom', (value, text) => value > 0 && text.trim() !== ''],
    ];

    for (const [column, key, dir, where, shows] of CASES) {
        test(`by ${column} ${dir}, in view at the ${where}, are asked for once, before the rows are sorted, and show their values`, async () => {
            const { stack, page } = session;
            const statuses = await rpc(stack, 'core.get_torrents_status', {}, [key]);
            const inView = () => page.evaluate(() => window.Ostrel.app.grid.viewIds());
            const body = page.getByTestId('torrent-grid').locator('.ui-grid-body');
            await body.evaluate((el, bottom) => {
                el.scrollTop = bottom ? el.scrollHeight : 0;
            }, where === 'bottom');
            // The grid has taken the scroll in (its scroll event comes with a later frame: until
            // then it still tells the rows at the top as in view), and the rows scrolled to have been
            // asked for and answered.
            await page.waitForFunction(
                (el) => {
                    const app = window.Ostrel.app;
                    const u = app.updater;
                    return (
                        app.grid.grid.scrollTop === el.scrollTop &&
                        !u.inFlight &&
                        !u.again &&
                        app.grid.viewIds().every((id) => u.filled.has(id))
                    );
                },
                await body.elementHandle()
            );
            const before = await inView();
            await page.evaluate(() => {
                window.__viewCalls.length = 0;
                window.__blankDrawn = [];
            });

            await page.evaluate(([id, d]) => window.Ostrel.app.grid.grid.sortBy(id, d), [column, dir]);
            // The rows keep their order until the sort's answer is applied; then the calls it led to
            // are answered. (Rows that tie would look sorted before.)
            await page.waitForFunction(() => {
                const app = window.Ostrel.app;
                return !app.grid.grid.orderHeld && !app.updater.inFlight && !app.updater.again;
            });
            const sign = dir === 'DESC' ? -1 : 1;
            const order = await gridOrder(page);
            assert.ok(
                order.every((id, i) => i === 0 || sign * (statuses[order[i - 1]][key] - statuses[id][key]) <= 0),
                `every row in the order of its ${key}`
            );
            const after = await inView();
            assert.ok(
                after.some((id) => !before.includes(id)),
                'the sort brings rows into view'
            );
            // The rows in view, drawn: id and the column's cell.
            const drawn = () =>
                shownRows(page).evaluateAll((rows, col) => {
                    const box = rows[0]?.closest('[data-testid="torrent-grid"]').getBoundingClientRect();
                    return rows
                        .filter(
                            (r) =>
                                box &&
                                r.getBoundingClientRect().top >= box.top &&
                                r.getBoundingClientRect().top < box.bottom
                        )
                        .map((r) => [r.dataset.id, r.querySelector(`.ostrel-col-${col}`).textContent]);
                }, column);
            let shown = [];
            await waitFor(
                async () => {
                    shown = await drawn();
                    return shown.length > 0 && shown.every(([id, text]) => shows(statuses[id][key], text));
                },
                { message: `the rows in view show their ${key}` }
            ).catch((e) => {
                throw new Error(`${e.message} (${JSON.stringify(shown.slice(0, 5))}...)`);
            });
            await quiet(page);

            const calls = await page.evaluate(() => window.__viewCalls);
            assert.equal(calls.length, 1, 'one call for the rows in view');
            assert.deepEqual(
                after.filter((id) => !calls[0].ids.includes(id)),
                [],
                'the call asked for every row in view'
            );
            assert.deepEqual(
                [calls[0].whileApplying, calls[0].beforeSorted],
                [true, true],
                'the call went out while the answer was applied, before the rows were sorted'
            );
            // The rows of the new order are drawn once, with the values that call brought.
            const blank = await page.evaluate(() => window.__blankDrawn.splice(0));
            assert.deepEqual([...new Set(blank)], [], 'no row in view was drawn without its values');
            await page.evaluate(() => (window.__blankDrawn = null));
            assert.deepEqual(page.errors, []);
        });
    }
});

// A first sort's answer of every row's values is drawn once, in the new order: a row in view whose
// value it changed is not first redrawn in its old place. The digest naming the torrents the page
// holds is ready before the click.
describe('a first sort of a large session drawn once', () => {
    const COUNT = 90;
    let session;
    let page;

    before(async () => {
        session = await openLargeSession(Array.from({ length: COUNT }, (_, i) => `once-${String(i).padStart(2, '0')}`));
        page = session.page;
    });

    after(async () => {
        await session?.browser?.close();
        await session?.stack?.stop();
    });

    test('the held torrents are named without computing their digest at the click', async () => {
        await page.waitForFunction(() => {
            const app = window.Ostrel.app;
            return Boolean(app.held) && app.held.torrents === app.torrents;
        });
        await page.evaluate(() => {
            window.__held = window.Ostrel.app.held;
        });
        const named = page.waitForRequest((request) => {
            const body = JSON.parse(request.postData() ?? '{}');
            return body.method === 'web.update_ui' && Boolean(body.params?.[2]?.held);
        });
        await page.evaluate(() => window.Ostrel.app.grid.grid.sortBy('size', 'DESC'));
        const held = JSON.parse((await named).postData()).params[2].held;
        assert.equal(held.count, COUNT);
        assert.equal(await page.evaluate(() => window.Ostrel.app.held === window.__held), true);
        await page.waitForFunction(() => !window.Ostrel.app.updater.inFlight && !window.Ostrel.app.updater.again);
        await page.evaluate(() => window.Ostrel.app.grid.grid.sortBy(null));
        assert.deepEqual(page.errors, []);
    });

    test('rows in view whose values the answer changed are drawn in their new places alone', async () => {
        const statuses = await rpc(session.stack, 'core.get_torrents_status', {}, ['queue']);
        const last = Object.keys(statuses).sort((a, b) => statuses[b].queue - statuses[a].queue)[0];
        // The calls of the sort before have been answered: a row they changed is drawn in its place
        // of the order shown then, which this sort keeps until its answer comes.
        await page.waitForFunction(() => !window.Ostrel.app.updater.inFlight && !window.Ostrel.app.updater.again);
        // When an answer of every row's values is applied, the rows in view show stale queue values,
        // which it changes; every row drawn from the click on (that answer, the values of the rows
        // it brings into view) is recorded with its place, and the order each answer of every row's
        // values leaves.
        await page.evaluate(() => {
            const app = window.Ostrel.app;
            const grid = app.grid.grid;
            const applied = (window.__applied = []);
            const drawn = (window.__drawn = []);
            const apply = app.applyUpdate;
            app.applyUpdate = function (result, kind) {
                if (kind !== 'lean') return apply.call(this, result, kind);
                for (const id of app.grid.viewIds()) grid.getRow(id).queue = -1;
                try {
                    return apply.call(this, result, kind);
                } finally {
                    applied.push(grid.getDisplayIds());
                }
            };
            const bind = grid.bind;
            grid.bind = function (slot, idx, id, force) {
                drawn.push([idx, id]);
                return bind.call(this, slot, idx, id, force);
            };
        });
        try {
            await page.evaluate(() => window.Ostrel.app.grid.grid.sortBy('queue', 'DESC'));
            await waitFor(async () => (await gridOrder(page))[0] === last, { message: 'the last in the queue on top' });
            await page.waitForFunction(() => !window.Ostrel.app.updater.inFlight && !window.Ostrel.app.updater.again);
        } finally {
            await page.evaluate(() => {
                delete window.Ostrel.app.applyUpdate;
                delete window.Ostrel.app.grid.grid.bind;
            });
        }
        const applied = await page.evaluate(() => window.__applied);
        const drawn = await page.evaluate(() => window.__drawn);
        assert.equal(applied.length, 1, "one answer of every row's values");
        const [view] = applied;
        assert.equal(view[0], last, 'the answer placed the rows in the new order');
        assert.ok(drawn.length > 0, 'rows were drawn');
        assert.deepEqual(
            drawn.filter(([idx, id]) => view[idx] !== id),
            [],
            'no row drawn out of its place in the new order'
        );
        assert.deepEqual(page.errors, []);
    });
});

// While the rows are ordered by a value that changes by itself, a refresh of every row's current
// values is due now and then (hundreds of milliseconds at 10,000 torrents). Rows in view that the
// user waits for go first: the turn they ask for brings them, the timed refresh the turn after.
describe('rows in view asked for while a timed refresh of every row is due', () => {
    let session;
    let page;

    before(async () => {
        session = await openLargeSession(Array.from({ length: 90 }, (_, i) => `due-${String(i).padStart(2, '0')}`));
        page = session.page;
        // A first sort by the queue: every row holds its queue position from then on.
        await page.evaluate(() => window.Ostrel.app.grid.grid.sortBy('queue', 'ASC'));
        await quiet();
        // Each web.update_ui call from now on: what it asks for.
        await page.evaluate(() => {
            const calls = (window.__calls = []);
            const fetch = window.fetch;
            window.fetch = function (input, init) {
                const body = typeof init?.body === 'string' ? JSON.parse(init.body) : null;
                if (body?.method === 'web.update_ui') {
                    const [, filter, options] = body.params;
                    if (Array.isArray(filter?.id)) calls.push('rows in view');
                    else calls.push(options?.cached ? 'every row, values held' : 'every row, current values');
                }
                return fetch.call(this, input, init);
            };
        });
    });

    after(async () => {
        await session?.browser?.close();
        await session?.stack?.stop();
    });

    function quiet() {
        return page.waitForFunction(() => !window.Ostrel.app.updater.inFlight && !window.Ostrel.app.updater.again);
    }

    const calls = () => page.evaluate(() => window.__calls.slice());

    // What the user does; the order drifts (the queue) before and after.
    const CASES = [
        [
            'a sort by values every row holds',
            () => page.evaluate(() => window.Ostrel.app.grid.grid.sortBy('queue', 'DESC')),
        ],
        [
            'a scroll',
            () =>
                page
                    .getByTestId('torrent-grid')
                    .locator('.ui-grid-body')
                    .evaluate((el) => {
                        el.scrollTop = el.scrollHeight / 2;
                    }),
        ],
    ];

    for (const [what, act] of CASES) {
        test(`${what} asks for the rows in view first, the timed refresh at the next turn`, async () => {
            await quiet();
            // The last refresh of every row was long ago: a timed one is due.
            await page.evaluate(() => {
                window.__calls.length = 0;
                window.Ostrel.app.updater.lastLean = 0;
            });
            await act();
            await waitFor(async () => (await calls()).length > 0, { message: 'a call after the action' });
            await quiet();
            // The updater's next turn, as its timer would start it.
            await page.evaluate(() => window.Ostrel.app.updater.refresh());
            await waitFor(async () => (await calls()).length > 1, { message: 'a call at the next turn' });
            await quiet();
            assert.deepEqual((await calls()).slice(0, 2), ['rows in view', 'every row, current values']);
            assert.deepEqual(page.errors, []);
        });
    }
});
