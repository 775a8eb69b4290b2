/*
 * Edits one torrent's tracker list in a builder-made dialog. `run` fetches the torrent's
 * "trackers" status through the session proxy or a direct daemon call, and `start` fills a list
 * store sorted by tier and shows the dialog. The add window, the edit window and the tier buttons
 * then change that store. A confirming response compares the rows with what was loaded and sends
 * them with "core.set_torrent_trackers" only when they differ. `finish` hides every window,
 * resolves the result once and frees the windows on the next idle turn. All state lives in a
 * shared Impl that holds itself from `run` until `finish`, while the status callbacks hold it
 * weakly.
 */
#include "ostrel/ui/gtk3/edit_trackers_dialog.hpp"

#include <algorithm>
#include <stdexcept>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/builder_signals.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/gtk_ui_config.hpp"
#include "ostrel/ui/services/session_proxy.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {
namespace {

constexpr std::string_view EDIT_TRACKERS_UI_FILE = "edit_trackers.ui";
constexpr std::string_view ADD_UI_FILE = "edit_trackers.add.ui";
constexpr std::string_view EDIT_UI_FILE = "edit_trackers.edit.ui";

constexpr std::string_view ID_EDIT_TRACKERS_DIALOG = "edit_trackers_dialog";
constexpr std::string_view ID_EDIT_TRACKERS_TREEVIEW = "tracker_treeview";
constexpr std::string_view ID_ADD_DIALOG = "add_tracker_dialog";
constexpr std::string_view ID_TEXTVIEW = "textview_trackers";
constexpr std::string_view ID_EDIT_WINDOW = "edit_tracker_entry";
constexpr std::string_view ID_ENTRY = "entry_edit_tracker";

constexpr std::string_view ON_EDIT_TRACKERS_ADD = "on_button_add_clicked";
constexpr std::string_view ON_EDIT_TRACKERS_REMOVE = "on_button_remove_clicked";
constexpr std::string_view ON_EDIT = "on_button_edit_clicked";
constexpr std::string_view ON_UP = "on_button_up_clicked";
constexpr std::string_view ON_DOWN = "on_button_down_clicked";
constexpr std::string_view ON_ADD_OK = "on_button_add_ok_clicked";
constexpr std::string_view ON_ADD_CANCEL = "on_button_add_cancel_clicked";
constexpr std::string_view ON_EDIT_OK = "on_button_edit_ok_clicked";
constexpr std::string_view ON_EDIT_CANCEL = "on_button_edit_cancel_clicked";
constexpr std::string_view ON_CONFIGURE = "on_edit_trackers_dialog_configure_event";

constexpr std::string_view WIDTH_KEY = "edit_trackers_dialog_width";
constexpr std::string_view HEIGHT_KEY = "edit_trackers_dialog_height";

// The dialog's confirming button.
constexpr int RESPONSE_CONFIRM = 1;

OSTREL_LOGGER("ostrel.ui.gtk3.edit_trackers_dialog");

using TierURL = std::pair<int, std::string>;

// The daemon's tracker list as (tier, URL) pairs; entries that are not
// maps with a URL are left out.
std::vector<TierURL> tracker_pairs(const Value& trackers)
{
    // A tier that is missing or not a number becomes 0. For [{"url":"a","tier":2}, {"tier":1},
    // "x"] the result is [(2, "a")].
    std::vector<TierURL> pairs;
    if (!trackers.is_list()) return pairs;
    for (const Value& tracker : trackers.as_list()) {
        if (!tracker.is_map()) continue;
        const Value* url = tracker.as_map().find_string("url");
        const Value* tier = tracker.as_map().find_string("tier");
        if (!url || !url->is_string()) continue;
        pairs.emplace_back(tier && tier->is_number() ? static_cast<int>(tier->as_int()) : 0, url->as_string());
    }
    return pairs;
}

// A missing or non-numeric key gives nullopt; `build` restores the size only when both keys are
// numbers.
std::optional<int> size_key(const Config& config, std::string_view key)
{
    const Value value = config.get(key);
    if (!value.is_number()) return std::nullopt;
    return static_cast<int>(value.as_int());
}

}  // namespace

