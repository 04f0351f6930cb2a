/*
 * Keeps one PortAudio stream going from a single loop thread. Each pass of run() deals with a lost
 * JACK server, opens or reopens the device when that is asked for, sleeps on a semaphore and then
 * checks how long ago the last audio callback came. Other threads steer it through atomics:
 * start() and stop() switch running_, while requestRestart() and the end-of-stream callback set
 * reopenRequested_. A pass that finds the request closes the old handle before open() selects the
 * device and starts it, and the request stays set until an open succeeds. JACK state, the
 * missing-device state and the stall report belong to the loop thread and carry no lock.
 */
#include "soundcard/portaudio_soundcard_stream.h"

#include "platform/clock.h"
#include "platform/thread.h"
#include "runtime/instance_config.h"
#include "soundcard/portaudio_wrapper.h"
#include "soundcard/soundcard_enumerator.h"

namespace {

// Duplex also reads as "output" here; the text goes into the log line about an invalid device
// index.
const char* directionName(StreamDirection direction) {
    return direction == StreamDirection::Input ? "input" : "output";
}

}  // namespace

// Stores its arguments and touches no device: the first open happens on the loop thread after
// start(). The configuration is held by plain pointer and used until that thread has ended, so it
// must outlive the stream.
PortAudioSoundcardStream::PortAudioSoundcardStream(QuendrixInstanceConfig* config, std::int32_t deviceIndex,
                                                   std::uint32_t channelCount, std::uint32_t sampleRate,
                                                   StreamDirection direction)
    : AudioCallbackProvider(channelCount, sampleRate),
      config_(config),
      deviceIndex_(deviceIndex),
      direction_(direction) {}

// Defined here because the header only forward-declares the configuration class, while the
// report() template in the header needs its logger.
QuendrixLogger::Logger& PortAudioSoundcardStream::logger() const { return config_->logger; }

// The loop thread and PortAudio's callbacks hold a plain pointer to this object, so the thread
// must be joined, and with it the device closed, before the members go.
PortAudioSoundcardStream::~PortAudioSoundcardStream() {
    if (started()) stop();
    if (loopThread_.joinable()) (void)loopThread_.join();
}

void PortAudioSoundcardStream::start() {
    if (started()) stop();
    startLoopThread();
}

// running_ must be true before the thread begins: run() tests it first and would otherwise go
// straight to its closing steps. The count starts at 0, so each start has its full four attempts.
void PortAudioSoundcardStream::startLoopThread() {
    attempts_.store(0);
    running_.store(true);
    started_.store(true);
    loopThread_ = config_->startWorkerThread("SoundcardLoop", [this] { run(); }, config_->settings.normalPriority);
}

// Also joins a loop that ended by itself after giving up, because its thread is still joinable
// then. Without a thread it returns at once, so a second call does nothing.
void PortAudioSoundcardStream::stop() {
    if (!loopThread_.joinable()) return;
    started_.store(false);
    // Cleared before the post, so that the woken loop sees it. The audio callback reads the same
    // flag and answers paComplete from then on.
    running_.exchange(false);
    wakeSemaphore_.post();
    if (const std::error_code error = loopThread_.join()) {
        config_->logger.warning("Failed to join thread: {}", error.message());
    }
    // An empty thread object makes joinable() false for the next stop() and leaves room for a new
    // thread.
    loopThread_ = platform::Thread();
}

// The post cuts the loop's timed wait short. If the loop has given up, started() is still true
// while running_ is false; nobody would read the request then, so the finished thread is joined
// and a new one started.
void PortAudioSoundcardStream::requestRestart() {
    attempts_.store(0);
    reopenRequested_.store(true);
    wakeSemaphore_.post();
    if (started() && !running_.load()) {
        stop();
        startLoopThread();
    }
}

void PortAudioSoundcardStream::changeDevice(std::int32_t index) {
    // Stored before the request, so the open it triggers reads the new index.
    deviceIndex_.store(index);
    requestRestart();
}

// PortAudio's C interface knows no objects; the user data is the `this` that open() hands to
// openStream().
int PortAudioSoundcardStream::streamCallbackTrampoline(const void* input, void* output, unsigned long frames,
                                                       const PaStreamCallbackTimeInfo* timeInfo,
                                                       PaStreamCallbackFlags flags, void* userData) {
    return static_cast<PortAudioSoundcardStream*>(userData)->audioCallback(input, output, frames, timeInfo, flags);
}

