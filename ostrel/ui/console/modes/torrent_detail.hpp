// The torrent detail screen (component "TorrentDetail"): one torrent's
// status lines above its files as a collapsible tree with size, progress
// and priority per row. Files and folders are marked, given a download
// priority and renamed here; the torrent actions and options popups of the
// torrent list open over it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/ui/client/daemon_proxy.hpp"
#include "ostrel/ui/console/modes/base_mode.hpp"
#include "ostrel/ui/console/modes/file_tree.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::ui {
class SessionProxy;
}

namespace ostrel::console {

class ConsoleUI;
struct ActionsScreen;

// The column widths for a screen width: flexible name column, then 15, 15
// and 20; four equal columns when the fixed ones do not fit.
std::vector<int> detail_column_widths(int cols);

// The help popup's text.
std::string torrent_detail_help_text();

class TorrentDetail : public BaseMode, public PopupsHandler {
public:
    static constexpr std::string_view COMPONENT_NAME = "TorrentDetail";

    // `parent_mode` is the torrent list (where the screen returns to);
    // both it and `config` (console.conf) must outlive the screen, as do
    // `console` (which switches screens) and `session_proxy` (which answers
    // the torrent's status) when given.
    TorrentDetail(CursesScreen& screen, BaseMode& parent_mode, Config& config, std::string encoding = "",
                  ConsoleUI* console = nullptr, ui::SessionProxy* session_proxy = nullptr);
    ~TorrentDetail() override;

    // The status keys asked for.
    static const std::vector<std::string>& status_keys();

    // Sets the id when given (dropping the tree), then asks for the shown
    // torrent's status; nothing without a torrent.
    Pending<void> update(std::optional<std::string> torrent_id);
    Pending<void> update() override;
    Pending<void> start() override;
    // Drops the torrent, so nothing is asked while another screen is shown.
    Pending<void> pause() override;

    // Another torrent starts without marks; the same one keeps them.
    void set_torrent_id(std::optional<std::string> torrent_id);
    const std::optional<std::string>& torrent_id() const { return torrentid_; }
    // A status answer for the shown torrent: builds or refreshes the tree,
    // then redraws.
    void set_state(Map state);
    void back_to_overview();

    void on_resize(int rows, int cols) override;
    void refresh() override;
    void read_input() override;
    // One key as read_input handles it.
    void handle_key(int c);

    // --- state, for the owner's tests and the drawing --------------------
    const std::optional<Map>& torrent_state() const { return torrent_state_; }
    const std::optional<std::vector<FileEntry>>& file_list() const { return file_list_; }
    // Entry index -> 1 for a marked file, the marked files below for a
    // folder.
    const std::map<int, int>& marked() const { return marked_; }
    int current_file_idx() const { return current_file_idx_; }
    int file_off() const { return file_off_; }
    bool more_to_draw() const { return more_to_draw_; }
    const std::string& column_string() const { return column_string_; }
    const std::vector<int>& column_widths() const { return column_widths_; }
    const std::string& files_sep() const { return files_sep_; }
    // The row of the column heading.
    int listing_start() const { return listing_start_; }
    // The highlighted entry; null without a tree.
    FileEntry* current_entry();
    // The file or folder with that index; null when there is none.
    FileEntry* entry(int index);
    // Whether this is the console's active screen (without a console: the
    // screen's key reader).
    bool is_active() const;

    // Marks the entry (a folder with every file below) or, when it is
    // marked or partly marked, unmarks it and everything below.
    void toggle_mark(int index);
    void clear_marks();

private:
    void on_file_renamed(const List& args);
    void on_folder_renamed(const List& args);
    void on_torrent_removed(const List& args);

    void set_marked(FileEntry& entry, bool mark);
    void recount_marks();
    void move_highlight(int rows);
    void priority_menu();
    void rename_popup();
    void send_priorities(int priority);
    std::string full_folder_path(int index) const;
    ActionsScreen actions_screen();

    void render_header(int row);
    int draw_files(int row);

    BaseMode& parent_mode_;
    Config& config_;
    ConsoleUI* const console_;
    ui::SessionProxy* const session_proxy_;
    std::optional<std::string> torrentid_;
    // The torrent the marks belong to (kept while no torrent is shown).
    std::optional<std::string> marks_torrent_;
    std::optional<Map> torrent_state_;
    std::optional<std::vector<FileEntry>> file_list_;
    std::map<int, FileEntry*> file_dict_;
    std::map<int, std::string> full_names_;
    // The daemon's last per-file priorities, by file index.
    std::vector<int> last_priorities_;
    std::map<int, int> marked_;
    // Files marked, by index: the folder counts follow from it.
    std::set<int> marked_files_;
    int current_file_idx_ = 0;
    int file_off_ = 0;
    bool more_to_draw_ = false;
    std::vector<int> column_widths_;
    std::string column_string_;
    std::string files_sep_;
    int listing_start_ = 0;
    std::vector<std::pair<std::string, ui::EventHandler>> handlers_;
    std::weak_ptr<Popup> rename_error_;
};

}  // namespace ostrel::console
