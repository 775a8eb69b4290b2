/*
 * Builds and drives the torrent list's filter sidebar: one checked input per FILTER_STATES entry,
 * with "All" checked at the start. Each update call asks the daemon for the filter tree and writes
 * the per-state counts into the matching boxes. Space moves the single check and passes the chosen
 * state name to the torrent view's filter. The width is kept in console.conf under
 * torrentview.sidebar_width; it is read when needed and written back on resize. checked_index_
 * indexes both the inputs and FILTER_STATES, which line up because the constructor adds one field
 * per state in order.
 */
#include "ostrel/ui/console/modes/torrentlist/filter_sidebar.hpp"

#include <curses.h>

#include <algorithm>
#include <array>

#include "ostrel/files/config.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.torrentlist.filter_sidebar");

// The name serves as the box's name, its first text and the filter value; an empty colour keeps
// the default.
struct FilterState {
    std::string_view name;
    std::string_view color;
};
// The order matters: an entry's index is its input's index and the value checked_index_ takes.
constexpr std::array<FilterState, 10> FILTER_STATES = {{
    {"All", ""},
    {"Active", ""},
    {torrent_state::DOWNLOADING, "green,black"},
    {torrent_state::SEEDING, "cyan,black"},
    {torrent_state::PAUSED, ""},
    {torrent_state::ERROR, "red,black"},
    {torrent_state::CHECKING, "blue,black"},
    {torrent_state::QUEUED, ""},
    {torrent_state::ALLOCATING, "yellow,black"},
    {torrent_state::MOVING, "green,black"},
}};

// The narrowest the sidebar gets: its frame and one cell of text.
constexpr int MIN_SIDEBAR_WIDTH = 3;

int configured_width(const Config& config)
{
    const Value* view = config.config().find_string("torrentview");
    const Value* width = view && view->is_map() ? view->as_map().find_string("sidebar_width") : nullptr;
    // Gives 25 when the section or key is missing or not an int; callers clamp the result.
    return width && width->is_int() ? static_cast<int>(width->as_int()) : 25;
}

}  // namespace

FilterSidebar::FilterSidebar(TorrentList& torrentlist, Config& config)
    : Sidebar(torrentlist, std::max(configured_width(config), MIN_SIDEBAR_WIDTH), std::max(torrentlist.rows() - 2, 3),
              " Filter ", true, Sidebar::north_bordered_pane()),
      Component(std::string(COMPONENT_NAME)),
      torrentlist_(torrentlist),
      config_(config)
{
    for (std::size_t i = 0; i < FILTER_STATES.size(); ++i) {
        const auto& state = FILTER_STATES[i];
        FieldOptions options;
        options.col = FieldColumn::absolute(0);
        if (!state.color.empty()) options.fmt["color"] = std::string(state.color);
        CheckedInputOptions check;
        // Only the first box starts checked, matching checked_index_ 0.
        check.checked = i == 0;
        check.checked_char = "*";
        check.unchecked_char = "-";
        check.checkbox_format = " %s ";
        add_field(
            std::make_unique<CheckedInput>(*this, std::string(state.name), std::string(state.name), check, options));
    }
}

int FilterSidebar::sidebar_width() const
{
    return configured_width(config_);
}

std::string FilterSidebar::checked_name() const
{
    return std::string(FILTER_STATES[static_cast<std::size_t>(checked_index_)].name);
}

Pending<void> FilterSidebar::update()
{
    if (hidden() || !ui::client().connected()) return make_ready();
    // The lifetime token is taken before the call so that an answer arriving after the list is
    // gone is dropped.
    const CursesStdIO::Lifetime alive = torrentlist_.lifetime();
    Pending<void> done;
    ui::client()
        .call("core.get_filter_tree", List{true, List{}})
        .add_callbacks(
            [this, alive, done](const Value& tree) mutable {
                // The counts are applied only while the list lives and the answer has a "state"
                // list; done resolves in every case.
                if (alive && tree.is_map())
                    if (const Value* states = tree.as_map().find_string("state"); states && states->is_list())
                        update_filter_counts(states->as_list());
                done.resolve();
            },
            [done](const Failure& failure) mutable {
                logger().debug("Filter tree request failed: {}", failure.describe());
                done.resolve();
            });
    return done;
}

void FilterSidebar::update_filter_counts(const List& states)
{
    struct Count {
        std::string state;
        std::string count;
    };
    std::vector<Count> counts;
    int widest = 0;
    for (const Value& pair : states) {
        // Entries that are not a list of at least two items with a string state are skipped, and a
        // non-int count is shown by its repr.
        if (!pair.is_list() || pair.as_list().size() < 2 || !pair.as_list()[0].is_string()) continue;
        const std::string& state = pair.as_list()[0].as_string();
        const Value& count = pair.as_list()[1];
        counts.push_back({state, count.is_int() ? std::to_string(count.as_int()) : count.repr()});
        // The width is measured in display cells, so names with wide characters still align.
        widest = std::max(widest, strwidth(state));
    }
    // The count column takes what is left after the widest name and 6 cells; a widest name of 11
    // in width 25 leaves 25 − 11 − 6 = 8 cells, and a negative result becomes 0.
    const int count_width = std::max(sidebar_width() - widest - 6, 0);
    bool changed = false;
    for (const auto& [state, count] : counts) {
        // States with no box of that name, such as ones outside FILTER_STATES, are skipped.
        auto* box = dynamic_cast<InputField*>(get_input(state));
        if (!box) continue;
        // State names come from the daemon: they become the box text, which
        // is markup.
        const std::string text =
            escape_markup(pad_string(state, widest)) + pad_string(count, count_width, " ", PadSide::LEFT);
        // set_message is on the left of the ||, so every box is updated even after one has
        // changed.
        changed = box->set_message(text) || changed;
    }
    // A single redraw covers every changed box.
    if (changed) torrentlist_.refresh();
}

ReadState FilterSidebar::handle_read(int c)
{
    if (c == KEY_SPACE) {
        const int active = active_input();
        // Space on the box already checked, or with no valid active box, changes nothing and does
        // not refilter.
        if (active == checked_index_ || active < 0 || active >= static_cast<int>(inputs().size()))
            return ReadState::READ;
        // The old box is unchecked before the new one is checked, so exactly one stays checked.
        inputs()[static_cast<std::size_t>(checked_index_)]->set_value(false);
        inputs()[static_cast<std::size_t>(active)]->set_value(true);
        checked_index_ = active;
        torrentlist_.torrentview().set_torrent_filter(FILTER_STATES[static_cast<std::size_t>(active)].name);
        return ReadState::READ;
    }
    // The boxes themselves must not toggle: exactly one stays checked.
    if (is_enter_key(c)) return ReadState::READ;
    return Sidebar::handle_read(c);
}

void FilterSidebar::on_resize(int width)
{
    // The table keeps at least one column, but the limit never drops below 3; a width of 50 on a
    // 40-column screen becomes 39.
    const int limit = std::max(torrentlist_.cols() - 1, MIN_SIDEBAR_WIDTH);
    width = std::clamp(width, MIN_SIDEBAR_WIDTH, limit);
    // The config is saved only when the width really changed.
    if (width != sidebar_width()) {
        config_.config()["torrentview"].as_map()["sidebar_width"] = width;
        config_.save();
    }
    Sidebar::on_resize(width);
    // The list is laid out after the sidebar's own resize, so it uses the new width.
    torrentlist_.toggle_sidebar();
}

}  // namespace ostrel::console
