// Curses is included without its function-like macros: they would replace
// method names such as refresh() and erase().
#define NCURSES_NOMACROS
#include "ostrel/ui/console/curses_screen.hpp"

#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrel/async/liveness.hpp"
#include "ostrel/async/loop.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/ui/console/widgets/curses_util.hpp"

namespace ostrel::console {
namespace {

OSTREL_LOGGER("ostrel.ui.console.curses_screen");

// A stdio stream of its own on a copy of `fd`, so that closing it leaves
// the process's descriptor open.
FILE* open_stream(int fd, const char* mode)
{
    const int copy = ::dup(fd);
    if (copy < 0) return nullptr;
    FILE* stream = ::fdopen(copy, mode);
    if (!stream) ::close(copy);
    return stream;
}

}  // namespace

// The watch on the input descriptor. It lives in a shared object that the
// pending wait holds weakly, so a reader may switch readers or restore the
// screen from inside do_read.
struct InputWatch {
    InputWatch(boost::asio::io_context& io, int fd) : descriptor(io, ::dup(fd)), fd(fd) {}

    boost::asio::posix::stream_descriptor descriptor;
    int fd;
    CursesStdIO::Lifetime reader;
    bool waiting = false;
    bool closed = false;
};

namespace {

// Readable with nothing to read: the other end hung up or the input ended.
// A terminal that was hung up may refuse the question itself.
bool input_ended(int fd)
{
    int available = 0;
    return ::ioctl(fd, FIONREAD, &available) != 0 || available == 0;
}

void arm(const std::shared_ptr<InputWatch>& watch)
{
    if (watch->waiting || watch->closed || !watch->reader) return;
    watch->waiting = true;
    watch->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                 [weak = std::weak_ptr<InputWatch>(watch)](const boost::system::error_code& ec) {
                                     const auto watch = weak.lock();
                                     if (!watch) return;
                                     watch->waiting = false;
                                     CursesStdIO* const reader = watch->reader.get();
                                     if (ec || watch->closed || !reader) return;
                                     if (input_ended(watch->fd)) {
                                         watch->closed = true;
                                         reader->connection_lost("the terminal input was closed");
                                         return;
                                     }
                                     reader->do_read();
                                     arm(watch);
                                 });
}

}  // namespace

struct CursesScreen::Impl {
    Options options;
    FILE* out = nullptr;
    FILE* in = nullptr;
    SCREEN* screen = nullptr;
    bool restored = false;
    std::shared_ptr<InputWatch> watch;

    void stop_watch()
    {
        if (!watch) return;
        watch->closed = true;
        boost::system::error_code ignored;
        watch->descriptor.cancel(ignored);
        watch->descriptor.close(ignored);
        watch.reset();
    }

    void close_streams()
    {
        if (out) std::fclose(out);
        if (in) std::fclose(in);
        out = in = nullptr;
    }
};

CursesScreen::CursesScreen(Options options) : impl_(std::make_unique<Impl>())
{
    impl_->options = std::move(options);
    // The wide-character library draws and reads text in the character set
    // of LC_CTYPE; the rest of the locale stays as it is, so that numbers
    // are still formatted the same everywhere.
    std::setlocale(LC_CTYPE, "");
    impl_->out = open_stream(impl_->options.output_fd, "w");
    impl_->in = open_stream(impl_->options.input_fd, "r");
    if (!impl_->out || !impl_->in) {
        const std::string reason = std::strerror(errno);
        impl_->close_streams();
        throw std::runtime_error("Cannot open the terminal: " + reason);
    }
    const std::string& term = impl_->options.term;
    impl_->screen = newterm(term.empty() ? nullptr : term.c_str(), impl_->out, impl_->in);
    if (!impl_->screen) {
        impl_->close_streams();
        throw std::runtime_error("Cannot set up the terminal" + (term.empty() ? std::string() : " " + term));
    }
    noecho();
    cbreak();
    keypad(::stdscr, TRUE);
    nodelay(::stdscr, TRUE);
    load_modified_key_codes();
}

CursesScreen::~CursesScreen()
{
    restore();
}

WINDOW* CursesScreen::stdscr() const
{
    return impl_->restored ? nullptr : ::stdscr;
}

TermSize CursesScreen::size() const
{
    TermSize size;
    if (!impl_->restored) getmaxyx(::stdscr, size.rows, size.cols);
    return size;
}

bool CursesScreen::has_colors() const
{
    return !impl_->restored && ::has_colors();
}

void CursesScreen::set_reader(CursesStdIO* reader)
{
    if (impl_->restored) return;
    if (!reader) {
        impl_->stop_watch();
        return;
    }
    if (!impl_->watch) impl_->watch = std::make_shared<InputWatch>(Loop::current().io(), impl_->options.input_fd);
    impl_->watch->reader = reader->lifetime();
    arm(impl_->watch);
}

CursesStdIO* CursesScreen::reader() const
{
    return impl_->watch ? impl_->watch->reader.get() : nullptr;
}

void CursesScreen::restore()
{
    if (impl_->restored) return;
    impl_->stop_watch();
    keypad(::stdscr, FALSE);
    echo();
    nocbreak();
    endwin();
    delscreen(impl_->screen);
    impl_->screen = nullptr;
    impl_->close_streams();
    impl_->restored = true;
}

bool CursesScreen::restored() const
{
    return impl_->restored;
}

namespace {

// SIGINT and SIGTERM delivered to the loop for as long as it lives.
class InterruptCatcher {
public:
    InterruptCatcher(Loop& loop, std::function<void()> on_interrupt)
        : loop_(loop), set_(loop.io(), SIGINT, SIGTERM), on_interrupt_(std::move(on_interrupt))
    {
        arm();
    }
    ~InterruptCatcher()
    {
        boost::system::error_code ignored;
        set_.cancel(ignored);
    }
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

private:
    void arm()
    {
        set_.async_wait(alive_.guard([this](const boost::system::error_code& ec, int signal) {
            if (!ec) interrupted(signal);
        }));
    }
    void interrupted(int signal)
    {
        logger().info("Caught signal {}, leaving the console", signal);
        arm();
        if (on_interrupt_)
            on_interrupt_();
        else
            loop_.stop();
    }

    Loop& loop_;
    boost::asio::signal_set set_;
    std::function<void()> on_interrupt_;
    Liveness<InterruptCatcher> alive_{this};
};

}  // namespace

void curses_wrapper(const std::function<void(CursesScreen&)>& run, CursesWrapperOptions options)
{
    // Caught before the terminal library starts, which then leaves these
    // signals alone instead of installing handlers of its own.
    std::unique_ptr<InterruptCatcher> catcher;
    if (Loop* loop = Loop::current_or_null())
        catcher = std::make_unique<InterruptCatcher>(*loop, std::move(options.on_interrupt));
    CursesScreen screen(options.screen);
    run(screen);
}

}  // namespace ostrel::console
