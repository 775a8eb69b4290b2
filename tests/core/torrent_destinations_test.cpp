// Where torrent data may go: the rules on their own (real paths, the
// configuration folder, the folders of normal users), then the "core"
// methods that name a folder, called on a Core with a real engine session:
// none of them writes into the daemon's configuration folder, whatever
// path, "..", link or later change of a link leads there.
#include "ostrel/core/torrent_destinations.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/torrent_info.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/torrent.hpp"
#include "ostrel/core/torrent_manager.hpp"
#include "ostrel/files/config.hpp"
#include "ostrel/files/config_dir.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/wire/error.hpp"
#include "tests/support/core_methods_fixture.hpp"
#include "tests/support/test_support.hpp"

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using test_engine::dump;
using test_engine::error_text;
using test_engine::id_of;

std::string quoted(const fs::path& path)
{
    return "\"" + path.string() + "\"";
}

// Builds the message expected when a path is refused for lying in the configuration folder; `what`
// leads it. For example, lies_in_config("dest", root / "conf") gives dest, the quoted path, then
// "lies in the daemon's configuration folder, where no torrent data may go".
std::string lies_in_config(std::string_view what, const fs::path& path)
{
    return fmt::format("{} {} lies in the daemon's configuration folder, where no torrent data may go", what,
                       quoted(path));
}

// ---- The rules ----

// A configuration folder "conf" beside "conf2", a download folder "dl"
// (with "dl/sub") and a move-completed folder "mc" for normal users, and
// "elsewhere" and "dlx" outside them. In "dl", "to-conf" links to the
// configuration folder, "to-elsewhere" to "elsewhere" and "dangling" to a
// folder of the configuration folder that does not exist yet.
class DestinationRulesTest : public ::testing::Test {
protected:
    // tmp, root and conf are initialized in declaration order, so each may use the ones above it;
    // moving a line would read a member not yet built.
    test::TempDir tmp;
    // Canonicalizing removes any link or ".." from the temporary folder's own path, so the only
    // links on a tested path are the ones SetUp makes.
    const fs::path root = fs::canonical(tmp.path());
    const fs::path conf = root / "conf";
    // Built in SetUp rather than here, after set_config_dir has named conf as the configuration
    // folder.
    std::unique_ptr<Config> core_conf;
    // Two callers that differ only in level: the admin is held to the configuration-folder rule
    // alone, while alice is also kept to the core's two folders.
    const CallContext admin{1, "admin", AUTH_LEVEL_ADMIN};
    const CallContext alice{2, "alice", AUTH_LEVEL_NORMAL};

    void SetUp() override
    {
        // Creating "dl/sub" also creates "dl"; "conf/new" is deliberately not created, so the
        // "dangling" link below points at nothing.
        for (const char* folder : {"conf", "conf2", "dl/sub", "mc", "elsewhere", "dlx"})
            fs::create_directories(root / folder);
        fs::create_directory_symlink(conf, root / "dl" / "to-conf");
        fs::create_directory_symlink(root / "elsewhere", root / "dl" / "to-elsewhere");
        // The case "dl/dangling/x" expects a refusal, so a link is judged by where it would lead
        // even when its target does not exist yet.
        fs::create_directory_symlink(conf / "new", root / "dl" / "dangling");
        ASSERT_TRUE(set_config_dir(conf.string()));
        // The two folders a normal user may use: the expected "outside" message lists
        // download_location, then move_completed_path.
        core_conf = std::make_unique<Config>(
            "core.conf",
            Map{{"download_location", (root / "dl").string()}, {"move_completed_path", (root / "mc").string()}}, conf);
    }
};

