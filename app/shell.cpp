#include "app/shell.h"

#include <portaudio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "app/main_thread.h"
#include "app/quendrix_parameters.h"
#include "build_info.h"
#include "params/settings_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/folders.h"
#include "platform/thread.h"
#include "runtime/logging_setup.h"

namespace app {

ShellState& shellState() {
    static ShellState state;
    return state;
}

// --- message queue ---

void ShellMessageQueue::post(const ShellMessage& message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    arrived_.notify_one();
}

int ShellMessageQueue::get(ShellMessage& message) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !messages_.empty(); });
    message = messages_.front();
    messages_.pop_front();
    return message.message == kMessageQuit ? 0 : 1;
}

std::size_t ShellMessageQueue::pending() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

// --- stop requests ---

void requestStop(ShellState& shell) {
    std::int64_t none = 0;
    shell.firstStopNs.compare_exchange_strong(none, static_cast<std::int64_t>(platform::steadyNanoseconds()));
    shell.stopRequested.store(true);
    shell.stopEvent.set();
    shell.stopProgress.set();
}

void endForRestart(ShellState& shell, const char* why) {
    {
        std::lock_guard lock(shell.shellMutex);
        if (shell.logger != nullptr) {
            shell.logger->critical("{}: Quendrix ends with exit code {}, for its service to start it again", why,
                                   kRestartWantedExitCode);
        }
    }
    shell.exitCode.store(kRestartWantedExitCode);
    requestStop(shell);
    shell.messages.post(ShellMessage{kMessageNull, 0, 0});
}

bool handleConsoleEvent(ShellState& shell, std::uint32_t event) {
    switch (event) {
    case platform::kConsoleInterrupt:
    case platform::kConsoleBreak:
    case platform::kConsoleClose:
    case platform::kConsoleShutdown:
        break;
    default:
        return false;
    }
    {
        std::lock_guard lock(shell.shellMutex);
        if (shell.logger != nullptr) {
            shell.logger->log(QuendrixLogger::kInfo, "Received interrupt signal, shutting down");
        }
    }
    shell.stopSignals.fetch_add(1);
    requestStop(shell);
    shell.messages.post(ShellMessage{kMessageNull, 0, 0});
    return true;
}

void saveChangedSettings(ShellState& shell) {
    std::lock_guard lock(shell.saveMutex);
    if (shell.pendingSave == ShellState::PendingSave::Unknown) {
        // Only a cut-short stop gets here with the server still in place: the
        // main thread waits on the lock before it reads the flag itself.
        shell.pendingSave = shell.server && shell.server->settingsChanged() ? ShellState::PendingSave::Due
                                                                            : ShellState::PendingSave::Done;
    }
    if (shell.pendingSave != ShellState::PendingSave::Due) return;
    shell.pendingSave = ShellState::PendingSave::Done;
    if (shell.model == nullptr || shell.app == nullptr || !shell.app->params) return;
    const std::string& path = shell.app->params->paths().settingsPath;
    if (saveSettings(*shell.model, path)) return;
    // A stop that loses settings is no clean stop: it says so, and so does its exit code.
    int clean = 0;
    shell.exitCode.compare_exchange_strong(clean, kSettingsLostExitCode);
    std::lock_guard logging(shell.shellMutex);
    if (shell.logger != nullptr) {
        shell.logger->critical("The settings changed in the browser since the last save are lost: they could not be "
                               "written to {}",
                               path);
    }
}

bool ConsoleCtrlHandler(std::uint32_t event) { return handleConsoleEvent(shellState(), event); }

// --- start-up ---

void printBanner() {
    std::printf("This is Quendrix %s/build %s.\n", build_info::kVersion, build_info::kBuildId);
    std::printf("%s\n\n", Pa_GetVersionText());
    std::fflush(stdout);
}

bool claimSettingsFile(ShellState& shell, const AppPaths& paths) {
    shell.settingsLock = std::make_unique<platform::ExclusiveFileLock>(paths.settingsPath + kSettingsLockSuffix);
    if (shell.settingsLock->state() != platform::ExclusiveFileLock::State::HeldElsewhere) return true;
    const pid_t other = shell.settingsLock->holder();
    // The running copy's log folder is this one's too; this copy's lines go to a file of their own.
    QuendrixLogger::Logger logger;
    QuendrixLogger::setupLogging(logger, paths.logFolder);
    logger.critical("Another copy of the decoder ({}) runs on the settings file {}: this one ends without opening "
                    "anything",
                    other != 0 ? fmt::format("process {}", other) : std::string("process id not known"),
                    paths.settingsPath);
    logger.shutdown();
    return false;
}

