/*
 * Narrows the torrent list by name in two steps. prefilter_torrentview hides non-matching rows at
 * once and records their ids in prefiltered_. set_search_filter writes the text into the list's
 * filter map under "name", and a delayed call then runs torrentview_.update(false). Each text
 * change cancels the pending call and starts the delay again, so the list refreshes only after
 * typing pauses. undo_prefilter flips back every row that was recorded, and both hide and
 * clear_search go through it. The destructor cancels pending_refresh_ because its callback
 * captures this.
 */
#include "ostrel/ui/gtk3/search_box.hpp"

#include <stdexcept>

#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"

namespace ostrel::gtkui {

namespace {

// Folds only when match_case is off, and both the row name and the search text pass through here,
// so they fold alike: "Ubuntu" becomes "ubuntu", and with match_case on it stays "Ubuntu".
Glib::ustring folded(const Glib::ustring& text, bool match_case)
{
    return match_case ? text : text.lowercase();
}

}  // namespace

// visible_ starts from the box's state in the builder, so the first toggle picks the right branch
// either way.
SearchBox::SearchBox(TorrentView& torrentview, const Glib::RefPtr<Gtk::Builder>& main_builder)
    : torrentview_(torrentview),
      box_(builder_widget<Gtk::Box>(main_builder, search_box_ids::BOX)),
      entry_(builder_widget<Gtk::Entry>(main_builder, search_box_ids::ENTRY)),
      close_button_(builder_widget<Gtk::Button>(main_builder, search_box_ids::CLOSE_BUTTON)),
      match_(builder_widget<Gtk::ToggleButton>(main_builder, search_box_ids::MATCH)),
      visible_(box_->get_visible())
{
}

SearchBox::~SearchBox()
{
    // A refresh that fired after destruction would use a dangling this.
    cancel_refresh();
}

const std::vector<std::string_view>& SearchBox::handler_names()
{
    static const std::vector<std::string_view> NAMES{
        "on_close_search_button_clicked",      "on_search_filter_toggle",          "on_search_torrents_match_toggled",
        "on_search_torrents_entry_icon_press", "on_search_torrents_entry_changed",
    };
    return NAMES;
}

HandlerMap SearchBox::handlers()
{
    const auto& n = handler_names();
    // Keys are taken from handler_names by index, so the two lists must stay in the same order.
    // The lambdas capture this, so the map must not outlive the box.
    return HandlerMap{
        {std::string(n[0]), [this](SignalArgs&) { hide(); }},
        {std::string(n[1]), [this](SignalArgs&) { toggle(); }},
        {std::string(n[2]), [this](SignalArgs&) { on_search_torrents_match_toggled(); }},
        {std::string(n[3]),
         [this](SignalArgs& args) {
             // Only the secondary (clear) icon clears; the primary is a plain
             // search symbol.
             if (args.param_count > 0 && g_value_get_enum(&args.param(0)) == GTK_ENTRY_ICON_SECONDARY) clear_search();
         }},
        {std::string(n[4]), [this](SignalArgs&) { on_search_torrents_entry_changed(); }},
    };
}

void SearchBox::show()
{
    box_->show();
    entry_->grab_focus();
    visible_ = true;
}

void SearchBox::hide()
{
    // The search is cleared first so the rows it hid come back. The cancel_refresh after it also
    // drops the refresh that clear_search may have scheduled.
    clear_search();
    box_->hide();
    cancel_refresh();
    prefiltered_.reset();
    visible_ = false;
}

void SearchBox::toggle()
{
    if (visible_)
        hide();
    else
        show();
}

void SearchBox::on_search_torrents_entry_changed()
{
    set_search_filter();
    schedule_refresh(SEARCH_DELAY);
}

void SearchBox::on_search_torrents_match_toggled()
{
    // With an empty entry no name filter is set, so toggling case has nothing to redo.
    if (!entry_->get_text().empty()) on_search_torrents_entry_changed();
}

void SearchBox::set_search_filter()
{
    cancel_refresh();
    auto& filter = torrentview_.filter();
    // filter is an optional map: an old name entry is erased so the new text replaces it, and a
    // missing map is created empty.
    if (filter)
        filter->erase(Value("name"));
    else
        filter = Map{};
    const std::string text = entry_->get_text();
    if (text.empty())
        clear_search();
    else
        filter->set("name", match_->get_active() ? text + "::match" : text);
    prefilter_torrentview();
}

void SearchBox::prefilter_torrentview()
{
    const bool match_case = match_->get_active();
    const Glib::ustring text = folded(entry_->get_text(), match_case);
    // Rows hidden by an earlier pass are flipped back first and then tested again, so both longer
    // and shorter text work. Typing "ab" hides "xy", and going back to "a" shows "xy" again before
    // it is retested.
    for (const auto& row : torrentview_.liststore()->children()) {
        const std::string id = torrentview_.row_id(row);
        if (prefiltered_ && prefiltered_->erase(id) > 0) torrentview_.set_row_shown(row, !torrentview_.row_shown(row));
        if (!torrentview_.row_shown(row)) continue;
        // An empty search text is found at position 0, so nothing gets hidden.
        if (folded(torrentview_.row_name(row), match_case).find(text) == Glib::ustring::npos) {
            torrentview_.set_row_shown(row, false);
            // Created only when a row is first hidden, so prefiltered_ stays empty when nothing
            // matched out.
            if (!prefiltered_) prefiltered_.emplace();
            prefiltered_->insert(id);
        }
    }
}

void SearchBox::clear_search()
{
    cancel_refresh();
    undo_prefilter();
    entry_->set_text("");
    auto& filter = torrentview_.filter();
    // A refresh is scheduled only if a name entry was actually removed; otherwise the list already
    // has no name filter to drop.
    if (filter && filter->erase(Value("name"))) schedule_refresh(CLEAR_DELAY);
}

void SearchBox::undo_prefilter()
{
    // Rows are toggled back rather than forced on, and ids no longer in the list (find_row gives
    // nothing) are skipped.
    if (prefiltered_)
        for (const auto& id : *prefiltered_)
            if (const auto row = torrentview_.find_row(id))
                torrentview_.set_row_shown(row, !torrentview_.row_shown(row));
    prefiltered_.reset();
}

void SearchBox::cancel_refresh()
{
    pending_refresh_.cancel();
    // Assigning a fresh DelayedCall makes refresh_pending report false.
    pending_refresh_ = DelayedCall();
}

void SearchBox::schedule_refresh(Duration delay)
{
    cancel_refresh();
    // Only one refresh waits at a time: each call replaces the previous one and starts the delay
    // over.
    pending_refresh_ = Loop::current().call_later(delay, [this] {
        // No longer pending: the list refuses to refresh while one is.
        pending_refresh_ = DelayedCall();
        torrentview_.update(false);
    });
}

}  // namespace ostrel::gtkui
