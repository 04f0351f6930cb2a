/*
 * Fills one output block from the ring and decides whether the backup should be on air. Each fill
 * reads the ring, reports the read, passes the block through the backup, any test tone and the
 * hook, and then measures the drops. The measure sets decision_, which the same call uses to stop,
 * start or hold the backup. The ring's start time is returned only for a block that passes the
 * stop test; otherwise the caller gets kNoTimestamp.
 */
#include "output/output_fill.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "output/backup_file_player.h"
#include "output/mpx_output_ring.h"
#include "output/sample_hook.h"
#include "platform/clock.h"
#include "runtime/instance_config.h"

OutputFill::OutputFill(QuendrixInstanceConfig* config, MpxOutputRing& ring, BackupFilePlayer& backup,
                       const platform::SteadyClock& clock)
    : config_(config),
      ring_(ring),
      backup_(backup),
      clock_(clock),
      compositeRate_(static_cast<float>(config->constants.compositeRate)) {}

OutputFill::~OutputFill() { setReadNotification(nullptr); }

// The old function stays owned until calls that may hold it are done. A notification must not call
// this itself, as it would wait for its own end.
void OutputFill::setReadNotification(ReadNotification notification) {
    std::lock_guard lock(notificationSetter_);
    std::unique_ptr<ReadNotification> next;
    if (notification) next = std::make_unique<ReadNotification>(std::move(notification));
    notification_.store(next.get());
    // A call that took the previous function before the store finishes first.
    while (notificationCalls_.load() != 0) std::this_thread::yield();
    notificationOwner_ = std::move(next);
}

void OutputFill::notify(Timestamp start, std::uint32_t count, bool complete) {
    notificationCalls_.fetch_add(1);
    if (const ReadNotification* f = notification_.load()) (*f)(start, count, complete);
    notificationCalls_.fetch_sub(1);
}

Timestamp OutputFill::fill(float* block, std::uint32_t count, bool plusMode) {
    RuntimeSettings& settings = config_->settings;

    Timestamp start = 0;
    const bool complete = ring_.read(block, count, start) == count;
    // Slots the ring plays as pilot count as read; a backup on air gives way
    // only to the programme itself.
    const bool programme = ring_.reader.realSamples > 0;
    notify(start, count, complete);
    backup_.mix(block, count, blockPilotPhase(count));
    if (settings.testToneEnabled.load()) {
        const TestSignalSource& source = plusMode ? plusTestSignal_ : normalTestSignal_;
        if (source.pull != nullptr) source.pull(source.context, block, count);
    }
    config_->playerHook.use([&](SampleHook& hook) { hook.process(block, static_cast<std::int32_t>(count)); });

    measure(count, complete);

    const bool enabled = settings.backupEnabled.load();
    const bool force = settings.backupForce.load();
    // Switched off, a backup that plays fades out whatever the stream does.
    if (!enabled && backup_.playing()) backup_.stop();
    // A decision of 0 blocks the stop without forcing a start: a playing backup stays on, and one
    // that is not playing is left to the timer below.
    const bool stop = complete && (programme || !backup_.playing()) && decision_ == -1 && (!enabled || !force);
    if (stop) {
        lossTimerRunning_ = false;
        backup_.stop();
        return start;
    }
    if (!enabled || backup_.playing()) return kNoTimestamp;
    if (force || decision_ == 1) {
        backup_.start();
        return kNoTimestamp;
    }
    const std::int64_t now = clock_.nanoseconds();
    // A block that passes the stop test resets the timer, so a full programme block in between
    // starts the timeout afresh.
    if (!lossTimerRunning_) {
        lossTimerRunning_ = true;
        lossTimerStart_ = now;
    }
    const double seconds = static_cast<double>(now - lossTimerStart_) / 1e9;
    if (seconds >= static_cast<double>(settings.backupTimeoutSeconds.load())) backup_.start();
    return kNoTimestamp;
}

// Steps back from the last sample to the first: phase 0.25 with a step of 0.1 and 4 samples gives
// -0.05, wrapped to 0.95. A tiny negative value can round to 1.0, which becomes 0.
double OutputFill::blockPilotPhase(std::uint32_t count) const {
    // The ring's phase is its last sample's, real or generated.
    double phase = ring_.reader.generatedPhase - static_cast<double>(count > 0 ? count - 1 : 0) * ring_.pilotStep();
    phase -= std::floor(phase);
    return phase < 1.0 ? phase : 0.0;
}

// The short-drop measure, all in single precision.
void OutputFill::measure(std::uint32_t count, bool complete) {
    const RuntimeSettings& settings = config_->settings;
    BackupFilePlayer::ShortDropState& s = backup_.shortDrop;
    const float window = settings.dropMeasureTime.load();
    const float penalty = settings.dropMinSeconds.load();

    const float dt = static_cast<float>(count) / compositeRate_;
    float added = 0.0f;
    if (complete) {
        s.dropoutCredit = std::min(1.0f, s.dropoutCredit + dt / penalty);
    } else {
        // Credit makes a fresh drop weigh more than its length: with dt 0.01, credit 1 and penalty
        // 2, p is 0.04 and added is 0.09. A lasting loss uses the credit up and then adds only dt.
        const float p = 4.0f * dt * std::sqrt(s.dropoutCredit);
        s.dropoutCredit = std::max(0.0f, s.dropoutCredit - p);
        added = p * penalty + dt;
    }

    // A shorter window or a smaller penalty shrinks what was measured with the old one.
    float loss = s.measuredLoss;
    if (s.lastMeasureTime > window) {
        const float r = window / s.lastMeasureTime;
        s.dropoutScore *= r;
        loss *= r;
    }
    s.lastMeasureTime = window;
    if (s.lastAddSeconds > penalty) s.dropoutScore *= penalty / s.lastAddSeconds;
    s.lastAddSeconds = penalty;

    // The drain follows the loss at the last drop, so 10 seconds in a window of 60 clear after 60
    // seconds of full blocks. Below 1 second the rate is that of 1.
    s.measuredLoss = std::clamp(loss + added - std::max(1.0f, s.lossAtLastDrop) * dt / window, 0.0f, window);
    if (!(s.measuredLoss > 0.0f)) s.lossAtLastDrop = 0.0f;
    if (!complete) s.lossAtLastDrop = s.measuredLoss;

    // Skipped for short blocks once the credit is spent, so the score holds through a lasting
    // loss; otherwise it halves once per window.
    if (complete || added > dt) {
        const float h = std::pow(0.5f, dt / window);
        s.dropoutScore = std::clamp((std::max(0.0f, added - dt) + s.dropoutScore) * h, 0.0f, window);
    }
    dropoutCount_ = s.dropoutScore / std::max(1.0f, penalty);

    const float on = settings.dropOnAbove.load() * window;
    const float off = settings.dropOffBelow.load() * window;
    const float minimumCount = settings.dropMinCount.load();
    if (!settings.shortDropsEnabled.load() || !(on > 0.0f) || !(off > 0.0f)) {
        decision_ = -1;
    } else if (s.measuredLoss > on && dropoutCount_ > minimumCount) {
        decision_ = 1;
    } else if (s.measuredLoss > off) {
        // The count needed to hold shrinks with the thresholds: with on 6, off 3 and a minimum of
        // 2, a count above 1 gives 0.
        decision_ = dropoutCount_ > minimumCount * std::min(1.0f, off / on) ? 0 : -1;
    } else {
        decision_ = -1;
    }
    config_->backupDropoutShare.store(s.measuredLoss / window);
}
