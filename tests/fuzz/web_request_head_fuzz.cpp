// A browser's request head as the acceptor collects it: bytes arriving in
// pieces the fuzzer chooses, receives with nothing yet between them (the
// acceptor calls again on the next readiness), heads cut at the capacity and
// peers that end or fail early. The collector must take the bytes in order,
// never ask for a byte once the head is complete or the buffer full, and say
// Complete, More or Ended exactly when a plain search of what it holds says
// so. The head it hands over then goes through the request line, the
// WebSocket key, the cross-site headers and the Host name's classification,
// the instance prefix and the numbers in a path, as a worker takes it apart.
// The buffer is exactly the capacity, so a write past it is caught.
//
// Input: steps, each a byte `op`: op % 8 of 0 to 4 a piece of the next
// 1 + op / 8 bytes; 5 a receive with nothing yet; 6 a run of the next byte,
// (1 + the byte after) x 256 times; 7 the peer's end (op & 8: a failed
// receive). When the steps run out, the peer ends.
//
// The input's last four bytes also pick a browser's Origin, Host and
// Sec-Fetch-Site headers from tables whose verdicts are known: the head made
// of them must be judged cross-site and foreign exactly when the rules say,
// and may change values and read secrets only when it is neither.

#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/request_head.h"
#include "web/request_origin.h"
#include "web/static_files.h"

namespace {

// The end of the first head in `data`, searched for without the collector's shortcuts.
std::optional<std::size_t> plainHeadEnd(std::string_view data) {
    const std::size_t doubleReturn = data.find("\r\r");
    const std::size_t crlfs = data.find("\r\n\r\n");
    std::optional<std::size_t> end;
    if (doubleReturn != std::string_view::npos) end = doubleReturn + 2;
    if (crlfs != std::string_view::npos && (!end || crlfs + 4 < *end)) end = crlfs + 4;
    return end;
}

// The peer: what it has sent so far and what it does on the next receive.
struct Peer {
    const std::uint8_t* next;
    const std::uint8_t* end;
    std::string sent;           // every byte offered so far, in order
    std::size_t taken = 0;      // of them, the bytes the collector received
    std::size_t pending = 0;    // bytes of the current piece not yet received
    bool nothingYet = false;    // the next receive finds nothing
    ssize_t ending = 1;         // 0 or -1 once the peer ended
    ssize_t last = 0;           // what the last receive returned

    // Takes steps until one offers something, or the peer ends when they run out.
    void step() {
        while (pending == 0 && !nothingYet && ending > 0) {
            if (next >= end) {
                ending = 0;
                return;
            }
            const std::uint8_t op = *next++;
            switch (op % 8) {
                case 5: nothingYet = true; break;
                case 6: {
                    if (end - next < 2) {
                        next = end;
                        break;
                    }
                    const std::size_t run = (1 + std::size_t{next[1]}) * 256;
                    sent.append(run, static_cast<char>(next[0]));
                    pending += run;
                    next += 2;
                    break;
                }
                case 7: ending = (op & 8) != 0 ? -1 : 0; break;
                default: {
                    const std::size_t n = std::min<std::size_t>(1 + op / 8, static_cast<std::size_t>(end - next));
                    sent.append(reinterpret_cast<const char*>(next), n);
                    pending += n;
                    next += n;
                    break;
                }
            }
        }
    }
};

// A Host header's name and port as the browser sent them, and whether the
// name is the machine's own: an address, "localhost" or its host name.
struct HostChoice {
    std::string name;  // lower case
    std::string port;  // "" for none
    bool own;
};

// The machine's short host name in lower case, as gethostname gives it.
std::string machineName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    std::string out(name);
    if (const std::size_t dot = out.find('.'); dot != std::string::npos) out.resize(dot);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// `text` with the letters upper-cased where `mask` has a bit (its 8 bits in turn).
std::string mixCase(std::string_view text, unsigned mask) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (((mask >> (i % 8)) & 1) != 0) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
    return out;
}

// A head with the Host, Origin and Sec-Fetch-Site headers the four bytes of
// `choice` pick, and the verdicts the rules give it, worked out from the
// tables' own columns.
struct ChosenHead {
    std::string head;
    bool crossSite = false;
    bool foreignHost = false;
};

