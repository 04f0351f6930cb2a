/*
 * Funnels PortAudio calls from many threads onto one. A public method takes callMutex_, fills the
 * shared argument fields, presets the result field to a failure value and calls exchange(), which
 * wakes run() and waits for its reply. run() owns the library's initialisation, hands commands to
 * execute() and deals with reinitialisation itself. Streams on JACK get port names when they open
 * and a wiring rule each time they start. Whether a stream was given up or the JACK server was
 * lost decides if the library is terminated at the end.
 */
#include "soundcard/portaudio_wrapper.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <pa_jack.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "platform/clock.h"
#include "soundcard/jack_client_opening.h"
#include "runtime/instance_config.h"

namespace {

// The sound libraries' own messages (ALSA's complaints about its
// configuration, JACK's about a server it cannot reach) would go to standard
// error; the decoder reports what matters itself, so they go to the log as
// trace lines: shown with the history of the next problem.
void traceLibraryMessage(const char* library, const char* text) {
    // The configuration is null before start() and after shutdown(); a message that arrives then
    // is dropped.
    if (QuendrixInstanceConfig* config = PortaudioWrapper::instance().configuration()) {
        config->logger.log(QuendrixLogger::kTrace, "{}: {}", library, text);
    }
}

// ALSA passes a printf format with its arguments, so the text is expanded first and the place put
// in front of it afterwards. Both steps cut at kLineCapacity. Error -2, for example, ends the line
// with ": No such file or directory".
void alsaMessage(const char* file, int line, const char* function, int error, const char* format, ...) {
    char text[QuendrixLogger::kLineCapacity] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char message[QuendrixLogger::kLineCapacity] = {};
    if (error != 0) {
        std::snprintf(message, sizeof message, "%s:%d:(%s) %s: %s", file, line, function, text, snd_strerror(error));
    } else {
        std::snprintf(message, sizeof message, "%s:%d:(%s) %s", file, line, function, text);
    }
    traceLibraryMessage("ALSA", message);
}

void jackMessage(const char* text) { traceLibraryMessage("JACK", text); }

// PortAudio's JACK host API puts in an error handler of its own when it
// starts; ours goes back in after every initialisation.
void routeJackMessages() {
    // Both handlers belong to the process, not to a client, so they can be set before any client
    // exists.
    jack_set_error_function(jackMessage);
    jack_set_info_function(jackMessage);
}

// The role "watch" gives "quendrix_watch", which keeps these helper clients apart from the one
// that carries the streams.
std::string watchClientName(const char* role) { return std::string(kJackClientName) + "_" + role; }

// One successful Pa_Initialize, owed one Pa_Terminate.
class PortaudioInitializer {
public:
    explicit PortaudioInitializer(QuendrixInstanceConfig* config) : config_(config) {
        // The lambda bounds the life of `opening`: it ends as soon as Pa_Initialize has returned,
        // before a failure is reported.
        const PaError error = [config] {
            // The JACK host API opens the process's client here.
            const JackClientOpening opening(std::chrono::seconds(3), config != nullptr ? &config->logger : nullptr);
            return Pa_Initialize();
        }();
        if (error == paNoError) {
            // Stays false after a failure, because a failed Pa_Initialize must not be paired with
            // a Pa_Terminate.
            initialised_ = true;
            return;
        }
        if (config_ == nullptr) return;
        const char* text = Pa_GetErrorText(error);
        postStatusMessage(config_->statusMessages, kStatusFault, "Failed to initialize portaudio: {}", text);
        config_->logger.critical("Failed to initialize portaudio: {}", text);
        postStatusMessage(config_->statusMessages, kStatusWarning, "Cannot list audio devices...");
        config_->logger.warning("Cannot list audio devices...");
    }
    // PortAudio counts initialisations. Only the Pa_Terminate that matches the last one closes the
    // streams and drops the device list, so two of these objects can overlap.
    virtual ~PortaudioInitializer() {
        if (!initialised_) return;
        const PaError error = Pa_Terminate();
        if (error != paNoError && config_ != nullptr) {
            config_->logger.error("Failed to terminate portaudio: {}", Pa_GetErrorText(error));
        }
    }
    PortaudioInitializer(const PortaudioInitializer&) = delete;
    PortaudioInitializer& operator=(const PortaudioInitializer&) = delete;

private:
    QuendrixInstanceConfig* config_;
    bool initialised_ = false;
};

}  // namespace

// A function-local static is built once even when several threads arrive together, and it is
// destroyed at process exit, where the destructor ends a thread that still runs.
PortaudioWrapper& PortaudioWrapper::instance() {
    static PortaudioWrapper wrapper;
    return wrapper;
}

