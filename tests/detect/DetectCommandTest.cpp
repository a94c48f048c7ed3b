// quillomere-join --detect, --json and -b auto, run as the real program on
// member files striped here from volumes made by the standard tools.

#include "tests/cli/Process.h"
#include "tests/detect/TestArrays.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::detect::test {
namespace {

namespace fs = std::filesystem;

// Runs quillomere-join as a child process on member images and checks its exit code, its output
// and the image it joins. The fixture makes an NTFS and a random volume once and stripes them into
// folders that its tests share; parity, stale and copied sets are written by the tests that need
// them. Detection gets the images sorted by name, and its answer is compared with the reading
// order noted when they were written. The exit codes told apart are 0 for a layout found or a join
// done, 1 for an image refused, 2 for options refused and 3 for nothing decided.
const std::string Program = QUILL_JOIN_PROGRAM;
const fs::path Scratch = fs::path(QUILL_TEST_SCRATCH) / "command";

struct Outcome {
    // No program can exit with -1, so a run that never got as far as wait() cannot pass for one
    // that ended.
    int exitCode = -1;
    std::string out, err;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string and no error,
// so a join that wrote nothing shows up as a size that is too small.
std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs the program in `folder`, so tests can name images and output relative to it. Both streams
// go to files there: unlike a pipe, a file cannot fill up and block the program while the test
// waits for it to end. The next run in the same folder truncates these files, so the text is
// copied into the Outcome before returning.
Outcome run(std::vector<std::string> args, const fs::path& folder)
{
    args.insert(args.begin(), Program);
    const fs::path out = folder / "stdout.txt", err = folder / "stderr.txt";
    // With O_CLOEXEC these descriptors do not stay open in the started program under their own
    // numbers.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Outcome outcome;
    {
        // The inner scope ends the Process object before the descriptors are closed; the files are
        // read only after wait() has returned, when the program has written all it will.
        cli::test::Process process(args, outFd, errFd, folder.string());
        outcome.exitCode = process.wait();
    }
    ::close(outFd);
    ::close(errFd);
    outcome.out = readFile(out);
    outcome.err = readFile(err);
    return outcome;
}

// Member files of one volume in a folder of their own, under names that say
// nothing of the order; `order` lists them in reading order.
struct MemberFiles {
    fs::path folder;
    std::vector<std::string> order;
    std::vector<std::string> shuffled;
};

// Stripes the volume over `count` members and writes each to Scratch/label. Two calls with the
// same label would write over each other's files, as the names are the same for every set.
MemberFiles writeMembers(const VolumeImage& volume, const std::string& label, std::size_t count,
                         std::int64_t blockSize, std::int64_t offset = 0,
                         Prefix prefix = Prefix::Zeros)
{
    MemberFiles files;
    files.folder = Scratch / label;
    fs::create_directories(files.folder);
    // Five names, so `count` may be at most 5. The space and the apostrophe are there for the
    // printed join command, which has to quote them for a shell.
    const std::vector<std::string> names = {"disk b.img", "x1.img", "it's.img", "a.img", "q.img"};
    for (std::size_t i = 0; i < count; ++i) {
        const StripedMember member(volume, i, count, blockSize, offset, prefix, names[i]);
        writeMember(member, files.folder / names[i]);
        files.order.push_back(names[i]);
    }
    files.shuffled = files.order;
    // Sorting moves the members out of reading order: with four, "disk b", "x1", "it's", "a"
    // becomes "a", "disk b", "it's", "x1", so the last member is given first. With three, the
    // second and third change places.
    std::sort(files.shuffled.begin(), files.shuffled.end());
    return files;
}

// The volumes and their striped files are costly to make, so the tests share one set. They must
// leave the member files as they are and may only add files beside them.
class DetectCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the NTFS tools every pointer stays null, which is what SetUp() looks at.
        if (!canMake("ntfs"))
            return;
        // release() hands the volume to the plain pointer; TearDownTestSuite() deletes it.
        s_ntfs = makeVolume("ntfs", 48, fs::path(QUILL_TEST_SCRATCH) / "volumes").release();
        s_random = makeVolume("random", 32, fs::path(QUILL_TEST_SCRATCH) / "volumes").release();
        s_found = new MemberFiles(writeMembers(*s_ntfs, "ntfs", 4, 16384));
        s_undecided = new MemberFiles(writeMembers(*s_random, "random", 3, 65536));
        // Three members of 24 KiB blocks make stripes of 72 KiB, and 48 MiB is 682 of those and
        // two thirds of another. The join of this set therefore ends in padding, which
        // expectVolume() allows for.
        s_offset = new MemberFiles(
            writeMembers(*s_ntfs, "offset", 3, 24576, std::int64_t{1} << 20, Prefix::Noise));
    }
    static void TearDownTestSuite()
    {
        // Deleting a null pointer does nothing, so this also holds when the suite was skipped.
        delete s_found;
        delete s_undecided;
        delete s_offset;
        delete s_ntfs;
        delete s_random;
    }
    void SetUp() override
    {
        // Comes before every test body, as the bodies dereference the shared pointers unchecked.
        if (s_found == nullptr)
            GTEST_SKIP() << "mkntfs and ntfscp (ntfs-3g) are not installed";
    }

