// The harness of the browser tests: real servers (browser_stack), Debian
// chromium through playwright-core, and the steps most tests begin with.
//
// Every process a test starts is stopped by the test's `after` hooks
// (stack.stop(), browser.close()); a test process that ends any other way
// closes browser_stack's input, which stops the servers, and the exit
// handler below kills what is left of every stack's process group.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(HERE, '../../..');
export const BUILD_DIR = process.env.OSTREL_BUILD_DIR || path.join(SOURCE_DIR, 'build');
export const ARTEFACTS_DIR = path.join(BUILD_DIR, 'artefacts', 'web');
const STACK_PROGRAM = process.env.OSTREL_BROWSER_STACK || path.join(BUILD_DIR, 'tests', 'browser', 'browser_stack');
const CHROMIUM = process.env.OSTREL_CHROMIUM || '/usr/bin/chromium';

// Nothing outside 127.0.0.1 is ever contacted: the browser makes no
// requests of its own (updates, sync, QUIC probes, component downloads).
export const CHROMIUM_ARGS = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

// The safety net of every wait; a wait ends as soon as its condition holds.
export const TIMEOUT_MS = 60_000;

const runningStacks = new Set();
process.on('exit', () => {
    for (const child of runningStacks) {
        try {
            process.kill(-child.pid, 'SIGKILL');
        } catch {
            // Already gone.
        }
    }
});

/**
 * Starts ostreld and ostrel-web on free loopback ports with a temporary
 * configuration folder; the daemon's RPC is TLS, the web server plain http.
 *
 * options:
 *   torrents: a count, or [{name, size?} | {name, files: [[path, size], ...]}]: torrents made by
 *             mktorrent and seeded on 127.0.0.1 by libtorrent behind a loopback tracker
 *             (not added to the daemon: see addTorrents)
 *   firstLogin: the web.conf `first_login` flag (default false: the login leads straight on)
 *   webConf: more web.conf keys, e.g. {base: '/ostrel/'}
 *   uploadRate: the seeder's upload limit in bytes per second (0: none)
 *   env: environment of the servers, e.g. {OSTREL_DATA_DIR: copy}
 *   samplePlugin: the sample plugin's package in the config folder's plugins (not enabled)
 *
 * Resolves to {webUrl, password, daemonPort, daemonUser, daemonPassword, hostId, configDir,
 * downloadDir, trackerUrl, torrents: [{name, torrentFile, magnet, infoHash, size, files}],
 * stop(), output()}.
 */
export async function startStack(options = {}) {
    const { env = {}, ...stackOptions } = options;
    const child = spawn(STACK_PROGRAM, [JSON.stringify(stackOptions)], {
        // A group of its own, so that whatever is left can be killed at once.
        detached: true,
        stdio: ['pipe', 'pipe', 'inherit'],
        env: { ...process.env, ...env },
    });
    runningStacks.add(child);
    child.once('exit', () => runningStacks.delete(child));
    const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    const first = await Promise.race([
        lines.next(),
        once(child, 'exit').then(([code]) => ({
            value: JSON.stringify({ error: `browser_stack ended with ${code}` }),
        })),
        once(child, 'error').then(([error]) => ({ value: JSON.stringify({ error: String(error) }) })),
    ]);
    const info = JSON.parse(first.value ?? '{"error": "browser_stack printed nothing"}');
    if (info.error) {
        await stopChild(child);
        throw new Error(`the test servers did not start: ${info.error}`);
    }
    const stack = {
        ...info,
        cookie: null,
        async stop() {
            await stopChild(child);
        },
        // Both servers' and the seeder's output so far, for failure messages.
        async output() {
            if (child.exitCode !== null) return '';
            child.stdin.write('output\n');
            const line = await lines.next();
            return line.done ? '' : JSON.parse(line.value).output;
        },
    };
    return stack;
}

async function stopChild(child) {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = once(child, 'exit');
    child.stdin.end();
    const timer = setTimeout(() => {
        try {
            process.kill(-child.pid, 'SIGKILL');
        } catch {
            // Gone meanwhile.
        }
    }, TIMEOUT_MS);
    await exited;
    clearTimeout(timer);
}

/** Debian chromium, headless, with a fresh profile. */
export async function launchBrowser() {
    return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true, timeout: TIMEOUT_MS });
}

/**
 * A new page (own context: own cookies and storage) that records console
 * errors and uncaught exceptions in `page.errors`, opened at the stack's
 * web page, or at `relativeUrl` below it (e.g. '?debug=on').
 */
export async function openPage(browser, stack, relativeUrl = '', contextOptions = {}) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, ...contextOptions });
    const page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    page.errors = [];
    page.on('console', (message) => {
        if (message.type() === 'error') page.errors.push(`console: ${message.text()} (${message.location().url})`);
    });
    page.on('pageerror', (error) => page.errors.push(`page: ${error.stack || error.message}`));
    // The app never opens the browser's own dialogs: one would come from
    // script that daemon-supplied text smuggled into the page.
    page.dialogs = [];
    page.on('dialog', (dialog) => {
        page.dialogs.push(dialog.message());
        dialog.dismiss();
    });
    await page.goto(new URL(relativeUrl, stack.webUrl).href);
    return page;
}

