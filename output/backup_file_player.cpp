#include "output/backup_file_player.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/clock.h"
#include "runtime/instance_config.h"
#include "runtime/utf8_text.h"

namespace {

// The reader's waits end at its wake-up event, which no set can miss; the
// time-outs only bound a wait should anything else change meanwhile.
constexpr std::int64_t kSpaceWaitMs = 50;
constexpr std::int64_t kIdleWaitMs = 1000;

}  // namespace

BackupFilePlayer::BackupFilePlayer(QuendrixInstanceConfig* config, Options options,
                                   const platform::SteadyClock& clock)
    : config_(config),
      options_(std::move(options)),
      clock_(clock),
      buffer_(bufferName("BackupFilePlayer", "buffer"), config),
      filePath_(config->settings.backupFile()) {
    const RuntimeSettings& settings = config_->settings;
    readerThread_ = config_->startWorkerThread("BackupReader", [this] { readerThread(); }, settings.higherPriority);
    watchThread_ = config_->startWorkerThread("BackupWatch", [this] { watchThread(); }, settings.lowestPriority);
    shortDrop = ShortDropState{};
    // Tells the user at once about a file that cannot play; the reader finds
    // the fault again at the first start.
    if (settings.backupEnabled.load()) validateFile();
}

BackupFilePlayer::~BackupFilePlayer() {
    {
        std::lock_guard lock(watchMutex_);
        running_.exchange(false);
        playing_.store(false);
    }
    readerWake_.set();
    watchCondition_.notify_all();
    readerThread_.join();
    watchThread_.join();
}

std::unique_ptr<BackupSoundFile> BackupFilePlayer::makeFile() const {
    if (options_.makeLoader) return std::make_unique<BackupSoundFile>(options_.makeLoader());
    return std::make_unique<BackupSoundFile>(options_.sndfileLibrary);
}

