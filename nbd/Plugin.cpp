// nbdkit-quillomere-plugin: serves the joined image of a striped volume,
// read-only, over NBD:
//   nbdkit quillomere IMAGE IMAGE [IMAGE...] block=SIZE [offset=BYTES] [timeout=SECONDS]
//          [level=0|4|5] [layout=NAME] [member-size=BYTES] [member-offset=IMAGE=BYTES]...
//          [mapfile=IMAGE=MAPFILE]...
// An image may be the NBD address of an export on another server.
#include "common/Error.h"
#include "frontend/LayoutOptions.h"
#include "frontend/Members.h"
#include "frontend/Refusal.h"
#include "frontend/Sizes.h"
#include "frontend/Text.h"
#include "join/NbdMember.h"
#include "join/View.h"

#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The configuration gathered from nbdkit's command line, and the view opened
// from it once the server is about to serve.
std::vector<std::string> g_images;
// The layout's parameters as given, read together once all are there.
std::optional<std::string> g_block;
std::string g_offset = "0";
std::optional<std::string> g_level;
std::optional<std::string> g_parity;
std::optional<std::string> g_memberSize;
std::vector<std::string> g_memberOffsets; // IMAGE=BYTES, as given
std::vector<std::string> g_mapfiles;               // IMAGE=MAPFILE, as given
quill::join::Layout g_layout;
std::vector<quill::join::MemberMapfile> g_memberMapfiles;
std::unique_ptr<quill::join::View> g_view;
pid_t g_readyIn = 0; // the process that opened the view

// The parameters that take one value: given again, the later would silently
// win over the earlier, and a layout the user did not mean would be served.
constexpr std::array<std::string_view, 6> SingleKeys{"block",  "offset",      "level",
                                                     "layout", "member-size", "timeout"};
std::set<std::string_view> g_given;

int config(const char* key, const char* value)
{
    if (const auto* single = std::find(SingleKeys.begin(), SingleKeys.end(), key);
        single != SingleKeys.end() && !g_given.insert(*single).second) {
        nbdkit_error("%s= is given twice: give it once", single->data());
        return -1;
    }
    if (std::strcmp(key, "file") == 0) {
        g_images.emplace_back(value);
    } else if (std::strcmp(key, "block") == 0) {
        g_block = value;
    } else if (std::strcmp(key, "offset") == 0) {
        g_offset = value;
    } else if (std::strcmp(key, "level") == 0) {
        g_level = value;
    } else if (std::strcmp(key, "layout") == 0) {
        g_parity = value;
    } else if (std::strcmp(key, "member-size") == 0) {
        g_memberSize = value;
    } else if (std::strcmp(key, "member-offset") == 0) {
        g_memberOffsets.emplace_back(value);
    } else if (std::strcmp(key, "mapfile") == 0) {
        g_mapfiles.emplace_back(value);
    } else if (std::strcmp(key, "timeout") == 0) {
        const auto timeout = quill::frontend::parseTimeout(value);
        if (!timeout) {
            nbdkit_error("%s", quill::frontend::badTimeout(value).c_str());
            return -1;
        }
        quill::join::setNbdTimeout(*timeout);
    } else {
        nbdkit_error("unknown parameter \"%s\"", quill::frontend::printable(key).c_str());
        return -1;
    }
    return 0;
}

int configComplete()
{
    if (g_images.size() < 2) {
        nbdkit_error("at least two images are needed");
        return -1;
    }
    if (!g_block) {
        nbdkit_error("the block size is needed: block=SIZE");
        return -1;
    }
    // Detection is the other front ends' to run.
    if (*g_block == "auto") {
        nbdkit_error("%s", quill::frontend::badBlockSize(*g_block).c_str());
        return -1;
    }
    try {
        // A missing member's blocks fail their reads without redundancy
        // rather than show zeros, so a striped export may lack one too.
        g_layout = quill::frontend::parseLayoutWords(
                       quill::frontend::LayoutWords{*g_block, g_offset, g_level, g_parity,
                                                    g_images, g_memberSize, g_memberOffsets},
                       quill::frontend::PluginNames, true)
                       .layout;
        const quill::frontend::MemberList members{g_layout.images, g_layout.missing,
                                                  g_layout.alsoMissing};
        g_memberMapfiles.clear();
        for (const std::string& typed : g_mapfiles) {
            g_memberMapfiles.push_back(quill::frontend::parseMemberMapfile(typed, members));
        }
    } catch (const std::exception& e) {
        nbdkit_error("%s", quill::frontend::printable(e.what()).c_str());
        return -1;
    }
    return 0;
}