PortaudioWrapper::~PortaudioWrapper() { shutdown(); }

void PortaudioWrapper::start(QuendrixInstanceConfig* config) {
    std::lock_guard life(lifeMutex_);
    // Stored before the thread starts, because run() reads it first. If the thread already runs,
    // the new pointer still replaces the old one.
    config_.store(config);
    if (!running_.load() && !thread_.joinable()) {
        // Set before the thread exists: run() tests the flag in its loop and would otherwise leave
        // at once.
        running_.exchange(true);
        // The playout thread's priority: a stream's open and stop wait on this thread.
        const std::int32_t priority = config != nullptr ? config->settings.normalPriority : platform::kPriorityNormal;
        const std::uint64_t affinity = config != nullptr ? config->affinityMask : 0;
        thread_ = platform::startThread("PortaudioWrap", [this] { run(); }, priority, affinity);
        return;
    }
    if (config != nullptr) config->logger.critical("Starting portaudiowrapper, but already started!");
}

void PortaudioWrapper::shutdown() {
    std::lock_guard life(lifeMutex_);
    {
        // A request in flight is answered first; later ones find the thread gone.
        std::lock_guard calls(callMutex_);
        // exchange() tests this flag with callMutex_ held, so no request can have passed the test
        // without having been answered when the flag falls. A PortAudio call that hangs therefore
        // holds up shutdown here too.
        running_.exchange(false);
    }
    // The cancel wakes an idle wrapper thread; should it be busy with a
    // command, the post makes sure it does not go back to sleep afterwards.
    requestSemaphore_.cancel();
    requestSemaphore_.post();
    replySemaphore_.cancel();
    // The join comes before the resets below, since the thread uses both semaphores until it ends.
    if (thread_.joinable()) (void)thread_.join();
    thread_ = platform::Thread();
    requestSemaphore_.reset();
    replySemaphore_.reset();
    // Cleared only after the join: while PortAudio terminates on the thread, its failure and the
    // sound libraries' messages are still logged through the configuration.
    config_.store(nullptr);
}

// Body of the wrapper thread: installs the message handlers, initialises PortAudio, then serves
// one command per wake until running_ falls. The initializer is a local variable, so the library
// is set up and released on this thread alone.
void PortaudioWrapper::run() {
    QuendrixInstanceConfig* config = config_.load();
    if (config == nullptr) return;
    // Runs once per process, even if the thread is started again after a shutdown. The client name
    // has to be set before Pa_Initialize, which opens the JACK client under it.
    static const bool hooksInstalled = [] {
        snd_lib_error_set_handler(alsaMessage);
        PaJack_SetClientName(kJackClientName);
        return true;
    }();
    (void)hooksInstalled;

    // Set beforehand as well, so that what JACK says while PortAudio looks for a server can reach
    // the log.
    routeJackMessages();
    auto initializer = std::make_unique<PortaudioInitializer>(config);
    routeJackMessages();
    watchJackServer();
    while (running_.load()) {
        requestSemaphore_.wait();
        // Shutdown wakes the thread without a command, so the flag is tested again before command_
        // is read.
        if (!running_.load()) break;
        // The time is stored before the command. busyWith() reads them in the opposite order, so a
        // command it sees never comes with the time of an earlier one.
        executingSinceNs_.store(static_cast<std::int64_t>(platform::steadyNanoseconds()));
        executing_.store(command_);
        if (command_ == static_cast<std::int32_t>(PortaudioCommand::kReinitialise)) {
            // Only a library that nobody uses and that can still close may be released first. With
            // one stream open, openStreams_ is 1, afresh is false and the caller gets 0.
            const bool afresh = openStreams_ == 0 && !abandoned_.load() && !jackWatch_.lost();
            if (afresh) {
                // Nothing of the old library is in use: released first, the
                // new one finds the devices as they are now.
                jackWatch_.close();
                // The explicit reset matters: assigning directly would build the new object first,
                // PortAudio's count would go 1, 2, 1 and the devices would not be scanned. This
                // way it goes 1, 0, 1.
                initializer.reset();
                initializer = std::make_unique<PortaudioInitializer>(config_.load());
            } else {
                auto next = std::make_unique<PortaudioInitializer>(config_.load());
                initializer.swap(next);  // the old one terminates after the new one initialised
            }
            routeJackMessages();
            watchJackServer();
            intResult_ = afresh ? 1 : 0;
        } else {
            execute();
        }
        // All of this bookkeeping precedes the post: once the reply is out, the next caller may
        // write command_ again.
        executing_.store(0);
        command_ = 0;
        served_.fetch_add(1);
        replySemaphore_.post();
    }
    clearArguments();
    plannedStreams_.clear();
    replySemaphore_.cancel();
    // Terminating would close a given-up stream, which never returns; and the
    // library's JACK client, once its server went away (playing or not), no
    // longer closes: the library asserts on that and takes the process down.
    // Either way the process's end releases the library.
    const bool leftToExit = abandoned_.load() || jackWatch_.lost();
    jackWatch_.close();
    // Gives up ownership without running the destructor, so Pa_Terminate is not called.
    if (leftToExit) {
        (void)initializer.release();
    } else {
        initializer.reset();
    }
}

