// Who may see and address which torrent of a real ostreld: an
// administrator, the owner and another normal user, each on a connection
// of its own, against a shared and an unshared torrent of the owner. A
// torrent a session may not see must look to it exactly like an id that is
// not in the session: the same answers, the same errors, and no events.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ui/client/daemon_ssl_proxy.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TorrentFile;

const std::vector<std::string> HEARD_EVENTS{"TorrentAddedEvent", "TorrentStateChangedEvent", "TorrentRemovedEvent"};

// Shaped like a torrent id, but the id of no torrent here.
const std::string VISIBILITY_UNKNOWN_ID(40, 'f');

// What a call answered: its value, or its failure as the client rebuilt it.
struct Answer {
    bool ok = false;
    Value value;
    std::string failure;

    friend bool operator==(const Answer&, const Answer&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Answer& answer)
    {
        return out << (answer.ok ? answer.value.repr() : "failed: " + answer.failure);
    }

    // The same answer with every mention of one id turned into another.
    Answer naming(const std::string& from, const std::string& to) const
    {
        Answer renamed = *this;
        for (std::size_t at = 0; (at = renamed.failure.find(from, at)) != std::string::npos; at += to.size())
            renamed.failure.replace(at, from.size(), to);
        return renamed;
    }
};

Answer answer_of(const Pending<Value>& pending)
{
    try {
        return {true, test::await_value(pending), ""};
    } catch (const WrappedException& e) {
        return {false, Value(), fmt::format("{}({}): {}", e.class_name(), e.type(), e.what())};
    } catch (const OstrelError& e) {
        return {false, Value(), fmt::format("{}: {}", e.class_name(), e.what())};
    }
}

// A logged-in connection with event handlers of its own. The client facade
// shares one handler table between all its connections, so through it an
// event could not be told apart by the session that received it.
class UserSession {
public:
    UserSession(int port, const std::string& username, const std::string& password)
        : proxy_(std::make_shared<ui::DaemonSSLProxy>(ui::EventHandlerTable{})), heard_(std::make_shared<Heard>())
    {
        // Handlers run on a later loop turn, maybe after this object is
        // gone: they hold the list, not the session.
        for (const auto& name : HEARD_EVENTS)
            proxy_->register_event_handler(name, ui::make_event_handler([heard = heard_, name](const List& args) {
                                               heard->push_back({name, args});
                                           }));
        test::await_value(proxy_->connect("127.0.0.1", port));
        // The login asks for the events registered above.
        test::await_value(proxy_->authenticate(username, password));
        settle();
    }

    Pending<Value> call(const std::string& method, List args) { return proxy_->call(method, std::move(args)); }
    Answer answer(const std::string& method, List args) { return answer_of(call(method, std::move(args))); }

    std::size_t mark() const { return heard_->size(); }
    // Events since `mark` whose arguments begin with `prefix` (any name
    // when `name` is empty).
    std::size_t heard_since(std::size_t mark, const std::string& name, const List& prefix) const
    {
        return static_cast<std::size_t>(
            std::count_if(heard_->begin() + static_cast<std::ptrdiff_t>(mark), heard_->end(),
                          [&](const test::EventRecorder::Event& event) {
                              return (name.empty() || event.name == name) && event.args.size() >= prefix.size() &&
                                     std::equal(prefix.begin(), prefix.end(), event.args.begin());
                          }));
    }
    bool await(std::size_t mark, const std::string& name, const List& prefix)
    {
        return test::run_loop_until([&] { return heard_since(mark, name, prefix) > 0; });
    }

    // Once this returns, every event the daemon sent this session before
    // has been handled: the daemon writes events and answers to one
    // connection in order, and the handlers of events read before the
    // answer were queued ahead of the turn waited for here.
    void settle()
    {
        test::await_value(call("daemon.get_version", {}));
        bool turned = false;
        test::client_loop().call_soon([&turned] { turned = true; });
        test::run_loop_until([&] { return turned; });
    }

    std::string describe() const
    {
        std::string out;
        for (const auto& event : *heard_) out += event.name + Value(event.args).repr() + "\n";
        return out;
    }

private:
    using Heard = std::vector<test::EventRecorder::Event>;
    std::shared_ptr<ui::DaemonSSLProxy> proxy_;
    std::shared_ptr<Heard> heard_;
};

struct Viewer {
    const char* name;
    const char* password;
    const char* authlevel;
};
const Viewer OWNER{"owner", "owner-secret", "NORMAL"};
const Viewer OTHER{"other", "other-secret", "NORMAL"};
const Viewer VISIBILITY_ADMIN{"boss", "boss-secret", "ADMIN"};

struct VisibilityRow {
    const Viewer* viewer;
    bool shared;
    bool sees;
};

const VisibilityRow VISIBILITY_ROWS[] = {
    {&VISIBILITY_ADMIN, true, true},
    {&VISIBILITY_ADMIN, false, true},
    {&OWNER, true, true},
    {&OWNER, false, true},
    {&OTHER, true, true},
    {&OTHER, false, false},
};

