#pragma once
// A JACK server of the test's own on the dummy backend: a paced sound card
// without hardware. It runs under a unique name; the process's JACK clients
// (PortAudio's JACK host API among them) find it through JACK_DEFAULT_SERVER,
// and JACK_NO_START_SERVER keeps any client from starting another behind the
// test's back. Start it before the sound-card library initialises, and stop
// it only after the streams that use it: a stream whose server dies under it
// can hang in its stop call.

#include <signal.h>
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

class JackServer {
public:
    // Servers started by tests running side by side now and then fail to
    // come up (they share JACK's registry); a few attempts under fresh names
    // cover that.
    explicit JackServer(int rate = 192000, int period = 1024) {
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
        throw std::runtime_error("the JACK server did not come up: " + why);
    }
    ~JackServer() { stop(); }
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
    static int& counter() {
        static int n = 0;
        return n;
    }

    bool launch(int rate, int period) {
        name_ = "qxtest" + std::to_string(::getpid()) + "_" + std::to_string(counter()++);
        log_ = "/tmp/" + name_ + ".log";
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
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
        const std::string wait = "jack_wait -w -s " + name_ + " -t 15 >/dev/null 2>&1";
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

    std::string name_;
    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace jacktest
