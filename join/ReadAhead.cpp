/*
 * Fills a ring of slots on a second thread while the caller of next() works on an earlier one. The
 * ready windows start at m_head and number m_ready; serve() adds behind them and next() takes from
 * the front, so windows arrive in stripe order. The mutex guards this state, and the one condition
 * variable wakes both sides.
 */
#include "join/ReadAhead.h"

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <system_error>
#include <utility>

namespace quill::join {

namespace {

// Starts `body` on a new thread that takes no signals, so that a signal for
// the process goes to the threads that expect it; the caller's mask stays.
std::thread startWithoutSignals(std::function<void()> body)
{
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so signals are blocked before it starts, and the
    // old mask is put back on success and failure alike.
    if (const int error = pthread_sigmask(SIG_SETMASK, &all, &before); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return thread;
}

} // namespace

ReadAhead::ReadAhead(int slots, std::int64_t windowStripes, Fill fill)
    : m_slotCount(slots), m_windowStripes(windowStripes), m_fill(std::move(fill)),
      m_windows(static_cast<std::size_t>(slots)), m_errors(static_cast<std::size_t>(slots))
{
}

ReadAhead::~ReadAhead()
{
    if (!m_thread.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        // Set under the lock, so that the thread cannot miss it between testing its condition and
        // going to sleep. A fill already running is waited for.
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

ReadAhead::Window ReadAhead::next(std::int64_t end)
{
    std::unique_lock lock(m_mutex);
    // The window handed out last is given back only now, so its slot stays untouched until the
    // caller asks for another.
    if (m_taken) {
        m_taken = false;
        m_errors[static_cast<std::size_t>(m_head)] = nullptr;
        m_head = (m_head + 1) % m_slotCount;
        --m_ready;
    }
    m_end = std::max(m_end, end);
    if (!m_thread.joinable()) {
        m_thread = startWithoutSignals([this] { serve(); });
    }
    m_changed.notify_all();
    // `end` must lie beyond the windows already handed out, or nothing becomes ready and this
    // waits forever.
    m_changed.wait(lock, [this] { return m_ready > 0; });
    m_taken = true;
    const auto slot = static_cast<std::size_t>(m_head);
    if (m_errors[slot]) {
        std::rethrow_exception(m_errors[slot]);
    }
    return m_windows[slot];
}

void ReadAhead::serve()
{
    ::pthread_setname_np(::pthread_self(), "quill-reader");
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] {
            return m_stopping || (m_ready < m_slotCount && m_nextFirst < m_end);
        });
        if (m_stopping) {
            return;
        }
        // The first slot behind the ready ones: with 3 slots, head 2 and one ready, that is slot
        // 0.
        const int slot = (m_head + m_ready) % m_slotCount;
        // The last window may be short: from stripe 8 with an end of 10 and windows of 4, it has 2
        // stripes.
        const Window window{slot, m_nextFirst, std::min(m_windowStripes, m_end - m_nextFirst)};
        m_nextFirst += window.stripes;
        // The fill runs unlocked so that next() can go on meanwhile; the slot is not counted as
        // ready yet, so next() cannot hand it out.
        lock.unlock();
        std::exception_ptr error;
        try {
            m_fill(slot, window.first, window.stripes);
        } catch (...) {
            // Kept with the slot, so that next() throws it only after the windows before it have
            // been delivered.
            error = std::current_exception();
        }
        lock.lock();
        m_windows[static_cast<std::size_t>(slot)] = window;
        m_errors[static_cast<std::size_t>(slot)] = error;
        ++m_ready;
        m_changed.notify_all();
    }
}

} // namespace quill::join
