#include "app/plug_points.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/decoder_controller.h"
#include "app/decoder_host.h"
#include "output/interface_sample_hook.h"
#include "runtime/timestamp.h"
#include "soundcard/monitoring_player.h"
#include "output/old_samples.h"
#include "runtime/instance_config.h"
#include "app/shell.h"
#include "params/settings_file.h"
#include "platform/aligned.h"
#include "platform/clock.h"
#include "player/quendrix_player.h"
#include "player/rds_generator.h"
#include "receiver/quendrix_receiver.h"
#include "soundcard/gps_synced_soundcard_output.h"
#include "soundcard/portaudio_soundcard_stream.h"
#include "soundcard/portaudio_wrapper.h"
#include "soundcard/soundcard_enumerator.h"
#include "soundcard/stream_synced_soundcard_output.h"
#include "web/browser_interface.h"
#include "web/http_server.h"
#include "web/update_protocol.h"

namespace {

// The web server as the shell holds it, with what it keeps for the browsers.
class RunningWebServer final : public app::ShellWebServer {
public:
    RunningWebServer(web::WebContext context, web::ProtocolSources sources, std::int32_t port)
        : protocols_(browsers_.sessions(), sources), server_(std::move(context), port, browserRoutes()) {}
    bool settingsChanged() const override { return server_.settingsChanged(); }
    // Whether the server took `port` within `patience`: its first attempt to
    // listen runs on its own thread right after the start.
    bool listensOn(std::int32_t port, std::chrono::milliseconds patience) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (server_.listeningPort() != port) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    web::RouteTable browserRoutes() {
        web::RouteTable routes;
        browsers_.install(routes);
        protocols_.install(routes);
        return routes;
    }

    // Before the server: its routes point here until it has stopped.
    web::BrowserInterface browsers_;
    web::UpdateProtocol protocols_;
    web::HttpServer server_;
};

// The sound-card library keeps its JACK client for the life of the process: a
// JACK server that came back is played on by a new process.
void endForJackServerBack() { app::endForRestart(app::shellState(), "The JACK server is back"); }

}  // namespace

std::shared_ptr<PlayoutPlayer> createPlayer(QuendrixInstanceConfig* config) {
    // The listening card's stream is built here but opened only while
    // monitoring is on; the player moves it to the device the settings name.
    QuendrixPlayer::Options options;
    options.monitoringStream = createMonitoringStream(config, config->settings.monitorDevice.load());
    options.monitoringPlayer = MonitoringPlayer::create(options.monitoringStream.get(), config);
    return platform::alignedShared<QuendrixPlayer>(config, std::move(options));
}

std::unique_ptr<PlayoutRdsGenerator> createRdsGenerator(QuendrixInstanceConfig* config) {
    return std::make_unique<RdsGenerator>(config);
}

CompositeSink buildSoundcardSink(QuendrixInstanceConfig* config, const std::shared_ptr<PlayoutPlayer>& player,
                                 QuendrixReceiver& receiver, std::int32_t device, bool gpsMode) {
    // GPS mode runs the card full duplex: the pulse and the looped-back
    // reference come in while the composite goes out.
    const auto rate = gpsMode ? timestamp::kCompositeRate : static_cast<std::uint32_t>(config->constants.compositeRate);
    auto stream = std::make_unique<PortAudioSoundcardStream>(config, device, gpsMode ? 2 : 1, rate,
                                                             gpsMode ? StreamDirection::Duplex : StreamDirection::Output);
    stream->setReportsOutputStall(true);
    stream->setJackPorts(gpsMode ? JackPortPlan{jack_port_names::kGpsOutputs, jack_port_names::kGpsInputs, false}
                                 : JackPortPlan{jack_port_names::kComposite, {}, false});
    stream->setGiveUpAction([config] {
        if (ProcessingThreadControl* control = config->processingControl.load()) control->stopProcessingThread();
    });
    stream->setServerBackAction(endForJackServerBack);
    stream->setDeviceNameSetting(RuntimeSettings::kFmDeviceName);
    std::unique_ptr<MPXSoundcardOutput> output;
    if (gpsMode) {
        output = std::make_unique<GpsSyncedSoundcardOutput>(stream.get(), player, &receiver.gpsMarks(), config);
    } else {
        output = std::make_unique<StreamSyncedSoundcardOutput>(stream.get(), player, config);
    }
    return CompositeSink{std::move(stream), std::move(output)};
}

std::unique_ptr<AudioCallbackProvider> createMonitoringStream(QuendrixInstanceConfig* config, std::int32_t device) {
    const auto rate = static_cast<std::uint32_t>(config->constants.compositeRate);
    auto stream = std::make_unique<PortAudioSoundcardStream>(config, device, 2, rate, StreamDirection::Output);
    stream->setJackPorts(JackPortPlan{jack_port_names::kListening, {}, true});
    stream->setDeviceSection("Demodulated output");
    stream->setDeviceNameSetting(RuntimeSettings::kMonitorDeviceName);
    stream->setServerBackAction(endForJackServerBack);
    return stream;
}

void startSoundcardLibrary(QuendrixInstanceConfig* config) { PortaudioWrapper::instance().start(config); }

