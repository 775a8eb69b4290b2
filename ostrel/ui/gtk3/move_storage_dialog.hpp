// The "Move Download Folder" dialog of the torrent menu: a folder field
// filled with the torrent's download folder; its Move button asks the
// daemon to move the data of the selected torrents there.
#pragma once

#include <gtkmm/window.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::gtkui {

namespace move_storage_ids {
inline constexpr std::string_view FILE = "move_storage_dialog.ui";
inline constexpr std::string_view DIALOG = "move_storage_dialog";
inline constexpr std::string_view HBOX_ENTRY = "hbox_entry";
}  // namespace move_storage_ids

// Whether the daemon can take `folder` as a destination: a whole path from
// the root, in the daemon's system's form ("/data", "C:\data", "\\server\
// share"). A relative one would lead into wherever the daemon happens to
// run from.
bool is_absolute_folder(std::string_view folder);

// Shows the dialog for the torrents `ids`, transient for `parent`, the
// field holding `location`. A folder that is not absolute is refused with
// an error and the dialog stays open for another; so does a move the
// daemon refuses, with the daemon's reason. A move the daemon takes closes
// it.
void open_move_storage_dialog(Gtk::Window& parent, std::vector<std::string> ids, const std::string& location);

}  // namespace ostrel::gtkui
