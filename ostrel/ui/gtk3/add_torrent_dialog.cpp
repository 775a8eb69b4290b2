#include "ostrel/ui/gtk3/add_torrent_dialog.hpp"

#include <algorithm>
#include <filesystem>

#include "ostrel/log/log.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/text/strip.hpp"
#include "ostrel/text/url_checks.hpp"
#include "ostrel/ui/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"
#include "ostrel/ui/torrent_info.hpp"

namespace ostrel::gtkui {

namespace {

const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.gtkui.addtorrentdialog");
    return l;
}

class NameColumns : public Gtk::TreeModelColumnRecord {
public:
    NameColumns() { add(name); }
    Gtk::TreeModelColumn<Glib::ustring> name;
};

void log_failed_add(const Pending<Value>& call, const std::string& what)
{
    call.on_error([what](const Failure& failure) {
        logger().debug("Adding {} failed: {}", what, failure.message());
        return Value();
    });
}

// The daemon call that adds one pending torrent, by its kind.
Pending<Value> send_entry(const AddTorrentDialog::Entry& entry)
{
    using Kind = AddTorrentDialog::Entry::Kind;
    auto core = ui::client()["core"];
    switch (entry.kind) {
        case Kind::file:
            return core["add_torrent_file"](std::filesystem::path(entry.source).filename().string(), entry.filedump,
                                            Map{});
        case Kind::url:
            return core["add_torrent_url"](entry.source, Map{});
        case Kind::magnet:
            break;
    }
    // The URI goes out exactly as given: its "&" separate parameters.
    return core["add_torrent_magnet"](entry.source, Map{});
}

}  // namespace

struct AddTorrentDialog::Impl {
    Gtk::Dialog dialog;
    NameColumns columns;
    Glib::RefPtr<Gtk::ListStore> store = Gtk::ListStore::create(columns);
    Gtk::TreeView view{store};
    Gtk::ScrolledWindow scroll;
    std::vector<Entry> entries;

    Gtk::Dialog prompt;
    Gtk::Entry url_entry;
    // Pending clipboard reads hold it weakly: they may answer after the
    // dialog is gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    Impl()
    {
        dialog.set_default_size(480, 320);
        view.append_column("Torrent", columns.name);
        view.set_headers_visible(false);
        scroll.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
        scroll.add(view);
        dialog.get_content_area()->pack_start(scroll, true, true);
        dialog.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
        dialog.add_button("_Add", Gtk::RESPONSE_OK);
        dialog.set_default_response(Gtk::RESPONSE_OK);
        dialog.get_content_area()->show_all();
        update_title();

        prompt.set_title("Add URL");
        prompt.set_transient_for(dialog);
        prompt.set_modal(true);
        url_entry.set_activates_default(true);
        url_entry.set_width_chars(50);
        prompt.get_content_area()->pack_start(url_entry, false, false);
        prompt.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
        prompt.add_button("_OK", Gtk::RESPONSE_OK);
        prompt.set_default_response(Gtk::RESPONSE_OK);
        prompt.get_content_area()->show_all();
    }

    void update_title() { dialog.set_title("Add Torrents (" + std::to_string(entries.size()) + ")"); }

    // False for a torrent already pending.
    bool add(Entry entry)
    {
        const bool duplicate = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
            return e.kind == entry.kind && e.source == entry.source;
        });
        if (duplicate) return false;
        store->append()->set_value(columns.name, Glib::ustring(entry.name));
        entries.push_back(std::move(entry));
        update_title();
        return true;
    }

    void clear()
    {
        entries.clear();
        store->clear();
        update_title();
    }
};