const BuilderUsage& edit_trackers_dialog_builder_usage()
{
    // Names the three ui files, the ids fetched in Impl's constructor and the handlers connected
    // in `build`.
    static const BuilderUsage usage{
        {EDIT_TRACKERS_UI_FILE, ADD_UI_FILE, EDIT_UI_FILE},
        {ID_EDIT_TRACKERS_DIALOG, ID_EDIT_TRACKERS_TREEVIEW, ID_ADD_DIALOG, ID_TEXTVIEW, ID_EDIT_WINDOW, ID_ENTRY},
        {ON_EDIT_TRACKERS_ADD, ON_EDIT_TRACKERS_REMOVE, ON_EDIT, ON_UP, ON_DOWN, ON_ADD_OK, ON_ADD_CANCEL, ON_EDIT_OK,
         ON_EDIT_CANCEL, ON_CONFIGURE},
    };
    return usage;
}

const TrackerColumns& tracker_columns()
{
    // One instance is shared by the store and by every function that reads its columns.
    static const TrackerColumns columns;
    return columns;
}

// Returns the tier after the highest one and all URLs, in store order. Tiers {0, 2, 1} give 3, and
// an empty store gives 0.
std::pair<int, std::vector<std::string>> last_tier_trackers_from_liststore(
    const Glib::RefPtr<Gtk::TreeModel>& liststore)
{
    const TrackerColumns& columns = tracker_columns();
    std::optional<int> highest;
    std::vector<std::string> urls;
    for (const auto& row : liststore->children()) {
        const int tier = row[columns.tier];
        // `value_or(tier)` seeds the maximum with the first row's tier.
        highest = std::max(highest.value_or(tier), tier);
        urls.push_back(Glib::ustring(row[columns.url]));
    }
    return {highest ? *highest + 1 : 0, std::move(urls)};
}

// Held by a shared_ptr so that the idle cleanup and the status callbacks can refer to it after the
// outer object is gone.
struct EditTrackersDialog::Impl {
    std::optional<std::string> torrent_id;
    ui::SessionProxy* proxy = nullptr;
    std::shared_ptr<Config> config = gtkui_config();
    Glib::RefPtr<Gtk::Builder> builder = Gtk::Builder::create();
    // The windows belong to this object. The add and edit windows go before
    // the dialog they are transient for.
    std::unique_ptr<Gtk::Dialog> dialog;
    std::unique_ptr<Gtk::Dialog> add_dialog;
    std::unique_ptr<Gtk::Dialog> edit_window;
    // These three point at widgets inside the builder-made windows and are not owned here.
    Gtk::TreeView* treeview = nullptr;
    Gtk::TextView* textview = nullptr;
    Gtk::Entry* entry = nullptr;
    Glib::RefPtr<Gtk::ListStore> store = Gtk::ListStore::create(tracker_columns());
    // What `start` put in the store; `on_response` compares the final rows with it.
    std::vector<TierURL> loaded;
    std::optional<Pending<int>> result;
    // Set between run and the answer: whoever made the dialog may let go of
    // it as soon as it runs.
    std::shared_ptr<Impl> keep_alive;
    // Set by `finish`. It makes a late `start` do nothing and the window accessors return null.
    bool closed = false;
    std::vector<sigc::connection> connections;

