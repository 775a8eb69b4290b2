// TorrentManager on a real engine session with the alert manager running:
// adds (both forms), visibility, removal, queue moves, core.conf defaults,
// the stop-at-ratio check and metadata prefetches.
#include "ostrel/core/torrent_manager.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <string>
#include <vector>

#include "ostrel/core/alert_manager.hpp"
#include "ostrel/core/auth_manager.hpp"
#include "ostrel/core/torrent.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/torrent/magnet.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/core_methods_fixture.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::dump;
using test_engine::error_text;
using test_engine::id_of;
using test_engine::Seeder;

// Decodes base64 text with OpenSSL's EVP_DecodeBlock. On input that does not decode, it returns a
// marker string instead, so a mismatch shows up in the test's message rather than ending the test.
std::string from_base64(const std::string& text)
{
    // EVP_DecodeBlock writes three bytes for every four characters, so the buffer is sized for
    // whole groups. For example, 8 characters make room for 6 bytes.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative count means the text was not valid base64.
    if (n < 0) return "<not base64>";
    // EVP_DecodeBlock counts padding characters as output bytes, so each trailing '=' among the
    // last two characters removes one byte. For example, 8 characters ending in "==" give n = 6
    // and a result of 4 bytes. The min(2, size) keeps the range inside empty or one-character
    // text.
    out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(
                                                 text.end() - std::min<std::size_t>(2, text.size()), text.end(), '=')));
    return out;
}

// Turns a pending result into text for test messages and prefix checks. It gives "no error" when
// the result succeeded, "not ready" when it is still waiting, and otherwise the failure's type
// name and message.
template <typename T>
std::string failure_text(const Pending<T>& result)
{
    // A result that is neither ready nor failed is reported as "not ready". This lets a test print
    // an add that never completed.
    if (!result.has_failed()) return result.is_ready() ? "no error" : "not ready";
    result.ignore_failure();
    return result.failure().type_name() + ": " + result.failure().message();
}

// Engine-backed fixture used by every test below. Each test adds its own content under a distinct
// folder name, so no two adds share an info hash unless the test means them to.
class TorrentManagerTest : public test_engine::CoreMethodsFixture {
protected:
    void SetUp() override
    {
        CoreMethodsFixture::SetUp();
        // Only these three events are recorded. Tests compare events_named() or the whole events
        // list against exactly these.
        record_events({"TorrentAddedEvent", "PreTorrentRemovedEvent", "TorrentRemovedEvent"});
    }

    // Two files of 40 KiB and 20 KiB with 16 KiB pieces give 60 KiB in four pieces. The first file
    // ends halfway through piece 2, so the two files share a piece.
    std::shared_ptr<lt::torrent_info> content(const std::string& folder, const MetafileOptions& meta = {})
    {
        return make_content(folder, {{"a.bin", 40 * 1024}, {"b.bin", 20 * 1024}}, 16 * 1024, meta);
    }
    // An add of the metainfo as file bytes, downloading into `nowhere`
    // unless the options say otherwise.
    AddTorrentRequest file(const lt::torrent_info& info, Map options = {})
    {
        // With no location given, the torrent downloads into an empty folder. There it finds no
        // data and stays unfinished unless a test points it at `downloads`.
        if (!options.contains("download_location")) options.set("download_location", nowhere.path().string());
        AddTorrentRequest request;
        request.filedump = dump(info);
        // The stored file name comes from the metainfo's name. Content made from folder "one" is
        // expected to show as "one.torrent".
        request.filename = info.name() + ".torrent";
        request.options = std::move(options);
        return request;
    }
    // The torrent id of an add made at once, or completed on the engine's
    // alert; empty when the add failed.
    std::string add_now_or_on_alert(AddTorrentRequest request, bool on_alert)
    {
        // The immediate add returns the id directly. Its failures surface through error_text in
        // the tests rather than through a pending result.
        if (!on_alert) return tm().add(std::move(request), admin);
        const auto result = tm().add_async(std::move(request), admin);
        // A result that never completed, or that failed, counts as a test failure. The empty id
        // returned then lets callers stop with ASSERT_FALSE(id.empty()).
        if (!wait(result) || result.has_failed()) {
            ADD_FAILURE() << failure_text(result);
            return {};
        }
        return result.value();
    }
    // Counts what the engine session itself holds, independent of the manager's own map. Tests use
    // it to show that a failed add or a removal left nothing behind in the engine.
    std::size_t engine_torrents() { return core->session().get_torrents().size(); }
    // Reads the owner the add recorded in the torrent's options map. AddOptionsDecideOwner...
    // compares it against the caller or the given account.
    std::string owner(const std::string& id) { return tm()[id].get_options().at("owner").as_string(); }
    // A finished seed of the content of `folder` with the given stop
    // options; empty when it never seeds.
    std::string finished_seed(const std::string& folder, Map stop_options)
    {
        const auto info = content(folder);
        // The seed_mode option, together with the folder where make_content wrote the data, lets
        // the torrent reach Seeding without downloading anything.
        const std::string id =
            tm().add(file(*info, Map{{"download_location", downloads.path().string()}, {"seed_mode", true}}), admin);
        Torrent& torrent = tm()[id];
        // The engine's state and finished alerts keep these up to date in
        // the daemon; here the test does it.
        if (!loop.run_until([&] {
                torrent.update_state();
                return torrent.state() == "Seeding";
            }))
            return {};
        // The torrent is marked finished and given its stop options only once it seeds. The
        // update's ratio check then sees a finished torrent with exactly these options.
        torrent.set_is_finished(true);
        torrent.set_options(std::move(stop_options));
        return id;
    }
};