void BackupFilePlayer::start() {
    CallbackEventQueue& events = config_->callbackEvents;
    if (hasError_.load()) {
        if (playing_.load() || startFailureReported_.load()) return;
        events.postUrgent({CallbackEvent::kBackupRefused, 0.0f, 0});
        startFailureReported_.exchange(true);
        return;
    }
    if (playing_.load()) return;

    events.postUrgent({CallbackEvent::kBackupStarted, 0.0f, 0});

    if (onBackup_.load()) {
        // Fading out: the file plays on, and the fade turns back at the mix it
        // has reached.
        fadePosition_ = kFadeLength - std::min(fadePosition_, kFadeLength);
        onBackup_.store(false);
        playing_.store(true);
        readerWake_.set();
        return;
    }

    const std::int32_t rewindAfter = config_->settings.backupRewindSeconds.load();
    if (rewindAfter < kAlwaysResumeSeconds) {
        // A file the reader has not closed since the last start was in use just now.
        const bool closed = closedSinceStart_.exchange(false);
        const bool due = rewindAfter <= 0 ||
                         (closed && (!closedOnce_.load() ||
                                     now() - lastCloseTime_.load() >= std::int64_t{rewindAfter} * 1'000'000'000));
        if (due) {
            // What the ring holds goes at once; a block the reader may be
            // writing meanwhile lies before the mark it publishes with the rewind.
            rewindRequested_.fetch_add(1);
            buffer_.skipTo(buffer_.writePosition());
        }
    } else {
        closedSinceStart_.store(false);
    }

    fadePosition_ = 0;
    playing_.store(true);
    readerWake_.set();
}

void BackupFilePlayer::stop() {
    startFailureReported_.exchange(false);
    if (!playing_.load()) return;
    config_->callbackEvents.postUrgent({CallbackEvent::kBackupStopped, 0.0f, 0});
    fadePosition_ = 0;
    playing_.store(false);
    readerWake_.set();
}

void BackupFilePlayer::mix(float* samples, std::uint32_t count) {
    while (count > 0) {
        const std::uint32_t piece = std::min(count, kMixPiece);
        mixPiece(samples, piece);
        samples += piece;
        count -= piece;
    }
}

void BackupFilePlayer::mixPiece(float* samples, std::uint32_t count) {
    const bool playing = playing_.load();
    const bool onBackup = onBackup_.load();
    if (!playing && !onBackup) return;

    // A rewind not yet carried out: what the ring holds is from before it.
    std::uint32_t available = 0;
    const std::uint64_t requested = rewindRequested_.load();
    if (requested == rewindDone_.load()) {
        if (rewindSkipped_ != requested) {
            buffer_.skipTo(rewindMark_.load());
            rewindSkipped_ = requested;
        }
        available = buffer_.available();
    }
    const std::uint32_t k = std::min(available, count);

    if (playing && !onBackup && k < count) {
        if (!hasError_.load()) readerWake_.set();
        return;
    }
    buffer_.read(mixBuffer_, k, k);
    if (buffer_.available() + kReadFrames <= kRingCapacity) readerWake_.set();

    if (playing && onBackup) {
        std::copy(mixBuffer_, mixBuffer_ + k, samples);
        return;
    }

    const float length = static_cast<float>(kFadeLength);
    for (std::uint32_t i = 0; i < k; ++i) {
        const float g = static_cast<float>(fadePosition_) / length;
        const float b = mixBuffer_[i];
        const float s = samples[i];
        samples[i] = playing ? b * g + s * (1.0f - g) : b * (1.0f - g) + s * g;
        fadePosition_ = std::min(fadePosition_ + 1, kFadeLength);
    }
    if (fadePosition_ < kFadeLength) return;

    const bool nowOnBackup = playing_.load();
    onBackup_.exchange(nowOnBackup);
    if (!nowOnBackup) {
        // The unplayed rest goes; the file position already counts it.
        buffer_.skipTo(buffer_.writePosition());
    }
    readerWake_.set();  // after a fade-out the reader closes the file
}

std::uint32_t BackupFilePlayer::buffered() const {
    if (rewindPending()) return 0;
    const std::uint64_t w = buffer_.writePosition();
    const std::uint64_t r = std::max(buffer_.readPosition(), rewindMark_.load());
    return w > r ? static_cast<std::uint32_t>(w - r) : 0;
}

bool BackupFilePlayer::openFile(BackupSoundFile& file) {
    if (file.open(config_->settings.backupFile())) return true;
    const std::string reason = file.errorText();
    // The report names the file, its control bytes (a name is outside input) shown escaped.
    const std::string path = utf8_text::shownInReport(config_->settings.backupFile());
    postStatusMessage(config_->statusMessages, kStatusFault, "Failed to open backup file '{}': {}", path, reason);
    config_->logger.critical("Failed to open backup file '{}': {}", path, reason);
    return false;
}

bool BackupFilePlayer::checkFormat(const BackupSoundFile& file) {
    if (file.channels() == kRequiredChannels && file.samplerate() == kRequiredRate) return true;
    postStatusMessage(config_->statusMessages, kStatusError,
                      "Unsupported format for backup file, please provide a single-channel file at 192kHz "
                      "samplerate (provided: {:d} ch {:d} Hz)",
                      file.channels(), file.samplerate());
    config_->logger.error(
        "Unsupported format for backup file, please provide a single-channel file at 192kHz samplerate "
        "(provided: {:d} ch {:d} Hz)",
        file.channels(), file.samplerate());
    return false;
}

void BackupFilePlayer::closeLogged(BackupSoundFile& file) {
    if (!file.close()) config_->logger.error("Error closing sndfile: {}", file.errorText());
}

bool BackupFilePlayer::validateFile() {
    const std::unique_ptr<BackupSoundFile> holder = makeFile();
    BackupSoundFile& file = *holder;
    if (!openFile(file)) return false;
    bool valid = file.channels() == kRequiredChannels && file.samplerate() == kRequiredRate;
    if (!valid) {
        postStatusMessage(config_->statusMessages, kStatusError,
                          "Unsupported format for backup file, please provide a mono file at 192kHz samplerate "
                          "(provided: {:d} ch {:d} Hz)",
                          file.channels(), file.samplerate());
        config_->logger.error(
            "Unsupported format for backup file, please provide a mono file at 192kHz samplerate (provided: {:d} "
            "ch {:d} Hz)",
            file.channels(), file.samplerate());
    } else if (file.frames() == 0) {
        postStatusMessage(config_->statusMessages, kStatusError, "Backup file holds no audio frames");
        config_->logger.error("Backup file holds no audio frames");
        valid = false;
    }
    closeLogged(file);
    return valid;
}

void BackupFilePlayer::readerThread() {
    QuendrixLogger::Logger& log = config_->logger;
    const std::unique_ptr<BackupSoundFile> holder = makeFile();
    BackupSoundFile& file = *holder;
    bool invalidSamplesReported = false;

    while (running_.load()) {
        for (;;) {
            if (!running_.load()) return;
            if (!wanted()) {
                if (file.isOpen()) {
                    closeLogged(file);
                    lastCloseTime_.store(now());
                    closedOnce_.store(true);
                    closedSinceStart_.store(true);
                }
            } else if (file.isOpen() || !hasError_.load()) {
                break;
            }
            // Idle, or a file that failed: nothing to read until the state changes.
            readerWake_.waitFor(kIdleWaitMs);
        }

        if (positionResetPending_.exchange(false)) filePosition_.store(0);

        if (!file.isOpen()) {
            if (!openFile(file)) {
                hasError_.exchange(true);
                continue;
            }
            if (!checkFormat(file)) {
                closeLogged(file);
                hasError_.exchange(true);
                continue;
            }
            invalidSamplesReported = false;
            // A rewind that is due is carried out below, before the first read.
            if (!rewindPending() && file.seek(filePosition_.load()) < 0) {
                log.error("Error seeking file in backup file player. Tried to move to {:d}. {}",
                          filePosition_.load(), file.errorText());
            }
        }

        // A full ring waits for the mixer, which stops taking samples once the
        // player is stopped: a stop must bring the reader back to close the file.
        while (running_.load() && wanted() && !rewindPending() &&
               buffer_.available() + kReadFrames > kRingCapacity) {
            readerWake_.waitFor(kSpaceWaitMs);
        }
        if (!running_.load()) return;
        if (!wanted()) continue;

        const std::uint64_t requested = rewindRequested_.load();
        if (requested != rewindDone_.load()) {
            if (file.seek(0) < 0) {
                log.error("Error seeking file in backup file player. Tried to move to front. {}", file.errorText());
            }
            filePosition_.store(0);
            rewindMark_.store(buffer_.writePosition());
            rewindDone_.store(requested);
        }

        const std::int64_t positionBefore = filePosition_.load();
        const sf_count_t n = file.readFloat(readBuffer_, kReadFrames);
        if (n > 0) {
            bool invalid = false;
            for (sf_count_t i = 0; i < n; ++i) {
                if (!std::isfinite(readBuffer_[i])) {
                    readBuffer_[i] = 0.0f;
                    invalid = true;
                }
            }
            if (invalid && !invalidSamplesReported) {
                log.warning("Backup file holds samples that are not numbers; they play as silence");
                invalidSamplesReported = true;
            }
            filePosition_.fetch_add(n);
            buffer_.write(readBuffer_, static_cast<std::uint32_t>(n));
        }
        if (n < static_cast<sf_count_t>(kReadFrames)) {
            if (n <= 0 && positionBefore == 0) {
                // Nothing at all from the first frame on: looping it would spin.
                postStatusMessage(config_->statusMessages, kStatusError, "Backup file holds no audio frames");
                log.error("Backup file holds no audio frames");
                closeLogged(file);
                hasError_.exchange(true);
                continue;
            }
            if (file.seek(0) < 0) {
                log.error("Error seeking file in backup file player. Tried to move to front. {}", file.errorText());
            }
            filePosition_.store(0);
        }
    }
}

void BackupFilePlayer::watchThread() {
    bool pending = false;
    std::int64_t changedAt = 0;
    while (running_.load()) {
        {
            std::unique_lock lock(watchMutex_);
            watchCondition_.wait_for(lock, options_.watchPeriod, [this] { return !running_.load(); });
        }
        if (!running_.load()) return;
        if (!config_->settings.backupEnabled.load()) continue;

        std::string path = config_->settings.backupFile();
        if (path != filePath_) {
            changedAt = now();
            filePath_ = std::move(path);
            pending = true;
        }
        const std::int64_t since = now() - changedAt;
        if (pending && (since > options_.settleNanoseconds || since < 0)) {
            const bool valid = validateFile();
            hasError_.exchange(!valid);
            startFailureReported_.exchange(false);
            positionResetPending_.exchange(true);
            readerWake_.set();  // a reader held by a lifted error goes on
            pending = false;
        }
    }
}
