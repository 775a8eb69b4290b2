// Feeds arbitrary bytes to the framing as a peer could send them: all at
// once, and in portions whose sizes the input's first byte chooses, under
// the default limits and under small ones. Nothing may crash; every
// message that arrives must go out again as a frame that arrives equal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/quiet_logging.hpp"
#include "ostrel/wire/ostrel_transfer_protocol.hpp"

namespace {

using namespace ostrel;

class Collector : public OstrelTransferProtocol {
public:
    std::vector<Value> received;
    std::vector<std::string> written;

protected:
    void message_received(Value message) override { received.push_back(std::move(message)); }
    void write_frame(std::string frame) override { written.push_back(std::move(frame)); }
};

void feed(std::string_view bytes, std::size_t portion, const FrameLimits& limits)
{
    Collector in;
    in.set_limits(limits);
    for (std::size_t at = 0; at < bytes.size(); at += portion) {
        if (!in.data_received(bytes.substr(at, portion))) break;
    }
    if (in.get_bytes_recv() > bytes.size()) std::abort();
    for (const Value& message : in.received) {
        Collector echo;
        echo.transfer_message(message);
        if (echo.written.size() != 1 || echo.get_bytes_sent() != echo.written[0].size()) std::abort();
        Collector back;
        if (!back.data_received(echo.written[0]) || back.received.size() != 1) std::abort();
        // Fractions narrow to single precision on the way, so only the
        // second trip must be exact.
        Collector twice;
        echo.transfer_message(back.received[0]);
        if (!twice.data_received(echo.written[1]) || twice.received.size() != 1 ||
            !(twice.received[0] == back.received[0]))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::quiet_logging();
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t portion = std::max<std::size_t>(1, data[0] % 17);
    feed(bytes, bytes.size() + 1, FrameLimits{});
    feed(bytes, portion, FrameLimits{.max_body = 512, .max_message = 4096, .max_depth = 16});
    return 0;
}
