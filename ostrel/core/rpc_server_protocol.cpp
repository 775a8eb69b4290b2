/*
 * Serves one accepted TLS connection for the RPC server. start arms the login timer and the
 * handshake, and read then feeds raw bytes to the framing base, whose decoded messages reach
 * message_received; each well-formed request goes to the owner on a later loop turn, with a
 * RequestSlot that counts it as pending. Answers pass through send or send_list to the base's
 * encoder, which hands frames to write_frame; write_next writes them one at a time. update_flow
 * pauses reading when too much is queued or pending, and resumes on a posted turn once drained.
 * close, abort and shut end the connection, and finish_if_idle reports the loss to the owner after
 * the handshake, read and write callbacks have all returned.
 */
#include "ostrel/core/rpc_server_protocol.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::core {

namespace asio = boost::asio;

namespace {

OSTREL_LOGGER("ostrel.core.rpc_server_protocol");

}  // namespace

// close_on_bad_frame holds in both cases. Before login the body, message and decoded sizes come
// from the PRE_LOGIN constants; after login only max_decoded is set here, and the other fields
// keep the FrameLimits defaults.
FrameLimits rpc_frame_limits(bool logged_in)
{
    FrameLimits limits;
    limits.close_on_bad_frame = true;
    limits.max_decoded = MAX_DECODED;
    if (!logged_in) {
        limits.max_body = PRE_LOGIN_MAX_FRAME;
        limits.max_message = PRE_LOGIN_MAX_MESSAGE;
        limits.max_decoded = PRE_LOGIN_MAX_DECODED;
    }
    return limits;
}

// released_ turns a second call, such as the destructor after an explicit release, into a no-op,
// so each slot lowers its connection's pending count at most once. A connection that is already
// gone is not told.
void RequestSlot::release()
{
    if (released_) return;
    released_ = true;
    if (auto connection = connection_.lock()) connection->request_finished();
}

RPCServerProtocol::RPCServerProtocol(Loop& loop, Stream stream, std::int64_t session_id, std::string peer_host,
                                     int peer_port, std::weak_ptr<RPCConnectionOwner> owner, const RPCLimits& limits)
    : loop_(loop),
      stream_(std::move(stream)),
      session_id_(session_id),
      peer_host_(std::move(peer_host)),
      peer_port_(peer_port),
      owner_(std::move(owner)),
      limits_(limits)
{
}

void RPCServerProtocol::start()
{
    // The smaller limits bound everything read before login; logged_in switches to the full ones.
    set_limits(rpc_frame_limits(false));

    // The timer holds only a weak pointer, so a pending timer never keeps a dead connection alive.
    // The callback re-checks logged_in_ in case it runs after a login.
    std::weak_ptr<RPCServerProtocol> weak = weak_from_this();
    const Duration timeout = limits_.login_timeout;
    login_timer_ = loop_.call_later(timeout, [weak, timeout] {
        auto self = weak.lock();
        if (!self || self->logged_in_) return;
        logger().info("Closing the connection from {}:{}: no successful login within {} seconds", self->peer_host_,
                      self->peer_port_, timeout.count());
        self->close("no successful login in time");
    });

    // While the handshake callback is outstanding, finish_if_idle must not report the loss,
    // because shut may close the socket under it.
    handshaking_ = true;
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                                self->handshaking_ = false;
                                // shut_ means close or abort ran during the handshake: no read
                                // starts. An existing close reason wins over the error message.
                                if (ec || self->shut_) {
                                    if (self->close_reason_.empty()) self->close_reason_ = ec.message();
                                    self->shut();
                                    return;
                                }
                                self->handshake_done_ = true;
                                // write_frame only queues until handshake_done_ is set, so frames
                                // sent during the handshake go out from here.
                                if (!self->write_queue_.empty() && !self->writing_) self->write_next();
                                self->read();
                            });
}

