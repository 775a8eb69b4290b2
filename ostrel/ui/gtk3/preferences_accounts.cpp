/*
 * Runs the account section of the preferences window. It fills a list, sorted by username, from
 * the daemon's known accounts. It sends add, edit and remove requests through daemon_call, each
 * after a dialog. reload hides the whole frame when the daemon answers NotAuthorizedError, and a
 * successful answer shows it again. Every asynchronous callback holds a watcher from self_ and
 * does nothing once weak.get() yields null. Each dialog stays in dialog_ only until its own answer
 * arrives, so an older dialog's reply never drops a newer one, and a successful change updates the
 * list in place rather than reloading it.
 */
#include "ostrel/ui/gtk3/preferences_accounts.hpp"

#include <gtkmm/cellrenderertext.h>

#include <exception>
#include <utility>
#include <vector>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.preferences_accounts");

// Indexes into the ids list of preferences_accounts_builder_usage; the enumerators must stay in
// the same order as that list, since id() looks each one up by position.
enum Id : std::size_t {
    ACCOUNTS_FRAME,
    ACCOUNTS_LISTVIEW,
    ACCOUNTS_ADD,
    ACCOUNTS_EDIT,
    ACCOUNTS_DELETE,
};

// Returns the builder id for `which`; at() throws std::out_of_range if the enum ever grows past
// the ids list.
const char* id(Id which)
{
    return preferences_accounts_builder_usage().ids.at(which).data();
}

// Stands for a password in the log, should an older daemon still send one;
// of fixed length, so that the log does not tell its length either.
constexpr std::string_view PASSWORD_MASK = "********";

// Gives the string stored under `key`, or an empty string when the key is missing or holds a
// non-string, so a malformed entry still yields a row.
std::string account_text(const Map& account, std::string_view key)
{
    const Value* value = account.find_string(key);
    return value && value->is_string() ? value->as_string() : std::string();
}

// Collects the level names the client knows, as the account dialog's choices; mapping keys that
// are not strings are skipped, and the order follows the mapping's iteration.
std::vector<std::string> level_names()
{
    std::vector<std::string> names;
    for (const auto& [name, level] : ui::client().auth_levels_mapping())
        if (name.is_string()) names.push_back(name.as_string());
    return names;
}

// Replaces every occurrence of `what`, resuming the search just past the inserted text so text
// brought in by `with` is never rescanned. Example: "add {account}" with the username "{account}"
// finds the placeholder at 4, inserts the name, searches again from 13 and stops.
std::string with_all_replaced(std::string text, std::string_view what, const std::string& with)
{
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The text of a failed add or remove: `refused` when the daemon's account
// manager turned the change down, `other` for any other error.
std::string failure_text(const Failure& failure, std::string refused, std::string other)
{
    // Both texts are taken by value so the chosen one can be moved out; the other is discarded.
    return failure.is<AuthManagerError>() ? std::move(refused) : std::move(other);
}

}  // namespace

const BuilderUsage& preferences_accounts_builder_usage()
{
    // Built once on first use and kept for the program's lifetime. The ids follow the Id enum's
    // order and the handlers the order add_handlers reads by index, so entries can only be
    // reordered together with those.
    static const BuilderUsage usage{
        {"preferences_dialog.ui"},
        {"AccountsFrame", "accounts_listview", "accounts_add", "accounts_edit", "accounts_delete"},
        {"on_accounts_add_clicked", "on_accounts_edit_clicked", "on_accounts_delete_clicked"},
    };
    return usage;
}

