// Torrent: construction, state and status maps. The options are in
// torrent_option_setters.cpp, the status keys in torrent_status_keys.cpp,
// the actions (pause, moves, trackers, renames, torrent files) in
// torrent_actions.cpp.
#include "ostrel/core/torrent.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "ostrel/core/core.hpp"
#include "ostrel/core/event_manager.hpp"
#include "ostrel/core/rpc_server.hpp"
#include "ostrel/core/torrent_log.hpp"
#include "ostrel/core/torrent_status_keys.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/ascii_case.hpp"
#include "ostrel/text/text_decode.hpp"
#include "ostrel/torrent/torrent_id.hpp"
#include "ostrel/wire/constants.hpp"
#include "ostrel/wire/error.hpp"
#include "ostrel/wire/event.hpp"

namespace lt = libtorrent;

namespace ostrel::core {

namespace {

OSTREL_LOGGER(torrent_log::LOGGER_NAME);

// The host name of a URL, lower-cased, without user, port or brackets;
// empty when it has none.
std::string url_host(std::string_view url)
{
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host;
    if (rest.starts_with('[')) {
        // For "[::1]:80" the host is "::1". Without a closing bracket, everything after "[" is
        // taken.
        host = rest.substr(1, rest.find(']') == std::string_view::npos ? std::string_view::npos : rest.find(']') - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    return ascii_lower(host);
}

// True for any text that inet_aton accepts as an IPv4 address.
bool is_ipv4_address(const std::string& host)
{
    in_addr address{};
    return ::inet_aton(host.c_str(), &address) != 0;
}

// Empty labels are kept: "a..b" gives "a", "", "b". When no dot is left, substr with npos minus
// start takes the rest of the host.
std::vector<std::string_view> split_dots(std::string_view host)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The short name of a tracker host: the last two labels, or three under
// the usual second-level domains ("co.uk", "com.au", ...).
std::string short_tracker_host(const std::string& host)
{
    // Example: "tracker.site.co.uk" has second-to-last label "co", so it keeps three and gives
    // "site.co.uk". "a.b.example.com" keeps two and gives "example.com". A last label of "uk"
    // alone also keeps three.
    const auto parts = split_dots(host);
    if (parts.size() <= 2) return host;
    const auto& second_last = parts[parts.size() - 2];
    const bool three = second_last == "co" || second_last == "com" || second_last == "net" || second_last == "org" ||
                       parts.back() == "uk";
    const std::size_t keep = three ? 3 : 2;
    std::string out;
    for (std::size_t i = parts.size() - keep; i < parts.size(); ++i) {
        if (!out.empty()) out += '.';
        out += parts[i];
    }
    return out;
}

}  // namespace

// Pad files are left out, and the indices stay in the engine's file order.
std::vector<lt::file_index_t> content_files_of(const lt::file_storage& files)
{
    std::vector<lt::file_index_t> out;
    for (const lt::file_index_t file : files.file_range())
        if (!files.pad_file_at(file)) out.push_back(file);
    return out;
}

std::vector<std::string> written_file_paths(const lt::file_storage& files)
{
    std::vector<std::string> paths;
    for (const lt::file_index_t file : content_files_of(files)) paths.push_back(files.file_path(file));
    return paths;
}

// The v1 hash is passed only when the torrent has one; otherwise an empty view is passed. The v2
// hash is always passed as stored.
std::string torrent_id_of(const lt::info_hash_t& hashes)
{
    const auto bytes = [](const auto& hash) { return std::string_view(hash.data(), hash.size()); };
    return torrent_id_from_hashes(hashes.has_v1() ? bytes(hashes.v1) : std::string_view(), bytes(hashes.v2));
}

// A URL with no host gives "DHT". An IPv4 address is kept whole; a name is shortened.
std::string tracker_host_of(std::string_view url)
{
    const std::string host = url_host(url);
    if (host.empty()) return "DHT";
    if (is_ipv4_address(host)) return host;
    return short_tracker_host(host);
}

// Predicts the tracker list in the order the engine will hold it, or returns nullopt when the
// parameters cannot show that. This happens on a duplicate URL in the metainfo, an added tier
// outside 0..255, more than 16 entries, or a mix of udp and other schemes. Metainfo trackers come
// first. Added URLs already listed are skipped.
std::optional<List> trackers_as_added(const lt::add_torrent_params& params)
{
    // Above this many the engine's sort by tier may reorder a tier.
    constexpr std::size_t ORDER_KEPT_UP_TO = 16;
    struct Entry {
        std::string_view url;
        int tier;
    };
    std::vector<Entry> entries;
    const auto listed = [&entries](std::string_view url) {
        return std::ranges::any_of(entries, [url](const Entry& entry) { return entry.url == url; });
    };
    if (params.ti) {
        for (const lt::announce_entry& tracker : params.ti->trackers()) {
            if (listed(tracker.url)) return std::nullopt;
            entries.push_back({tracker.url, int{tracker.tier}});
        }
    }
    // Each URL of the add takes the tier beside it, or the one before when
    // the tiers run out; an empty URL is skipped, its tier taken all the
    // same.
    int tier = 0;
    auto tiers = params.tracker_tiers.begin();
    for (const std::string& url : params.trackers) {
        // Example: trackers [A, "", B, C] with tiers [0, 1] give A tier 0. The empty URL uses up
        // tier 1, and B and C keep tier 1.
        if (tiers != params.tracker_tiers.end()) tier = *tiers++;
        if (url.empty()) continue;
        if (tier < 0 || tier > 255) return std::nullopt;
        if (!listed(url)) entries.push_back({url, tier});
    }
    if (entries.size() > ORDER_KEPT_UP_TO) return std::nullopt;
    const auto udp = [](const Entry& entry) { return entry.url.starts_with("udp://"); };
    // The list is accepted only when every URL is udp or none is.
    if (std::ranges::any_of(entries, udp) && !std::ranges::all_of(entries, udp)) return std::nullopt;
    // The sort is stable, so entries within one tier keep their listed order.
    std::ranges::stable_sort(entries, {}, &Entry::tier);
    List out;
    out.reserve(entries.size());
    // Entries are views into params and the metainfo, so they are copied into strings before
    // returning.
    for (const Entry& entry : entries) out.emplace_back(Map{{"url", std::string(entry.url)}, {"tier", entry.tier}});
    return out;
}

// ---- Construction ----

Torrent::Torrent(Core& core, const lt::torrent_handle& handle, const Map& options,
                 const std::optional<TorrentState>& state, std::string filename, std::string magnet,
                 std::shared_ptr<const lt::torrent_info> metainfo, const lt::torrent_status* added,
                 std::optional<List> added_trackers)
    : core_(core), torrent_id_(torrent_id_of(handle.info_hashes())), handle_(handle)
{
    // A torrent without a magnet never allocates its Rare part here.
    if (!magnet.empty()) rare().magnet = std::move(magnet);
    // The status as of the add is not cached: no key may take it for a
    // current one, and the first status list reads all torrents anyway.
    if (added) {
        // engine_has_options_ stays true only while the constructor runs; it is cleared at its
        // end.
        take_known(*added);
        known_error_ = added->errc;
        known_moving_storage_ = added->moving_storage;
        engine_has_options_ = true;
    }
    // Without an add status, get_lt_status asks the engine and keeps what it returns.
    const bool has_metadata = added ? added->has_metadata : get_lt_status().has_metadata;
    // Given metainfo is used only when the torrent has metadata; otherwise it comes from the
    // handle.
    torrent_info_ = metainfo && has_metadata ? std::move(metainfo) : handle_.torrent_file();
    has_metadata_ = has_metadata;
    take_metainfo_name();
    options_ = shared_torrent_options(core_.config(), options);

    if (state) {
        set_trackers(state->trackers);
        is_finished_ = state->is_finished;
        filename_ = state->filename;
    } else {
        // The predicted list is used when trackers_as_added could give one.
        if (added_trackers)
            trackers_ = std::move(*added_trackers);
        else
            set_trackers();
        is_finished_ = false;
        filename_ = std::move(filename);
    }

    // The setters store into options_: they work from the map as it is
    // now, which holding it keeps unchanged. What they change joins the
    // map of the torrents made alike before.
    const std::shared_ptr<const Map> own = options_.hold();
    // Equal maps are joined only during this initial set_options.
    options_.join_equal_maps(true);
    set_options(*own);
    options_.join_equal_maps(false);
    // creating_ is still true, so update_known_state works from the known flags and state and does
    // not query the engine.
    update_known_state();
    creating_ = false;
    engine_has_options_ = false;
}

Torrent::~Torrent()
{
    // Folder renames still waiting for the engine answer their callers: no
    // alert will come for a torrent that is gone. The torrent counts as gone
    // before they run, so that none of them touches it.
    if (!rare_) return;
    // alive is reset before the rejections run, so their callbacks see the torrent as gone.
    rare_->alive.reset();
    for (auto& waiting : rare_->waiting_on_folder_rename) {
        for (auto& [index, completion] : waiting)
            completion.reject(Failure(InvalidTorrentError("torrent_id is not in session")));
    }
}

// Allocated on first use, so torrents that never need these fields keep only a null pointer.
Torrent::Rare& Torrent::rare()
{
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
}

void Torrent::set_manager_hooks(TorrentManagerHooks hooks)
{
    hooks_ = std::make_shared<const TorrentManagerHooks>(std::move(hooks));
}

// The static empty value gives a reference that stays valid when no Rare part exists.
const std::string& Torrent::magnet() const
{
    static const std::string none;
    return rare_ ? rare_->magnet : none;
}

const std::optional<TorrentError>& Torrent::forced_error() const
{
    static const std::optional<TorrentError> none;
    return rare_ ? rare_->forced_error : none;
}

const std::string& Torrent::moving_storage_dest_path() const
{
    static const std::string none;
    return rare_ ? rare_->moving_storage_dest_path : none;
}

// ---- State ----

void Torrent::set_engine_flag(lt::torrent_flags_t flag, bool on)
{
    // The cached flags change together with the engine's, so work_out_state sees the change
    // without a status round trip.
    if (on) {
        handle_.set_flags(flag);
        known_flags_ |= flag;
    } else {
        handle_.unset_flags(flag);
        known_flags_ &= ~flag;
    }
}

void Torrent::take_known(const lt::torrent_status& status)
{
    known_flags_ = status.flags;
    known_state_ = status.state;
}

void Torrent::note_paused(bool paused)
{
    if (paused)
        known_flags_ |= lt::torrent_flags::paused;
    else
        known_flags_ &= ~lt::torrent_flags::paused;
}

void Torrent::note_engine_state(lt::torrent_status::state_t state)
{
    known_state_ = state;
}

// During construction only the known flags and state are used.
void Torrent::update_state()
{
    if (!creating_) get_lt_status();
    update_known_state();
}

void Torrent::update_known_state()
{
    // A running torrent last known to be checking its resume data may be
    // past that check, with the alert telling so still on its way: its
    // state would show a check that does not happen. Only then is the
    // engine asked: now, or while adds wait for it, once they are in for
    // all such torrents together.
    const bool running = !(known_flags_ & lt::torrent_flags::paused) && !core_.is_session_paused();
    // A read_state_later hook that returns true has taken over the query, so none is made here.
    if (!creating_ && !forced_error() && running && known_state_ == lt::torrent_status::checking_resume_data &&
        !(hooks_ && hooks_->read_state_later && hooks_->read_state_later(*this)))
        get_lt_status();
    work_out_state();
}

void Torrent::take_state_read(lt::torrent_status&& status)
{
    keep_lt_status(std::move(status));
    take_known(*status_);
    work_out_state();
}

// The state is picked in priority order: forced error, then engine error, moving storage, Queued,
// Paused, then the engine's own state name. Example: paused and auto-managed in a running session
// gives Queued, while paused without auto-management gives Paused.
void Torrent::work_out_state()
{
    const bool paused = static_cast<bool>(known_flags_ & lt::torrent_flags::paused);
    const bool auto_managed = static_cast<bool>(known_flags_ & lt::torrent_flags::auto_managed);
    // Asking the engine is a round trip to its thread: a torrent paused by
    // the user is "Paused" whatever the session is.
    const bool session_paused = (paused && !auto_managed) || core_.is_session_paused();
    const std::string old_state = state_;
    // The message is reset to "OK", so only the error branches leave another.
    set_status_message();

    if (const auto& forced = forced_error()) {
        state_ = torrent_state::ERROR;
        set_status_message(forced->error_message);
    } else if (known_error_) {
        // The error branch also clears auto_managed in the engine and in the cached flags.
        state_ = torrent_state::ERROR;
        // Resuming puts the flag back.
        set_engine_flag(lt::torrent_flags::auto_managed, false);
        set_status_message(decode_bytes(known_error_.message()));
    } else if (known_moving_storage_) {
        state_ = torrent_state::MOVING;
    } else if (!session_paused && paused && auto_managed) {
        state_ = torrent_state::QUEUED;
    } else if (session_paused || paused) {
        state_ = torrent_state::PAUSED;
    } else {
        state_ = std::string(torrent_state_name(static_cast<int>(known_state_)));
    }
    // The change note and the event come only when the state name actually changed.
    if (state_ != old_state) {
        core_.note_torrent_change();
        emit_state(state_);
    }
}

void Torrent::emit_state(const std::string& state)
{
    core_.eventmanager().emit(TorrentStateChangedEvent(torrent_id_, state));
}

// An empty message is shown as "OK".
void Torrent::set_status_message(std::string message)
{
    statusmsg_ = message.empty() ? "OK" : std::move(message);
}

// Records whether the torrent was already paused, so clearing can give auto-management back. A
// running torrent is paused by this call.
void Torrent::force_error_state(std::string message, bool restart_to_resume)
{
    // The empty flag set asks the engine for no optional status fields.
    const lt::torrent_status st = handle_.status({});
    const bool paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
    set_engine_flag(lt::torrent_flags::auto_managed, false);
    rare().forced_error = TorrentError{std::move(message), paused, restart_to_resume};
    if (!paused) handle_.pause();
    update_state();
}

// With update false the caller refreshes the state itself.
void Torrent::clear_forced_error_state(bool update)
{
    if (!forced_error()) return;
    std::optional<TorrentError>& forced = rare_->forced_error;
    if (forced->restart_to_resume) logger().error("Restart ostrel to clear this torrent error");
    // auto_managed is restored only when the torrent was running at the forced error and its
    // option asks for it.
    if (!forced->was_paused && options_["auto_managed"] == Value(true))
        set_engine_flag(lt::torrent_flags::auto_managed, true);
    forced.reset();
    set_status_message("OK");
    if (update) update_state();
}

// ---- Status ----

const lt::torrent_status& Torrent::get_lt_status()
{
    // Asks the engine synchronously and caches the result with the loop's current time.
    keep_lt_status(handle_.status());
    take_known(*status_);
    return *status_;
}

// Copies the status, then stores it as the move overload does.
void Torrent::store_lt_status(const lt::torrent_status& status)
{
    store_lt_status(lt::torrent_status(status));
}

void Torrent::store_lt_status(lt::torrent_status&& status)
{
    keep_lt_status(std::move(status));
}

// If a status is already held, its object takes the new contents; otherwise the given object is
// adopted and marked as shared. The time comes from the caller.
void Torrent::store_lt_status(std::shared_ptr<lt::torrent_status> shared, TimePoint now)
{
    if (status_) {
        *status_ = std::move(*shared);
    } else {
        status_ = std::move(shared);
        status_shared_ = true;
    }
    took_lt_status(now);
}

// The existing allocation is reused when there is one.
void Torrent::keep_lt_status(lt::torrent_status&& status)
{
    if (status_)
        *status_ = std::move(status);
    else
        status_ = std::make_shared<lt::torrent_status>(std::move(status));
    // With no loop on this thread the time stays empty, so this status never counts as current.
    const Loop* loop = Loop::current_or_null();
    took_lt_status(loop ? std::optional<TimePoint>(loop->now()) : std::nullopt);
}

void Torrent::took_lt_status(std::optional<TimePoint> when)
{
    known_error_ = status_->errc;
    known_moving_storage_ = status_->moving_storage;
    status_time_ = when;
    const bool moving_payload = status_->download_payload_rate > 0 || status_->upload_payload_rate > 0;
    // Change notes come only when the payload starts or stops moving, or the current tracker
    // changes, not on every rate change.
    if (moving_payload != moving_payload_ || status_->current_tracker != known_tracker_) {
        moving_payload_ = moving_payload;
        known_tracker_ = status_->current_tracker;
        core_.note_torrent_change();
    }
}

bool Torrent::lt_status_current() const
{
    const Loop* loop = Loop::current_or_null();
    return loop && lt_status_current_at(loop->now());
}

// A status counts as current only when one is held, it has a time, and its age is at most
// TORRENT_STATUS_MAX_AGE.
bool Torrent::lt_status_current_at(TimePoint now) const
{
    return status_ && status_time_ && now - *status_time_ <= TORRENT_STATUS_MAX_AGE;
}

// A current status is kept, and a stale one is dropped with its time.
void Torrent::drop_stale_lt_status(bool unshare)
{
    // Not while a status map is being built: its keys hold the status.
    if (building_status_ || !status_) return;
    // With unshare set, a shared status is moved into an allocation of this torrent's own.
    if (lt_status_current()) {
        if (unshare && status_shared_) {
            status_ = std::make_shared<lt::torrent_status>(std::move(*status_));
            status_shared_ = false;
        }
        return;
    }
    status_.reset();
    status_shared_ = false;
    status_time_.reset();
}

// Inside a status build, only the first call checks freshness; later keys reuse the same status.
// Outside a build, every call checks and fetches again when stale.
const lt::torrent_status& Torrent::lt_status()
{
    if (building_status_ && status_checked_) return *status_;
    if (!lt_status_current()) get_lt_status();
    status_checked_ = building_status_;
    return *status_;
}

Map Torrent::get_status(std::span<const std::string> keys, std::optional<std::int64_t> diff_session, bool update,
                        bool all_keys)
{
    const StatusKeyRows rows = all_keys ? all_status_key_rows() : resolve_status_keys(keys);
    if (update) get_lt_status();
    return get_status(rows, diff_session);
}

// building_status_ is reset on both the normal and the exception path.
template <typename Compute>
void Torrent::computing_status(Compute&& compute)
{
    building_status_ = true;
    status_checked_ = false;
    try {
        compute();
    } catch (...) {
        building_status_ = false;
        throw;
    }
    building_status_ = false;
}

void Torrent::write_status(std::span<const TorrentStatusKey* const> keys, std::span<const std::string> encoded_names,
                           vexpack::Writer& out, TimePoint now)
{
    computing_status([&] {
        // Freshness is judged from the caller's now. If the status is stale, the first key's
        // lt_status call fetches a new one.
        status_checked_ = lt_status_current_at(now);
        out.open_map(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            out.encoded(encoded_names[i]);
            out.value(keys[i]->value(*this));
        }
        out.close_map(keys.size());
    });
}

// Only cache hints ahead of the reads; the results do not depend on them.
void Torrent::prefetch_status() const
{
    constexpr std::size_t LINE = 64;
    if (const lt::torrent_status* status = status_.get()) {
        const char* const first = reinterpret_cast<const char*>(status);
        for (std::size_t offset = 0; offset < sizeof(lt::torrent_status); offset += LINE)
            __builtin_prefetch(first + offset);
    }
    __builtin_prefetch(torrent_id_.data());
    if (metainfo_name_) __builtin_prefetch(metainfo_name_->data());
}

// Without diff_session, this returns the full map.
Map Torrent::get_status(std::span<const TorrentStatusKey* const> keys, std::optional<std::int64_t> diff_session)
{
    std::vector<Map::Entry> entries;
    entries.reserve(keys.size());
    computing_status([&] {
        for (const TorrentStatusKey* key : keys) entries.emplace_back(Value(key->name), key->value(*this));
    });
    Map full = Map::from_distinct(std::move(entries));
    if (!diff_session) return full;

    auto& prev_status = rare().prev_status;
    auto previous = prev_status.find(*diff_session);
    // The first request of a session gets the full map and stores it as the baseline.
    if (previous == prev_status.end()) {
        prev_status.emplace(*diff_session, full);
        return full;
    }
    // Only new or changed keys are returned; keys that disappeared are not reported. Example: a
    // previous map {a:1, b:2} and a current {a:1, b:3} give {b:3}.
    Map changed;
    for (const auto& [key, value] : full) {
        const Value* before = previous->second.find(key);
        if (!before || *before != value) changed.set(key, value);
    }
    previous->second = std::move(full);
    return changed;
}

int Torrent::get_queue_position() const
{
    return static_cast<int>(handle_.queue_position());
}

std::string Torrent::get_magnet_uri() const
{
    return lt::make_magnet_uri(handle_);
}

void Torrent::on_file_renamed()
{
    // The torrent info is kept when the handle returns none.
    if (auto info = handle_.torrent_file()) torrent_info_ = std::move(info);
    take_metainfo_name();
}

void Torrent::take_metainfo_name()
{
    metainfo_name_ = has_metadata_ && torrent_info_ ? metainfo_name_of(torrent_info_->files()) : std::nullopt;
}

// The location check runs before the torrent file is written, now that the file paths are known.
void Torrent::on_metadata_received()
{
    has_metadata_ = true;
    torrent_info_ = handle_.torrent_file();
    take_metainfo_name();
    // Now its files tell where they go.
    stop_if_location_unsafe();
    if (options_["prioritize_first_last_pieces"] == Value(true)) set_prioritize_first_last_pieces(true);
    write_torrentfile();
}

// Uses the engine's current tracker, or else the URL of the first listed tracker. It returns empty
// when neither exists. Shortened names are cached for later calls.
std::string Torrent::tracker_host()
{
    if (tracker_host_) return *tracker_host_;
    const std::string* tracker = &lt_status().current_tracker;
    if (tracker->empty() && !trackers_.empty() && trackers_.front().is_map()) {
        const Value* url = trackers_.front().as_map().find_string("url");
        if (url && url->is_string()) tracker = &url->as_string();
    }
    if (tracker->empty()) return {};
    std::string host = tracker_host_of(*tracker);
    // An address is not cached: the tracker may move to a named host.
    if (is_ipv4_address(host)) return host;
    tracker_host_ = std::move(host);
    return *tracker_host_;
}

// Unlike content_files, every file is listed, including pad files.
std::vector<std::string> Torrent::file_paths(bool original) const
{
    std::vector<std::string> out;
    if (!has_metadata_ || !torrent_info_) return out;
    const lt::file_storage& files = original ? torrent_info_->orig_files() : torrent_info_->files();
    out.reserve(static_cast<std::size_t>(files.num_files()));
    for (const lt::file_index_t file : files.file_range()) {
        std::string path = decode_bytes(files.file_path(file));
        // Backslashes become forward slashes, so paths from any platform read alike.
        std::ranges::replace(path, '\\', '/');
        out.push_back(std::move(path));
    }
    return out;
}

std::vector<lt::file_index_t> Torrent::content_files() const
{
    if (!has_metadata_ || !torrent_info_) return {};
    return content_files_of(torrent_info_->files());
}

// nullopt means there is no metadata yet, which differs from a torrent with no files.
std::optional<std::vector<std::string>> Torrent::written_file_paths() const
{
    if (!has_metadata_ || !torrent_info_) return std::nullopt;
    return core::written_file_paths(torrent_info_->files());
}

// ---- Previous status maps ----

void Torrent::cleanup_prev_status()
{
    // With no RPC server, every session counts as invalid, so all stored maps are removed.
    const RPCServer* server = core_.eventmanager().rpc_server();
    cleanup_prev_status([server](std::int64_t session_id) { return server && server->is_session_valid(session_id); });
}

void Torrent::cleanup_prev_status(const std::function<bool(std::int64_t)>& is_session_valid)
{
    // Without a Rare part, no previous maps were ever stored.
    if (!rare_) return;
    std::erase_if(rare_->prev_status, [&](const auto& entry) { return !is_session_valid(entry.first); });
}

}  // namespace ostrel::core
