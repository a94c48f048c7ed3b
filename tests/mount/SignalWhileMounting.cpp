// Preloaded into quillomere-mount by the tests: raises the signal named by
// QUILL_TEST_SIGNAL_AT_DAEMONIZE in the program itself when it calls
// fuse_daemonize(), that is once its file system is mounted and before it
// serves a request: the moment at which a Ctrl-C, a logout's SIGHUP or a
// service manager's SIGTERM can land, made certain rather than left to luck.

#include <dlfcn.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int fuse_daemonize(int foreground)
{
    using Daemonize = int (*)(int);
    // dlsym gives an object pointer; copied bytewise into a function pointer.
    static const Daemonize real = [] {
        void* symbol = ::dlsym(RTLD_NEXT, "fuse_daemonize");
        Daemonize function = nullptr;
        std::memcpy(&function, &symbol, sizeof function);
        return function;
    }();
    if (const char* signal = std::getenv("QUILL_TEST_SIGNAL_AT_DAEMONIZE")) {
        std::raise(std::atoi(signal));
    }
    return real != nullptr ? real(foreground) : -1;
}
