// The account section of the preferences window's daemon page: the
// daemon's accounts, and adding, editing and removing them. Only an
// administrator session sees the section.
//
// The daemon tells no client an account's password, so the list holds
// names and levels only, and an edit is sent only with a password typed
// into its dialog (the current one or a new one): the daemon stores the
// password given with every change.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/button.h>
#include <gtkmm/frame.h>
#include <gtkmm/liststore.h>
#include <gtkmm/treeview.h>
#include <gtkmm/window.h>

#include <memory>
#include <string>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/builder_usage.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

class AccountDialog;
class BaseDialog;

// The ids of "preferences_dialog.ui" this section looks up and the
// handlers it registers.
const BuilderUsage& preferences_accounts_builder_usage();

class PreferencesAccounts {
public:
    // Builds the list's store and columns on `accounts_listview` and
    // connects its selection.
    PreferencesAccounts(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Window& window);
    ~PreferencesAccounts();
    PreferencesAccounts(const PreferencesAccounts&) = delete;
    PreferencesAccounts& operator=(const PreferencesAccounts&) = delete;

    // on_accounts_add_clicked, on_accounts_edit_clicked,
    // on_accounts_delete_clicked.
    void add_handlers(HandlerMap& handlers);

    // Asks the daemon for its accounts (core.get_known_accounts) and
    // refills the list; a session that may not see them hides the section.
    // Fires once the answer is handled.
    Pending<void> reload();

    void on_accounts_selection_changed();
    void on_accounts_add_clicked();
    void on_accounts_edit_clicked();
    void on_accounts_delete_clicked();

    // Test seams: the list, and the dialog the section shows now (account,
    // question or error), null when none is open.
    Gtk::TreeView& treeview() { return *treeview_; }
    Glib::RefPtr<Gtk::ListStore> store() const { return store_; }
    Gtk::Frame& frame() { return *frame_; }
    std::shared_ptr<BaseDialog> open_dialog() const { return dialog_; }

    struct Columns : Gtk::TreeModelColumnRecord {
        Columns()
        {
            add(username);
            add(level);
        }
        Gtk::TreeModelColumn<Glib::ustring> username;
        Gtk::TreeModelColumn<Glib::ustring> level;
    };
    const Columns& columns() const { return columns_; }

private:
    void on_known_accounts(const List& accounts);
    void append_row(const std::string& username, const std::string& level);
    Gtk::TreeModel::iterator find_row(const std::string& username) const;
    void show_error(const std::string& header, const std::string& text, const std::string& details);

    Columns columns_;
    Gtk::Window& window_;
    Gtk::TreeView* treeview_ = nullptr;
    Glib::RefPtr<Gtk::ListStore> store_;
    Gtk::Frame* frame_ = nullptr;
    Gtk::Button* button_edit_ = nullptr;
    Gtk::Button* button_delete_ = nullptr;
    std::shared_ptr<BaseDialog> dialog_;
    sigc::connection selection_connection_;
    Liveness<PreferencesAccounts> self_;
};

}  // namespace ostrel::gtkui