AddTorrentDialog::AddTorrentDialog() : Component("AddTorrentDialog"), impl_(std::make_unique<Impl>())
{
    impl_->dialog.signal_response().connect([this](int response) {
        if (response == Gtk::RESPONSE_OK)
            on_button_add_clicked();
        else
            on_button_cancel_clicked();
    });
    impl_->prompt.signal_response().connect([this](int response) {
        const std::string text(strip_blanks(impl_->url_entry.get_text().raw()));
        impl_->url_entry.set_text("");
        impl_->prompt.hide();
        if (response != Gtk::RESPONSE_OK) return;
        if (is_url(text)) {
            add_from_url(text);
        } else if (is_magnet(text)) {
            add_from_magnets({text});
        } else {
            std::make_shared<ErrorDialog>("Invalid URL", text + " is not a valid URL.", &impl_->dialog)->run();
        }
    });
}

AddTorrentDialog::~AddTorrentDialog() = default;

void AddTorrentDialog::add_from_files(const std::vector<std::string>& filenames)
{
    int duplicates = 0;
    for (const auto& filename : filenames) {
        try {
            const ui::TorrentInfo info(filename);
            const bool added =
                impl_->add(Entry{Entry::Kind::file, filename, info.name(), base64_encode(info.filedata())});
            if (!added) ++duplicates;
        } catch (const std::exception& e) {
            logger().debug("Unable to open torrent file: {}", e.what());
            std::make_shared<ErrorDialog>("Invalid File", e.what(), &impl_->dialog)->run();
        }
    }
    if (duplicates > 0)
        std::make_shared<ErrorDialog>(
            "Duplicate torrent(s)",
            "You cannot add the same torrent twice. " + std::to_string(duplicates) + " torrents were already added.",
            &impl_->dialog)
            ->run();
}

void AddTorrentDialog::add_from_url(const std::string& url)
{
    impl_->add(Entry{Entry::Kind::url, url, url, {}});
}

void AddTorrentDialog::add_from_magnets(const std::vector<std::string>& uris)
{
    for (const auto& uri : uris) {
        if (!is_magnet(uri)) {
            logger().error("Invalid magnet: {}", uri);
            continue;
        }
        impl_->add(Entry{Entry::Kind::magnet, uri, uri, {}});
    }
}

void AddTorrentDialog::show(bool focus)
{
    auto& dialog = impl_->dialog;
    auto* main_window = component_registry().find_as<MainWindow>("MainWindow");
    if (main_window && main_window->is_on_active_workspace()) {
        dialog.set_transient_for(main_window->window());
    } else {
        dialog.unset_transient_for();
        dialog.set_position(Gtk::WIN_POS_CENTER);
    }
    // The main window's own event time lets the window manager hand the
    // focus to a dialog that another process asked for.
    if (focus && main_window)
        dialog.present(main_window->get_timestamp());
    else
        dialog.present();
}

void AddTorrentDialog::hide()
{
    impl_->dialog.hide();
    impl_->clear();
    if (auto* main_window = component_registry().find_as<MainWindow>("MainWindow"))
        impl_->dialog.set_transient_for(main_window->window());
}

void AddTorrentDialog::on_button_url_clicked()
{
    impl_->prompt.present();
    impl_->url_entry.grab_focus();
    get_clipboard_text().then(
        [this, alive = std::weak_ptr<bool>(impl_->alive)](const std::optional<std::string>& text) {
            if (alive.expired() || !text || !impl_->prompt.get_visible()) return;
            if (is_url(*text) || is_magnet(*text)) impl_->url_entry.set_text(*text);
        });
}

void AddTorrentDialog::on_button_add_clicked()
{
    for (const auto& entry : impl_->entries) log_failed_add(send_entry(entry), entry.name);
    hide();
}

void AddTorrentDialog::on_button_cancel_clicked()
{
    hide();
}

const std::vector<AddTorrentDialog::Entry>& AddTorrentDialog::pending() const
{
    return impl_->entries;
}

Gtk::Dialog& AddTorrentDialog::dialog()
{
    return impl_->dialog;
}

Gtk::Dialog* AddTorrentDialog::url_prompt()
{
    return impl_->prompt.get_visible() ? &impl_->prompt : nullptr;
}

}  // namespace ostrel::gtkui
