// Recognising what the user typed into the add dialog: a URL to download, a
// magnet URI, or a bare info-hash that becomes a magnet URI.
(() => {
    'use strict';

    const Ostrel = (window.Ostrel = window.Ostrel || {});

    const HEX_HASH = new RegExp('^[0-9a-fA-F]{40}$');
    // Base32 info-hashes are what some sites print instead of hex; the server's
    // magnet parser accepts both forms.
    const BASE32_HASH = new RegExp('^[A-Za-z2-7]{32}$');
    const URL_SCHEMES = ['http', 'https', 'ftp'];

    const isInfoHash = (text) => HEX_HASH.test(text) || BASE32_HASH.test(text);

    const isMagnet = (text) => text.toLowerCase().startsWith('magnet:?') && text.toLowerCase().includes('xt=urn:btih:');

    const isUrl = (text) => {
        const colon = text.indexOf('://');
        return colon > 0 && URL_SCHEMES.includes(text.slice(0, colon).toLowerCase()) && text.length > colon + 3;
    };

    const infoHashToMagnet = (hash) =>
        'magnet:?xt=urn:btih:' + (HEX_HASH.test(hash) ? hash.toLowerCase() : hash.toUpperCase());

    // One line of user input → {kind: 'url'|'magnet'|'invalid', value}; an
    // info-hash is answered as the magnet URI it stands for.
    const classify = (line) => {
        const text = String(line ?? '').trim();
        if (!text) return null;
        if (isMagnet(text)) return { kind: 'magnet', value: text };
        if (isInfoHash(text)) return { kind: 'magnet', value: infoHashToMagnet(text) };
        if (isUrl(text)) return { kind: 'url', value: text };
        return { kind: 'invalid', value: text };
    };

    // Several entries may be pasted at once, one per line or separated by blanks.
    const classifyAll = (text) =>
        String(text ?? '')
            .split(new RegExp('\\s+'))
            .map(classify)
            .filter(Boolean);

    Ostrel.torrentSources = { isInfoHash, isMagnet, isUrl, infoHashToMagnet, classify, classifyAll };
})();
