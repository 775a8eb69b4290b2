// The "core" methods that add, prefetch, remove and create torrents, called
// through their table on a Core with a real engine session and the alert
// manager running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrel/core/alert_manager.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_journal.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/core/torrent_state_files.hpp"
#include "ostrel/platform/http_downloader.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/torrent/magnet.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/core_methods_fixture.hpp"
#include "tests/support/loopback_http_server.hpp"
#include "tests/support/scratch_files.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::dump;
using test_engine::error_text;
using test_engine::id_of;

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

using test::names_in;

class CoreRPCAddTest : public test_engine::CoreMethodsFixture {
protected:
    // Outside the configuration folder, which takes no torrent files.
    test::TempDir scratch;

    void SetUp() override
    {
        CoreMethodsFixture::SetUp();
        record_events({"TorrentAddedEvent", "TorrentRemovedEvent"});
    }

    using CoreMethodsFixture::call;
    Value call(const std::string& name, const List& args = {}) { return call(name, args, admin); }
    // The ids a start would load: those of torrents.state with the
    // journal's changes.
    std::set<std::string> saved_ids()
    {
        TorrentManagerState state = state_of(open_state(tm().state_dir()));
        apply_journal(state, read_journal(tm().state_dir()).entries, false);
        std::set<std::string> ids;
        for (const auto& record : state.torrents) ids.insert(record.torrent_id);
        return ids;
    }
    // Calls the method like call, and answers its value together with the
    // ids the saved state named at the moment the answer came.
    std::pair<Value, std::set<std::string>> call_noting_state(const std::string& name, const List& args)
    {
        auto noted = std::make_shared<std::set<std::string>>();
        const Value value = answer_of(name, start_call(name, args, admin).then([this, noted](const Value& answer) {
            *noted = saved_ids();
            return answer;
        }));
        return {value, *noted};
    }
    // Lets a save of torrents.state under way on its worker finish.
    void finish_saving()
    {
        ASSERT_TRUE(loop.run_until([&] { return !tm().is_saving_state(); }));
    }

    std::shared_ptr<lt::torrent_info> content(const std::string& folder)
    {
        return make_content(folder, {{"a.bin", 40 * 1024}, {"b.bin", 20 * 1024}});
    }
    Map options() const { return Map{{"download_location", nowhere.path().string()}}; }
    // (file name, filedump, options) of the torrent.
    List file_entry(const lt::torrent_info& info) const
    {
        return List{info.name() + ".torrent", base64_encode(dump(info)), options()};
    }
};

// ---- Torrent files ----

TEST_F(CoreRPCAddTest, TorrentFilesAreAddedFromTheirBase64Text)
{
    const auto first = content("first");
    EXPECT_EQ(call("add_torrent_file_async", file_entry(*first)), Value(id_of(*first)));
    ASSERT_TRUE(tm().contains(id_of(*first)));
    EXPECT_EQ(tm()[id_of(*first)].filename(), "first.torrent");

    // Characters outside the alphabet, such as line breaks, are skipped.
    const auto second = content("second");
    std::string wrapped = base64_encode(dump(*second));
    for (std::size_t at = 76; at < wrapped.size(); at += 77) wrapped.insert(at, "\n");
    EXPECT_EQ(call("add_torrent_file", {"second.torrent", wrapped, options()}), Value(id_of(*second)));
    EXPECT_TRUE(tm().contains(id_of(*second)));
    EXPECT_EQ(events_named("TorrentAddedEvent"), (std::vector<List>{{id_of(*first), false}, {id_of(*second), false}}));
}

