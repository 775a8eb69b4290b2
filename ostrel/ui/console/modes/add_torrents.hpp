// The add-torrents screen (component "AddTorrents"): a browser of the local
// file system in which the user walks folders, marks torrent files and adds
// them to the daemon with a download folder and a paused flag. The files are
// read here and sent whole, so the daemon need not share this file system.
//
// The folder shown is always the path the user walked, element by element:
// it is never resolved through symbolic links, so going up returns to where
// the user came from, and a link that loops is shown as a folder that cannot
// be listed rather than followed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/ui/console/modes/base_mode.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"

namespace ostrel {
class Config;
}

namespace ostrel::ui {
class CoreConfig;
}

namespace ostrel::console {

class ConsoleUI;
class TorrentList;

// The text of the "Help" popup.
std::string add_torrents_help_text();

class AddTorrents : public BaseMode, public PopupsHandler {
public:
    static constexpr std::string_view COMPONENT_NAME = "AddTorrents";

    // One entry of the folder listed.
    struct Row {
        std::string name;
        // A folder: its number of entries, -1 when it cannot be listed. A
        // file: its size in bytes.
        std::int64_t size = 0;
        // Seconds since the epoch.
        double mtime = 0;
        std::string path;
        bool is_dir = false;
    };

    // `parent_mode` is the screen the add returns to and reports on,
    // `core_config` the copy of the daemon's settings the add starts from,
    // and `config` is console.conf; all must outlive this screen. Lists the
    // folder the last add was made from.
    AddTorrents(TorrentList& parent_mode, CursesScreen& screen, ui::CoreConfig& core_config, Config& config,
                std::string encoding = "");
    ~AddTorrents() override;

    // Back to the torrent list.
    void back_to_overview();

    // The folder is listed again: files may have come and gone while the
    // screen was not shown. Folder, marks and sort order stay.
    Pending<void> resume() override;
    void refresh() override;
    void on_resize(int rows, int cols) override;
    // Every key that is ready.
    void read_input() override;
    // One key as read_input handles it.
    void handle_key(int c);

    // The folder shown, as "/" followed by the path's parts; elements past
    // path_stack_pos() are the folder the user came up from.
    const std::vector<std::string>& path_stack() const { return path_stack_; }
    int path_stack_pos() const { return path_stack_pos_; }
    std::string current_path() const;
    // Folders first, then files, as sorted.
    const std::vector<Row>& rows_listed() const { return raw_rows_; }
    // Why the folder shown could not be listed; empty when it was.
    const std::string& listing_error() const { return listing_error_; }
    int cursel() const { return cursel_; }
    int view_offset() const { return view_offset_; }
    // Marked file names, in the order they were marked.
    const std::vector<std::string>& marked() const { return marked_; }
    int last_mark() const { return last_mark_; }
    const std::string& sort_column() const { return sort_column_; }
    bool reverse_sort() const { return reverse_sort_; }
    // The rows the listing has room for.
    int listing_space() const { return rows() - 5; }

private:
    struct AddBatch;

    ConsoleUI* consoleui() const;
    bool is_active() const;
    void list_folder();
    void sort_rows();
    void format_rows();
    void draw_location();
    void draw_heading();
    void draw_rows();
    void scroll_up(int by);
    void scroll_down(int by);
    void enter_folder();
    void go_up();
    void reset_position();
    void toggle_mark();
    void mark_range();
    bool is_mark(const std::string& name) const;
    void set_sort(std::string_view column);
    void show_add_popup();
    void add_marked(const std::string& location, bool paused);
    void show_help();

    TorrentList& parent_mode_;
    ui::CoreConfig& core_config_;
    Config& config_;
    std::vector<std::string> path_stack_;
    int path_stack_pos_ = 0;
    std::vector<Row> raw_rows_;
    std::vector<std::string> formatted_rows_;
    std::string listing_error_;
    int cursel_ = 0;
    int view_offset_ = 0;
    std::vector<std::string> marked_;
    int last_mark_ = -1;
    std::string sort_column_ = "date";
    bool reverse_sort_ = true;
};

}  // namespace ostrel::console
