// End-to-end tests of the quillomere-join executable: each test writes its
// member images into a scratch folder, runs the real program and looks at
// its exit code, its messages and the bytes of the output.

#include "tests/cli/Process.h"
#include "tests/join/LoopDevice.h"
#include "tests/support/FileDescriptor.h"
#include "tests/support/ReferenceJoin.h"
#include "tests/support/ReferenceParity.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quill::cli::test {
namespace {

namespace fs = std::filesystem;
using quill::test::FileDescriptor;
using quill::test::referenceJoin;

// Path of the executable under test, set by the build. command() puts it at the front of the
// argument list, and the descriptor-limit test passes it to a shell as an ordinary argument.
const std::string Program = QUILL_JOIN_PROGRAM;
// Has to match the program's usage text to the character, line end included. The usage tests look
// for it on standard error and the help tests on standard output.
const std::string UsageLine = "Usage: quillomere-join -b SIZE -o OUTPUT IMAGE IMAGE [IMAGE...]\n";

// The same seed gives the same bytes on each run, because the standard fixes the output of this
// engine. Each byte is the low eight bits of one 64-bit draw. Members in one test get different
// seeds, so that swapped or repeated blocks show up in a comparison.
std::string randomBytes(std::size_t count, std::uint64_t seed)
{
    std::mt19937_64 engine(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(engine());
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes)
{
    // Replaces whatever the file held before. A failed open needs no check of its own: it sets the
    // stream's fail bit, which the test after flush() sees.
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The bytes may still sit in the stream's buffer after write(). Flushing here brings a late
    // error, such as a full disk, to light; the destructor would swallow it.
    if (!file.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string. A missing output therefore fails the
    // comparison it is used in and does not end the test with an exception.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Deals the blocks of `whole` out to the members in turn, as a striped volume
// lays them on its disks.
std::vector<std::string> stripe(const std::string& whole, std::size_t memberCount,
                                std::size_t block)
{
    std::vector<std::string> members(memberCount);
    // The index counts blocks over all members, and substr() cuts the last block short. 2500 bytes
    // over 3 members in blocks of 1000 give members of 1000, 1000 and 500 bytes. A member that no
    // block reaches stays an empty string and still becomes a file.
    for (std::size_t offset = 0, index = 0; offset < whole.size(); offset += block, ++index)
        members[index % memberCount] += whole.substr(offset, block);
    return members;
}

// Arguments written as one line, split at spaces; '' stands for an empty one.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> result;
    std::istringstream stream(line);
    // Splits at runs of white space, so an empty argument could not be written without the ''
    // mark: "-o '' @a" gives "-o", "" and "@a". An empty line gives no words at all, which is what
    // the NoArguments row runs with.
    for (std::string word; stream >> word;)
        result.push_back(word == "''" ? std::string() : word);
    return result;
}

// What one finished run left behind. From runOnTerminal() the text in err has passed through a
// terminal, which by default turns "\n" into "\r\n", so checks on it should avoid line ends.
struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

// A scratch folder per test, in the build tree rather than a memory-backed
// /tmp, with two random 4 KiB images "a" and "b".
class JoinCommandTest : public ::testing::Test {
protected:
    // Runs before each test on a fresh fixture object, so a test may overwrite or damage "a" and
    // "b" without touching another test's copies.
    void SetUp() override
    {
        writeFile(path("a"), ImageA);
        writeFile(path("b"), ImageB);
    }

    std::string path(const std::string& name) const { return m_folder.file(name); }

    // Arguments after the program name; "@name" stands for path("name").
    std::vector<std::string> command(const std::vector<std::string>& args) const
    {
        // Arguments that were already built with path() also go through expand(). They come out
        // unchanged as long as the scratch folder's own path holds no '@'.
        std::vector<std::string> full{Program};
        for (const std::string& arg : args)
            full.push_back(expand(arg));
        return full;
    }
    // Also used on expected messages, so that a table row can be written before the scratch folder
    // exists. In "\"@missing/out\": No such file" the name ends at the slash, and the rest is
    // copied as it stands.
    std::string expand(const std::string& text) const
    {
        std::string expanded;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '@') {
                expanded += text[i];
                continue;
            }
            std::size_t end = i + 1;
            // Only lower-case letters belong to a name. "@big1" is therefore path("big") followed
            // by "1", which names big1 because path() puts the name at the end. A name with a
            // letter after a digit or a dot works the same way.
            while (end < text.size() && text[end] >= 'a' && text[end] <= 'z')
                ++end;
            expanded += path(text.substr(i + 1, end - i - 1));
            // Steps back by one because the loop's own ++i follows. For "@mnt/out" the name ends
            // at index 4, i becomes 3, and the next character looked at is the slash.
            i = end - 1;
        }
        return expanded;
    }

    FileDescriptor create(const std::string& name) const
    {
        // Truncation matters when a test calls run() twice: the second run starts with empty
        // files, so the messages of the first cannot be taken for its own.
        return FileDescriptor(::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }

    // Both streams go to files, so nothing has to be drained while the program runs and a long
    // message cannot stall it. The files are read after wait() has returned, when the program has
    // written all it will. An empty workingFolder is the default; RelativeOutput passes the
    // scratch folder to test relative names.
    Outcome run(const std::vector<std::string>& args, const std::string& workingFolder = {}) const
    {
        int exitCode = 0;
        {
            const FileDescriptor out = create("stdout");
            const FileDescriptor err = create("stderr");
            exitCode = Process(command(args), out.get(), err.get(), workingFolder).wait();
        }
        return {exitCode, readFile(path("stdout")), readFile(path("stderr"))};
    }

    // Sparse members "big1" and "big2" of `size` bytes each: a join of them
    // runs long enough to be signalled while it writes.
    void makeSparseMembers(std::uintmax_t size) const
    {
        for (const char* name : {"big1", "big2"}) {
            // resize_file() needs an existing file, so an empty one is made first. Growing it
            // leaves a hole that reads as zeros and, on a file system with sparse files, takes
            // next to no space, even at 64 GiB.
            writeFile(path(name), "");
            fs::resize_file(path(name), size);
        }
    }

    // Polls until `done` holds; false when the program ended first.
    template <typename Condition> static bool waitWhileRunning(Process& program, Condition done)
    {
        // The condition is tried before the exit check, so a program that meets it and then ends
        // can still count as success. There is no time limit: the loop ends when the condition
        // holds or the program does.
        while (!done()) {
            if (program.hasExited())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    bool outputHasStarted() const
    {
        std::error_code error;
        // With an error, file_size() returns the largest uintmax_t value, which is greater than 0.
        // Without the second test a missing output would count as started. The && also makes sure
        // that the call has set `error` before it is read.
        return fs::file_size(path("out"), error) > 0 && !error;
    }

    // As run(), with standard error on a terminal.
    Outcome runOnTerminal(const std::vector<std::string>& args) const
    {
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("cannot open a pseudo terminal");
        // The master side is owned from here on, while the slave stays a plain number because it
        // has to be closed at one particular moment, right after the program has started.
        const FileDescriptor terminal(master);
        const FileDescriptor out = create("stdout");
        // The program now has a slave descriptor of its own. Ours must be closed before the read
        // loop: as long as one is open anywhere, reading the master blocks when there is no more
        // text, and the loop would hang after the program had ended.
        Process process(command(args), out.get(), slave);
        ::close(slave);
        // Read while it runs, so that a full terminal buffer cannot stall it;
        // the read fails once the program has closed its end.
        std::string err;
        char buffer[4096];
        ssize_t count = 0;
        // A return of -1 is the normal end here, since Linux reports an error on the master once
        // the last slave descriptor is closed. The loop does not tell this from other errors.
        while ((count = ::read(terminal.get(), buffer, sizeof buffer)) > 0)
            err.append(buffer, static_cast<std::size_t>(count));
        // The items of a braced list are evaluated from left to right, so wait() finishes before
        // the standard output file is read. Moving exitCode behind the other members would break
        // that.
        return {process.wait(), readFile(path("stdout")), err};
    }

    // Shared by all tests and never changed; tests compare the files against them to see that an
    // image is untouched. 4096 bytes are eight blocks of 512, or a single block of 4096.
    static inline const std::string ImageA = randomBytes(4096, 1);
    static inline const std::string ImageB = randomBytes(4096, 2);

private:
    // Mounts and loop devices made in a test body are locals there, so they are undone before this
    // member of the fixture is destroyed. Keep such objects out of longer-lived places, or the
    // folder goes while something is still mounted in it.
    quill::test::TempFolder m_folder{QUILL_TEST_SCRATCH};
};

// A test that runs once per row of a table of cases, each with a name.
template <typename Case>
class CaseTest : public JoinCommandTest, public ::testing::WithParamInterface<Case> {
};

// GoogleTest builds the test's name from this, so the names in a table must be unique within the
// suite and consist of letters, digits and underscores.
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

struct RoundTripCase {
    const char* name;
    // The spelling given to -b. blockBytes is the size it must be understood as, written out
    // separately so that the test does not depend on the program's own parsing.
    const char* block;
    std::size_t blockBytes;
    std::size_t memberCount;
    std::size_t length;
    // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it,
    // the report would show the raw bytes of the struct, pointers included.
    friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

using JoinRoundTrip = CaseTest<RoundTripCase>;

TEST_P(JoinRoundTrip, JoinsStripedMembersBackIntoTheOriginalBytes)
{
    const RoundTripCase& c = GetParam();
    // The length doubles as the seed, so rows of different length also differ in content.
    const std::string whole = randomBytes(c.length, c.length);
    // In the ragged 48KiB row, 49152 * 4 * 3 + 1000 bytes make three full stripes and a rest of
    // 1000, which goes to the first member: it gets 148456 bytes and the other three 147456. In
    // the 1 GiB rows all 10000 bytes fit in the first block, and the other members are empty
    // files.
    const std::vector<std::string> members = stripe(whole, c.memberCount, c.blockBytes);
    std::vector<std::string> args{"-b", c.block, "-o", "@out"};
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string name = "m" + std::to_string(i);
        writeFile(path(name), members[i]);
        args.push_back(path(name));
    }

    const Outcome result = run(args);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Compared inside EXPECT_TRUE so that a failure prints the short note and not megabytes of
    // binary data. The other comparisons of whole images do the same.
    EXPECT_TRUE(readFile(path("out")) == whole) << "the output differs from the striped file";
}

// The ragged lengths leave later members short, as an array's last stripe does.
INSTANTIATE_TEST_SUITE_P(
    BlockSizes, JoinRoundTrip,
    ::testing::Values(
        RoundTripCase{"Bytes512TwoMembers", "512", 512, 2, 65536},
        RoundTripCase{"WindowSize48KiBFourMembersRagged", "48KiB", 49152, 4, 49152 * 4 * 3 + 1000},
        RoundTripCase{"Size128KThreeMembers", "128K", 131072, 3, 131072 * 3 * 4},
        RoundTripCase{"Size1MTwoMembersRagged", "1M", 1048576, 2, 3 * 1048576 + 777},
        RoundTripCase{"Size1MiBThreeMembers", "1MiB", 1048576, 3, 3 * 1048576},
        RoundTripCase{"Size1000BytesThreeMembers", "1000", 1000, 3, 30000},
        RoundTripCase{"Largest1024MTakesAllInOneStripe", "1024M", 1u << 30, 2, 10000},
        RoundTripCase{"Largest1GTakesAllInOneStripe", "1G", 1u << 30, 2, 10000},
        RoundTripCase{"Largest1GiBTakesAllInOneStripe", "1GiB", 1u << 30, 3, 10000},
        RoundTripCase{"LowerCase64kTwoMembers", "64k", 65536, 2, 65536 * 2 * 3},
        RoundTripCase{"LowerCase48kibThreeMembers", "48kib", 49152, 3, 49152 * 3 * 2 + 5},
        RoundTripCase{"LowerCase1mTwoMembers", "1m", 1048576, 2, 2 * 1048576}),
    caseName<RoundTripCase>);

struct UnequalCase {
    const char* name;
    std::size_t firstSize;
    std::size_t secondSize;
    // Given to -b as a plain number of bytes, and used again for the reference join.
    std::size_t block;
    // What follows the second image's quoted path; empty when nothing is said.
    const char* warning;
    friend void PrintTo(const UnequalCase& c, std::ostream* os) { *os << c.name; }
};

using UnequalMembers = CaseTest<UnequalCase>;

TEST_P(UnequalMembers, WarnsWhereTheOutputHoldsZerosOrWhatItLeavesOutAlsoWhenQuiet)
{
    const UnequalCase& c = GetParam();
    const std::vector<std::string> members{randomBytes(c.firstSize, 3),
                                           randomBytes(c.secondSize, 4)};
    writeFile(path("first"), members[0]);
    writeFile(path("second"), members[1]);

    const Outcome result =
        run({"-q", "-b", std::to_string(c.block), "-o", "@out", "@first", "@second"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The reference gets the same unequal members, so this checks both the zeros put in for a
    // short second image and the point where the output stops.
    EXPECT_TRUE(readFile(path("out")) == referenceJoin(members, c.block));
    // A row without a warning must not mention one anywhere. The others must show the full line,
    // including the line end, so a text that goes on after the expected words fails too.
    if (*c.warning == '\0')
        EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;
    else
        EXPECT_NE(result.err.find("quillomere-join: warning: \"" + path("second") + "\" " +
                                  c.warning + "\n"),
                  std::string::npos)
            << result.err;
}

// In SecondShorterByManyBlocks the first image has eight blocks, so there are eight stripes of
// 1024 output bytes. The second image fills its half of stripe 0 only. Its place in stripes 1 to 6
// becomes zeros, from byte 1 * 1024 + 512 = 1536 on: six ranges of 512, or 3072 bytes. Stripe 7
// ends with the first image's block, so nothing is filled there. SecondEmpty has two stripes, and
// only the first needs filling: bytes 512 to 1023.
INSTANTIATE_TEST_SUITE_P(
    Sizes, UnequalMembers,
    ::testing::Values(
        // The output ends with the first image's last block: nothing to fill.
        UnequalCase{"SecondShorterOnlyInTheLastStripe", 1024, 512, 512,
                    "is shorter than the first image (512 bytes, not 1024): the output ends "
                    "before it lacks anything"},
        UnequalCase{"SecondEmpty", 1000, 0, 512,
                    "is shorter than the first image (0 bytes, not 1000): the output will hold "
                    "zeros in its place, 512 bytes in 1 range: bytes 512 to 1023"},
        UnequalCase{"SecondShorterByManyBlocks", 4096, 512, 512,
                    "is shorter than the first image (512 bytes, not 4096): the output will hold "
                    "zeros in its place, 3072 bytes in 6 ranges: bytes 1536 to 2047, 2560 to "
                    "3071, 3584 to 4095 and 3 more"},
        UnequalCase{"SecondLongerThanTheStripesReach", 512, 2048, 512,
                    "is longer than the first image (2048 bytes, not 512): its bytes 512 to 2047 "
                    "(1536 bytes) will be ignored"},
        // The last stripe reads whole blocks, past where the first image ends.
        UnequalCase{"FirstEndsInsideItsLastBlock", 1000, 1300, 512,
                    "is longer than the first image (1300 bytes, not 1000): its bytes 1024 to "
                    "1299 (276 bytes) will be ignored"},
        UnequalCase{"SecondLongerOnlyWithinTheLastBlock", 1000, 1024, 512,
                    "is longer than the first image (1024 bytes, not 1000): the last stripe still "
                    "takes all of it"},
        UnequalCase{"EqualSizes", 1000, 1000, 512, ""}),
    caseName<UnequalCase>);

TEST_F(JoinCommandTest, AnEmptyFirstImageIsRefusedBeforeTheOutputIsCreated)
{
    writeFile(path("empty"), "");
    const Outcome result = run({"-q", "-b", "512", "-o", "@out", "@empty", "@a"});

    EXPECT_EQ(result.exitCode, 1);
    // The first image sets the number of stripes, here none, so all 4096 bytes of "a" count as
    // ignored. The comparison is exact: the length warning comes first, even with -q, then the
    // refusal, and nothing else.
    EXPECT_EQ(result.err, "quillomere-join: warning: \"" + path("a") +
                              "\" is longer than the first image (4096 bytes, not 0): its bytes 0 "
                              "to 4095 (4096 bytes) will be ignored\n"
                              "quillomere-join: \"" +
                              path("empty") +
                              "\", the first image, is empty: there is nothing to join\n");
    EXPECT_FALSE(fs::exists(path("out")));
}

TEST_F(JoinCommandTest, TheSummaryCountsTheBytesWrittenZerosIncluded)
{
    writeFile(path("first"), randomBytes(1000, 7));
    writeFile(path("empty"), "");
    const Outcome result = run({"-b", "512", "-o", "@out", "@first", "@empty"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // 512 bytes of the first image, 512 zeros, then its last 488 bytes.
    EXPECT_EQ(fs::file_size(path("out")), 1512u);
    // The text stops at the bracket because the rest of the line holds the elapsed time, which
    // differs from run to run.
    EXPECT_NE(result.err.find("quillomere-join: 2 stripes, 1512 bytes ("), std::string::npos)
        << result.err;
}

// A member image on a disk with one bad 4 KiB page at `bad`: nbdkit serves
// the bytes of `backing` and fails every read that touches the page, and
// nbdfuse shows them as the file `disk` in the folder `mount`. Unmounted again
// on every path out.
class FailingDisk {
public:
    // Returns once the file can be seen with its full size, so a test can use path() at once.
    // Throws with the server's log when the server ends early or the disk does not appear in time.
    // `backing` must exist and hold `size` bytes.
    FailingDisk(const std::string& folder, const std::string& backing, std::int64_t size,
                std::int64_t bad)
        : m_mount(folder + "/mnt"), m_script(folder + "/disk.sh"), m_log(folder + "/nbdfuse.log")
    {
        fs::create_directories(m_mount);
        std::ofstream script(m_script);
        // nbdkit calls the script with the method in $1 and, for pread, the count in $3 and the
        // offset in $4; exit code 2 means that a method is not provided. A read fails when it
        // overlaps the page: with bad = 8192, 4096 bytes at 4096 end at 8192 and are served, as
        // are those at 12288, while a longer read that touches the page fails as a whole. tail
        // counts bytes from 1, hence the + 1.
        script << "#!/bin/bash\n"
               << "case \"$1\" in\n"
               << "  get_size) echo " << size << " ;;\n"
               << "  pread)\n"
               << "    if [ $(($4 + $3)) -gt " << bad << " ] && [ $4 -lt " << bad + 4096
               << " ]; then echo 'EIO bad sector' >&2; exit 1; fi\n"
               << "    tail -c +$(($4 + 1)) '" << backing << "' | head -c $3 ;;\n"
               << "  *) exit 2 ;;\n"
               << "esac\n";
        // The script must be complete on disk and no longer open for writing before the server
        // runs it; the system can refuse to execute a file that someone has open for writing.
        script.close();
        fs::permissions(m_script, fs::perms::owner_all);
        const FileDescriptor log(::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        // nbdfuse starts nbdkit itself and shows its export as the named file, read-only. Both
        // output streams go to the log, which the exception below quotes.
        m_server.emplace(std::vector<std::string>{"/usr/bin/nbdfuse", "-r", m_mount + "/disk",
                                                  "--command", "nbdkit", "-s", "sh", m_script},
                         log.get(), log.get());
        // Up to 5000 tries with a pause of a millisecond between them, so at least five seconds. A
        // server that has ended stops the wait at once.
        for (int tries = 0; tries < 5000 && !m_server->hasExited(); ++tries) {
            std::error_code error;
            // Before the mount is up the folder is empty and file_size() reports an error, so the
            // right size shows that the server is answering.
            if (fs::file_size(path(), error) == static_cast<std::uintmax_t>(size) && !error)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        throw std::runtime_error("nbdfuse did not show the disk: " + readFile(m_log));
    }
    ~FailingDisk()
    {
        // Unmounting comes first because nbdfuse serves until its file system is unmounted;
        // waiting before that would not end. Complaints are dropped, as the mount may be gone
        // already.
        std::system(("fusermount3 -u '" + m_mount + "' 2>/dev/null").c_str());
        if (m_server && !m_server->hasExited())
            m_server->wait();
    }
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    std::string path() const { return m_mount + "/disk"; }

    // Why such a disk cannot be made here, or empty.
    static std::string missing()
    {
        // nbdfuse is checked at the fixed path the constructor starts it from, nbdkit through the
        // search path. Opening /dev/fuse then tells whether FUSE may be used at all, which
        // installed programs alone do not show.
        if (::access("/usr/bin/nbdfuse", X_OK) != 0 ||
            std::system("command -v nbdkit >/dev/null") != 0)
            return "nbdkit and nbdfuse are not installed";
        const int fuse = ::open("/dev/fuse", O_RDWR);
        if (fuse < 0)
            return "/dev/fuse cannot be opened: FUSE is not permitted here";
        ::close(fuse);
        return {};
    }

private:
    std::string m_mount;
    std::string m_script;
    std::string m_log;
    // Optional because the server can be started only after the script and the log exist, in the
    // body of the constructor.
    std::optional<Process> m_server;
};

TEST_F(JoinCommandTest, FillUnreadableWritesZerosForABadPageListsItAndWritesTheMapfile)
{
    if (const std::string why = FailingDisk::missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::string first = randomBytes(65536, 11);
    const std::string second = randomBytes(65536, 12);
    writeFile(path("first"), first);
    writeFile(path("second"), second);
    const FailingDisk disk(path("fuse"), path("second"), 65536, 8192);

    const Outcome failed = run({"-q", "-b", "4096", "-o", "@out", "@first", disk.path()});
    EXPECT_EQ(failed.exitCode, 1);
    // The check of the layout meets the bad page first, and says so.
    const std::string unchecked = "quillomere-join: the layout could not be checked against the "
                                  "data (\"" +
                                  disk.path() + "\": Input/output error); joining as given\n";
    EXPECT_EQ(failed.err, unchecked + "quillomere-join: \"" + disk.path() +
                              "\": read error at byte 8192: Input/output error\n");

    const Outcome result = run({"-q", "--fill-unreadable", "--mapfile", "@map", "-b", "4096", "-o",
                                "@out", "@first", disk.path()});

    EXPECT_EQ(result.exitCode, 4) << result.err;
    // The bad page is block 2 of the second member: output bytes 20480 on.
    std::string expected = referenceJoin(std::vector<std::string>{first, second}, 4096);
    expected.replace(20480, 4096, 4096, '\0');
    EXPECT_TRUE(readFile(path("out")) == expected);
    EXPECT_EQ(result.err, unchecked +
                              "quillomere-join: 4096 bytes could not be read and are zeros in the "
                              "output:\n  \"" +
                              disk.path() +
                              "\": 4096 bytes, bytes 8192 to 12287\n"
                              "  the output, as zeros: 4096 bytes, bytes 20480 to 24575\n");
    EXPECT_EQ(readFile(path("map")), "# Mapfile. Created by quillomere-join " QUILL_VERSION "\n"
                                     "# current_pos  current_status  current_pass\n"
                                     "0x00020000     +               1\n"
                                     "#      pos        size  status\n"
                                     "0x00000000  0x00005000  +\n"
                                     "0x00005000  0x00001000  -\n"
                                     "0x00006000  0x0001A000  +\n");
}

struct UsageCase {
    const char* name;
    const char* args;
    // Start of the message before the usage; empty where the option parser words it.
    const char* message;
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

using UsageErrors = CaseTest<UsageCase>;

TEST_P(UsageErrors, PrintTheUsageExitWithTwoAndCreateNothing)
{
    const UsageCase& c = GetParam();

    const Outcome result = run(words(c.args));

    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(UsageLine), std::string::npos) << result.err;
    // With an empty message this still asks for "quillomere-join: " with the colon. The usage line
    // has no colon after the program name, so it cannot meet this check by itself: some complaint
    // must have been printed as well.
    EXPECT_NE(result.err.find(std::string("quillomere-join: ") + c.message), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(path("out")));
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageErrors,
    ::testing::Values(
        // Refused by the option parser, in its own words.
        UsageCase{"NoBlockSize", "-o @out @a @b", ""},
        UsageCase{"BlockOptionWithoutValue", "-o @out @a @b -b", ""},
        UsageCase{"NoOutput", "-b 512 @a @b", ""},
        UsageCase{"UnknownOption", "-b 512 -o @out --sparse @a @b", ""},
        UsageCase{"NoArguments", "", ""},
        // Refused after parsing.
        UsageCase{"OneImage", "-b 512 -o @out @a", "at least two images"},
        UsageCase{"NoImage", "-b 512 -o @out", "at least two images"},
        UsageCase{"BlockZero", "-b 0 -o @out @a @b", "block size \"0\" is not a size"},
        UsageCase{"BlockNegative", "--block=-512 -o @out @a @b", "block size \"-512\" is not"},
        UsageCase{"BlockAboveOneGiB", "-b 1025M -o @out @a @b", "block size \"1025M\" is not"},
        // Times 1024 this wraps around to 1024 in 64 bits.
        UsageCase{"BlockWrappingAround", "-b 18014398509481985K -o @out @a @b",
                  "block size \"18014398509481985K\" is not"},
        UsageCase{"BlockAboveOneGiBInGiB", "-b 2G -o @out @a @b", "block size \"2G\" is not"},
        UsageCase{"BlockUnknownUnit", "-b 64T -o @out @a @b", "block size \"64T\" is not"},
        UsageCase{"BlockDecimalUnit", "-b 64KB -o @out @a @b", "block size \"64KB\" is not"},
        UsageCase{"EmptyOutputName", "-b 512 -o '' @a @b", "the output file name is empty"},
        UsageCase{"BlockFraction", "-b 1.5K -o @out @a @b", "block size \"1.5K\" is not"},
        UsageCase{"BlockUnitAlone", "-b K -o @out @a @b", "block size \"K\" is not"},
        // An empty value is no value, not the default.
        UsageCase{"TimeoutEmpty", "--timeout '' -b 512 -o @out @a @b",
                  "timeout \"\" is not a number of seconds"},
        // Levels, parity layouts and missing members.
        UsageCase{"UnknownLevel", "-l 7 -b 512 -o @out @a @b @c",
                  "not a level this program joins: 7 (0, 1, 4, 5, 6 or 10)"},
        UsageCase{"LevelNotJoinedYet", "-l linear -b 512 -o @out @a @b @c",
                  "level linear is linear (the members one after another), which this program "
                  "does not join yet"},
        UsageCase{"UnknownParityLayout", "-l 5 --layout middle -b 512 -o @out @a @b @c",
                  "not a parity layout: middle"},
        UsageCase{"UnknownMirrorLayout", "-l 10 --layout o4 -b 512 -o @out @a @b @c @d",
                  "not a layout of RAID-10: o4 (n2, n3, f2, f3, o2, o3)"},
        UsageCase{"FewerMembersThanCopies", "-l 10 --layout n3 -b 512 -o @out @a @b",
                  "a RAID-10 array has at least three members; 2 given"},
        UsageCase{"ParityLayoutWithoutParity", "--layout ls -b 512 -o @out @a @b @c",
                  "--layout goes with --level 5"},
        UsageCase{"ParityCheckWithoutParity", "--no-parity-check -b 512 -o @out @a @b",
                  "--no-parity-check goes with --level 5"},
        UsageCase{"ParityCheckWithAMemberMissing",
                  "-l 5 --no-parity-check -b 512 -o @out @a missing @b",
                  "--no-parity-check goes with fewer members missing than the level can lose: "
                  "with 1 missing there is nothing left to check"},
        UsageCase{"ParityCheckWithTwoMissingFromRaid6",
                  "-l 6 --no-parity-check -b 512 -o @out @a missing @b missing",
                  "--no-parity-check goes with fewer members missing than the level can lose: "
                  "with 2 missing there is nothing left to check"},
        UsageCase{"TwoMembersForParity", "-l 5 -b 512 -o @out @a @b",
                  "a RAID-5 array has at least three members"},
        UsageCase{"TwoMissing", "-l 5 -b 512 -o @out @a missing missing @b",
                  "only one member can be missing"},
        UsageCase{"StripedMissingWithoutZeros", "-b 512 -o @out @a missing",
                  "a RAID-0 member missing leaves its blocks as zeros"},
        UsageCase{"MemberMapfileWithoutEquals", "-l 5 --member-mapfile @a -b 512 -o @out @a @b @c",
                  "a member mapfile is given as IMAGE=MAPFILE"},
        UsageCase{"MemberMapfileOfNoMember",
                  "-l 5 --member-mapfile @out=@a -b 512 -o @out @a @b @c",
                  "the mapfile \""},
        UsageCase{"DetectWithTwoMissing", "--detect @a missing missing @b",
                  "only one member can be missing"},
        UsageCase{"AutoWithALevel", "-l 5 -b auto -o @out @a @b @c", "-b auto finds the level"},
        // Nothing is given to join as given.
        UsageCase{"AsGivenWithAuto", "--as-given -b auto -o @out @a @b",
                  "--as-given goes with a layout given"},
        UsageCase{"AsGivenWithDetect", "--as-given --detect @a @b",
                  "--as-given goes with a layout given"}),
    caseName<UsageCase>);

struct OutputCase {
    const char* name;
    const char* output;
    friend void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }
};

using RelativeOutput = CaseTest<OutputCase>;

TEST_P(RelativeOutput, LandsWhereTheTextNamesItFromTheWorkingFolder)
{
    fs::create_directory(path("sub"));

    // The images and the output are all relative names here, so the run succeeds only if the
    // program resolves them from the working folder it was started in.
    const Outcome result = run({"-b", "512", "-o", GetParam().output, "a", "b"}, path(""));

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(readFile(path(GetParam().output)) ==
                referenceJoin(std::vector<std::string>{ImageA, ImageB}, 512));
}

INSTANTIATE_TEST_SUITE_P(Spellings, RelativeOutput,
                         ::testing::Values(OutputCase{"BareFileName", "out"},
                                           OutputCase{"InASubfolder", "sub/out"},
                                           OutputCase{"WithDoubledSlash", "./sub//out"}),
                         caseName<OutputCase>);

struct EngineErrorCase {
    const char* name;
    const char* args;
    // The whole of standard error, with "@name" in place of scratch paths; the test expands it
    // before comparing.
    const char* err;
    friend void PrintTo(const EngineErrorCase& c, std::ostream* os) { *os << c.name; }
};

using EngineErrors = CaseTest<EngineErrorCase>;

TEST_P(EngineErrors, PrintTheEngineMessageAfterTheProgramNameAndExitWithOne)
{
    const EngineErrorCase& c = GetParam();

    const Outcome result = run(words(c.args));

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, expand(c.err));
    // Matters most for OutputIsAnImage: had the output been opened with truncation before the
    // check, "b" would be empty by now although the message was right.
    EXPECT_TRUE(readFile(path("a")) == ImageA && readFile(path("b")) == ImageB)
        << "an image was changed";
}

// /dev/full accepts being opened and fails each write with "No space left on device", which gives
// a write error at byte 0 without filling a real disk.
INSTANTIATE_TEST_SUITE_P(
    Failures, EngineErrors,
    ::testing::Values(
        EngineErrorCase{"MissingImage", "-b 512 -o @out @a @missing",
                        "quillomere-join: \"@missing\": No such file or directory\n"},
        EngineErrorCase{"ImageListedTwice", "-b 512 -o @out @a @b @a",
                        "quillomere-join: \"@a\": is listed twice (also as \"@a\")\n"},
        EngineErrorCase{"OutputIsAnImage", "-b 512 -o @b @a @b",
                        "quillomere-join: \"@b\": is the output file\n"},
        EngineErrorCase{"OutputFolderMissing", "-b 512 -o @missing/out @a @b",
                        "quillomere-join: \"@missing/out\": No such file or directory\n"},
        EngineErrorCase{"OutputIsADirectory", "-b 512 -o /tmp @a @b",
                        "quillomere-join: \"/tmp\": is a directory\n"},
        EngineErrorCase{"FullDisk", "-b 512 -o /dev/full @a @b",
                        "quillomere-join: \"/dev/full\": write error at byte 0: No space left "
                        "on device\n"}),
    caseName<EngineErrorCase>);

struct CancelCase {
    const char* name;
    int signal;
    // 128 plus the signal's number, as shells report it: 130 for SIGINT (2) and 143 for SIGTERM
    // (15).
    int exitCode;
    friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
};

using CancelBySignal = CaseTest<CancelCase>;

TEST_P(CancelBySignal, IsAcknowledgedAtOnceAndStopsAfterTheStripeLeavingWholeStripes)
{
    const CancelCase& c = GetParam();
    // Sparse members far larger than the join can write before the signal
    // arrives; a stripe of two 512-byte blocks is 1024 bytes.
    makeSparseMembers(std::uintmax_t{64} << 30);
    const FileDescriptor out = create("stdout");
    const FileDescriptor err = create("stderr");
    // Started directly and not through run(), which returns only when the program has ended; the
    // signal has to reach it while it works.
    Process join(command({"-b", "512", "-o", "@out", "@big1", "@big2"}), out.get(), err.get());

    // Waiting for the first output bytes makes sure that the signal interrupts a join in progress
    // and not the program's start.
    ASSERT_TRUE(waitWhileRunning(join, [&] { return outputHasStarted(); }))
        << readFile(path("stderr"));
    join.sendSignal(c.signal);

    EXPECT_EQ(join.wait(), c.exitCode);
    const std::uintmax_t written = fs::file_size(path("out"));
    EXPECT_EQ(written % 1024, 0u);
    const std::string Acknowledgement = "quillomere-join: cancelling after the current stripe...\n";
    const std::string said = readFile(path("stderr"));
    // Asserted, because the lines below cut the acknowledgement off by its length and read numbers
    // from what is left.
    ASSERT_EQ(said.substr(0, Acknowledgement.size()), Acknowledgement) << said;
    const std::string message = said.substr(Acknowledgement.size());
    unsigned long long stripes = 0;
    unsigned long long bytes = 0;
    ASSERT_EQ(std::sscanf(message.c_str(), "quillomere-join: cancelled after %llu", &stripes), 1)
        << message;
    // The word before the comma may be "stripe" or "stripes", so the second number is found by the
    // comma and not by a fixed text.
    const std::size_t comma = message.find(", ");
    ASSERT_NE(comma, std::string::npos) << message;
    ASSERT_EQ(std::sscanf(message.c_str() + comma, ", %llu", &bytes), 1) << message;
    // The line is built again from the two numbers read out of it. sscanf() ignores what follows
    // the last number, so this comparison is what checks the rest of the wording, the singular and
    // the line end.
    EXPECT_EQ(message, "quillomere-join: cancelled after " + std::to_string(stripes) +
                           (stripes == 1 ? " stripe, " : " stripes, ") + std::to_string(bytes) +
                           " bytes written\n");
    // The number of stripes, the number of bytes and the real file size must agree: 3 stripes, for
    // example, go with 3072 bytes in both places.
    EXPECT_EQ(stripes * 1024, written);
    EXPECT_EQ(bytes, written);
}

TEST_F(JoinCommandTest, ASecondSignalEndsTheProgramWhileTheFirstWaitsForTheStripe)
{
    // Stripes of 2 GiB: the first signal waits for the end of one, which
    // takes a while even from holes into nowhere.
    makeSparseMembers(std::uintmax_t{16} << 30);
    const FileDescriptor out = create("stdout");
    const FileDescriptor err = create("stderr");
    Process join(command({"-b", "1024M", "-o", "/dev/null", "@big1", "@big2"}), out.get(),
                 err.get());
    // Sending SIGINT before the program has its handler would end it by the first signal, and the
    // test would pass without having tested anything.
    ASSERT_TRUE(waitWhileRunning(join, [&] { return join.catches(SIGINT); }))
        << readFile(path("stderr"));

    join.sendSignal(SIGINT);
    // The program is expected to give up its handler when it takes the first signal. The second
    // must wait for that: two pending signals of the same kind merge into one, and the program
    // would see a single request.
    ASSERT_TRUE(waitWhileRunning(join, [&] { return !join.catches(SIGINT); }))
        << readFile(path("stderr"));
    join.sendSignal(SIGINT);

    // Process reports death by a signal as 1000 plus its number. That tells it from an orderly
    // cancel, which exits with 130.
    EXPECT_EQ(join.wait(), 1000 + SIGINT);
}

INSTANTIATE_TEST_SUITE_P(Signals, CancelBySignal,
                         ::testing::Values(CancelCase{"Interrupt", SIGINT, 130},
                                           CancelCase{"Terminate", SIGTERM, 143}),
                         caseName<CancelCase>);

struct ReportCase {
    const char* name;
    // terminal and quiet say how the program is run; progress and summary say what it is then
    // expected to print.
    bool terminal;
    bool quiet;
    bool progress;
    bool summary;
    friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
};

using Reports = CaseTest<ReportCase>;

TEST_P(Reports, DrawProgressOnlyOnATerminalAndSummariseUnlessQuiet)
{
    const ReportCase& c = GetParam();
    // 1024 stripes of 512-byte blocks: enough for checkpoints to draw at.
    writeFile(path("big1"), randomBytes(512 * 1024, 5));
    writeFile(path("big2"), randomBytes(512 * 1024, 6));
    std::vector<std::string> args{"-b", "512", "-o", "@out", "@big1", "@big2"};
    // Goes to the front of the arguments; command() adds the program's name before it later.
    if (c.quiet)
        args.insert(args.begin(), "--quiet");

    const Outcome result = c.terminal ? runOnTerminal(args) : run(args);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(fs::file_size(path("out")), 1024u * 1024u);
    // "\033[K" erases the rest of a terminal line. Comparing with the expected flag checks both
    // directions: the sequence must be there when progress is drawn and absent otherwise.
    EXPECT_EQ(result.err.find("\033[K") != std::string::npos, c.progress) << result.err;
    EXPECT_EQ(result.err.find("% ") != std::string::npos &&
                  result.err.find(" of 1.0 MiB") != std::string::npos,
              c.progress)
        << result.err;
    const std::string summary =
        "quillomere-join: 1024 stripes, 1048576 bytes (1.0 MiB) written in ";
    EXPECT_EQ(result.err.find(summary) != std::string::npos, c.summary) << result.err;
    // The summary takes the place of the progress line rather than trailing it.
    EXPECT_EQ(result.err.find("\r\033[K" + summary) != std::string::npos, c.progress && c.summary)
        << result.err;
    // In a file the summary is the one line written. The count is not made for a terminal, where
    // the progress drawing shares the stream.
    if (!c.terminal && c.summary) {
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Outputs, Reports,
                         ::testing::Values(ReportCase{"File", false, false, false, true},
                                           ReportCase{"Terminal", true, false, true, true},
                                           ReportCase{"QuietTerminal", true, true, false, false},
                                           ReportCase{"QuietFile", false, true, false, false}),
                         caseName<ReportCase>);

struct InformationCase {
    const char* name;
    const char* option;
    // A std::string, unlike the other fields, because the version row is put together when the
    // table is built.
    std::string out;
    friend void PrintTo(const InformationCase& c, std::ostream* os) { *os << c.name; }
};

using Information = CaseTest<InformationCase>;

TEST_P(Information, GoesToStandardOutputWithExitZero)
{
    const InformationCase& c = GetParam();

    const Outcome result = run({c.option});

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Options, Information,
                         ::testing::Values(InformationCase{"Help", "--help", UsageLine},
                                           InformationCase{"ShortHelp", "-h", UsageLine},
                                           InformationCase{"Version", "--version",
                                                           std::string("quillomere-join ") +
                                                               QUILL_VERSION + "\n"}),
                         caseName<InformationCase>);

// A name cannot end the line it is printed in, nor forge one of its own.
TEST_F(JoinCommandTest, ControlCharactersInAFileNameArePrintedAsEscapes)
{
    // Printed as it is, the line feed would start a line that looks like one of the program's own
    // messages, and the escape sequence would erase the line it stands in.
    const std::string name = path("gone\nquillomere-join: done\x1b[2K");

    const Outcome result = run({"-b", "512", "-o", "@out", "@a", name});

    EXPECT_EQ(result.exitCode, 1);
    // The doubled backslashes stand for one printed backslash each: the message must show the
    // characters \n and \x1b as text and stay on a single line.
    EXPECT_EQ(result.err, "quillomere-join: \"" + path("gone") +
                              "\\nquillomere-join: done\\x1b[2K\": No such file or directory\n");
}

struct EscapeCase {
    const char* name;
    const char* args; // "@esc" is a missing image whose name sets the terminal's title
    int exitCode;
    friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

using TerminalEscapes = CaseTest<EscapeCase>;

// Whatever path a name takes to the terminal, the detection's failure, its
// report or the option parser's complaint, it arrives as escapes.
TEST_P(TerminalEscapes, InNamesReachNoTerminal)
{
    const EscapeCase& c = GetParam();
    std::vector<std::string> args;
    // The control characters are put in after splitting, and by comparing whole words, so expand()
    // sees a finished path and not a name to look up. The "--esc" word becomes an unknown option
    // that carries the same sequence.
    for (const std::string& word : words(c.args))
        args.push_back(word == "@esc" ? path("t\x1b]0;x\x07.img")
                                      : word == "--esc" ? "--t\x1b]0;x\x07" : word);

    const Outcome result = run(args);

    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    const std::string said = result.out + result.err;
    // Neither an escape nor a bell character may appear in either stream. The next check asks for
    // the escaped form, since a program that left the name out would pass this one.
    EXPECT_EQ(said.find_first_of("\x1b\x07"), std::string::npos) << said;
    EXPECT_NE(said.find("t\\x1b]0;x\\x07"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TerminalEscapes,
    ::testing::Values(EscapeCase{"Detect", "--detect @esc @b", 1},
                      EscapeCase{"AutoBlock", "-b auto -o @out @esc @b", 1},
                      EscapeCase{"UnknownOption", "--detect @a @b --esc", 2}),
    caseName<EscapeCase>);

// Its size would only have been a number to warn about: the join refuses it.
TEST_F(JoinCommandTest, AFolderAmongTheImagesIsRefusedWithoutALengthWarningFirst)
{
    writeFile(path("first"), randomBytes(10000, 7));
    fs::create_directory(path("folder"));

    const Outcome result = run({"-b", "512", "-o", "@out", "@first", "@folder"});

    EXPECT_EQ(result.exitCode, 1);
    // An exact comparison, so a length warning before this line would fail the test even though
    // the run is not quiet.
    EXPECT_EQ(result.err, expand("quillomere-join: \"@folder\": is a directory\n"));
    EXPECT_FALSE(fs::exists(path("out")));
}

// A join that is refused says why and nothing else: warnings of what the
// output would have held come only for a join that will write it.
TEST_F(JoinCommandTest, AnOutputRefusedIsSaidWithoutALengthWarningFirst)
{
    writeFile(path("short"), randomBytes(1024, 8));
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"striped, a and b longer than the first", {"-b", "512", "-o", "@b", "@short", "@a", "@b"}},
        {"parity, a and b longer than the shortest",
         {"-l", "5", "-b", "512", "-o", "@b", "@short", "@a", "@b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome result = run(c.args);

        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, expand("quillomere-join: \"@b\": is the output file\n"));
        EXPECT_TRUE(readFile(path("b")) == ImageB) << "an image was changed";
    }
}

TEST_F(JoinCommandTest, RunningOutOfFileDescriptorsSaysWhichLimitToRaise)
{
#ifdef QUILL_SANITIZED
    // With every descriptor in use, the undefined-behaviour checker cannot
    // make the pipe it probes memory through, takes the vtable of the
    // exception being built for invalid and ends the program.
    GTEST_SKIP() << "the sanitizers need a free file descriptor of their own";
#endif
    // The shell lowers its own limit and then replaces itself with the program, so the exit code
    // is the program's. The word after the script becomes $0, the rest "$@". A limit of 10 allows
    // descriptors 0 to 9; the three standard streams leave at most seven, too few for twelve
    // images.
    std::vector<std::string> args{"/bin/sh", "-c",       "ulimit -n 10 && exec \"$0\" \"$@\"",
                                  Program,   "-b",       "512",
                                  "-o",      path("out")};
    for (int i = 0; i < 12; ++i) {
        const std::string name = "m" + std::string(1, static_cast<char>('a' + i));
        writeFile(path(name), ImageA);
        args.push_back(path(name));
    }
    int exitCode = 0;
    {
        const FileDescriptor out = create("stdout");
        const FileDescriptor err = create("stderr");
        exitCode = Process(args, out.get(), err.get()).wait();
    }
    const std::string err = readFile(path("stderr"));

    EXPECT_EQ(exitCode, 1) << err;
    const std::string reason = "\": too many open files (raise the limit with ulimit -n)\n";
    // rfind() with position 0 tests for a prefix. Only the start of the image's name is fixed,
    // because the image at which the descriptors run out depends on what else the program holds
    // open.
    EXPECT_EQ(err.rfind("quillomere-join: \"" + path("m"), 0), 0u) << err;
    // Guards the subtraction in the next line: with a shorter text it would wrap around, and
    // substr() would throw.
    ASSERT_GT(err.size(), reason.size());
    EXPECT_EQ(err.substr(err.size() - reason.size()), reason) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A file system of its own mounted for one test and unmounted on every path.
class TmpfsMount {
public:
    // Mounting needs privileges that a test run often lacks. The failure is kept as text and not
    // thrown, so that the caller can skip the test with the reason.
    TmpfsMount(const std::string& folder, unsigned long flags, const char* options)
        : m_folder(folder)
    {
        fs::create_directory(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", flags, options) != 0)
            m_error = std::strerror(errno);
    }
    ~TmpfsMount()
    {
        // A failed mount must not be undone, as nothing of ours is there. MNT_DETACH takes the
        // file system out of the tree at once, even if something still uses it.
        if (m_error.empty())
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    // A copy would unmount the file system while the first object still relies on it.
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    // Why the mount failed; empty when it is mounted.
    const std::string& error() const { return m_error; }

private:
    std::string m_folder;
    std::string m_error;
};

struct CreateFailureCase {
    const char* name;
    unsigned long flags;
    const char* options;
    // The system's text for the error that creating a file must meet on this mount.
    const char* reason;
    friend void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.name; }
};

using CreateFailures = CaseTest<CreateFailureCase>;

TEST_P(CreateFailures, NameTheOutputAndTheSystemsReason)
{
    const CreateFailureCase& c = GetParam();
    const TmpfsMount mount(path("mnt"), c.flags, c.options);
    if (!mount.error().empty())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();

    const Outcome result = run({"-b", "512", "-o", "@mnt/out", "@a", "@b"});

    EXPECT_EQ(result.exitCode, 1);
    // The reason is added after expansion, so it is compared exactly as the table has it.
    EXPECT_EQ(result.err, expand("quillomere-join: \"@mnt/out\": ") + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CreateFailures,
    ::testing::Values(CreateFailureCase{"ReadOnly", MS_RDONLY, "size=1m", "Read-only file system"},
                      // The root folder takes the only inode, so no file can be created.
                      CreateFailureCase{"NoInodeLeft", 0, "size=1m,nr_inodes=1",
                                        "No space left on device"}),
    caseName<CreateFailureCase>);

TEST_F(JoinCommandTest, OneStripeIsSaidInTheSingular)
{
    // The block is as large as the images, so one stripe of two blocks takes all 8192 bytes.
    const Outcome result = run({"-b", "4096", "-o", "@out", "@a", "@b"});

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err.rfind("quillomere-join: 1 stripe, 8192 bytes (8.0 KiB) written in ", 0),
              0u)
        << result.err;
}

struct BrokenPipeCase {
    const char* name;
    std::size_t secondSize; // shorter than the first: a warning before the join
    bool quiet;
    bool secondMissing;
    int exitCode;
    friend void PrintTo(const BrokenPipeCase& c, std::ostream* os) { *os << c.name; }
};

using BrokenPipe = CaseTest<BrokenPipeCase>;

// Standard error a pipe whose reader has gone, as when `quillomere-join ...
// 2>&1 | head -0` ends early: every message fails to be written, and the
// join goes on as if it had been.
TEST_P(BrokenPipe, OnStandardErrorChangesNeitherTheJoinNorItsExitCode)
{
    const BrokenPipeCase& c = GetParam();
    // 4096 keeps the whole image. 1024 leaves it shorter than "a", which brings up a length
    // warning even though that row is quiet.
    writeFile(path("second"), ImageB.substr(0, c.secondSize));
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The reading end is closed before the program starts, so no process holds one. Each write to
    // the pipe then fails with EPIPE and raises SIGPIPE, which by default ends a process; the
    // expected exit codes show that the program outlives it.
    const FileDescriptor writeEnd(ends[1]);
    ::close(ends[0]);
    std::vector<std::string> args{"-b",   "512", "-o",
                                  "@out", "@a",  c.secondMissing ? "@gone" : "@second"};
    if (c.quiet)
        args.insert(args.begin(), "-q");

    const FileDescriptor out = create("stdout");
    Process join(command(args), out.get(), writeEnd.get());

    EXPECT_EQ(join.wait(), c.exitCode);
    // The Failure row names an image that does not exist, so there is no output to compare and the
    // exit code is all that is checked.
    if (c.exitCode == 0) {
        EXPECT_TRUE(
            readFile(path("out")) ==
            referenceJoin(std::vector<std::string>{ImageA, ImageB.substr(0, c.secondSize)}, 512));
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, BrokenPipe,
                         ::testing::Values(BrokenPipeCase{"Summary", 4096, false, false, 0},
                                           BrokenPipeCase{"WarningBeforeTheJoin", 1024, true, false,
                                                          0},
                                           BrokenPipeCase{"Failure", 4096, false, true, 1}),
                         caseName<BrokenPipeCase>);

// The most harmful mistake there is: the output named by the file that an
// image is read through a loop device from.
TEST_F(JoinCommandTest, AnOutputThatAnImageReadsThroughALoopDeviceIsRefusedUntouched)
{
    std::string why;
    // Attached read-only to the file that is then named as the output. The two names differ, so
    // comparing paths could not reveal that they are the same bytes.
    const auto loop = join::test::LoopDevice::attach(path("a"), "-r", why);
    if (!loop)
        GTEST_SKIP() << why;

    const Outcome result = run({"-b", "512", "-o", "@a", loop->path(), "@b"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, expand("quillomere-join: \"" + loop->path() +
                                 "\": overlaps the output \"@a\" (the same bytes on @a from 0 to "
                                 "the end)\n"));
    EXPECT_TRUE(readFile(path("a")) == ImageA) << "the image was changed";
}

// Whether GNU ddrescuelog reads `mapfile` as a whole, well-formed mapfile.
bool ddrescuelogAccepts(const std::string& mapfile, std::string& said)
{
    // `said` first holds the name of a file for the tool's output and is then replaced by that
    // file's content. Single quotes keep the shell from splitting the paths, so these must not
    // contain one themselves.
    said = mapfile + ".check";
    const int status =
        std::system(("ddrescuelog -t '" + mapfile + "' >'" + said + "' 2>&1").c_str());
    said = readFile(said);
    // With -t the tool reads the mapfile and prints a summary, so status 0 means that it could
    // parse it, not that everything in it is finished.
    return status == 0;
}

std::string missingDdrescuelog()
{
    if (std::system("command -v ddrescuelog >/dev/null") != 0)
        return "ddrescuelog (gddrescue) is not installed";
    return {};
}

// The mapfile line of `size` bytes at `position` with `status`.
std::string mapLine(std::uint64_t position, std::uint64_t size, char status)
{
    char line[64];
    // %08llX sets a least width, not a greatest: 128 GiB comes out as 0x2000000000, with ten
    // digits. Two 64-bit values of 16 digits each need 43 characters with the closing zero, so the
    // buffer has room.
    std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n",
                  static_cast<unsigned long long>(position), static_cast<unsigned long long>(size),
                  status);
    return line;
}

// The output's disk fills after a bad page was read as zeros: the failure,
// the list of what could not be read and the mapfile all still come.
TEST_F(JoinCommandTest, AFullOutputDiskAfterUnreadableAreasStillListsThemAndWritesTheMapfile)
{
    for (const std::string& why : {FailingDisk::missing(), missingDdrescuelog()})
        if (!why.empty())
            GTEST_SKIP() << why;
    const std::string first = randomBytes(65536, 11);
    const std::string second = randomBytes(65536, 12);
    writeFile(path("first"), first);
    writeFile(path("second"), second);
    const FailingDisk disk(path("fuse"), path("second"), 65536, 8192);
    // Room for 64 KiB of the 128 KiB output, the bad page's zeros among them.
    const TmpfsMount full(path("full"), 0, "size=64k");
    if (!full.error().empty())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << full.error();

    const Outcome result = run({"-q", "--fill-unreadable", "--mapfile", "@map", "-b", "4096", "-o",
                                "@full/out", "@first", disk.path()});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::string list = "quillomere-join: 4096 bytes could not be read and are zeros in the "
                             "output:\n  \"" +
                             disk.path() +
                             "\": 4096 bytes, bytes 8192 to 12287\n"
                             "  the output, as zeros: 4096 bytes, bytes 20480 to 24575\n";
    // After the line of the check of the layout, which meets the bad page.
    const std::string unchecked = "quillomere-join: the layout could not be checked against the "
                                  "data (\"" +
                                  disk.path() + "\": Input/output error); joining as given\n";
    const std::string failure =
        unchecked + expand("quillomere-join: \"@full/out\": write error at byte ");
    EXPECT_EQ(result.err.rfind(failure, 0), 0u) << result.err;
    EXPECT_NE(result.err.find(": No space left on device\n" + list), std::string::npos)
        << result.err;
    const std::string map = readFile(path("map"));
    EXPECT_NE(map.find(mapLine(0x5000, 0x1000, '-')), std::string::npos) << map;
    EXPECT_NE(map.find("  ?\n"), std::string::npos) << "the bytes not written are not tried\n"
                                                     << map;
    std::string said;
    EXPECT_TRUE(ddrescuelogAccepts(path("map"), said)) << said << map;
}

// The record is there from the start of the run, so that a run killed with
// no chance to say anything still leaves one; a cancel brings it up to date.
TEST_P(CancelBySignal, KeepsTheMapfileFromTheStartAndLeavesItCurrent)
{
    if (const std::string why = missingDdrescuelog(); !why.empty())
        GTEST_SKIP() << why;
    const CancelCase& c = GetParam();
    makeSparseMembers(std::uintmax_t{64} << 30);
    const FileDescriptor out = create("stdout");
    const FileDescriptor err = create("stderr");
    Process join(command({"--fill-unreadable", "--mapfile", "@map", "-b", "512", "-o", "@out",
                          "@big1", "@big2"}),
                 out.get(), err.get());

    ASSERT_TRUE(waitWhileRunning(join, [&] { return outputHasStarted(); }))
        << readFile(path("stderr"));
    // Written before the first stripe, while the join still runs.
    EXPECT_TRUE(fs::exists(path("map")));
    join.sendSignal(c.signal);

    EXPECT_EQ(join.wait(), c.exitCode) << readFile(path("stderr"));
    const std::uint64_t written = fs::file_size(path("out"));
    // Two members of 64 GiB each: the map covers the whole planned output, not just the part
    // written.
    const std::uint64_t size = std::uint64_t{128} << 30;
    char status[64];
    // The current position is where the join stopped, so it must equal the size of the output
    // file.
    std::snprintf(status, sizeof status, "0x%08llX     ?               1\n",
                  static_cast<unsigned long long>(written));
    // Exactly two areas, done and not tried, that meet at the point reached. After 3072 bytes
    // (0xC00) they would be 0x00000000 with 0x00000C00 and 0x00000C00 with 0x1FFFFFF400. A map
    // last saved before the cancel would show a smaller first area and fail here.
    EXPECT_EQ(readFile(path("map")), "# Mapfile. Created by quillomere-join " QUILL_VERSION "\n"
                                     "# current_pos  current_status  current_pass\n" +
                                         std::string(status) +
                                         "#      pos        size  status\n" +
                                         mapLine(0, written, '+') +
                                         mapLine(written, size - written, '?'));
    std::string said;
    EXPECT_TRUE(ddrescuelogAccepts(path("map"), said)) << said;
}

struct MapfileRefusalCase {
    const char* name;
    const char* mapfile;
    const char* reason;
    friend void PrintTo(const MapfileRefusalCase& c, std::ostream* os) { *os << c.name; }
};

using MapfileRefusals = CaseTest<MapfileRefusalCase>;

TEST_P(MapfileRefusals, HappenBeforeTheOutputIsCreated)
{
    const MapfileRefusalCase& c = GetParam();
    fs::create_directory(path("folder"));
    // Mounted for each row, though only ReadOnlyFolder uses it, so where mounting is not permitted
    // the whole suite is skipped.
    const TmpfsMount readOnly(path("ro"), MS_RDONLY, "size=1m");
    if (!readOnly.error().empty())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << readOnly.error();

    const Outcome result =
        run({"--fill-unreadable", "--mapfile", c.mapfile, "-b", "512", "-o", "@out", "@a", "@b"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, expand(std::string("quillomere-join: \"") + c.mapfile + "\": " +
                                 c.reason + "\n"));
    // The mapfile's place has to be checked before the output is opened; a refusal must not leave
    // an empty output behind.
    EXPECT_FALSE(fs::exists(path("out")));
}

INSTANTIATE_TEST_SUITE_P(
    Places, MapfileRefusals,
    ::testing::Values(
        MapfileRefusalCase{"ReadOnlyFolder", "@ro/map",
                           "cannot write the mapfile there: Read-only file system"},
        MapfileRefusalCase{"MissingFolder", "@missing/map",
                           "cannot write the mapfile there: No such file or directory"},
        MapfileRefusalCase{"AFolder", "@folder", "is a directory"},
        MapfileRefusalCase{"ADevice", "/dev/null",
                           "is not a regular file (a mapfile is replaced whole while the join "
                           "runs)"}),
    caseName<MapfileRefusalCase>);

// The output fills the disk the mapfile is on: the last record cannot be
// written. That is a failure of its own, said with its reason, and what
// could not be read is still listed.
TEST_F(JoinCommandTest, AMapfileThatCannotBeWrittenAtTheEndIsAFailureThatSaysWhy)
{
    if (const std::string why = FailingDisk::missing(); !why.empty())
        GTEST_SKIP() << why;
    const std::string first = randomBytes(65536, 11);
    writeFile(path("first"), first);
    writeFile(path("second"), randomBytes(65536, 12));
    const FailingDisk disk(path("fuse"), path("second"), 65536, 8192);
    // The output and the mapfile share these 64 KiB. The bad page's place, output byte 20480, lies
    // well within them, so the page is read and filled before the space runs out.
    const TmpfsMount full(path("full"), 0, "size=64k");
    if (!full.error().empty())
        GTEST_SKIP() << "cannot mount a tmpfs here: " << full.error();

    const Outcome result = run({"-q", "--fill-unreadable", "--mapfile", "@full/map", "-b", "4096",
                                "-o", "@full/out", "@first", disk.path()});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("  the output, as zeros: 4096 bytes, bytes 20480 to 24575\n"),
              std::string::npos)
        << result.err;
    const std::string lost = expand("quillomere-join: \"@full/map\": the mapfile could not be "
                                    "written: No space left on device\n");
    ASSERT_GE(result.err.size(), lost.size()) << result.err;
    // The lost mapfile must be the last thing said, after the list. The write error of the output
    // itself is not checked here.
    EXPECT_EQ(result.err.substr(result.err.size() - lost.size()), lost) << result.err;
}

struct MemberMapfileCase {
    const char* name;
    const char* mapfile;
    const char* reason;
    friend void PrintTo(const MemberMapfileCase& c, std::ostream* os) { *os << c.name; }
};

using MemberMapfileRefusals = CaseTest<MemberMapfileCase>;

// A pipe as a member mapfile held the join forever, waiting for a writer;
// a folder or an empty file was said to be wrong at "line 0".
TEST_P(MemberMapfileRefusals, AreRefusedBeforeTheOutputIsCreatedWithTheirReason)
{
    const MemberMapfileCase& c = GetParam();
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("folder"));
    writeFile(path("empty"), "");
    writeFile(path("c"), randomBytes(4096, 3));

    const Outcome result = run({"-l", "5", "-b", "512", "--member-mapfile",
                                std::string("@a=") + c.mapfile, "-o", "@out", "@a", "@b", "@c"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, expand(std::string("quillomere-join: \"") + c.mapfile + "\": " +
                                 c.reason + "\n"));
    EXPECT_FALSE(fs::exists(path("out")));
}

INSTANTIATE_TEST_SUITE_P(
    Files, MemberMapfileRefusals,
    ::testing::Values(
        MemberMapfileCase{"APipe", "@fifo", "is not a regular file, as a ddrescue mapfile is"},
        MemberMapfileCase{"ADevice", "/dev/zero",
                          "is not a regular file, as a ddrescue mapfile is"},
        MemberMapfileCase{"AFolder", "@folder", "is a directory"},
        MemberMapfileCase{"AnEmptyFile", "@empty",
                          "the file is empty: this is no ddrescue mapfile"}),
    caseName<MemberMapfileCase>);

// A mapfile made for an image of another size is most often another
// image's: said before the run, also when quiet.
TEST_F(JoinCommandTest, WarnsOfAMemberMapfileThatDoesNotFitItsImage)
{
    writeFile(path("c"), randomBytes(4096, 3));
    writeFile(path("short"), "0 +\n0 0x800 +\n");
    writeFile(path("done"), "0 +\n0 0x1000 +\n");

    const Outcome result =
        run({"-q", "-l", "5", "--no-parity-check", "-b", "512", "--member-mapfile", "@a=@short",
             "--member-mapfile", "@b=@done", "-o", "@out", "@a", "@b", "@c"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.substr(0, result.err.find("quillomere-join: 1536 bytes")),
              expand("quillomere-join: warning: the mapfile \"@short\" of \"@a\" ends at byte "
                     "2048, before the image's end at 4096 (is it the mapfile of another "
                     "image?): the image's bytes after it count as not read\n"
                     "quillomere-join: warning: the mapfile \"@done\" of \"@b\" marks every "
                     "byte of the image finished: it changes nothing\n"));
}

// The first member of a striped set lost, the other ending inside a block:
// the lost member's last block is whole, so the other's last bytes stay
// where the array held them, after it.
TEST_F(JoinCommandTest, ALostFirstMemberKeepsTheLastBlocksOfTheOthersInPlace)
{
    const std::string c1 = randomBytes(250, 23);
    writeFile(path("c"), c1);

    const Outcome result =
        run({"-q", "-b", "100", "--fill-unreadable", "-o", "@out", "missing", "@c"});

    EXPECT_EQ(result.exitCode, 4) << result.err;
    const std::string zeros(100, '\0');
    EXPECT_TRUE(readFile(path("out")) == zeros + c1.substr(0, 100) + zeros +
                                             c1.substr(100, 100) + zeros + c1.substr(200))
        << result.err;
}

// Two members of a parity row lose the same bytes: their areas come in
// member order, m2's block ahead of m0's in the output. The mapfile still
// lists every byte once, in order: ddrescuelog takes it, and so does a join
// that is given it as the output's member mapfile.
TEST_F(JoinCommandTest, TheMapfileOfAParityJoinListsLostAreasInOutputOrder)
{
    if (const std::string why = missingDdrescuelog(); !why.empty())
        GTEST_SKIP() << why;
    const std::string volume = randomBytes(32768, 21);
    const std::vector<std::string> members =
        quill::test::stripeWithParity(volume, 3, 4096, quill::test::ParityRotation{});
    for (std::size_t i = 0; i < members.size(); ++i)
        writeFile(path("m" + std::to_string(i)), members[i]);
    writeFile(path("mm"), "0x00000000 +\n"
                          "0x0 0x1000 +\n"
                          "0x1000 0x400 -\n"
                          "0x1400 0x2C00 +\n");

    const Outcome result =
        run({"-q", "-l", "5", "-b", "4K", "--fill-unreadable", "--mapfile", "@map",
             "--member-mapfile", "@m0=@mm", "--member-mapfile", "@m2=@mm", "-o", "@out", "@m0",
             "@m1", "@m2"});

    ASSERT_EQ(result.exitCode, 4) << result.err;
    // Row 1: m1 holds the parity, m2 the volume's block 2, m0 its block 3.
    EXPECT_NE(result.err.find("  the output, as zeros: 2048 bytes, bytes 8192 to 9215 and 12288 "
                              "to 13311\n"),
              std::string::npos)
        << result.err;
    const std::string map = readFile(path("map"));
    EXPECT_NE(map.find("#      pos        size  status\n" + mapLine(0, 0x2000, '+') +
                       mapLine(0x2000, 0x400, '-') + mapLine(0x2400, 0xC00, '+') +
                       mapLine(0x3000, 0x400, '-') + mapLine(0x3400, 0x4C00, '+')),
              std::string::npos)
        << map;
    std::string said;
    EXPECT_TRUE(ddrescuelogAccepts(path("map"), said)) << said << map;

    writeFile(path("other"), randomBytes(32768, 22));
    const Outcome again = run({"-q", "-b", "4K", "--fill-unreadable", "--member-mapfile",
                               "@out=@map", "-o", "@again", "@out", "@other"});
    EXPECT_EQ(again.exitCode, 4) << again.err;
    EXPECT_NE(again.err.find("bytes 8192 to 9215 and 12288 to 13311\n"), std::string::npos)
        << again.err;
}

} // namespace
} // namespace quill::cli::test
