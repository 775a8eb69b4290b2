/*
 * Implements the preferences screen declared in preferences.hpp; NCURSES_NOMACROS is defined
 * before curses.h is included so that ncurses does not define macros such as refresh and move,
 * which would clash with the member functions of the same names. Showing the screen goes through
 * resume, load_config and request_config, and the answer reaches on_config, which builds the pages
 * the first time and restores them after that. Apply and OK send the changed values of the daemon
 * pages to the daemon in one call and write the values of the Interface page into console.conf at
 * the same time. Keys go first to any popup, then to Tab, Esc and the global keys, then to
 * whichever of the three zones is active.
 */
#define NCURSES_NOMACROS
#include "ostrel/ui/console/modes/preferences/preferences.hpp"

#include <curses.h>

#include <algorithm>
#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/curses_screen.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"
#include "ostrel/ui/console/widgets/fields.hpp"
#include "ostrel/ui/console/widgets/format_utils.hpp"
#include "ostrel/ui/services/core_config.hpp"

namespace ostrel::console {
namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.preferences.preferences");

// The buttons start this many columns left of the right edge.
constexpr int ACTIONS_WIDTH = 22;
// Used as both size arguments of the help MessagePopup in show_help.
constexpr double HELP_SIZE = 0.75;

// The field of a page that keys go to: the child of a check box while the
// child is being edited.
const BaseField* editing_field(const BasePreferencePane& pane)
{
    const BaseField* field = pane.active_field();
    // When a CheckedPlusInput's child is active, keys go to the child, so the child is what
    // page_takes_text has to test; any other field, null included, is returned unchanged.
    if (const auto* plus = dynamic_cast<const CheckedPlusInput*>(field); plus && plus->child_active())
        return &plus->get_child();
    return field;
}

// The section of console.conf a console setting lives in; null when the
// file lacks it (it is then left alone rather than half-written).
Map* console_section(Config& config, std::string_view section)
{
    // An empty section name means the root map of console.conf.
    if (section.empty()) return &config.config();
    // If the key exists but its value is not a map, it is treated as missing, so nothing is
    // written into a value of the wrong type.
    Value* found = config.config().find(Value(std::string(section)));
    return found && found->is_map() ? &found->as_map() : nullptr;
}

}  // namespace

std::string preferences_help_text()
{
    return _("This screen lets you view and change the daemon's and the console's settings.") + "\n\n" +
           _("It has three sections, of which one is active at a time. Tab makes the next section active, "
             "Shift+Tab the previous one.") +
           "\n\n" +
           _("The section on the left lists the categories of settings: choose one with the Up and Down "
             "arrows.") +
           "\n\n" +
           _("The section on the right shows the settings of the chosen category: move between them with the Up "
             "and Down arrows. The keys of each kind of setting are listed below.") +
           "\n\n" +
           _("The last section, at the bottom right, holds the buttons [Cancel] [Apply] [OK]: choose one with the "
             "Left and Right arrows and press Enter.") +
           "\n\n\n" + _("Special keys for the kinds of settings:") + "\n" + _("- Text inputs: type the value.") +
           "\n\n" + "{|indent:  |}" +
           _("- Numeric inputs (their value is shown in brackets): type the value, or raise and lower it with "
             "Page Up and Page Down.") +
           "\n\n" + _("- Check boxes: Space checks and unchecks.") + "\n\n" + "{|indent:  |}" +
           _("- Check boxes with an extra value (shown while the box is checked): Space checks and unchecks, "
             "Right edits the extra value and Esc returns to the box.") +
           "\n";
}

// --- sidebar ------------------------------------------------------------------

PreferenceSidebar::PreferenceSidebar(BaseMode& parent, int width)
    : Sidebar(parent, width, std::max(1, parent.rows() - 2), std::nullopt, false, Sidebar::north_bordered_pane())
{
    // Fields are added in PREFERENCE_CATEGORIES order and named by the untranslated category, so
    // the sidebar's active index is also the category index and the index into panes_.
    for (const std::string_view category : PREFERENCE_CATEGORIES) {
        FieldOptions options;
        // The current category stays marked while the page or the buttons
        // have the keyboard.
        options.fmt["font_unfocused_active"] = "bold";
        options.fmt["color_unfocused_active"] = "white,black";
        const std::string label = _(category);
        add_text_field(std::string(category), Value(label), true, std::move(options));
    }
}

void PreferenceSidebar::on_resize(int width)
{
    // Keeps the window at least one row tall, even on a terminal too small for the two status
    // bars.
    resize_window(std::max(1, parent().rows() - 2), width);
}

