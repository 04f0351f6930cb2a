// Bytes from a GPS receiver's serial line, read in pieces at chosen moments:
// the burst recogniser, the capture of the time-carrying sentence, the time
// of day read from it and the timing filter. Whatever the bytes, the published
// second is a second of the day and every stamp read back is a number.
//
// Input: pieces, each a byte of timing (bits 0-5 the time since the last
// read in 10 ms steps; bit 6 the device opened again, bit 7 the reader
// started again) and a length byte, then that many bytes of the line.

#include <cmath>
#include <cstdint>
#include <cstdlib>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    Harness& h = *harness;
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::uint8_t timing = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        if ((timing & 0x40) != 0) h.parser.resetTiming();
        if ((timing & 0x80) != 0) h.parser.resetRecogniser();
        h.now += std::int64_t{timing & 0x3F} * 10'000'000;
        h.parser.feed(reinterpret_cast<const char*>(data + at + 2), length, h.now);
        at += 2 + length;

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
