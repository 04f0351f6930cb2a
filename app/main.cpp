#include "app/shell.h"
#include "platform/console.h"
#include "platform/fenv.h"

// The program takes no arguments: it is always instance 0, configured by its
// settings file and its web interface.
int main() {
    platform::setFlushToZero();
    app::ShellState& shell = app::shellState();
    platform::installConsoleHandler(app::ConsoleCtrlHandler);
    app::printBanner();
    // One copy of the decoder per settings file.
    AppPaths paths;
    paths.init();
    if (!app::claimSettingsFile(shell, paths)) {
        platform::uninstallConsoleHandler();
        return app::kSecondCopyExitCode;
    }

    // Lives until the process ends; the main thread destroys what it owns.
    static app::AppObject appObject;
    app::createApplication(shell, appObject);

    const int exitCode = app::runShell(shell);
    platform::uninstallConsoleHandler();
    return exitCode;
}