// ---- Session pause ----

TEST_F(TorrentManagerTest, ResumingTheSessionWorksOutEveryTorrentsStateAgain)
{
    // A local call context for this one add.
    const CallContext admin = CallContext::local();
    const auto info = content("session");
    const std::string id = tm().add(file(*info, Map{{"add_paused", false}}), admin);
    // Only the session is paused, not the torrent. After update_state, the torrent nevertheless
    // reports Paused.
    core->pause_session();
    tm()[id].update_state();
    EXPECT_EQ(tm()[id].state(), "Paused");
    // No update_state call comes between the resume and the check. The resume itself must
    // therefore work out the torrent's state again.
    core->resume_session();
    EXPECT_NE(tm()[id].state(), "Paused") << "the torrent itself was never paused";
}

// ---- Adding ----

TEST_F(TorrentManagerTest, ASynchronousAddMakesThePausedTorrentRunsItAndWritesItsFile)
{
    const auto info = content("one");
    // With add_paused false, the engine's paused flag must be clear by the time add returns.
    const std::string id = tm().add(file(*info, Map{{"add_paused", false}}), admin);

    // The returned id is the content's info hash as id_of formats it.
    EXPECT_EQ(id, id_of(*info));
    ASSERT_TRUE(tm().contains(id));
    const Torrent& torrent = tm()[id];
    EXPECT_EQ(torrent.filename(), "one.torrent");
    EXPECT_FALSE(torrent.handle().flags() & lt::torrent_flags::paused);
    EXPECT_TRUE(tm().is_queued(id));
    // Written with the journal's next write.
    ASSERT_TRUE(loop.run_until([&] { return tm().changes_saved().is_ready(); }));
    EXPECT_TRUE(fs::exists(tm().state_dir() / (id + ".torrent")));
    // The event's second value is false for a fresh add. The add with a saved state below sends
    // true.
    EXPECT_EQ(events_named("TorrentAddedEvent"), (std::vector<List>{{id, false}}));

    AddTorrentRequest saved = file(*content("saved"));
    // An add that carries a TorrentState takes is_finished from it rather than starting
    // unfinished.
    saved.state = TorrentState{};
    saved.state->is_finished = true;
    const std::string loaded = tm().add(saved, admin);
    EXPECT_TRUE(tm()[loaded].is_finished());
    EXPECT_EQ(events_named("TorrentAddedEvent").back(), (List{loaded, true}));
}

TEST_F(TorrentManagerTest, AddOptionsDecideOwnerPauseNameAndQueuePlace)
{
    struct Case {
        const char* what;
        Map options;
        const CallContext* caller;
        std::string owner;
        bool paused;
    };
    const std::vector<Case> cases{
        {"no owner: the caller", Map{}, &alice, "alice", false},
        {"a normal user cannot give it away", Map{{"owner", "bob"}}, &alice, "alice", false},
        {"nor name someone unknown", Map{{"owner", "mallory"}}, &alice, "alice", false},
        {"an administrator gives it to an account", Map{{"owner", "bob"}}, &admin, "bob", false},
        {"not an account", Map{{"owner", "mallory"}}, &admin, "localclient", false},
        {"a caller without an account", Map{}, &admin, "localclient", false},
        {"add_paused", Map{{"add_paused", true}}, &alice, "alice", true},
    };
    // Each case adds content from its own folder (c0, c1, ...), so no case collides with an
    // earlier one as a duplicate.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string id = tm().add(file(*content("c" + std::to_string(i)), cases[i].options), *cases[i].caller);
        EXPECT_EQ(owner(id), cases[i].owner);
        // Every case except add_paused must leave the engine's paused flag clear.
        EXPECT_EQ(static_cast<bool>(tm()[id].handle().flags() & lt::torrent_flags::paused), cases[i].paused);
    }

    // With queue_new_to_top set, the next add goes to position 0 even though seven torrents are
    // already queued.
    core->config().set_item("queue_new_to_top", true);
    // The "name" option overrides the displayed name; the status's name reads it back.
    const std::string top = tm().add(file(*content("top"), Map{{"name", "Shown"}}), admin);
    EXPECT_EQ(tm().get_queue_position(top), 0);
    const std::vector<std::string> keys{"name"};
    EXPECT_EQ(tm()[top].get_status(keys).at("name"), Value("Shown"));
}

