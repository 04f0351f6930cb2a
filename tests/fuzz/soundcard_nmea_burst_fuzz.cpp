// Bytes from a GPS receiver's serial line, read in pieces at chosen moments:
// the burst recogniser, the capture of the time-carrying sentence, the time
// of day read from it and the timing filter. Whatever the bytes, the published
// second is a second of the day and every stamp read back is a number; and a
// valid sentence that opens a burst among them, once the line has ended,
// yields its own second of day as soon as the next sentence begins.
//
// A shadow of the recogniser, written from the rules, follows every byte: it
// knows which sentences must publish (the first time-carrying one of a burst
// and later ones of the same header, whose time field ends inside the 63
// captured characters; one cut short before its field ended never does) and
// with which second, and which burst intervals lie inside the 0.5 to 1.5 s
// that alone may move the smoothed second length.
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
#include <string_view>

#include "runtime/logger.h"
#include "soundcard/nmea_burst_parser.h"

namespace {

constexpr const char* kTimeHeaders[] = {"GNGGA", "GNRMC", "GNZDA", "GPGGA", "GPRMC", "GPZDA",
                                         "GLGGA", "GLRMC", "GLZDA", "GAGGA", "GARMC", "GAZDA"};

// The recogniser as the rules tell it, on whole sentences: the text behind a
// "$", the header its first five characters make, and the burst it began.
struct Shadow {
    bool inSentence = false;    // a "$" began the text being collected
    std::string text;           // behind that "$": five header characters, then the capture
    bool captured = false;      // its header was taken for this burst
    bool burstHasHeader = false;
    int burstHeader = -1;
    std::int64_t lastDollar = 0;
    std::int64_t burstTime = 0;
    std::int64_t previousBurstTime = 0;

    std::uint64_t published = 0;       // sentences that must have published
    std::int64_t lastSecond = -1;      // the second the last of them carries, -1 when its field is too long to say
    int intervalsInRange = 0;          // processed sentences whose burst interval may move the second length
    int intervalsOutside = 0;

    void reset() {
        inSentence = false;
        text.clear();
        captured = false;
        burstHasHeader = false;
        burstHeader = -1;
        lastDollar = 0;
    }

    void feed(std::string_view bytes, std::int64_t now) {
        for (const char c : bytes) {
            if (inSentence && text.size() < 5) {
                // The header takes any character, a "$" too.
                text.push_back(c);
                if (text.size() == 5) takeHeader();
            } else if (c == '$') {
                sentenceStart(now);
            } else if (inSentence && captured && text.size() < 5 + 64) {
                text.push_back(c);
            }
        }
    }

    void takeHeader() {
        for (int index = 0; index < 12; ++index) {
            if (text != kTimeHeaders[index]) continue;
            if (!burstHasHeader || burstHeader == index) {
                captured = true;
                burstHasHeader = true;
                burstHeader = index;
            }
            return;
        }
    }

    void sentenceStart(std::int64_t now) {
        if (now - lastDollar > 150'000'000) {
            burstTime = now;
            burstHasHeader = false;
        }
        lastDollar = now;
        if (captured && text.size() > 5) process();
        inSentence = true;
        text.clear();
        captured = false;
    }

    void process() {
        const double d = static_cast<double>(burstTime - previousBurstTime) / 1e9;
        ++(d > 0.5 && d < 1.5 ? intervalsInRange : intervalsOutside);
        previousBurstTime = burstTime;
        // The capture holds the 63 characters behind the header; the time
        // field begins behind its first and must end inside it.
        const std::string capture = text.substr(5, 63);
        std::size_t end = 1;
        while (end < capture.size() && capture[end] >= '0' && capture[end] <= '9') ++end;
        if (end >= capture.size()) return;
        ++published;
        const std::string digits = capture.substr(1, end - 1);
        lastSecond = -1;
        if (digits.size() <= 11) {
            const std::uint64_t v = digits.empty() ? 0 : std::stoull(digits);
            const std::uint64_t hours = v / 10'000, minutes = v / 100 % 100, seconds = v % 100;
            lastSecond = static_cast<std::int64_t>((hours * 3'600 + minutes * 60 + seconds) % 86'400);
        }
    }
};

struct Harness {
    // Log calls format their lines (which go nowhere), so what they are given is checked too.
    Harness() { logger.enable(); }
    QuendrixLogger::Logger logger;
    NmeaBurstParser parser{&logger};
    Shadow shadow;
    std::int64_t now = 1'000'000'000;

    void feed(std::string_view bytes) {
        parser.feed(bytes.data(), bytes.size(), now);
        shadow.feed(bytes, now);
    }
};

// After whatever came before: the line's end, which ends a header cut short,
// then a pause that makes the sentence the first of a burst, the sentence, and
// the next sentence's "$", on which it is read.
void feedValidSentence(Harness& h, const std::uint8_t* choice) {
    const char* header = kTimeHeaders[choice[0] % 12];
    const std::uint32_t second = ((std::uint32_t{choice[1]} << 16) | (choice[2] << 8) | choice[3]) % NmeaBurstParser::kSecondsPerDay;
    char time[16];
    std::snprintf(time, sizeof time, "%02u%02u%02u%s", second / 3600, second / 60 % 60, second % 60,
                  (choice[0] & 0x80) != 0 ? ".00" : "");
    h.feed("\r\n\r\n\r");
    h.now += 200'000'000;
    // Its "$" first reads the sentence captured before, if there is one.
    h.feed("$");
    const std::uint64_t before = h.parser.publishedCount();
    const std::string sentence = std::string(header) + "," + time + ",A,4807.038,N,01131.000,E*6A\r\n$";
    h.feed(sentence);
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
        if ((timing & 0x80) != 0) {
            h.parser.resetRecogniser();
            h.shadow.reset();
        }
        h.now += std::int64_t{timing & 0x3F} * 10'000'000;
        const double lengthBefore = h.parser.smoothedSecondLength();
        const int inRangeBefore = h.shadow.intervalsInRange;
        if (data[at + 1] == 255 && at + 6 <= size) {
            feedValidSentence(h, data + at + 2);
            at += 6;
        } else {
            const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
            h.feed(std::string_view(reinterpret_cast<const char*>(data + at + 2), length));
            at += 2 + length;
        }

        // Exactly the sentences the rules let through published, the last with its own second.
        if (h.parser.publishedCount() != h.shadow.published) std::abort();
        if (h.shadow.published > 0 && h.shadow.lastSecond >= 0 &&
            h.parser.latestSecond() != static_cast<std::uint32_t>(h.shadow.lastSecond)) {
            std::abort();
        }
        // The smoothed second length moves only with intervals inside the window,
        // and then stays inside it (or 0 while it warms up).
        const double length = h.parser.smoothedSecondLength();
        if (h.shadow.intervalsInRange == inRangeBefore && length != lengthBefore) std::abort();
        if (length != 0.0 && !(length > 0.5 && length < 1.5)) std::abort();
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
