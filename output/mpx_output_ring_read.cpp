// The read side of the composite output ring, on the sound card's callback
// thread: the only writer of the read position and of the reader's state.

#include <algorithm>
#include <cmath>

#include "output/mpx_output_ring.h"
#include "runtime/instance_config.h"

namespace {

constexpr std::uint32_t kFadeOutSamples = 100;
// When data returns, skipping the generated samples keeps the stream's
// timeline if that leaves the fill within 1/20 s (at most a sixteenth of the
// ring) of the Delay's; the fill control takes up such a rest without the
// pilot moving by a hertz. After a gap the writer first makes up what it held
// back, so a fill below that is given up to 1/4 s (at most a quarter of the
// ring) to come; only a stream whose timestamps moved while it was away leaves
// the fill off for good.
constexpr std::uint32_t kToleranceDivisor = 20;
constexpr std::uint32_t kHoldDivisor = 4;
// The writer's lead is averaged from a tenth of a second after it jumped,
// then over about half a second (25 packets of the stream); its pace counts as
// known after 0.3 s.
constexpr double kSettleSeconds = 0.1;
constexpr double kLeadSeconds = 0.5;
constexpr double kPaceSeconds = 0.3;
// The writer's pace starts over once it has stood still this long (the
// packets' time and then some).
constexpr double kStillSeconds = 0.1;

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

float MpxOutputRing::generatedLevel() const {
    // Before the first real sample the writer's newest block speaks for the stream.
    const bool on = reader.pilotKnown ? reader.pilotOn : latestPilotOn_.load(std::memory_order_relaxed);
    return on ? pilotLevel() : 0.0f;
}

const MpxOutputSlot& MpxOutputRing::newestSlot(std::uint32_t write, std::uint32_t len) const {
    // Just before the writer's own position, which a lowered Delay may leave
    // beyond the new length until its next block.
    return slots_[write > 0 && write <= kCapacity ? write - 1 : len - 1];
}

void MpxOutputRing::noteKept(std::uint32_t position, std::uint32_t len, std::int64_t ts) {
    if (reader.keptCount != 0 && reader.keptLength == len) {
        // One run on the stream's timeline with those kept before: the slots
        // from the first to this one were all played.
        const std::int64_t span =
            timestamp::difference(static_cast<Timestamp>(ts), static_cast<Timestamp>(reader.keptFirst));
        if (span >= 0 && span < len) {
            const std::uint32_t through = (position + len - reader.keptFrom) % len + 1;
            reader.keptCount = std::max(reader.keptCount, through);
            reader.keptLast = ts;
            return;
        }
    }
    // Kept slots of another length or timeline before these stay as they are.
    reader.keptFrom = position;
    reader.keptCount = 1;
    reader.keptLength = len;
    reader.keptFirst = ts;
    reader.keptLast = ts;
}

bool MpxOutputRing::playedAndKept(std::int64_t ts) const {
    return !timestamp::isBefore(static_cast<Timestamp>(ts), static_cast<Timestamp>(reader.keptFirst)) &&
           !timestamp::isAfter(static_cast<Timestamp>(ts), static_cast<Timestamp>(reader.keptLast));
}

void MpxOutputRing::emptyKept(std::uint32_t most) {
    // What the writer has put there since is newer than what was played, and stays.
    for (std::uint32_t i = 0; i < most && reader.keptCount != 0; ++i) {
        MpxOutputSlot& s = slots_[reader.keptFrom];
        const std::uint64_t seen = s.stampBits();
        if (seen != 0 && playedAndKept(MpxOutputSlot::timestampOf(seen))) s.clearIfUnchanged(seen);
        if (++reader.keptFrom == reader.keptLength) reader.keptFrom = 0;
        --reader.keptCount;
    }
}

void MpxOutputRing::checkRunBefore(std::uint32_t write, std::uint32_t position, std::uint32_t len) {
    const MpxOutputSlot& last = newestSlot(write, len);
    reader.checkLeft = static_cast<std::uint32_t>((std::uint64_t{write % len} + len - position) % len);
    reader.checkAfter = kNoRun;
    if (last.empty()) {
        reader.checkTs = kNoRun;
        return;
    }
    // The slot at `position` plays only if it is checkLeft samples older than the writer's next one.
    reader.checkTs = static_cast<std::int64_t>(
        timestamp::low32(static_cast<Timestamp>(last.timestamp()) + 1 - Timestamp{reader.checkLeft}));
    // The played timestamps go on on that timeline.
    reader.lastReadTs = timestamp::low32(static_cast<Timestamp>(last.timestamp()) - reader.checkLeft);
}

bool MpxOutputRing::placeAfterDrySpell(std::uint32_t len, std::uint32_t& position) {
    const std::uint32_t rawWrite = writePos_.load();
    const std::uint32_t write = rawWrite % len;
    const std::uint32_t half = len / 2;
    const auto rate = static_cast<std::uint32_t>(std::max(sampleRate_, 1));
    const std::uint32_t tolerance = std::min(rate / kToleranceDivisor, len / 16);
    const auto nearHalf = [&](std::uint32_t fillThen) {
        return fillThen + tolerance >= half && fillThen <= half + tolerance;
    };
    if (!reader.dryDelayChanged) {
        const auto skipped =
            static_cast<std::uint32_t>((std::uint64_t{readPos_.load() % len} + reader.generatedCount) % len);
        if (nearHalf(static_cast<std::uint32_t>((std::uint64_t{write} + len - skipped) % len))) {
            position = skipped;
            reader.checkLeft = 0;
            reader.checkAfter = kNoRun;
            return true;
        }
    } else {
        // The positions are the old length's: the place follows from the
        // timeline, the new Delay behind where it would be now, and within a
        // pilot period of it where the generated pilot meets the stream's in
        // phase. Only the run up to the newest sample plays: slots of an
        // earlier, longer length may lie before it.
        const MpxOutputSlot& newest = newestSlot(rawWrite, len);
        if (!newest.empty()) {
            const Timestamp last = timestamp::low32(reader.lastReadTs - static_cast<Timestamp>(reader.dryShift));
            const auto behind =
                static_cast<std::uint32_t>(timestamp::low32(static_cast<Timestamp>(newest.timestamp()) - last));
            if (nearHalf(behind)) {
                position = recentre(rawWrite, len, behind);
                checkRunBefore(rawWrite, position, len);
                return true;
            }
        }
    }
    if (!reader.returning) {
        reader.returning = true;
        reader.returnedAt = reader.generatedCount;
    }
    if (reader.generatedCount - reader.returnedAt < std::min(rate / kHoldDivisor, len / kHoldDivisor)) return false;
    position = recentre(rawWrite, len, centreDistance(len));
    if (reader.dryDelayChanged) {
        checkRunBefore(rawWrite, position, len);
    } else {
        reader.checkLeft = 0;
        reader.checkAfter = kNoRun;
    }
    return true;
}

std::uint32_t MpxOutputRing::recentre(std::uint32_t write, std::uint32_t len, std::uint32_t around) {
    const MpxOutputSlot& newest = newestSlot(write, len);
    // Samples from the last one played to the newest one.
    std::uint32_t distance = std::clamp<std::uint32_t>(around, 1, len);
    if (!newest.empty()) {
        // Within one period of the pilot every phase offset comes by once (to
        // 1/192 cycle at 192 kHz): take the distance at which the generated
        // pilot reaches the newest sample with that sample's phase.
        const std::uint32_t period = std::min(pilotPeriod_, len);
        const std::uint32_t first = std::max<std::uint32_t>(1, distance - std::min(distance, period / 2));
        const double target = static_cast<double>(newest.pilotPhase());
        double best = 2.0;
        for (std::uint32_t d = first; d < first + period && d <= len; ++d) {
            double error = reader.generatedPhase + static_cast<double>(d) * pilotStep_ - target;
            error = std::abs(error - std::round(error));
            if (error < best) {
                best = error;
                distance = d;
            }
        }
        // The samples played until the newest one keep the stream's timeline.
        reader.lastReadTs = timestamp::low32(static_cast<Timestamp>(newest.timestamp()) - distance);
    }
    return static_cast<std::uint32_t>((std::uint64_t{write % len} + len - distance % len) % len);
}

void MpxOutputRing::followWriter(std::uint32_t len, std::uint32_t n) {
    const std::uint32_t write = writePos_.load() % len;
    const std::uint32_t step = reader.rhythmWrite == kNoPosition
                                   ? kNoPosition
                                   : static_cast<std::uint32_t>((std::uint64_t{write} + len - reader.rhythmWrite % len) % len);
    reader.rhythmWrite = write;
    // A writer that stands still (the stream stopped, or lost packets beyond
    // repair) has no pace: its lead would only fall with the card's samples,
    // and the mean would still be catching up with that fall long after it
    // moves on. Where it comes back is no measure either: a pause of whole
    // lengths brings it back to the slot it left.
    reader.writerStill = step == 0 ? reader.writerStill + n : 0;
    const bool stood = static_cast<double>(reader.writerStill) > std::max(sampleRate_, 1) * kStillSeconds;
    // More than two blocks at once is a move, not the pace, and so is the
    // writer's request to move the reader: start over.
    const bool request = readMoveRequested();
    if (!stood && step <= 2 * kMaxBlock && (!request || reader.requestSeen)) {
        reader.written += step;
    } else {
        reader.written = 0;
        reader.asked = 0;
    }
    reader.requestSeen = request;
    reader.lead = static_cast<double>(reader.written - reader.asked);
    // Once the writer has settled after its jump (its first blocks may come
    // in a burst, or late), the plain mean, then over about the last half
    // second: the writer's speed against the card's moves its lead a little.
    const double rate = std::max(sampleRate_, 1);
    const double settled = static_cast<double>(reader.asked + n) - rate * kSettleSeconds;
    if (settled <= static_cast<double>(n)) {
        reader.meanLead = reader.lead;
    } else {
        const double span = std::min(settled, rate * kLeadSeconds);
        reader.meanLead += (reader.lead - reader.meanLead) * static_cast<double>(n) / span;
    }
    reader.asked += n;
}

bool MpxOutputRing::paceKnown() const {
    return static_cast<double>(reader.asked) >= static_cast<double>(std::max(sampleRate_, 1)) * kPaceSeconds;
}

std::uint32_t MpxOutputRing::centreDistance(std::uint32_t len) const {
    const std::int64_t half = std::max<std::uint32_t>(len / 2, 1);
    if (!paceKnown()) return static_cast<std::uint32_t>(half);
    // What the writer is ahead of its pace now goes on top of half the length;
    // more than a burst of two blocks says the writer has stopped, not its pace.
    const auto burst = static_cast<double>(2 * kMaxBlock);
    const std::int64_t ahead = std::llround(std::clamp(reader.lead - reader.meanLead, -burst, burst));
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(half + ahead, 1, std::max<std::int64_t>(len - 1, 1)));
}