TEST_F(TorrentManagerTest, BadAddsFailClearlyAndLeaveNothingInTheEngine)
{
    const auto info = content("bad");
    // Starts from a valid file add and applies one change. Each case therefore fails for that
    // change alone.
    auto with = [&](auto change) {
        AddTorrentRequest request = file(*info);
        change(request);
        return request;
    };
    struct Case {
        const char* what;
        AddTorrentRequest request;
        std::string error;
    };
    const std::vector<Case> cases{
        {"nothing to add", AddTorrentRequest{},
         "AddTorrentError: You must specify a valid torrent_info, torrent state or magnet."},
        {"undecodable bytes", with([](AddTorrentRequest& r) { r.filedump = "d4:infoi1e"; }),
         "AddTorrentError: Unable to add torrent, decoding filedump failed: "},
        {"bad magnet", with([](AddTorrentRequest& r) {
             // Without filedump, the bad magnet is the request's only source.
             r.filedump.reset();
             r.magnet = "magnet:?xt=urn:btih:xyz";
         }),
         "AddTorrentError: Unable to add magnet, invalid magnet info: magnet:?xt=urn:btih:xyz"},
        {"option of the wrong kind", with([](AddTorrentRequest& r) { r.options.set("max_connections", "many"); }),
         "AddTorrentError: Invalid value for torrent option max_connections: "},
        {"mapped file index outside the torrent", with([](AddTorrentRequest& r) {
             // Index 7 lies outside the two-file torrent (indexes 0 and 1).
             r.options.set("mapped_files", Map{{7, "x.bin"}});
         }),
         "AddTorrentError: Invalid value for torrent option mapped_files: "},
        // Found only by the Torrent, once the engine has the torrent.
        {"file priority outside 0-7", with([](AddTorrentRequest& r) {
             // Priorities run 0 to 7, so 9 is rejected. Only the engine-side check catches it,
             // after the engine already holds the torrent, so the prefix differs from the option
             // checks above.
             r.options.set("file_priorities", List{9, 9});
         }),
         "AddTorrentError: Unable to add torrent to session: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each bad request is tried both immediately and asynchronously. The prefixes are compared
        // with starts_with because the decoder's or engine's own text follows them.
        EXPECT_TRUE(error_text([&] { tm().add(c.request, admin); }).starts_with(c.error));
        const auto result = tm().add_async(c.request, admin);
        ASSERT_TRUE(wait(result));
        EXPECT_TRUE(failure_text(result).starts_with(c.error)) << failure_text(result);
        // After each failed add, both the engine and the manager are empty. A failure after the
        // engine took the torrent must therefore take it out again.
        EXPECT_EQ(engine_torrents(), 0u);
        EXPECT_EQ(tm().size(), 0u);
    }
}

TEST_F(TorrentManagerTest, MappedFilesAreRenamedCleanBeforeTheAdd)
{
    const auto info = content("mapped");
    // File 1 is mapped with a leading "../" and a space before the name. The result is
    // "sub/renamed.bin" outside the torrent's folder, while file 0 keeps "mapped/a.bin". The key
    // is the text "1", yet it still selects index 1.
    const std::string id =
        tm().add(file(*info, Map{{"mapped_files", Map{{Value("1"), "../sub/ renamed.bin"}}}}), admin);
    const auto files = tm()[id].handle().torrent_file()->files();
    EXPECT_EQ(files.file_path(lt::file_index_t(0)), "mapped/a.bin");
    EXPECT_EQ(files.file_path(lt::file_index_t(1)), "sub/renamed.bin");
}

TEST_F(TorrentManagerTest, AddingAVisibleTorrentAgainMergesTrackersUnlessPrivate)
{
    // Both metainfos are built from folder "dup" and differ only in their announce list. The
    // announce list lies outside the info dictionary, so both have the same info hash and torrent
    // id.
    MetafileOptions first;
    first.trackers = {{"http://127.0.0.1:1/announce"}};
    MetafileOptions second = first;
    second.trackers = {{"http://127.0.0.1:2/announce"}};
    const std::string id = tm().add(file(*content("dup", first)), alice);

    // The second add is refused as a duplicate, yet its tracker is merged into the existing
    // torrent, giving two trackers.
    const std::string error = error_text([&] { tm().add(file(*content("dup", second)), alice); });
    EXPECT_EQ(error, "AddTorrentError: Torrent already in session (" + id + ").");
    EXPECT_EQ(tm()[id].trackers().size(), 2u);

    // The private flag is part of the info dictionary, so "priv" gets an id of its own. For a
    // private torrent, the duplicate's tracker is not merged and one tracker remains.
    first.is_private = true;
    second.is_private = true;
    const std::string priv = tm().add(file(*content("priv", first)), alice);
    EXPECT_EQ(error_text([&] { tm().add(file(*content("priv", second)), alice); }),
              "AddTorrentError: Torrent already in session (" + priv + ").");
    EXPECT_EQ(tm()[priv].trackers().size(), 1u);
}

TEST_F(TorrentManagerTest, AnAsynchronousAddCompletesOnTheEnginesAlert)
{
    const auto info = content("async");
    const std::string id = id_of(*info);
    // The add on the engine's alert stays pending until the engine answers. Meanwhile the id
    // counts as loading.
    const auto result = tm().add_async(file(*info), alice);
    ASSERT_FALSE(result.is_ready()) << failure_text(result);
    EXPECT_TRUE(tm().is_loading(id));
    const std::string busy = "AddTorrentError: Torrent already being added (" + id + ").";
    // While the id is loading, a second add fails at once, whether immediate or asynchronous and
    // whoever the caller. The async refusal is already failed without waiting.
    EXPECT_EQ(error_text([&] { tm().add(file(*info), alice); }), busy);
    EXPECT_EQ(failure_text(tm().add_async(file(*info), bob)), busy);

    // Once completed, the torrent belongs to the first caller, alice, not to bob, whose add was
    // refused.
    ASSERT_TRUE(wait(result));
    EXPECT_EQ(result.value(), id);
    EXPECT_FALSE(tm().is_loading(id));
    EXPECT_EQ(owner(id), "alice");
    EXPECT_EQ(events_named("TorrentAddedEvent"), (std::vector<List>{{id, false}}));
    EXPECT_TRUE(fs::exists(tm().state_dir() / (id + ".torrent")));
}

// A torrent added without file priorities stores the engine's, added at
// once or on the engine's alert: its default for each file, those of the
// resume data when it holds some, and 0 for the padding of a hybrid
// torrent.
TEST_F(TorrentManagerTest, AnAddWithoutFilePrioritiesStoresTheEnginesOwn)
{
    // Files a (0), padding (1), b (2), padding (3): each ends inside a piece.
    const auto hybrid = [&](const std::string& folder) {
        // Writes each file under `folder` in the data folder and adds it to the storage with the
        // same relative path. set_piece_hashes then finds the data under downloads.
        lt::file_storage storage;
        for (const auto& [name, size] : {std::pair<std::string, int>{"a.bin", 20000}, {"b.bin", 5000}}) {
            downloads.file(fs::path(folder) / name, size);
            storage.add_file(folder + "/" + name, size);
        }
        lt::create_torrent maker(storage, 16 * 1024);
        lt::set_piece_hashes(maker, downloads.path().string());
        std::string bytes;
        // The torrent is bencoded and parsed again, so `info` is exactly what loading that
        // .torrent file would give.
        lt::bencode(std::back_inserter(bytes), maker.generate());
        auto info = std::make_shared<lt::torrent_info>(lt::span<const char>(bytes), lt::from_span);
        // The expected values below assume padding at index 1. If the layout differs, this reports
        // it instead of a confusing priority mismatch.
        EXPECT_TRUE(info->files().pad_file_at(lt::file_index_t(1))) << "not the layout the cases expect";
        return info;
    };
    struct Case {
        const char* what;
        bool padded;
        bool async;
        // The resume data's priorities, if it has any.
        std::vector<std::uint8_t> resume;
        List stored;
    };
    // 4 is the default for each real file. Padding is stored as 0. Example from the last case:
    // resume data {2} sets file 0 to 2, padding 1 is 0, file b keeps 4, and padding 3 is 0, giving
    // {2, 0, 4, 0}.
    const std::vector<Case> cases{
        {"added at once", false, false, {}, List{4, 4}},
        {"on the engine's alert", false, true, {}, List{4, 4}},
        {"with padding", true, true, {}, List{4, 0, 4, 0}},
        {"with padding, added at once", true, false, {}, List{4, 0, 4, 0}},
        {"from resume data", false, true, {1, 7}, List{1, 7}},
        {"from resume data for the first file only", true, false, {2}, List{2, 0, 4, 0}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string folder = "prio" + std::to_string(i);
        const auto info = c.padded ? hybrid(folder) : content(folder);
        AddTorrentRequest request = file(*info);
        if (!c.resume.empty()) {
            lt::add_torrent_params resume;
            // The resume data is bound to this metainfo and folder, with only file priorities set.
            // It is then serialized as a caller would send it.
            resume.ti = info;
            resume.save_path = nowhere.path().string();
            for (const std::uint8_t priority : c.resume) resume.file_priorities.emplace_back(priority);
            const std::vector<char> bytes = lt::write_resume_data_buf(resume);
            request.resume_data = std::string(bytes.begin(), bytes.end());
        }
        const std::string id = add_now_or_on_alert(std::move(request), c.async);
        ASSERT_FALSE(id.empty());
        const Torrent& torrent = tm()[id];
        EXPECT_EQ(torrent.get_options().at("file_priorities"), c.stored);
        // What the engine holds, its padding as the torrent shows it.
        List engine;
        const auto priorities = torrent.handle().get_file_priorities();
        // The engine's list is turned into the torrent's form. Padding files count as 0 whatever
        // the engine holds, and the rest are read as unsigned 0-7 values.
        for (std::size_t f = 0; f < priorities.size(); ++f)
            engine.emplace_back(info->files().pad_file_at(lt::file_index_t(static_cast<int>(f)))
                                    ? 0
                                    : static_cast<int>(static_cast<std::uint8_t>(priorities[f])));
        EXPECT_EQ(engine, c.stored);
    }
}

// Torrents added alike hold one options map between them, also when
// making them changed options (core.conf's whole-number speed limits
// become fractions): thousands of adds keep one map, not one each, and
// finding it again stays as quick for the last add as for the first.
TEST_F(TorrentManagerTest, TorrentsAddedAlikeShareOneOptionsMap)
{
    // -1 is written as a whole number. The options made from it must still come out as a float, as
    // checked below.
    core->config().set_item("max_download_speed_per_torrent", -1);
    core->config().set_item("max_upload_speed_per_torrent", -1);
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "on the engine's alert" : "added at once");
        std::vector<const Map*> maps;
        for (int i = 0; i < 3; ++i) {
            AddTorrentRequest request = file(*content((async ? "alike-async" : "alike") + std::to_string(i)));
            const std::string id = add_now_or_on_alert(std::move(request), async);
            ASSERT_FALSE(id.empty());
            // The options map's address is kept, so the checks below test for one shared object
            // rather than equal contents.
            maps.push_back(&tm()[id].get_options());
        }
        EXPECT_TRUE(maps[2]->at("max_download_speed").is_float());
        // These compare pointers: the second and third adds must reuse the first add's map.
        EXPECT_EQ(maps[1], maps[0]);
        EXPECT_EQ(maps[2], maps[0]);
    }
}

