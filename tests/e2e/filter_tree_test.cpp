// Torrent lists filtered by a filter map, and the sidebars' filter tree, on
// a real ostreld holding six torrents of three owners: seeding, downloading
// from a libtorrent peer, paused, in error after a failed move, downloading
// from nobody behind a tracker that refuses connections, and queued behind
// the downloading limit. Every answer is judged per caller: an
// administrator, a normal user who owns some of them and sees one shared
// torrent of another, and a normal user who owns none and sees only that
// shared one.
//
// The torrents are made once for all tests of the file: building them
// takes most of the time. One test unshares a torrent for a moment and
// shares it again; no other changes anything.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/files/config_dir.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/daemon_torrent_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::TorrentFile;
using Labels = std::set<std::string>;

struct Account {
    const char* name;
    const char* password;
};
const Account FILTER_TREE_ADMIN{test::DaemonProcess::ADMIN_USER, test::DaemonProcess::ADMIN_PASSWORD};
const Account ALICE{"alice", "alice-secret"};
const Account BOB{"bob", "bob-secret"};
// Owns nothing: sees only the shared torrent.
const Account CAROL{"carol", "carol-secret"};

// Where a torrent's data is when it is added.
enum class Data { IN_DOWNLOADS, AT_PEER, NOWHERE };
enum class Tracker { ANSWERS, REFUSES };

struct FilterTreePlanned {
    // How the tests name it.
    const char* label;
    // Its top folder, which is also its name.
    const char* name;
    const Account* owner;
    bool shared;
    Data data;
    Tracker tracker;
    bool add_paused;
    // Where it settles once added; a failed move then puts "broken" in
    // error.
    const char* settles_in;
};

// Added in this order, which is also their queue order: with two active
// downloads allowed, "fetch" and "refused" take them and "waiting" is
// queued.
const FilterTreePlanned FILTER_TREE_PLANNED[] = {
    {"seed", "Nordic Sunrise", &FILTER_TREE_ADMIN, false, Data::IN_DOWNLOADS, Tracker::ANSWERS, false, "Seeding"},
    {"fetch", "nordic night", &ALICE, false, Data::AT_PEER, Tracker::ANSWERS, false, "Downloading"},
    {"paused", "Harbour Lights", &ALICE, false, Data::IN_DOWNLOADS, Tracker::ANSWERS, true, "Paused"},
    {"broken", "Broken Compass", &BOB, true, Data::IN_DOWNLOADS, Tracker::ANSWERS, false, "Seeding"},
    {"refused", "Quiet Meadow", &BOB, false, Data::NOWHERE, Tracker::REFUSES, false, "Downloading"},
    {"waiting", "Late Train", &ALICE, false, Data::NOWHERE, Tracker::ANSWERS, false, "Queued"},
};

// The refusing tracker's host is another loopback address, so that the
// tree has two tracker hosts; the capitals of its path are for the keyword
// filter, which must find them in any case.
constexpr const char* REFUSING_HOST = "127.0.0.2";
constexpr const char* REFUSING_PATH = "/Gate-Keeper/announce";

// Big and slowly served enough that "fetch" downloads for minutes, much
// longer than the tests run.
constexpr std::int64_t FETCH_SIZE = 8 * 1024 * 1024;
constexpr int PEER_UPLOAD_RATE = 32 * 1024;

// Shaped like a torrent id, but the id of no torrent here.
const std::string FILTER_TREE_UNKNOWN_ID(40, 'e');

// Transfer rates and tracker replies tell no event: asks again until the
// answer is `wanted`, each answer pacing the next question; the last one.
template <typename Ask, typename Wanted>
auto ask_until(Ask ask, const Wanted& wanted)
{
    const auto give_up = std::chrono::steady_clock::now() + test::E2E_TIMEOUT;
    auto answer = ask();
    while (answer != wanted && std::chrono::steady_clock::now() < give_up) answer = ask();
    return answer;
}

