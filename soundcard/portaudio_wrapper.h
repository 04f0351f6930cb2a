#pragma once
// Every PortAudio call that reads or changes the library's state runs on one
// thread of the process: the library is initialised and terminated there,
// device and host-API descriptions are read there, and streams are opened,
// started, stopped and closed there. A caller on any other thread hands the
// wrapper thread one numbered command with its arguments and blocks until the
// answer is back; callers are served one at a time.
//
// There is no time-out: a PortAudio call that hangs (a JACK server frozen or
// killed under an open stream can make the stop call hang) holds up every
// later caller. Callbacks that PortAudio runs must never make a request, since
// they may run on the wrapper thread itself, inside a stop or close.

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/sync.h"
#include "platform/thread.h"
#include "soundcard/jack_ports.h"
#include "soundcard/jack_server_watch.h"

class QuendrixInstanceConfig;

enum class PortaudioCommand : std::int32_t {
    kNone = 0,
    kGetDeviceInfo = 1,
    kGetDeviceCount = 2,
    kGetHostApiInfo = 3,
    kOpenStream = 4,
    kSetStreamFinishedCallback = 5,
    kStartStream = 6,
    kCloseStream = 7,
    kStopStream = 8,
    kGetDefaultInputDevice = 9,
    kGetDefaultOutputDevice = 10,
    kIsFormatSupported = 11,
    kReinitialise = 12,
};

// The name the process's streams carry as a JACK client.
inline constexpr const char* kJackClientName = "quendrix";

class PortaudioWrapper {
public:
    // The process-wide object, built on first use.
    static PortaudioWrapper& instance();

    virtual ~PortaudioWrapper();
    PortaudioWrapper(const PortaudioWrapper&) = delete;
    PortaudioWrapper& operator=(const PortaudioWrapper&) = delete;

    // Stores the configuration and starts the wrapper thread unless it runs
    // already ("Starting portaudiowrapper, but already started!").
    void start(QuendrixInstanceConfig* config);
    // Ends the thread, which terminates PortAudio as its last act, and forgets
    // the configuration; a caller waiting for a reply is released without a
    // result. A later start begins afresh. Called once every stream is gone,
    // while the configuration still exists.
    void shutdown();
    bool running() const { return running_.load(); }
    // The configuration the thread was started with, null while it does not run (any thread).
    QuendrixInstanceConfig* configuration() const { return config_.load(); }

    // Requests; each blocks until the wrapper thread has answered. Not to be
    // called from the wrapper thread. While the thread does not run (before
    // start, after shutdown) a request fails at once: no device, no count,
    // paNotInitialized.
    const PaDeviceInfo* getDeviceInfo(std::int32_t device);
    std::int32_t getDeviceCount();
    const PaHostApiInfo* getHostApiInfo(std::int32_t hostApi);
    std::int32_t getDefaultOutputDevice();
    std::int32_t isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                                   double sampleRate);
    // Always without stream flags; `callback` and `userData` become the stream's.
    // On a JACK device a `jackPorts` plan names the stream's ports, and its
    // start keeps the listening and composite ports apart (see jack_ports.h).
    std::int32_t openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                            double sampleRate, std::uint32_t framesPerBuffer, PaStreamCallback* callback,
                            void* userData, const JackPortPlan* jackPorts = nullptr);
    std::int32_t setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback);
    std::int32_t startStream(PaStream* stream);
    std::int32_t closeStream(PaStream* stream);
    std::int32_t stopStream(PaStream* stream);
    // While a stream of the library is open (or one was given up, or the JACK
    // server went away under it), a second initialisation is made before the
    // first is released, so an initialised library never passes through the
    // uninitialised state: open streams and the device list stay. With no
    // stream open the library is released first and initialised afresh, which
    // scans the devices anew (a JACK server started since included). True when
    // it scanned anew. It waits for every holder of the descriptions (below).
    bool reinitialise();
    // While held, the device and host-API descriptions and indexes this thread
    // got stay those of the library it got them from: a fresh initialisation
    // waits. Taken before any request of the holder's; not on the wrapper thread.
    std::shared_lock<std::shared_mutex> holdDescriptions() { return std::shared_lock(descriptionsMutex_); }

    // Whether the JACK server went away under the library (any thread; false
    // while no JACK server was found).
    bool jackServerLost() const { return jackWatch_.lost(); }
    // Whether a JACK server answers now (any thread but the wrapper's).
    static bool jackServerAnswers();
    // A stream whose JACK server went away is given up: it is never stopped
    // or closed, so the library is never terminated either (that would close
    // it); the process leaves both to its end. Any thread.
    void abandonStream() { abandoned_.store(true); }

    // A bare request with any code: unknown codes clear the arguments and give
    // null and 0. For tests of the protocol.
    struct RawResult {
        const void* pointer = nullptr;
        std::int32_t value = 0;
    };
    RawResult request(std::int32_t command);

    // Requests executed since the process began (diagnostics and tests).
    std::uint64_t served() const { return served_.load(); }

    // What the wrapper thread is doing now, for a stop that does not finish:
    // the request it executes ("closing a stream", ...) and since when (steady
    // clock, ns); null when it waits for work. Any thread.
    const char* busyWith(std::int64_t& sinceNs) const;

