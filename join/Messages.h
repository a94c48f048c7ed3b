#pragma once

#include "common/Error.h"
#include "join/TransferError.h"

#include <cstdint>
#include <cstring>

#include <string>

// The texts of the join's failures, each naming the file at fault as the user
// typed or chose it.
namespace quill::join::messages {

inline Error noBlockSize()
{
    return Error("Не выбран размер блока");
}

inline Error cannotOpen(const std::string& image)
{
    return Error("Unable to open file \"" + image + "\"");
}

inline Error outputIsImage(const std::string& image)
{
    return Error("Выходной файл совпадает с образом \"" + image + "\"");
}

inline Error cannotCreate(const std::string& output)
{
    return Error("Unable to create file \"" + output + "\"");
}

inline Error cannotRead(const std::string& image)
{
    return Error("Unable to read file \"" + image + "\"");
}

inline Error cannotWrite(const std::string& output)
{
    return Error("Unable to write file \"" + output + "\"");
}

// The same texts for failures during the run, carrying why and where.

inline TransferError cannotRead(const std::string& image, int errorNumber, std::int64_t position)
{
    return TransferError(TransferError::Direction::Read, cannotRead(image).what(), image,
                         std::strerror(errorNumber), errorNumber, position);
}

// A member that ends before the size it had when the run started has
// shrunk since: the blocks behind that point would all land in wrong places.
inline TransferError endedEarly(const std::string& image, std::int64_t position,
                                std::int64_t sizeAtStart)
{
    return TransferError(TransferError::Direction::Read, cannotRead(image).what(), image,
                         "it ended there, although it had " + std::to_string(sizeAtStart) +
                             " bytes when the join started",
                         0, position);
}

// A write that took nothing without an error has no errno to tell.
inline TransferError cannotWrite(const std::string& output, int errorNumber, std::int64_t position)
{
    return TransferError(TransferError::Direction::Write, cannotWrite(output).what(), output,
                         errorNumber != 0 ? std::strerror(errorNumber)
                                          : "the output took no more bytes",
                         errorNumber, position);
}

} // namespace quill::join::messages
