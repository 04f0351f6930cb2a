#include "app/decoder_controller.h"

#include <cstdlib>
#include <ctime>

#include "runtime/cpu_probe.h"
#include "runtime/instance_config.h"
#include "app/plug_points.h"
#include "build_info.h"
#include "platform/real_fft.h"
#include "platform/thread.h"

// --- processing part ---

QuendrixStandaloneController::QuendrixStandaloneController(QuendrixInstanceConfig* config)
    : QuendrixController(config), instance_(config) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    instance_->processingControl.store(this);
    instance_->logger.log(QuendrixLogger::kInfo, "Starting Quendrix {} / build {}", build_info::kVersion,
                          build_info::kBuildId);
    // Process-wide, counted: the first controller prepares every order, the
    // last one releases them. An order that cannot be prepared stays empty.
    platform::RealFft::prepare();
    probeProcessor();
    logThreadScheduling();
    // The sound-card library's own diagnostic printing and the socket library
    // need no start-up on this system.
}

void QuendrixStandaloneController::logThreadScheduling() {
    const platform::RealtimeScheduling& realtime = platform::realtimeScheduling();
    QuendrixLogger::Logger& log = instance_->logger;
    if (realtime.granted) {
        log.log(QuendrixLogger::kInfo,
                "Decoding threads run real-time: SCHED_FIFO priorities {} to {}, below the sound card's callback",
                platform::kRealtimeLowest, platform::kRealtimeHighest);
    } else if (platform::prioritiesInEffect()) {
        log.log(QuendrixLogger::kInfo, "Real-time scheduling refused ({}): decoding threads run at nice values",
                realtime.refusal);
    } else {
        log.log(QuendrixLogger::kInfo, "Real-time scheduling refused ({}): decoding threads run at nice value {}",
                realtime.refusal, platform::baselineNice());
    }
}

QuendrixStandaloneController::~QuendrixStandaloneController() {
    joinProcessingThread();
    platform::RealFft::release();
    ProcessingThreadControl* self = this;
    instance_->processingControl.compare_exchange_strong(self, nullptr);
}

void QuendrixStandaloneController::startProcessingThread() {
    if (thread_.joinable()) return;
    running_.store(true);
    thread_ = instance_->startWorkerThread("Controller", [this] { processingLoop(); },
                                           instance_->settings.normalPriority);
}

void QuendrixStandaloneController::stopProcessingThread() {
    // The post stays counted, so a thread that reaches its wait only now still wakes.
    if (running_.exchange(false)) wakeup_.post();
}

void QuendrixStandaloneController::joinProcessingThread() {
    stopProcessingThread();
    if (!thread_.joinable()) return;
    if (const std::error_code error = thread_.join()) {
        instance_->logger.warning("Failed to join thread: {}", error.message());
    }
}

void QuendrixStandaloneController::requestEnabled(bool on) {
    enabled_.exchange(on);
    wakeup_.post();
}

void QuendrixStandaloneController::processingLoop() {
    bool lastSeen = false;
    while (running_.load()) {
        wakeup_.wait();
        if (!running_.load()) break;
        const bool now = enabled_.load();
        if (!now && lastSeen) {
            disable();
        } else if (now && !lastSeen) {
            enable();
        }
        lastSeen = now;
    }
}

// --- decoding chain ---

QuendrixDecoderController::QuendrixDecoderController(QuendrixInstanceConfig* config,
                                                     std::shared_ptr<PlayoutPlayer> player,
                                                     QuendrixReceiver::Options receiverOptions)
    : QuendrixController(config),
      player_(std::move(player)),
      receiver_(platform::alignedNew<QuendrixReceiver>(player_, config, std::move(receiverOptions))) {}

QuendrixDecoderController::~QuendrixDecoderController() {
    // The stream goes before the output it calls into, the receiver before the player.
    sink_.reset();
    output_.reset();
    receiver_.reset();
    player_.reset();
}

