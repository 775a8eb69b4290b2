/*
 * Builds a confirmation dialog from a .ui file for a non-empty list of torrent ids and fills its
 * texts from the count: one torrent by name, several by number. On OK it sends
 * core.remove_torrents with the ids and the state of the delete_files box. Impl is held by
 * shared_ptr, and run stores a reference to it in keep_alive, so the dialog outlives its owner
 * until it is answered. on_response then hides the window, passes that reference to an idle
 * callback that destroys the window, and resolves the Pending from run. The closed flag makes
 * on_response act only once, and afterwards window returns null and respond does nothing.
 */
#include "ostrel/ui/gtk3/remove_torrent_dialog.hpp"

#include <stdexcept>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/torrent_view.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view REMOVE_TORRENT_UI_FILE = "remove_torrent_dialog.ui";
constexpr std::string_view ID_REMOVE_TORRENT_DIALOG = "remove_torrent_dialog";
constexpr std::string_view ID_DELETE_FILES = "delete_files";
constexpr std::string_view ID_LABEL_TITLE = "label_title";
constexpr std::string_view ID_LABEL_TORRENTS = "label_torrents";
constexpr std::string_view ID_WARNING_LABEL = "warning_label";
constexpr std::string_view ON_DELETE_FILES_TOGGLED = "on_delete_files_toggled";

OSTREL_LOGGER("ostrel.ui.gtk3.remove_torrent_dialog");

// Types are checked before emptiness: [5] throws invalid_argument while [] throws length_error.
std::vector<std::string> checked_ids(const Value& torrent_ids)
{
    constexpr const char* MESSAGE = "requires a list of torrent_ids";
    if (!torrent_ids.is_list()) throw std::invalid_argument(MESSAGE);
    std::vector<std::string> ids;
    for (const Value& id : torrent_ids.as_list()) {
        if (!id.is_string()) throw std::invalid_argument(MESSAGE);
        ids.push_back(id.as_string());
    }
    if (ids.empty()) throw std::length_error(MESSAGE);
    return ids;
}

// `view`: null without a list, which leaves the id as the name.
std::string name_from_torrent_list(const TorrentView* view, const std::string& torrent_id)
{
    if (view != nullptr) {
        const Map status = view->get_torrent_status(torrent_id);
        // A status with no string "name" also falls back to the id.
        if (const Value* name = status.find("name"); name && name->is_string()) return name->as_string();
    }
    return torrent_id;
}

// Reads the answer as a list of errors and logs the first two elements of each as the id and the
// message. An empty or non-list answer logs nothing, and an element shorter than two is skipped.
void log_remove_errors(const Value& answer)
{
    if (!answer.is_list() || answer.as_list().empty()) return;
    logger().info("Error(s) occured when trying to delete torrent(s).");
    for (const Value& error : answer.as_list()) {
        if (!error.is_list() || error.as_list().size() < 2) continue;
        logger().warning("Error removing torrent {} : {}", error.as_list()[0].str(), error.as_list()[1].str());
    }
}

}  // namespace

const BuilderUsage& remove_torrent_dialog_builder_usage()
{
    static const BuilderUsage usage{
        {REMOVE_TORRENT_UI_FILE},
        {ID_REMOVE_TORRENT_DIALOG, ID_DELETE_FILES, ID_LABEL_TITLE, ID_LABEL_TORRENTS, ID_WARNING_LABEL},
        {ON_DELETE_FILES_TOGGLED},
    };
    return usage;
}

struct RemoveTorrentDialog::Impl {
    std::vector<std::string> ids;
    TorrentView* list = nullptr;
    // Must stay first: members are initialised in declaration order, and every widget below comes
    // from this builder.
    Glib::RefPtr<Gtk::Builder> builder = Gtk::Builder::create_from_file(glade_file(REMOVE_TORRENT_UI_FILE));
    // Top-level windows of a builder belong to whoever takes them.
    std::unique_ptr<Gtk::Dialog> dialog{builder_widget<Gtk::Dialog>(builder, ID_REMOVE_TORRENT_DIALOG)};
    Gtk::CheckButton* delete_files = builder_widget<Gtk::CheckButton>(builder, ID_DELETE_FILES);
    Gtk::Label* label_title = builder_widget<Gtk::Label>(builder, ID_LABEL_TITLE);
    Gtk::Label* label_torrents = builder_widget<Gtk::Label>(builder, ID_LABEL_TORRENTS);
    Gtk::Label* warning_label = builder_widget<Gtk::Label>(builder, ID_WARNING_LABEL);
    // Empty until run, which refuses a second call once this is set.
    std::optional<Pending<int>> result;
    // Set between run and the answer: whoever made the dialog may let go of
    // it as soon as it runs.
    std::shared_ptr<Impl> keep_alive;
    bool closed = false;

