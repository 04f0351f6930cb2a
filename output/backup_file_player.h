#pragma once
// The backup file player: when the stream stays away it keeps the transmitter
// on air with a prepared mono file at the composite rate, played in a loop and
// cross-faded in and out over one second. The output fill decides when it plays
// (start, stop) and lets it blend into every output block (mix), all on the
// sound card's callback thread; a reader thread decodes the file through
// libsndfile into a ring of about half a second, and a watch thread checks a
// changed file path once it has stayed put for more than a second.
//
// State is the pair (playing, onBackup): idle (false, false), fading in
// (true, false), on backup (true, true), fading out (false, true). Only the
// callback changes it (and the destructor, once the callback has stopped); the
// reader only reads it.
//
// Between the callback and the reader: the ring has one writer (the reader) and
// one reader (mix), nothing else moves its positions. When a start rewinds the
// file, it raises an epoch; the reader seeks to the first frame, notes the
// ring's write position at that moment and acknowledges the epoch; mix plays
// nothing of the file until then and skips everything before that mark, so the
// first frame it plays is the file's first. Only the reader writes the file
// position. The callback never waits for the file and takes no lock: it changes
// the state through atomics, sets the reader's wake-up event (which no wake-up
// can miss) and posts its messages as callback events.
//
// A start while the backup still plays or fades out carries on from where the
// file is and fades (back) in from the present mix; only a start from idle may
// rewind the file.
//
// The pilot: a file that carries one is measured when it opens (its 19 kHz
// phase at the first frame; at 192 kHz the phase repeats every 192 frames), and
// the reader notes each buffered sample's pilot phase beside it. A fade-in
// starts at the buffered sample, within one pilot period, whose phase is the
// output's, so the two pilots add up instead of cancelling; a fade-out or a
// turn-back moves the file likewise should it have fallen out of phase.
//
// The file on disk: the reader reads only through the format it checked, and
// what it opens is always the file named now. After every read it looks at
// each file it reads: one whose content changed under it (its size, its
// modification time with other bytes, or, named, a path that now names
// another file or none) loses the block just read and is closed; what it left
// in the ring fades out, and once the path has stopped changing for the
// settle time the file named is checked again and played from its start (a
// fade-in from what is on air), or refused with its name and the reason.
// Permissions, links and a modification time over unchanged bytes (`touch`)
// are no change. A new file that the watch thread finds valid while the
// backup plays is crossed into at once, unless it is the file that plays: the
// reader reads both files for one fade length and buffers their cross-fade;
// the file crossed from is read through its open descriptor, so its removal
// meanwhile ends nothing. An underrun on the backup fades in again once the
// file is back.
//
// Said once: a file accepted after a refusal or newly named, and a file whose
// samples go beyond full scale (with its peak; the output holds them at full
// scale).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "output/backup_sound_file.h"
#include "platform/clock.h"
#include "platform/futex_event.h"
#include "platform/thread.h"
#include "output/logged_window_buffer.h"
#include "runtime/timestamp.h"

class QuendrixInstanceConfig;

class BackupFilePlayer {
public:
    static constexpr std::uint32_t kFadeLength = timestamp::kCompositeRate;  // one second
    static constexpr std::uint32_t kRingCapacity = 102'400;
    static constexpr std::uint32_t kReadFrames = 1024;
    static constexpr std::uint32_t kMixPiece = 4096;        // longer blocks are mixed in pieces
    static constexpr std::int32_t kRequiredChannels = 1;
    static constexpr std::int32_t kRequiredRate = static_cast<std::int32_t>(timestamp::kCompositeRate);
    static constexpr std::int32_t kAlwaysResumeSeconds = 86'400;
    // Samples after which a 19 kHz pilot at 192 kHz has the same phase again.
    static constexpr std::uint32_t kPilotPeriod = 192;
    // The frames from the file's start over which its pilot is measured (1900
    // whole periods), and the level below which it counts as carrying none.
    static constexpr std::uint32_t kPilotMeasureFrames = 19'200;
    static constexpr double kPilotPresentLevel = 0.01;
    // A fade-out or turn-back moves the file into phase only when it is
    // further off than this (cycles): the move skips a little of the file.
    static constexpr double kPhaseTolerance = 10.0 / 360.0;

    struct Options {
        std::string sndfileLibrary = LibsndFileLoaderImplementation::kDefaultLibrary;
        std::chrono::milliseconds watchPeriod{1000};
        std::int64_t settleNanoseconds = 1'000'000'000;
        // Makes the loader of each file holder; the system's libsndfile (by
        // sndfileLibrary) when empty.
        std::function<std::unique_ptr<LibsndFileLoader>()> makeLoader;
    };

