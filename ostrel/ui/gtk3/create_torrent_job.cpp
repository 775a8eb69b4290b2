/*
 * Runs one torrent creation and drives its progress window. start_local hashes on a worker thread:
 * the worker's progress callback stores the fraction in the shared Share and posts a hand-over to
 * the loop only when none is pending, and hand_over sets the bar on the next idle turn.
 * start_remote registers a handler for the daemon's progress events and calls core.create_torrent;
 * it ends through end_remote, half a second after done equals total or at once when the call
 * fails. A local creation asked to add the file reads it back and sends it base64-encoded to the
 * daemon.
 */
#include "ostrel/ui/gtk3/create_torrent_job.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include "ostrel/files/private_file.hpp"
#include "ostrel/log/i18n.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/text/base64.hpp"
#include "ostrel/torrent/metafile.hpp"
#include "ostrel/ui/client/client.hpp"
#include "ostrel/ui/gtk3/common.hpp"
#include "ostrel/ui/gtk3/dialogs.hpp"
#include "ostrel/ui/gtk3/main_window.hpp"

namespace ostrel::gtkui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ID_PROGRESSBAR = "progressbar";
constexpr std::string_view PROGRESS_EVENT = "CreateTorrentProgressEvent";

OSTREL_LOGGER("ostrel.ui.gtk3.create_torrent_job");

void show_failure(const std::string& header, const std::string& text)
{
    // The text is the system's or the daemon's message: the dialog shows it
    // as plain text.
    auto dialog = std::make_shared<ErrorDialog>(header, text, main_window_or_null());
    // The callback captures the dialog's shared pointer, which keeps the dialog alive after this
    // function returns; a failure of the dialog itself is dropped.
    dialog->run().add_callbacks([dialog](int) {}, [](const Failure&) {});
}

// Turns each tier into a wire List of its URLs, keeping tier order, so the daemon receives a list
// of lists; an empty tier stays an empty inner list.
List tiers_list(const std::vector<std::vector<std::string>>& tiers)
{
    List list;
    for (const auto& tier : tiers) list.emplace_back(List(tier.begin(), tier.end()));
    return list;
}

}  // namespace

// The worker's latest progress, and whether a hand-over to the window is
// already on its way.
struct CreateTorrentJob::Share {
    // Written by the worker or by on_event and read when the idle hand-over runs, so only the
    // newest fraction reaches the bar.
    std::atomic<double> latest{0};
    // exchange(true) lets only the caller that flips this from false post a hand-over, so a burst
    // of progress reports costs one idle turn.
    std::atomic<bool> queued{false};
};

CreateTorrentJob::CreateTorrentJob(Glib::RefPtr<Gtk::Builder> builder, std::unique_ptr<Gtk::Dialog> window)
    : builder_(std::move(builder)), window_(std::move(window)), share_(std::make_shared<Share>())
{
    bar_ = builder_widget<Gtk::ProgressBar>(builder_, ID_PROGRESSBAR);
    // Closing the window only hides it: the creation goes on.
    delete_connection_ = window_->signal_delete_event().connect([this](GdkEventAny*) {
        window_->hide();
        return true;
    });
}

CreateTorrentJob::~CreateTorrentJob()
{
    // The delete handler captures this as a raw pointer and must not outlive the job.
    delete_connection_.disconnect();
    hide_timer_.cancel();
}

void CreateTorrentJob::show()
{
    if (auto* parent = main_window_or_null()) window_->set_transient_for(*parent);
    window_->show();
}

void CreateTorrentJob::start_local(CreateTorrentRequest request)
{
    // The worker only ever touches the shared numbers; the window is
    // updated on the loop.
    Loop* loop = &Loop::current();
    // The callback holds the Share and a weak pointer, never the job itself. A total of 0 is
    // skipped to avoid dividing by zero. For example, 3 MiB hashed of 12 MiB stores 0.25.
    auto progress = [share = share_, loop, weak = weak_from_this()](std::int64_t hashed, std::int64_t total) {
        if (total <= 0) return;
        share->latest.store(static_cast<double>(hashed) / static_cast<double>(total));
        if (!share->queued.exchange(true)) loop->call_soon_threadsafe([share, weak] { hand_over(share, weak); });
    };
    const fs::path source = request.path;
    const fs::path target = request.target;
    const bool add_to_session = request.add_to_session;
    MetafileOptions options;
    options.progress = std::move(progress);
    options.comment = request.comment;
    options.webseeds = request.webseeds;
    options.is_private = request.is_private;
    options.created_by = request.author;
    options.trackers = request.trackers;
    const std::string tracker = request.tracker;
    const std::int64_t piece_length = request.piece_length;
    // Everything is copied into the lambda so the thread never reads the request or the job. The
    // file is read back only with add_to_session; otherwise nothing is returned.
    loop->defer_to_thread([source, target, tracker, piece_length, options, add_to_session] {
            std::optional<std::string> written;
            make_meta_file(source, tracker, piece_length, options, target);
            if (add_to_session) written = read_whole_file(target);
            return written;
        })
        .add_callbacks(
            [self = shared_from_this(), source, target](const std::optional<std::string>& written) {
                self->window_->hide();
                if (written) add_to_daemon(target, *written, source);
            },
            [self = shared_from_this()](const Failure& failure) {
                logger().error("Creating the torrent file failed: {}", failure.describe());
                self->window_->hide();
                show_failure(_("Torrent creation failed"), failure.message());
            });
}

