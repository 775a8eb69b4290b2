// The widget layer on its own: behaviour the application tests do not reach
// (virtualisation at 10,000 rows, selection keys, sort ties, remembered
// column state, focus handling, and text that must never become HTML).
// The widget scripts and style sheets are served from the source tree under a
// private origin (a real origin, so local storage works), so no daemon or web
// server is needed.
// The widgets the tests put on the page's window, as the page's callbacks see them:
/* global grid, win, menu, files, root, tree, changes, show, firstB, speed */
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, TIMEOUT_MS } from './support/harness.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DATA = path.resolve(HERE, '../../ostrel/ui/web/data');
const ORIGIN = 'http://widgets.ostrel.invalid';
const ROW_HEIGHT = 24;

// Same order as the server: base, widgets, then the extension folder's files
// by name with its ".order" file's "+ name" lines moved to the front.
function extensionScripts() {
    const folder = path.join(DATA, 'js/extjs/ext-extensions');
    let files = fs
        .readdirSync(folder)
        .filter((f) => f.endsWith('.js'))
        .sort();
    const orderFile = path.join(folder, '.order');
    if (fs.existsSync(orderFile)) {
        for (const line of fs.readFileSync(orderFile, 'utf8').split('\n')) {
            if (!line.startsWith('+ ')) continue;
            const name = line.slice(2).trim();
            if (files.includes(name)) files = [name, ...files.filter((f) => f !== name)];
        }
    }
    return files.map((f) => `js/extjs/ext-extensions/${f}`);
}

const PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>widgets</title>
<link rel="stylesheet" href="css/ext-all-notheme.css">
<link rel="stylesheet" href="css/ext-extensions.css">
<link rel="stylesheet" href="themes/css/xtheme-gray.css">
<style>body { height: 100vh; } #host { height: 480px; width: 900px; display: flex; } #host > * { flex: 1; }</style>
${['js/extjs/ext-base-debug.js', 'js/extjs/ext-all-debug.js', ...extensionScripts()]
    .map((src) => `<script src="${src}"></script>`)
    .join('\n')}
