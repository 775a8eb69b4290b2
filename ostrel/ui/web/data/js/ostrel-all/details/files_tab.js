(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});
    const details = (Ostrel.details = Ostrel.details || {});

    // The server marks a folder whose files do not share one priority with 9.
    const MIXED_PRIORITY = 9;
    const PRIORITY_ITEMS = ['Skip', 'Low', 'Normal', 'High'];
    const FALLBACK_PRIORITY = { Skip: 0, Low: 1, Normal: 4, High: 7 };

    const filePriority = (name) => (Ostrel.format?.FILE_PRIORITY || FALLBACK_PRIORITY)[name];

    function priorityName(priority) {
        if (priority == null) return '';
        if (priority === MIXED_PRIORITY) return _('Mixed');
        if (Ostrel.format?.priority) return Ostrel.format.priority(priority);
        if (priority === 0) return _('Skip');
        if (priority < 4) return _('Low');
        return priority === 4 ? _('Normal') : _('High');
    }

    function priorityClass(priority) {
        if (priority === MIXED_PRIORITY || priority == null) return 'mixed';
        if (priority === 0) return 'skip';
        if (priority < 4) return 'low';
        return priority === 4 ? 'normal' : 'high';
    }

    // The server's status cache answers values up to 1.5 s old: priorities
    // just sent are shown instead of older ones for a little longer than that.
    const SETTLE_MS = 4000;

    // A folder's priority is its files' common one, else "mixed".
    function folderPriority(node) {
        if (!node.isDir) return node.priority;
        const found = new Set(node.children.map(folderPriority));
        node.priority = found.size === 1 ? [...found][0] : MIXED_PRIORITY;
        return node.priority;
    }

    const parentOf = (path) => {
        const cut = path.lastIndexOf('/');
        return cut < 0 ? '' : path.slice(0, cut);
    };
    const byFoldersThenName = (a, b) =>
        (a.isDir === b.isDir ? 0 : a.isDir ? -1 : 1) ||
        a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: 'base' });

    function sortTree(nodes) {
        nodes.sort(byFoldersThenName);
        for (const node of nodes) if (node.isDir) sortTree(node.children);
        return nodes;
    }

    // Turns the server's file tree into tree-grid nodes. Ids survive refreshes
    // (files by index, folders by path) so that expansion and selection stay.
    function buildNodes(contents, parentPath, nodesById, files) {
        const pathOf = (name, entry) => entry.path || (parentPath ? `${parentPath}/${name}` : name);
        const shown = Object.entries(contents || {}).filter(
            ([name, entry]) => entry.type === 'dir' || !Ostrel.isPaddingFile(pathOf(name, entry))
        );
        const nodes = shown.map(([name, entry]) => {
            const path = pathOf(name, entry);
            const node = {
                name,
                path,
                size: entry.size ?? entry.length ?? 0,
                progress: Math.max(0, Math.min(1, Number(entry.progress) || 0)),
                priority: entry.priority,
                isDir: entry.type === 'dir',
            };
            if (node.isDir) {
                node.id = `d:${path}`;
                node.children = buildNodes(entry.contents, path, nodesById, files);
            } else {
                node.id = `f:${entry.index}`;
                node.index = entry.index;
                files[entry.index] = node;
            }
            nodesById.set(node.id, node);
            return node;
        });
        // A folder that held only padding is no folder of the torrent's.
        return nodes.filter((node) => {
            const empty = node.isDir && node.children.length === 0;
            if (empty) nodesById.delete(node.id);
            return !empty;
        });
    }

    // Ids and names in tree order: equal shapes differ at most in sizes,
    // progress and priorities.
    const shapeOf = (nodesById) => Array.from(nodesById.values(), (node) => `${node.id}/${node.name}`).join('\n');
    const VALUE_FIELDS = ['size', 'progress', 'priority'];

    class FilesTab {
        constructor(panel) {
            this.panel = panel;
            this.grid = new Ui.TreeGrid({
                columns: [
                    { id: 'name', header: _('Filename'), width: 320 },
                    { id: 'size', header: _('Size'), width: 90, align: 'right', renderer: (v) => Ui.fmt.size(v || 0) },
                    {
                        id: 'progress',
                        header: _('Progress'),
                        width: 140,
                        renderer: (v) => Ui.progressBar(v, Ui.fmt.percent(Math.floor(v * 1000) / 10)),
                    },
                    {
                        id: 'priority',
                        header: _('Priority'),
                        width: 100,
                        renderer: (v) =>
                            Ui.el(
                                'span.ostrel-priority',
                                { class: `ostrel-priority-${priorityClass(v)}` },
                                Ui.el('span.ostrel-priority-icon', { attrs: { 'aria-hidden': 'true' } }),
                                priorityName(v)
                            ),
                    },
                ],
                multiSelect: true,
                emptyText: _('No files'),
            });
            this.grid.on('rowcontextmenu', (id, event) => this.showMenu(event));
            this.grid.on('keydown', (event) => this.onKey(event));
            this.el = Ui.el('div.ostrel-details-tab.ostrel-files-tab', {}, this.grid.el);
            this.reset();
        }

        reset() {
            this.generation = (this.generation || 0) + 1;
            this.sent = null;
            this.signature = null;
            this.shape = null;
            this.nodes = new Map();
            this.files = [];
            this.firstBuild = true;
            this.grid.setRoot({ children: [] });
            this.menu?.hide();
        }

        // After a change of ours an answer to a request sent before it is
        // stale: it is dropped, and a fresh one asked for.
        invalidate() {
            this.generation++;
            this.signature = null;
            this.panel.refresh();
        }

        async refresh(id) {
            const generation = this.generation;
            const tree = await this.panel.call('web.get_torrent_files', id);
            if (!this.panel.isShown(id) || !tree || generation !== this.generation) return;
            const signature = JSON.stringify(tree);
            if (signature === this.signature) return;
            // While our own priorities cover the server's, the next answer is
            // shown again even when unchanged, so it wins once they expire.
            this.signature = this.show(tree) ? null : signature;
        }

        // Returns whether priorities of ours covered the server's.
        show(tree) {
            const nodesById = new Map();
            const files = [];
            const children = buildNodes(tree.contents, '', nodesById, files);
            const covered = Boolean(this.sent && this.sent.until > Date.now() && this.panel.isShown(this.sent.id));
            if (covered) {
                files.forEach((file, index) => (file.priority = this.sent.priorities[index] ?? file.priority));
                children.forEach(folderPriority);
            } else {
                this.sent = null;
            }
            const shape = shapeOf(nodesById);
            if (shape === this.shape) this.updateValues(nodesById);
            else this.rebuild(children, nodesById, files, shape);
            return covered;
        }

        // Same files and folders: only the changed cells are drawn again.
        updateValues(nodesById) {
            const changes = new Map();
            for (const [id, node] of nodesById) {
                const old = this.nodes.get(id);
                if (VALUE_FIELDS.some((field) => old[field] !== node[field])) {
                    changes.set(id, { size: node.size, progress: node.progress, priority: node.priority });
                }
            }
            // The grid writes the changes into its rows, which are this tab's nodes.
            if (changes.size) this.grid.updateRows(changes);
        }

        rebuild(children, nodesById, files, shape) {
            // Open the top folder the first time a torrent is shown; later the
            // grid keeps whatever the user expanded or collapsed.
            if (this.firstBuild && children.length === 1 && children[0].isDir) children[0].expanded = true;
            this.firstBuild = false;
            this.shape = shape;
            this.nodes = nodesById;
            this.files = files;
            this.grid.setRoot({ children: sortTree(children) });
        }

        selectedNodes() {
            return this.grid
                .getSelection()
                .map((id) => this.nodes.get(id))
                .filter(Boolean);
        }

        // Every file index below the given nodes (a folder stands for its files).
        fileIndexes(nodes) {
            const indexes = new Set();
            const visit = (node) => {
                if (node.isDir) node.children.forEach(visit);
                else indexes.add(node.index);
            };
            nodes.forEach(visit);
            return indexes;
        }

        // The daemon's own list, not the shown one: the server's status cache
        // may still show priorities from before our last change.
        async currentPriorities(id) {
            try {
                const status = await this.panel.call('core.get_torrent_status', id, ['file_priorities']);
                const list = status && status.file_priorities;
                if (Array.isArray(list) && list.length === this.files.length) return list.slice();
            } catch (err) {
                // The shown priorities are the next best thing.
            }
            return this.files.map((file) => file.priority);
        }

        async setPriority(name) {
            const id = this.panel.torrentId;
            const chosen = this.fileIndexes(this.selectedNodes());
            if (!id || !chosen.size) return;
            const value = filePriority(name);
            this.generation++;
            const base = await this.currentPriorities(id);
            if (!this.panel.isShown(id)) return;
            const priorities = base.map((priority, index) => (chosen.has(index) ? value : priority));
            try {
                await this.panel.call('core.set_torrent_options', [id], { file_priorities: priorities });
                this.sent = { id, priorities, until: Date.now() + SETTLE_MS };
            } catch (err) {
                details.reportError(_('Unable to set file priorities'), err);
            }
            this.invalidate();
        }

        async rename() {
            const [node] = this.selectedNodes();
            const id = this.panel.torrentId;
            if (!node || !id) return;
            const answer = await Ui.msg.prompt(
                node.isDir ? _('Rename Folder') : _('Rename File'),
                _('New name:'),
                node.name
            );
            const name = answer == null ? '' : answer.trim();
            if (!name || name === node.name || !this.panel.isShown(id)) return;
            const parent = parentOf(node.path);
            const target = parent ? `${parent}/${name}` : name;
            this.generation++;
            try {
                if (node.isDir) await this.panel.call('core.rename_folder', id, `${node.path}/`, target);
                else await this.panel.call('core.rename_files', id, [[node.index, target]]);
            } catch (err) {
                details.reportError(_('Unable to rename'), err);
            }
            this.invalidate();
        }

        buildMenu() {
            const selected = this.selectedNodes();
            const common = new Set(selected.map((node) => node.priority));
            const current = common.size === 1 ? [...common][0] : null;
            return [
                ...PRIORITY_ITEMS.map((name) => ({
                    text: _(name),
                    id: `priority-${name.toLowerCase()}`,
                    testid: `file-priority-${name.toLowerCase()}`,
                    checked: current === filePriority(name),
                    group: 'priority',
                    handler: () => this.setPriority(name),
                })),
                '-',
                {
                    text: _('Rename…'),
                    id: 'rename',
                    testid: 'file-rename',
                    disabled: selected.length !== 1,
                    handler: () => this.rename(),
                },
                '-',
                { text: _('Expand All'), id: 'expand-all', handler: () => this.grid.expandAll() },
                { text: _('Collapse All'), id: 'collapse-all', handler: () => this.grid.collapseAll() },
            ];
        }

        showMenu(event) {
            if (!this.selectedNodes().length) return;
            if (!this.menu) this.menu = new Ui.Menu({ items: [] });
            this.menu.setItems(this.buildMenu());
            this.menu.showAt(event.clientX, event.clientY);
        }

        onKey(event) {
            if (event.key !== 'F2') return;
            event.preventDefault();
            this.rename();
        }

        failed() {
            this.signature = null;
        }
    }

    details.FilesTab = FilesTab;
})();
