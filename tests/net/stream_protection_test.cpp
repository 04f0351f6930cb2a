// Stream protection against datagrams protected by the independent writer
// (packet_writer.py, AES from python3-cryptography), and the key rules:
// pending-key adoption, keys changed while running, no fallback to plain
// packets, and key texts kept out of the log.

#include "net/stream_protection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/stream_key.h"
#include "net/support/stream_values.h"
#include "net/transport_test_support.h"

namespace {

using nettest::Bytes;
using nettest::fromHex;
using nettest::kSecond;

constexpr const char* kKeyA = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kKeyB = "8f1e2d3c4b5a69788796a5b4c3d2e1f0";

class StreamProtection : public ::testing::Test {
protected:
    void SetUp() override { instance.config.settings.streamProtected.store(true); }

    void setKeys(const std::string& active, const std::string& pending) {
        instance.config.settings.setText(RuntimeSettings::kActiveStreamKey, active);
        instance.config.settings.setText(RuntimeSettings::kPendingStreamKey, pending);
    }

    // Decrypts a copy; returns the packet it yields (empty for 0).
    Bytes open(StreamDecryptor& decryptor, Bytes datagram, std::int64_t now = 0) {
        const auto length = static_cast<std::uint32_t>(datagram.size());
        datagram.resize(std::max<std::size_t>(length, 1));
        datagram.resize(decryptor.decrypt(datagram.data(), length, now));
        return datagram;
    }

    // Every log line so far, checked for key texts: keys never reach the log.
    std::vector<qxtest::LogEntry> drainLogWithoutKeys() {
        std::vector<qxtest::LogEntry> log = instance.drainLog();
        for (const auto& e : log) {
            EXPECT_EQ(e.text.find(kKeyA), std::string::npos) << e.text;
            EXPECT_EQ(e.text.find(kKeyB), std::string::npos) << e.text;
        }
        return log;
    }

    nettest::RecordedInstance instance{{.singleThreaded = true}};
};

TEST(StreamCrc, MatchesTheCheckValues) {
    const std::uint8_t singles[][2] = {{0x01, 0x07}, {0x02, 0x0E}, {0x80, 0x89}, {0xFF, 0xF3}, {0x00, 0x00}};
    for (const auto& s : singles) EXPECT_EQ(StreamProtector::crc8(&s[0], 1), s[1]) << int(s[0]);
    EXPECT_EQ(StreamProtector::crc8(reinterpret_cast<const std::uint8_t*>("abc"), 3), 0x5F);
    EXPECT_EQ(StreamProtector::crc8(reinterpret_cast<const std::uint8_t*>("123456789"), 9), 0xF4);
    EXPECT_EQ(StreamProtector::crc8(nullptr, 0), 0x00);
    const Bytes tail = fromHex("020001000007f8a0a1a2a3a4a5a6a7a8a9aaab");
    EXPECT_EQ(StreamProtector::crc8(tail.data(), tail.size()), 0x72);
}

TEST_F(StreamProtection, OpensTheWorkedDatagram) {
    setKeys(kKeyA, "");
    StreamDecryptor decryptor(&instance.config);
    EXPECT_TRUE(decryptor.ready());
    const Bytes datagram = fromHex("0260aca57da2ae089069a3b6a5d465ad6fa8a9aaab");
    EXPECT_EQ(open(decryptor, datagram), fromHex("02020001000007f8a0a1a2a3a4a5a6a7a8a9aaab"));
}

TEST_F(StreamProtection, OpensEveryLengthTheWriterProtects) {
    // Plain lengths around the 16-byte blocks: 16 (exactly one block), 19 (a
    // 3-byte clear tail), up to 4095; below 16 nothing is encrypted, and such
    // datagrams are dropped.
    const std::vector<std::size_t> lengths = {1, 2, 15, 16, 17, 19, 31, 32, 33, 100, 2048, 4094, 4095};
    std::string descriptions = "[";
    std::vector<Bytes> plains;
    for (std::size_t n : lengths) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>((i * 131 + n * 7 + 3) & 0xFF);
        plains.push_back(plain);
        descriptions += std::string(descriptions.size() > 1 ? "," : "") + R"({"kind":"raw","hex":")" +
                 nettest::toHex(plain.data(), plain.size()) + R"(","key":")" + kKeyB + R"("})";
    }
    descriptions += "]";
    const std::vector<Bytes> datagrams = nettest::writePackets(descriptions);
    ASSERT_EQ(datagrams.size(), lengths.size());

    // The typed text is upper case; the writer used lower case: the same key.
    std::string upper = kKeyB;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    setKeys(upper, "");
    StreamDecryptor decryptor(&instance.config);
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        ASSERT_EQ(datagrams[i].size(), lengths[i] + 1);
        EXPECT_EQ(open(decryptor, datagrams[i]), lengths[i] < 16 ? Bytes{} : plains[i]) << "plain length " << lengths[i];
    }
    drainLogWithoutKeys();
}