// PortAudio passes the user data given when the stream was opened, so this is the same object as
// in the audio callback.
void PortAudioSoundcardStream::streamFinishedTrampoline(void* userData) {
    static_cast<PortAudioSoundcardStream*>(userData)->onStreamFinished();
}

// Runs the bound callback first and reports afterwards. The result decides whether the stream
// lives on: once stop() or giving up has cleared running_, paComplete lets PortAudio end the
// stream after the buffers it already has.
int PortAudioSoundcardStream::audioCallback(const void* input, void* output, unsigned long frames,
                                            const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags) {
    // The library's thread for this opening: above the decoding threads when
    // they run real-time and the library left it time-shared.
    if (isFirstCallback_.load(std::memory_order_relaxed) && platform::raiseCallbackThread()) {
        config_->logger.log(QuendrixLogger::kDebug, "Soundcard callback thread runs real-time (SCHED_FIFO {})",
                            platform::kRealtimeCallback);
    }
    invokeCallback(static_cast<const float*>(input), static_cast<float*>(output), static_cast<std::uint32_t>(frames));
    // Used in the log lines alone; without time information they show 0.
    const double now = timeInfo != nullptr ? timeInfo->currentTime : 0.0;
    // One line a second for each kind; a stream without inputs has no input
    // side to report on.
    PaStreamCallbackFlags problems = paOutputOverflow | paOutputUnderflow;
    // The mask keeps input flags of an output-only stream from counting as a hiccup. With flags
    // 0x6 (input overflow and output underflow) and no input, the mask is 0xC and just the
    // underflow, 0x4, remains.
    if (input != nullptr) problems |= paInputOverflow | paInputUnderflow;
    if (flags & problems) hasHadHickup_.store(true, std::memory_order_relaxed);
    QuendrixLogger::Logger& log = config_->logger;
    if (input != nullptr) {
        if (flags & paInputOverflow) callbackLimiter_.warning(log, "Soundcard input overflow detected @ {}", now);
        if (flags & paInputUnderflow) callbackLimiter_.warning(log, "Soundcard input underflow detected @ {}", now);
    }
    if (flags & paOutputOverflow) callbackLimiter_.warning(log, "Soundcard output overflow detected @ {}", now);
    if (flags & paOutputUnderflow) callbackLimiter_.warning(log, "Soundcard output underflow detected @ {}", now);
    return running_.load() ? paContinue : paComplete;
}

void PortAudioSoundcardStream::onStreamFinished() {
    // May run on the wrapper thread inside a stop or close: no request, no lock.
    // A stream this object stops or closes ends as it should; one that ends by
    // itself is a fault.
    if (closingStream_.load() || !running_.load()) {
        config_->logger.log(QuendrixLogger::kInfo, "Soundcard callback stopped");
    } else {
        config_->logger.warning("Soundcard callback stopped");
    }
    // No wake is posted, so the loop acts on this when its timed wait runs out. A deliberate close
    // sets the flag too: during a reopen, run() clears it after open() succeeds, and after a stop
    // it makes the next start() open the device.
    reopenRequested_.exchange(true);
}