    // Options first, then the images in the order given. `args` is taken by value, so one list of
    // images can serve several command lines.
    static std::vector<std::string> with(std::vector<std::string> args,
                                         const std::vector<std::string>& images)
    {
        args.insert(args.end(), images.begin(), images.end());
        return args;
    }

    static inline VolumeImage* s_ntfs = nullptr;
    static inline VolumeImage* s_random = nullptr;
    static inline MemberFiles* s_found = nullptr;
    static inline MemberFiles* s_undecided = nullptr;
    static inline MemberFiles* s_offset = nullptr; // behind 1 MiB of metadata
};

// The output of a join equals the volume: its bytes, then nothing but the
// zeros that fill the last stripe.
void expectVolume(const fs::path& output, const VolumeImage& volume)
{
    const std::string joined = readFile(output);
    // Has to stop here when the image is too short: the comparison below reads volume.size() bytes
    // from it. An ASSERT leaves only this helper, so the calling test goes on.
    ASSERT_GE(static_cast<std::int64_t>(joined.size()), volume.size());
    EXPECT_TRUE(std::equal(joined.begin(), joined.begin() + volume.size(),
                           reinterpret_cast<const char*>(volume.data())))
        << "the joined image differs from the volume";
    // When the image is exactly as long as the volume the search starts at its end and finds
    // nothing, which passes.
    EXPECT_EQ(joined.find_first_not_of('\0', static_cast<std::size_t>(volume.size())),
              std::string::npos);
}