TEST_F(CoreRPCAddTest, FiledumpsThatAreNotBase64TextFailTheAdd)
{
    const auto info = content("bad");
    struct Case {
        std::string method;
        Value filedump;
        std::string error;
        // Whether the decoding failure is logged rather than answered.
        bool logged;
    };
    const std::string undecodable = "AddTorrentError: Unable to add torrent, decoding filedump failed: ";
    const std::vector<Case> cases{
        // The decoder's own refusal, which the asynchronous add answers.
        {"add_torrent_file_async", "YQ", "invalid_argument: Invalid base64 text: incorrect padding", false},
        {"add_torrent_file_async", "YWJjZA=", "invalid_argument: Invalid base64 text: incorrect padding", false},
        {"add_torrent_file", "YQ", undecodable, true},
        {"add_torrent_file_async", 5, undecodable, true},
        {"add_torrent_file", List{base64_encode(dump(*info))}, undecodable, true},
        {"add_torrent_file", Value(),
         "AddTorrentError: You must specify a valid torrent_info, torrent state or magnet.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.filedump.repr());
        test::LogCapture logs;
        const std::string error = error_text([&] { call(c.method, {"bad.torrent", c.filedump, options()}); });
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        EXPECT_EQ(logs.count(log::ERROR, "There was an error decoding the filedump string: "), c.logged ? 1u : 0u);
        EXPECT_EQ(tm().size(), 0u);
        EXPECT_EQ(core->session().get_torrents().size(), 0u);
    }
}

TEST_F(CoreRPCAddTest, TheGivenFileNameIsKeptAsACleanBaseName)
{
    // Kept so even when no copy is written.
    const auto plain = content("plain");
    const Value plain_id =
        call("add_torrent_file", {"../state/../../plain.torrent", base64_encode(dump(*plain)), options()});
    EXPECT_EQ(tm()[plain_id.as_string()].filename(), "plain.torrent");

    const fs::path copies = scratch.path() / "copies";
    fs::create_directories(copies);
    core->config().set_item("copy_torrent_file", true);
    core->config().set_item("torrentfiles_location", copies.string());
    struct Case {
        std::string given;
        std::string kept;
    };
    const std::vector<Case> cases{
        {"../../evil.torrent", "evil.torrent"},
        {"..\\..\\windows.torrent", "windows.torrent"},
        {(scratch.path() / "elsewhere.torrent").string(), "elsewhere.torrent"},
        {" spaced .torrent ", "spaced .torrent"},
        // Nothing usable left: the torrent's own name.
        {"../", "fallback4.torrent"},
        {"..", "fallback5.torrent"},
        {"", "fallback6.torrent"},
    };
    std::set<std::string> expected_copies;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.given);
        const auto info = content("fallback" + std::to_string(i));
        const Value id = call("add_torrent_file", {c.given, base64_encode(dump(*info)), options()});
        EXPECT_EQ(tm()[id.as_string()].filename(), c.kept);
        expected_copies.insert(c.kept);
        EXPECT_EQ(names_in(copies), expected_copies);
    }
    EXPECT_FALSE(fs::exists(scratch.path() / "evil.torrent"));
    EXPECT_FALSE(fs::exists(scratch.path().parent_path() / "evil.torrent"));
    EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere.torrent")) << "an absolute path names only the copy";
}

TEST_F(CoreRPCAddTest, SeveralFilesAreAddedInOrderAndJournaledOnce)
{
    const auto present = content("present");
    call("add_torrent_file", file_entry(*present));
    finish_saving();
    struct Case {
        std::string what;
        // Index of the torrent already in the session.
        std::size_t duplicate;
    };
    for (const Case& c : {Case{"second", 1}, Case{"last", 2}}) {
        SCOPED_TRACE("the " + c.what + " is in the session");
        std::vector<std::shared_ptr<lt::torrent_info>> infos;
        List files;
        for (std::size_t i = 0; i < 3; ++i) {
            infos.push_back(i == c.duplicate ? present : content(c.what + std::to_string(i)));
            files.push_back(file_entry(*infos.back()));
        }
        const std::size_t before = tm().size();
        test::LogCapture logs;

        const Value errors = call("add_torrent_files", {Value(files)});
        finish_saving();
        const std::string refusal = "Torrent already in session (" + id_of(*present) + ").";
        EXPECT_EQ(errors, Value(List{refusal}));
        EXPECT_EQ(tm().size(), before + 2);
        for (const auto& info : infos) EXPECT_TRUE(tm().contains(id_of(*info)));
        EXPECT_EQ(logs.count(log::WARNING, "Error when adding torrent: " + refusal), 1u);
        EXPECT_EQ(logs.count(log::DEBUG, "Journaling "), 1u);
        EXPECT_EQ(logs.count(log::DEBUG, "Journaling 2 changes"), 1u);
    }
    EXPECT_EQ(call("add_torrent_files", {Value(List{})}), Value(List{}));
}

