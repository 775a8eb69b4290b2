// The JSON endpoint client: one POST per call, answers unwrapped into
// results or Ostrel.RpcError.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    class RpcError extends Error {
        // code 0 means the call never got a JSON answer (network, HTTP status,
        // undecodable body, aborted); 1-5 are the endpoint's own codes.
        constructor(code, message, aborted = false) {
            super(message);
            this.name = 'RpcError';
            this.code = code;
            this.aborted = aborted;
        }
    }
    RpcError.TRANSPORT = 0;
    RpcError.NOT_AUTHENTICATED = 1;
    RpcError.UNKNOWN_METHOD = 2;
    RpcError.CALL_FAILED = 3;
    RpcError.RESULT_FAILED = 4;
    RpcError.BAD_REQUEST = 5;

    // The server prefixes daemon and method errors with the error class
    // name ("WrappedException: ..."); users want the text after it.
    RpcError.prototype.userMessage = function () {
        const m = String(this.message || '');
        const at = m.indexOf(': ');
        return at > 0 && /^[A-Za-z_.]+$/.test(m.slice(0, at)) ? m.slice(at + 2) : m;
    };

    class Client extends Ui.Emitter {
        constructor(url = 'json') {
            super();
            this.url = url;
            this.nextId = 1;
        }

        call(method, ...params) {
            return this.request(method, params);
        }

        // `signal` lets a caller (the long poll) drop a call it no longer wants.
        async request(method, params = [], { signal } = {}) {
            const id = this.nextId++;
            let response;
            try {
                // A relative URL resolves against the page's <base>, which
                // carries the server's (or the proxy's) base path.
                response = await fetch(this.url, {
                    method: 'POST',
                    headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify({ method, params, id }),
                    credentials: 'same-origin',
                    signal,
                });
            } catch (e) {
                const aborted = e && e.name === 'AbortError';
                throw new RpcError(RpcError.TRANSPORT, aborted ? 'aborted' : String(e && e.message), aborted);
            }
            if (!response.ok) throw new RpcError(RpcError.TRANSPORT, `HTTP ${response.status}`);
            let body;
            try {
                body = await response.json();
            } catch (e) {
                throw new RpcError(RpcError.TRANSPORT, String(e && e.message));
            }
            if (body && body.error) {
                const error = new RpcError(Number(body.error.code), String(body.error.message));
                if (error.code === RpcError.NOT_AUTHENTICATED) this.emit('unauthenticated', method);
                throw error;
            }
            return body ? body.result : null;
        }
    }

    // What a failed call or upload shows to the user: the text without the
    // error class name in front of it.
    const errorText = (error) => {
        if (error instanceof RpcError) return error.userMessage();
        const text = String(error?.message ?? error ?? '');
        const at = text.indexOf(': ');
        return at > 0 && text.slice(0, at).endsWith('Error') ? text.slice(at + 2) : text;
    };

    Ostrel.RpcError = RpcError;
    Ostrel.errorText = errorText;
    Ostrel.Client = Client;
})();
