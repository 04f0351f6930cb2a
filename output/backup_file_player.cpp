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
// How often a file that changed is looked at until it stays as it is.
constexpr std::int64_t kSettleLookMs = 100;
constexpr double kPilotStep = 19'000.0 / 192'000.0;  // cycles per sample
constexpr double kTwoPi = 6.283185307179586;

double wrapped(double cycles) {
    cycles -= std::floor(cycles);
    return cycles < 1.0 ? cycles : 0.0;
}

// The distance of two phases (cycles) round the circle, 0 to 0.5.
double phaseDistance(double a, double b) {
    const double d = wrapped(a - b);
    return std::min(d, 1.0 - d);
}

}  // namespace

BackupFilePlayer::BackupFilePlayer(QuendrixInstanceConfig* config, Options options,
                                   const platform::SteadyClock& clock)
    : config_(config),
      options_(std::move(options)),
      clock_(clock),
      buffer_(bufferName("BackupFilePlayer", "buffer"), config),
      filePath_(config->settings.backupFile()),
      pilotPhases_(std::make_unique<float[]>(kRingCapacity)) {
    const RuntimeSettings& settings = config_->settings;
    // Tells the user at once about a file that cannot play, and keeps a start
    // from announcing what cannot play.
    if (settings.backupEnabled.load()) hasError_.store(!validateFile());
    readerThread_ = config_->startWorkerThread("BackupReader", [this] { readerThread(); }, settings.higherPriority);
    watchThread_ = config_->startWorkerThread("BackupWatch", [this] { watchThread(); }, settings.lowestPriority);
    shortDrop = ShortDropState{};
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

double BackupFilePlayer::Source::phaseAt(std::int64_t frame) const {
    if (std::isnan(pilotPhase)) return kNoPhase;
    return wrapped(pilotPhase + static_cast<double>(frame % kPilotPeriod) * kPilotStep);
}

double BackupFilePlayer::measurePilotPhase(const float* frames, std::uint32_t count) {
    // A Hann window over whole pilot periods keeps the programme's tones out.
    const std::uint32_t n = count - count % kPilotPeriod;
    if (n == 0) return kNoPhase;
    double i = 0.0;
    double q = 0.0;
    double weights = 0.0;
    for (std::uint32_t k = 0; k < n; ++k) {
        const double w = 0.5 - 0.5 * std::cos(kTwoPi * (static_cast<double>(k) + 0.5) / static_cast<double>(n));
        const double angle = kTwoPi * wrapped(static_cast<double>(k % kPilotPeriod) * kPilotStep);
        const double x = std::isfinite(frames[k]) ? static_cast<double>(frames[k]) : 0.0;
        i += w * x * std::sin(angle);
        q += w * x * std::cos(angle);
        weights += w;
    }
    const double level = 2.0 * std::hypot(i, q) / weights;
    if (!(level >= kPilotPresentLevel)) return kNoPhase;
    return wrapped(std::atan2(q, i) / kTwoPi);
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
        alignPending_ = 2;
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
    alignPending_ = 1;
    playing_.store(true);
    readerWake_.set();
}

void BackupFilePlayer::stop() {
    startFailureReported_.exchange(false);
    if (!playing_.load()) return;
    config_->callbackEvents.postUrgent({CallbackEvent::kBackupStopped, 0.0f, 0});
    if (!onBackup_.load() && fadePosition_ > 0) {
        // Fading in: the fade turns round at the mix it has reached, back to
        // the stream at the crossfade's pace.
        fadePosition_ = kFadeLength - std::min(fadePosition_, kFadeLength);
        onBackup_.store(true);
    } else {
        fadePosition_ = 0;
    }
    alignPending_ = 2;
    playing_.store(false);
    readerWake_.set();
}

void BackupFilePlayer::mix(float* samples, std::uint32_t count, double outputPilotPhase) {
    while (count > 0) {
        const std::uint32_t piece = std::min(count, kMixPiece);
        mixPiece(samples, piece, outputPilotPhase);
        outputPilotPhase = wrapped(outputPilotPhase + static_cast<double>(piece) * kPilotStep);
        samples += piece;
        count -= piece;
    }
}

bool BackupFilePlayer::alignToOutput(double outputPilotPhase, std::uint32_t count, double tolerance) {
    const std::uint32_t available = buffer_.available();
    if (available == 0) return false;
    const std::uint64_t read = buffer_.readPosition();
    const double first = pilotPhases_[read % kRingCapacity];
    if (std::isnan(outputPilotPhase) || std::isnan(first) || phaseDistance(first, outputPilotPhase) <= tolerance) {
        return true;
    }
    // Every phase offset comes by within one period; the block must still be whole after the skip.
    if (available < count + kPilotPeriod) return false;
    std::uint32_t skip = 0;
    double best = 1.0;
    for (std::uint32_t d = 0; d < kPilotPeriod; ++d) {
        const double phase = pilotPhases_[(read + d) % kRingCapacity];
        if (std::isnan(phase)) break;
        const double error = phaseDistance(phase, outputPilotPhase);
        if (error < best) {
            best = error;
            skip = d;
        }
    }
    buffer_.skipTo(read + skip);
    return true;
}

void BackupFilePlayer::mixPiece(float* samples, std::uint32_t count, double outputPilotPhase) {
    const bool playing = playing_.load();
    const bool onBackup = onBackup_.load();
    if (!playing && !onBackup) return;

    // A rewind not yet carried out: what the ring holds is from before it.
    bool ready = false;
    const std::uint64_t requested = rewindRequested_.load();
    if (requested == rewindDone_.load()) {
        if (rewindSkipped_ != requested) {
            buffer_.skipTo(rewindMark_.load());
            rewindSkipped_ = requested;
        }
        ready = true;
    }
    // A fade begins with the file in phase with the output; a fade-out that
    // ran short (the output went on without the file) moves it back in phase.
    if (ready && alignPending_ != 0 && !(playing && onBackup) && (fadePosition_ == 0 || alignPending_ == 2)) {
        if (alignToOutput(outputPilotPhase, count, alignPending_ == 1 ? 0.0 : kPhaseTolerance)) {
            alignPending_ = 0;
        } else if (playing) {
            ready = false;  // a fade-in waits until the ring lets it choose
        }
    }
    std::uint32_t available = ready ? buffer_.available() : 0;

    // A file that changed under the reader: what it left fades out, to zero
    // at its last sample, from whatever weight the backup has.
    bool tail = false;
    std::uint64_t tailLeft = 0;  // samples of the tail still to fade, this block's first included
    const std::uint64_t mark = endMark_.load();
    if (ready && mark != kNoMark) {
        const std::uint64_t read = buffer_.readPosition();
        const std::uint64_t left = mark > read ? mark - read : 0;
        if (left == 0) {
            endTail(mark, playing);
            return;
        }
        if (tailLength_ == 0) tailLength_ = left;
        tailLeft = std::min(left, tailLength_);
        available = static_cast<std::uint32_t>(std::min<std::uint64_t>(available, left));
        tail = true;
    }
    const std::uint32_t k = std::min(available, count);

    if (playing && !onBackup && k < count && !tail) {
        // A fade-in the ring cannot feed holds still while the output goes on
        // without the file: it goes on in phase with the output again.
        if (fadePosition_ > 0) alignPending_ = 2;
        if (!hasError_.load()) readerWake_.set();
        return;
    }
    if (!playing && onBackup && k == 0 && readerStalled_.load()) {
        // Fading out with nothing to fade: the stream is on air already.
        onBackup_.exchange(false);
        fadePosition_ = 0;
        readerWake_.set();
        return;
    }
    buffer_.read(mixBuffer_, k, k);
    if (buffer_.available() + kReadFrames <= kRingCapacity) readerWake_.set();

    if (playing && onBackup && !tail) {
        std::copy(mixBuffer_, mixBuffer_ + k, samples);
        if (k < count) {
            // The file ran out under the backup (a reader held up): it fades
            // in again once it is back.
            onBackup_.exchange(false);
            fadePosition_ = 0;
            alignPending_ = 1;
        }
        return;
    }

    const float length = static_cast<float>(kFadeLength);
    if (tail) {
        for (std::uint32_t i = 0; i < k; ++i) {
            float w = 1.0f;  // the backup's weight
            if (!(playing && onBackup)) {
                const float g = static_cast<float>(fadePosition_) / length;
                w = playing ? g : 1.0f - g;
                fadePosition_ = std::min(fadePosition_ + 1, kFadeLength);
            }
            w *= static_cast<float>(tailLeft) / static_cast<float>(tailLength_);
            --tailLeft;
            samples[i] = mixBuffer_[i] * w + samples[i] * (1.0f - w);
        }
        if (tailLeft == 0) {
            endTail(mark, playing);
            return;
        }
    } else {
        for (std::uint32_t i = 0; i < k; ++i) {
            const float g = static_cast<float>(fadePosition_) / length;
            const float b = mixBuffer_[i];
            const float s = samples[i];
            samples[i] = playing ? b * g + s * (1.0f - g) : b * (1.0f - g) + s * g;
            fadePosition_ = std::min(fadePosition_ + 1, kFadeLength);
        }
    }
    if (k < count && !playing) alignPending_ = 2;
    if ((playing && onBackup) || fadePosition_ < kFadeLength) return;

    const bool nowOnBackup = playing_.load();
    onBackup_.exchange(nowOnBackup);
    if (!nowOnBackup) {
        // The unplayed rest goes; the file position already counts it.
        buffer_.skipTo(buffer_.writePosition());
        tailLength_ = 0;
    }
    readerWake_.set();  // after a fade-out the reader closes the file
}

void BackupFilePlayer::endTail(std::uint64_t mark, bool playing) {
    std::uint64_t expected = mark;
    endMark_.compare_exchange_strong(expected, kNoMark);  // a later mark stays for its own fade
    tailLength_ = 0;
    onBackup_.exchange(false);
    fadePosition_ = 0;
    if (playing) {
        alignPending_ = 1;  // whatever comes next fades in
    } else {
        buffer_.skipTo(buffer_.writePosition());
    }
    readerWake_.set();
}

std::uint32_t BackupFilePlayer::buffered() const {
    if (rewindPending()) return 0;
    const std::uint64_t w = buffer_.writePosition();
    const std::uint64_t r = std::max(buffer_.readPosition(), rewindMark_.load());
    return w > r ? static_cast<std::uint32_t>(w - r) : 0;
}

bool BackupFilePlayer::openFile(BackupSoundFile& file, const std::string& path) {
    if (file.open(path)) return true;
    const std::string reason = file.errorText();
    // The report names the file, its control bytes (a name is outside input) shown escaped.
    const std::string shown = utf8_text::shownInReport(path);
    postStatusMessage(config_->statusMessages, kStatusFault, "Failed to open backup file '{}': {}", shown, reason);
    config_->logger.critical("Failed to open backup file '{}': {}", shown, reason);
    return false;
}

bool BackupFilePlayer::checkFormat(const BackupSoundFile& file, const std::string& path) {
    if (file.channels() == kRequiredChannels && file.samplerate() == kRequiredRate) return true;
    const std::string shown = utf8_text::shownInReport(path);
    postStatusMessage(config_->statusMessages, kStatusError,
                      "Unsupported format for backup file '{}', please provide a single-channel file at 192kHz "
                      "samplerate (provided: {:d} ch {:d} Hz)",
                      shown, file.channels(), file.samplerate());
    config_->logger.error(
        "Unsupported format for backup file '{}', please provide a single-channel file at 192kHz samplerate "
        "(provided: {:d} ch {:d} Hz)",
        shown, file.channels(), file.samplerate());
    return false;
}

void BackupFilePlayer::closeLogged(BackupSoundFile& file) {
    if (!file.close()) config_->logger.error("Error closing sndfile: {}", file.errorText());
}

namespace {

void reportEmpty(QuendrixInstanceConfig* config, const std::string& path) {
    const std::string shown = utf8_text::shownInReport(path);
    postStatusMessage(config->statusMessages, kStatusError, "Backup file '{}' holds no audio frames", shown);
    config->logger.error("Backup file '{}' holds no audio frames", shown);
}

}  // namespace

bool BackupFilePlayer::validateFile() {
    const std::unique_ptr<BackupSoundFile> holder = makeFile();
    BackupSoundFile& file = *holder;
    const std::string path = config_->settings.backupFile();
    if (!openFile(file, path)) return false;
    bool valid = file.channels() == kRequiredChannels && file.samplerate() == kRequiredRate;
    if (!valid) {
        const std::string shown = utf8_text::shownInReport(path);
        postStatusMessage(config_->statusMessages, kStatusError,
                          "Unsupported format for backup file '{}', please provide a mono file at 192kHz samplerate "
                          "(provided: {:d} ch {:d} Hz)",
                          shown, file.channels(), file.samplerate());
        config_->logger.error(
            "Unsupported format for backup file '{}', please provide a mono file at 192kHz samplerate (provided: "
            "{:d} ch {:d} Hz)",
            shown, file.channels(), file.samplerate());
    } else if (file.frames() == 0) {
        reportEmpty(config_, path);
        valid = false;
    }
    closeLogged(file);
    return valid;
}

bool BackupFilePlayer::openChecked(Source& source, const std::string& path) {
    if (!source.file) source.file = makeFile();
    BackupSoundFile& file = *source.file;
    source.path = path;
    source.position = 0;
    source.pilotPhase = kNoPhase;
    source.peakReported = false;
    if (!openFile(file, path)) return false;
    if (!checkFormat(file, path)) {
        closeLogged(file);
        return false;
    }
    source.stamp = file.openStamp();
    source.contentHash = file.contentHash();
    // The pilot from the first frames on; nothing of it counts unless the
    // file stayed as it was checked.
    std::vector<float> first(kPilotMeasureFrames);
    const sf_count_t n = file.readFloat(first.data(), kPilotMeasureFrames);
    if (n <= 0 || file.frames() == 0) {
        reportEmpty(config_, path);
        closeLogged(file);
        return false;
    }
    if (holdsWhatWasChecked(source, true)) source.pilotPhase = measurePilotPhase(first.data(), static_cast<std::uint32_t>(n));
    if (file.seek(0) < 0) {
        config_->logger.error("Error seeking file in backup file player. Tried to move to front. {}", file.errorText());
    }
    return true;
}

bool BackupFilePlayer::holdsWhatWasChecked(Source& source, bool named) const {
    const BackupSoundFile::Stamp open = source.file->openStamp();
    if (!open.sameWrite(source.stamp)) {
        // Only the modification time moved (`touch`, a copy of the same
        // bytes): the same content is no change.
        if (!open.sameFile(source.stamp) || open.size != source.stamp.size ||
            source.file->contentHash() != source.contentHash) {
            return false;
        }
    }
    source.stamp = open;  // permissions and links: the file holds what it held
    // The path named must still name this file; a path no longer named only
    // matters through what the open file holds.
    return !named || BackupSoundFile::pathStamp(source.path).sameFile(open);
}

void BackupFilePlayer::closeSource(Source& source) {
    if (source.isOpen()) closeLogged(*source.file);
}

bool BackupFilePlayer::readLooped(Source& source, float* out, float* phases, std::uint32_t count) {
    BackupSoundFile& file = *source.file;
    std::uint32_t done = 0;
    bool wrappedEmpty = false;
    while (done < count) {
        const sf_count_t n = file.readFloat(out + done, count - done);
        if (n > 0) {
            for (sf_count_t i = 0; i < n; ++i) {
                phases[done + i] = static_cast<float>(source.phaseAt(source.position + i));
            }
            done += static_cast<std::uint32_t>(n);
            source.position += n;
            wrappedEmpty = false;
            continue;
        }
        // Nothing at all from the first frame on: looping it would spin.
        if (wrappedEmpty || source.position == 0) return false;
        if (file.seek(0) < 0) {
            config_->logger.error("Error seeking file in backup file player. Tried to move to front. {}",
                                  file.errorText());
            return false;
        }
        source.position = 0;
        wrappedEmpty = true;
    }
    return true;
}

bool BackupFilePlayer::waitSettled() {
    std::string path = config_->settings.backupFile();
    BackupSoundFile::Stamp seen = BackupSoundFile::pathStamp(path);
    std::int64_t since = now();
    while (running_.load() && wanted()) {
        readerWake_.waitFor(kSettleLookMs);
        std::string named = config_->settings.backupFile();
        const BackupSoundFile::Stamp stamp = BackupSoundFile::pathStamp(named);
        if (named != path || stamp != seen) {
            path = std::move(named);
            seen = stamp;
            since = now();
        } else if (now() - since > options_.settleNanoseconds) {
            return true;
        }
    }
    return false;
}

void BackupFilePlayer::refuse(const std::string& path) {
    if (path != config_->settings.backupFile()) return;  // a file no longer named puts nothing in error
    {
        std::lock_guard lock(refusedMutex_);
        refusedStamp_ = BackupSoundFile::pathStamp(path);
    }
    hasError_.exchange(true);
}

void BackupFilePlayer::notePeak(Source& source, const float* samples, std::uint32_t count) {
    if (source.peakReported) return;
    float peak = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (std::isfinite(samples[i])) peak = std::max(peak, std::abs(samples[i]));
    }
    if (!(peak > 1.0f)) return;
    source.peakReported = true;
    // Said once per file: not again when the same file opens at the next outage.
    if (source.path == peakSaidPath_ && source.stamp.sameWrite(peakSaidStamp_)) return;
    peakSaidPath_ = source.path;
    peakSaidStamp_ = source.stamp;
    const std::string shown = utf8_text::shownInReport(source.path);
    postStatusMessage(config_->statusMessages, kStatusWarning,
                      "Backup file '{}' goes beyond full scale (peak {:.3f}): it is held at full scale on air", shown,
                      peak);
    config_->logger.warning("Backup file '{}' goes beyond full scale (peak {:.3f}): it is held at full scale on air",
                            shown, peak);
}

