/*
 * Builds the console's main screen. The constructor creates the table view and the filter sidebar
 * and lays out their windows. start reads the column settings, shows the help once as a welcome
 * and asks for the first rows; update then asks for rows while connected and not paused. A key
 * read by read_input goes through handle_key, which offers it in turn to an open popup, a few
 * screen-wide keys, a focused sidebar, an active minor mode, the table view and finally
 * handle_screen_key. refresh redraws either everything or only the rows the view reports as
 * changed, and flushes all windows with one doupdate.
 */
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"

#include <curses.h>

#include <stdexcept>

#include "ostrel/files/config.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/torrent_detail.hpp"
#include "ostrel/ui/console/modes/torrentlist/add_popups.hpp"
#include "ostrel/ui/console/modes/torrentlist/filter_sidebar.hpp"
#include "ostrel/ui/console/modes/torrentlist/queue_mode.hpp"
#include "ostrel/ui/console/modes/torrentlist/search_mode.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_view_columns.hpp"
#include "ostrel/ui/console/statusbars.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.torrentlist.torrent_list");

// Passed to both the welcome popup in start and the 'h' help popup, so the two open at the same
// size.
constexpr double LIST_HELP_WIDTH = 0.65;

// Every layout setting of this screen (show_sidebar, sidebar_width and the view's own keys) lives
// in this section of console.conf.
Map& view_section(Config& config)
{
    return config.config()["torrentview"].as_map();
}

bool config_flag(Config& config, std::string_view key)
{
    // Only a stored boolean true counts; a missing key or a value of another type reads as false.
    const Value* value = view_section(config).find_string(key);
    return value && value->is_bool() && value->as_bool();
}

int table_color_pair()
{
    // Pair 0 is the terminal's default colours, so the table window can still be made without
    // colour support.
    try {
        return get_color_pair("green", "black");
    } catch (const std::out_of_range&) {
        // Colours were never started (a terminal without them).
        return 0;
    }
}

}  // namespace

// Builds the help as markup: each key is wrapped in the info colour and followed by " - " and its
// description.
std::string torrent_list_help_text()
{
    struct KeyLine {
        std::string_view key;
        std::string_view description;
    };
    // Groups of key lines, separated by empty lines.
    static const std::vector<std::vector<KeyLine>> groups = {
        {{"'h'", "Show this help"},
         {"'p'", "Open preferences"},
         {"'l'", "Enter Command Line mode"},
         {"'e'", "Show the event log view ({!info!}'q'{!normal!} to go back to overview)"}},
        {{"'a'", "Add a torrent"}, {"Delete", "Delete a torrent"}},
        {{"'/'",
          "Search torrent names. Searching starts immediately - matching torrents are highlighted in green, you "
          "can cycle through them with Up/Down arrows and Home/End keys You can view torrent details with right "
          "arrow, open action popup with Enter key and exit search mode with '/' key, left arrow or backspace "
          "with empty search field"}},
        {{"'q'", "Enter queue mode"}},
        {{"'S'", "Show or hide the sidebar"}},
        {{"Enter",
          "Show torrent actions popup. Here you can do things like pause/resume, remove, recheck and so on. "
          "These actions apply to all currently marked torrents. The currently selected torrent is automatically "
          "marked when you press enter."}},
        {{"'o'",
          "Show and set torrent options - this will either apply to all selected torrents(but not the "
          "highlighted one) or currently selected torrent if nothing is selected"}},
        {{"'Q'", "quit ostrel-console"}, {"'C'", "show connection manager"}},
        {{"'m'", "Mark a torrent"},
         {"'M'", "Mark all torrents between currently selected torrent and last marked torrent"},
         {"'c'", "Clear selection"}},
        {{"'v'", "Show a dialog which allows you to choose columns to display"},
         {"'<' / '>'", "Change column by which to sort torrents"}},
        {{"Right Arrow",
          "Torrent Detail Mode. This includes more detailed information about the currently selected torrent, "
          "as well as a view of the files in the torrent and the ability to set file priorities."}},
    };
    std::string text =
        "This screen shows an overview of the current torrents Ostrel is managing. The currently selected "
        "torrent is indicated with a white background. You can change the selected torrent using the up/down "
        "arrows or the PgUp/PgDown keys. Home and End keys go to the first and last torrent respectively.\n\n"
        "Operations can be performed on multiple torrents by marking them and then hitting Enter. See below for "
        "the keys used to mark torrents.\n\n"
        "You can scroll a popup window that doesn't fit its content (like this one) using the up/down arrows, "
        "PgUp/PgDown and Home/End keys.\n\n"
        "The actions you can perform and the keys to perform them are as follows:\n";
    // The intro ends in a newline, so this extra newline leaves exactly one empty line before each
    // group.
    for (const auto& group : groups) {
        text += "\n";
        for (const auto& line : group)
            text += "{!info!}" + std::string(line.key) + "{!normal!} - {|indent_pos:|}" +
                    std::string(line.description) + "\n";
    }
    return text;
}

