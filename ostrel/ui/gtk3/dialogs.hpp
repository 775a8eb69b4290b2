// The small modal dialogs of the desktop interface: questions, messages,
// errors, logins, account editing, number entry, the tray password and
// magnet links.
//
// None of them blocks: `run` shows the dialog modal and answers a pending
// result at once, which fires exactly once when the user answers. The
// dialog window is destroyed when it answers; the C++ object stays alive
// while somebody holds it (and, during `run`, holds itself), so values read
// in the pending result's callback (`get_password`, `account`, `copied`)
// were stored before the window went away.
//
// Create them with std::make_shared. The text (and an ErrorDialog's
// details) is plain text and escaped for the label's markup, unless the
// caller passes TextFormat::markup because it built the markup itself and
// escaped every foreign piece in it.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/pending.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// Response ids of the family (the toolkit's own numbers).
inline constexpr int RESPONSE_NONE = Gtk::RESPONSE_NONE;
inline constexpr int RESPONSE_DELETE_EVENT = Gtk::RESPONSE_DELETE_EVENT;
inline constexpr int RESPONSE_OK = Gtk::RESPONSE_OK;
inline constexpr int RESPONSE_CANCEL = Gtk::RESPONSE_CANCEL;
inline constexpr int RESPONSE_CLOSE = Gtk::RESPONSE_CLOSE;
inline constexpr int RESPONSE_YES = Gtk::RESPONSE_YES;
inline constexpr int RESPONSE_NO = Gtk::RESPONSE_NO;

// (label with mnemonic, response id), in the order shown.
using DialogButtons = std::vector<std::pair<std::string, int>>;

enum class TextFormat { plain, markup };

struct Account {
    std::string username;
    std::string password;
    std::string authlevel;
    friend bool operator==(const Account&, const Account&) = default;
};

// The main window's window, or null while there is none (before the
// interface made it, or a dialog shown on its own). The default owner of
// every dialog: dialogs are opened from everywhere, plugins included, with
// no part at hand, so this one asks the component registry by name.
Gtk::Window* main_window_or_null();

class BaseDialog : public std::enable_shared_from_this<BaseDialog> {
public:
    // `icon`: a theme icon name, or an image file name ending in ".svg" or
    // ".png" from the pixmaps. Without a parent the main window (when there
    // is one) is the parent.
    BaseDialog(const std::string& header, const std::string& text, const std::string& icon,
               const DialogButtons& buttons, Gtk::Window* parent = nullptr, TextFormat format = TextFormat::plain);
    virtual ~BaseDialog();
    BaseDialog(const BaseDialog&) = delete;
    BaseDialog& operator=(const BaseDialog&) = delete;

    // Shows the dialog; the result fires once with the response id
    // (RESPONSE_DELETE_EVENT when the window is closed).
    Pending<int> run();

    // The window; nullptr once the dialog has answered.
    Gtk::Dialog* dialog() { return answered_ ? nullptr : dialog_.get(); }
    bool answered() const { return answered_; }
    // What the window asks for before it is shown (a test seam too).
    std::pair<int, int> default_size() const;

    // Sends `response` as if a button was pressed.
    void respond(int response);
    // Closes the window as the window manager would.
    void close_window();

protected:
    // Both hide the window and fire the result (with the response id, or
    // RESPONSE_DELETE_EVENT for a closed window).
    virtual void on_response(int response);
    virtual void on_delete();
    // Hides the window, then fires the result with `response`. The window
    // itself goes with the object, which `run` keeps alive until the
    // toolkit's next idle turn: this runs inside the window's own signal,
    // where destroying it would pull it from under the emission.
    void answer(int response);

    Gtk::Box& vbox() { return vbox_; }
    Gtk::Label& text_label() { return text_label_; }

private:
    void add_icon(const std::string& icon);

    std::unique_ptr<Gtk::Dialog> dialog_;
    Gtk::Box hbox_{Gtk::ORIENTATION_HORIZONTAL, 5};
    Gtk::Box vbox_{Gtk::ORIENTATION_VERTICAL, 5};
    Gtk::Label text_label_;
    std::unique_ptr<Gtk::Image> image_;
    std::optional<Pending<int>> result_;
    // Holds the object alive between run and the answer.
    std::shared_ptr<BaseDialog> keep_alive_;
    bool answered_ = false;
};

class YesNoDialog : public BaseDialog {
public:
    YesNoDialog(const std::string& header, const std::string& text, Gtk::Window* parent = nullptr,
                TextFormat format = TextFormat::plain);
};

class InformationDialog : public BaseDialog {
public:
    InformationDialog(const std::string& header, const std::string& text, Gtk::Window* parent = nullptr,
                      TextFormat format = TextFormat::plain);
};

class ErrorDialog : public BaseDialog {
public:
    // With `traceback`, the description of the exception being handled (if
    // any) is appended to the details after a line break.
    ErrorDialog(const std::string& header, const std::string& text, Gtk::Window* parent = nullptr,
                std::optional<std::string> details = std::nullopt, bool traceback = false,
                TextFormat format = TextFormat::plain);

