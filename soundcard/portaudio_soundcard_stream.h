#pragma once
// A sound-card stream on one PortAudio device. It keeps the device running
// unattended: a loop thread of its own opens the device, retries about once a
// second when opening fails, has the sound-card library initialised again after
// four failed attempts, reopens the device when PortAudio ends the stream or
// when an open stream has not called back for the watchdog time, and stops and
// closes it when the stream is stopped. Every PortAudio call goes through the
// wrapper thread.
//
// A stream on a JACK server that went away cannot be reopened in this process
// (see jack_server_watch.h): it is given up untouched, and once a JACK server
// answers again the stream runs the action its owner gave for that (the
// program ends itself, for its service to start it again).
//
// Without its device (no sound card, or the chosen one is not there) the
// stream says so once with what to do; its attempts to open it are then
// logged once a minute. Each time a series of attempts has failed, the library
// is initialised again, and when no stream of it is open that scans the
// devices anew: the stream then looks for its device by the name the settings
// give it (or for the default device), and opens it at once when it is there,
// saying it was found.
//
// Threads: the owner (the decoder controller, the settings applier, the
// player's output step for the monitoring stream) calls start, stop,
// requestRestart and the destructor, never two of them at once; the loop thread
// alone opens and closes the device; PortAudio's callback thread runs the bound
// callback and takes no lock.

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/sync.h"
#include "platform/thread.h"
#include "runtime/log_limiter.h"
#include "soundcard/audio_callback_provider.h"
#include "soundcard/jack_ports.h"

class QuendrixInstanceConfig;

enum class StreamDirection : std::int32_t { Output = 0, Input = 1, Duplex = 2 };

class PortAudioSoundcardStream final : public AudioCallbackProvider {
public:
    static constexpr std::int32_t kMaxOpenAttempts = 4;

    PortAudioSoundcardStream(QuendrixInstanceConfig* config, std::int32_t deviceIndex, std::uint32_t channelCount,
                             std::uint32_t sampleRate, StreamDirection direction);
    ~PortAudioSoundcardStream() override;

    // Starts the loop thread, which opens the device at once; a started stream
    // is stopped first.
    void start() override;
    // Ends the loop thread, which stops and closes the device on its way out,
    // and joins it. Once it returns no callback comes any more.
    void stop() override;
    // Reopens the device at once with a fresh count of attempts (also the way
    // to another device after a change of the device index).
    void requestRestart();

    bool isSoundcardStream() const override { return true; }
    void setFailureMode(bool exitOnFailure) override { exitOnFailure_.store(exitOnFailure); }
    void changeDevice(std::int32_t index) override;
    std::int32_t deviceIndex() const override { return deviceIndex_.load(); }

    // What a stream that gives up (exit on failure) does besides ending its
    // loop: the program stops its controller's processing thread through it.
    void setGiveUpAction(std::function<void()> action) { giveUp_ = std::move(action); }

    // What the stream does once a JACK server answers again after the one it
    // played on went away (loop thread).
    void setServerBackAction(std::function<void()> action) { serverBack_ = std::move(action); }
    // The settings section that chooses the stream's device, named in the
    // advice when the device is not there.
    void setDeviceSection(std::string section) { deviceSection_ = std::move(section); }
    // The run-time text (RuntimeSettings::TextIndex) that names the stream's
    // device as the device list shows it, empty for the default device; it
    // finds the device again after a new scan. Only while the stream is stopped.
    void setDeviceNameSetting(int textIndex) { deviceNameSetting_ = textIndex; }

    // The stream that carries the composite says in the status when its card
    // stops calling back (a dropout for the packet history, until callbacks
    // come again); the listening stream does not.
    void setReportsOutputStall(bool reports) { reportsOutputStall_.store(reports); }

    // The names of the stream's ports on a JACK device and what it carries
    // (see jack_ports.h); without a plan PortAudio's own names stay. Only
    // while the stream is stopped.
    void setJackPorts(JackPortPlan plan) { jackPorts_ = std::move(plan); }

    // Read-outs for diagnostics and tests.
    bool loopRunning() const { return running_.load(); }
    bool deviceOpen() const { return stream_.load() != nullptr; }
    StreamDirection direction() const { return direction_; }

    // PortAudio's two callbacks (user data: the stream).
    static int streamCallbackTrampoline(const void* input, void* output, unsigned long frames,
                                        const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags,
                                        void* userData);
    static void streamFinishedTrampoline(void* userData);

private:
    struct DeviceSelection {
        PaStreamParameters parameters{};
        const PaHostApiInfo* hostApiInfo = nullptr;
        const PaDeviceInfo* deviceInfo = nullptr;
        bool ok = false;
    };

    int audioCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* timeInfo,
                      PaStreamCallbackFlags flags);
    void onStreamFinished();
    void startLoopThread();
    void run();
    void reportOpenFailure();
    // After a new scan of the devices: the index of the device the settings
    // name (or of the default device), when it is there now.
    bool findWantedDevice();
    // Gives up the open stream of a JACK server that went away.
    void giveUpLostJackStream();
    // Touches the library no more until a JACK server answers; `meanwhile`
    // ends the line that says so.
    void waitForJackServer(std::string_view meanwhile);
    // Why the device the settings name is not listed when it is there at a
    // rate the stream cannot have; empty otherwise.
    std::string wantedRateRefusal();
    // While the device is missing, its reports go out once a minute after the first.
    template <typename... Args>
    void report(std::int32_t level, fmt::format_string<Args...> format, Args&&... args) {
        if (deviceMissing_) {
            missingDeviceLimiter_.log(logger(), level, format, std::forward<Args>(args)...);
        } else {
            logger().log(level, format, std::forward<Args>(args)...);
        }
    }
    QuendrixLogger::Logger& logger() const;
    // Loop thread only.
    void reportStall(bool stalled);
    DeviceSelection selectDevice(std::int32_t index);
    bool open();
    void close();

    QuendrixInstanceConfig* const config_;
    std::atomic<bool> running_{false};
    std::atomic<bool> reopenRequested_{true};
    std::atomic<std::int32_t> attempts_{0};
    std::atomic<PaStream*> stream_{nullptr};
    // The loop thread is stopping or closing the stream: its end is no fault.
    std::atomic<bool> closingStream_{false};
    std::atomic<std::int32_t> deviceIndex_;
    const StreamDirection direction_;
    double suggestedLatency_ = -1.0;
    std::atomic<bool> exitOnFailure_{false};
    std::atomic<bool> reportsOutputStall_{false};
    bool stallReported_ = false;  // loop thread
    platform::Semaphore wakeSemaphore_;
    platform::Thread loopThread_;
    std::function<void()> giveUp_;
    std::function<void()> serverBack_;
    std::string deviceSection_ = "FM output";
    int deviceNameSetting_ = -1;
    // Loop thread.
    bool onJack_ = false;          // the open stream plays on a JACK server
    bool waitingForJack_ = false;  // given up: waiting for a JACK server to answer
    bool deviceMissing_ = false;   // the last selection found no device
    std::string rateRefusal_;      // while it is missing: the device is there at another rate
    LogLimiter missingDeviceLimiter_{platform::systemSteadyClock(), LogLimiter::kOnceAMinute};
    // PortAudio's callback thread only.
    LogLimiter callbackLimiter_{platform::systemSteadyClock()};
    JackPortPlan jackPorts_;
};
