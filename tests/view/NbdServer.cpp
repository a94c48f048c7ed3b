/*
 * Runs nbdkit as a child process that serves one image read-only on a Unix socket, and reads its
 * log file back to tell whether a client has asked for data. The constructor returns only once the
 * PID file is there, so a caller can connect at once, and throws with the log's text otherwise.
 * The destructor kills the child, waits for it and then removes the socket file.
 */
#include "NbdServer.h"

#include "Programs.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace quill::view::test {

namespace {

std::vector<std::string> arguments(const std::string& image, const std::string& socket,
                                   const std::string& pidFile,
                                   const std::vector<std::string>& settings)
{
    // -f keeps the server a child of the test, -v logs every request.
    std::vector<std::string> args{"nbdkit", "-f", "-v", "-r", "-U", socket, "-P", pidFile};
    // nbdkit wants its own options before the plugin's name and key=value parameters after it, so
    // the settings are walked twice. For example {"rdelay=1", "--filter=delay"} gives
    // "--filter=delay file <image> rdelay=1", with the order inside each group kept.
    for (const std::string& word : settings) {
        if (word.rfind("--", 0) == 0) {
            args.push_back(word);
        }
    }
    args.insert(args.end(), {"file", image});
    for (const std::string& word : settings) {
        if (word.rfind("--", 0) != 0) {
            args.push_back(word);
        }
    }
    return args;
}

} // namespace

NbdServer::NbdServer(const std::string& image, const std::string& folder, const std::string& name,
                     const std::vector<std::string>& settings)
    : m_socket(folder + "/" + name + ".sock"), m_log(folder + "/" + name + ".log"),
      m_server(arguments(image, m_socket, folder + "/" + name + ".pid", settings), m_log)
{
    const std::string pidFile = folder + "/" + name + ".pid";
    // nbdkit writes its PID file once it takes connections.
    for (int i = 0; i < 1000 && ::access(pidFile.c_str(), F_OK) != 0; ++i) {
        // A server that has exited will write no PID file, so this fails at once instead of
        // sitting out the 1000 waits of 10 ms.
        if (m_server.process().hasExited()) {
            throw std::runtime_error("nbdkit did not start: " + this->log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop also ends when its tries run out, so the file is looked for again to tell the two
    // ends apart.
    if (::access(pidFile.c_str(), F_OK) != 0) {
        throw std::runtime_error("nbdkit did not start in 10 s: " + this->log());
    }
}

NbdServer::~NbdServer()
{
    // Killed whatever state it is in, a frozen one included, and waited for.
    m_server.process().sendSignal(SIGKILL);
    m_server.process().wait();
    ::unlink(m_socket.c_str());
}

std::string NbdServer::log() const
{
    std::ifstream file(m_log, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool NbdServer::hasBeenRead() const
{
    // With -v the log names the pread calls, and the file is read afresh on each call, so polling
    // sees new requests.
    return log().find("pread") != std::string::npos;
}

} // namespace quill::view::test