TEST_F(DestinationRulesTest, ADestinationIsJudgedByItsRealPathAndTheCallersLevel)
{
    enum class Verdict { allowed, relative, in_config, outside };
    const struct {
        const char* path;
        const CallContext* caller;
        Verdict verdict;
    } cases[] = {
        {"conf", &admin, Verdict::in_config},
        {"conf/state", &admin, Verdict::in_config},
        {"conf/new/deeper", &admin, Verdict::in_config},
        {"dl/../conf/x", &admin, Verdict::in_config},
        {"dl/to-conf", &admin, Verdict::in_config},
        {"dl/to-conf/x", &admin, Verdict::in_config},
        {"dl/dangling/x", &admin, Verdict::in_config},
        {"dl/to-conf", &alice, Verdict::in_config},
        // A name that only begins like the configuration folder's.
        {"conf2", &admin, Verdict::allowed},
        {"elsewhere", &admin, Verdict::allowed},
        // ".." after a link leaves the folder the link leads to.
        {"dl/to-conf/../elsewhere", &admin, Verdict::allowed},
        {"dl", &alice, Verdict::allowed},
        {"dl/sub/new", &alice, Verdict::allowed},
        {"mc/x", &alice, Verdict::allowed},
        {"elsewhere", &alice, Verdict::outside},
        {"dl/../elsewhere", &alice, Verdict::outside},
        {"dl/to-elsewhere", &alice, Verdict::outside},
        {"dlx", &alice, Verdict::outside},
        {"conf2", &alice, Verdict::outside},
    };
    // Each case path is made absolute under root. Worked cases: "dl/../conf/x" climbs from dl to
    // root and lands in conf, so it is refused. "dl/to-conf/../elsewhere" first follows the link
    // into conf, then ".." climbs to root, so it reaches elsewhere and is allowed. "conf2" is
    // allowed for the admin although its text begins with root's "conf", so containment goes by
    // whole path parts.
    for (const auto& c : cases) {
        const fs::path path = root / c.path;
        SCOPED_TRACE(fmt::format("{} for {}", c.path, c.caller->username));
        std::string expected = "no error";
        // The message quotes the path as it was given: "dl/to-conf" is reported as
        // root/dl/to-conf, not as the folder it resolves to.
        if (c.verdict == Verdict::in_config) expected = "InvalidPathError: " + lies_in_config("dest", path);
        if (c.verdict == Verdict::outside)
            expected = fmt::format(
                "InvalidPathError: dest {} is outside the folders a user below the administrator's level may use: {} "
                "and {}",
                quoted(path), quoted(root / "dl"), quoted(root / "mc"));
        // The expected strings are "no error" or the error's type and message joined by ": ".
        EXPECT_EQ(error_text([&] { check_destination(*core_conf, path.string(), "dest", *c.caller); }), expected);
    }
    // A relative path is refused for both levels, with the text quoted as given, before any folder
    // rule applies.
    for (const CallContext* caller : {&admin, &alice})
        EXPECT_EQ(error_text([&] { check_destination(*core_conf, "dl/sub", "dest", *caller); }),
                  "InvalidPathError: dest must be an absolute path, not \"dl/sub\"");
}

// A batch's checks resolve each folder once, each folder for itself: a link
// that leads into the configuration folder is refused within a batch that
// already allowed another folder, and a link changed during a batch is
// judged anew by the next.
TEST_F(DestinationRulesTest, FoldersResolvedOncePerBatchAreJudgedAnewByTheNext)
{
    // "switch" starts out leading to elsewhere and is pointed at conf while the batch still lives.
    const fs::path link = root / "dl" / "switch";
    fs::create_directory_symlink(root / "elsewhere", link);
    const auto check = [&](const fs::path& path) {
        return error_text([&] { check_destination(*core_conf, path.string(), "dest", admin); });
    };
    {
        // check_destination takes no batch argument, so batch affects the checks below only by
        // being alive while they run.
        ResolvedFolders batch;
        EXPECT_EQ(check(link), "no error");
        // Although the batch already allowed "switch", a different folder leading into conf is
        // still resolved for itself and refused.
        EXPECT_EQ(check(root / "dl" / "to-conf"),
                  "InvalidPathError: " + lies_in_config("dest", root / "dl" / "to-conf"));
        {
            // A nested batch; the check inside it still judges elsewhere by its real path.
            ResolvedFolders inner;
            EXPECT_EQ(check(root / "elsewhere"), "no error");
        }
        // The link changes inside the batch, which ends right after, so no check sees the old
        // resolution.
        fs::remove(link);
        fs::create_directory_symlink(conf, link);
    }
    // With no batch alive, the link is resolved afresh and now leads into conf.
    EXPECT_EQ(check(link), "InvalidPathError: " + lies_in_config("dest", link));
    ResolvedFolders next;
    // A new batch does not inherit the old one's resolution of "switch".
    EXPECT_EQ(check(link), "InvalidPathError: " + lies_in_config("dest", link));
}

