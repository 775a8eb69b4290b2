#include "ostrel/ui/gtk3/preferences.hpp"

#include <utility>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/ui/client.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/gtkui_config.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"

namespace ostrel::gtkui {

Preferences::Preferences()
    : Component("Preferences"), config_(gtkui_config()), self_(std::make_shared<Preferences*>(this))
{
}

Preferences::~Preferences()
{
    if (dialog_) dialog_->hide();
}

void Preferences::show()
{
    if (!dialog_) build_dialog();
    show_mode();
    dialog_->show_all();
    dialog_->present();
}

void Preferences::close()
{
    if (!dialog_) return;
    dialog_->hide();
    // Released on the next turn: this may run inside the window's signal.
    Loop::current().call_soon([weak = std::weak_ptr<Preferences*>(self_)] {
        auto self = weak.lock();
        if (!self || !(*self)->dialog_ || (*self)->dialog_->get_visible()) return;
        (*self)->radio_standalone_.reset();
        (*self)->radio_thinclient_.reset();
        (*self)->dialog_.reset();
    });
}

void Preferences::build_dialog()
{
    auto* main_window = component_registry().find_as<MainWindow>("MainWindow");
    dialog_ = std::make_unique<Gtk::Dialog>(_("Preferences"), false);
    if (main_window) dialog_->set_transient_for(main_window->window());

    radio_standalone_ = std::make_unique<Gtk::RadioButton>(_("_Standalone"), true);
    radio_thinclient_ = std::make_unique<Gtk::RadioButton>(_("_Thin Client"), true);
    radio_thinclient_->join_group(*radio_standalone_);
    radio_standalone_->signal_toggled().connect([this] { on_mode_toggled(); });

    auto* frame = Gtk::make_managed<Gtk::Frame>(_("Interface Mode"));
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 5);
    box->set_border_width(5);
    box->pack_start(*radio_standalone_, Gtk::PACK_SHRINK);
    box->pack_start(*radio_thinclient_, Gtk::PACK_SHRINK);
    frame->add(*box);
    dialog_->get_content_area()->pack_start(*frame, Gtk::PACK_SHRINK);
    dialog_->add_button(_("_Close"), Gtk::RESPONSE_CLOSE);
    dialog_->signal_response().connect([this](int) { close(); });
}

void Preferences::show_mode()
{
    updating_ = true;
    if (config_->get_item("standalone").as_bool())
        radio_standalone_->set_active(true);
    else
        radio_thinclient_->set_active(true);
    updating_ = false;
}

void Preferences::on_mode_toggled()
{
    if (updating_ || asking_) return;
    const bool standalone = radio_standalone_->get_active();
    if (standalone == config_->get_item("standalone").as_bool()) return;
    ask_restart(standalone);
}

void Preferences::ask_restart(bool standalone)
{
    asking_ = true;
    std::string text = _("Do you want to restart to use %s mode?");
    const auto at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, standalone ? _("Standalone") : _("Thinclient"));
    auto question = std::make_shared<YesNoDialog>(_("Switching Ostrel Client Mode..."), text, dialog_.get());
    question->run().add_callbacks(
        [weak = std::weak_ptr<Preferences*>(self_), standalone](int response) {
            auto self = weak.lock();
            if (!self) return;
            Preferences& prefs = **self;
            prefs.asking_ = false;
            if (response != RESPONSE_YES) {
                if (prefs.dialog_) prefs.show_mode();
                return;
            }
            prefs.config_->set_item("standalone", Value(standalone));
            auto& client = ui::client();
            // A daemon this interface ran as thin client on this machine
            // would otherwise keep the configuration folder the next,
            // standalone, run needs for itself.
            const bool shutdown = !client.is_standalone() && client.connected() && client.is_localhost();
            if (auto* main_window = component_registry().find_as<MainWindow>("MainWindow"))
                main_window->quit(shutdown, true).ignore_failure();
        },
        [weak = std::weak_ptr<Preferences*>(self_)](const Failure&) {
            if (auto self = weak.lock()) (*self)->asking_ = false;
        });
}

}  // namespace ostrel::gtkui
