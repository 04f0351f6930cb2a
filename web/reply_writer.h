#pragma once
// The writers of every answer of the web port, one per worker: plain HTTP
// bytes, the 200 header in its two cache forms, error answers, and the
// frames of a WebSocket reply (binary update replies, buffered text replies,
// error messages).
//
// Replies are built in place in one buffer with a reserve in front: text and
// error payloads start at kTextOffset, update replies at kUpdateOffset, and
// the frame header (and a message code) is written backwards into the
// reserve, so header and payload leave with one send. HTTP/1.0 answers carry
// no length: the end of the body is the end of the connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/connection.h"

namespace web {

inline constexpr std::string_view kNoCacheLines =
    "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";
inline constexpr std::string_view kStaticCacheLine = "Cache-Control: max-age=3600\r\n";

enum class CacheForm { NoCache, Static };

// The error answer of a plain connection: "HTTP/1.0 <status> <reason>", text/html, the body.
std::string httpErrorPage(int status, std::string_view reason, std::string_view body);

// The answer to a request that finds the server too busy to take it: every
// place it may wait in holds a complete request, or the settings stay locked
// for longer than a request may wait.
inline constexpr int kBusyStatus = 503;
inline constexpr std::string_view kBusyReason = "SERVICE UNAVAILABLE";
inline constexpr std::string_view kBusyText = "503 Server busy: try again in a moment";

class ReplyWriter {
public:
    static constexpr std::size_t kReplyBufferSize = 526336;
    static constexpr std::size_t kTextOffset = 18;
    static constexpr std::size_t kUpdateOffset = 36;
    // Buffered text is sent as a frame before it would reach this.
    static constexpr std::size_t kTextFlushLength = 524288;

    ReplyWriter() : buffer_(kReplyBufferSize) {}
    ReplyWriter(const ReplyWriter&) = delete;
    ReplyWriter& operator=(const ReplyWriter&) = delete;

    // A new connection (or a parked WebSocket taken up again).
    void attach(Connection* connection, bool upgraded, bool inMessage = false);
    Connection& connection() { return *connection_; }
    // The connection got the 101 answer: errors and replies are framed.
    bool upgraded() const { return upgraded_; }
    void setUpgraded(bool upgraded) { upgraded_ = upgraded; }
    bool inMessage() const { return inMessage_; }

    // Bytes as they stand, unframed on any connection.
    void sendText(std::string_view text);
    void sendBytes(const void* data, std::size_t length);
    // "HTTP/1.0 200 OK", the content type, the cache lines, the blank line.
    void sendOkHeader(std::string_view contentType, CacheForm cache);

    // An error: an HTTP page ("HTTP/1.0 <status> <reason>", text/html, the
    // body) or, upgraded, one final binary frame with the status as message
    // code (unless it ends a message in progress) and the body padded to an
    // even length.
    void sendErrorPage(int status, std::string_view reason, std::string_view body);

    // One frame of a binary message whose `length` payload bytes lie at
    // `payload` inside replyBuffer(), at least 12 bytes behind its start. The
    // first frame of a message carries `code` in front. Not upgraded: the
    // payload alone.
    void sendFrame(std::uint8_t* payload, std::size_t length, bool final, std::uint16_t code);

    // Appends text to the reply buffer, sending what is buffered as a
    // non-final text frame first when it would grow to kTextFlushLength.
    void bufferText(std::string_view text);
    // Sends the buffered text as one text frame (plain bytes when not
    // upgraded) and empties the buffer.
    void flushTextFrame(bool final);
    std::size_t bufferedTextLength() const { return textLength_ - kTextOffset; }

    std::uint8_t* replyBuffer() { return buffer_.data(); }

private:
    void sendTextFrame(bool final);

    std::vector<std::uint8_t> buffer_;
    Connection* connection_ = nullptr;
    bool upgraded_ = false;
    bool inMessage_ = false;
    std::size_t textLength_ = kTextOffset;
};

}  // namespace web
