// The periodic main-page refresh through web.update_ui. Never more than one
// call in flight: a refresh asked for meanwhile runs right after it.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const INTERVAL_MS = 2000;
    const MAX_BACKOFF_MS = 30000;

    class Updater {
        constructor(app, {interval = INTERVAL_MS} = {}) {
            this.app = app;
            this.interval = interval;
            this.running = false;
            this.inFlight = false;
            this.again = false;
            this.timer = null;
            this.failures = 0;
            this.offVisibility = null;
            // Bumped by start and stop: an answer to a call made before
            // belongs to an earlier connection and is dropped.
            this.generation = 0;
        }

        start() {
            if (this.running) return;
            this.running = true;
            this.generation++;
            this.failures = 0;
            // A hidden tab skips its turns; coming back shows fresh values at once.
            this.offVisibility = Ui.on(document, 'visibilitychange', () => {
                if (!document.hidden) this.refresh();
            });
            this.refresh();
        }

        stop() {
            this.running = false;
            this.generation++;
            this.again = false;
            clearTimeout(this.timer);
            this.timer = null;
            if (this.offVisibility) this.offVisibility();
            this.offVisibility = null;
        }

        refresh() {
            if (!this.running) return;
            if (this.inFlight) {
                this.again = true;
                return;
            }
            clearTimeout(this.timer);
            this.timer = null;
            this.tick();
        }

        schedule(ms) {
            clearTimeout(this.timer);
            this.timer = setTimeout(() => {
                this.timer = null;
                this.tick();
            }, ms);
        }

        async tick() {
            if (!this.running || this.inFlight) return;
            if (document.hidden) {
                this.schedule(this.interval);
                return;
            }
            this.inFlight = true;
            this.again = false;
            const generation = this.generation;
            let result;
            let ok = false;
            try {
                result = await this.app.client.call('web.update_ui', this.app.neededKeys(), this.app.filter());
                ok = true;
            } catch (e) {
                // Not authenticated is handled by the app (it shows the login).
                if (!(e instanceof Ostrel.RpcError) || e.code !== Ostrel.RpcError.NOT_AUTHENTICATED) {
                    console.warn('web.update_ui failed:', e && e.message);
                }
            } finally {
                this.inFlight = false;
            }
            if (generation !== this.generation) {
                if (this.running) this.refresh();
                return;
            }
            // A fault in drawing the answer is not the server's: the loop
            // keeps its pace.
            if (ok && this.running) {
                try {
                    this.app.applyUpdate(result);
                } catch (e) {
                    console.error('applying web.update_ui failed:', e);
                }
            }
            if (!this.running) return;
            const failed = this.failures;
            this.failures = ok ? 0 : this.failures + 1;
            // The app tells the user about a silent server from the second
            // failure in a row on, so a notice of its return pairs with it.
            if (ok && failed >= 2) this.app.emit?.('serverback');
            else if (!ok) this.app.emit?.('servererror', this.failures);
            if (this.again) this.refresh();
            else this.schedule(ok ? this.interval : Math.min(MAX_BACKOFF_MS, this.interval * 2 ** this.failures));
        }
    }

    Ostrel.Updater = Updater;
})();
