/*
 * Runs the plugins page of the preferences window. The page fills a sorted list store with one
 * check box row per daemon plugin, and shows the selected plugin's package metadata from the
 * desktop plugin manager. Toggling a row updates the check at once and then tells the daemon to
 * enable or disable the plugin. An explicit refusal to enable unchecks the row again. Installing
 * copies a chosen .egg file into the configuration's plugins folder, uploads it when the daemon is
 * not on this host, and asks for rescans. Late daemon answers go through a Liveness watch so they
 * never reach a destroyed page.
 */
#include "ostrel/ui/gtk3/preferences_plugins.hpp"

#include <gtkmm/cellrenderertext.h>
#include <gtkmm/cellrenderertoggle.h>
#include <gtkmm/filefilter.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "ostrel/async/loop.hpp"
#include "ostrel/files/config_manager.hpp"
#include "ostrel/files/private_file.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/desktop_actions.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/plugin_manager.hpp"

namespace ostrel::gtkui {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.preferences_plugins");

// Indexes into the ids list of preferences_plugins_builder_usage(), so the order of these names
// must match the order of the id strings there.
enum PluginsId : std::size_t {
    PLUGIN_LISTVIEW,
    LABEL_AUTHOR,
    LABEL_VERSION,
    LABEL_EMAIL,
    LABEL_HOMEPAGE,
    LABEL_DETAILS,
    BUTTON_INSTALL,
    BUTTON_RESCAN,
    BUTTON_FIND,
};

// Returns a pointer into the static usage table, so it stays valid for the whole program; an index
// past the ids list throws std::out_of_range from at().
const char* plugins_id(PluginsId which)
{
    return preferences_plugins_builder_usage().ids.at(which).data();
}

// Does a linear search that returns the first entry whose key matches, so a duplicate key shows
// its first value. A missing key gives an empty string, which leaves the label blank.
std::string metadata_value(const PluginMetadata& info, std::string_view key)
{
    const auto found = std::find_if(info.begin(), info.end(), [&](const auto& entry) { return entry.first == key; });
    return found == info.end() ? std::string() : found->second;
}

// Sends a call whose answer nobody waits for; failures reach the log only.
void send(const std::string& method, List args = {})
{
    send_and_forget(logger(), method, std::move(args));
}

}  // namespace

// Built once on first use: the UI file name, the widget ids in PluginsId order, and the handler
// names in the order that add_handlers reads them by index 0 to 2.
const BuilderUsage& preferences_plugins_builder_usage()
{
    static const BuilderUsage usage{
        {"preferences_dialog.ui"},
        {"plugin_listview", "label_plugin_author", "label_plugin_version", "label_plugin_email",
         "label_plugin_homepage", "label_plugin_details", "button_plugin_install", "button_rescan_plugins",
         "button_find_plugins"},
        {"on_button_plugin_install_clicked", "on_button_rescan_plugins_clicked", "on_button_find_plugins_clicked"},
    };
    return usage;
}

PreferencesPlugins::PreferencesPlugins(const Parts& parts, const Glib::RefPtr<Gtk::Builder>& builder,
                                       Gtk::Window& window, Hooks hooks)
    : parts_(parts),
      window_(window),
      hooks_(std::move(hooks)),
      open_url_([](const std::string& url) { open_url_in_browser(url); }),
      self_(this)
{
    // Unset hooks are filled here so that later code calls them without a null check; the defaults
    // ask the global client.
    if (!hooks_.is_connected) hooks_.is_connected = [] { return ui::client().connected(); };
    if (!hooks_.reopen) hooks_.reopen = [] {};
    if (!hooks_.is_local) hooks_.is_local = [] { return ui::client().is_localhost(); };

    treeview_ = builder_widget<Gtk::TreeView>(builder, plugins_id(PLUGIN_LISTVIEW));
    label_author_ = builder_widget<Gtk::Label>(builder, plugins_id(LABEL_AUTHOR));
    label_version_ = builder_widget<Gtk::Label>(builder, plugins_id(LABEL_VERSION));
    label_email_ = builder_widget<Gtk::Label>(builder, plugins_id(LABEL_EMAIL));
    label_homepage_ = builder_widget<Gtk::Label>(builder, plugins_id(LABEL_HOMEPAGE));
    label_details_ = builder_widget<Gtk::Label>(builder, plugins_id(LABEL_DETAILS));

    // Sorting on the name column keeps the rows ordered by plugin name whatever order rebuild
    // receives them in.
    store_ = Gtk::ListStore::create(columns_);
    store_->set_sort_column(columns_.name, Gtk::SORT_ASCENDING);
    treeview_->set_model(store_);

    // The managed renderers and columns are owned by the tree view once appended, so no member
    // keeps them.
    auto* toggle = Gtk::make_managed<Gtk::CellRendererToggle>();
    toggle->set_activatable(true);
    // Kept so that the destructor can cut the link before this object goes away.
    toggled_connection_ =
        toggle->signal_toggled().connect([this](const Glib::ustring& path) { on_plugin_toggled(path); });
    auto* enabled_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Enabled"), *toggle);
    enabled_column->add_attribute(toggle->property_active(), columns_.enabled);
    treeview_->append_column(*enabled_column);

    auto* text = Gtk::make_managed<Gtk::CellRendererText>();
    auto* label_column = Gtk::make_managed<Gtk::TreeViewColumn>(_("Plugin"), *text);
    label_column->add_attribute(text->property_text(), columns_.label);
    treeview_->append_column(*label_column);

    selection_connection_ =
        treeview_->get_selection()->signal_changed().connect([this] { on_plugin_selection_changed(); });
}

