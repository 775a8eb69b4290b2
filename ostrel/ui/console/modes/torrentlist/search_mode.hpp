// Search mode, the minor mode of the torrent list that finds torrents by
// name as the user types: matching rows are highlighted, Up and Down go to
// the previous and next match, the bottom bar shows the search string.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/ui/console/modes/torrentlist/minor_mode.hpp"

namespace ostrel::console {

class TorrentList;

enum class SearchState { empty = 0, failing = 1, success = 2, start_reached = 3, end_reached = 4 };
enum class SearchDirection { first, last, next, previous };

class SearchMode : public MinorMode {
public:
    // Further bytes of a multi-byte character: the next byte, or nothing when
    // none is ready (never waits).
    using ByteReader = std::function<std::optional<int>()>;

    // Reads further bytes from the list's terminal unless given a reader.
    explicit SearchMode(TorrentList& list, ByteReader read_byte = {});

    void set_statusbar_args(StatusBarsLayout& layout) override;
    void update_cursor() override;
    void update_colors(int row, RowColors& colors) override;
    ReadState handle_read(int c) override;

    // Selects the first matching row in the direction and scrolls to it.
    void do_search(SearchDirection direction);

    SearchState search_state() const { return state_; }
    const std::string& search_string() const { return search_string_; }

private:
    void leave();
    std::string current_name() const;
    void append_bytes(std::string_view bytes);

    TorrentList& list_;
    ByteReader read_byte_;
    SearchState state_ = SearchState::empty;
    std::string search_string_;
};

// Whether `name` contains `needle` with letter case ignored (ASCII and,
// through the locale, other letters).
bool contains_ignoring_case(std::string_view name, std::string_view needle);

}  // namespace ostrel::console