// The runs of one task (a start's adds of its saved torrents) share one
// cache: a later run judges a folder by what the task resolved first, while
// a check between the runs, or a run with a cache of its own, resolves it
// anew.
TEST_F(DestinationRulesTest, RunsSharingACacheResolveEachFolderOnceForTheirTask)
{
    const fs::path link = root / "dl" / "switch";
    fs::create_directory_symlink(root / "elsewhere", link);
    const auto check = [&](const fs::path& path) {
        return error_text([&] { check_destination(*core_conf, path.string(), "dest", admin); });
    };
    // The cache is held by a shared_ptr, so runs created from it at different times share what the
    // first of them resolved.
    const auto task = std::make_shared<ResolvedFolders::FolderCache>();
    {
        ResolvedFolders run(task);
        EXPECT_EQ(check(link), "no error");
    }
    fs::remove(link);
    fs::create_directory_symlink(conf, link);
    const std::string refused = "InvalidPathError: " + lies_in_config("dest", link);
    // A check outside any run resolves the changed link and refuses it.
    EXPECT_EQ(check(link), refused);
    {
        ResolvedFolders run(task);
        // This second run reuses the task's first resolution of "switch" (elsewhere), although the
        // link now leads into conf.
        EXPECT_EQ(check(link), "no error");
        // A folder the task never resolved is still resolved now and judged by its real target.
        EXPECT_EQ(check(root / "dl" / "to-conf"),
                  "InvalidPathError: " + lies_in_config("dest", root / "dl" / "to-conf"));
    }
    ResolvedFolders other;
    // A run with its own cache resolves the link anew and refuses it.
    EXPECT_EQ(check(link), refused);
}

TEST_F(DestinationRulesTest, ATorrentsFilesCountOnlyInAFolderThatHoldsTheConfigurationFolder)
{
    // Stands for a torrent whose file list is not available yet, as for a magnet before its
    // metadata.
    const auto unknown = []() -> std::optional<std::vector<std::string>> { return std::nullopt; };
    bool asked = false;
    // Records whether the file list was requested at all.
    const auto asking = [&asked]() -> std::optional<std::vector<std::string>> {
        asked = true;
        return std::vector<std::string>{"a"};
    };
    // The paths are copied into the returned callable, so it stays valid after this call.
    const auto files = [](std::vector<std::string> paths) {
        return [paths]() -> std::optional<std::vector<std::string>> { return paths; };
    };
    const auto would_put = [&](const std::string& file) {
        return fmt::format(
            "download_location {} would put the torrent's file \"{}\" into the daemon's configuration folder",
            quoted(root), file);
    };

    // The folder "dl" does not hold conf, so no file can reach it and the file list is never
    // requested.
    EXPECT_EQ(files_destination_problem((root / "dl").string(), asking, "download_location"), std::nullopt);
    EXPECT_FALSE(asked) << "the files cannot reach the configuration folder from there";
    EXPECT_EQ(files_destination_problem((root / "dl").string(), unknown, "download_location"), std::nullopt);
    // root holds conf, so each file is checked: "dl/a" and "conf2/b" stay outside conf.
    EXPECT_EQ(files_destination_problem(root.string(), files({"dl/a", "conf2/b"}), "download_location"), std::nullopt);
    EXPECT_EQ(files_destination_problem(root.string(), files({"dl/a", "conf/auth"}), "download_location"),
              would_put("conf/auth"));
    // A file path inside the torrent that passes through a link into conf is refused too.
    EXPECT_EQ(files_destination_problem(root.string(), files({"dl/to-conf/auth"}), "download_location"),
              would_put("dl/to-conf/auth"));
    // root holds conf and the files are unknown, so the destination cannot be cleared.
    EXPECT_EQ(files_destination_problem(root.string(), unknown, "download_location"),
              fmt::format("download_location {} holds the daemon's configuration folder, and the torrent's files are "
                          "not known yet",
                          quoted(root)));
    // A folder inside conf is refused whatever the files; this message carries no error type,
    // since this function returns text rather than throwing.
    EXPECT_EQ(files_destination_problem((conf / "x").string(), files({"a"}), "download_location"),
              lies_in_config("download_location", conf / "x"));
}

