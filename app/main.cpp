#include "app/shell.h"
#include "platform/console.h"
#include "platform/fenv.h"

// The program takes no arguments: it is always instance 0, configured by its
// settings file and its web interface.
int main() {
    platform::setFlushToZero();
    quendrix::ShellState& shell = quendrix::shellState();
    platform::installConsoleHandler(quendrix::ConsoleCtrlHandler);
    quendrix::printBanner();

    // Lives until the process ends; the main thread destroys what it owns.
    static quendrix::AppObject app;
    quendrix::createApplication(shell, app);

    const int exitCode = quendrix::runShell(shell);
    platform::uninstallConsoleHandler();
    return exitCode;
}