// The files of a batch go to the engine together: a file repeated in the
// batch still meets its first copy in the session, and every added file is
// in the state folder once the call has answered.
TEST_F(CoreRPCAddTest, AFileRepeatedInOneBatchMeetsItsFirstCopyInTheSession)
{
    const auto repeated = content("repeated");
    const auto other = content("other");
    const List files{file_entry(*repeated), file_entry(*other), file_entry(*repeated)};

    const Value errors = call("add_torrent_files", {Value(files)});
    EXPECT_EQ(errors, Value(List{"Torrent already in session (" + id_of(*repeated) + ")."}));
    for (const auto& info : {repeated, other}) {
        EXPECT_TRUE(tm().contains(id_of(*info)));
        EXPECT_TRUE(fs::exists(tm().state_dir() / (id_of(*info) + ".torrent"))) << id_of(*info);
    }
    EXPECT_EQ(tm().torrents().front()->torrent_id(), id_of(*repeated)) << "added in the files' order";
}

TEST_F(CoreRPCAddTest, ABatchEndsAtAFileThatIsNotBase64AndKeepsWhatCameBefore)
{
    const auto before = content("before");
    const auto after = content("after");
    test::LogCapture logs;
    const List files{file_entry(*before), List{"bad.torrent", "YQ", options()}, file_entry(*after)};
    EXPECT_EQ(error_text([&] { call("add_torrent_files", {Value(files)}); }),
              "invalid_argument: Invalid base64 text: incorrect padding");
    finish_saving();
    EXPECT_TRUE(tm().contains(id_of(*before)));
    EXPECT_FALSE(tm().contains(id_of(*after)));
    EXPECT_EQ(logs.count(log::DEBUG, "Journaling 1 changes"), 1u) << "what was added is saved";

    // A malformed entry is found before anything is added.
    const auto unadded = content("unadded");
    EXPECT_TRUE(error_text([&] {
                    call("add_torrent_files", {Value(List{file_entry(*unadded), List{"x.torrent", "YQ=="}})});
                }).starts_with("TypeError: each of torrent_files must be (filename, filedump, options)"));
    EXPECT_FALSE(tm().contains(id_of(*unadded)));
}

// ---- URLs and magnets ----

TEST_F(CoreRPCAddTest, ATorrentFileIsAddedFromAURLThroughATemporaryFileThatGoes)
{
    const test::TempDir temp;
    const test::ScopedEnv tmpdir("TMPDIR", temp.path().string());
    const auto info = content("fetched");
    test::LoopbackHTTPServer server;
    server.route("/fetched.torrent",
                 test::http_response(200, "OK", {{"Content-Type", "application/x-bittorrent"}}, dump(*info)));
    server.route("/missing.torrent", test::http_response(404, "Not Found", {}, ""));
    const std::string base = "http://someone:hunter2@127.0.0.1:" + std::to_string(server.port());
    test::LogCapture logs;

    const Value id = call("add_torrent_url", {base + "/fetched.torrent?passkey=SECRET", options(),
                                              Map{{"Cookie", "uid=1"}, {"X-Twice", List{"a", "b"}}}});
    EXPECT_EQ(id, Value(id_of(*info)));
    const std::string kept = tm()[id.as_string()].filename();
    EXPECT_TRUE(kept.starts_with("ostrel_url.") && kept.ends_with(".torrent")) << kept;
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = server.requests()[0].head;
    EXPECT_NE(head.find("Cookie: uid=1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Twice: a\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Twice: b\r\n"), std::string::npos) << head;
    EXPECT_TRUE(names_in(temp.path()).empty());
    const std::string shown = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(logs.count(log::INFO, "Attempting to add URL " + shown + "/fetched.torrent"), 1u);

    EXPECT_EQ(error_text([&] {
                  call("add_torrent_url", {base + "/missing.torrent?passkey=SECRET", options()});
              }),
              "HTTPError: 404 Not Found");
    EXPECT_EQ(logs.count(log::ERROR, "Failed to add torrent from URL " + shown + "/missing.torrent"), 1u);
    EXPECT_TRUE(names_in(temp.path()).empty());
    EXPECT_EQ(tm().size(), 1u);

    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find("SECRET"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
    }
}

