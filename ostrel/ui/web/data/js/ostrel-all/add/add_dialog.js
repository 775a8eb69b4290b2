// The add-torrent dialog: torrents are collected from uploaded files, dropped
// files, URLs, magnet URIs and bare info-hashes; each keeps its own file
// priorities and options until Add sends them one by one, so that one refused
// torrent never takes the others down with it.
(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const errorText = (error) => Ostrel.errorText(error);

    class AddDialog {
        static show(app, { files } = {}) {
            if (!AddDialog.current) AddDialog.current = new AddDialog(app);
            const dialog = AddDialog.current;
            if (files && files.length) dialog.addFiles(files);
            return dialog;
        }

        constructor(app) {
            this.app = app;
            this.client = app.client;
            this.entries = [];
            this.selected = null;
            this.closed = false;
            this.defaults = null;
            this.defaultsReady = this.client
                .call('core.get_config')
                .then((config) => {
                    this.defaults = Ostrel.defaultAddOptions(config);
                    for (const entry of this.entries) entry.options = entry.options ?? { ...this.defaults };
                    if (this.selected) this._showOptions(this.selected);
                })
                .catch((error) => {
                    this.defaults = Ostrel.defaultAddOptions({});
                    this._report(_('Could not read the daemon defaults: ') + errorText(error));
                });
            this._build();
            this.win.show();
            this.sourceInput.focus();
        }

        _build() {
            this.fileInput = Ui.el('input.ostrel-add-file-input', {
                type: 'file',
                multiple: true,
                accept: '.torrent,application/x-bittorrent',
                dataset: { testid: 'add-file-input' },
                on: { change: () => this._onFilesChosen() },
            });
            const fileButton = new Ui.Button({
                text: _('Files...'),
                icon: 'file',
                tooltip: _('Choose .torrent files on this computer'),
                handler: () => this.fileInput.click(),
            });
            this.sourceInput = Ui.el('input.ostrel-add-source', {
                type: 'text',
                placeholder: _('URL, magnet URI or info-hash'),
                attrs: { 'aria-label': _('URL, magnet URI or info-hash') },
                dataset: { testid: 'add-source-input' },
                on: { keydown: (e) => e.key === 'Enter' && (e.preventDefault(), this._onSourceEntered()) },
            });
            // Some sites hand out torrent files only to a logged-in browser:
            // the cookie goes with URL downloads only, and only when given.
            this.cookieInput = Ui.el('input.ostrel-add-source.ostrel-add-cookie', {
                type: 'text',
                autocomplete: 'off',
                spellcheck: false,
                placeholder: _('Cookie (optional)'),
                attrs: { 'aria-label': _('Cookie sent with the URL download') },
                style: { flex: '0 1 220px' },
                dataset: { testid: 'add-cookie-input' },
                on: { keydown: (e) => e.key === 'Enter' && (e.preventDefault(), this._onSourceEntered()) },
            });
            const sourceButton = new Ui.Button({
                text: _('Add source'),
                testid: 'add-source-submit',
                handler: () => this._onSourceEntered(),
            });
            this.removeButton = new Ui.Button({
                text: _('Remove'),
                tooltip: _('Remove the selected torrent from this list'),
                disabled: true,
                handler: () => this._removeSelected(),
            });
            const toolbar = Ui.el(
                'div.ostrel-add-sources',
                {},
                fileButton.el,
                this.fileInput,
                this.sourceInput,
                this.cookieInput,
                sourceButton.el,
                Ui.el('span.ostrel-add-spacer'),
                this.removeButton.el
            );

            this.list = Ui.el('div.ostrel-add-list', {
                tabIndex: 0,
                attrs: { role: 'listbox', 'aria-label': _('Torrents to add') },
                dataset: { testid: 'add-torrent-list' },
                on: { keydown: (e) => this._onListKey(e) },
            });
            this.emptyHint = Ui.el('div.ostrel-add-empty', {
                text: _('Choose .torrent files, drop them here, or enter a URL, magnet URI or info-hash above.'),
            });

            this.filesNote = Ui.el('div.ostrel-add-files-note');
            this.fileGrid = new Ui.TreeGrid({
                columns: [
                    { id: 'name', header: _('Name'), width: 330, sortable: false },
                    {
                        id: 'size',
                        header: _('Size'),
                        width: 90,
                        align: 'right',
                        sortable: false,
                        renderer: (v) => Ui.fmt.size(v),
                    },
                    {
                        id: 'priority',
                        header: _('Priority'),
                        width: 120,
                        sortable: false,
                        // The select names its row: a renamed row draws it again.
                        keys: ['path', 'name'],
                        renderer: (v, node) => this._priorityCell(node),
                    },
                ],
            });
            this.fileGrid.on('rowcontextmenu', (id, event) => this._fileMenu(event));
            this.fileGrid.on('keydown', (event) => {
                const [id, ...more] = this.fileGrid.getSelection();
                if (event.key !== 'F2' || !id || more.length) return;
                event.preventDefault();
                this._renameFile(id);
            });
            this.filesSummary = Ui.el('div.ostrel-add-files-summary');
            const filesPane = Ui.el(
                'div.ostrel-add-files',
                {},
                this.filesNote,
                Ui.el('div.ostrel-add-files-grid', {}, this.fileGrid.el),
                this.filesSummary
            );

            this.form = this._buildOptionsForm();
            const applyAll = new Ui.Button({
                text: _('Apply to all'),
                tooltip: _('Use these options for every torrent in the list'),
                handler: () => this._applyToAll(),
            });
            const revert = new Ui.Button({
                text: _('Revert to defaults'),
                handler: () => this._revertOptions(),
            });
            const optionsPane = Ui.el(
                'div.ostrel-add-options',
                {},
                this.form.el,
                Ui.el('div.ostrel-add-options-buttons', {}, applyAll.el, revert.el)
            );

            this.tabs = new Ui.Tabs({
                tabs: [
                    { id: 'files', title: _('Files'), content: filesPane, testid: 'add-tab-files' },
                    { id: 'options', title: _('Options'), content: optionsPane, testid: 'add-tab-options' },
                ],
            });
            this.detail = Ui.el('div.ostrel-add-detail', {}, this.tabs.el);
            this.messages = Ui.el('div.ostrel-add-messages', {
                attrs: { role: 'alert', 'aria-live': 'polite' },
                dataset: { testid: 'add-dialog-messages' },
            });

            this.body = Ui.el(
                'div.ostrel-add-dialog',
                {
                    on: {
                        dragenter: (e) => this._onDrag(e, true),
                        dragover: (e) => this._onDrag(e, true),
                        dragleave: (e) => e.target === this.body && this._onDrag(e, false),
                        drop: (e) => this._onDrop(e),
                    },
                },
                toolbar,
                Ui.el(
                    'div.ostrel-add-main',
                    {},
                    Ui.el('div.ostrel-add-list-pane', {}, this.list, this.emptyHint),
                    this.detail
                ),
                this.messages
            );

            this.win = new Ui.Window({
                title: _('Add Torrents'),
                testid: 'add-dialog',
                cls: 'ostrel-add-window',
                width: 900,
                height: 620,
                resizable: true,
                items: this.body,
                buttons: [
                    { text: _('Cancel'), testid: 'add-dialog-cancel', handler: (win) => win.close() },
                    { text: _('Add'), primary: true, testid: 'add-dialog-submit', handler: () => this.submit() },
                ],
            });
            this.win.on('close', () => {
                this.closed = true;
                if (AddDialog.current === this) AddDialog.current = null;
            });
            this._render();
        }

        _buildOptionsForm() {
            const groups = new Map();
            this.optionFields = new Map();
            for (const row of Ostrel.ADD_OPTIONS) {
                const field = Ostrel.fieldFromSpec(row);
                this.optionFields.set(row.key, field);
                if (!groups.has(row.group)) groups.set(row.group, []);
                groups.get(row.group).push(field);
                field.on('change', () => this._onOptionChanged());
            }
            const items = [...groups].map(([title, fields]) => new Ui.Fieldset({ title: _(title), items: fields }));
            return new Ui.Form({ items });
        }

        // ---- collecting torrents ----------------------------------------

        _onFilesChosen() {
            const files = [...this.fileInput.files];
            // Clearing lets the same file be chosen again after a removal.
            this.fileInput.value = '';
            if (files.length) this.addFiles(files);
        }

        async addFiles(files) {
            let paths;
            const done = this._busy(_('Uploading...'));
            try {
                paths = await Ostrel.uploadFiles(files);
            } catch (error) {
                this._report(_('Upload failed: ') + errorText(error));
                return;
            } finally {
                done();
            }
            // The server keeps the order of the form's fields.
            await Promise.all(paths.map((path, i) => this._addTorrentFile(path, files[i]?.name ?? path)));
        }

        async _addTorrentFile(path, label) {
            let info;
            try {
                info = await this.client.call('web.get_torrent_info', path);
            } catch (error) {
                this._report(label + ': ' + errorText(error));
                return;
            }
            if (!info || !info.info_hash) {
                this._report(label + ': ' + _('not a valid torrent file.'));
                return;
            }
            this._addEntry({
                id: info.info_hash,
                name: String(info.name ?? label).trim() || label,
                source: path,
                tree: new Ostrel.AddFileTree(info.files_tree),
            });
        }

        async addUrl(url, cookie = '') {
            const done = this._busy(_('Downloading...'));
            try {
                const params = cookie ? [url, cookie] : [url];
                const path = await this.client.call('web.download_torrent_from_url', ...params);
                await this._addTorrentFile(path, url);
            } catch (error) {
                this._report(_('Download failed: ') + url + ': ' + errorText(error));
            } finally {
                done();
            }
        }

        async addMagnet(uri) {
            let info;
            try {
                info = await this.client.call('web.get_magnet_info', uri);
            } catch (error) {
                this._report(uri + ': ' + errorText(error));
                return;
            }
            if (!info || !info.info_hash) {
                this._report(_('Not a valid magnet URI: ') + uri);
                return;
            }
            const entry = { id: info.info_hash, name: info.name || info.info_hash, source: uri, tree: null };
            if (this._addEntry(entry)) this._prefetch(entry, uri, info.trackers);
        }

        // The daemon fetches the metadata from the swarm; wrapped into a
        // torrent file and uploaded, the magnet then has a file list and is
        // added like a file, priorities included. Without metadata (or when
        // the user adds before it arrives) it is added as the magnet URI.
        async _prefetch(entry, uri, trackers) {
            const pending = () => !this.closed && !this.submitting && this.entries.includes(entry);
            entry.fetching = true;
            this._refreshEntry(entry);
            try {
                const [, metadata] = await this.client.call('core.prefetch_magnet_metadata', uri);
                if (!metadata || !pending()) return;
                const file = new File([Ostrel.torrentFileFrom(metadata, trackers)], entry.id + '.torrent');
                const [path] = await Ostrel.uploadFiles([file]);
                const info = await this.client.call('web.get_torrent_info', path);
                if (info?.info_hash !== entry.id || !pending()) return;
                entry.source = path;
                entry.name = String(info.name ?? '').trim() || entry.name;
                entry.tree = new Ostrel.AddFileTree(info.files_tree);
            } catch (error) {
                // The magnet itself still works; only its file list is missing.
            } finally {
                entry.fetching = false;
                this._refreshEntry(entry);
            }
        }

        _refreshEntry(entry) {
            if (this.closed) return;
            this._render();
            if (entry === this.selected) this._showFiles(entry);
        }

        _onSourceEntered() {
            const items = Ostrel.torrentSources.classifyAll(this.sourceInput.value);
            if (!items.length) return;
            this.sourceInput.value = '';
            const cookie = this.cookieInput.value.trim();
            for (const item of items) {
                if (item.kind === 'url') this.addUrl(item.value, cookie);
                else if (item.kind === 'magnet') this.addMagnet(item.value);
                else this._report(_('Not a URL, magnet URI or info-hash: ') + item.value);
            }
        }

        _addEntry(entry) {
            if (this.closed) return false;
            if (this.entries.some((e) => e.id === entry.id)) {
                this._report(entry.name + ': ' + _('this torrent is already in the list.'));
                return false;
            }
            entry.options = this.defaults ? { ...this.defaults } : null;
            entry.error = '';
            this.entries.push(entry);
            this._select(entry);
            return true;
        }

        _onDrag(event, over) {
            if (![...(event.dataTransfer?.types ?? [])].includes('Files')) return;
            event.preventDefault();
            // The page below would otherwise take the drop and open a second
            // round of uploads.
            event.stopPropagation();
            this.body.classList.toggle('ostrel-drop-target', over);
        }

        _onDrop(event) {
            this.body.classList.remove('ostrel-drop-target');
            const files = [...(event.dataTransfer?.files ?? [])];
            if (!files.length) return;
            event.preventDefault();
            event.stopPropagation();
            this.addFiles(files);
        }

        // ---- the list -----------------------------------------------------

        _render() {
            Ui.clear(this.list);
            for (const entry of this.entries) {
                const size = entry.tree ? Ui.fmt.size(entry.tree.wantedSize()) : _('magnet');
                const row = Ui.el(
                    'div.ostrel-add-item',
                    {
                        class: [
                            entry === this.selected ? 'ostrel-selected' : '',
                            entry.error ? 'ostrel-add-failed' : '',
                        ],
                        attrs: { role: 'option', 'aria-selected': String(entry === this.selected) },
                        dataset: { testid: 'add-torrent-row', id: entry.id },
                        title: entry.source,
                        on: { click: () => this._select(entry) },
                    },
                    Ui.el(
                        'div.ostrel-add-item-line',
                        {},
                        Ui.el('span.ostrel-add-item-name', { text: entry.name }),
                        Ui.el('span.ostrel-add-item-size', { text: size })
                    ),
                    entry.error
                        ? Ui.el('div.ostrel-add-item-error', {
                              text: entry.error,
                              dataset: { testid: 'add-torrent-error' },
                          })
                        : null
                );
                this.list.appendChild(row);
            }
            this.emptyHint.hidden = this.entries.length > 0;
            this.removeButton.setDisabled(!this.selected);
            this.win?.setTitle(
                this.entries.length ? _('Add Torrents') + ' (' + this.entries.length + ')' : _('Add Torrents')
            );
        }

        _select(entry) {
            if (this.selected && this.selected !== entry) this._saveOptions(this.selected);
            this.selected = entry;
            this._render();
            this._showFiles(entry);
            this._showOptions(entry);
        }

        _onListKey(event) {
            const at = this.entries.indexOf(this.selected);
            const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: this.entries.length - 1 };
            if (event.key in moves) {
                const next = this.entries[Math.max(0, Math.min(this.entries.length - 1, moves[event.key]))];
                if (next) this._select(next);
                event.preventDefault();
            } else if (event.key === 'Delete' && this.selected) {
                this._removeSelected();
                event.preventDefault();
            }
        }

        _removeSelected() {
            const at = this.entries.indexOf(this.selected);
            if (at < 0) return;
            this.entries.splice(at, 1);
            this.selected = null;
            const next = this.entries[Math.min(at, this.entries.length - 1)];
            if (next) this._select(next);
            else {
                this._render();
                this._showFiles(null);
                this._showOptions(null);
            }
        }

        // ---- files ---------------------------------------------------------

        _showFiles(entry) {
            const tree = entry?.tree;
            const magnet = entry && !tree;
            const note = entry?.fetching
                ? _('Fetching the file list from the swarm...')
                : _('The file list of this magnet link is not known; every file will be downloaded.');
            Ui.text(this.filesNote, magnet ? note : '');
            this.filesNote.hidden = !magnet;
            this.fileGrid.setRoot(tree ? tree.root : { id: 'root', children: [] });
            this._showSummary(entry);
        }

        _showSummary(entry) {
            const tree = entry?.tree;
            Ui.text(
                this.filesSummary,
                tree
                    ? _('Selected: ') +
                          Ui.fmt.size(tree.wantedSize()) +
                          ' ' +
                          _('of') +
                          ' ' +
                          Ui.fmt.size(tree.totalSize())
                    : ''
            );
        }

        _priorityCell(node) {
            const MIXED = Ostrel.AddFileTree.MIXED;
            const options = Ostrel.AddFileTree.PRIORITIES.map(([value, text]) =>
                Ui.el('option', { value: String(value), text: _(text) })
            );
            if (node.priority === MIXED)
                options.unshift(Ui.el('option', { value: String(MIXED), text: _('Mixed'), disabled: true }));
            const select = Ui.el(
                'select.ostrel-priority-select',
                {
                    attrs: { 'aria-label': _('Priority of') + ' ' + node.name },
                    dataset: { testid: 'file-priority', path: node.path ?? '' },
                    on: {
                        change: () => this._setPriority(node.id, Number(select.value)),
                        // The grid would take the click as a row selection
                        // and redraw the cell under the open list.
                        mousedown: (e) => e.stopPropagation(),
                        click: (e) => e.stopPropagation(),
                        keydown: (e) => e.key !== 'Escape' && e.key !== 'Tab' && e.stopPropagation(),
                    },
                },
                options
            );
            select.value = String(node.priority);
            return select;
        }

        // A changed row that is part of the selection changes the whole
        // selection, as a desktop file list does.
        _setPriority(id, priority) {
            const tree = this.selected?.tree;
            if (!tree) return;
            const selection = this.fileGrid.getSelection();
            tree.setPriority(selection.includes(id) ? selection : [id], priority);
            this._refreshTree();
        }

        _refreshTree() {
            this.fileGrid.setRoot(this.selected.tree.root);
            this._showSummary(this.selected);
            this._render();
        }

        _fileMenu(event) {
            const tree = this.selected?.tree;
            if (!tree) return;
            const ids = this.fileGrid.getSelection();
            const items = Ostrel.AddFileTree.PRIORITIES.map(([value, text]) => ({
                text: _(text),
                handler: () => {
                    tree.setPriority(ids, value);
                    this._refreshTree();
                },
            }));
            items.push('-', {
                text: _('Rename…'),
                testid: 'add-file-rename',
                disabled: ids.length !== 1,
                handler: () => this._renameFile(ids[0]),
            });
            event.preventDefault();
            new Ui.Menu({ items }).showAt(event.clientX, event.clientY);
        }

        // The new name may hold "/" to move the row into new folders; the
        // daemon gets the renames with the torrent (`mapped_files`).
        async _renameFile(id) {
            const entry = this.selected;
            const tree = entry?.tree;
            const node = tree?.find(id);
            if (!node) return;
            const answer = await Ui.msg.prompt(
                node.children ? _('Rename Folder') : _('Rename File'),
                _('New name:'),
                node.name
            );
            if (answer === null || this.closed || entry.tree !== tree || !this.entries.includes(entry)) return;
            const result = tree.rename(id, answer);
            if (result.error === 'invalid') this._report(_('Not a valid file or folder name: ') + result.name);
            else if (result.error) this._report(_('A file or folder of that name is already there: ') + result.name);
            else if (result.changed && entry === this.selected) this._refreshTree();
        }

        // ---- options -------------------------------------------------------

        _showOptions(entry) {
            const options = entry ? (entry.options ?? this.defaults) : null;
            for (const field of this.optionFields.values()) field.setDisabled(!options);
            if (options) this.form.setValues(options);
            this._onOptionChanged();
        }

        _saveOptions(entry) {
            if (!entry || !this.defaults) return;
            entry.options = { ...(entry.options ?? this.defaults), ...this.form.getValues() };
        }

        _onOptionChanged() {
            const enabled = !!this.selected;
            for (const row of Ostrel.ADD_OPTIONS) {
                if (!row.needs) continue;
                const on = this.optionFields.get(row.needs).getValue();
                this.optionFields.get(row.key).setDisabled(!enabled || !on);
            }
        }

        _applyToAll() {
            if (!this.selected) return;
            this._saveOptions(this.selected);
            for (const entry of this.entries) entry.options = { ...this.selected.options };
            Ui.toast(_('The options now apply to every torrent in the list.'));
        }

        _revertOptions() {
            if (!this.selected || !this.defaults) return;
            this.selected.options = { ...this.defaults };
            this._showOptions(this.selected);
        }

        // ---- adding ----------------------------------------------------------

        optionsOf(entry) {
            const options = { ...(entry.options ?? this.defaults ?? {}) };
            // An empty folder would be taken literally; without the key the
            // daemon uses its own default.
            for (const row of Ostrel.ADD_OPTIONS) {
                if (row.type !== 'text') continue;
                const text = String(options[row.key] ?? '').trim();
                if (text) options[row.key] = text;
                else delete options[row.key];
            }
            if (entry.tree) {
                options.file_priorities = entry.tree.priorities();
                const mapped = entry.tree.mappedFiles();
                if (Object.keys(mapped).length) options.mapped_files = mapped;
            }
            return options;
        }

        async submit() {
            if (this.submitting) return;
            this._saveOptions(this.selected);
            this._clearReports();
            if (!this.entries.length) {
                this._report(_('There is nothing to add yet.'));
                return;
            }
            await this.defaultsReady;
            this.submitting = true;
            this.win.setBusy(true, _('Adding torrents...'));
            const total = this.entries.length;
            let added = 0;
            // One call per torrent: the server fails a whole batch when one of
            // its torrents is refused, which would hide which one it was.
            for (const entry of [...this.entries]) {
                entry.error = '';
                try {
                    const answer = await this.client.call('web.add_torrents', [
                        { path: entry.source, options: this.optionsOf(entry) },
                    ]);
                    const [ok, result] = answer?.[0] ?? [false, _('no answer')];
                    if (!ok) throw new Error(String(result));
                    this.entries.splice(this.entries.indexOf(entry), 1);
                    ++added;
                } catch (error) {
                    entry.error = errorText(error);
                }
            }
            this.submitting = false;
            if (this.closed) return;
            this.win.setBusy(false);
            this.app.refresh?.();
            if (!this.entries.length) {
                Ui.toast(added === 1 ? _('Added 1 torrent.') : _('Added') + ' ' + added + ' ' + _('torrents.'));
                this.win.close();
                return;
            }
            this.selected = null;
            this._select(this.entries[0]);
            this._report(
                this.entries.length +
                    ' ' +
                    _('of') +
                    ' ' +
                    total +
                    ' ' +
                    _('torrents could not be added; they stay in the list.')
            );
        }

        // ---- messages --------------------------------------------------------

        _report(text) {
            if (this.closed) return;
            this.messages.appendChild(
                Ui.el('div.ostrel-add-message', { text, dataset: { testid: 'add-dialog-error' } })
            );
            this.messages.scrollTop = this.messages.scrollHeight;
        }

        _clearReports() {
            Ui.clear(this.messages);
        }

        // Several uploads and downloads may overlap; the mask stays until the
        // last of them ends.
        _busy(text) {
            this.pending = (this.pending ?? 0) + 1;
            this.win?.setBusy(true, text);
            return () => {
                this.pending -= 1;
                if (!this.pending && !this.closed) this.win.setBusy(false);
            };
        }
    }

    AddDialog.current = null;
    Ostrel.AddDialog = AddDialog;
})();