</head><body><button id="opener">opener</button><div id="host"></div></body></html>`;

const CONTENT_TYPES = { '.js': 'text/javascript', '.css': 'text/css' };

let browser;
let context;
let page;
let errors;

before(async () => {
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
});

async function openPage() {
    page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    page.on('pageerror', (err) => errors.push(err.message));
    page.on('console', (msg) => msg.type() === 'error' && errors.push(msg.text()));
    await page.goto(`${ORIGIN}/`);
    await page.waitForFunction(() => window.Ui && window.Ui.TreeGrid);
}

beforeEach(async () => {
    await context?.close();
    errors = [];
    context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
    await context.route(`${ORIGIN}/**`, (route) => {
        const url = new URL(route.request().url());
        if (url.pathname === '/') return route.fulfill({ contentType: 'text/html', body: PAGE });
        const file = path.join(DATA, decodeURIComponent(url.pathname));
        if (!file.startsWith(DATA) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
        return route.fulfill({
            contentType: CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
            body: fs.readFileSync(file),
        });
    });
    await openPage();
});

// A grid of `count` rows r0..r{count-1} whose "group" column has many ties.
async function makeGrid(count, extra = {}) {
    await page.evaluate(
        ({ count, extra }) => {
            const rows = [];
            for (let i = 0; i < count; i++) rows.push({ id: `r${i}`, name: `Row ${i}`, group: i % 3, size: i * 10 });
            window.grid = new Ui.Grid({
                stateKey: 'widgets.grid',
                columns: [
                    { id: 'name', header: 'Name', width: 200 },
                    { id: 'group', header: 'Group', width: 80, align: 'right' },
                    { id: 'size', header: 'Size', width: 90, align: 'right' },
                ],
                ...extra,
            });
            document.getElementById('host').appendChild(window.grid.el);
            window.grid.setData(rows);
        },
        { count, extra }
    );
}

const shownRows = () =>
    page.evaluate(() =>
        Array.from(document.querySelectorAll('[data-testid=grid-row]:not([hidden])'))
            .map((el) => ({ id: el.dataset.id, top: el.getBoundingClientRect().top, text: el.firstChild.textContent }))
            .sort((a, b) => a.top - b.top)
    );

test('grid keeps only the visible rows in the DOM and scrolling shows the right ones', async () => {
    await makeGrid(10000);
    const rowCount = await page.locator('[data-testid=grid-row]').count();
    assert.ok(rowCount > 10 && rowCount < 80, `DOM rows: ${rowCount}`);

    await page.evaluate((top) => (grid.body.scrollTop = top), 5000 * ROW_HEIGHT);
    await page.waitForFunction(() => document.querySelector('[data-testid=grid-row][data-id="r5000"]:not([hidden])'));
    const bodyTop = await page.evaluate(() => grid.body.getBoundingClientRect().top);
    const visible = (await shownRows()).filter((r) => r.top >= bodyTop - 1);
    assert.equal(visible[0].id, 'r5000');
    assert.equal(visible[0].text, 'Row 5000');
    for (let i = 1; i < visible.length; i++) assert.equal(visible[i].id, `r${5000 + i}`);
    assert.equal(await page.locator('[data-testid=grid-row]').count(), rowCount, 'rows are recycled, not added');

    await page.evaluate(() => (grid.body.scrollTop = grid.body.scrollHeight));
    await page.waitForFunction(() => document.querySelector('[data-testid=grid-row][data-id="r9999"]:not([hidden])'));
    assert.equal(errors.length, 0, errors.join('\n'));
});

test('grid updates touch only the cells whose value changed', async () => {
    await makeGrid(1000);
    const touched = await page.evaluate(async () => {
        const seen = [];
        const observer = new MutationObserver((records) => {
            for (const r of records) seen.push(r.target.nodeType === 1 ? r.target : r.target.parentElement);
        });
        observer.observe(grid.body, { subtree: true, childList: true, characterData: true, attributes: true });
        const unchanged = new Map();
        for (let i = 0; i < 1000; i++) unchanged.set(`r${i}`, { name: `Row ${i}`, size: i * 10 });
        unchanged.set('r2', { size: 12345 });
        grid.updateRows(unchanged);
        await Promise.resolve();
        observer.disconnect();
        const cells = new Set(seen.map((node) => node.closest('.ui-grid-cell')));
        return Array.from(cells, (cell) => cell && `${cell.parentElement.dataset.id}:${cell.textContent}`);
    });
    assert.deepEqual(touched, ['r2:12345']);
});

test('grid cells are clipped only while their text is wider than the column', async () => {
    await makeGrid(30);
    // Per cell in view: whether it is drawn unclipped, and whether its text really fits its box.
    const cells = () =>
        page.evaluate(() =>
            Array.from(document.querySelectorAll('[data-testid=grid-row]:not([hidden]) .ui-grid-cell'), (cell) => {
                const range = document.createRange();
                range.selectNodeContents(cell);
                const style = getComputedStyle(cell);
                const room = cell.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
                return {
                    row: cell.parentElement.dataset.id,
                    col: Array.from(cell.parentElement.children).indexOf(cell),
                    fits: cell.classList.contains('ui-grid-fits'),
                    overflow: style.overflowX,
                    textFits: range.getBoundingClientRect().width <= room,
                };
            })
        );
    const check = (list) => {
        for (const c of list) {
            // An unclipped cell whose text spills would draw over its neighbour.
            if (c.fits) assert.ok(c.textFits, `unclipped cell spills: ${JSON.stringify(c)}`);
            else assert.equal(c.overflow, 'hidden', `a cell that may spill is clipped: ${JSON.stringify(c)}`);
        }
    };

    let list = await cells();
    check(list);
    assert.ok(
        list.every((c) => c.fits),
        'short names and numbers need no clip'
    );

    await page.evaluate(() =>
        grid.updateRows(
            new Map([['r1', { name: 'A name far too long for a column of two hundred pixels, cut with an ellipsis' }]])
        )
    );
    list = await cells();
    check(list);
    assert.deepEqual(
        list.filter((c) => !c.fits).map((c) => `${c.row}:${c.col}`),
        ['r1:0']
    );

    // Narrower columns clip the values that no longer fit; wider ones let them go again.
    await page.evaluate(() => grid.setColumnWidth('size', 30));
    list = await cells();
    check(list);
    assert.ok(
        list.some((c) => c.col === 2 && !c.fits) && list.some((c) => c.col === 2 && c.fits),
        'wide sizes clipped, 0 not'
    );
    await page.evaluate(() => grid.setColumnWidth('size', 90));
    check(await cells());
    assert.ok((await cells()).filter((c) => c.col === 2).every((c) => c.fits));

    // An element from a renderer is always clipped.
    await page.evaluate(() => {
        grid.colById.get('group').renderer = (v) =>
            Object.assign(document.createElement('span'), { textContent: `g${v}` });
        grid.refresh();
    });
    list = await cells();
    check(list);
    assert.ok(list.filter((c) => c.col === 1).every((c) => !c.fits));
    assert.equal(errors.length, 0, errors.join('\n'));
});

test('grid selection follows mouse and keyboard', async () => {
    await makeGrid(50);
    const row = (id) => page.locator(`[data-testid=grid-row][data-id="${id}"]`);
    const steps = [
        { act: () => row('r2').click(), want: ['r2'] },
        { act: () => page.keyboard.press('Shift+ArrowDown'), want: ['r2', 'r3'] },
        { act: () => page.keyboard.press('Shift+ArrowDown'), want: ['r2', 'r3', 'r4'] },
        { act: () => page.keyboard.press('Shift+ArrowUp'), want: ['r2', 'r3'] },
        { act: () => page.keyboard.press('ArrowDown'), want: ['r4'] },
        { act: () => row('r7').click({ modifiers: ['Control'] }), want: ['r4', 'r7'] },
        { act: () => row('r4').click({ modifiers: ['Control'] }), want: ['r7'] },
        // Ctrl-click moves the anchor even when it deselects, as desktop lists do.
        { act: () => row('r9').click({ modifiers: ['Shift'] }), want: ['r4', 'r5', 'r6', 'r7', 'r8', 'r9'] },
        { act: () => row('r7').click(), want: ['r7'] },
        { act: () => row('r5').click({ modifiers: ['Shift'] }), want: ['r5', 'r6', 'r7'] },
        { act: () => row('r6').click({ button: 'right' }), want: ['r5', 'r6', 'r7'] },
        { act: () => row('r2').click({ button: 'right' }), want: ['r2'] },
        { act: () => page.keyboard.press('Home'), want: ['r0'] },
        { act: () => page.keyboard.press('Shift+End'), want: Array.from({ length: 50 }, (_, i) => `r${i}`) },
        { act: () => page.keyboard.press('End'), want: ['r49'] },
        { act: () => page.keyboard.press('PageUp'), want: null },
        { act: () => page.keyboard.press('Control+a'), want: Array.from({ length: 50 }, (_, i) => `r${i}`) },
    ];
    await page.evaluate(() => {
        window.events = [];
        grid.on('selectionchange', (ids) => window.events.push(ids));
    });
    for (const [i, step] of steps.entries()) {
        await step.act();
        if (!step.want) continue;
        assert.deepEqual(await page.evaluate(() => grid.getSelection()), step.want, `step ${i}`);
        assert.deepEqual(await page.evaluate(() => window.events.at(-1)), step.want, `event of step ${i}`);
    }
    const unmarked = await page.evaluate(() =>
        Array.from(document.querySelectorAll('[data-testid=grid-row]:not([hidden])'))
            .filter((el) => el.getAttribute('aria-selected') !== 'true')
            .map((el) => el.dataset.id)
    );
    assert.deepEqual(unmarked, []);
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => grid.getSelection()), []);

    // The selection is reported in display order, and survives a re-sort.
    await page.evaluate(() => grid.select(['r1', 'r4', 'r2']));
    await page.evaluate(() => grid.sortBy('size', 'DESC'));
    assert.deepEqual(await page.evaluate(() => grid.getSelection()), ['r4', 'r2', 'r1']);
});

test('grid sorting keeps ties in data order both ways and follows updates', async () => {
    await makeGrid(9);
    const order = () => page.evaluate(() => grid.getDisplayIds());
    const cases = [
        ['group', 'ASC', ['r0', 'r3', 'r6', 'r1', 'r4', 'r7', 'r2', 'r5', 'r8']],
        ['group', 'DESC', ['r2', 'r5', 'r8', 'r1', 'r4', 'r7', 'r0', 'r3', 'r6']],
        ['size', 'DESC', ['r8', 'r7', 'r6', 'r5', 'r4', 'r3', 'r2', 'r1', 'r0']],
        // "Row 10" style names compare as text, case-insensitively.
        ['name', 'ASC', ['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8']],
    ];
    for (const [column, dir, want] of cases) {
        await page.evaluate(([c, d]) => grid.sortBy(c, d), [column, dir]);
        assert.deepEqual(await order(), want, `${column} ${dir}`);
        assert.deepEqual(await page.evaluate(() => grid.getSortState()), { id: column, dir });
    }

    await page.evaluate(() => grid.sortBy('group', 'ASC'));
    await page.evaluate(() => grid.updateRows({ r8: { group: -1 }, r0: { group: 5 } }));
    assert.deepEqual(await order(), ['r8', 'r3', 'r6', 'r1', 'r4', 'r7', 'r2', 'r5', 'r0']);

    // Header clicks sort too: first ascending, then descending.
    await page.locator('.ui-grid-hcell[data-col=size]').click();
    assert.deepEqual(await page.evaluate(() => grid.getSortState()), { id: 'size', dir: 'ASC' });
    await page.locator('.ui-grid-hcell[data-col=size]').click();
    assert.deepEqual((await order()).slice(0, 2), ['r8', 'r7']);
});

test('grid column widths, visibility and sort are restored after a reload', async () => {
    await makeGrid(20);
    await page.locator('.ui-grid-hcell[data-col=group]').click({ button: 'right' });
    await page.locator('[data-testid=grid-column-menu] [data-id=size]').click();
    assert.deepEqual(await page.evaluate(() => grid.getVisibleColumns()), ['name', 'group']);

    const handle = page.locator('.ui-grid-hcell[data-col=name] .ui-grid-resize');
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 60, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    const width = await page.evaluate(() => grid.getColumns().find((c) => c.id === 'name').width);
    assert.ok(Math.abs(width - 260) <= 2, `width after drag: ${width}`);
    const cellWidth = await page.evaluate(
        () => document.querySelector('[data-testid=grid-row] .ui-grid-cell').offsetWidth
    );
    assert.equal(cellWidth, width);

    await page.locator('.ui-grid-hcell[data-col=group]').click();
    await page.locator('.ui-grid-hcell[data-col=group]').click();

    await page.reload();
    await page.waitForFunction(() => window.Ui && window.Ui.TreeGrid);
    await makeGrid(20);
    assert.deepEqual(await page.evaluate(() => grid.getVisibleColumns()), ['name', 'group']);
    assert.equal(await page.evaluate(() => grid.getColumns().find((c) => c.id === 'name').width), width);
    assert.deepEqual(await page.evaluate(() => grid.getSortState()), { id: 'group', dir: 'DESC' });
    assert.deepEqual((await page.evaluate(() => grid.getDisplayIds())).slice(0, 3), ['r2', 'r5', 'r8']);

    // A stored state naming unknown columns or holding junk is ignored.
    await page.evaluate(() =>
        localStorage.setItem(
            'ostrel.widgets.grid',
            '{"order":["nope"],"columns":{"name":{"hidden":true},"group":{"hidden":true},"size":{"hidden":true}}}'
        )
    );
    await page.reload();
    await page.waitForFunction(() => window.Ui && window.Ui.TreeGrid);
    await makeGrid(5);
    assert.ok((await page.evaluate(() => grid.getVisibleColumns())).length >= 1);
    assert.equal(errors.length, 0, errors.join('\n'));
});

test('a modal window keeps the focus inside and closes with Escape', async () => {
    await page.locator('#opener').focus();
    await page.evaluate(() => {
        window.closeCount = 0;
        window.win = new Ui.Window({
            title: 'Options',
            testid: 'test-window',
            items: new Ui.Form({
                items: [
                    new Ui.TextField({ name: 'a', label: 'First' }),
                    new Ui.NumberField({ name: 'b', label: 'Second', min: 0, max: 9 }),
                ],
            }),
            buttons: [
                { text: 'Cancel', handler: (w) => w.close() },
                { text: 'OK', primary: true, handler: () => {} },
            ],
        });
        win.on('close', () => window.closeCount++);
        win.show();
    });
    const focusedName = () =>
        page.evaluate(() => {
            const el = document.activeElement;
            return el.name || el.textContent || el.getAttribute('aria-label') || el.tagName;
        });
    assert.equal(await focusedName(), 'a');
    const walk = async (key, count) => {
        const seen = [];
        for (let i = 0; i < count; i++) {
            await page.keyboard.press(key);
            seen.push(await focusedName());
        }
        return seen;
    };
    assert.deepEqual(await walk('Tab', 6), ['b', 'Cancel', 'OK', 'Close', 'a', 'b']);
    assert.deepEqual(await walk('Shift+Tab', 3), ['a', 'Close', 'OK']);

    // A click behind the mask does not take the focus out.
    await page.mouse.click(5, 600);
    assert.ok(await page.evaluate(() => win.el.contains(document.activeElement)));

    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.closeCount), 1);
    assert.equal(await page.locator('[data-testid=test-window]').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'opener');
});

test('menus are driven by the keyboard', async () => {
    await page.evaluate(() => {
        window.picked = [];
        const pick = (item) => window.picked.push(item.id);
        window.menu = new Ui.Menu({
            items: [
                { id: 'pause', text: 'Pause', handler: pick },
                { id: 'off', text: 'Disabled', disabled: true, handler: pick },
                '-',
                {
                    id: 'queue',
                    text: 'Queue',
                    items: [
                        { id: 'top', text: 'Top', handler: pick },
                        { id: 'up', text: 'Up', handler: pick },
                    ],
                },
                { id: 'auto', text: 'Auto Managed', checked: false, handler: pick },
            ],
        });
        document.getElementById('opener').addEventListener('click', (e) => menu.showBy(e.currentTarget));
    });
    await page.locator('#opener').focus();
    await page.keyboard.press('Enter');
    const focused = () => page.evaluate(() => document.activeElement.dataset?.id ?? document.activeElement.id);

    const keys = [
        ['ArrowDown', 'pause'],
        ['ArrowDown', 'queue'],
        ['ArrowDown', 'auto'],
        ['ArrowDown', 'pause'],
        ['ArrowUp', 'auto'],
        ['ArrowUp', 'queue'],
        ['ArrowRight', 'top'],
        ['ArrowDown', 'up'],
        ['ArrowLeft', 'queue'],
        ['ArrowRight', 'top'],
    ];
    for (const [key, want] of keys) {
        await page.keyboard.press(key);
        assert.equal(await focused(), want, `after ${key}`);
    }
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(() => window.picked), ['top']);
    assert.equal(await page.locator('.ui-menu').count(), 0, 'activating an item closes the menus');
    assert.equal(await focused(), 'opener');

    await page.keyboard.press('Enter');
    await page.keyboard.press('End');
    await page.keyboard.press(' ');
    assert.deepEqual(await page.evaluate(() => window.picked), ['top', 'auto']);
    await page.keyboard.press('Enter');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-checked')), 'true');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.ui-menu').count(), 0);
    assert.equal(await focused(), 'opener');
});

test('text given to the widgets is never parsed as HTML', async () => {
    const HOSTILE = '<img src=x onerror="window.hacked=1"><b>bold</b>';
    const results = await page.evaluate(async (text) => {
        const host = document.getElementById('host');
        const checks = {};
        const probe = (name, root, shown) => {
            checks[name] = {
                elements: root.querySelectorAll('img:not(.ui-icon), b').length,
                shown: root.textContent.includes(shown ?? text),
            };
        };
        probe('el props', Ui.el('div', { text, title: text, attrs: { 'aria-label': text } }));
        probe('el children', Ui.el('div', text, [text], Ui.el('span', text)));
        const grid = new Ui.Grid({ columns: [{ id: 'name', header: text }] });
        host.appendChild(grid.el);
        grid.setData([{ id: 1, name: text }]);
        probe('grid', grid.el);
        const tree = new Ui.Tree({ root: { children: [{ id: 'a', text, count: 1 }] } });
        host.appendChild(tree.el);
        probe('tree', tree.el);
        const treeGrid = new Ui.TreeGrid({ columns: [{ id: 'name', header: 'Name' }] });
        host.appendChild(treeGrid.el);
        treeGrid.setRoot({ children: [{ id: 'f', name: text }] });
        probe('tree grid', treeGrid.el);
        const menu = new Ui.Menu({ items: [{ id: 'x', text }] });
        menu.showAt(10, 10);
        probe('menu', menu.el);
        menu.hide();
        const bar = new Ui.StatusBar({ items: [{ id: 's', text }] });
        bar.setText('s', text);
        probe('status bar', bar.el);
        probe('progress bar', Ui.progressBar(0.5, text));
        probe('tabs', new Ui.Tabs({ tabs: [{ id: 't', title: text, content: text }] }).el);
        probe(
            'fields',
            new Ui.Form({
                items: [
                    new Ui.Checkbox({ name: 'c', label: text }),
                    new Ui.Select({ name: 's', label: text, options: [[1, text]] }),
                ],
            }).el
        );
        const done = Ui.msg.alert(text, text);
        probe('message box', document.querySelector('[data-testid=message-box]'));
        document.querySelector('[data-testid=msg-ok]').click();
        await done;
        probe('toast', Ui.toast(text));
        const refused = ['innerHTML', 'outerHTML'].filter((key) => {
            try {
                Ui.el('div', { [key]: text });
                return false;
            } catch (err) {
                return err instanceof TypeError;
            }
        });
        return { checks, refused, hacked: window.hacked === 1 };
    }, HOSTILE);
    for (const [name, check] of Object.entries(results.checks)) {
        assert.deepEqual(check, { elements: 0, shown: true }, name);
    }
    assert.deepEqual(results.refused, ['innerHTML', 'outerHTML']);
    assert.equal(results.hacked, false);
    assert.equal(errors.length, 0, errors.join('\n'));
});

test('tree grid expands by id across new roots and with the arrow keys', async () => {
    await page.evaluate(() => {
        window.files = new Ui.TreeGrid({
            columns: [
                { id: 'name', header: 'Name', width: 200 },
                { id: 'size', header: 'Size' },
            ],
        });
        document.getElementById('host').appendChild(files.el);
        window.root = () => ({
            children: [
                {
                    id: 'd',
                    name: 'dir',
                    size: 3,
                    children: [
                        { id: 'd/a', name: 'a', size: 1 },
                        { id: 'd/b', name: 'b', size: 2 },
                    ],
                },
                { id: 'z', name: 'z', size: 9 },
            ],
        });
        files.setRoot(root());
    });
    const ids = () => page.evaluate(() => files.getDisplayIds());
    assert.deepEqual(await ids(), ['d', 'z']);
    await page.locator('[data-testid=grid-row][data-id="d"] .ui-tree-expander').click();
    assert.deepEqual(await ids(), ['d', 'd/a', 'd/b', 'z']);
    await page.evaluate(() => files.setRoot(root()));
    assert.deepEqual(await ids(), ['d', 'd/a', 'd/b', 'z'], 'expansion kept by id');

    await page.locator('[data-testid=grid-row][data-id="d/b"]').click();
    const steps = [
        ['ArrowLeft', 'd', ['d', 'd/a', 'd/b', 'z']],
        ['ArrowLeft', 'd', ['d', 'z']],
        ['ArrowRight', 'd', ['d', 'd/a', 'd/b', 'z']],
        ['ArrowRight', 'd/a', ['d', 'd/a', 'd/b', 'z']],
    ];
    for (const [key, selected, shown] of steps) {
        await page.keyboard.press(key);
        assert.deepEqual(await page.evaluate(() => files.getSelection()), [selected], key);
        assert.deepEqual(await ids(), shown, key);
    }
    await page.evaluate(() => files.sortBy('size', 'DESC'));
    assert.deepEqual(await ids(), ['z', 'd', 'd/b', 'd/a'], 'siblings sort within their folder');
});

test('tree items of hidden nodes stay built, out of sight, of the keys and of the selection', async () => {
    await page.evaluate(() => {
        window.tree = new Ui.Tree({ root: { children: [] } });
        document.getElementById('host').appendChild(tree.el);
        window.changes = [];
        tree.on('selectionchange', (ids) => changes.push(ids));
        // A group of three entries; `hide` names the hidden ones ('g' the group itself). Given to the
        // tree whole (setRoot) or, for the same entries, as new counts and hidden flags (patchItems).
        window.show = (hide, counts = { a: 1, b: 0, c: 2 }, way = 'setRoot') => {
            if (way === 'patchItems') {
                tree.patchItems([
                    ['g', undefined, hide.includes('g')],
                    ...['a', 'b', 'c'].map((id) => [id, counts[id], hide.includes(id)]),
                ]);
                return;
            }
            tree.setRoot({
                children: [
                    {
                        id: 'g',
                        text: 'group',
                        hidden: hide.includes('g'),
                        children: ['a', 'b', 'c'].map((id) => ({
                            id,
                            text: id,
                            count: counts[id],
                            hidden: hide.includes(id),
                        })),
                    },
                ],
            });
        };
        show(['b']);
        window.firstB = tree.el.querySelector('[data-id="b"]');
    });
    const item = (id) => page.locator(`.ui-tree [data-id="${id}"]`);
    const selection = () => page.evaluate(() => tree.getSelection());
    assert.equal(await item('b').isHidden(), true);
    assert.equal(await item('c').isVisible(), true);

    await item('a').locator('.ui-tree-row').click();
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selection(), ['c'], 'the arrow keys pass over a hidden item');
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await selection(), ['a']);

    const cases = [
        // [what, hidden ids, ids asked to be selected (none: kept), selection after]
        ['a hidden id cannot be chosen', ['b'], ['b'], []],
        ['a shown id can', ['b'], ['a'], ['a']],
        ['a chosen item that is hidden leaves the selection', ['a', 'b'], null, []],
        ['the items of a hidden group cannot be chosen', ['g'], ['c'], []],
        ['they can once the group shows again', [], ['b', 'c'], ['b', 'c']],
    ];
    for (const way of ['setRoot', 'patchItems']) {
        await page.evaluate(() => {
            show(['b']);
            tree.setSelected(['a']);
        });
        for (const [what, hide, select, after] of cases) {
            await page.evaluate(
                ({ hide, select, way }) => {
                    show(hide, undefined, way);
                    if (select) tree.setSelected(select);
                },
                { hide, select, way }
            );
            assert.deepEqual(await selection(), after, `${way}: ${what}`);
        }
        assert.deepEqual(
            await page.evaluate(() => changes.at(-1)),
            ['b', 'c'],
            `${way}: each change of the selection is reported`
        );

        await page.evaluate((way) => show([], { a: 1, b: 7, c: 0 }, way), way);
        assert.equal(await item('b').isVisible(), true);
        assert.equal(await item('b').locator('.ui-tree-count').textContent(), '7');
        assert.deepEqual(
            await page.evaluate(() =>
                ['b', 'c'].map((id) => tree.el.querySelector(`[data-id="${id}"]`).classList.contains('ui-tree-zero'))
            ),
            [false, true]
        );
        assert.equal(
            await page.evaluate(() => tree.el.querySelector('[data-id="b"]') === firstB),
            true,
            `${way}: the item was patched, not built again`
        );
    }

    // A focused item that a patch hides gives up the Tab stop to one still in sight.
    await item('c').locator('.ui-tree-row').click();
    await page.evaluate(() => show(['c'], undefined, 'patchItems'));
    assert.deepEqual(
        await page.evaluate(
            () =>
                Array.from(tree.el.querySelectorAll('.ui-tree-item'), (li) => li.tabIndex).filter((t) => t === 0).length
        ),
        1
    );
    assert.equal(await page.evaluate(() => tree.el.querySelector('[data-id="c"]').tabIndex), -1);
});

test('formatters and storage give the documented texts and never throw', async () => {
    const cases = [
        ['size', [0], '0 B'],
        ['size', [1023], '1023 B'],
        ['size', [1536], '1.5 KiB'],
        ['size', [1.5 * 1024 ** 3], '1.5 GiB'],
        ['speed', [0, { blankZero: true }], ''],
        ['speed', [1.5 * 1024 ** 2], '1.5 MiB/s'],
        ['time', [0], ''],
        ['time', [-5], ''],
        ['time', [59], '59s'],
        ['time', [184], '3m 4s'],
        ['time', [3600], '1h'],
        ['time', [93600], '1d 2h'],
        ['percent', [12.345], '12.3%'],
        ['ratio', [-1], '∞'],
        ['ratio', [1.2344], '1.234'],
        ['date', [0], ''],
        ['date', [-1], ''],
    ];
    const got = await page.evaluate((list) => list.map(([fn, args]) => Ui.fmt[fn](...args)), cases);
    cases.forEach(([fn, args, want], i) => assert.equal(got[i], want, `${fn}(${JSON.stringify(args)})`));

    const stored = await page.evaluate(() => {
        localStorage.setItem('ostrel.junk', '{not json');
        Ui.store.set('kept', { a: [1, 2] });
        return [Ui.store.get('junk', 'fallback'), Ui.store.get('missing', 7), Ui.store.get('kept', null)];
    });
    assert.deepEqual(stored, ['fallback', 7, { a: [1, 2] }]);
});

test('number fields clamp typed text and step with the keys', async () => {
    await page.evaluate(() => {
        window.speed = new Ui.NumberField({ name: 'speed', label: 'Speed', value: 5, min: -1, max: 100, decimals: 1 });
        window.changes = [];
        speed.on('change', (v) => changes.push(v));
        document.getElementById('host').appendChild(speed.el);
    });
    const input = page.locator('#host input');
    const cases = [
        ['150', 100],
        ['-7', -1],
        ['2,25', 2.3],
        ['junk', 2.3],
        ['', 2.3],
        ['42', 42],
    ];
    for (const [typed, want] of cases) {
        await input.fill(typed);
        await input.press('Enter');
        assert.equal(await page.evaluate(() => speed.getValue()), want, `typed ${JSON.stringify(typed)}`);
    }
    await input.press('ArrowUp');
    await input.press('PageDown');
    assert.equal(await page.evaluate(() => speed.getValue()), 33);
    await input.press('PageUp');
    await input.press('PageUp');
    assert.equal(await input.inputValue(), '53.0');
    assert.deepEqual(await page.evaluate(() => window.changes), [100, -1, 2.3, 42, 43, 33, 43, 53]);
});
