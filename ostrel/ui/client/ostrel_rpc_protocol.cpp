#include "ostrel/ui/client/ostrel_rpc_protocol.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::ui {

namespace {

OSTREL_LOGGER("ostrel.ui.client.ostrel_rpc_protocol");

bool is_message_code(const Value& v)
{
    return v.is_int() && (v.as_int() == RPC_RESPONSE || v.as_int() == RPC_ERROR || v.as_int() == RPC_EVENT);
}

// What the caller gets when the daemon's error cannot be built here: the
// daemon's class name, its message and its traceback, so nothing it said
// is lost.
WrappedException unrecreated_error(const std::string& class_name, const Value& args, const std::string& traceback)
{
    std::string message;
    if (args.is_list() && !args.as_list().empty() && args.as_list().front().is_string())
        message = args.as_list().front().as_string();
    else
        message = args.str();
    return WrappedException(std::move(message), class_name, traceback);
}

std::string error_log_text(const Failure& failure, const std::string& class_name, const std::string& traceback,
                           const OstrelRPCRequest* request)
{
    const std::string rule(80, '-');
    std::string text = "RPCError Message Received!\n" + rule +
                       "\nRPCRequest: " + (request ? request->to_string() : std::string()) + "\n" + rule;
    if (const auto* wrapped = failure.get<WrappedException>())
        text += "\n" + wrapped->type() + "\n" + wrapped->message().str() + ": " + wrapped->traceback();
    else
        text += "\n" + traceback + "\n" + class_name + ": " + failure.message();
    return text + "\n" + rule;
}

}  // namespace

OstrelRPCProtocol::OstrelRPCProtocol(Loop& loop, std::weak_ptr<Peer> peer) : loop_(loop), peer_(std::move(peer)) {}

void OstrelRPCProtocol::send_request(const OstrelRPCRequest& request)
{
    const List message = request.format_message();
    const std::int64_t id = *request.request_id;
    requests_[id] = request;
    try {
        transfer_message(List{Value(message)});
    } catch (...) {
        requests_.erase(id);
        throw;
    }
}

void OstrelRPCProtocol::message_received(Value message)
{
    if (!message.is_list()) {
        logger().debug("Received invalid message: type is not tuple");
        return;
    }
    const List& items = message.as_list();
    if (items.size() < 3) {
        logger().debug("Received invalid message: number of items in response is {}", items.size());
        return;
    }
    // Checked before any pending result is taken, so a malformed answer
    // leaves its request waiting for a proper one instead of losing it.
    if (!is_message_code(items[0])) {
        logger().debug("Received invalid message: unknown message type {}", items[0].repr());
        return;
    }
    if (items[0].as_int() == RPC_EVENT) {
        handle_event(items);
        return;
    }
    if (!items[1].is_int()) {
        logger().debug("Received invalid message: request id {} is not a number", items[1].repr());
        return;
    }
    const auto peer = peer_.lock();
    if (!peer) return;
    const std::int64_t id = items[1].as_int();
    Pending<Value> result = peer->pop_deferred(id);
    // Taken out before the result fires: its callbacks may send requests.
    auto record = requests_.extract(id);
    // The answer is moved out of the message: a status list of thousands
    // of torrents would otherwise be copied whole.
    if (items[0].as_int() == RPC_RESPONSE)
        result.resolve(std::move(message.as_list()[2]));
    else
        handle_error(items, std::move(result), record ? &record.mapped() : nullptr);
}

void OstrelRPCProtocol::handle_event(const List& message) const
{
    if (!message[1].is_string() || !message[2].is_list()) {
        logger().debug("Received invalid message: malformed event {}", Value(message).repr());
        return;
    }
    const auto peer = peer_.lock();
    if (!peer) return;
    const std::string& name = message[1].as_string();
    const auto handlers = peer->event_handlers().find(name);
    if (!handlers) return;
    // One loop turn per handler: a handler that fails or blocks the turn
    // does not cost the others, and none runs inside the read of the frame.
    for (const auto& handler : EventHandlerTable::Handlers(*handlers)) {
        loop_.call_soon([handler, name, args = message[2].as_list()] {
            try {
                (*handler)(args);
            } catch (...) {
                logger().error("Event handler for {} failed: {}", name, Failure::current().describe());
            }
        });
    }
}

void OstrelRPCProtocol::handle_error(const List& message, Pending<Value> result, const OstrelRPCRequest* request) const
{
    const std::string class_name = message[2].is_string() ? message[2].as_string() : message[2].str();
    const std::string traceback = message.size() > 5 ? message[5].str() : std::string();
    const Value args = message.size() > 3 ? message[3] : Value();
    if (message.size() < 6 || !message[2].is_string() || !message[3].is_list() || !message[4].is_map()) {
        logger().error("Failed to handle RPC_ERROR (Old daemon?): {}\nLocal error: {}", class_name,
                       fmt::format("malformed error message {}", Value(message).repr()));
        result.reject(unrecreated_error(class_name, args, traceback));
        return;
    }
    const std::exception_ptr error = recreate_error(class_name, message[3].as_list(), message[4].as_map());
    if (!error) {
        if (is_error_class(class_name))
            logger().warning("Received invalid RPC_ERROR (Old daemon?): {}", class_name);
        else
            logger().error("Failed to handle RPC_ERROR (Old daemon?): {}\nLocal error: {}", class_name,
                           fmt::format("no error class is named {}", class_name));
        result.reject(unrecreated_error(class_name, args, traceback));
        return;
    }
    Failure failure(error);
    failure.set_traceback(traceback);
    // Errors of the client-side family (a refused login, a level too low)
    // are answers the caller expects, not faults of the daemon.
    logger().log(is_client_side_error(class_name) ? log::DEBUG : log::ERROR, "{}",
                 error_log_text(failure, class_name, traceback, request));
    result.reject(std::move(failure));
}

}  // namespace ostrel::ui
