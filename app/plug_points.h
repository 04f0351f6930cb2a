#pragma once
// Where the shell reaches parts of the program that other subsystems provide:
// the player (composite regeneration), the sound card, the display histories
// of the output path, the web server, and the tray icon with its dialog. Each
// function below is the one call site of such a part; all are defined in
// plug_points.cpp. The program runs without a notification area: no tray icon
// or dialog is shown, and what they would tell the user goes to the log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/composite_sink.h"
#include "params/parameter_model.h"

class DisplayHistory;
class PlayoutPlayer;
class PlayoutRdsGenerator;
class QuendrixInstanceConfig;
class QuendrixReceiver;
class SampleHook;

namespace app {
struct AppObject;
struct ShellMessage;
struct ShellState;
class ShellTray;
class ShellWebServer;
}  // namespace app

// Composite regeneration: the player the decoder controller creates, which
// regenerates the composite from every decoded chunk. It holds the listening
// card's stream and monitoring player, built here for the monitoring device
// and opened only while monitoring is on.
std::shared_ptr<PlayoutPlayer> createPlayer(QuendrixInstanceConfig* config);

// Composite regeneration: the RDS waveform generator the receiver's playout
// thread runs for every decoded chunk.
std::unique_ptr<PlayoutRdsGenerator> createRdsGenerator(QuendrixInstanceConfig* config);

// Sound card: the stream and composite output of the sound-card switch for
// `device`, in GPS mode or not.
CompositeSink buildSoundcardSink(QuendrixInstanceConfig* config, const std::shared_ptr<PlayoutPlayer>& player,
                                 QuendrixReceiver& receiver, std::int32_t device, bool gpsMode);

// Monitoring: the stream of the listening sound card, 2 channels at the
// composite rate on `device`, not started; the player owns it and starts,
// stops and moves it as the monitoring settings say.
std::unique_ptr<AudioCallbackProvider> createMonitoringStream(QuendrixInstanceConfig* config, std::int32_t device);

// Sound card: starts the sound-card library's wrapper thread (once per
// process).
void startSoundcardLibrary(QuendrixInstanceConfig* config);
// What the sound-card library's thread is busy with and for how long, as a
// phrase ("the sound-card library has been closing a stream for 6.2 s"); empty
// while it waits for work.
std::string soundcardLibraryActivity();
// Sound card: ends the wrapper thread, which terminates the library; once
// every stream is gone and while the configuration still exists.
void stopSoundcardLibrary();

// Sound card: the default output device (or -1 when there is no usable one).
std::optional<std::int32_t> findDefaultOutputDevice(QuendrixInstanceConfig& config);

// Sound card: the output devices the device setting offers, in display order.
std::vector<ParameterModel::DeviceEntry> outputDeviceList(QuendrixInstanceConfig& config);

// Output path: the two display histories of the web interface's waveforms and
// the sample hooks that fill them.
struct DisplayHistories {
    std::shared_ptr<DisplayHistory> player;  // readers may wait for new samples
    std::shared_ptr<DisplayHistory> output;
    std::shared_ptr<SampleHook> playerHook;
    std::shared_ptr<SampleHook> outputHook;
};
DisplayHistories createDisplayHistories(QuendrixInstanceConfig* config);

// Web interface: starts the web server on `port` (port 0: it does not listen,
// but still runs for the autosave). It reads the address white list from the
// parameters itself, when it starts and after every request that changes
// settings, so `whiteList` goes unused.
std::unique_ptr<app::ShellWebServer> startWebServer(app::AppObject& app, std::int32_t port,
                                                         const std::string& whiteList);

// Tray icon and dialog: there is no tray, so always null. With a web server
// running it logs, once, where the web interface is (or why it is off or
// unavailable) and its port and white list.
std::unique_ptr<app::ShellTray> startTray(app::ShellState& shell);

// Tray icon and dialog: the window procedure of the hidden dialog, for every
// message of the process thread's loop other than the wake-up. Without a
// dialog every such message is ignored.
void dispatchShellMessage(app::ShellState& shell, const app::ShellMessage& message);
