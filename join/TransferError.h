#pragma once

#include "common/Error.h"

#include <cstdint>
#include <string>
#include <utility>

namespace quill::join {

// A read or a write that failed while the join ran: besides the file and the
// reason, the byte of that file at which it failed, so that the command line
// can say where a disk is bad. The position is -1 for a failure that has no
// place in the file, such as a failed flush.
class TransferError : public Error {
public:
    enum class Direction { Read, Write };

    TransferError(Direction direction, const std::string& message, std::string file,
                  std::string reason, int errorNumber, std::int64_t position)
        : Error(message, std::move(file), std::move(reason), errorNumber), m_direction(direction),
          m_position(position)
    {
    }

    Direction direction() const { return m_direction; }
    std::int64_t position() const { return m_position; }

private:
    Direction m_direction;
    std::int64_t m_position;
};

} // namespace quill::join
