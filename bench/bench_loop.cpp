// How much the loop's call_soon plus a pending-result chain costs against a
// bare asio::post, both on the same io_context, in the same run.
//
// Each round is a chain of N steps where every step schedules the next one,
// so the measured cost is one scheduling per step (plus, for ostrel, one
// pending result created, chained with one callback and fired).
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "ostrel/async/loop.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

double run_bare_post(long steps)
{
    ostrel::Loop loop;
    auto& io = loop.io();
    long left = steps;
    std::function<void()> step = [&] {
        if (--left > 0) boost::asio::post(io, step);
    };
    const auto t = Clock::now();
    boost::asio::post(io, step);
    io.restart();
    io.run();
    return seconds_since(t);
}

double run_loop_chain(long steps)
{
    ostrel::Loop loop;
    long left = steps;
    long sum = 0;
    std::function<void()> step = [&] {
        ostrel::Pending<long> p;
        p.then([&](long v) { sum += v; });
        p.resolve(left);
        if (--left > 0) loop.call_soon(step);
    };
    const auto t = Clock::now();
    loop.call_soon(step);
    loop.run_ready();
    const double elapsed = seconds_since(t);
    if (sum == 0) std::abort();  // keep the work observable
    return elapsed;
}

}  // namespace

int main(int argc, char** argv)
{
    const long steps = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    double best_post = 1e9, best_loop = 1e9;
    for (int i = 0; i < rounds; ++i) {
        best_post = std::min(best_post, run_bare_post(steps));
        best_loop = std::min(best_loop, run_loop_chain(steps));
    }
    std::printf("steps per round:                   %ld (best of %d rounds)\n", steps, rounds);
    std::printf("bare asio::post:                   %.1f ns/step\n", best_post / steps * 1e9);
    std::printf("call_soon + pending-result chain:  %.1f ns/step\n", best_loop / steps * 1e9);
    std::printf("ratio (ostrel / asio):             %.2fx\n", best_loop / best_post);
    return 0;
}