TEST_F(StreamProtection, RefusesWhatDoesNotOpen) {
    setKeys(kKeyA, "");
    StreamDecryptor decryptor(&instance.config);
    std::uint8_t none[1] = {0x02};
    EXPECT_EQ(decryptor.decrypt(none, 0, 0), 0u);
    EXPECT_EQ(decryptor.decrypt(none, 1, 0), 0u);
    // Whole datagrams in clear with a matching check byte: nothing encrypted,
    // nothing proves the key, so they are dropped.
    std::uint8_t two[2] = {0x02, 0x00};
    EXPECT_EQ(decryptor.decrypt(two, 2, 0), 0u);
    std::uint8_t sixteen[16] = {0x02};
    sixteen[1] = StreamProtector::crc8(sixteen + 2, 14);
    EXPECT_EQ(decryptor.decrypt(sixteen, 16, 0), 0u);
    // A datagram under another key fails its check byte (this one does; by
    // chance one in 256 would not) and changes no key text.
    const Bytes underB = nettest::writePackets(std::string(R"([{"version":2,"ts":7,"payload":"00112233445566778899","key":")") + kKeyB + "\"}]")[0];
    EXPECT_TRUE(open(decryptor, underB).empty());
    EXPECT_EQ(instance.config.settings.activeStreamKey(), kKeyA);
    EXPECT_EQ(instance.config.settings.pendingStreamKey(), "");
}

TEST_F(StreamProtection, LeavesDatagramsAloneWhenProtectionIsOff) {
    instance.config.settings.streamProtected.store(false);
    setKeys(kKeyA, "");
    StreamDecryptor decryptor(&instance.config);
    const Bytes plain = fromHex("02000001000007f8");
    EXPECT_EQ(open(decryptor, plain), plain);
}

TEST_F(StreamProtection, DropsEverythingWithoutAUsableKeyAndSaysSoOnce) {
    // Protection on, no key: a plain packet is not taken as one, whoever sent it.
    StreamDecryptor decryptor(&instance.config);
    EXPECT_FALSE(decryptor.ready());
    const Bytes plain = fromHex("02000001000007f8");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(open(decryptor, plain, i * kSecond).empty());
    // A text that does not decode is no key either; it is reported once, not per datagram.
    setKeys("0001020304050607", "");
    for (int i = 5; i < 10; ++i) EXPECT_TRUE(open(decryptor, plain, i * kSecond).empty());
    const auto log = drainLogWithoutKeys();
    const std::string noKey = "Stream protection is on but no usable stream key is set - packets are dropped";
    int noKeyMessages = 0, badKeyMessages = 0;
    for (const auto& line : instance.messages.lines()) {
        if (line.text.find(noKey) != std::string::npos) noKeyMessages += line.count;
        if (line.text.find("Failed to decode stream protection key, incorrect length") != std::string::npos) {
            badKeyMessages += line.count;
            EXPECT_EQ(line.type, kStatusFault);
        }
    }
    EXPECT_EQ(noKeyMessages, 1);
    EXPECT_EQ(badKeyMessages, 1);
    EXPECT_EQ(qxtest::countLines(log, "Failed to decode stream protection key, incorrect length"), 1);
}