    Impl()
    {
        // All three files go into one builder, so every id and handler name resolves from it.
        for (const auto file : {EDIT_TRACKERS_UI_FILE, ADD_UI_FILE, EDIT_UI_FILE})
            builder->add_from_file(glade_file(file));
        dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_EDIT_TRACKERS_DIALOG));
        add_dialog.reset(builder_widget<Gtk::Dialog>(builder, ID_ADD_DIALOG));
        edit_window.reset(builder_widget<Gtk::Dialog>(builder, ID_EDIT_WINDOW));
        treeview = builder_widget<Gtk::TreeView>(builder, ID_EDIT_TRACKERS_TREEVIEW);
        textview = builder_widget<Gtk::TextView>(builder, ID_TEXTVIEW);
        entry = builder_widget<Gtk::Entry>(builder, ID_ENTRY);
    }

    ~Impl()
    {
        // Every handler connected in `build` captures `this`; disconnecting them here keeps them
        // from running after the Impl is gone.
        for (auto& c : connections) c.disconnect();
    }

    const TrackerColumns& columns() const { return tracker_columns(); }

    Gtk::TreeModel::iterator selected_row() const { return treeview->get_selection()->get_selected(); }

    void build(Gtk::Window* parent)
    {
        add_dialog->set_transient_for(*dialog);
        edit_window->set_transient_for(*dialog);
        dialog->set_icon(get_ostrel_icon());
        const auto width = size_key(*config, WIDTH_KEY);
        const auto height = size_key(*config, HEIGHT_KEY);
        // The saved size is applied only when both width and height were stored.
        if (width && height) dialog->resize(*width, *height);
        if (parent) dialog->set_transient_for(*parent);

        // Sorting by tier means that a changed tier moves its row, which is how the up and down
        // buttons reorder.
        store->set_sort_column(columns().tier, Gtk::SORT_ASCENDING);
        treeview->set_model(store);
        treeview->append_column(_("Tier"), columns().tier);
        // Tracker URLs come from torrent files and users: plain text only.
        treeview->append_column(_("Tracker"), columns().url);
        // Single selection gives `selected_row` exactly one row or none.
        treeview->get_selection()->set_mode(Gtk::SELECTION_SINGLE);

        // The dialog waits while one of its small windows is open.
        for (Gtk::Dialog* window : {add_dialog.get(), edit_window.get()}) {
            connections.push_back(window->signal_show().connect([this] { dialog->set_sensitive(false); }));
            connections.push_back(window->signal_hide().connect([this] { dialog->set_sensitive(true); }));
        }
        // Closing the small windows (the Escape key included) only hides
        // them; they stay for the next use.
        connections.push_back(add_dialog->signal_delete_event().connect([this](GdkEventAny*) {
            cancel_add();
            // Returning true stops the toolkit's default handling of the delete event.
            return true;
        }));
        connections.push_back(edit_window->signal_delete_event().connect([this](GdkEventAny*) {
            edit_window->hide();
            return true;
        }));
        connections.push_back(treeview->signal_row_activated().connect(
            [this](const Gtk::TreeModel::Path&, Gtk::TreeViewColumn*) { start_edit(); }));
        connections.push_back(dialog->signal_response().connect([this](int response) { on_response(response); }));
        // The toolkit's own handler has answered DELETE_EVENT by now; the
        // window goes with this object, not under the event.
        connections.push_back(dialog->signal_delete_event().connect([](GdkEventAny*) { return true; }));

        // Wraps a member function of Impl as a builder handler under the given name.
        const auto bind = [this](std::string_view name, void (Impl::*handler)()) {
            return std::pair{std::string(name), SignalHandler([this, handler](SignalArgs&) { (this->*handler)(); })};
        };
        HandlerMap handlers{
            bind(ON_EDIT_TRACKERS_ADD, &Impl::start_add),
            bind(ON_EDIT_TRACKERS_REMOVE, &Impl::remove_row),
            bind(ON_EDIT, &Impl::start_edit),
            bind(ON_UP, &Impl::move_up),
            bind(ON_DOWN, &Impl::move_down),
            bind(ON_ADD_OK, &Impl::confirm_add),
            bind(ON_ADD_CANCEL, &Impl::cancel_add),
            bind(ON_EDIT_OK, &Impl::confirm_edit),
            bind(ON_EDIT_CANCEL, &Impl::cancel_edit),
            {std::string(ON_CONFIGURE),
             [this](SignalArgs& args) {
                 store_size();
                 // Returning false lets the configure event go on to the toolkit's own handling.
                 args.set_return(false);
             }},
        };
        connect_builder_signals(builder, handlers);
    }

    void start(const Map& status)
    {
        if (closed) return;
        const Value* trackers = status.find_string("trackers");
        // A status without "trackers" yields an empty list.
        loaded = tracker_pairs(trackers ? *trackers : Value());
        for (const auto& [tier, url] : loaded) {
            auto row = *store->append();
            row[columns().tier] = tier;
            row[columns().url] = url;
        }
        // The cursor goes on the first row so that edit, remove and move have a selection at once.
        if (!store->children().empty()) treeview->set_cursor(Gtk::TreeModel::Path("0"));
        dialog->show();
    }

    void store_size()
    {
        int width = 0;
        int height = 0;
        dialog->get_size(width, height);
        // Saved on each configure event, so the latest size is what `build` restores next time.
        config->set_item(WIDTH_KEY, width);
        config->set_item(HEIGHT_KEY, height);
    }

    void start_add()
    {
        add_dialog->show();
        textview->grab_focus();
    }

    void confirm_add()
    {
        // The tier parsed from the text is not used. Each new URL gets the tier after the current
        // highest, recomputed after every append, so with store tiers {0, 1}, two new URLs get 2
        // and then 3.
        const auto tiers = trackers_tiers_from_text(textview->get_buffer()->get_text().raw());
        for (const auto& [url, text_tier] : tiers) {
            const auto [next_tier, urls] = last_tier_trackers_from_liststore(store);
            // A URL already in the store is skipped, including one added earlier from the same
            // text.
            if (std::find(urls.begin(), urls.end(), url) != urls.end()) continue;
            auto row = *store->append();
            row[columns().url] = url;
            row[columns().tier] = next_tier;
        }
        // Clears the text so that the next add starts empty.
        cancel_add();
    }

    void cancel_add()
    {
        textview->get_buffer()->set_text("");
        add_dialog->hide();
    }

    void start_edit()
    {
        const auto row = selected_row();
        // Without a selected row, the edit window does not open.
        if (!row) return;
        entry->set_text((*row)[columns().url]);
        edit_window->show();
        entry->grab_focus();
    }

    void confirm_edit()
    {
        // The entry's text replaces the URL of whichever row is selected now; without a selection
        // the window only hides.
        if (const auto row = selected_row()) (*row)[columns().url] = entry->get_text();
        edit_window->hide();
    }

    void cancel_edit() { edit_window->hide(); }

    void remove_row()
    {
        if (const auto row = selected_row()) store->erase(row);
    }

    // With one row there is nothing to order.
    void move_by(int step)
    {
        const auto row = selected_row();
        // With fewer than two rows, nothing changes.
        if (!row || store->children().size() < 2) return;
        const int tier = (*row)[columns().tier];
        (*row)[columns().tier] = std::max(0, tier + step);
    }
    void move_up() { move_by(-1); }
    void move_down() { move_by(1); }

    std::vector<TierURL> rows() const
    {
        std::vector<TierURL> list;
        // Rows come in store order, which is sorted by tier.
        for (const auto& row : store->children())
            list.emplace_back(row[columns().tier], Glib::ustring(row[columns().url]).raw());
        return list;
    }

    void send(const std::vector<TierURL>& trackers) const
    {
        List list;
        for (const auto& [tier, url] : trackers) list.emplace_back(Map{{"tier", tier}, {"url", url}});
        // A failure to set the trackers is only logged; the dialog has already answered.
        daemon_call("core.set_torrent_trackers", List{Value(*torrent_id), Value(std::move(list))})
            .add_callbacks([](const Value&) {},
                           [](const Failure& f) { logger().warning("Unable to set the trackers: {}", f.describe()); });
    }

    void on_response(int response)
    {
        // Any other response, and a confirm with no change, answers CANCEL. For example,
        // confirming an untouched list sends nothing and answers CANCEL.
        int answer = Gtk::RESPONSE_CANCEL;
        if (response == Gtk::RESPONSE_DELETE_EVENT) {
            answer = Gtk::RESPONSE_DELETE_EVENT;
        } else if (response == RESPONSE_CONFIRM) {
            const auto trackers = rows();
            if (trackers != loaded) {
                send(trackers);
                answer = Gtk::RESPONSE_OK;
            }
        }
        finish(answer);
    }

    void finish(int answer)
    {
        if (closed) return;
        closed = true;
        // Only hides the windows; destroying them waits for the idle callback below.
        for (Gtk::Dialog* window : {edit_window.get(), add_dialog.get(), dialog.get()}) window->hide();
        // This may run inside one of the windows' own signals: they go on
        // the toolkit's next idle turn, not under the emission.
        Glib::signal_idle().connect_once([keep = std::move(keep_alive)] {
            if (!keep) return;
            // The handlers are disconnected before the windows are freed, so none runs during
            // their destruction.
            for (auto& c : keep->connections) c.disconnect();
            keep->edit_window.reset();
            keep->add_dialog.reset();
            keep->dialog.reset();
        });
        // The result fires after the windows are hidden; without a `run` there is none.
        if (result) result->resolve(answer);
    }
};

