/*
 * Feeds packets to the block decoder and checks what comes out: residual codes, side data, decoded
 * chunks, timestamps, log texts and the error state. Payloads come from a separate writer program
 * or from bytes given here; makeRecord wraps them with the packet options, and the rig passes the
 * record to the decoder as a reset or a following packet. A good packet moves the expected
 * timestamp on and leaves a chunk to pop, while a faulty one sets the context's error flag and
 * leaves none. Most tests begin with a reset packet, since that brings the stream settings.
 */
#include "codec/quendrix_block_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"
#include "codec/packet_support.h"
#include "codec/support/decoder_values.h"

namespace {

using codectest::contains;
using codectest::DecodingRig;
using codectest::fromHex;
using codectest::kBitstreamError;
using codectest::makeRecord;
using codectest::PacketOptions;
using codectest::runPayloadWriter;
using codectest::TestInstance;

// Line ends after the writer's last digit are removed first, so that fromHex gets nothing but the
// hex text.
std::vector<std::uint8_t> writerPayload(const std::string& args) {
    std::string hex = runPayloadWriter(args);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return fromHex(hex);
}

// With the default duration the result is 13 bytes long, a size other tests here rely on.
std::vector<std::uint8_t> silentPayload(std::int32_t duration = 2040, bool noQuad = false) {
    return writerPayload("silent " + std::to_string(duration) + (noQuad ? " noquad" : ""));
}

// Takes exactly count numbers and leaves the stream behind the last one, so several lists can be
// read from one line in turn. If the line is too short, the rest stay 0 and the comparison with
// the decoded codes normally fails.
std::vector<std::int32_t> parseCodes(std::istringstream& in, std::size_t count) {
    std::vector<std::int32_t> codes(count);
    for (auto& c : codes) in >> c;
    return codes;
}

// Blocks of every tree-coded version, written independently, decode to exactly
// the codes they were written from.
TEST(PayloadWriterBlocks, DecodeToTheirCodes) {
    std::istringstream lines(runPayloadWriter("blocks 20240611 300"));
    std::string line;
    int blocks = 0;
    TestInstance instance;
    // One decoder handles all the blocks in a row, though version, bitrate and escape width change
    // from line to line. State left over from an earlier block would therefore show up as wrong
    // codes.
    auto decoder = std::make_unique<TreeDecoder>(&instance.config);
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind, hex, colon;
        std::uint32_t version, bitrate, escapeWidth, count;
        in >> kind >> version >> bitrate >> escapeWidth >> count >> hex >> colon;
        const auto expected = parseCodes(in, count);
        const auto bytes = fromHex(hex);
        decoder->escapeWidth = escapeWidth;
        // The extra entry keeps the buffer non-empty even when a block holds no codes. It is cut
        // off again before the comparison.
        std::vector<std::int32_t> out(count + 1);
        std::uint32_t used = 0;
        const std::uint32_t got = decoder->decode(bytes.data(), static_cast<std::uint32_t>(bytes.size()), count,
                                                  out.data(), &used, bitrate, version);
        ASSERT_EQ(got, count) << line.substr(0, 120);
        out.resize(count);
        ASSERT_EQ(out, expected) << line.substr(0, 120);
        // The decoder has to consume the block to its last byte. Right codes with a wrong byte
        // count would make a following block start in the wrong place.
        ASSERT_EQ(used, bytes.size()) << line.substr(0, 120);
        ++blocks;
    }
    // Without this the test would pass on empty output, because the loop would simply not run.
    EXPECT_EQ(blocks, 300);
    EXPECT_EQ(instance.bitstreamErrors(), 0u);
}