PreferencesAccounts::PreferencesAccounts(const Glib::RefPtr<Gtk::Builder>& builder, Gtk::Window& window)
    : window_(window), self_(this)
{
    frame_ = builder_widget<Gtk::Frame>(builder, id(ACCOUNTS_FRAME));
    treeview_ = builder_widget<Gtk::TreeView>(builder, id(ACCOUNTS_LISTVIEW));
    // The add button is looked up but not stored: its clicks reach on_accounts_add_clicked through
    // the handler registered in add_handlers, and its sensitivity never changes.
    builder_widget<Gtk::Button>(builder, id(ACCOUNTS_ADD));
    button_edit_ = builder_widget<Gtk::Button>(builder, id(ACCOUNTS_EDIT));
    button_delete_ = builder_widget<Gtk::Button>(builder, id(ACCOUNTS_DELETE));

    // Sorting the store by username puts appended rows in name order without a reload.
    store_ = Gtk::ListStore::create(columns_);
    store_->set_sort_column(columns_.username, Gtk::SORT_ASCENDING);
    treeview_->set_model(store_);
    // Each column is handed to the tree view as a managed widget, so the view owns the column and
    // the column owns its renderer; set_sort_column lets a header click re-sort by that field.
    const auto add_column = [this](const Glib::ustring& title, const Gtk::TreeModelColumn<Glib::ustring>& column) {
        auto* renderer = Gtk::make_managed<Gtk::CellRendererText>();
        auto* view_column = Gtk::make_managed<Gtk::TreeViewColumn>(title, *renderer);
        view_column->add_attribute(renderer->property_text(), column);
        view_column->set_sort_column(column);
        treeview_->append_column(*view_column);
    };
    add_column(_("Username"), columns_.username);
    add_column(_("Level"), columns_.level);

    // The connection is kept so the destructor can cut it before the members the handler touches
    // go away.
    selection_connection_ =
        treeview_->get_selection()->signal_changed().connect([this] { on_accounts_selection_changed(); });
}

PreferencesAccounts::~PreferencesAccounts()
{
    // Order matters: the selection signal is cut first, then self_ is revoked so pending daemon
    // and dialog callbacks, which all check weak.get(), skip this object. Last, an open dialog is
    // hidden, since the shared_ptr captured by its run callback can keep it alive beyond this
    // section.
    selection_connection_.disconnect();
    self_.revoke();
    if (dialog_ && dialog_->dialog()) dialog_->dialog()->hide();
}

void PreferencesAccounts::add_handlers(HandlerMap& handlers)
{
    // Each handler captures this and a member pointer and ignores the signal arguments; names are
    // taken by index 0 to 2 from the usage table, so its handler order decides which button gets
    // which method.
    const auto add = [&](std::string_view name, void (PreferencesAccounts::*method)()) {
        handlers.emplace(std::string(name), [this, method](SignalArgs&) { (this->*method)(); });
    };
    const auto& names = preferences_accounts_builder_usage().handlers;
    add(names.at(0), &PreferencesAccounts::on_accounts_add_clicked);
    add(names.at(1), &PreferencesAccounts::on_accounts_edit_clicked);
    add(names.at(2), &PreferencesAccounts::on_accounts_delete_clicked);
}

Pending<void> PreferencesAccounts::reload()
{
    // `done` is resolved on both paths, even when this section is gone, so a caller waiting on
    // reload never hangs. An answer that is not a list counts as no accounts and empties the list.
    const auto weak = self_.watch();
    Pending<void> done;
    daemon_call("core.get_known_accounts")
        .add_callbacks(
            [weak, done](const Value& accounts) mutable {
                if (auto* self = weak.get()) self->on_known_accounts(accounts.is_list() ? accounts.as_list() : List{});
                done.resolve();
            },
            [weak, done](const Failure& f) mutable {
                if (auto* self = weak.get()) {
                    if (f.is<NotAuthorizedError>()) {
                        // Not an administrator: no account section at all.
                        self->frame_->hide();
                    } else {
                        // Any other failure leaves the list as it was and reports it in an error
                        // dialog, with the failure's message as details.
                        self->show_error(_("Server Side Error"), _("An error occurred on the server"), f.message());
                    }
                }
                done.resolve();
            });
    return done;
}

