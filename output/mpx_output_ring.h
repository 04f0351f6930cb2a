#pragma once
// The composite output ring: the hand-over from the playout thread, which
// regenerates the composite in blocks whenever decoded packets arrive, to the
// sound-card callback, which takes it at the card's pace. It is also the
// decoder's delay buffer: its usable length is twice the configured delay and
// the reader sits half a length behind the writer, so about one delay of
// composite lies between the newest regenerated sample and the one on air.
//
// Samples are placed by their stream timestamps. A forward jump in the
// timestamps moves the write position by the jump and leaves the skipped slots
// empty; the reader plays empty slots as a generated pilot, so the output keeps
// its timing through lost packets.
//
// One writer (the playout thread, through the player's output step), one
// reader (the sound-card callback, through the player's fill routine), no
// lock. Positions are published by atomic exchange after the slots they cover;
// the slot fields are relaxed atomics, so a writer and a reader meeting in one
// slot during an overrun stay well defined (the sample is lost either way, and
// counted). The receiver that moves playback asks for a repositioning through
// moveRead; the write side carries it out at its next block.
//
// The read side always delivers the whole block: empty slots, and the rest of a
// block when the ring has run dry, become a generated 19 kHz pilot that
// continues the stream's pilot phase at the stream's pilot level, so the
// transmitter keeps its pilot through any gap; the generated pilot is silent
// where the stream says it carries none (each slot keeps the stream's pilot
// flag). The composite fades into it over up to 100 samples when the ring runs
// dry. When data returns, the reader skips as many slots as it generated if
// the fill is then about the Delay's (the stream came back on its line, and
// the writer has made up what it held back: the reader waits a little for
// that); otherwise it moves once to a Delay behind the newest sample, choosing
// the place within a pilot period so that the generated pilot meets the
// returning one in phase. Either way the fill is where the fill control wants
// it, however far the stream's timestamps moved while it was away. Gaps are
// posted as callback events (runtime/callback_events.h), which a drain thread
// reports to the status object and marks in the packet history: the read side
// takes no lock and allocates nothing.
//
// A re-centring at a Delay change (and the reader's first call) or at the
// writer's request is placed the same way, within a pilot period of where it
// is asked for, so the pilot runs on in phase across every move: the
// generated pilot that covers the pause after a longer Delay meets the
// stream's pilot where the programme resumes. A new Delay takes effect when
// the writer takes up its length at its next block; for a shorter one it
// first brings its newest samples before its place in the new length, so the
// reader cuts from programme to programme. Of the samples it passes before
// the writer's next ones it keeps only those that lie on the newest sample's
// timeline; it checks them as it plays them, so the card's callback never
// walks the ring. The slots it leaves behind after a Delay change are not
// counted as overwritten when the writer reaches them in its first lap.
// Until the writer takes a shorter length up, the reader leaves what it
// plays in its slots, which the writer may be moving samples into. Should
// the writer stand still meanwhile (the stream has ended) and the Delay go
// back, none of what played there plays again, and the reader empties
// those slots a few blocks a read once no change is pending, before the
// writer comes round to them.
//
// A Delay that changes while the reader covers a dry spell (a gap, the
// stream's end) moves nothing then: the reader takes it up when data
// returns, in the same placement as a return without a change, its
// timeline standing the new Delay behind the stream's, within a pilot
// period where the generated pilot meets the returning one in phase; a
// stream that comes back off its line, or a new one, is placed as without
// a change.
//
// A reader that follows a time target of its own (the GPS output) keeps its
// place on the stream's timeline instead: a Delay change moves it by the
// change itself, within a pilot period, so a longer Delay pauses the
// programme by the difference (the pilot covers the pause) and a shorter one
// cuts as much; what it has played never plays again.

#include <atomic>
#include <cstdint>
#include <memory>

#include "dsp/carrier_table.h"
#include "platform/clock.h"
#include "runtime/log_limiter.h"
#include "runtime/timestamp.h"