TEST_F(StreamProtection, AdoptsThePendingKeyWithTheFirstDatagramItOpens) {
    setKeys(kKeyA, kKeyB);
    StreamDecryptor decryptor(&instance.config);
    // Long enough to be encrypted: a datagram under 17 bytes travels in clear.
    const std::vector<Bytes> d = nettest::writePackets(
        std::string("[") + R"({"version":2,"ts":1,"payload":"0101010101010101010101010101010101010101","key":")" + kKeyA + R"("},)" +
        R"({"version":2,"ts":2,"payload":"0202020202020202020202020202020202020202","key":")" + kKeyB + R"("},)" +
        R"({"version":2,"ts":3,"payload":"0303030303030303030303030303030303030303","key":")" + kKeyB + R"("},)" +
        R"({"version":2,"ts":4,"payload":"0404040404040404040404040404040404040404","key":")" + kKeyA + R"("}])");
    EXPECT_EQ(open(decryptor, d[0]).size(), 28u);  // the active key still opens
    EXPECT_EQ(instance.config.settings.pendingStreamKey(), kKeyB);
    Bytes expected = fromHex("02000000000207f8");
    expected.insert(expected.end(), 20, 0x02);
    EXPECT_EQ(open(decryptor, d[1]), expected);
    EXPECT_EQ(instance.config.settings.activeStreamKey(), kKeyB);
    EXPECT_EQ(instance.config.settings.pendingStreamKey(), "");
    EXPECT_EQ(open(decryptor, d[2]).size(), 28u);
    EXPECT_TRUE(open(decryptor, d[3]).empty());  // the old key is gone
    drainLogWithoutKeys();
}

TEST_F(StreamProtection, TakesUpAKeyChangedWhileRunning) {
    setKeys(kKeyA, "");
    StreamDecryptor decryptor(&instance.config);
    const std::vector<Bytes> d = nettest::writePackets(
        std::string("[") + R"({"version":2,"ts":1,"payload":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","key":")" + kKeyA + R"("},)" +
        R"({"version":2,"ts":2,"payload":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","key":")" + kKeyB + R"("}])");
    std::int64_t now = 100 * kSecond;
    EXPECT_EQ(open(decryptor, d[0], now).size(), 28u);
    // The user enters a new key on the web while the stream runs; the sender
    // switches over a little later.
    instance.config.settings.setText(RuntimeSettings::kPendingStreamKey, kKeyB);
    now += StreamDecryptor::kKeyCheckIntervalNs;
    EXPECT_EQ(open(decryptor, d[0], now).size(), 28u);
    EXPECT_EQ(open(decryptor, d[1], now + 1).size(), 28u);
    EXPECT_EQ(instance.config.settings.activeStreamKey(), kKeyB);
    // And a key typed over the active one while running replaces it too.
    instance.config.settings.setText(RuntimeSettings::kActiveStreamKey, kKeyA);
    now += 2 * StreamDecryptor::kKeyCheckIntervalNs;
    EXPECT_EQ(open(decryptor, d[0], now).size(), 28u);
    drainLogWithoutKeys();
}

