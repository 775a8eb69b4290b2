// A real ostreld and a real ostrel-web for end-to-end tests of the web
// server, as one user runs them: one configuration folder for both (the
// daemon's auth file, its TLS key and certificate, the plugins folder), a
// host list naming the daemon with its local administrator account, and a
// web.conf that lets the system pick the web server's port. The web server
// generates its password at this first start; the object reads it and the
// port back from the server's output.
//
// Browsers talk to the server through HttpTestClient; the helpers below
// make its JSON calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/http_test_client.hpp"
#include "tests/support/ostreld_process.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::test {

// Which of the two programs starts first.
enum class DaemonStart { BEFORE_WEB, BY_TEST };

class WebServerProcesses {
public:
    // `web_conf` is merged into the web.conf written before the start;
    // `web_args` come after the usual arguments of ostrel-web. With
    // DaemonStart::BY_TEST the daemon's port is chosen and put in the host
    // list, and the daemon waits for start_daemon.
    explicit WebServerProcesses(const nlohmann::json& web_conf = nlohmann::json::object(),
                                const std::vector<std::string>& web_args = {},
                                const std::function<void(const std::filesystem::path& config)>& prepare = {},
                                DaemonStart daemon_start = DaemonStart::BEFORE_WEB);
    ~WebServerProcesses();
    WebServerProcesses(const WebServerProcesses&) = delete;
    WebServerProcesses& operator=(const WebServerProcesses&) = delete;

    const std::filesystem::path& config() const { return config_; }
    const std::filesystem::path& scratch() const { return root_.path(); }
    DaemonProcess& daemon() { return *daemon_; }
    // (Re)starts the daemon on the host list's port.
    void start_daemon();
    const Process& web() const { return web_; }
    std::uint16_t port() const { return port_; }
    bool https() const { return https_; }
    const std::string& password() const { return password_; }
    // The host list's entry of the daemon.
    const std::string& host_id() const { return host_id_; }
    std::unique_ptr<HttpTestClient> browser() const { return std::make_unique<HttpTestClient>(port_, https_); }

    // Both programs' output, for failure messages.
    std::string output() const;

private:
    TempDir root_;
    std::filesystem::path config_;
    std::unique_ptr<DaemonProcess> daemon_;
    int daemon_port_ = 0;
    Process web_;
    std::uint16_t port_ = 0;
    bool https_ = false;
    std::string password_;
    std::string host_id_;
};

// The whole answer of a JSON call: {"result", "error", "id"}. A reply that
// is not JSON fails the test by exception.
nlohmann::json json_call(HttpTestClient& browser, const std::string& method,
                         const nlohmann::json& params = nlohmann::json::array());
// The result of a call that must succeed; a call answering an error throws
// with it.
nlohmann::json json_result(HttpTestClient& browser, const std::string& method,
                           const nlohmann::json& params = nlohmann::json::array());
// The error code of a call's answer, 0 when it has none.
int error_code(const nlohmann::json& answer);

// Polls `done` until it holds; false when `timeout` ran out first. For
// states only observable by asking the server again.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = E2E_TIMEOUT);

// A multipart/form-data body with one "file" field per entry.
struct FormUpload {
    std::string content_type;
    std::string body;
};
FormUpload multipart_form(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace ostrel::test
