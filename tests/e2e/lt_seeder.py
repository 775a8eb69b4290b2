#!/usr/bin/python3
"""A libtorrent peer for the end-to-end tests, on 127.0.0.1 only.

  lt_seeder.py create --format v1|v2|hybrid --piece-length N [--tracker URL] CONTENT OUTPUT
      writes the metainfo of CONTENT (a file or a folder) to OUTPUT.

  lt_seeder.py seed [--upload-rate BYTES] TORRENT SAVE_PATH [TORRENT SAVE_PATH ...]
      seeds each torrent from its save path. Once it listens and every
      torrent seeds it prints "seeding on port PORT" on standard output; it runs
      until it is killed or the process that started it ends.

No DHT, LSD, UPnP or NAT-PMP: every peer comes from the test.
"""

import argparse
import os
import sys

import libtorrent as lt

FORMAT_FLAGS = {
    "v1": lt.create_torrent.v1_only,
    "v2": lt.create_torrent.v2_only,
    "hybrid": 0,
}


def log(text):
    print(text, file=sys.stderr, flush=True)


def create(args):
    content = os.path.abspath(args.content)
    files = lt.file_storage()
    lt.add_files(files, content)
    torrent = lt.create_torrent(files, args.piece_length, flags=FORMAT_FLAGS[args.format])
    if args.tracker:
        torrent.add_tracker(args.tracker)
    torrent.set_creator("ostrel tests")
    lt.set_piece_hashes(torrent, os.path.dirname(content))
    with open(args.output, "wb") as out:
        out.write(lt.bencode(torrent.generate()))


def quiet_session(upload_rate):
    session = lt.session(
        {
            "listen_interfaces": "127.0.0.1:0",
            "enable_dht": False,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            # Every peer of a test shares 127.0.0.1.
            "allow_multiple_connections_per_ip": True,
            "upload_rate_limit": upload_rate,
            "alert_mask": lt.alert.category_t.error_notification
            | lt.alert.category_t.status_notification
            | lt.alert.category_t.connect_notification
            | lt.alert.category_t.peer_notification,
        }
    )
    # Local peers are exempt from rate limits by default; a limit given
    # here is meant for the test's peers, which are all local.
    if upload_rate:
        everyone = lt.ip_filter()
        everyone.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
        session.set_peer_class_filter(everyone)
    return session


def seed(args):
    if len(args.pairs) % 2:
        sys.exit("seed takes pairs of TORRENT SAVE_PATH")
    session = quiet_session(args.upload_rate)
    handles = []
    for torrent, save_path in zip(args.pairs[0::2], args.pairs[1::2]):
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(torrent)
        params.save_path = save_path
        # The data is the test's own: seed it unchecked, each piece is
        # verified when first sent.
        params.flags = lt.torrent_flags.seed_mode
        handles.append(session.add_torrent(params))

    parent = os.getppid()
    announced = False
    while True:
        if not announced and session.is_listening() and all(h.status().is_seeding for h in handles):
            print("seeding on port %d" % session.listen_port(), flush=True)
            announced = True
        session.wait_for_alert(200)
        for alert in session.pop_alerts():
            if alert.category() & lt.alert.category_t.error_notification or isinstance(
                alert, (lt.peer_connect_alert, lt.peer_disconnected_alert, lt.incoming_connection_alert)
            ):
                log("seeder: %s" % alert.message())
        # A test that died leaves no seeder behind.
        if os.getppid() != parent:
            return


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("create")
    make.add_argument("--format", choices=sorted(FORMAT_FLAGS), default="v1")
    make.add_argument("--piece-length", type=int, default=16384)
    make.add_argument("--tracker")
    make.add_argument("content")
    make.add_argument("output")
    serve = commands.add_parser("seed")
    serve.add_argument("--upload-rate", type=int, default=0)
    serve.add_argument("pairs", nargs="+")
    args = parser.parse_args()
    {"create": create, "seed": seed}[args.command](args)


if __name__ == "__main__":
    main()
