// Torrent creation through the daemon's own path (make_meta_file_content),
// alone or timed against independent makers in the same run.
//
//   bench_make_torrent create PATH [--format v1|v2|hybrid] [--piece-length BYTES]
//                                  [--tracker URL] [--output FILE]
//   bench_make_torrent compare [--size BYTES] [--piece-length BYTES] [--dir FOLDER] [--rounds N]
//
// compare writes one file of pseudo-random bytes (2 GiB by default), reads
// it once so every maker finds it in the page cache, then times each maker
// `rounds` times and keeps its best: v1 against `mktorrent -t $(nproc)`, v2
// and hybrid against libtorrent's creator (create_torrent plus
// set_piece_hashes, with its default settings and with one hashing thread
// per core). A ratio above 1 means ostrel was faster. Each pair's outputs
// are also compared, so a fast wrong answer shows.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/settings_pack.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/torrent/metafile.hpp"
#include "ostrel/torrent/torrent_id.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Parses the command line into an Arguments, then runs create or compare. A UsageError ends the
// run with the usage text and status 2, and any other exception ends it with status 1. create
// hashes one path through make_meta_file_content, writes the result and prints its torrent ID.
// compare works in a per-process folder that a scope guard deletes. Each timed maker returns its
// bencoded output through best_of, and print_pair compares the info dictionaries that info_of cuts
// out of each output.
constexpr std::int64_t MIB = std::int64_t{1} << 20;

// Its own type lets main catch bad command lines before the general std::exception handler, so
// they print the usage text and return 2 instead of 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* USAGE =
    "usage: bench_make_torrent create PATH [--format v1|v2|hybrid] [--piece-length BYTES] [--tracker URL] "
    "[--output FILE]\n"
    "       bench_make_torrent compare [--size BYTES] [--piece-length BYTES] [--dir FOLDER] [--rounds N]\n";

// "--name value" pairs after the positional words.
struct Arguments {
    // Holds every argument that does not start with "--", including the mode itself at words[0].
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;