// The checks of a torrent made once the engine has it take up the folders
// its batch of adds resolved: a folder resolved there as the configuration
// folder stops the torrent, which the same add without them does not.
TEST_F(TorrentManagerTest, AnAddsChecksOnceInTheEngineTakeUpItsBatchsFolders)
{
    for (const bool with_folders : {false, true}) {
        SCOPED_TRACE(with_folders ? "with its batch's folders" : "without");
        const auto info = content(with_folders ? "batch1" : "batch0");
        AddTorrentRequest request = file(*info);
        if (with_folders) {
            // The folder cache maps `nowhere` to the canonical configuration folder. The add's
            // download location therefore resolves there, and the torrent's checks put it in
            // Error.
            request.folders = std::make_shared<ResolvedFolders::FolderCache>();
            request.folders->emplace(nowhere.path().string(), fs::canonical(get_config_dir()));
        }
        const auto result = tm().add_async(std::move(request), admin);
        ASSERT_TRUE(wait(result)) << failure_text(result);
        // State "Error" is expected only when the batch's folders are given.
        EXPECT_EQ(tm()[result.value()].state() == "Error", with_folders);
    }
}

TEST_F(TorrentManagerTest, AnEngineRefusedAddFailsAndDoesNotBlockTheNext)
{
    // Bob cannot see Alice's torrent, so only the engine finds the double.
    const auto info = content("refused");
    // Alice's torrent is not shown to Bob. Bob's adds of the same content pass the manager's
    // duplicate check and fail only at the engine.
    const std::string id = tm().add(file(*info), alice);

    EXPECT_TRUE(error_text([&] {
                    tm().add(file(*info), bob);
                }).starts_with("AddTorrentError: Unable to add torrent to session: "));
    const auto refused = tm().add_async(file(*info), bob);
    ASSERT_TRUE(wait(refused));
    EXPECT_TRUE(failure_text(refused).starts_with("AddTorrentError: Unable to add torrent to session: "))
        << failure_text(refused);
    // The refused adds leave no loading entry behind, keep Alice as owner, add no second torrent
    // and send no second added event.
    EXPECT_FALSE(tm().is_loading(id));
    EXPECT_EQ(owner(id), "alice");
    EXPECT_EQ(tm().size(), 1u);
    EXPECT_EQ(events_named("TorrentAddedEvent").size(), 1u);

    // Once the torrent has left the engine, Bob's next add goes through.
    ASSERT_TRUE(tm().remove(id, alice));
    ASSERT_TRUE(loop.run_until([&] { return engine_torrents() == 0; }));
    const auto later = tm().add_async(file(*info), bob);
    ASSERT_TRUE(wait(later));
    EXPECT_EQ(failure_text(later), "no error");
    // The id is the info hash, so Bob's successful add takes the same id, now owned by Bob.
    EXPECT_EQ(owner(id), "bob");
}