    // What the output fill's short-drop supervision keeps with the player.
    struct ShortDropState {
        float dropoutCredit = 0.0f;
        float measuredLoss = 0.0f;
        float dropoutScore = 0.0f;
        float lastMeasureTime = 0.0f;
        float lastAddSeconds = 0.0f;
        float lossAtLastDrop = 0.0f;
    };

    explicit BackupFilePlayer(QuendrixInstanceConfig* config) : BackupFilePlayer(config, Options{}) {}
    // `clock` times the rewind rule and the path's settle time.
    BackupFilePlayer(QuendrixInstanceConfig* config, Options options,
                     const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~BackupFilePlayer();
    BackupFilePlayer(const BackupFilePlayer&) = delete;
    BackupFilePlayer& operator=(const BackupFilePlayer&) = delete;

    // --- sound-card callback thread ---
    // Asks for the backup: a fade-in begins once the ring holds a whole block;
    // during a fade-out it fades back in from where it is. Refused, and
    // reported once, while the file is known to be unusable.
    void start();
    // Stands down: a playing backup fades out (still fading in, the fade turns
    // round from where it stands); and the next refused start is reported
    // again. Never waits.
    void stop();
    // Blends the backup into samples[0 .. count) in place; `outputPilotPhase`
    // is the pilot phase (cycles) of samples[0] as the ring delivered it, NaN
    // when it is not known (no alignment then).
    void mix(float* samples, std::uint32_t count, double outputPilotPhase = kNoPhase);
    static constexpr double kNoPhase = std::numeric_limits<double>::quiet_NaN();

    // The pilot phase (cycles) at the first frame of the `count` samples in
    // `frames`, or NaN when they carry no pilot of kPilotPresentLevel.
    static double measurePilotPhase(const float* frames, std::uint32_t count);

    // Opens the configured file, checks it and closes it; true when usable.
    bool validateFile();

    bool playing() const { return playing_.load(); }
    bool onBackup() const { return onBackup_.load(); }
    bool hasError() const { return hasError_.load(); }
    std::uint32_t fadePosition() const { return fadePosition_; }  // callback thread
    // Samples mix could take now (none while a rewind is under way).
    std::uint32_t buffered() const;
    // Steady-clock time at which the reader last closed the file on going idle.
    std::int64_t lastCloseTime() const { return lastCloseTime_.load(); }

    ShortDropState shortDrop;  // the output fill's, on the callback thread

private:
    // A file the reader plays: its holder, the path it came from, its pilot
    // phase at frame 0 (NaN: none), its stamp when checked, the next frame.
    struct Source {
        std::unique_ptr<BackupSoundFile> file;
        std::string path;
        double pilotPhase = kNoPhase;
        BackupSoundFile::Stamp stamp;
        std::uint64_t contentHash = 0;
        std::int64_t position = 0;
        bool peakReported = false;
        bool isOpen() const { return file && file->isOpen(); }
        // The pilot phase (cycles) of `frame`, NaN without a pilot.
        double phaseAt(std::int64_t frame) const;
    };

    std::unique_ptr<BackupSoundFile> makeFile() const;
    bool openFile(BackupSoundFile& file, const std::string& path);
    bool checkFormat(const BackupSoundFile& file, const std::string& path);
    // Opens `path` into `source` and checks it as the reader plays it: format,
    // frames, pilot; reports and closes what cannot play.
    bool openChecked(Source& source, const std::string& path);
    // Fills `out` with `count` frames of the source, from its position on,
    // round its end as often as needed; false on a file that gives nothing.
    // `phases` gets each frame's pilot phase (NaN: none).
    bool readLooped(Source& source, float* out, float* phases, std::uint32_t count);
    // Whether the source still holds what was checked. `named`: the path is the
    // one named now, and must still name that file.
    bool holdsWhatWasChecked(Source& source, bool named) const;
    // After a change of the file named: waits until the path named has stayed
    // as it is for the settle time; false when the backup is no longer wanted
    // meanwhile.
    bool waitSettled();
    void closeSource(Source& source);

    // What the reader holds: the file on air, the one being crossed into, and
    // how much of the cross is left to buffer.
    struct ReaderFiles {
        Source onAir;
        Source incoming;
        std::uint32_t crossLeft = 0;
        bool crossing() const { return crossLeft > 0; }
    };
    // Idle until the backup is wanted (closing what is open); false at the end.
    bool waitUntilWanted(ReaderFiles& files);
    // Opens the file named now as the one on air; false, and the error set,
    // when it cannot play.
    bool openNamed(ReaderFiles& files);
    // A new file found valid while the backup plays: crossed into unless it
    // is the file that plays or is already crossed into.
    void takeUpNamedFile(ReaderFiles& files);
    // Reads one block of what is on air (through a cross, of both files) into
    // the ring; a file that changed or runs empty is settled here.
    void readBlock(ReaderFiles& files);
    // The file named changed under the reader: what is buffered fades out,
    // the file named is checked again once settled.
    void dropChanged(ReaderFiles& files, const std::string& changedPath);
    void closeFiles(ReaderFiles& files);
    // The files closed and nothing more read: what the ring holds of them is
    // the tail that fades out.
    void stopReading(ReaderFiles& files);
    // A file refused: the error is set only for the file named.
    void refuse(const std::string& path);
    void notePeak(Source& source, const float* samples, std::uint32_t count);
    // Skips buffered samples, less than a pilot period, so that the first
    // one to play has the output's pilot phase; only when it is more than
    // `tolerance` off. False while the ring holds too little to choose.
    bool alignToOutput(double outputPilotPhase, std::uint32_t count, double tolerance);
    void mixPiece(float* samples, std::uint32_t count, double outputPilotPhase);
    // The fade to the end mark `mark` is over: the backup has nothing of that
    // file left; still playing, it fades in whatever comes next.
    void endTail(std::uint64_t mark, bool playing);
    void closeLogged(BackupSoundFile& file);
    void readerThread();
    void watchThread();
    bool rewindPending() const { return rewindRequested_.load() != rewindDone_.load(); }
    std::int64_t now() const { return clock_.nanoseconds(); }
    bool wanted() const { return playing_.load() || onBackup_.load(); }

    QuendrixInstanceConfig* config_;
    const Options options_;
    const platform::SteadyClock& clock_;
    std::atomic<bool> running_{true};
    std::atomic<bool> playing_{false};
    std::atomic<bool> startFailureReported_{false};
    std::atomic<bool> onBackup_{false};
    std::uint32_t fadePosition_ = 0;
    std::atomic<bool> hasError_{false};
    // The reader's one wake-up: state changes, ring space, a lifted error, the end.
    platform::FutexEvent readerWake_;
    std::atomic<std::int64_t> filePosition_{0};
    std::mutex watchMutex_;
    std::condition_variable watchCondition_;
    float mixBuffer_[kMixPiece] = {};
    float readBuffer_[kReadFrames] = {};
    LoggedWindowBuffer<kRingCapacity> buffer_;
    std::string filePath_;
    std::atomic<std::int64_t> lastCloseTime_{0};
    std::atomic<bool> closedOnce_{false};
    // The reader closed the file after the last start: until it does, the file
    // counts as closed just now for the rewind rule.
    std::atomic<bool> closedSinceStart_{true};
    // Rewinds asked for by start and carried out by the reader; the mark is the
    // ring position of the first frame after the newest one carried out.
    std::atomic<std::uint64_t> rewindRequested_{0};
    std::atomic<std::uint64_t> rewindDone_{0};
    std::atomic<std::uint64_t> rewindMark_{0};
    std::uint64_t rewindSkipped_ = 0;  // callback thread
    // The watch thread saw a new file: the reader counts its position from 0.
    std::atomic<bool> positionResetPending_{false};
    // New files the watch thread found valid while the backup played, and
    // those the reader has taken up.
    std::atomic<std::uint64_t> fileChanges_{0};
    std::uint64_t fileChangesSeen_ = 0;  // reader thread
    bool invalidSamplesReported_ = false;  // reader thread, per opening
    // The file last said to go beyond full scale (reader thread).
    std::string peakSaidPath_;
    BackupSoundFile::Stamp peakSaidStamp_;
    // The reader has nothing to give for now (a file changing or refused).
    std::atomic<bool> readerStalled_{false};
    // The ring position after the last sample of a file that changed under
    // the reader (kNoMark: none): the mixer fades the backup out to it.
    static constexpr std::uint64_t kNoMark = ~std::uint64_t{0};
    std::atomic<std::uint64_t> endMark_{kNoMark};
    // The mixer's fade to the end mark: samples it spans and has left.
    std::uint64_t tailLength_ = 0;  // callback thread
    // Beside each buffered sample, by ring position: its pilot phase (NaN: none).
    std::unique_ptr<float[]> pilotPhases_;
    float crossBuffer_[kReadFrames] = {};
    float readPhases_[kReadFrames] = {};
    float crossPhases_[kReadFrames] = {};
    // The stamp of a changed file the reader refused: the watch thread looks
    // at it again only once it changes again.
    std::mutex refusedMutex_;
    BackupSoundFile::Stamp refusedStamp_;
    // The file the watch thread last said was accepted.
    std::string acceptedPath_;  // watch thread
    // The next fade begins by moving the file into phase (callback thread):
    // 0 none, 1 always, 2 when it is off by more than the tolerance.
    int alignPending_ = 0;
    platform::Thread readerThread_;
    platform::Thread watchThread_;
};
