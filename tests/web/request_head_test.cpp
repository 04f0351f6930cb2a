/*
 * Checks the request-head functions in two styles. The collecting tests drive collectHead through
 * a scripted receive function that hands over pieces, pauses and finally the peer's end, so splits
 * fall at exact places without a socket. The other tests run tables of literal text through the
 * parsing functions and compare the results case by case. parseRequestLine yields offsets into the
 * head, and the WebSocket key search starts from one of them.
 */
#include "web/request_head.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace web;

// Feeds `chunks` one receive at a time, an empty chunk as a receive with
// nothing yet, then reports the peer's end.
ReceiveFunction chunked(std::vector<std::string> chunks) {
    // The script and its position sit behind a shared pointer, so copies of the lambda continue
    // the same sequence instead of starting over.
    auto state = std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(chunks), 0);
    return [state](std::uint8_t* into, std::size_t length) -> ssize_t {
        auto& [parts, next] = *state;
        if (next >= parts.size()) return 0;
        std::string& part = parts[next];
        // Used-up parts are skipped below, so a part found empty here was scripted as empty and
        // stands for one pause.
        if (part.empty()) {
            ++next;
            return kNothingYet;
        }
        const std::size_t n = std::min(length, part.size());
        std::memcpy(into, part.data(), n);
        part.erase(0, n);
        // Moving on at once keeps a used-up part from being reported as a pause on the next call.
        if (part.empty()) ++next;
        return static_cast<ssize_t>(n);
    };
}

// Collects as the acceptor does: again after each "nothing yet", until done.
std::pair<HeadProgress, std::size_t> collectAll(std::span<std::uint8_t> buffer, const ReceiveFunction& receive) {
    std::size_t received = 0;
    HeadProgress progress;
    // The count carries over between calls, so each one continues behind the bytes already held.
    // The script has finitely many pauses, which ends the loop.
    while ((progress = collectHead(buffer, received, receive)) == HeadProgress::More) {
    }
    return {progress, received};
}

TEST(RequestHead, StopsAtTheEndOfTheHeadEvenWhenItsTerminatorIsSplit) {
    std::vector<std::uint8_t> buffer(kRequestCapacity);
    struct Case {
        std::vector<std::string> chunks;
        HeadProgress progress;
        std::size_t expected;
    };
    // The request line is 14 bytes, so with two full line ends the head is 18. When the peer ends
    // without a terminator, three bytes still count as Complete but two are Ended.
    const std::vector<Case> cases = {
        {{"GET / HTTP/1.0\r\n\r\n", "body"}, HeadProgress::Complete, 18},
        {{"GET / HTTP/1.0\r\n\r", "", "\n", "body"}, HeadProgress::Complete, 18},
        {{"GET / HTTP/1.0\r\n", "\r\n", "body"}, HeadProgress::Complete, 18},
        {{"GET / HTTP/1.0\r\r", "body"}, HeadProgress::Complete, 16},
        // Bytes behind the end that came with it stay; the body's are not asked for.
        {{"GET / HTTP/1.0\r\n\r\nbo", "dy"}, HeadProgress::Complete, 20},
        // "\n\n" is no end: the reader goes on to the peer's end.
        {{"GET / HTTP/1.0\n\n", "", "body"}, HeadProgress::Complete, 20},
        {{"GET"}, HeadProgress::Complete, 3},
        {{"GE"}, HeadProgress::Ended, 2},
        {{}, HeadProgress::Ended, 0},
    };
    for (const Case& c : cases) {
        const auto [progress, n] = collectAll(buffer, chunked(c.chunks));
        EXPECT_EQ(progress, c.progress) << (c.chunks.empty() ? "" : c.chunks[0]);
        EXPECT_EQ(n, c.expected) << (c.chunks.empty() ? "" : c.chunks[0]);
    }
}

TEST(RequestHead, CollectsAcrossReceivesWithNothingYetAndCutsAnEndlessHeadAt32768Bytes) {
    std::vector<std::uint8_t> buffer(kRequestCapacity);
    std::size_t received = 0;
    const ReceiveFunction receive = chunked({"GET /x HTTP/1.0\r\n", "", "X: y\r\n\r\n"});
    EXPECT_EQ(collectHead(buffer, received, receive), HeadProgress::More);
    EXPECT_EQ(received, 17u);
    EXPECT_EQ(collectHead(buffer, received, receive), HeadProgress::Complete);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + received), "GET /x HTTP/1.0\r\nX: y\r\n\r\n");

    // The prefix is 20 bytes, so this head is 40000 bytes without a terminator. A full buffer
    // counts as Complete, not as an error.
    const std::string head = "GET /x HTTP/1.0\r\nX: " + std::string(40000 - 20, 'a');
    EXPECT_EQ(collectAll(buffer, chunked({head.substr(0, 1000), head.substr(1000)})),
              std::make_pair(HeadProgress::Complete, kRequestCapacity));
}

