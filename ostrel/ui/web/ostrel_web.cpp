/*
 * Builds and runs the web server component. Impl constructs web.conf, authentication, uploads, the
 * static and rendered resources, the top-level tree and the HTTP server over that tree's handler.
 * The OstrelWeb constructor then wires the language setter, the theme, the plugin manager, the web
 * API and utilities, and a handler that clears a session's data when the session ends. start binds
 * the listener, shows a first-start password, starts auth and enables the web API, and with the
 * daemon flag runs the loop. stop undoes these steps, shutdown adds stopping the loop, and
 * install_signal_handlers ties SIGINT, SIGTERM and the loop's shutdown to them.
 */
#include "ostrel/ui/web/ostrel_web.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "ostrel/async/liveness.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/tls.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/ui/web/api/auth.hpp"
#include "ostrel/ui/web/api/json.hpp"
#include "ostrel/ui/web/api/plugin_manager.hpp"
#include "ostrel/ui/web/api/upload_store.hpp"
#include "ostrel/ui/web/api/web_api.hpp"
#include "ostrel/ui/web/api/web_utils.hpp"
#include "ostrel/ui/web/http/http_server.hpp"
#include "ostrel/ui/web/resources/flag.hpp"
#include "ostrel/ui/web/resources/get_text.hpp"
#include "ostrel/ui/web/resources/lookup_resource.hpp"
#include "ostrel/ui/web/resources/render_resource.hpp"
#include "ostrel/ui/web/resources/script_resource.hpp"
#include "ostrel/ui/web/resources/themes.hpp"
#include "ostrel/ui/web/resources/top_level.hpp"
#include "ostrel/ui/web/resources/tracker_resource.hpp"
#include "ostrel/ui/web/resources/upload.hpp"
#include "ostrel/ui/web/resources/web_template.hpp"
#include "ostrel/ui/web/web_conf.hpp"