ChosenHead chosenHead(const std::uint8_t* choice) {
    static const std::vector<HostChoice> hosts = {
        {"localhost", "", true},           {"localhost", ":8080", true},         {"127.0.0.1", "", true},
        {"192.168.1.20", ":8080", true},   {"[::1]", ":8080", true},             {"[fe80::1]", "", true},
        {"decoder.example.net", "", false}, {"localhost.example", ":80", false}, {"127.0.0.1.example", "", false},
        {machineName(), "", true},         {machineName(), ":443", true},        {"elsewhere.example", ":8080", false},
    };
    struct Scheme {
        std::string_view text;
        std::string_view defaultPort;
        bool web;  // a scheme our pages are served under
    };
    static constexpr Scheme kSchemes[] = {{"http://", ":80", true}, {"https://", ":443", true},
                                          {"HTTP://", ":80", true}, {"ftp://", "", false},
                                          {"", "", false},          {"null", "", false}};
    static constexpr std::string_view kPorts[] = {"", ":80", ":443", ":8080"};
    struct Site {
        std::string_view text;
        bool other;  // another site sent it
    };
    static constexpr Site kSites[] = {{"same-origin", false}, {"none", false},      {"cross-site", true},
                                      {"same-site", true},    {"Cross-Site", true}, {"SAME-SITE", true}};

    const unsigned pick = choice[0], originPick = choice[1], sitePick = choice[2], mask = choice[3];
    const bool hasHost = (pick & 0x80) == 0;
    const HostChoice& host = hosts[(pick & 0x7F) % hosts.size()];
    const bool hasOrigin = (originPick & 0x80) == 0;
    const Scheme& scheme = kSchemes[(originPick & 7) % 6];
    const std::string_view originPort = kPorts[(originPick >> 3) & 3];
    // The Origin names the Host header's name, or that of another row.
    const HostChoice& named = (originPick & 0x20) == 0 ? host : hosts[((pick & 0x7F) + 1 + (originPick >> 6)) % hosts.size()];
    const bool hasSite = (sitePick & 0x80) == 0;
    const Site& site = kSites[(sitePick & 0x3F) % 6];

    // The headers in an order and a letter case the input chooses, with blanks around values.
    std::vector<std::string> lines;
    if (hasHost) lines.push_back(mixCase("host", mask) + ((mask & 1) != 0 ? ": " : ":") + mixCase(host.name, mask >> 1) + host.port);
    if (hasOrigin) {
        const std::string origin = scheme.text == "null" ? std::string("null")
                                                         : std::string(scheme.text) + mixCase(named.name, mask >> 2) +
                                                               std::string(originPort) + ((sitePick & 0x40) != 0 ? "/" : "");
        lines.push_back(mixCase("origin", mask >> 3) + ": " + origin + ((mask & 2) != 0 ? " \t" : ""));
    }
    if (hasSite) lines.push_back(mixCase("sec-fetch-site", mask >> 4) + ":\t" + std::string(site.text));
    for (std::size_t turn = 0; turn < (mask >> 5) % 3 && turn + 1 < lines.size(); ++turn) std::swap(lines[turn], lines[turn + 1]);

    ChosenHead out;
    out.head = "POST /update-1/525,0,0,0,0,1,8081/ HTTP/1.1\r\n";
    for (const std::string& line : lines) out.head += line + "\r\n";
    out.head += "\r\n";
    // Foreign: a Host header that names something other than this machine.
    out.foreignHost = hasHost && !host.own;
    // Cross-site: the fetch metadata names another site, or the Origin is no
    // page of ours or differs from the Host header in name or port (a missing
    // port is the scheme's default).
    bool originDiffers = false;
    if (hasOrigin) {
        const std::string_view fromOrigin = originPort.empty() ? scheme.defaultPort : originPort;
        const std::string_view fromHost = host.port.empty() ? scheme.defaultPort : std::string_view(host.port);
        originDiffers = !scheme.web || !hasHost || named.name != host.name || fromOrigin != fromHost;
    }
    out.crossSite = (hasSite && site.other) || originDiffers;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size >= 4) {
        const ChosenHead chosen = chosenHead(data + size - 4);
        const web::RequestOrigin origin = web::classifyRequest(chosen.head);
        const bool allowed = !chosen.crossSite && !chosen.foreignHost;
        if (origin.crossSite != chosen.crossSite || origin.foreignHost != chosen.foreignHost ||
            origin.maySetValues() != allowed || origin.mayReadSecrets() != allowed) {
            std::abort();
        }
    }
    Peer peer{data, data + size};
    std::vector<std::uint8_t> buffer(web::kRequestCapacity);
    std::size_t received = 0;
    bool done = false;
    const web::ReceiveFunction receive = [&](std::uint8_t* into, std::size_t length) -> ssize_t {
        // Asked only while the head is incomplete, for exactly the room left.
        const std::string_view held(reinterpret_cast<const char*>(buffer.data()), received);
        if (done || received >= buffer.size() || plainHeadEnd(held) || into != buffer.data() + received ||
            length != buffer.size() - received || peer.taken != received) {
            std::abort();
        }
        peer.step();
        if (peer.nothingYet) {
            peer.nothingYet = false;
            return peer.last = web::kNothingYet;
        }
        if (peer.pending == 0) return peer.last = peer.ending;
        const std::size_t n = std::min(length, peer.pending);
        std::memcpy(into, peer.sent.data() + peer.taken, n);
        peer.taken += n;
        peer.pending -= n;
        return peer.last = static_cast<ssize_t>(n);
    };

    web::HeadProgress progress = web::HeadProgress::More;
    std::size_t before = 0;  // what the collector held before its last receive
    while (progress == web::HeadProgress::More) {
        progress = web::collectHead(buffer, received, receive);
        before = peer.last > 0 ? received - static_cast<std::size_t>(peer.last) : received;
        const std::string_view held(reinterpret_cast<const char*>(buffer.data()), received);
        if (received > buffer.size() || received != peer.taken || held != std::string_view(peer.sent).substr(0, received)) {
            std::abort();
        }
        const bool complete = plainHeadEnd(held).has_value() || received == buffer.size();
        const bool ended = peer.last == 0 || peer.last == -1;
        switch (progress) {
            case web::HeadProgress::More:
                if (complete || peer.last != web::kNothingYet) std::abort();
                break;
            case web::HeadProgress::Complete:
                if (!complete && !(ended && received >= web::kShortestRequest)) std::abort();
                break;
            case web::HeadProgress::Ended:
                if (complete || !ended || received >= web::kShortestRequest) std::abort();
                break;
        }
    }
    done = true;
    // The last receive completed the head: what came before it did not.
    if (plainHeadEnd(std::string_view(peer.sent).substr(0, before)) || before >= buffer.size()) std::abort();
    if (progress == web::HeadProgress::Ended) return 0;

    // The worker's copy: the head and a NUL behind it.
    std::vector<std::uint8_t> request(received + 1, 0);
    std::memcpy(request.data(), buffer.data(), received);
    const std::string_view head(reinterpret_cast<const char*>(request.data()), received);
    const web::RequestLine line = web::parseRequestLine(head);
    if (line.valid) {
        if (line.targetBegin > line.targetEnd || line.targetEnd > head.size()) std::abort();
        (void)web::findWebSocketKey(head, line.targetEnd);
        std::int32_t instance = 0;
        const std::string_view path =
            web::stripInstancePrefix(head.substr(line.targetBegin, line.targetEnd - line.targetBegin), instance);
        (void)web::parseDecimal(path);
        (void)web::contentTypeOf(path);
    }
    (void)web::classifyRequest(head);
    // The same head with its Host header replaced by the machine's own name
    // or an address is never foreign.
    for (const std::string_view own : {"localhost:8080", "127.0.0.1", "[::1]:8080"}) {
        const std::string named = "GET / HTTP/1.1\r\nHost: " + std::string(own) + "\r\n" + std::string(head);
        if (web::classifyRequest(named).foreignHost) std::abort();
    }
    return 0;
}
