// The page benchmark's sorts: a click on each column's header in turn, with
// DevTools (Playwright's page) or through the bare connection of the run
// without it, and the printout of the page's JS samples.
import {writeFileSync} from 'node:fs';
import {setTimeout as sleep} from 'node:timers/promises';

import {readTrace} from './web_cdp.mjs';

export const fmtMs = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : '-');

export function printProfile(profile, title) {
    const byId = new Map(profile.nodes.map((node) => [node.id, node]));
    const self = new Map();
    for (let i = 0; i < profile.samples.length; i++) {
        const node = byId.get(profile.samples[i]);
        const frame = node.callFrame;
        const where = frame.url ? `${frame.url.split('/').pop()}:${frame.lineNumber + 1}` : '';
        const name = `${frame.functionName || '(anonymous)'} ${where}`.trim();
        self.set(name, (self.get(name) || 0) + (profile.timeDeltas[i] || 0));
    }
    console.log(`${title}, JS self time by function (sampled):`);
    for (const [name, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) {
        console.log(`  ${fmtMs(us / 1000).padStart(10)}  ${name}`);
    }
}

// Sorts by each column in turn, each once the last one has been painted;
// --sort-rounds goes over the columns that many times, --sort-trace keeps a
// chromium trace of the sorts.
export async function measureSorts({browser, page, cdp, signals, options, categories, progress}) {
    const columns = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="torrent-grid"] .ui-grid-hcell')].map((cell) => cell.dataset.col));
    progress(`sorting by each of ${columns.length} columns, ${options.sortRounds} time(s)`);
    if (options.sortTrace) await browser.startTracing(page, {categories});
    if (options.profileSorts) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', {interval: 200});
        await cdp.send('Profiler.start');
    }
    let done = 0;
    for (let round = 0; round < options.sortRounds; round++) {
        for (const column of columns) {
            await page.evaluate((col) => {
                document.querySelector(`[data-testid="torrent-grid"] .ui-grid-hcell[data-col="${col}"]`).click();
            }, column);
            done++;
            await signals.until(() => signals.sorted >= done);
            // Between two sorts: the updater's next turn goes out before the next click.
            await sleep(options.sortPause);
        }
    }
    if (options.sortTrace) writeFileSync(options.sortTrace, await browser.stopTracing());
    if (options.profileSorts) printProfile((await cdp.send('Profiler.stop')).profile, 'sorts');
    return page.evaluate(() => ({sorts: window.__bench.sorts, updateCalls: window.__bench.updateCalls}));
}

// The sorts of measureSorts through the bare connection: Playwright's
// binding went with it, so the page's signal is taken over to settle each
// click's promise. The trace (--sort-trace) is the browser's, as in the
// updates' run without DevTools.
export async function measureSortsBare(bare, options, categories, progress) {
    const columns = await bare.evaluate(
        `[...document.querySelectorAll('[data-testid="torrent-grid"] .ui-grid-hcell')].map((cell) => cell.dataset.col)`);
    progress(`sorting by each of ${columns.length} columns, ${options.sortRounds} time(s), without DevTools`);
    if (options.sortTrace) {
        await bare.send('Tracing.start',
            {traceConfig: {includedCategories: categories}, transferMode: 'ReturnAsStream', streamFormat: 'json'});
    }
    for (let round = 0; round < options.sortRounds; round++) {
        for (const column of columns) {
            await bare.evaluate(`new Promise((resolve) => {
                window.__benchSignal = (what) => { if (what === 'sorted') resolve(); };
                document.querySelector('[data-testid="torrent-grid"] .ui-grid-hcell[data-col="${column}"]').click();
            })`);
            await sleep(options.sortPause);
        }
    }
    if (options.sortTrace) writeFileSync(options.sortTrace, await readTrace(bare));
    return bare.evaluate('({sorts: window.__bench.sorts, updateCalls: window.__bench.updateCalls})');
}

export function percentile(values, p) {
    if (!values.length) return NaN;
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// The sorts' figures: `bound` prints the times of all of them against the
// target; then each column's times, the first sorts apart from the later
// ones, where the first sorts' time goes, and the calls of each later sort
// over `target` ms.
export function reportSorts(sorts, bound, target) {
    bound(sorts.map((s) => s.ms));
    const byColumn = new Map();
    for (const s of sorts) byColumn.set(s.column, [...(byColumn.get(s.column) || []), s.ms.toFixed(0)]);
    console.log(`  by column: ${[...byColumn].map(([column, ms]) => `${column} ${ms.join('/')}`).join(', ')} ms`);
    if (sorts.length > byColumn.size) {
        const ms = sorts.map((s) => s.ms);
        const first = ms.slice(0, byColumn.size);
        const again = ms.slice(byColumn.size);
        console.log(`  first sort by each column p50 ${fmtMs(percentile(first, 50))}, ` +
            `max ${fmtMs(Math.max(...first))}; sorts by a column sorted before p50 ` +
            `${fmtMs(percentile(again, 50))}, max ${fmtMs(Math.max(...again))}`);
    }
    reportSortSteps(sorts.slice(0, byColumn.size));
    for (const [i, s] of sorts.entries()) {
        if (i < byColumn.size || !(s.ms > target)) continue;
        console.log(`  sort ${i + 1} (by ${s.column}) ${s.ms.toFixed(0)} ms, its calls sent/answered/parsed/applied: ` +
            (s.steps || []).map(callText).join(', '));
    }
}

const at = (v) => (Number.isFinite(v) ? v.toFixed(0) : '-');

// One call of a sort, ms from the click: what it asked for, when it was sent, answered, parsed and
// applied, its size, and when the browser sent it and got its first byte.
function callText(step) {
    const kind = step.view ? 'view' : step.timed ? 'rows (timed)' : 'rows';
    const kib = Number.isFinite(step.bytes) ? (step.bytes / 1024).toFixed(0) : '-';
    return `${kind} ${at(step.sent)}/${at(step.answered)}/${at(step.parsed)}/${at(step.applied)} (${kib} KiB; ` +
        `request ${at(step.requested)}, first byte ${at(step.firstByte)})`;
}

// Where the first sorts' time goes: the p50 of each step of their calls,
// counted from the click, by the call's place among the sort's calls.
function reportSortSteps(sorts) {
    const calls = Math.max(0, ...sorts.map((s) => (s.steps || []).length));
    // Each first sort whose calls were more than one, call by call: what
    // lies between one call's answer and the next call.
    for (const s of sorts.filter((sort) => (sort.steps || []).length > 1)) {
        console.log(`  first sort by ${s.column} ${s.ms.toFixed(0)} ms, its calls sent/answered/parsed/applied: ` +
            s.steps.map(callText).join(', '));
    }
    for (let i = 0; i < calls; i++) {
        const steps = sorts.map((s) => s.steps?.[i]).filter(Boolean);
        const at = (name) => fmtMs(percentile(steps.map((s) => s[name]).filter(Number.isFinite), 50));
        const kb = percentile(steps.map((s) => s.bytes).filter(Number.isFinite), 50) / 1024;
        console.log(`  first sorts, call ${i + 1} of theirs (${steps.length} sorts, ${steps.filter((s) => s.view).length} ` +
            `for rows in view), p50 from the click: sent ${at('sent')}, answered ${at('answered')}, parsed ` +
            `${at('parsed')} (${Number.isFinite(kb) ? kb.toFixed(0) : '-'} KiB), applied ${at('applyStart')} -> ${at('applied')}`);
    }
}
