#pragma once
// A plain socket client of the web port for the protocol tests and the web
// benchmark: HTTP requests, WebSocket messages and the decoding of update
// replies.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webtest {

// A port nobody listens on right now.
int freePort();
// A client socket connected to 127.0.0.1:port (or -1), bound to the address
// `source` when one is given (a second loopback address stands for a foreign
// peer), with a receive buffer of `receiveBuffer` bytes when one is given.
int connectTo(int port, const char* source = nullptr, int receiveBuffer = 0);
void sendAll(int fd, std::string_view data);
// What arrives until the peer closes (or `limit` passes).
std::string readAll(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// Exactly `count` bytes (fewer when the peer closes or `limit` passes).
std::string readSome(int fd, std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// One HTTP GET of `path` with extra header lines; the whole answer.
std::string httpGet(int port, std::string_view path, std::string_view extraHeaders = {});

// An upgraded connection (the handshake answer read within `limit`), or -1;
// from the address `source` when one is given.
int openWebSocket(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                  const char* source = nullptr);
// A masked client frame.
std::string clientFrame(std::string_view payload, std::uint8_t opcode = 0x81);

struct ServerFrame {
    std::uint8_t first = 0;  // FIN and opcode
    std::string payload;
};
// Reads one server frame; an empty first byte on failure.
ServerFrame readFrame(int fd);

// The 16-bit little-endian words of an update reply body.
std::vector<std::uint16_t> wordsOf(std::string_view body);

// One reply record: its words from the type word to the end word.
struct UpdateRecordWords {
    std::vector<std::uint16_t> words;
    std::uint16_t type() const { return words[0]; }
    std::uint16_t length() const { return words[1]; }
    std::uint16_t id() const { return words[2]; }
    std::uint16_t view() const { return words[3]; }
    // Payload word i (0: the first after the view word).
    std::uint16_t at(std::size_t i) const { return words[4 + i]; }
};
// Splits a reply body into records; throws when a record's end word is not 9999.
std::vector<UpdateRecordWords> recordsOf(std::string_view body);

// The body of an HTTP answer (after the blank line).
std::string bodyOf(const std::string& answer);

}  // namespace webtest