// The daemon with the planned torrents, and a client per account that the
// tests call as.
class Swarm {
public:
    Swarm()
    {
        test::client_loop();
        // The client pins the daemon's certificate in its configuration
        // folder: this one's, never the user's.
        fs::create_directories(dir_ / "client");
        if (!set_config_dir((dir_ / "client").string())) throw std::runtime_error("no client configuration folder");
        fs::create_directories(downloads_);

        std::vector<TorrentFile> files;
        std::vector<std::pair<fs::path, fs::path>> served;
        for (const FilterTreePlanned& planned : FILTER_TREE_PLANNED) {
            files.push_back(make_torrent(planned, static_cast<unsigned>(files.size())));
            if (planned.data == Data::AT_PEER) served.emplace_back(files.back().path, source_);
        }
        // The tracker names the peer for every torrent; connections for
        // those it does not serve end at the handshake.
        seeder_ = std::make_unique<test::LibtorrentSeeder>(served, dir_ / "seeder.txt", PEER_UPLOAD_RATE);
        tracker_.set_peers({seeder_->port()});

        daemon_ = std::make_unique<test::DaemonProcess>(
            dir_ / "config", test::torrent_core_conf(
                                 downloads_, Map{{"max_active_downloading", 2}, {"dont_count_slow_torrents", false}}));
        daemon_->start();
        clients_[FILTER_TREE_ADMIN.name] = daemon_->connect_admin();
        for (const Account* user : {&ALICE, &BOB, &CAROL})
            call(FILTER_TREE_ADMIN, "core.create_account", {user->name, user->password, "NORMAL"});
        for (const Account* user : {&ALICE, &CAROL})
            clients_[user->name] = daemon_->connect(user->name, user->password);

        for (std::size_t i = 0; i < files.size(); ++i) add(FILTER_TREE_PLANNED[i], files[i]);
        break_by_failed_move();
        const auto active = [&] { return labels(status_of(FILTER_TREE_ADMIN, Map{{"state", "Active"}})); };
        await_answer("\"fetch\" to move data", active, Labels{"fetch"});
        const auto tracker_failed = [&] { return tracker_status("refused").starts_with("Error:"); };
        await_answer("the refusing tracker to fail", tracker_failed, true);
    }

    ~Swarm()
    {
        for (auto& [name, client] : clients_) {
            try {
                test::await_value(client->disconnect());
            } catch (const std::exception&) {
                // Gone with the daemon already.
            }
        }
    }

    Value call(const Account& caller, const std::string& method, List args = {}, Map kwargs = {}) const
    {
        return test::await_value(clients_.at(caller.name)->call(method, std::move(args), std::move(kwargs)));
    }

    Value status_of(const Account& caller, const Map& filter, const List& keys = {"name"}) const
    {
        return call(caller, "core.get_torrents_status", {with_ids(filter), keys});
    }

    const std::string& id(const std::string& label) const { return ids_.at(label); }

    // The labels of the torrents an answer of get_torrents_status holds;
    // an id of no planned torrent stands for itself.
    Labels labels(const Value& statuses) const
    {
        Labels out;
        for (const auto& [id, status] : statuses.as_map()) {
            const auto label = labels_.find(id.as_string());
            out.insert(label == labels_.end() ? id.as_string() : label->second);
        }
        return out;
    }

    std::string output() const { return daemon_->output() + "--- peer ---\n" + seeder_->output(); }

private:
    test::TempDir dir_;
    const fs::path source_ = dir_ / "source";
    const fs::path downloads_ = dir_ / "downloads";
    test::LoopbackTracker tracker_;
    std::unique_ptr<test::LibtorrentSeeder> seeder_;
    std::unique_ptr<test::DaemonProcess> daemon_;
    std::map<std::string, std::unique_ptr<ui::Client>> clients_;
    std::map<std::string, std::string> ids_;
    std::map<std::string, std::string> labels_;

    TorrentFile make_torrent(const FilterTreePlanned& planned, unsigned seed)
    {
        const fs::path content = source_ / planned.name;
        if (planned.data == Data::AT_PEER)
            test::write_content(content / "track.bin", FETCH_SIZE, seed);
        else
            test::write_album(content, seed * 3);
        if (planned.data == Data::IN_DOWNLOADS)
            fs::copy(content, downloads_ / planned.name, fs::copy_options::recursive);
        const std::string tracker =
            planned.tracker == Tracker::ANSWERS
                ? tracker_.announce_url()
                : fmt::format("http://{}:{}{}", REFUSING_HOST, test::unused_loopback_port(), REFUSING_PATH);
        return test::make_torrent_with_mktorrent(content, tracker, dir_ / (std::string(planned.label) + ".torrent"));
    }