TEST_F(CoreRPCAddTest, AMagnetIsAddedWithoutMetadata)
{
    const auto info = content("magnet");
    Map paused = options();
    paused.set("add_paused", true);
    const Value id = call("add_torrent_magnet", {create_magnet_uri(id_of(*info), "By magnet"), paused});
    EXPECT_EQ(id, Value(id_of(*info)));
    EXPECT_FALSE(tm()[id.as_string()].has_metadata());
    EXPECT_EQ(error_text([&] {
                  call("add_torrent_magnet", {"magnet:?dn=nohash", options()});
              }),
              "AddTorrentError: Unable to add magnet, invalid magnet info: magnet:?dn=nohash");
}

TEST_F(CoreRPCAddTest, APrefetchNobodyServesAnswersEmptyMetadataAtItsTimeOut)
{
    const auto info = content("prefetch");
    const Pending<Value> result =
        start_call("prefetch_magnet_metadata", {create_magnet_uri(id_of(*info), "prefetch"), 5}, admin);
    loop.run_ready();
    EXPECT_FALSE(result.is_ready());
    loop.advance(Duration(5));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result.value(), Value(List{id_of(*info), ""}));
    EXPECT_EQ(core->session().get_torrents().size(), 0u);
}

// ---- Removal ----

TEST_F(CoreRPCAddTest, ATorrentIsRemovedOnlyByThoseWhoSeeIt)
{
    const auto info = content("single");
    const std::string id = call("add_torrent_file", file_entry(*info)).as_string();
    const std::string unknown = "InvalidTorrentError: torrent_id " + id + " not in session.";
    EXPECT_EQ(error_text([&] { call("remove_torrent", {id, false}, alice); }), unknown);
    EXPECT_EQ(call("remove_torrent", {id, false}), Value(true));
    EXPECT_FALSE(tm().contains(id));
    EXPECT_EQ(error_text([&] { call("remove_torrent", {id, false}); }), unknown);
}

TEST_F(CoreRPCAddTest, SeveralRemovalsCollectTheIdsNotInTheSessionAndAreJournaledOnce)
{
    const std::string own = call("add_torrent_file", file_entry(*content("own")), alice).as_string();
    const std::string other = call("add_torrent_file", file_entry(*content("other"))).as_string();
    const std::string gone = call("add_torrent_file", file_entry(*content("gone"))).as_string();
    finish_saving();
    test::LogCapture logs;

    const Pending<Value> removing = start_call("remove_torrents", {List{own, "unknown", other}, false}, alice);
    EXPECT_FALSE(removing.is_ready()) << "the removals wait for the next loop turn";
    EXPECT_TRUE(tm().contains(own));
    ASSERT_TRUE(loop.run_until([&] { return removing.is_ready(); }));
    finish_saving();
    ASSERT_TRUE(removing.has_value());
    EXPECT_EQ(removing.value(), Value(List{List{"unknown", "torrent_id unknown not in session."},
                                           List{other, "torrent_id " + other + " not in session."}}));
    EXPECT_FALSE(tm().contains(own));
    EXPECT_TRUE(tm().contains(other)) << "alice cannot see it";
    EXPECT_EQ(logs.count(log::INFO, "Removing 3 torrents from core."), 1u);
    EXPECT_EQ(logs.count(log::WARNING, "Failed to remove 2 of 3 torrents."), 1u);
    EXPECT_EQ(logs.count(log::DEBUG, "Journaling 1 changes"), 1u);

    EXPECT_EQ(call("remove_torrents", {List{other, gone}, true}), Value(List{}));
    EXPECT_EQ(tm().size(), 0u);
}

// ---- Answers and the saved state ----