class QuendrixInstanceConfig;

// One composite sample with the pilot phase the modulator gave it, and whether
// the stream carried a pilot there. The fields are reached only through these
// functions, as relaxed atomics. In memory an empty slot is all zero bits (the
// stored stamp is the timestamp plus one), so the ring's pages cost nothing
// until the writer first reaches them.
struct MpxOutputSlot {
    static constexpr std::int64_t kEmpty = -1;

    float compositeBits = 0.0f;
    float pilotPhaseBits = 0.0f;
    // 0: empty; otherwise bits 0-32 the sample's Timestamp (low 32 bits) + 1,
    // and kPilotOff when the stream's pilot flag was off.
    std::uint64_t stamp = 0;

    float composite() const { return load(compositeBits); }
    float pilotPhase() const { return load(pilotPhaseBits); }  // cycles, 0 <= phase < 1
    // The sample's Timestamp (low 32 bits, upper half zero), or kEmpty.
    std::int64_t timestamp() const { return timestampOf(load(stamp)); }
    bool empty() const { return load(stamp) == 0; }
    bool pilotOn() const { return (load(stamp) & kPilotOff) == 0; }

    void store(float sample, float phase, std::int64_t ts, bool pilot = true) {
        std::atomic_ref<float>(compositeBits).store(sample, std::memory_order_relaxed);
        std::atomic_ref<float>(pilotPhaseBits).store(phase, std::memory_order_relaxed);
        const auto bits = ts < 0 ? 0 : static_cast<std::uint64_t>(ts + 1) | (pilot ? 0 : kPilotOff);
        std::atomic_ref<std::uint64_t>(stamp).store(bits, std::memory_order_relaxed);
    }
    void clear() { store(0.0f, 0.0f, kEmpty); }
    // The slot's stamp as stored, for clearIfUnchanged().
    std::uint64_t stampBits() const { return load(stamp); }
    static std::int64_t timestampOf(std::uint64_t bits) { return static_cast<std::int64_t>(bits & kStampBits) - 1; }
    // Empties the slot unless the writer has stored a sample in it since its
    // stamp read `seen`: what the writer put there stays.
    void clearIfUnchanged(std::uint64_t seen) {
        std::atomic_ref<std::uint64_t>(stamp).compare_exchange_strong(seen, 0, std::memory_order_relaxed);
    }

private:
    static constexpr std::uint64_t kStampBits = (std::uint64_t{1} << 33) - 1;
    static constexpr std::uint64_t kPilotOff = std::uint64_t{1} << 40;

    template <typename T>
    static T load(const T& field) {
        return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
    }
};
static_assert(sizeof(MpxOutputSlot) == 16);

class MpxOutputRing {
public:
    // Twice the longest delay (9 s) at 192 kHz.
    static constexpr std::uint32_t kCapacity = 3'456'000;
    static constexpr std::uint32_t kMaxBlock = 4096;
    // Blocks between two "Buffer filling" lines.
    static constexpr std::uint32_t kStatisticsBlocks = 8192;

