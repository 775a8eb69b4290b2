/*
 * Ostrel web interface: the core of the widget layer (DOM builder, events,
 * formatting, local storage). Everything is published on the global `Ui`.
 */
(() => {
    'use strict';

    const Ui = (window.Ui = window.Ui || {});
    // Spelled in pieces so no line of the source holds two slashes in a row.
    const SVG_NS = ['http:', '', 'www.w3.org', '2000', 'svg'].join('/');

    // Keys of Ui.el's props that are not plain element properties.
    const SPECIAL_PROPS = {
        class(node, value) {
            const names = Array.isArray(value) ? value : String(value).split(' ');
            for (const name of names) {
                if (name) node.classList.add(name);
            }
        },
        style(node, value) {
            for (const [key, v] of Object.entries(value)) {
                if (v === null || v === undefined) continue;
                if (key.startsWith('--')) node.style.setProperty(key, v);
                else node.style[key] = v;
            }
        },
        dataset(node, value) {
            for (const [key, v] of Object.entries(value)) {
                if (v !== null && v !== undefined) node.dataset[key] = v;
            }
        },
        on(node, value) {
            for (const [type, fn] of Object.entries(value)) {
                if (fn) node.addEventListener(type, fn);
            }
        },
        attrs(node, value) {
            for (const [key, v] of Object.entries(value)) {
                if (v === null || v === undefined || v === false) continue;
                node.setAttribute(key, v === true ? '' : String(v));
            }
        },
        text(node, value) {
            node.textContent = value === null || value === undefined ? '' : String(value);
        },
    };

    function appendChildren(node, children) {
        for (const child of children) {
            if (child === null || child === undefined || child === false) continue;
            if (Array.isArray(child)) appendChildren(node, child);
            else if (child instanceof Node) node.appendChild(child);
            else if (child.el instanceof Node) node.appendChild(child.el);
            else node.appendChild(document.createTextNode(String(child)));
        }
    }

    // Properties that would parse markup are refused outright: text that
    // reaches Ui.el may come from a daemon or a peer.
    const MARKUP_PROPS = new Set(['innerHTML', 'outerHTML', 'srcdoc']);

    function applyProps(node, props) {
        if (!props) return;
        for (const [key, value] of Object.entries(props)) {
            if (MARKUP_PROPS.has(key)) throw new TypeError(`Ui.el does not set ${key}`);
            if (value === undefined) continue;
            const special = SPECIAL_PROPS[key];
            if (special) {
                if (value !== null) special(node, value);
            } else {
                node[key] = value;
            }
        }
    }

    // A second argument that is a Node, string, number or array is a child,
    // not props: Ui.el('b', 'bold') reads naturally.
    function isProps(value) {
        return (
            value !== null &&
            typeof value === 'object' &&
            !Array.isArray(value) &&
            !(value instanceof Node) &&
            !(value.el instanceof Node)
        );
    }

    // 'tag#id.class1.class2'; every part is optional except the tag name.
    function splitTag(tag) {
        const parts = String(tag).split('.');
        const [name, id] = parts[0].split('#');
        return { name: name || 'div', id: id || '', classes: parts.slice(1).filter(Boolean) };
    }

    Ui.el = (tag, props, ...children) => {
        const { name, id, classes } = splitTag(tag);
        const node = document.createElement(name);
        if (id) node.id = id;
        if (classes.length) node.className = classes.join(' ');
        if (isProps(props)) applyProps(node, props);
        else children.unshift(props);
        appendChildren(node, children);
        return node;
    };

    // SVG elements need their namespace; attributes only (no properties).
    Ui.svg = (tag, attrs, ...children) => {
        const { name, classes } = splitTag(tag);
        const node = document.createElementNS(SVG_NS, name);
        if (classes.length) node.setAttribute('class', classes.join(' '));
        if (isProps(attrs)) {
            for (const [key, v] of Object.entries(attrs)) {
                if (v !== null && v !== undefined) node.setAttribute(key, String(v));
            }
        } else {
            children.unshift(attrs);
        }
        appendChildren(node, children);
        return node;
    };

    Ui.text = (node, value) => {
        const text = value === null || value === undefined ? '' : String(value);
        if (node.textContent !== text) node.textContent = text;
        return node;
    };

    Ui.clear = (node) => {
        while (node.lastChild) node.removeChild(node.lastChild);
        return node;
    };

    Ui.on = (target, type, handler, options) => {
        target.addEventListener(type, handler, options);
        return () => target.removeEventListener(type, handler, options);
    };

    Ui.toEl = (item) => {
        if (item === null || item === undefined || item === false) return null;
        if (item instanceof Node) return item;
        if (item.el instanceof Node) return item.el;
        return document.createTextNode(String(item));
    };

    class Emitter {
        constructor() {
            this.listeners_ = new Map();
        }
        on(type, fn) {
            if (!this.listeners_.has(type)) this.listeners_.set(type, []);
            this.listeners_.get(type).push(fn);
            return () => this.off(type, fn);
        }
        off(type, fn) {
            const list = this.listeners_.get(type);
            if (!list) return;
            const at = list.indexOf(fn);
            if (at >= 0) list.splice(at, 1);
        }
        once(type, fn) {
            const off = this.on(type, (...args) => {
                off();
                fn(...args);
            });
            return off;
        }
        // A listener that throws must not keep the others from running.
        emit(type, ...args) {
            const list = this.listeners_.get(type);
            if (!list || !list.length) return;
            for (const fn of list.slice()) {
                try {
                    fn(...args);
                } catch (err) {
                    setTimeout(() => {
                        throw err;
                    });
                }
            }
        }
        removeAllListeners() {
            this.listeners_.clear();
        }
    }
    Ui.Emitter = Emitter;

    const SIZE_UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];
    // Duration steps: each shows its own unit and the next smaller one.
    const TIME_STEPS = [
        [365 * 86400, 'y', 7 * 86400, 'w'],
        [7 * 86400, 'w', 86400, 'd'],
        [86400, 'd', 3600, 'h'],
        [3600, 'h', 60, 'm'],
        [60, 'm', 1, 's'],
    ];

    function sizeParts(bytes) {
        let value = Number(bytes) || 0;
        let unit = 0;
        while (Math.abs(value) >= 1024 && unit < SIZE_UNITS.length - 1) {
            value /= 1024;
            unit++;
        }
        return { value, unit };
    }

    Ui.fmt = {
        size(bytes, opts) {
            if (opts?.blankZero && !bytes) return '';
            const { value, unit } = sizeParts(bytes);
            return unit === 0 ? `${Math.round(value)} ${SIZE_UNITS[0]}` : `${value.toFixed(1)} ${SIZE_UNITS[unit]}`;
        },
        speed(bytesPerSec, opts) {
            if (opts?.blankZero && !bytesPerSec) return '';
            return `${Ui.fmt.size(bytesPerSec)}/s`;
        },
        time(seconds) {
            const total = Math.floor(Number(seconds) || 0);
            if (total <= 0) return '';
            if (total < 60) return `${total}s`;
            for (const [big, bigUnit, small, smallUnit] of TIME_STEPS) {
                if (total >= big) {
                    const major = Math.floor(total / big);
                    const minor = Math.floor((total % big) / small);
                    return minor ? `${major}${bigUnit} ${minor}${smallUnit}` : `${major}${bigUnit}`;
                }
            }
            return `${total}s`;
        },
        date(epochSeconds) {
            const value = Number(epochSeconds);
            if (!value || value < 0) return '';
            return new Date(value * 1000).toLocaleString();
        },
        percent(p) {
            const value = Number(p) || 0;
            return `${value.toFixed(1)}%`;
        },
        ratio(r) {
            const value = Number(r);
            if (value < 0) return '∞';
            return (value || 0).toFixed(3);
        },
        number(n) {
            return (Number(n) || 0).toLocaleString();
        },
    };

    const STORE_PREFIX = 'ostrel.';
    // Storage may be disabled, full or hold junk from older versions: the
    // caller always gets its fallback instead of an exception.
    Ui.store = {
        get(key, fallback) {
            try {
                const raw = window.localStorage.getItem(STORE_PREFIX + key);
                return raw === null ? fallback : JSON.parse(raw);
            } catch (err) {
                return fallback;
            }
        },
        set(key, value) {
            try {
                if (value === undefined) window.localStorage.removeItem(STORE_PREFIX + key);
                else window.localStorage.setItem(STORE_PREFIX + key, JSON.stringify(value));
            } catch (err) {
                /* quota or privacy mode: the setting lives for this page only */
            }
        },
        remove(key) {
            Ui.store.set(key, undefined);
        },
    };

    Ui.debounce = (fn, ms) => {
        let timer = null;
        const debounced = function (...args) {
            clearTimeout(timer);
            timer = setTimeout(() => {
                timer = null;
                fn.apply(this, args);
            }, ms);
        };
        debounced.cancel = () => clearTimeout(timer);
        return debounced;
    };

    const pendingFrames = new Set();
    Ui.nextFrame = (fn) => {
        if (pendingFrames.has(fn)) return;
        pendingFrames.add(fn);
        requestAnimationFrame(() => {
            pendingFrames.delete(fn);
            fn();
        });
    };

    let uidCounter = 0;
    Ui.uid = (prefix) => `${prefix || 'ui'}-${++uidCounter}`;

    Ui.clamp = (value, min, max) => Math.min(max, Math.max(min, value));

    // Option objects: a key the caller left undefined keeps its default.
    Ui.defaults = (defaults, opts) => {
        const out = Object.assign({}, defaults);
        for (const [key, value] of Object.entries(opts || {})) if (value !== undefined) out[key] = value;
        return out;
    };

    // Elements that take keyboard focus, in document order.
    const FOCUSABLE = [
        'a[href]',
        'button:not([disabled])',
        'input:not([disabled]):not([type="hidden"])',
        'select:not([disabled])',
        'textarea:not([disabled])',
        '[tabindex]:not([tabindex="-1"])',
    ].join(',');
    Ui.focusables = (root) =>
        Array.from(root.querySelectorAll(FOCUSABLE)).filter(
            (node) => !node.closest('[hidden]') && node.getClientRects().length > 0
        );

    // Modifier used for "add to selection": Cmd on macOS, Ctrl elsewhere.
    Ui.isCtrl = (event) => event.ctrlKey || event.metaKey;

    // Adds the methods of the class `part` to the class `target`, so a long
    // widget can be written in parts, one concern to a file. A name both
    // already have is a mistake: the part would silently replace a method.
    Ui.mixin = (target, part) => {
        for (const name of Object.getOwnPropertyNames(part.prototype)) {
            if (name === 'constructor') continue;
            if (Object.prototype.hasOwnProperty.call(target.prototype, name))
                throw new Error(`${part.name}.${name} is already a method of ${target.name}`);
            Object.defineProperty(target.prototype, name, Object.getOwnPropertyDescriptor(part.prototype, name));
        }
        return target;
    };

    // The widget layer's own texts, in the page's language once the
    // translation script has loaded.
    Ui.tr = (text) => (typeof window._ === 'function' ? window._(text) : text);
})();
