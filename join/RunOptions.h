#pragma once

#include "join/Join.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// What runJoin can be told beyond its request: for tests and the benchmark.
namespace quill::join {

class FileLayer;

enum class CopyLoop {
    Batched,        // many stripes per system call
    OneBlockAtATime // one read per block and one write per read, the plain loop
};

// The bytes of one window of stripes (the batched loop holds three); the
// default lets the engine choose from the member count (windowBytesFor).
inline constexpr std::size_t DefaultBufferBytes = 0;

// Where the batched loop reads its windows.
enum class Reading {
    Auto,   // ahead with two processors or more; on a single one, in step
    Ahead,  // every member on a thread of its own, windows ahead of the writing
    InStep, // every member on a thread of its own, a window once the one before is written
    Inline  // on the calling thread, right before the window is written
};

struct RunOptions {
    CopyLoop loop = CopyLoop::Batched;
    // Null: the system's. Shared with the reading threads, which a read stuck
    // in the kernel can keep beyond the run.
    std::shared_ptr<FileLayer> files = nullptr;
    std::size_t bufferBytes = DefaultBufferBytes;
    Reading reading = Reading::Auto;
};

void runJoin(const JoinRequest& request, std::int64_t& stripesLeft, JoinObserver& observer,
             const RunOptions& options);

} // namespace quill::join
