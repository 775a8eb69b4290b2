#include "ostrel/core/rpc_server_protocol.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "ostrel/core/rpc_server.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::core {

namespace asio = boost::asio;

namespace {

const log::Logger& logger()
{
    static const log::Logger& l = log::get_logger("ostrel.core.rpcserver");
    return l;
}

}  // namespace

RPCServerProtocol::RPCServerProtocol(Loop& loop, Stream stream, std::int64_t session_id, std::string peer_host,
                                     int peer_port, std::weak_ptr<RPCConnectionOwner> owner)
    : loop_(loop),
      stream_(std::move(stream)),
      session_id_(session_id),
      peer_host_(std::move(peer_host)),
      peer_port_(peer_port),
      owner_(std::move(owner))
{
}

void RPCServerProtocol::start(Duration login_timeout)
{
    FrameLimits limits;
    limits.max_body = PRE_LOGIN_MAX_FRAME;
    limits.max_message = PRE_LOGIN_MAX_MESSAGE;
    set_limits(limits);

    std::weak_ptr<RPCServerProtocol> weak = weak_from_this();
    login_timer_ = loop_.call_later(login_timeout, [weak, login_timeout] {
        auto self = weak.lock();
        if (!self || self->logged_in_) return;
        logger().info("Closing the connection from {}:{}: no successful login within {} seconds", self->peer_host_,
                      self->peer_port_, login_timeout.count());
        self->close("no successful login in time");
    });

    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                                if (ec) {
                                    self->lost(self->close_reason_.empty() ? ec.message() : self->close_reason_);
                                    return;
                                }
                                self->handshake_done_ = true;
                                if (!self->write_queue_.empty() && !self->writing_) self->write_next();
                                self->read();
                            });
}

void RPCServerProtocol::read()
{
    stream_.async_read_some(
        asio::buffer(read_buffer_), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            if (ec) {
                self->lost(self->close_reason_.empty() ? ec.message() : self->close_reason_);
                return;
            }
            // What arrives after a close was asked for is not
            // answered anyway.
            if (!self->closing_ && !self->data_received(std::string_view(self->read_buffer_.data(), n)))
                self->close("the peer broke a frame limit");
            self->read();
        });
}

void RPCServerProtocol::message_received(Value message)
{
    if (!message.is_list()) {
        logger().debug("Received invalid message: type is not tuple");
        return;
    }
    const List& requests = message.as_list();
    if (requests.empty()) {
        logger().debug("Received invalid message: there are no items");
        return;
    }
    std::weak_ptr<RPCServerProtocol> weak = weak_from_this();
    for (const auto& request : requests) {
        if (!request.is_list() || request.as_list().size() != 4) {
            logger().debug("Received invalid rpc request: number of items in request is {}",
                           request.is_list() ? std::to_string(request.as_list().size()) : request.repr());
            continue;
        }
        // Each request runs on its own later turn, so a slow method never
        // holds up the answers to the other requests of the message.
        loop_.call_later(Duration(0), [weak, owner = owner_, request = request.as_list()] {
            auto self = weak.lock();
            auto server = owner.lock();
            if (self && server) server->dispatch(self, request);
        });
    }
}

void RPCServerProtocol::logged_in()
{
    logged_in_ = true;
    login_timer_.cancel();
    set_limits(FrameLimits{});
}

void RPCServerProtocol::send(const Value& message)
{
    if (!is_open()) return;
    try {
        transfer_message(message);
    } catch (...) {
        logger().error("Error occurred when sending message: {}.", Failure::current().describe());
        throw;
    }
}

void RPCServerProtocol::write_frame(std::string frame)
{
    write_queue_.push_back(std::move(frame));
    if (handshake_done_ && !writing_) write_next();
}

void RPCServerProtocol::write_next()
{
    writing_ = true;
    asio::async_write(stream_, asio::buffer(write_queue_.front()),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          self->writing_ = false;
                          if (self->lost_) return;
                          if (ec) {
                              self->shutdown_socket();
                              return;
                          }
                          self->write_queue_.pop_front();
                          if (!self->write_queue_.empty())
                              self->write_next();
                          else if (self->closing_)
                              self->shutdown_socket();
                      });
}

void RPCServerProtocol::close(std::string reason)
{
    if (closing_ || lost_) return;
    closing_ = true;
    close_reason_ = std::move(reason);
    login_timer_.cancel();
    if (!writing_) shutdown_socket();
}

void RPCServerProtocol::abandon()
{
    owner_.reset();
    closing_ = true;
    login_timer_.cancel();
    shutdown_socket();
}

void RPCServerProtocol::shutdown_socket()
{
    // The pending read (or handshake) fails once the socket is closed, and
    // its handler reports the loss.
    boost::system::error_code ignored;
    auto& socket = stream_.lowest_layer();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void RPCServerProtocol::lost(const std::string& reason)
{
    if (lost_) return;
    lost_ = true;
    closing_ = true;
    login_timer_.cancel();
    shutdown_socket();
    if (auto owner = owner_.lock()) owner->connection_lost(*this, reason);
}

}  // namespace ostrel::core
