#pragma once
// Held while this process opens a JACK client, so that no other copy of the
// decoder opens one at the same moment.
//
// The JACK library binds the socket on which the server answers a new client
// under the client's name and the user alone, not the server's: two copies of
// the decoder that open their clients (`quendrix`, `quendrix_watch`, ...) on
// two servers at once take the same path from each other, and one of them is
// left without its client (for PortAudio: no JACK device at all until the
// next start). The path is free again once the server has answered, so a
// lock across the opening is enough. It is a lock on a file of the user's in
// the folder JACK keeps its sockets in; the system drops it with the process.
// Should the lock not come within a few seconds (a copy stuck on a server
// that does not answer), the opening goes ahead without it.
//
// Every user may write in that folder: a symbolic link in the lock file's
// place (another user's pointing at a file of ours) is never followed; the
// opening then goes ahead without the lock and says so in `logger`, if given.

#include <chrono>
#include <string>

namespace QuendrixLogger {
class Logger;
}

class JackClientOpening {
public:
    explicit JackClientOpening(std::chrono::milliseconds patience = std::chrono::seconds(3),
                               QuendrixLogger::Logger* logger = nullptr);
    // The lock on `path` instead of the user's lock file.
    JackClientOpening(const std::string& path, std::chrono::milliseconds patience, QuendrixLogger::Logger* logger);
    ~JackClientOpening();
    JackClientOpening(const JackClientOpening&) = delete;
    JackClientOpening& operator=(const JackClientOpening&) = delete;

    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};
