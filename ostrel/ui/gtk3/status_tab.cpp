/*
 * Fills the Status tab with the selected torrent's status. A table of rows ties each widget id in
 * the tabs builder file to a formatter and the status keys it reads, and the constructor registers
 * every row with the DisplayTab base. update requests the keys from request_keys, and apply_status
 * writes each formatted text and then the progress fraction, either to the progress bar or to the
 * pieces bar. The show_piecesbar config value is read at construction and watched afterwards; it
 * creates or destroys the pieces bar and its entry in tab_widgets_.
 */
#include "ostrel/ui/gtk3/status_tab.hpp"

#include <algorithm>

#include "ostrel/files/config.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/pieces_bar.hpp"
#include "ostrel/ui/gtk3/tab_formatters.hpp"
#include "ostrel/wire/constants.hpp"

namespace ostrel::gtkui {

namespace {

constexpr std::string_view STATUS_TAB_TABS_FILE = "main_window.tabs.ui";
constexpr std::string_view STATUS_TAB_PAGE_ID = "status_tab";
constexpr std::string_view STATUS_TAB_LABEL_ID = "status_tab_label";
constexpr std::string_view PROGRESS_BOX_ID = "status_progress_vbox";
constexpr std::string_view PROGRESSBAR_ID = "progressbar";
constexpr std::string_view PIECESBAR_WIDGET = "piecesbar";
constexpr std::string_view SHOW_PIECESBAR = "show_piecesbar";

// Exactly one formatter pointer is set in each row, and its arity matches the number of keys. For
// example, fratio takes one key, ftotal_sized two and fpcnt three.
struct StatusRow {
    std::string_view id;
    std::string (*one)(const Value&);
    std::string (*two)(const Value&, const Value&);
    std::string (*three)(const Value&, const Value&, const Value&);
    std::vector<std::string> keys;
};

const std::vector<StatusRow>& status_rows()
{
    // Built once. Each id is both a builder object id and the widget name used in tab_widgets_,
    // and the progress bar is one of these rows, driven by progress, state and message.
    static const std::vector<StatusRow> rows = {
        {"summary_availability", fratio, nullptr, nullptr, {"distributed_copies"}},
        {"summary_total_downloaded", nullptr, ftotal_sized, nullptr, {"all_time_download", "total_payload_download"}},
        {"summary_total_uploaded", nullptr, ftotal_sized, nullptr, {"total_uploaded", "total_payload_upload"}},
        {"summary_download_speed", nullptr, fspeed_max, nullptr, {"download_payload_rate", "max_download_speed"}},
        {"summary_upload_speed", nullptr, fspeed_max, nullptr, {"upload_payload_rate", "max_upload_speed"}},
        {"summary_seeds", nullptr, fpeer_values, nullptr, {"num_seeds", "total_seeds"}},
        {"summary_peers", nullptr, fpeer_values, nullptr, {"num_peers", "total_peers"}},
        {"summary_eta", ftime_or_dash, nullptr, nullptr, {"eta"}},
        {"summary_share_ratio", fratio, nullptr, nullptr, {"ratio"}},
        {"summary_active_time", ftime_or_dash, nullptr, nullptr, {"active_time"}},
        {"summary_seed_time", ftime_or_dash, nullptr, nullptr, {"seeding_time"}},
        {"summary_seed_rank", nullptr, fseed_rank_or_dash, nullptr, {"seed_rank", "seeding_time"}},
        {std::string_view(PROGRESSBAR_ID), nullptr, nullptr, fpcnt, {"progress", "state", "message"}},
        {"summary_last_seen_complete", fdate_or_never, nullptr, nullptr, {"last_seen_complete"}},
        {"summary_last_transfer", ftime_or_dash, nullptr, nullptr, {"time_since_transfer"}},
    };
    return rows;
}

// Takes the first non-null pointer in the order one, two, three.
TabFormatter formatter_of(const StatusRow& row)
{
    if (row.one) return tab_formatter(row.one);
    if (row.two) return tab_formatter(row.two);
    return tab_formatter(row.three);
}

// Config values may arrive as bool or as a number. Numbers count as true when non-zero (2 gives
// true, 0.0 gives false), and any other kind gives false.
bool as_flag(const Value& v)
{
    if (v.is_bool()) return v.as_bool();
    return v.is_number() && v.as_float() != 0;
}

}  // namespace

// Built on first use: the page, its label and the progress box, followed by every row id in table
// order.
const BuilderUsage& status_tab_builder_usage()
{
    static const BuilderUsage usage = [] {
        BuilderUsage u;
        u.files = {STATUS_TAB_TABS_FILE};
        u.ids = {STATUS_TAB_PAGE_ID, STATUS_TAB_LABEL_ID, PROGRESS_BOX_ID};
        for (const auto& row : status_rows()) u.ids.push_back(row.id);
        return u;
    }();
    return usage;
}

StatusTab::StatusTab(const Parts& parts)
    : DisplayTab(parts, "Status", std::string(STATUS_TAB_PAGE_ID), std::string(STATUS_TAB_LABEL_ID)), self_(this)
{
    for (const auto& row : status_rows()) add_tab_widget(std::string(row.id), formatter_of(row), row.keys);
    progress_box_ = builder_widget<Gtk::Box>(main_builder(), PROGRESS_BOX_ID);
    progressbar_ = builder_widget<Gtk::ProgressBar>(main_builder(), PROGRESSBAR_ID);

    const auto config = gtkui_config();
    // Applies the stored value at once, with false when it is unset, so the right bar is shown
    // before any change is signalled.
    on_show_piecesbar(as_flag(config->get(SHOW_PIECESBAR, false)));
    config->register_set_function(
        SHOW_PIECESBAR,
        [weak = self_.watch()](const std::string&, const Value& value) {
            // The callback holds only a weak handle, which the destructor revokes before anything
            // else.
            if (auto* self = weak.get()) self->on_show_piecesbar(as_flag(value));
        },
        false);
}

StatusTab::~StatusTab()
{
    self_.revoke();
    // The pieces bar belongs to this tab, not to its container. It is detached only while its GTK
    // object still exists and has a parent, because the unique_ptr deletes it afterwards.
    if (piecesbar_ && piecesbar_->gobj() && piecesbar_->get_parent()) piecesbar_->get_parent()->remove(*piecesbar_);
}

// Repeated calls with the same value are harmless. true reuses an existing bar and replaces its
// tab_widgets_ entry instead of adding a second one; false does nothing to a bar that is already
// gone.
void StatusTab::on_show_piecesbar(bool show)
{
    show_piecesbar_ = show;
    if (show) {
        if (!piecesbar_) {
            piecesbar_ = std::make_unique<PiecesBar>();
            progress_box_->pack_end(*piecesbar_, false, false, 0);
        }
        // Same keys as the progress bar: the tab's key list stays as it is.
        TabWidget widget;
        widget.obj = piecesbar_.get();
        widget.func = tab_formatter(fpcnt);
        widget.status_keys = {"progress", "state", "message"};
        const auto it = std::find_if(tab_widgets_.begin(), tab_widgets_.end(),
                                     [](const auto& w) { return w.first == PIECESBAR_WIDGET; });
        if (it == tab_widgets_.end())
            tab_widgets_.emplace_back(std::string(PIECESBAR_WIDGET), std::move(widget));
        else
            it->second = std::move(widget);
        piecesbar_->show();
        progressbar_->hide();
    } else {
        progressbar_->show();
        if (piecesbar_) {
            piecesbar_->hide();
            // The entry is erased before the widget is destroyed, so apply_status and clear never
            // reach a freed PiecesBar through widget.obj.
            tab_widgets_.erase(std::remove_if(tab_widgets_.begin(), tab_widgets_.end(),
                                              [](const auto& w) { return w.first == PIECESBAR_WIDGET; }),
                               tab_widgets_.end());
            progress_box_->remove(*piecesbar_);
            piecesbar_.reset();
        }
    }
}

// The pieces list and the piece count are requested only while the pieces bar is on; otherwise
// only the registered keys go out.
std::vector<std::string> StatusTab::request_keys() const
{
    std::vector<std::string> keys = status_keys_;
    if (show_piecesbar_) {
        keys.emplace_back("pieces");
        keys.emplace_back("num_pieces");
    }
    return keys;
}

void StatusTab::update()
{
    const auto selected = selected_torrent(false);
    // With nothing selected, the tab is emptied and no request is sent.
    if (!selected) {
        clear();
        return;
    }
    request_status(*selected, request_keys(), [this](const Map& status) { apply_status(status); });
}

void StatusTab::apply_status(const Map& status)
{
    // Texts come first, so the text widgets are updated even when progress is missing.
    for (const auto& [id, widget] : tab_widgets_) {
        const std::string text = widget_status_as_fstr(widget, status);
        if (auto* bar = dynamic_cast<PiecesBar*>(widget.obj)) {
            // A PiecesBar shows its text itself, and it gets the text only when the text changed.
            if (bar->get_text() != text) bar->set_text(text);
        } else {
            set_widget_text(*widget.obj, text);
        }
    }

    const Value* progress = status.find_string("progress");
    // Without a numeric progress, both bars keep what they show.
    if (!progress || !progress->is_number()) return;
    // Progress arrives as a percentage. For example, 42.5 gives a fraction of 0.425.
    const double fraction = progress->as_float() / 100;
    if (show_piecesbar_ && piecesbar_) {
        if (piecesbar_->get_fraction() != fraction) piecesbar_->set_fraction(fraction);
        const Value* state = status.find_string("state");
        // While the torrent is checking, the piece list is not applied; the bar keeps its old
        // pieces but still redraws below.
        const bool checking = state && state->is_string() && state->as_string() == torrent_state::CHECKING;
        const Value* pieces = status.find_string("pieces");
        const Value* num = status.find_string("num_pieces");
        if (!checking && pieces) {
            std::optional<std::int64_t> count;
            // The count stays empty when num_pieces is missing or not a number. A float 1500.0
            // becomes 1500.
            if (num && num->is_number()) count = static_cast<std::int64_t>(num->as_float());
            // The count is compared too: two seeding torrents both report
            // no piece list, and differ only in their number of pieces.
            if (piecesbar_->get_pieces() != *pieces || piecesbar_->get_pieces().kind() != pieces->kind() ||
                piecesbar_->get_num_pieces() != count)
                piecesbar_->set_pieces(*pieces, count);
        }
        // Runs on every refresh, even when neither the fraction nor the pieces changed.
        piecesbar_->update();
    } else if (progressbar_->get_fraction() != fraction) {
        progressbar_->set_fraction(fraction);
    }
}

void StatusTab::clear()
{
    for (const auto& [id, widget] : tab_widgets_) {
        if (auto* bar = dynamic_cast<PiecesBar*>(widget.obj))
            bar->set_text("");
        else
            set_widget_text(*widget.obj, "");
    }
    // Only the bar on show is reset. The pieces bar's text has already been emptied in the loop
    // above.
    if (show_piecesbar_ && piecesbar_)
        piecesbar_->clear();
    else
        progressbar_->set_fraction(0);
}

}  // namespace ostrel::gtkui
