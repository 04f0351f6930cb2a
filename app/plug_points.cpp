#include "app/plug_points.h"

#include "app/idle_player.h"
#include "runtime/instance_config.h"
#include "app/shell.h"
#include "platform/aligned.h"
#include "soundcard/portaudio_soundcard_stream.h"
#include "soundcard/portaudio_wrapper.h"
#include "soundcard/soundcard_enumerator.h"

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
    std::int64_t audioCallback(const float*, float*, std::uint32_t) override { return 0; }
};

}  // namespace

std::shared_ptr<PlayoutPlayer> createPlayer(QuendrixInstanceConfig* config) {
    return platform::alignedShared<IdlePlayer>(config);
}

CompositeSink buildSoundcardSink(QuendrixInstanceConfig*, const std::shared_ptr<PlayoutPlayer>&, QuendrixReceiver&,
                                 std::int32_t, bool) {
    return CompositeSink{std::make_unique<NoSoundcardStream>(), std::make_unique<NoSoundcardOutput>()};
}

std::unique_ptr<AudioCallbackProvider> createMonitoringStream(QuendrixInstanceConfig* config, std::int32_t device) {
    const auto rate = static_cast<std::uint32_t>(config->constants.compositeRate);
    return std::make_unique<PortAudioSoundcardStream>(config, device, 2, rate, StreamDirection::Output);
}

void startSoundcardLibrary(QuendrixInstanceConfig* config) { PortaudioWrapper::instance().start(config); }

void stopSoundcardLibrary() { PortaudioWrapper::instance().shutdown(); }

std::optional<std::int32_t> findDefaultOutputDevice(QuendrixInstanceConfig& config) {
    return SoundcardEnumerator(&config).findDefaultOutput();
}

std::vector<ParameterModel::DeviceEntry> outputDeviceList(QuendrixInstanceConfig& config) {
    std::vector<ParameterModel::DeviceEntry> devices;
    for (SoundcardListEntry& entry : SoundcardEnumerator(&config).buildList(SoundcardEnumerator::kOutput)) {
        devices.push_back(ParameterModel::DeviceEntry{entry.deviceIndex, std::move(entry.label), std::move(entry.key)});
    }
    sortSoundcardList(std::span<ParameterModel::DeviceEntry>(devices),
                      [](const ParameterModel::DeviceEntry& device) -> const std::string& { return device.label; });
    return devices;
}

DisplayHistories createDisplayHistories(QuendrixInstanceConfig*) { return {}; }

std::unique_ptr<quendrix::ShellWebServer> startWebServer(quendrix::AppObject&, std::int32_t, const std::string&) {
    return nullptr;
}

std::unique_ptr<quendrix::ShellTray> startTray(quendrix::ShellState&) { return nullptr; }

void dispatchShellMessage(quendrix::ShellState&, const quendrix::ShellMessage&) {}