// A method that names one torrent, with its arguments for an id: for a
// torrent the caller may not see it must answer as for an unknown id, and
// change nothing.
struct AddressedCall {
    const char* method;
    std::function<List(const std::string& id)> args;
};

const List STATUS_KEYS{"owner", "shared"};

// The status calls, each with the torrent's fields in its answer.
const std::vector<std::pair<AddressedCall, std::function<Value(const Value&, const std::string&)>>> STATUS_CALLS{
    {{"core.get_torrent_status",
      [](const std::string& id) {
          return List{id, STATUS_KEYS};
      }},
     [](const Value& answer, const std::string&) { return answer; }},
    {{"core.get_torrents_status",
      [](const std::string& id) {
          return List{Map{{"id", List{id}}}, STATUS_KEYS};
      }},
     [](const Value& answer, const std::string& id) {
         const Value* fields = answer.as_map().find(id);
         return fields ? *fields : Value();
     }},
};

const AddressedCall PAUSE{"core.pause_torrent", [](const std::string& id) { return List{id}; }};
const AddressedCall REMOVE{"core.remove_torrent", [](const std::string& id) { return List{id, false}; }};

// Methods that change nothing a later row looks at, when they succeed.
const std::vector<AddressedCall> HARMLESS_CALLS{
    {"core.get_magnet_uri", [](const std::string& id) { return List{id}; }},
    {"core.force_reannounce", [](const std::string& id) { return List{List{id}}; }},
    {"core.connect_peer",
     [](const std::string& id) {
         return List{id, "127.0.0.1", 9};
     }},
    {"core.rename_files",
     [](const std::string& id) {
         return List{id, List{}};
     }},
    {"core.rename_folder",
     [](const std::string& id) {
         return List{id, "no-such-folder/", "elsewhere/"};
     }},
};

AddressedCall set_max_connections(int limit)
{
    return {"core.set_torrent_options", [limit](const std::string& id) {
                return List{List{id}, Map{{"max_connections", limit}}};
            }};
}

class TorrentVisibilityTest : public test::DaemonTorrentTest {
protected:
    std::map<bool, TorrentFile> torrents;
    std::map<std::string, std::unique_ptr<UserSession>> sessions;

    void SetUp() override
    {
        DaemonTorrentTest::SetUp();
        for (const bool shared : {true, false}) {
            const std::string name = shared ? "shared" : "unshared";
            test::write_album(source / name, shared ? 61 : 62);
            fs::copy(source / name, downloads / name, fs::copy_options::recursive);
            torrents[shared] =
                test::make_torrent_with_mktorrent(source / name, tracker.announce_url(), dir / (name + ".torrent"));
        }
        start_daemon();
        for (const Viewer* viewer : {&OWNER, &OTHER, &VISIBILITY_ADMIN}) {
            call("core.create_account", {viewer->name, viewer->password, viewer->authlevel});
            sessions[viewer->name] = std::make_unique<UserSession>(daemon->port(), viewer->name, viewer->password);
        }
        for (const bool shared : {true, false}) add_as_owner(shared);
    }

    void TearDown() override
    {
        sessions.clear();
        DaemonTorrentTest::TearDown();
    }

    UserSession& session(const Viewer& viewer) { return *sessions.at(viewer.name); }

    // Added by the owner's own session, which makes it the owner.
    void add_as_owner(bool shared)
    {
        const TorrentFile& torrent = torrents.at(shared);
        const Value id = test::await_value(session(OWNER).call(
            "core.add_torrent_file", {torrent.path.filename().string(), torrent.base64(), Map{{"shared", shared}}}));
        ASSERT_EQ(id, Value(torrent.v1_hash)) << daemon->output();
        ASSERT_TRUE(await_state(torrent.v1_hash, "Seeding"));
    }

    bool listed(UserSession& viewer, const std::string& id)
    {
        const Value ids = test::await_value(viewer.call("core.get_session_state", {}));
        const Value statuses = test::await_value(viewer.call("core.get_torrents_status", {Map{}, List{"name"}}));
        const bool in_state = std::ranges::count(ids.as_list(), Value(id)) == 1;
        EXPECT_EQ(statuses.as_map().contains(id), in_state) << "the session state and the status list disagree";
        return in_state;
    }

    // The torrent's option as the administrator reads it.
    Value option_of(const std::string& id, const std::string& key) { return status(id, {key}).at(key); }

    // A call that names a torrent, made by `viewer`: for a visible torrent
    // it must answer; for an invisible one exactly as for an unknown id.
    ::testing::AssertionResult addressed(UserSession& viewer, bool sees, const AddressedCall& probe,
                                         const std::string& id, Answer* visible_answer = nullptr)
    {
        const Answer got = viewer.answer(probe.method, probe.args(id));
        if (visible_answer) *visible_answer = got;
        if (sees) {
            if (got.ok) return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << probe.method << " of a visible torrent " << got;
        }
        const Answer unknown =
            viewer.answer(probe.method, probe.args(VISIBILITY_UNKNOWN_ID)).naming(VISIBILITY_UNKNOWN_ID, id);
        if (got == unknown) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << probe.method << " of an invisible torrent answered " << got
                                             << " where an unknown id answers " << unknown;
    }
};

