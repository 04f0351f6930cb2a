#include "soundcard/jack_client_opening.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/folders.h"
#include "runtime/logger.h"

namespace {

std::string lockPath() { return "/dev/shm/quendrix-jack-clients-" + std::to_string(::getuid()) + ".lock"; }

}  // namespace

JackClientOpening::JackClientOpening(std::chrono::milliseconds patience, QuendrixLogger::Logger* logger)
    : JackClientOpening(lockPath(), patience, logger) {}

JackClientOpening::JackClientOpening(const std::string& path, std::chrono::milliseconds patience,
                                     QuendrixLogger::Logger* logger) {
    // A descriptor of its own: flock locks belong to the open file, so two
    // threads of one process exclude each other as two processes do.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int error = errno;
        if (logger != nullptr) {
            logger->warning("Cannot lock {}: {}; the JACK client opens without it", path,
                            error == ELOOP ? std::string("a symbolic link, which is not followed")
                                           : platform::errorText(error));
        }
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!(held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

JackClientOpening::~JackClientOpening() {
    if (fd_ >= 0) ::close(fd_);  // drops the lock
}
