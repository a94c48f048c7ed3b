// nbdkit (-U -) and libnbd (socket activation) make folders under $TMPDIR
// for the sockets they create, and leave them behind when a server ends on
// an error or is killed. A test process linked with this file gives the
// servers and clients it starts a TMPDIR of its own, removed with whatever
// is left in it when the process ends.
#include "tests/support/TempFolder.h"

#include <cstdlib>

namespace {

class PrivateTmpdir {
public:
    PrivateTmpdir() { ::setenv("TMPDIR", m_folder.path().c_str(), 1); }

private:
    quill::test::TempFolder m_folder;
};

const PrivateTmpdir tmpdir;

} // namespace
