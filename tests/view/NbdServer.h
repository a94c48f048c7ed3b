#pragma once

#include "Programs.h"

#include <string>
#include <vector>

namespace quill::view::test {

// An nbdkit `file` server for one image, read-only, on a Unix socket of its
// own in `folder`, with nbdkit options (those starting with "--", such as
// --filter=delay, go before the plugin) and filter parameters (after it).
// Its requests are logged. The server is killed and waited for when this
// goes, whatever state it was left in (frozen with SIGSTOP included), so
// that no server outlives a test that fails.
class NbdServer {
public:
    NbdServer(const std::string& image, const std::string& folder, const std::string& name,
              const std::vector<std::string>& settings = {});
    ~NbdServer();
    NbdServer(const NbdServer&) = delete;
    NbdServer& operator=(const NbdServer&) = delete;

    // The address a client reads the image at.
    std::string uri() const { return "nbd+unix:///?socket=" + m_socket; }
    // What the server has logged so far (nbdkit -v).
    std::string log() const;
    // Whether a read request has reached the server.
    bool hasBeenRead() const;
    void signal(int number) { m_server.process().sendSignal(number); }

private:
    std::string m_socket;
    std::string m_log;
    Background m_server;
};

} // namespace quill::view::test