TEST_F(DestinationRulesTest, NewFileNamesAndTorrentContentStayOutOfTheConfigurationFolder)
{
    // check_new_file_names reads each name relative to the given folder.
    const auto renaming = [&](const fs::path& folder, std::vector<std::string> names) {
        return error_text([&] { check_new_file_names(folder.string(), names); });
    };
    // A name under a folder that does not exist yet ("new") is allowed.
    EXPECT_EQ(renaming(root / "dl", {"sub/a", "new/b"}), "no error");
    // Only the offending name is reported, although the first name in the list is allowed.
    EXPECT_EQ(renaming(root / "dl", {"sub/a", "to-conf/auth"}),
              "InvalidPathError: The new name \"to-conf/auth\" leads into the daemon's configuration folder");
    EXPECT_EQ(renaming(root, {"conf/auth"}),
              "InvalidPathError: The new name \"conf/auth\" leads into the daemon's configuration folder");

    const auto content = [&](const fs::path& path) {
        return error_text([&] { check_torrent_content(path.string()); });
    };
    // check_torrent_content refuses a path inside conf and, as the last case shows, a folder that
    // holds conf, since conf's files would then go into the torrent.
    EXPECT_EQ(content(root / "dl"), "no error");
    EXPECT_EQ(content(root / "conf2"), "no error");
    EXPECT_EQ(content(conf / "auth"), "InvalidPathError: " + lies_in_config("path", conf / "auth"));
    EXPECT_EQ(content(root / "dl" / "to-conf"), "InvalidPathError: " + lies_in_config("path", root / "dl" / "to-conf"));
    EXPECT_EQ(content(root),
              fmt::format("InvalidPathError: path {} holds the daemon's configuration folder, whose files may not go "
                          "into a torrent",
                          quoted(root)));
}

// ---- The core methods ----

// The core-methods rung with a torrent of one file named "auth", as a
// download would replace the daemon's auth file with it, and a link
// "to-conf" in `downloads` to the configuration folder.
class CoreDestinationsTest : public test_engine::CoreMethodsFixture {
protected:
    // source holds the files that torrent_of writes and hashes; elsewhere is a folder outside the
    // normal users' folders.
    test::ContentDir source;
    test::TempDir elsewhere;
    std::shared_ptr<lt::torrent_info> auth_torrent;
    fs::path auth_file;
    std::string auth_before;
    fs::path to_conf;

    void SetUp() override
    {
        CoreMethodsFixture::SetUp();
        auth_torrent = torrent_of({"auth"});
        // auth_file and auth_before are compared at the end of several tests, to show that no
        // download overwrote the daemon's auth file.
        auth_file = get_config_dir("auth");
        auth_before = test::read_file(auth_file);
        // A nonempty auth file lets the later equality checks tell an untouched file from a
        // replaced one.
        ASSERT_FALSE(auth_before.empty());
        // to_conf is a link inside downloads that leads to dir, the fixture's configuration
        // folder.
        to_conf = downloads.path() / "to-conf";
        fs::create_directory_symlink(dir.path(), to_conf);
    }

