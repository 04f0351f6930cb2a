/*
 * Collects the head of an HTTP request through a receive function and picks out the parts needed
 * to answer it. collectHead comes first and fills the caller's buffer, over several calls if the
 * bytes arrive in pieces; the parsers then work on that text and share no state. The offsets and
 * views they return point into the text, which must outlive them.
 */
#include "web/request_head.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace web {

namespace {

// Clears bit 0x20, which suits letters alone: compared with a capital such as G (0x47), only 0x47
// and 0x67 match.
char upper(char c) { return static_cast<char>(c & ~0x20); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::size_t findIgnoringCase(std::string_view text, std::string_view pattern, std::size_t from) {
    if (pattern.empty() || from > text.size()) return std::string_view::npos;
    for (std::size_t i = from; i + pattern.size() <= text.size(); ++i) {
        if (equalsIgnoringCase(text.substr(i, pattern.size()), pattern)) return i;
    }
    return std::string_view::npos;
}

// "host:port" in lower case with the default web port dropped.
std::string authority(std::string_view text, std::string_view defaultPort) {
    std::string out;
    for (const char c : text) out.push_back(lower(c));
    const std::string suffix = ":" + std::string(defaultPort);
    // The colon belongs to the suffix, so port 80 is cut from box:80 but not from box:8080. A text
    // that is nothing but the suffix stays as it is.
    if (out.size() > suffix.size() && out.ends_with(suffix)) out.resize(out.size() - suffix.size());
    return out;
}

}  // namespace

// Gives the offset just behind the end of the head, which is either CR LF CR LF or two CRs in a
// row. For "GET / HTTP/1.0" with the four-byte ending, the CR at 14 gives 18.
std::optional<std::size_t> findHeadEnd(std::string_view data, std::size_t from) {
    for (std::size_t i = from; i + 1 < data.size(); ++i) {
        if (data[i] != '\r') continue;
        if (data[i + 1] == '\r') return i + 2;
        if (i + 3 < data.size() && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') return i + 4;
    }
    return std::nullopt;
}

HeadProgress collectHead(std::span<std::uint8_t> buffer, std::size_t& received, const ReceiveFunction& receive) {
    for (;;) {
        // A full buffer counts as complete even without a blank line, so the parsers must cope
        // with a head that is cut off.
        if (received >= buffer.size()) return HeadProgress::Complete;
        const ssize_t n = receive(buffer.data() + received, buffer.size() - received);
        if (n == kNothingYet) return HeadProgress::More;
        if (n <= 0) return received >= kShortestRequest ? HeadProgress::Complete : HeadProgress::Ended;
        const std::size_t before = received;
        received += std::min(static_cast<std::size_t>(n), buffer.size() - received);
        const std::string_view data(reinterpret_cast<const char*>(buffer.data()), received);
        // The ending may be split between two reads, so the search starts four bytes back: with
        // 100 bytes held and CR LF CR at 97 to 99, the LF arriving at 100 still completes it.
        if (findHeadEnd(data, before >= 4 ? before - 4 : 0)) return HeadProgress::Complete;
    }
}

// "post /set HTTP/1.0" gives the target 5 to 9, the end exclusive. The target may be empty and the
// line still valid; a method other than GET or POST returns before valid is set.
RequestLine parseRequestLine(std::string_view head) {
    RequestLine line;
    std::size_t i = 0;
    const auto method = [&](std::string_view name) {
        if (head.size() < name.size() + 1) return false;
        for (std::size_t k = 0; k < name.size(); ++k) {
            if (upper(head[k]) != name[k]) return false;
        }
        return isBlank(head[name.size()]);
    };
    if (method("GET")) {
        i = 3;
    } else if (method("POST")) {
        i = 4;
        line.post = true;
    } else {
        return line;
    }
    while (i < head.size() && isBlank(head[i])) ++i;
    line.targetBegin = i;
    while (i < head.size() && !isBlank(head[i]) && head[i] != '\r' && head[i] != '\n' && head[i] != '\0') ++i;
    line.targetEnd = i;
    line.valid = true;
    return line;
}

std::string_view findWebSocketKey(std::string_view head, std::size_t from) {
    static constexpr std::string_view kName = "Sec-WebSocket-Key";
    std::size_t at = findIgnoringCase(head, kName, from);
    if (at == std::string_view::npos) return {};
    at += kName.size();
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t' || head[at] == ':')) ++at;
    std::size_t end = at;
    while (end < head.size() && !isBlank(head[end]) && head[end] != '\r' && head[end] != '\n' && head[end] != '\0') {
        ++end;
    }
    return head.substr(at, end - at);
}

std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
    // Header lines start behind a line feed; the request line never holds one.
    std::size_t lineStart = head.find('\n');
    while (lineStart != std::string_view::npos && lineStart + 1 < head.size()) {
        ++lineStart;
        std::size_t lineEnd = head.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = head.size();
        std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // end of the head
        // The colon must follow the name directly, so Host does not match a line starting with
        // Hostname.
        if (line.size() > name.size() && line[name.size()] == ':' && equalsIgnoringCase(line.substr(0, name.size()), name)) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
            while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
            return value;
        }
        lineStart = lineEnd;
    }
    return std::nullopt;
}

bool isCrossSiteRequest(std::string_view head) {
    if (const auto site = headerValue(head, "Sec-Fetch-Site")) {
        // Other values settle nothing here: a request marked same-origin still has to pass the
        // comparison of Origin and Host.
        if (equalsIgnoringCase(*site, "cross-site") || equalsIgnoringCase(*site, "same-site")) return true;
    }
    const auto origin = headerValue(head, "Origin");
    if (!origin) return false;
    std::string_view rest = *origin;
    std::string_view defaultPort;
    if (rest.size() >= 7 && equalsIgnoringCase(rest.substr(0, 7), "http://")) {
        rest.remove_prefix(7);
        defaultPort = "80";
    } else if (rest.size() >= 8 && equalsIgnoringCase(rest.substr(0, 8), "https://")) {
        rest.remove_prefix(8);
        defaultPort = "443";
    } else {
        return true;  // "null" or a scheme no page of ours is served under
    }
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    const auto host = headerValue(head, "Host");
    if (!host) return true;
    // Host names no scheme, so the origin's default port is dropped from both sides: an https
    // origin Box:443 equals the host box, while box:8443 does not.
    return authority(rest, defaultPort) != authority(*host, defaultPort);
}

std::int32_t parseDecimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Stops growing once past 2147483648, so a long run of digits cannot overflow 64 bits:
        // 99999999999 stays at 9999999999 and is clamped to 2147483647.
        if (value <= std::int64_t{INT_MAX} + 1) value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

// "/instance3/objects.js" gives index 2 and the path "/objects.js". A missing number, 0 or a path
// without the prefix gives index 0, the same as "/instance1". The returned path may be empty, as
// for "/instance3" alone.
std::string_view stripInstancePrefix(std::string_view path, std::int32_t& instanceIndex) {
    static constexpr std::string_view kPrefix = "/instance";
    instanceIndex = 0;
    if (!path.starts_with(kPrefix)) return path;
    path.remove_prefix(kPrefix.size());
    const std::int32_t number = parseDecimal(path);
    instanceIndex = number > 0 ? number - 1 : 0;
    while (!path.empty() && path.front() >= '0' && path.front() <= '9') path.remove_prefix(1);
    return path;
}

}  // namespace web