/** Logs in through the login window with the stack's password (or `password`). */
export async function login(page, stack, password = stack.password) {
    const window = page.getByTestId('login-window');
    await window.waitFor({ state: 'visible' });
    await page.getByTestId('login-password').fill(password);
    await page.getByTestId('login-submit').click();
    await window.waitFor({ state: 'detached' });
}

/**
 * Connects the logged-in page to the stack's daemon through the
 * connection manager, and waits until the app says it is connected.
 */
export async function connect(page, stack) {
    const manager = page.getByTestId('connection-manager');
    await manager.waitFor({ state: 'visible' });
    // The grid may keep hidden rows for reuse; only the shown one is the host's.
    await manager.locator(`[data-testid="grid-row"][data-id="${stack.hostId}"]:visible`).click();
    const button = manager.getByTestId('cm-connect');
    const enabled = (el) => el && !el.disabled && el.getAttribute('aria-disabled') !== 'true';
    await page.waitForFunction(enabled, await button.elementHandle());
    await button.click();
    await page.waitForFunction(() => window.Ostrel?.app?.connected === true);
    await manager.waitFor({ state: 'detached' });
}

/**
 * Calls the JSON endpoint from node with a web session of its own (logged
 * in on first use) and resolves to the result; an error answer rejects with
 * an Error carrying `code`.
 */
export async function rpc(stack, method, ...params) {
    if (!stack.cookie && method !== 'auth.login') {
        const loggedIn = await rpc(stack, 'auth.login', stack.password);
        if (loggedIn !== true) throw new Error('auth.login refused the password');
    }
    const response = await fetch(new URL('json', stack.webUrl), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...(stack.cookie ? { Cookie: stack.cookie } : {}) },
        body: JSON.stringify({ method, params, id: 1 }),
    });
    const setCookie = response.headers.get('set-cookie');
    if (setCookie) stack.cookie = setCookie.split(';')[0];
    if (!response.ok) throw Object.assign(new Error(`${method}: HTTP ${response.status}`), { code: 0 });
    const answer = await response.json();
    if (answer.error) throw Object.assign(new Error(`${method}: ${answer.error.message}`), { code: answer.error.code });
    return answer.result;
}

/** Connects the web server to the stack's daemon from node (no browser needed). */
export async function connectDaemon(stack) {
    if (await rpc(stack, 'web.connected')) return;
    await rpc(stack, 'web.connect', stack.hostId);
    await waitFor(() => rpc(stack, 'web.connected'));
}

/**
 * Adds the stack's torrents (or `torrents`, some of them) to the daemon
 * from their files, connecting first; resolves to their ids once the
 * daemon lists them all.
 */
export async function addTorrents(stack, torrents = stack.torrents, options = {}) {
    await connectDaemon(stack);
    const ids = [];
    for (const torrent of torrents) {
        const dump = readFileSync(torrent.torrentFile).toString('base64');
        ids.push(await rpc(stack, 'core.add_torrent_file', path.basename(torrent.torrentFile), dump, options));
    }
    await waitFor(async () => {
        const status = await rpc(stack, 'core.get_torrents_status', {}, ['name']);
        return ids.every((id) => id in status);
    });
    return ids;
}

/**
 * Polls `condition` (sync or async) until it answers something truthy and
 * resolves to that; rejects after `timeout` ms with `message`. For states
 * only observable by asking again (an RPC, a file).
 */
export async function waitFor(condition, { timeout = TIMEOUT_MS, interval = 100, message = 'condition' } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
        const value = await condition();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}`);
        await new Promise((resolve) => setTimeout(resolve, interval));
    }
}

/** Polls an RPC until `predicate(result)` holds; resolves to that result. */
export async function waitForRpc(stack, method, params, predicate, options = {}) {
    let last;
    return waitFor(
        async () => {
            last = await rpc(stack, method, ...params);
            return predicate(last) ? last : null;
        },
        { message: `${method} to satisfy ${predicate}`, ...options }
    );
}

/** Saves a screenshot as build/artefacts/web/<name>.png (kept, never compared). */
export async function screenshot(page, name) {
    mkdirSync(ARTEFACTS_DIR, { recursive: true });
    const file = path.join(ARTEFACTS_DIR, `${name}.png`);
    await page.screenshot({ path: file });
    return file;
}

/**
 * For an `afterEach((t) => keepEvidence(t, {page, stack}))`: when the test
 * failed, saves a screenshot of `page` as failed-<test name>.png and prints
 * the page's errors and the servers' output, so a failure in CI can be read
 * without running it again.
 */
export async function keepEvidence(t, { page, stack } = {}) {
    if (t.passed) return;
    const name = `failed-${t.name.replace(/[^A-Za-z0-9_-]+/g, '-').slice(0, 80)}`;
    if (page && !page.isClosed()) {
        await screenshot(page, name).catch(() => {});
        if (page.errors?.length) console.error(`page errors of "${t.name}":\n${page.errors.join('\n')}`);
    }
    if (stack) console.error(`server output at the failure of "${t.name}":\n${await stack.output().catch(() => '')}`);
}