// Opening here, before nbdkit goes to the background, reports an image that
// cannot be opened at start-up rather than to the first client.
int getReady()
{
    try {
        g_view = std::make_unique<quill::join::View>(g_layout, *quill::join::systemFileLayer(),
                                                     g_memberMapfiles);
    } catch (const std::exception& e) {
        nbdkit_error("%s",
                     quill::frontend::printable(quill::frontend::messageAndReason(e)).c_str());
        return -1;
    }
    // nbdkit has no call for a warning; this runs before it leaves the
    // terminal, so standard error still reaches the user.
    for (const std::string& warning : g_view->warnings()) {
        std::fprintf(stderr, "nbdkit: quillomere: warning: %s\n",
                     quill::frontend::printable(warning).c_str());
    }
    // A 0-byte export would look like a disk with nothing on it.
    if (const std::string reason =
            quill::frontend::nothingToJoin(g_view->map(), g_layout.images.front());
        !reason.empty()) {
        nbdkit_error("%s", quill::frontend::printable(reason).c_str());
        g_view.reset();
        return -1;
    }
    g_readyIn = ::getpid();
    return 0;
}

// Members on other machines were connected by the process that opened the
// view; when nbdkit has gone to the background since, that process ends with
// those connections, so this one makes its own.
int afterFork()
{
    if (::getpid() == g_readyIn) {
        return 0;
    }
    try {
        quill::join::reconnectNbdMembers();
    } catch (const std::exception& e) {
        nbdkit_error("%s",
                     quill::frontend::printable(quill::frontend::messageAndReason(e)).c_str());
        return -1;
    }
    return 0;
}

void unload()
{
    g_view.reset();
}

void* openConnection(int /*readonly*/)
{
    // Every connection reads the one view; the handle only has to be
    // non-null.
    return g_view.get();
}

std::int64_t getSize(void* /*handle*/)
{
    return g_view->size();
}

int readAt(void* /*handle*/, void* buffer, std::uint32_t count, std::uint64_t offset,
           std::uint32_t /*flags*/)
{
    try {
        const auto length = static_cast<std::int64_t>(count);
        const std::int64_t got = g_view->read(static_cast<std::int64_t>(offset),
                                              static_cast<std::byte*>(buffer), length);
        // nbdkit never asks past the size it was given; a view that comes
        // back short here would leave the client's buffer half filled.
        if (got != length) {
            nbdkit_error("read of %u bytes at %llu got only %lld", count,
                         static_cast<unsigned long long>(offset), static_cast<long long>(got));
            nbdkit_set_error(EIO);
            return -1;
        }
    } catch (const std::exception& e) {
        nbdkit_error("read of %u bytes at %llu failed: %s", count,
                     static_cast<unsigned long long>(offset),
                     quill::frontend::printable(quill::frontend::messageAndReason(e)).c_str());
        // The member's own errno can be anything its file system says; the
        // client of a disk expects the error of a disk.
        nbdkit_set_error(EIO);
        return -1;
    }
    return 0;
}

// The view keeps no state between reads, so requests of every connection
// run at once, and a client may spread its requests over connections.
int threadModel()
{
    return NBDKIT_THREAD_MODEL_PARALLEL;
}

int canMultiConn(void* /*handle*/)
{
    return 1;
}

nbdkit_plugin makePlugin()
{
    nbdkit_plugin plugin{};
    plugin.name = "quillomere";
    plugin.longname = "Quillomere joined image of a striped volume";
    plugin.version = QUILL_VERSION;
    plugin.description = "Serves the joined image of the members of a striped (RAID-0) or "
                         "parity (RAID-5) volume, read-only, without copying it";
    plugin.unload = unload;
    plugin.config = config;
    plugin.config_complete = configComplete;
    plugin.config_help = "IMAGE IMAGE [IMAGE...]  (required) member images in reading order; "
                         "one may be the word missing (a file of that name: ./missing)\n"
                         "block=SIZE              (required) block size: bytes, or with K, KiB, "
                         "M, MiB\n"
                         "offset=BYTES            bytes skipped at the start of every image, "
                         "with the units of block=\n"
                         "level=0|4|5             0 striped (default), 4 with parity on the "
                         "last member, 5 with rotating parity\n"
                         "layout=NAME             with level=5: left-symmetric (default), "
                         "left-asymmetric, right-symmetric, right-asymmetric, parity-first, "
                         "parity-last, or ls, la, rs, ra\n"
                         "member-size=BYTES       the data area's length on every member after "
                         "the offset; default all of the shortest\n"
                         "member-offset=IMAGE=BYTES where that member's data area starts, over "
                         "offset= (repeatable)\n"
                         "mapfile=IMAGE=MAPFILE   GNU ddrescue's mapfile of a member image; "
                         "its unfinished areas are no data (repeatable)\n"
                         "timeout=SECONDS         how long an image given as an NBD address "
                         "(nbd://HOST/EXPORT) may leave a read unanswered; default 30";
    plugin.magic_config_key = "file";
    plugin.get_ready = getReady;
    plugin.after_fork = afterFork;
    plugin.open = openConnection;
    plugin.get_size = getSize;
    plugin.pread = readAt;
    plugin.thread_model = threadModel;
    plugin.can_multi_conn = canMultiConn;
    return plugin;
}

nbdkit_plugin g_plugin = makePlugin();

} // namespace

// The thread model nbdkit reads before calling the plugin at all; the
// thread_model callback above says the same.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL
NBDKIT_REGISTER_PLUGIN(g_plugin)
