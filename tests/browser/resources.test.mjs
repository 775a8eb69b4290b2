// The web server's resource tree as chromium uses it: each script set loads
// and runs the real application, behind a configured base path and behind a
// reverse proxy, an incomplete set falls back to a complete one, and every
// other resource answers the browser as it should. Status codes of each
// resource in isolation are covered by the C++ tests; this is the whole
// page in a real browser.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    BUILD_DIR,
    launchBrowser,
    login,
    openPage,
    rpc,
    screenshot,
    SOURCE_DIR,
    startStack,
} from './support/harness.mjs';

const DATA_DIR = path.join(SOURCE_DIR, 'ostrel', 'ui', 'web', 'data');
// The script sets the build makes, in a tree of the same shape.
const GENERATED_DATA_DIR = path.join(BUILD_DIR, 'data', 'ui', 'web', 'data');

// The script URLs of the development set's folder entries, in no order (the
// C++ tests fix the order).
function devFolderScripts() {
    const urls = [];
    const walk = (folder, url) => {
        for (const entry of readdirSync(folder, { withFileTypes: true })) {
            if (entry.isDirectory()) walk(path.join(folder, entry.name), `${url}/${entry.name}`);
            else if (entry.name.endsWith('.js')) urls.push(`${url}/${entry.name}`);
        }
    };
    walk(path.join(DATA_DIR, 'js', 'extjs', 'ext-extensions'), 'js/ext-extensions');
    walk(path.join(DATA_DIR, 'js', 'ostrel-all'), 'js/ostrel-all');
    return urls;
}

const SET_SCRIPTS = {
    debug: [
        'gettext.js',
        'js/ext-base-debug.js',
        'js/ext-all-debug.js',
        'js/ext-extensions-debug.js',
        'js/ostrel-all-debug.js',
    ],
    normal: ['gettext.js', 'js/ext-base.js', 'js/ext-all.js', 'js/ext-extensions.js', 'js/ostrel-all.js'],
    dev: ['gettext.js', 'js/ext-base-debug.js', 'js/ext-all-debug.js', ...devFolderScripts()],
};

