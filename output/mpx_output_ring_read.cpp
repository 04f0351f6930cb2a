// The read side of the composite output ring, on the sound card's callback
// thread: the only writer of the read position and of the reader's state.

#include <cmath>

#include "output/mpx_output_ring.h"
#include "runtime/instance_config.h"

namespace {

constexpr std::uint32_t kFadeOutSamples = 100;

// A pilot phase from a slot, held to [0, 1): only a fault upstream makes
// another, and the table must never be indexed with it.
double wrappedPhase(double phase) {
    if (phase >= 0.0 && phase < 1.0) return phase;
    if (!std::isfinite(phase)) return 0.0;
    phase -= std::floor(phase);
    return phase < 1.0 ? phase : 0.0;
}

}  // namespace

float MpxOutputRing::pilotAt(double phaseCycles, float level) const {
    const float x = static_cast<float>(phaseCycles) * static_cast<float>(CarrierTable::kStepsPerCycle);
    // In single precision x may come out as 4096 exactly; the guard entry serves it.
    const auto k = static_cast<std::uint32_t>(x);
    const float f = x - static_cast<float>(k);
    const float a = carrierTable_.records[k].sin19;
    const float b = carrierTable_.records[(k + 1) % CarrierTable::kStepsPerCycle].sin19;
    return ((1.0f - f) * a + f * b) * level;
}

float MpxOutputRing::nextGeneratedSample(float level) {
    double phase = reader.generatedPhase + pilotStep_;
    if (phase >= 1.0) phase -= 1.0;
    reader.generatedPhase = phase;
    reader.lastReadTs = timestamp::low32(reader.lastReadTs + 1);
    return pilotAt(phase, level);
}

void MpxOutputRing::pruneAfterDelayChange(std::uint32_t from, std::uint32_t len) {
    std::uint32_t i = from;
    if (!slots_[i].empty()) {
        std::int64_t expected = slots_[i].timestamp();
        for (++i; i < len; ++i) {
            expected = timestamp::low32(static_cast<Timestamp>(expected) + 1);
            if (slots_[i].timestamp() != expected) break;
        }
    }
    // Slots never written read as empty already; clearing them would only
    // bring their pages in.
    for (; i < len; ++i) {
        if (!slots_[i].empty()) slots_[i].clear();
    }
}

std::uint32_t MpxOutputRing::read(float* block, std::uint32_t n, Timestamp& start) {
    QuendrixLogger::Logger& log = config_->logger;
    const float delay = config_->settings.delaySeconds.load();
    const float level = pilotLevel();
    std::uint32_t len = length();
    // A position beyond a length that the delay has just lowered counts modulo it.
    auto readIndex = [&] { return readPos_.load() % len; };
    auto available = [&] { return (writePos_.load() % len + len - readIndex()) % len; };
    std::uint32_t avail = available();
    bool moved = false;

    if (reader.seenDelay != delay) {
        pruneAfterDelayChange(readIndex(), len);
        reader.seenDelay = delay;
        if (avail > 0) {
            const auto position = static_cast<std::uint32_t>((std::uint64_t{writePos_.load() % len} + len / 2) % len);
            readPos_.exchange(position);
            log.log(QuendrixLogger::kInfo, "Delay changed, moving read position to {}", position);
            clearReadMoveRequest();
            reader.generatedCount = 0;
            reader.dropoutCount = 0;
            reader.suppressDropoutReport = true;
            len = length();
            avail = available();
            moved = true;
        }
    }

    if (readMoveRequested()) {
        const std::uint32_t target = readMoveTarget();
        log.log(QuendrixLogger::kDebug, "Moving read position as requested by writer - going to pos {}", target);
        readPos_.exchange(target);
        clearReadMoveRequest();
        reader.generatedCount = 0;
        if (takeDiscardDropout()) {
            reader.dropoutCount = 0;
            reader.suppressDropoutReport = true;
        }
        len = length();
        avail = available();
        moved = true;
    }

    const std::uint32_t take = std::min(avail, n);
    start = timestamp::low32(reader.lastReadTs + 1);
    if (n == 0) return 0;

    if (take > 0) {
        if (reader.generating) {
            if (!moved) {
                const auto position = static_cast<std::uint32_t>((std::uint64_t{readIndex()} + reader.generatedCount) % len);
                readPos_.exchange(position);
                log.warning("Setting readpos to {} based on {} samples of generated pilot, {} samples silence played",
                            position, reader.generatedCount, reader.dropoutCount);
                reader.reportResume = true;
            }
            reader.generating = false;
            reader.generatedCount = 0;
        }

        const std::uint32_t r0 = readIndex();
        std::uint32_t position = r0;
        bool realRead = false;
        for (std::uint32_t i = 0; i < take; ++i) {
            MpxOutputSlot& s = slots_[position];
            if (s.empty()) {
                block[i] = nextGeneratedSample(level);
                ++reader.dropoutCount;
            } else {
                block[i] = s.composite();
                reader.generatedPhase = wrappedPhase(s.pilotPhase());
                reader.lastReadTs = static_cast<Timestamp>(s.timestamp());
                realRead = true;
                s.clear();
            }
            if (++position == len) position = 0;
        }

        if (realRead) {
            if (reader.reportResume || (reader.dropoutCount != 0 && !reader.suppressDropoutReport)) {
                reader.reportResume = false;
                const float ms = 1000.0f * (static_cast<float>(reader.dropoutCount) / static_cast<float>(sampleRate_));
                config_->callbackEvents.postUrgent({CallbackEvent::kGapEnd, ms, reader.lastReadTs});
            }
            reader.suppressDropoutReport = false;
            reader.dropoutCount = 0;
        }

        config_->packetHistory.setPlaybackPosition(reader.lastReadTs);
        readPos_.exchange(static_cast<std::uint32_t>((std::uint64_t{r0} + take) % len));
        if (take == n) return take;
    }

    const std::uint32_t rest = n - take;
    if (!reader.generating) {
        if (take < kFadeOutSamples) log.log(QuendrixLogger::kDebug, "WARNING: Too little samples for proper fade out");
        const std::uint32_t fade = std::min(take, kFadeOutSamples);
        for (std::uint32_t i = 1; i <= fade; ++i) {
            const std::uint32_t j = take - i;
            const float w = static_cast<float>(i) / static_cast<float>(fade);
            double phase = reader.generatedPhase - static_cast<double>(i - 1) * pilotStep_;
            phase -= std::trunc(phase);
            if (phase < 0.0) phase += 1.0;
            if (phase >= 1.0) phase = 0.0;
            const float p = pilotAt(phase, level);
            block[j] = w * block[j] + (1.0f - w) * p;
        }
    }
    reader.generating = true;
    reader.generatedCount += rest;
    reader.dropoutCount += rest;
    for (std::uint32_t i = take; i < n; ++i) block[i] = nextGeneratedSample(level);
    // Sets the output-state word and stores the play position; the drain marks the gap.
    config_->packetHistory.recordDropout(reader.lastReadTs);
    config_->callbackEvents.post({CallbackEvent::kDropout, 0.0f, reader.lastReadTs});
    return take;
}