// Whole version-3 payloads: codes, RDS bits, pilot phase and framing come back.
TEST(PayloadWriterPayloads, DecodeToTheirCodesAndSideData) {
    TestInstance instance;
    DecodingRig rig(&instance.config);
    std::istringstream lines(runPayloadWriter("payloads 77 120"));
    std::string line;
    int payloads = 0;
    // Starts just below 2^32 so that the run crosses the wrap: after the first step of 1,000,000
    // the timestamp is 932,704.
    Timestamp timestamp = 4'294'900'000u;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind, bits, hex, colon, bar;
        std::uint32_t bitrate, split, noQuad, pilot, flags, rdsCount, phase;
        std::int32_t duration;
        in >> kind >> bitrate >> duration >> split >> noQuad >> pilot >> flags >> rdsCount >> phase >> bits >> hex >> colon;
        // One code per channel stands for five samples, and a remainder is dropped: a duration of
        // 2040 gives 408 codes.
        const std::size_t m = static_cast<std::size_t>(duration) / 5;
        const auto ch0 = parseCodes(in, m);
        in >> bar;
        const auto ch1 = parseCodes(in, m);
        in >> bar;
        const auto quad = parseCodes(in, m);
        SCOPED_TRACE(line.substr(0, 100));

        PacketOptions o;
        o.timestamp = timestamp;
        o.duration = duration;
        o.split = split != 0;
        o.noQuad = noQuad != 0;
        // Each payload is sent as a reset packet because each brings its own bitrate, and its
        // timestamp doesn't follow on from the packet before.
        o.reset = true;
        o.resetSettings.bitrate = static_cast<std::uint16_t>(bitrate);
        o.resetSettings.level = 30;
        o.resetSettings.multiplier = 60;
        const auto record = makeRecord(o, fromHex(hex));
        rig.reset(*record);
        ASSERT_FALSE(rig.context->error);
        ASSERT_EQ(rig.context->expectedTimestamp, static_cast<std::uint32_t>(timestamp + duration));

        // The codes of the two channels lie back to back, so channel 1 starts at m, a place that
        // moves with the duration. The quad codes have a buffer of their own.
        const std::int32_t* r = rig.decoder->residuals();
        ASSERT_EQ(std::vector<std::int32_t>(r, r + m), ch0);
        ASSERT_EQ(std::vector<std::int32_t>(r + m, r + 2 * m), ch1);
        const std::int32_t* q = rig.decoder->quadResiduals();
        ASSERT_EQ(std::vector<std::int32_t>(q, q + m), quad);

        auto chunk = rig.pop();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunk.timestamp, timestamp);
        EXPECT_EQ(chunk->chunk.sampleCount, 5 * m);
        EXPECT_EQ(chunk->chunk.endTimestamp, static_cast<std::uint32_t>(timestamp + duration));
        // The two side values scale differently: the pilot word is divided by 65535, so its
        // largest value gives exactly 1, while the RDS phase is divided by 65536 and stays below 1
        // for a 16-bit value.
        EXPECT_EQ(chunk->chunk.pilotPhase, static_cast<float>(pilot) / 65535.0f);
        EXPECT_EQ(chunk->chunk.rds.count, rdsCount);
        EXPECT_EQ(chunk->chunk.rds.phase, static_cast<float>(phase) / 65536.0f);
        EXPECT_EQ(chunk->chunk.rds.secondHalf, (flags & 0x80) != 0);
        EXPECT_EQ(chunk->chunk.rds.lateWindow, (flags & 0x40) != 0);
        for (std::uint32_t k = 0; k < rdsCount; ++k) EXPECT_EQ(chunk->chunk.rds.bits[k], bits[k] == '1') << k;
        // Only every fifth sample carries a decoded value; the four in between must be exactly
        // zero. Every plane has to be finite at all positions.
        for (std::size_t i = 0; i < 5 * m; ++i) {
            for (int p = 0; p < kDecodedPlaneCount; ++p) {
                const float v = chunk->at(p, i);
                ASSERT_TRUE(std::isfinite(v));
                if (i % 5 != 0) {
                    ASSERT_EQ(v, 0.0f) << "between decoded samples";
                }
            }
        }
        timestamp = static_cast<std::uint32_t>(timestamp + 1'000'000);
        ++payloads;
    }
    EXPECT_EQ(payloads, 120);
    EXPECT_EQ(instance.bitstreamErrors(), 0u);
}