    // Added by the administrator on the owner's behalf, one after the
    // other, so that their queue order is the planned one.
    void add(const FilterTreePlanned& planned, const TorrentFile& file)
    {
        const Map options{
            {"owner", planned.owner->name}, {"shared", planned.shared}, {"add_paused", planned.add_paused}};
        const Value id =
            call(FILTER_TREE_ADMIN, "core.add_torrent_file", {file.path.filename().string(), file.base64(), options});
        if (id != Value(file.v1_hash)) throw std::runtime_error("adding " + file.name + " answered " + id.repr());
        ids_[planned.label] = file.v1_hash;
        labels_[file.v1_hash] = planned.label;
        const auto state = [&] { return status_value(planned.label, "state"); };
        await_answer(fmt::format("\"{}\" to be {}", planned.label, planned.settles_in), state,
                     Value(planned.settles_in));
    }

    // A regular file where the torrent's top folder would go makes the
    // engine's move fail half-way, which the daemon reports as an error of
    // the torrent.
    void break_by_failed_move()
    {
        const fs::path blocked = dir_ / "blocked";
        fs::create_directories(blocked);
        std::ofstream(blocked / "Broken Compass") << "in the way";
        call(FILTER_TREE_ADMIN, "core.move_storage", {List{id("broken")}, blocked.string()});
        const auto state = [&] { return status_value("broken", "state"); };
        await_answer("\"broken\" to be in error", state, Value("Error"));
    }

    Value status_value(const std::string& label, const std::string& key) const
    {
        const Map status = call(FILTER_TREE_ADMIN, "core.get_torrent_status", {id(label), List{key}}).as_map();
        const Value* value = status.find(Value(key));
        return value ? *value : Value();
    }
    std::string tracker_status(const std::string& label) const
    {
        return status_value(label, "tracker_status").string_or();
    }

    template <typename Ask, typename Wanted>
    void await_answer(const std::string& what, Ask ask, const Wanted& wanted) const
    {
        if (ask_until(ask, wanted) != wanted) throw std::runtime_error("waited in vain for " + what + "\n" + output());
    }

    // Labels in an "id" filter become the ids they name.
    Map with_ids(const Map& filter) const
    {
        Map out = filter;
        const Value* ids = filter.find(Value("id"));
        if (!ids) return out;
        const auto id_of = [&](const Value& label) {
            const auto it = label.is_string() ? ids_.find(label.as_string()) : ids_.end();
            return it == ids_.end() ? label : Value(it->second);
        };
        if (!ids->is_list()) {
            out.set("id", id_of(*ids));
            return out;
        }
        List resolved;
        for (const Value& label : ids->as_list()) resolved.push_back(id_of(label));
        out.set("id", std::move(resolved));
        return out;
    }
};

class FilterTreeTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<Swarm> swarm;
    static inline std::string setup_failure;

    static void SetUpTestSuite()
    {
        try {
            swarm = std::make_unique<Swarm>();
        } catch (const std::exception& e) {
            setup_failure = e.what();
        }
    }
    static void TearDownTestSuite() { swarm.reset(); }

    void SetUp() override { ASSERT_TRUE(swarm) << setup_failure; }

    Value tree(const Account& caller, Map kwargs = {})
    {
        return swarm->call(caller, "core.get_filter_tree", {}, std::move(kwargs));
    }

    // The tree once it equals `expected`, or the last one asked for: the
    // "Active" count follows transfer rates, and the refusing tracker's
    // status reads "Announce Sent" for a moment before each retry.
    Value settled_tree(const Account& caller, const Map& kwargs, const Value& expected)
    {
        return ask_until([&] { return tree(caller, kwargs); }, expected);
    }
};

// A shared torrent unshared for as long as the object lives.
class Unshared {
public:
    Unshared(const Swarm& swarm, std::string label) : swarm_(swarm), label_(std::move(label)) { share(false); }
    ~Unshared()
    {
        try {
            share(true);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "could not share it again: " << e.what();
        }
    }
    Unshared(const Unshared&) = delete;
    Unshared& operator=(const Unshared&) = delete;

private:
    const Swarm& swarm_;
    const std::string label_;