// A new key beside the active one takes over at the first datagram it opens
// (the rollover). While only the active key opens the stream, that is said
// within seconds in the log and the message list, again once a minute while
// it lasts, and answered on the same line once the new key opens or the
// active one is typed again. A key changed again has a grace of its own.
TEST_F(StreamProtection, SaysWhenANewKeyOpensNothingWhileThePreviousOneStillDoes) {
    const std::string unused =
        "Key change: the new stream key has opened no packet yet; the stream plays under the previous one, and a "
        "restart would drop it - give the encoder the new key, or activate the previous one again under Security";
    const std::string opens = "Key change: the new stream key opens the stream now";
    const std::string back = "Key change: the stream key is the one the stream plays under again";
    constexpr const char* kKeyC = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    constexpr const char* kKeyD = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    auto under = [](const char* key) {
        return nettest::writePackets(std::string(R"([{"version":2,"ts":1,"payload":")") + std::string(40, 'c') +
                                     R"(","key":")" + key + "\"}]")[0];
    };
    const Bytes underA = under(kKeyA), underB = under(kKeyB), underC = under(kKeyC);
    setKeys(kKeyA, "");
    StreamDecryptor decryptor(&instance.config);
    std::int64_t now = 100 * kSecond;
    // The key-change line of the list, empty while there is none; there is never more than one.
    auto listed = [&] {
        std::string text;
        int count = 0;
        for (const auto& line : instance.messages.lines()) {
            if (line.key != kKeyStreamKeyChange) continue;
            ++count;
            text = line.text.substr(20);
        }
        EXPECT_LE(count, 1);
        return text;
    };
    // A packet every 20 ms for `seconds`; the seconds after which the list read `text`, if it came to.
    auto play = [&](const Bytes& datagram, double seconds, const std::string& text) {
        std::optional<double> after;
        for (int i = 0; i < static_cast<int>(seconds * 50); ++i) {
            now += kSecond / 50;
            EXPECT_FALSE(open(decryptor, datagram, now).empty());
            if (!after && listed() == text) after = (i + 1) / 50.0;
        }
        return after;
    };

    EXPECT_FALSE(play(underA, 5.0, unused));  // no new key: nothing to say
    setKeys(kKeyA, kKeyB);
    const auto said = play(underA, 65.0, unused);
    ASSERT_TRUE(said);
    EXPECT_GE(*said, 3.0);
    EXPECT_LE(*said, 3.3);  // the key texts are looked at every 0.2 s
    EXPECT_TRUE(play(underB, 0.02, opens));
    EXPECT_EQ(instance.config.settings.activeStreamKey(), kKeyB);

    // The sender switches within the grace: the rollover, nothing said.
    setKeys(kKeyB, kKeyC);
    EXPECT_FALSE(play(underB, 2.0, unused));
    EXPECT_TRUE(play(underC, 0.02, opens));  // the line of the last change, unchanged
    EXPECT_EQ(instance.config.settings.activeStreamKey(), kKeyC);

    // Changed again before the grace ran out: the grace starts again.
    setKeys(kKeyC, kKeyA);
    EXPECT_FALSE(play(underC, 2.8, unused));
    setKeys(kKeyC, kKeyD);
    EXPECT_FALSE(play(underC, 2.8, unused));
    EXPECT_TRUE(play(underC, 1.0, unused));
    // The key played under typed again: answered, and no more said.
    setKeys(kKeyC, kKeyC);
    EXPECT_TRUE(play(underC, 0.4, back));
    EXPECT_FALSE(play(underC, 65.0, unused));

    std::size_t warnings = 0, answers = 0;
    for (const auto& line : drainLogWithoutKeys()) {
        if (line.text == unused) {
            EXPECT_EQ(line.level, QuendrixLogger::kWarning);
            ++warnings;
        }
        if (line.text == opens || line.text == back) {
            EXPECT_EQ(line.level, QuendrixLogger::kInfo);
            ++answers;
        }
    }
    EXPECT_EQ(warnings, 3u);  // twice a minute apart for B, once for D
    EXPECT_EQ(answers, 2u);
}

TEST_F(StreamProtection, ChecksTypedKeys) {
    struct Case {
        std::string text;
        bool valid;
        bool reported;
    };
    const Case cases[] = {
        {"000102030405060708090A0B0C0D0E0F", true, false},
        {"000102030405060708090a0B0c0D0e0F", true, false},
        {"000102030405060708090a0b0c0d0e0", false, true},    // 31 digits
        {"000102030405060708090a0b0c0d0e0f0", false, true},  // 33 digits
        {"000102030405060708090a0b0c0d0e0g", false, true},   // not a digit
        {"", false, false},                                  // refused quietly
    };
    int expectedReports = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(activateTypedKey(c.text, &instance.config), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(instance.config.settings.pendingStreamKey(), c.text);  // stored as typed
        }
        expectedReports += c.reported ? 1 : 0;
    }
    const auto log = instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, "Failed to decode stream protection key, incorrect length"), expectedReports);
}

}  // namespace
