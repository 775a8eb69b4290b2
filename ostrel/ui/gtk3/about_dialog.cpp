/*
 * Builds the modal about box and fills its comment text, whose version placeholders are filled in
 * later. The dialog and its state live in a shared Impl: run() makes Impl own itself until the
 * first response, and the daemon replies hold it only weakly. A standalone client fills the
 * libtorrent version at once; a connected daemon is asked for its version and then for
 * libtorrent's, in that order, with each answer replacing its placeholder. run() may be called
 * only once, and its Pending resolves with the response code.
 */
#include "ostrel/ui/gtk3/about_dialog.hpp"

#include <gtkmm/window.h>

#include <chrono>

#include "ostrel/log/i18n.hpp"
#include "ostrel/platform/desktop_actions.hpp"
#include "ostrel/platform/os_info.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/torrent/engine_check.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view CORE_VERSION_MARK = "%coreversion%";
constexpr std::string_view LT_VERSION_MARK = "%ltversion%";
constexpr const char* WEBSITE = "https://ostrel.org/";
constexpr int FIRST_YEAR = 2026;

const std::vector<Glib::ustring> AUTHORS{"The Ostrel Team"};
const std::vector<Glib::ustring> ARTISTS{"The Ostrel Team"};

constexpr const char* LICENSE =
    "This program is free software; you can redistribute it and/or modify it under the terms of the GNU General "
    "Public License as published by the Free Software Foundation; either version 3 of the License, or (at your "
    "option) any later version.\n\n"
    "This program is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY; without even the "
    "implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE. See the GNU General Public License "
    "for more details.\n\n"
    "You should have received a copy of the GNU General Public License along with this program; if not, see "
    "<https://www.gnu.org/licenses>.";

int current_year()
{
    // The year comes from the system clock at day precision, in UTC.
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    return static_cast<int>(today.year());
}

std::string copyright()
{
    const int year = current_year();
    // A range appears only when the current year is later than FIRST_YEAR; otherwise the single
    // first year is shown.
    const std::string range =
        year > FIRST_YEAR ? std::to_string(FIRST_YEAR) + "-" + std::to_string(year) : std::to_string(FIRST_YEAR);
    return "Copyright " + range + " The Ostrel Team";
}

void replace_mark(std::string& text, std::string_view mark, const std::string& value)
{
    // Only the first occurrence is replaced and a missing mark changes nothing, so a second fill
    // of the same mark has no effect.
    if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
}

}  // namespace

struct AboutDialog::Impl {
    std::unique_ptr<Gtk::AboutDialog> dialog = std::make_unique<Gtk::AboutDialog>();
    std::string comments;
    std::optional<Pending<int>> result;
    // Set between run and the answer, so a caller may let go at once.
    std::shared_ptr<Impl> keep_alive;
    bool closed = false;

    void set_mark(std::string_view mark, const std::string& value)
    {
        replace_mark(comments, mark, value);
        // The stored text is updated even after closing, so comments() shows answers that arrive
        // late; the widget is only touched while open.
        if (!closed) dialog->set_comments(comments);
    }

    void on_response(int response)
    {
        // Only the first response counts; later ones return at once.
        if (closed) return;
        closed = true;
        dialog->hide();
        // This runs inside the window's own response signal.
        Glib::signal_idle().connect_once([keep = std::move(keep_alive)] {
            if (keep) keep->dialog.reset();
        });
        // The Pending resolves after hiding and after the destroy has been scheduled.
        if (result) result->resolve(response);
    }
};

AboutDialog::AboutDialog(Gtk::Window* parent) : impl_(std::make_shared<Impl>())
{
    Gtk::AboutDialog& dialog = *impl_->dialog;
    if (parent != nullptr) dialog.set_transient_for(*parent);
    dialog.set_position(Gtk::WIN_POS_CENTER);
    dialog.set_modal(true);
    dialog.set_name(_("Ostrel"));
    dialog.set_program_name(_("Ostrel"));
    // With the handler connected before the default one, returning true stops the default link
    // handling.
    if (windows_check()) {
        dialog.signal_activate_link().connect(
            [](const std::string& uri) {
                open_url_in_browser(uri);
                return true;
            },
            false);
    }
    const std::string version = get_version();
    dialog.set_version(version);
    dialog.set_authors(AUTHORS);
    dialog.set_artists(ARTISTS);
    dialog.set_translator_credits(_("translator-credits"));
    dialog.set_copyright(copyright());
    dialog.set_license(LICENSE);
    dialog.set_wrap_license(true);
    dialog.set_website(WEBSITE);
    dialog.set_website_label(_("Ostrel Website"));
    dialog.set_icon(get_ostrel_icon());
    dialog.set_logo(get_pixbuf("ostrel-about.png"));

    std::string& comments = impl_->comments;
    comments = _("A peer-to-peer file sharing program\nutilizing the BitTorrent protocol.") + "\n\n" + _("Client:") +
               " " + version + "\n";
    ui::Client& client = ui::client();
    if (client.connected()) {
        // The marks are written only while connected; the server line is left out of a standalone
        // client.
        if (!client.is_standalone()) comments += _("Server:") + " " + std::string(CORE_VERSION_MARK) + "\n";
        comments += "\n" + _("libtorrent:") + " " + std::string(LT_VERSION_MARK) + "\n";
    }
    dialog.set_comments(comments);

    if (client.connected()) {
        if (client.is_standalone()) {
            // The engine runs in this very process.
            impl_->set_mark(LT_VERSION_MARK, engine_version());
        } else {
            // The replies hold Impl weakly so that late answers do not keep a closed dialog alive;
            // a failed call leaves the marks as they are.
            std::weak_ptr<Impl> weak = impl_;
            daemon_call("daemon.info")
                .then([weak](const Value& core_version) {
                    if (auto impl = weak.lock()) impl->set_mark(CORE_VERSION_MARK, core_version.str());
                    return daemon_call("core.get_libtorrent_version");
                })
                .add_callbacks(
                    [weak](const Value& lt_version) {
                        if (auto impl = weak.lock()) impl->set_mark(LT_VERSION_MARK, lt_version.str());
                    },
                    [](const Failure&) {});
        }
    }
    // The handler holds a raw Impl pointer; Impl owns the dialog that emits the signal.
    dialog.signal_response().connect([impl = impl_.get()](int response) { impl->on_response(response); });
}

AboutDialog::~AboutDialog() = default;

Pending<int> AboutDialog::run()
{
    // A second run would need a second Pending and self-reference, so it throws instead.
    if (impl_->result) throw std::logic_error("an about box serves one run");
    impl_->result.emplace();
    impl_->keep_alive = impl_;
    impl_->dialog->show();
    return *impl_->result;
}

Gtk::AboutDialog* AboutDialog::dialog()
{
    // The dialog is reported as nullptr once a response has closed it, even before the idle pass
    // destroys it.
    return impl_->closed ? nullptr : impl_->dialog.get();
}

std::string AboutDialog::comments() const
{
    return impl_->comments;
}

}  // namespace ostrel::gtkui
