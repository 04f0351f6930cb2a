#include "app/shell.h"

#include "platform/console.h"

namespace quendrix {

ShellState& shellState() {
    static ShellState state;
    return state;
}

void requestStop(ShellState& shell) {
    shell.stopRequested.store(true);
    shell.stopEvent.set();
    shell.wakeEvent.set();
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
    return true;
}

bool ConsoleCtrlHandler(std::uint32_t event) { return handleConsoleEvent(shellState(), event); }

}  // namespace quendrix
