#include "app/plug_points.h"

#include <atomic>

#include "app/idle_player.h"
#include "runtime/instance_config.h"
#include "app/shell.h"
#include "platform/aligned.h"

namespace {

// The sink pair of a program without a sound card: starting and stopping
// reach no device, and the decoder runs up to the player.
class NoSoundcardStream final : public AudioCallbackProvider {
public:
    void start() override {}
    void stop() override {}
};

class NoSoundcardOutput final : public MPXSoundcardOutput {
public:
    void start() override {}
    void stop() override {}
    void audioCallback(const float*, float*, std::uint32_t) override {}
};

// A monitoring stream without a sound card: it remembers what it was told.
class NoSoundcardMonitoringStream final : public AudioCallbackProvider {
public:
    explicit NoSoundcardMonitoringStream(std::int32_t device) : device_(device) {}
    void start() override { started_.store(true); }
    void stop() override { started_.store(false); }
    bool started() const override { return started_.load(); }
    std::int32_t deviceIndex() const override { return device_.load(); }
    void changeDevice(std::int32_t index) override { device_.store(index); }

private:
    std::atomic<bool> started_{false};
    std::atomic<std::int32_t> device_;
};

}  // namespace

std::shared_ptr<PlayoutPlayer> createPlayer(QuendrixInstanceConfig* config) {
    return platform::alignedShared<IdlePlayer>(config);
}

CompositeSink buildSoundcardSink(QuendrixInstanceConfig*, const std::shared_ptr<PlayoutPlayer>&, QuendrixReceiver&,
                                 std::int32_t, bool) {
    return CompositeSink{std::make_unique<NoSoundcardStream>(), std::make_unique<NoSoundcardOutput>()};
}

std::unique_ptr<AudioCallbackProvider> createMonitoringStream(QuendrixInstanceConfig*, std::int32_t device) {
    return std::make_unique<NoSoundcardMonitoringStream>(device);
}

void startSoundcardLibrary(QuendrixInstanceConfig*) {}

std::optional<std::int32_t> findDefaultOutputDevice(QuendrixInstanceConfig&) { return std::nullopt; }

std::vector<ParameterModel::DeviceEntry> outputDeviceList(QuendrixInstanceConfig&) { return {}; }

DisplayHistories createDisplayHistories(QuendrixInstanceConfig*) { return {}; }

std::unique_ptr<quendrix::ShellWebServer> startWebServer(quendrix::AppObject&, std::int32_t, const std::string&) {
    return nullptr;
}

std::unique_ptr<quendrix::ShellTray> startTray(quendrix::ShellState&) { return nullptr; }

void dispatchShellMessage(quendrix::ShellState&, const quendrix::ShellMessage&) {}
