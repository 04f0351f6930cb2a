#pragma once
// Whether the JACK server the process's streams play on is still there.
//
// PortAudio's JACK host API keeps one client for the process and tells its
// streams nothing when the server goes away; stopping or closing such a stream
// then waits for a process cycle that never comes (ten minutes), and the
// library cannot start a new client while the stream is open. So the process
// watches the server with a client of its own, which JACK tells when the
// server goes; a stream that finds its server gone gives up its PortAudio
// stream without touching it, and asks whether a server answers again.

#include <atomic>
#include <string>

class JackServerWatch {
public:
    JackServerWatch() = default;
    ~JackServerWatch();
    JackServerWatch(const JackServerWatch&) = delete;
    JackServerWatch& operator=(const JackServerWatch&) = delete;

    // Opens the watching client `name` on the default server (no server is
    // started for it); false when none answers. A watch that is open already
    // stays as it is.
    bool open(const std::string& name);
    // Closes the watching client; one whose server went away is only forgotten.
    void close();
    // The server went away since open (any thread).
    bool lost() const { return lost_.load(); }

    // Whether a JACK server answers now: a client `name` opens and closes.
    static bool serverAnswers(const std::string& name);

private:
    static void onShutdown(void* watch);

    void* client_ = nullptr;  // jack_client_t
    std::atomic<bool> lost_{false};
};