    void on_response(int response)
    {
        // Only the first response counts.
        if (closed) return;
        closed = true;
        // Only OK removes; any other response, such as the window being closed, just hides the
        // dialog and resolves.
        if (response == Gtk::RESPONSE_OK) {
            if (list != nullptr) list->treeview().get_selection()->unselect_all();
            // Sends the box's state at the moment of the answer. Errors, whether in the answer or
            // as a failure, are only logged and do not change the result.
            daemon_call("core.remove_torrents", List{Value(to_list(ids)), delete_files->get_active()})
                .add_callbacks(log_remove_errors, [](const Failure& failure) {
                    logger().warning("Error removing torrents: {}", failure.describe());
                });
        }
        dialog->hide();
        // This runs inside the window's own response signal: the window
        // goes on the toolkit's next idle turn, not under the emission.
        Glib::signal_idle().connect_once([keep = std::move(keep_alive)] {
            // keep is empty when the response came without a run, for example respond before run;
            // the window then stays with the owner. Once this callback ends, its reference is
            // dropped, and Impl is freed if the owner already let go.
            if (keep) keep->dialog.reset();
        });
        // Resolved after the window is hidden; nothing is resolved when run was never called.
        if (result) result->resolve(response);
    }

    static List to_list(const std::vector<std::string>& ids) { return List(ids.begin(), ids.end()); }
};

RemoveTorrentDialog::RemoveTorrentDialog(const Value& torrent_ids, bool delete_files, NameOf name_of, Around around)
    : impl_(std::make_shared<Impl>())
{
    Impl& impl = *impl_;
    // When this throws, the builder and widgets already exist, and they are destroyed with impl_.
    impl.ids = checked_ids(torrent_ids);
    impl.list = around.list;
    if (around.parent != nullptr) impl.dialog->set_transient_for(*around.parent);
    impl.delete_files->set_active(delete_files);
    impl.warning_label->set_visible(delete_files);
    // Keeps the warning in step with the box after the initial state set just above.
    connect_builder_signals(impl.builder, {{std::string(ON_DELETE_FILES_TOGGLED), [&impl](SignalArgs&) {
                                                impl.warning_label->set_visible(impl.delete_files->get_active());
                                            }}});
    // One torrent is named by name_of, or else by the list's status, or else by its id. Several
    // give the count instead: 3 ids make "Total of 3 torrents selected", and a translation without
    // "%s" is shown unchanged.
    if (impl.ids.size() == 1) {
        impl.label_torrents->set_text(name_of ? name_of(impl.ids.front())
                                              : name_from_torrent_list(impl.list, impl.ids.front()));
    } else {
        impl.label_title->set_text(_("Remove the selected torrents?"));
        std::string text = _("Total of %s torrents selected");
        if (const auto at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, std::to_string(impl.ids.size()));
        impl.label_torrents->set_text(text);
    }
    impl.dialog->signal_response().connect([&impl](int response) { impl.on_response(response); });
}

// Goes through the same checks, so an empty vector also throws length_error.
RemoveTorrentDialog::RemoveTorrentDialog(const std::vector<std::string>& torrent_ids, bool delete_files, NameOf name_of,
                                         Around around)
    : RemoveTorrentDialog(Value(Impl::to_list(torrent_ids)), delete_files, std::move(name_of), around)
{
}

RemoveTorrentDialog::~RemoveTorrentDialog() = default;

Pending<int> RemoveTorrentDialog::run()
{
    // result stays set after the dialog closes, so a closed dialog refuses to run again too.
    if (impl_->result) throw std::logic_error("a remove dialog serves one run");
    impl_->result.emplace();
    // Released only in on_response.
    impl_->keep_alive = impl_;
    impl_->dialog->show();
    return *impl_->result;
}

Gtk::Window* RemoveTorrentDialog::window()
{
    // Returns null as soon as on_response has run, although the window is destroyed only on the
    // next idle turn.
    return impl_->closed ? nullptr : impl_->dialog.get();
}

void RemoveTorrentDialog::respond(int response)
{
    // Emits the dialog's response signal, which reaches on_response as a button press would.
    if (!impl_->closed) impl_->dialog->response(response);
}

bool RemoveTorrentDialog::delete_files() const
{
    return impl_->delete_files->get_active();
}

void RemoveTorrentDialog::set_delete_files(bool on)
{
    impl_->delete_files->set_active(on);
}

std::string RemoveTorrentDialog::title_text() const
{
    return impl_->label_title->get_text();
}

std::string RemoveTorrentDialog::torrents_text() const
{
    return impl_->label_torrents->get_text();
}

bool RemoveTorrentDialog::warning_visible() const
{
    return impl_->warning_label->get_visible();
}

}  // namespace ostrel::gtkui