// reading_ keeps at most one read outstanding. A paused connection starts no read until resume
// calls this again.
void RPCServerProtocol::read()
{
    // A closing connection still reads, only to notice the peer's close.
    if (reading_ || shut_ || !handshake_done_ || (paused_ && !closing_)) return;
    reading_ = true;
    stream_.async_read_some(
        asio::buffer(read_buffer_), [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
            self->reading_ = false;
            if (ec) {
                if (self->close_reason_.empty()) self->close_reason_ = ec.message();
                self->shut();
                return;
            }
            // The socket was shut while this read was pending: its data is dropped, and
            // finish_if_idle reports the loss if this was the last operation.
            if (self->shut_) {
                self->finish_if_idle();
                return;
            }
            // What arrives after a close was asked for is not answered
            // anyway.
            if (!self->closing_ && !self->data_received(std::string_view(self->read_buffer_.data(), n)))
                self->close("the peer broke the framing or a frame limit");
            // This is the only place the read loop continues; read itself returns at once when
            // paused or shut.
            self->read();
        });
}

// A message must be a non-empty list, holding no more requests than the cap. Requests that are not
// four-item lists are skipped one by one, under the logging budget, while the rest still run.
void RPCServerProtocol::message_received(Value message)
{
    if (!is_open()) return;
    if (!message.is_list()) {
        if (may_log_malformed()) logger().debug("Received invalid message: type is not tuple");
        return;
    }
    List& requests = message.as_list();
    if (requests.empty()) {
        if (may_log_malformed()) logger().debug("Received invalid message: there are no items");
        return;
    }
    // With a cap of 4, a message holding 5 requests closes the connection and none of the 5 is
    // answered.
    const std::size_t cap =
        logged_in_ ? limits_.max_requests_per_message : limits_.max_requests_per_message_before_login;
    if (requests.size() > cap) {
        // Answering part of the message would leave the rest hanging; the
        // client library never batches, so this peer is not one of ours.
        logger().warning("Closing the connection from {}:{}: one message holds {} requests (the limit is {})",
                         peer_host_, peer_port_, requests.size(), cap);
        close("too many requests in one message");
        return;
    }
    std::weak_ptr<RPCServerProtocol> weak = weak_from_this();
    for (auto& request : requests) {
        if (!request.is_list() || request.as_list().size() != 4) {
            if (may_log_malformed())
                logger().debug("Received invalid rpc request: number of items in request is {}",
                               request.is_list() ? std::to_string(request.as_list().size()) : request.repr());
            continue;
        }
        // The count rises before dispatch, so the update_flow below can pause reading because of
        // this very message. The slot lowers it again on release, or when it is destroyed
        // unanswered.
        ++pending_requests_;
        auto slot = std::make_shared<RequestSlot>(weak);
        // Each request runs on its own later turn, so a slow method never
        // holds up the answers to the other requests of the message.
        loop_.call_later(Duration(0), [weak, owner = owner_, request = std::move(request.as_list()),
                                       slot = std::move(slot)]() mutable {
            auto self = weak.lock();
            auto server = owner.lock();
            if (self && server) server->dispatch(self, request, std::move(slot));
        });
    }
    // One flow check after every request of the message is counted, rather than one per request.
    update_flow();
}

// The login pace is cleared, since failures are counted only until a login succeeds. update_flow
// runs because pending_cap now uses the logged-in limit, which may let a paused connection resume.
void RPCServerProtocol::logged_in()
{
    logged_in_ = true;
    login_timer_.cancel();
    login_pace_ = {};
    set_limits(rpc_frame_limits(true));
    update_flow();
}

RPCConnectionLoad RPCServerProtocol::load() const
{
    return RPCConnectionLoad{queued_bytes_, write_queue_.size(), pending_requests_, buffered_bytes(), paused_};
}

// Nothing is sent once closing. An encoding error is logged here and rethrown to the caller, so
// the connection stays open.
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

void RPCServerProtocol::send_list(std::span<const Value* const> items)
{
    if (!is_open()) return;
    try {
        transfer_list(items);
    } catch (...) {
        logger().error("Error occurred when sending message: {}.", Failure::current().describe());
        throw;
    }
}

