#pragma once

#include "common/Error.h"
#include "join/TransferError.h"

#include <cstdint>
#include <cstring>

#include <cerrno>
#include <string.h> // strerrordesc_np
#include <string>

// The texts of the join's failures, each naming the file at fault as the user
// typed or chose it.
namespace quill::join::messages {

inline Error noBlockSize()
{
    return Error("Не выбран размер блока");
}

// `reason` says in English why, for the command line: the system's words for
// `errorNumber`, or one of the reasons below.
inline Error cannotOpen(const std::string& image, const std::string& reason, int errorNumber = 0)
{
    return Error("Unable to open file \"" + image + "\"", image, reason, errorNumber);
}

// `image` reaches bytes the output would overwrite; `reason` says how.
inline Error outputIsImage(const std::string& image, const std::string& reason)
{
    return Error("Выходной файл совпадает с образом \"" + image + "\"", image, reason);
}

// `file` holds bytes that writing the run's `role` ("mapfile") would
// change; `reason` says how.
inline Error writeWouldChange(const std::string& file, const std::string& role,
                              const std::string& reason)
{
    return Error("Writing the " + role + " would change file \"" + file + "\"", file, reason);
}

inline Error cannotCreate(const std::string& output, const std::string& reason, int errorNumber = 0)
{
    return Error("Unable to create file \"" + output + "\"", output, reason, errorNumber);
}

inline constexpr const char* IsDirectory = "is a directory";
inline constexpr const char* NotFileOrDevice = "is not a regular file or block device";
inline constexpr const char* IsOutput = "is the output file";
inline constexpr const char* IsNbdAddress =
    "is an NBD address; only the images may be on another machine";

// The reason a failed system call gives, in words a user can act on: the
// system's English text, safe to ask from any thread.
inline std::string systemReason(int errorNumber)
{
    switch (errorNumber) {
    case EMFILE:
        return "too many open files (raise the limit with ulimit -n)";
    case EISDIR:
        return IsDirectory;
    default:
        if (const char* text = ::strerrordesc_np(errorNumber)) {
            return text;
        }
        return "error " + std::to_string(errorNumber);
    }
}

inline std::string listedTwice(const std::string& earlier)
{
    return "is listed twice (also as \"" + earlier + "\")";
}

// `shared` as describe() words it.
inline std::string overlaps(const std::string& other, const std::string& shared)
{
    return "overlaps \"" + other + "\" (" + shared + ")";
}

// `role` is "output" or what an other output is ("mapfile"), `path` its name.
inline std::string overlapsOutput(const std::string& path, const std::string& shared,
                                  const std::string& role = "output")
{
    return "overlaps the " + role + " \"" + path + "\" (" + shared + ")";
}

inline std::string holdsFileSystemOf(const std::string& role, const std::string& path,
                                     const std::string& shared)
{
    return "holds the file system of the " + role + " \"" + path + "\" (" + shared + ")";
}

inline std::string liesInside(const std::string& role, const std::string& path,
                              const std::string& shared)
{
    return "lies on a file system inside the " + role + " \"" + path + "\" (" + shared + ")";
}

inline std::string isThe(const std::string& role)
{
    return "is the " + role;
}

// Why a member's mapfile, which the run only reads, may not be written as
// its `role` ("output", "mapfile"): it is that file, or `harm` says how
// writing that would change it.
inline std::string memberMapfileWritten(const std::string& member, const std::string& role)
{
    return "is the mapfile of member \"" + member + "\", only read, not written as the " + role;
}

inline std::string memberMapfileHarmed(const std::string& member, const std::string& harm)
{
    return "is the mapfile of member \"" + member + "\", only read, and " + harm;
}

inline std::string isAlsoThe(const std::string& role, const std::string& path)
{
    return "is also the " + role + " \"" + path + "\"";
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
                         systemReason(errorNumber), errorNumber, position);
}

// A device whose capacity cannot be asked cannot be joined: nothing says
// where its blocks end.
inline Error cannotMeasure(const std::string& image, int errorNumber)
{
    return Error(cannotRead(image).what(), image, systemReason(errorNumber), errorNumber);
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
                         errorNumber != 0 ? systemReason(errorNumber)
                                          : "the output took no more bytes",
                         errorNumber, position);
}

} // namespace quill::join::messages