void CreateTorrentJob::start_remote(const CreateTorrentRequest& request)
{
    // The handler holds the job until the last progress event or the
    // daemon's refusal.
    handler_ = ui::make_event_handler([self = shared_from_this()](const List& args) { self->on_event(args); });
    ui::client().register_event_handler(std::string(PROGRESS_EVENT), handler_);
    // Arguments go positionally. An empty main tracker or tier list is sent as null rather than as
    // an empty value.
    daemon_call("core.create_torrent",
                List{request.path, request.tracker.empty() ? Value() : Value(request.tracker), request.piece_length,
                     request.comment, request.target, Value(List(request.webseeds.begin(), request.webseeds.end())),
                     request.is_private, request.author,
                     request.trackers.empty() ? Value() : Value(tiers_list(request.trackers)), request.add_to_session})
        .add_callbacks([](const Value&) {},
                       [weak = weak_from_this()](const Failure& failure) {
                           logger().error("The daemon could not create the torrent file: {}", failure.describe());
                           if (auto self = weak.lock()) self->end_remote();
                           show_failure(_("Torrent creation failed"), failure.message());
                       });
}

void CreateTorrentJob::hand_over(const std::shared_ptr<Share>& share, const std::weak_ptr<CreateTorrentJob>& weak)
{
    Glib::signal_idle().connect_once([share, weak] {
        // The flag is cleared before latest is read, so a report stored after this point posts a
        // fresh hand-over. When the job is gone, nothing is shown.
        share->queued.store(false);
        if (auto self = weak.lock()) self->show_fraction(share->latest.load());
    });
}

void CreateTorrentJob::show_fraction(double fraction)
{
    // The negated test also drops NaN and values above 1. For example, 0.4567 shows "45.67%".
    if (!(fraction >= 0.0 && fraction <= 1.0)) return;
    bar_->set_fraction(fraction);
    bar_->set_text(fmt::format("{:.2f}%", fraction * 100));
}

void CreateTorrentJob::on_event(const List& args)
{
    if (args.size() < 2 || !args[0].is_number() || !args[1].is_number()) return;
    const double done = args[0].as_float();
    const double total = args[1].as_float();
    // A total of 0 leaves the bar as it is. An event of (0, 0) still passes the equality check
    // below, so it ends the job.
    if (total > 0) {
        share_->latest.store(done / total);
        if (!share_->queued.exchange(true)) hand_over(share_, weak_from_this());
    }
    if (args[0].as_int() != args[1].as_int()) return;
    // For example, the event (100, 100) fills the bar, and end_remote runs 0.5 seconds later. The
    // timer's capture keeps the job alive until then.
    hide_timer_ = Loop::current().call_later(Duration(0.5), [self = shared_from_this()] { self->end_remote(); });
}

void CreateTorrentJob::end_remote()
{
    window_->hide();
    // With no handler, the job has already ended. This covers a second call from the timer or from
    // the failure callback.
    if (!handler_) return;
    // The handler holds this object: keep it until the table let go.
    const auto self = shared_from_this();
    ui::client().deregister_event_handler(std::string(PROGRESS_EVENT), handler_);
    handler_.reset();
}

void CreateTorrentJob::add_to_daemon(const fs::path& target, const std::string& bytes, const fs::path& source)
{
    const std::string name = target.filename().string();
    // The daemon gets the file name and the encoded bytes. The download location is the source's
    // parent folder, where the data that was hashed already lies.
    daemon_call("core.add_torrent_file_async",
                List{name, base64_encode(bytes), Map{{"download_location", source.parent_path().string()}}})
        .add_callbacks([](const Value&) {},
                       [name](const Failure& failure) {
                           logger().warning("Adding the new torrent {} failed: {}", name, failure.describe());
                       });
}

}  // namespace ostrel::gtkui
