// The browser page at 10,000 torrents: a real ostreld and ostrel-web
// (browser_stack of the browser tests), Debian chromium headless through
// playwright-core, the torrents of the scale benchmark's set added by RPC.
// Measures, and prints next to each figure its target:
//   1. the first full render after login: from the click on the login button
//      (page loaded, web server already connected to the daemon) until the
//      frame in which the grid shows rows, the sidebar and the count show
//      every torrent, and the rows in view show their values;
//   2. the main-thread work of each periodic update (web.update_ui), over a
//      run of updates while 50 torrents are paused or resumed by RPC between
//      updates: from a chromium trace, the renderer main thread's tasks from
//      the one that applies an answer until the next such task; also without
//      the tasks that only take in an answer's body; with where the time
//      goes (JSON parse, grid, sidebar, status bar, 'update' listeners,
//      style, layout, paint, layerize, GC). The collector's heap-wide passes
//      that run as tasks of their own (V8's memory reducer once the page is
//      idle after loading, the browser's memory-pressure signals) are no
//      update's work: they are counted apart, and every task of each interval
//      is shown as well, with each such collection and its reason;
//   3. the JS heap after a forced GC at update 10 and at the last update; then
//   4. each web.update_ui answer's time, sorts, the servers' memory and idle CPU.
//
// Run by hand (scripts/bench-web makes the torrent set and builds first):
//
//     node bench/web_page.mjs --torrents DIR [--updates 100] [--batch 50] [--page '?dev=on']
//                             [--trace FILE] [--trace-js] [--profile-first-render] [--without-devtools]
//                             [--sort-rounds N] [--sort-trace FILE] [--profile-sorts]
//
// Playwright keeps DevTools' Network domain enabled on every page it drives,
// and with it the renderer reports each request, answer and body to DevTools
// on the main thread. --without-devtools logs in through Playwright on a
// chromium of its own, then lets go of the page (every DevTools session of
// Playwright ends) and records the updates with a bare connection that only
// traces: the figures of a page nobody inspects. The batches then follow the
// clock (one per update interval) instead of the page's signals, and the heap
// is not measured (its forced GC needs a session of its own on the page). The
// first render is measured as in the default run, with Playwright attached.
// The sorts are clicked through the bare connection too: with DevTools
// tracking the network, the body of every answer of every row (0.5-0.9 MB)
// costs the page's main thread some tens of milliseconds more per sort.
// --sort-rounds N sorts by every column N times over (a column sorted
// before may need less than the first sort by it); --sort-trace FILE keeps a
// chromium trace of the sorts, each click marked 'bench-sort-N' (N from 1);
// --profile-sorts prints
// the page's JS functions that took the most time during the sorts (the
// sampling slows them: no measure); --sort-pause MS waits that long after
// each sort before the next click (500 by default: the web server asks the
// daemon for its filter tree 0.5 s after each answer, which the daemon
// counts before it answers anything else, so a longer pause keeps that
// count out of the next sort).
// --trace-js adds the page's JS samples to the trace (--trace FILE keeps it
// for DevTools or a script of one's own); the sampling costs time, so the
// figures of such a run are no measure.
// --profile-first-render samples the page's JS during the first render and
// prints the functions that took the most time; the sampling slows that
// render, so its figure is then no measure.
//
// OSTREL_BUILD_DIR names the build folder holding tests/browser/browser_stack.
import {readdirSync, readFileSync, writeFileSync} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {setTimeout as sleep} from 'node:timers/promises';

import {
    connectDaemon,
    launchBrowser,
    login,
    openPage,
    rpc,
    startStack,
    waitFor,
} from '../tests/browser/support/harness.mjs';
import {BareCdp, launchOwnChromium, playwright, readTrace} from './web_cdp.mjs';
import {fmtMs, measureSorts, measureSortsBare, percentile, printProfile, reportSorts} from './web_sorts.mjs';
import {coreShares, serverProcesses, settledResidentMiB, unrendered} from './web_server_figures.mjs';

const TARGET_FIRST_RENDER_MS = 1500;
const TARGET_UPDATE_MS = 30;
const TARGET_HEAP_DRIFT = 0.05;
const TARGET_SORT_MS = 100;
// transmission-daemon's share with its own web page open on the same torrents.
const TARGET_IDLE_DAEMON_PERCENT = 3.4;
// CPU shares are taken over this long, with and without a page.
const IDLE_MS = 30_000;
// Files per core.add_torrent_files call.
const ADD_BATCH = 500;
// The updates before the measured run: the first fills the grid, the next
// ones let the engine settle its code for the steady state.
const WARM_UPDATES = 3;
const HEAP_FIRST_AT = 10;
// A window of main-thread work ends with the task that applies the next
// update, which comes two seconds later; this bound only ends a window whose
// next update is late (a failed call, a stalled server) so that its wait is
// not counted as the page's work. Below two seconds it would leave out the
// work late in each interval (a long-poll answer, a collection).
const WINDOW_MAX_MS = 2500;
// An update_ui answer this large holds every torrent of the 10,000.
const WHOLE_SET_BYTES = 100_000;
// The app's update interval: without the page's signals the batches follow it.
const UPDATE_INTERVAL_MS = 2000;
const VIEWPORT = {width: 1400, height: 900};
// cppgc: the DOM heap's marking and sweeping, which follow a heap-wide collection in tasks of their own.
const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing', 'cppgc'];

