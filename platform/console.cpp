/*
 * Turns four blocked signals into calls of a handler on a dedicated thread. Installing stops any
 * earlier thread, blocks the signals in the caller, then opens a signalfd and an eventfd and
 * starts a loop that polls both; a write to the eventfd ends the loop. One global object holds the
 * thread and its descriptors, and a mutex serialises install and uninstall. A signal the handler
 * declines gets its default action applied by hand, since blocking had held it back.
 */
#include "platform/console.h"

#include "platform/thread.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {

namespace {

sigset_t consoleSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

std::optional<std::uint32_t> eventForSignal(int signal) {
    switch (signal) {
        case SIGINT: return kConsoleInterrupt;
        case SIGQUIT: return kConsoleBreak;
        case SIGHUP: return kConsoleClose;
        case SIGTERM: return kConsoleShutdown;
        default: return std::nullopt;
    }
}

// What would have happened without a handler: the signal's default action.
[[noreturn]] void applyDefaultAction(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    raise(signal);  // pending on this thread until the unblock below delivers it
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Follows the shell's convention for death by signal: SIGTERM, number 15, gives 143.
    _exit(128 + signal);  // not reached for a signal whose default ends the process
}

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

class HandlerThread {
public:
    // A program that ends without uninstalling must not hang in its exit.
    ~HandlerThread() { stop(); }

    bool start(ConsoleHandler handler) {
        const sigset_t set = consoleSignals();
        // Non-blocking, so the read loop in run ends once the pending signals are drained; a
        // blocking read would wait there, out of reach of the stop event.
        signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        stopFd_ = eventfd(0, EFD_CLOEXEC);
        if (signalFd_ < 0 || stopFd_ < 0) {
            // Copes with a half-made start: stop joins only a running thread and closes only the
            // descriptors that were opened.
            stop();
            return false;
        }
        try {
            thread_ = startThread("Console handler", [this, handler = std::move(handler)] { run(handler); });
        } catch (const std::system_error&) {
            stop();
            return false;
        }
        return true;
    }

    void stop() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(stopFd_, &one, sizeof one);
            // The join comes before the closing because the loop still polls both descriptors. It
            // also waits for a handler call in progress, so the handler itself must not install or
            // uninstall.
            thread_.join();
        }
        closeIfOpen(signalFd_);
        closeIfOpen(stopFd_);
    }

private:
    void run(const ConsoleHandler& handler) {
        for (;;) {
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Stop is checked before the signals, so one that arrives together with it is left
            // unread and stays pending.
            if (fds[1].revents != 0) {
                return;
            }
            signalfd_siginfo info;
            while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                const int signal = static_cast<int>(info.ssi_signo);
                const auto event = eventForSignal(signal);
                if (event && !handler(*event)) {
                    applyDefaultAction(signal);
                }
            }
        }
    }

    Thread thread_;
    int signalFd_ = -1;
    int stopFd_ = -1;
};

std::mutex installMutex;
HandlerThread handlerThread;

}  // namespace

void blockConsoleSignals() {
    const sigset_t set = consoleSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool installConsoleHandler(ConsoleHandler handler) {
    std::lock_guard lock(installMutex);
    // The old thread must be gone first, because start overwrites the descriptors it polls.
    handlerThread.stop();
    blockConsoleSignals();
    return handlerThread.start(std::move(handler));
}

void uninstallConsoleHandler() {
    std::lock_guard lock(installMutex);
    handlerThread.stop();
}

}  // namespace platform
