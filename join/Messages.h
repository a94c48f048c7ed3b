#pragma once

#include "common/Error.h"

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

// A read that failed at byte `position` of the image, errno `errorNumber`.
inline Error cannotRead(const std::string& image, int errorNumber, std::int64_t position)
{
    return Error("Unable to read file \"" + image + "\"", image, std::strerror(errorNumber),
                 errorNumber, position);
}

inline Error cannotWrite(const std::string& output)
{
    return Error("Unable to write file \"" + output + "\"");
}

} // namespace quill::join::messages
