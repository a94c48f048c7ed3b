/*
 * Polls the count of live reading threads every 5 ms until it reaches zero or Patience has passed,
 * then asserts that none is left.
 */
#include "PacedFiles.h"

#include "join/WindowReader.h"

#include <gtest/gtest.h>

#include <thread>

namespace quill::join::test {

void expectEveryReadingThreadToEnd()
{
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (readingThreadsAlive() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(readingThreadsAlive(), 0);
}

} // namespace quill::join::test