    // What only the read side writes; kept here with the ring it describes.
    struct ReaderState {
        Timestamp lastReadTs = 0;        // the last sample played, real or generated
        bool generating = false;         // covering an underrun with the generated pilot
        std::uint64_t generatedCount = 0;
        std::uint64_t dropoutCount = 0;  // samples played without composite since the last real one
        double generatedPhase = 0.0;     // cycles
        float seenDelay = 0.0f;          // the delay setting at the previous read
        bool reportResume = false;
        bool suppressDropoutReport = false;
        bool returning = false;          // data is back; waiting for the writer to catch up
        std::uint64_t returnedAt = 0;    // generatedCount when it came back
        bool pilotKnown = false;         // a real sample has been played
        bool pilotOn = false;            // the pilot flag of the last real sample
        // After a re-centring at a Delay change: slots still to check, and the
        // timestamp the next one must carry to play (kNoRun: none plays).
        std::uint32_t checkLeft = 0;
        std::int64_t checkTs = 0;
        // After a move at a Delay change: the last sample played before it
        // (kNoRun: none); the check plays nothing at or before it again.
        std::int64_t checkAfter = kNoRun;
        // The writer's position as the card's side last saw it move, and
        // the card's samples since.
        std::uint32_t seenWrite = 0;
        std::uint64_t samplesSinceWrite = 0;
        // The writer's pace as the reads see it, since it last jumped: its
        // position at the last read, the samples it wrote and those the card
        // asked for since, its lead (written less asked for) and the mean
        // of that lead over about the last half second.
        std::uint32_t rhythmWrite = kNoPosition;
        std::int64_t written = 0;
        std::int64_t asked = 0;
        double lead = 0.0;
        double meanLead = 0.0;
        std::uint64_t writerStill = 0;  // the card's samples since the writer last moved
        bool requestSeen = false;  // a writer's request was pending at the last read
        // A Delay taken up while the reader covered a dry spell: the
        // timeline is to stand this many samples further behind the stream
        // when it returns (the new half length less the old).
        bool dryDelayChanged = false;
        std::int64_t dryShift = 0;
        // Of the last read's samples, those the stream gave (the rest were
        // generated pilot, also where an empty slot was taken).
        std::uint32_t realSamples = 0;
        // The slots played while a shorter Delay waited for the writer, which
        // the reader had to leave filled: `keptCount` slots from `keptFrom`
        // in the length `keptLength`, holding the samples from `keptFirst`
        // to `keptLast`. None of those samples plays again, and once no
        // length change is pending the slots are emptied, a few blocks a
        // read (0: none left).
        std::uint32_t keptFrom = 0;
        std::uint32_t keptCount = 0;
        std::uint32_t keptLength = 0;
        std::int64_t keptFirst = 0;
        std::int64_t keptLast = 0;
    };
    static constexpr std::uint32_t kNoPosition = 0xFFFF'FFFF;
    static constexpr std::int64_t kNoRun = -2;

    // `clock` times the supervision's time-out.
    explicit MpxOutputRing(QuendrixInstanceConfig* config,
                           const platform::SteadyClock& clock = platform::systemSteadyClock());
    MpxOutputRing(const MpxOutputRing&) = delete;
    MpxOutputRing& operator=(const MpxOutputRing&) = delete;

    // The usable length for a delay: (delay + delay) x rate in single precision,
    // truncated, then at most kCapacity and at least 1.
    static std::uint32_t lengthFor(float delaySeconds, std::int32_t sampleRate);
    // The usable length the positions are in: the writer's, which takes up a
    // new delay setting at its next block (the setting's before it has
    // written at all).
    std::uint32_t length() const;
    // Samples the reader may take: (writePos + len - readPos) mod len. Read from
    // another thread it may be one block old.
    std::uint32_t fill() const;

    // --- write side (playout thread) ---
    // Stores n samples (1..4096), the first stamped ts; `pilotOn` is the
    // stream's pilot flag for them. Never blocks, never fails.
    void write(Timestamp ts, const float* composite, const float* pilotPhase, std::uint32_t n,
               bool pilotOn = true);

    // --- receiver ---
    // Place the write position at the slot of `ts` at the next write.
    void moveRead(Timestamp ts);
    // Every slot empty; the positions stay. Only while the writer does not run;
    // the reader may, since the slots are cleared through their atomics.
    void clearSlots();
    void setPilotLevel(float level) { pilotLevel_.store(level, std::memory_order_relaxed); }

    // --- composite outputs ---
    void setSupervisionEnabled(bool on) { supervisionEnabled_.store(on); }
    // On: the reader follows a time target of its own, and a Delay change
    // moves it by the change instead of re-centring it.
    void setTimeTargeted(bool on) { timeTargeted_.store(on); }