    // Each option takes the next argv entry as its value, even one that starts with "--". For
    // example, "compare --rounds 5 x" gives words {compare, x} and options {(--rounds, 5)}.
    Arguments(int argc, char** argv, const std::vector<std::string>& known)
    {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (!arg.starts_with("--")) {
                words.push_back(arg);
                continue;
            }
            if (std::find(known.begin(), known.end(), arg) == known.end()) throw UsageError("unknown option " + arg);
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            options.emplace_back(arg, argv[++i]);
        }
    }
    // A repeated option answers its first value: "--size 1 --size 2" yields "1".
    std::optional<std::string> get(const std::string& name) const
    {
        for (const auto& [key, value] : options)
            if (key == name) return value;
        return std::nullopt;
    }
    std::int64_t number(const std::string& name, std::int64_t fallback) const
    {
        const auto text = get(name);
        // std::stoll throws on text that is not a number or does not fit, and main reports that as
        // a general error with status 1, not as usage.
        return text ? std::stoll(*text) : fallback;
    }
};

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns the exact bencoded bytes of the "info" dictionary, so two makers compare equal when
// their info dictionaries match byte for byte, whatever else the top level holds. Bytes that fail
// to decode give an empty string.
std::string info_of(const std::string& metainfo)
{
    lt::error_code ec;
    const auto root = lt::bdecode(metainfo, ec);
    if (ec) return {};
    const auto span = root.dict_find_dict("info").data_section();
    return {span.data(), static_cast<std::size_t>(span.size())};
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

int create(const Arguments& args)
{
    // words[0] is "create", so the single content path is words[1].
    if (args.words.size() != 2) throw UsageError("create takes one path");
    const fs::path content = args.words[1];
    const auto format = ostrel::torrent_format_from_text(args.get("--format").value_or("v1"));
    const std::int64_t piece_length = args.number("--piece-length", 256 * 1024);
    const fs::path output = args.get("--output").value_or(ostrel::default_meta_file_path(content).string());
    ostrel::MetafileOptions options;
    // The "\r" redraws one stderr line in place; the newline printed after hashing ends it.
    options.progress = [](std::int64_t done, std::int64_t total) {
        std::fprintf(stderr, "\r%lld of %lld bytes hashed", static_cast<long long>(done),
                     static_cast<long long>(total));
    };
    const auto start = Clock::now();
    const std::string metainfo =
        ostrel::make_meta_file_content(content, args.get("--tracker").value_or(""), piece_length, options, format);
    const double elapsed = seconds_since(start);
    std::ofstream(output, std::ios::binary).write(metainfo.data(), static_cast<std::streamsize>(metainfo.size()));
    std::fprintf(stderr, "\n");
    // The second argument tells torrent_id_from_info whether the chosen format carries v1 data.
    fmt::print("{}  {}  {:.3f} s  {}\n", ostrel::torrent_id_from_info(info_of(metainfo), ostrel::has_v1_data(format)),
               ostrel::torrent_format_text(format), elapsed, output.string());
    return 0;
}

// Pseudo-random bytes (xorshift64*), written in large blocks: fast enough
// that making the file takes a few seconds.
void write_random_file(const fs::path& path, std::int64_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 4 MiB / 8 gives 524288 64-bit words, refilled for every block.
    std::vector<std::uint64_t> block(static_cast<std::size_t>(4 * MIB / 8));
    // A fixed seed makes every run's content identical, and xorshift needs a nonzero state because
    // zero only maps to zero.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::int64_t written = 0; written < size;) {
        for (auto& word : block) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545F4914F6CDD1DULL;
        }
        // The last block is cut short: a 5 MiB size writes 4 MiB, then 1 MiB.
        const auto n = std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), n);
        written += n;
    }
    // A failed write leaves the stream's error state set, so this one check covers every block.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void read_through(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(static_cast<std::size_t>(4 * MIB));
    // A final short read sets failbit but still reports gcount() > 0, so the loop runs once more.
    // The next read returns nothing and ends it.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

// Returns the child's exit status, or -1 when it could not be started or did not exit normally.
// Both output streams go to /dev/null so its messages stay out of the results table.
int run_program(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// hashing_threads 0 means libtorrent's own settings; any other value hashes with that many
// threads.
std::string with_libtorrent(const fs::path& file, std::int64_t piece_length, lt::create_flags_t flags,
                            unsigned hashing_threads)
{
    lt::file_storage files;
    lt::add_files(files, file.string(), lt::create_torrent::no_attributes);
    lt::create_torrent creator(files, static_cast<int>(piece_length), flags | lt::create_torrent::no_attributes);
    if (hashing_threads == 0) {
        // add_files names the file relative to its folder, so the hashes are read from the parent
        // folder.
        lt::set_piece_hashes(creator, file.parent_path().string());
    } else {
        lt::settings_pack settings;
        settings.set_int(lt::settings_pack::hashing_threads, static_cast<int>(hashing_threads));
        lt::set_piece_hashes(creator, file.parent_path().string(), settings, [](lt::piece_index_t) {});
    }
    std::string out;
    lt::bencode(std::back_inserter(out), creator.generate());
    return out;
}

struct Timed {
    // best starts huge so the first round always replaces it.
    double best = 1e300;
    std::string output;
};

// Best of `rounds`: the least disturbed run on a noisy machine.
Timed best_of(int rounds, const std::function<std::string()>& make)
{
    Timed t;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        // output keeps only the last round's result; every round is expected to produce the same
        // bytes.
        t.output = make();
        t.best = std::min(t.best, seconds_since(start));
    }
    return t;
}

void print_pair(const char* what, const Timed& ours, const char* peer_name, const Timed& peer)
{
    // An empty ostrel output counts as a mismatch, even when the peer's output is empty too.
    const bool same = !ours.output.empty() && info_of(ours.output) == info_of(peer.output);
    // The ratio is peer time over ostrel time: 2.0 s against 1.0 s prints 2.00.
    fmt::print("{:<7} ostrel {:7.3f} s   {:<32} {:7.3f} s   ratio {:5.2f}   same info: {}\n", what, ours.best,
               peer_name, peer.best, peer.best / ours.best, same ? "yes" : "NO");
}