// The members are built in the body because layout_windows needs both the view and the sidebar to
// exist.
TorrentList::TorrentList(CursesScreen& screen, StatusBars& statusbars, ui::CoreConfig& core_config, Config& config,
                         std::string encoding, ConsoleUI* console, ui::SessionProxy* session_proxy)
    : BaseMode(screen, statusbars, std::move(encoding), false, std::string(COMPONENT_NAME), {"SessionProxy"}),
      core_config_(core_config),
      config_(config),
      console_(console),
      session_proxy_(session_proxy)
{
    torrentview_ = std::make_unique<TorrentView>(*this, config_);
    sidebar_ = std::make_unique<FilterSidebar>(*this, config_);
    // Shows or hides the sidebar and makes the table window; start and resume lay out again later.
    layout_windows();
}

TorrentList::~TorrentList() = default;

// With a ConsoleUI the console decides; without one, the screen counts as active when the screen's
// key reader is this object.
bool TorrentList::is_active() const
{
    if (const ConsoleUI* ui = consoleui()) return ui->is_active_mode(*this);
    return screen().reader() == static_cast<const CursesStdIO*>(this);
}

Pending<void> TorrentList::start()
{
    // This must run first: it fills the shown columns and the status fields that toggle_sidebar's
    // header and the first update rely on.
    torrentview_->on_config_changed();
    toggle_sidebar();
    if (const Value* first_run = config_.config().find_string("first_run");
        first_run && first_run->is_bool() && first_run->as_bool()) {
        push_popup(std::make_shared<MessagePopup>(static_cast<PopupsHandler&>(*this), "Welcome to Ostrel",
                                                  torrent_list_help_text(), ALIGN::DEFAULT, 0.75, LIST_HELP_WIDTH));
        // The flag is cleared and saved at once, so the welcome popup is shown on a single start
        // only.
        config_.config()["first_run"] = false;
        config_.save();
    }
    // When not connected, the first rows arrive through a later update call.
    if (ui::client().connected()) return torrentview_->update(false);
    return make_ready();
}

Pending<void> TorrentList::update()
{
    // The view redraws by itself when the answer arrives, since update is passed true here.
    if (paused_ || !ui::client().connected()) return make_ready();
    return torrentview_->update(true);
}

Pending<void> TorrentList::resume()
{
    // The terminal may have been resized while another screen was shown.
    layout_windows();
    torrentview_->update_columns();
    // Cached row texts were formatted for the old column widths and must be rebuilt.
    torrentview_->clear_row_cache();
    return BaseMode::resume();
}

void TorrentList::on_resize(int rows, int cols)
{
    BaseMode::on_resize(rows, cols);
    // The open popup lays itself out again for the new terminal size.
    if (Popup* top = popup()) top->handle_resize();
    // toggle_sidebar also redraws, so an inactive screen is only laid out again on resume.
    if (is_active()) toggle_sidebar();
}

void TorrentList::on_config_changed()
{
    config_.save();
    torrentview_->on_config_changed();
}

// Example: 120 columns with show_sidebar true and sidebar_width 25 give 95; a hidden sidebar or a
// non-integer width counts as 0, and the result is never below 1.
int TorrentList::torrentview_columns() const
{
    const Value* width = view_section(config_).find_string("sidebar_width");
    const int sidebar =
        config_flag(config_, "show_sidebar") && width && width->is_int() ? static_cast<int>(width->as_int()) : 0;
    return std::max(cols() - sidebar, 1);
}