// The index is negative when PortAudio has no JACK host API, as when it found no server while
// initialising; then no watch is opened.
void PortaudioWrapper::watchJackServer() {
    if (Pa_HostApiTypeIdToHostApiIndex(paJACK) >= 0) jackWatch_.open(watchClientName("watch"));
}

// Makes no request and takes no lock of the wrapper, so it can be asked while the wrapper thread
// is stuck in a call.
bool PortaudioWrapper::jackServerAnswers() { return JackServerWatch::serverAnswers(watchClientName("probe")); }

// Runs one command on the wrapper thread. Arguments come from the fields the caller filled, and
// the answer goes into pointerResult_ or intResult_, whichever the caller reads.
void PortaudioWrapper::execute() {
    switch (static_cast<PortaudioCommand>(command_)) {
        case PortaudioCommand::kGetDeviceInfo:
            // The description belongs to PortAudio and lasts until the library terminates, hence
            // holdDescriptions() for callers that keep using it.
            pointerResult_ = Pa_GetDeviceInfo(indexArgument_.load());
            break;
        case PortaudioCommand::kGetDeviceCount:
            intResult_ = Pa_GetDeviceCount();
            break;
        case PortaudioCommand::kGetHostApiInfo:
            pointerResult_ = Pa_GetHostApiInfo(indexArgument_.load());
            break;
        case PortaudioCommand::kOpenStream:
            openWithJackPorts();
            break;
        case PortaudioCommand::kSetStreamFinishedCallback:
            // PortAudio accepts this only for a stream that is not running, so it has to come
            // before the start.
            intResult_ = Pa_SetStreamFinishedCallback(streamArgument_, finishedCallback_);
            break;
        case PortaudioCommand::kStartStream:
            intResult_ = Pa_StartStream(streamArgument_);
            // PortAudio connects a JACK stream's ports while starting it, so the wiring can be
            // corrected only afterwards.
            if (intResult_ == paNoError) arrangeJackPorts(streamArgument_);
            break;
        case PortaudioCommand::kCloseStream:
            // Erased before the close frees the stream: a later stream could get the same address
            // and would inherit the entry.
            plannedStreams_.erase(streamArgument_);
            intResult_ = Pa_CloseStream(streamArgument_);
            // A stream that refused to close is forgotten by its owner all the same.
            if (openStreams_ > 0) --openStreams_;
            break;
        case PortaudioCommand::kStopStream:
            intResult_ = Pa_StopStream(streamArgument_);
            break;
        case PortaudioCommand::kGetDefaultInputDevice:
            intResult_ = Pa_GetDefaultInputDevice();
            break;
        case PortaudioCommand::kGetDefaultOutputDevice:
            intResult_ = Pa_GetDefaultOutputDevice();
            break;
        case PortaudioCommand::kIsFormatSupported:
            intResult_ = Pa_IsFormatSupported(inputParameters_, outputParameters_, sampleRate_);
            break;
        default:
            // Codes without a case also reset both result fields, so the caller gets null and 0.
            clearArguments();
            break;
    }
}

namespace {

// Follows the parameters to their device and on to its host API; null parameters mean that
// direction is not used. It calls the library directly, because getDeviceInfo() on the wrapper
// thread would wait for itself.
bool onJack(const PaStreamParameters* parameters) {
    if (parameters == nullptr) return false;
    const PaDeviceInfo* device = Pa_GetDeviceInfo(parameters->device);
    if (device == nullptr) return false;
    const PaHostApiInfo* hostApi = Pa_GetHostApiInfo(device->hostApi);
    return hostApi != nullptr && hostApi->type == paJACK;
}

// PortAudio's JACK client, once its host API runs.
std::string jackClientName() {
    const char* name = nullptr;
    if (PaJack_GetClientName(&name) != paNoError || name == nullptr) return {};
    return name;
}

}  // namespace