EditTrackersDialog::EditTrackersDialog(std::optional<std::string> torrent_id, Gtk::Window* parent,
                                       ui::SessionProxy* proxy)
    : impl_(std::make_shared<Impl>())
{
    impl_->torrent_id = std::move(torrent_id);
    impl_->proxy = proxy;
    // The windows are configured and their handlers connected here; `run` only fetches the status
    // and shows the dialog.
    impl_->build(parent);
}

EditTrackersDialog::~EditTrackersDialog() = default;

Pending<int> EditTrackersDialog::run()
{
    // Without a torrent id, nothing is fetched or shown, and a default Pending is returned.
    if (!impl_->torrent_id) return Pending<int>();
    // `result` is never reset, so a second call throws.
    if (impl_->result) throw std::logic_error("an edit-trackers dialog serves one run");
    impl_->result.emplace();
    // The self-reference lasts until `finish` moves it into its idle callback.
    impl_->keep_alive = impl_;
    const std::string& id = *impl_->torrent_id;
    const std::vector<std::string> keys{"trackers"};
    Pending<Map> status;
    try {
        if (auto* proxy = impl_->proxy) {
            status = proxy->get_torrent_status(id, keys);
        } else {
            // A direct daemon answer that is not a map becomes an empty map, and the dialog then
            // opens with no trackers.
            status = daemon_call("core.get_torrent_status", List{Value(id), List{Value("trackers")}})
                         .then([](const Value& v) { return v.is_map() ? v.as_map() : Map{}; });
        }
    } catch (...) {
        // A throw while starting the request becomes a failed result, so it takes the same failure
        // path below.
        status = Pending<Map>::failed(Failure::current());
    }
    // The callbacks hold the Impl weakly; only `keep_alive` keeps it alive until `finish`.
    const std::weak_ptr<Impl> weak = impl_;
    status.add_callbacks(
        [weak](const Map& answer) {
            if (auto self = weak.lock()) self->start(answer);
        },
        [weak](const Failure& f) {
            // Nothing to edit: the dialog answers without showing.
            logger().warning("Unable to get the trackers: {}", f.describe());
            if (auto self = weak.lock()) self->finish(Gtk::RESPONSE_CANCEL);
        });
    return *impl_->result;
}

Gtk::Dialog* EditTrackersDialog::dialog()
{
    // Like the next two accessors, this returns null once `finish` has run.
    return impl_->closed ? nullptr : impl_->dialog.get();
}

Gtk::Dialog* EditTrackersDialog::add_window()
{
    return impl_->closed ? nullptr : impl_->add_dialog.get();
}

Gtk::Dialog* EditTrackersDialog::edit_window()
{
    return impl_->closed ? nullptr : impl_->edit_window.get();
}

Glib::RefPtr<Gtk::Builder> EditTrackersDialog::builder() const
{
    return impl_->builder;
}

Glib::RefPtr<Gtk::ListStore> EditTrackersDialog::liststore() const
{
    return impl_->store;
}

Gtk::TreeView& EditTrackersDialog::treeview()
{
    return *impl_->treeview;
}

}  // namespace ostrel::gtkui
