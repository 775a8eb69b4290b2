#include "ostrel/ui/web/api/auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/server/login_throttle.hpp"
#include "ostrel/ui/web/api/web_password.hpp"
#include "ostrel/ui/web/web_conf.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"

namespace ostrel::web {

namespace {

OSTREL_LOGGER("ostrel.ui.web.api.auth");

constexpr std::string_view COOKIE_NAME = "_session_id";
constexpr std::size_t SESSION_ID_BYTES = 16;
constexpr std::size_t CHECKSUM_DIGITS = 4;
constexpr Duration CLEAN_INTERVAL{5};
constexpr std::string_view SESSION_LOGIN = "admin";
// Only the holder of the password creates sessions, but a script logging in
// in a loop would otherwise grow web.conf for an hour per login.
constexpr std::size_t MAX_SESSIONS = 256;
constexpr double DEFAULT_TIMEOUT = 3600;

// The sum of the id's character codes, zero-padded so that the cookie's
// last four characters are always the checksum.
std::string checksum(std::string_view id)
{
    unsigned sum = 0;
    for (const char c : id) sum += static_cast<unsigned char>(c);
    return fmt::format("{:0{}d}", sum, CHECKSUM_DIGITS);
}

std::optional<std::string> id_from_cookie(std::string_view value)
{
    if (value.empty()) return std::nullopt;
    const std::string_view digits = value.size() >= CHECKSUM_DIGITS ? value.substr(value.size() - CHECKSUM_DIGITS) : "";
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        logger().error("Session cookie without a checksum");
        return std::nullopt;
    }
    const std::string_view id = value.substr(0, value.size() - CHECKSUM_DIGITS);
    if (id.empty() || checksum(id) != digits) return std::nullopt;
    return std::string(id);
}

// RFC 7231's IMF-fixdate, with English names whatever the process locale.
std::string http_date(double epoch_seconds)
{
    static constexpr std::array<std::string_view, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", DAYS[static_cast<std::size_t>(tm.tm_wday)],
                       tm.tm_mday, MONTHS[static_cast<std::size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// The base path comes from a proxy header; anything beyond plain path
// characters could end the cookie's attribute or add one.
std::string cookie_path(const std::string& base)
{
    const bool safe = base.starts_with('/') && std::all_of(base.begin(), base.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 std::string_view("/-._~").find(c) != std::string_view::npos;
                      });
    return safe ? base : "/";
}

std::optional<double> number_of(const Value* value)
{
    if (value == nullptr) return std::nullopt;
    if (value->is_float()) return value->as_float();
    if (value->is_int()) return static_cast<double>(value->as_int());
    return std::nullopt;
}

const std::string& text_param(const List& params, std::size_t index, std::string_view method)
{
    if (index >= params.size() || !params[index].is_string())
        throw std::invalid_argument(fmt::format("{} takes {} text argument(s)", method, index + 1));
    return params[index].as_string();
}

double wall_seconds(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// Everything the loop's callbacks touch; they hold it weakly, so a check
// that finishes after the component is gone changes nothing.
struct Auth::Impl {
    struct State;
    std::shared_ptr<State> state;
};

struct Auth::Impl::State : std::enable_shared_from_this<State> {
    State(Config& c, Loop& l)
        : conf(c),
          loop(l),
          password_failures(LoginThrottleSettings{}),
          wall_anchor(wall_seconds(std::chrono::system_clock::now())),
          loop_anchor(l.now()),
          cleaner(l, [this] {
              // A failing round must not end the cleaning for good.
              try {
                  clean();
              } catch (...) {
                  logger().error("Cleaning web sessions failed: {}", Failure::current().describe());
              }
              return Pending<void>::ready();
          })
    {
    }

    // Wall time that moves with the loop's clock, so that virtual time
    // moves session expiry too.
    double now() const { return wall_anchor + Duration(loop.now() - loop_anchor).count(); }

    double timeout() const
    {
        return number_of(conf.config().find_string(SESSION_TIMEOUT_KEY)).value_or(DEFAULT_TIMEOUT);
    }

    Map sessions() const
    {
        const Value* value = conf.config().find_string(SESSIONS_KEY);
        return value && value->is_map() ? value->as_map() : Map{};
    }

    void store_sessions(Map sessions)
    {
        // An older file's list cannot take a map: the key's type is fixed.
        if (const Value* value = conf.config().find_string(SESSIONS_KEY); value && !value->is_map())
            conf.del_item(SESSIONS_KEY);
        conf.set_item(SESSIONS_KEY, Value(std::move(sessions)));
    }

    Map* stored_record(const std::string& digest)
    {
        Value* value = conf.config().find(Value(SESSIONS_KEY));
        if (value == nullptr || !value->is_map()) return nullptr;
        Value* record = value->as_map().find(Value(digest));
        return record && record->is_map() ? &record->as_map() : nullptr;
    }

    StoredPassword stored_password() const
    {
        return {conf.get(PWD_PBKDF2_KEY).string_or(), conf.get(PWD_SALT_KEY).string_or(),
                conf.get(PWD_SHA1_KEY).string_or()};
    }

    // The raw id of the stored session the request's cookie names.
    std::optional<std::string> find_session(const WebRequest& request)
    {
        const auto cookie = request.cookie(COOKIE_NAME);
        if (!cookie) return std::nullopt;
        auto id = id_from_cookie(*cookie);
        if (!id) return std::nullopt;
        const std::string digest = sha256_hex(*id);
        const Map* record = stored_record(digest);
        if (record == nullptr) return std::nullopt;
        // Known from here on, so that the session's end can be reported
        // with its id even when it was created by an earlier run.
        known_ids[digest] = *id;
        // A session past its expiry ends here rather than being renewed by
        // a request that arrives before the cleaner's next run.
        const auto expires = number_of(record->find_string("expires"));
        if (!expires || *expires < now()) {
            end_session(*id);
            return std::nullopt;
        }
        return id;
    }

    void set_cookie(WebRequest& request, const std::string& id, double expires) const
    {
        std::string cookie = fmt::format("{}={}{}; Expires={}; Path={}; HttpOnly; SameSite=Strict", COOKIE_NAME, id,
                                         checksum(id), http_date(expires), cookie_path(request.base_path));
        if (request.secure) cookie += "; Secure";
        request.add_response_header("Set-Cookie", std::move(cookie));
    }

    int check_request(WebRequest& request)
    {
        const auto id = find_session(request);
        int level = AUTH_LEVEL_NONE;
        if (id) {
            Map& record = *stored_record(sha256_hex(*id));
            const Value* stored_level = record.find_string("level");
            level = stored_level && stored_level->is_int() ? static_cast<int>(stored_level->as_int()) : AUTH_LEVEL_NONE;
            // Renewed in place: the new expiry reaches the file with its
            // next save rather than costing a write per request.
            const double expires = now() + timeout();
            record.set(Value("expires"), Value(expires));
            set_cookie(request, *id, expires);
        }
        request.auth_level = level;
        request.session_id = id.value_or("");
        return level;
    }

    void create_session(WebRequest& request)
    {
        const std::string id = random_hex(SESSION_ID_BYTES);
        const std::string digest = sha256_hex(id);
        const double expires = now() + timeout();
        Map sessions = this->sessions();
        while (sessions.size() >= MAX_SESSIONS) drop_soonest_expiring(sessions);
        set_cookie(request, id, expires);
        logger().debug("Creating session for {}", SESSION_LOGIN);
        sessions.set(Value(digest), Value(Map{{"login", Value(std::string(SESSION_LOGIN))},
                                              {"level", AUTH_LEVEL_ADMIN},
                                              {"expires", Value(expires)}}));
        store_sessions(std::move(sessions));
        known_ids[digest] = id;
        request.session_id = id;
        request.auth_level = AUTH_LEVEL_ADMIN;
    }

    void drop_soonest_expiring(Map& sessions)
    {
        auto soonest = sessions.begin();
        double soonest_expiry = 0;
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            const double expiry =
                it->second.is_map() ? number_of(it->second.as_map().find_string("expires")).value_or(0) : 0;
            if (it == sessions.begin() || expiry < soonest_expiry) {
                soonest = it;
                soonest_expiry = expiry;
            }
        }
        const Value digest = soonest->first;
        sessions.erase(digest);
        report_end(digest.str());
    }

    void report_end(const std::string& digest)
    {
        const auto known = known_ids.find(digest);
        if (known == known_ids.end()) return;
        const std::string id = known->second;
        known_ids.erase(known);
        for (const auto& handler : end_handlers) {
            try {
                handler(id);
            } catch (...) {
                logger().error("Session end handler failed: {}", Failure::current().describe());
            }
        }
    }

    void end_session(const std::string& id)
    {
        const std::string digest = sha256_hex(id);
        Map sessions = this->sessions();
        if (sessions.erase(Value(digest))) store_sessions(std::move(sessions));
        report_end(digest);
    }

    void clean()
    {
        const double current = now();
        Map sessions = this->sessions();
        std::vector<std::string> expired;
        for (const auto& [digest, record] : sessions) {
            const auto expires = record.is_map() ? number_of(record.as_map().find_string("expires")) : std::nullopt;
            if (!expires || *expires < current) expired.push_back(digest.str());
        }
        if (expired.empty()) return;
        for (const auto& digest : expired) sessions.erase(Value(digest));
        store_sessions(std::move(sessions));
        for (const auto& digest : expired) report_end(digest);
    }

    // The slow check runs on a worker, with copies of what web.conf holds.
    Pending<PasswordMatch> match_on_worker(const std::string& password)
    {
        return loop.defer_to_thread(
            [stored = stored_password(), password] { return match_password(stored, password); });
    }

    // A right password against the older SHA-1 digest: the digest is
    // replaced by a record, unless the password changed meanwhile.
    Pending<void> upgrade_legacy(const std::string& password)
    {
        const std::string seen_sha1 = stored_password().sha1;
        return loop.defer_to_thread([password] { return hash_password(password); })
            .then([weak = weak_from_this(), seen_sha1](const std::string& record) {
                const auto self = weak.lock();
                if (!self) return;
                const StoredPassword now_stored = self->stored_password();
                if (!now_stored.pbkdf2.empty() || now_stored.sha1 != seen_sha1) return;
                self->conf.set_item(PWD_PBKDF2_KEY, Value(record));
                self->conf.set_item(PWD_SHA1_KEY, Value(""));
            });
    }

    // A password is checked as soon as it comes, so that the right one is
    // answered at once whoever else is guessing. Only a wrong one waits, in
    // turn with every other failure whatever its address (there is one
    // password), so that guesses made in parallel from many connections
    // are answered no faster than one by one. The count of one address
    // would add nothing: it never exceeds that of the password.
    Pending<PasswordMatch> checked_match(const std::string& password)
    {
        const auto weak = weak_from_this();
        return match_on_worker(password).then([weak](PasswordMatch match) -> Pending<PasswordMatch> {
            const auto self = weak.lock();
            if (!self || match != PasswordMatch::wrong) return Pending<PasswordMatch>::ready(match);
            return self->answer_failure_later(match);
        });
    }

    Pending<PasswordMatch> answer_failure_later(PasswordMatch match)
    {
        // A stopping server answers at once: nothing may hold back its stop.
        if (stopping) return Pending<PasswordMatch>::ready(match);
        const TimePoint now = loop.now();
        const TimePoint due = password_failures.record_failure({}, now);
        Pending<PasswordMatch> answer;
        const std::uint64_t id = next_waiting_failure++;
        DelayedCall call = loop.call_later(Duration(due - now), [weak = weak_from_this(), id] {
            if (const auto self = weak.lock()) self->answer_waiting_failure(id);
        });
        waiting_failures.emplace(id, WaitingFailure{std::move(call), answer, match});
        return answer;
    }

    void answer_waiting_failure(std::uint64_t id)
    {
        auto waiting = waiting_failures.extract(id);
        if (waiting) waiting.mapped().answer.resolve(waiting.mapped().match);
    }

    // Answers every failure still waiting for its delay, now.
    void answer_waiting_failures()
    {
        auto waiting = std::move(waiting_failures);
        waiting_failures.clear();
        for (auto& [id, failure] : waiting) {
            failure.call.cancel();
            failure.answer.resolve(failure.match);
        }
    }

    Pending<Value> login(const WebRequestPtr& request, const std::string& password)
    {
        const auto weak = weak_from_this();
        return checked_match(password).then([weak, request, password](PasswordMatch match) -> Pending<Value> {
            const auto self = weak.lock();
            if (!self) return Pending<Value>::ready(Value(false));
            if (match != PasswordMatch::right && match != PasswordMatch::right_legacy) {
                self->log_no_details(match);
                logger().error("Login failed (ClientIP {})", request->client_address);
                return Pending<Value>::ready(Value(false));
            }
            logger().info("Login success (ClientIP {})", request->client_address);
            const Pending<void> upgraded =
                match == PasswordMatch::right_legacy ? self->upgrade_legacy(password) : Pending<void>::ready();
            return upgraded.then([weak, request]() -> Value {
                const auto self = weak.lock();
                if (!self) return Value(false);
                self->create_session(*request);
                return Value(true);
            });
        });
    }

    Pending<Value> change_password(const WebRequestPtr& request, const std::string& old_password,
                                   const std::string& new_password)
    {
        const auto weak = weak_from_this();
        return checked_match(old_password).then([weak, new_password](PasswordMatch match) -> Pending<Value> {
            const auto self = weak.lock();
            if (!self) return Pending<Value>::ready(Value(false));
            if (match != PasswordMatch::right && match != PasswordMatch::right_legacy) {
                self->log_no_details(match);
                return Pending<Value>::ready(Value(false));
            }
            return self->loop.defer_to_thread([new_password] { return hash_password(new_password); })
                .then([weak](const std::string& record) -> Value {
                    const auto self = weak.lock();
                    if (!self) return Value(false);
                    logger().debug("Changing password");
                    self->conf.set_item(PWD_PBKDF2_KEY, Value(record));
                    self->conf.set_item(PWD_SHA1_KEY, Value(""));
                    return Value(true);
                });
        });
    }

    static void log_no_details(PasswordMatch match)
    {
        if (match == PasswordMatch::no_password_stored) logger().debug("Failed to find config login details.");
    }

    struct WaitingFailure {
        DelayedCall call;
        Pending<PasswordMatch> answer;
        PasswordMatch match;
    };

    Config& conf;
    Loop& loop;
    // Failures of the one password, under one key.
    LoginThrottle password_failures;
    double wall_anchor;
    TimePoint loop_anchor;
    LoopingCall cleaner;
    // Digest → id of the sessions this process has seen; web.conf holds
    // digests only.
    std::map<std::string, std::string> known_ids;
    std::map<std::uint64_t, WaitingFailure> waiting_failures;
    std::uint64_t next_waiting_failure = 0;
    // Set by stop, cleared by start.
    bool stopping = false;
    std::vector<std::function<void(const std::string&)>> end_handlers;
};

Auth::Auth(Config& web_conf, JSON& json)
    : JSONComponent(&json, "Auth"),
      impl_(std::make_unique<Impl>(Impl{std::make_shared<Impl::State>(web_conf, Loop::current())}))
{
    const std::weak_ptr<Impl::State> weak = impl_->state;
    const auto with_state = [weak](auto f) {
        return [weak, f](const WebRequestPtr& request, const List& params) -> Pending<Value> {
            const auto state = weak.lock();
            if (!state) throw std::runtime_error("the web server is shutting down");
            return f(*state, request, params);
        };
    };
    export_methods({
        {"login", AUTH_LEVEL_NONE, with_state([](Impl::State& s, const WebRequestPtr& request, const List& params) {
             return s.login(request, text_param(params, 0, "auth.login"));
         })},
        {"check_session", AUTH_LEVEL_NONE, with_state([](Impl::State& s, const WebRequestPtr& request, const List&) {
             return Pending<Value>::ready(Value(s.find_session(*request).has_value()));
         })},
        {"delete_session", AUTH_LEVEL_DEFAULT,
         with_state([](Impl::State& s, const WebRequestPtr& request, const List&) {
             const auto id = request->session_id.empty() ? s.find_session(*request) : request->session_id;
             if (id && !id->empty()) s.end_session(*id);
             request->session_id.clear();
             return Pending<Value>::ready(Value(true));
         })},
        {"change_password", AUTH_LEVEL_DEFAULT,
         with_state([](Impl::State& s, const WebRequestPtr& request, const List& params) {
             return s.change_password(request, text_param(params, 0, "auth.change_password"),
                                      text_param(params, 1, "auth.change_password"));
         })},
    });
    json.set_auth(this);
}

Auth::~Auth()
{
    json_endpoint()->set_auth(nullptr);
    impl_->state->cleaner.stop();
}

void Auth::check_request(WebRequest& request, int required_level)
{
    const int level = impl_->state->check_request(request);
    if (level < required_level) throw NotAuthorizedError(Value(level), Value(required_level));
}

bool Auth::check_password(const std::string& password)
{
    Impl::State& state = *impl_->state;
    const PasswordMatch match = match_password(state.stored_password(), password);
    Impl::State::log_no_details(match);
    if (match == PasswordMatch::right_legacy) {
        state.conf.set_item(PWD_PBKDF2_KEY, Value(hash_password(password)));
        state.conf.set_item(PWD_SHA1_KEY, Value(""));
    }
    return match == PasswordMatch::right || match == PasswordMatch::right_legacy;
}

void Auth::add_session_end_handler(std::function<void(const std::string& session_id)> handler)
{
    impl_->state->end_handlers.push_back(std::move(handler));
}

Pending<void> Auth::start()
{
    impl_->state->stopping = false;
    auto& cleaner = impl_->state->cleaner;
    if (!cleaner.running())
        cleaner.start(CLEAN_INTERVAL)
            .add_callbacks(
                [] {},
                [](const Failure& failure) { logger().error("The session cleaner stopped: {}", failure.describe()); });
    return Pending<void>::ready();
}

Pending<void> Auth::stop()
{
    impl_->state->cleaner.stop();
    // Wrong passwords waiting out their delay are answered now, so that
    // the connections they hold do not keep the server from stopping.
    impl_->state->stopping = true;
    impl_->state->answer_waiting_failures();
    return Pending<void>::ready();
}

bool Auth::has_session_level(WebRequest& request, int level)
{
    try {
        check_request(request, level);
        return true;
    } catch (const NotAuthorizedError&) {
        return false;
    }
}

}  // namespace ostrel::web