// Disconnecting first stops late toggle or selection signals from calling into a destroyed page;
// the open chooser is hidden before chooser_ destroys it.
PreferencesPlugins::~PreferencesPlugins()
{
    toggled_connection_.disconnect();
    selection_connection_.disconnect();
    if (chooser_) chooser_->hide();
}

// Each handler ignores its SignalArgs and calls the member through a pointer on this, so the map
// must not be used after the page is destroyed. emplace leaves an existing entry with the same
// name in place.
void PreferencesPlugins::add_handlers(HandlerMap& handlers)
{
    const auto add = [&](std::string_view name, void (PreferencesPlugins::*method)()) {
        handlers.emplace(std::string(name), [this, method](SignalArgs&) { (this->*method)(); });
    };
    const auto& names = preferences_plugins_builder_usage().handlers;
    add(names.at(0), &PreferencesPlugins::on_button_plugin_install_clicked);
    add(names.at(1), &PreferencesPlugins::on_button_rescan_plugins_clicked);
    add(names.at(2), &PreferencesPlugins::on_button_find_plugins_clicked);
}

// Replaces every row. Example: all {"A","B"} and enabled {"B"} give A unchecked and B checked,
// each labelled with its translated name. A name listed twice in all_plugins gives two rows.
void PreferencesPlugins::rebuild(const std::vector<std::string>& all_plugins,
                                 const std::vector<std::string>& enabled_plugins)
{
    store_->clear();
    for (const std::string& name : all_plugins) {
        auto row = *store_->append();
        row[columns_.name] = name;
        row[columns_.enabled] =
            std::find(enabled_plugins.begin(), enabled_plugins.end(), name) != enabled_plugins.end();
        row[columns_.label] = _(name);
    }
}

// Flips the check before any answer arrives. Disabling is sent without waiting. Enabling waits for
// the answer: only a plain false answer unchecks the row again, and a failed call is only logged
// at debug level, so the check stays.
void PreferencesPlugins::on_plugin_toggled(const std::string& path)
{
    const auto iter = store_->get_iter(path);
    // A path that no longer names a row (for example after a rebuild) is ignored.
    if (!iter) return;
    auto row = *iter;
    const std::string name = Glib::ustring(row[columns_.name]);
    const bool enable = !row[columns_.enabled];
    row[columns_.enabled] = enable;
    if (!enable) {
        send("core.disable_plugin", List{Value(name)});
        return;
    }
    // The watch is taken now so that the callback can later tell whether the page still exists.
    const auto weak = self_.watch();
    daemon_call("core.enable_plugin", List{Value(name)})
        .add_callbacks(
            [weak, name](const Value& answer) {
                if (answer != Value(false)) return;
                logger().warning("Failed to enable plugin: {}", name);
                auto* self = weak.get();
                // With the page gone only the warning remains.
                if (!self) return;
                // Found by name: the list may have been rebuilt meanwhile.
                for (auto& r : self->store_->children())
                    if (Glib::ustring(r[self->columns_.name]) == name) r[self->columns_.enabled] = false;
            },
            [name](const Failure& f) { logger().debug("core.enable_plugin {} failed: {}", name, f.describe()); });
}

void PreferencesPlugins::on_plugin_selection_changed()
{
    const auto selected = treeview_->get_selection()->get_selected();
    // With nothing selected the labels keep what they last showed.
    if (!selected) return;
    show_plugin_info(Glib::ustring((*selected)[columns_.name]));
}