TEST_F(TorrentVisibilityTest, OnlyTheOwnerAndAdministratorsSeeAnUnsharedTorrent)
{
    int limit = 20;
    for (const VisibilityRow& row : VISIBILITY_ROWS) {
        const std::string& id = torrents.at(row.shared).v1_hash;
        UserSession& viewer = session(*row.viewer);
        SCOPED_TRACE(fmt::format("{} and the {} torrent", row.viewer->name, row.shared ? "shared" : "unshared"));
        const std::size_t row_start = viewer.mark();

        // Status.
        EXPECT_EQ(listed(viewer, id), row.sees);
        for (const auto& [probe, fields_of] : STATUS_CALLS) {
            Answer answer;
            EXPECT_TRUE(addressed(viewer, row.sees, probe, id, &answer));
            if (row.sees && answer.ok) {
                EXPECT_EQ(fields_of(answer.value, id), Value(Map{{"owner", OWNER.name}, {"shared", row.shared}}))
                    << probe.method;
            }
        }

        // Controls.
        for (const AddressedCall& probe : HARMLESS_CALLS) EXPECT_TRUE(addressed(viewer, row.sees, probe, id));
        const Value limit_before = option_of(id, "max_connections");
        EXPECT_TRUE(addressed(viewer, row.sees, set_max_connections(++limit), id));
        EXPECT_EQ(option_of(id, "max_connections"), row.sees ? Value(limit) : limit_before);

        std::size_t mark = viewer.mark();
        EXPECT_TRUE(addressed(viewer, row.sees, PAUSE, id));
        // The engine's own flag: the status reads it after the pause reached it.
        EXPECT_EQ(status(id, {"paused"}), (Map{{"paused", row.sees}}));
        if (row.sees) {
            EXPECT_TRUE(viewer.await(mark, "TorrentStateChangedEvent", {id, "Paused"})) << viewer.describe();
            call("core.resume_torrent", {id});
        }
        ASSERT_TRUE(await_state(id, "Seeding"));

        // A pause by somebody else is told to those who see the torrent.
        mark = viewer.mark();
        call("core.pause_torrent", {id});
        ASSERT_TRUE(await_state(id, "Paused"));
        viewer.settle();
        EXPECT_EQ(viewer.heard_since(mark, "TorrentStateChangedEvent", {id, "Paused"}), row.sees ? 1u : 0u)
            << viewer.describe();
        call("core.resume_torrent", {id});
        ASSERT_TRUE(await_state(id, "Seeding"));

        // Removal: by the viewer when it may, else by the administrator; then
        // the owner adds the torrent again for the next row.
        mark = viewer.mark();
        const std::size_t removals = events->count("TorrentRemovedEvent", {id});
        Answer removal;
        EXPECT_TRUE(addressed(viewer, row.sees, REMOVE, id, &removal));
        if (row.sees) {
            EXPECT_EQ(removal.value, Value(true));
        } else {
            EXPECT_EQ(status(id, {"owner"}), (Map{{"owner", OWNER.name}})) << "the refused removal removed it";
            EXPECT_EQ(call("core.remove_torrent", {id, false}), Value(true));
        }
        ASSERT_TRUE(test::run_loop_until([&] { return events->count("TorrentRemovedEvent", {id}) > removals; }))
            << events->describe();
        viewer.settle();
        EXPECT_EQ(viewer.heard_since(mark, "TorrentRemovedEvent", {id}), row.sees ? 1u : 0u) << viewer.describe();

        mark = viewer.mark();
        add_as_owner(row.shared);
        viewer.settle();
        EXPECT_EQ(viewer.heard_since(mark, "TorrentAddedEvent", {id}), row.sees ? 1u : 0u) << viewer.describe();

        if (!row.sees) {
            EXPECT_EQ(viewer.heard_since(row_start, "", {id}), 0u) << "heard of a torrent it may not see:\n"
                                                                   << viewer.describe();
        }
    }
}

// Without ids, pause and resume mean every torrent the caller sees, and
// only those.
TEST_F(TorrentVisibilityTest, PauseAndResumeOfAllTouchOnlyTheTorrentsTheCallerSees)
{
    const std::string& shared = torrents.at(true).v1_hash;
    const std::string& unshared = torrents.at(false).v1_hash;
    UserSession& other = session(OTHER);

    EXPECT_EQ(test::await_value(other.call("core.pause_torrents", {})), Value());
    ASSERT_TRUE(await_state(shared, "Paused"));
    // The engine's own flag: the status reads it after any pause reached it.
    EXPECT_EQ(status(unshared, {"paused"}), (Map{{"paused", false}}));

    call("core.pause_torrent", {unshared});
    ASSERT_TRUE(await_state(unshared, "Paused"));
    EXPECT_EQ(test::await_value(other.call("core.resume_torrents", {List{}})), Value());
    ASSERT_TRUE(await_state(shared, "Seeding"));
    EXPECT_EQ(status(unshared, {"paused"}), (Map{{"paused", true}}));
}

}  // namespace
}  // namespace ostrel