// What the page loaded and whether its scripts ran.
async function pageState(page) {
    return page.evaluate(() => ({
        base: document.querySelector('base')?.getAttribute('href'),
        scripts: [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src')),
        debug: window.ostrel?.debug,
        ran: { ui: typeof window.Ui, ostrel: typeof window.Ostrel, gettext: typeof window._ },
    }));
}

function sameScripts(actual, set) {
    // The dev set's folder scripts are compared as a set; the others in order.
    if (set === 'dev') {
        assert.deepEqual(actual.slice(0, 3), SET_SCRIPTS.dev.slice(0, 3));
        assert.deepEqual([...actual.slice(3)].sort(), [...SET_SCRIPTS.dev.slice(3)].sort());
    } else {
        assert.deepEqual(actual, SET_SCRIPTS[set]);
    }
}

// Opens the page, checks the set it loaded, and logs in: the login window
// and the connection manager after it are the application's own code
// talking to the JSON endpoint below the page's base.
async function loadsAndRuns(browser, stack, url, { set, debug = false, base = '/' }, contextOptions = {}) {
    const page = await openPage(browser, stack, url, contextOptions);
    await login(page, stack);
    await page.getByTestId('connection-manager').waitFor();
    const state = await pageState(page);
    assert.equal(state.base, base);
    sameScripts(state.scripts, set);
    assert.equal(state.debug, debug);
    assert.deepEqual(state.ran, { ui: 'object', ostrel: 'object', gettext: 'function' });
    assert.deepEqual(page.errors, []);
    return page;
}

describe('the script sets', () => {
    let stack;
    let browser;
    before(async () => {
        [stack, browser] = await Promise.all([startStack(), launchBrowser()]);
    });
    after(async () => {
        await browser?.close();
        await stack?.stop();
    });

    const CASES = [
        { query: '?debug=on', set: 'debug', debug: true },
        { query: '?debug=off', set: 'normal' },
        { query: '?dev=on', set: 'dev' },
    ];
    for (const { query, set, debug } of CASES) {
        test(`${query} loads and runs the ${set} set`, async () => {
            const page = await loadsAndRuns(browser, stack, query, { set, debug });
            await screenshot(page, `resources-${set}-set`);
            await page.context().close();
        });
    }

    test('the style sheets and the chosen theme load and set the colours', async () => {
        const sheets = async (page) =>
            page.evaluate(() =>
                [...document.styleSheets].map((s) => ({ href: new URL(s.href).pathname, rules: s.cssRules.length > 0 }))
            );
        const background = (page) =>
            page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--ui-bg').trim());
        const SHEETS = ['/css/ext-all-notheme.css', '/css/ext-extensions.css', '/css/ostrel.css'];
        const expected = (theme) =>
            [...SHEETS, `/themes/css/xtheme-${theme}.css`].map((href) => ({ href, rules: true }));

        const gray = await openPage(browser, stack, '?debug=off');
        await gray.getByTestId('login-window').waitFor();
        assert.deepEqual(await sheets(gray), expected('gray'));
        const grayBackground = await background(gray);
        assert.notEqual(grayBackground, '');

        await rpc(stack, 'web.set_theme', 'dark');
        try {
            const dark = await openPage(browser, stack, '?debug=off');
            await dark.getByTestId('login-window').waitFor();
            assert.deepEqual(await sheets(dark), expected('dark'));
            assert.notEqual(await background(dark), grayBackground);
            assert.deepEqual([...gray.errors, ...dark.errors], []);
            await screenshot(dark, 'resources-dark-theme');
        } finally {
            await rpc(stack, 'web.set_theme', 'gray');
        }
    });

    test("the page's icon is the program's own image", async () => {
        const page = await openPage(browser, stack, '?debug=off');
        await page.getByTestId('login-window').waitFor();
        const icons = await page.evaluate(() =>
            Promise.all(
                [...document.querySelectorAll('link[rel="icon"]')].map(async (link) => {
                    const response = await fetch(link.href);
                    const image = new Image();
                    image.src = link.href;
                    await image.decode();
                    return {
                        href: link.getAttribute('href'),
                        type: response.headers.get('content-type'),
                        drawn: image.naturalWidth > 0 && image.naturalHeight > 0,
                    };
                })
            )
        );
        assert.deepEqual(icons, [
            { href: 'ui_images/ostrel.svg', type: 'image/svg+xml', drawn: true },
            { href: 'ui_images/ostrel16.png', type: 'image/png', drawn: true },
        ]);
        assert.deepEqual(page.errors, []);
    });

    test('the other resources answer the browser, with and without a session', async () => {
        const page = await openPage(browser, stack, '?debug=off');
        await page.getByTestId('login-window').waitFor();
        // From inside the page: its origin, its <base>, its cookies.
        const fetchAll = (rows) =>
            page.evaluate(async (rows) => {
                const out = [];
                for (const { path, method = 'GET', form } of rows) {
                    const body = form ? new FormData() : undefined;
                    if (form) body.append('file', new Blob(['d8:announce0:e']), 'a.torrent');
                    const response = await fetch(path, { method, body });
                    out.push({ path, method, status: response.status, type: response.headers.get('content-type') });
                }
                return out;
            }, rows);
        const row = (path, status, type, extra = {}) => ({ path, method: extra.method ?? 'GET', status, type });

        const withoutSession = [
            row('gettext.js', 200, 'text/javascript; encoding=utf-8'),
            row('render/tab_status.html', 200, 'text/html'),
            row('render/no-such-fragment.html', 404, 'text/html'),
            row('js/no-such-script.js', 404, 'text/html; charset=utf-8'),
            row('css/no-such-sheet.css', 404, 'text/html; charset=utf-8'),
            row('flag/de', 200, 'image/png'),
            row('flag/DE', 200, 'image/png'),
            row('flag/xx', 404, null),
            row('flag/deu', 404, null),
            row('tracker/127.0.0.1', 401, null),
            row('upload', 403, null, { method: 'POST' }),
            row('json', 405, null),
        ];
        const asked = (rows) => rows.map(({ path, method }) => ({ path, method, form: path === 'upload' }));
        assert.deepEqual(await fetchAll(asked(withoutSession)), withoutSession);

        // Logged in, the session cookie opens the upload and the tracker
        // icon lookup (127.0.0.1 has no icon: not found).
        await login(page, stack);
        const withSession = [row('tracker/127.0.0.1', 404, null), row('upload', 200, 'text/html', { method: 'POST' })];
        assert.deepEqual(await fetchAll(asked(withSession)), withSession);

        // A flag is an image the browser can draw: 16 by 11 pixels.
        const size = await page.evaluate(async () => {
            const image = new Image();
            image.src = 'flag/fr';
            await image.decode();
            return [image.naturalWidth, image.naturalHeight];
        });
        assert.deepEqual(size, [16, 11]);
        // Chromium reports each refusal above; those were asked for.
        const asked4xx = [...withoutSession, ...withSession]
            .filter((r) => r.status >= 400)
            .map((r) => new URL(r.path, stack.webUrl).href);
        assert.deepEqual(
            page.errors.filter((e) => !asked4xx.some((url) => e.endsWith(`(${url})`))),
            []
        );
    });
});

describe('the base path', () => {
    let stack;
    let browser;
    let proxy;
    before(async () => {
        [stack, browser] = await Promise.all([startStack({ webConf: { base: '/ostrel/' } }), launchBrowser()]);
    });
    after(async () => {
        proxy?.close();
        await browser?.close();
        await stack?.stop();
    });

    test('a configured base serves the whole application below it', async () => {
        await loadsAndRuns(browser, stack, 'ostrel/?debug=off', { set: 'normal', base: '/ostrel/' });
    });

    test('behind a reverse proxy the x-ostrel-base header sets the page base', async () => {
        // The proxy serves the tree under /proxy/, strips that prefix and
        // names it in the header, as a real one is configured to.
        const target = new URL(stack.webUrl);
        proxy = http.createServer((request, response) => {
            if (!request.url.startsWith('/proxy/')) {
                response.writeHead(404).end();
                return;
            }
            const forward = http.request(
                {
                    host: target.hostname,
                    port: target.port,
                    path: request.url.slice('/proxy'.length),
                    method: request.method,
                    headers: { ...request.headers, 'x-ostrel-base': 'proxy' },
                },
                (answer) => {
                    response.writeHead(answer.statusCode, answer.headers);
                    answer.pipe(response);
                }
            );
            forward.on('error', () => response.writeHead(502).end());
            request.pipe(forward);
        });
        await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
        const proxied = { ...stack, webUrl: `http://127.0.0.1:${proxy.address().port}/proxy/` };
        await loadsAndRuns(browser, proxied, '?debug=off', { set: 'normal', base: '/proxy/' });
    });
});

describe('an incomplete script set', () => {
    let browser;
    const dataRoots = [];
    before(async () => {
        browser = await launchBrowser();
    });
    after(async () => {
        await browser?.close();
        for (const root of dataRoots) rmSync(root, { recursive: true, force: true });
    });

    // A data root (what OSTREL_DATA_DIR names) laid out as an installed one:
    // a copy of the web data and the script sets the build made of it,
    // without `removed`.
    function dataRootWithout(removed) {
        const root = mkdtempSync(path.join(tmpdir(), 'ostrel-data-'));
        dataRoots.push(root);
        const web = path.join(root, 'ui', 'web', 'data');
        cpSync(DATA_DIR, web, { recursive: true, dereference: true });
        cpSync(GENERATED_DATA_DIR, web, { recursive: true, dereference: true });
        for (const file of removed) rmSync(path.join(web, file), { recursive: true });
        mkdirSync(path.join(root, 'ui', 'data'), { recursive: true });
        symlinkSync(path.join(SOURCE_DIR, 'ostrel', 'ui', 'data', 'pixmaps'), path.join(root, 'ui', 'data', 'pixmaps'));
        return root;
    }

    // The first complete set of dev, debug, normal other than the chosen.
    const CASES = [
        { removed: ['js/ostrel-all.js'], query: '?debug=off', set: 'dev' },
        { removed: ['js/ostrel-all.js', 'js/extjs/ext-extensions'], query: '?debug=off', set: 'debug', debug: false },
        { removed: ['js/ostrel-all-debug.js'], query: '?debug=on', set: 'dev', debug: true },
    ];
    for (const { removed, query, set, debug = false } of CASES) {
        test(`without ${removed.join(' and ')}, ${query} falls back to the ${set} set`, async () => {
            const stack = await startStack({ env: { OSTREL_DATA_DIR: dataRootWithout(removed) } });
            try {
                const page = await openPage(browser, stack, query);
                await login(page, stack);
                await page.getByTestId('connection-manager').waitFor();
                const state = await pageState(page);
                sameScripts(state.scripts, set);
                assert.equal(state.debug, debug);
                assert.deepEqual(state.ran, { ui: 'object', ostrel: 'object', gettext: 'function' });
                assert.deepEqual(page.errors, []);
            } finally {
                await stack.stop();
            }
        });
    }
});
