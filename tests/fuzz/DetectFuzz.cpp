// Feeds arbitrary bytes to the detector's per-format parts as the start of a
// volume: the anchors found in each sector, the md superblock, every
// format's checks on the volume striped over one or two members, and with
// two members the orders each format's structures lead to. Whatever
// the fields say, they must return, soon (libFuzzer's -timeout), without a
// sanitizer report and without an exception other than quill::Error.
//
// Input: byte 0 sets the volume's size (the data, or up to 1 GiB of zeros
// after it, so that counts read from the data may point far), byte 1 the
// member count (1 or 2) and block size (512 << 0..7), byte 2 where the data
// lies in the volume (in 4 KiB steps, so that a superblock 64 KiB in fits a
// small input); the rest is the data.

#include "detect/Anchors.h"
#include "detect/Checks.h"
#include "detect/Format.h"
#include "detect/MdSuperblock.h"
#include "detect/Stages.h"
#include "detect/Volume.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quill::detect;

// The volume's bytes: zeros but for the data at `at`.
struct Content {
    const std::uint8_t* data = nullptr;
    std::int64_t length = 0;
    std::int64_t at = 0;
    std::int64_t size = 0;

    void read(std::int64_t position, std::span<std::uint8_t> buffer) const
    {
        std::fill(buffer.begin(), buffer.end(), 0);
        const std::int64_t from = std::max(position, at);
        const std::int64_t to =
            std::min(position + static_cast<std::int64_t>(buffer.size()), at + length);
        if (from < to)
            std::memcpy(buffer.data() + (from - position), data + (from - at),
                        static_cast<std::size_t>(to - from));
    }
};

// Member `index` of `count` of the volume striped at `blockSize`, so that
// the detector's volume is the content again.
class FuzzMember : public MemberSource {
public:
    FuzzMember(const Content& content, std::size_t index, std::size_t count,
               std::int64_t blockSize)
        : m_content(content), m_index(static_cast<std::int64_t>(index)),
          m_count(static_cast<std::int64_t>(count)), m_blockSize(blockSize),
          m_name("member" + std::to_string(index))
    {
        const std::int64_t stripe = blockSize * m_count;
        m_size = (content.size + stripe - 1) / stripe * blockSize;
    }
    const std::string& name() const override { return m_name; }
    std::int64_t size() const override { return m_size; }
    void read(std::int64_t position, std::span<std::uint8_t> buffer) const override
    {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const std::int64_t at = position + static_cast<std::int64_t>(done);
            const std::int64_t within = at % m_blockSize;
            const std::size_t run = std::min<std::size_t>(
                buffer.size() - done, static_cast<std::size_t>(m_blockSize - within));
            const std::int64_t volumeAt =
                ((at / m_blockSize) * m_count + m_index) * m_blockSize + within;
            m_content.read(volumeAt, buffer.subspan(done, run));
            done += run;
        }
    }

private:
    const Content& m_content;
    std::int64_t m_index, m_count, m_blockSize;
    std::string m_name;
    std::int64_t m_size = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    Content content;
    content.data = data + 3;
    content.length = static_cast<std::int64_t>(size - 3);
    content.at = std::int64_t{data[2]} * 4096;
    const std::int64_t wanted = std::int64_t{1} << (9 + data[0] % 22); // 512 B to 1 GiB
    content.size = std::max(content.at + content.length, wanted);
    const std::size_t count = 1 + data[1] % 2;
    const std::int64_t blockSize = std::int64_t{512} << ((data[1] >> 1) % 8);

    std::vector<std::unique_ptr<FuzzMember>> owned;
    std::vector<const MemberSource*> members;
    for (std::size_t i = 0; i < count; ++i) {
        owned.push_back(std::make_unique<FuzzMember>(content, i, count, blockSize));
        members.push_back(owned.back().get());
    }
    for (std::int64_t sector = 0; sector + 512 <= content.length; sector += 512)
        anchorsInSector(std::span(content.data + sector, 512), 0, content.at + sector);
    for (const MemberSource* member : members)
        readMdSuperblock(*member);
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i)
        order[i] = i;
    Volume volume(members, order, blockSize, 0);
    checkVolume(volume);
    if (count > 1) {
        std::int64_t budget = FormatOrderBytes;
        const StripeFrame frame{members, blockSize, 0, 0, 0, budget};
        std::vector<std::vector<std::size_t>> found;
        for (const Format& format : formats())
            if (format.orders != nullptr)
                format.orders(frame, found);
    }
    return 0;
}