    // A torrent of files (paths in the torrent, the first part its name)
    // made from `source`.
    std::shared_ptr<lt::torrent_info> torrent_of(const std::vector<std::string>& paths)
    {
        lt::file_storage storage;
        for (const std::string& path : paths) {
            // Each file holds the same 22 bytes, the size given to add_file next; set_piece_hashes
            // reads these files from source, so the size and the text must agree.
            source.write(path, "localclient:stolen:10\n");
            storage.add_file(path, 22);
        }
        // One 16 KiB piece covers a small torrent; v1 only.
        lt::create_torrent maker(storage, 16 * 1024, lt::create_torrent::v1_only);
        lt::set_piece_hashes(maker, source.path().string());
        std::string bytes;
        // The generated torrent is bencoded and parsed back into a torrent_info.
        lt::bencode(std::back_inserter(bytes), maker.generate());
        return std::make_shared<lt::torrent_info>(lt::span<const char>(bytes.data(), static_cast<long>(bytes.size())),
                                                  lt::from_span);
    }
    List file_args(const lt::torrent_info& info, const Map& options) const
    {
        // Arguments for add_torrent_file: a file name, the torrent's dump in base64, and the add
        // options.
        return List{info.name() + ".torrent", base64_encode(dump(info)), options};
    }
    // at() throws when the torrent has no option under the key.
    const Value& option(const std::string& id, const std::string& key) { return tm()[id].get_options().at(key); }
    static bool paused(const Torrent& torrent)
    {
        // Reads the engine's paused flag straight from the torrent's handle.
        return static_cast<bool>(torrent.handle().flags() & lt::torrent_flags::paused);
    }
};

TEST_F(CoreDestinationsTest, AnAddWhoseDataWouldReachTheConfigurationFolderIsRefused)
{
    const fs::path config = dir.path();
    const std::string config_name = config.filename().string();
    // A torrent whose single file path starts with the configuration folder's own name, so if it
    // is saved in conf's parent, the file lands in conf.
    const auto into_conf = torrent_of({config_name + "/auth"});
    const struct {
        const char* what;
        const CallContext* caller;
        std::shared_ptr<lt::torrent_info> torrent;
        Map options;
        std::string error;
    } cases[] = {
        {"the configuration folder", &alice, auth_torrent, Map{{"download_location", config.string()}},
         "AddTorrentError: " + lies_in_config("download_location", config)},
        {"the same for an administrator", &admin, auth_torrent, Map{{"download_location", config.string()}},
         "AddTorrentError: " + lies_in_config("download_location", config)},
        {"through ..", &admin, auth_torrent,
         Map{{"download_location", (downloads.path() / ".." / config_name).string()}},
         "AddTorrentError: " + lies_in_config("download_location", downloads.path() / ".." / config_name)},
        {"through a link", &admin, auth_torrent, Map{{"download_location", to_conf.string()}},
         "AddTorrentError: " + lies_in_config("download_location", to_conf)},
        {"a relative folder", &alice, auth_torrent, Map{{"download_location", "relative"}},
         "AddTorrentError: download_location must be an absolute path, not \"relative\""},
        {"a folder outside a normal user's", &alice, auth_torrent,
         Map{{"download_location", elsewhere.path().string()}},
         fmt::format("AddTorrentError: download_location {} is outside the folders a user below the administrator's "
                     "level may use: {} and {}",
                     quoted(elsewhere.path()), quoted(nowhere.path()), quoted(downloads.path()))},
        {"where it moves once complete, although it will not", &alice, auth_torrent,
         Map{{"move_completed_path", (config / "moved").string()}},
         "AddTorrentError: " + lies_in_config("move_completed_path", config / "moved")},
        {"where it will move once complete", &admin, auth_torrent,
         Map{{"move_completed", true}, {"move_completed_path", (to_conf / "moved").string()}},
         "AddTorrentError: " + lies_in_config("move_completed_path", to_conf / "moved")},
        {"a folder holding the configuration folder, with a file into it", &admin, into_conf,
         Map{{"download_location", config.parent_path().string()}},
         fmt::format("AddTorrentError: download_location {} would put the torrent's file \"{}/auth\" into the "
                     "daemon's configuration folder",
                     quoted(config.parent_path()), config_name)},
        {"a file renamed through a link by the add", &admin, auth_torrent,
         Map{{"download_location", downloads.path().string()}, {"mapped_files", Map{{0, "to-conf/auth"}}}},
         "AddTorrentError: The new name \"to-conf/auth\" leads into the daemon's configuration folder"},
        {"an administrator's folder elsewhere", &admin, auth_torrent,
         Map{{"download_location", elsewhere.path().string()}}, "no error"},
        {"a normal user's folder", &alice, auth_torrent, Map{{"download_location", (nowhere.path() / "sub").string()}},
         "no error"},
    };
    // Several cases share auth_torrent, so an add that succeeds is removed again; otherwise the
    // next add of the same torrent would meet a duplicate.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The id is taken from the torrent itself, so it is known even when the add fails.
        const Value id = Value(id_of(*c.torrent));
        EXPECT_EQ(error_text([&] { call("add_torrent_file", file_args(*c.torrent, c.options), *c.caller); }), c.error);
        if (tm().contains(id.as_string())) call("remove_torrent", {id, false}, admin);
    }
    // A magnet's files are known only once its metadata came.
    EXPECT_EQ(error_text([&] {
                  call("add_torrent_magnet",
                       {"magnet:?xt=urn:btih:" + id_of(*auth_torrent),
                        Map{{"download_location", config.parent_path().string()}}},
                       admin);
              }),
              fmt::format("AddTorrentError: download_location {} holds the daemon's configuration folder, and the "
                          "torrent's files are not known yet",
                          quoted(config.parent_path())));

    // Refused adds left nothing behind, and the ones allowed were removed.
    EXPECT_EQ(tm().size(), 0u);
    EXPECT_EQ(test::read_file(auth_file), auth_before);
    // No refused add made the "moved" folder in conf.
    EXPECT_FALSE(fs::exists(config / "moved"));
}