// Works like the other overload, passing buffer and room through to transfer_list.
void RPCServerProtocol::send_list(std::span<const Value* const> items, const std::shared_ptr<std::string>& buffer,
                                  std::size_t room)
{
    if (!is_open()) return;
    try {
        transfer_list(items, buffer, room);
    } catch (...) {
        logger().error("Error occurred when sending message: {}.", Failure::current().describe());
        throw;
    }
}

// Nothing is queued once the socket is shut. A frame that would pass the ceiling aborts the
// connection instead of closing it, because a peer that does not read could never drain a graceful
// close.
void RPCServerProtocol::write_frame(std::string frame)
{
    if (shut_) return;
    const std::size_t ceiling = logged_in_ ? limits_.max_queued_bytes : limits_.max_queued_bytes_before_login;
    // Example: with a ceiling of 1000 and 900 bytes queued, a 200-byte frame makes 1100, which is
    // over the limit, so the connection aborts.
    if (queued_bytes_ + frame.size() > ceiling) {
        logger().warning(
            "Closing the connection from {}:{}: it leaves {} bytes unread, and {} more would pass the limit of {}",
            peer_host_, peer_port_, queued_bytes_, frame.size(), ceiling);
        abort("its peer stopped reading");
        return;
    }
    // Bytes are counted while the frame is queued; write_next subtracts them only after the write
    // completes.
    queued_bytes_ += frame.size();
    write_queue_.push_back(std::move(frame));
    // Before the handshake the frame only waits; the handshake callback starts the writes.
    if (handshake_done_ && !writing_) write_next();
    update_flow();
}

// Precondition: the queue is not empty and no write is in flight. The front frame stays in the
// queue during the write, so the buffer handed to Asio stays valid.
void RPCServerProtocol::write_next()
{
    writing_ = true;
    asio::async_write(stream_, asio::buffer(write_queue_.front()),
                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                          self->writing_ = false;
                          if (ec) {
                              if (self->close_reason_.empty()) self->close_reason_ = ec.message();
                              self->shut();
                              return;
                          }
                          self->queued_bytes_ -= self->write_queue_.front().size();
                          self->write_queue_.pop_front();
                          // Order matters here. If shut, the callback only reports the loss once
                          // idle. Otherwise, if frames remain, the next write starts. If a
                          // graceful close is waiting and the queue is now empty, the close is
                          // done and shut runs; otherwise the write only frees room for the flow
                          // check.
                          if (self->shut_) {
                              self->finish_if_idle();
                          } else if (!self->write_queue_.empty()) {
                              self->write_next();
                              self->update_flow();
                          } else if (self->closing_) {
                              self->shut();
                          } else {
                              self->update_flow();
                          }
                      });
}

// A graceful close, and a no-op when one is already under way or the loss was reported.
// hold_frames stops decoded frames from being delivered, so requests read after this point are
// never dispatched.
void RPCServerProtocol::close(std::string reason)
{
    if (closing_ || lost_) return;
    closing_ = true;
    close_reason_ = std::move(reason);
    login_timer_.cancel();
    // Frames read after the one that made us close are not answered.
    hold_frames();
    // With no write in flight there is nothing to wait for. Otherwise write_next calls shut once
    // the queue empties.
    if (!writing_) {
        shut();
        return;
    }
    // A peer that does not read could hold a closing connection forever.
    closing_timer_ = loop_.call_later(limits_.closing_grace, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->abort("its last answers were not taken in time");
    });
}

// Unlike abandon, this keeps owner_, so the owner still gets connection_lost.
void RPCServerProtocol::drop(std::string reason)
{
    abort(std::move(reason));
}

// owner_ is reset before abort, so lost() finds no owner to report to.
void RPCServerProtocol::abandon()
{
    owner_.reset();
    abort("the server is going away");
}

