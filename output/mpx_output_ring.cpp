#include "output/mpx_output_ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "runtime/instance_config.h"
#include "platform/clock.h"

namespace {

std::uint32_t positionFill(std::uint32_t write, std::uint32_t read, std::uint32_t len) {
    // After the delay was lowered a position may lie beyond the new length for
    // one block; reduce it so the fill stays meaningful.
    const std::uint64_t w = write % len;
    const std::uint64_t r = read % len;
    return static_cast<std::uint32_t>((w + len - r) % len);
}

}  // namespace

MpxOutputRing::MpxOutputRing(QuendrixInstanceConfig* config, const platform::SteadyClock& clock)
    : config_(config),
      sampleRate_(config->constants.compositeRate),
      // Zero pages from the system: an empty slot is all zero bits.
      slots_(static_cast<MpxOutputSlot*>(std::calloc(kCapacity, sizeof(MpxOutputSlot)))),
      pilotStep_(19000.0 / static_cast<double>(config->constants.compositeRate)),
      clock_(clock) {
    if (!slots_) throw std::bad_alloc();
    // 192 samples (19 cycles) at 192 kHz; a rate without a short period gets
    // no phase match when data returns.
    if (sampleRate_ > 0) {
        const auto rate = static_cast<std::uint32_t>(sampleRate_);
        const std::uint32_t period = rate / std::gcd(rate, 19000u);
        pilotPeriod_ = period <= 4096 ? period : 1;
    }
}

std::uint32_t MpxOutputRing::lengthFor(float delaySeconds, std::int32_t sampleRate) {
    const float samples = (delaySeconds + delaySeconds) * static_cast<float>(sampleRate);
    // Written so that a delay that is not a number ends at the smallest length.
    if (!(samples >= 1.0f)) return 1;
    if (samples >= static_cast<float>(kCapacity)) return kCapacity;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(samples), 1);
}

std::uint32_t MpxOutputRing::length() const {
    const std::uint32_t len = length_.load();
    return len != 0 ? len : lengthFor(config_->settings.delaySeconds.load(), sampleRate_);
}

std::uint32_t MpxOutputRing::fill() const { return positionFill(writePos_.load(), readPos_.load(), length()); }

void MpxOutputRing::moveRead(Timestamp ts) {
    moveReadTarget_.store(static_cast<std::uint32_t>(ts % length()), std::memory_order_relaxed);
    moveReadRequested_.exchange(true);
}

void MpxOutputRing::FreeSlots::operator()(MpxOutputSlot* slots) const { std::free(slots); }

void MpxOutputRing::clearSlots() {
    // Slots the writer never reached are empty already; the sound card's
    // callback may be reading and clearing the others meanwhile.
    for (std::uint32_t i = 0; i < slotsUsed_; ++i) {
        if (!slots_[i].empty()) slots_[i].clear();
    }
}

void MpxOutputRing::write(Timestamp ts, const float* composite, const float* pilotPhase, std::uint32_t n,
                          bool pilotOn) {
    QuendrixLogger::Logger& log = config_->logger;
    const std::uint32_t len = lengthFor(config_->settings.delaySeconds.load(), sampleRate_);
    if (len != lapLength_) {
        // The first block ever has nothing behind it either.
        firstLapLeft_ = lapLength_ == 0 ? 0 : len;
        if (lapLength_ != 0) takeUpLength(len, lapLength_);
        lapLength_ = len;
        length_.exchange(len);
    }

    if (moveReadRequested_.load()) {
        const std::uint32_t target = moveReadTarget_.load(std::memory_order_relaxed);
        log.log(QuendrixLogger::kDebug, "Moving write pos from {} to {} after moveRead", writePos_.load(), target);
        moveReadRequested_.exchange(false);
        // The target was taken with the length of its moment; the delay may
        // have changed since.
        const std::uint32_t position = target % len;
        writePos_.exchange(position);
        readMoveTarget_.store(static_cast<std::uint32_t>((std::uint64_t{position} + len / 2) % len),
                              std::memory_order_relaxed);
        discardDropout_.exchange(true);
        readMoveRequested_.exchange(true);
        // The reader follows half a length behind: what it passes over lies in
        // the slots of the writer's next lap.
        firstLapLeft_ = len;
    } else if (ts != expectedWriteTs_) {
        const std::uint32_t jump = timestamp::low32(ts) - timestamp::low32(expectedWriteTs_);
        log.log(QuendrixLogger::kDebug, "Received TS {}, last written {}, moving write pos by {} samples", ts,
                expectedWriteTs_, static_cast<std::uint64_t>(jump));
        writePos_.exchange(static_cast<std::uint32_t>((std::uint64_t{writePos_.load()} + jump) % len));
    }

    const std::uint32_t start = writePos_.load() % len;
    std::uint32_t position = start;
    bool overwrote = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        MpxOutputSlot& s = slots_[position];
        overwrote |= !s.empty();
        s.store(composite[i], pilotPhase[i], static_cast<std::int64_t>(timestamp::low32(ts + i)), pilotOn);
        if (++position == len) position = 0;
    }
    slotsUsed_ = std::max(slotsUsed_, std::min(len, start + n));
    if (firstLapLeft_ > 0) {
        overwrote = false;
        firstLapLeft_ -= std::min(firstLapLeft_, n);
    }

    if (!overwrote) {
        overwriteCount_ = 0;
    } else {
        ++overwriteCount_;
        overwriteLimiter_.warning(log, "MPX Output buffer full, output stream overwritten");
        if (std::uint64_t{overwriteCount_} * n > len) {
            if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->reportOutputBufferFull();
            overwriteCount_ = 0;
        }
    }

    latestPilotOn_.store(pilotOn, std::memory_order_relaxed);
    expectedWriteTs_ = timestamp::low32(ts + n);
    const auto newWrite = static_cast<std::uint32_t>((std::uint64_t{start} + n) % len);
    writePos_.exchange(newWrite);

    const std::uint32_t fill = positionFill(newWrite, readPos_.load(), len);
    writeCount_ = (writeCount_ + 1) % kStatisticsBlocks;
    fillSum_ += static_cast<float>(fill) / static_cast<float>(len);
    if (writeCount_ == 0) {
        log.log(QuendrixLogger::kInfo, "Buffer filling: {:.6f}", fillSum_ * 100.0f / static_cast<float>(kStatisticsBlocks));
        fillSum_ = 0.0f;
    }

    if (supervisionEnabled_.load()) superviseFill(fill, len);
}

