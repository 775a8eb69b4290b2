// The web server (component "OstrelWeb"): owns web.conf, builds the
// resource tree and the JSON components, listens with HTTP or HTTPS and
// shuts everything down. In its own program it owns the event loop; hosted
// in another process (daemon flag false) it shares that process's loop and
// neither runs nor stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/async/component.hpp"
#include "ostrel/cli/arg_parser.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::web {

class Auth;
class PluginManager;
class WebAPI;
class WebUtils;

// What the command line asks of the listening settings.
struct WebServerOptions {
    // Given on the command line, even as an empty text.
    std::optional<std::string> interface {
    };
    // 0: not given.
    std::int64_t port = 0;
    // Empty: not given.
    std::string base{};
    bool ssl = false;
    bool no_ssl = false;
};

WebServerOptions web_server_options(const ParsedArgs& options);

struct ListenSettings {
    std::string interface;
    std::uint16_t port = 0;
    bool https = false;
    // Relative to the configuration directory.
    std::string pkey;
    std::string cert;
    std::string base;
    friend bool operator==(const ListenSettings&, const ListenSettings&) = default;
};

// web.conf's settings with the command line's over them: a given
// interface, a non-zero port, a non-empty base; --ssl wins over --no-ssl.
// Throws std::invalid_argument for a port outside 0..65535.
ListenSettings listen_settings(const Map& web_conf, const WebServerOptions& options);

// The largest request body the server reads for a request path: JSON calls
// and uploads have their own limits, anything else is small.
std::size_t request_body_limit(std::string_view path);

class OstrelWeb : public Component {
public:
    // `daemon`: the server owns the process and runs the current loop in
    // start; false when hosted in another process's loop.
    explicit OstrelWeb(WebServerOptions options = {}, bool daemon = true);
    ~OstrelWeb() override;

    // SIGINT and SIGTERM shut the server down; when the loop shuts down for
    // any reason the server stops first.
    void install_signal_handlers();

    // Listens and enables the web API; with the daemon flag, then runs the
    // loop until it is stopped. Throws when the address cannot be bound.
    Pending<void> start() override;
    // Disables the web API and the plugins, saves web.conf and stops
    // listening; fires once the listener is closed.
    Pending<void> stop() override;
    // stop, then, with the daemon flag, the loop.
    Pending<void> shutdown() override;

    // (theme, translated capitalised name) of each theme the data folder
    // has a style sheet for.
    std::vector<std::pair<std::string, std::string>> get_themes() const;
    // An unknown theme becomes "gray".
    void set_theme(const std::string& theme);
    const std::string& theme() const;

    bool listening() const;
    // "http://127.0.0.1:8112/" once listening, else empty.
    std::string url() const;
    const ListenSettings& settings() const;
    Config& web_conf() const;
    WebAPI& web_api() const;
    WebUtils& web_utils() const;
    Auth& auth() const;
    PluginManager& plugin_manager() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::web
