/*
 * Checks the WebSocket layer from both directions. Hand-built client frames go through the frame
 * reader by way of in-memory receive functions, and the tests compare the kind, header length and
 * unmasked text that come out, as well as the bytes used up. The reply side runs a real writer
 * over a local socket pair while a thread gathers what arrives, so the expected headers are
 * compared byte by byte. In those tests the writer's end has to be closed before the gathered
 * bytes may be looked at.
 */
#include "web/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "web/reply_writer.h"

namespace {

using namespace web;
using Bytes = std::vector<std::uint8_t>;

// At 134 characters this text plus a two-byte code makes 136, which passes 125 and so makes the
// error reply use the 16-bit length form.
const std::string kSessionError =
    "Session is no longer active. If you are trying to remotely control Korvan Quendrix Decoder, use (fake) "
    "session ID -1, so /update-1/...";

// One byte per receive: frames must come together from many small reads.
ReceiveFunction trickle(Bytes bytes) {
    // Data and read position sit behind a shared pointer, so copies of the returned function go on
    // from one common position and the bytes outlive this call.
    auto state = std::make_shared<std::pair<Bytes, std::size_t>>(std::move(bytes), 0);
    return [state](std::uint8_t* into, std::size_t length) -> ssize_t {
        auto& [data, next] = *state;
        // Zero stands for the end of the stream, as with a socket read. A frame cut short
        // therefore ends in a result instead of a wait.
        if (next >= data.size() || length == 0) return 0;
        *into = data[next++];
        return 1;
    };
}

// Builds a frame as a client would send it, with the first header byte taken as given. A
// lengthForm of 0 picks the shortest length encoding, 126 forces the 16-bit form on a short
// payload and 127 the 64-bit form. Payloads above 0xFFFF get the 64-bit form whatever was asked
// for.
Bytes clientFrame(std::uint8_t first, const std::string& payload, bool masked = true, int lengthForm = 0) {
    const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    Bytes frame{first};
    const std::uint8_t mask = masked ? 0x80 : 0x00;
    const std::size_t n = payload.size();
    if (lengthForm == 0 && n < 126) {
        frame.push_back(static_cast<std::uint8_t>(mask | n));
    } else if (lengthForm != 127 && n <= 0xFFFF) {
        // Lengths go out high byte first: 300 becomes 0x01 0x2C behind the marker 126.
        frame.insert(frame.end(), {static_cast<std::uint8_t>(mask | 126), std::uint8_t(n >> 8), std::uint8_t(n)});
    } else {
        frame.push_back(mask | 127);
        for (int i = 7; i >= 0; --i) frame.push_back(std::uint8_t(std::uint64_t(n) >> (8 * i)));
    }
    // The key is written even when masked is false. Only the mask bit and the XOR are dropped
    // then, so the payload of an unmasked frame still starts at offset 6.
    frame.insert(frame.end(), key, key + 4);
    for (std::size_t i = 0; i < n; ++i) frame.push_back(std::uint8_t(payload[i]) ^ (masked ? key[i % 4] : 0));
    return frame;
}

TEST(WebSocket, AnswersTheHandshakeWithTheRfcAcceptValue) {
    EXPECT_EQ(webSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string reply = handshakeReply("dGhlIHNhbXBsZSBub25jZQ==");
    // The fixed size pins the status line and the other headers too, which the check of the ending
    // alone would not cover.
    EXPECT_EQ(reply.size(), 203u);
    EXPECT_TRUE(reply.ends_with("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"));
    // The whole key is hashed, however long.
    EXPECT_NE(webSocketAccept(std::string(200, 'a')), webSocketAccept(std::string(199, 'a')));
}

// The acceptor collects a frame by clientFrameLength before a worker reads it:
// the two must agree on every frame's end, so that nothing of the next frame is
// taken and the reader never waits for a byte that is not there.
TEST(WebSocket, TheCollectorTakesExactlyTheBytesTheReaderReads) {
    // Above 0xFFFF, so clientFrame has to use the 64-bit length for it.
    const std::string big(70000, 'b');
    struct Case {
        const char* what;
        Bytes frame;
        bool fake;
        FrameKind kind;
    };
    const Case cases[] = {
        {"short text", clientFrame(0x81, "/update-1/"), false, FrameKind::Data},
        {"16-bit length", clientFrame(0x82, std::string(300, 'a')), false, FrameKind::Data},
        {"64-bit length of a short payload", clientFrame(0x81, "abc", true, 127), false, FrameKind::Data},
        {"ping", clientFrame(0x89, "hi"), false, FrameKind::Ping},
        {"too large", clientFrame(0x81, big), false, FrameKind::Refused},
        {"control with a 16-bit length", clientFrame(0x88, "x", true, 126), false, FrameKind::Refused},
        {"raw test mode", clientFrame(0x00, "12345678"), true, FrameKind::Data},
    };
    for (const Case& c : cases) {
        Bytes stream = c.frame;
        // A second frame follows directly, so a collector that asks for too much picks up its
        // bytes and the lengths no longer match.
        const Bytes next = clientFrame(0x81, "next");
        stream.insert(stream.end(), next.begin(), next.end());
        // Byte by byte as the acceptor asks for them.
        Bytes collected;
        // The wanted length is asked for again after each byte, because the first header bytes
        // decide how long the rest is. Collecting stops as soon as no more is wanted than is
        // already there.
        for (std::size_t wanted; (wanted = clientFrameLength(collected, c.fake, kRequestBufferSize)) > collected.size();) {
            collected.push_back(stream[collected.size()]);
        }
        std::size_t read = 0;
        Bytes buffer(kRequestBufferSize);
        // Hands out at most what was collected and then returns 0. A reader that wants more than
        // the collector took sees the end of the stream and fails the checks below instead of
        // hanging.
        const ClientFrame frame = readClientFrame(buffer, c.fake, [&](std::uint8_t* into, std::size_t length) {
            const std::size_t n = std::min(length, collected.size() - read);
            std::memcpy(into, collected.data() + read, n);
            read += n;
            return static_cast<ssize_t>(n);
        });
        EXPECT_EQ(frame.kind, c.kind) << c.what;
        EXPECT_EQ(read, collected.size()) << c.what;
        // For a refused frame only the agreement of collector and reader counts, since its payload
        // need not have been collected.
        if (c.kind != FrameKind::Refused) EXPECT_EQ(collected, Bytes(c.frame.begin(), c.frame.end())) << c.what;
    }
}

TEST(WebSocket, ReadsFramesByteByByteAndUnmasksThem) {
    // One buffer serves all cases in turn, so a result must not depend on what an earlier frame
    // left behind.
    Bytes buffer(kRequestBufferSize);
    struct Case {
        Bytes wire;
        FrameKind kind;
        // Offset of the payload: 2 + 4 key bytes = 6, with a 16-bit length 8, with a 64-bit length
        // 14.
        std::size_t header;
        std::string text;
    };
    const std::string long300(300, 'q');
    // Some rows hold less obvious rules. The text of a data frame ends at its first zero byte, so
    // "ab\0cd" reads as "ab". A continuation frame, an unknown opcode and a ping of more than 125
    // bytes are refused. The last two rows stop inside the key and before the length byte, which
    // counts as broken.
    const std::vector<Case> cases = {
        {clientFrame(0x81, "/update-1"), FrameKind::Data, 6, "/update-1"},
        {clientFrame(0x82, "/json-1/"), FrameKind::Data, 6, "/json-1/"},
        {clientFrame(0x81, long300), FrameKind::Data, 8, long300},
        {clientFrame(0x81, "/x", true, 127), FrameKind::Data, 14, "/x"},
        {clientFrame(0x81, "/unmasked", false), FrameKind::Data, 6, "/unmasked"},
        {clientFrame(0x01, "/first-fragment"), FrameKind::Data, 6, "/first-fragment"},
        {clientFrame(0x81, std::string("ab\0cd", 5)), FrameKind::Data, 6, "ab"},
        {clientFrame(0x89, "abc"), FrameKind::Ping, 6, "abc"},
        {clientFrame(0x8A, ""), FrameKind::Pong, 6, ""},
        {clientFrame(0x88, "\x03\xE8"), FrameKind::Close, 6, "\x03\xE8"},
        {clientFrame(0x80, "/more"), FrameKind::Refused, 6, ""},
        {clientFrame(0x83, "x"), FrameKind::Refused, 6, ""},
        {clientFrame(0x8B, "x"), FrameKind::Refused, 6, ""},
        {clientFrame(0x89, std::string(130, 'p')), FrameKind::Refused, 0, ""},
        {Bytes{0x81, 0x85, 1, 2}, FrameKind::Broken, 6, ""},
        {Bytes{0x81}, FrameKind::Broken, 0, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ClientFrame frame = readClientFrame(buffer, false, trickle(c.wire));
        EXPECT_EQ(frame.kind, c.kind) << "case " << i;
        // Header length and text have no agreed value for these two kinds, so what the table holds
        // there is only a filler.
        if (c.kind == FrameKind::Refused || c.kind == FrameKind::Broken) continue;
        EXPECT_EQ(frame.headerLength, c.header) << "case " << i;
        EXPECT_EQ(frame.text, c.text) << "case " << i;
    }
}

TEST(WebSocket, RefusesFramesThatDoNotFitTheBuffer) {
    Bytes buffer(kRequestBufferSize);
    // The 8 bytes are the header with a 16-bit length and the key, and one more byte has to stay
    // free behind the payload. A single character more must tip the frame into refusal.
    const std::size_t fits = kRequestBufferSize - 8 - 1;
    EXPECT_EQ(readClientFrame(buffer, false, trickle(clientFrame(0x81, std::string(fits, 'a')))).kind, FrameKind::Data);
    EXPECT_EQ(readClientFrame(buffer, false, trickle(clientFrame(0x81, std::string(fits + 1, 'a')))).kind,
              FrameKind::Refused);
    // A 64-bit length near the top of the range must not wrap any size check.
    Bytes huge{0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    // The eight length bytes spell 2 to the power of 63, which turns negative if it is ever held
    // in a signed 64-bit number.
    EXPECT_EQ(readClientFrame(buffer, false, trickle(huge)).kind, FrameKind::Refused);
}

TEST(WebSocket, TakesEveryRecordAsAnEightByteTextInTheRawTestMode) {
    Bytes buffer(kRequestBufferSize);
    // The second byte announces a length of 0, yet eight characters must be read: in this mode the
    // length field does not decide.
    Bytes record{0x00, 0x80, 1, 2, 3, 4};
    const std::string text = "/json-1/";
    // The key is taken from the record itself, at offsets 2 to 5. The first character '/' (0x2F)
    // XOR 1 goes out as 0x2E.
    for (std::size_t i = 0; i < 8; ++i) record.push_back(std::uint8_t(text[i]) ^ record[2 + i % 4]);
    const ClientFrame frame = readClientFrame(buffer, true, trickle(record));
    EXPECT_EQ(frame.kind, FrameKind::Data);
    EXPECT_EQ(frame.text, "/json-1/");
}

TEST(WebSocket, AnswersPingAndCloseInPlace) {
    Bytes buffer(kRequestBufferSize);
    ClientFrame ping = readClientFrame(buffer, false, trickle(clientFrame(0x89, "abc")));
    const auto pong = controlReply(buffer, ping);
    // Server frames carry neither mask bit nor key, so the length byte is a plain 3 and the
    // payload comes back unmasked. The comparison has to come before the next read, which reuses
    // the buffer.
    EXPECT_EQ(Bytes(pong.begin(), pong.end()), (Bytes{0x8A, 0x03, 'a', 'b', 'c'}));
    ClientFrame close = readClientFrame(buffer, false, trickle(clientFrame(0x88, "\x03\xE8")));
    const auto echo = controlReply(buffer, close);
    EXPECT_EQ(Bytes(echo.begin(), echo.end()), (Bytes{0x88, 0x02, 0x03, 0xE8}));
}

// A writer on one end of a socket pair, and what arrives at the other.
class Writers : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        connection_ = std::make_unique<Connection>(fds[0]);
        peer_ = fds[1];
        // Reading runs beside the test because some tests write several hundred thousand bytes.
        // Without a reader the socket's buffer could fill up and block the writer for good.
        reader_ = std::thread([this] {
            std::uint8_t chunk[65536];
            for (;;) {
                const ssize_t n = ::read(peer_, chunk, sizeof chunk);
                if (n <= 0) break;
                received_.insert(received_.end(), chunk, chunk + n);
            }
        });
    }
    void TearDown() override {
        // A test that never asked for the bytes still has a running thread, and destroying a
        // joinable std::thread ends the program.
        if (reader_.joinable()) received();
        ::close(peer_);
    }
    // Everything written, once the writer's end is closed.
    const Bytes& received() {
        // Closing comes first: it gives the reader its end of stream, without which the join would
        // never return. After the join the bytes can be read without a lock. A second call in the
        // same test would join a finished thread again and throw.
        connection_->close();
        reader_.join();
        return received_;
    }

    std::unique_ptr<Connection> connection_;
    ReplyWriter writer_;
    int peer_ = -1;
    std::thread reader_;
    // Belongs to the reader thread until it has been joined.
    Bytes received_;
};

TEST_F(Writers, FramesTextRepliesByLength) {
    writer_.attach(connection_.get(), true);
    // 125 is the last length that fits the short form, 126 the first to need 16 bits, and 70000
    // needs the 64-bit form.
    for (const std::size_t length : {std::size_t{125}, std::size_t{126}, std::size_t{70000}}) {
        writer_.bufferText(std::string(length, 't'));
        writer_.flushTextFrame(true);
    }
    const Bytes& out = received();
    const Bytes h125{0x81, 0x7D}, h126{0x81, 0x7E, 0x00, 0x7E}, h70000{0x81, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70};
    ASSERT_EQ(out.size(), 2 + 125 + 4 + 126 + 10 + 70000);
    EXPECT_TRUE(std::equal(h125.begin(), h125.end(), out.begin()));
    // The second frame starts at 2 + 125 = 127 and the third 4 + 126 = 130 bytes later.
    EXPECT_TRUE(std::equal(h126.begin(), h126.end(), out.begin() + 127));
    EXPECT_TRUE(std::equal(h70000.begin(), h70000.end(), out.begin() + 127 + 130));
}

TEST_F(Writers, SplitsLongTextIntoContinuationFrames) {
    writer_.attach(connection_.get(), true);
    writer_.bufferText(std::string(300000, 'a'));
    writer_.bufferText(std::string(300000, 'b'));  // would pass the flush length: the a's go first
    writer_.flushTextFrame(true);
    const Bytes& out = received();
    // Both halves exceed 0xFFFF, so each frame has a ten-byte header.
    ASSERT_EQ(out.size(), 10 + 300000 + 10 + 300000);
    EXPECT_EQ(out[0], 0x01);   // first frame, not final
    EXPECT_EQ(out[10], 'a');
    EXPECT_EQ(out[10 + 300000], 0x80);  // final continuation
    EXPECT_EQ(out[20 + 300000], 'b');
}

TEST_F(Writers, SendsBinaryRepliesWithTheMessageCodeInTheFirstFrameOnly) {
    writer_.attach(connection_.get(), true);
    std::uint8_t* data = writer_.replyBuffer() + ReplyWriter::kUpdateOffset;
    std::memset(data, 0x55, 1000);
    // One complete message, then a second one spread over three frames: the third argument tells
    // whether a frame ends its message.
    writer_.sendFrame(data, 1000, true, 0);
    writer_.sendFrame(data, 10, false, 0);
    writer_.sendFrame(data, 10, false, 0);
    writer_.sendFrame(data, 10, true, 0);
    const Bytes& out = received();
    // The length 0x03EA is 1002, the 1000 data bytes and the two bytes of the code, which is 0
    // here.
    const Bytes single{0x82, 0x7E, 0x03, 0xEA, 0x00, 0x00};
    ASSERT_EQ(out.size(), 6 + 1000 + (2 + 12) + (2 + 10) + (2 + 10));
    EXPECT_TRUE(std::equal(single.begin(), single.end(), out.begin()));
    // The split message starts at 6 + 1000. Its first frame takes 2 + 12 bytes, so the next
    // headers lie at 1020 and 1032, and these later frames have no code.
    EXPECT_EQ(out[1006], 0x02);
    EXPECT_EQ(out[1007], 12);
    EXPECT_EQ(out[1020], 0x00);
    EXPECT_EQ(out[1032], 0x80);
    EXPECT_FALSE(writer_.inMessage());
}

TEST_F(Writers, SendsErrorsAsFramesOrPages) {
    writer_.attach(connection_.get(), true);
    writer_.sendErrorPage(404, "NOT FOUND", "Page not found");
    writer_.sendErrorPage(409, "SESSION ERROR", kSessionError);
    writer_.sendErrorPage(404, "NOT FOUND", "odd");
    // Inside a message in progress the error ends it, without a code.
    std::uint8_t* data = writer_.replyBuffer() + ReplyWriter::kUpdateOffset;
    writer_.sendFrame(data, 4, false, 0);
    writer_.sendErrorPage(409, "SESSION ERROR", "xy");
    // From here on the same call has to produce a plain HTTP page instead of a frame.
    writer_.setUpgraded(false);
    writer_.sendErrorPage(404, "NOT FOUND", "Page not found");
    const Bytes& out = received();
    // The code leads the payload high byte first: 404 is 0x0194, and with the 14 characters of the
    // text the length is 0x10.
    Bytes expected{0x82, 0x10, 0x01, 0x94};
    expected.insert(expected.end(), {'P', 'a', 'g', 'e', ' ', 'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'});
    expected.insert(expected.end(), {0x82, 0x7E, 0x00, 0x88, 0x01, 0x99});
    expected.insert(expected.end(), kSessionError.begin(), kSessionError.end());
    // A text of odd length gets a zero byte added, so the payload is 2 + 3 + 1 = 6 bytes.
    expected.insert(expected.end(), {0x82, 0x06, 0x01, 0x94, 'o', 'd', 'd', 0x00});
    // The test never fills these four bytes, so the expected values are read back from the buffer
    // they were sent from.
    expected.insert(expected.end(), {0x02, 0x06, 0x00, 0x00, data[0], data[1], data[2], data[3]});
    expected.insert(expected.end(), {0x80, 0x02, 'x', 'y'});
    const std::string page = "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\nPage not found";
    expected.insert(expected.end(), page.begin(), page.end());
    EXPECT_EQ(out, expected);
}

TEST_F(Writers, WritesTheTwoHeaderForms) {
    writer_.attach(connection_.get(), false);
    writer_.sendOkHeader("text/html; charset=UTF-8", CacheForm::NoCache);
    writer_.sendOkHeader("text/css", CacheForm::Static);
    const Bytes& out = received();
    const std::string noCache =
        "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
        "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n";
    // Guards the literal above against a slip in typing, independently of the writer.
    EXPECT_EQ(noCache.size(), 141u);
    EXPECT_EQ(std::string(out.begin(), out.end()),
              noCache + "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\nCache-Control: max-age=3600\r\n\r\n");
}

}  // namespace
