/*
 * Fills and shows the main builder's new-release dialog with the available version, the client
 * version and an icon, and, when connected to a separate daemon, the daemon's version fetched
 * asynchronously. The builder keeps referencing the dialog's GObject after the buttons destroy it,
 * so closing sets a data mark on that object. Every later step checks the mark first and stops: a
 * second show, a second click or a late daemon answer. Closing also stores the inverse of the "do
 * not show" box as show_new_releases.
 */
#include "ostrel/ui/gtk3/new_release_dialog.hpp"

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/platform/desktop_actions.hpp"
#include "ostrel/platform/os_info.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"

namespace ostrel::gtkui {
namespace {

// The ids looked up in the main builder; new_release_dialog_builder_usage reports the same list.
constexpr std::string_view ID_NEW_RELEASE_DIALOG = "new_release_dialog";
constexpr std::string_view ID_IMAGE = "image_new_release";
constexpr std::string_view ID_AVAILABLE_VERSION = "label_available_version";
constexpr std::string_view ID_CLIENT_VERSION = "label_client_version";
constexpr std::string_view ID_CLIENT_VERSION_TEXT = "label_client_version_text";
constexpr std::string_view ID_SERVER_VERSION = "label_server_version";
constexpr std::string_view ID_SERVER_VERSION_TEXT = "label_server_version_text";
constexpr std::string_view ID_DO_NOT_SHOW = "chk_do_not_show_new_release";
constexpr std::string_view ID_GOTO_DOWNLOADS = "button_goto_downloads";
constexpr std::string_view ID_CLOSE = "button_close_new_release";

constexpr const char* DOWNLOAD_URL = "https://ostrel.org/download/";
// Marks the main builder's dialog once its buttons destroyed it: the
// builder still hands out the dead object afterwards.
constexpr const char* CLOSED_MARK = "ostrel-new-release-closed";

// The builder keeps its objects referenced, so the raw object outlives a
// destroy of the window and of its C++ wrapper.
bool closed(const Glib::RefPtr<Gtk::Builder>& builder)
{
    // Reads the raw object from the builder rather than through builder_widget, because the C++
    // wrapper may already be gone; a missing object also counts as closed.
    GObject* object = gtk_builder_get_object(builder->gobj(), ID_NEW_RELEASE_DIALOG.data());
    return object == nullptr || g_object_get_data(object, CLOSED_MARK) != nullptr;
}

void mark_closed(const Glib::RefPtr<Gtk::Builder>& builder)
{
    if (GObject* object = gtk_builder_get_object(builder->gobj(), ID_NEW_RELEASE_DIALOG.data()))
        g_object_set_data(object, CLOSED_MARK, GINT_TO_POINTER(1));
}

}  // namespace

const BuilderUsage& new_release_dialog_builder_usage()
{
    static const BuilderUsage usage{
        {"main_window.new_release.ui"},
        {ID_NEW_RELEASE_DIALOG, ID_IMAGE, ID_AVAILABLE_VERSION, ID_CLIENT_VERSION, ID_CLIENT_VERSION_TEXT,
         ID_SERVER_VERSION, ID_SERVER_VERSION_TEXT, ID_DO_NOT_SHOW, ID_GOTO_DOWNLOADS, ID_CLOSE},
        {},
    };
    return usage;
}

void NewReleaseDialog::show(const std::string& available_version)
{
    // A copy of the RefPtr, so the lambdas below keep the builder and its objects referenced
    // however long they live.
    const auto builder = builder_;
    if (closed(builder)) return;
    auto* dialog = builder_widget<Gtk::Dialog>(builder, ID_NEW_RELEASE_DIALOG);

    auto* image = builder_widget<Gtk::Image>(builder, ID_IMAGE);
    // Windows and macOS get a bundled pixbuf; other systems take the named theme icon.
    if (windows_check() || osx_check())
        image->set(get_pixbuf("ostrel16.png"));
    else
        image->set_from_icon_name("ostrel", Gtk::ICON_SIZE_LARGE_TOOLBAR);
    builder_widget<Gtk::Label>(builder, ID_AVAILABLE_VERSION)->set_text(available_version);
    builder_widget<Gtk::Label>(builder, ID_CLIENT_VERSION)->set_text(get_version());

    auto* do_not_show = builder_widget<Gtk::CheckButton>(builder, ID_DO_NOT_SHOW);
    // Both buttons share this lambda, so the closed check keeps a second click from writing the
    // setting or destroying the dialog twice. The mark is set before the destroy.
    const auto close = [builder, do_not_show] {
        if (closed(builder)) return;
        (*gtkui_config())["show_new_releases"] = !do_not_show->get_active();
        mark_closed(builder);
        gtk_widget_destroy(GTK_WIDGET(gtk_builder_get_object(builder->gobj(), ID_NEW_RELEASE_DIALOG.data())));
    };
    builder_widget<Gtk::Button>(builder, ID_GOTO_DOWNLOADS)->signal_clicked().connect([close] {
        open_url_in_browser(DOWNLOAD_URL);
        close();
    });
    builder_widget<Gtk::Button>(builder, ID_CLOSE)->signal_clicked().connect(close);

    // A server version exists only with a live connection to a separate daemon; the client label
    // then turns italic to tell the two versions apart.
    if (ui::client().connected() && !ui::client().is_standalone()) {
        builder_widget<Gtk::Label>(builder, ID_CLIENT_VERSION_TEXT)->set_markup("<i>" + _("Client Version") + "</i>");
        auto* server_version = builder_widget<Gtk::Label>(builder, ID_SERVER_VERSION);
        auto* server_version_text = builder_widget<Gtk::Label>(builder, ID_SERVER_VERSION_TEXT);
        // An answer after the close would reach destroyed labels.
        daemon_call("daemon.info")
            .add_callbacks(
                [builder, server_version, server_version_text](const Value& version) {
                    if (closed(builder)) return;
                    // The server labels are shown only here, so a failed call, which is ignored,
                    // leaves the dialog without them.
                    server_version->set_text(version.str());
                    server_version->show();
                    server_version_text->show();
                },
                [](const Failure&) {});
    }
    dialog->show();
}

}  // namespace ostrel::gtkui