void MpxOutputRing::takeUpLength(std::uint32_t len, std::uint32_t was) {
    // A longer length keeps the writer's position and the samples before it
    // where they are; those wrapped round the old end (beyond the writer)
    // move up by the added length, so every sample stays as far behind the
    // writer as it was and the reader finds it on its timeline. From the top
    // down, each to a slot above the one it leaves. The reader may be playing
    // among them meanwhile: it clears what it plays, and a copy made before
    // that does not play again after its move.
    if (len == was) return;
    if (len > was) {
        const std::uint32_t write = writePos_.load() % was;
        const std::uint32_t shift = len - was;
        for (std::uint32_t p = was; p-- > write;) {
            const MpxOutputSlot& s = slots_[p];
            if (s.empty() && slots_[p + shift].empty()) continue;
            slots_[p + shift].store(s.composite(), s.pilotPhase(), s.timestamp(), s.pilotOn());
        }
        slotsUsed_ = std::max(slotsUsed_, len);
        return;
    }
    // In the shorter length the writer goes on at its position modulo it (the
    // reader takes positions modulo the length too).
    // The samples before it stay where that keeps them (below the new
    // length, and not wrapped round the old end) and move otherwise; each
    // goes to a slot below the one it leaves and not among those still to
    // move, so one pass from the oldest on moves them all. Up to half the
    // longest ring (27 MB) on the playout thread once per change, not on the
    // card's callback; the reader does not clear what it plays meanwhile.
    const std::uint32_t write = writePos_.load() % was;
    const std::uint32_t place = write % len;
    const std::uint32_t keep = std::min(len / 2 + pilotPeriod_, len > kMaxBlock ? len - kMaxBlock : 0);
    for (std::uint32_t j = keep; j > 0; --j) {
        const std::uint32_t from = static_cast<std::uint32_t>((std::uint64_t{write} + was - j) % was);
        const std::uint32_t to = static_cast<std::uint32_t>((std::uint64_t{place} + len - j) % len);
        if (from == to) continue;
        const MpxOutputSlot& s = slots_[from];
        slots_[to].store(s.composite(), s.pilotPhase(), s.timestamp(), s.pilotOn());
    }
    slotsUsed_ = std::max(slotsUsed_, len);
}

void MpxOutputRing::superviseFill(std::uint32_t fill, std::uint32_t len) {
    QuendrixLogger::Logger& log = config_->logger;
    const double f = fill;
    const double l = len;

    if (!outOfRange_) {
        const bool tooFull = f > 0.75 * l;
        const bool tooEmpty = config_->settings.lowFillSupervision.load() && f < 0.25 * l;
        if (!tooFull && !tooEmpty) return;
        outOfRange_ = true;
        outOfRangeSince_ = clock_.nanoseconds();
    }

    const float rate = static_cast<float>(sampleRate_);
    const auto seconds = static_cast<double>(static_cast<float>(fill) / rate);
    const auto percent = static_cast<double>(static_cast<float>(fill) / static_cast<float>(len) * 100.0f);
    const auto capacity = static_cast<double>(static_cast<float>(len) / rate);
    if (f > 0.3 * l && f < 0.7 * l) {
        outOfRange_ = false;
        log.log(QuendrixLogger::kTrace, "Buffer ok again: {}s ({}%, capacity {}s)", seconds, percent, capacity);
        return;
    }
    log.log(QuendrixLogger::kTrace, "Buffer level not optimal: {}s ({}%, capacity {}s)", seconds, percent, capacity);

    const float limitSeconds = config_->constants.outputSettleSeconds + config_->settings.delaySeconds.load();
    const double watchedSeconds = static_cast<double>(clock_.nanoseconds() - outOfRangeSince_) / 1e9;
    if (!(watchedSeconds > limitSeconds) || readMoveRequested_.load()) return;

    const float fillMs = static_cast<float>(fill) / rate * 1000.0f;
    const float capacityMs = static_cast<float>(len) / rate * 1000.0f;
    log.warning("Buffer out of range ({:.2f}% / {:.0f}ms full) - resetting", 100.0f * fillMs / capacityMs, fillMs);
    if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->reportBufferOutOfRange(fillMs, capacityMs);
    readMoveTarget_.store(static_cast<std::uint32_t>((std::uint64_t{writePos_.load()} + len / 2) % len),
                          std::memory_order_relaxed);
    // The silence this move causes is a dropout the reader reports.
    discardDropout_.exchange(false);
    readMoveRequested_.exchange(true);
    outOfRange_ = false;
}