TEST_F(TorrentManagerTest, AMagnetAddNamesTheTorrentFromTheMagnet)
{
    const auto info = content("bymagnet");
    AddTorrentRequest request;
    // The magnet is given both as file name and as magnet. The check below shows that the stored
    // file name is then empty.
    request.filename = create_magnet_uri(id_of(*info), "Magnet name");
    request.magnet = request.filename;
    request.options = Map{{"download_location", nowhere.path().string()}, {"add_paused", true}};
    const std::string id = tm().add(request, admin);

    EXPECT_EQ(id, id_of(*info));
    EXPECT_EQ(tm()[id].filename(), "") << "a magnet given as file name is the magnet";
    EXPECT_EQ(tm()[id].magnet(), request.magnet);
    const std::vector<std::string> keys{"name"};
    EXPECT_EQ(tm()[id].get_status(keys).at("name"), Value("Magnet name"));
}

TEST_F(TorrentManagerTest, AnAddedTorrentKeepsTheTrackersTheEngineHolds)
{
    // Added at once and on the engine's alert, by metainfo and by magnet:
    // the torrent's list is the engine's, order and tiers included.
    MetafileOptions meta;
    // The first two trackers share tier 0 in this order, and the third sits in tier 1. That makes
    // three entries from metainfo.
    meta.trackers = {{"http://127.0.0.1:2/announce", "http://127.0.0.1:1/announce"}, {"http://127.0.0.1:3/announce"}};
    // The counter gives each of the four adds its own folder and so its own info hash.
    int made = 0;
    for (const bool on_alert : {false, true}) {
        for (const bool by_magnet : {false, true}) {
            SCOPED_TRACE(std::string(on_alert ? "on the alert" : "at once") + (by_magnet ? ", magnet" : ", metainfo"));
            const auto info = content("trackers-" + std::to_string(++made), meta);
            AddTorrentRequest request = file(*info);
            if (by_magnet) {
                // The whole request is replaced, so the magnet is its only source. Its two
                // trackers are the only ones expected.
                request = AddTorrentRequest();
                request.magnet =
                    create_magnet_uri(id_of(*info), "by magnet",
                                      Map{{"http://127.0.0.1:5/announce", 1}, {"http://127.0.0.1:4/announce", 0}});
                request.options = Map{{"download_location", nowhere.path().string()}, {"add_paused", true}};
            }
            const std::string id = add_now_or_on_alert(std::move(request), on_alert);
            ASSERT_TRUE(tm().contains(id));
            List engine;
            for (const lt::announce_entry& entry : tm()[id].handle().trackers())
                engine.emplace_back(Map{{"url", entry.url}, {"tier", int{entry.tier}}});
            EXPECT_EQ(engine.size(), by_magnet ? 2u : 3u);
            EXPECT_EQ(tm()[id].trackers(), engine);
        }
    }
}