void BackupFilePlayer::closeFiles(ReaderFiles& files) {
    closeSource(files.incoming);
    files.crossLeft = 0;
    if (files.onAir.isOpen()) {
        closeSource(files.onAir);
        lastCloseTime_.store(now());
        closedOnce_.store(true);
        closedSinceStart_.store(true);
    }
}

void BackupFilePlayer::stopReading(ReaderFiles& files) {
    closeFiles(files);
    endMark_.store(buffer_.writePosition());
    readerStalled_.store(true);
}

bool BackupFilePlayer::waitUntilWanted(ReaderFiles& files) {
    for (;;) {
        if (!running_.load()) return false;
        if (!wanted()) {
            closeFiles(files);
            readerStalled_.store(false);
        } else if (files.onAir.isOpen() || !hasError_.load()) {
            return true;
        }
        // Idle, or a file that failed: nothing to read until the state changes.
        readerWake_.waitFor(kIdleWaitMs);
    }
}

bool BackupFilePlayer::openNamed(ReaderFiles& files) {
    const std::string path = config_->settings.backupFile();
    // The file opened is the file named: a change the watch thread has
    // announced meanwhile is this one.
    fileChangesSeen_ = fileChanges_.load();
    if (!openChecked(files.onAir, path)) {
        refuse(path);
        readerStalled_.store(true);
        return false;
    }
    readerStalled_.store(false);
    invalidSamplesReported_ = false;
    // A rewind that is due is carried out before the first read.
    const std::int64_t resume = filePosition_.load();
    if (!rewindPending() && resume != 0) {
        if (files.onAir.file->seek(resume) < 0) {
            config_->logger.error("Error seeking file in backup file player. Tried to move to {:d}. {}", resume,
                                  files.onAir.file->errorText());
        } else {
            files.onAir.position = resume;
        }
    }
    return true;
}

