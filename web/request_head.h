#pragma once
// Reading and taking apart one HTTP/1.0 request head, as browsers and remote
// controllers send it to the web port: a bounded head (32,768 bytes), the
// request line (GET or POST in any letter case, the path taken byte for byte),
// the optional "/instanceN" prefix, the WebSocket key and the headers that
// tell a browser's cross-site request from the interface's own.
//
// Nothing here touches a socket: the head reader pulls bytes through a
// function, so the same code serves sockets, tests and the fuzzer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace web {

inline constexpr std::size_t kRequestCapacity = 32768;  // bytes of a request head that are read
inline constexpr std::size_t kRequestSpare = 128;       // room behind them for a NUL and an appended name

// Pulls up to `length` bytes into `into`: the count, 0 at the peer's end, -1 on
// an error or time-out; a receive that does not wait returns kNothingYet when
// no byte has arrived.
using ReceiveFunction = std::function<ssize_t(std::uint8_t* into, std::size_t length)>;
inline constexpr ssize_t kNothingYet = -2;

// A head shorter than this is no request: a peer that ends with fewer bytes gets no answer.
inline constexpr std::size_t kShortestRequest = 3;

// The end of a head: the first "\r\n\r\n" or "\r\r" at or after `from`; the
// position behind it, or nothing. "\n\n" alone is not an end.
std::optional<std::size_t> findHeadEnd(std::string_view data, std::size_t from);

enum class HeadProgress {
    More,      // nothing more has arrived yet: call again when the peer sends
    Complete,  // the head is there (or cut at the capacity, or the peer ended after kShortestRequest bytes)
    Ended,     // the peer ended or failed before it sent a request
};

// Receives what has arrived of a head into `buffer` behind the `received`
// bytes already there, as the acceptor does on each readiness of a waiting
// connection, until the head ends (a terminator split over two receives is
// found), the buffer is full (a longer head is cut there: no receive asks for
// a byte beyond it), the receive has nothing yet, or the peer ends. What came
// behind the terminator in the same receive stays in `received`.
HeadProgress collectHead(std::span<std::uint8_t> buffer, std::size_t& received, const ReceiveFunction& receive);

struct RequestLine {
    bool valid = false;      // GET or POST followed by a space or tab
    bool post = false;
    std::size_t targetBegin = 0;
    std::size_t targetEnd = 0;  // before the first space, tab, CR, LF or NUL
};
RequestLine parseRequestLine(std::string_view head);

// The key of a WebSocket upgrade, searched for behind the request target:
// "Sec-WebSocket-Key" in any letter case, then any run of spaces, tabs and
// colons, then the key up to a space, tab, CR, LF or NUL. Empty when there is
// none (no upgrade then).
std::string_view findWebSocketKey(std::string_view head, std::size_t from);

// True when a browser marks the request as coming from a page of another site:
// an Origin header whose host and port differ from the Host header, or a
// Sec-Fetch-Site of "cross-site" or "same-site". Requests without those
// headers (scripts, remote controllers) are never cross-site.
bool isCrossSiteRequest(std::string_view head);

// The value of the first header `name` (any letter case), blanks trimmed; nothing when absent.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name);

// A decimal number as a path carries it: leading white space, one sign, digits
// up to the first other character; 0 without digits. Saturates at the 32-bit
// range instead of wrapping.
std::int32_t parseDecimal(std::string_view text);

// Drops a leading "/instance" with the number behind it and its digits; the
// instance index becomes that number minus 1 when positive, else 0.
std::string_view stripInstancePrefix(std::string_view path, std::int32_t& instanceIndex);

}  // namespace web