void TorrentList::layout_windows()
{
    const bool show = config_flag(config_, "show_sidebar");
    if (show) {
        // rows() - 2 leaves the top status bar and the bottom status bar free.
        sidebar_->resize_window(std::max(rows() - 2, 1), sidebar_->width());
        sidebar_->show();
    } else {
        sidebar_->hide();
        sidebar_->set_focused(false);
    }
    const int width = torrentview_columns();
    // The table starts on row 1, below the top bar, and at x = cols - width, so it sits right of
    // the sidebar: 120 - 95 = 25.
    torrentview_window_ = mkwin(table_color_pair(), std::max(rows() - 2, 1), width, 1, cols() - width);
}

void TorrentList::toggle_sidebar()
{
    layout_windows();
    torrentview_->update_columns();
    torrentview_->clear_row_cache();
    refresh();
}

// Does nothing without a ConsoleUI; a failed load of the details is only logged, and the detail
// screen stays active.
void TorrentList::show_torrent_details(const std::string& torrent_id)
{
    ConsoleUI* ui = consoleui();
    if (!ui) return;
    if (auto* detail = dynamic_cast<TorrentDetail*>(ui->set_mode(TorrentDetail::COMPONENT_NAME)))
        detail->update(torrent_id).on_error([](const Failure& failure) {
            logger().warning("Could not show the torrent's details: {}", failure.message());
        });
}

// The redraw brings in the new mode's status bar text and cursor.
void TorrentList::set_minor_mode(std::shared_ptr<MinorMode> mode)
{
    minor_mode_ = std::move(mode);
    refresh();
}

void TorrentList::refresh()
{
    refresh(std::nullopt);
}

void TorrentList::refresh(const TorrentView::ChangedRows& changed_rows)
{
    // A filter change asks for this, and it is applied before any row is drawn so the new rows
    // start at the top.
    if (go_top_) {
        torrentview_->go_top();
        go_top_ = false;
    }
    const bool active = is_active();
    // An empty list of rows counts the same as none, so a key that reports no rows gets a full
    // redraw.
    const bool whole = !changed_rows || changed_rows->empty();
    WINDOW* table = torrentview_window_.get();
    if (whole) {
        // A full redraw of an inactive screen is skipped altogether.
        if (!active) return;
        werase(stdscr());
        if (table) werase(table);
    }
    // The header row is redrawn on every refresh, partial or full.
    if (table) add_string(table_row(1), torrentview_->column_string(), table);

    StatusBarsLayout layout;
    if (const auto& filter = torrentview_->curr_filter())
        layout.topbar = statusbars().topbar() + "    {!filterstatus!}Current filter: " + escape_markup(*filter);
    // The minor mode may change the status bar texts before they are drawn.
    if (minor_mode_) minor_mode_->set_statusbar_args(layout);
    draw_statusbars(layout);

    torrentview_->update_torrents(whole ? std::nullopt : changed_rows);

    // Without a minor mode the cursor is hidden; a mode such as search places it itself.
    if (minor_mode_)
        minor_mode_->update_cursor();
    else
        safe_curs_set(Curser::INVISIBLE);

    // A partial redraw of an inactive screen still writes into the windows, but only the active
    // screen sends them to the terminal.
    if (!active) return;
    wnoutrefresh(stdscr());
    if (table) wnoutrefresh(table);
    if (!sidebar_->hidden()) sidebar_->refresh();
    refresh_popup();
    // The windows are staged with wnoutrefresh and sent to the terminal together here.
    doupdate();
}

void TorrentList::read_input()
{
    int c = wgetch(stdscr());
    if (c == ERR) return;
    if (c == KEY_ESC) {
        // Esc with a key right behind it is an Alt combination, which this
        // screen has no use for; Esc alone goes on as a key.
        if (wgetch(stdscr()) != ERR) return;
    }
    handle_key(c);
}

