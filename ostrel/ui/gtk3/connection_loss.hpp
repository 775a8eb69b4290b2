// Telling a lost daemon connection from one the user ended. The interface
// ends a connection itself when the user disconnects, connects elsewhere,
// quits, or asks the daemon to stop; every other end (the daemon stopped
// from outside, a network failure) is a loss the user is told of, once.
#pragma once

#include <optional>

#include "ostrel/async/pending.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/value.hpp"

namespace ostrel::gtkui {

// Records the connection just made: the one a loss would be reported for.
void note_connection(const ui::ConnectionInfo& connection);

// Ends the client's connection at the user's request: its end is no loss.
Pending<Value> end_connection();

// Asks the connected daemon to stop (`daemon.shutdown`): the end of the
// connection that follows is no loss. A refused request leaves the
// connection as it was, and its later end a loss again.
Pending<Value> stop_connected_daemon();

// Called once the connection ended: the connection that was lost when the
// user did not end it, nullopt otherwise. Forgets the connection.
std::optional<ui::ConnectionInfo> take_lost_connection();

}  // namespace ostrel::gtkui
