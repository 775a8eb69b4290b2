// The add-torrent popups of the torrent list: the source choice ("Add
// torrent"), the URL or magnet entry, and the add report the add-torrents
// screen uses too.
#pragma once

#include <string>
#include <vector>

namespace ostrel::console {

class TorrentList;

// "Torrents Added" when nothing failed, else "Torrent Add Report" listing
// the failure texts (markup, already escaped).
void report_add_status(TorrentList& list, int added, int failed, const std::vector<std::string>& failures);

// The "Add torrent" popup, replacing the list's popups.
void show_torrent_add_popup(TorrentList& list);

// The "Add Torrent (Esc to cancel)" URL or magnet entry, on top of the
// list's popups.
void show_add_url_popup(TorrentList& list);

// Sends one URL or magnet URI to the daemon with the save path and the
// paused flag; an entry that is neither shows an "Error" popup. Reports the
// outcome with report_add_status. An empty entry does nothing.
void add_torrent_url(TorrentList& list, const std::string& url, const std::string& path, bool paused);

}  // namespace ostrel::console
