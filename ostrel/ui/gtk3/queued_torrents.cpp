/*
 * Holds the entries that wait for a connection in Impl::queue and mirrors them into the dialog's
 * list store through refill, but only once the dialog exists. The dialog is built on first need by
 * dialog(), which also connects its handlers; before that, refill does nothing and start and stop
 * only record can_add. On a non-empty queue, start either hands everything to add_entry through
 * add_all (with "autoadd_queued" on, or with "standalone", which defaults to true) or shows the
 * dialog. Adding, removing, clearing and add_all each emit queue_changed, so the status bar can
 * refresh status_text.
 */
#include "ostrel/ui/gtk3/queued_torrents.hpp"

#include <algorithm>

#include "ostrel/files/config.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/torrent/magnet.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/gtk3/ipc_interface.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view QUEUED_TORRENTS_UI_FILE = "queuedtorrents.ui";
constexpr std::string_view ID_QUEUED_TORRENTS_DIALOG = "queued_torrents_dialog";
constexpr std::string_view ID_QUEUED_TORRENTS_TREEVIEW = "treeview";
constexpr std::string_view ID_CHK_AUTOADD = "chk_autoadd";
constexpr std::string_view ID_BUTTON_ADD = "button_add";
constexpr std::string_view ON_QUEUED_TORRENTS_REMOVE = "on_button_remove_clicked";
constexpr std::string_view ON_CLEAR = "on_button_clear_clicked";
constexpr std::string_view ON_CLOSE = "on_button_close_clicked";
constexpr std::string_view ON_QUEUED_TORRENTS_ADD = "on_button_add_clicked";
constexpr std::string_view ON_AUTOADD = "on_chk_autoadd_toggled";

constexpr int LOGO_SIZE = 32;

struct QueueColumns : Gtk::TreeModelColumnRecord {
    QueueColumns()
    {
        add(name);
        add(entry);
    }
    Gtk::TreeModelColumn<Glib::ustring> name;
    Gtk::TreeModelColumn<Glib::ustring> entry;
};

// A magnet shows its "name" when get_magnet_info returns one as a string, and otherwise the whole
// URI. Any other entry shows what follows its last slash or backslash: "/tmp/a/b.torrent" gives
// "b.torrent", and "x.torrent", which has neither, shows whole.
std::string display_name(const std::string& entry)
{
    if (is_magnet(entry)) {
        const Map info = get_magnet_info(entry);
        if (const Value* name = info.find("name"); name && name->is_string()) return name->as_string();
        return entry;
    }
    const auto slash = entry.find_last_of("/\\");
    return slash == std::string::npos ? entry : entry.substr(slash + 1);
}

std::string builder_path()
{
    return glade_file(QUEUED_TORRENTS_UI_FILE);
}

}  // namespace

// Built on the first call and returned by reference for the rest of the run.
const BuilderUsage& queued_torrents_builder_usage()
{
    static const BuilderUsage usage{
        {QUEUED_TORRENTS_UI_FILE},
        {ID_QUEUED_TORRENTS_DIALOG, ID_QUEUED_TORRENTS_TREEVIEW, ID_CHK_AUTOADD, ID_BUTTON_ADD},
        {ON_QUEUED_TORRENTS_REMOVE, ON_CLEAR, ON_CLOSE, ON_QUEUED_TORRENTS_ADD, ON_AUTOADD},
    };
    return usage;
}

// The dialog's widgets, built when the dialog is first needed: most runs
// never queue anything.
struct QueuedTorrentsDialog {
    // Members are initialised in declaration order, so builder must stay first: every widget below
    // is fetched from it.
    Glib::RefPtr<Gtk::Builder> builder = Gtk::Builder::create_from_file(builder_path());
    // Top-level windows of a builder belong to whoever takes them.
    std::unique_ptr<Gtk::Dialog> dialog{builder_widget<Gtk::Dialog>(builder, ID_QUEUED_TORRENTS_DIALOG)};
    Gtk::TreeView* treeview = builder_widget<Gtk::TreeView>(builder, ID_QUEUED_TORRENTS_TREEVIEW);
    Gtk::CheckButton* chk_autoadd = builder_widget<Gtk::CheckButton>(builder, ID_CHK_AUTOADD);
    Gtk::Button* button_add = builder_widget<Gtk::Button>(builder, ID_BUTTON_ADD);
    // Must stay declared before store, since ListStore::create reads this record.
    QueueColumns columns;
    Glib::RefPtr<Gtk::ListStore> store = Gtk::ListStore::create(columns);
};