TEST_F(TorrentManagerTest, TheEngineChangesItsOwnCopyOfTheMetainfoObjectOfAnAdd)
{
    // The add hands the engine the object it was given, at once or on the
    // engine's alert: the engine's renames must leave the caller's, and
    // the file names it shows, alone.
    for (const bool on_alert : {false, true}) {
        SCOPED_TRACE(on_alert ? "on the alert" : "at once");
        const auto info = content(on_alert ? "kept-async" : "kept");
        // The path is recorded before the add, so the caller's object can be compared after the
        // engine renames its own copy.
        const std::string before = info->files().file_path(lt::file_index_t(0));
        AddTorrentRequest request;
        request.torrent_info = info;
        request.options = Map{{"download_location", nowhere.path().string()}, {"add_paused", true}};
        const std::string id = add_now_or_on_alert(std::move(request), on_alert);
        ASSERT_TRUE(tm().contains(id));
        const lt::torrent_handle handle = tm()[id].handle();
        // The engine's metainfo is a different object from the one the request carried.
        EXPECT_NE(handle.torrent_file().get(), info.get());

        // The rename completes asynchronously, so the loop runs until the engine's copy shows the
        // new path.
        handle.rename_file(lt::file_index_t(0), "renamed.bin");
        ASSERT_TRUE(loop.run_until(
            [&] { return handle.torrent_file()->files().file_path(lt::file_index_t(0)) == "renamed.bin"; }));
        EXPECT_EQ(info->files().file_path(lt::file_index_t(0)), before);
    }
}

// ---- Visibility and removal ----

TEST_F(TorrentManagerTest, EachCallerSeesOwnAndSharedTorrentsAndAdminsSeeAll)
{
    const std::string a = tm().add(file(*content("a")), alice);
    const std::string b = tm().add(file(*content("b")), bob);
    const std::string shared = tm().add(file(*content("s"), Map{{"shared", true}}), bob);
    // This user owns nothing, so only the shared torrent is visible to it.
    const CallContext stranger{4, "carol", AUTH_LEVEL_NORMAL};

    struct Case {
        const CallContext* caller;
        std::vector<std::string> visible;
    };
    for (const auto& c : std::vector<Case>{
             {&admin, {a, b, shared}}, {&alice, {a, shared}}, {&bob, {b, shared}}, {&stranger, {shared}}}) {
        SCOPED_TRACE(c.caller->username);
        EXPECT_EQ(tm().get_torrent_list(*c.caller), c.visible);
    }

    // Another user's unshared torrent answers exactly as an unknown id.
    const std::string unknown(40, '0');
    // Alice gets the same message for Bob's unshared torrent as for an id that does not exist.
    EXPECT_EQ(error_text([&] { tm().remove(b, alice); }), "InvalidTorrentError: torrent_id " + b + " not in session.");
    EXPECT_EQ(error_text([&] { tm().remove(unknown, alice); }),
              "InvalidTorrentError: torrent_id " + unknown + " not in session.");
    EXPECT_TRUE(tm().contains(b));
    // Refused removals send no removal event.
    EXPECT_TRUE(events_named("PreTorrentRemovedEvent").empty());
    // A shared torrent may be removed by a user other than its owner.
    EXPECT_TRUE(tm().remove(shared, alice));
}

TEST_F(TorrentManagerTest, RemovalDropsTheTorrentItsFilesAndOptionallyItsData)
{
    struct Case {
        bool remove_data;
        bool data_left;
    };
    for (const auto& c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.remove_data);
        const std::string folder = c.remove_data ? "gone" : "kept";
        const auto info = content(folder);
        const fs::path data = downloads.path() / folder / "a.bin";
        // seed_mode with the real data folder gives the torrent data on disk that removal may
        // delete or keep.
        const std::string id =
            tm().add(file(*info, Map{{"download_location", downloads.path().string()}, {"seed_mode", true}}), alice);
        const fs::path torrent_file = tm().state_dir() / (id + ".torrent");
        ASSERT_TRUE(loop.run_until([&] { return tm().changes_saved().is_ready(); }));
        ASSERT_TRUE(fs::exists(torrent_file));
        // Events from the add are cleared, so only the removal's events are compared.
        events.clear();

        EXPECT_TRUE(tm().remove(id, alice, c.remove_data));
        EXPECT_FALSE(tm().contains(id));
        EXPECT_FALSE(tm().is_queued(id));
        // The .torrent copy is gone as soon as remove returns, while the engine's removal happens
        // later.
        EXPECT_FALSE(fs::exists(torrent_file));
        EXPECT_EQ(events, (std::vector<std::pair<std::string, List>>{{"PreTorrentRemovedEvent", {id}},
                                                                     {"TorrentRemovedEvent", {id}}}));
        // The engine drops the torrent asynchronously. Deleting the data is asynchronous too,
        // hence run_until for its absence.
        ASSERT_TRUE(loop.run_until([&] { return engine_torrents() == 0; }));
        if (c.data_left)
            EXPECT_TRUE(fs::exists(data));
        else
            EXPECT_TRUE(loop.run_until([&] { return !fs::exists(data); }));
    }
}

// ---- Queue ----