TEST(PacketDecoding, SilentStreamDecodesToSilence) {
    TestInstance instance;
    DecodingRig rig(&instance.config);
    const auto payload = silentPayload();
    // Pins the size that the log texts below quote.
    ASSERT_EQ(payload.size(), 13u);
    PacketOptions o;
    o.reset = true;
    o.timestamp = 1000;
    rig.reset(*makeRecord(o, payload));
    o.reset = false;
    // With the reset packet this makes 20 packets without a gap, each starting where the one
    // before ended. The expected timestamp ends at 1000 + 20 * 2040 = 41800.
    for (int k = 1; k < 20; ++k) {
        o.timestamp = 1000 + 2040 * k;
        rig.decode(*makeRecord(o, payload));
    }
    EXPECT_FALSE(rig.context->error);
    EXPECT_EQ(rig.context->expectedTimestamp, 1000u + 20 * 2040);
    for (int k = 0; k < 20; ++k) {
        auto chunk = rig.pop();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunk.timestamp, 1000u + 2040 * k);
        EXPECT_EQ(chunk->chunk.sampleCount, 2040u);
        EXPECT_EQ(chunk->chunk.pilotPhase, 32768.0f / 65535.0f);
        EXPECT_EQ(chunk->chunk.rdsGain, 0.0f);
        for (std::size_t i = 0; i < 2040; ++i) {
            for (int p = 0; p < 3; ++p) ASSERT_EQ(chunk->at(p, i), 0.0f);
            // Silence is not zero in planes 3 and 4: at decoded positions they hold 2^-15, the
            // value the quantizer test expects for the single precision floor. The positions in
            // between are zero here as well.
            ASSERT_EQ(chunk->at(3, i), i % 5 == 0 ? 0x1p-15f : 0.0f);
            ASSERT_EQ(chunk->at(4, i), i % 5 == 0 ? 0x1p-15f : 0.0f);
        }
    }
    // Each packet gives one chunk, so the ring has to be empty after 20 pops.
    EXPECT_FALSE(rig.pop());
    EXPECT_EQ(instance.bitstreamErrors(), 0u);
    const auto lines = instance.drainTexts();
    EXPECT_TRUE(contains(lines, "Reset packet received @ 1000 (13 bytes)"));
    EXPECT_TRUE(contains(lines, "Pilot gain: 18%"));
    EXPECT_TRUE(contains(lines, "RDS gain: 0%"));
    EXPECT_TRUE(contains(lines, "QuendrixBlockDecoder: Received packet timestamped 3040, duration 2040, size 13 bytes"));
}

