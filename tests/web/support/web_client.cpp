/*
 * A small blocking client on plain sockets. connectTo opens a loopback connection, httpGet and
 * openWebSocket send a request over it, and the read helpers collect bytes until a count, the
 * peer's close or a deadline. clientFrame and readFrame write and read WebSocket frames, while
 * wordsOf and recordsOf cut a body into 16-bit words and checked records. Whoever receives a
 * descriptor from connectTo or openWebSocket has to close it.
 */
#include "web/support/web_client.h"

#include "platform/support/free_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace webtest {

using Clock = std::chrono::steady_clock;

int freePort() { return testports::freeTcpPort(); }

int connectTo(int port, const char* source, int receiveBuffer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connecting, because TCP settles its window scaling during the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source != nullptr) {
        // The port stays 0, so the system picks one and just the source address is fixed.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test program.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readAll(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    char chunk[65536];
    for (;;) {
        // The limit covers the entire read, not each receive; a remainder under one millisecond
        // rounds to 0 and ends it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

std::string readSome(int fd, std::size_t count, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    while (out.size() < count && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[65536];
        // Asking for no more than is missing leaves later bytes in the socket for the next call,
        // which readFrame relies on.
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, count - out.size()), 0);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

std::string httpGet(int port, std::string_view path, std::string_view extraHeaders) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    std::string head = "GET ";
    head.append(path);
    head += " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    // Each extra header must bring its own line end, since the blank line closing the head follows
    // directly.
    head.append(extraHeaders);
    head += "\r\n";
    sendAll(fd, head);
    std::string answer = readAll(fd);
    ::close(fd);
    return answer;
}

int openWebSocket(int port, std::chrono::milliseconds limit, const char* source) {
    const int fd = connectTo(port, source);
    if (fd < 0) return -1;
    sendAll(fd, "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // Exactly 203 bytes are taken, so the next read starts right behind them. Their content is not
    // examined; fewer count as failure.
    if (readSome(fd, 203, limit).size() != 203) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string clientFrame(std::string_view payload, std::uint8_t opcode) {
    std::string frame;
    // The value is written as the whole first byte, so it must carry the final-frame bit as well
    // as the opcode.
    frame += static_cast<char>(opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        // 126 announces a 16-bit length, high byte first: 300 bytes become 1 and 44. The payload
        // must not exceed 65535 bytes.
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    const char key[4] = {1, 2, 3, 4};
    frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

// The first byte is stored last, so a frame cut short leaves it at its default, though the payload
// may hold a part.
ServerFrame readFrame(int fd) {
    ServerFrame frame;
    const std::string head = readSome(fd, 2);
    if (head.size() != 2) return frame;
    std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
    if (length == 126) {
        const std::string extended = readSome(fd, 2);
        if (extended.size() != 2) return frame;
        length = static_cast<std::uint64_t>(static_cast<std::uint8_t>(extended[0])) << 8 |
                 static_cast<std::uint8_t>(extended[1]);
    } else if (length == 127) {
        const std::string extended = readSome(fd, 8);
        if (extended.size() != 8) return frame;
        length = 0;
        for (const char c : extended) length = length << 8 | static_cast<std::uint8_t>(c);
    }
    frame.payload = readSome(fd, static_cast<std::size_t>(length));
    if (frame.payload.size() != length) return frame;
    frame.first = static_cast<std::uint8_t>(head[0]);
    return frame;
}

std::vector<std::uint16_t> wordsOf(std::string_view body) {
    std::vector<std::uint16_t> words;
    // Words are stored low byte first: 0x0F, 0x27 gives 9999. An odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
        words.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(body[i]) |
                                                   static_cast<std::uint8_t>(body[i + 1]) << 8));
    }
    return words;
}

std::vector<UpdateRecordWords> recordsOf(std::string_view body) {
    const std::vector<std::uint16_t> words = wordsOf(body);
    std::vector<UpdateRecordWords> records;
    std::size_t at = 0;
    // A record takes four words plus its stated length: with length 2 it is six words, and the
    // word at index 5 must be 9999. The size is checked before indexing, and a broken record
    // throws instead of returning a partial list.
    while (at < words.size()) {
        if (at + 4 > words.size()) throw std::runtime_error("short record");
        const std::size_t length = words[at + 1];
        if (at + 4 + length > words.size() || words[at + 3 + length] != 9999) {
            throw std::runtime_error("record without its end word");
        }
        records.push_back({std::vector<std::uint16_t>(words.begin() + static_cast<std::ptrdiff_t>(at),
                                                      words.begin() + static_cast<std::ptrdiff_t>(at + 4 + length))});
        at += 4 + length;
    }
    return records;
}

std::string bodyOf(const std::string& answer) {
    // An answer without the blank line gives the same empty text as one with an empty body.
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace webtest