// With no manager, or no metadata for the name, info is empty: the version reads "not available"
// and the other labels are cleared.
void PreferencesPlugins::show_plugin_info(const std::string& name)
{
    PluginMetadata info;
    if (auto* manager = parts_.plugin_manager) info = manager->get_plugin_info(name);
    // Without a desktop plugin manager the plugin is as unknown here as one
    // that is not installed.
    const std::string version = info.empty() ? std::string("not available") : metadata_value(info, "Version");
    // Package metadata is plain text, never markup.
    label_author_->set_text(metadata_value(info, "Author"));
    label_version_->set_text(version);
    label_email_->set_text(metadata_value(info, "Author-email"));
    label_homepage_->set_text(metadata_value(info, "Home-page"));
    label_details_->set_text(metadata_value(info, "Description"));
}

// Only one chooser exists at a time; a second click raises the open one instead of building
// another.
void PreferencesPlugins::on_button_plugin_install_clicked()
{
    if (chooser_) {
        chooser_->present();
        return;
    }
    // Created transient to window_, with single selection and a filter that shows only files
    // matching *.egg.
    chooser_ = std::make_unique<Gtk::FileChooserDialog>(window_, _("Select the Plugin"), Gtk::FILE_CHOOSER_ACTION_OPEN);
    chooser_->set_transient_for(window_);
    chooser_->set_skip_taskbar_hint(true);
    chooser_->set_select_multiple(false);
    chooser_->add_button(_("_Cancel"), Gtk::RESPONSE_CANCEL);
    chooser_->add_button(_("_Open"), Gtk::RESPONSE_OK);
    auto filter = Gtk::FileFilter::create();
    filter->set_name(_("Plugin Eggs"));
    filter->add_pattern("*.egg");
    chooser_->add_filter(filter);
    chooser_->signal_response().connect([this](int response) { on_chooser_response(response); });
    chooser_->show();
}

// Reads the file name before hiding, because the dialog is released right after. With chooser_
// emptied, the next install click builds a fresh chooser.
void PreferencesPlugins::on_chooser_response(int response)
{
    std::string file;
    if (response == Gtk::RESPONSE_OK) file = chooser_->get_filename();
    chooser_->hide();
    // Released on the next turn: this runs inside the chooser's own signal.
    std::shared_ptr<Gtk::FileChooserDialog> chooser(chooser_.release());
    // The no-op callback holds the last shared owner, so the dialog is deleted on a later loop
    // turn, after its response signal has returned.
    Loop::current().call_soon([chooser] {});
    // Cancel, closing the dialog or an empty selection end here and install nothing.
    if (response != Gtk::RESPONSE_OK || file.empty()) return;
    // The window is reopened only after a successful install, so the list shows the rescanned
    // plugins.
    if (install_plugin_file(file)) hooks_.reopen();
}

// Example: "/home/u/Foo-1.0.egg" is copied to "<config>/plugins/Foo-1.0.egg", replacing any file
// of that name there. Returns false only on a bad name, a failed copy or a failed read.
bool PreferencesPlugins::install_plugin_file(const fs::path& file)
{
    // Only the file's own name is used, so the copy stays in the plugin
    // folder whatever the chosen path looks like.
    const fs::path name = file.filename();
    // A path ending in a separator, such as "/tmp/dir/", has an empty filename and is rejected
    // here.
    if (name.empty() || name == "." || name == "..") {
        logger().warning("Not a plugin package: {}", file.string());
        return false;
    }
    const fs::path target = ConfigManager::instance().get_config_dir("plugins") / name;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::copy_file(file, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        logger().warning("Unable to copy the plugin {} to {}: {}", file.string(), target.string(), ec.message());
        return false;
    }
    // Without desktop plugins (a partial interface) only the daemon rescans.
    if (auto* manager = parts_.plugin_manager) manager->scan_for_plugins();
    // A daemon on another host cannot see the local plugins folder, so the file's bytes go to it
    // base64-encoded, together with the bare file name. A read failure returns false after the
    // local copy already exists.
    if (!hooks_.is_local()) {
        std::string bytes;
        try {
            bytes = read_whole_file(target);
        } catch (const std::exception& e) {
            logger().warning("Unable to read the plugin {}: {}", target.string(), e.what());
            return false;
        }
        send("core.upload_plugin", List{Value(name.string()), Value(base64_encode(bytes))});
    }
    // Sent whether the daemon is local or remote, so the daemon looks for the new package in both
    // cases.
    send("core.rescan_plugins");
    return true;
}

// The daemon is asked only while connected, but the window is reopened in every case to reload the
// list.
void PreferencesPlugins::on_button_rescan_plugins_clicked()
{
    if (auto* manager = parts_.plugin_manager) manager->scan_for_plugins();
    if (hooks_.is_connected()) send("core.rescan_plugins");
    hooks_.reopen();
}

// Goes through open_url_, which defaults to the browser and can be replaced with set_url_opener.
void PreferencesPlugins::on_button_find_plugins_clicked()
{
    open_url_(std::string(PLUGINS_WEB_PAGE));
}

}  // namespace ostrel::gtkui