TEST_F(CoreDestinationsTest, MovesAndFolderOptionsLeadingIntoTheConfigurationFolderChangeNothing)
{
    AddTorrentRequest request;
    request.filedump = dump(*auth_torrent);
    // Added paused by alice at the normal users' folder nowhere, so that the refusals below are
    // the only changes attempted.
    request.options = Map{{"download_location", nowhere.path().string()}, {"add_paused", true}};
    const std::string id = tm().add(std::move(request), alice);
    // The options before the refused calls; all of them must match at the end.
    const Map before = tm()[id].get_options();
    const fs::path config = dir.path();
    const struct {
        const char* method;
        List args;
        const CallContext* caller;
        std::string error;
    } cases[] = {
        {"move_storage", {List{id}, config.string()}, &alice, "InvalidPathError: " + lies_in_config("dest", config)},
        {"move_storage",
         {List{id}, (to_conf / "x").string()},
         &admin,
         "InvalidPathError: " + lies_in_config("dest", to_conf / "x")},
        {"move_storage", {List{id}, "moved"}, &alice, "InvalidPathError: dest must be an absolute path, not \"moved\""},
        {"move_storage",
         {List{id}, elsewhere.path().string()},
         &alice,
         fmt::format("InvalidPathError: dest {} is outside the folders a user below the administrator's level may "
                     "use: {} and {}",
                     quoted(elsewhere.path()), quoted(nowhere.path()), quoted(downloads.path()))},
        // Nothing of the options changes, the limit before it included.
        {"set_torrent_options",
         {List{id}, Map{{"max_connections", 77}, {"move_completed_path", (config / "x").string()}}},
         &alice,
         "InvalidPathError: " + lies_in_config("move_completed_path", config / "x")},
        {"set_torrent_options",
         {id, Map{{"download_location", to_conf.string()}}},
         &admin,
         "InvalidPathError: " + lies_in_config("download_location", to_conf)},
        {"set_torrent_options",
         {id, Map{{"download_location", "relative"}}},
         &admin,
         "InvalidPathError: download_location must be an absolute path, not \"relative\""},
        {"set_torrent_move_completed_path",
         {id, config.string()},
         &alice,
         "InvalidPathError: " + lies_in_config("move_completed_path", config)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", c.method, Value(c.args).repr()));
        EXPECT_EQ(error_text([&] { call(c.method, c.args, *c.caller); }), c.error);
    }
    EXPECT_EQ(tm()[id].get_options(), before);
    // An empty destination shows that no refused move was started.
    EXPECT_EQ(tm()[id].moving_storage_dest_path(), "");

    // A folder of the user's is taken, and the same folder again needs no
    // check.
    const std::string done = (downloads.path() / "done").string();
    // A folder under downloads is one of alice's, so it is taken.
    call("set_torrent_options", {id, Map{{"move_completed_path", done}}}, alice);
    EXPECT_EQ(option(id, "move_completed_path"), Value(done));
    // The core's move_completed_path now points elsewhere; resending the unchanged done is
    // accepted anyway, and the other option in that call applies.
    core->config().set_item("move_completed_path", elsewhere.path().string());
    call("set_torrent_options", {id, Map{{"move_completed_path", done}, {"max_connections", 78}}}, alice);
    EXPECT_EQ(option(id, "max_connections"), Value(78));
    EXPECT_EQ(test::read_file(auth_file), auth_before);
}

// A destination the daemon cannot use is refused with its reason, for an
// administrator too: a relative folder would lead wherever the daemon's
// working folder is, and a folder that cannot be made leaves the data
// where it is, which the caller must learn from the answer.
TEST_F(CoreDestinationsTest, RelativeAndUnusableDestinationsAreRefusedWithTheirReason)
{
    AddTorrentRequest request;
    request.filedump = dump(*auth_torrent);
    request.options = Map{{"download_location", downloads.path().string()}, {"add_paused", true}};
    const std::string id = tm().add(std::move(request), admin);
    const fs::path file = elsewhere.path() / "a-file";
    // A regular file, so a folder under it cannot be made; the move below fails with the system's
    // reason, "Not a directory".
    std::ofstream(file) << "x";
    const Map config_before = core->config().config();
    const struct {
        const char* method;
        List args;
        std::string error;
    } cases[] = {
        {"move_storage", {List{id}, "moved"}, "InvalidPathError: dest must be an absolute path, not \"moved\""},
        {"move_storage", {List{id}, "~/moved"}, "InvalidPathError: dest must be an absolute path, not \"~/moved\""},
        {"move_storage",
         {List{id}, (file / "sub").string()},
         fmt::format("OstrelError: torrent {}: {} does not exist and could not be created: Not a directory", id,
                     (file / "sub").string())},
        {"set_config",
         {Map{{"download_location", "relative"}}},
         "InvalidPathError: download_location must be an absolute path, not \"relative\""},
        {"set_config",
         {Map{{"move_completed_path", "done"}}},
         "InvalidPathError: move_completed_path must be an absolute path, not \"done\""},
        {"set_config",
         {Map{{"torrentfiles_location", ""}}},
         "InvalidPathError: torrentfiles_location must be an absolute path, not \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", c.method, Value(c.args).repr()));
        EXPECT_EQ(error_text([&] { call(c.method, c.args, admin); }), c.error);
    }
    EXPECT_EQ(option(id, "download_location"), Value(downloads.path().string()));
    EXPECT_EQ(tm()[id].moving_storage_dest_path(), "");
    // A relative move would have led under the daemon's working folder; nothing was made there.
    EXPECT_FALSE(fs::exists(fs::current_path() / "moved"));
    EXPECT_EQ(core->config().config(), config_before);

    // A folder the file left by hand holds is sent back unchanged by a
    // client that sends every setting: that is no change, and no refusal.
    core->config().set_item("move_completed_path", "by-hand");
    // Sending that same value back with another setting is no change, so the call succeeds and the
    // other setting applies.
    call("set_config", {Map{{"move_completed_path", "by-hand"}, {"max_active_seeding", 7}}}, admin);
    EXPECT_EQ(core->config().get_item("max_active_seeding"), Value(7));
    const std::string absolute = (elsewhere.path() / "done").string();
    call("set_config", {Map{{"move_completed_path", absolute}}}, admin);
    EXPECT_EQ(core->config().get_item("move_completed_path"), Value(absolute));
}

