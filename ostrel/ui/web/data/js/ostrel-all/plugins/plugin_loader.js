// The browser parts of the web plugins. The server serves the scripts and
// style sheets of the plugins the daemon has enabled; the page follows it
// while open: on connecting it asks web.get_plugins which are enabled, on
// PluginEnabledEvent it loads that plugin's files (web.get_plugin_resources),
// on PluginDisabledEvent, and when the daemon goes, it takes away everything
// the plugin added, its files and its registration, without a reload.
//
// A plugin's script registers itself:
//
//     Ostrel.registerPlugin('My Plugin', {
//         enable(plugin) { plugin.addToolbarButton({id: 'mine', text: 'Mine', handler: (ids) => ...}); },
//         disable(plugin) {},
//     });
//
// `plugin` is the plugin's handle: what it adds through it goes again when
// the plugin is disabled, whatever its own disable does.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    // Plugin name -> its registered browser part. Scripts of the index page
    // register before the application starts.
    const registered = new Map();
    const key = (name) => String(name).toLowerCase();

    // How often, and how far apart, an enabled event's plugin is looked for
    // on the server: the server enables its web part on the same event, and
    // the page may ask before it has.
    const RESOURCE_TRIES = 5;
    const RESOURCE_RETRY_MS = 300;

    class PluginHandle {
        constructor(name, app) {
            this.name = name;
            this.app = app;
            this.client = app.client;
            this.added = [];
        }

        add(kind, spec) {
            Ostrel.extensions.add(kind, spec);
            this.added.push([kind, spec]);
            return spec;
        }

        // {id, text, tooltip?, icon?, need?: 'selection'|'connected', handler(ids, app)}
        addToolbarButton(spec) {
            return this.add('toolbarButton', spec);
        }

        // {id, header, keys: [status keys], width?, align?, hidden?, value?(row), renderer?(value, row)}
        addTorrentColumn(spec) {
            return this.add('torrentColumn', spec);
        }

        // {id, title, el, refresh(torrentId, panel) -> Promise?, reset?()}
        addDetailsTab(spec) {
            return this.add('detailsTab', spec);
        }

        // {id, text, handler(ids, app), disabled?(ids)}
        addTorrentMenuItem(spec) {
            return this.add('torrentMenuItem', spec);
        }

        // {id, title, create(window) -> {el, apply?() -> Promise?}}: a page
        // made anew each time the preferences window opens.
        addPreferencesPage(spec) {
            return this.add('preferencesPage', spec);
        }

        remove(spec) {
            const at = this.added.findIndex(([, s]) => s === spec);
            if (at < 0) return false;
            const [[kind]] = this.added.splice(at, 1);
            return Ostrel.extensions.remove(kind, spec);
        }

        removeAll() {
            for (const [kind, spec] of this.added.splice(0).reverse()) Ostrel.extensions.remove(kind, spec);
        }
    }

    class PluginLoader {
        constructor(app) {
            this.app = app;
            // key -> {name, resources, handle, generation}
            this.loaded = new Map();
            this.generation = 0;
            app.daemonEvents.on('PluginEnabledEvent', (name) => this.load(String(name), { retry: true }));
            app.daemonEvents.on('PluginDisabledEvent', (name) => this.unload(String(name)));
            app.on('connected', () => this.sync());
            // The server disables every web part when the daemon goes.
            app.on('disconnected', () => this.unloadAll());
            app.on('loggedout', () => this.unloadAll());
        }

        names() {
            return [...this.loaded.values()].filter((p) => p.handle).map((p) => p.name);
        }

        async sync() {
            let plugins;
            try {
                plugins = await this.app.client.call('web.get_plugins');
            } catch (e) {
                console.warn('web.get_plugins failed:', e.message);
                return;
            }
            const enabled = (plugins && plugins.enabled_plugins) || [];
            const wanted = new Set(enabled.map(key));
            for (const [k, plugin] of this.loaded) if (!wanted.has(k)) this.unload(plugin.name);
            await Promise.all(enabled.map((name) => this.load(name)));
        }

        async load(name, { retry = false } = {}) {
            const k = key(name);
            if (this.loaded.has(k)) return;
            const entry = { name, resources: null, handle: null, generation: ++this.generation };
            this.loaded.set(k, entry);
            const current = () => this.loaded.get(k) === entry;
            const resources = await this.resourcesOf(name, retry, current);
            if (!current()) return;
            if (!resources) {
                // No browser part: nothing to load, nothing to take away.
                this.loaded.delete(k);
                return;
            }
            entry.resources = resources;
            const debug = usesDebugFiles();
            const sheets = (debug ? resources.debug_stylesheets : resources.stylesheets) || [];
            const scripts = (debug ? resources.debug_scripts : resources.scripts) || [];
            try {
                await Promise.all(sheets.map(loadStylesheet));
                // In their order: a plugin's later scripts may build on its first.
                for (const url of scripts) {
                    await loadScript(url);
                    if (!current()) return;
                }
            } catch (e) {
                console.error(`The browser files of plugin ${name} could not be loaded:`, e.message);
            }
            if (current()) this.enable(entry);
        }

        // The plugin's files, or null when it has no browser part. After an
        // enabled event the server may not have enabled its part yet: asked
        // again while its list of enabled plugins does not name it.
        async resourcesOf(name, retry, current) {
            for (let tries = 1; ; tries++) {
                let resources = null;
                try {
                    resources = await this.app.client.call('web.get_plugin_resources', name);
                } catch (e) {
                    console.warn('web.get_plugin_resources failed:', name, e.message);
                    return null;
                }
                if (resources || !retry || tries >= RESOURCE_TRIES || !current()) return resources;
                let plugins = null;
                try {
                    plugins = await this.app.client.call('web.get_plugins');
                } catch (e) {
                    return null;
                }
                if (((plugins && plugins.enabled_plugins) || []).some((n) => key(n) === key(name))) return null;
                await new Promise((resolve) => setTimeout(resolve, RESOURCE_RETRY_MS));
                if (!current()) return null;
            }
        }

        enable(entry) {
            const part = registered.get(key(entry.name));
            if (!part) {
                console.warn(`Plugin ${entry.name} registered no browser part`);
                return;
            }
            const handle = new PluginHandle(entry.name, this.app);
            entry.handle = handle;
            try {
                if (typeof part.enable === 'function') part.enable(handle);
            } catch (e) {
                console.error(`Plugin ${entry.name} failed to enable:`, e);
                handle.removeAll();
                entry.handle = null;
            }
        }

        unload(name) {
            const k = key(name);
            const entry = this.loaded.get(k);
            if (!entry) return;
            this.loaded.delete(k);
            const part = registered.get(k);
            if (entry.handle) {
                try {
                    if (part && typeof part.disable === 'function') part.disable(entry.handle);
                } catch (e) {
                    console.error(`Plugin ${entry.name} failed to disable:`, e);
                }
                entry.handle.removeAll();
            }
            // Its scripts run again when it is enabled again, and register anew.
            registered.delete(k);
            const resources = entry.resources || {};
            const urls = new Set([
                ...(resources.scripts || []),
                ...(resources.debug_scripts || []),
                ...(resources.stylesheets || []),
                ...(resources.debug_stylesheets || []),
            ]);
            for (const node of document.querySelectorAll('script[src], link[rel="stylesheet"]')) {
                const url = node.getAttribute(node.tagName === 'SCRIPT' ? 'src' : 'href');
                if (urls.has(url)) node.remove();
            }
        }

        unloadAll() {
            for (const entry of [...this.loaded.values()]) this.unload(entry.name);
        }
    }

    // Whether the page runs the debug or development scripts, whose plugin
    // files are the debug lists.
    function usesDebugFiles() {
        if (window.ostrel && window.ostrel.debug) return true;
        return [...document.querySelectorAll('script[src]')].some((s) => {
            const src = s.getAttribute('src');
            return src.startsWith('js/ostrel-all/') || src === 'js/ostrel-all-debug.js';
        });
    }

    const present = (selector, attribute, url) =>
        [...document.querySelectorAll(selector)].find((node) => node.getAttribute(attribute) === url);

    // A script the index page already loaded is not loaded twice.
    function loadScript(url) {
        if (present('script[src]', 'src', url)) return Promise.resolve();
        return new Promise((resolve, reject) => {
            const script = document.createElement('script');
            script.async = false;
            script.addEventListener('load', () => resolve(), { once: true });
            script.addEventListener('error', () => reject(new Error(`cannot load ${url}`)), { once: true });
            script.setAttribute('src', url);
            document.head.appendChild(script);
        });
    }

    // Before the theme's sheet, so that a theme still has the last word.
    function loadStylesheet(url) {
        if (present('link[rel="stylesheet"]', 'href', url)) return Promise.resolve();
        return new Promise((resolve) => {
            const link = document.createElement('link');
            link.rel = 'stylesheet';
            link.type = 'text/css';
            link.addEventListener('load', () => resolve(), { once: true });
            link.addEventListener('error', () => resolve(), { once: true });
            link.setAttribute('href', url);
            const theme = document.querySelector('link[rel="stylesheet"][href^="themes/"]');
            if (theme) theme.before(link);
            else document.head.appendChild(link);
        });
    }

    // A plugin's browser part: {enable(plugin), disable(plugin)}, under the
    // plugin's name as the daemon names it (case does not count).
    Ostrel.registerPlugin = (name, part) => {
        registered.set(key(name), part);
    };

    Ostrel.PluginLoader = PluginLoader;
    Ostrel.PluginHandle = PluginHandle;
})();