TEST(RequestHead, ReadsGetAndPostInAnyCaseFollowedByBlankOrTab) {
    struct Case {
        const char* head;
        bool valid;
        const char* target;
    };
    // A blank or tab must follow the method: "GET " is valid with an empty target, "GET" is not. A
    // target with no blank behind it runs to the end of the text.
    const std::vector<Case> cases = {
        {"GET /st HTTP/1.0\r\n", true, "/st"},
        {"get /st HTTP/1.0\r\n", true, "/st"},
        {"Post\t \t/update-1/1,0,0,0,1/\r\n", true, "/update-1/1,0,0,0,1/"},
        {"GET /a?b=c\tHTTP/1.0", true, "/a?b=c"},
        {"GET /", true, "/"},
        {"GET ", true, ""},
        {"HEAD / HTTP/1.0\r\n", false, ""},
        {"PUT / HTTP/1.0\r\n", false, ""},
        {"GETX / HTTP/1.0\r\n", false, ""},
        {"GET", false, ""},
    };
    for (const Case& c : cases) {
        const std::string_view head = c.head;
        const RequestLine line = parseRequestLine(head);
        EXPECT_EQ(line.valid, c.valid) << c.head;
        if (line.valid) {
            EXPECT_EQ(head.substr(line.targetBegin, line.targetEnd - line.targetBegin), c.target) << c.head;
        }
    }
}

TEST(RequestHead, FindsTheWebSocketKeyInAnyLetterCase) {
    struct Case {
        const char* head;
        const char* key;
    };
    // Blanks, tabs and further colons before the value are skipped, and a blank or line end closes
    // it, so the second case gives "abc". A missing key and an empty one both give empty text.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhl==\r\n\r\n", "dGhl=="},
        {"GET / HTTP/1.1\r\nsec-websocket-KEY:\t: :abc def\r\n", "abc"},
        {"GET / HTTP/1.1\r\nSec-WebSocket-Key:\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"GET /Sec-WebSocket-Key:abc HTTP/1.1\r\n\r\n", ""},  // the target is not searched
    };
    for (const Case& c : cases) {
        const std::string_view head = c.head;
        EXPECT_EQ(findWebSocketKey(head, parseRequestLine(head).targetEnd), c.key) << c.head;
    }
}

TEST(RequestHead, TellsABrowsersCrossSiteRequest) {
    struct Case {
        const char* headers;
        bool crossSite;
    };
    // The host comparison ignores letter case and takes port 80 as equal to none for http. An
    // Origin without a Host to compare with counts as cross-site, and so does "same-site" in
    // Sec-Fetch-Site.
    const std::vector<Case> cases = {
        {"", false},
        {"Host: 10.0.0.5:8080\r\nOrigin: http://10.0.0.5:8080\r\n", false},
        {"Host: decoder\r\nOrigin: http://DECODER:80\r\n", false},
        {"Host: 10.0.0.5:8080\r\nOrigin: http://evil.example\r\n", true},
        {"Host: 10.0.0.5:8080\r\nOrigin: http://10.0.0.5:8081\r\n", true},
        {"Host: 10.0.0.5:8080\r\nOrigin: null\r\n", true},
        {"Origin: http://10.0.0.5:8080\r\n", true},
        {"Host: x\r\nSec-Fetch-Site: cross-site\r\n", true},
        {"Host: x\r\nSec-Fetch-Site: same-site\r\n", true},
        {"Host: x\r\nOrigin: http://x\r\nSec-Fetch-Site: same-origin\r\n", false},
    };
    for (const Case& c : cases) {
        const std::string head = std::string("GET /websocket HTTP/1.1\r\n") + c.headers + "\r\n";
        EXPECT_EQ(isCrossSiteRequest(head), c.crossSite) << c.headers;
    }
}

TEST(RequestHead, ReadsNumbersAndSaturatesInsteadOfWrapping) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    // Reading passes leading blanks and a sign, then stops at the first character that is no
    // digit; without digits the result is 0.
    const std::vector<Case> cases = {
        {"", 0},       {"x", 0},          {"42", 42},          {"  -7?", -7},        {"+5,1", 5},
        {"0012", 12},  {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.text), c.value) << c.text;
}

TEST(RequestHead, DropsTheInstancePrefix) {
    struct Case {
        const char* path;
        const char* rest;
        std::int32_t index;
    };
    // Instances count from 1 in the path and from 0 in the index: "/instance3" gives 2, while
    // number 0 or none gives 0. An oversized number saturates first and then loses one, hence
    // INT_MAX - 1.
    const std::vector<Case> cases = {
        {"/json-1/", "/json-1/", 0},         {"/instance3/json-1/", "/json-1/", 2},
        {"/instance0/st", "/st", 0},         {"/instance1/update12/", "/update12/", 0},
        {"/instance/x", "/x", 0},            {"/instance", "", 0},
        {"/instance2abc", "abc", 1},         {"/instance99999999999/x", "/x", INT_MAX - 1},
        {"/Instance3/x", "/Instance3/x", 0},
    };
    for (const Case& c : cases) {
        // No case expects -5, so the check fails if index is left unwritten, even for a path
        // without the prefix.
        std::int32_t index = -5;
        EXPECT_EQ(stripInstancePrefix(c.path, index), c.rest) << c.path;
        EXPECT_EQ(index, c.index) << c.path;
    }
}

}  // namespace
