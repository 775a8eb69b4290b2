/*
 * Keeps the console's top and bottom status lines up to date. update runs periodically as a
 * component that depends on "CoreConfig". It sends two requests: session figures (adding DHT nodes
 * only when the daemon config enables DHT) and the external address. Their answers arrive later in
 * figures_, and on_session_status rebuilds both bars from them. connection_lost turns the last
 * known host:port into lost_. While lost_ is set, the bottom bar shows a disconnection notice
 * instead of the figures, until a connection is seen again.
 */
#include "ostrel/ui/console/statusbars.hpp"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/platform/version.hpp"
#include "ostrel/text/display_format.hpp"
#include "ostrel/ui/console/widgets/colors.hpp"
#include "ostrel/ui/services/core_config.hpp"

namespace ostrel::console {
namespace {

OSTREL_LOGGER("ostrel.ui.console.statusbars");

constexpr std::string_view LOCAL_USER = "localclient";
constexpr std::string_view LOCAL_HOST = "127.0.0.1";

// `format` with its one "%s" replaced.
std::string fill(std::string format, std::string_view value)
{
    // Only the first "%s" is replaced; a format without one comes back unchanged.
    if (const auto at = format.find("%s"); at != std::string::npos) format.replace(at, 2, value);
    return format;
}

bool is_limit(const Value& limit)
{
    // Any number greater than -1 counts as a set limit and is shown. A value of -1 or lower, or
    // one that is not a number, is left out of the bar.
    return limit.is_number() && limit.as_float() > -1;
}

// " D: <rate>" in the active colour when data flows, then the limit.
std::string transfer_part(std::string_view label, double rate, std::string_view active_color, const Value& limit)
{
    // The rate is drawn in the active colour only while it is above zero; a zero rate stays in
    // plain white on blue.
    std::string part =
        fmt::format(" {}: {}{}{{!status!}}", label, rate > 0 ? active_color : "{!white,blue!}", fsize(rate));
    if (is_limit(limit)) part += fmt::format(" ({} {})", limit.str(), _("KiB/s"));
    return part;
}

}  // namespace

DaemonLimits DaemonLimits::from(const ui::CoreConfig& config)
{
    DaemonLimits limits;
    limits.max_connections_global = config.get("max_connections_global", limits.max_connections_global);
    limits.max_download_speed = config.get("max_download_speed", limits.max_download_speed);
    limits.max_upload_speed = config.get("max_upload_speed", limits.max_upload_speed);
    const Value dht = config.get("dht", false);
    // DHT counts as on only when the stored value is a bool and true; any other type means off.
    limits.dht = dht.is_bool() && dht.as_bool();
    return limits;
}

std::string build_topbar(std::string_view version, const std::optional<ui::ConnectionInfo>& connection)
{
    std::string bar = fmt::format("{{!status!}}Ostrel {} Console - ", version);
    if (!connection) return bar + "Not Connected";
    // Each part is drawn in plain colours when it is the local user, the loopback host or the
    // default daemon port, and highlighted otherwise. User and host are escaped because they are
    // placed inside colour-tag markup.
    bar += connection->username == LOCAL_USER ? "{!white,blue!}" : "{!green,blue,bold!}";
    bar += escape_markup(connection->username);
    bar += "{!white,blue,bold!}@";
    bar += connection->host == LOCAL_HOST ? "{!white,blue!}" : "{!red,blue,bold!}";
    bar += escape_markup(connection->host);
    bar += ":";
    bar += connection->port == ui::DEFAULT_DAEMON_PORT ? "{!white,blue!}" : "{!status!}";
    bar += std::to_string(connection->port);
    return bar + "{!status!}";
}

std::string build_bottombar(const SessionFigures& figures, const DaemonLimits& limits)
{
    std::string bar = fmt::format("{{!status!}}C: {{!white,blue!}}{}{{!status!}}", figures.connections);
    if (is_limit(limits.max_connections_global)) bar += fmt::format(" ({})", limits.max_connections_global.str());
    bar += transfer_part("D", figures.download_rate, "{!magenta,blue,bold!}", limits.max_download_speed);
    bar += transfer_part("U", figures.upload_rate, "{!green,blue,bold!}", limits.max_upload_speed);
    // The DHT node count appears only when the daemon config enables DHT, which matches update
    // requesting that key only in the same case.
    if (limits.dht) bar += fmt::format(" {}: {{!white,blue!}}{}{{!status!}}", _("DHT"), figures.dht_nodes);
    const std::string ip = figures.external_ip.empty() ? _("n/a") : escape_markup(figures.external_ip);
    // An empty external address is shown as the translated "n/a". The translated format is filled
    // after translation so that the "%s" placeholder survives.
    return bar + " " + fill(_("IP {!white,blue!}%s{!status!}"), ip);
}

std::string build_lost_bottombar(std::string_view where)
{
    return fmt::format(
        "{{!status!}}{{!red,blue,bold!}}Disconnected from {}{{!status!}} - the figures shown are not live",
        escape_markup(where));
}

StatusBars::StatusBars(ui::CoreConfig& config, ui::Client& client)
    : Component(std::string(COMPONENT_NAME), Duration(2), {"CoreConfig"}),
      client_(client),
      config_(config),
      topbar_(fmt::format("{{!status!}}Ostrel {} Console - ", get_version())),
      bottombar_("{!status!}C: 0")
{
}

StatusBars::~StatusBars() = default;

Pending<void> StatusBars::update()
{
    if (auto connection = client_.connection_info()) {
        last_connection_ = std::move(connection);
        // Connected again: the bars stop saying it was lost at once.
        if (lost_) update_statusbars();
    }
    // Missing keys in the answer read as 0 in on_session_status, so this list and that method must
    // use the same key names.
    List keys{"peer.num_peers_connected", "payload_upload_rate", "payload_download_rate"};
    if (DaemonLimits::from(config_).dht) keys.emplace_back("dht.dht_nodes");
    // The bars are a display: a failed request leaves them as they were and
    // must not end the periodic updates.
    try {
        client_["core"]["get_session_status"](Value(std::move(keys)))
            .add_callbacks(
                alive_.guard([this](const Value& status) {
                    if (status.is_map()) on_session_status(status.as_map());
                }),
                [](const Failure& failure) { logger().debug("Session status failed: {}", failure.describe()); });
        client_["core"]["get_external_ip"]().add_callbacks(
            alive_.guard([this](const Value& ip) { figures_.external_ip = ip.is_string() ? ip.as_string() : ""; }),
            [](const Failure& failure) { logger().debug("External address failed: {}", failure.describe()); });
    } catch (const std::exception& e) {
        logger().debug("Status bars not updated: {}", e.what());
    }
    // Returns at once without waiting for the answers; the bars change whenever the callbacks run.
    return make_ready();
}

void StatusBars::on_session_status(const Map& status)
{
    // A rate or connection count missing from the answer reads as 0. The DHT node count instead
    // keeps its previous value when the key is absent.
    const auto number = [&status](const char* key) { return status.contains(key) ? status.at(key) : Value(0); };
    figures_.upload_rate = number("payload_upload_rate").as_float();
    figures_.download_rate = number("payload_download_rate").as_float();
    figures_.connections = number("peer.num_peers_connected").as_int();
    if (status.contains("dht.dht_nodes")) figures_.dht_nodes = status.at("dht.dht_nodes").as_int();
    upload_ = fsize(figures_.upload_rate);
    download_ = fsize(figures_.download_rate);
    update_statusbars();
}

void StatusBars::update_statusbars()
{
    const auto connection = client_.connection_info();
    if (connection) {
        last_connection_ = connection;
        lost_.reset();
    }
    topbar_ = build_topbar(get_version(), connection);
    // Any recorded loss replaces the figures with the disconnection notice. The top bar falls back
    // to "Not Connected" when there is no connection info.
    bottombar_ = lost_ ? build_lost_bottombar(*lost_) : build_bottombar(figures_, DaemonLimits::from(config_));
}

std::optional<std::string> StatusBars::connection_lost()
{
    // While the client is still connected, nothing is marked as lost.
    if (client_.connected()) return std::nullopt;
    if (last_connection_) lost_ = last_connection_->host + ":" + std::to_string(last_connection_->port);
    last_connection_.reset();
    update_statusbars();
    return lost_;
}

}  // namespace ostrel::console