// A client told that a torrent was added or removed finds it so after the
// daemon is killed: the answer comes once the saved state (torrents.state
// and the journal) says so, also when a save was running.
TEST_F(CoreRPCAddTest, AddsAndRemovalsAreAnsweredOnlyOnceTorrentsStateSaysSo)
{
    const auto file = content("file");
    const auto async_file = content("async");
    const auto batch_first = content("batch-first");
    const auto batch_last = content("batch-last");
    const auto magnet = content("magnet");
    struct Case {
        std::string method;
        List args;
        // The torrent whose presence the answer settles.
        std::string id;
        bool present;
    };
    const std::vector<Case> cases{
        {"add_torrent_file", file_entry(*file), id_of(*file), true},
        {"add_torrent_file_async", file_entry(*async_file), id_of(*async_file), true},
        {"add_torrent_files", {List{file_entry(*batch_first), file_entry(*batch_last)}}, id_of(*batch_first), true},
        {"add_torrent_magnet", {create_magnet_uri(id_of(*magnet), "magnet"), options()}, id_of(*magnet), true},
        {"remove_torrent", {id_of(*file), false}, id_of(*file), false},
        {"remove_torrents", {List{id_of(*async_file), id_of(*magnet)}, true}, id_of(*magnet), false},
    };
    for (const bool save_running : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + (save_running ? " while a save runs" : ""));
            if (save_running) {
                tm().save_state();
                ASSERT_TRUE(tm().is_saving_state());
            }
            const auto [answer, saved] = call_noting_state(c.method, c.args);
            EXPECT_EQ(tm().contains(c.id), c.present) << answer.repr();
            EXPECT_EQ(saved.contains(c.id), c.present);
        }
        // Again from where it began: the batch's torrents go as well.
        call("remove_torrents", {List{id_of(*batch_first), id_of(*batch_last)}, false});
        ASSERT_EQ(tm().size(), 0u);
        ASSERT_TRUE(loop.run_until([&] { return core->session().get_torrents().empty(); }));
    }
}

TEST_F(CoreRPCAddTest, AddsAndRemovalsAreAnsweredAlsoWhenTorrentsStateCannotBeWritten)
{
    // A folder where the temporary file goes makes every write fail; one
    // in the journal's place, every write of the journal, so that the
    // state save it falls back on is tried.
    fs::create_directories(tm().state_dir() / (std::string(STATE_FILE) + ".tmp"));
    fs::create_directories(tm().state_dir() / JOURNAL_FILE);
    test::LogCapture logs;
    const auto info = content("unsaved");
    EXPECT_EQ(call("add_torrent_file", file_entry(*info)), Value(id_of(*info)));
    EXPECT_TRUE(tm().contains(id_of(*info)));
    EXPECT_EQ(call("remove_torrent", {id_of(*info), false}), Value(true));
    EXPECT_FALSE(tm().contains(id_of(*info)));
    // Each answer waited for its state save, which the journal's next
    // rewrite, failing too, asks for again.
    EXPECT_GE(logs.count(log::ERROR, "Unable to save " + (tm().state_dir() / STATE_FILE).string()), 2u);
    EXPECT_GE(logs.count(log::ERROR, "Unable to save " + (tm().state_dir() / JOURNAL_FILE).string()), 2u);
    EXPECT_FALSE(fs::exists(tm().state_dir() / STATE_FILE));
}

// ---- Creation ----

class CoreRPCCreateTest : public CoreRPCAddTest {
protected:
    fs::path folder;

    void SetUp() override
    {
        CoreRPCAddTest::SetUp();
        make_content("made", {{"a.bin", 20 * 1024}, {"sub/b.bin", 30 * 1024}});
        folder = downloads.path() / "made";
    }
    // path, tracker, piece length, comment, target, webseeds, private,
    // created by, trackers, add to session.
    List create_args(const fs::path& path, const Value& target, bool add_to_session) const
    {
        return List{path.string(), "http://127.0.0.1:1/announce",
                    16 * 1024,     "made here",
                    target,        List{},
                    false,         "tests",
                    List{},        add_to_session};
    }
    // The file name answered and the metainfo it came with.
    static std::pair<std::string, std::string> created(const Value& answer)
    {
        return {answer.as_list().at(0).as_string(), base64_decode(answer.as_list().at(1).as_string())};
    }
};