int PreferenceSidebar::active_category() const
{
    // Forces the index into the range 0..8 of the nine categories, so -1 gives 0 and 12 gives 8;
    // callers can then index panes_ without a further check.
    return std::clamp(active_input(), 0, static_cast<int>(PREFERENCE_CATEGORIES.size()) - 1);
}

// --- the button row -------------------------------------------------------------

// The option row of the buttons is drawn straight on the screen's window:
// this is the field parent it needs there.
class Preferences::ActionRow : public FieldParent {
public:
    // The option values are the PreferenceAction numbers, so handle_zone_key can turn the chosen
    // value straight back into an action; index 0 starts the row on Cancel.
    explicit ActionRow(Preferences& mode)
        : mode_(mode),
          input_(*this, "", "", {_("Cancel"), _("Apply"), _("OK")},
                 {Value(static_cast<int>(PreferenceAction::CANCEL)), Value(static_cast<int>(PreferenceAction::APPLY)),
                  Value(static_cast<int>(PreferenceAction::CONFIRM))},
                 SelectOptions{.active_index = 0, .require_select_action = false})
    {
    }

    SelectInput& input() { return input_; }

    void render(int row, int col, bool active)
    {
        // Draws on the screen's own window, ACTIONS_WIDTH columns wide from `col`; the row is
        // shown active and focused only while the ACTIONS zone has the keyboard.
        input_.render(mode_.stdscr(), row,
                      RenderOptions{.width = ACTIONS_WIDTH, .active = active, .focused = active, .col = col});
    }

    // Every FieldParent call below is passed on to the screen, so the option row writes text,
    // moves the cursor and opens popups on the screen itself.
    std::optional<int> add_string(int row, std::string_view text, WINDOW* window, const DrawOptions& options) override
    {
        return mode_.add_string(row, text, window, options);
    }
    int width() const override { return mode_.cols(); }
    std::string encoding() const override { return mode_.encoding(); }
    void move(int row, int col) override { move_cursor(mode_.stdscr(), row, col); }
    void push_popup(std::shared_ptr<Popup> popup, bool clear) override { mode_.push_popup(std::move(popup), clear); }
    std::shared_ptr<Popup> pop_popup() override { return mode_.pop_popup(); }
    int rows() const override { return mode_.rows(); }
    int cols() const override { return mode_.cols(); }

private:
    Preferences& mode_;
    SelectInput input_;
};

// --- the screen -------------------------------------------------------------------

Preferences::Preferences(CursesScreen& screen, TorrentList& parent_mode, ui::CoreConfig& core_config,
                         Config& console_config, std::string encoding)
    : BaseMode(screen, parent_mode.statusbars(), std::move(encoding), false, std::string(COMPONENT_NAME)),
      parent_mode_(parent_mode),
      core_config_(core_config),
      console_config_(console_config),
      sidebar_(std::make_unique<PreferenceSidebar>(*this, SIDEBAR_WIDTH)),
      action_row_(std::make_unique<ActionRow>(*this))
{
    // While there are no pages, or while the screen is not active, refresh returns at once, so
    // nothing is drawn yet.
    refresh();
}

Preferences::~Preferences() = default;

ConsoleUI* Preferences::consoleui() const
{
    return parent_mode_.consoleui();
}

bool Preferences::is_active() const
{
    // Inside a ConsoleUI, the UI decides which mode is active; without one, the screen counts as
    // active when it is the screen's current key reader.
    if (const ConsoleUI* ui = consoleui()) return ui->is_active_mode(*this);
    return screen().reader() == static_cast<const CursesStdIO*>(this);
}

SelectInput& Preferences::action_input() const
{
    return action_row_->input();
}

int Preferences::current_category() const
{
    return sidebar_->active_category();
}

BasePreferencePane* Preferences::current_pane() const
{
    const auto index = static_cast<std::size_t>(current_category());
    // Null until the first configuration has built the pages.
    return index < panes_.size() ? panes_[index].get() : nullptr;
}

bool Preferences::is_active_pane(const BasePreferencePane& pane) const
{
    return current_pane() == &pane;
}

// --- loading -------------------------------------------------------------------------

void Preferences::load_config()
{
    // Prevents a second request while one is still waiting; a failure or the matching answer
    // clears loading_.
    if (loading_) return;
    request_config();
}