void PreferencesAccounts::on_known_accounts(const List& accounts)
{
    // Shown here because reload hides the frame on NotAuthorizedError, so a later successful
    // answer brings it back.
    frame_->show();
    // The masked copy exists only for the debug log: each map entry with a password key gets the
    // fixed mask. The store is filled from the originals in the second pass, which reads only
    // username and authlevel, so no password reaches the list.
    List masked;
    for (const Value& account : accounts) {
        if (!account.is_map()) continue;
        Map copy = account.as_map();
        if (copy.find_string("password")) copy.set("password", std::string(PASSWORD_MASK));
        masked.emplace_back(std::move(copy));
    }
    logger().debug("on_known_accounts: {}", Value(masked).repr());
    // Non-map entries are skipped. A missing username or level yields an empty cell, and an empty
    // level keeps Edit and Delete insensitive while that row is selected.
    store_->clear();
    for (const Value& account : accounts) {
        if (!account.is_map()) continue;
        const Map& fields = account.as_map();
        append_row(account_text(fields, "username"), account_text(fields, "authlevel"));
    }
}

void PreferencesAccounts::append_row(const std::string& username, const std::string& level)
{
    // The row is appended first and filled afterwards; the sorted store then moves it to its
    // username position.
    auto row = *store_->append();
    row[columns_.username] = username;
    row[columns_.level] = level;
}

Gtk::TreeModel::iterator PreferencesAccounts::find_row(const std::string& username) const
{
    // Linear scan returning the first row whose username matches exactly, or a default iterator
    // that tests false; every caller checks it before use.
    for (auto it = store_->children().begin(); it != store_->children().end(); ++it)
        if (Glib::ustring((*it)[columns_.username]) == username) return it;
    return {};
}

void PreferencesAccounts::on_accounts_selection_changed()
{
    const auto selected = treeview_->get_selection()->get_selected();
    // With no selection, the buttons keep their previous sensitivity. A row with a level enables
    // both Edit and Delete; a row with an empty level disables both.
    if (!selected) return;
    const bool has_level = !Glib::ustring((*selected)[columns_.level]).empty();
    button_edit_->set_sensitive(has_level);
    button_delete_->set_sensitive(has_level);
}

void PreferencesAccounts::show_error(const std::string& header, const std::string& text, const std::string& details)
{
    // The new dialog replaces any reference held in dialog_. Its run callback keeps the dialog
    // alive and clears dialog_ only if it still points to this dialog, so a dialog opened
    // meanwhile stays recorded; a failed run is ignored.
    auto dialog = std::make_shared<ErrorDialog>(header, text, &window_, details);
    dialog_ = dialog;
    const auto weak = self_.watch();
    dialog->run().add_callbacks(
        [weak, dialog](int) {
            if (auto* self = weak.get(); self && self->dialog_ == dialog) self->dialog_.reset();
        },
        [](const Failure&) {});
}

void PreferencesAccounts::on_accounts_add_clicked()
{
    // No username or level is passed, so the dialog starts blank, with the known level names as
    // choices.
    auto dialog = std::make_shared<AccountDialog>(std::nullopt, std::nullopt, level_names(), &window_);
    dialog_ = dialog;
    const auto weak = self_.watch();
    dialog->run().add_callbacks(
        [weak, dialog](int response) {
            auto* self = weak.get();
            if (!self) return;
            // dialog_ is cleared first so open_dialog() reports none once the answer is in; a
            // cancelled dialog, or one holding no account, ends here.
            if (self->dialog_ == dialog) self->dialog_.reset();
            if (response != RESPONSE_OK || !dialog->account()) return;
            // The daemon callbacks capture this copy of the account, not the dialog.
            const Account account = *dialog->account();
            // The daemon receives username, password and level in that order. On success, the row
            // is added locally with the level chosen in the dialog instead of reloading the list.
            daemon_call("core.create_account",
                        List{Value(account.username), Value(account.password), Value(account.authlevel)})
                .add_callbacks(
                    [weak, account](const Value&) {
                        if (auto* self = weak.get()) self->append_row(account.username, account.authlevel);
                    },
                    [weak, username = account.username](const Failure& f) {
                        // An AuthManagerError shows only the refusal text. Any other failure names
                        // the account by replacing {account} in the translated message; the
                        // failure's message goes in the details either way.
                        if (auto* self = weak.get())
                            self->show_error(
                                _("Error Adding Account"),
                                failure_text(f, _("Authentication failed"),
                                             with_all_replaced(_("An error occurred while adding account: {account}"),
                                                               "{account}", username)),
                                f.message());
                    });
        },
        [](const Failure&) {});
}

