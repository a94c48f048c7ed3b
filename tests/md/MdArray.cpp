/*
 * Runs the md shell script and turns what it prints into the rows of the table or the description
 * of one array. Both public functions go through one runner, which collects the whole output first
 * and throws std::runtime_error unless the script exits with 0, so the parsers work on the output
 * of a run that succeeded. The "list" command gives one row a line, and "describe" gives lines of
 * key=value.
 */
#include "tests/md/MdArray.h"

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace quill::test {

namespace {

// What `mdvm.sh ARGUMENTS` prints; its failures (a VM's console among them)
// go to the test's own stderr.
std::string runScript(const std::string& arguments)
{
    const std::string command = "bash '" QUILL_MD_SCRIPT "' " + arguments;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string out;
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), got);
    }
    const int status = pclose(pipe);
    // The exit status is known only once pclose has waited for the script, so the output read so
    // far is dropped here if the script failed or was ended by a signal.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(command + " failed (its message above)");
    }
    return out;
}

} // namespace

std::vector<MdRow> mdTable()
{
    std::istringstream lines(runScript("list"));
    std::vector<MdRow> rows;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        MdRow row;
        std::string chunk, sizes, content;
        // Fields are split at white space, so none can be left empty: a default layout has to be
        // written as "-". `content` is read just to prove that the seventh field is there.
        if (!(fields >> row.name >> row.level >> row.layout >> chunk >> row.metadata >> sizes >>
              content)) {
            throw std::runtime_error("a row of the md table needs 7 fields: " + line);
        }
        std::istringstream list(sizes);
        std::string size;
        while (std::getline(list, size, ',')) {
            row.sizesMiB.push_back(std::stoull(size));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

MdArray mdArray(const std::string& name)
{
    std::istringstream lines(
        runScript("describe '" QUILL_MD_CACHE "' '" QUILL_SEEDED_TREE "' '" + name + "'"));
    std::map<std::string, std::string> said;
    std::string line;
    while (std::getline(lines, line)) {
        // The first '=' splits the line, so a value may hold further ones.
        const auto equals = line.find('=');
        if (equals != std::string::npos) {
            said[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    MdArray array;
    array.folder = said["folder"];
    array.truth = array.folder + "/truth.img";
    const int members = std::stoi(said["members"]);
    for (int i = 0; i < members; ++i) {
        array.members.push_back(array.folder + "/m" + std::to_string(i) + ".img");
    }
    array.chunk = std::stoull(said["chunk"]);
    array.dataOffset = std::stoull(said["data_offset"]);
    array.layout = said["layout"];
    return array;
}

} // namespace quill::test