TEST_F(DetectCommand, PrintsTheLayoutTheEvidenceAndTheJoinCommand)
{
    const Outcome r = run(with({"--detect"}, s_found->shuffled), s_found->folder);

    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Layout found"), std::string::npos) << r.out;
    // The first member in reading order holds the volume's first block, so the boot sector must be
    // reported there although "a.img" was given first.
    EXPECT_NE(r.out.find("NTFS boot sector at offset 0 of disk b.img"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MFT records "), std::string::npos) << r.out;
    // The command lists the reading order, not the order given, and quotes only the names that
    // need it. In 'it'\''s.img' the quotes close, an escaped apostrophe follows, and they open
    // again.
    EXPECT_NE(r.out.find("Join with:\n  quillomere-join -b 16K -o OUTPUT 'disk b.img' x1.img "
                         "'it'\\''s.img' a.img\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(DetectCommand, JsonCarriesTheLayoutWithPathsAsGiven)
{
    const Outcome r = run(with({"--detect", "--json"}, s_found->shuffled), s_found->folder);

    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["found"], true);
    EXPECT_EQ(json["block_size"], 16384);
    EXPECT_EQ(json["offset"], 0);
    EXPECT_EQ(json["order"].get<std::vector<std::string>>(), s_found->order);
    // The counterpart of the test on random bytes, which wants a confidence below 0.5: the two
    // together hold found and undecided apart at one half.
    EXPECT_GT(json["confidence"].get<double>(), 0.5);
    EXPECT_LE(json["confidence"].get<double>(), 1.0);
    ASSERT_TRUE(json["evidence"].is_array());
    EXPECT_FALSE(json["evidence"].empty());
    ASSERT_TRUE(json["candidates"].is_array());
    ASSERT_FALSE(json["candidates"].empty());
    for (const auto& candidate : json["candidates"])
        for (const char* key : {"block_size", "offset", "order", "score"})
            EXPECT_TRUE(candidate.contains(key)) << candidate.dump();
    // The first candidate is the layout that was chosen, so a reader of the JSON can take the rest
    // as the runners-up.
    EXPECT_EQ(json["candidates"][0]["order"], json["order"]);
    EXPECT_EQ(json["level"], 0);
    // Plain striping has no parity to rotate and no member to leave out, so these keys are present
    // but null.
    EXPECT_TRUE(json["layout"].is_null());
    EXPECT_TRUE(json["missing"].is_null());
    EXPECT_TRUE(json["stale"].is_null());
}

// A parity array with every member, and with one given as the word
// "missing": the level, the rotation, where the lost member goes, and the
// command that joins it so.
TEST_F(DetectCommand, NamesTheParityLayoutAndWhereTheMissingMemberGoes)
{
    const Array array = parityArray(*s_ntfs, 4, 16384, 0, Prefix::Zeros, "right-symmetric", 5);
    const fs::path folder = Scratch / "parity";
    fs::create_directories(folder);
    std::vector<std::string> names;
    for (const auto& member : array.owned) {
        writeMember(*member, folder / member->name());
        names.push_back(member->name());
    }
    std::sort(names.begin(), names.end());
    struct Case {
        std::optional<std::size_t> lost; // place in the order of the member left out
    };
    // The second case leaves out the member at place 2, counted from 0, which is the third in
    // reading order.
    for (const Case c : {Case{}, Case{2}}) {
        std::vector<std::string> given;
        std::vector<std::string> order = array.truth.images;
        for (const std::string& name : names)
            if (!c.lost || name != array.truth.images[*c.lost])
                given.push_back(name);
        if (c.lost) {
            // The word goes to place 1 of the images given while the lost member belongs at place
            // 2, so an answer that just repeats where the word stood would fail.
            given.insert(given.begin() + 1, "missing");
            order[*c.lost] = "missing";
        }
        SCOPED_TRACE(c.lost ? "one missing" : "all given");
        const Outcome r = run(with({"--detect", "--json"}, given), folder);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto json = nlohmann::json::parse(r.out);
        EXPECT_EQ(json["found"], true);
        EXPECT_EQ(json["level"], 5);
        EXPECT_EQ(json["layout"], "right-symmetric");
        EXPECT_EQ(json["block_size"], 16384);
        EXPECT_EQ(json["order"].get<std::vector<std::string>>(), order);
        if (c.lost)
            EXPECT_EQ(json["missing"], *c.lost);
        else
            EXPECT_TRUE(json["missing"].is_null());
        std::string command = "quillomere-join -b 16K --level 5 --layout right-symmetric -o OUTPUT";
        // The names are joined unquoted, which works only while the array's names hold nothing a
        // shell would need quoted. The word "missing" keeps its place in the list, as the places
        // after it depend on it.
        for (const std::string& image : order)
            command += " " + image;
        EXPECT_EQ(json["command"], command);

        const Outcome text = run(with({"--detect"}, given), folder);
        EXPECT_EQ(text.exitCode, 0);
        EXPECT_NE(text.out.find("level:      5 (right-symmetric parity)"), std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("Join with:\n  " + command + "\n"), std::string::npos) << text.out;

        // -b auto joins with the level, the rotation and the missing member
        // found: the volume comes back, parity blocks left out, a lost
        // member rebuilt.
        fs::remove(folder / "joined.img");
        const Outcome join = run(with({"-q", "-b", "auto", "-o", "joined.img"}, given), folder);
        ASSERT_EQ(join.exitCode, 0) << join.err;
        std::ifstream joined(folder / "joined.img", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(joined)),
                                std::istreambuf_iterator<char>());
        // Keeps memcmp from reading past the end of a short image.
        ASSERT_GE(bytes.size(), static_cast<std::size_t>(s_ntfs->size()));
        EXPECT_EQ(std::memcmp(bytes.data(), s_ntfs->data(), static_cast<std::size_t>(s_ntfs->size())),
                  0);
    }
}

// The members of a parity array written into `folder`, the one at `slot`
// (a place in the order) as `instead` reads it; their names, sorted.
std::vector<std::string> writeArray(const Array& array, const fs::path& folder, std::size_t slot,
                                    const MemberSource& instead)
{
    fs::create_directories(folder);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < array.owned.size(); ++i) {
        const MemberSource& member = i == slot ? instead : *array.owned[i];
        writeMember(member, folder / member.name());
        names.push_back(member.name());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A member gone stale is named by its place in the order, which says
// "missing" there, and the command joins without it.
TEST_F(DetectCommand, NamesTheStaleMemberAndJoinsWithoutIt)
{
    // The array itself must come from ext4 here, because the stale bytes are taken from an NTFS
    // array of the same shape. `made` owns the volume and has to live until the members are
    // written.
    const VolumeImage* ext4 = nullptr;
    std::unique_ptr<VolumeImage> made;
    if (canMake("ext4")) {
        made = makeVolume("ext4", 48, fs::path(QUILL_TEST_SCRATCH) / "volumes");
        ext4 = made.get();
    }
    if (ext4 == nullptr)
        GTEST_SKIP() << "mke2fs is not installed";
    const Array array = parityArray(*ext4, 5, 65536, 0, Prefix::Zeros, "right-asymmetric", 45);
    const Array older = parityArray(*s_ntfs, 5, 65536, 0, Prefix::Zeros, "right-asymmetric", 46);
    const fs::path folder = Scratch / "stale";
    const std::size_t slot = 3;
    const std::vector<std::string> names =
        writeArray(array, folder, slot,
                   OverwrittenMember(*array.owned[slot], *older.owned[0], 1 << 20, 5 << 20));

    const Outcome r = run(with({"--detect", "--json"}, names), folder);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto json = nlohmann::json::parse(r.out);
    // Both keys give the same place: the stale member is the one the join has to do without,
    // though all five images were given.
    EXPECT_EQ(json["stale"], slot);
    EXPECT_EQ(json["missing"], slot);
    std::vector<std::string> order = array.truth.images;
    order[slot] = "missing";
    EXPECT_EQ(json["order"].get<std::vector<std::string>>(), order);
    // The spaces on both sides match because place 3 of five has a name after it; for the last
    // place the command would end with the word.
    EXPECT_NE(json["command"].get<std::string>().find(" missing "), std::string::npos)
        << json["command"];
    // Searched in the raw output, so it does not matter which JSON field carries the sentence.
    EXPECT_NE(r.out.find(array.truth.images[slot] + " looks stale"), std::string::npos) << r.out;
}

// A member whose first 256 KiB were wiped: -b auto names it stale and joins
// with it rebuilt from parity, and the volume comes back whole (taken as
// read, its zeros went into the image).
TEST_F(DetectCommand, JoinsWithAMemberWipedAtItsStartRebuilt)
{
    const Array array = parityArray(*s_ntfs, 4, 16384, 0, Prefix::Zeros, "right-asymmetric", 47);
    const fs::path folder = Scratch / "wiped";
    const std::size_t slot = 2;
    const std::vector<std::string> names =
        writeArray(array, folder, slot,
                   DamagedMember(*array.owned[slot], DamagedMember::Fill::Zeros, 0, 256 << 10));

    const Outcome r = run(with({"--detect", "--json"}, names), folder);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["stale"], slot);
    EXPECT_EQ(json["missing"], slot);
    fs::remove(folder / "joined.img");
    // The wiped file is among the images given and nothing on the command line marks it; leaving
    // it out is up to the detection.
    const Outcome join = run(with({"-q", "-b", "auto", "-o", "joined.img"}, names), folder);
    ASSERT_EQ(join.exitCode, 0) << join.err;
    expectVolume(folder / "joined.img", *s_ntfs);
}

// Copies are no striped array: a mirror is said to be one, and an image that
// is a copy of another is named with it.
TEST_F(DetectCommand, SaysTheImagesAreCopies)
{
    const fs::path folder = Scratch / "copies";
    fs::create_directories(folder);
    // Both files are copies of a single stripe member, which is enough for a mirror: only their
    // being equal counts. Overwriting is allowed because the folder may still hold the files of an
    // earlier run, on which copy_file would throw.
    fs::copy_file(s_found->folder / s_found->order[0], folder / "left.img",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(s_found->folder / s_found->order[0], folder / "right.img",
                  fs::copy_options::overwrite_existing);
    const Outcome mirror = run({"--detect", "--json", "left.img", "right.img"}, folder);
    EXPECT_EQ(mirror.exitCode, 3) << mirror.err;
    const auto json = nlohmann::json::parse(mirror.out);
    EXPECT_EQ(json["found"], false);
    EXPECT_EQ(json["level"], 1);
    EXPECT_TRUE(json["command"].is_null());
    EXPECT_NE(json["reason"].get<std::string>().find("copies of one volume"), std::string::npos)
        << mirror.out;

    // Three members of a stripe set and a copy of one of them.
    fs::copy_file(s_found->folder / s_found->order[1], folder / "again.img",
                  fs::copy_options::overwrite_existing);
    std::vector<std::string> given;
    // The images lie in two folders, so they are given by full path, and the report has to name
    // them in the same form.
    for (const std::string& name : s_found->order)
        given.push_back((s_found->folder / name).string());
    given.push_back((folder / "again.img").string());
    const Outcome twice = run(with({"--detect"}, given), folder);
    EXPECT_EQ(twice.exitCode, 3) << twice.err;
    EXPECT_NE(twice.out.find("the same bytes on " + (s_found->folder / s_found->order[1]).string() +
                             " and " + (folder / "again.img").string()),
              std::string::npos)
        << twice.out;
}

TEST_F(DetectCommand, SaysNothingWasDecidedForRandomBytes)
{
    const Outcome text = run(with({"--detect"}, s_undecided->shuffled), s_undecided->folder);
    EXPECT_EQ(text.exitCode, 3) << text.err;
    EXPECT_NE(text.out.find("No layout could be decided"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Join with:"), std::string::npos) << text.out;

    const Outcome json =
        run(with({"--detect", "--json"}, s_undecided->shuffled), s_undecided->folder);
    // Nothing decided still prints complete JSON, so a script can parse the output for exit code 3
    // as well as for 0.
    EXPECT_EQ(json.exitCode, 3);
    const auto parsed = nlohmann::json::parse(json.out);
    EXPECT_EQ(parsed["found"], false);
    EXPECT_TRUE(parsed["candidates"].is_array());
    EXPECT_LT(parsed["confidence"].get<double>(), 0.5);
}

TEST_F(DetectCommand, AutoBlockJoinsTheVolumeBackByteForByte)
{
    const fs::path output = s_found->folder / "joined.img";
    fs::remove(output);

    const Outcome r =
        run(with({"-b", "auto", "-o", "joined.img"}, s_found->shuffled), s_found->folder);

    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Layout found"), std::string::npos) << r.err;
    // Exact here, where expectVolume() would allow padding: four blocks of 16 KiB make stripes of
    // 64 KiB, and 48 MiB is 768 of them with nothing left over. It also bounds the comparison
    // below, which runs to the end of the joined image.
    ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(output)), s_ntfs->size());
    const std::string joined = readFile(output);
    EXPECT_TRUE(
        std::equal(joined.begin(), joined.end(), reinterpret_cast<const char*>(s_ntfs->data())))
        << "the joined image differs from the volume";
    // Removed so that the quiet run starts as the first one did, with no output file in place.
    fs::remove(output);

    const Outcome quiet =
        run(with({"-q", "-b", "auto", "-o", "joined.img"}, s_found->shuffled), s_found->folder);
    EXPECT_EQ(quiet.exitCode, 0);
    // Without -q the layout report goes to stderr; with it both streams stay empty on success.
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    fs::remove(output);
}

TEST_F(DetectCommand, OffsetSkipsTheMetadataAreaByHandAndByDetection)
{
    const fs::path output = s_offset->folder / "joined.img";
    fs::remove(output);
    const Outcome manual =
        run(with({"-q", "-b", "24K", "--offset", "1M", "-o", "joined.img"}, s_offset->order),
            s_offset->folder);
    ASSERT_EQ(manual.exitCode, 0) << manual.err;
    expectVolume(output, *s_ntfs);
    fs::remove(output);

    const Outcome detected =
        run(with({"--detect", "--json"}, s_offset->shuffled), s_offset->folder);
    ASSERT_EQ(detected.exitCode, 0) << detected.out;
    const auto json = nlohmann::json::parse(detected.out);
    EXPECT_EQ(json["offset"], 1 << 20);
    EXPECT_EQ(json["block_size"], 24576);
    // The JSON has the offset in bytes, 1048576, while the command writes it as 1M, the form that
    // the join by hand above accepts.
    EXPECT_EQ(json["command"], "quillomere-join -b 24K --offset 1M -o OUTPUT 'disk b.img' x1.img "
                               "'it'\\''s.img'");

    const Outcome automatic =
        run(with({"-b", "auto", "-o", "joined.img"}, s_offset->shuffled), s_offset->folder);
    ASSERT_EQ(automatic.exitCode, 0) << automatic.err;
    expectVolume(output, *s_ntfs);
    fs::remove(output);
}

TEST_F(DetectCommand, AutoBlockCreatesNothingWhenUndecided)
{
    const fs::path output = s_undecided->folder / "joined.img";
    // A leftover image would make the check for its absence fail, whatever this run did.
    fs::remove(output);

    const Outcome r =
        run(with({"-b", "auto", "-o", "joined.img"}, s_undecided->shuffled), s_undecided->folder);

    EXPECT_EQ(r.exitCode, 3);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_NE(r.err.find("nothing joined"), std::string::npos) << r.err;
}

TEST_F(DetectCommand, NamesTheImageItCannotRead)
{
    fs::create_directories(s_found->folder / "a folder");
    // A directory exists and can be opened for reading, but reading from it fails; the other name
    // does not exist at all. "missing.img" is an ordinary file name, not the word "missing" that
    // stands for a lost member.
    for (const std::string& bad : {std::string("a folder"), std::string("missing.img")}) {
        const Outcome r = run({"--detect", "x1.img", bad}, s_found->folder);
        EXPECT_EQ(r.exitCode, 1) << bad;
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The detection opens its images as the join does and refuses at once what
// the join refuses: a pipe (which would wait for a writer forever), a
// character device (endless zeros, or none), the same file twice.
TEST_F(DetectCommand, RefusesTheImagesTheJoinRefuses)
{
    const fs::path pipe = s_found->folder / "pipe.img";
    // mkfifo fails when the name is taken, as it would be if an earlier run had stopped before its
    // clean-up.
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> images;
        std::string named;
        std::string reason;
    };
    // The last two cases name one file twice, once spelled alike and once through "./", so
    // comparing the paths as text would not find the second. The message names the later spelling
    // and, in brackets, the earlier one.
    const std::vector<Case> cases = {
        {{"x1.img", "pipe.img"}, "pipe.img", "is not a regular file or block device"},
        {{"x1.img", "/dev/zero"}, "/dev/zero", "is not a regular file or block device"},
        {{"/dev/null", "x1.img"}, "/dev/null", "is not a regular file or block device"},
        {{"x1.img", "a.img", "x1.img"}, "x1.img", "is listed twice (also as \"x1.img\")"},
        {{"x1.img", "a.img", "./x1.img"}, "./x1.img", "is listed twice (also as \"x1.img\")"},
    };
    for (const Case& c : cases) {
        // Each set of images goes through detection alone and through -b auto, and both must give
        // the same refusal.
        for (const std::vector<std::string>& args :
             {with({"--detect"}, c.images), with({"-b", "auto", "-o", "out.img"}, c.images)}) {
            const Outcome r = run(args, s_found->folder);
            EXPECT_EQ(r.exitCode, 1) << args[1] << " " << c.named << ": " << r.out << r.err;
            EXPECT_NE(r.err.find("\"" + c.named + "\""), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fs::exists(s_found->folder / "out.img"));
        }
    }
    fs::remove(pipe);
}

TEST_F(DetectCommand, RejectsOptionsThatDoNotGoTogether)
{
    // The images named here exist and can be read, so exit code 2 comes from the options alone: a
    // single image, a block size or --copy beside --detect, an offset with an unknown unit, and a
    // join with no block size.
    const std::vector<std::vector<std::string>> cases = {
        {"--detect", "x1.img"},
        {"--detect", "-b", "4K", "x1.img", "a.img"},
        {"--detect", "--copy", "x1.img", "a.img"},
        {"-b", "4K", "--offset", "12Q", "-o", "out.img", "x1.img", "a.img"},
        {"-o", "out.img", "x1.img", "a.img"},
    };
    for (const auto& args : cases) {
        const Outcome r = run(args, s_found->folder);
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("Usage: quillomere-join"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(s_found->folder / "out.img"));
    }
}

} // namespace
} // namespace quill::detect::test
