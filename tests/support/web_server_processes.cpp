/*
 * Runs ostreld and ostrel-web together for end-to-end tests, and gives tests helpers for JSON
 * calls. The constructor writes the daemon's configuration and lets the test alter the folder. It
 * then starts the daemon or only reserves its port, writes hostlist.conf and web.conf, and starts
 * the web server. Finally it parses the server's port and password out of the server's output. The
 * destructor stops the web server before the daemon. The free functions post calls to "/json" and
 * check the answers.
 */
#include "tests/support/web_server_processes.hpp"

#include <csignal>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/support/torrent_peers.hpp"

namespace ostrel::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The header line every configuration file of the project starts with.
std::string conf_header(int file_version)
{
    // nlohmann's default object keeps keys sorted, so conf_header(3) is {"file":3,"format":1}.
    // Callers write the file's JSON right after it, with nothing between.
    return json{{"file", file_version}, {"format", 1}}.dump();
}

std::string first_match(const std::string& text, const std::string& pattern)
{
    std::smatch match;
    // Answers capture group 1, or an empty string when the pattern does not match; the constructor
    // treats an empty result as failure.
    if (!std::regex_search(text, match, std::regex(pattern))) return {};
    return match[1].str();
}

}  // namespace

WebServerProcesses::WebServerProcesses(const json& web_conf, const std::vector<std::string>& web_args,
                                       const std::function<void(const fs::path& config)>& prepare,
                                       DaemonStart daemon_start)
    : config_(root_.path() / "config")
{
    daemon_ = std::make_unique<DaemonProcess>(config_, torrent_core_conf(root_.path() / "downloads"));
    // Runs before either program starts, so the test can change any file in the folder first.
    if (prepare) prepare(config_);
    if (daemon_start == DaemonStart::BEFORE_WEB)
        daemon_port_ = daemon_->start();
    else
        daemon_port_ = unused_loopback_port();
    const int daemon_port = daemon_port_;

    // A host id as the host list makes them: 32 hexadecimal digits.
    host_id_ = "0123456789abcdef0123456789abcdef";
    // Each host entry is [id, address, port, user, password], naming the daemon's local
    // administrator account.
    std::ofstream(config_ / "hostlist.conf")
        << conf_header(3)
        << json{{"hosts", json::array({json::array({host_id_, "127.0.0.1", daemon_port, DaemonProcess::ADMIN_USER,
                                                    DaemonProcess::ADMIN_PASSWORD})})}}
               .dump();
    json conf = {{"interface", "127.0.0.1"}, {"port", 0}};
    // update() replaces top-level keys, so a test's "port" or "interface" overrides these
    // defaults. Port 0 lets the system choose.
    conf.update(web_conf);
    std::ofstream(config_ / "web.conf") << conf_header(2) << conf.dump();

    std::vector<std::string> args{OSTREL_WEB_PROGRAM, "-c", config_.string(), "-d", "--loglevel", "info"};
    args.insert(args.end(), web_args.begin(), web_args.end());
    web_ = spawn_process(std::move(args), root_.path() / "web.txt");
    // No web.conf password yet: the server makes one and shows it after it
    // listens.
    if (!await_output(web_, "with the password "))
        throw std::runtime_error("ostrel-web did not come to serve:\n" + output());
    const std::string text = web_.output();
    const std::string port = first_match(text, R"(Serving at https?://127\.0\.0\.1:(\d+)/)");
    // The trailing space in the pattern ends the password at the first space after it.
    password_ = first_match(text, R"(with the password (\S+) )");
    if (port.empty() || password_.empty()) throw std::runtime_error("ostrel-web did not say where:\n" + output());
    port_ = static_cast<std::uint16_t>(std::stoi(port));
    // The scheme the server announced decides whether browser() connects over TLS.
    https_ = text.find("Serving at https://") != std::string::npos;
}

void WebServerProcesses::start_daemon()
{
    daemon_->start({"-p", std::to_string(daemon_port_)});
}

WebServerProcesses::~WebServerProcesses()
{
    // SIGTERM first gives the web server E2E_TIMEOUT to exit by itself before it is killed; the
    // daemon is stopped only afterwards.
    if (web_.running()) {
        ::kill(web_.pid, SIGTERM);
        if (!web_.exited_within(E2E_TIMEOUT)) web_.end(SIGKILL);
    }
    daemon_->stop();
}

std::string WebServerProcesses::output() const
{
    return "--- ostrel-web:\n" + web_.output() + "--- ostreld:\n" + daemon_->output();
}

json json_call(HttpTestClient& browser, const std::string& method, const json& params)
{
    // One counter for the whole test program, so ids rise 1, 2, 3 across all browsers and all
    // tests.
    static int next_id = 0;
    const json call = {{"method", method}, {"params", params}, {"id", ++next_id}};
    const HttpReply reply = browser.post_json("/json", call.dump());
    // Only HTTP 200 is read as an answer; any other status throws with the body. json::parse also
    // throws on a body that is not JSON.
    if (reply.status != 200)
        throw std::runtime_error(method + " answered HTTP " + std::to_string(reply.status) + ": " + reply.body);
    return json::parse(reply.body);
}

json json_result(HttpTestClient& browser, const std::string& method, const json& params)
{
    json answer = json_call(browser, method, params);
    // operator[] on a missing "error" key yields null, so an answer without that key counts as
    // success.
    if (!answer["error"].is_null()) throw std::runtime_error(method + " failed: " + answer.dump());
    return answer["result"];
}

int error_code(const json& answer)
{
    const auto error = answer.find("error");
    // No "error" key, or one that is null or not an object, gives 0, as does an error object
    // without "code".
    if (error == answer.end() || !error->is_object()) return 0;
    return error->value("code", 0);
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // `done` is checked before the deadline each round, so a condition that already holds succeeds
    // even with a zero timeout. Later checks come about every 50 ms.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

FormUpload multipart_form(const std::vector<std::pair<std::string, std::string>>& files)
{
    // The same fixed boundary is used for every form, and the file contents are put in unchanged.
    const std::string boundary = "ostrel-test-boundary-5f1c9a";
    FormUpload form{"multipart/form-data; boundary=" + boundary, {}};
    for (const auto& [filename, data] : files)
        form.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                     "\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" + data + "\r\n";
    // The closing delimiter ends with "--". With no files, the body is that line alone.
    form.body += "--" + boundary + "--\r\n";
    return form;
}

}  // namespace ostrel::test