    // --- read side (sound-card callback) ---
    // Fills all n samples of `block` and returns how many came from slots;
    // `start` receives the Timestamp of the block's first sample (the one after
    // the last sample delivered, real or generated, low 32 bits).
    std::uint32_t read(float* block, std::uint32_t n, Timestamp& start);
    // Whether the fill says nothing of the speeds now, counting `n` more of
    // the card's samples: the writer has stood still for more than a tenth of
    // a second (the stream stopped, or lost packets beyond repair), or the
    // read side covers a dry spell and its position waits for the stream's
    // return. Sound-card side, once per block, before the block's read.
    bool fillOnHold(std::uint32_t n);
    // Moves the read position by about `samples` (forward skips samples,
    // backward plays the generated pilot before the same samples again),
    // choosing the place within a pilot period where the pilot runs on in
    // phase; at most as far as leaves `margin` samples between the reader and
    // the writer (or the ring's end). Returns the move made. Sound-card side,
    // between two reads.
    std::int64_t moveReadBy(std::int64_t samples, std::uint32_t margin);
    // The delay the read side plays at: the one it last re-centred for, which
    // follows the setting once the writer has taken up its length (the
    // setting before the first read). Sound-card side.
    float delayInEffect() const;
    // The Timestamp of the next sample read() delivers, on the timeline the
    // read side plays (also across the pilot after a move); kNoTimestamp
    // while it covers a dry spell or before anything has been placed.
    // Sound-card side.
    static constexpr std::int64_t kNoTimestamp = -1;
    std::int64_t nextTimestamp() const;

    MpxOutputSlot& slot(std::uint32_t index) { return slots_[index]; }
    const MpxOutputSlot& slot(std::uint32_t index) const { return slots_[index]; }
    std::uint32_t readPos() const { return readPos_.load(); }
    std::uint32_t writePos() const { return writePos_.load(); }
    void publishReadPos(std::uint32_t position) { readPos_.exchange(position); }
    bool readMoveRequested() const { return readMoveRequested_.load(); }
    std::uint32_t readMoveTarget() const { return readMoveTarget_.load(std::memory_order_relaxed); }
    void clearReadMoveRequest() { readMoveRequested_.exchange(false); }
    // True when the writer asked, with its move, to forget the dropout so far; clears it.
    bool takeDiscardDropout() { return discardDropout_.exchange(false); }
    float pilotLevel() const { return pilotLevel_.load(std::memory_order_relaxed); }
    double pilotStep() const { return pilotStep_; }
    std::int32_t sampleRate() const { return sampleRate_; }
    ReaderState reader;

