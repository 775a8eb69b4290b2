#include "ostrel/ui/gtk3/move_storage_dialog.hpp"

#include <fmt/format.h>
#include <gtkmm/box.h>
#include <gtkmm/builder.h>
#include <gtkmm/dialog.h>

#include <cctype>
#include <memory>
#include <utility>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/path_chooser.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.move_storage_dialog");

// The dialog and its builder live as long as this holder: the response
// handler holds it until the daemon has answered the move.
struct MoveStorageDialog : std::enable_shared_from_this<MoveStorageDialog> {
    Glib::RefPtr<Gtk::Builder> builder;
    std::unique_ptr<Gtk::Dialog> dialog;
    std::unique_ptr<PathChooser> entry;
    sigc::connection response;

    // The toolkit is inside one of the dialog's signals here: the dialog
    // and the handler holding this object go on the next idle turn.
    void close()
    {
        dialog->hide();
        Glib::signal_idle().connect_once([self = shared_from_this()] {
            self->response.disconnect();
            self->entry.reset();
            self->dialog.reset();
        });
    }

    // An error over the dialog, which stays open for another folder.
    void refuse(const std::string& header, const std::string& text)
    {
        dialog->set_sensitive(true);
        log_failure(std::make_shared<ErrorDialog>(header, text, dialog.get())->run(), logger(), "The error dialog");
    }

    void on_response(int answer, const std::vector<std::string>& ids)
    {
        if (answer != Gtk::RESPONSE_OK) {
            close();
            return;
        }
        const std::string target = entry->get_text();
        if (target.empty()) {
            refuse(_("No Download Folder"), _("Enter the folder to move the data to."));
            return;
        }
        if (!is_absolute_folder(target)) {
            refuse(_("Invalid Download Folder"),
                   fmt::format(fmt::runtime(_("\"{}\" is not an absolute path. Enter the folder's whole path, "
                                              "starting from the root of the file system.")),
                               target));
            return;
        }
        dialog->set_sensitive(false);
        List torrents;
        for (const auto& id : ids) torrents.emplace_back(id);
        daemon_call("core.move_storage", List{Value(std::move(torrents)), Value(target)})
            .add_callbacks([self = shared_from_this()](const Value&) { self->close(); },
                           [self = shared_from_this()](const Failure& f) {
                               logger().warning("Moving the storage failed: {}", f.describe());
                               self->refuse(_("Unable to Move"), f.message());
                           });
    }
};

}  // namespace

bool is_absolute_folder(std::string_view folder)
{
    if (folder.starts_with('/') || folder.starts_with("\\\\")) return true;
    // A drive letter, a colon and a separator.
    return folder.size() >= 3 && std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':' &&
           (folder[2] == '\\' || folder[2] == '/');
}

void open_move_storage_dialog(Gtk::Window& parent, std::vector<std::string> ids, const std::string& location)
{
    auto move = std::make_shared<MoveStorageDialog>();
    move->builder = Gtk::Builder::create_from_file(glade_file(move_storage_ids::FILE));
    move->dialog.reset(&*builder_widget<Gtk::Dialog>(move->builder, move_storage_ids::DIALOG));
    move->dialog->set_transient_for(parent);
    move->entry = std::make_unique<PathChooser>("move_completed_paths_list", &parent);
    move->entry->set_text(location);
    auto& box = *builder_widget<Gtk::Box>(move->builder, move_storage_ids::HBOX_ENTRY);
    box.pack_start(*move->entry, true, true);
    move->entry->show();
    // The handler holds the dialog; close() lets go of it.
    move->response = move->dialog->signal_response().connect(
        [move, ids = std::move(ids)](int answer) { move->on_response(answer, ids); });
    move->dialog->show();
}

}  // namespace ostrel::gtkui