std::uint32_t MpxOutputRing::moveBehindWriter(std::uint32_t len, std::uint32_t distance) {
    const std::uint32_t write = writePos_.load();
    const std::uint32_t position = recentre(write, len, distance);
    checkRunBefore(write, position, len);
    readPos_.exchange(position);
    reader.generatedCount = 0;
    reader.dryDelayChanged = false;
    reader.dryShift = 0;
    return position;
}

float MpxOutputRing::delayInEffect() const {
    return reader.seenDelay != 0.0f ? reader.seenDelay : config_->settings.delaySeconds.load();
}

std::int64_t MpxOutputRing::nextTimestamp() const {
    if (reader.generating) return kNoTimestamp;
    // In a check run the slot may hold what does not play; its timeline is
    // the run's. Elsewhere an empty slot plays as the pilot that goes on
    // from the last sample.
    if (reader.checkLeft != 0) return reader.checkTs == kNoRun ? kNoTimestamp : reader.checkTs;
    const MpxOutputSlot& s = slots_[readPos_.load() % length()];
    if (!s.empty()) return s.timestamp();
    return reader.pilotKnown ? static_cast<std::int64_t>(timestamp::low32(reader.lastReadTs + 1)) : kNoTimestamp;
}

bool MpxOutputRing::fillOnHold(std::uint32_t n) {
    const std::uint32_t write = writePos_.load();
    if (write != reader.seenWrite) {
        reader.seenWrite = write;
        reader.samplesSinceWrite = 0;
    } else {
        reader.samplesSinceWrite += n;
    }
    return reader.generating || reader.samplesSinceWrite > static_cast<std::uint64_t>(std::max(sampleRate_, 1) / 10);
}