// One pass has a fixed order: JACK state, open or reopen, wait, watchdog. The JACK check comes
// first because a reopen begins with close(), which would wait for a server that is gone. The
// steps after the loop run on every way out, so the device is closed on this thread also when the
// stream gives up.
void PortAudioSoundcardStream::run() {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    const InstanceConstants& constants = config_->constants;
    if (running_.load()) {
        wakeSemaphore_.reset();  // wakes posted before the thread began
        for (;;) {
            // Skipped while waiting, so one loss is reported once. A stream playing on a device of
            // another host API matches neither branch and plays on.
            if (!waitingForJack_ && wrapper.jackServerLost()) {
                if (onJack_ && stream_.load() != nullptr) {
                    giveUpLostJackStream();
                } else if (reopenRequested_.load() && (onJack_ || deviceMissing_)) {
                    // Not playing, on a device of that server or on none: the
                    // library cannot find the next server's devices either.
                    waitForJackServer("the sound card waits until a JACK server answers again");
                }
            }
            // Another device asked for ends the wait.
            if (waitingForJack_ && reopenRequested_.load()) waitingForJack_ = false;
            // The server is asked once a pass, and just when an action is set. Without an action
            // the wait lasts until a restart request or a stop.
            if (waitingForJack_) {
                // The owner's action ends the wait; a stop ends the loop.
                if (serverBack_ && PortaudioWrapper::jackServerAnswers()) {
                    config_->logger.warning("A JACK server answers again; the sound-card library cannot open it "
                                            "again inside this process");
                    // Leaving the wait here makes the action run once for each wait.
                    waitingForJack_ = false;
                    serverBack_();
                }
            } else if (reopenRequested_.load()) {
                // Passes that find 0, 1, 2 or 3 try to open; the fourth failure leaves 4, so the
                // next pass takes the branch below. Between failures the loop waits its normal
                // time.
                if (attempts_.load() < kMaxOpenAttempts) {
                    // There may still be a handle: a stream that ended by itself, one the watchdog
                    // found silent, or one that opened but failed to start.
                    close();
                    const std::int32_t attempt = attempts_.fetch_add(1) + 1;
                    if (open()) {
                        // Cleared after the open, not before, because closing the old stream can
                        // set it again through onStreamFinished(). A failed open leaves it set,
                        // which is what brings the next attempt.
                        reopenRequested_.store(false);
                    } else {
                        report(QuendrixLogger::kWarning, "Failed to open soundcard - attempt #{}", attempt);
                    }
                } else {
                    reportOpenFailure();
                    if (!exitOnFailure_.load()) {
                        postStatusMessage(config_->statusMessages, kStatusNotice, "Attempting to re-initialize soundcards");
                        report(QuendrixLogger::kInfo, "Attempting to re-initialize soundcards");
                        // The request is still set, so with the count back at 0 the next pass
                        // opens again. Device indices can change with a new scan, which is why the
                        // device is then looked up by name. If it is not found, the loop goes on
                        // to its usual wait first.
                        const bool scannedAnew = wrapper.reinitialise();
                        attempts_.store(0);
                        // A device that has appeared is opened without a wait.
                        if (scannedAnew && findWantedDevice() && running_.load()) continue;
                    } else {
                        config_->logger.critical("Exiting Quendrix because soundcard failed to open...");
                        // started_ stays true after this end, which lets requestRestart()
                        // recognise a loop that gave up and start another.
                        if (giveUp_) giveUp_();
                        running_.store(false);
                        break;
                    }
                }
            } else if (const std::int32_t attempts = attempts_.load(); attempts > 0) {
                // Reached one pass after a successful open, and only if no new request came in
                // between. A device that opens but ends its stream during the wait therefore keeps
                // its count, and four such openings lead to a new initialisation instead of
                // endless first attempts.
                if (attempts == 1) {
                    config_->logger.log(QuendrixLogger::kInfo, "Successfully opened sound card");
                } else {
                    config_->logger.log(QuendrixLogger::kInfo, "Successfully opened sound card in {} attempts", attempts);
                }
                attempts_.store(0);
            }
            // Tested on both sides of the wait: here to skip a needless sleep, afterwards so that
            // a stopping stream raises no watchdog fault.
            if (!running_.load()) break;
            // Draining the semaphore turns several posts into one pass. No request is lost by it,
            // because stop() and requestRestart() set their flags before they post and the flags
            // are read after this.
            if (wakeSemaphore_.timedWait(constants.soundcardWaitSeconds)) wakeSemaphore_.reset();
            messages_.forward(config_->statusMessages);
            if (!running_.load()) break;
            // Nanoseconds to seconds: a gap of 2,500,000,000 ns gives 2.5. The subtraction is
            // signed, so a callback that stamps its time just after the clock was read gives a
            // small negative value and not a huge unsigned one.
            const double elapsed =
                static_cast<double>(static_cast<std::int64_t>(platform::steadyNanoseconds()) - lastCallbackTime()) / 1e9;
            if (waitingForJack_) {
                // Said once when the stream was given up.
            } else if (stream_.load() == nullptr) {
                // No stream is open: the lines of the attempts say why, and
                // the status shows that nothing plays once the watchdog's
                // time has passed without a callback.
                reportStall(elapsed > constants.audioWatchdogSeconds);
            } else if (elapsed > constants.audioWatchdogSeconds) {
                postStatusMessage(config_->statusMessages, kStatusFault,
                                  "Audio callback watchdog timeout. No data flow detected for {} seconds.", elapsed);
                report(QuendrixLogger::kCritical, "Audio callback watchdog timeout. No data flow detected for {} seconds.",
                       elapsed);
                // Before the reopen, which may hang in the library when the
                // sound server went away: the status shows the fault meanwhile.
                reportStall(true);
                // The next pass follows without another wait and closes the silent stream before
                // it opens a new one.
                reopenRequested_.store(true);
            } else {
                reportStall(false);
            }
        }
    }
    // A stream given up with its JACK server is null by now and is not touched. The closing flag
    // goes up before the stop, since the end-of-stream callback can run inside it; close() takes
    // the flag down again. A failed stop is logged and the close is still tried.
    if (PaStream* stream = stream_.load(); stream != nullptr) {
        closingStream_.store(true);
        const std::int32_t error = wrapper.stopStream(stream);
        if (error != paNoError) config_->logger.warning("Failed to stop portaudio stream: {}", portaudioErrorText(error));
    }
    close();
    reportStall(false);  // a stopped stream is no fault
    messages_.forward(config_->statusMessages);
    running_.store(false);
    config_->logger.log(QuendrixLogger::kInfo, "Soundcard callback loop stopped");
}

