#include "app/main_thread.h"

#include <fmt/core.h>

#include <filesystem>
#include <string_view>

#include "app/decoder_host.h"
#include "app/quendrix_parameters.h"
#include "params/message_list.h"
#include "params/param_enum.h"
#include "params/settings_file.h"
#include "platform/folders.h"
#include "runtime/status_messages.h"

namespace app {

namespace {

constexpr std::int64_t kStopWaitMilliseconds = 1000;

// The default output device becomes the device setting's starting value. A
// device found is also given to the device parameter: the first copy walk
// reads the setting from there, and a device saved in the settings file still
// wins when the file is loaded next.
// The choice that stands for no choice: the default device's entry.
std::int32_t chooseDefaultSoundcard(ShellState& shell, QuendrixParameters& params, ParameterModel& model) {
    auto* choice = dynamic_cast<PEnum*>(model.find(tree_ids::kFmDevice));
    // With no sound card at all the device is the placeholder entry, not the
    // default index, which no entry carries and no switch could open. A device
    // the settings file names still shows as not detected and keeps its name.
    if (model.hasNoSoundcards()) {
        params.settings().fmDevice = ParameterModel::kNoSoundcard;
        if (choice != nullptr) choice->setValue(ParameterModel::kNoSoundcard);
    }
    const std::optional<std::int32_t> device = shell.services.findDefaultOutput(params.config());
    if (!device) return ParameterModel::kNoSoundcard;
    params.settings().fmDevice = *device;
    if (*device < 0) {
        QuendrixInstanceConfig& config = params.config();
        postStatusMessage(config.statusMessages, kStatusError, "Cannot retrieve default soundcard");
        config.logger.error("Cannot retrieve default soundcard");
        return ParameterModel::kNoSoundcard;
    }
    if (choice != nullptr) choice->setValue(*device);
    return *device;
}

// Earlier versions saved the placeholder as if it named a card: read back,
// it is no choice, and the default device is taken.
void forgetSavedPlaceholders(ParameterModel& model, std::int32_t defaultDevice) {
    for (const std::int32_t id : {tree_ids::kFmDevice, tree_ids::kMonitorDevice}) {
        auto* choice = dynamic_cast<PEnum*>(model.find(id));
        if (choice != nullptr && choice->customSelected() &&
            std::string_view(choice->customText()) == ParameterModel::kNoSoundcardText) {
            choice->setValue(defaultDevice);
        }
    }
}

// A save writes the new settings to "<file>.NEW" before it renames the files:
// one found at start was left by a save that was cut short, and holds newer
// settings than the file read. It is not read, since it may be cut short
// itself; it is said, and left for the user to take over.
void tellInterruptedSave(QuendrixInstanceConfig& config, const std::string& settingsPath,
                         const std::string& settingsRead) {
    namespace fs = std::filesystem;
    const std::string leftOver = settingsPath + kNewFileSuffix;
    std::error_code error;
    const fs::file_time_type leftAt = fs::last_write_time(leftOver, error);
    if (error) return;
    if (!settingsRead.empty()) {
        const fs::file_time_type readAt = fs::last_write_time(settingsRead, error);
        if (!error && leftAt < readAt) return;  // older than the file read: a save replaces it unread
    }
    const std::string read = settingsRead.empty() ? std::string("the defaults are used")
                                                  : fmt::format("the settings were read from {}", settingsRead);
    const std::string text = fmt::format(
        "A newer settings file {} was left by an interrupted save and was not read: {}. It stays in place until the "
        "next save replaces it; to take its settings, stop the decoder and rename it to {}",
        leftOver, read, settingsPath);
    config.logger.logWaitingForRoom(QuendrixLogger::kWarning, "{}", text);
    postStatusMessage(config.statusMessages, kStatusWarning, "{}", text);
}

// Says at start which settings file was read and where the log goes, and
// what of them cannot be written, so that nothing is lost without a word:
// browser changes to a folder that cannot take the settings file, log lines
// to a log folder that cannot be made. `settingsRead` is the file read, empty
// when there was none.
void tellFiles(QuendrixParameters& params, const std::string& settingsRead) {
    QuendrixInstanceConfig& config = params.config();
    QuendrixLogger::Logger& logger = config.logger;
    const AppPaths& paths = params.paths();
    // Start-up lines: never lost to a full log queue.
    if (!settingsRead.empty()) {
        logger.logWaitingForRoom(QuendrixLogger::kInfo, "Settings read from {}", settingsRead);
    } else {
        logger.logWaitingForRoom(QuendrixLogger::kInfo, "No settings file {}: the defaults are used",
                                 paths.settingsPath);
    }
    tellInterruptedSave(config, paths.settingsPath, settingsRead);
    const std::string settingsFolder = folderOf(paths.settingsPath);
    if (const int error = platform::folderWriteError(settingsFolder, false)) {
        const std::string text = fmt::format(
            "Settings file {}: changes made in the browser will not be kept: its folder {} cannot be written ({})",
            paths.settingsPath, settingsFolder, platform::errorText(error));
        logger.logWaitingForRoom(QuendrixLogger::kWarning, "{}", text);
        postStatusMessage(config.statusMessages, kStatusWarning, "{}", text);
    }
    if (const int error = platform::folderWriteError(paths.logFolder, true)) {
        logger.logWaitingForRoom(QuendrixLogger::kWarning, "Log folder {} cannot be written ({}): no log file is kept",
                                 paths.logFolder, platform::errorText(error));
    } else {
        logger.logWaitingForRoom(QuendrixLogger::kInfo, "Log folder: {}", paths.logFolder);
    }
}

// A web interface switched off opens no port at all: with its white list and
// no login it would be a control port open to whoever reaches it. Nothing but
// the settings file can switch it on again, so the line says how.
void tellWebInterfaceOff(const std::string& settingsPath, QuendrixLogger::Logger& logger) {
    // A start-up line: never lost to a full log queue.
    logger.logWaitingForRoom(QuendrixLogger::kWarning,
                             "Web interface off: it is switched off in the settings file {}; to switch it on, set "
                             "Enable web interface=1 under [Web interface] there and start the decoder again",
                             settingsPath);
}

}  // namespace

int mainThread(ShellState& shell) {
    AppObject& app = *shell.app;
    QuendrixParameters& params = *app.params;
    QuendrixInstanceConfig& config = params.config();
    QuendrixLogger::Logger& logger = config.logger;
    ParameterModel& model = *app.model;
    ParameterWalks& walks = *app.walks;
    const std::string settingsPath = params.paths().settingsPath;

    shell.model = &model;

    // What was posted before the web interface existed (the newest 16) goes to
    // its message list, oldest first; later messages go there directly.
    config.statusMessages.attach(model.messageList());

    {
        // Nothing else runs yet, but the start-up is one settings step like
        // any other. A missing file leaves the defaults.
        const ParameterModel::SettingsLock lock = model.lockSettings();
        const std::int32_t defaultDevice = chooseDefaultSoundcard(shell, params, model);
        std::string settingsRead;
        loadSettings(model, settingsPath, lock, &settingsRead);
        forgetSavedPlaceholders(model, defaultDevice);
        tellFiles(params, settingsRead);
        params.settingsLoaded.store(true);
        walks.copyToSettings();
        params.decoderHost().applySettings();
        walks.refreshVisibility();
    }

    if (params.webEnabled) {
        // A stop cut short may look at the server from the process thread.
        std::unique_ptr<ShellWebServer> server = shell.services.startWebServer(app, params.webPort, params.webWhiteList);
        std::lock_guard lock(shell.saveMutex);
        shell.server = std::move(server);
    } else {
        tellWebInterfaceOff(settingsPath, logger);
    }
    shell.startedEvent.set();
    shell.tray = shell.services.startTray(shell);

    while (!shell.stopEvent.waitFor(kStopWaitMilliseconds)) {
    }

    shell.shutdownStep.store("the tray");
    if (shell.tray) {
        shell.tray->stop();
        shell.tray.reset();
    }
    shell.shutdownStep.store("the web server");
    {
        // Settings changed in the dialog were saved by its OK; with nothing
        // changed the file is left as it is. The flag is taken before the
        // server goes, so that a stop cut short meanwhile still saves.
        std::lock_guard lock(shell.saveMutex);
        if (shell.pendingSave == ShellState::PendingSave::Unknown) {
            const bool changed = shell.server && shell.server->settingsChanged();
            shell.pendingSave = changed ? ShellState::PendingSave::Due : ShellState::PendingSave::Done;
        }
    }
    {
        std::unique_ptr<ShellWebServer> server;
        {
            std::lock_guard lock(shell.saveMutex);
            server.swap(shell.server);
        }
        server.reset();  // outside the lock: a hanging stop must not hold it
    }
    shell.shutdownStep.store("the settings file to be written");
    saveChangedSettings(shell);

    logger.log(QuendrixLogger::kInfo, "Quendrix stopping.");
    // The decoding chain and its sound-card streams go first, while the
    // console handler and a stop cut short can still log.
    shell.shutdownStep.store("the decoder and its sound cards to stop");
    params.stopDecoder();
    shell.shutdownStep.store("the parameters to be released");
    {
        // From here the console handler no longer logs.
        std::lock_guard lock(shell.shellMutex);
        shell.params = nullptr;
        shell.logger = nullptr;
    }
    // The logger was shut down with the decoder and wrote what was queued, the line above included.
    app.params.reset();
    shell.model = nullptr;
    app.walks.reset();
    app.attachModel(nullptr);
    app.model.reset();
    return 0;
}

}  // namespace app