std::uint32_t MpxOutputRing::read(float* block, std::uint32_t n, Timestamp& start) {
    QuendrixLogger::Logger& log = config_->logger;
    const float delay = config_->settings.delaySeconds.load();
    std::uint32_t len = length();
    // A position beyond a length that the delay has just lowered counts modulo it.
    auto readIndex = [&] { return readPos_.load() % len; };
    auto available = [&] { return (writePos_.load() % len + len - readIndex()) % len; };
    std::uint32_t avail = available();
    bool moved = false;
    reader.realSamples = 0;
    followWriter(len, n);

    // A new delay takes effect once the writer has taken up its length: till
    // then the positions and samples are the old length's, and the reader
    // plays on in them. While the writer shortens the ring, it may be moving
    // samples into slots the reader passes: those stay for it to find.
    const std::uint32_t wanted = lengthFor(delay, sampleRate_);
    const bool keepSlots = wanted < len;
    if (reader.seenDelay != delay && wanted == len) {
        const float was = reader.seenDelay;
        reader.seenDelay = delay;
        reader.checkLeft = 0;
        if (reader.generating && was != 0.0f && !timeTargeted_.load()) {
            // Covering a dry spell: the return takes it up (or the move
            // that a new stream asks for), as it would without a change.
            reader.dryDelayChanged = true;
            reader.dryShift +=
                static_cast<std::int64_t>(len / 2) - static_cast<std::int64_t>(lengthFor(was, sampleRate_) / 2);
        } else if (avail > 0) {
            // The last sample played, when the reader stands on the stream's
            // timeline: nothing up to it plays again after the move.
            const bool onTimeline = reader.pilotKnown && !reader.generating;
            const auto played = static_cast<Timestamp>(reader.lastReadTs);
            std::uint32_t distance = centreDistance(len);
            const MpxOutputSlot& newest = newestSlot(writePos_.load(), len);
            if (timeTargeted_.load() && was != 0.0f && onTimeline && !newest.empty()) {
                // As far behind the newest sample as now, and the change on top.
                const std::int64_t behind =
                    timestamp::difference(static_cast<Timestamp>(newest.timestamp()), played);
                const std::int64_t change = std::llround(
                    (static_cast<double>(delay) - static_cast<double>(was)) * static_cast<double>(sampleRate_));
                distance = static_cast<std::uint32_t>(std::clamp<std::int64_t>(behind + change, 1, len));
            }
            const std::uint32_t position = moveBehindWriter(len, distance);
            if (onTimeline) reader.checkAfter = static_cast<std::int64_t>(timestamp::low32(played));
            // The first read places the reader a Delay behind the writer as a
            // change would, but nothing changed.
            if (was != 0.0f) log.log(QuendrixLogger::kInfo, "Delay changed, moving read position to {}", position);
            clearReadMoveRequest();
            reader.dropoutCount = 0;
            reader.suppressDropoutReport = true;
            len = length();
            avail = available();
            moved = true;
        }
    }

    // A request that comes while the ring covers a dry spell (the stream's
    // start among them) waits until the writer's pace is known: nothing
    // plays yet, and the programme starts with the fill where the fill
    // control wants it.
    const bool deferred = readMoveRequested() && reader.generating && !paceKnown();
    if (readMoveRequested() && !deferred) {
        // Half a length behind the writer, as it asked, but from where it
        // stands now (it may have written on since it asked), within a pilot
        // period, so the pilot runs on in phase across the move.
        const std::uint32_t position = moveBehindWriter(len, centreDistance(len));
        log.log(QuendrixLogger::kDebug, "Moving read position as requested by writer - going to pos {}", position);
        clearReadMoveRequest();
        if (takeDiscardDropout()) {
            reader.dropoutCount = 0;
            reader.suppressDropoutReport = true;
        }
        len = length();
        avail = available();
        moved = true;
    }

    // The slots a shorter Delay left filled while the writer stood still are
    // emptied once no length change is pending, so that the writer moves no
    // samples among them meanwhile: four blocks' worth a read, faster than
    // the writer comes round to them.
    if (reader.keptCount != 0 && wanted == len) emptyKept(4 * kMaxBlock);

    std::uint32_t take = std::min(avail, n);
    if (n == 0) {
        start = timestamp::low32(reader.lastReadTs + 1);
        return 0;
    }

    if (take > 0 && reader.generating) {
        std::uint32_t position = 0;
        if (moved) {
            reader.generating = false;
        } else if (deferred) {
            take = 0;
        } else if (placeAfterDrySpell(len, position)) {
            // Past the generated samples, or one move to the Delay when the
            // stream's timestamps moved while it was away; the pilot runs on
            // unbroken either way.
            readPos_.exchange(position);
            log.warning("Setting readpos to {} based on {} samples of generated pilot, {} samples silence played",
                        position, reader.generatedCount, reader.dropoutCount);
            reader.reportResume = true;
            reader.generating = false;
            take = std::min(available(), n);
        } else {
            take = 0;  // the generated pilot goes on while the writer catches up
        }
        if (!reader.generating) {
            reader.generatedCount = 0;
            reader.returning = false;
            reader.dryDelayChanged = false;
            reader.dryShift = 0;
        }
    }
    start = timestamp::low32(reader.lastReadTs + 1);

    float level = generatedLevel();
    if (take > 0) {
        const std::uint32_t r0 = readIndex();
        std::uint32_t position = r0;
        bool realRead = false;
        for (std::uint32_t i = 0; i < take; ++i) {
            MpxOutputSlot& s = slots_[position];
            bool real = !s.empty();
            if (reader.checkLeft != 0) {
                --reader.checkLeft;
                real = real && s.timestamp() == reader.checkTs &&
                       (reader.checkAfter == kNoRun ||
                        timestamp::isAfter(static_cast<Timestamp>(reader.checkTs),
                                           static_cast<Timestamp>(reader.checkAfter)));
                if (reader.checkLeft == 0) reader.checkAfter = kNoRun;
                if (reader.checkTs != kNoRun) {
                    reader.checkTs = static_cast<std::int64_t>(timestamp::low32(static_cast<Timestamp>(reader.checkTs) + 1));
                }
            }
            // What has played never plays again.
            if (real && reader.keptCount != 0 && playedAndKept(s.timestamp())) real = false;
            if (real && keepSlots) noteKept(position, len, s.timestamp());
            if (!real) {
                block[i] = nextGeneratedSample(level);
                ++reader.dropoutCount;
            } else {
                block[i] = s.composite();
                reader.generatedPhase = wrappedPhase(s.pilotPhase());
                reader.lastReadTs = static_cast<Timestamp>(s.timestamp());
                if (!reader.pilotKnown || reader.pilotOn != s.pilotOn()) {
                    reader.pilotKnown = true;
                    reader.pilotOn = s.pilotOn();
                    level = generatedLevel();
                }
                realRead = true;
                ++reader.realSamples;
            }
            if (!s.empty() && !keepSlots) s.clear();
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

std::int64_t MpxOutputRing::moveReadBy(std::int64_t samples, std::uint32_t margin) {
    const std::uint32_t len = length();
    const std::uint32_t read = readPos_.load() % len;
    const std::uint32_t avail = (writePos_.load() % len + len - read) % len;
    // Forward the writer's samples, back the slots played before (now empty).
    const auto ahead = static_cast<std::int64_t>(avail > margin ? avail - margin : 0);
    const auto behind = static_cast<std::int64_t>(len - 1 - avail > margin ? len - 1 - avail - margin : 0);
    const std::int64_t period = std::min<std::int64_t>(pilotPeriod_, len);
    // The phase the next sample must have for the pilot to run on.
    const double wanted = reader.generatedPhase + pilotStep_;
    const auto phaseAt = [&](std::int64_t d) {
        if (d > 0) {
            const MpxOutputSlot& s = slots_[static_cast<std::uint32_t>((std::uint64_t{read} + static_cast<std::uint64_t>(d)) % len)];
            if (!s.empty()) return static_cast<double>(s.pilotPhase());
        } else if (d < 0) {
            // The generated pilot covers the slots played before, then the
            // sample that was next comes again.
            const MpxOutputSlot& s = slots_[read];
            const double next = s.empty() ? wanted : static_cast<double>(s.pilotPhase());
            return next + static_cast<double>(d) * pilotStep_;
        }
        return wanted;
    };
    // A pilot period around the wanted move, inside what the ring allows.
    std::int64_t first = samples - period / 2;
    std::int64_t last = first + period - 1;
    if (last > ahead) {
        first -= last - ahead;
        last = ahead;
    }
    if (first < -behind) {
        last += -behind - first;
        first = -behind;
    }
    last = std::min(last, ahead);
    std::int64_t move = 0;
    double best = 2.0;
    for (std::int64_t d = first; d <= last; ++d) {
        double error = phaseAt(d) - wanted;
        error = std::abs(error - std::round(error));
        // Of two places equally in phase the one nearer the wanted move.
        if (error < best - 1e-6 || (error < best + 1e-6 && std::llabs(d - samples) < std::llabs(move - samples))) {
            best = std::min(best, error);
            move = d;
        }
    }
    if (move == 0) return 0;
    const auto position = static_cast<std::uint32_t>(
        (static_cast<std::int64_t>(read) + move % static_cast<std::int64_t>(len) + static_cast<std::int64_t>(len)) %
        static_cast<std::int64_t>(len));
    // The played timestamps, and a check after a re-centring, move with it.
    reader.lastReadTs = timestamp::low32(reader.lastReadTs + static_cast<Timestamp>(move));
    if (reader.checkLeft != 0) {
        const std::int64_t left = static_cast<std::int64_t>(reader.checkLeft) - move;
        reader.checkLeft = static_cast<std::uint32_t>(std::max<std::int64_t>(left, 0));
        if (reader.checkTs != kNoRun) {
            reader.checkTs = static_cast<std::int64_t>(
                timestamp::low32(static_cast<Timestamp>(reader.checkTs) + static_cast<Timestamp>(move)));
        }
    }
    // The slots passed over are emptied as if played, so the writer's next
    // lap finds them free; the pilot that covers a move back is no gap of
    // the stream's.
    for (std::uint32_t i = 0, p = read; static_cast<std::int64_t>(i) < move; ++i) {
        if (!slots_[p].empty()) slots_[p].clear();
        if (++p == len) p = 0;
    }
    if (move < 0) reader.suppressDropoutReport = true;
    readPos_.exchange(position);
    return move;
}