void BackupFilePlayer::takeUpNamedFile(ReaderFiles& files) {
    const std::uint64_t changes = fileChanges_.load();
    if (changes == fileChangesSeen_) return;
    fileChangesSeen_ = changes;
    const std::string path = config_->settings.backupFile();
    // Crossed into only when the path names another file than the one that
    // plays (or is being crossed into), or that file was written anew.
    const Source& latest = files.crossing() ? files.incoming : files.onAir;
    if (latest.path == path && BackupSoundFile::pathStamp(path).sameWrite(latest.stamp)) return;

    closeSource(files.incoming);
    files.crossLeft = 0;
    const std::string shown = utf8_text::shownInReport(path);
    Source& next = files.incoming;
    if (!openChecked(next, path)) {
        refuse(path);
        config_->logger.warning("Backup file '{}' refused: the backup file that plays goes on", shown);
        return;
    }
    // Its first frame in phase with the pilot that plays now.
    const double playing = files.onAir.phaseAt(files.onAir.position);
    std::int64_t first = 0;
    if (!std::isnan(playing) && !std::isnan(next.pilotPhase)) {
        double best = 1.0;
        for (std::int64_t m = 0; m < kPilotPeriod && m < next.file->frames(); ++m) {
            const double error = phaseDistance(next.phaseAt(m), playing);
            if (error < best) {
                best = error;
                first = m;
            }
        }
    }
    if (first != 0 && next.file->seek(first) >= 0) next.position = first;
    files.crossLeft = kFadeLength;
    config_->logger.log(QuendrixLogger::kInfo, "Backup file changed to '{}' while the backup plays: crossing over to it",
                        shown);
}

