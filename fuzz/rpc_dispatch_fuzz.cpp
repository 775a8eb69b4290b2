// Feeds arbitrary bytes to the daemon as the body of one RPC frame: framed
// (a stored zlib stream, so that the bytes reach the message decoder as
// they are) and read under the limits of a session before or after its
// login. Every well-formed request ([id, method, args, kwargs]) then goes
// the way the server sends it to an exported method: looked up by name,
// checked against the session's auth level and its arguments bound to the
// method's parameters. The methods are the daemon's own "core" and "daemon"
// tables, read from a standalone daemon made once, plus a few signatures
// of the kind plugins export; each one records what it received instead of
// doing its work.
//
// Binding must give exactly what a call would: positional arguments first,
// then keywords by name, then defaults, the leftovers in "*args" and
// "**kwargs". It must fail with ArgumentBindingError exactly when the
// request has too many positional arguments, an unknown or doubled keyword
// or lacks a required one, and with TypeError when the argument items are
// not a list and a map. Anything else escaping is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/quiet_logging.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/core/core.hpp"
#include "ostrel/core/daemon.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"
#include "ostrel/wire/rpc_export.hpp"
#include "ostrel/wire/vexpack.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::core;
namespace fs = std::filesystem;

// ----- the frame around the input -------------------------------------------

std::uint32_t adler32(std::string_view bytes)
{
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const char c : bytes) {
        a = (a + static_cast<unsigned char>(c)) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

void put_be32(std::string& out, std::uint32_t n)
{
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xff);
}

// A zlib stream of stored (uncompressed) blocks: what the decoder inflates
// is the input itself.
std::string stored_zlib(std::string_view body)
{
    std::string out("\x78\x01", 2);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(body.size() - at, 65535);
        const bool last = at + n == body.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>(~n >> 8 & 0xff);
        out.append(body.substr(at, n));
        at += n;
    } while (at < body.size());
    put_be32(out, adler32(body));
    return out;
}

std::string frame_of(std::string_view body)
{
    const std::string stream = stored_zlib(body);
    std::string frame(1, static_cast<char>(OstrelTransferProtocol::PROTOCOL_VERSION));
    put_be32(frame, static_cast<std::uint32_t>(stream.size()));
    return frame + stream;
}

class Receiver : public OstrelTransferProtocol {
public:
    std::vector<Value> messages;

protected:
    void message_received(Value message) override { messages.push_back(std::move(message)); }
    void write_frame(std::string) override {}
};

// ----- the methods ------------------------------------------------------------

// Exact equality, NaN included.
bool same(const Value& a, const Value& b)
{
    return vexpack::dumps(a, 64) == vexpack::dumps(b, 64);
}

Pending<Value> record(const CallContext&, const BoundArgs& args)
{
    return make_ready(Value(args));
}

// Signatures of the kinds a plugin may export beyond those of the daemon.
MethodTable plugin_like_methods()
{
    return {
        {"defaults_then_rest", AUTH_LEVEL_NORMAL, {{"a"}, {"b", Value(1)}, {VAR_POSITIONAL}}, record},
        {"required_then_keywords", AUTH_LEVEL_DEFAULT, {{"a"}, {VAR_KEYWORD}}, record},
        {"only_rest", AUTH_LEVEL_READONLY, {{VAR_POSITIONAL}}, record},
        {"optional_then_both", AUTH_LEVEL_ADMIN, {{"a", Value()}, {VAR_POSITIONAL}, {VAR_KEYWORD}}, record},
    };
}

MethodTable recording(MethodTable table)
{
    for (auto& method : table) method.call = record;
    return table;
}

RPCServer& server()
{
    static RPCServer* const made =
        [] {
            fuzz::quiet_logging();
            const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
            const fs::path dir = fs::path(base) / ("ostrel-rpc-dispatch-fuzz-" + std::to_string(::getpid()));
            fs::create_directories(dir);
            // A quiet engine on loopback: the daemon is only made to read its
            // method tables.
            std::ofstream(dir / "core.conf")
                << R"({"file": 1, "format": 1}{"dht": false, "upnp": false, "natpmp": false, "lsd": false,)"
                << R"( "random_port": false, "listen_ports": [0, 0], "listen_interface": "127.0.0.1",)"
                << R"( "new_release_check": false, "send_info": false})";
            set_config_dir(dir.string());
            static Loop loop(std::make_shared<ManualClock>(), 1);
            MethodTable core_methods;
            MethodTable daemon_methods;
            {
                Daemon daemon({}, {}, {}, -1, true);
                core_methods = recording(daemon.core().exported_methods());
                daemon_methods = recording(daemon.exported_methods());
            }
            loop.run_ready();
            fs::remove_all(dir);
            auto* rpc = new RPCServer(0, {}, false, false);
            rpc->register_object("core", core_methods);
            rpc->register_object("daemon", daemon_methods);
            rpc->register_object("fuzzplugin", plugin_like_methods());
            return rpc;
        }();
    return *made;
}

