// The ways a plugin's browser script adds to the page: a toolbar button, a
// torrent column, a details tab, a torrent-menu item and a preferences page.
// Each addition is listed here by kind while it is in force; the pieces of the
// page follow the list (what is there when they are built, then every
// addition and removal), so an addition made before a piece exists, or while
// it is open, shows all the same.
(() => {
    'use strict';
    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const KINDS = ['toolbarButton', 'torrentColumn', 'detailsTab', 'torrentMenuItem', 'preferencesPage'];

    class Extensions extends Ui.Emitter {
        constructor() {
            super();
            this.lists = new Map(KINDS.map((kind) => [kind, []]));
        }

        // `spec.id` names the addition among those of its kind; a second one
        // of the same id is refused, so that no plugin takes another's place.
        add(kind, spec) {
            const list = this.lists.get(kind);
            if (!list) throw new Error(`No extension point "${kind}"`);
            if (!spec || typeof spec.id !== 'string' || !spec.id) throw new Error(`A ${kind} needs an id`);
            if (list.some((s) => s.id === spec.id)) throw new Error(`There is already a ${kind} "${spec.id}"`);
            list.push(spec);
            this.emit('add', kind, spec);
            return spec;
        }

        remove(kind, spec) {
            const list = this.lists.get(kind);
            const at = list ? list.indexOf(spec) : -1;
            if (at < 0) return false;
            list.splice(at, 1);
            this.emit('remove', kind, spec);
            return true;
        }

        list(kind) {
            return (this.lists.get(kind) || []).slice();
        }

        // Calls `onAdd` for each addition of the kind in force now and later,
        // `onRemove` for each that goes; answers a function that stops it.
        follow(kind, onAdd, onRemove) {
            for (const spec of this.list(kind)) onAdd(spec);
            const offAdd = this.on('add', (k, spec) => k === kind && onAdd(spec));
            const offRemove = this.on('remove', (k, spec) => k === kind && onRemove(spec));
            return () => {
                offAdd();
                offRemove();
            };
        }
    }

    Ostrel.EXTENSION_KINDS = KINDS;
    Ostrel.extensions = new Extensions();
})();