void PreferencesAccounts::on_accounts_edit_clicked()
{
    const auto selected = treeview_->get_selection()->get_selected();
    // Edit works only on a selected row, whose current username and level prefill the dialog.
    if (!selected) return;
    const std::string username = Glib::ustring((*selected)[columns_.username]);
    const std::string level = Glib::ustring((*selected)[columns_.level]);
    // The password entry starts empty: no client knows the stored password.
    auto dialog = std::make_shared<AccountDialog>(username, level, level_names(), &window_);
    dialog_ = dialog;
    const auto weak = self_.watch();
    dialog->run().add_callbacks(
        [weak, dialog, username](int response) {
            auto* self = weak.get();
            if (!self) return;
            if (self->dialog_ == dialog) self->dialog_.reset();
            if (response != RESPONSE_OK || !dialog->account()) return;
            Account account = *dialog->account();
            // The name is forced back to the selected row's, so a name changed in the dialog is
            // never sent.
            account.username = username;
            // The daemon would store an empty password as given (or refuse
            // it); the dialog holds Apply back until one is typed.
            if (account.password.empty()) return;
            // Only the level column is updated on success; the password is not kept anywhere.
            daemon_call("core.update_account",
                        List{Value(account.username), Value(account.password), Value(account.authlevel)})
                .add_callbacks(
                    [weak, account](const Value&) {
                        auto* self = weak.get();
                        if (!self) return;
                        // The row is found again by name rather than through the old selection
                        // iterator, since reload may have cleared and refilled the store while the
                        // dialog and the call were pending. A name no longer listed leaves the
                        // list unchanged.
                        if (const auto row = self->find_row(account.username))
                            (*row)[self->columns_.level] = account.authlevel;
                    },
                    [weak](const Failure& f) {
                        if (auto* self = weak.get())
                            self->show_error(_("Error Updating Account"), _("An error occurred while updating account"),
                                             f.message());
                    });
        },
        [](const Failure&) {});
}

void PreferencesAccounts::on_accounts_delete_clicked()
{
    const auto selected = treeview_->get_selection()->get_selected();
    if (!selected) return;
    const std::string username = Glib::ustring((*selected)[columns_.username]);
    // The translated question carries a %(username)s placeholder, which is replaced by the
    // selected name.
    const std::string text = with_all_replaced(
        _("Are you sure you want to remove the account with the username \"%(username)s\"?"), "%(username)s", username);
    auto dialog = std::make_shared<YesNoDialog>(_("Remove Account"), text, &window_);
    dialog_ = dialog;
    const auto weak = self_.watch();
    dialog->run().add_callbacks(
        [weak, dialog, username](int response) {
            auto* self = weak.get();
            if (!self) return;
            if (self->dialog_ == dialog) self->dialog_.reset();
            // Any response other than RESPONSE_YES leaves the account alone.
            if (response != RESPONSE_YES) return;
            daemon_call("core.remove_account", List{Value(username)})
                .add_callbacks(
                    [weak, username](const Value&) {
                        auto* self = weak.get();
                        if (!self) return;
                        // The row is removed by name only once the daemon confirms, so a failed
                        // removal leaves the list untouched.
                        if (const auto row = self->find_row(username)) self->store_->erase(row);
                    },
                    [weak](const Failure& f) {
                        if (auto* self = weak.get())
                            self->show_error(_("Error Removing Account"),
                                             failure_text(f, _("Auhentication failed"),
                                                          _("An error occurred while removing account")),
                                             f.message());
                    });
        },
        [](const Failure&) {});
}

}  // namespace ostrel::gtkui
