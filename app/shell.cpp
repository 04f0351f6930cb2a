#include "app/shell.h"

#include <portaudio.h>

#include <cstdio>

#include "app/main_thread.h"
#include "app/quendrix_parameters.h"
#include "build_info.h"
#include "platform/console.h"
#include "platform/thread.h"

namespace quendrix {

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
    shell.stopRequested.store(true);
    shell.stopEvent.set();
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
    requestStop(shell);
    shell.messages.post(ShellMessage{kMessageNull, 0, 0});
    return true;
}

bool ConsoleCtrlHandler(std::uint32_t event) { return handleConsoleEvent(shellState(), event); }

// --- start-up ---

void printBanner() {
    std::printf("This is Quendrix %s/build %s.\n", kVersion, kBuildId);
    std::printf("%s\n\n", Pa_GetVersionText());
    std::fflush(stdout);
}

void createApplication(ShellState& shell, AppObject& app, const ParamsFactory& makeParams) {
    shell.app = &app;
    // ModelCommon adds nothing to QuendrixParameters and shares its address.
    app.params = makeParams ? makeParams()
                            : platform::AlignedPtr<QuendrixParameters>(platform::alignedNew<ModelCommon>().release());
    QuendrixParameters& params = *app.params;
    // Parameters report refused and clamped input through the instance's logger.
    app.setLogger(&params.config().logger);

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

int runShell(ShellState& shell) {
    platform::setCurrentThreadPriority(platform::kPriorityNormal);
    // The hidden dialog belongs to the tray; until it exists the loop's
    // messages go to dispatchShellMessage.
    platform::Thread main =
        platform::startThread("Main", [&shell] { mainThread(shell); }, platform::kPriorityLowest, 0);
    shell.startedEvent.wait();

    while (!shell.stopRequested.load()) {
        ShellMessage message;
        const int result = shell.messages.get(message);
        if (result == 0) break;
        if (result < 0) continue;
        if (message.message != kMessageNull) shell.services.dispatch(shell, message);
    }
    main.join();
    return 0;
}

}  // namespace quendrix