TEST_F(TorrentManagerTest, QueueMovesAnswerWhetherTheTorrentMoved)
{
    std::vector<std::string> ids;
    for (const char* name : {"q0", "q1", "q2"})
        ids.push_back(tm().add(file(*content(name), Map{{"add_paused", true}}), admin));
    auto positions = [&] {
        std::vector<int> out;
        for (const auto& id : ids) out.push_back(tm().get_queue_position(id));
        return out;
    };
    ASSERT_EQ(positions(), (std::vector<int>{0, 1, 2}));

    using Move = bool (TorrentManager::*)(const std::string&);
    struct Step {
        const char* what;
        Move move;
        std::size_t torrent;
        bool moved;
        std::vector<int> after;
    };
    // Each step starts from the previous one's positions. For example, from {0,1,2}, "up" on the
    // third gives {0,2,1}; "top" on the second (at 2) then gives {1,0,2}. Moves at the edge change
    // nothing and answer false.
    const std::vector<Step> steps{
        {"up at the top", &TorrentManager::queue_up, 0, false, {0, 1, 2}},
        {"top at the top", &TorrentManager::queue_top, 0, false, {0, 1, 2}},
        {"down at the bottom", &TorrentManager::queue_down, 2, false, {0, 1, 2}},
        {"bottom at the bottom", &TorrentManager::queue_bottom, 2, false, {0, 1, 2}},
        {"up", &TorrentManager::queue_up, 2, true, {0, 2, 1}},
        {"top", &TorrentManager::queue_top, 1, true, {1, 0, 2}},
        {"down", &TorrentManager::queue_down, 1, true, {0, 1, 2}},
        {"bottom", &TorrentManager::queue_bottom, 0, true, {2, 0, 1}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ((tm().*s.move)(ids[s.torrent]), s.moved);
        EXPECT_EQ(positions(), s.after);
    }
    // An unknown id in a queue move fails with KeyError, not the InvalidTorrentError that remove
    // gives.
    EXPECT_EQ(error_text([&] { tm().queue_up(std::string(40, '0')); }), "KeyError: " + std::string(40, '0'));
}

// ---- core.conf defaults and the ratio check ----

TEST_F(TorrentManagerTest, PerTorrentLimitsOfCoreConfReachEveryTorrent)
{
    const std::string one = tm().add(file(*content("l1")), admin);
    const std::string two = tm().add(file(*content("l2")), admin);
    struct Case {
        const char* conf_key;
        Value value;
        const char* option;
        int (lt::torrent_handle::*engine)() const;
        int expected;
    };
    // Speed limits in core.conf are in KiB/s and the engine takes bytes per second. 2.0 becomes
    // 2048 and 3.0 becomes 3072.
    const std::vector<Case> cases{
        {"max_connections_per_torrent", 30, "max_connections", &lt::torrent_handle::max_connections, 30},
        {"max_upload_slots_per_torrent", 4, "max_upload_slots", &lt::torrent_handle::max_uploads, 4},
        {"max_upload_speed_per_torrent", 2.0, "max_upload_speed", &lt::torrent_handle::upload_limit, 2048},
        {"max_download_speed_per_torrent", 3.0, "max_download_speed", &lt::torrent_handle::download_limit, 3072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf_key);
        core->config().set_item(c.conf_key, c.value);
        // Runs the queued work from the configuration change before the two existing torrents are
        // checked.
        loop.run_ready();
        for (const auto& id : {one, two}) {
            // Both torrents, added before the change, take the new value in their options and in
            // the engine.
            EXPECT_EQ(tm()[id].get_options().at(c.option), c.value);
            EXPECT_EQ((tm()[id].handle().*c.engine)(), c.expected);
        }
    }
}

TEST_F(TorrentManagerTest, AFinishedTorrentAtItsStopRatioIsRemovedOrPausedByTheUpdate)
{
    // Starting the component makes loop.advance drive its periodic update.
    start({"TorrentManager"});
    for (const bool remove : {true, false}) {
        SCOPED_TRACE(remove);
        const std::string folder = remove ? "ratio-remove" : "ratio-pause";
        // A stop ratio of 0.0 means any finished seed has reached it at the first update.
        const std::string id =
            finished_seed(folder, Map{{"stop_at_ratio", true}, {"stop_ratio", 0.0}, {"remove_at_ratio", remove}});
        ASSERT_FALSE(id.empty());
        Torrent& torrent = tm()[id];

        // One update interval runs the ratio check once.
        loop.advance(TORRENT_MANAGER_UPDATE_INTERVAL);
        if (remove) {
            EXPECT_FALSE(tm().contains(id));
            ASSERT_TRUE(loop.run_until([&] { return engine_torrents() == 0; }));
            // Removal at the ratio keeps the downloaded data.
            EXPECT_TRUE(fs::exists(downloads.path() / folder / "a.bin"));
        } else {
            ASSERT_TRUE(tm().contains(id));
            EXPECT_TRUE(torrent.handle().flags() & lt::torrent_flags::paused);
        }
    }
}

// The update reads the stop options once per options map in a row of
// torrents: a torrent whose options differ from the one before it is read
// anew, whichever way they differ.
TEST_F(TorrentManagerTest, EachTorrentIsPausedAtItsStopRatioWhateverTheOptionsBeforeIt)
{
    start({"TorrentManager"});
    struct Case {
        std::string folder;
        bool stops;
    };
    // The pattern true, false, true, true, false makes each torrent differ from the one before it
    // in both directions. It also includes two alike in a row (c and d).
    const Case cases[] = {
        {"mixed-a", true}, {"mixed-b", false}, {"mixed-c", true}, {"mixed-d", true}, {"mixed-e", false}};
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        ids.push_back(
            finished_seed(c.folder, Map{{"stop_at_ratio", c.stops}, {"stop_ratio", 0.0}, {"remove_at_ratio", false}}));
        ASSERT_FALSE(ids.back().empty()) << c.folder;
    }

    loop.advance(TORRENT_MANAGER_UPDATE_INTERVAL);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].folder);
        EXPECT_EQ(static_cast<bool>(tm()[ids[i]].handle().flags() & lt::torrent_flags::paused), cases[i].stops);
    }
}