void Preferences::request_config()
{
    // Without a connection nothing is sent and loading_ stays false, so a later visit can try
    // again.
    if (!ui::client().connected()) {
        logger().debug("Not connected: the daemon's settings are not read");
        return;
    }
    loading_ = true;
    // Each request gets a new number. If Apply sends request 2 while request 1 is still waiting,
    // the answer to 1 carries generation 1, which is not 2, so it is dropped and loading_ stays
    // set until 2 answers.
    const int generation = ++load_generation_;
    // The answer's Map is not used; on_config reads the settings from core_config_, which
    // start_config fills.
    auto loaded = alive_.guard([this, generation](const Map&) {
        if (generation != load_generation_) return;
        loading_ = false;
        on_config();
    });
    // Not wrapped in a guard, so the warning is logged even after the screen is gone; `alive`
    // keeps loading_ from being touched after that.
    auto refused = [this, alive = alive_.watch(), generation](const Failure& failure) {
        logger().warning("Could not read the daemon's settings: {}", failure.describe());
        if (alive && generation == load_generation_) loading_ = false;
    };
    core_config_.start_config().add_callbacks(std::move(loaded), std::move(refused));
    // Sent alongside the configuration request; an answer that is not an integer is ignored.
    ui::client()
        .call("core.get_listen_port")
        .add_callbacks(
            alive_.guard([this](const Value& port) {
                if (port.is_int()) on_listen_port(static_cast<int>(port.as_int()));
            }),
            [](const Failure& failure) { logger().debug("Could not read the listen port: {}", failure.describe()); });
}

void Preferences::on_config()
{
    if (panes_.empty())
        build_panes();
    else
        reset_fields();
    refresh();
}

void Preferences::on_listen_port(int port)
{
    // Stored so that pages built later still receive the port through show_active_port in
    // build_panes.
    active_port_ = port;
    show_active_port();
    refresh();
}

void Preferences::show_active_port()
{
    // -1 means the daemon has not reported its port yet.
    if (active_port_ < 0) return;
    for (const auto& pane : panes_)
        if (auto* network = dynamic_cast<NetworkPane*>(pane.get())) network->set_active_port(active_port_);
}

void Preferences::build_panes()
{
    // This order has to match PREFERENCE_CATEGORIES: current_pane indexes panes_ by the sidebar's
    // index, and the save code treats panes_[0] as the Interface page.
    panes_.push_back(std::make_unique<InterfacePane>(*this));
    panes_.push_back(std::make_unique<DownloadsPane>(*this));
    panes_.push_back(std::make_unique<NetworkPane>(*this));
    panes_.push_back(std::make_unique<BandwidthPane>(*this));
    panes_.push_back(std::make_unique<OtherPane>(*this));
    panes_.push_back(std::make_unique<DaemonPane>(*this));
    panes_.push_back(std::make_unique<QueuePane>(*this));
    panes_.push_back(std::make_unique<ProxyPane>(*this));
    panes_.push_back(std::make_unique<CachePane>(*this));
    // create_pane runs only after every page exists, and all pages receive the same settings.
    for (const auto& pane : panes_) pane->create_pane(core_config_.items(), console_config_);
    show_active_port();
}

void Preferences::reset_fields()
{
    for (const auto& pane : panes_) pane->restore(core_config_.items(), console_config_);
}

// --- applying ---------------------------------------------------------------------------

void Preferences::apply_prefs(bool leave)
{
    // Before the daemon's settings arrived there are no pages to store.
    if (panes_.empty()) {
        // With no pages there is nothing to store, so Cancel, Apply and OK only decide whether to
        // leave.
        if (leave) back_to_parent();
        return;
    }
    // The daemon save runs in the background, while console.conf is written right away, whatever
    // the daemon answers.
    std::optional<Pending<void>> saving = save_core_prefs();
    apply_console_prefs();
    // When nothing was sent, after_save runs at once; for Apply that means the configuration is
    // still read again.
    if (!saving) {
        after_save(leave);
        return;
    }
    saving->add_callbacks(alive_.guard([this, leave] { after_save(leave); }),
                          alive_.guard([this](const Failure& failure) { on_save_refused(failure); }));
}

std::optional<Pending<void>> Preferences::save_core_prefs()
{
    Map values;
    // The first page holds the console's settings, the others the daemon's.
    for (std::size_t i = 1; i < panes_.size(); ++i) panes_[i]->add_config_values(values);
    if (!ui::client().connected()) return std::nullopt;
    Map changed;
    // A key is sent if the daemon's copy lacks it or holds a different value; a page giving 200
    // for a stored 200 sends nothing for that key.
    for (const auto& [key, value] : values) {
        const Value* stored = core_config_.items().find(key);
        if (!stored || !(*stored == value)) changed.set(key, value);
    }
    // Returning nullopt when nothing changed spares the daemon an empty call.
    if (changed.empty()) return std::nullopt;
    // One call: the daemon refuses keys only an administrator may change
    // together, leaving every key of the call as it was.
    return core_config_.set(std::move(changed));
}