std::string soundcardLibraryActivity() {
    std::int64_t sinceNs = 0;
    const char* activity = PortaudioWrapper::instance().busyWith(sinceNs);
    if (activity == nullptr) return {};
    const double seconds = static_cast<double>(static_cast<std::int64_t>(platform::steadyNanoseconds()) - sinceNs) / 1e9;
    return fmt::format("the sound-card library has been {} for {:.1f} s", activity, seconds);
}

void stopSoundcardLibrary() { PortaudioWrapper::instance().shutdown(); }

std::optional<std::int32_t> findDefaultOutputDevice(QuendrixInstanceConfig& config) {
    const auto descriptions = PortaudioWrapper::instance().holdDescriptions();
    return SoundcardEnumerator(&config).findDefaultOutput();
}

std::vector<ParameterModel::DeviceEntry> outputDeviceList(QuendrixInstanceConfig& config) {
    std::vector<ParameterModel::DeviceEntry> devices;
    const auto descriptions = PortaudioWrapper::instance().holdDescriptions();
    for (SoundcardListEntry& entry : SoundcardEnumerator(&config).buildList(SoundcardEnumerator::kOutput)) {
        devices.push_back(ParameterModel::DeviceEntry{entry.deviceIndex, std::move(entry.label), std::move(entry.key)});
    }
    sortSoundcardList(std::span<ParameterModel::DeviceEntry>(devices),
                      [](const ParameterModel::DeviceEntry& device) -> const std::string& { return device.label; });
    return devices;
}

DisplayHistories createDisplayHistories(QuendrixInstanceConfig* config) {
    constexpr float kHistoryRate = static_cast<float>(timestamp::kCompositeRate);
    QuendrixLogger::Logger* logger = config != nullptr ? &config->logger : nullptr;
    // The player's history wakes the web server's update requests; nothing
    // waits on the sound card's.
    auto player = platform::alignedShared<OldSamples>(kHistoryRate, true, logger);
    auto output = platform::alignedShared<OldSamples>(kHistoryRate, false, logger);
    DisplayHistories histories;
    histories.playerHook = std::make_shared<InterfaceSampleHook>(player);
    histories.outputHook = std::make_shared<InterfaceSampleHook>(output);
    histories.player = std::move(player);
    histories.output = std::move(output);
    return histories;
}

std::unique_ptr<app::ShellWebServer> startWebServer(app::AppObject& app, std::int32_t port,
                                                         const std::string&) {
    QuendrixParameters& params = *app.params;
    ParameterModel& model = *app.model;
    web::WebContext context;
    context.model = &model;
    context.walks = app.walks.get();
    context.applySettings = [&params] { params.decoderHost().applySettings(); };
    // The copy walk writes the setting under the settings lock; the server reads it under that lock too.
    context.whiteListText = [&params] { return params.webWhiteList; };
    context.savingEnabled = [&params] { return params.settingsLoaded.load(); };
    context.saveSettings = [&params, &model] { return saveSettings(model, params.paths().settingsPath); };
    context.logger = &params.config().logger;
    // Beside the program, whatever folder it was started from.
    context.htmlFolder = std::filesystem::path(params.paths().exePath).parent_path() / "html";
    context.logFolder = params.paths().logFolder;
    web::ProtocolSources sources;
    sources.instance = &params.config();
    sources.packets = &params.config().packetHistory;
    // The player's history paces the browsers' requests.
    sources.firstHistory = params.decoderHost().playerHistory();
    sources.secondHistory = params.decoderHost().outputHistory();
    // Port 0 keeps it from listening; the server still runs for its autosave.
    // (With the interface switched off the main thread starts no server.)
    return std::make_unique<RunningWebServer>(std::move(context), sources, port);
}

std::unique_ptr<app::ShellTray> startTray(app::ShellState& shell) {
    // A headless machine has no notification area: what the icon's menu and
    // the web-interface dialog would show goes to the log instead, once.
    if (!shell.server || shell.app == nullptr || !shell.app->params) return nullptr;
    QuendrixParameters& params = *shell.app->params;
    std::int32_t port = 0;
    std::string whiteList;
    {
        // The browsers may already change these through the copy walk.
        const ParameterModel::SettingsLock lock = shell.app->model->lockSettings();
        port = params.webPort;
        whiteList = params.webWhiteList;
    }
    QuendrixLogger::Logger& logger = params.config().logger;
    // A port another program holds would lead the user to that program's pages.
    const auto* running = dynamic_cast<const RunningWebServer*>(shell.server.get());
    // Start-up lines: never lost to a full log queue.
    if (port == 0) {
        logger.logWaitingForRoom(QuendrixLogger::kWarning, "Web interface off: the web port is 0");
    } else if (running != nullptr && !running->listensOn(port, std::chrono::seconds(3))) {
        logger.logWaitingForRoom(QuendrixLogger::kWarning,
                                 "Web interface unavailable: cannot listen on port {}; to use another port, set "
                                 "Port= under [Web interface] in the settings file",
                                 port);
    } else {
        logger.logWaitingForRoom(QuendrixLogger::kInfo, "Open web interface: http://127.0.0.1:{}/", port);
        logger.logWaitingForRoom(QuendrixLogger::kInfo, "View log files: http://127.0.0.1:{}/log/", port);
    }
    logger.logWaitingForRoom(QuendrixLogger::kInfo, "Web interface - Port: {}, White list: {}", port, whiteList);
    return nullptr;
}

void dispatchShellMessage(app::ShellState&, const app::ShellMessage&) {}
