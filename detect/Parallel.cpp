/*
 * Spreads indexed work over threads that draw from one shared counter, so a slow index holds up
 * only the thread that has it. The caller's thread draws too, and the work gets done even if no
 * other can be started. After a failure, indices drawn later are dropped, and the exception waits
 * until the pool is joined.
 */
#include "detect/Parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quill::detect {
namespace {

std::atomic<std::size_t> chosenThreads{0};
// Set on a thread while it runs work of forEachIndex.
thread_local bool insideWork = false;

} // namespace

std::size_t scoringThreads()
{
    const std::size_t chosen = chosenThreads.load();
    if (chosen != 0)
        return chosen;
    return std::max(1u, std::thread::hardware_concurrency());
}

void setScoringThreads(std::size_t threads)
{
    chosenThreads = threads;
}

void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& work)
{
    const std::size_t threads = std::min(scoringThreads(), count);
    if (insideWork || threads <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            work(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first;
    std::mutex firstMutex;
    auto run = [&] {
        insideWork = true;
        for (std::size_t i = next++; i < count && !failed; i = next++) {
            try {
                work(i);
            } catch (...) {
                const std::lock_guard lock(firstMutex);
                if (!failed.exchange(true))
                    first = std::current_exception();
            }
        }
        // The caller's thread outlives the pool: were the flag left set, its later calls would all
        // run on one thread.
        insideWork = false;
    };
    {
        std::vector<std::jthread> pool;
        // Reserved so that adding a thread never moves those already running.
        pool.reserve(threads - 1);
        try {
            for (std::size_t t = 1; t < threads; ++t)
                pool.emplace_back(run);
        } catch (...) {
            // No thread to be had: the caller's does the rest alone.
        }
        run();
    } // every thread joined here
    if (first)
        std::rethrow_exception(first);
}

} // namespace quill::detect