void Preferences::after_save(bool leave)
{
    // After Apply the screen stays open and reads back what the daemon actually stored.
    if (!leave) {
        // What the daemon stored (its own types, its own checks) replaces
        // what was typed.
        request_config();
        return;
    }
    // Left meanwhile (Esc from the categories): the user is elsewhere.
    if (is_active()) back_to_parent();
}

void Preferences::on_save_refused(const Failure& failure)
{
    logger().warning("The daemon did not take the settings: {}", failure.describe());
    // The screen stays, OK included: the fields show what the daemon holds
    // now, and the keys stored before a refused one are read back.
    reset_fields();
    request_config();
    // The settings are read back either way, but the error is shown only while the user is still
    // on this screen.
    if (!is_active()) return;
    // escape_markup keeps the daemon's text from being read as display markup.
    report_message(_("Settings Not Saved"), "{!error!}" + escape_markup(failure_reason(failure)));
    refresh();
}

void Preferences::apply_console_prefs()
{
    Map values;
    // The first page is the Interface page, whose keys belong to console.conf.
    panes_.front()->add_config_values(values);
    bool changed = false;
    for (const auto& [key, value] : values) {
        // Only string keys can be mapped to a section by section_of.
        if (!key.is_string()) continue;
        Map* section = console_section(console_config_, InterfacePane::section_of(key.as_string()));
        if (!section) {
            logger().warning("console.conf has no section for {}", key.as_string());
            continue;
        }
        const Value* stored = section->find(key);
        // Unchanged values are skipped, so on_config_changed runs once, and only when at least one
        // value really changed.
        if (stored && *stored == value) continue;
        section->set(key, value);
        changed = true;
    }
    // Saves console.conf and applies the view settings.
    if (changed) parent_mode_.on_config_changed();
}

void Preferences::run_action(PreferenceAction action)
{
    switch (action) {
        case PreferenceAction::CANCEL:
            // Restores every field to the stored settings before leaving, which throws away what
            // was typed.
            reset_fields();
            back_to_parent();
            break;
        case PreferenceAction::APPLY:
            apply_prefs(false);
            break;
        case PreferenceAction::CONFIRM:
            apply_prefs(true);
            break;
    }
}

void Preferences::back_to_parent()
{
    // Without a ConsoleUI there is no mode to switch to, and the screen stays.
    if (ConsoleUI* ui = consoleui()) ui->set_mode(parent_mode_.mode_name());
}

// --- lifecycle ------------------------------------------------------------------------

Pending<void> Preferences::update()
{
    // While paused, no page is updated, so the Cache page sends no statistics requests.
    if (paused_) return make_ready();
    for (const auto& pane : panes_) pane->update(is_active_pane(*pane));
    return make_ready();
}

Pending<void> Preferences::resume()
{
    // The registry resumes a screen twice when showing it; the second resume finds visited_ set
    // and paused_ clear, so the settings are read only once per visit.
    const bool shown_anew = paused_ || !visited_;
    visited_ = true;
    BaseMode::resume();
    sidebar_->show();
    if (shown_anew) load_config();
    return make_ready();
}

Pending<void> Preferences::pause()
{
    // Pops popups until none is left.
    while (pop_popup()) {
    }
    return BaseMode::pause();
}

void Preferences::on_resize(int rows, int cols)
{
    BaseMode::on_resize(rows, cols);
    sidebar_->on_resize(SIDEBAR_WIDTH);
    // Each page is resized to the new page area; the sidebar is resized above, and the top popup
    // is refitted below.
    for (const auto& pane : panes_) pane->resize_window(pane_height(), pane_width());
    if (Popup* top = popup()) top->handle_resize();
    refresh();
}

// --- drawing -------------------------------------------------------------------------