void BackupFilePlayer::dropChanged(ReaderFiles& files, const std::string& changedPath) {
    // What was read may come from a file other than the one checked: none of
    // it plays, and what the ring holds of the file fades out.
    config_->logger.warning("Backup file '{}' changed while it played: it is checked again once it stops changing",
                            utf8_text::shownInReport(changedPath));
    stopReading(files);
    filePosition_.store(0);  // whatever it holds now plays from its start
    if (!waitSettled() || !openNamed(files)) return;
    config_->logger.log(QuendrixLogger::kInfo, "Backup file '{}' plays again from its start",
                        utf8_text::shownInReport(files.onAir.path));
}

void BackupFilePlayer::readBlock(ReaderFiles& files) {
    constexpr std::uint32_t n = kReadFrames;
    Source& onAir = files.onAir;
    Source& incoming = files.incoming;
    const std::string named = config_->settings.backupFile();

    const bool read = readLooped(onAir, readBuffer_, readPhases_, n);
    const bool onAirKept = holdsWhatWasChecked(onAir, onAir.path == named);
    if (!read && onAirKept && onAir.position == 0) {
        reportEmpty(config_, onAir.path);
        const std::string path = onAir.path;
        stopReading(files);
        refuse(path);
        return;
    }
    bool incomingGood = true;
    if (files.crossing()) {
        incomingGood = readLooped(incoming, crossBuffer_, crossPhases_, n) &&
                       holdsWhatWasChecked(incoming, incoming.path == named);
    }
    if (files.crossing() && incomingGood && !(read && onAirKept)) {
        // The file crossed from changed or went: the file crossed into, the
        // one named, plays on alone.
        config_->logger.log(QuendrixLogger::kInfo,
                            "Backup file '{}' changed while it was crossed from: '{}' plays on alone",
                            utf8_text::shownInReport(onAir.path), utf8_text::shownInReport(incoming.path));
        closeSource(onAir);
        std::swap(onAir, incoming);
        files.crossLeft = 0;
        std::copy(crossBuffer_, crossBuffer_ + n, readBuffer_);
        std::copy(crossPhases_, crossPhases_ + n, readPhases_);
    } else if (!read || !onAirKept || !incomingGood) {
        dropChanged(files, !incomingGood ? incoming.path : onAir.path);
        return;
    }

    notePeak(onAir, readBuffer_, n);
    if (files.crossing()) {
        notePeak(incoming, crossBuffer_, n);
        const float length = static_cast<float>(kFadeLength);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t done = kFadeLength - files.crossLeft + std::min(i, files.crossLeft);
            const float g = std::min(static_cast<float>(done) / length, 1.0f);
            readBuffer_[i] = readBuffer_[i] * (1.0f - g) + crossBuffer_[i] * g;
        }
    }

    bool invalid = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!std::isfinite(readBuffer_[i])) {
            readBuffer_[i] = 0.0f;
            invalid = true;
        }
    }
    if (invalid && !invalidSamplesReported_) {
        config_->logger.warning("Backup file holds samples that are not numbers; they play as silence");
        invalidSamplesReported_ = true;
    }

    // Each sample's pilot phase beside it, before the samples are published;
    // through a cross-fade the two files' pilots are in phase.
    const float* phases = files.crossing() && std::isnan(onAir.pilotPhase) ? crossPhases_ : readPhases_;
    const std::uint64_t w = buffer_.writePosition();
    for (std::uint32_t i = 0; i < n; ++i) pilotPhases_[(w + i) % kRingCapacity] = phases[i];
    buffer_.write(readBuffer_, n);

    if (files.crossing()) {
        files.crossLeft -= std::min(files.crossLeft, n);
        if (!files.crossing()) {
            closeSource(onAir);
            std::swap(onAir, incoming);
        }
    }
    filePosition_.store(onAir.position);
}