TEST_F(CoreDestinationsTest, RenamesCannotLeadIntoTheConfigurationFolder)
{
    // A torrent folder "renaming" holding two 20 KiB files; the link made inside it leads to the
    // configuration folder.
    const auto info = make_content("renaming", {{"a.bin", 20 * 1024}, {"b.bin", 20 * 1024}});
    AddTorrentRequest request;
    request.filedump = dump(*info);
    request.options = Map{{"download_location", downloads.path().string()}, {"add_paused", true}};
    const std::string id = tm().add(std::move(request), alice);
    fs::create_directory_symlink(dir.path(), downloads.path() / "renaming" / "link");
    const std::vector<std::string> before = tm()[id].file_paths(false);

    EXPECT_EQ(error_text([&] {
                  call("rename_files", {id, List{List{0, "renaming/link/auth"}}}, alice);
              }),
              "InvalidPathError: The new name \"renaming/link/auth\" leads into the daemon's configuration folder");
    // A folder rename is checked file by file: the message names the first file's new path.
    EXPECT_EQ(error_text([&] {
                  call("rename_folder", {id, "renaming", "renaming/link"}, alice);
              }),
              "InvalidPathError: The new name \"renaming/link/a.bin\" leads into the daemon's configuration folder");
    // The renaming is refused before any of it is asked for.
    loop.run_ready();
    EXPECT_EQ(tm()[id].file_paths(false), before);
    EXPECT_TRUE(events_named("TorrentFolderRenamedEvent").empty());
    EXPECT_EQ(test::read_file(auth_file), auth_before);
    // The renamed file never appeared in the configuration folder.
    EXPECT_FALSE(fs::exists(dir.path() / "a.bin"));
}