function parseArgs(argv) {
    const options = {torrents: null, updates: 100, batch: 50, page: '?dev=on', trace: null, traceJs: false, profile: false,
        withoutDevtools: false, sortRounds: 1, sortTrace: null, profileSorts: false, sortPause: 500};
    for (let i = 0; i < argv.length; i++) {
        const arg = argv[i];
        const value = () => {
            if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
            return argv[++i];
        };
        if (arg === '--torrents') options.torrents = value();
        else if (arg === '--updates') options.updates = Number(value());
        else if (arg === '--batch') options.batch = Number(value());
        else if (arg === '--page') options.page = value();
        else if (arg === '--trace') options.trace = value();
        else if (arg === '--trace-js') options.traceJs = true;
        else if (arg === '--profile-first-render') options.profile = true;
        else if (arg === '--without-devtools') options.withoutDevtools = true;
        else if (arg === '--sort-rounds') options.sortRounds = Number(value());
        else if (arg === '--sort-trace') options.sortTrace = value();
        else if (arg === '--profile-sorts') options.profileSorts = true;
        else if (arg === '--sort-pause') options.sortPause = Number(value());
        else throw new Error(`unknown argument ${arg}`);
    }
    if (!options.torrents) throw new Error('--torrents DIR is needed (scripts/bench-web makes the set)');
    if (!(options.updates >= HEAP_FIRST_AT)) throw new Error(`--updates must be at least ${HEAP_FIRST_AT}`);
    if (!(Number.isInteger(options.sortRounds) && options.sortRounds >= 1)) throw new Error('--sort-rounds must be a whole number from 1');
    if (!(Number.isInteger(options.sortPause) && options.sortPause >= 0)) throw new Error('--sort-pause must be a whole number of milliseconds');
    return options;
}

function progress(text) {
    process.stderr.write(`bench_web: ${text}\n`);
}

