// The browser part of the sample plugin: one addition through each way a
// plugin has into the page, all about the daemon part's torrent labels
// (the status field "sample_label", set with "sample_plugin.set_label").
(() => {
    'use strict';

    const LABEL_KEY = 'sample_label';

    function setLabel(plugin, ids, label) {
        return Promise.all(ids.map((id) => plugin.client.call('sample_plugin.set_label', id, label))).then(() =>
            plugin.app.refresh()
        );
    }

    Ostrel.registerPlugin('Sample Plugin', {
        enable(plugin) {
            plugin.addToolbarButton({
                id: 'sample-label',
                text: 'Label',
                tooltip: 'Label the selected torrents "toolbar"',
                need: 'selection',
                handler: (ids) => setLabel(plugin, ids, 'toolbar'),
            });
            plugin.addTorrentColumn({ id: 'sample_label', header: 'Sample Label', keys: [LABEL_KEY], width: 120 });
            plugin.addTorrentMenuItem({
                id: 'sample-label',
                text: 'Sample Label "menu"',
                handler: (ids) => setLabel(plugin, ids, 'menu'),
            });
            const tabText = Ui.el('div.sample-plugin-tab', { dataset: { testid: 'sample-tab-label' } });
            plugin.addDetailsTab({
                id: 'sample',
                title: 'Sample',
                el: tabText,
                refresh: async (torrentId, panel) => {
                    const status = await panel.status(torrentId, [LABEL_KEY]);
                    Ui.text(tabText, status && status[LABEL_KEY] ? status[LABEL_KEY] : 'no label');
                },
                reset: () => Ui.text(tabText, ''),
            });
            plugin.addPreferencesPage({
                id: 'sample',
                title: 'Sample',
                create: () => {
                    const input = Ui.el('input', { dataset: { testid: 'sample-prefs-input' } });
                    const answer = Ui.el('div', { dataset: { testid: 'sample-prefs-answer' } });
                    return {
                        el: Ui.el('div', {}, input, answer),
                        // The web part's own method answers what it is given.
                        apply: async () =>
                            Ui.text(answer, String(await plugin.client.call('sample_plugin.echo', input.value))),
                    };
                },
            });
        },
        disable() {
            // Everything was added through the handle, which takes it away.
        },
    });
})();