TEST_F(CoreRPCCreateTest, AddedToTheSessionWithoutTargetNoFileIsWritten)
{
    const auto [name, metainfo] = created(call("create_torrent", create_args(folder, Value(), true)));
    EXPECT_EQ(name, "made.torrent");
    EXPECT_EQ(names_in(downloads.path()), (std::set<std::string>{"made"}));

    const lt::torrent_info info(lt::span<const char>(metainfo.data(), static_cast<long>(metainfo.size())),
                                lt::from_span);
    EXPECT_EQ(info.name(), "made");
    EXPECT_EQ(info.comment(), "made here");
    ASSERT_TRUE(tm().contains(id_of(info)));
    const Torrent& torrent = tm()[id_of(info)];
    EXPECT_EQ(torrent.get_options().at("download_location"), Value(downloads.path().string()));
    EXPECT_EQ(torrent.filename(), "made.torrent");

    // A path written with a trailing separator has the same folder.
    call("remove_torrent", {id_of(info), false});
    ASSERT_TRUE(loop.run_until([&] { return core->session().get_torrents().empty(); }));
    call("create_torrent", create_args(folder.string() + "/", Value(), true));
    EXPECT_EQ(tm()[id_of(info)].get_options().at("download_location"), Value(downloads.path().string()));
}

TEST_F(CoreRPCCreateTest, TheMetainfoIsWrittenToTheTargetOrBesideTheContent)
{
    const fs::path target = scratch.path() / "out" / "given.torrent";
    fs::create_directories(target.parent_path());
    const auto [name, metainfo] = created(call("create_torrent", create_args(folder, target.string(), false)));
    EXPECT_EQ(name, "given.torrent");
    EXPECT_EQ(test::read_file(target), metainfo);
    EXPECT_EQ(names_in(target.parent_path()), (std::set<std::string>{"given.torrent"})) << "no temporary file left";
    EXPECT_EQ(tm().size(), 0u);

    const auto [beside, same] = created(call("create_torrent", create_args(folder, Value(), false)));
    EXPECT_EQ(beside, "made.torrent");
    EXPECT_EQ(test::read_file(downloads.path() / "made.torrent"), same);
}

TEST_F(CoreRPCCreateTest, AnExistingFileIsNeverReplaced)
{
    const fs::path taken = scratch.path() / "taken.torrent";
    write_file(taken, "old");
    const fs::path dangling = scratch.path() / "dangling.torrent";
    fs::create_symlink(scratch.path() / "nowhere.torrent", dangling);
    write_file(downloads.path() / "made.torrent", "old beside");
    struct Case {
        const char* what;
        List args;
        fs::path target;
    };
    const std::vector<Case> cases{
        {"a file", create_args(folder, taken.string(), false), taken},
        {"a link to nothing", create_args(folder, dangling.string(), false), dangling},
        {"a file beside the content", create_args(folder, Value(), false), downloads.path() / "made.torrent"},
        {"added to the session as well", create_args(folder, taken.string(), true), taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_text([&] { call("create_torrent", c.args); }),
                  "InvalidPathError: The torrent file " + c.target.string() + " already exists: it is not replaced");
    }
    EXPECT_EQ(test::read_file(taken), "old");
    EXPECT_EQ(test::read_file(downloads.path() / "made.torrent"), "old beside");
    EXPECT_FALSE(fs::exists(scratch.path() / "nowhere.torrent"));
    EXPECT_EQ(tm().size(), 0u);
}