TEST(PacketDecoding, DurationsAndTimestamps) {
    // The sample count is rounded down to a multiple of five, but the next timestamp uses the full
    // duration: 500 with 2042 gives 2040 samples and 2542. Timestamps wrap at 32 bits:
    // 4,294,966,000 + 2040 comes out as 744.
    struct Case {
        Timestamp timestamp;
        std::int32_t duration;
        std::uint32_t samples;
        Timestamp next;
    };
    const Case cases[] = {
        {0, 2040, 2040, 2040},
        {500, 2042, 2040, 2542},               // the tail of a duration is not decoded
        {4'294'966'000u, 2040, 2040, 744},     // across the 32-bit wrap
        {7, 10'244, 10'240, 10'251},           // 4096 codes: the most a packet may carry
        {9, 9, 5, 18},                         // one code per channel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        // A new instance and rig per case, so the expected timestamp comes from this packet alone.
        TestInstance instance;
        DecodingRig rig(&instance.config);
        PacketOptions o;
        o.reset = true;
        o.timestamp = c.timestamp;
        o.duration = c.duration;
        rig.reset(*makeRecord(o, silentPayload(c.duration)));
        EXPECT_FALSE(rig.context->error);
        EXPECT_EQ(rig.context->expectedTimestamp, c.next);
        auto chunk = rig.pop();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->chunk.sampleCount, c.samples);
        EXPECT_EQ(chunk->chunk.endTimestamp, c.next);
    }
}

TEST(PacketDecoding, SplitResidualsAddChannelZero) {
    TestInstance instance;
    DecodingRig rig(&instance.config);
    PacketOptions o;
    o.reset = true;
    o.duration = 10;
    o.split = true;
    o.noQuad = true;
    rig.reset(*makeRecord(o, writerPayload("custom 320 1 3,-1 4,0 -")));
    ASSERT_FALSE(rig.context->error);
    const std::int32_t* r = rig.decoder->residuals();
    // A duration of 10 means two codes per channel, so the first two entries belong to channel 0
    // and the next two to channel 1. They have to equal the numbers given to the writer even
    // though the packet is in split form.
    EXPECT_EQ(std::vector<std::int32_t>(r, r + 4), (std::vector<std::int32_t>{3, -1, 4, 0}));
    EXPECT_EQ(rig.decoder->quadResiduals()[0], 0);
    // Without a quad block the quad codes are zero. The last of 4096 entries is read too, which
    // shows that the clearing isn't limited to the two codes of this packet.
    EXPECT_EQ(rig.decoder->quadResiduals()[4095], 0);
}

// Faults of a packet: the message, the status line, the error flag, and nothing
// reaches the ring.
TEST(PacketDecoding, FaultsFailTheStream) {
    // A case gives its payload either as arguments for the writer or as raw bytes. The log text is
    // the exact message expected, including the numbers the decoder works out.
    struct Case {
        const char* name;
        std::int32_t duration;
        std::string payloadArgs;  // for the writer; empty: `bytes` below
        std::vector<std::uint8_t> bytes;
        bool split, noQuad;
        const char* log;
        bool status;
    };
    // The numbers follow from the duration: 10,245 gives 2049 codes per channel and 4098 in all,
    // above the limit of 4096. For 2040 the two channels need 2 * 408 = 816 codes, and for 10 the
    // quad block needs 2.
    const Case cases[] = {
        {"too many samples", 10'245, "", std::vector<std::uint8_t>(13, 0), false, false,
         "Invalid packet data - too many samples - ts 0, sE 4098", true},
        {"payload too short for RDS", 2040, "", {0x80, 0x00, 0x00}, false, false, "Invalid RDS bit, 0 bytes used", true},
        {"RDS bits missing", 2040, "", {0x80, 0x00, 0x08, 0x00, 0x00}, false, false, "Invalid RDS bit, 3 bytes used", true},
        {"channel block short", 2040, "", {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7F}, false, false,
         "Decoded 144 samples instead of 816 at packet ts 0", true},
        {"no quad block where one is expected", 10, "custom 320 0 1,2 3,4 -", {}, false, false,
         "Decoded 0 quad samples instead of 2 at packet ts 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestInstance instance;
        DecodingRig rig(&instance.config);
        PacketOptions o;
        o.reset = true;
        o.duration = c.duration;
        o.split = c.split;
        o.noQuad = c.noQuad;
        const auto payload = c.payloadArgs.empty() ? c.bytes : writerPayload(c.payloadArgs);
        rig.reset(*makeRecord(o, payload));
        EXPECT_TRUE(rig.context->error);
        // The packet starts at 0, so an expected timestamp that is still 0 shows that the failed
        // packet did not advance the stream.
        EXPECT_EQ(rig.context->expectedTimestamp, 0u);
        EXPECT_FALSE(rig.pop());
        EXPECT_GE(instance.bitstreamErrors(), c.status ? 1u : 0u);
        EXPECT_TRUE(contains(instance.drainTexts(4), c.log));
    }
}

TEST(PacketDecoding, SpareByteFailsAfterTheStateAdvanced) {
    TestInstance instance;
    DecodingRig rig(&instance.config);
    auto payload = silentPayload();
    // One byte more than the content needs. All the blocks decode correctly, and only the final
    // byte count can reveal it.
    payload.push_back(0);
    PacketOptions o;
    o.reset = true;
    o.resetSettings.level = 200;
    rig.reset(*makeRecord(o, payload));
    EXPECT_TRUE(rig.context->error);
    // The channel's history has already taken the 408 codes of this packet when the fault is
    // found, and it isn't rolled back. The raised error flag is what keeps later packets from
    // using that state.
    EXPECT_EQ(rig.context->single.histories[0].count, 12u + 408);  // decoded before the check
    EXPECT_FALSE(rig.pop());
    EXPECT_EQ(instance.bitstreamErrors(), 1u);
    // The counts leave out the first five bytes, the pilot word and the RDS block: 13 - 5 = 8
    // bytes used and 14 - 5 = 9 present.
    EXPECT_TRUE(contains(instance.drainTexts(4), "Not enough bytes consumed. ts 0, bytesRead 8, available 9"));
}

TEST(PacketDecoding, ErrorStateIgnoresPackets) {
    TestInstance instance;
    DecodingRig rig(&instance.config);
    PacketOptions o;
    o.reset = true;
    rig.reset(*makeRecord(o, silentPayload()));
    ASSERT_TRUE(rig.pop());
    // The flag is set by hand on a healthy stream. The next packet has exactly the timestamp the
    // context expects, so the flag alone is the reason for refusing it.
    rig.context->error = true;
    o.reset = false;
    o.timestamp = 2040;
    rig.decode(*makeRecord(o, silentPayload()));
    EXPECT_EQ(rig.context->expectedTimestamp, 2040u);
    EXPECT_FALSE(rig.pop());
    EXPECT_TRUE(contains(instance.drainTexts(3), "Error state active, ignoring packet timestamped 2040"));
}

// A stray sender must not write a line per datagram: each fault text goes out
// at most once a second, and the next one that goes out counts those held back.
TEST(PacketDecoding, FaultReportsArePacedToOneASecond) {
    TestInstance instance;
    // This clock moves only when told to, so a slow run can't let a second pass between the
    // packets and spoil the counts.
    platform::ManualSteadyClock clock(0);
    DecodingRig rig(&instance.config, clock);
    PacketOptions o;
    o.reset = true;
    o.duration = 10'245;  // too many samples
    const std::vector<std::uint8_t> junk(13, 0);
    // The first of the 20 identical faults is reported and the other 19 are held back. The 30
    // packets after it are paced under their own text: one goes out and 29 are held.
    for (int i = 0; i < 20; ++i) rig.reset(*makeRecord(o, junk));
    // The failed stream keeps refusing what follows it.
    o.reset = false;
    o.duration = 2040;
    for (int i = 0; i < 30; ++i) rig.decode(*makeRecord(o, silentPayload()));

    // The status line is paced as well: 20 faulty resets have raised it just once.
    EXPECT_EQ(instance.bitstreamErrors(), 1u);

    // After a full second one more packet of each sort releases its text again, now with the
    // number held back. The order of the two doesn't matter, since each text keeps its own count.
    clock.advanceSeconds(1.0);
    rig.decode(*makeRecord(o, silentPayload()));
    o.reset = true;
    o.duration = 10'245;
    rig.reset(*makeRecord(o, junk));
    EXPECT_EQ(instance.bitstreamErrors(), 2u);

    const auto texts = instance.drainTexts(3);
    auto count = [&texts](std::string_view start) {
        return std::count_if(texts.begin(), texts.end(), [start](const std::string& t) { return t.starts_with(start); });
    };
    // Matches by prefix, so both the plain line and the one with the repeat count are included.
    // The longer text on the following line picks out the second of them.
    EXPECT_EQ(count("Invalid packet data - too many samples"), 2);
    EXPECT_EQ(count("Invalid packet data - too many samples - ts 0, sE 4098 (19 repeats left out)"), 1);
    EXPECT_EQ(count("Error state active"), 2);
    EXPECT_EQ(count("Error state active, ignoring packet timestamped 0 (29 repeats left out)"), 1);
}

TEST(PacketDecoding, EscapePastThePayloadIsRefusedAtOnce) {
    // Split halves: the first block ends in an escape code whose 12-bit magnitude
    // lies beyond the payload's end. The packet is refused before the second
    // half is read (the payload buffer beyond the size is never looked at).
    TestInstance instance;
    DecodingRig rig(&instance.config);
    // 1000 kbit/s: escape width 12. Channel 0 has one code 300 (an escape).
    auto payload = writerPayload("custom 1000 1 300 300 -");
    // Cut the payload right after the escape code of the first block: its
    // magnitude then runs past the end.
    // Pilot word and RDS block (5 bytes), the block's histogram (2 bytes), then
    // the escape code "11" and the first 6 bits of its magnitude.
    payload.resize(5 + 3);
    PacketOptions o;
    o.reset = true;
    o.resetSettings.bitrate = 1000;
    // A duration of 5 means one code per channel, so the escape is the first block's only code.
    o.duration = 5;
    o.split = true;
    o.noQuad = true;
    auto record = makeRecord(o, payload);
    // Fills the buffer behind the payload with ones. Whatever the decoder might pick up there
    // would differ from the zeros of an empty buffer, yet the outcome must depend on the payload
    // size alone.
    std::fill(record->payload + payload.size(), record->payload + PacketRecord::kMaxPayload, 0xFF);
    rig.reset(*record);
    EXPECT_TRUE(rig.context->error);
    EXPECT_FALSE(rig.pop());
    const auto lines = instance.drainTexts(4);
    // Of the 8 bytes, 3 remain after the pilot word and RDS block. The histogram takes 2 bytes,
    // and the escape code with its magnitude needs 2 + 12 = 14 bits, so 2 more: 4 read against 3
    // available.
    EXPECT_TRUE(contains(lines, "Not enough bytes consumed. ts 0, bytesRead 4, available 3"));
}

TEST(PacketDecoding, CodesBeyondTheTableAreLimitedAndLoggedOncePerPacket) {
    TestInstance instance;
    DecodingRig rig(&instance.config);
    PacketOptions o;
    o.reset = true;
    o.duration = 10;
    // 320 kbit/s: table 2 has 128 levels, the quad's table 0 has 32.
    rig.reset(*makeRecord(o, writerPayload("custom 320 0 127,-200 128,5 40,-31")));
    ASSERT_FALSE(rig.context->error);
    const std::int32_t* r = rig.decoder->residuals();
    // The limit keeps the sign: -200 becomes -127 and 128 becomes 127, while 127 and 5 fit and
    // pass unchanged. In the quad, 40 becomes 31 and -31 is just within range.
    EXPECT_EQ(std::vector<std::int32_t>(r, r + 4), (std::vector<std::int32_t>{127, -127, 127, 5}));
    EXPECT_EQ(rig.decoder->quadResiduals()[0], 31);
    EXPECT_EQ(rig.decoder->quadResiduals()[1], -31);
    auto chunk = rig.pop();
    ASSERT_TRUE(chunk);
    for (std::size_t i = 0; i < 10; ++i) {
        for (int p = 0; p < kDecodedPlaneCount; ++p) EXPECT_TRUE(std::isfinite(chunk->at(p, i)));
    }
    std::size_t warnings = 0;
    for (const auto& e : instance.drainLog()) {
        // Three codes were limited (-200, 128 and 40), but they share one line. Comparing the
        // whole text checks that number too.
        if (e.level == 3 && e.text == "3 residual codes beyond the level table limited at packet ts 0") ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
}

TEST(PacketDecoding, FullChunkQueueKeepsTheStreamGoing) {
    // Logging starts switched off, so the hundreds of ordinary packets that fill the queue leave
    // nothing in the log.
    TestInstance instance(false);
    DecodingRig rig(&instance.config);
    const auto payload = silentPayload(10);
    PacketOptions o;
    o.reset = true;
    o.duration = 10;
    rig.reset(*makeRecord(o, payload));
    o.reset = false;
    for (int k = 1; k <= 847; ++k) {
        // Switched on just before the packet that finds the queue full, the 848th counting the
        // reset.
        if (k == 847) instance.enableLogging();
        o.timestamp = static_cast<Timestamp>(10 * k);
        rig.decode(*makeRecord(o, payload));
    }
    EXPECT_FALSE(rig.context->error);
    // The queue holds 847 chunks. The packet after that is decoded, but its chunk is dropped
    // without setting the error flag.
    EXPECT_EQ(rig.ring->pendingCount(), 847u);
    EXPECT_EQ(rig.context->expectedTimestamp, 8480u);  // the 848th advanced the stream anyway
    // Taking out one chunk makes room for one more, so the packet at 8480 is stored and the count
    // returns to 847.
    ASSERT_TRUE(rig.pop());
    o.timestamp = 8480;
    rig.decode(*makeRecord(o, payload));
    EXPECT_EQ(rig.ring->pendingCount(), 847u);
    std::size_t critical = 0;
    for (const auto& e : instance.drainLog()) {
        if (e.level == 5 && e.text == "Cannot store decoded audio metadata, no space left") ++critical;
    }
    // Only the dropped chunk is reported; the packet decoded after the pop found room.
    EXPECT_EQ(critical, 1u);
}

TEST(ResetPackets, BitrateRules) {
    TestInstance instance;
    DecodingRig rig(&instance.config);
    const auto payload = silentPayload();
    PacketOptions o;
    o.reset = true;

    // First reset without a bitrate: nothing can be decoded.
    o.resetSettings.bitrate = 0;
    o.resetSettings.flags = 0xC0;
    rig.reset(*makeRecord(o, payload));
    EXPECT_TRUE(rig.context->error);
    // The same flags switch both settings on in a reset that succeeds, as the next test shows.
    // Here the missing bitrate stops the reset before they are applied.
    EXPECT_EQ(rig.context->rdsQuadrature, 0);
    EXPECT_FALSE(instance.config.plusMode.load());
    EXPECT_EQ(rig.context->pilotGain, 0.18f);  // the levels are set all the same
    EXPECT_FALSE(rig.pop());

    // 320 is taken silently; 0 keeps it; 448 is announced; 2000 is cut to 1000.
    o.resetSettings.flags = 0;
    struct Step {
        std::uint16_t header;
        std::uint32_t bitrate;
    };
    // The steps build on each other and must keep this order: the 0 in the second one keeps the
    // 320 set by the first. The header value 2000 is limited, and both the shared constant and the
    // context have to show 1000.
    for (const Step s : {Step{320, 320}, Step{0, 320}, Step{448, 448}, Step{2000, 1000}}) {
        o.resetSettings.bitrate = s.header;
        o.timestamp += 100'000;
        rig.reset(*makeRecord(o, payload));
        EXPECT_FALSE(rig.context->error) << s.header;
        EXPECT_EQ(instance.config.constants.streamBitrate.load(), static_cast<std::int32_t>(s.bitrate));
        EXPECT_EQ(rig.context->bitrate, s.bitrate);
        EXPECT_TRUE(rig.pop());
    }
    EXPECT_EQ(rig.decoder->escapeWidth(), 12u);
    const auto status = instance.statusTexts();
    // The second text names the limited value 1000, not the 2000 of the header. The one bitstream
    // error belongs to the first reset, the one without a bitrate.
    EXPECT_EQ(std::count(status.begin(), status.end(), "Stream changed bitrate from 320 to 448"), 1);
    EXPECT_EQ(std::count(status.begin(), status.end(), "Stream changed bitrate from 448 to 1000"), 1);
    EXPECT_EQ(std::count(status.begin(), status.end(), kBitstreamError), 1);
    const auto lines = instance.drainTexts();
    EXPECT_TRUE(contains(lines, "Unknown decoder bitrate - cannot decode!"));
    EXPECT_TRUE(contains(lines, "Stream changed bitrate from 320 to 448"));
}

TEST(ResetPackets, FlagsLevelsAndAcceptance) {
    TestInstance instance;
    DecodingRig rig(&instance.config);
    PacketOptions o;
    o.reset = true;
    o.resetSettings.pilot = 0;
    o.resetSettings.rds = 255;
    o.resetSettings.flags = 0xC0;
    rig.reset(*makeRecord(o, silentPayload()));
    EXPECT_EQ(rig.context->pilotGain, 0.0f);
    // The two gains are tried at opposite ends of their byte: pilot 0 gives 0, and RDS 255 gives
    // 0.09. The popped chunk must carry the RDS gain as well.
    EXPECT_EQ(rig.context->rdsGain, 0.09f);
    EXPECT_EQ(rig.context->rdsQuadrature, 1);
    EXPECT_TRUE(instance.config.plusMode.load());
    EXPECT_EQ(rig.context->streamVersion, 3);
    auto chunk = rig.pop();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.rdsGain, 0.09f);

    // A reset into a context that does not accept it is reported and goes on.
    rig.context->expectedTimestamp = 99;
    // Calls the decoder itself instead of the rig, with the context just as the line above left
    // it.
    rig.decoder->reset(*makeRecord(o, silentPayload()), rig.context.get());
    EXPECT_TRUE(contains(instance.drainTexts(5), "Reset called on non-accepting decoder"));
}

TEST(ResetPackets, AnotherVersionReplacesTheDecoder) {
    TestInstance instance;
    DecodingRig rig(&instance.config);
    PacketOptions o;
    o.reset = true;
    rig.reset(*makeRecord(o, silentPayload()));
    FloatDecoder* first = rig.decoder->floatDecoder();
    ASSERT_NE(first, nullptr);
    // Takes the chunk out here, and again after the second reset, so that the last pop of the test
    // can only return the chunk of the version-2 packet.
    rig.pop();
    // A second version-3 reset keeps the same decoder object.
    o.timestamp = 50'000;
    rig.reset(*makeRecord(o, silentPayload()));
    // An equal pointer shows that a reset with an unchanged version keeps the decoder object
    // instead of building a new one.
    EXPECT_EQ(rig.decoder->floatDecoder(), first);
    rig.pop();

    // Version 2: the version-3 decoder goes and the version-2 decoder takes over; the silent
    // payload is valid in both families, so the packet decodes.
    o.version = 2;
    o.timestamp = 100'000;
    rig.reset(*makeRecord(o, silentPayload()));
    // One decoder family is present at a time: after the switch the float decoder pointer is null
    // and the double decoder exists. A pointer taken before the switch, like first, must not be
    // used from here on.
    EXPECT_EQ(rig.decoder->floatDecoder(), nullptr);
    EXPECT_NE(rig.decoder->doubleDecoder(), nullptr);
    EXPECT_FALSE(rig.context->error);
    EXPECT_TRUE(rig.pop());
    EXPECT_FALSE(contains(instance.drainTexts(4), "No decoder for stream version 2"));
}

}  // namespace
