#pragma once
// The decoder controller: owner of the decoding chain of the instance (the
// player, the receiver and, once a sound card is chosen, the sound-card stream
// with the composite output that fills it), and of the processing thread that
// turns the decoder-enabled request into enable and disable calls.
//
//   QuendrixController                       the instance configuration
//     QuendrixStandaloneController           processing thread, enable/disable request
//     QuendrixDecoderController              player, receiver, output, sink
//       QuendrixStandaloneDecoderController  both, and the sound-card switch
//
// Building the first controller also does the process-wide start-up the
// signal path needs before any player exists: the start banner, the real-FFT
// tables (released with the last controller) and the processor probe.
//
// Threads: the settings applier (main thread, web workers, the dialog) asks
// for a decoder state through requestEnabled and switches the sound card; the
// processing thread calls enable and disable. One lock keeps the sink pair
// apart between the two, so a switch never replaces the pair under an enable.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/composite_sink.h"
#include "receiver/quendrix_receiver.h"
#include "platform/aligned.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "runtime/processing_thread_control.h"

class QuendrixInstanceConfig;
class PlayoutPlayer;

class QuendrixController {
public:
    explicit QuendrixController(QuendrixInstanceConfig* config) : config_(config) {}
    virtual ~QuendrixController() = default;
    QuendrixController(const QuendrixController&) = delete;
    QuendrixController& operator=(const QuendrixController&) = delete;

    QuendrixInstanceConfig* config() const { return config_; }

protected:
    QuendrixInstanceConfig* config_;
};

class QuendrixStandaloneController : public virtual QuendrixController, public ProcessingThreadControl {
public:
    virtual void setSoundcardFailureMode(bool exitOnFailure) = 0;
    virtual void enable() = 0;
    virtual void disable() = 0;

    // Starts the processing thread (once, by the decoder host).
    void startProcessingThread();
    // Ends the processing thread's loop without waiting for it; the destructor
    // joins. A sound-card stream that gives up calls this too, through the
    // instance configuration.
    void stopProcessingThread() override;
    // The requested decoder state: the processing thread enables or disables
    // when it finds the request changed since it last looked.
    void requestEnabled(bool on);
    bool processingThreadRunning() const { return running_.load(); }

protected:
    explicit QuendrixStandaloneController(QuendrixInstanceConfig* config);
    ~QuendrixStandaloneController() override;
    // Stops and joins the processing thread; a failed join is logged.
    void joinProcessingThread();

private:
    void processingLoop();
    // Which scheduling the decoding threads get, once at start-up.
    void logThreadScheduling();

    // This part's own copy of the configuration pointer: its constructor and
    // destructor run while the shared base is only partly the object's.
    QuendrixInstanceConfig* const instance_;
    std::atomic<bool> enabled_{false};
    platform::Semaphore wakeup_;
    std::atomic<bool> running_{false};
    platform::Thread thread_;
};

class QuendrixDecoderController : public virtual QuendrixController {
public:
    QuendrixReceiver& receiver() { return *receiver_; }
    const std::shared_ptr<PlayoutPlayer>& player() const { return player_; }

protected:
    QuendrixDecoderController(QuendrixInstanceConfig* config, std::shared_ptr<PlayoutPlayer> player,
                              QuendrixReceiver::Options receiverOptions);
    ~QuendrixDecoderController() override;

    std::shared_ptr<PlayoutPlayer> player_;
    // Built with the controller and gone with it. Held apart rather than
    // inside: it is megabytes of slots and contexts, and the shared base of the
    // controller classes must stay within reach of its vtable's offsets.
    platform::AlignedPtr<QuendrixReceiver> receiver_;
    std::unique_ptr<MPXSoundcardOutput> output_;
    std::unique_ptr<AudioCallbackProvider> sink_;
};

class QuendrixStandaloneDecoderController final : public QuendrixStandaloneController,
                                                  public QuendrixDecoderController {
public:
    using PlayerFactory = std::function<std::shared_ptr<PlayoutPlayer>(QuendrixInstanceConfig*)>;
    // Builds the stream and output pair for a device in normal or GPS mode.
    using SinkBuilder = std::function<CompositeSink(QuendrixInstanceConfig*, const std::shared_ptr<PlayoutPlayer>&,
                                                    QuendrixReceiver&, std::int32_t device, bool gpsMode)>;

    struct Options {
        PlayerFactory makePlayer;  // the program's player when empty
        SinkBuilder buildSink;     // the program's sound-card output when empty
        QuendrixReceiver::Options receiver;
    };

    explicit QuendrixStandaloneDecoderController(QuendrixInstanceConfig* config)
        : QuendrixStandaloneDecoderController(config, Options{}) {}
    QuendrixStandaloneDecoderController(QuendrixInstanceConfig* config, Options options);
    ~QuendrixStandaloneDecoderController() override;

    void setSoundcardFailureMode(bool exitOnFailure) override;
    // Starts the sound-card stream, the composite output and the receiver.
    void enable() override;
    // Stops them in the same order.
    void disable() override;
    // The sound-card switch: builds the pair when there is none or the GPS
    // mode changed, otherwise moves the present stream to `device`.
    void setSoundcard(std::int32_t device);

    bool hasSinkMode() const;
    bool builtForGps() const { return builtForGps_; }

private:
    SinkBuilder buildSink_;
    mutable std::mutex sinkMutex_;
    bool builtForGps_ = false;
    // enable has started the chain and no disable has stopped it since. A pair
    // that the switch rebuilds joins a started chain at once; otherwise the
    // processing thread's enable starts it, so a device change between an
    // enable request and the thread's wake-up never starts a pair twice.
    bool chainStarted_ = false;
};