    void share(bool shared) const
    {
        swarm_.call(FILTER_TREE_ADMIN, "core.set_torrent_options", {List{swarm_.id(label_)}, Map{{"shared", shared}}});
    }
};

// Counts in the order of a tree's list.
using Counts = std::vector<std::pair<const char*, int>>;

Value counts(const Counts& entries)
{
    List out;
    for (const auto& [value, count] : entries) out.push_back(List{value, count});
    return out;
}

// The order every "state" list of a tree keeps.
const char* const STATE_ORDER[] = {"All",     "Active", "Allocating", "Checking", "Downloading",
                                   "Seeding", "Paused", "Error",      "Queued",   "Moving"};

// Every state in that order, those not named counting 0.
Counts every_state(const std::map<std::string, int>& nonzero)
{
    Counts out;
    for (const char* state : STATE_ORDER) {
        const auto it = nonzero.find(state);
        out.emplace_back(state, it == nonzero.end() ? 0 : it->second);
    }
    return out;
}

Value tree_of(const Counts& state, const Counts& tracker_host, const Counts& owner)
{
    return Map{{"state", counts(state)}, {"tracker_host", counts(tracker_host)}, {"owner", counts(owner)}};
}

TEST_F(FilterTreeTest, EmptyFilterAnswersEveryTorrentTheCallerSeesWithTheKeysAsked)
{
    const List keys{"name", "owner", "state"};
    for (const bool as_none : {false, true}) {
        SCOPED_TRACE(as_none ? "no filter map" : "empty filter map");
        const auto ask = [&](const Account& caller) {
            return swarm->call(caller, "core.get_torrents_status", {as_none ? Value() : Value(Map{}), keys});
        };
        const Value admins = ask(FILTER_TREE_ADMIN);
        EXPECT_EQ(swarm->labels(admins), (Labels{"seed", "fetch", "paused", "broken", "refused", "waiting"}));
        for (const FilterTreePlanned& planned : FILTER_TREE_PLANNED) {
            const Value* status = admins.as_map().find(Value(swarm->id(planned.label)));
            ASSERT_NE(status, nullptr) << planned.label;
            const char* state = std::string(planned.label) == "broken" ? "Error" : planned.settles_in;
            EXPECT_EQ(*status, Value(Map{{"name", planned.name}, {"owner", planned.owner->name}, {"state", state}}))
                << planned.label;
        }
        EXPECT_EQ(swarm->labels(ask(ALICE)), (Labels{"fetch", "paused", "broken", "waiting"}));
        EXPECT_EQ(swarm->labels(ask(CAROL)), (Labels{"broken"}));
    }
}

struct FilterRow {
    const char* what;
    // "id" values name torrents by label.
    Map filter;
    Labels admin_sees;
    Labels alice_sees;
};

