// The add-torrent dialog: torrents waiting to be added (files, URLs of
// torrent files, magnet URIs) are listed, and Add hands them to the daemon.
// This is the small form: a list with Add and Cancel, no per-torrent
// options yet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/component.hpp"

namespace Gtk {
class Dialog;
}

namespace ostrel::gtkui {

class AddTorrentDialog : public Component {
public:
    struct Entry {
        enum class Kind { file, url, magnet };
        Kind kind;
        // The path, URL or URI as given (a magnet URI exactly as given).
        std::string source;
        // The text the list shows.
        std::string name;
        // A file's bytes as base64 text; empty for the other kinds.
        std::string filedump;
    };

    AddTorrentDialog();
    ~AddTorrentDialog() override;

    // Files that cannot be read are logged and skipped.
    void add_from_files(const std::vector<std::string>& filenames);
    void add_from_url(const std::string& url);
    // Texts that are not magnet URIs are logged and skipped.
    void add_from_magnets(const std::vector<std::string>& uris);

    // Shows the dialog; with focus it is presented with the main window's
    // last event time, so that the window manager lets it take the focus.
    void show(bool focus = false);
    // Hides the dialog and forgets every pending torrent.
    void hide();

    // The URL prompt: prefilled from the clipboard when that holds a URL or
    // a magnet URI. The main window calls it when the clipboard holds one.
    void on_button_url_clicked();
    // Sends every pending torrent to the daemon, then hides the dialog.
    void on_button_add_clicked();
    void on_button_cancel_clicked();

    const std::vector<Entry>& pending() const;
    Gtk::Dialog& dialog();
    // The URL prompt's window; nullptr while it is not open.
    Gtk::Dialog* url_prompt();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::gtkui