int compare(const Arguments& args)
{
    const std::int64_t size = args.number("--size", 2048 * MIB);
    const std::int64_t piece_length = args.number("--piece-length", 256 * 1024);
    const int rounds = static_cast<int>(args.number("--rounds", 3));
    // A negative length can turn into a single set bit once cast to unsigned, but it still fails
    // the 32 KiB test.
    if (!std::has_single_bit(static_cast<std::uint64_t>(piece_length)) || piece_length < 32 * 1024)
        throw UsageError("compare needs a power-of-two piece length of at least 32 KiB (mktorrent's least)");
    // The process ID in the folder name keeps concurrent runs apart.
    const fs::path dir = fs::path(args.get("--dir").value_or(fs::temp_directory_path().string())) /
                         fmt::format("bench-make-torrent-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path file = dir / "content.bin";
    // hardware_concurrency may answer 0, and the max turns that into 1.
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    struct Cleanup {
        fs::path dir;
        // The destructor removes the folder on every way out of compare, exceptions included, and
        // ignores errors.
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    fmt::print("{} MiB, piece length {} KiB, {} cores, best of {}\n", size / MIB, piece_length / 1024, cores, rounds);
    write_random_file(file, size);
    // Reading the whole file once leaves it in the page cache, so the timings measure hashing
    // rather than disk reads.
    read_through(file);

    const auto ours = [&](ostrel::TorrentFormat format) {
        // An empty tracker and default MetafileOptions, with no progress callback, so printing
        // does not add to the time.
        return best_of(rounds, [&] { return ostrel::make_meta_file_content(file, "", piece_length, {}, format); });
    };
    const fs::path mk_out = dir / "mktorrent.torrent";
    const Timed mk = best_of(rounds, [&] {
        // Deleting the last output first keeps a stale file from passing as this round's result.
        fs::remove(mk_out);
        const int status = run_program({"mktorrent", "-d", "-t", std::to_string(cores), "-l",
                                        std::to_string(std::countr_zero(static_cast<std::uint64_t>(piece_length))),
                                        "-o", mk_out.string(), file.string()});
        if (status != 0) throw std::runtime_error("mktorrent failed (is the mktorrent package installed?)");
        return read_file(mk_out);
    });
    print_pair("v1", ours(ostrel::TorrentFormat::v1), fmt::format("mktorrent -t {}", cores).c_str(), mk);

    const struct {
        const char* name;
        ostrel::TorrentFormat format;
        lt::create_flags_t flags;
    } lt_formats[] = {
        {"v2", ostrel::TorrentFormat::v2, lt::create_torrent::v2_only},
        {"hybrid", ostrel::TorrentFormat::hybrid, {}},
    };
    for (const auto& f : lt_formats) {
        // ostrel's time for each format is measured once and set against both libtorrent settings.
        const Timed mine = ours(f.format);
        print_pair(f.name, mine, "libtorrent (default settings)",
                   best_of(rounds, [&] { return with_libtorrent(file, piece_length, f.flags, 0); }));
        print_pair(f.name, mine, fmt::format("libtorrent ({} hashing threads)", cores).c_str(),
                   best_of(rounds, [&] { return with_libtorrent(file, piece_length, f.flags, cores); }));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const Arguments args(argc, argv,
                             {"--format", "--piece-length", "--tracker", "--output", "--size", "--dir", "--rounds"});
        if (args.words.empty()) throw UsageError("no mode given");
        if (args.words.front() == "create") return create(args);
        if (args.words.front() == "compare") return compare(args);
        throw UsageError("unknown mode " + args.words.front());
    } catch (const UsageError& e) {
        // USAGE already ends with a newline, so the format string adds none after it.
        std::fprintf(stderr, "%s\n%s", e.what(), USAGE);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