// Passes on changes alone, although the loop calls it in nearly every pass: stalled, stalled,
// playing gives two calls to the packet history, one with true and one with false.
void PortAudioSoundcardStream::reportStall(bool stalled) {
    if (!reportsOutputStall_.load() || stalled == stallReported_) return;
    stallReported_ = stalled;
    config_->packetHistory.setOutputStalled(stalled);
}

// The status message goes out each time, while the log line passes through report() and is held
// back when the device is missing.
void PortAudioSoundcardStream::reportOpenFailure() {
    const std::int32_t attempts = attempts_.load();
    postStatusMessage(config_->statusMessages, kStatusFault, "Failed to open soundcard after {} attempts", attempts);
    report(QuendrixLogger::kCritical, "Failed to open soundcard after {} attempts", attempts);
}

// Matches the configured name against a fresh list of outputs and stores the index for the next
// open(). An empty name stands for the default output. Returning false leaves the old index in
// place.
bool PortAudioSoundcardStream::findWantedDevice() {
    // A stream that was given an index alone keeps it.
    if (deviceNameSetting_ < 0) return false;
    const std::string wanted = config_->settings.text(deviceNameSetting_);
    // Held until the function returns, so the library's device descriptions stay valid while the
    // list is built and searched.
    const auto descriptions = PortaudioWrapper::instance().holdDescriptions();
    SoundcardEnumerator cards(config_);
    std::vector<SoundcardListEntry> listed = cards.buildList(SoundcardEnumerator::kOutput);
    std::int32_t found = -1;
    std::string label;
    if (!listed.empty()) {
        const std::int32_t fallback = wanted.empty() ? cards.findDefaultOutput() : -1;
        for (SoundcardListEntry& entry : listed) {
            // The test on found lets the first of several entries with the same key win. If there
            // is no default output, a fallback of -1 matches no listed index and the search fails.
            if (found < 0 && (wanted.empty() ? entry.deviceIndex == fallback : entry.key == wanted)) {
                found = entry.deviceIndex;
                label = std::move(entry.label);
            }
        }
    }
    if (found < 0) {
        // The scan may have found the card at a rate it cannot play (a JACK
        // server at another rate lists no device at all): the next attempt
        // names that rate.
        rateRefusal_ = cards.rateRefusal(wanted);
        return false;
    }
    deviceIndex_.store(found);
    // Announced just when the last selection had found no device; a card that was there but would
    // not open is not "found" anew after each scan. The flag itself is cleared later, in
    // selectDevice().
    if (deviceMissing_) {
        postStatusMessage(config_->statusMessages, kStatusNotice, "Sound card found: {}", label);
        config_->logger.log(QuendrixLogger::kInfo, "Sound card found: {}", label);
    }
    return true;
}

void PortAudioSoundcardStream::giveUpLostJackStream() {
    // Stopping or closing it would wait for a server that is gone; the
    // library keeps it until the process ends.
    PortaudioWrapper::instance().abandonStream();
    // With the handle null, neither close() nor the end of run() can touch the abandoned stream.
    stream_.store(nullptr);
    waitForJackServer("its stream is given up until a JACK server answers again");
}

