// Bytes from a GPS receiver's serial line, read in pieces at chosen moments:
// the burst recogniser, the capture of the time-carrying sentence, the time
// of day read from it and the timing filter. Whatever the bytes, the published
// second is a second of the day and every stamp read back is a number; and a
// valid sentence that opens a burst among them, once the line has ended,
// yields its own second of day as soon as the next sentence begins.
//
// Input: pieces, each a byte of timing (bits 0-5 the time since the last
// read in 10 ms steps; bit 6 the device opened again, bit 7 the reader
// started again) and a length byte, then that many bytes of the line; a
// length byte of 255 stands for a valid sentence instead, of the header and
// time of day the next four bytes give.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/logger.h"
#include "soundcard/nmea_burst_parser.h"

namespace {

struct Harness {
    // Log calls format their lines (which go nowhere), so what they are given is checked too.
    Harness() { logger.enable(); }
    QuendrixLogger::Logger logger;
    NmeaBurstParser parser{&logger};
    std::int64_t now = 1'000'000'000;
};

constexpr const char* kTimeHeaders[] = {"GNGGA", "GNRMC", "GNZDA", "GPGGA", "GPRMC", "GPZDA",
                                         "GLGGA", "GLRMC", "GLZDA", "GAGGA", "GARMC", "GAZDA"};

// After whatever came before: the line's end, which ends a header cut short,
// then a pause that makes the sentence the first of a burst, the sentence, and
// the next sentence's "$", on which it is read.
void feedValidSentence(Harness& h, const std::uint8_t* choice) {
    const char* header = kTimeHeaders[choice[0] % 12];
    const std::uint32_t second = ((std::uint32_t{choice[1]} << 16) | (choice[2] << 8) | choice[3]) % NmeaBurstParser::kSecondsPerDay;
    char time[16];
    std::snprintf(time, sizeof time, "%02u%02u%02u%s", second / 3600, second / 60 % 60, second % 60,
                  (choice[0] & 0x80) != 0 ? ".00" : "");
    h.parser.feed("\r\n\r\n\r", 5, h.now);
    h.now += 200'000'000;
    // Its "$" first reads the sentence captured before, if there is one.
    h.parser.feed("$", 1, h.now);
    const std::uint64_t before = h.parser.publishedCount();
    const std::string sentence = std::string(header) + "," + time + ",A,4807.038,N,01131.000,E*6A\r\n$";
    h.parser.feed(sentence.data(), sentence.size(), h.now);
    if (h.parser.latestSecond() != second || h.parser.publishedCount() != before + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    Harness& h = *harness;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t timing = data[at];
        if ((timing & 0x40) != 0) h.parser.resetTiming();
        if ((timing & 0x80) != 0) h.parser.resetRecogniser();
        h.now += std::int64_t{timing & 0x3F} * 10'000'000;
        if (data[at + 1] == 255 && at + 6 <= size) {
            feedValidSentence(h, data + at + 2);
            at += 6;
        } else {
            const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
            h.parser.feed(reinterpret_cast<const char*>(data + at + 2), length, h.now);
            at += 2 + length;
        }

        if (h.parser.latestSecond() >= NmeaBurstParser::kSecondsPerDay) std::abort();
        for (int slot = 0; slot < NmeaStampHistory::kSlots; ++slot) {
            std::uint32_t second = 0;
            double time = 0.0;
            if (h.parser.stamps().read(slot, second, time) &&
                (second >= NmeaBurstParser::kSecondsPerDay || !std::isfinite(time))) {
                std::abort();
            }
        }
        if (!std::isfinite(h.parser.smoothedSecondLength())) std::abort();
    }
    return 0;
}
