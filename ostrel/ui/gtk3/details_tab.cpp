/*
 * Builds the Details tab from a fixed table of rows. Each row names a builder widget id, an
 * optional one- or two-value formatter and the status keys it reads. The constructor registers
 * every row with the DisplayTab base. `update` then asks for the selected torrent's status, and
 * `apply_status` writes each widget's text as escaped markup; the comments row also gets link
 * markup. `clear` empties every widget when nothing is selected, and `details_tab_builder_usage`
 * lists the ui file and every id the tab looks up.
 */
#include "ostrel/ui/gtk3/details_tab.hpp"

#include <cmath>

#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/gtk3/tab_formatters.hpp"

namespace ostrel::gtkui {

namespace {

constexpr std::string_view DETAILS_TAB_TABS_FILE = "main_window.tabs.ui";
constexpr std::string_view DETAILS_TAB_PAGE_ID = "details_tab";
constexpr std::string_view DETAILS_TAB_LABEL_ID = "details_tab_label";
constexpr std::string_view COMMENTS_ID = "summary_comments";

// A value that is not a number is formatted as a size of 0.0.
std::string size_text(const Value& v)
{
    return ostrel::fsize(v.is_number() ? v.as_float() : 0.0);
}

// Ints are shown as they are, and other numbers are floored, so 3.7 gives "3" and -0.5 gives "-1".
// None gives an empty string, and any other kind uses its own `str()`.
std::string decimal_text(const Value& v)
{
    if (v.is_int()) return std::to_string(v.as_int());
    if (v.is_number()) return std::to_string(static_cast<long long>(std::floor(v.as_float())));
    return v.is_none() ? std::string() : v.str();
}

// A value that is not a number is passed to `fdate` as -1.0.
std::string date_time_text(const Value& v)
{
    return ostrel::fdate(v.is_number() ? v.as_float() : -1.0);
}

// `one` formats a row with one key and `two` a row with two keys, each taking the values in the
// order of `keys`.
struct DetailsRow {
    std::string_view id;
    std::string (*one)(const Value&);
    std::string (*two)(const Value&, const Value&);
    std::vector<std::string> keys;
};

// A row without a formatter shows the value as it stands.
const std::vector<DetailsRow>& details_rows()
{
    static const std::vector<DetailsRow> rows = {
        {"summary_name", nullptr, nullptr, {"name"}},
        {"summary_total_size", size_text, nullptr, {"total_size"}},
        {"summary_num_files", decimal_text, nullptr, {"num_files"}},
        {"summary_completed", fdate_or_dash, nullptr, {"completed_time"}},
        {"summary_date_added", date_time_text, nullptr, {"time_added"}},
        {"summary_torrent_path", nullptr, nullptr, {"download_location"}},
        {"summary_hash", nullptr, nullptr, {"hash"}},
        {std::string_view(COMMENTS_ID), nullptr, nullptr, {"comment"}},
        {"summary_creator", nullptr, nullptr, {"creator"}},
        {"summary_pieces", nullptr, fpieces_num_size, {"num_pieces", "piece_length"}},
    };
    return rows;
}

}  // namespace

const BuilderUsage& details_tab_builder_usage()
{
    static const BuilderUsage usage = [] {
        BuilderUsage u;
        u.files = {DETAILS_TAB_TABS_FILE};
        u.ids = {DETAILS_TAB_PAGE_ID, DETAILS_TAB_LABEL_ID};
        // The row ids come after the page and label ids, so the usage follows the table without a
        // second list to keep in step.
        for (const auto& row : details_rows()) u.ids.push_back(row.id);
        return u;
    }();
    return usage;
}

DetailsTab::DetailsTab(const Parts& parts)
    : DisplayTab(parts, "Details", std::string(DETAILS_TAB_PAGE_ID), std::string(DETAILS_TAB_LABEL_ID))
{
    for (const auto& row : details_rows()) {
        TabFormatter func;
        // If both formatters were set, `two` would replace `one`; the table never sets both. A row
        // with neither passes an empty formatter.
        if (row.one) func = tab_formatter(row.one);
        if (row.two) func = tab_formatter(row.two);
        add_tab_widget(std::string(row.id), std::move(func), row.keys);
    }
}

void DetailsTab::update()
{
    const auto selected = selected_torrent(true);
    if (!selected) {
        clear();
        return;
    }
    request_status(*selected, status_keys_, [this](const Map& status) { apply_status(status); });
}

void DetailsTab::apply_status(const Map& status)
{
    for (const auto& [id, widget] : tab_widgets_) {
        // Names, paths, comments and creators come from torrent files:
        // never markup of their own.
        const std::string text = widget_status_as_fstr(widget, status);
        // Only the comments row turns URLs into links; every other value is escaped alone, so a
        // name holding "<b>" shows as text.
        const std::string markup = id == COMMENTS_ID ? escape_and_link_urls(text) : escape_markup(text);
        set_widget_text(*widget.obj, markup, true);
    }
}

void DetailsTab::clear()
{
    for (const auto& [id, widget] : tab_widgets_) set_widget_text(*widget.obj, "", true);
}

}  // namespace ostrel::gtkui