TEST_F(CoreDestinationsTest, ATorrentWhoseFolderNowLeadsIntoTheConfigurationFolderStopsInsteadOfResuming)
{
    // The folder was fine when the torrent came; a link on its way changes
    // later.
    const fs::path link = downloads.path() / "later";
    fs::create_directory_symlink(elsewhere.path(), link);
    AddTorrentRequest request;
    request.filedump = dump(*auth_torrent);
    request.options = Map{{"download_location", link.string()}, {"add_paused", true}};
    // Added while the link led elsewhere, so the add is accepted; the link is then pointed at
    // conf.
    const std::string id = tm().add(std::move(request), admin);
    Torrent& torrent = tm()[id];
    fs::remove(link);
    fs::create_directory_symlink(dir.path(), link);

    const std::string stopped = lies_in_config("The download folder", link);
    // The resume finds the folder now in conf: the torrent goes to "Error" with the reason as its
    // status and stays paused.
    call("resume_torrent", {id}, admin);
    EXPECT_EQ(torrent.state(), "Error");
    EXPECT_EQ(torrent.statusmsg(), stopped);
    EXPECT_TRUE(paused(torrent));
    // A recheck does not restart it either.
    call("force_recheck", List{List{id}}, admin);
    EXPECT_EQ(torrent.state(), "Error");
    EXPECT_TRUE(paused(torrent));

    // Once the link leads elsewhere again, resuming clears the error.
    fs::remove(link);
    fs::create_directory_symlink(elsewhere.path(), link);
    // The test expects this resume to clear the forced error and the next resume to unpause the
    // torrent; run_until waits for the engine to drop its paused flag.
    call("resume_torrent", {id}, admin);
    EXPECT_FALSE(torrent.forced_error());
    call("resume_torrent", {id}, admin);
    EXPECT_TRUE(loop.run_until([&] { return !paused(torrent); }));
    EXPECT_EQ(test::read_file(auth_file), auth_before);
}

}  // namespace
}  // namespace ostrel::core
