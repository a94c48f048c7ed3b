#pragma once

#include <cstddef>
#include <functional>

// The detection's work spread over the machine's cores. Results go to
// places fixed by their index and are merged in index order, so that the
// answer is the same on one core as on sixty-four.
namespace quill::detect {

// Threads the scoring runs on: the machine's (hardware_concurrency), or
// what setScoringThreads last set.
std::size_t scoringThreads();
// 0: the machine's again. For comparing the answer on one thread and many.
void setScoringThreads(std::size_t threads);

// Runs work(i) for every i in [0, count) on up to scoringThreads() threads,
// the caller's among them, and returns when every one has run. Called from
// inside such work it runs them in turn on that thread: the pool is not
// multiplied by itself. The first exception thrown is passed on once every
// thread has stopped; the rest of the work is then left undone.
void forEachIndex(std::size_t count, const std::function<void(std::size_t)>& work);

} // namespace quill::detect