// --- the standalone decoder ---

namespace {
std::shared_ptr<PlayoutPlayer> makePlayer(const QuendrixStandaloneDecoderController::Options& options,
                                          QuendrixInstanceConfig* config) {
    return options.makePlayer ? options.makePlayer(config) : createPlayer(config);
}

QuendrixReceiver::Options withRdsGenerator(QuendrixReceiver::Options options, QuendrixInstanceConfig* config) {
    if (!options.rdsGenerator) options.rdsGenerator = createRdsGenerator(config);
    return options;
}
}  // namespace

QuendrixStandaloneDecoderController::QuendrixStandaloneDecoderController(QuendrixInstanceConfig* config,
                                                                         Options options)
    : QuendrixController(config),
      QuendrixStandaloneController(config),
      QuendrixDecoderController(config, makePlayer(options, config),
                                withRdsGenerator(std::move(options.receiver), config)),
      buildSink_(options.buildSink ? std::move(options.buildSink) : SinkBuilder(buildSoundcardSink)) {}

QuendrixStandaloneDecoderController::~QuendrixStandaloneDecoderController() {
    // The processing thread goes first, so that the disable below is the only
    // one running and nothing enables the chain while it is taken down.
    joinProcessingThread();
    disable();
    std::lock_guard lock(sinkMutex_);
    sink_.reset();
    output_.reset();
}

bool QuendrixStandaloneDecoderController::hasSinkMode() const {
    std::lock_guard lock(sinkMutex_);
    return sink_ && output_;
}

void QuendrixStandaloneDecoderController::enable() {
    std::lock_guard lock(sinkMutex_);
    if (!sink_ || !output_) {
        config_->logger.critical("Attempt to enable Quendrix without setting sink mode!");
        return;
    }
    sink_->start();
    output_->start();
    receiver_->start();
    chainStarted_ = true;
}

void QuendrixStandaloneDecoderController::disable() {
    std::lock_guard lock(sinkMutex_);
    if (!sink_ || !output_) {
        config_->logger.critical("Attempt to disable Quendrix without setting sink mode!");
        return;
    }
    chainStarted_ = false;
    sink_->stop();
    output_->stop();
    receiver_->stop();
}

void QuendrixStandaloneDecoderController::setSoundcardFailureMode(bool exitOnFailure) {
    std::lock_guard lock(sinkMutex_);
    if (!sink_) {
        config_->logger.critical("Attempt to change soundcard failure mode without setting sink mode!");
        return;
    }
    if (!sink_->isSoundcardStream()) {
        config_->logger.critical("Attempt to set soundcard mode when not using a soundcard!");
        return;
    }
    sink_->setFailureMode(exitOnFailure);
}

void QuendrixStandaloneDecoderController::setSoundcard(std::int32_t device) {
    const bool gpsWanted = config_->settings.gpsMode.load();
    std::lock_guard lock(sinkMutex_);
    if (sink_ && gpsWanted == builtForGps_) {
        if (sink_->isSoundcardStream()) {
            config_->logger.log(QuendrixLogger::kInfo, "Changing soundcard to index {}", device);
            sink_->changeDevice(device);
        } else {
            config_->logger.critical("Attempt to change soundcard index when not using a soundcard!");
        }
        return;
    }
    // The old stream stops before its output, so no callback reaches an output
    // being taken down.
    if (sink_) {
        sink_->stop();
        sink_.reset();
    }
    if (output_) {
        output_->stop();
        output_.reset();
    }
    CompositeSink built = buildSink_(config_, player_, *receiver_, device, gpsWanted);
    if (!built.stream || !built.output) {
        // Half a pair is no sink mode: enabling then says so.
        return;
    }
    sink_ = std::move(built.stream);
    output_ = std::move(built.output);
    // The new pair joins a running decoder at once: the stream before its output.
    if (chainStarted_) {
        sink_->start();
        output_->start();
    }
    builtForGps_ = gpsWanted;
}
