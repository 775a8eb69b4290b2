// What the page benchmark reads of the two servers themselves: their
// resident memory, the share of a core they take while one page sits idle,
// and how long the web server takes to answer each web.update_ui the page
// sends; and what the page shows when it never rendered. The servers are browser_stack's children; /proc tells their ids,
// memory and CPU time.
import {readdirSync, readFileSync} from 'node:fs';
import {setTimeout as sleep} from 'node:timers/promises';

// USER_HZ: /proc reports CPU times in these ticks on every Linux build.
const TICKS_PER_SECOND = 100;

function statFields(pid) {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name may hold blanks and parentheses: the fields follow its last ')'.
    const close = text.lastIndexOf(')');
    return {comm: text.slice(text.indexOf('(') + 1, close), rest: text.slice(close + 2).split(' ')};
}

// {daemon, web}: the process ids of ostreld and ostrel-web started by the stack process.
export function serverProcesses(stackPid) {
    const found = {};
    for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        let fields;
        try {
            fields = statFields(name);
        } catch {
            continue;  // Ended meanwhile.
        }
        // rest[1] is the parent's id.
        if (Number(fields.rest[1]) !== stackPid) continue;
        if (fields.comm === 'ostreld') found.daemon = Number(name);
        else if (fields.comm.startsWith('ostrel-web')) found.web = Number(name);
    }
    if (!found.daemon || !found.web) throw new Error(`the servers of stack ${stackPid} are not both running`);
    return found;
}

export function residentMiB(pid) {
    const line = readFileSync(`/proc/${pid}/status`, 'utf8')
        .split('\n')
        .find((l) => l.startsWith('VmRSS:'));
    return Number(line.split(/\s+/)[1]) / 1024;
}

function cpuSeconds(pid) {
    const {rest} = statFields(pid);
    // utime and stime, fields 14 and 15 of the whole line.
    return (Number(rest[11]) + Number(rest[12])) / TICKS_PER_SECOND;
}

// Each process's share of one core over `ms` of wall time, in percent.
export async function coreShares(pids, ms) {
    const before = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, cpuSeconds(pid)]));
    const started = performance.now();
    await sleep(ms);
    const seconds = (performance.now() - started) / 1000;
    return Object.fromEntries(
        Object.entries(pids).map(([k, pid]) => [k, ((cpuSeconds(pid) - before[k]) / seconds) * 100]),
    );
}

// The resident memory of both once it has stopped growing (the web server
// takes in the adds' events after the daemon has answered them).
export async function settledResidentMiB(pids, {interval = 1000, timeout = 60_000} = {}) {
    const read = () => Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, residentMiB(pid)]));
    let last = read();
    for (const started = Date.now(); Date.now() - started < timeout; ) {
        await sleep(interval);
        const now = read();
        if (Object.keys(now).every((k) => Math.abs(now[k] - last[k]) < 1)) return now;
        last = now;
    }
    return last;
}

// A handler of the first render's timeout that adds what the page shows to
// the error: the parts of that render it lacks, and its first errors.
export function unrendered(page) {
    return async (error) => {
        const state = await page
            .evaluate(() => {
                const text = (el) => (el ? el.textContent.trim() : null);
                return {
                    rows: document.querySelectorAll('[data-testid="torrent-grid"] [data-testid="grid-row"]').length,
                    sidebarCounts: [...document.querySelectorAll('[data-testid="sidebar"] .ui-tree-count')]
                        .slice(0, 4)
                        .map(text),
                    count: text(document.querySelector('.ostrel-torrent-count')),
                    updates: window.__bench?.updates?.length,
                };
            })
            .catch((e) => ({unreadable: e.message}));
        const errors = page.errors?.slice(0, 5).join('; ') || 'none';
        throw new Error(`${error.message}; the page shows ${JSON.stringify(state)}; page errors: ${errors}`);
    };
}
