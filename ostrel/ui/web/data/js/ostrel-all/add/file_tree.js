// The file tree of a torrent waiting in the add dialog: built from the
// server's typed tree (folders hold `contents`, files an `index`), with one
// download priority per file. A folder has no priority of its own: it shows
// the common priority of the files below it, or MIXED.
(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const MIXED = -1;
    const NORMAL = 4;
    const EXPAND_ALL_LIMIT = 50;
    // The values the daemon uses for the usual choices (0 skips the file).
    const PRIORITIES = [
        [0, 'Skip'],
        [1, 'Low'],
        [4, 'Normal'],
        [7, 'High'],
    ];

    class AddFileTree {
        // `tree`: {contents: {name: node}}; a single-file torrent's file node has
        // no `path`, so paths are rebuilt from the names.
        constructor(tree) {
            this.files = [];
            this.root = {id: 'root', name: '', children: [], expanded: true};
            this._fill(this.root, tree?.contents ?? {}, '');
            this.files.sort((a, b) => a.index - b.index);
            this.recompute();
            // A short list is easier to judge fully open; a long one opens
            // only its top folder.
            if (this.files.length <= EXPAND_ALL_LIMIT) this._expandAll(this.root);
            else if (this.root.children.length === 1 && this.root.children[0].children)
                this.root.children[0].expanded = true;
        }

        _fill(parent, contents, prefix) {
            for (const [name, node] of Object.entries(contents)) {
                const path = prefix ? prefix + '/' + name : name;
                if (node.type === 'dir' || node.contents) {
                    const folder = {
                        id: 'd:' + path,
                        name,
                        path,
                        size: 0,
                        priority: NORMAL,
                        children: [],
                        expanded: false,
                    };
                    this._fill(folder, node.contents ?? {}, path);
                    parent.children.push(folder);
                } else {
                    const file = {
                        index: Number(node.index ?? 0),
                        path,
                        size: Number(node.length ?? 0),
                        priority: NORMAL,
                    };
                    this.files.push(file);
                    parent.children.push({id: 'f:' + file.index, name, path, size: file.size, priority: NORMAL, file});
                }
            }
        }

        _expandAll(node) {
            for (const child of node.children ?? []) {
                if (!child.children) continue;
                child.expanded = true;
                this._expandAll(child);
            }
        }

        // Folder sizes and priorities follow their files; call after any change.
        recompute(node = this.root) {
            if (!node.children) {
                node.priority = node.file.priority;
                return;
            }
            let size = 0;
            let priority = null;
            for (const child of node.children) {
                this.recompute(child);
                size += child.size;
                priority = priority === null || priority === child.priority ? child.priority : MIXED;
            }
            node.size = size;
            node.priority = priority ?? NORMAL;
        }

        find(id, node = this.root) {
            if (node.id === id) return node;
            for (const child of node.children ?? []) {
                const found = this.find(id, child);
                if (found) return found;
            }
            return null;
        }

        // A folder's priority goes to every file below it.
        setPriority(ids, priority) {
            const apply = (node) => {
                if (node.file) node.file.priority = priority;
                for (const child of node.children ?? []) apply(child);
            };
            for (const id of ids) {
                const node = this.find(id);
                if (node) apply(node);
            }
            this.recompute();
        }

        // One entry per file in index order, as the daemon's `file_priorities`.
        priorities() {
            const out = [];
            for (const file of this.files) out[file.index] = file.priority;
            for (let i = 0; i < out.length; ++i) if (out[i] === undefined) out[i] = NORMAL;
            return out;
        }

        wantedSize() {
            return this.files.reduce((sum, f) => sum + (f.priority > 0 ? f.size : 0), 0);
        }

        totalSize() {
            return this.root.size;
        }
    }

    AddFileTree.MIXED = MIXED;
    AddFileTree.PRIORITIES = PRIORITIES;
    Ostrel.AddFileTree = AddFileTree;
})();