    // The details shown; nullopt without a details area.
    const std::optional<std::string>& details() const { return details_; }

private:
    std::optional<std::string> details_;
};

class AuthenticationDialog : public BaseDialog {
public:
    explicit AuthenticationDialog(const std::string& err_msg = {}, const std::optional<std::string>& username = {},
                                  Gtk::Window* parent = nullptr);

    std::string get_username() const;
    std::string get_password() const;

    Gtk::Entry& username_entry() { return username_entry_; }
    Gtk::Entry& password_entry() { return password_entry_; }

private:
    Gtk::Grid grid_;
    Gtk::Label username_label_;
    Gtk::Label password_label_;
    Gtk::Entry username_entry_;
    Gtk::Entry password_entry_;
};

// Editing an account starts with an empty password entry: the daemon never
// tells a client an account's password, and it stores the password given
// with every change. So Apply stays insensitive until a password (the
// current one or a new one) is typed.
class AccountDialog : public BaseDialog {
public:
    // `levels`: the level names of the client's mapping, in its order.
    AccountDialog(const std::optional<std::string>& username = {}, const std::optional<std::string>& authlevel = {},
                  const std::vector<std::string>& levels = {}, Gtk::Window* parent = nullptr);

    // The entered account after OK, else nothing.
    const std::optional<Account>& account() const { return account_; }

    Gtk::Entry& username_entry() { return username_entry_; }
    Gtk::Entry& password_entry() { return password_entry_; }
    Gtk::ComboBoxText& authlevel_combo() { return authlevel_combo_; }

protected:
    void on_response(int response) override;

private:
    Gtk::Grid grid_;
    Gtk::Label username_label_;
    Gtk::Label authlevel_label_;
    Gtk::Label password_label_;
    Gtk::Entry username_entry_;
    Gtk::ComboBoxText authlevel_combo_;
    Gtk::Entry password_entry_;
    std::optional<Account> account_;
};

// One number for "Other..." limits. The answer keeps the default's kind: an
// int default answers an int (rounded), a float default a float.
class OtherDialog : public BaseDialog {
public:
    static constexpr int MIN_VALUE = -1;
    static constexpr int MAX_VALUE = 2097151;
    // Enough for every digit of MAX_VALUE; a fraction adds its point and
    // one decimal.
    static constexpr int WIDTH_CHARS = 7;
    static constexpr int FLOAT_WIDTH_CHARS = WIDTH_CHARS + 2;

    // Throws std::invalid_argument "default value needs to be an int or
    // float" when `default_value` is neither.
    OtherDialog(const std::string& header, const std::string& text = {}, const std::string& unit_text = {},
                const std::string& icon = "dialog-information", const Value& default_value = Value(0),
                Gtk::Window* parent = nullptr, TextFormat format = TextFormat::plain);

    // Fires with the number on OK, with nothing on any other answer.
    Pending<std::optional<Value>> run();

    Gtk::SpinButton& spinbutton() { return spinbutton_; }

private:
    bool is_float_;
    Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 5};
    Gtk::Label spacer_;
    Gtk::SpinButton spinbutton_;
    Gtk::Label unit_label_;
};

class PasswordDialog : public BaseDialog {
public:
    explicit PasswordDialog(const std::string& password_msg = {}, Gtk::Window* parent = nullptr);

    std::string get_password() const;
    Gtk::Entry& password_entry() { return password_entry_; }

private:
    Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 5};
    Gtk::Label password_label_;
    Gtk::Entry password_entry_;
};

class CopyMagnetDialog : public BaseDialog {
public:
    explicit CopyMagnetDialog(const std::string& torrent_magnet = {}, Gtk::Window* parent = nullptr);

    // Whether the URI was copied to the clipboard (false at first).
    bool copied() const { return copied_; }

    Gtk::Entry& magnet_entry() { return magnet_entry_; }
    Gtk::Button& copy_button() { return copy_button_; }

private:
    static void mark_copied(CopyMagnetDialog* self);
    void on_copy_clicked();

    Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 5};
    Gtk::Entry magnet_entry_;
    Gtk::Button copy_button_;
    bool copied_ = false;
};

// For what the user asked for: a failure is logged as a warning by `log`
// (the caller's, which lives as long as the program) and shown in an error
// dialog headed `header`, so that the request does not vanish silently.
// The dialog goes over the main window while there is one: the failure may
// come after the window that asked is gone.
void show_failure(const log::Logger& log, const std::string& header, const Failure& failure);

template <typename T>
void show_failure_of(const Pending<T>& result, const log::Logger& log, std::string header)
{
    result.add_callbacks([](auto&&...) {}, [&log, header = std::move(header)](
                                               const Failure& failure) { show_failure(log, header, failure); });
}

}  // namespace ostrel::gtkui