    // Read-outs of the write side, for diagnostics and tests.
    Timestamp expectedWriteTs() const { return expectedWriteTs_; }
    bool outOfRange() const { return outOfRange_; }
    bool moveReadPending() const { return moveReadRequested_.load(); }

private:
    void superviseFill(std::uint32_t fill, std::uint32_t len);
    // The writer takes up the length `len` of a new delay setting, its
    // positions in the length `was`. A shorter one keeps the newest samples
    // (a little more than half the new length) before the writer's place
    // in the new length, so the reader finds them where it re-centres.
    void takeUpLength(std::uint32_t len, std::uint32_t was);
    // The pilot at `phaseCycles` (0 <= phase < 1) at the stream's level.
    float pilotAt(double phaseCycles, float level) const;
    // One generated pilot sample: the phase moves on one step, and so does the
    // last delivered timestamp.
    float nextGeneratedSample(float level);
    // The generated pilot's level: the stream's, or none where it has no pilot.
    float generatedLevel() const;
    // After a re-centring at a Delay change to `position`, a Delay behind the
    // writer's `write`: the slots up to the writer play only on the newest
    // sample's timeline.
    void checkRunBefore(std::uint32_t write, std::uint32_t position, std::uint32_t len);
    // When data returns after a dry spell: false while the reader waits for
    // the writer to make up what it held back; then `position` is past the
    // generated samples when that leaves the fill near the Delay's (after a
    // Delay taken up meanwhile: the new Delay behind the timeline's place,
    // within a pilot period), otherwise where recentre puts it.
    bool placeAfterDrySpell(std::uint32_t len, std::uint32_t& position);
    // About `around` samples behind the writer's `write`, within a pilot
    // period, where the generated pilot meets the newest sample in phase (so
    // does the sample there, which lies on its timeline); the played
    // timestamps go on on the newest sample's timeline.
    std::uint32_t recentre(std::uint32_t write, std::uint32_t len, std::uint32_t around);
    // A Delay change or the writer's request: the read position moves about
    // `distance` behind the writer, as recentre places it, and the samples up
    // to the writer play only on the newest one's timeline. The new position.
    std::uint32_t moveBehindWriter(std::uint32_t len, std::uint32_t distance);
    // Notes where the writer stands at a read of n samples.
    void followWriter(std::uint32_t len, std::uint32_t n);
    // How far behind the writer's newest sample a move puts the reader so
    // that the fill, as the card's side measures it before each read, is half
    // the length on average: the writer adds whole blocks (two at once now
    // and then), so its position runs ahead of its mean just after a block
    // and behind it before the next.
    std::uint32_t centreDistance(std::uint32_t len) const;
    // Whether the writer's pace is known: it has moved on steadily for a
    // while since it last jumped or asked for a move.
    bool paceKnown() const;
    // The slot of the writer's newest sample.
    const MpxOutputSlot& newestSlot(std::uint32_t write, std::uint32_t len) const;
    // A sample played from `position` of the length `len` that stays in its
    // slot, stamped `ts`.
    void noteKept(std::uint32_t position, std::uint32_t len, std::int64_t ts);
    // Whether a sample stamped `ts` is one of those played and left in their slots.
    bool playedAndKept(std::int64_t ts) const;
    // Empties up to `most` of the slots played and left filled.
    void emptyKept(std::uint32_t most);

    QuendrixInstanceConfig* config_;
    std::atomic<bool> supervisionEnabled_{true};
    std::atomic<bool> timeTargeted_{false};
    const std::int32_t sampleRate_;
    struct FreeSlots {
        void operator()(MpxOutputSlot* slots) const;
    };
    std::unique_ptr<MpxOutputSlot[], FreeSlots> slots_;
    std::uint32_t slotsUsed_ = 0;  // slots below this may have been written
    std::atomic<std::uint32_t> readPos_{0};
    std::atomic<std::uint32_t> writePos_{0};
    std::atomic<std::uint32_t> length_{0};  // the writer's length; 0 before its first block
    Timestamp expectedWriteTs_ = 0;
    std::atomic<bool> readMoveRequested_{false};
    std::atomic<bool> discardDropout_{false};
    std::atomic<std::uint32_t> readMoveTarget_{0};
    std::atomic<bool> moveReadRequested_{false};
    std::atomic<std::uint32_t> moveReadTarget_{0};
    std::atomic<float> pilotLevel_{0.0f};
    std::atomic<bool> latestPilotOn_{false};  // the writer's newest block's pilot flag
    const double pilotStep_;
    std::uint32_t pilotPeriod_ = 1;  // samples after which the pilot's phase repeats exactly
    bool outOfRange_ = false;
    std::int64_t outOfRangeSince_ = 0;
    std::uint32_t overwriteCount_ = 0;
    // After a change of the length, or a move of the writer: the length, and
    // the writer's samples still to go in its first lap, whose slots may hold
    // what the reader passed over and are not counted as overwritten.
    std::uint32_t lapLength_ = 0;
    std::uint32_t firstLapLeft_ = 0;
    std::uint32_t writeCount_ = 0;
    float fillSum_ = 0.0f;
    const platform::SteadyClock& clock_;
    // The writer's overwrite line: it lasts as long as nothing reads the
    // ring (no card), so once, then once a minute with the count (writer only).
    LogLimiter overwriteLimiter_{clock_, LogLimiter::kOnceAMinute};
    CarrierTable carrierTable_;  // column sin19 is the generated pilot's waveform
};
