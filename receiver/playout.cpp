// The playout thread of QuendrixReceiver: decoded chunks, earliest first, to
// the player.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/instance_config.h"
#include "receiver/quendrix_receiver.h"
#include "receiver/rds_pieces.h"
#include "output/mpx_output_ring.h"

namespace {
constexpr double kPilotHz = 19000.0;
}  // namespace

void QuendrixReceiver::playoutLoop() {
    bool idle = false;
    bool heldBack = false;
    while (playoutRunning_.load()) {
        {
            std::unique_lock lock(playoutMutex_);
            if (heldBack) {
                // Only a new chunk, a short read, a range move or a stop can
                // end a hold: sleep until one of them comes.
                playoutCondition_.wait_for(lock, std::chrono::milliseconds(kHoldRecheckMilliseconds), [this] {
                    return wakeCount_ > 0 || shortRead_.load() || !playoutRunning_.load();
                });
            } else {
                playoutCondition_.wait(lock, [&] { return wakeCount_ > 0 || !idle || !playoutRunning_.load(); });
            }
            if (!playoutRunning_.load()) return;
            if (wakeCount_ > 0) --wakeCount_;
        }

        heldBack = false;
        std::optional<Timestamp> front = decodedRing_->peekEarliest();
        idle = !front.has_value();
        while (front) {
            const ChunkOutcome outcome = playEarliestChunk(*front);
            if (outcome != ChunkOutcome::kPlayed) {
                // A chunk held back, or the heap emptied by a range move: look
                // again without waiting for a wake-up.
                heldBack = outcome == ChunkOutcome::kHeldBack;
                idle = false;
                break;
            }
            front = decodedRing_->peekEarliest();
            idle = !front.has_value();
        }
    }
}

QuendrixReceiver::ChunkOutcome QuendrixReceiver::playEarliestChunk(Timestamp front) {
    QuendrixLogger::Logger& log = config_->logger;
    std::unique_lock position(positionMutex_);
    const Timestamp playback = playback_.load(std::memory_order_relaxed);
    if (front == playback) {
        shortRead_.exchange(false);
    } else if (!shortRead_.load() && readerPresent()) {
        // The player still has composite to play: the stretch may yet arrive.
        // With no card reading it, nothing would ever end the wait.
        return ChunkOutcome::kHeldBack;
    } else {
        if (!moved_) {
            playoutLimiter_.warning(log, "Buffer empty: had to jump from {} to {}", playback, front);
            if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->addPacketRange(playback, front);
            speedResetRequest_.exchange(true);
        }
        moved_ = false;
    }

    const PlaneSet planes{planeBuffer_.get(), kPlaneBufferSamples};
    const std::optional<DecodedChunk> taken = decodedRing_->popEarliest(planes, kPlaneBufferSamples);
    if (!taken) return ChunkOutcome::kGone;
    const DecodedChunk& chunk = *taken;
    const Timestamp chunkEnd = timestamp::low32(chunk.timestamp + chunk.sampleCount);

    if (chunk.sampleCount > kPlaneBufferSamples) {
        // The modulators and the output step take at most one plane buffer;
        // the stretch is given up like a lost packet.
        playback_.store(chunkEnd, std::memory_order_relaxed);
        position.unlock();
        playoutLimiter_.error(log, "Decoded chunk at {} has {} samples, more than {}; it is not played",
                              chunk.timestamp, chunk.sampleCount, kPlaneBufferSamples);
        return ChunkOutcome::kPlayed;
    }

    playback_.store(chunkEnd, std::memory_order_relaxed);
    position.unlock();

    if (speedResetRequest_.exchange(false)) speedEstimator_.reset();
    // Longer than the modulators take: each piece goes through every step as
    // a chunk of its own, the pilot phase and the RDS bits cut to match.
    RdsPieces rds(chunk.rds);
    std::uint32_t offset = 0;
    do {
        const std::uint32_t count = std::min(kPieceSamples, chunk.sampleCount - offset);
        playPiece(chunk, ConstPlaneSet{planes.base + offset, planes.stride}, offset, count,
                  rds.next(chunk.sampleCount - offset - count));
        offset += count;
    } while (offset < chunk.sampleCount);
    return ChunkOutcome::kPlayed;
}

void QuendrixReceiver::playPiece(const DecodedChunk& chunk, ConstPlaneSet planes, std::uint32_t offset,
                                 std::uint32_t count, const RdsSideData& rds) {
    scaleHistory_[static_cast<std::size_t>(scaleIndex_)] = chunk.gain;
    scaleIndex_ = (scaleIndex_ + 1) % kScaleHistory;
    float limitLevel = 0.0f;
    for (float value : scaleHistory_) limitLevel = std::max(limitLevel, value);

    const auto seconds = static_cast<double>(static_cast<float>(count) / static_cast<float>(sampleRate_));
    speedEstimator_.addBlock(seconds, chunk.arrivalTime, chunk.rebuilt);
    player_->setMeasuredSpeed(speedEstimator_.speed());

    // A switch between normal and Quendrix+ keeps both modulators' RDS
    // messages quiet for this chunk and the next.
    const std::uint8_t plus = config_->plusMode.load() ? 1 : 0;
    std::int32_t quietChunks = player_->switchCounter();
    if (plus != player_->plusFlag()) {
        player_->setPlusFlag(plus);
        quietChunks = 2;
    }
    for (bool kind : {false, true}) {
        PlayoutModulator& modulator = player_->modulator(kind);
        modulator.setHoldAfterModeChange(quietChunks > 0);
        modulator.setPilotOn(chunk.pilotFlag);
    }
    player_->setSwitchCounter(std::max(quietChunks - 1, 0));

    // The stream's pilot phase holds at the chunk's end; a piece before the
    // last gets the phase at its own end, on the nominal pilot.
    const Timestamp start = timestamp::low32(chunk.timestamp + offset);
    const bool last = offset + count == chunk.sampleCount;
    const Timestamp end = last ? chunk.endTimestamp : timestamp::low32(start + count);
    double level = static_cast<double>(chunk.pilotPhase);
    if (!last) {
        level -= static_cast<double>(timestamp::low32(chunk.endTimestamp - end)) * kPilotHz / sampleRate_;
        level -= std::floor(level);
    }
    PlayoutModulator& active = player_->modulator(player_->plusFlag() != 0);
    active.input(start, planes, count, level, end, limitLevel);
    rdsGenerator_->generate(&rds, chunk.rdsGain, start, count);
    drainRds(active, limitLevel);
}

void QuendrixReceiver::drainRds(PlayoutModulator& modulator, float limitLevel) {
    RdsOutputRing& out = rdsGenerator_->output();
    // At least one block (possibly empty) and one output step per chunk.
    std::uint32_t n = 0;
    do {
        n = std::min(out.count, kRdsBlockSamples);
        for (std::uint32_t i = 0; i < n; ++i) rdsBlock_[i] = out.samples[(out.readIndex + i) % RdsOutputRing::kSize];
        const Timestamp blockTimestamp = out.outputTimestamp;
        out.outputTimestamp = timestamp::low32(out.outputTimestamp + n);
        out.readIndex = (out.readIndex + n) % RdsOutputRing::kSize;
        out.count -= n;
        modulator.feedRds(rdsBlock_.get(), n, blockTimestamp, limitLevel);
        player_->outputStep();
    } while (n == kRdsBlockSamples);
}
