// The preferences window: a page list on the left, the chosen page on the
// right. Values come from core.get_config and web.get_config; Apply and OK
// send only the settings that differ from what was loaded, Cancel forgets
// every edit.
(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});
    const paths = () => Ostrel.preferencePaths;

    // Settings that the web server reads only when it starts.
    const RESTART_KEYS = ['port', 'https', 'interface', 'base'];

    const PORT_TEST_COLOURS = { ok: 'var(--ui-ok)', warning: 'var(--ui-warning)' };

    class PreferencesWindow {
        static show(app, { page } = {}) {
            const current = PreferencesWindow.current;
            if (current && !current.closed) {
                if (page) current.showPage(page);
                return current;
            }
            PreferencesWindow.current = new PreferencesWindow(app, page);
            return PreferencesWindow.current;
        }

        constructor(app, page) {
            this.app = app;
            this.client = app.client;
            this.closed = false;
            this.loaded = { core: null, web: null };
            // page id -> {page, form, fields: Map(key path -> {field, spec}), el}
            this.pages = new Map();
            this.extras = {};
            this._build();
            this.win.show();
            this.ready = this._load().then(() => this.showPage(page || 'downloads'));
        }

        _build() {
            this.nav = Ui.el('div.ostrel-prefs-nav', {
                attrs: { role: 'tablist', 'aria-orientation': 'vertical', 'aria-label': _('Preference pages') },
                on: { keydown: (e) => this._onNavKey(e) },
            });
            this.navButtons = new Map();
            for (const page of Ostrel.PREFERENCE_PAGES) {
                const button = Ui.el('button.ostrel-prefs-nav-item', {
                    type: 'button',
                    text: _(page.title),
                    tabIndex: -1,
                    attrs: { role: 'tab', 'aria-selected': 'false' },
                    dataset: { testid: 'preferences-page-' + page.id, page: page.id },
                    on: { click: () => this.showPage(page.id) },
                });
                this.navButtons.set(page.id, button);
                this.nav.appendChild(button);
            }
            this.content = Ui.el('div.ostrel-prefs-content', { attrs: { role: 'tabpanel' } });
            this.body = Ui.el('div.ostrel-prefs', {}, this.nav, this.content);
            this.win = new Ui.Window({
                title: _('Preferences'),
                testid: 'preferences-window',
                cls: 'ostrel-prefs-window',
                width: 820,
                height: 580,
                resizable: true,
                items: this.body,
                buttons: [
                    { text: _('Cancel'), testid: 'preferences-cancel', handler: (win) => win.close() },
                    { text: _('Apply'), testid: 'preferences-apply', handler: () => this.apply() },
                    {
                        text: _('OK'),
                        primary: true,
                        testid: 'preferences-ok',
                        handler: () => this.apply().then((ok) => ok && this.win.close()),
                    },
                ],
            });
            // Plugin pages come and go with their plugins, also while open.
            this.pluginPages = new Map();
            const unfollow = Ostrel.extensions?.follow(
                'preferencesPage',
                (spec) => this._addPluginPage(spec),
                (spec) => this._removePluginPage(spec)
            );
            this.win.on('close', () => {
                unfollow?.();
                this.closed = true;
                if (PreferencesWindow.current === this) PreferencesWindow.current = null;
            });
        }

        async _load() {
            this.win.setBusy(true, _('Loading...'));
            const call = (method, ...params) => this.client.call(method, ...params);
            const [core, web, themes, languages, port] = await Promise.allSettled([
                call('core.get_config'),
                call('web.get_config'),
                call('webutils.get_themes'),
                call('webutils.get_languages'),
                call('core.get_listen_port'),
            ]);
            if (this.closed) return;
            this.loaded.core = core.status === 'fulfilled' ? core.value : null;
            this.loaded.web = web.status === 'fulfilled' ? web.value : {};
            this.choices = {
                themes:
                    themes.status === 'fulfilled' ? themes.value.map(([id, name]) => [id, name]) : [['gray', 'Gray']],
                languages: [['', _('System default')], ...(languages.status === 'fulfilled' ? languages.value : [])],
            };
            this.listenPort = port.status === 'fulfilled' ? port.value : null;
            for (const page of Ostrel.PREFERENCE_PAGES) this._buildPage(page);
            this.win.setBusy(false);
            if (!this.loaded.core) {
                Ui.toast(_('Not connected to a daemon: only the interface settings can be changed.'), {
                    type: 'error',
                });
            }
        }

        // ---- pages ---------------------------------------------------------

        _buildPage(page) {
            const config = this.loaded[page.source];
            const fields = new Map();
            const groups = page.groups.map((group) => {
                const items = group.fields.map((spec) => {
                    const field = this._fieldFor(spec);
                    fields.set(spec.key, { field, spec });
                    return field;
                });
                if (group.note) items.push(Ui.el('div.ostrel-prefs-note', { text: _(group.note) }));
                return new Ui.Fieldset({ title: _(group.title), items });
            });
            const form = new Ui.Form({ items: groups });
            const entry = { page, form, fields, el: null };
            this._showSettings(entry, config);
            for (const { field } of fields.values()) field.on('change', () => this._updateRules(entry));
            const parts = [Ui.el('h2.ostrel-prefs-title', { text: _(page.title) })];
            if (page.source === 'core' && !config)
                parts.push(
                    Ui.el('div.ostrel-prefs-note.ostrel-prefs-warning', { text: _('Not connected to a daemon.') })
                );
            if (page.extra === 'listenPort') parts.push(this._listenPortRow());
            parts.push(form.el);
            if (page.extra === 'cacheStatus') parts.push(this._cacheStatus());
            if (page.extra === 'password') parts.push(this._passwordBox());
            if (page.extra === 'plugins') parts.push(this._pluginsPage());
            entry.el = Ui.el(
                'div.ostrel-prefs-page',
                { dataset: { testid: 'preferences-pane-' + page.id }, hidden: true },
                parts
            );
            this.content.appendChild(entry.el);
            this.pages.set(page.id, entry);
            this._updateRules(entry);
        }

        // Shows the settings of `config` in the page's fields, every field
        // (also one without a stored value) unedited.
        _showSettings(entry, config) {
            const values = {};
            for (const key of entry.fields.keys()) {
                const value = config ? paths().getPath(config, key) : undefined;
                if (value !== undefined && value !== null) values[key] = value;
            }
            entry.form.setValues(values);
            entry.form.setValues(entry.form.getValues());
        }

        _fieldFor(spec) {
            const field = Ostrel.fieldFromSpec(spec, this.choices);
            field.el.dataset.key = spec.key;
            if (spec.note) field.el.title = _(spec.note);
            return field;
        }

        // Dependent settings follow the switches they depend on.
        _updateRules(entry) {
            const connected = entry.page.source !== 'core' || !!this.loaded.core;
            const values = entry.form.getValues();
            for (const { field, spec } of entry.fields.values()) {
                let enabled = connected;
                if (spec.needs) enabled = enabled && !!values[spec.needs];
                if (spec.needsOff) enabled = enabled && !values[spec.needsOff];
                if (spec.enabledWhen) enabled = enabled && spec.enabledWhen(values);
                field.setDisabled(!enabled);
                if (spec.shownWhen) field.el.hidden = !spec.shownWhen(values);
            }
        }

        // A plugin's page is made by the plugin each time the window opens:
        // {el, apply?()}, its apply run on Apply and OK after the window's own.
        _addPluginPage(spec) {
            const id = 'plugin:' + spec.id;
            if (this.pages.has(id)) return;
            let made;
            try {
                made = spec.create ? spec.create(this) : null;
            } catch (e) {
                console.error(`The preferences page ${spec.id} could not be made:`, e);
                return;
            }
            const el = Ui.el(
                'div.ostrel-prefs-page',
                { dataset: { testid: 'preferences-pane-' + spec.id }, hidden: true },
                Ui.el('h2.ostrel-prefs-title', { text: spec.title || spec.id }),
                made?.el || null
            );
            const button = Ui.el('button.ostrel-prefs-nav-item', {
                type: 'button',
                text: spec.title || spec.id,
                tabIndex: -1,
                attrs: { role: 'tab', 'aria-selected': 'false' },
                dataset: { testid: 'preferences-page-' + spec.id, page: id },
                on: { click: () => this.showPage(id) },
            });
            this.navButtons.set(id, button);
            this.nav.appendChild(button);
            this.content.appendChild(el);
            this.pages.set(id, { page: { id, source: 'plugin' }, fields: new Map(), el, plugin: made || {} });
            this.pluginPages.set(id, spec);
        }

        _removePluginPage(spec) {
            const id = 'plugin:' + spec.id;
            if (this.pluginPages.get(id) !== spec) return;
            const entry = this.pages.get(id);
            entry.el.remove();
            this.navButtons.get(id).remove();
            this.pages.delete(id);
            this.navButtons.delete(id);
            this.pluginPages.delete(id);
            if (this.activePage === id) this.showPage('downloads');
        }

        showPage(id) {
            const entry = this.pages.get(id);
            if (!entry) return;
            for (const [pageId, other] of this.pages) other.el.hidden = pageId !== id;
            for (const [pageId, button] of this.navButtons) {
                const active = pageId === id;
                button.classList.toggle('ostrel-active', active);
                button.setAttribute('aria-selected', String(active));
                button.tabIndex = active ? 0 : -1;
            }
            this.activePage = id;
            if (id === 'cache') this.refreshCacheStatus();
            if (id === 'plugins') this.pluginsPage?.load();
        }

        _onNavKey(event) {
            const ids = [...this.navButtons.keys()];
            const at = ids.indexOf(this.activePage);
            const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: ids.length - 1 };
            if (!(event.key in moves)) return;
            event.preventDefault();
            const next = ids[(moves[event.key] + ids.length) % ids.length];
            this.showPage(next);
            this.navButtons.get(next).focus();
        }

        // ---- extras of single pages ----------------------------------------

        _listenPortRow() {
            this.portTestButton = new Ui.Button({
                text: _('Test Active Port'),
                testid: 'preferences-test-port',
                disabled: !this.loaded.core,
                handler: () => this.testListenPort(),
            });
            this.portTestResult = Ui.el('span.ostrel-prefs-port-test', {
                attrs: { role: 'status' },
                style: { display: 'inline-flex', alignItems: 'center' },
                dataset: { testid: 'preferences-port-test-result', state: 'none' },
            });
            return Ui.el(
                'div.ostrel-prefs-row',
                { style: { alignItems: 'center' } },
                Ui.el('span.ostrel-prefs-label', { text: _('Active port') }),
                Ui.el('span.ostrel-prefs-value', {
                    text: this.listenPort === null ? '-' : String(this.listenPort),
                    dataset: { testid: 'preferences-listen-port' },
                }),
                this.portTestButton.el,
                this.portTestResult
            );
        }

        // The daemon asks an outside service whether the active port can be
        // reached; it answers true or false, or nothing when the service
        // could not tell. Only true is good news.
        async testListenPort() {
            const show = (state, content, title) => {
                Ui.clear(this.portTestResult);
                this.portTestResult.appendChild(content);
                this.portTestResult.style.color = PORT_TEST_COLOURS[state] ?? '';
                this.portTestResult.dataset.state = state;
                this.portTestResult.title = title;
                this.portTestResult.setAttribute('aria-label', title);
            };
            this.portTestButton.setDisabled(true);
            show('busy', Ui.el('span.ui-spinner'), _('Testing the active port...'));
            let open = false;
            try {
                open = (await this.client.call('core.test_listen_port')) === true;
            } catch (error) {
                // A failed call says no more about the port than no answer.
            }
            if (this.closed) return;
            this.portTestButton.setDisabled(false);
            if (open) show('ok', Ui.icon('check'), _('The active port is open.'));
            else show('warning', Ui.icon('warning'), _('The active port could not be confirmed open.'));
        }

        _cacheStatus() {
            this.cacheCells = new Map();
            const rows = Ostrel.CACHE_STATS.map((stat) => {
                const cell = Ui.el('td.ostrel-prefs-value', { text: '-', dataset: { key: stat.key } });
                this.cacheCells.set(stat.key, { cell, stat });
                return Ui.el('tr', {}, Ui.el('th', { text: _(stat.label), attrs: { scope: 'row' } }), cell);
            });
            const refresh = new Ui.Button({ text: _('Refresh'), handler: () => this.refreshCacheStatus() });
            return new Ui.Fieldset({
                title: _('Status'),
                items: [
                    Ui.el(
                        'table.ostrel-prefs-stats',
                        { dataset: { testid: 'preferences-cache-status' } },
                        Ui.el('tbody', {}, rows)
                    ),
                    refresh.el,
                ],
            }).el;
        }

        async refreshCacheStatus() {
            if (!this.cacheCells || !this.loaded.core) return;
            try {
                const status = await this.client.call(
                    'core.get_session_status',
                    Ostrel.CACHE_STATS.map((stat) => stat.key)
                );
                for (const [key, { cell, stat }] of this.cacheCells) {
                    // The daemon leaves out statistics the engine does not keep.
                    const value = Number(status?.[key] ?? 0);
                    Ui.text(cell, stat.ratio || !Number.isInteger(value) ? value.toFixed(2) : Ui.fmt.number(value));
                }
            } catch (error) {
                Ui.toast(_('Could not read the cache status: ') + Ostrel.errorText(error), { type: 'error' });
            }
        }

        _passwordBox() {
            const fields = {
                old: new Ui.TextField({ name: 'old_password', label: _('Old password'), password: true, width: 220 }),
                fresh: new Ui.TextField({ name: 'new_password', label: _('New password'), password: true, width: 220 }),
                again: new Ui.TextField({
                    name: 'confirm_password',
                    label: _('Confirm password'),
                    password: true,
                    width: 220,
                }),
            };
            const change = new Ui.Button({
                text: _('Change password'),
                handler: async () => {
                    const [old, fresh, again] = [fields.old, fields.fresh, fields.again].map((f) => f.getValue());
                    if (!fresh) return Ui.msg.error(_('Change password'), _('The new password is empty.'));
                    if (fresh !== again)
                        return Ui.msg.error(_('Change password'), _('The new passwords do not match.'));
                    try {
                        const ok = await this.client.call('auth.change_password', old, fresh);
                        if (!ok) return Ui.msg.error(_('Change password'), _('The old password is wrong.'));
                        for (const f of Object.values(fields)) f.setValue('');
                        Ui.toast(_('Your password was changed.'));
                    } catch (error) {
                        Ui.msg.error(_('Change password'), Ostrel.errorText(error));
                    }
                },
            });
            return new Ui.Fieldset({ title: _('Password'), items: [fields.old, fields.fresh, fields.again, change.el] })
                .el;
        }

        _pluginsPage() {
            this.pluginsPage = new Ostrel.PluginsPage(this.app, { connected: !!this.loaded.core });
            return this.pluginsPage.el;
        }

        // ---- saving ----------------------------------------------------------

        // The changed settings of one source, as {key: whole new value}. Only
        // fields the user edited count: a stored value the widget cannot show
        // as it is (out of its range) must not be rewritten by merely opening
        // the window.
        changes(source) {
            const loaded = this.loaded[source];
            if (!loaded) return {};
            const values = {};
            for (const entry of this.pages.values()) {
                if (entry.page.source !== source) continue;
                const edited = entry.form.getChanged();
                for (const key of entry.fields.keys()) if (key in edited) values[key] = edited[key];
            }
            return paths().changedKeys(loaded, values);
        }

        async apply() {
            await this.ready;
            if (this.closed) return false;
            const core = this.changes('core');
            const web = this.changes('web');
            this.win.setBusy(true, _('Saving...'));
            // The settings whose call is under way.
            let source = null;
            try {
                if (Object.keys(core).length) {
                    source = 'core';
                    await this.client.call('core.set_config', core);
                    Object.assign(this.loaded.core, core);
                }
                if (Object.keys(web).length) {
                    source = 'web';
                    await this.client.call('web.set_config', web);
                    Object.assign(this.loaded.web, web);
                    this._webChanged(web);
                }
                source = 'plugin';
                for (const entry of this.pages.values()) if (entry.plugin?.apply) await entry.plugin.apply();
                // What was sent is the new baseline for the next Apply.
                for (const entry of this.pages.values()) entry.form?.setValues(entry.form.getValues());
            } catch (error) {
                Ui.msg.error(_('Preferences'), _('The settings could not be saved: ') + Ostrel.errorText(error));
                if (source && source !== 'plugin') await this._reload(source);
                return false;
            } finally {
                if (!this.closed) this.win.setBusy(false);
            }
            return true;
        }

        // After a refused save the fields of that source show what its
        // server holds, not what was typed: a refused call may still have
        // stored the keys before the one it refused. When the settings cannot
        // be read either, the fields keep the edits, so nothing typed is lost.
        async _reload(source) {
            let config;
            try {
                config = await this.client.call(`${source}.get_config`);
            } catch {
                return;
            }
            if (this.closed) return;
            this.loaded[source] = config;
            for (const entry of this.pages.values()) {
                if (entry.page.source !== source) continue;
                this._showSettings(entry, config);
                this._updateRules(entry);
            }
        }

        _webChanged(changed) {
            const app = this.app;
            if (app.config) Object.assign(app.config, changed);
            if ('theme' in changed) PreferencesWindow.applyTheme(app, changed.theme);
            if ('language' in changed) Ui.toast(_('The new language is used when the page is reloaded.'));
            if (RESTART_KEYS.some((key) => key in changed)) {
                Ui.toast(_('The new web server settings take effect when the web server is restarted.'));
            }
            app.emit?.('configchange', changed);
        }

        // The server keeps the theme for the pages it renders from now on;
        // this page swaps its style sheet at once.
        static applyTheme(app, name) {
            app.client.call('web.set_theme', name).catch(() => {});
            app.applyTheme(name);
        }
    }

    PreferencesWindow.current = null;
    Ostrel.PreferencesWindow = PreferencesWindow;
})();