const FilterRow FILTER_ROWS[] = {
    {"ids, one of them another user's unshared torrent, one unknown",
     Map{{"id", List{"fetch", "refused", "seed", "broken", FILTER_TREE_UNKNOWN_ID}}},
     {"fetch", "refused", "seed", "broken"},
     {"fetch", "broken"}},
    {"a single id", Map{{"id", "paused"}}, {"paused"}, {"paused"}},
    {"no ids", Map{{"id", List{}}}, {}, {}},
    {"one state", Map{{"state", "Seeding"}}, {"seed"}, {}},
    {"one state in a list", Map{{"state", List{"Downloading"}}}, {"fetch", "refused"}, {"fetch"}},
    {"two states", Map{{"state", List{"Paused", "Error"}}}, {"paused", "broken"}, {"paused", "broken"}},
    {"queued", Map{{"state", "Queued"}}, {"waiting"}, {"waiting"}},
    {"moving data, not merely downloading", Map{{"state", "Active"}}, {"fetch"}, {"fetch"}},
    {"moving data and in a state", Map{{"state", List{"Active", "Downloading"}}}, {"fetch"}, {"fetch"}},
    {"moving data is not a state of its own", Map{{"state", List{"Active", "Seeding"}}}, {}, {}},
    {"a keyword in names and paths", Map{{"keyword", "nordic"}}, {"seed", "fetch"}, {"fetch"}},
    {"two keywords must both match", Map{{"keyword", "nordic,seeding"}}, {"seed"}, {}},
    {"keywords of several values, in capitals", Map{{"keyword", List{"NORDIC", "Night"}}}, {"fetch"}, {"fetch"}},
    {"a keyword in the tracker's URL", Map{{"keyword", "gate-keeper"}}, {"refused"}, {}},
    {"a keyword in capitals in the tracker's URL", Map{{"keyword", "GATE-KEEPER"}}, {"refused"}, {}},
    {"a keyword in the tracker's status", Map{{"keyword", "error:"}}, {"refused"}, {}},
    {"a name without regard to case", Map{{"name", "NORDIC"}}, {"seed", "fetch"}, {"fetch"}},
    {"a capitalised name to match exactly", Map{{"name", "Nordic::match"}}, {"seed"}, {}},
    {"a lower-case name to match exactly", Map{{"name", "nordic::match"}}, {"fetch"}, {"fetch"}},
    {"a name with the marker twice is no exact match", Map{{"name", "Nordic::match::match"}}, {}, {}},
    {"only the first name counts", Map{{"name", List{"nordic::match", "Harbour"}}}, {"fetch"}, {"fetch"}},
    {"a tracker host",
     Map{{"tracker_host", "127.0.0.1"}},
     {"seed", "fetch", "paused", "broken", "waiting"},
     {"fetch", "paused", "broken", "waiting"}},
    {"only the first tracker host counts", Map{{"tracker_host", List{REFUSING_HOST, "127.0.0.1"}}}, {"refused"}, {}},
    {"a failing tracker", Map{{"tracker_host", "Error"}}, {"refused"}, {}},
    {"an owner", Map{{"owner", "bob"}}, {"broken", "refused"}, {"broken"}},
    {"owners",
     Map{{"owner", List{"alice", FILTER_TREE_ADMIN.name}}},
     {"seed", "fetch", "paused", "waiting"},
     {"fetch", "paused", "waiting"}},
    {"a status flag", Map{{"shared", true}}, {"broken"}, {"broken"}},
    {"a status key no torrent has", Map{{"no_such_key", "x"}}, {}, {}},
    {"ids and a name", Map{{"id", List{"seed", "fetch", "refused"}}, {"name", "nordic"}}, {"seed", "fetch"}, {"fetch"}},
    {"ids and a state", Map{{"id", List{"refused", "waiting"}}, {"state", "Queued"}}, {"waiting"}, {"waiting"}},
    {"a state and a failing tracker", Map{{"state", "Downloading"}, {"tracker_host", "Error"}}, {"refused"}, {}},
    {"an owner and states",
     Map{{"owner", "alice"}, {"state", List{"Queued", "Paused"}}},
     {"paused", "waiting"},
     {"paused", "waiting"}},
    {"a keyword and moving data", Map{{"keyword", "nordic"}, {"state", "Active"}}, {"fetch"}, {"fetch"}},
    {"a tracker host and an owner", Map{{"tracker_host", "127.0.0.1"}, {"owner", "bob"}}, {"broken"}, {"broken"}},
    {"a name and an unknown key", Map{{"name", "nordic"}, {"no_such_key", "x"}}, {}, {}},
};

TEST_F(FilterTreeTest, FilterMapsChooseTheMatchingTorrentsAmongThoseTheCallerSees)
{
    for (const FilterRow& row : FILTER_ROWS) {
        SCOPED_TRACE(fmt::format("{}: {}", row.what, Value(row.filter).repr()));
        for (const auto& [caller, expected] :
             {std::pair{&FILTER_TREE_ADMIN, row.admin_sees}, std::pair{&ALICE, row.alice_sees}}) {
            SCOPED_TRACE(caller->name);
            EXPECT_EQ(ask_until([&] { return swarm->labels(swarm->status_of(*caller, row.filter)); }, expected),
                      expected);
        }
    }
}