// Unlike close, this also runs on a connection that is already closing; the grace timer relies on
// that. It stops only once shut. The first close reason is kept.
void RPCServerProtocol::abort(std::string reason)
{
    if (shut_) return;
    closing_ = true;
    if (close_reason_.empty()) close_reason_ = std::move(reason);
    hold_frames();
    // The frame being written must outlive its write.
    while (write_queue_.size() > (writing_ ? 1u : 0u)) {
        queued_bytes_ -= write_queue_.back().size();
        write_queue_.pop_back();
    }
    shut();
}

// The socket is closed only once, but finish_if_idle runs on every call, so a later shut still
// lets an idle connection report its loss.
void RPCServerProtocol::shut()
{
    if (!shut_) {
        shut_ = true;
        login_timer_.cancel();
        closing_timer_.cancel();
        // Pending operations fail once the socket is closed; the last of
        // them to finish reports the loss.
        boost::system::error_code ignored;
        auto& socket = stream_.lowest_layer();
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    finish_if_idle();
}

// The loss is reported only when the socket is shut and no handshake, read or write callback is
// outstanding. lost_posted_ keeps it to a single post.
void RPCServerProtocol::finish_if_idle()
{
    if (!shut_ || handshaking_ || reading_ || writing_ || lost_posted_) return;
    lost_posted_ = true;
    // Reported on a turn of its own: the owner drops its reference to this
    // connection, and the call that shut it may still be running on it.
    loop_.call_soon([self = shared_from_this()] { self->lost(); });
}

// Setting closing_ makes is_open false. The lines held back by the malformed-message budget are
// summed up in one debug line.
void RPCServerProtocol::lost()
{
    if (lost_) return;
    lost_ = true;
    closing_ = true;
    if (unlogged_malformed_ > 0)
        logger().debug("Left out {} more lines about malformed messages from {}:{}", unlogged_malformed_, peer_host_,
                       peer_port_);
    // With no close reason recorded, the owner is given "closed".
    if (auto owner = owner_.lock()) owner->connection_lost(*this, close_reason_.empty() ? "closed" : close_reason_);
}

// The guard keeps a stray release from wrapping the unsigned count below zero.
void RPCServerProtocol::request_finished()
{
    if (pending_requests_ > 0) --pending_requests_;
    update_flow();
}

std::size_t RPCServerProtocol::pending_cap() const
{
    return logged_in_ ? limits_.max_pending_requests : limits_.max_pending_requests_before_login;
}

// Resuming needs a separate queued-bytes threshold and at most half the pending cap, so reading
// does not flap. Example: with a cap of 100, reading pauses at 100 pending requests and resumes
// only at 50 or fewer.
bool RPCServerProtocol::drained() const
{
    return queued_bytes_ <= limits_.queued_bytes_resume_reading && pending_requests_ <= pending_cap() / 2;
}

// A closing connection never pauses or resumes; close has already held the frames.
void RPCServerProtocol::update_flow()
{
    if (closing_ || shut_) return;
    if (!paused_) {
        if (queued_bytes_ > limits_.queued_bytes_pause_reading || pending_requests_ >= pending_cap()) {
            paused_ = true;
            hold_frames();
        }
        return;
    }
    // resume_posted_ keeps at most one resume waiting.
    if (resume_posted_ || !drained()) return;
    // Resuming delivers the frames held back, which must not happen inside
    // whatever answered or wrote just now.
    resume_posted_ = true;
    loop_.call_soon([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->resume();
    });
}

// Everything is checked again, because the state may have changed between the post and this turn.
void RPCServerProtocol::resume()
{
    resume_posted_ = false;
    if (!paused_ || closing_ || shut_ || !drained()) return;
    paused_ = false;
    // Releasing delivers the held frames, which may reach message_received and pause reading
    // again. false means the held bytes break the framing.
    if (!release_frames()) {
        close("the peer broke the framing or a frame limit");
        return;
    }
    read();
}

// Example: with a budget of 3, the first three calls return true; later ones return false and are
// counted for the summary in lost.
bool RPCServerProtocol::may_log_malformed()
{
    if (logged_malformed_ < limits_.logged_malformed_messages) {
        ++logged_malformed_;
        return true;
    }
    ++unlogged_malformed_;
    return false;
}

}  // namespace ostrel::core
