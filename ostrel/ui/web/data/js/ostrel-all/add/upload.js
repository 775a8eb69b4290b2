// Files go to the server through its upload resource, which answers the
// server-side path of each stored file; the JSON methods then refer to the
// files by those paths.
(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    // `files`: File objects (or Blobs with a name). Resolves to the stored
    // paths in the order given; rejects when the server stored nothing.
    async function uploadFiles(files) {
        const form = new FormData();
        for (const file of files) form.append('file', file, file.name);
        const response = await fetch('upload', { method: 'POST', body: form, credentials: 'same-origin' });
        if (!response.ok) throw new Error(_('the server answered HTTP ') + response.status);
        const answer = JSON.parse(await response.text());
        const paths = answer.files ?? [];
        if (!paths.length) throw new Error(_('the server stored none of the files'));
        return paths;
    }

    // A torrent file around a raw info section (as a magnet's metadata
    // arrives), announcing to the magnet's trackers. The keys of a bencoded
    // dictionary are sorted, so "announce" < "announce-list" < "info".
    function torrentFileFrom(infoBase64, trackers = {}) {
        const encoder = new TextEncoder();
        const parts = [];
        const text = (value) => parts.push(encoder.encode(value));
        const string = (value) => {
            const bytes = encoder.encode(value);
            text(bytes.length + ':');
            parts.push(bytes);
        };
        const tiers = new Map();
        for (const [url, tier] of Object.entries(trackers)) {
            if (!tiers.has(tier)) tiers.set(tier, []);
            tiers.get(tier).push(url);
        }
        const ordered = [...tiers.keys()].sort((a, b) => a - b).map((tier) => tiers.get(tier));
        text('d');
        if (ordered.length) {
            string('announce');
            string(ordered[0][0]);
            string('announce-list');
            text('l');
            for (const urls of ordered) {
                text('l');
                urls.forEach(string);
                text('e');
            }
            text('e');
        }
        string('info');
        parts.push(Uint8Array.from(atob(infoBase64), (c) => c.charCodeAt(0)));
        text('e');
        return new Blob(parts, { type: 'application/x-bittorrent' });
    }

    Ostrel.uploadFiles = uploadFiles;
    Ostrel.torrentFileFrom = torrentFileFrom;
})();
