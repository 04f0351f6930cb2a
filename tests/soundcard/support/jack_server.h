#pragma once
// A JACK server of the test's own on the dummy backend: a paced sound card
// without hardware. JACK keeps its servers in a table of eight places, and a
// killed server keeps its place until a server of its name starts; so the
// tests' servers (the Python tests' too, tests/e2e/e2e_support.py) take one of
// six fixed names, each held by a lock on a file of its own while a test uses
// it, and by the server, which inherits it. The process's JACK clients
// (PortAudio's JACK host API among them) find it through JACK_DEFAULT_SERVER,
// and JACK_NO_START_SERVER keeps any client from starting another behind the
// test's back. Start it before the sound-card library initialises, and stop
// it only after the streams that use it: a stream whose server dies under it
// can hang in its stop call. The server ends with the test program however
// that ends (killed at its time limit, or stopped by a sanitizer's report):
// left running, it would keep its name from every later test. A test that
// has to wait for a name says so, so that the wait shows in its output.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/wait.h"

namespace jacktest {

// A JACK client name of this process's own. JACK names a client's socket after
// the client alone, whatever its server: two tests that open clients of one
// name at the same moment, each on its own server, would take it from each other.
inline std::string clientName(const std::string& role) { return role + std::to_string(::getpid()); }

class JackServer {
public:
    // Servers started by tests running side by side now and then fail to
    // come up (they share JACK's registry); a few attempts cover that.
    explicit JackServer(int rate = 192000, int period = 1024) {
        takePlace();
        std::string why;
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (launch(rate, period)) {
                ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
                ::setenv("JACK_NO_START_SERVER", "1", 1);
                return;
            }
            why = readLog();
            stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
        }
        ::close(place_);
        throw std::runtime_error("the JACK server did not come up: " + why);
    }
    ~JackServer() {
        stop();
        ::close(place_);
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    const std::string& name() const { return name_; }
    void freeze() { ::kill(pid_, SIGSTOP); }
    void thaw() { ::kill(pid_, SIGCONT); }

    // SIGTERM, up to 10 s for it to go, then SIGKILL.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        if (qxtest::waitUntil([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
            pid_ = -1;
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        ::unlink(log_.c_str());
    }

private:
    static constexpr int kPlaces = 6;

    // Waits up to 90 s for one of the names.
    void takePlace() {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(90);
        bool waiting = false;
        for (;;) {
            for (int index = 0; index < kPlaces; ++index) {
                const std::string lock = "/dev/shm/qx-test-jack-" + std::to_string(::getuid()) + "-" +
                                         std::to_string(index) + ".lock";
                const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
                if (fd < 0) throw std::runtime_error("cannot open " + lock);
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    place_ = fd;
                    name_ = "qx_test_" + std::to_string(index);
                    log_ = "/tmp/" + name_ + "_" + std::to_string(::getpid()) + ".log";
                    if (waiting) {
                        const auto waited = std::chrono::steady_clock::now() - start;
                        std::fprintf(stderr, "JACK server name %s came free after %.1f s\n", name_.c_str(),
                                     std::chrono::duration<double>(waited).count());
                    }
                    return;
                }
                ::close(fd);
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("no JACK server name of the tests came free in 90 s");
            }
            if (!waiting) {
                std::fprintf(stderr, "All %d JACK server names of the tests are taken: waiting for one\n", kPlaces);
                waiting = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    bool launch(int rate, int period) {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The server goes when the test program goes (the fixtures start it on the program's main thread).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(0);
            ::setsid();
            const std::string r = std::to_string(rate);
            const std::string p = std::to_string(period);
            FILE* out = std::freopen(log_.c_str(), "w", stdout);
            (void)out;
            ::dup2(::fileno(stdout), 2);
            // A client time-out of 5 s: on a loaded machine a non-real-time
            // server answers late, and clients must not give up on it.
            ::execlp("jackd", "jackd", "--no-realtime", "-t", "5000", "-n", name_.c_str(), "-d", "dummy", "-r",
                     r.c_str(), "-p", p.c_str(), "-C", "2", "-P", "2", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string wait = "jack_wait -w -s " + name_ + " -n " + clientName("wait") + " -t 15 >/dev/null 2>&1";
        return std::system(wait.c_str()) == 0;
    }
    std::string readLog() const {
        std::string text;
        if (FILE* in = std::fopen(log_.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, in) != nullptr) text += buffer;
            std::fclose(in);
        }
        return text;
    }

    int place_ = -1;  // the lock on the name
    std::string name_;
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace jacktest
