#pragma once
// The shell: the application object, the process-wide shell state, the
// process thread's message loop and the two ways a stop is requested (a
// console event here; the tray menu's Exit through the window procedure).
//
// Start-up on the process thread: banner, application object, application
// parameters object (instance, logging, decoder controller), parameter model
// with the whole tree; then the main thread brings the decoder up and signals
// `startedEvent`, and the process thread runs its message loop until a stop is
// requested. The main thread wakes on `stopEvent`, shuts down in order and
// ends; the process thread joins it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/plug_points.h"
#include "app/quendrix_parameters.h"
#include "params/param_owner.h"
#include "params/parameter_model.h"
#include "params/walks.h"
#include "params/app_paths.h"
#include "platform/aligned.h"
#include "platform/file_lock.h"
#include "platform/sync.h"
#include "runtime/logger.h"

namespace app {

// Messages of the process thread's loop (the window-message numbers the tray
// and dialog use).
inline constexpr std::uint32_t kMessageNull = 0x0000;  // a wake-up, not dispatched
inline constexpr std::uint32_t kMessageQuit = 0x0012;  // ends the loop

struct ShellMessage {
    std::uint32_t message = kMessageNull;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

// The process thread's message queue: any thread posts, the process thread gets.
class ShellMessageQueue {
public:
    void post(const ShellMessage& message);
    // Blocks until a message is there: 1 with the message, 0 for a quit message.
    int get(ShellMessage& message);
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<ShellMessage> messages_;
};

// The web server as the shell holds it: destroying it stops it.
class ShellWebServer {
public:
    virtual ~ShellWebServer() = default;
    // A browser changed a setting since the server's autosave last wrote the file.
    virtual bool settingsChanged() const = 0;
};

// The tray icon with its thread.
class ShellTray {
public:
    virtual ~ShellTray() = default;
    // Stops and joins the tray thread, then removes the icon.
    virtual void stop() = 0;
};

// The application object: owner with which every parameter is built (it is
// the parameters' change target), and owner of the parameters object and the
// parameter model, which the main thread destroys at shutdown. It lives until
// the process ends.
struct AppObject : ParamOwner {
    platform::AlignedPtr<QuendrixParameters> params;
    std::unique_ptr<ParameterModel> model;
    // The walks over the model's tree, with the parameters object's context.
    std::unique_ptr<ParameterWalks> walks;
};

// What the shell calls of the parts that come from other subsystems; the
// program's own unless a test puts others in.
struct ShellServices {
    std::function<std::vector<ParameterModel::DeviceEntry>(QuendrixInstanceConfig&)> outputDevices = outputDeviceList;
    std::function<std::optional<std::int32_t>(QuendrixInstanceConfig&)> findDefaultOutput = findDefaultOutputDevice;
    std::function<std::unique_ptr<ShellWebServer>(AppObject&, std::int32_t, const std::string&)> startWebServer =
        ::startWebServer;
    std::function<std::unique_ptr<ShellTray>(ShellState&)> startTray = ::startTray;
    std::function<void(ShellState&, const ShellMessage&)> dispatch = dispatchShellMessage;
    // What a stop that does not finish is stuck on besides the main thread's step.
    std::function<std::string()> libraryActivity = soundcardLibraryActivity;
    // Ends the process at once with the code; a test may put in one that returns.
    std::function<void(int)> exitProcess = [](int code) { std::_Exit(code); };
};

// The exit code of a stop that did not finish and was cut short.
inline constexpr int kStopCutShortExitCode = 2;
// The exit code of a copy that found another running on its settings file.
inline constexpr int kSecondCopyExitCode = 3;
// The exit code of a decoder that ended itself for its service to start it
// again: the sound server it played on came back, and the sound-card library
// cannot play on it again inside the process.
inline constexpr int kRestartWantedExitCode = 4;
// The exit code of a stop that could not save the settings a browser changed.
inline constexpr int kSettingsLostExitCode = 5;
// Beside the settings file: the file whose lock the copy running on it holds.
inline constexpr const char* kSettingsLockSuffix = ".lock";
// How long a stop may take before the process thread cuts it short.
inline constexpr std::int64_t kStopPatienceMs = 5000;

struct ShellState {
    // Guards `params` and `logger` against the console handler while the main
    // thread destroys the parameters object: the handler never reaches a
    // destroyed logger.
    std::mutex shellMutex;
    QuendrixParameters* params = nullptr;
    QuendrixLogger::Logger* logger = nullptr;  // the instance's, while `params` is set

