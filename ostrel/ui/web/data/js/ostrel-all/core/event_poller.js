// The long poll of web.get_events: one call at a time, each answered as soon
// as the server has queued events (or empty after about five seconds).
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const MAX_BACKOFF_MS = 30000;
    // The daemon sends the events of one change to many torrents (a pause of
    // a selection, a queue move) one by one as the engine reports them, over
    // a second or so. A rest after each answer lets the rest of such a burst
    // queue up on the server and come in the next answer, instead of one
    // answer, one parse and one new request each. The rest ends when the next
    // periodic turn goes out, and the poll's request goes with it: that turn
    // brings the rows in view anew, so a burst's later events are never drawn
    // later than its values, and one timer starts both calls. The bound only
    // serves while no turns go out (a hidden page, a silent server). Page
    // global, so a test can change it.
    if (Ostrel.EVENT_GATHER_MS === undefined) Ostrel.EVENT_GATHER_MS = 3000;

    class EventPoller {
        constructor(app) {
            this.app = app;
            this.generation = 0;
            this.controller = null;
            this.running = false;
        }

        start() {
            if (this.running) return;
            this.running = true;
            this.loop(++this.generation);
        }

        stop() {
            this.running = false;
            this.generation++;
            if (this.controller) this.controller.abort();
            this.controller = null;
        }

        async loop(generation) {
            let failures = 0;
            const current = () => this.running && generation === this.generation;
            while (current()) {
                const controller = new AbortController();
                this.controller = controller;
                let events;
                try {
                    events = await this.app.client.request('web.get_events', [], { signal: controller.signal });
                    failures = 0;
                } catch (e) {
                    if (!current() || e.aborted) return;
                    if (e.code === Ostrel.RpcError.NOT_AUTHENTICATED) {
                        this.stop();
                        return;
                    }
                    failures++;
                    await new Promise((resolve) => setTimeout(resolve, Math.min(MAX_BACKOFF_MS, 500 * 2 ** failures)));
                    continue;
                }
                if (!current()) return;
                if (!events || !events.length) continue;
                for (const event of events) {
                    const [name, args] = event;
                    try {
                        this.app.daemonEvents.emit(name, ...(args || []));
                    } catch (err) {
                        // One faulty listener must not end the poll for everyone.
                        console.error('daemon event handler failed:', name, err);
                    }
                }
                await this.rest();
            }
        }

        rest() {
            return new Promise((resolve) => {
                let off = null;
                const timer = setTimeout(() => {
                    if (off) off();
                    resolve();
                }, Ostrel.EVENT_GATHER_MS);
                const updater = this.app.updater;
                if (updater && typeof updater.onNextTurn === 'function') {
                    off = updater.onNextTurn(() => {
                        clearTimeout(timer);
                        resolve();
                    });
                }
            });
        }
    }

    Ostrel.EventPoller = EventPoller;
})();