void Preferences::refresh()
{
    BasePreferencePane* const pane = current_pane();
    // Nothing is drawn before the pages exist or while another screen is shown.
    if (!pane || !is_active()) return;
    werase(stdscr());
    draw_statusbars();
    // The "_" line sits at row rows()-3 under the page; the buttons go on the next row, starting
    // ACTIONS_WIDTH columns from the right edge.
    mvwhline(stdscr(), rows() - 3, SIDEBAR_WIDTH, '_', pane_width());
    action_row_->render(rows() - 2, cols() - ACTIONS_WIDTH, active_zone_ == ZONE::ACTIONS);
    // Each window is staged with wnoutrefresh, and the single doupdate at the end writes the whole
    // frame to the terminal at once.
    wnoutrefresh(stdscr());

    sidebar_->set_focused(active_zone_ == ZONE::CATEGORIES);
    sidebar_->refresh();

    const bool page_focused = active_zone_ == ZONE::PREFRENCES;
    pane->render(pane_width(), page_focused);
    pane->refresh();
    // The cursor is shown only when the page has the keyboard and its active field asks for it.
    safe_curs_set(page_focused && pane->cursor_request() ? Curser::NORMAL : Curser::INVISIBLE);

    refresh_popup();
    doupdate();
}

// --- keys ------------------------------------------------------------------------------

void Preferences::read_input()
{
    // Reads and handles keys until wgetch returns ERR.
    for (int c = wgetch(stdscr()); c != ERR; c = wgetch(stdscr())) {
        handle_key(c);
        // Keys typed after leaving belong to the next screen.
        if (!is_active()) return;
    }
}

bool Preferences::page_takes_text() const
{
    if (active_zone_ != ZONE::PREFRENCES) return false;
    const BasePreferencePane* pane = current_pane();
    if (!pane) return false;
    // A text editor that waits for Enter or an arrow before it edits does
    // not take text yet.
    const auto* text = dynamic_cast<const TextInput*>(editing_field(*pane));
    // True only while a text editor is actually editing, so Q and h still work as commands on a
    // text field that has not been entered yet.
    return text && text->input_active();
}

void Preferences::handle_key(int c)
{
    // A popup of the screen (help or error) takes the key first; a popup of the page comes second,
    // and only while the page zone has the keyboard.
    if (popup()) {
        popup_handle_read(c);
        refresh();
        return;
    }
    // A page's own popup (the language list) takes every key, Tab included.
    if (BasePreferencePane* pane = current_pane(); pane && pane->popup() && active_zone_ == ZONE::PREFRENCES) {
        pane->handle_read(c);
        refresh();
        return;
    }
    const bool typing = page_takes_text();
    if (c == 'Q' && !typing) {
        if (ConsoleUI* ui = consoleui()) ui->quit_from_key();
        return;
    }
    // This branch does not return, so after the help opens, 'h' still goes on to the active zone.
    if (c == 'h' && !typing) show_help();

    if (c == KEY_TAB) {
        next_zone(1);
    } else if (c == KEY_BTAB) {
        next_zone(-1);
    } else if (c == KEY_ESC && active_zone_ == ZONE::CATEGORIES) {
        back_to_parent();
        return;
    } else {
        handle_zone_key(c);
        // The key may have left the screen (Cancel, or OK with nothing to send); if so, there is
        // nothing to redraw.
        if (!is_active()) return;
    }
    refresh();
}

void Preferences::handle_zone_key(int c)
{
    switch (active_zone_) {
        case ZONE::CATEGORIES:
            sidebar_->handle_read(c);
            break;
        case ZONE::PREFRENCES:
            if (BasePreferencePane* pane = current_pane()) pane->handle_read(c);
            break;
        case ZONE::ACTIONS:
            action_input().handle_read(c);
            // The row handles the key first; then Enter runs the button that is selected.
            if (is_enter_key(c)) {
                const Value chosen = action_input().get_value();
                if (chosen.is_int()) run_action(static_cast<PreferenceAction>(chosen.as_int()));
            }
            break;
    }
}

void Preferences::next_zone(int step)
{
    // The modulo makes the order wrap around: from CATEGORIES (0) with step -1, (0 - 1 + 3) % 3 =
    // 2 gives ACTIONS.
    const int zone = (static_cast<int>(active_zone_) + step + ZONE_LENGTH) % ZONE_LENGTH;
    active_zone_ = static_cast<ZONE>(zone);
}

void Preferences::show_help()
{
    // The popup is given the screen's own PopupsHandler base, so it is sized within the screen and
    // pushed onto the screen's popups.
    push_popup(std::make_shared<MessagePopup>(static_cast<PopupsHandler&>(*this), _("Preferences Help"),
                                              preferences_help_text(), ALIGN::DEFAULT, HELP_SIZE, HELP_SIZE));
}

}  // namespace ostrel::console