void TorrentList::handle_key(int c)
{
    // An open popup takes every key, the screen-wide ones included.
    if (popup()) {
        popup_handle_read(c);
        refresh();
        return;
    }
    switch (c) {
        case 'Q':
            if (ConsoleUI* ui = consoleui()) ui->quit_from_key();
            return;
        case 'C':
            switch_mode("ConnectionManager");
            return;
        case 'q':
            // Queue mode acts on the marked torrents, the selected one included.
            if (const auto row = torrentview_->cursel()) {
                torrentview_->update_marked(*row);
                set_minor_mode(std::make_shared<QueueMode>(this, torrentview_->selected_torrent_ids()));
            }
            return;
        case '/':
            if (auto* search = dynamic_cast<SearchMode*>(minor_mode_.get())) {
                // Held for the same reason as below: the search mode may leave itself while it
                // handles '/'.
                const std::shared_ptr<MinorMode> keep = minor_mode_;
                search->handle_read(c);
            } else {
                set_minor_mode(std::make_shared<SearchMode>(*this));
            }
            return;
        default:
            break;
    }
    // KEY_RIGHT goes on so that handle_screen_key can take the focus back from the sidebar.
    if (sidebar_->has_focus() && c != KEY_RIGHT) {
        sidebar_->handle_read(c);
        refresh();
        return;
    }
    // Until the daemon first answers, the count is negative and table keys are dropped.
    if (torrentview_->numtorrents() < 0) return;
    if (minor_mode_) {
        // The mode may leave itself (set_minor_mode) while handling the key.
        const std::shared_ptr<MinorMode> keep = minor_mode_;
        keep->handle_read(c);
        return;
    }
    TorrentView::ChangedRows changed;
    // The view gets the key first; only a key it ignores is tried as a screen key, and a false
    // answer means no redraw here.
    if (torrentview_->handle_read(c) != ReadState::IGNORED) {
        changed = torrentview_->take_changed_rows();
    } else if (!handle_screen_key(c, changed)) {
        return;
    }
    refresh(changed);
}

// Answers whether the caller should redraw. Screen switches and 'S' answer false because the new
// screen or toggle_sidebar draws by itself. The reset rows make the redraw a full one.
bool TorrentList::handle_screen_key(int c, TorrentView::ChangedRows& changed)
{
    changed.reset();
    switch (c) {
        case KEY_LEFT:
            if (!sidebar_->hidden()) sidebar_->set_focused(true);
            return true;
        case KEY_RIGHT:
            if (sidebar_->has_focus()) {
                sidebar_->set_focused(false);
                return true;
            }
            if (auto id = torrentview_->current_torrent_id()) show_torrent_details(*id);
            return true;
        case 'a':
            show_torrent_add_popup(*this);
            return true;
        case 'v':
            show_column_chooser();
            return true;
        case 'h':
            show_help_popup("Help");
            return true;
        case 'p':
            switch_mode("Preferences");
            return false;
        case 'e':
            switch_mode("EventView");
            return false;
        case 'S': {
            Value& show = view_section(config_)["show_sidebar"];
            // A missing or non-boolean value reads as hidden, so the first press shows the
            // sidebar.
            show = !(show.is_bool() && show.as_bool());
            config_.save();
            toggle_sidebar();
            return false;
        }
        case 'l':
            switch_mode("CmdLine");
            return false;
        default:
            return true;
    }
}

void TorrentList::show_help_popup(std::string_view title)
{
    push_popup(std::make_shared<MessagePopup>(static_cast<PopupsHandler&>(*this), std::string(title),
                                              torrent_list_help_text(), ALIGN::DEFAULT, 0.75, LIST_HELP_WIDTH));
}

void TorrentList::show_column_chooser()
{
    push_popup(std::make_shared<TorrentViewColumns>(*this));
}

// Without a ConsoleUI there is nothing to switch, and an unknown screen name is logged instead of
// being thrown up to the key handler.
void TorrentList::switch_mode(std::string_view name)
{
    ConsoleUI* ui = consoleui();
    if (!ui) return;
    try {
        ui->set_mode(name);
    } catch (const std::runtime_error&) {
        // Screens of later versions of the console are not registered.
        logger().info("The {} screen is not available yet", name);
    }
}

}  // namespace ostrel::console
