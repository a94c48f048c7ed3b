#pragma once

#include <csignal>
#include <thread>
#include <utility>

namespace quill::join {

namespace detail {

// Blocks every signal on the calling thread while it lives, so that a thread
// started meanwhile inherits a mask that takes none.
class AllSignalsBlocked {
public:
    AllSignalsBlocked();
    ~AllSignalsBlocked();
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t m_before;
};

void readingThreadStarts();
void readingThreadEnds();
void nameReadingThread();

} // namespace detail

// Runs `body` on a detached thread that takes no signals, so that a signal
// for the process goes to the thread that runs the join, where the front
// end's handler and the interrupted calls expect it. A read can hang for as
// long as a dying disk takes and a thread in the kernel cannot be stopped,
// so no one waits for such a thread: `body` must own everything it uses.
// The thread counts in readingThreadsAlive() until `body` has returned and
// is destroyed with all it holds.
template <typename Body> void startReadingThread(Body body)
{
    detail::readingThreadStarts();
    try {
        const detail::AllSignalsBlocked blocked;
        std::thread([body = std::move(body)]() mutable {
            detail::nameReadingThread();
            {
                Body owned = std::move(body);
                owned();
            }
            detail::readingThreadEnds();
        }).detach();
    } catch (...) {
        detail::readingThreadEnds();
        throw;
    }
}

// Reading threads of this process still alive, stuck reads included; for
// tests that wait for a read they released.
int readingThreadsAlive();

} // namespace quill::join