void PortaudioWrapper::warning(const std::string& text) {
    if (QuendrixInstanceConfig* config = config_.load()) config->logger.warning("{}", text);
}

// Opens the stream, and for a plan on a JACK device names the ports that appeared. The port list
// is taken before Pa_OpenStream so that nameNewPorts() can tell this stream's ports from those
// already there.
void PortaudioWrapper::openWithJackPorts() {
    const bool planned = jackPlan_ != nullptr && (onJack(inputParameters_) || onJack(outputParameters_));
    std::unique_ptr<JackPortControl> control;
    std::vector<std::string> before;
    if (planned) {
        control = std::make_unique<JackPortControl>(jackClientName());
        before = control->streamPorts();
    }
    intResult_ = Pa_OpenStream(streamOut_, inputParameters_, outputParameters_, sampleRate_, framesPerBuffer_,
                               streamFlags_, streamCallback_, streamArgument_);
    // Counted for streams without a plan too, since any open stream rules out a fresh
    // initialisation.
    if (intResult_ == paNoError) ++openStreams_;
    if (!planned || intResult_ != paNoError) return;
    // Recorded before the naming is tried, so the wiring rule applies at each start even if the
    // names could not be set.
    plannedStreams_[*streamOut_] = jackPlan_->listening;
    // A naming failure costs only a warning: intResult_ stays paNoError and the caller keeps the
    // stream.
    const std::string failures = control->ok() ? control->nameNewPorts(before, *jackPlan_) : "no JACK control client";
    if (!failures.empty()) warning("Cannot name the JACK ports of the sound-card stream: " + failures);
}

// Does nothing for a stream opened without a plan. The entry stays until the close, so a stream
// that is stopped and started again is arranged again.
void PortaudioWrapper::arrangeJackPorts(PaStream* started) {
    const auto planned = plannedStreams_.find(started);
    if (planned == plannedStreams_.end()) return;
    JackPortControl control(jackClientName());
    for (const std::string& undone : control.keepListeningApart(planned->second)) {
        if (QuendrixInstanceConfig* config = config_.load()) {
            config->logger.log(QuendrixLogger::kInfo, "JACK: listening output kept off the composite's device ({})",
                               undone);
        }
    }
}

void PortaudioWrapper::clearArguments() {
    command_ = 0;
    indexArgument_.exchange(0);
    streamOut_ = nullptr;
    inputParameters_ = nullptr;
    outputParameters_ = nullptr;
    sampleRate_ = 0.0;
    framesPerBuffer_ = 0;
    streamFlags_ = 0;
    streamCallback_ = nullptr;
    finishedCallback_ = nullptr;
    streamArgument_ = nullptr;
    jackPlan_ = nullptr;
    pointerResult_ = nullptr;
    intResult_ = 0;
}

// Needs callMutex_ held, as there is one set of fields for all callers. They are plain variables:
// the request post publishes the arguments to the wrapper thread, and the reply post publishes the
// results back.
bool PortaudioWrapper::exchange(std::int32_t command) {
    // Without the thread nobody would answer: the request fails at once, as
    // on a library that could not be initialised.
    if (!running_.load()) return false;
    command_ = command;
    requestSemaphore_.post();
    // A shutdown can also end this wait without an answer, and the return value is still true. The
    // callers therefore rely on the preset result fields.
    replySemaphore_.wait();
    return true;
}

bool PortaudioWrapper::exchange(PortaudioCommand command) { return exchange(static_cast<std::int32_t>(command)); }

const PaDeviceInfo* PortaudioWrapper::getDeviceInfo(std::int32_t device) {
    std::lock_guard lock(callMutex_);
    pointerResult_ = nullptr;
    indexArgument_.exchange(device);
    exchange(PortaudioCommand::kGetDeviceInfo);
    return static_cast<const PaDeviceInfo*>(pointerResult_);
}

std::int32_t PortaudioWrapper::getDeviceCount() {
    std::lock_guard lock(callMutex_);
    intResult_ = paNotInitialized;
    exchange(PortaudioCommand::kGetDeviceCount);
    return intResult_;
}

const PaHostApiInfo* PortaudioWrapper::getHostApiInfo(std::int32_t hostApi) {
    std::lock_guard lock(callMutex_);
    pointerResult_ = nullptr;
    indexArgument_.exchange(hostApi);
    exchange(PortaudioCommand::kGetHostApiInfo);
    return static_cast<const PaHostApiInfo*>(pointerResult_);
}