// ---- Metadata prefetch ----

TEST_F(TorrentManagerTest, APrefetchNobodyServesTimesOutForAllItsCallersAndCleansUp)
{
    const auto info = content("unserved");
    const std::string id = id_of(*info);
    const std::string magnet = create_magnet_uri(id, "unserved");
    // Two prefetches of one magnet with timeouts of 5 s and 60 s share a single engine torrent.
    const auto first = tm().prefetch_metadata(magnet, Duration(5));
    const auto second = tm().prefetch_metadata(magnet, Duration(60));
    ASSERT_EQ(engine_torrents(), 1u) << failure_text(first);
    // The prefetch's save folder is recorded so the check after the timeout can show it was
    // removed.
    const fs::path folder = core->session().get_torrents()[0].status(lt::torrent_handle::query_save_path).save_path;
    EXPECT_FALSE(first.is_ready());

    // After 5 s, both callers are answered, the 60 s one included. Each gets the id with empty
    // metadata.
    loop.advance(Duration(5));
    ASSERT_TRUE(first.is_ready() && second.is_ready());
    EXPECT_EQ(first.value(), (PrefetchResult{id, ""}));
    EXPECT_EQ(second.value(), first.value());
    EXPECT_FALSE(tm().is_prefetching(id));
    EXPECT_EQ(engine_torrents(), 0u);
    // The timeout removes the engine torrent and its folder, and the id no longer counts as
    // prefetching.
    EXPECT_FALSE(fs::exists(folder));

    // A magnet without an info hash fails at once with the add's own message.
    EXPECT_EQ(failure_text(tm().prefetch_metadata("magnet:?dn=nohash")),
              "AddTorrentError: Unable to add magnet, invalid magnet info: magnet:?dn=nohash");
}

TEST_F(TorrentManagerTest, AddingATorrentBeingPrefetchedEndsThePrefetch)
{
    const auto info = content("prefetched");
    const std::string id = id_of(*info);
    const auto prefetch = tm().prefetch_metadata(create_magnet_uri(id, "prefetched"));
    ASSERT_FALSE(prefetch.is_ready()) << failure_text(prefetch);

    // Adding the torrent answers the pending prefetch at once, with empty metadata.
    const std::string added = tm().add(file(*info), admin);
    ASSERT_TRUE(prefetch.is_ready());
    EXPECT_EQ(prefetch.value(), (PrefetchResult{id, ""}));
    EXPECT_EQ(added, id);
    const auto engine = core->session().get_torrents();
    // The engine ends with exactly one torrent, the manager's own.
    ASSERT_EQ(engine.size(), 1u);
    EXPECT_EQ(engine[0], tm()[id].handle());

    // A torrent in the session is not fetched again.
    const auto again = tm().prefetch_metadata(create_magnet_uri(id, "prefetched"));
    // For a torrent already in the session, a prefetch answers at once without adding anything to
    // the engine.
    ASSERT_TRUE(again.is_ready());
    EXPECT_EQ(again.value(), (PrefetchResult{id, ""}));
    EXPECT_EQ(core->session().get_torrents().size(), 1u);
}

TEST_F(TorrentManagerTest, APrefetchAnswersTheInfoSectionALocalSeederSends)
{
    start_preferences();
    const auto info = content("served");
    Seeder seeder;
    // The seeder serves the data make_content wrote under downloads. Its port stays 0 until it
    // listens.
    seeder.seed(info, downloads.path());
    ASSERT_TRUE(loop.run_until([&] { return seeder.port() != 0; }));

    const std::string id = id_of(*info);
    const auto result = tm().prefetch_metadata(create_magnet_uri(id, "served"));
    // The prefetch's engine torrent is found by its v1 hash so it can be pointed at the seeder.
    const lt::torrent_handle prefetch = core->session().find_torrent(info->info_hashes().v1);
    ASSERT_TRUE(prefetch.is_valid()) << failure_text(result);
    // The peer is connected directly, so the metadata arrives from the local seeder alone.
    prefetch.connect_peer({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.port())});

    ASSERT_TRUE(wait(result));
    ASSERT_FALSE(result.has_failed()) << failure_text(result);
    EXPECT_EQ(result.value().first, id);
    // The answer carries the info section in base64. Once decoded, it must match the metainfo's
    // own bytes exactly.
    const std::string section = from_base64(result.value().second);
    const lt::span<const char> expected = info->info_section();
    EXPECT_EQ(section, std::string(expected.data(), static_cast<std::size_t>(expected.size())));
    // After answering, the prefetch's engine torrent goes away, and the manager never listed it.
    EXPECT_TRUE(loop.run_until([&] { return engine_torrents() == 0; }));
    EXPECT_FALSE(tm().contains(id));

    // Added by magnet for real, the torrent takes the metadata itself.
    AddTorrentRequest request;
    request.magnet = create_magnet_uri(id, "served");
    request.options = Map{{"download_location", nowhere.path().string()}};
    tm().add(request, admin);
    Torrent& torrent = tm()[id];
    // A real magnet add starts without metadata. It gets it from the seeder, and only then is its
    // .torrent copy written.
    ASSERT_FALSE(torrent.has_metadata());
    torrent.handle().connect_peer(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(seeder.port())});
    ASSERT_TRUE(loop.run_until([&] { return torrent.has_metadata(); }));
    EXPECT_TRUE(fs::exists(tm().state_dir() / (id + ".torrent")));
}

}  // namespace
}  // namespace ostrel::core
