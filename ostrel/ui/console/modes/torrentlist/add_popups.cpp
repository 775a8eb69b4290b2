/*
 * Builds the torrent list's add-torrent popups and sends single URL or magnet additions to the
 * daemon. show_torrent_add_popup offers file, URL or cancel, and the URL choice stacks
 * show_add_url_popup's form above that menu. The form's close callback reads the field values and
 * hands them to add_torrent_url, which picks the daemon method from the entry's form. Both of that
 * call's callbacks end in report_add_status, which shows a result popup and redraws. The callbacks
 * hold a raw pointer to the list, so the list must outlive any open popup or pending call.
 */
#include "ostrel/ui/console/modes/torrentlist/add_popups.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/torrent/magnet.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/console/console_ui.hpp"
#include "ostrel/ui/console/modes/torrentlist/torrent_list.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/console/widgets/popup.hpp"
#include "ostrel/ui/services/core_config.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::console {

namespace {

OSTREL_LOGGER("ostrel.ui.console.modes.torrentlist.add_popups");

// A line of the add report for a torrent that was not added.
std::string failure_text(const std::string& url, std::string_view message)
{
    // Both parts are escaped because the report is colour markup, and braces in a URL or message
    // would otherwise be read as tags.
    return "{!input!} * " + escape_markup(url) + ": {!error!}" + escape_markup(message);
}

// The daemon names a torrent it already has by its id; a magnet URI carries
// the id, a URL does not, so that names the torrent by its URL.
std::string already_in_session(const std::string& url)
{
    const Map magnet = get_magnet_info(url);
    const Value* hash = magnet.find_string("info_hash");
    // When the entry yields no string info_hash, the URL itself names the torrent.
    return fmt::format("Torrent already in session ({}).", hash && hash->is_string() ? hash->as_string() : url);
}

// The value of a form field in the values map of a form popup.
Value form_value(const Value& values, std::string_view name)
{
    // A missing field, a non-map field and a field without "value" all give an empty Value, so
    // callers check the type before use.
    const Value* field = values.is_map() ? values.as_map().find_string(name) : nullptr;
    const Value* value = field && field->is_map() ? field->as_map().find_string("value") : nullptr;
    return value ? *value : Value();
}

// Pops `popup` when it is the list's top popup.
void pop_if_top(TorrentList& list, const Popup* popup)
{
    // The identity check keeps a close from popping some other popup that now sits on top.
    if (popup && list.popup() == popup) list.pop_popup();
}

}  // namespace

void report_add_status(TorrentList& list, int added, int failed, const std::vector<std::string>& failures)
{
    // Only the failure count picks the popup, so with failed 0 the success title shows even when
    // added is 0.
    if (failed == 0) {
        list.report_message("Torrents Added", fmt::format("{{!success!}}Successfully added {} torrent(s)", added));
    } else {
        std::string message =
            fmt::format("{{!error!}}Failed to add the following {} torrent(s):\n {{!input!}}", failed);
        // The failures are joined with a newline and a space, matching the indent after the
        // heading; two failures A and B give ":\n A\n B".
        message += fmt::format("{}", fmt::join(failures, "\n "));
        // The success line follows the failures only when some torrents were added as well.
        if (added > 0) message += fmt::format("\n \n{{!success!}}Successfully added {} torrent(s)", added);
        list.report_message("Torrent Add Report", message);
    }
    list.refresh();
}

