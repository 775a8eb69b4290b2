/*
 * Builds the tab that shows the selected torrent's tracker details. One static table pairs each
 * label widget id with a formatter and the status keys it needs, and both the builder usage list
 * and the constructor read that table, so a row added there is registered as an id and created as
 * a widget together. update requests the selected torrent's status, apply_status writes each
 * widget's text, and clear empties them when nothing is selected. The edit button opens a dialog
 * for the selected torrent; its handler checks the tab's liveness token first.
 */
#include "ostrel/ui/gtk3/trackers_tab.hpp"

#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/edit_trackers_dialog.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/gtk3/tab_formatters.hpp"

namespace ostrel::gtkui {

namespace {

constexpr std::string_view TRACKERS_TAB_TABS_FILE = "main_window.tabs.ui";
constexpr std::string_view TRACKERS_TAB_PAGE_ID = "trackers_tab";
constexpr std::string_view TRACKERS_TAB_LABEL_ID = "trackers_tab_label";
constexpr std::string_view EDIT_BUTTON_ID = "button_edit_trackers";
constexpr std::string_view STATUS_ID = "summary_tracker_status";
constexpr std::string_view EDIT_HANDLER = "on_button_edit_trackers_clicked";

// Values that are not numbers are formatted as a time of 0.0.
std::string time_text(const Value& v)
{
    return ostrel::ftime(v.is_number() ? v.as_float() : 0.0);
}

// One tab row: the builder id of its label, a formatter for one value (null means the default
// TabFormatter), and the status keys the row reads.
struct TrackersRow {
    std::string_view id;
    std::string (*one)(const Value&);
    std::vector<std::string> keys;
};

const std::vector<TrackersRow>& trackers_rows()
{
    static const std::vector<TrackersRow> rows = {
        {"summary_next_announce", time_text, {"next_announce"}},
        {"summary_tracker", nullptr, {"tracker_host"}},
        {std::string_view(STATUS_ID), ftranslate, {"tracker_status"}},
        {"summary_tracker_total", fcount, {"trackers"}},
        {"summary_private", fyes_no, {"private"}},
    };
    return rows;
}

}  // namespace

const BuilderUsage& trackers_tab_builder_usage()
{
    // Built once, on the first call: the tabs file, the page, label and button ids, every row id
    // from the table, and the edit handler's name.
    static const BuilderUsage usage = [] {
        BuilderUsage u;
        u.files = {TRACKERS_TAB_TABS_FILE};
        u.ids = {TRACKERS_TAB_PAGE_ID, TRACKERS_TAB_LABEL_ID, EDIT_BUTTON_ID};
        for (const auto& row : trackers_rows()) u.ids.push_back(row.id);
        u.handlers = {EDIT_HANDLER};
        return u;
    }();
    return usage;
}

TrackersTab::TrackersTab(const Parts& parts)
    : DisplayTab(parts, "Trackers", std::string(TRACKERS_TAB_PAGE_ID), std::string(TRACKERS_TAB_LABEL_ID)), self_(this)
{
    // Each table row becomes a tab widget, so the widgets and the builder usage list always name
    // the same ids.
    for (const auto& row : trackers_rows())
        add_tab_widget(std::string(row.id), row.one ? tab_formatter(row.one) : TabFormatter(), row.keys);

    edit_trackers_button_ = builder_widget<Gtk::Button>(main_builder(), EDIT_BUTTON_ID);
    edit_trackers_button_->show();
    edit_trackers_button_->set_sensitive(true);

    // The handler holds a weak watch on self_, so a click after the tab is destroyed does nothing.
    main_window().connect_signals(HandlerMap{{std::string(EDIT_HANDLER), [weak = self_.watch()](SignalArgs&) {
                                                  if (auto* self = weak.get()) self->on_button_edit_trackers_clicked();
                                              }}});
}

void TrackersTab::on_button_edit_trackers_clicked()
{
    // With no selected torrent, the click opens nothing.
    const auto selected = selected_torrent(false);
    if (!selected) return;
    // Both callbacks capture the dialog's shared pointer, which keeps the dialog alive until run
    // settles.
    auto dialog = std::make_shared<EditTrackersDialog>(*selected, &main_window().window(), parts().session_proxy);
    dialog->run().add_callbacks([dialog](int) {}, [](const Failure&) {});
}

void TrackersTab::update()
{
    // Nothing selected empties every widget instead of sending a request.
    const auto selected = selected_torrent(true);
    if (!selected) {
        clear();
        return;
    }
    request_status(*selected, status_keys_, [this](const Map& status) { apply_status(status); });
}

void TrackersTab::apply_status(const Map& status)
{
    for (const auto& [id, widget] : tab_widgets_) {
        // The status widget alone gets its text escaped with URLs made into links, and the extra
        // flag passed; clear passes the same flag for it.
        const std::string text = widget_status_as_fstr(widget, status);
        // The tracker's message is the tracker's own text.
        if (id == STATUS_ID)
            set_widget_text(*widget.obj, escape_and_link_urls(text), true);
        else
            set_widget_text(*widget.obj, text);
    }
}

void TrackersTab::clear()
{
    for (const auto& [id, widget] : tab_widgets_) set_widget_text(*widget.obj, "", id == STATUS_ID);
}

}  // namespace ostrel::gtkui
