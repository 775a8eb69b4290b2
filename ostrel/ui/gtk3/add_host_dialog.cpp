/*
 * Builds and runs the host dialog from one builder file, and turns text pasted into the host field
 * into host, port, user and password. The constructor loads the widgets and, when editing, fills
 * them. show() connects the paste, response and delete handlers, shows the window and hands back
 * the pending result. Every way the dialog ends goes through finish(), which acts once: it hides
 * the window and resolves the result. A paste stops the entry's own paste, reads the clipboard
 * asynchronously, and either fills the fields from parse_pasted_host or inserts the text at the
 * cursor.
 */
#include "ostrel/ui/gtk3/add_host_dialog.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ostrel/log/i18n.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"

namespace ostrel::gtkui {

namespace {

constexpr std::string_view ADD_HOST_UI_FILE = "connection_manager.addhost.ui";

constexpr std::string_view ID_ADDHOST_DIALOG = "addhost_dialog";
constexpr std::string_view ID_ENTRY_HOSTNAME = "entry_hostname";
constexpr std::string_view ID_SPINBUTTON_PORT = "spinbutton_port";
constexpr std::string_view ID_ENTRY_USERNAME = "entry_username";
constexpr std::string_view ID_ENTRY_PASSWORD = "entry_password";

constexpr std::string_view ON_ENTRY_HOST_PASTE_CLIPBOARD = "on_entry_host_paste_clipboard";

// The dialog's answer that cancels it.
constexpr int ADDHOST_CANCEL = 0;

// Accepts only one to five ASCII digits whose value is at most 65535; the length cap keeps port *
// 10 from overflowing an int. "8080" gives 8080; an empty text (no port written), "70000" and
// "+80" give none.
std::optional<int> parse_port(std::string_view text)
{
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

// Whether `text` before a "//" is empty or a URL scheme followed by ':'.
bool scheme_prefix(std::string_view text)
{
    // An empty prefix, as in "//host", counts as a text with no scheme.
    if (text.empty()) return true;
    // Needs a letter first and a colon last, with at least one character before the colon: "http:"
    // passes, "1a:" and ":" do not.
    if (text.back() != ':' || text.size() < 2 || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
    return std::ranges::all_of(text.substr(0, text.size() - 1),
                               [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

// The builder file, widget ids and handler names this dialog uses, built once on first call.
const BuilderUsage& add_host_dialog_builder_usage()
{
    static const BuilderUsage usage{
        {ADD_HOST_UI_FILE},
        {ID_ADDHOST_DIALOG, ID_ENTRY_HOSTNAME, ID_SPINBUTTON_PORT, ID_ENTRY_USERNAME, ID_ENTRY_PASSWORD},
        {ON_ENTRY_HOST_PASTE_CLIPBOARD},
    };
    return usage;
}

std::optional<PastedHost> parse_pasted_host(std::string_view text)
{
    std::string_view rest;
    // A text with no "//" is read whole, but one like "foo//bar", whose prefix is no scheme, is
    // rejected.
    if (const auto slashes = text.find("//"); slashes == std::string_view::npos)
        rest = text;
    else if (scheme_prefix(text.substr(0, slashes)))
        rest = text.substr(slashes + 2);
    else
        return std::nullopt;
    const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));

    PastedHost out;
    std::string_view hostport = netloc;
    // The last '@' splits, so an '@' inside the user info stays in it.
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = netloc.substr(0, at);
        hostport = netloc.substr(at + 1);
        // The first ':' splits, so a password may itself hold colons.
        if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            out.username = std::string(userinfo.substr(0, colon));
            out.password = std::string(userinfo.substr(colon + 1));
        } else {
            out.username = std::string(userinfo);
        }
    }
    std::string_view host = hostport;
    std::string_view port;
    // A bracketed host such as "[::1]:58846" gives "::1" and port 58846; a missing ']' rejects the
    // whole text, and anything after ']' that does not start with ':' is ignored.
    if (hostport.starts_with('[')) {
        const auto close = hostport.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = hostport.substr(1, close - 1);
        if (const auto after = hostport.substr(close + 1); after.starts_with(':')) port = after.substr(1);
    } else if (const auto colon = hostport.find(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
    }
    // Texts like "user@" or ":80" name no host and are rejected.
    if (host.empty()) return std::nullopt;
    out.host = ascii_lower(host);
    // A bad port does not reject the host; the port is just left out.
    out.port = parse_port(port);
    return out;
}

AddHostDialog::AddHostDialog(Gtk::Window* parent, const std::optional<HostValues>& values)
    : builder_(Gtk::Builder::create_from_file(glade_file(ADD_HOST_UI_FILE))),
      dialog_(builder_widget<Gtk::Dialog>(builder_, ID_ADDHOST_DIALOG)),
      hostname_(*builder_widget<Gtk::Entry>(builder_, ID_ENTRY_HOSTNAME)),
      port_(*builder_widget<Gtk::SpinButton>(builder_, ID_SPINBUTTON_PORT)),
      username_(*builder_widget<Gtk::Entry>(builder_, ID_ENTRY_USERNAME)),
      password_(*builder_widget<Gtk::Entry>(builder_, ID_ENTRY_PASSWORD))
{
    // Without values the title and fields keep what the builder file gives them.
    if (parent) dialog_->set_transient_for(*parent);
    if (values) {
        dialog_->set_title(_("Edit Host"));
        hostname_.set_text(values->host);
        port_.set_value(values->port);
        username_.set_text(values->username);
        password_.set_text(values->password);
    }
}

Pending<std::optional<HostValues>> AddHostDialog::show()
{
    // The paste handler holds only a weak pointer, so a signal that arrives after this object is
    // gone does nothing.
    connect_builder_signals(builder_,
                            {{std::string(ON_ENTRY_HOST_PASTE_CLIPBOARD), [weak = weak_from_this()](SignalArgs& args) {
                                  if (auto self = weak.lock()) self->on_paste(args);
                              }}});
    // The window goes with this object, and its signals with it.
    dialog_->signal_response().connect([this](int response) { on_response(response); });
    // Returning true keeps GTK from destroying the window; the close instead becomes a response,
    // so it ends the run through on_response like any button.
    dialog_->signal_delete_event().connect([this](GdkEventAny*) {
        // After finish() has run, closing the window sends no second answer.
        if (!closed_) dialog_->response(RESPONSE_DELETE_EVENT);
        return true;
    });
    dialog_->show();
    return result_;
}

// Only ADDHOST_CANCEL cancels; any other id reads the fields.
void AddHostDialog::on_response(int response)
{
    if (response == ADDHOST_CANCEL) {
        finish(std::nullopt);
        return;
    }
    // Commits any text typed into the port box but not yet parsed, so get_value_as_int sees it.
    port_.update();
    finish(HostValues{hostname_.get_text(), port_.get_value_as_int(), username_.get_text(), password_.get_text()});
}

void AddHostDialog::finish(std::optional<HostValues> values)
{
    // Guards against resolving twice, for example a response arriving after a caller has already
    // called finish().
    if (closed_) return;
    closed_ = true;
    dialog_->hide();
    result_.resolve(std::move(values));
}

// A host name on the clipboard, in any URL-like form, fills the fields it
// names; any other text is pasted as it is.
void AddHostDialog::on_paste(SignalArgs& args)
{
    // Stops the entry's built-in paste so the text is not inserted twice; the callback below
    // inserts it itself.
    g_signal_stop_emission_by_name(args.sender, "paste-clipboard");
    get_clipboard_text().add_callbacks(
        [weak = weak_from_this()](const std::optional<std::string>& text) {
            auto self = weak.lock();
            // Nothing happens when the dialog has gone or closed, or the clipboard held no text; a
            // failed clipboard read is ignored as well.
            if (!self || self->closed_ || !text) return;
            // A text without "//" is read as a network location.
            const std::string paste = text->find("//") == std::string::npos ? "//" + *text : *text;
            // The host replaces the field's whole text; fields for parts the text does not name
            // keep their values.
            if (const auto parsed = parse_pasted_host(paste)) {
                self->hostname_.set_text(parsed->host);
                if (parsed->port) self->port_.set_value(*parsed->port);
                if (parsed->username) self->username_.set_text(*parsed->username);
                if (parsed->password) self->password_.set_text(*parsed->password);
                return;
            }
            // Otherwise the text replaces the selection at the cursor; insert_text moves position
            // past the inserted text, and the cursor is placed there.
            self->hostname_.delete_selection();
            int position = self->hostname_.get_position();
            self->hostname_.insert_text(*text, -1, position);
            self->hostname_.set_position(position);
        },
        [](const Failure&) {});
}

}  // namespace ostrel::gtkui