void add_torrent_url(TorrentList& list, const std::string& url, const std::string& path, bool paused)
{
    if (url.empty()) return;
    const Map options{{"download_location", path}, {"add_paused", paused}};
    std::string method;
    // The magnet check runs first, so an entry accepted by is_magnet always goes to the magnet
    // method.
    if (is_magnet(url))
        method = "core.add_torrent_magnet";
    else if (is_url(url))
        method = "core.add_torrent_url";
    else {
        list.report_message("Error", "{!error!}Invalid URL or magnet link: " + escape_markup(url));
        list.refresh();
        return;
    }
    logger().debug("Adding Torrent(s): {} (dl path: {}) (paused: {})", url, path, paused ? 1 : 0);
    // The callbacks capture this pointer and a copy of the url, so the list must still exist when
    // the daemon answers.
    TorrentList* const target = &list;
    ui::client()
        .call(method, List{url, options})
        .add_callbacks(
            [target, url](const Value& answer) {
                // A non-empty string answer is the new torrent's id; an empty or non-string answer
                // is reported as the torrent already being in the session.
                if (answer.is_string() && !answer.as_string().empty()) {
                    logger().info("added torrent: {} ({})", url, answer.as_string());
                    report_add_status(*target, 1, 0, {});
                    return;
                }
                const std::string message = already_in_session(url);
                logger().info("failed to add torrent: {}: {}", url, message);
                report_add_status(*target, 0, 1, {failure_text(url, message)});
            },
            [target, url](const Failure& failure) {
                logger().info("failed to add torrent: {}: {}", url, failure.message());
                report_add_status(*target, 0, 1, {failure_text(url, failure.message())});
            });
}

void show_add_url_popup(TorrentList& list)
{
    const ui::CoreConfig& config = list.core_config();
    // The form is pre-filled from the daemon's core config, with "" and false when those keys are
    // unset.
    const Value location = config.get("download_location", "");
    const Value paused = config.get("add_paused", false);
    TorrentList* const target = &list;
    // The "Add torrent" popup beneath, which Esc removes too.
    Popup* const beneath = list.popup();
    PopupOptions options;
    options.close_cb = [target, beneath](const PopupResult& result) {
        // Results without map data are ignored and leave both popups in place.
        if (!result.data.is_map()) return;
        // The form goes first; on close the menu beneath goes too, returning straight to the list.
        pop_if_top(*target, result.base_popup);
        if (result.close) {
            pop_if_top(*target, beneath);
            target->refresh();
            return;
        }
        const std::string url = form_value(result.data, "url").str();
        const Value path = form_value(result.data, "path");
        const Value add_paused = form_value(result.data, "add_paused");
        add_torrent_url(*target, url, path.is_string() ? path.as_string() : "",
                        add_paused.is_bool() && add_paused.as_bool());
        target->refresh();
    };
    auto popup = std::make_shared<InputPopup>(list, "Add Torrent (Esc to cancel)", std::move(options));
    popup->add_text_input("url", "Enter torrent URL or Magnet link:");
    TextInputOptions path_input;
    path_input.complete = true;
    popup->add_text_input("path", "Enter save path:", location.is_string() ? location.as_string() : "", path_input);
    SelectOptions select;
    // Index 0 is "Yes" and 1 is "No", so the select starts on the configured paused setting.
    select.active_index = paused.is_bool() && paused.as_bool() ? 0 : 1;
    popup->add_select_input("add_paused", "Add Paused:", {"Yes", "No"}, {true, false}, select);
    list.push_popup(popup);
}

void show_torrent_add_popup(TorrentList& list)
{
    TorrentList* const target = &list;
    auto popup = std::make_shared<SelectablePopup>(list, "Add torrent", [target](const MenuSelection& selection) {
        if (!selection.name) return false;
        if (*selection.name == "cancel") return true;
        if (*selection.name == "file") {
            // Without a console nothing switches, but the choice still returns true.
            if (ConsoleUI* ui = target->consoleui()) ui->set_mode("AddTorrents", true);
            return true;
        }
        // The url choice returns false, so the menu stays beneath the form, where the form's close
        // path pops it.
        if (*selection.name == "url") show_add_url_popup(*target);
        return false;
    });
    popup->add_line("file", "- From _File(s)");
    popup->add_line("url", "- From _URL or Magnet");
    popup->add_line("cancel", "- _Cancel");
    list.push_popup(popup, true);
}

}  // namespace ostrel::console