TEST_F(FilterTreeTest, FilterTreeCountsOnlyTheTorrentsTheCallerSees)
{
    const Value admins = tree_of(every_state({{"All", 6},
                                              {"Active", 1},
                                              {"Downloading", 2},
                                              {"Seeding", 1},
                                              {"Paused", 1},
                                              {"Error", 1},
                                              {"Queued", 1}}),
                                 {{"127.0.0.1", 5}, {REFUSING_HOST, 1}, {"All", 6}, {"Error", 1}},
                                 {{"", 0}, {"alice", 3}, {"bob", 2}, {FILTER_TREE_ADMIN.name, 1}});
    EXPECT_EQ(settled_tree(FILTER_TREE_ADMIN, {}, admins), admins);

    const Value alices = tree_of(
        every_state({{"All", 4}, {"Active", 1}, {"Downloading", 1}, {"Paused", 1}, {"Error", 1}, {"Queued", 1}}),
        {{"127.0.0.1", 4}, {"All", 4}, {"Error", 0}}, {{"", 0}, {"alice", 3}, {"bob", 1}});
    EXPECT_EQ(settled_tree(ALICE, Map{{"show_zero_hits", true}}, alices), alices);

    EXPECT_EQ(tree(CAROL), tree_of(every_state({{"All", 1}, {"Error", 1}}),
                                   {{"127.0.0.1", 1}, {"All", 1}, {"Error", 0}}, {{"", 0}, {"bob", 1}}));
}

TEST_F(FilterTreeTest, FilterTreeWithoutZeroHitsKeepsAllAndDropsEmptyValues)
{
    const Map no_zero_hits{{"show_zero_hits", false}};
    const Value admins = tree_of(
        {{"All", 6}, {"Active", 1}, {"Downloading", 2}, {"Seeding", 1}, {"Paused", 1}, {"Error", 1}, {"Queued", 1}},
        {{"127.0.0.1", 5}, {REFUSING_HOST, 1}, {"All", 6}, {"Error", 1}},
        {{"alice", 3}, {"bob", 2}, {FILTER_TREE_ADMIN.name, 1}});
    EXPECT_EQ(settled_tree(FILTER_TREE_ADMIN, no_zero_hits, admins), admins);

    const Value alices =
        tree_of({{"All", 4}, {"Active", 1}, {"Downloading", 1}, {"Paused", 1}, {"Error", 1}, {"Queued", 1}},
                {{"127.0.0.1", 4}, {"All", 4}}, {{"alice", 3}, {"bob", 1}});
    EXPECT_EQ(settled_tree(ALICE, no_zero_hits, alices), alices);
    EXPECT_EQ(tree(CAROL, no_zero_hits),
              tree_of({{"All", 1}, {"Error", 1}}, {{"127.0.0.1", 1}, {"All", 1}}, {{"bob", 1}}));

    // With nothing to see, "All" stays, counting nobody.
    const Unshared unshared(*swarm, "broken");
    EXPECT_EQ(tree(CAROL, no_zero_hits), tree_of({{"All", 0}}, {{"All", 0}}, {}));
    EXPECT_EQ(tree(CAROL), tree_of(every_state({}), {{"All", 0}, {"Error", 0}}, {{"", 0}}));
}

TEST_F(FilterTreeTest, FilterTreeLeavesOutHiddenFieldsAndRefusesUnknownOnes)
{
    const Value full = tree(ALICE);
    const auto field = [&](const char* name) { return full.as_map().at(name); };

    EXPECT_EQ(tree(ALICE, Map{{"hide_cat", List{"tracker_host"}}}),
              Value(Map{{"state", field("state")}, {"owner", field("owner")}}));
    EXPECT_EQ(tree(ALICE, Map{{"hide_cat", List{"state", "owner"}}}),
              Value(Map{{"tracker_host", field("tracker_host")}}));
    EXPECT_EQ(tree(ALICE, Map{{"hide_cat", List{"state", "tracker_host", "owner"}}}), Value(Map{}));

    for (const List& hidden : {List{"no_such_field"}, List{"owner", "no_such_field"}}) {
        SCOPED_TRACE(Value(hidden).repr());
        try {
            const Value answer = tree(ALICE, Map{{"hide_cat", hidden}});
            ADD_FAILURE() << "answered " << answer.repr();
        } catch (const WrappedException& e) {
            EXPECT_EQ(e.type(), "KeyError");
            EXPECT_NE(std::string(e.what()).find("no_such_field"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace ostrel