void createApplication(ShellState& shell, AppObject& app, const ParamsFactory& makeParams) {
    shell.app = &app;
    // ModelCommon adds nothing to QuendrixParameters and shares its address.
    app.params = makeParams ? makeParams()
                            : platform::AlignedPtr<QuendrixParameters>(platform::alignedNew<ModelCommon>().release());
    QuendrixParameters& params = *app.params;
    // Parameters report refused and clamped input through the instance's logger.
    app.setLogger(&params.config().logger);
    if (shell.settingsLock && shell.settingsLock->state() == platform::ExclusiveFileLock::State::Failed) {
        params.config().logger.warning("Cannot lock {}{}: {}; a second copy started on this settings file would not "
                                       "be refused",
                                       params.paths().settingsPath, kSettingsLockSuffix,
                                       shell.settingsLock->error() == ELOOP
                                           ? std::string("a symbolic link, which is not followed")
                                           : platform::errorText(shell.settingsLock->error()));
    }

    // The choice lists come first: enumerations keep pointers into them.
    auto model = std::make_unique<ParameterModel>(app);
    model->buildNetworkChoices(params.networkInterfaces().names());
    model->buildOutputDeviceChoices(shell.services.outputDevices(params.config()));
    // Ends with the model attached to the application object, which from then
    // on takes the parameters' change reports.
    buildParameterTree(*model, params.treeContext());
    app.walks = std::make_unique<ParameterWalks>(*model, params.treeContext());
    app.model = std::move(model);

    std::lock_guard lock(shell.shellMutex);
    shell.params = &params;
    shell.logger = &params.config().logger;
}

namespace {

// Ends a stop that does not finish: what the main thread would still have
// saved is saved, the log says what the shutdown waits for and gets written
// out, and the process ends.
void cutStopShort(ShellState& shell, bool secondSignal) {
    saveChangedSettings(shell);
    const char* step = shell.shutdownStep.load();
    std::string waitingFor = step != nullptr ? step : "the start-up to finish";
    if (const std::string activity = shell.services.libraryActivity(); !activity.empty()) {
        waitingFor += "; " + activity;
    }
    {
        std::lock_guard lock(shell.shellMutex);
        if (shell.logger != nullptr) {
            if (secondSignal) {
                shell.logger->critical("Second stop signal: exiting while the shutdown still waits for {}",
                                       waitingFor);
            } else {
                shell.logger->critical("Shutdown not finished after {:g} seconds: exiting while it still waits for {}",
                                       static_cast<double>(shell.stopPatienceMs) / 1000.0, waitingFor);
            }
            shell.logger->shutdown();  // writes what was queued
        }
    }
    std::fflush(stdout);
    shell.services.exitProcess(kStopCutShortExitCode);
}

// Waits for the main thread to finish its shutdown; cuts the stop short on a
// second stop signal or when the patience is used up. Returns false when it
// was cut short (and the exit service returned).
bool awaitShutdown(ShellState& shell) {
    constexpr std::int64_t kWatchStepMs = 100;
    // A quit message ends the loop without a stop request: the watch starts now.
    std::int64_t none = 0;
    shell.firstStopNs.compare_exchange_strong(none, static_cast<std::int64_t>(platform::steadyNanoseconds()));
    while (!shell.mainFinished.load()) {
        const bool secondSignal = shell.stopSignals.load() >= 2;
        const std::int64_t elapsedMs =
            (static_cast<std::int64_t>(platform::steadyNanoseconds()) - shell.firstStopNs.load()) / 1'000'000;
        if (secondSignal || elapsedMs >= shell.stopPatienceMs) {
            cutStopShort(shell, secondSignal);
            return false;
        }
        shell.stopProgress.waitFor(std::min(kWatchStepMs, shell.stopPatienceMs - elapsedMs));
    }
    return true;
}

}  // namespace

int runShell(ShellState& shell) {
    platform::setCurrentThreadPriority(platform::kPriorityNormal);
    // The hidden dialog belongs to the tray; until it exists the loop's
    // messages go to dispatchShellMessage.
    platform::Thread main = platform::startThread(
        "Main",
        [&shell] {
            mainThread(shell);
            shell.mainFinished.store(true);
            shell.stopProgress.set();
        },
        platform::kPriorityLowest, 0);
    // A stop during the start-up is watched like any other.
    while (!shell.startedEvent.waitFor(100)) {
        if (shell.stopRequested.load()) break;
    }

    while (!shell.stopRequested.load()) {
        ShellMessage message;
        const int result = shell.messages.get(message);
        if (result == 0) break;
        if (result < 0) continue;
        if (message.message != kMessageNull) shell.services.dispatch(shell, message);
    }
    const bool finished = awaitShutdown(shell);
    main.join();
    return finished ? shell.exitCode.load() : kStopCutShortExitCode;
}

}  // namespace app
