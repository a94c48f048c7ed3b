#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The join engine: block sizes, the join plan and the block-by-block join of
// the member images of a striped volume into one output image.
namespace quill::join {

// Block sizes in bytes, by the item index of the window's block size list.
inline constexpr std::array<std::int32_t, 13> BlockSizes{
    512, 1024, 2048, 4096, 8192, 12288, 16384, 20480, 24576, 28672, 32768, 49152, 65536};
inline constexpr int InitialBlockIndex = 4;

// BlockSizes[index]. An index outside the table (the list can be left with no
// selection, index -1) throws quill::Error("Не выбран размер блока").
std::int32_t blockSizeAt(int index);

// A join needs at least two images; with fewer nothing at all happens.
bool mayStart(std::size_t imageCount);

// The directory text, "/", then the file name text, exactly as typed.
std::string outputPath(const std::string& directory, const std::string& fileName);

// Size in bytes of the named file, looked up without opening it; -1 when it
// cannot be found or is neither a regular file nor a block device. A block
// device is measured by its capacity.
std::int64_t imageSize(const std::string& path);

// The image size rounded up to whole blocks; 0 for an image size of -1.
std::int64_t stripeCount(std::int64_t imageSize, std::int64_t blockSize);

// What the output would reach if every image were as long as the first.
std::int64_t finalSize(std::int64_t imageSize, std::size_t imageCount);

// Watches a run. Calls arrive in this order: sizesAnnounced, runStarted, then
// per stripe stripeDone (and checkpoint after the stripes that leave
// stripesLeft at 255 modulo 256), and runEnded after the last stripe. Every
// call comes on the thread that called runJoin, although the run reads its
// images ahead on a thread of its own.
class JoinObserver {
public:
    virtual ~JoinObserver() = default;
    virtual void sizesAnnounced(std::int64_t imageSize, std::int64_t finalSize) = 0;
    virtual void runStarted(std::int64_t stripeCount) = 0;
    virtual void stripeDone() = 0;
    // The moment at which a front end may process its pending events; setting
    // stripesLeft to 0 in here cancels the run before its next stripe.
    virtual void checkpoint(std::int64_t bytesTotal) = 0;
    virtual void runEnded() = 0;
};

struct JoinRequest {
    std::vector<std::string> images; // in reading order; entry 0 is the first image
    std::string directory;
    std::string fileName;
    std::int64_t blockSize = 0; // bytes, greater than 0
};

// Runs one whole join. Does nothing when mayStart() refuses the image count.
// stripesLeft belongs to the caller: the run sets it to the stripe count,
// decrements it after every stripe, and ends once it is 0 or less; a change
// made by the observer takes effect right after the stripe it was made in.
// Failures throw quill::Error; every file the run opened is closed by then and
// what was written stays. Before anything is announced: a block size of 0 or
// less, an image that cannot be opened, is no regular file or block device,
// or is listed twice (the later entry is named), an output that is one of
// the images (nothing is created or truncated then), an output that cannot
// be created. During the run: a read or write that fails, after exactly the
// bytes a block-by-block copy would have written.
void runJoin(const JoinRequest& request, std::int64_t& stripesLeft, JoinObserver& observer);

} // namespace quill::join
