/*
 * Implements the desktop dialogs on one base. BaseDialog builds a Gtk::Dialog with an icon, a text
 * label and the given buttons, and routes the toolkit's response signal to `on_delete` or
 * `on_response`. Both end in `answer`, which hides the window, resolves the pending result once
 * and drops the self-reference taken by `run` on the next idle turn. Subclasses pack their widgets
 * into `vbox()` in their constructors. They read their values either in an `on_response` override
 * before the base answers (AccountDialog) or in a continuation of `run` (OtherDialog).
 * `show_failure` logs a failure and shows it in an ErrorDialog that keeps itself alive until
 * answered.
 */
#include "ostrel/ui/gtk3/dialogs.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "ostrel/async/component.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/platform/os_info.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::gtkui {
namespace {

constexpr int DEFAULT_WIDTH = 200;
constexpr int DEFAULT_HEIGHT = 100;
constexpr int DETAILS_WIDTH = 600;
constexpr int DETAILS_HEIGHT = 400;
constexpr int FILE_ICON_SIZE = 24;
// Room a title bar takes beside the title: the window's icon and its
// close, minimise and maximise buttons.
constexpr int TITLE_BAR_ALLOWANCE = 140;

std::string as_markup(const std::string& text, TextFormat format)
{
    // Plain text is escaped so that a "<" or "&" in it shows literally instead of breaking the
    // label's markup.
    return format == TextFormat::markup ? text : std::string(Glib::Markup::escape_text(text));
}

std::string bold(const std::string& text)
{
    return "<b>" + std::string(Glib::Markup::escape_text(text)) + "</b>";
}

bool ends_with(std::string_view text, std::string_view tail)
{
    // The size check comes first, so `substr` never gets a position past the end. For "a.svg" and
    // ".svg" it compares `substr(1)`, which is ".svg".
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_image_file(std::string_view icon)
{
    // Only the suffix decides: "magnet_copy.svg" is loaded as a file, while "dialog-error" is
    // looked up as a theme icon name.
    return ends_with(icon, ".svg") || ends_with(icon, ".png");
}

// Windows' image loader has no SVG support; a 16-pixel PNG stands beside
// each SVG there.
std::string platform_image_name(const std::string& icon)
{
    // Drops the four characters of ".svg" and appends "16.png", so "magnet_copy.svg" becomes
    // "magnet_copy16.png" on Windows only.
    if (windows_check() && ends_with(icon, ".svg")) return icon.substr(0, icon.size() - 4) + "16.png";
    return icon;
}

// The exception being handled, with its origin when one is known; empty
// outside a handler.
std::string current_exception_text()
{
    // The guard keeps `Failure::current` from running when no exception is being handled.
    if (!std::current_exception()) return {};
    const Failure failure = Failure::current();
    std::string text = failure.describe();
    // When there is a traceback, it goes before the description, separated by a line break.
    if (!failure.traceback().empty()) text = failure.traceback() + "\n" + text;
    return text;
}

// The width at which the title bar shows the whole title rather than cut it
// in the middle ("Unabl... emon!"); title bars commonly draw it in bold.
int width_for_title(Gtk::Widget& window, const std::string& title)
{
    // The layout is made from the window so that it measures with that window's font. A title
    // measuring 300 pixels asks for 440.
    const auto layout = window.create_pango_layout("");
    layout->set_markup(bold(title));
    int width = 0;
    int height = 0;
    layout->get_pixel_size(width, height);
    return width + TITLE_BAR_ALLOWANCE;
}

void setup_bold_label(Gtk::Label& label, const std::string& text)
{
    // End alignment pushes each label against the entry in the grid column to its right.
    label.set_markup(bold(text));
    label.set_halign(Gtk::ALIGN_END);
    label.set_margin_start(5);
    label.set_margin_end(5);
    label.set_margin_top(5);
    label.set_margin_bottom(5);
}

}  // namespace

Gtk::Window* main_window_or_null()
{
    // Null when the registry holds no "MainWindow" component.
    if (auto* main_window = component_registry().find_as<MainWindow>("MainWindow")) return &main_window->window();
    return nullptr;
}

BaseDialog::BaseDialog(const std::string& header, const std::string& text, const std::string& icon,
                       const DialogButtons& buttons, Gtk::Window* parent, TextFormat format)
{
    Gtk::Window* const owner = parent ? parent : main_window_or_null();
    // With an owner, the dialog is modal and transient for it; without one, it is only modal.
    dialog_ = owner ? std::make_unique<Gtk::Dialog>(header, *owner, true) : std::make_unique<Gtk::Dialog>(header, true);
    dialog_->property_destroy_with_parent() = true;
    for (const auto& [label, response] : buttons) dialog_->add_button(label, response);
    dialog_->set_icon(get_ostrel_icon());
    dialog_->set_border_width(5);
    // The width is the larger of 200 and the title's width. For a title 300 pixels wide, that is
    // max(200, 440) = 440.
    dialog_->set_default_size(std::max(DEFAULT_WIDTH, width_for_title(*dialog_, header)), DEFAULT_HEIGHT);

    // The icon is packed into `hbox_` before `vbox_`, so it sits left of the text.
    add_icon(icon);
    text_label_.set_markup(as_markup(text, format));
    text_label_.set_line_wrap(true);
    text_label_.set_halign(Gtk::ALIGN_START);
    text_label_.set_xalign(0);
    vbox_.pack_start(text_label_, false, false);
    hbox_.pack_start(vbox_, true, true);

    Gtk::Box* content = dialog_->get_content_area();
    content->set_spacing(5);
    content->pack_start(hbox_, true, true);
    // This shows only what exists now, so each subclass that packs more into `vbox()` calls
    // `show_all` itself.
    content->show_all();

    // The toolkit turns a closed window into the DELETE_EVENT response
    // before any handler of ours sees the delete event itself.
    dialog_->signal_response().connect([this](int response) {
        if (response == RESPONSE_DELETE_EVENT)
            on_delete();
        else
            on_response(response);
    });
}

BaseDialog::~BaseDialog() = default;

void BaseDialog::add_icon(const std::string& icon)
{
    // An image file is loaded at 24 pixels; a theme name uses the large-toolbar icon size.
    if (is_image_file(icon)) {
        image_ = std::make_unique<Gtk::Image>(get_pixbuf(platform_image_name(icon), FILE_ICON_SIZE));
    } else {
        image_ = std::make_unique<Gtk::Image>();
        image_->set_from_icon_name(icon, Gtk::ICON_SIZE_LARGE_TOOLBAR);
    }
    image_->set_halign(Gtk::ALIGN_CENTER);
    image_->set_valign(Gtk::ALIGN_START);
    hbox_.pack_start(*image_, false, false);
}

Pending<int> BaseDialog::run()
{
    // `result_` is never reset, so a second call throws.
    if (result_) throw std::logic_error("a dialog serves one run");
    result_.emplace();
    // When the object is not owned by a shared_ptr, the lock gives null and nothing keeps it alive
    // until the answer.
    keep_alive_ = weak_from_this().lock();
    dialog_->show();
    return *result_;
}

std::pair<int, int> BaseDialog::default_size() const
{
    int width = 0;
    int height = 0;
    dialog_->get_default_size(width, height);
    return {width, height};
}

void BaseDialog::respond(int response)
{
    // After the answer this does nothing. Before it, the emitted response reaches `on_response`
    // through the handler connected in the constructor.
    if (!answered_) dialog_->response(response);
}

void BaseDialog::close_window()
{
    // Takes the same route as a close by the window manager, which ends in `on_delete` with
    // RESPONSE_DELETE_EVENT.
    if (!answered_) dialog_->close();
}

void BaseDialog::on_response(int response)
{
    answer(response);
}

void BaseDialog::on_delete()
{
    answer(RESPONSE_DELETE_EVENT);
}

void BaseDialog::answer(int response)
{
    // The flag makes every later response or close a no-op, so the result fires at most once.
    if (answered_) return;
    answered_ = true;
    dialog_->hide();
    if (keep_alive_) {
        // Moving the self-reference into the idle callback releases it only after the current
        // signal emission has returned. If it is the last owner, the object and `dialog_` are
        // destroyed there.
        Glib::signal_idle().connect_once([keep = std::move(keep_alive_)] {});
    }
    // Without a prior `run` there is no result to fire.
    if (result_) result_->resolve(response);
}

YesNoDialog::YesNoDialog(const std::string& header, const std::string& text, Gtk::Window* parent, TextFormat format)
    : BaseDialog(header, text, "dialog-question", {{_("_No"), RESPONSE_NO}, {_("_Yes"), RESPONSE_YES}}, parent, format)
{
    // Natural size: a question is short.
    dialog()->set_default_size(-1, -1);
}

InformationDialog::InformationDialog(const std::string& header, const std::string& text, Gtk::Window* parent,
                                     TextFormat format)
    : BaseDialog(header, text, "dialog-information", {{_("_Close"), RESPONSE_CLOSE}}, parent, format)
{
}

ErrorDialog::ErrorDialog(const std::string& header, const std::string& text, Gtk::Window* parent,
                         std::optional<std::string> details, bool traceback, TextFormat format)
    : BaseDialog(header, text, "dialog-error", {{_("_Close"), RESPONSE_CLOSE}}, parent, format),
      details_(std::move(details))
{
    if (traceback) {
        const std::string trace = current_exception_text();
        // The trace follows any given details after a line break, or becomes the details when none
        // were given. An empty trace leaves the details unchanged.
        if (!trace.empty()) details_ = details_ ? *details_ + "\n" + trace : trace;
    }
    // Without details there is no details area, and the dialog keeps the base's size.
    if (!details_) return;

    dialog()->set_default_size(DETAILS_WIDTH, DETAILS_HEIGHT);
    // The managed widgets belong to the containers they are packed into.
    auto* label = Gtk::make_managed<Gtk::Label>(_("Details:"));
    label->set_halign(Gtk::ALIGN_START);
    label->set_xalign(0);
    auto* view = Gtk::make_managed<Gtk::TextView>();
    view->get_buffer()->set_text(*details_);
    view->set_editable(false);
    auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    scrolled->set_shadow_type(Gtk::SHADOW_IN);
    scrolled->add(*view);
    vbox().pack_start(*label, false, false);
    vbox().pack_start(*scrolled, true, true);
    // The base's `show_all` ran before these widgets existed.
    vbox().show_all();
}

AuthenticationDialog::AuthenticationDialog(const std::string& err_msg, const std::optional<std::string>& username,
                                           Gtk::Window* parent)
    : BaseDialog(_("Authenticate"), err_msg, "dialog-password",
                 {{_("_Cancel"), RESPONSE_CANCEL}, {_("C_onnect"), RESPONSE_OK}}, parent)
{
    setup_bold_label(username_label_, _("Username:"));
    setup_bold_label(password_label_, _("Password:"));
    password_entry_.set_visibility(false);
    // Enter in the password entry acts like the Connect button.
    password_entry_.signal_activate().connect([this] { respond(RESPONSE_OK); });
    grid_.attach(username_label_, 0, 0);
    grid_.attach(username_entry_, 1, 0);
    grid_.attach(password_label_, 0, 1);
    grid_.attach(password_entry_, 1, 1);
    vbox().pack_start(grid_, false, false);
    vbox().show_all();

    // A known username is fixed and focus moves straight to the password.
    if (username) {
        username_entry_.set_text(*username);
        username_entry_.set_editable(false);
        password_entry_.grab_focus();
    } else {
        username_entry_.grab_focus();
    }
}

std::string AuthenticationDialog::get_username() const
{
    return username_entry_.get_text();
}

std::string AuthenticationDialog::get_password() const
{
    return password_entry_.get_text();
}

AccountDialog::AccountDialog(const std::optional<std::string>& username, const std::optional<std::string>& authlevel,
                             const std::vector<std::string>& levels, Gtk::Window* parent)
    : BaseDialog(username ? _("Edit Account") : _("New Account"),
                 username ? _("Edit existing account") : _("Create a new account"), "dialog-information",
                 {{_("_Cancel"), RESPONSE_CANCEL}, {username ? _("_Apply") : _("_Add"), RESPONSE_OK}}, parent)
{
    setup_bold_label(username_label_, _("Username:"));
    setup_bold_label(authlevel_label_, _("Authentication Level:"));
    setup_bold_label(password_label_, _("Password:"));
    password_entry_.set_visibility(false);
    for (const auto& level : levels) authlevel_combo_.append(level);

    // Without an authlevel, "DEFAULT" is preselected. A name missing from `levels` leaves no item
    // active.
    const std::string preselect = authlevel.value_or("DEFAULT");
    if (const auto it = std::find(levels.begin(), levels.end(), preselect); it != levels.end())
        authlevel_combo_.set_active(static_cast<int>(it - levels.begin()));

    grid_.attach(username_label_, 0, 0);
    grid_.attach(username_entry_, 1, 0);
    grid_.attach(authlevel_label_, 0, 1);
    grid_.attach(authlevel_combo_, 1, 1);
    grid_.attach(password_label_, 0, 2);
    grid_.attach(password_entry_, 1, 2);
    vbox().pack_start(grid_, false, false);
    vbox().show_all();

    if (username) {
        username_entry_.set_text(*username);
        username_entry_.set_editable(false);
        password_entry_.set_placeholder_text(_("Current or new password"));
        // Apply starts insensitive and follows whether the password entry is empty. After the
        // answer `dialog()` is null, and the handler does nothing.
        dialog()->set_response_sensitive(RESPONSE_OK, false);
        password_entry_.signal_changed().connect([this] {
            if (auto* window = dialog())
                window->set_response_sensitive(RESPONSE_OK, !password_entry_.get_text().empty());
        });
        password_entry_.grab_focus();
    } else {
        username_entry_.grab_focus();
    }
}

void AccountDialog::on_response(int response)
{
    // The account is captured only on OK, and before the base answers and hides the window.
    if (response == RESPONSE_OK)
        account_ = Account{username_entry_.get_text(), password_entry_.get_text(), authlevel_combo_.get_active_text()};
    BaseDialog::on_response(response);
}

OtherDialog::OtherDialog(const std::string& header, const std::string& text, const std::string& unit_text,
                         const std::string& icon, const Value& default_value, Gtk::Window* parent, TextFormat format)
    : BaseDialog(header, text, icon, {{_("_Cancel"), RESPONSE_CANCEL}, {_("_Apply"), RESPONSE_OK}}, parent, format),
      is_float_(default_value.is_float())
{
    // `is_float_` was already set from the value; this throws for anything that is neither int nor
    // float.
    if (!default_value.is_int() && !default_value.is_float())
        throw std::invalid_argument("default value needs to be an int or float");

    // Range -1 to 2097151, with a step of 1 and a page of 10.
    spinbutton_.set_adjustment(Gtk::Adjustment::create(0, MIN_VALUE, MAX_VALUE, 1, 10, 0));
    spinbutton_.set_digits(is_float_ ? 1 : 0);
    spinbutton_.set_width_chars(is_float_ ? FLOAT_WIDTH_CHARS : WIDTH_CHARS);
    spinbutton_.set_max_length(is_float_ ? FLOAT_WIDTH_CHARS : WIDTH_CHARS);
    spinbutton_.set_alignment(Gtk::ALIGN_END);
    // An int default is converted to double for the spin button, which keeps the value within the
    // adjustment's range.
    spinbutton_.set_value(is_float_ ? default_value.as_float() : static_cast<double>(default_value.as_int()));
    // The whole text is selected, so typing replaces the default.
    spinbutton_.select_region(0, -1);
    unit_label_.set_text(unit_text);

    row_.pack_start(spacer_, true, true);
    row_.pack_start(spinbutton_, false, false);
    row_.pack_start(unit_label_, false, false);
    vbox().pack_start(row_, false, false);
    vbox().show_all();
    spinbutton_.grab_focus();
}

Pending<std::optional<Value>> OtherDialog::run()
{
    // The base fires before the window goes, so the spin button is still
    // there to read.
    return BaseDialog::run().then([this](int response) -> std::optional<Value> {
        if (response != RESPONSE_OK) return std::nullopt;
        // Commits text the user typed but the spin button has not parsed yet, such as "50" entered
        // without leaving the field.
        spinbutton_.update();
        const double value = spinbutton_.get_value();
        if (is_float_) return Value(value);
        // An int default rounds half away from zero, so 2.5 answers 3 and -1.5 answers -2.
        return Value(static_cast<std::int64_t>(std::lround(value)));
    });
}

PasswordDialog::PasswordDialog(const std::string& password_msg, Gtk::Window* parent)
    : BaseDialog(_("Password Protected"), password_msg, "dialog-password",
                 {{_("_Cancel"), RESPONSE_CANCEL}, {_("_OK"), RESPONSE_OK}}, parent)
{
    password_label_.set_markup(bold(_("Password:")));
    password_entry_.set_visibility(false);
    // Enter in the password entry acts like OK.
    password_entry_.signal_activate().connect([this] { respond(RESPONSE_OK); });
    row_.pack_start(password_label_, false, false);
    row_.pack_start(password_entry_, true, true);
    vbox().pack_start(row_, false, false);
    vbox().show_all();
    password_entry_.grab_focus();
}

std::string PasswordDialog::get_password() const
{
    return password_entry_.get_text();
}

CopyMagnetDialog::CopyMagnetDialog(const std::string& torrent_magnet, Gtk::Window* parent)
    : BaseDialog(_("Copy Magnet URI"), "", "magnet_copy.svg", {{_("_Close"), RESPONSE_CLOSE}}, parent)
{
    magnet_entry_.set_text(torrent_magnet);
    magnet_entry_.set_editable(false);
    // gtkmm has no wrapper for the entry's own copy keybinding signal.
    g_signal_connect_swapped(magnet_entry_.gobj(), "copy-clipboard", G_CALLBACK(&CopyMagnetDialog::mark_copied), this);
    copy_button_.set_label(_("Copy"));
    copy_button_.signal_clicked().connect([this] { on_copy_clicked(); });
    row_.pack_start(magnet_entry_, true, true);
    row_.pack_start(copy_button_, false, false);
    vbox().pack_start(row_, false, false);
    vbox().show_all();
    magnet_entry_.grab_focus();
}

void CopyMagnetDialog::mark_copied(CopyMagnetDialog* self)
{
    self->copied_ = true;
}

void CopyMagnetDialog::on_copy_clicked()
{
    // The whole URI is selected first because `copy_clipboard` copies the selection.
    magnet_entry_.select_region(0, -1);
    magnet_entry_.copy_clipboard();
    magnet_entry_.set_position(0);
    copied_ = true;
}

void show_failure(const log::Logger& log, const std::string& header, const Failure& failure)
{
    // The log gets `describe()`, while the dialog shows only `message()`.
    log.warning("{}: {}", header, failure.describe());
    // Capturing `dialog` in the success callback keeps it alive until the result fires. A failure
    // of the dialog's result is only logged at debug level.
    auto dialog = std::make_shared<ErrorDialog>(header, failure.message());
    dialog->run().add_callbacks(
        [dialog](int) {},
        [&log](const Failure& f) { log.debug("The error dialog went without an answer: {}", f.describe()); });
}

}  // namespace ostrel::gtkui
