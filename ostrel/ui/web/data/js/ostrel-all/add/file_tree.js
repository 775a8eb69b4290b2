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

    // A name component the daemon would drop or that would leave the
    // torrent's folder: empty, or nothing but dots ("." and ".." included).
    const ONLY_DOTS = new RegExp('^\\.*$');
    const EDGE_SLASHES_AND_BLANKS = new RegExp('^[\\s/]+|[\\s/]+$', 'g');

    // Folder ids are never reused, so a folder new to the tree is new to the
    // grid too, which keeps its own open state for the ids it has shown.
    let folderCount = 0;
    const newFolderId = () => 'd' + ++folderCount;

    const parentOf = (path) => {
        const cut = path.lastIndexOf('/');
        return cut < 0 ? '' : path.slice(0, cut);
    };

    // The components of a new name as typed: backslashes are separators too,
    // separators and blanks around the whole name and around each component
    // are dropped (the daemon cleans paths the same way).
    const nameParts = (text) => {
        const name = String(text ?? '')
            .replaceAll('\\', '/')
            .replace(EDGE_SLASHES_AND_BLANKS, '');
        return name ? name.split('/').map((part) => part.trim()) : [];
    };

    // Whether every path names a file of its own: no two files on one path,
    // and no file where another file's folder is.
    const distinctPaths = (paths) => {
        const files = new Set();
        const folders = new Set();
        for (const path of paths) {
            if (files.has(path)) return false;
            files.add(path);
            for (let cut = path.indexOf('/'); cut >= 0; cut = path.indexOf('/', cut + 1))
                folders.add(path.slice(0, cut));
        }
        return ![...files].some((path) => folders.has(path));
    };

    class AddFileTree {
        // `tree`: {contents: {name: node}}; a single-file torrent's file node has
        // no `path`, so paths are rebuilt from the names.
        constructor(tree) {
            this.files = [];
            this.lastIndex = -1;
            this._collect(tree?.contents ?? {}, '');
            this.files.sort((a, b) => a.index - b.index);
            this._build(new Map(), false);
            // A short list is easier to judge fully open; a long one opens
            // only its top folder.
            if (this.files.length <= EXPAND_ALL_LIMIT) this._expandAll(this.root);
            else if (this.root.children.length === 1 && this.root.children[0].children)
                this.root.children[0].expanded = true;
        }

        _collect(contents, prefix) {
            for (const [name, node] of Object.entries(contents)) {
                const path = prefix ? prefix + '/' + name : name;
                if (node.type === 'dir' || node.contents) {
                    this._collect(node.contents ?? {}, path);
                } else if (Ostrel.isPaddingFile(path)) {
                    // Kept out of the rows; its index still counts for the
                    // daemon's list of priorities.
                    this.lastIndex = Math.max(this.lastIndex, Number(node.index ?? 0));
                } else {
                    this.files.push({
                        index: Number(node.index ?? 0),
                        path,
                        original: path,
                        size: Number(node.length ?? 0),
                        priority: NORMAL,
                    });
                }
            }
        }

        // The rows follow the files' current paths, folders in the order
        // their first file comes in. `previous` maps a folder path to the
        // folder row that stands for it (the same folder, or one renamed to
        // it): its id, and so the open state the grid keeps for it, carries
        // over. Any other folder gets a new id and shows as `open` says.
        _build(previous, open) {
            this.root = { id: 'root', name: '', children: [], expanded: true };
            const folders = new Map([['', this.root]]);
            const folderOf = (path) => {
                if (folders.has(path)) return folders.get(path);
                const parent = folderOf(parentOf(path));
                const before = previous.get(path);
                const folder = {
                    id: before ? before.id : newFolderId(),
                    name: path.slice(path.lastIndexOf('/') + 1),
                    path,
                    size: 0,
                    priority: NORMAL,
                    children: [],
                    expanded: before ? before.expanded : open,
                };
                parent.children.push(folder);
                folders.set(path, folder);
                return folder;
            };
            for (const file of this.files) {
                const name = file.path.slice(file.path.lastIndexOf('/') + 1);
                folderOf(parentOf(file.path)).children.push({
                    id: 'f:' + file.index,
                    name,
                    path: file.path,
                    size: file.size,
                    priority: file.priority,
                    file,
                });
            }
            this.folders = folders;
            this.recompute();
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

        // Renames the file or folder row `id` to `text`, which may hold "/"
        // to move it into new folders below its own folder. Answers
        // {changed: false} for an empty or unchanged name, {error: 'invalid'}
        // for an empty, "." or ".." component, {error: 'taken'} when the
        // name is a sibling's or two files would end on one path (nothing
        // changes then), else {changed: true}. A folder's rename moves every
        // file below it. Folders stay open or closed as they were, the renamed
        // one and those below it included; folders the new name makes open.
        rename(id, text) {
            const node = this.find(id);
            const parts = nameParts(text);
            const name = parts.join('/');
            if (!node || node === this.root || !name || name === node.name) return { changed: false };
            if (parts.some((part) => ONLY_DOTS.test(part))) return { error: 'invalid', name };
            const base = parentOf(node.path);
            const parent = this.folders.get(base);
            if (parent.children.some((row) => row !== node && row.name === name)) return { error: 'taken', name };
            const target = base ? base + '/' + name : name;
            const moved = new Map();
            for (const file of this.files) {
                if (node.file === file) moved.set(file, target);
                else if (node.children && file.path.startsWith(node.path + '/'))
                    moved.set(file, target + file.path.slice(node.path.length));
            }
            if (!distinctPaths(this.files.map((file) => moved.get(file) ?? file.path))) return { error: 'taken', name };
            for (const [file, path] of moved) file.path = path;
            // A folder the rename moves onto one that stays is that one.
            const inRenamed = (path) => node.children && (path === node.path || path.startsWith(node.path + '/'));
            const previous = new Map();
            for (const [path, folder] of this.folders)
                if (inRenamed(path)) previous.set(target + path.slice(node.path.length), folder);
            for (const [path, folder] of this.folders) if (!inRenamed(path)) previous.set(path, folder);
            this._build(previous, true);
            return { changed: true };
        }

        // File index -> new path for every file whose path differs from the
        // torrent's own: the daemon renames those before the torrent starts.
        mappedFiles() {
            const mapped = {};
            for (const file of this.files) if (file.path !== file.original) mapped[file.index] = file.path;
            return mapped;
        }

        // One entry per file in index order, as the daemon's `file_priorities`.
        priorities() {
            const out = [];
            for (const file of this.files) out[file.index] = file.priority;
            out.length = Math.max(out.length, this.lastIndex + 1);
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
