// The bare DevTools pieces of the page benchmark's run without Playwright:
// a chromium of its own listening for DevTools, a minimal protocol
// connection, and reading a trace from it.
import {spawn} from 'node:child_process';
import {mkdtempSync, rmSync} from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';

import {CHROMIUM_ARGS} from '../tests/browser/support/harness.mjs';

export async function readTrace(bare) {
    const complete = bare.next('Tracing.tracingComplete');
    await bare.send('Tracing.end');
    const {stream} = await complete;
    const chunks = [];
    for (;;) {
        const {data, base64Encoded, eof} = await bare.send('IO.read', {handle: stream, size: 1 << 20});
        chunks.push(Buffer.from(data, base64Encoded ? 'base64' : 'utf8'));
        if (eof) break;
    }
    await bare.send('IO.close', {handle: stream});
    return Buffer.concat(chunks);
}

// Playwright as the harness loads it: the benchmark has no node_modules of its own.
export const requireFromHarness = createRequire(new URL('../tests/browser/support/harness.mjs', import.meta.url));
export const playwright = requireFromHarness('playwright-core');

// A chromium of the benchmark's own, listening for DevTools on a port.
export async function launchOwnChromium(viewport, progress) {
    const dir = mkdtempSync(path.join(os.tmpdir(), 'bench-web-chromium-'));
    const args = [...CHROMIUM_ARGS, '--remote-debugging-port=0', `--user-data-dir=${dir}`,
        `--window-size=${viewport.width},${viewport.height}`, 'about:blank'];
    // A group of its own: its helper processes end with it.
    const proc = spawn(process.env.OSTREL_CHROMIUM || '/usr/bin/chromium', args,
        {stdio: ['ignore', 'ignore', 'pipe'], detached: true});
    const exited = new Promise((resolve) => proc.once('exit', resolve));
    const stop = async () => {
        if (proc.exitCode === null && proc.signalCode === null) process.kill(-proc.pid, 'SIGTERM');
        await exited;
        try {
            // Helpers may still write the profile for a moment.
            rmSync(dir, {recursive: true, force: true, maxRetries: 10, retryDelay: 200});
        } catch (error) {
            progress(`left ${dir}: ${error.message}`);
        }
    };
    try {
        const wsUrl = await new Promise((resolve, reject) => {
            let text = '';
            proc.stderr.on('data', (chunk) => {
                text += chunk;
                const found = text.match(/DevTools listening on (ws:\/\/\S+)/);
                if (found) resolve(found[1]);
            });
            proc.once('exit', (code) => reject(new Error(`chromium ended (${code}): ${text.slice(-400)}`)));
            proc.once('error', reject);
        });
        return {wsUrl, stop};
    } catch (error) {
        await stop();
        throw error;
    }
}

// The few DevTools protocol calls the run without Playwright needs.
export class BareCdp {
    static async connect(url) {
        const Socket = globalThis.WebSocket ?? requireFromHarness('playwright-core/lib/utilsBundle').ws;
        const socket = new Socket(url);
        await new Promise((resolve, reject) => {
            socket.onopen = resolve;
            socket.onerror = () => reject(new Error(`no DevTools connection at ${url}`));
        });
        return new BareCdp(socket);
    }

    constructor(socket) {
        this.socket = socket;
        this.lastId = 0;
        this.pending = new Map();
        this.waiters = new Map();
        socket.onmessage = (event) => {
            const message = JSON.parse(String(event.data));
            const pending = this.pending.get(message.id);
            if (pending) {
                this.pending.delete(message.id);
                if (message.error) pending.reject(new Error(`${pending.method}: ${message.error.message}`));
                else pending.resolve(message.result);
                return;
            }
            const waiter = this.waiters.get(message.method);
            if (waiter) {
                this.waiters.delete(message.method);
                waiter(message.params);
            }
        };
    }

    send(method, params = {}, sessionId = undefined) {
        const id = ++this.lastId;
        this.socket.send(JSON.stringify({id, method, params, sessionId}));
        return new Promise((resolve, reject) => this.pending.set(id, {method, resolve, reject}));
    }

    // The next event of this name.
    next(method) {
        return new Promise((resolve) => this.waiters.set(method, resolve));
    }

    close() {
        this.socket.close();
    }
}
