// The folder field of the desktop interface: the path combo widget bound to
// the daemon's configuration. Its stored folder lists (one list key per kind
// of folder) and its seven appearance settings live in the daemon's
// core.conf, and folder completion runs on the daemon's host, so that a thin
// client completes folders of the machine the torrents are on.
//
// One PathChoosersHandler per process keeps every chooser in step: it loads
// the settings and lists when the interface connects, and hands every change
// a user makes in one chooser to the daemon and to the other choosers. It
// reads and writes them through the interface's daemon settings cache.
#pragma once

#include <gtkmm/window.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/gtk3/path_combo_chooser.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {
class CoreConfig;
}

namespace ostrel::gtkui {

class PathChoosersHandler;

class PathChooser : public PathChooserComboBox {
public:
    using Getter = std::function<Value()>;
    using Setter = std::function<void(const Value&)>;

    // Registers with the process's handler (which must exist) and routes
    // completion through the daemon. `parent` is the window the chooser's
    // dialogs are transient for.
    explicit PathChooser(std::string paths_config_key, Gtk::Window* parent = nullptr);
    // Leaves the handler, which never calls a destroyed chooser.
    ~PathChooser() override;

    PathChooser(const PathChooser&) = delete;
    PathChooser& operator=(const PathChooser&) = delete;

    const std::string& paths_config_key() const { return paths_config_key_; }

    // Applies every setting key present in `config` through its setter and,
    // when `config` holds this chooser's list key, replaces the stored list.
    // A setter's type error is logged as a warning and the other keys still
    // apply.
    void set_config(const Map& config);
    // The last settings map applied.
    const Map& config() const { return config_; }

    // Sends the completion request to the daemon and finishes the
    // completion with its answer; a failure leaves the entry unchanged.
    void on_completion(const Map& request);

    // (getter, setter) of the widget property behind each setting key;
    // filled by the handler at registration.
    std::map<std::string, std::pair<Getter, Setter>> config_key_funcs;

private:
    std::string paths_config_key_;
    std::weak_ptr<PathChoosersHandler> handler_;
    Map config_;
    // Answers that arrive after the chooser is gone are dropped.
    Liveness<PathChooser> alive_;
};

class PathChoosersHandler : public Component {
public:
    static constexpr const char* NAME = "PathChoosersHandler";
    static constexpr const char* MAX_POPUP_ROWS_KEY = "path_chooser_max_popup_rows";
    // How long the popup row count must stay unchanged before it is written.
    static constexpr Duration MAX_ROWS_WRITE_DELAY = Duration(1);

    // The seven shared settings in request order: (core.conf key, widget
    // property).
    static const std::vector<std::pair<std::string, std::string>>& setting_keys();

    // Creates and registers the handler of this process, which reads and
    // writes through `core_config` (it must outlive the handler); the one
    // already made when there is one.
    static std::shared_ptr<PathChoosersHandler> create(ui::CoreConfig& core_config);
    // The handler of this process; throws std::logic_error before create.
    static std::shared_ptr<PathChoosersHandler> instance();
    // The handler if one exists.
    static std::shared_ptr<PathChoosersHandler> existing();
    // Destroys the handler of this process (at the interface's end; tests).
    static void destroy_instance();

    ~PathChoosersHandler() override;

    Pending<void> start() override;
    Pending<void> stop() override;

    bool started() const { return started_; }
    const std::vector<PathChooser*>& path_choosers() const { return path_choosers_; }
    const std::vector<std::string>& paths_list_keys() const { return paths_list_keys_; }
    const Map& config_properties() const { return config_properties_; }

    // Asks the daemon for the settings and every known list key and applies
    // the answer to every chooser.
    void update_config_from_core();
    void register_chooser(PathChooser& chooser);
    // Forgets a chooser that is going away.
    void unregister_chooser(PathChooser& chooser);
    // Applies a setting to every chooser and writes it to the daemon (the
    // popup row count only once it stayed unchanged for a second).
    void set_value_for_path_choosers(const Value& value, const std::string& key);
    // Writes a stored list and gives it to every chooser of that list key.
    void on_list_values_changed(const std::vector<std::string>& values, const std::string& key, PathChooser& caller);

private:
    explicit PathChoosersHandler(ui::CoreConfig& core_config);

    void send_config(const std::string& key, const Value& value);
    void write_max_rows(const Value& value);

    ui::CoreConfig& core_config_;
    bool started_ = false;
    std::vector<PathChooser*> path_choosers_;
    std::vector<std::string> paths_list_keys_;
    Map config_properties_;
    std::optional<Value> max_rows_requested_;
    DelayedCall max_rows_write_;
    // While the handler applies a value to the choosers, what they report
    // back is its own echo, not a user's change.
    bool applying_ = false;
    Liveness<PathChoosersHandler> alive_;
};

}  // namespace ostrel::gtkui
