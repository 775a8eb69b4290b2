/*
 * Tests the web interface's Auth: password login, session cookies and their renewal, checks on
 * protected calls, password changes, the upgrade from an older digest, the session cleaner and the
 * growing delay after failed logins. Requests go as JSON-RPC through a JSON endpoint that Auth is
 * attached to. The loop runs on a manual clock with one worker, so virtual seconds measure delays
 * and password checks finish in the order they were asked for. Sessions are read back from the
 * web.conf Config, where each one is keyed by the SHA-256 hex of its session id.
 */
#include "ostrel/ui/web/api/auth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/ui/web/api/json.hpp"
#include "ostrel/ui/web/api/web_password.hpp"
#include "ostrel/ui/web/web_conf.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/test_support.hpp"
#include "tests/web/web_session_fixture.hpp"

namespace ostrel::web {
namespace {

using nlohmann::json;

// The space in the password checks that it is passed whole as one argument.
constexpr const char* PASSWORD = "s3cret pass";

// Real wall-clock seconds since the epoch, used to bracket a session's expiry, which the virtual
// clock alone does not fix.
double wall_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The "_session_id" Set-Cookie header of a request, split at "; ".
struct SetCookie {
    std::string value;
    std::vector<std::string> attributes;

    // Matches a whole attribute exactly, so "HttpOnly" and "SameSite=Strict" are compared as
    // complete strings.
    bool has(const std::string& attribute) const
    {
        return std::find(attributes.begin(), attributes.end(), attribute) != attributes.end();
    }
    // Gives what follows "name=" in the first attribute that starts with it, or an empty string if
    // no attribute does.
    std::string attribute(const std::string& name) const
    {
        for (const auto& a : attributes)
            if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
        return {};
    }
    // The raw session id: the value without its four checksum digits.
    std::string id() const { return value.substr(0, value.size() - 4); }
};

// Takes the first Set-Cookie header that sets _session_id and splits it at "; ". For example,
// "_session_id=X1234; Path=/; HttpOnly" gives the value X1234 and the attributes Path=/ and
// HttpOnly.
std::optional<SetCookie> set_cookie_of(const WebRequest& request)
{
    for (const auto& [name, header] : request.response_headers) {
        if (name != "Set-Cookie" || !header.starts_with("_session_id=")) continue;
        SetCookie cookie;
        std::size_t start = 0;
        // When no separator is left, find gives npos, and substr then takes the rest of the header
        // as the last part before the loop ends.
        for (;;) {
            const auto end = header.find("; ", start);
            cookie.attributes.push_back(header.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 2;
        }
        cookie.value = cookie.attributes.front().substr(std::string("_session_id=").size());
        cookie.attributes.erase(cookie.attributes.begin());
        return cookie;
    }
    return std::nullopt;
}

// Reads an Expires date as UTC through timegm. The expectation fails if strptime stops early or
// leaves text unread.
double parse_http_date(const std::string& text)
{
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    return static_cast<double>(timegm(&tm));
}

struct Answer {
    WebRequestPtr request;
    json body;
    // Virtual seconds between the request and its answer.
    double waited = 0;

    // The JSON-RPC result member of the parsed body.
    const json& result() const { return body["result"]; }
};

class AuthTest : public ::testing::Test {
protected:
    // Each test starts with a web.conf whose password is PASSWORD and a fresh Auth built on it.
    AuthTest() { use(open_with_password()); }
    // web.conf is saved and forgotten while its folder is still there.
    ~AuthTest() override
    {
        // Auth works on conf, so it goes before the config is saved and forgotten.
        auth.reset();
        set_config_dir(dir.path().string());
    }

    // A web.conf whose password is PASSWORD.
    std::shared_ptr<Config> open_with_password(const std::string& extra = {})
    {
        // The record is made once and reused by every test, so the password is hashed only once
        // per run.
        static const std::string record = hash_password(PASSWORD);
        // extra is appended after the password member, so it must begin with a comma.
        write_web_conf(R"("pwd_pbkdf2": ")" + record + "\"" + extra);
        return open_web_conf().config;
    }

    void write_web_conf(const std::string& members)
    {
        // Forget the open object, as a new run of the server would; first,
        // since forgetting saves it.
        set_config_dir(dir.path().string());
        // The file is a header object holding the file and format numbers, followed directly by
        // the object with the members.
        std::ofstream(dir / "web.conf") << R"({"file": 2, "format": 1}{)" << members << "}";
    }

    void use(std::shared_ptr<Config> config)
    {
        // The old Auth is dropped before conf is replaced, because it was built on the old config;
        // the new Auth then gets the new one.
        auth.reset();
        conf = std::move(config);
        auth = std::make_unique<Auth>(*conf, json_endpoint);
    }

    // Virtual seconds the answer took.
    template <typename T>
    double settle(const Pending<T>& pending)
    {
        // The answer time is the difference of the loop's virtual clock before and after settling.
        const TimePoint start = loop().now();
        test::settle(loop(), pending);
        return Duration(loop().now() - start).count();
    }

    static WebRequestPtr make_request(const std::string& method, json params, const std::string& cookie,
                                      const std::string& address)
    {
        auto request = test::json_request({{"method", method}, {"params", std::move(params)}, {"id", 1}},
                                          cookie.empty() ? cookie : "_session_id=" + cookie);
        request->client_address = address;
        return request;
    }

    Pending<WebResponse> send(const WebRequestPtr& request) { return json_endpoint.render(request, {}); }

    Answer call(const std::string& method, json params = json::array(), const std::string& cookie = {},
                const std::string& address = "127.0.0.1")
    {
        return finish(make_request(method, std::move(params), cookie, address));
    }

    // The body is parsed only when the response has a value, so a failed response leaves it null.
    Answer finish(const WebRequestPtr& request)
    {
        const Pending<WebResponse> response = send(request);
        Answer answer{request, {}, settle(response)};
        if (response.has_value()) answer.body = json::parse(response.value().body);
        return answer;
    }

    // Logs in and answers the session cookie.
    SetCookie login()
    {
        const Answer answer = call("auth.login", {PASSWORD});
        EXPECT_EQ(answer.result(), true);
        const auto cookie = set_cookie_of(*answer.request);
        if (!cookie) throw std::runtime_error("login set no cookie");
        return *cookie;
    }

    Map sessions() const { return conf->get("sessions").as_map(); }
    // Sessions are stored under the hash of their id, never under the raw id, so the lookup hashes
    // first.
    double stored_expiry(const std::string& id) const
    {
        return sessions().at(Value(sha256_hex(id))).as_map().at(Value("expires")).as_float();
    }

    Loop& loop() { return loop_; }

    // Virtual time, and one worker: password checks finish in the order
    // they were asked for, so an answer to a later check tells that the
    // earlier ones are done.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // One worker means password checks finish strictly in the order they were asked for.
    Loop loop_{clock, 1};
    ostrel::test::TempConfigDir dir;
    JSON json_endpoint;
    std::shared_ptr<Config> conf;
    std::unique_ptr<Auth> auth;
};

TEST_F(AuthTest, LoginSetsAnHttpOnlyStrictCookieThatExpiresWithTheSession)
{
    ostrel::test::LogCapture logs;
    const double before = wall_now();
    // Rebuilding Auth on the same config puts before and after around its construction. The stored
    // expiry, one hour on, must fall between them, since no virtual time passes before the login.
    use(conf);
    const double after = wall_now();

    // The cookie value is 32 lowercase hex characters followed by four checksum digits. It has
    // Path=/, HttpOnly and SameSite=Strict, and no Secure flag on a plain request.
    const SetCookie cookie = login();
    EXPECT_EQ(cookie.id().size(), 32u);
    EXPECT_EQ(cookie.id().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(cookie.attribute("Path"), "/");
    EXPECT_TRUE(cookie.has("HttpOnly"));
    EXPECT_TRUE(cookie.has("SameSite=Strict"));
    EXPECT_FALSE(cookie.has("Secure"));

    const double expires = stored_expiry(cookie.id());
    EXPECT_GE(expires, before + 3600);
    EXPECT_LE(expires, after + 3600);
    // The Expires date is the stored expiry rounded down to whole seconds, and the stored session
    // records login admin at level 10.
    EXPECT_EQ(parse_http_date(cookie.attribute("Expires")), std::floor(expires));
    EXPECT_EQ(sessions().at(Value(sha256_hex(cookie.id()))),
              Value(Map{{"login", "admin"}, {"level", 10}, {"expires", expires}}));
    EXPECT_EQ(logs.count(log::INFO, "Login success (ClientIP 127.0.0.1)"), 1u);
    EXPECT_EQ(logs.count(log::DEBUG, "Creating session for admin"), 1u);
}

TEST_F(AuthTest, TheCookieFollowsTheBasePathAndTheScheme)
{
    struct Case {
        std::string base;
        bool secure;
        std::string path;
    };
    // A clean base path becomes the cookie path. A base holding ";" or CR LF falls back to "/", so
    // it cannot add attributes or header lines. Secure follows the request's scheme.
    for (const Case& c : std::vector<Case>{{"/ostrel/", true, "/ostrel/"},
                                           {"/web; Domain=evil.example", false, "/"},
                                           {"/a\r\nX-Injected: 1", false, "/"}}) {
        const WebRequestPtr request = make_request("auth.login", {PASSWORD}, {}, "127.0.0.1");
        request->base_path = c.base;
        request->secure = c.secure;
        EXPECT_EQ(finish(request).result(), true);
        const auto cookie = set_cookie_of(*request);
        ASSERT_TRUE(cookie);
        EXPECT_EQ(cookie->attribute("Path"), c.path) << c.base;
        EXPECT_EQ(cookie->has("Secure"), c.secure) << c.base;
    }
}

TEST_F(AuthTest, AWrongPasswordAnswersFalseAndCreatesNothing)
{
    ostrel::test::LogCapture logs;
    // A wrong password answers false, sets no cookie, stores no session and logs the client
    // address, and no log line contains the guessed text.
    const Answer answer = call("auth.login", {"wrong"}, {}, "10.1.2.3");
    EXPECT_EQ(answer.result(), false);
    EXPECT_FALSE(set_cookie_of(*answer.request));
    EXPECT_TRUE(sessions().empty());
    EXPECT_EQ(logs.count(log::ERROR, "Login failed (ClientIP 10.1.2.3)"), 1u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("wrong"), std::string::npos) << line.message;
}

TEST_F(AuthTest, ACheckedRequestRenewsTheSessionAndItsCookie)
{
    const SetCookie cookie = login();
    const double first_expiry = stored_expiry(cookie.id());

    // After 600 virtual seconds, a checked request moves the stored expiry on by 600 and sends the
    // same cookie value again with the new Expires date.
    loop().advance(Duration(600));
    const Answer answer = call("auth.check_session", json::array(), cookie.value);
    EXPECT_EQ(answer.result(), true);
    const double renewed = stored_expiry(cookie.id());
    EXPECT_NEAR(renewed - first_expiry, 600, 1e-3);
    const auto again = set_cookie_of(*answer.request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value, cookie.value);
    EXPECT_EQ(parse_http_date(again->attribute("Expires")), std::floor(renewed));
}

TEST_F(AuthTest, OnlyTheCookieOfAStoredSessionWithItsChecksumCounts)
{
    const SetCookie cookie = login();
    const std::string id = cookie.id();
    const std::string digits = cookie.value.substr(id.size());
    // Whatever the real digits are, wrong_digits always differs from them: 1999 becomes 2000, and
    // anything else becomes 1999.
    const std::string wrong_digits = digits == "1999" ? "2000" : "1999";
    const std::string other_id(32, '0');

    struct Case {
        std::string cookie;
        bool valid;
    };
    // The cases are the real cookie, no cookie, wrong digits, letters as digits, the id with no
    // digits, an id that is not stored, and the stored hash key used as an id; only the first is
    // valid.
    for (const Case& c : std::vector<Case>{{cookie.value, true},
                                           {{}, false},
                                           {id + wrong_digits, false},
                                           {id + "abcd", false},
                                           {id, false},
                                           {other_id + "1536", false},
                                           {sha256_hex(id) + "0000", false}}) {
        const Answer check = call("auth.check_session", json::array(), c.cookie);
        EXPECT_EQ(check.result(), c.valid) << c.cookie;
        // check_session reports an invalid cookie as false, not as an error, while a protected
        // call answers error code 1, "Not authenticated".
        EXPECT_TRUE(check.body["error"].is_null()) << c.cookie;
        if (c.valid) continue;
        const Answer protected_call = call("auth.delete_session", json::array(), c.cookie);
        EXPECT_EQ(protected_call.body["error"]["message"], "Not authenticated") << c.cookie;
        EXPECT_EQ(protected_call.body["error"]["code"], 1) << c.cookie;
    }
    // None of the invalid cookies created a session or removed the real one.
    EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(AuthTest, CheckRequestRecordsTheCallerAndRefusesALowerLevel)
{
    const SetCookie cookie = login();
    WebRequest request;
    request.headers.emplace_back("cookie", "_session_id=" + cookie.value);
    // On success, check_request writes the level and the raw session id into the request.
    auth->check_request(request, AUTH_LEVEL_ADMIN);
    EXPECT_EQ(request.auth_level, AUTH_LEVEL_ADMIN);
    EXPECT_EQ(request.session_id, cookie.id());

    WebRequest stranger;
    try {
        // A request with no session is refused with NotAuthorizedError, carrying current level 0
        // and required level 5, and its fields stay 0 and empty.
        auth->check_request(stranger, AUTH_LEVEL_DEFAULT);
        ADD_FAILURE() << "no error for a request without a session";
    } catch (const NotAuthorizedError& e) {
        EXPECT_EQ(e.current_level(), Value(0));
        EXPECT_EQ(e.required_level(), Value(5));
    }
    EXPECT_EQ(stranger.auth_level, 0);
    EXPECT_EQ(stranger.session_id, "");
}

TEST_F(AuthTest, DeletingTheSessionEndsItAndReportsItsId)
{
    std::vector<std::string> ended;
    auth->add_session_end_handler([&](const std::string& id) { ended.push_back(id); });
    const SetCookie cookie = login();
    const SetCookie other = login();

    // Deleting ends only the caller's session. The handler hears that id once, and the other
    // login's session stays valid.
    EXPECT_EQ(call("auth.delete_session", json::array(), cookie.value).result(), true);
    EXPECT_EQ(ended, std::vector<std::string>{cookie.id()});
    EXPECT_EQ(call("auth.check_session", json::array(), cookie.value).result(), false);
    EXPECT_EQ(call("auth.check_session", json::array(), other.value).result(), true);
}

TEST_F(AuthTest, ChangingThePasswordNeedsTheOldOne)
{
    ostrel::test::LogCapture logs;
    const SetCookie cookie = login();
    const Value before = conf->get("pwd_pbkdf2");

    // A wrong old password answers false and leaves the stored record as it was.
    EXPECT_EQ(call("auth.change_password", {"not it", "new one"}, cookie.value).result(), false);
    EXPECT_EQ(conf->get("pwd_pbkdf2"), before);

    EXPECT_EQ(call("auth.change_password", {PASSWORD, "new one"}, cookie.value).result(), true);
    EXPECT_NE(conf->get("pwd_pbkdf2"), before);
    EXPECT_EQ(logs.count(log::DEBUG, "Changing password"), 1u);
    const std::string record = conf->get("pwd_pbkdf2").string_or();
    for (const auto& line : logs.lines()) {
        // No log line may hold the new password or the record's last part, from its final '$' on.
        EXPECT_EQ(line.message.find(record.substr(record.rfind('$'))), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("new one"), std::string::npos) << line.message;
    }
    EXPECT_EQ(call("auth.login", {PASSWORD}).result(), false);
    EXPECT_EQ(call("auth.login", {"new one"}).result(), true);
    EXPECT_TRUE(auth->check_password("new one"));
    EXPECT_FALSE(auth->check_password(PASSWORD));

    // Without a session the method is not reached at all.
    EXPECT_EQ(call("auth.change_password", {"new one", "x"}).body["error"]["code"], 1);
}

TEST_F(AuthTest, AnOlderSha1DigestLogsInOnceAndIsReplacedBySlowHash)
{
    // Starts from a salted SHA-1 digest with no pbkdf2 record.
    const std::string digest = legacy_sha1_digest("salty", "legacy pw");
    write_web_conf(R"("pwd_salt": "salty", "pwd_sha1": ")" + digest + "\"");
    use(open_web_conf().config);

    // A password that differs only in case is refused, and the old digest is kept.
    EXPECT_EQ(call("auth.login", {"Legacy pw"}).result(), false);
    EXPECT_EQ(conf->get("pwd_sha1"), Value(digest));

    // The right password logs in, clears pwd_sha1 and writes a pbkdf2 record that verifies, so the
    // next login goes through the new record.
    EXPECT_EQ(call("auth.login", {"legacy pw"}).result(), true);
    EXPECT_EQ(conf->get("pwd_sha1"), Value(""));
    EXPECT_TRUE(verify_pbkdf2(conf->get("pwd_pbkdf2").string_or(), "legacy pw"));
    EXPECT_EQ(call("auth.login", {"legacy pw"}).result(), true);
}

TEST_F(AuthTest, NoStoredPasswordRefusesEveryLogin)
{
    ostrel::test::LogCapture logs;
    // With an empty stored record, check_password refuses even an empty password and logs that no
    // login details were found.
    conf->set_item("pwd_pbkdf2", Value(""));
    EXPECT_FALSE(auth->check_password(""));
    EXPECT_EQ(logs.count(log::DEBUG, "Failed to find config login details."), 1u);
}

TEST_F(AuthTest, TheCleanerRemovesAnExpiredSessionWithinFiveSeconds)
{
    std::vector<std::string> ended;
    auth->add_session_end_handler([&](const std::string& id) { ended.push_back(id); });
    const SetCookie cookie = login();
    auth->start();

    // The session expires 3600 seconds after login. It is still there at 3599 seconds, and 6
    // seconds later the cleaner has removed it and called the handler with its id.
    loop().advance(Duration(3599));
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_TRUE(ended.empty());

    loop().advance(Duration(6));
    EXPECT_TRUE(sessions().empty());
    EXPECT_EQ(ended, std::vector<std::string>{cookie.id()});
    // After stop, the removed session's cookie is still refused.
    auth->stop();
    EXPECT_EQ(call("auth.check_session", json::array(), cookie.value).result(), false);
}

TEST_F(AuthTest, AnExpiredSessionIsNotRenewedBeforeTheCleanerRuns)
{
    std::vector<std::string> ended;
    auth->add_session_end_handler([&](const std::string& id) { ended.push_back(id); });
    const SetCookie cookie = login();

    // The cleaner is not started: only the request itself can notice.
    loop().advance(Duration(3601));
    const Answer answer = call("auth.check_session", json::array(), cookie.value);
    EXPECT_EQ(answer.result(), false);
    EXPECT_FALSE(set_cookie_of(*answer.request));
    EXPECT_TRUE(sessions().empty());
    EXPECT_EQ(ended, std::vector<std::string>{cookie.id()});
}

TEST_F(AuthTest, ASessionWithoutExpiryIsCleanedAtOnce)
{
    // The stored session has no expires member, so the cleaner's first pass removes it.
    use(open_with_password(R"(, "sessions": {"abc": {"login": "admin", "level": 10}})"));
    auth->start();
    loop().run_until([&] { return sessions().empty(); });
    EXPECT_TRUE(sessions().empty());
    auth->stop();
}

TEST_F(AuthTest, AnOlderSessionsListBecomesAMapAtTheNextLogin)
{
    // The sessions member is stored as a list here, and login replaces it with a map holding the
    // new session.
    use(open_with_password(R"(, "sessions": [])"));
    const SetCookie cookie = login();
    ASSERT_TRUE(conf->get("sessions").is_map());
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_EQ(call("auth.check_session", json::array(), cookie.value).result(), true);
}

TEST_F(AuthTest, WebConfIsPrivateAndHoldsNoSessionId)
{
    const SetCookie cookie = login();
    conf->save();
    const std::string content = ostrel::test::read_file(dir / "web.conf");
    // The saved file has mode 0600 and holds the hash of the session id, never the raw id.
    EXPECT_EQ(ostrel::test::file_mode(dir / "web.conf"), 0600u);
    EXPECT_EQ(content.find(cookie.id()), std::string::npos);
    EXPECT_NE(content.find(sha256_hex(cookie.id())), std::string::npos);
}

TEST_F(AuthTest, AGeneratedFirstPasswordLogsIn)
{
    set_config_dir(dir.path().string());
    std::filesystem::remove(dir / "web.conf");
    // With no web.conf, open_web_conf makes one with a generated password and hands that password
    // back. Logging in with it works, and first_login is then true.
    const OpenedWebConf opened = open_web_conf();
    ASSERT_TRUE(opened.initial_password);
    use(opened.config);
    EXPECT_EQ(call("auth.login", {*opened.initial_password}).result(), true);
    EXPECT_EQ(conf->get("first_login"), Value(true));
}

TEST_F(AuthTest, ARightPasswordIsAnsweredAtOnceWhateverOthersGuess)
{
    struct Case {
        std::string label;
        std::string guessers_address;
        int guessers;
    };
    const Case cases[] = {
        {"guessing from the same address", "127.0.0.1", 30},
        {"guessing from elsewhere", "10.0.0.1", 5},
    };
    // For each case, the right password is answered at once, while every pending guess still
    // waits; each guess answers false once its delay has passed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Pending<WebResponse>> guesses;
        for (int i = 0; i < c.guessers; ++i)
            guesses.push_back(send(make_request("auth.login", {"guess"}, {}, c.guessers_address)));
        const WebRequestPtr request = make_request("auth.login", {PASSWORD}, {}, "127.0.0.1");
        const Pending<WebResponse> right = send(request);
        // Without virtual time moving on: only an answer given at once comes.
        ASSERT_TRUE(loop().run_until([&] { return right.is_ready(); }));
        EXPECT_EQ(json::parse(right.value().body)["result"], true);
        EXPECT_TRUE(set_cookie_of(*request));
        for (const auto& guess : guesses) EXPECT_FALSE(guess.is_ready());
        // The wrong ones are answered in time.
        for (const auto& guess : guesses) {
            settle(guess);
            EXPECT_EQ(json::parse(guess.value().body)["result"], false);
        }
    }
}

TEST_F(AuthTest, FailuresAreAnsweredInTurnWhicheverAddressGuessed)
{
    // Guesses at once from two addresses; the right password, checked
    // last, tells that their checks are done.
    const Pending<WebResponse> first = send(make_request("auth.login", {"guess"}, {}, "10.0.0.1"));
    const Pending<WebResponse> elsewhere = send(make_request("auth.login", {"guess"}, {}, "10.0.0.2"));
    const Pending<WebResponse> second = send(make_request("auth.login", {"guess"}, {}, "10.0.0.1"));
    const Pending<WebResponse> right = send(make_request("auth.login", {PASSWORD}, {}, "10.0.0.3"));
    // The right password is checked last with one worker, so once it is answered all three guesses
    // have been checked.
    ASSERT_TRUE(loop().run_until([&] { return right.is_ready(); }));

    // Each failure of the one password is answered its delay after the
    // one before (0.5 s, then 1 s, then 2 s), whichever address guessed.
    EXPECT_NEAR(settle(first), 0.5, 1e-6);
    // Delays double with each failure of the one password across addresses: 0.5, then 1, then 2
    // virtual seconds.
    EXPECT_NEAR(settle(elsewhere), 1.0, 1e-6);
    EXPECT_NEAR(settle(second), 2.0, 1e-6);

    // A while after, the count goes on (4 s); after a quiet ten minutes it
    // starts over.
    loop().advance(Duration(100));
    // A later failure after 100 seconds waits 4 seconds, continuing the count. After 600 more
    // quiet seconds, a failure waits 0.5 seconds again.
    EXPECT_NEAR(call("auth.login", {"guess"}, {}, "10.0.0.4").waited, 4, 1e-6);
    loop().advance(Duration(600));
    EXPECT_NEAR(call("auth.login", {"guess"}, {}, "10.0.0.1").waited, 0.5, 1e-6);
}

TEST_F(AuthTest, StoppingAnswersTheFailuresWaitingOutTheirDelay)
{
    // Guesses, then the right password, whose answer tells that the checks
    // before it are done; virtual time stands still.
    const auto guess_then_right = [&](int guessers) {
        std::vector<Pending<WebResponse>> guesses;
        for (int i = 0; i < guessers; ++i)
            guesses.push_back(send(make_request("auth.login", {"guess"}, {}, "10.0.0.1")));
        const Pending<WebResponse> right = send(make_request("auth.login", {PASSWORD}, {}, "10.0.0.2"));
        EXPECT_TRUE(loop().run_until([&] { return right.is_ready(); }));
        return guesses;
    };
    // The guessing helper leaves virtual time unchanged, so a guess that is answered was answered
    // without any delay.
    auth->start();
    const auto waiting = guess_then_right(5);
    for (const auto& guess : waiting) EXPECT_FALSE(guess.is_ready());

    auth->stop();
    // stop answers every failure still waiting out its delay, and running what is ready delivers
    // those answers without moving the clock.
    loop().run_ready();
    for (const auto& guess : waiting) {
        ASSERT_TRUE(guess.is_ready());
        EXPECT_EQ(json::parse(guess.value().body)["result"], false);
    }
    // Stopped, a wrong password waits for nothing.
    const auto stopped = guess_then_right(1);
    ASSERT_TRUE(stopped[0].is_ready());
    EXPECT_EQ(json::parse(stopped[0].value().body)["result"], false);
    // Started again, it waits once more.
    auth->start();
    // After start, a wrong password waits for its delay again.
    EXPECT_FALSE(guess_then_right(1)[0].is_ready());
}

TEST_F(AuthTest, MissingArgumentsAreACallError)
{
    // A missing password and a number in its place both give JSON-RPC error code 3.
    EXPECT_EQ(call("auth.login", json::array()).body["error"]["code"], 3);
    EXPECT_EQ(call("auth.login", {42}).body["error"]["code"], 3);
}

}  // namespace
}  // namespace ostrel::web