private:
    PortaudioWrapper() = default;

    // With callMutex_ held: posts the command and waits for its answer; false
    // (the result fields keep the caller's failure values) while the thread
    // does not run.
    bool exchange(PortaudioCommand command);
    bool exchange(std::int32_t command);
    // Start, stop or close of `stream`: its PortAudio result, paNotInitialized
    // while the thread does not run.
    std::int32_t streamRequest(PaStream* stream, PortaudioCommand command);
    void run();
    void execute();
    void clearArguments();
    // Wrapper thread: Pa_OpenStream with the plan's port names; the wiring
    // rule after a start of a stream that has a plan.
    void openWithJackPorts();
    void arrangeJackPorts(PaStream* started);
    // Wrapper thread: watches the JACK server once PortAudio has found one.
    void watchJackServer();
    void warning(const std::string& text);

    std::atomic<bool> running_{false};
    platform::Semaphore requestSemaphore_;
    platform::Semaphore replySemaphore_;
    platform::Thread thread_;
    std::mutex lifeMutex_;  // start and shutdown
    std::mutex callMutex_;
    std::shared_mutex descriptionsMutex_;  // taken before callMutex_

    std::int32_t command_ = 0;
    std::atomic<std::int32_t> indexArgument_{0};
    PaStream** streamOut_ = nullptr;
    const PaStreamParameters* inputParameters_ = nullptr;
    const PaStreamParameters* outputParameters_ = nullptr;
    double sampleRate_ = 0.0;
    std::uint32_t framesPerBuffer_ = 0;
    PaStreamFlags streamFlags_ = 0;
    PaStreamCallback* streamCallback_ = nullptr;
    PaStreamFinishedCallback* finishedCallback_ = nullptr;
    void* streamArgument_ = nullptr;
    const JackPortPlan* jackPlan_ = nullptr;
    // Wrapper thread: the open streams whose JACK ports follow a plan (true: listening).
    std::map<PaStream*, bool> plannedStreams_;
    const void* pointerResult_ = nullptr;
    std::int32_t intResult_ = 0;
    std::atomic<QuendrixInstanceConfig*> config_{nullptr};
    std::atomic<std::uint64_t> served_{0};
    std::atomic<std::int32_t> executing_{0};
    std::atomic<std::int64_t> executingSinceNs_{0};
    // Opened and closed on the wrapper thread.
    JackServerWatch jackWatch_;
    std::atomic<bool> abandoned_{false};
    std::int32_t openStreams_ = 0;  // wrapper thread
};

// PortAudio's text for an error code (callable from any thread).
const char* portaudioErrorText(std::int32_t error);