    // Written before any other shell thread runs, only read afterwards.
    AppObject* app = nullptr;
    // Set by the main thread when it starts.
    ParameterModel* model = nullptr;
    std::unique_ptr<ShellWebServer> server;
    std::unique_ptr<ShellTray> tray;

    std::atomic<bool> stopRequested{false};  // never cleared once set
    std::atomic<int> exitCode{0};            // of a stop that finishes
    platform::AutoResetEvent stopEvent;      // wakes the main thread's wait
    platform::AutoResetEvent startedEvent;   // the main thread has finished start-up
    ShellMessageQueue messages;              // the process thread's loop

    // A stop that hangs (a sound card whose library call never returns) must
    // not keep the process alive: the process thread watches the main thread's
    // shutdown and, on a second stop signal or once the patience is used up,
    // saves changed settings, says what the shutdown waits for and ends the
    // process (see runShell).
    std::atomic<int> stopSignals{0};
    std::atomic<std::int64_t> firstStopNs{0};        // steady clock; 0 before any stop
    std::atomic<const char*> shutdownStep{nullptr};  // what the main thread is taking down now
    std::atomic<bool> mainFinished{false};
    platform::AutoResetEvent stopProgress;           // wakes the process thread's watch
    std::int64_t stopPatienceMs = kStopPatienceMs;
    // Whether browser changes still await the settings file: the main thread and
    // a cut-short stop save them once between them.
    enum class PendingSave { Unknown, Due, Done };
    std::mutex saveMutex;
    PendingSave pendingSave = PendingSave::Unknown;  // guarded by saveMutex

    ShellServices services;

    // Held from before anything is opened until the process ends.
    std::unique_ptr<platform::ExclusiveFileLock> settingsLock;
};

// Keeps a second copy of the decoder off one settings file (two would share
// its ports, its sound card and the file itself): takes the lock beside the
// settings file for the life of the process. When another copy holds it, says
// so on the console and in the log, naming that copy's process id, and
// returns false: the caller then ends with kSecondCopyExitCode, having opened
// no socket, no sound card and no settings file. A lock that cannot be taken
// at all (a folder without write access) lets the decoder run; the start-up
// says so in the log.
bool claimSettingsFile(ShellState& shell, const AppPaths& paths);

// Saves the settings file when a browser changed a setting and it was not
// saved yet; once per run, from the main thread or a cut-short stop. A save
// that fails is a critical log line, and a stop that finishes then ends with
// kSettingsLostExitCode.
void saveChangedSettings(ShellState& shell);

ShellState& shellState();

// Sets the stop flag and wakes the main thread.
void requestStop(ShellState& shell);

// Ends the decoder as a stop does (the settings a browser changed are saved),
// with kRestartWantedExitCode, for its service to start it again; the log
// says `why`. Any thread.
void endForRestart(ShellState& shell, const char* why);

// The console control handler: interrupt (0), break (1), close (2) and system
// shutdown (6) log one line, request a stop and wake the process thread's
// loop; any other event is declined. A second one cuts a hanging stop short.
bool ConsoleCtrlHandler(std::uint32_t event);
bool handleConsoleEvent(ShellState& shell, std::uint32_t event);

// Prints the banner: the version line, the sound-card library's version text
// and an empty line.
void printBanner();

// Builds the application object's parameters object and parameter model with
// the whole tree, and publishes the parameters object in the shell state.
// `makeParams` builds the parameters object (the program's own when empty).
using ParamsFactory = std::function<platform::AlignedPtr<QuendrixParameters>()>;
void createApplication(ShellState& shell, AppObject& app, const ParamsFactory& makeParams = {});

// The process thread from its priority on: starts the main thread, waits until
// it has started everything, runs the message loop until a stop is requested,
// joins the main thread. Returns the exit code: 0, the one endForRestart
// asked for, or kSettingsLostExitCode. A stop the main thread has
// not finished 5 s after it was asked for, or when a second stop signal
// comes, is cut short: changed settings are saved, what the shutdown waits for
// is logged and the process ends with kStopCutShortExitCode.
int runShell(ShellState& shell);

}  // namespace app
