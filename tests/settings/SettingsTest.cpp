/*
 * Checks that window settings survive the way to a file on disk and back, and that failed calls
 * leave the file and the caller's values alone. Most tests put a file into a temporary folder,
 * call loadSettings or saveSettings on it and compare values, exact bytes, error messages or the
 * folder's list of names. Later tests set up links, permissions, sockets and size limits with
 * POSIX calls. The file size limit and the current directory belong to the whole process, so guard
 * objects put them back when their scope ends.
 */
#include "settings/Settings.h"

#include "TempFolder.h"
#include "common/Error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quill::settings {

// Printed by GoogleTest when a comparison fails.
void PrintTo(const WindowSettings& s, std::ostream* out)
{
    *out << "{path=\"" << s.path << "\", resultFileName=\"" << s.resultFileName
         << "\", block=" << s.block << "}";
}

namespace {

using test::readBytes;
using test::TempFolder;
using test::writeBytes;

std::string fixture(const std::string& name)
{
    return std::string(QUILL_SETTINGS_DATA) + "/" + name;
}

// The message of the quill::Error that `action` throws, or a note that none came.
template <typename Action> std::string errorOf(Action action)
{
    // An exception of another type passes through and fails the test in GoogleTest.
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

struct FileCase {
    const char* name; // the fixture's base name under data/: .ini (absent: no file), .ref
    WindowSettings loaded;
};

class SettingsFile : public testing::TestWithParam<FileCase> {
protected:
    // Must be declared before m_file, whose initialiser calls it.
    TempFolder m_folder;
    std::string m_file = m_folder.file(SettingsFileName);

    void SetUp() override
    {
        const std::string ini = fixture(std::string(GetParam().name) + ".ini");
        // For a fixture without an .ini nothing is written, so load and save meet a missing file.
        // A new row's name must therefore match its .ini exactly.
        if (std::filesystem::exists(ini)) {
            writeBytes(m_file, readBytes(ini));
        }
    }
};

TEST_P(SettingsFile, LoadsTheValuesAFileHolds)
{
    WindowSettings values;
    loadSettings(m_file, values);
    EXPECT_EQ(values, GetParam().loaded);
}

// What a run that changed nothing leaves behind: the loaded values saved back.
TEST_P(SettingsFile, SavingTheLoadedValuesWritesExactlyTheReferenceBytes)
{
    WindowSettings values;
    loadSettings(m_file, values);
    saveSettings(m_file, values);
    // The bytes are compared with a separate .ref file, because a save normalises the layout and
    // need not reproduce the .ini.
    EXPECT_EQ(readBytes(m_file), readBytes(fixture(std::string(GetParam().name) + ".ref")));
    // The settings file must be the sole entry; a temporary file left beside it would appear here.
    EXPECT_EQ(m_folder.names(), std::set<std::string>{SettingsFileName});
}

// Must equal a default-constructed WindowSettings, since the row for a missing file expects
// exactly these values.
const WindowSettings Defaults{"", "Temp.img", 4};

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SettingsFile,
    testing::Values(FileCase{"missing", Defaults}, FileCase{"only-header", Defaults},
                    FileCase{"other-section-first", {"D:\\out", "Temp.img", 4}},
                    FileCase{"no-settings-section", Defaults},
                    FileCase{"lower-case-names", {"x", "Temp.img", -1}},
                    FileCase{"blanks-in-header", Defaults},
                    FileCase{"quoted-values", {"D:\\Images", "out.img", 4}},
                    FileCase{"spaces-around", {"", "out.img", 3}},
                    FileCase{"byte-order-mark", {"", "Temp.img", 7}},
                    FileCase{"lone-line-ends", {"p", "Temp.img", 2}},
                    FileCase{"comments", {"p;q", "Temp.img", 4}},
                    FileCase{"duplicates", {"first", "Temp.img", 4}},
                    FileCase{"cyrillic", {"/home/пользователь/Образы", "диск.img", 4}},
                    FileCase{"utf-16", Defaults}),
    [](const auto& param) {
        std::string name = param.param.name;
        // GoogleTest allows no hyphen in a test name, so only-header runs as only_header.
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

struct BlockCase {
    const char* name;
    const char* text;
    int expected;
};

class BlockValue : public testing::TestWithParam<BlockCase> {};

// Starting from 9 tells the two fallbacks apart: an index the list ignores
// keeps 9, a value that is no number gives 4.
TEST_P(BlockValue, SelectsTheListItemKeepsTheOldOneOrFallsBackToFour)
{
    TempFolder folder;
    const std::string file = folder.file(SettingsFileName);
    writeBytes(file, std::string("[Settings]\r\nBlock=") + GetParam().text + "\r\n");
    WindowSettings values{"", "Temp.img", 9};
    loadSettings(file, values);
    EXPECT_EQ(values.block, GetParam().expected) << "Block=" << GetParam().text;
}

// The rows mark the edges of the list: -1 and 12 are taken, while -2 and 13 are numbers outside it
// and keep 9. 2147483647 is still a number and keeps 9 as well; 2147483648 exceeds int32, counts
// as no number and gives 4.
INSTANTIATE_TEST_SUITE_P(
    ListRule, BlockValue,
    testing::Values(
        BlockCase{"Decimal", "7", 7}, BlockCase{"Plus", "+3", 3}, BlockCase{"Dollar", "$C", 12},
        BlockCase{"ZeroX", "0x0B", 11}, BlockCase{"Binary", "%101", 5}, BlockCase{"Octal", "&7", 7},
        BlockCase{"LeadingZeros", "007", 7}, BlockCase{"Zero", "0", 0},
        BlockCase{"MinusOneClearsTheSelection", "-1", -1},
        BlockCase{"AllBitsClearTheSelection", "$FFFFFFFF", -1},
        BlockCase{"PastTheListIsIgnored", "13", 9}, BlockCase{"BelowMinusOneIsIgnored", "-2", 9},
        BlockCase{"LargestNumberIsIgnored", "2147483647", 9}, BlockCase{"Letters", "abc", 4},
        BlockCase{"TrailingLetter", "7x", 4}, BlockCase{"Exponent", "1e3", 4},
        BlockCase{"Empty", "", 4}, BlockCase{"PastTheInt32Range", "2147483648", 4}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SettingsSave, WritesNewValuesTrimmedAndTheyComeBackAfterARestart)
{
    TempFolder folder;
    const std::string file = folder.file(SettingsFileName);
    saveSettings(file, {"  /data/образы\t", " диск.img ", -1});
    // The bytes show that the outer blanks go at save already, so the load below cannot be what
    // trims them.
    EXPECT_EQ(readBytes(file),
              "[Settings]\r\nPath=/data/образы\r\nResultFileName=диск.img\r\nBlock=-1\r\n");
    WindowSettings values;
    loadSettings(file, values);
    EXPECT_EQ(values, (WindowSettings{"/data/образы", "диск.img", -1}));
}

TEST(SettingsSave, ReplacesExistingKeysInPlaceAndAppendsTheMissingOnes)
{
    TempFolder folder;
    const std::string file = folder.file(SettingsFileName);
    writeBytes(file, readBytes(fixture("other-section-first.ini")));
    // The fixture spells its key as path in lower case. The save keeps that spelling and adds the
    // two missing keys at the end of [Settings].
    saveSettings(file, {"E:\\new", "x.img", 0});
    EXPECT_EQ(readBytes(file), "[Other]\r\na=1\r\n\r\n[Settings]\r\npath=E:\\new\r\n"
                               "ResultFileName=x.img\r\nBlock=0\r\n");
}

TEST(SettingsSave, CreatesEveryMissingFolderAbove)
{
    TempFolder folder;
    const std::string file = folder.file("a/b/") + SettingsFileName;
    saveSettings(file, Defaults);
    EXPECT_EQ(readBytes(file), readBytes(fixture("missing.ref")));
}

TEST(SettingsSave, KeepsTheFilePermissionsAndWritesThroughASymbolicLink)
{
    TempFolder linkFolder;
    TempFolder targetFolder;
    const std::string target = targetFolder.file("real.ini");
    const std::string link = linkFolder.file(SettingsFileName);
    writeBytes(target, "[Settings]\r\nPath=old\r\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    std::filesystem::create_symlink(target, link);

    saveSettings(link, {"new", "Temp.img", 4});

    // A save that renamed a new file onto the link's path would turn the link into a regular file
    // and leave the target with its old text.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readBytes(target),
              "[Settings]\r\nPath=new\r\nResultFileName=Temp.img\r\nBlock=4\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file type from st_mode and leaves the permission bits, set-id and sticky
    // bits included.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(targetFolder.names(), std::set<std::string>{"real.ini"});
}

TEST(SettingsSave, ReadOnlyFileLoadsButIsNotReplaced)
{
    TempFolder folder;
    const std::string file = folder.file(SettingsFileName);
    // The blanks around the value would vanish in a rewrite, so the byte comparison below notices
    // even a save of unchanged values.
    const std::string old = "[Settings]\r\nPath = old \r\n";
    writeBytes(file, old);
    // Renaming another file over this one needs write permission on the folder, not on the file,
    // so mode 0444 alone would not stop such a save. The error has to come from looking at the
    // file itself.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);

    WindowSettings values;
    loadSettings(file, values);
    EXPECT_EQ(values.path, "old");
    EXPECT_EQ(errorOf([&] {
                  saveSettings(file, {"new", "Temp.img", 4});
              }),
              "Unable to create file \"" + file + "\"");
    EXPECT_EQ(readBytes(file), old);
    EXPECT_EQ(folder.names(), std::set<std::string>{SettingsFileName});
}

TEST(SettingsSave, FolderInPlaceOfTheFileIsSkippedAtLoadAndNotReplacedAtSave)
{
    TempFolder folder;
    const std::string file = folder.file(SettingsFileName);
    std::filesystem::create_directory(file);

    // Differs from the defaults in every field, so a reset would show as well.
    WindowSettings values{"kept", "kept.img", 7};
    loadSettings(file, values);
    EXPECT_EQ(values, (WindowSettings{"kept", "kept.img", 7}));
    EXPECT_EQ(errorOf([&] { saveSettings(file, values); }),
              "Unable to create file \"" + file + "\"");
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_TRUE(std::filesystem::is_empty(file));
    EXPECT_EQ(folder.names(), std::set<std::string>{SettingsFileName});
}

TEST(SettingsSave, FolderThatCannotBeCreatedIsNamedInTheError)
{
    TempFolder folder;
    // A regular file in the middle of the path makes creating plain/sub fail for every user, root
    // included.
    writeBytes(folder.file("plain"), "not a folder");
    const std::string file = folder.file("plain/sub/") + SettingsFileName;
    EXPECT_EQ(errorOf([&] { saveSettings(file, Defaults); }),
              "Could not create directory \"" + folder.file("plain/sub/") + "\"");
}

// Holds the size of any file this process writes below `bytes` while alive;
// a write past it fails as on a full disk, also for root.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write
        // returns an error that the code under test can handle.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limited = m_old;
        // Lowers the soft limit and leaves the hard one, so the destructor can raise it again
        // without privileges.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Raises the limit before the old signal handling returns; in the other order a write in
    // between could end the process.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

TEST(SettingsSave, WriteThatFailsPartWayKeepsTheOldFileAndLeavesNoTemporaryFile)
{
    TempFolder folder;
    const std::string file = folder.file(SettingsFileName);
    const std::string old = "[Settings]\r\nPath=old\r\nResultFileName=Temp.img\r\nBlock=4\r\n";
    writeBytes(file, old);

    // Declared outside the block so that the limit is gone before the checks run. It holds for the
    // whole process, and GoogleTest's own output to a file could hit it too.
    std::string message;
    {
        // The old text has 56 bytes and the new one, with its path of 200 letters, has 253, so the
        // write can begin but not finish.
        FileSizeLimit limit(old.size());
        message = errorOf([&] { saveSettings(file, {std::string(200, 'p'), "Temp.img", 4}); });
    }
    EXPECT_EQ(message, "Stream write error");
    EXPECT_EQ(readBytes(file), old);
    EXPECT_EQ(folder.names(), std::set<std::string>{SettingsFileName});
}

// An existing file that cannot be opened: a socket refuses every open, even
// root's; a file without read permission refuses everyone else.
enum class Unreadable { Socket, NoReadPermission };

class UnreadableFile : public testing::TestWithParam<Unreadable> {
protected:
    TempFolder m_folder;
    std::string m_file = m_folder.file(SettingsFileName);

    void SetUp() override
    {
        if (GetParam() == Unreadable::Socket) {
            m_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(m_socket, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Strictly less leaves room for the closing zero. copy() does not write one; it comes
            // from the zero-initialised address.
            ASSERT_LT(m_file.size(), sizeof(address.sun_path));
            m_file.copy(address.sun_path, m_file.size());
            ASSERT_EQ(::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        } else {
            // Skipping here also skips the test body. TearDown still runs and finds m_socket at
            // -1.
            if (::geteuid() == 0) {
                GTEST_SKIP() << "root reads files without read permission";
            }
            writeBytes(m_file, "[Settings]\r\nPath=secret\r\n");
            // Grants writing without reading, so a save that merely checked for write permission
            // would get through.
            ASSERT_EQ(::chmod(m_file.c_str(), 0200), 0);
        }
    }
    void TearDown() override
    {
        if (m_socket >= 0) {
            ::close(m_socket);
        }
    }

private:
    int m_socket = -1;
};

TEST_P(UnreadableFile, LoadFailsNamingThePathAndChangesNoValue)
{
    WindowSettings values{"initial", "initial.img", 7};
    EXPECT_EQ(errorOf([&] { loadSettings(m_file, values); }),
              "Unable to open file \"" + m_file + "\"");
    EXPECT_EQ(values, (WindowSettings{"initial", "initial.img", 7}));
}

// A save has to read the existing file first to keep its other sections and keys, so an unreadable
// file stops it with the same message as a load.
TEST_P(UnreadableFile, SaveFailsBeforeWritingAnything)
{
    // Querying the type needs no read permission on the file, so it works for both kinds; a socket
    // replaced by a regular file would show.
    const auto before = std::filesystem::symlink_status(m_file).type();
    EXPECT_EQ(errorOf([&] { saveSettings(m_file, Defaults); }),
              "Unable to open file \"" + m_file + "\"");
    EXPECT_EQ(std::filesystem::symlink_status(m_file).type(), before);
    EXPECT_EQ(m_folder.names(), std::set<std::string>{SettingsFileName});
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableFile,
                         testing::Values(Unreadable::Socket, Unreadable::NoReadPermission),
                         [](const auto& param) {
                             return param.param == Unreadable::Socket ? "Socket"
                                                                      : "NoReadPermission";
                         });

// Restores the current directory when the test ends.
class CurrentDirectory {
public:
    CurrentDirectory() : m_saved(std::filesystem::current_path()) {}
    // The current directory belongs to the whole process, so without this later tests would start
    // in a folder of this one.
    ~CurrentDirectory() { std::filesystem::current_path(m_saved); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::filesystem::path m_saved;
};

TEST(SettingsPath, FollowsTheCurrentDirectoryAtEachCall)
{
    CurrentDirectory restore;
    TempFolder first;
    TempFolder second;
    std::filesystem::current_path(first.path());
    EXPECT_EQ(settingsPath(), first.path() + "/QuillomereSetting.ini");
    // A second directory in the same process shows that the path is worked out anew and not kept
    // from the first call.
    std::filesystem::current_path(second.path());
    EXPECT_EQ(settingsPath(), second.path() + "/QuillomereSetting.ini");
}

} // namespace
} // namespace quill::settings