std::int32_t PortaudioWrapper::getDefaultOutputDevice() {
    std::lock_guard lock(callMutex_);
    // paNoDevice is also PortAudio's own answer when there is no default device, so callers see
    // both cases alike.
    intResult_ = paNoDevice;
    exchange(PortaudioCommand::kGetDefaultOutputDevice);
    return intResult_;
}

std::int32_t PortaudioWrapper::isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                                                 double sampleRate) {
    std::lock_guard lock(callMutex_);
    // Only the pointers are handed over; the caller's structures stay alive because this call
    // blocks until the answer is back.
    inputParameters_ = input;
    outputParameters_ = output;
    sampleRate_ = sampleRate;
    intResult_ = paNotInitialized;
    exchange(PortaudioCommand::kIsFormatSupported);
    return intResult_;
}

std::int32_t PortaudioWrapper::openStream(PaStream** stream, const PaStreamParameters* input,
                                          const PaStreamParameters* output, double sampleRate,
                                          std::uint32_t framesPerBuffer, PaStreamCallback* callback,
                                          void* userData, const JackPortPlan* jackPorts) {
    std::lock_guard lock(callMutex_);
    jackPlan_ = jackPorts;
    streamOut_ = stream;
    inputParameters_ = input;
    outputParameters_ = output;
    sampleRate_ = sampleRate;
    framesPerBuffer_ = framesPerBuffer;
    streamFlags_ = paNoFlag;
    streamCallback_ = callback;
    // For an open this field carries the callback's user data; for the other stream commands it
    // carries the stream.
    streamArgument_ = userData;
    intResult_ = paNotInitialized;
    exchange(PortaudioCommand::kOpenStream);
    // The plan belongs to the caller and is not kept past the call; plannedStreams_ holds the one
    // flag later starts need.
    jackPlan_ = nullptr;
    return intResult_;
}

std::int32_t PortaudioWrapper::setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) {
    std::lock_guard lock(callMutex_);
    streamArgument_ = stream;
    finishedCallback_ = callback;
    intResult_ = paNotInitialized;
    exchange(PortaudioCommand::kSetStreamFinishedCallback);
    return intResult_;
}

std::int32_t PortaudioWrapper::startStream(PaStream* stream) { return streamRequest(stream, PortaudioCommand::kStartStream); }

std::int32_t PortaudioWrapper::closeStream(PaStream* stream) { return streamRequest(stream, PortaudioCommand::kCloseStream); }

std::int32_t PortaudioWrapper::stopStream(PaStream* stream) { return streamRequest(stream, PortaudioCommand::kStopStream); }

std::int32_t PortaudioWrapper::streamRequest(PaStream* stream, PortaudioCommand command) {
    std::lock_guard lock(callMutex_);
    streamArgument_ = stream;
    intResult_ = paNotInitialized;
    exchange(command);
    return intResult_;
}

bool PortaudioWrapper::reinitialise() {
    // Taken before callMutex_: a holder of the descriptions may still make requests, and with
    // callMutex_ already taken here, each would wait for the other for ever.
    std::unique_lock descriptions(descriptionsMutex_);
    std::lock_guard lock(callMutex_);
    intResult_ = 0;
    exchange(PortaudioCommand::kReinitialise);
    return intResult_ == 1;
}

PortaudioWrapper::RawResult PortaudioWrapper::request(std::int32_t command) {
    std::lock_guard lock(callMutex_);
    pointerResult_ = nullptr;
    intResult_ = 0;
    exchange(command);
    return RawResult{pointerResult_, intResult_};
}

// Reads atomics only, because callMutex_ is held by the very caller whose request is being
// executed. When the answer is null, sinceNs still holds the start of the last request, or 0 if
// there was none.
const char* PortaudioWrapper::busyWith(std::int64_t& sinceNs) const {
    const std::int32_t command = executing_.load();
    sinceNs = executingSinceNs_.load();
    switch (static_cast<PortaudioCommand>(command)) {
        case PortaudioCommand::kNone: return nullptr;
        case PortaudioCommand::kOpenStream: return "opening a stream";
        case PortaudioCommand::kStartStream: return "starting a stream";
        case PortaudioCommand::kStopStream: return "stopping a stream";
        case PortaudioCommand::kCloseStream: return "closing a stream";
        case PortaudioCommand::kReinitialise: return "initialising the sound-card library";
        default: return "reading the device list";
    }
}

// Only looks up a fixed text, so it needs neither the wrapper thread nor an initialised library.
const char* portaudioErrorText(std::int32_t error) { return Pa_GetErrorText(error); }