TEST_F(CoreRPCCreateTest, ArgumentsThatCannotMakeATorrentAreRefused)
{
    const fs::path missing = downloads.path() / "missing";
    auto with = [&](std::size_t index, Value value) {
        List args = create_args(folder, Value(), true);
        args[index] = std::move(value);
        return args;
    };
    struct Case {
        List args;
        std::string error;
    };
    const std::vector<Case> cases{
        {create_args(missing, Value(), true), "InvalidPathError: No such file or directory: " + missing.string()},
        {with(0, 7), "TypeError: path must be text, not 7"},
        {with(2, "16K"), "TypeError: piece_length must be a whole number, not '16K'"},
        {with(2, 0), "invalid_argument: Piece length must be a positive number of bytes, not 0"},
        {with(8, List{"http://127.0.0.1:1/announce"}),
         "TypeError: each tier of trackers must be a list of URLs, not 'http://127.0.0.1:1/announce'"},
        {with(9, "yes"), "TypeError: add_to_session must be true or false, not 'yes'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(error_text([&] { call("create_torrent", c.args); }), c.error);
    }
    List unknown_format = create_args(folder, Value(), true);
    unknown_format.push_back("v3");
    EXPECT_EQ(error_text([&] { call("create_torrent", unknown_format); }),
              "invalid_argument: 'v3' is not a valid TorrentFormat");
    EXPECT_EQ(tm().size(), 0u);
}

TEST_F(CoreRPCCreateTest, TorrentsAreMadeNeitherOfNorIntoTheConfigurationFolder)
{
    const fs::path config = dir.path();
    const auto in_config = [](const std::string& what, const fs::path& path) {
        return "InvalidPathError: " + what + " \"" + path.string() +
               "\" lies in the daemon's configuration folder, where no torrent data may go";
    };
    struct Case {
        const char* what;
        List args;
        const CallContext* caller;
        std::string error;
    };
    const std::vector<Case> cases{
        {"a target in the configuration folder", create_args(folder, (config / "made.torrent").string(), false), &admin,
         in_config("target", config / "made.torrent")},
        {"a relative target", create_args(folder, "made.torrent", false), &admin,
         "InvalidPathError: target must be an absolute path, not \"made.torrent\""},
        {"a relative path", create_args("made", Value(), false), &admin,
         "InvalidPathError: path must be an absolute path, not \"made\""},
        {"a file of the configuration folder", create_args(config / "auth", Value(), true), &admin,
         in_config("path", config / "auth")},
        {"a folder holding the configuration folder",
         create_args(config.parent_path(), (scratch.path() / "all.torrent").string(), false), &admin,
         "InvalidPathError: path \"" + config.parent_path().string() +
             "\" holds the daemon's configuration folder, whose files may not go into a torrent"},
        {"a normal user's target outside their folders",
         create_args(folder, (scratch.path() / "made.torrent").string(), false), &alice,
         "InvalidPathError: target \"" + (scratch.path() / "made.torrent").string() +
             "\" is outside the folders a user below the administrator's level may use: \"" + nowhere.path().string() +
             "\" and \"" + downloads.path().string() + "\""},
        {"a normal user's target beside content in their folder", create_args(folder, Value(), false), &alice,
         "no error"},
    };
    const std::set<std::string> config_files = names_in(config);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_text([&] { call("create_torrent", c.args, *c.caller); }), c.error);
    }
    EXPECT_EQ(names_in(config), config_files);
    EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{});
    EXPECT_EQ(names_in(downloads.path()), (std::set<std::string>{"made", "made.torrent"}));
    EXPECT_EQ(tm().size(), 0u);
}

TEST_F(CoreRPCCreateTest, ProgressIsAddressedToTheAskingSessionOnly)
{
    // No session is open, so the server says where each report would go.
    const RPCServer server(0, {}, false, false, RPCLimits{}, RPCServerManagers{nullptr, &core->eventmanager()});
    test::LogCapture logs;
    const CallContext asking{7, "admin", AUTH_LEVEL_ADMIN};
    call("create_torrent", create_args(folder, (scratch.path() / "progress.torrent").string(), false), asking);
    const std::size_t to_asking =
        logs.count(log::DEBUG, "Session ID 7 is not valid. Not sending event \"CreateTorrentProgressEvent\"");
    EXPECT_GE(to_asking, 2u) << "a report during the hashing and the last one";
    EXPECT_EQ(logs.count(log::DEBUG, "Session ID "), to_asking);
}

}  // namespace
}  // namespace ostrel::core
