/*
 * Keeps every folder chooser of the process in step with the daemon's settings and with each
 * other. Each PathChooser registers with the single handler when it is built. The handler fills
 * the chooser's getter/setter table and records its list key. It then either fetches the settings
 * from the daemon or applies the map it has cached. A user's change goes from a widget signal to
 * the handler, which applies it to all choosers under the applying_ flag, caches it in
 * config_properties_ and writes it through CoreConfig, with the popup row count debounced.
 * Liveness watches drop daemon answers and timers that arrive after the chooser or handler is
 * gone.
 */
#include "ostrel/ui/gtk3/path_chooser.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/services/core_config.hpp"

namespace ostrel::gtkui {

namespace {

OSTREL_LOGGER("ostrel.ui.gtk3.path_chooser");

const std::string SHOW_CHOOSER_BUTTON = "path_chooser_show_chooser_button_on_localhost";
const std::string SHOW_PATH_ENTRY = "path_chooser_show_path_entry";
const std::string AUTO_COMPLETE = "path_chooser_auto_complete_enabled";
const std::string SHOW_FOLDER_NAME = "path_chooser_show_folder_name";
const std::string ACCELERATOR = "path_chooser_accelerator_string";
const std::string SHOW_HIDDEN_FILES = "path_chooser_show_hidden_files";
const std::string MAX_POPUP_ROWS = PathChoosersHandler::MAX_POPUP_ROWS_KEY;

// The owner of the process's handler. The registry is created first, so
// that it outlives the handler at the process's end.
std::shared_ptr<PathChoosersHandler>& handler_holder()
{
    // Touching the registry first makes its function-local static finish construction before the
    // holder's, so the language destroys the holder first at exit.
    component_registry();
    static std::shared_ptr<PathChoosersHandler> holder;
    return holder;
}

// One string element per folder, in order; an empty vector gives an empty list.
Value to_value(const std::vector<std::string>& values)
{
    List list;
    list.reserve(values.size());
    for (const auto& v : values) list.emplace_back(v);
    return Value(std::move(list));
}

// Runs a setter; a value of the wrong kind is logged, never passed on.
void apply_setter(const PathChooser::Setter& setter, const Value& value)
{
    // Only std::invalid_argument is caught, so any other exception from a setter reaches the
    // caller.
    try {
        setter(value);
    } catch (const std::invalid_argument& e) {
        logger().warning("TypeError: {}", e.what());
    }
}

// Marks the handler as applying values for as long as it lives.
class Applying {
public:
    // The destructor sets the flag back to false, not to its earlier value.
    explicit Applying(bool& flag) : flag_(flag) { flag_ = true; }
    ~Applying() { flag_ = false; }
    Applying(const Applying&) = delete;
    Applying& operator=(const Applying&) = delete;

private:
    bool& flag_;
};

}  // namespace

// ----- PathChooser -----------------------------------------------------------

PathChooser::PathChooser(std::string paths_config_key, Gtk::Window* parent)
    : PathChooserComboBox(20, true, true, parent), paths_config_key_(std::move(paths_config_key)), alive_(this)
{
    // Throws std::logic_error when create has not run; the chooser keeps only a weak reference, so
    // it never keeps the handler alive.
    auto handler = PathChoosersHandler::instance();
    handler_ = handler;
    handler->register_chooser(*this);

    // Captures a liveness watch rather than this, so a completer call after destruction does
    // nothing.
    set_auto_completer_func([weak = alive_.watch()](const Map& request) {
        if (auto* self = weak.get()) self->on_completion(request);
    });

    // Each widget signal reaches the handler while both exist.
    auto forward = [this](const std::string& key) {
        // Each forwarder locks the weak handler at call time, so a signal fired after
        // destroy_instance is dropped.
        return [this, key](const Value& value) {
            if (auto h = handler_.lock()) h->set_value_for_path_choosers(value, key);
        };
    };
    // List edits go out under this chooser's own list key, so only choosers sharing that key
    // receive them.
    signal_list_values_changed().connect([this](const std::vector<std::string>& values) {
        if (auto h = handler_.lock()) h->on_list_values_changed(values, paths_config_key_, *this);
    });
    signal_auto_complete_enabled_toggled().connect([f = forward(AUTO_COMPLETE)](bool on) { f(Value(on)); });
    signal_show_filechooser_toggled().connect([f = forward(SHOW_CHOOSER_BUTTON)](bool on) { f(Value(on)); });
    signal_show_folder_name_on_button().connect([f = forward(SHOW_FOLDER_NAME)](bool on) { f(Value(on)); });
    signal_show_path_entry_toggled().connect([f = forward(SHOW_PATH_ENTRY)](bool on) { f(Value(on)); });
    signal_accelerator_set().connect([f = forward(ACCELERATOR)](const std::string& name) { f(Value(name)); });
    signal_max_rows_changed().connect([f = forward(MAX_POPUP_ROWS)](int rows) { f(Value(rows)); });
    signal_show_hidden_files_toggled().connect([f = forward(SHOW_HIDDEN_FILES)](bool on) { f(Value(on)); });
}

PathChooser::~PathChooser()
{
    // Revoking first stops pending completion answers from reaching this object; unregistering
    // then keeps the handler's loops from calling it.
    alive_.revoke();
    if (auto h = handler_.lock()) h->unregister_chooser(*this);
    handler_.reset();
}

void PathChooser::set_config(const Map& config)
{
    // The whole map is stored, including keys that are not applied.
    config_ = config;
    // Keys are applied in setting_keys order; a key missing from config, or with no entry in
    // config_key_funcs (empty until the handler registers the chooser), is skipped.
    for (const auto& [key, property] : PathChoosersHandler::setting_keys()) {
        const Value* value = config.find_string(key);
        if (!value) continue;
        const auto funcs = config_key_funcs.find(key);
        if (funcs == config_key_funcs.end()) continue;
        apply_setter(funcs->second.second, *value);
    }
    // The stored list is replaced after all appearance settings.
    if (const Value* list = config.find_string(paths_config_key_)) set_values(*list);
}

void PathChooser::on_completion(const Map& request)
{
    // The request is sent as the single argument of the call; the answer arrives asynchronously.
    daemon_call("core.get_completion_paths", List{Value(request)})
        .add_callbacks(
            [weak = alive_.watch()](const Value& result) {
                auto* self = weak.get();
                if (!self) return;
                // A non-map answer, like a failed call, is only logged at debug level and the
                // entry stays as it was.
                if (!result.is_map()) {
                    logger().debug("Folder completion answered no map: {}", result.repr());
                    return;
                }
                self->complete(result.as_map());
            },
            [](const Failure& f) { logger().debug("Folder completion failed: {}", f.describe()); });
}

// ----- PathChoosersHandler ---------------------------------------------------

const std::vector<std::pair<std::string, std::string>>& PathChoosersHandler::setting_keys()
{
    static const std::vector<std::pair<std::string, std::string>> keys = {
        {SHOW_CHOOSER_BUTTON, "filechooser_button_visible"},
        {SHOW_PATH_ENTRY, "path_entry_visible"},
        {AUTO_COMPLETE, "auto_complete_enabled"},
        {SHOW_FOLDER_NAME, "show_folder_name_on_button"},
        {ACCELERATOR, "accelerator_string"},
        {SHOW_HIDDEN_FILES, "show_hidden_files"},
        {MAX_POPUP_ROWS, "max_popup_rows"},
    };
    return keys;
}

std::shared_ptr<PathChoosersHandler> PathChoosersHandler::create(ui::CoreConfig& core_config)
{
    auto& holder = handler_holder();
    // Only the first call builds the handler; later calls return it and ignore their core_config.
    // The constructor is private, hence new.
    if (!holder) holder.reset(new PathChoosersHandler(core_config));
    return holder;
}

std::shared_ptr<PathChoosersHandler> PathChoosersHandler::instance()
{
    auto& holder = handler_holder();
    // Built without one, a chooser would read and write no settings at all.
    if (!holder) throw std::logic_error("a path chooser needs the PathChoosersHandler to be created first");
    return holder;
}

std::shared_ptr<PathChoosersHandler> PathChoosersHandler::existing()
{
    // Empty when no handler exists, instead of throwing.
    return handler_holder();
}

void PathChoosersHandler::destroy_instance()
{
    // Choosers hold only weak references, so the handler is destroyed here unless a caller still
    // holds a shared_ptr from create or instance.
    handler_holder().reset();
}

PathChoosersHandler::PathChoosersHandler(ui::CoreConfig& core_config)
    : Component(NAME), core_config_(core_config), alive_(this)
{
}

PathChoosersHandler::~PathChoosersHandler()
{
    // Cancels a pending row-count write so its timer does not fire for a dead handler.
    max_rows_write_.cancel();
}

Pending<void> PathChoosersHandler::start()
{
    // Set before the fetch so that a chooser registered later with a new list key triggers its own
    // fetch.
    started_ = true;
    update_config_from_core();
    return make_ready();
}

Pending<void> PathChoosersHandler::stop()
{
    started_ = false;
    return make_ready();
}

void PathChoosersHandler::update_config_from_core()
{
    // The request holds the seven setting keys followed by every list key seen so far; with
    // choosers for two distinct list keys it asks for nine keys.
    std::vector<std::string> keys;
    for (const auto& [key, property] : setting_keys()) keys.push_back(key);
    keys.insert(keys.end(), paths_list_keys_.begin(), paths_list_keys_.end());
    core_config_.fetch(std::move(keys))
        .add_callbacks(
            [weak = alive_.watch()](const Map& config) {
                auto* self = weak.get();
                if (!self) return;
                auto& handler = *self;
                // Every answered key is cached so a later chooser with a known list key is served
                // without a fetch.
                for (const auto& [key, value] : config) handler.config_properties_.set(key, value);
                // Values a chooser reports back while set_config runs are echoes and are ignored.
                const Applying applying(handler.applying_);
                // Iterates a copy and checks each pointer against the live list, because a
                // set_config call may lead to choosers registering or leaving.
                const auto choosers = handler.path_choosers_;
                for (auto* chooser : choosers)
                    if (std::ranges::find(handler.path_choosers_, chooser) != handler.path_choosers_.end())
                        chooser->set_config(config);
            },
            [](const Failure& f) { logger().debug("Reading the path chooser settings failed: {}", f.describe()); });
}

void PathChoosersHandler::register_chooser(PathChooser& chooser)
{
    PathChooser* c = &chooser;
    // Wraps a member getter/setter pair in closures over the raw chooser pointer; they live in
    // that chooser's own table and end with it.
    auto bool_funcs =
        [c](bool (PathChooserComboBox::*get)() const,
            void (PathChooserComboBox::*set)(const Value&)) -> std::pair<PathChooser::Getter, PathChooser::Setter> {
        return {[c, get] { return Value((c->*get)()); }, [c, set](const Value& v) { (c->*set)(v); }};
    };
    auto& funcs = chooser.config_key_funcs;
    funcs[SHOW_CHOOSER_BUTTON] = bool_funcs(&PathChooserComboBox::get_filechooser_button_visible,
                                            &PathChooserComboBox::set_filechooser_button_visible);
    funcs[SHOW_PATH_ENTRY] =
        bool_funcs(&PathChooserComboBox::get_path_entry_visible, &PathChooserComboBox::set_path_entry_visible);
    funcs[AUTO_COMPLETE] =
        bool_funcs(&PathChooserComboBox::get_auto_complete_enabled, &PathChooserComboBox::set_auto_complete_enabled);
    funcs[SHOW_FOLDER_NAME] = bool_funcs(&PathChooserComboBox::get_show_folder_name_on_button,
                                         &PathChooserComboBox::set_show_folder_name_on_button);
    funcs[ACCELERATOR] = {[c] { return Value(c->get_accelerator_string()); },
                          [c](const Value& v) { c->set_accelerator_string(v); }};
    funcs[SHOW_HIDDEN_FILES] = {[c] { return Value(c->get_show_hidden_files()); },
                                [c](const Value& v) { c->set_show_hidden_files(v); }};
    funcs[MAX_POPUP_ROWS] = {[c] { return Value(c->get_max_popup_rows()); },
                             [c](const Value& v) { c->set_max_popup_rows(v); }};

    path_choosers_.push_back(c);
    const auto& key = chooser.paths_config_key();
    // A new list key is recorded and fetched if the handler has started; before start, the fetch
    // in start covers it. A known key gets the cached map at once.
    if (std::ranges::find(paths_list_keys_, key) == paths_list_keys_.end()) {
        paths_list_keys_.push_back(key);
        if (started_) update_config_from_core();
    } else {
        const Applying applying(applying_);
        chooser.set_config(config_properties_);
    }
}

void PathChoosersHandler::unregister_chooser(PathChooser& chooser)
{
    // Removes every occurrence; loops already iterating a copy skip it through their membership
    // check.
    std::erase(path_choosers_, &chooser);
}

void PathChoosersHandler::set_value_for_path_choosers(const Value& value, const std::string& key)
{
    // A change reported while the handler is applying is its own echo; acting on it would start
    // another round of writes.
    if (applying_) return;
    {
        const Applying applying(applying_);
        // The value also goes back to the chooser that reported it.
        const auto choosers = path_choosers_;
        for (auto* chooser : choosers) {
            if (std::ranges::find(path_choosers_, chooser) == path_choosers_.end()) continue;
            const auto funcs = chooser->config_key_funcs.find(key);
            if (funcs != chooser->config_key_funcs.end()) apply_setter(funcs->second.second, value);
        }
    }
    // Choosers built later take the value from here.
    config_properties_.set(key, value);

    // All other settings are written to the daemon at once.
    if (key != MAX_POPUP_ROWS) {
        send_config(key, value);
        return;
    }
    // A spin button dragged through many values: only the one it rests on
    // is written.
    max_rows_requested_ = value;
    // Each new value cancels the earlier timer: 10, 11 and 12 within MAX_ROWS_WRITE_DELAY start
    // three timers, two are cancelled, and only 12 is written.
    max_rows_write_.cancel();
    max_rows_write_ = Loop::current().call_later(MAX_ROWS_WRITE_DELAY, [weak = alive_.watch(), value] {
        if (auto* self = weak.get()) self->write_max_rows(value);
    });
}

void PathChoosersHandler::write_max_rows(const Value& value)
{
    // A timer whose value is no longer the latest request writes nothing.
    if (max_rows_requested_ && *max_rows_requested_ == value) send_config(MAX_POPUP_ROWS, value);
}

void PathChoosersHandler::on_list_values_changed(const std::vector<std::string>& values, const std::string& key,
                                                 PathChooser& caller)
{
    (void)caller;
    // Echoes of the handler's own set_values calls are ignored.
    if (applying_) return;
    const Value list = to_value(values);
    // Written to the daemon, cached for later choosers, then pushed to every chooser of that key,
    // the caller included.
    send_config(key, list);
    config_properties_.set(key, list);
    const Applying applying(applying_);
    const auto choosers = path_choosers_;
    for (auto* chooser : choosers) {
        if (std::ranges::find(path_choosers_, chooser) == path_choosers_.end()) continue;
        // Choosers bound to another list key keep their own lists.
        if (chooser->paths_config_key() == key) chooser->set_values(list);
    }
}

void PathChoosersHandler::send_config(const std::string& key, const Value& value)
{
    // Success needs no action; a failure is only logged, so the cache and widgets keep the new
    // value.
    core_config_.set(key, value)
        .add_callbacks([] {}, [key](const Failure& f) { logger().debug("Writing {} failed: {}", key, f.describe()); });
}

}  // namespace ostrel::gtkui