async function addAll(stack, folder) {
    const files = readdirSync(folder)
        .filter((name) => name.endsWith('.torrent'))
        .sort();
    const started = Date.now();
    // A batch at a time, each in the session before the next: all at once
    // overflow the engine's alert queue, which may lose the state_update a
    // status list waits for (every later list then waits for ever).
    for (let first = 0; first < files.length; first += ADD_BATCH) {
        const batch = files
            .slice(first, first + ADD_BATCH)
            .map((name) => [name, readFileSync(path.join(folder, name)).toString('base64'), {}]);
        const errors = await rpc(stack, 'core.add_torrent_files', batch);
        if (errors && errors.length) throw new Error(`add_torrent_files: ${errors.slice(0, 3).join('; ')}`);
        const count = Math.min(files.length, first + ADD_BATCH);
        const listed = async () => (await rpc(stack, 'core.get_session_state')).length >= count;
        await waitFor(listed, {timeout: 300_000, interval: 500, message: `the daemon to hold ${count} torrents`});
    }
    const ids = Object.keys(await rpc(stack, 'core.get_torrents_status', {}, ['name'])).sort();
    progress(`added ${ids.length} torrents in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    return ids;
}

// Runs in the page before its scripts. Times the app's update handling
// from outside: the app's files stay as they are.
function instrumentPage(expected) {
    const bench = {clickAt: null, renderedAt: null, filledAt: null, parses: [], updates: [], longTasks: []};
    window.__bench = bench;
    // The binding goes with the DevTools session that made it (--without-devtools).
    const signal = (what) => {
        try {
            window.__benchSignal(what);
        } catch {
            // Nobody listens any more.
        }
    };

    // Until the first full render every call is followed through: sent,
    // answered (headers), body read, parsed.
    bench.calls = [];
    const byResponse = new WeakMap();
    // A sort's calls: when each was sent, answered, parsed and applied.
    const sortSteps = new WeakMap();
    const fetch = window.fetch;
    // The browser's timing of every call is kept (250 entries by default).
    performance.setResourceTimingBufferSize(100000);
    // Every web.update_ui call of the run: how long the web server took to
    // answer it (until the answer's headers, which follow the whole body),
    // by what it asked for: the rows in view (an id filter) or every row.
    bench.updateCalls = [];
    window.fetch = async function (input, init) {
        let call = null;
        let update = null;
        const body = typeof init?.body === 'string' ? init.body : null;
        if (body !== null && (bench.filledAt === null || body.includes('"web.update_ui"'))) {
            try {
                const request = JSON.parse(body);
                const sent = performance.now();
                if (bench.filledAt === null) {
                    call = {method: request.method, sent};
                    bench.calls.push(call);
                }
                if (request.method === 'web.update_ui') {
                    const view = Array.isArray(request.params?.[1]?.id);
                    update = {view, sent};
                    bench.updateCalls.push(update);
                    // The updater has one call out at a time: a call out at
                    // the click is applied before the first one sent after it.
                    if (bench.sort && sent > bench.sort.at) {
                        bench.sort.sent++;
                        // A refresh of every row asks for the values the server holds
                        // (cached) or, timed while the order drifts, for current ones.
                        const timed = !view && !body.includes('"cached"');
                        update.step = {view, timed, sent: sent - bench.sort.at};
                        bench.sort.steps.push(update.step);
                        update.sortAt = bench.sort.at;
                    }
                }
            } catch {
                // Not one of the client's calls.
            }
        }
        const response = await fetch.call(this, input, init);
        const answered = performance.now();
        if (call) {
            call.answered = answered;
            byResponse.set(response, call);
        }
        if (update) {
            update.ms = answered - update.sent;
            updateOf.set(response, update);
        }
        if (update?.step) {
            update.step.answered = answered - update.sortAt;
            sortSteps.set(response, update);
        }
        return response;
    };

    // Each update call by its answer, for the browser's timing of it.
    const updateOf = new WeakMap();

    // The answer's parse, as the client's response.json() would do it.
    const json = Response.prototype.json;
    Response.prototype.json = async function () {
        if (!this.url.endsWith('/json')) return json.call(this);
        const text = await this.text();
        const start = performance.now();
        const value = JSON.parse(text);
        const call = byResponse.get(this);
        if (call) Object.assign(call, {read: start, parsed: performance.now(), bytes: text.length});
        bench.parses.push({at: start, ms: performance.now() - start, bytes: text.length});
        // When the browser sent the request of an update and got its
        // answer's first byte (the entry is there once the body has been
        // read): the rest of the call's time is the browser's own, before
        // the request went out and after the answer came.
        const update = updateOf.get(this);
        const entry = update && performance.getEntriesByType('resource')
            .find((e) => e.name.endsWith('/json') && Math.abs(e.startTime - update.sent) < 1);
        if (entry?.requestStart) {
            update.queued = entry.requestStart - update.sent;
            update.served = entry.responseStart - entry.requestStart;
        }
        const sorting = sortSteps.get(this);
        if (sorting) {
            Object.assign(sorting.step, {parsed: performance.now() - sorting.sortAt, bytes: text.length});
            // When the browser sent the request and got the answer's first
            // byte, which the page sees only once its main thread is free
            // (the entry is there once the body has been read).
            const timing = performance.getEntriesByType('resource')
                .find((entry) => entry.name.endsWith('/json') && Math.abs(entry.startTime - sorting.sent) < 1);
            if (timing?.requestStart) {
                sorting.step.requested = timing.requestStart - sorting.sortAt;
                sorting.step.firstByte = timing.responseStart - sorting.sortAt;
            }
        }
        if (bench.parses.length > 50) bench.parses.shift();
        return value;
    };

    try {
        new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) bench.longTasks.push({at: entry.startTime, ms: entry.duration});
        }).observe({type: 'longtask', buffered: true});
    } catch {
        // No long-task entries in this browser: the trace still has every task.
    }

    const rendered = () => {
        const sidebarCounts = [...document.querySelectorAll('[data-testid="sidebar"] .ui-tree-count')];
        const count = document.querySelector('.ostrel-torrent-count');
        return (
            document.querySelector('[data-testid="torrent-grid"] [data-testid="grid-row"]') !== null &&
            sidebarCounts.some((el) => el.textContent.trim() === String(expected)) &&
            (count === null || count.textContent.includes(String(expected)))
        );
    };
    // Rows in view whose Size cell is still blank: a session updated by view
    // draws the rows from a lean answer first and their values after.
    const blankRowsInView = () => {
        const grid = document.querySelector('[data-testid="torrent-grid"]');
        if (!grid) return true;
        const box = grid.getBoundingClientRect();
        return [...grid.querySelectorAll('[data-testid="grid-row"]')].some((row) => {
            const r = row.getBoundingClientRect();
            if (r.bottom <= box.top || r.top >= box.bottom) return false;
            const size = row.querySelector('.ostrel-col-size');
            return size !== null && size.textContent.trim() === '';
        });
    };
    const watchFrames = () => {
        if (bench.renderedAt === null && rendered()) bench.renderedAt = performance.now();
        if (bench.renderedAt !== null && !blankRowsInView()) {
            bench.filledAt = performance.now();
            signal('rendered');
            return;
        }
        requestAnimationFrame(watchFrames);
    };
    // A sort: from the click on a column's header until the frame in which
    // every web.update_ui call the page sent after the click (the new order's
    // values, the rows it brought into view) has been applied, none is on
    // its way or due, and the rows in view show their values.
    bench.sort = null;
    bench.sorts = [];
    const watchSort = () => {
        const sort = bench.sort;
        if (!sort) return;
        const updater = window.Ostrel?.app?.updater;
        const settled = updater && !updater.inFlight && !updater.again;
        if (sort.applied > 0 && sort.applied === sort.sent && settled && !blankRowsInView()) {
            bench.sorts.push({column: sort.column, ms: performance.now() - sort.at, steps: sort.steps});
            bench.sort = null;
            signal('sorted');
            return;
        }
        requestAnimationFrame(watchSort);
    };
    document.addEventListener(
        'click',
        (event) => {
            const header = event.target.closest?.('[data-testid="torrent-grid"] .ui-grid-hcell');
            if (!header) return;
            bench.sort = {column: header.dataset.col, at: performance.now(), sent: 0, applied: 0, steps: []};
            performance.mark(`bench-sort-${bench.sorts.length + 1}`);
            requestAnimationFrame(watchSort);
        },
        true,
    );
    document.addEventListener(
        'click',
        (event) => {
            if (bench.clickAt !== null || !event.target.closest?.('[data-testid="login-submit"]')) return;
            bench.clickAt = performance.now();
            requestAnimationFrame(watchFrames);
        },
        true,
    );

    // Listeners of DOMContentLoaded run in order: this one runs before the
    // app's start-up, once every script has defined its classes.
    document.addEventListener('DOMContentLoaded', () => {
        const App = window.Ostrel && window.Ostrel.App;
        if (!App) return;
        const apply = App.prototype.applyUpdate;
        // Every argument goes through: the second tells a narrowed answer from a whole one.
        App.prototype.applyUpdate = function (result, ...rest) {
            const parts = {};
            bench.current = parts;
            if (!this.__benchPieces) {
                this.__benchPieces = true;
                // The pieces share the method name 'update': each instance is timed under its own name.
                // The grid takes a narrowed answer through 'patch', timed with its updates.
                const methods = {grid: ['update', 'patch'], sidebar: ['update'], statusbar: ['update']};
                for (const [piece, names] of Object.entries(methods)) {
                    const target = this[piece];
                    for (const name of names) {
                        if (!target || typeof target[name] !== 'function') continue;
                        const method = target[name];
                        target[name] = function (...args) {
                            const start = performance.now();
                            try {
                                return method.apply(this, args);
                            } finally {
                                const took = performance.now() - start;
                                if (bench.current) bench.current[piece] = (bench.current[piece] || 0) + took;
                            }
                        };
                    }
                }
            }
            const emit = this.emit;
            this.emit = function (type, ...args) {
                if (type !== 'update') return emit.call(this, type, ...args);
                const start = performance.now();
                try {
                    return emit.call(this, type, ...args);
                } finally {
                    parts.listeners = (parts.listeners || 0) + performance.now() - start;
                }
            };
            const sortStep = bench.sort?.steps.find((step) => step.applied === undefined && step.parsed !== undefined);
            if (bench.sort?.sent > bench.sort?.applied) bench.sort.applied++;
            const parse = bench.parses.length ? bench.parses[bench.parses.length - 1] : null;
            // Named by the update's index: the trace's windows line up with the page's records.
            performance.mark(`bench-apply-${bench.updates.length}`);
            const start = performance.now();
            try {
                return apply.call(this, result, ...rest);
            } finally {
                const end = performance.now();
                if (sortStep) Object.assign(sortStep, {applyStart: start - bench.sort.at, applied: end - bench.sort.at});
                delete this.emit;
                bench.current = null;
                bench.updates.push({
                    at: start,
                    apply: end - start,
                    parse: parse && start - parse.at < 1000 ? parse.ms : null,
                    bytes: parse ? parse.bytes : null,
                    parts,
                });
                signal('applied');
            }
        };
    });
}


// Main-thread work per update from the trace: the renderer main thread that
// carries the page's marks; per update, the task that applies it (the
// answer's parse included) and every task after it until the next update,
// a forced GC or WINDOW_MAX_MS.
function traceWindows(traceBuffer) {
    const trace = JSON.parse(traceBuffer.toString('utf8'));
    const events = Array.isArray(trace) ? trace : trace.traceEvents;
    const marks = events.filter((e) => e.cat && e.cat.includes('blink.user_timing') && e.name.startsWith('bench-'));
    if (!marks.length) throw new Error('the trace holds none of the page marks');
    const pid = marks[0].pid;
    const threads = new Map();
    for (const e of events) {
        if (e.ph === 'M' && e.name === 'thread_name' && e.pid === pid) threads.set(e.tid, e.args.name);
    }
    const mainTid = [...threads].find(([, name]) => name === 'CrRendererMain')?.[0];
    const outermostFirst = (a, b) => a.ts - b.ts || (b.dur || 0) - (a.dur || 0);
    const onMain = events.filter((e) => e.pid === pid && e.tid === mainTid && e.ph === 'X').sort(outermostFirst);
    const tasks = onMain.filter((e) => e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask');
    // Only the outermost task events: some builds record both names, nested.
    tasks.sort(outermostFirst);
    const topTasks = [];
    let end = -Infinity;
    for (const t of tasks) {
        if (t.ts >= end) {
            topTasks.push(t);
            end = t.ts + (t.dur || 0);
        }
    }
    const kinds = {
        style: ['UpdateLayoutTree', 'RecalculateStyles'],
        layout: ['Layout'],
        paint: ['PrePaint', 'Paint', 'Commit', 'UpdateLayer', 'PaintImage', 'CompositeLayers'],
        // The compositor's layer plan, made anew over every painted chunk of the page.
        layerize: ['Layerize'],
        gc: ['MinorGC', 'MajorGC', 'V8.GC_SCAVENGER', 'V8.GC_MARK_COMPACTOR', 'V8.GC_MC_INCREMENTAL'],
    };
    // Tasks that only take in an answer's body: the page's code has no part in them.
    const networkTs = events
        .filter((e) => e.pid === pid && e.tid === mainTid)
        .filter((e) => e.name === 'ResourceReceivedData' || e.name === 'ResourceFinish')
        .map((e) => e.ts);
    const kindOf = new Map();
    for (const [kind, names] of Object.entries(kinds)) for (const name of names) kindOf.set(name, kind);
    const applies = marks.filter((m) => m.name.startsWith('bench-apply-')).sort((a, b) => a.ts - b.ts);
    const applyMarks = applies.map((m) => m.ts);
    const stopMarks = marks.filter((m) => m.name === 'bench-gc' || m.name === 'bench-stop').map((m) => m.ts);
    // The collector's heap-wide passes (incremental marking, the
    // mark-compact, and the sweeping of the DOM heap after it) that run as
    // tasks of their own when V8 judges the page idle (the memory reducer
    // after the page loaded) or when the browser signals memory pressure: no
    // update asks for them, so they are told apart from each update's own
    // work. Collections inside the page's own tasks (a scavenge while an
    // answer is applied) stay that task's time.
    const collectorNames = new Set(['MajorGC', 'V8.GC_MARK_COMPACTOR', 'V8.GC_MC_INCREMENTAL', 'V8.GC_MC_INCREMENTAL_START',
        'CppGC.IncrementalMark', 'CppGC.IncrementalSweep']);
    const pageWork = new Set(['FunctionCall', 'TimerFire', 'EventDispatch', 'UpdateLayoutTree', 'Layout', 'Paint',
        'Layerize', 'ResourceReceiveResponse', 'ResourceReceivedData', 'ResourceFinish', 'ResourceSendRequest']);
    const mainEvents = events.filter((e) => e.pid === pid && e.tid === mainTid).sort((a, b) => a.ts - b.ts);
    const collectorTask = new Set();
    {
        let at = 0;
        for (const t of topTasks) {
            const stop = t.ts + (t.dur || 0);
            while (at < mainEvents.length && mainEvents[at].ts < t.ts) at++;
            let collector = false;
            let page = false;
            for (let k = at; k < mainEvents.length && mainEvents[k].ts <= stop; k++) {
                const e = mainEvents[k];
                if (collectorNames.has(e.name)) collector = true;
                else if (pageWork.has(e.name) || e.name.startsWith('bench-')) page = true;
            }
            if (collector && !page) collectorTask.add(t);
        }
    }
    const windows = new Map();
    for (const [i, open] of applyMarks.entries()) {
        const stop = stopMarks.find((ts) => ts > open) ?? Infinity;
        // The next update's window begins with the task that applies it (its parse runs before the mark).
        const next = applyMarks[i + 1] ?? Infinity;
        const nextTask = topTasks.find((t) => t.ts <= next && next <= t.ts + (t.dur || 0));
        const close = Math.min(nextTask ? nextTask.ts : next, stop, open + WINDOW_MAX_MS * 1000);
        const within = (e) => e.ts + (e.dur || 0) > open && e.ts < close;
        // The task that holds the mark counts whole: the answer's parse runs in it, before the mark.
        let total = 0;
        let cpu = 0;
        let receive = 0;
        let collector = 0;
        for (const t of topTasks) {
            if (!within(t)) continue;
            total += t.dur || 0;
            if (collectorTask.has(t)) collector += t.dur || 0;
            cpu += t.tdur ?? t.dur ?? 0;
            const holds = (ts) => ts >= t.ts && ts <= t.ts + (t.dur || 0);
            if (networkTs.some(holds) && !applyMarks.some(holds)) receive += t.dur || 0;
        }
        const byKind = {style: 0, layout: 0, paint: 0, layerize: 0, gc: 0};
        // Outermost events only: paints and collections nest inside their own kind.
        const ends = {style: -Infinity, layout: -Infinity, paint: -Infinity, layerize: -Infinity, gc: -Infinity};
        for (const e of onMain) {
            if (!within(e) || !kindOf.has(e.name)) continue;
            const kind = kindOf.get(e.name);
            if (e.ts < ends[kind]) continue;
            byKind[kind] += e.dur || 0;
            ends[kind] = e.ts + (e.dur || 0);
        }
        windows.set(Number(applies[i].name.slice('bench-apply-'.length)), {
            at: open,
            total: total / 1000,
            collector: collector / 1000,
            own: (total - collector) / 1000,
            cpu: cpu / 1000,
            receive: receive / 1000,
            style: byKind.style / 1000,
            layout: byKind.layout / 1000,
            paint: byKind.paint / 1000,
            layerize: byKind.layerize / 1000,
            gc: byKind.gc / 1000,
        });
    }
    // Every heap-wide collection of the run on the page's main thread: its pause and V8's reason for it.
    // The benchmark's own forced collections (from a 'bench-gc' mark to the next update) are left out.
    const first = applyMarks[0];
    const last = stopMarks.length ? Math.max(...stopMarks) : Infinity;
    const forced = marks
        .filter((m) => m.name === 'bench-gc')
        .map((m) => [m.ts, applyMarks.find((ts) => ts > m.ts) ?? Infinity]);
    const passes = onMain
        .filter((e) => e.name === 'MajorGC' && e.ts >= first && e.ts <= last)
        .filter((e) => !forced.some(([from, to]) => e.ts >= from && e.ts <= to))
        .map((e) => ({ms: (e.dur || 0) / 1000, reason: e.args?.type || 'unknown'}));
    return {windows, passes};
}

// Self time per function of a CPU profile, the largest first.
async function heapUsed(cdp, page) {
    await page.evaluate(() => performance.mark('bench-gc'));
    await cdp.send('HeapProfiler.collectGarbage');
    const {metrics} = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'JSHeapUsedSize').value;
}

async function main() {
    const options = parseArgs(process.argv.slice(2));
    const load = os.loadavg();
    progress(`load average ${loadText(load)}`);
    const stack = await startStack();
    let browser;
    let chrome;
    let bare;
    try {
        await connectDaemon(stack);
        const ids = await addAll(stack, options.torrents);
        const expected = ids.length;
        const pids = serverProcesses(stack.pid);
        const memory = await settledResidentMiB(pids);
        progress(`resident before any page: ostrel-web ${memory.web.toFixed(0)} MiB, ostreld ${memory.daemon.toFixed(0)} MiB`);
        progress(`core shares without a page over ${IDLE_MS / 1000} s`);
        const pageless = await coreShares(pids, IDLE_MS);
        if (options.withoutDevtools) {
            chrome = await launchOwnChromium(VIEWPORT, progress);
            browser = await playwright.chromium.connectOverCDP(chrome.wsUrl);
        } else {
            browser = await launchBrowser();
        }
        const signals = new Signals();
        // Only the default context outlives Playwright's connection.
        const host = options.withoutDevtools ? {newContext: async () => browser.contexts()[0]} : browser;
        const page = await openBenchPage(host, stack, options.page, expected, signals);

        const cdp = await page.context().newCDPSession(page);
        if (options.profile) {
            await cdp.send('Profiler.enable');
            await cdp.send('Profiler.setSamplingInterval', {interval: 200});
            await cdp.send('Profiler.start');
        }
        progress('logging in');
        await login(page, stack);
        await signals.until(() => signals.rendered, 120_000).catch(unrendered(page));
        if (options.profile) printProfile((await cdp.send('Profiler.stop')).profile, 'first render');
        const [shown, firstRender] = await page.evaluate(() => {
            const {clickAt, renderedAt, filledAt} = window.__bench;
            return [renderedAt - clickAt, filledAt - clickAt];
        });
        progress(`first full render ${fmtMs(firstRender)} (rows and counts shown at ${fmtMs(shown)})`);
        const firstUpdate = await page.evaluate(() => {
            const {updates, clickAt, renderedAt} = window.__bench;
            return {...updates[0], at: updates[0].at - clickAt, shownAt: renderedAt - clickAt};
        });
        const firstCalls = await page.evaluate(() => {
            const {calls, clickAt} = window.__bench;
            const since = (c) => ({
                ...c,
                sent: c.sent - clickAt,
                answered: c.answered - clickAt,
                read: c.read - clickAt,
                parsed: c.parsed - clickAt,
            });
            return calls.filter((c) => c.sent >= clickAt).map(since);
        });

        await signals.until(() => signals.applied >= WARM_UPDATES);

        const categories = [...TRACE_CATEGORIES];
        if (options.traceJs) categories.push('disabled-by-default-v8.cpu_profiler');
        const context = {browser, chrome, page, cdp, signals, stack, ids, options, categories};
        const pageUrl = page.url();
        const measured = options.withoutDevtools
            ? await measureWithoutDevtools(context)
            : await measureAttached(context);
        const {traceBuffer, bench, base, heap} = measured;
        bare = measured.bare;
        if (options.trace) writeFileSync(options.trace, traceBuffer);
        progress(`core shares with one idle page over ${IDLE_MS / 1000} s`);
        const idle = await coreShares(pids, IDLE_MS);
        // Without DevTools the clicks go through the bare connection, which
        // tracks no requests.
        const {sorts, updateCalls} = options.withoutDevtools
            ? await measureSortsBare(bare, options, categories, progress)
            : await measureSorts({browser, page, cdp, signals, options, categories, progress});
        const updates = bench.updates.slice(base, base + options.updates);
        const {windows: byIndex, passes} = traceWindows(traceBuffer);
        const windows = updates.map((u, i) => byIndex.get(base + i)).filter(Boolean);
        const shownPage = {url: () => pageUrl, errors: page.errors};
        report({load, expected, shown, firstRender, firstUpdate, firstCalls, updates, windows, passes, bench, heap,
            page: shownPage, withoutDevtools: options.withoutDevtools});
        reportServers({filledAt: bench.filledAt, updateCalls, sorts, memory, pageless, idle});
    } finally {
        bare?.close();
        await browser?.close();
        await chrome?.stop();
        await stack.stop();
    }
}

// Half the turns pause a batch, the other half resume it; returns the ids now paused.
async function turn(stack, ids, batch, k, paused) {
    if (paused) {
        await rpc(stack, 'core.resume_torrent', paused);
        return null;
    }
    const first = (k * batch) % ids.length;
    const next = ids.slice(first, first + batch);
    await rpc(stack, 'core.pause_torrent', next);
    return next;
}

// Playwright stays attached; each batch follows the update before it.
async function measureAttached({browser, page, cdp, signals, stack, ids, options, categories}) {
    await cdp.send('Performance.enable');
    await browser.startTracing(page, {categories});
    const base = await page.evaluate(() => window.__bench.updates.length);
    const heap = {};
    let paused = null;
    progress(`measuring ${options.updates} updates, ${options.batch} torrents paused or resumed between them`);
    for (let k = 1; k <= options.updates; k++) {
        await signals.until(() => signals.applied >= base + k);
        if (k === HEAP_FIRST_AT || k === options.updates) heap[k] = await heapUsed(cdp, page);
        if (k === options.updates) break;
        paused = await turn(stack, ids, options.batch, k, paused);
    }
    await page.evaluate(() => performance.mark('bench-stop'));
    const traceBuffer = await browser.stopTracing();
    if (paused) await rpc(stack, 'core.resume_torrent', paused);
    const bench = await page.evaluate(() => window.__bench);
    return {traceBuffer, bench, base, heap};
}

// Playwright lets go of the page; a bare connection traces the browser and
// reads the page's records once, after the run.
async function measureWithoutDevtools({browser, chrome, cdp, stack, ids, options, categories}) {
    const {targetInfo} = await cdp.send('Target.getTargetInfo');
    // Connected over CDP, this only disconnects: chromium and its default context stay.
    await browser.close();
    const bare = await BareCdp.connect(chrome.wsUrl);
    try {
        const {sessionId} = await bare.send('Target.attachToTarget', {targetId: targetInfo.targetId, flatten: true});
        const evaluate = async (expression) => {
            const answer = await bare.send('Runtime.evaluate', {expression, returnByValue: true, awaitPromise: true},
                sessionId);
            if (answer.exceptionDetails) throw new Error(`page: ${answer.exceptionDetails.text}`);
            return answer.result.value;
        };
        bare.evaluate = evaluate;
        const traceStream = {traceConfig: {includedCategories: categories}, transferMode: 'ReturnAsStream'};
        await bare.send('Tracing.start', {...traceStream, streamFormat: 'json'});
        const base = await evaluate('window.__bench.updates.length');
        let paused = null;
        progress(`measuring ${options.updates} update intervals without DevTools on the page, ` +
            `${options.batch} torrents paused or resumed every ${UPDATE_INTERVAL_MS} ms`);
        for (let k = 1; k < options.updates; k++) {
            await sleep(UPDATE_INTERVAL_MS);
            paused = await turn(stack, ids, options.batch, k, paused);
        }
        await sleep(UPDATE_INTERVAL_MS);
        await evaluate("performance.mark('bench-stop')");
        const traceBuffer = await readTrace(bare);
        if (paused) await rpc(stack, 'core.resume_torrent', paused);
        const bench = await evaluate('window.__bench');
        return {traceBuffer, bench, base, heap: {}, bare};
    } catch (e) {
        bare.close();
        throw e;
    }
}

// What the page reports through its binding: the first full render, each
// applied update. Waiting on these instead of polling the page keeps the
// measured main thread free of the benchmark's own work.
class Signals {
    constructor() {
        this.rendered = false;
        this.applied = 0;
        this.sorted = 0;
        this.waiters = new Set();
    }

    signal(what) {
        if (what === 'rendered') this.rendered = true;
        else if (what === 'applied') this.applied++;
        else if (what === 'sorted') this.sorted++;
        for (const waiter of this.waiters) waiter();
    }

    until(condition, timeout = 60_000) {
        if (condition()) return Promise.resolve();
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.waiters.delete(check);
                reject(new Error(`the page did not report in ${timeout} ms (${condition})`));
            }, timeout);
            const check = () => {
                if (!condition()) return;
                clearTimeout(timer);
                this.waiters.delete(check);
                resolve();
            };
            this.waiters.add(check);
        });
    }
}

async function openBenchPage(browser, stack, relative, expected, signals) {
    const originalNewContext = browser.newContext.bind(browser);
    // openPage's context gets the instrumentation before its first page loads.
    browser.newContext = async (contextOptions) => {
        const context = await originalNewContext(contextOptions);
        await context.exposeFunction('__benchSignal', (what) => signals.signal(what));
        await context.addInitScript(instrumentPage, expected);
        return context;
    };
    try {
        return await openPage(browser, stack, relative);
    } finally {
        browser.newContext = originalNewContext;
    }
}

const loadText = (load) => `${load.map((l) => l.toFixed(2)).join(' ')} on ${os.cpus().length} cores`;

function line(title, value, target, ok) {
    const verdict = ok === undefined ? '' : ok ? ' (met)' : ' (missed)';
    console.log(`${title.padEnd(58)} ${value.padEnd(24)} ${target}${verdict}`);
}

// p50, p95 and max of `values` against an upper bound.
function boundLines(title, values, bound) {
    const figures = [
        ['p50', percentile(values, 50)],
        ['p95', percentile(values, 95)],
        ['max', Math.max(...values)],
    ];
    for (const [i, [name, value]] of figures.entries()) {
        line(`${i === 0 ? title : ''}`.padEnd(52) + name, fmtMs(value), `<= ${bound} ms`, value <= bound);
    }
}

// p50, p95 and max of `values`, shown without a target.
function shownLines(title, values) {
    const figures = [percentile(values, 50), percentile(values, 95), Math.max(...values)];
    const text = ['p50', 'p95', 'max'].map((name, i) => `${name} ${fmtMs(figures[i])}`).join(', ');
    line(title, text, '(shown)');
}

function reportFirstRender(shown, firstRender, firstUpdate, firstCalls) {
    line('first full render after login', fmtMs(firstRender), `<= ${TARGET_FIRST_RENDER_MS} ms`,
        firstRender <= TARGET_FIRST_RENDER_MS);
    line('  of which: rows and counts shown (values in view may follow)', fmtMs(shown), '');
    if (!firstUpdate) return;
    const parts = Object.entries(firstUpdate.parts)
        .map(([k, v]) => `${k} ${v.toFixed(1)}`)
        .join(', ');
    const mb = (firstUpdate.bytes / 1e6).toFixed(2);
    console.log(`  its first update_ui answer: ${mb} MB, parsed in ${fmtMs(firstUpdate.parse)}, ` +
        `applied in ${fmtMs(firstUpdate.apply)} (${parts} ms)`);
    const ui = firstCalls.find((c) => c.method === 'web.update_ui');
    if (ui) {
        const steps = [
            ['until update_ui is sent', ui.sent],
            ['server answers it', ui.answered - ui.sent],
            ['body read', ui.read - ui.answered],
            ['parse', ui.parsed - ui.read],
            ['to applyUpdate', firstUpdate.at - ui.parsed],
            ['applyUpdate', firstUpdate.apply],
            ['to the frame that shows it', firstUpdate.shownAt - firstUpdate.at - firstUpdate.apply],
        ];
        console.log(`  where it goes: ${steps.map(([title, ms]) => `${title} ${ms.toFixed(0)}`).join(', ')} ms`);
    }
    console.log('  calls after the click, ms from the click: sent / answered / body read / parsed');
    const at = (v) => (Number.isFinite(v) ? v.toFixed(0).padStart(6) : '     -');
    for (const c of firstCalls) {
        const size = c.bytes > 100000 ? `  (${(c.bytes / 1e6).toFixed(2)} MB)` : '';
        const times = [c.sent, c.answered, c.read, c.parsed].map(at).join(' ');
        console.log(`    ${String(c.method).padEnd(34)} ${times}${size}`);
    }
}

function reportUpdates(updates, windows, passes, bench, withoutDevtools) {
    const own = windows.map((w) => w.own);
    boundLines(`main-thread work per update (${own.length} updates)`, own, TARGET_UPDATE_MS);
    shownLines('  every task of the interval, heap-wide collections too', windows.map((w) => w.total));
    boundLines('  without the tasks taking in answer bodies', windows.map((w) => w.own - w.receive), TARGET_UPDATE_MS);
    // Answers of the whole set (every torrent, even with few keys) against those of some rows.
    const whole = updates.map((u) => (u.bytes || 0) >= WHOLE_SET_BYTES);
    for (const [title, pick] of [['whole-set answers', true], ['smaller answers', false]]) {
        const picked = windows.filter((w, i) => whole[i] === pick).map((w) => w.own);
        if (!picked.length) continue;
        const [p50, max] = [percentile(picked, 50), Math.max(...picked)];
        console.log(`  of which ${picked.length} ${title}: p50 ${fmtMs(p50)}, max ${fmtMs(max)}`);
    }
    const per = (part) => updates.map((u) => u.parts[part] || 0);
    const rows = [
        // Wall time counts the waits of a busy machine's scheduler too; thread time does not.
        ['thread time of all the tasks (no waits for a core)', windows.map((w) => w.cpu)],
        [`tasks taking in answer bodies${withoutDevtools ? '' : ' (DevTools attached)'}`, windows.map((w) => w.receive)],
        ['JSON parse of the answer', updates.map((u) => u.parse ?? 0)],
        ['applyUpdate, whole', updates.map((u) => u.apply)],
        ['  grid update or patch (diff + updateRows)', per('grid')],
        ['  sidebar update', per('sidebar')],
        ['  status bar update', per('statusbar')],
        ["  'update' listeners (details panel, ...)", per('listeners')],
        ['style recalculation', windows.map((w) => w.style)],
        ['layout', windows.map((w) => w.layout)],
        ['paint and commit', windows.map((w) => w.paint)],
        ['layerize', windows.map((w) => w.layerize)],
        ['garbage collection', windows.map((w) => w.gc)],
        ["  of which heap-wide passes, tasks of their own", windows.map((w) => w.collector)],
    ];
    console.log(`  ${'where the time goes, per update'.padEnd(50)} ${'p50'.padEnd(10)} ${'p95'.padEnd(10)} max`);
    for (const [title, values] of rows) {
        if (!values.length) continue;
        const [p50, p95, max] = [percentile(values, 50), percentile(values, 95), Math.max(...values)];
        console.log(`  ${title.padEnd(50)} ${fmtMs(p50).padEnd(10)} ${fmtMs(p95).padEnd(10)} ${fmtMs(max)}`);
    }
    const bytes = updates.map((u) => u.bytes || 0);
    console.log(`  update_ui answer size p50 ${(percentile(bytes, 50) / 1e6).toFixed(2)} MB`);
    const firstAt = updates.length ? updates[0].at : 0;
    const longTasks = bench.longTasks.filter((t) => t.at >= firstAt).map((t) => t.ms);
    const longest = longTasks.length ? `, longest ${fmtMs(Math.max(...longTasks))}` : '';
    console.log(`  long tasks (>= 50 ms) during the run: ${longTasks.length}${longest}`);
    const reasons = new Map();
    for (const p of passes) reasons.set(p.reason, (reasons.get(p.reason) || 0) + 1);
    const why = [...reasons].map(([reason, n]) => `${n} x ${reason}`).join(', ');
    const longestPass = passes.length ? `, longest pause ${fmtMs(Math.max(...passes.map((p) => p.ms)))}` : '';
    console.log(`  heap-wide collections during the run: ${passes.length}${passes.length ? ` (${why})` : ''}${longestPass}`);
}

function reportHeap(heap) {
    const at = Object.keys(heap)
        .map(Number)
        .sort((a, b) => a - b);
    if (at.length !== 2) return;
    const [a, b] = at;
    const drift = heap[b] / heap[a] - 1;
    const mib = (v) => (v / 1048576).toFixed(1);
    line(`JS heap after GC, update ${a} -> update ${b}`, `${mib(heap[a])} -> ${mib(heap[b])} MiB`,
        `flat (within 5%): ${(drift * 100).toFixed(1)}%`, Math.abs(drift) <= TARGET_HEAP_DRIFT);
}

function reportServers({filledAt, updateCalls, sorts, memory, pageless, idle}) {
    const calls = updateCalls.filter((c) => c.sent > (filledAt ?? 0) && Number.isFinite(c.ms));
    const inView = calls.filter((c) => c.view).map((c) => c.ms);
    const whole = calls.filter((c) => !c.view).map((c) => c.ms);
    if (inView.length) boundLines(`web.update_ui answer, rows in view (${inView.length} calls)`, inView, TARGET_UPDATE_MS);
    const timed = calls.filter((c) => c.view && Number.isFinite(c.served));
    if (timed.length) {
        shownLines('  in the browser before the request went out', timed.map((c) => c.queued));
        shownLines('  request to the answer\'s first byte (server)', timed.map((c) => c.served));
        shownLines('  first byte until the page had the answer', timed.map((c) => c.ms - c.queued - c.served));
    }
    if (whole.length) shownLines(`web.update_ui answer, every row (${whole.length} calls)`, whole);
    const sortLines = (values) =>
        boundLines(`sort by a column, click to paint (${sorts.length} sorts)`, values, TARGET_SORT_MS);
    if (sorts.length) reportSorts(sorts, sortLines, TARGET_SORT_MS);
    line('resident memory before any page: ostrel-web', `${memory.web.toFixed(0)} MiB`,
        `<= ostreld's ${memory.daemon.toFixed(0)} MiB`, memory.web <= memory.daemon);
    const pct = (v) => `${v.toFixed(1)} %`;
    line('share of a core, no page: ostreld / ostrel-web', `${pct(pageless.daemon)} / ${pct(pageless.web)}`, '(shown)');
    line('share of a core, one idle page: ostreld', pct(idle.daemon), `<= ${TARGET_IDLE_DAEMON_PERCENT} %`,
        idle.daemon <= TARGET_IDLE_DAEMON_PERCENT);
    line('  ostrel-web', pct(idle.web), '(shown)');
}

function report({load, expected, shown, firstRender, firstUpdate, firstCalls, updates, windows, passes, bench, heap,
    page, withoutDevtools}) {
    console.log(`\nostrel-web page, ${expected} torrents, Debian chromium headless (${page.url()})`);
    if (withoutDevtools) console.log('updates measured with no DevTools session on the page (--without-devtools)');
    console.log(`machine load average at start: ${loadText(load)}`);
    line('work', 'measured', 'target');
    reportFirstRender(shown, firstRender, firstUpdate, firstCalls);
    reportUpdates(updates, windows, passes, bench, withoutDevtools);
    reportHeap(heap);
    if (page.errors.length) console.log(`page errors: ${page.errors.slice(0, 5).join('\n  ')}`);
}

main().catch((error) => {
    console.error(`bench_web: ${error.stack || error.message}`);
    process.exit(1);
});
