#include "ostrel/ui/gtk3/connection_loss.hpp"

#include <utility>

#include "ostrel/ui/gtk3/common.hpp"

namespace ostrel::gtkui {

namespace {

struct ConnectionState {
    std::optional<ui::ConnectionInfo> connection;
    // The user ended (or is ending) the connection.
    bool ended_by_user = false;
};

// One client per process, so one connection to watch.
ConnectionState& state()
{
    static ConnectionState current;
    return current;
}

}  // namespace

void note_connection(const ui::ConnectionInfo& connection)
{
    state() = ConnectionState{connection, false};
}

Pending<Value> end_connection()
{
    state().ended_by_user = true;
    return ui::client().disconnect();
}

Pending<Value> stop_connected_daemon()
{
    state().ended_by_user = true;
    auto answer = daemon_call("daemon.shutdown");
    answer.add_callbacks([](const Value&) {},
                         [](const Failure& failure) {
                             // Refused (or the connection was lost first):
                             // only a connection still open is the user's to end.
                             if (!failure.is<ui::ConnectionLostError>()) state().ended_by_user = false;
                         });
    return answer;
}

std::optional<ui::ConnectionInfo> take_lost_connection()
{
    ConnectionState ended = std::exchange(state(), ConnectionState{});
    if (ended.ended_by_user) return std::nullopt;
    return ended.connection;
}

}  // namespace ostrel::gtkui