// Enters the waiting state, both from a playing stream and from one that was trying to open.
void PortAudioSoundcardStream::waitForJackServer(std::string_view meanwhile) {
    onJack_ = false;
    waitingForJack_ = true;
    // Must be cleared: run() takes a set request as a wish for another device and would end the
    // wait in this same pass.
    reopenRequested_.store(false);
    postStatusMessage(config_->statusMessages, kStatusFault, "The JACK server has gone away");
    config_->logger.critical("The JACK server has gone away: {}", meanwhile);
    reportStall(true);
}

// An empty result makes selectDevice() fall back to its general advice. A stream without a name
// setting has nothing to look up and gets that too.
std::string PortAudioSoundcardStream::wantedRateRefusal() {
    if (deviceNameSetting_ < 0) return {};
    return SoundcardEnumerator(config_).rateRefusal(config_->settings.text(deviceNameSetting_));
}

// Fills the PortAudio parameters for one direction; a duplex stream calls it once for each. On
// failure it has already reported why and returns a selection whose ok is false.
PortAudioSoundcardStream::DeviceSelection PortAudioSoundcardStream::selectDevice(std::int32_t index) {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    DeviceSelection selection;
    selection.parameters.device = index;
    selection.parameters.channelCount = static_cast<int>(channelCount_);
    selection.deviceInfo = wrapper.getDeviceInfo(index);
    if (selection.deviceInfo == nullptr) {
        // Read before the flag is set, so the rate lookup and the advice come once for each time
        // the device goes missing. Later attempts reuse rateRefusal_, which findWantedDevice()
        // renews after a scan that still lacks the device.
        const bool firstTime = !deviceMissing_;
        deviceMissing_ = true;
        postStatusMessage(config_->statusMessages, kStatusError, "Invalid sound device requested - device not found");
        report(QuendrixLogger::kError, "Invalid sound device requested - device not found");
        report(QuendrixLogger::kCritical, "Invalid device index for {}: {}", directionName(direction_), index);
        // A card that is there at a rate it cannot play is no missing card.
        if (firstTime) rateRefusal_ = wantedRateRefusal();
        if (!rateRefusal_.empty()) {
            postStatusMessage(config_->statusMessages, kStatusError, "{}", rateRefusal_);
            report(QuendrixLogger::kError, "{}", rateRefusal_);
        } else if (firstTime) {
            config_->logger.warning("No sound card: it plays as soon as the card is there (a JACK server started "
                                    "later too), or choose a card under {} (Device ID); until then the attempts to "
                                    "open it are logged once a minute",
                                    deviceSection_);
        }
        return DeviceSelection{};
    }
    // The index is known to the library again, so report() logs without its limit from here on.
    deviceMissing_ = false;
    selection.hostApiInfo = wrapper.getHostApiInfo(selection.deviceInfo->hostApi);
    if (selection.hostApiInfo == nullptr) {
        postStatusMessage(config_->statusMessages, kStatusError, "Invalid sound device requested - unknown host API");
        config_->logger.error("Invalid sound device requested - unknown host API");
        config_->logger.critical("Invalid host api for device #{}", index);
        return DeviceSelection{};
    }
    selection.parameters.sampleFormat = paFloat32;
    // The initial -1 means no latency was chosen. The device's high default then applies, which
    // trades delay for fewer dropouts.
    if (suggestedLatency_ > 0) {
        selection.parameters.suggestedLatency = suggestedLatency_;
    } else if (direction_ == StreamDirection::Output) {
        selection.parameters.suggestedLatency = selection.deviceInfo->defaultHighOutputLatency;
    } else {
        // A duplex stream uses the input latency in both directions.
        selection.parameters.suggestedLatency = selection.deviceInfo->defaultHighInputLatency;
    }
    selection.parameters.hostApiSpecificStreamInfo = nullptr;
    selection.ok = true;
    return selection;
}

