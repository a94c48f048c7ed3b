/*
 * Counts the detached reading threads and blocks signals around their start, for
 * startReadingThread to call in turn.
 */
#include "join/ReadingThreads.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <system_error>

namespace quill::join {

namespace {

std::atomic<int> g_alive = 0;

} // namespace

namespace detail {

AllSignalsBlocked::AllSignalsBlocked()
{
    sigset_t all;
    sigfillset(&all);
    const int error = pthread_sigmask(SIG_SETMASK, &all, &m_before);
    // The error comes back as the result, not in errno.
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
}

AllSignalsBlocked::~AllSignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
}

// Runs on the starting thread, before the new one exists, so a failed start must call
// readingThreadEnds() itself.
void readingThreadStarts()
{
    ++g_alive;
}

void readingThreadEnds()
{
    --g_alive;
}

void nameReadingThread()
{
    ::pthread_setname_np(::pthread_self(), "quill-read");
}

} // namespace detail

int readingThreadsAlive()
{
    return g_alive;
}

} // namespace quill::join