struct QueuedTorrents::Impl {
    AddEntry add_entry;
    std::shared_ptr<Config> config = gtkui_config();
    // Null until dialog() first runs; refill, start, stop and add_all all check it before touching
    // widgets.
    std::unique_ptr<QueuedTorrentsDialog> ui;
    std::vector<std::string> queue;
    sigc::signal<void()> queue_changed;
    // From a start that found entries queued until the next stop: the
    // dialog's add button works.
    bool can_add = false;

    // Rebuilds every row from the queue, so the rows always follow queue order. It is skipped
    // before the dialog exists, because dialog() calls it once it has built the store.
    void refill()
    {
        if (!ui) return;
        Gtk::ListStore& store = *ui->store.get();
        const QueueColumns& columns = ui->columns;
        store.clear();
        for (const auto& entry : queue) {
            auto row = *store.append();
            row[columns.name] = display_name(entry);
            row[columns.entry] = entry;
        }
    }

    // A stored value that is not a boolean also yields `fallback`.
    bool flag(std::string_view key, bool fallback) const
    {
        const Value value = config->get(key, fallback);
        return value.is_bool() ? value.as_bool() : fallback;
    }
};

QueuedTorrents::QueuedTorrents(const Parts& parts, AddEntry add_entry)
    // "StatusBar" is not built yet: naming a dependency that is never
    // registered would make every start of the registry fail.
    : Component("QueuedTorrents", Duration(1), {"AddTorrentDialog"}), parts_(parts), impl_(std::make_unique<Impl>())
{
    // The default adder captures `parts` by reference, the same object parts_ refers to, so
    // `parts` must outlive this component.
    impl_->add_entry = add_entry
                           ? std::move(add_entry)
                           : AddEntry([&parts](const std::vector<std::string>& args) { process_args(parts, args); });
}

QueuedTorrentsDialog& QueuedTorrents::dialog()
{
    // Built once; every later call returns the same dialog.
    if (impl_->ui) return *impl_->ui;
    impl_->ui = std::make_unique<QueuedTorrentsDialog>();
    QueuedTorrentsDialog& ui = *impl_->ui;
    ui.dialog->set_icon(get_logo(LOGO_SIZE));
    ui.treeview->set_model(ui.store);
    ui.treeview->append_column(_("Torrent"), ui.columns.name);
    ui.treeview->set_tooltip_column(ui.columns.entry.index());
    // The box shows the stored "autoadd_queued" at build time; its toggle handler writes changes
    // back to the config.
    ui.chk_autoadd->set_active(impl_->flag("autoadd_queued", false));
    // A start that ran before the dialog existed left its state only in can_add.
    ui.button_add->set_sensitive(impl_->can_add);
    // Closing from the title bar only hides the window: returning true stops the default handling,
    // so the same dialog can be shown again.
    ui.dialog->signal_delete_event().connect([this](GdkEventAny*) {
        impl_->ui->dialog->hide();
        return true;
    });
    // Adds rows for the entries queued before the dialog was built.
    impl_->refill();

    const HandlerMap handlers{
        {std::string(ON_QUEUED_TORRENTS_REMOVE),
         [this](SignalArgs&) {
             Impl& i = *impl_;
             const auto selected = i.ui->treeview->get_selection()->get_selected();
             // With nothing selected, the queue is left alone and no signal fires.
             if (!selected) return;
             const std::string entry = Glib::ustring((*selected)[i.ui->columns.entry]);
             // Removing by value takes out exactly one entry, since add_to_queue never stores
             // duplicates.
             std::erase(i.queue, entry);
             i.ui->store->erase(selected);
             i.queue_changed.emit();
         }},
        {std::string(ON_CLEAR),
         [this](SignalArgs&) {
             impl_->queue.clear();
             impl_->ui->store->clear();
             impl_->queue_changed.emit();
         }},
        {std::string(ON_CLOSE), [this](SignalArgs&) { impl_->ui->dialog->hide(); }},
        {std::string(ON_QUEUED_TORRENTS_ADD), [this](SignalArgs&) { add_all(); }},
        {std::string(ON_AUTOADD),
         [this](SignalArgs&) { (*impl_->config)["autoadd_queued"] = impl_->ui->chk_autoadd->get_active(); }},
    };
    // Connects the handlers by the names the .ui file gives them, the same names
    // queued_torrents_builder_usage lists.
    connect_builder_signals(ui.builder, handlers);
    return ui;
}