// Expects close() to have run, since it overwrites stream_. False means another attempt is due;
// the handle is then null, or still set if only the start failed.
bool PortAudioSoundcardStream::open() {
    PortaudioWrapper& wrapper = PortaudioWrapper::instance();
    // The descriptions below, and the index, stay the library's until the stream is open.
    const auto descriptions = wrapper.holdDescriptions();
    const std::int32_t index = deviceIndex_.load();
    const bool hasInput = direction_ == StreamDirection::Input || direction_ == StreamDirection::Duplex;
    const bool hasOutput = direction_ == StreamDirection::Output || direction_ == StreamDirection::Duplex;
    DeviceSelection input;
    DeviceSelection output;
    // Decides the buffer size further down. 4096 frames last about 21.3 ms at 192 kHz and 85.3 ms
    // at 48 kHz; with other host APIs PortAudio picks the size.
    bool alsa = false;
    if (hasInput) {
        input = selectDevice(index);
        if (!input.ok) return false;
        config_->logger.log(QuendrixLogger::kInfo, "Opening input device #{} (\"{}\" @ {})", index,
                            input.deviceInfo->name, input.hostApiInfo->name);
        alsa = alsa || input.hostApiInfo->type == paALSA;
    }
    if (hasOutput) {
        output = selectDevice(index);
        if (!output.ok) return false;
        config_->logger.log(QuendrixLogger::kInfo, "Opening output device #{} (\"{}\" @ {})", index,
                            output.deviceInfo->name, output.hostApiInfo->name);
        alsa = alsa || output.hostApiInfo->type == paALSA;
    }
    // Set before the open is tried, so it also holds after a failure: run() needs it to tell that
    // a stream without a handle belongs to a lost JACK server.
    onJack_ = (hasInput && input.hostApiInfo->type == paJACK) || (hasOutput && output.hostApiInfo->type == paJACK);
    // ALSA's own choice of period is small enough to underrun at 192 kHz.
    const std::uint32_t framesPerBuffer = alsa ? 4096 : paFramesPerBufferUnspecified;
    PaStream* stream = nullptr;
    // A null parameter block tells PortAudio that the stream lacks that direction. An empty port
    // plan is passed as null, which leaves PortAudio's own port names.
    const std::int32_t error = wrapper.openStream(&stream, hasInput ? &input.parameters : nullptr,
                                                  hasOutput ? &output.parameters : nullptr,
                                                  static_cast<double>(sampleRate_), framesPerBuffer,
                                                  &PortAudioSoundcardStream::streamCallbackTrampoline, this,
                                                  jackPorts_.outputs.empty() && jackPorts_.inputs.empty()
                                                      ? nullptr
                                                      : &jackPorts_);
    if (error != paNoError) {
        const char* text = portaudioErrorText(error);
        postStatusMessage(config_->statusMessages, kStatusFault, "Failed to open soundcard stream: {}", text);
        config_->logger.critical("Failed to open soundcard stream: {}", text);
        stream_.store(nullptr);
        return false;
    }
    // Stored before the start, so that a stream which fails to start can still be closed by the
    // next attempt.
    stream_.store(stream);
    // PortAudio accepts this callback only while the stream is stopped, hence before the start. A
    // failure is not fatal: the stream still plays, but if it ends by itself the loop learns of it
    // through the watchdog.
    if (const std::int32_t finished =
            wrapper.setStreamFinishedCallback(stream, &PortAudioSoundcardStream::streamFinishedTrampoline);
        finished != paNoError) {
        postStatusMessage(config_->statusMessages, kStatusWarning,
                          "Failed to correctly setup soundcard connection, soundcard handling may not work as expected");
        config_->logger.warning(
            "Failed to correctly setup soundcard connection, soundcard handling may not work as expected");
        config_->logger.warning("Failed to register stream finished callback: {}", portaudioErrorText(finished));
    }
    // Set before the start because the callback thread may run before startStream() returns.
    isFirstCallback_.store(true, std::memory_order_relaxed);
    if (const std::int32_t started = wrapper.startStream(stream); started != paNoError) {
        const char* text = portaudioErrorText(started);
        postStatusMessage(config_->statusMessages, kStatusError, "Failed to start soundcard stream: {}", text);
        config_->logger.error("Failed to start soundcard stream: {}", text);
        return false;  // the handle stays; the next attempt closes it
    }
    return true;
}

// Does nothing without a handle, so run() can call it ahead of each attempt and again at its end.
void PortAudioSoundcardStream::close() {
    PaStream* stream = stream_.load();
    if (stream == nullptr) return;
    config_->logger.log(QuendrixLogger::kInfo, "Closing soundcard stream...");
    // Raised around the close because onStreamFinished() may run inside it and would otherwise log
    // the end as a fault.
    closingStream_.store(true);
    if (const std::int32_t error = PortaudioWrapper::instance().closeStream(stream); error != paNoError) {
        config_->logger.error("Failed to close soundcard output stream: {}", portaudioErrorText(error));
    }
    // Dropped even when the close failed, so the same handle is not closed twice.
    stream_.store(nullptr);
    closingStream_.store(false);
}
