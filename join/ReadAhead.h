#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quill::join {

// Reads windows of consecutive stripes on a thread of its own, in order and
// as far ahead as its slots allow, while the caller writes out the windows
// read before. The caller takes the windows one after the other; taking the
// next one hands the one before back for reading. Windows end at the stripe
// the caller last said it needs, so little is read that will not be used.
class ReadAhead {
public:
    // Reads stripes [first, first + stripes) into the slot of that number.
    using Fill = std::function<void(int slot, std::int64_t first, std::int64_t stripes)>;

    struct Window {
        int slot;
        std::int64_t first;
        std::int64_t stripes;
    };

    // Windows of `windowStripes` stripes from stripe 0 on, into `slots` slots.
    ReadAhead(int slots, std::int64_t windowStripes, Fill fill);
    // Waits for a read still running.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Hands back the window taken before, lets the reading go on up to stripe
    // `end` (never less than before), and returns the next window once it is
    // read. Rethrows what the fill threw for that window.
    Window next(std::int64_t end);

private:
    void serve();

    const int m_slotCount;
    const std::int64_t m_windowStripes;
    const Fill m_fill;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Window> m_windows;             // by slot
    std::vector<std::exception_ptr> m_errors;  // by slot
    int m_head = 0;        // slot of the oldest window read and not handed back
    int m_ready = 0;       // windows read and not handed back, from m_head on
    bool m_taken = false;  // the caller holds the window at m_head
    std::int64_t m_nextFirst = 0;
    std::int64_t m_end = 0;
    bool m_stopping = false;
    std::thread m_thread; // last, so that it ends before the rest goes
};

} // namespace quill::join