void BackupFilePlayer::readerThread() {
    ReaderFiles files;
    while (waitUntilWanted(files)) {
        if (positionResetPending_.exchange(false)) filePosition_.store(0);
        if (!files.onAir.isOpen() && !openNamed(files)) continue;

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
            if (files.onAir.file->seek(0) < 0) {
                config_->logger.error("Error seeking file in backup file player. Tried to move to front. {}",
                                      files.onAir.file->errorText());
            }
            files.onAir.position = 0;
            filePosition_.store(0);
            rewindMark_.store(buffer_.writePosition());
            rewindDone_.store(requested);
        }

        takeUpNamedFile(files);
        readBlock(files);
    }
}

void BackupFilePlayer::watchThread() {
    bool pending = false;
    bool wasEnabled = config_->settings.backupEnabled.load();
    std::int64_t changedAt = 0;
    BackupSoundFile::Stamp checked = BackupSoundFile::pathStamp(filePath_);
    BackupSoundFile::Stamp seen = checked;
    while (running_.load()) {
        {
            std::unique_lock lock(watchMutex_);
            watchCondition_.wait_for(lock, options_.watchPeriod, [this] { return !running_.load(); });
        }
        if (!running_.load()) return;
        const bool enabled = config_->settings.backupEnabled.load();
        const bool switchedOn = enabled && !wasEnabled;
        wasEnabled = enabled;
        if (!enabled) continue;

        std::string path = config_->settings.backupFile();
        if (path != filePath_) {
            changedAt = now();
            filePath_ = std::move(path);
            pending = true;
        }
        // A file found unusable is looked at again once it has changed and
        // stays as it is.
        const BackupSoundFile::Stamp stamp = BackupSoundFile::pathStamp(filePath_);
        if (stamp != seen) {
            seen = stamp;
            changedAt = now();
        }
        if (stamp != checked && hasError_.load()) {
            std::lock_guard lock(refusedMutex_);
            // What the reader refused after it changed is not checked again as it is.
            if (stamp == refusedStamp_) {
                checked = stamp;
            } else {
                pending = true;
            }
        }
        const std::int64_t since = now() - changedAt;
        // Switched on, the file is checked at once unless its path has just changed.
        if ((switchedOn && !pending) || (pending && (since > options_.settleNanoseconds || since < 0))) {
            checked = stamp;
            const bool wasRefused = hasError_.load();
            const bool valid = validateFile();
            if (valid && (wasRefused || filePath_ != acceptedPath_)) {
                const std::string shown = utf8_text::shownInReport(filePath_);
                postStatusMessage(config_->statusMessages, kStatusNotice, "Backup file '{}' accepted", shown);
                config_->logger.log(QuendrixLogger::kInfo, "Backup file '{}' accepted", shown);
            }
            acceptedPath_ = valid ? filePath_ : std::string();
            hasError_.exchange(!valid);
            startFailureReported_.exchange(false);
            if (valid && wanted()) {
                fileChanges_.fetch_add(1);  // the reader crosses into it
            } else {
                if (!valid && wanted()) {
                    config_->logger.warning("Backup file '{}' refused: the backup file that plays goes on",
                                            utf8_text::shownInReport(filePath_));
                }
                positionResetPending_.exchange(true);
            }
            readerWake_.set();  // a reader held by a lifted error goes on
            pending = false;
        }
    }
}
