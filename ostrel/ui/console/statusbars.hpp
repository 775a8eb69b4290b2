// The texts of the console's top and bottom status bars, kept current from
// the daemon while connected (component "StatusBars", updated every two
// seconds). Screens draw them with BaseMode::draw_statusbars.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/async/component.hpp"
#include "ostrel/async/liveness.hpp"
#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::ui {
class CoreConfig;
}

namespace ostrel::console {

// What the bottom bar shows of the session.
struct SessionFigures {
    std::int64_t connections = 0;
    // Payload rates in bytes per second.
    double download_rate = 0;
    double upload_rate = 0;
    std::int64_t dht_nodes = 0;
    std::string external_ip = {};
};

// What the bottom bar shows of the daemon's configuration. A limit below
// zero means none.
struct DaemonLimits {
    Value max_connections_global = -1;
    Value max_download_speed = -1;
    Value max_upload_speed = -1;
    bool dht = false;

    // The keys of the daemon configuration cache; missing keys keep the
    // values above.
    static DaemonLimits from(const ui::CoreConfig& config);
};

// "{!status!}Ostrel <version> Console - " and the connection (user, host,
// port coloured by whether they are the local defaults), or "Not
// Connected".
std::string build_topbar(std::string_view version, const std::optional<ui::ConnectionInfo>& connection);
std::string build_bottombar(const SessionFigures& figures, const DaemonLimits& limits);
// The bottom bar once the connection to `where` (host:port) is gone: the
// figures of the screens are the last ones received, not live.
std::string build_lost_bottombar(std::string_view where);

class StatusBars : public Component {
public:
    static constexpr std::string_view COMPONENT_NAME = "StatusBars";

    // Reads the daemon's limits from `config`, which must outlive the bars
    // (as a component it is started first).
    explicit StatusBars(ui::CoreConfig& config, ui::Client& client = ui::client());
    ~StatusBars() override;

    // The registry calls it at once when the component starts, then every
    // two seconds. Asks the daemon for the session figures (the DHT node
    // count only when the daemon runs DHT) and rebuilds the bars on the
    // answer; also asks the external address, shown at the next rebuild.
    Pending<void> update() override;
    // Rebuilds both bars from what is known now.
    void update_statusbars();
    // The connection is gone: the bars say so, naming the daemon, until
    // the next connection. Answers that daemon's host:port, when the bars
    // had seen the connection.
    std::optional<std::string> connection_lost();

    const std::string& topbar() const { return topbar_; }
    const std::string& bottombar() const { return bottombar_; }
    const SessionFigures& figures() const { return figures_; }
    // The formatted payload rates ("" until the first answer).
    const std::string& download() const { return download_; }
    const std::string& upload() const { return upload_; }

private:
    void on_session_status(const Map& status);

    ui::Client& client_;
    ui::CoreConfig& config_;
    SessionFigures figures_;
    std::string download_;
    std::string upload_;
    std::string topbar_;
    std::string bottombar_;
    // The connection of the last update, and the daemon whose connection
    // was lost (until the next connection).
    std::optional<ui::ConnectionInfo> last_connection_;
    std::optional<std::string> lost_;
    // Lambdas waiting on the daemon are guarded by it.
    Liveness<StatusBars> alive_{this};
};

}  // namespace ostrel::console