namespace ostrel::web {

namespace fs = std::filesystem;

namespace {

OSTREL_LOGGER("ostrel.ui.web.ostrel_web");

// The Server header: the product without its version, which would only
// help someone looking for a vulnerable one.
constexpr std::string_view SERVER_TOKEN = "ostrel";

// request_body_limit picks one of these by the path's last segment: 4 MiB for JSON calls, 50 MiB
// for uploads, 64 KiB for anything else.
constexpr std::size_t JSON_BODY_LIMIT = 4 * 1024 * 1024;
constexpr std::size_t UPLOAD_BODY_LIMIT = 50 * 1024 * 1024;
constexpr std::size_t OTHER_BODY_LIMIT = 64 * 1024;

// A missing key, or a value of another type, gives the empty text rather than an error; int_of
// gives 0 and bool_of false in the same cases.
std::string text_of(const Map& conf, std::string_view key)
{
    const Value* value = conf.find(key);
    return value && value->is_string() ? value->as_string() : std::string();
}

std::int64_t int_of(const Map& conf, std::string_view key)
{
    const Value* value = conf.find(key);
    return value && value->is_int() ? value->as_int() : 0;
}

bool bool_of(const Map& conf, std::string_view key)
{
    const Value* value = conf.find(key);
    return value && value->is_bool() && value->as_bool();
}

// The bounds are inclusive, 0..65535: for example 70000 and -1 both throw, while 0 passes.
std::uint16_t checked_port(std::int64_t port)
{
    if (port < 0 || port > std::numeric_limits<std::uint16_t>::max())
        throw std::invalid_argument("Port for web server out of range: " + std::to_string(port));
    return static_cast<std::uint16_t>(port);
}

// Trailing slashes are stripped first, so "/base/json/" gives "json". A path without a slash is
// returned whole, and "/" gives the empty text.
std::string_view last_segment(std::string_view path)
{
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// interface stays optional so that an empty text given on the command line still overrides
// web.conf. An absent port becomes 0 and an absent base becomes "", which listen_settings reads as
// not given.
WebServerOptions web_server_options(const ParsedArgs& options)
{
    WebServerOptions out;
    out.interface = options.get_string("interface");
    out.port = options.get_int("port").value_or(0);
    out.base = options.get_string("base").value_or("");
    out.ssl = options.get_bool("ssl");
    out.no_ssl = options.get_bool("no_ssl");
    return out;
}

ListenSettings listen_settings(const Map& web_conf, const WebServerOptions& options)
{
    ListenSettings settings{
        .interface = text_of(web_conf, "interface"),
        .port = checked_port(int_of(web_conf, "port")),
        .https = bool_of(web_conf, "https"),
        .pkey = text_of(web_conf, "pkey"),
        .cert = text_of(web_conf, "cert"),
        .base = text_of(web_conf, "base"),
    };
    if (options.interface) settings.interface = *options.interface;
    // The command-line port is range-checked here as well, so --port 70000 throws even when
    // web.conf holds a valid port.
    if (options.port != 0) settings.port = checked_port(options.port);
    if (!options.base.empty()) settings.base = options.base;
    // ssl is tested first, so giving both flags turns HTTPS on.
    if (options.ssl)
        settings.https = true;
    else if (options.no_ssl)
        settings.https = false;
    return settings;
}

// Only the last segment counts: "/json", "/a/json" and "/json/" all get the JSON limit.
std::size_t request_body_limit(std::string_view path)
{
    const std::string_view name = last_segment(path);
    if (name == "json") return JSON_BODY_LIMIT;
    if (name == "upload") return UPLOAD_BODY_LIMIT;
    return OTHER_BODY_LIMIT;
}

struct OstrelWeb::Impl {
    // Members are built in declaration order, not in the order of this list. auth reads conf and
    // json, upload reads uploads and auth, top_level takes json and upload, and http takes
    // top_level's handler. Each of these members must therefore stay declared after the members it
    // uses.
    Impl(OstrelWeb& owner, const WebServerOptions& options, bool daemon_flag)
        : opened(open_web_conf()),
          conf(*opened.config),
          auth(conf, json),
          upload(uploads, auth),
          data(web_data_path()),
          css("Css", {data / "css"}, true),
          get_text(make_get_text(data / "js" / "gettext.js")),
          icons("Icons", {data / "icons"}),
          images("Images", {data / "images"}),
          ui_images("UI_Images", {get_pixmap("")}),
          scripts(data, generated_web_data_path()),
          render(data / "render"),
          themes(data / "themes"),
          tracker(auth),
          top_level(text_of(conf.config(), "base"), {{"json", json}, {"upload", upload}}, data),
          settings(listen_settings(conf.config(), options)),
          http(loop, top_level.handler()),
          daemon(daemon_flag),
          alive(&owner)
    {
        // top_level was first given web.conf's base; this replaces it with the merged settings'
        // base, which includes a command-line override.
        top_level.set_base(settings.base);
        // The lambda holds its own copy of the render folder's path and renders 404.html again
        // each time a resource calls it.
        const NotFoundPage not_found = [folder = data / "render"] { return not_found_page(folder); };
        for (LookupResource* lookup : {&css, &icons, &images, &ui_images}) lookup->set_not_found_page(not_found);
        themes.set_not_found_page(not_found);
        scripts.set_not_found_page(not_found);
        // Each pair maps a URL segment below the base to the resource answering it; get_text is
        // passed through its pointer.
        const std::vector<TopLevel::Child> children = {
            {"css", css},       {"gettext.js", *get_text}, {"flag", flag},  {"icons", icons},
            {"images", images}, {"ui_images", ui_images},  {"js", scripts}, {"render", render},
            {"themes", themes}, {"tracker", tracker},
        };
        for (const auto& [segment, resource] : children) top_level.put_child(segment, resource);
        top_level.set_scripts(&scripts);
        // conf is captured by reference, so top_level reads the current configuration on every
        // call rather than a snapshot.
        top_level.set_config_source([&config = conf] { return config.config(); });
    }

    // Shows the password a first start generated, once, to whoever started
    // the server, so that they can log in and change it. Only on the
    // terminal: a log file is kept, copied and read by others, and the
    // password would stay in it after it was changed.
    void announce_initial_password(const std::string& where)
    {
        // Returns when no password was generated. It also returns when the password was already
        // shown, because the reset below clears it after the first showing.
        if (!opened.initial_password) return;
        std::cout << fmt::format(
                         "First start of the web interface: log in at {} with the password {} and choose a password "
                         "of your own when asked.",
                         where, *opened.initial_password)
                  << std::endl;
        logger().info("First start of the web interface: its generated password was shown on the terminal");
        // Clearing the password means a later start, for example after a failed bind, prints it no
        // second time.
        opened.initial_password.reset();
    }

    // The loop current when the server is built. The HTTP server, the signal set and the shutdown
    // trigger all use this loop.
    Loop& loop = Loop::current();
    OpenedWebConf opened;
    Config& conf;
    JSON json;
    Auth auth;
    UploadStore uploads;
    Upload upload;
    const fs::path data;
    LookupResource css;
    std::unique_ptr<Resource> get_text;
    Flag flag;
    LookupResource icons;
    LookupResource images;
    LookupResource ui_images;
    ScriptResource scripts;
    Render render;
    Themes themes;
    Tracker tracker;
    TopLevel top_level;
    ListenSettings settings;
    HTTPServer http;
    std::unique_ptr<WebAPI> web_api;
    std::unique_ptr<WebUtils> web_utils;
    std::unique_ptr<PluginManager> plugin_manager;
    // Created only by install_signal_handlers; the destructor cancels it when it exists.
    std::unique_ptr<boost::asio::signal_set> signals;
    // Decides whether start runs the loop and whether shutdown stops it.
    bool daemon;
    // Set by shutdown, so that the loop's shutdown trigger does not stop a
    // second time.
    bool shutting_down = false;
    // The loop's shutdown trigger may outlive a hosted server.
    Liveness<OstrelWeb> alive;
};

OstrelWeb::OstrelWeb(WebServerOptions options, bool daemon)
    : Component("OstrelWeb", Duration(1), {"Web"}), impl_(std::make_unique<Impl>(*this, options, daemon))
{
    Config& conf = impl_->conf;
    conf.register_set_function("language", [](const std::string&, const Value& value) {
        // A value that is not a string sets the empty language code.
        const std::string code = value.is_string() ? value.as_string() : std::string();
        logger().debug("Setting UI language {}", code);
        set_language(code);
    });
    // Applies web.conf's theme before any request can be served.
    set_theme(text_of(conf.config(), "theme"));

    // The plugin manager is created before the web API because WebAPI receives its pointer. Its
    // script and stylesheet targets are Impl's scripts and css, so plugin files are served through
    // those resources.
    impl_->plugin_manager = std::make_unique<PluginManager>();
    impl_->plugin_manager->set_script_target(&impl_->scripts);
    impl_->plugin_manager->set_stylesheet_target(&impl_->css);
    impl_->web_api =
        std::make_unique<WebAPI>(conf, impl_->uploads, ui::resolve_host, &impl_->json, impl_->plugin_manager.get());
    impl_->web_utils = std::make_unique<WebUtils>(&impl_->json);

    // Both lambdas capture this and call back into OstrelWeb, so they rely on the server outliving
    // the WebAPI and WebUtils that its Impl owns.
    impl_->web_api->set_theme_setter([this](const std::string& theme) { set_theme(theme); });
    impl_->web_utils->set_theme_lister([this] { return get_themes(); });
    // What belongs to a web session goes with it: its uploaded files and
    // its queued events.
    impl_->auth.add_session_end_handler([impl = impl_.get()](const std::string& session_id) {
        impl->uploads.remove_session(session_id);
        impl->web_api->end_session(session_id);
    });
}

OstrelWeb::~OstrelWeb()
{
    // Cancelling with an error_code cannot throw inside the destructor. The pending wait then
    // completes with an error, and its handler returns at once.
    if (impl_->signals) {
        boost::system::error_code ignored;
        impl_->signals->cancel(ignored);
    }
}

void OstrelWeb::install_signal_handlers()
{
    // The trigger holds a liveness watch, not the server itself, so it can run after the server is
    // gone.
    impl_->loop.add_shutdown_trigger([watch = impl_->alive.watch()]() -> Pending<void> {
        OstrelWeb* self = watch.get();
        // Resolves at once when the server no longer exists, or when shutdown is already stopping
        // it, so the loop's shutdown is never held up. Otherwise the trigger calls only stop,
        // because the loop is already on its way down.
        if (!self || self->impl_->shutting_down) return make_ready();
        return self->stop();
    });
    impl_->signals = std::make_unique<boost::asio::signal_set>(impl_->loop.io(), SIGINT, SIGTERM);
    // async_wait is set up once and not renewed, so only the first SIGINT or SIGTERM starts a
    // shutdown.
    impl_->signals->async_wait(impl_->alive.guard([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        // A signal handler has no caller to report to, so a failed shutdown is only logged.
        shutdown().add_callbacks([] {},
                                 [](const Failure& failure) {
                                     logger().error("Shutting down the web server failed: {}", failure.describe());
                                 });
    }));
}

Pending<void> OstrelWeb::start()
{
    Impl& impl = *impl_;
    // A second start only warns and completes without error.
    if (impl.http.listening()) {
        logger().warning("OstrelWeb is already running and cannot be started");
        co_return;
    }
    logger().info("Starting webui server at PID {}", ::getpid());

    HTTPServerOptions options;
    options.interface = impl.settings.interface;
    options.port = impl.settings.port;
    options.server_token = std::string(SERVER_TOKEN);
    options.body_limit = request_body_limit;
    if (impl.settings.https) {
        // The key and certificate are checked before binding. Their paths in web.conf are resolved
        // against the configuration directory.
        check_ssl_keys();
        logger().debug("Enabling SSL with PKey: {}, Cert: {}", impl.settings.pkey, impl.settings.cert);
        options.https = true;
        options.pkey_file = get_config_dir(impl.settings.pkey);
        options.cert_file = get_config_dir(impl.settings.cert);
    }
    try {
        // listen throws when the address cannot be bound.
        impl.http.listen(options);
    } catch (...) {
        // The password is stored only as a digest: shown now or never.
        impl.announce_initial_password("the web interface's address");
        throw;
    }
    logger().info("Serving at {}", url());
    // After a successful bind, the password is shown with the real URL.
    impl.announce_initial_password(url());

    // auth is awaited before the web API is enabled. Enabling is not awaited: a failure there is
    // only logged and does not fail start.
    co_await impl.auth.start();
    impl.web_api->enable().add_callbacks(
        [](const Value&) {},
        [](const Failure& failure) { logger().error("Cannot enable the web API: {}", failure.describe()); });
    // With the daemon flag, start does not finish until loop.run returns, that is until the loop
    // is stopped.
    if (impl.daemon) impl.loop.run();
}

Pending<void> OstrelWeb::stop()
{
    Impl& impl = *impl_;
    logger().info("Shutting down webserver");
    impl.web_api->disable();
    co_await impl.auth.stop();
    co_await impl.plugin_manager->disable_plugins();
    logger().debug("Saving configuration file");
    impl.conf.save();
    co_await impl.http.stop();
}

Pending<void> OstrelWeb::shutdown()
{
    // Set before stopping, so the shutdown trigger fired by loop.stop below finds it and does not
    // run stop a second time.
    impl_->shutting_down = true;
    co_await stop();
    // Only a server that owns the loop stops it, and only when the loop is running and not already
    // stopping.
    if (impl_->daemon && impl_->loop.running() && !impl_->loop.stopping()) impl_->loop.stop();
}

std::vector<std::pair<std::string, std::string>> OstrelWeb::get_themes() const
{
    return impl_->top_level.get_themes();
}

void OstrelWeb::set_theme(const std::string& theme)
{
    impl_->top_level.set_theme(theme);
}

const std::string& OstrelWeb::theme() const
{
    return impl_->top_level.theme();
}

bool OstrelWeb::listening() const
{
    return impl_->http.listening();
}

std::string OstrelWeb::url() const
{
    // Returns empty before listening, because no bound port exists yet.
    if (!impl_->http.listening()) return {};
    const std::string address = impl_->http.bound_address();
    const bool v6 = address.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}{}", impl_->settings.https ? "https" : "http", v6 ? "[" : "", address,
                       v6 ? "]" : "", impl_->http.bound_port(), absolute_base_url(impl_->settings.base));
}

const ListenSettings& OstrelWeb::settings() const
{
    return impl_->settings;
}

Config& OstrelWeb::web_conf() const
{
    return impl_->conf;
}

WebAPI& OstrelWeb::web_api() const
{
    return *impl_->web_api;
}

WebUtils& OstrelWeb::web_utils() const
{
    return *impl_->web_utils;
}

Auth& OstrelWeb::auth() const
{
    return impl_->auth;
}

PluginManager& OstrelWeb::plugin_manager() const
{
    return *impl_->plugin_manager;
}

}  // namespace ostrel::web
