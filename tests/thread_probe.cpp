// Loaded (LD_PRELOAD) into the Release runs of the test programs whose files
// are listed as single-threaded. Those tests do not run under ThreadSanitizer,
// so a test among them that starts a thread, directly or through a library,
// must not go unnoticed: its first thread ends the test program with a failure
// that names the list to move the file out of.

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The programs a test starts (peers, interpreters) are not under the probe.
__attribute__((constructor)) void keepOutOfChildren() { ::unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    static constexpr char kMessage[] =
        "\nThis test started a thread, but its file is listed as single-threaded "
        "(qx_single_threaded_tests in tests/CMakeLists.txt), so ThreadSanitizer never runs it. "
        "Take the file off that list.\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(3);
}
