// A bare libtorrent session driven by lines on standard input: the
// reference that bench_scale measures the daemons against, and the seeder of
// its download row. Loopback only; no DHT, LSD, UPnP or NAT-PMP.
//
//     bench_lt_session serve STATE_DIR SAVE_PATH LISTEN_PORT
//         loads every STATE_DIR/*.resume the way a daemon restores its
//         torrents and prints "listed N" once all N are in the session, then
//         takes commands, one a line:
//           add DIR       adds every DIR/*.torrent; "listed N" when all are in
//           status        the status of every torrent; "status N"
//           download FILE adds one torrent; "added", later "finished"
//           quit          writes the resume data of every torrent to
//                         STATE_DIR, then "saved N" and ends
//     bench_lt_session seed TORRENT DATA_DIR
//         seeds, prints "seeding on port P", then takes "dial PORT": connects
//         to 127.0.0.1:PORT for the torrent unless a peer is connected.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace lt = libtorrent;

lt::settings_pack quiet_settings(int listen_port)
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(listen_port));
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    // Every peer of the benchmark shares 127.0.0.1.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    // The queue limits stay libtorrent's own, as the daemons keep theirs.
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage);
    pack.set_int(lt::settings_pack::alert_queue_size, 100000);
    return pack;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> files_with_extension(const fs::path& dir, const std::string& extension)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == extension) found.push_back(entry.path());
    return found;
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class Serve {
public:
    Serve(fs::path state, fs::path save_path, int port)
        : state_(std::move(state)), save_path_(std::move(save_path)), session_(lt::session_params(quiet_settings(port)))
    {
    }

    int run()
    {
        for (const auto& file : files_with_extension(state_, ".resume")) {
            const std::string bytes = read_file(file);
            lt::error_code ec;
            lt::add_torrent_params params = lt::read_resume_data(bytes, ec);
            if (ec) continue;
            session_.async_add_torrent(std::move(params));
            ++expected_;
        }
        await_listed();
        std::string line;
        while (next_line(line)) {
            std::istringstream words(line);
            std::string command, argument;
            words >> command >> argument;
            if (command == "add") {
                add_folder(argument);
            } else if (command == "status") {
                const auto all = session_.get_torrent_status([](const lt::torrent_status&) { return true; });
                say("status " + std::to_string(all.size()));
            } else if (command == "download") {
                download(argument);
            } else if (command == "quit") {
                say("saved " + std::to_string(save_all()));
                return 0;
            }
        }
        return 0;
    }

private:
    // Reads one command while still handling alerts, so that a download
    // is told as finished while the harness waits.
    bool next_line(std::string& line)
    {
        for (;;) {
            pollfd in{0, POLLIN, 0};
            if (::poll(&in, 1, 50) > 0) return static_cast<bool>(std::getline(std::cin, line));
            drain_alerts();
        }
    }

    void drain_alerts()
    {
        std::vector<lt::alert*> alerts;
        session_.pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
                if (added->error) std::fprintf(stderr, "add failed: %s\n", added->message().c_str());
                ++added_;
            } else if (lt::alert_cast<lt::torrent_finished_alert>(a) && downloading_) {
                downloading_ = false;
                say("finished");
            }
        }
    }

    void await_listed()
    {
        while (added_ < expected_) {
            session_.wait_for_alert(lt::milliseconds(100));
            drain_alerts();
        }
        say("listed " + std::to_string(session_.get_torrents().size()));
    }

    void add_folder(const fs::path& dir)
    {
        for (const auto& file : files_with_extension(dir, ".torrent")) {
            lt::add_torrent_params params = lt::load_torrent_file(file.string());
            params.save_path = save_path_.string();
            session_.async_add_torrent(std::move(params));
            ++expected_;
        }
        await_listed();
    }

    void download(const fs::path& file)
    {
        lt::add_torrent_params params = lt::load_torrent_file(file.string());
        params.save_path = save_path_.string();
        downloading_ = true;
        session_.add_torrent(std::move(params));
        say("added");
    }

    // Every torrent's resume data, with its metainfo, one file each, as a
    // daemon keeps them.
    int save_all()
    {
        const auto handles = session_.get_torrents();
        for (const auto& h : handles) h.save_resume_data(lt::torrent_handle::save_info_dict);
        std::size_t left = handles.size();
        int saved = 0;
        while (left > 0) {
            session_.wait_for_alert(lt::seconds(5));
            std::vector<lt::alert*> alerts;
            session_.pop_alerts(&alerts);
            for (lt::alert* a : alerts) {
                if (auto* rd = lt::alert_cast<lt::save_resume_data_alert>(a)) {
                    const std::vector<char> bytes = lt::write_resume_data_buf(rd->params);
                    std::ostringstream name;
                    name << rd->params.info_hashes.get_best();
                    std::ofstream(state_ / (name.str() + ".resume"), std::ios::binary)
                        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                    ++saved;
                    --left;
                } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
                    --left;
                }
            }
        }
        return saved;
    }

    fs::path state_;
    fs::path save_path_;
    lt::session session_;
    std::size_t expected_ = 0;
    std::size_t added_ = 0;
    bool downloading_ = false;
};

int seed(const fs::path& torrent, const fs::path& data_dir)
{
    lt::settings_pack pack = quiet_settings(0);
    // The harness measures downloads over TCP; every client gets the same.
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    // One seeder feeds a client at loopback speed: the first send of every
    // piece is hashed (seed mode), so hashing must not be what limits it.
    pack.set_int(lt::settings_pack::hashing_threads, 4);
    pack.set_int(lt::settings_pack::send_buffer_watermark, 4 * 1024 * 1024);
    lt::session session(lt::session_params(std::move(pack)));
    lt::add_torrent_params params = lt::load_torrent_file(torrent.string());
    params.save_path = data_dir.string();
    // The data is the harness's own: seed it unchecked.
    params.flags |= lt::torrent_flags::seed_mode;
    const lt::torrent_handle handle = session.add_torrent(std::move(params));
    while (!session.is_listening() || !handle.status().is_seeding) session.wait_for_alert(lt::milliseconds(50));
    say("seeding on port " + std::to_string(session.listen_port()));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        int port = 0;
        words >> command >> port;
        // A second connection to a peer already served only churns: the
        // pair drops one of them as a duplicate.
        if (command == "dial" && port > 0 && handle.status().num_peers == 0) {
            handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
            say("dialled");
        }
        std::vector<lt::alert*> ignored;
        session.pop_alerts(&ignored);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 4 && args[0] == "serve") {
            fs::create_directories(args[1]);
            return Serve(args[1], args[2], std::stoi(args[3])).run();
        }
        if (args.size() == 3 && args[0] == "seed") return seed(args[1], args[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_lt_session: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: bench_lt_session serve STATE_DIR SAVE_PATH PORT | seed TORRENT DATA_DIR\n");
    return 2;
}