// ----- what binding must give ----------------------------------------------

// A keyword's name as the binder reads it.
std::string keyword_name(const Value& key)
{
    return key.is_string() ? key.as_string() : key.repr();
}

void check_binding(const std::string& name, const ExportedMethod& method, const Value& args_item,
                   const Value& kwargs_item)
{
    const auto& params = method.params;
    std::size_t named = 0;
    while (named < params.size() && params[named].name != VAR_POSITIONAL && params[named].name != VAR_KEYWORD) ++named;
    auto position = [&](std::string_view param) {
        std::size_t i = 0;
        while (i < params.size() && params[i].name != param) ++i;
        return i;
    };
    const std::size_t rest = position(VAR_POSITIONAL);
    const std::size_t extra = position(VAR_KEYWORD);

    BoundArgs bound;
    bool refused = false;
    try {
        bound = bind_request_arguments(name, params, args_item, kwargs_item);
    } catch (const TypeError&) {
        if (args_item.is_list() && kwargs_item.is_map()) std::abort();
        return;
    } catch (const ArgumentBindingError&) {
        refused = true;
    }
    if (!args_item.is_list() || !kwargs_item.is_map()) std::abort();
    const List& args = args_item.as_list();
    const Map& kwargs = kwargs_item.as_map();

    // The faults the request has, by the documented rules.
    bool faulty = args.size() > named && rest == params.size();
    std::vector<const Value*> by_keyword(named, nullptr);
    Map leftover;
    for (const auto& [key, value] : kwargs) {
        const std::size_t i = position(keyword_name(key));
        if (i >= named) {
            if (extra == params.size()) faulty = true;
            leftover.set(key, value);
        } else if (i < args.size()) {
            faulty = true;
        } else {
            by_keyword[i] = &value;
        }
    }
    for (std::size_t i = args.size(); i < named; ++i)
        if (!by_keyword[i] && !params[i].default_value) faulty = true;
    if (refused != faulty) std::abort();
    if (refused) return;

    if (bound.size() != params.size()) std::abort();
    for (std::size_t i = 0; i < named; ++i) {
        const Value& expected = i < args.size() ? args[i] : by_keyword[i] ? *by_keyword[i] : *params[i].default_value;
        if (!same(bound[i], expected)) std::abort();
    }
    if (rest < params.size()) {
        List left;
        for (std::size_t i = named; i < args.size(); ++i) left.push_back(args[i]);
        if (!same(bound[rest], Value(std::move(left)))) std::abort();
    }
    if (extra < params.size() && !same(bound[extra], Value(std::move(leftover)))) std::abort();

    // The method is called with exactly what was bound.
    const Pending<Value> result = method.call(CallContext{7, "fuzz", AUTH_LEVEL_ADMIN}, bound);
    if (!result.has_value() || !same(result.value(), Value(bound))) std::abort();
}

// One request as the server dispatches it, for a session at `auth_level`.
void dispatch(const List& request, int auth_level)
{
    const std::string name = request[1].is_string() ? request[1].as_string() : request[1].repr();
    // The server answers these itself, without the method table.
    if (name == "daemon.info" || name == "daemon.login" || name == "daemon.set_event_interest") return;
    std::shared_ptr<const ExportedMethod> method;
    try {
        method = server().get_object_method(name);
    } catch (const KeyError&) {
        return;
    }
    if (auth_level < method->auth_level) return;
    check_binding(name, *method, request[2], request[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    server();
    if (size == 0) return 0;
    constexpr int LEVELS[] = {AUTH_LEVEL_NONE, AUTH_LEVEL_READONLY, AUTH_LEVEL_NORMAL, AUTH_LEVEL_ADMIN};
    const int auth_level = LEVELS[data[0] & 3];
    const bool logged_in = (data[0] & 4) == 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    Receiver receiver;
    receiver.set_limits(rpc_frame_limits(logged_in));
    (void)receiver.data_received(frame_of(body));

    // The first checks of every message, as the connection makes them.
    const std::size_t cap = logged_in ? MAX_REQUESTS_PER_MESSAGE : MAX_REQUESTS_PER_MESSAGE_BEFORE_LOGIN;
    for (const Value& message : receiver.messages) {
        if (!message.is_list() || message.as_list().empty() || message.as_list().size() > cap) continue;
        for (const Value& request : message.as_list())
            if (request.is_list() && request.as_list().size() == 4) dispatch(request.as_list(), auth_level);
    }
    return 0;
}