QueuedTorrents::~QueuedTorrents() = default;

Pending<void> QueuedTorrents::start()
{
    Impl& impl = *impl_;
    // An empty queue leaves everything as it is, including can_add, so the add button stays
    // insensitive.
    if (impl.queue.empty()) return make_ready();
    impl.can_add = true;
    if (impl.ui) impl.ui->button_add->set_sensitive(true);
    // "standalone" falls back to true, so an unset config adds the queue at once; only a false
    // "standalone" with "autoadd_queued" off shows the dialog.
    if (impl.flag("autoadd_queued", false) || impl.flag("standalone", true))
        add_all();
    else
        show_dialog();
    return make_ready();
}

Pending<void> QueuedTorrents::stop()
{
    impl_->can_add = false;
    if (impl_->ui) impl_->ui->button_add->set_sensitive(false);
    return make_ready();
}

void QueuedTorrents::add_to_queue(const std::vector<std::string>& entries)
{
    Impl& impl = *impl_;
    // Keeps the first occurrence and the list order: a queue [a] given [b, a, b] becomes [a, b].
    for (const auto& entry : entries)
        if (std::find(impl.queue.begin(), impl.queue.end(), entry) == impl.queue.end()) impl.queue.push_back(entry);
    // Refills and emits even when every entry was already queued.
    impl.refill();
    impl.queue_changed.emit();
}

void QueuedTorrents::add_all()
{
    Impl& impl = *impl_;
    // Emptied before the hand-over: an entry that the adder queues again
    // (the connection went meanwhile) must stay queued.
    const std::vector<std::string> entries = std::exchange(impl.queue, {});
    if (impl.ui) {
        impl.ui->store->clear();
        impl.ui->dialog->hide();
    }
    impl.queue_changed.emit();
    // Makes one call per entry, each with a one-element list: a queue [x, y] gives add_entry({x})
    // and then add_entry({y}).
    for (const auto& entry : entries) impl.add_entry({entry});
}

void QueuedTorrents::show_dialog()
{
    // A queue of its own (as in tests) has no window to stand over.
    Gtk::Dialog& shown = *dialog().dialog;
    // dialog() builds the window here if it does not exist yet.
    if (auto* main_window = parts_.main_window) shown.set_transient_for(main_window->window());
    shown.show();
}

const std::vector<std::string>& QueuedTorrents::queue() const
{
    return impl_->queue;
}

// The status bar shows this text in an item of its own, kept through
// signal_queue_changed: the bar is built after this component and finds it
// in the registry, so no retry waits for the bar to appear.
std::optional<std::string> QueuedTorrents::status_text() const
{
    const auto count = impl_->queue.size();
    if (count == 0) return std::nullopt;
    // A count of 1 gives "1 Torrent Queued", and 3 gives "3 Torrents Queued".
    return std::to_string(count) + (count > 1 ? _(" Torrents Queued") : _(" Torrent Queued"));
}

sigc::signal<void()>& QueuedTorrents::signal_queue_changed()
{
    return impl_->queue_changed;
}

Gtk::Window& QueuedTorrents::window()
{
    // Builds the dialog on first use, like show_dialog.
    return *dialog().dialog;
}

}  // namespace ostrel::gtkui
