// The about box: the interface's version and, when connected, the daemon's
// and the BitTorrent engine's.
#pragma once

#include <memory>
#include <string>

#include "ostrel/async/pending.hpp"

namespace Gtk {
class AboutDialog;
}

namespace ostrel::gtkui {

class AboutDialog {
public:
    // `parent`: the window the box is transient for; none when null.
    explicit AboutDialog(Gtk::Window* parent = nullptr);
    ~AboutDialog();
    AboutDialog(const AboutDialog&) = delete;
    AboutDialog& operator=(const AboutDialog&) = delete;

    // Shows the box modal and answers at once; fires with the response id
    // when it closes, after which the box is destroyed. Version answers
    // that arrive while it is open update its comments in place.
    Pending<int> run();

    // nullptr once the box has closed.
    Gtk::AboutDialog* dialog();
    std::string comments() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::gtkui
