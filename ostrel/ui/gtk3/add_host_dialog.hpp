// The connection manager's add-host dialog, also used to edit a host: host
// name, port, user name and password. A host in any URL-like form pasted
// into the host field fills the fields it names.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/window.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/async/pending.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/ui/gtk3/host_list_store.hpp"

namespace ostrel::gtkui {

const BuilderUsage& add_host_dialog_builder_usage();

// The network-location part of a URL-like text ("user:pw@host:port", with
// or without a scheme); none when it names no host. The host is in lower
// case without brackets; a port outside 0-65535 is left out.
struct PastedHost {
    std::string host;
    std::optional<int> port;
    std::optional<std::string> username;
    std::optional<std::string> password;
    friend bool operator==(const PastedHost&, const PastedHost&) = default;
};
std::optional<PastedHost> parse_pasted_host(std::string_view text);

// One run of the dialog.
class AddHostDialog : public std::enable_shared_from_this<AddHostDialog> {
public:
    // Loads the dialog, transient for `parent` when given; with `values` it
    // is titled "Edit Host" and shows them. Call show() next.
    AddHostDialog(Gtk::Window* parent, const std::optional<HostValues>& values);
    AddHostDialog(const AddHostDialog&) = delete;
    AddHostDialog& operator=(const AddHostDialog&) = delete;

    // Shows the dialog; the result fires with the values when confirmed
    // (any answer but the cancel button's, closing the window included),
    // or none when cancelled.
    Pending<std::optional<HostValues>> show();
    // Ends the run with `values` (none: cancelled) and hides the dialog;
    // nothing once it has ended.
    void finish(std::optional<HostValues> values);
    bool closed() const { return closed_; }

    Gtk::Dialog* dialog() { return dialog_.get(); }
    const Glib::RefPtr<Gtk::Builder>& builder() const { return builder_; }

private:
    void on_response(int response);
    void on_paste(SignalArgs& args);

    Glib::RefPtr<Gtk::Builder> builder_;
    // A top-level window of a builder belongs to whoever takes it.
    std::unique_ptr<Gtk::Dialog> dialog_;
    Gtk::Entry& hostname_;
    Gtk::SpinButton& port_;
    Gtk::Entry& username_;
    Gtk::Entry& password_;
    Pending<std::optional<HostValues>> result_;
    bool closed_ = false;
};

}  // namespace ostrel::gtkui
