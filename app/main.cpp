#include <portaudio.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

#include "app/shell.h"
#include "build_info.h"
#include "platform/console.h"
#include "platform/fenv.h"
#include "platform/folders.h"
#include "platform/thread.h"
#include "runtime/logger.h"
#include "runtime/logging_setup.h"

namespace {

using quendrix::ShellState;

// Log files go to a folder named after the settings file, beside it in the
// user's folder.
std::string logFolder() { return platform::userProfileFolder() + "/Quendrix_Decoder.log"; }

void mainThread(ShellState& shell) {
    shell.startedEvent.set();
    while (!shell.stopEvent.waitFor(1000)) {
    }
    QuendrixLogger::Logger* logger = shell.logger;
    logger->log(QuendrixLogger::kInfo, "Quendrix stopping.");
    {
        // From here the console handler no longer logs.
        std::lock_guard lock(shell.shellMutex);
        shell.logger = nullptr;
    }
    logger->shutdown();
}

}  // namespace

int main() {
    platform::setFlushToZero();
    std::setlocale(LC_ALL, "C");
    ShellState& shell = quendrix::shellState();
    platform::installConsoleHandler(quendrix::ConsoleCtrlHandler);

    std::printf("This is Quendrix %s/build %s.\n", quendrix::kVersion, quendrix::kBuildId);
    std::printf("%s\n\n", Pa_GetVersionText());
    std::fflush(stdout);

    auto logger = std::make_unique<QuendrixLogger::Logger>();
    QuendrixLogger::setupLogging(*logger, logFolder());
    logger->log(QuendrixLogger::kInfo, "Starting Quendrix {} / build {}", quendrix::kVersion, quendrix::kBuildId);
    {
        std::lock_guard lock(shell.shellMutex);
        shell.logger = logger.get();
    }

    platform::setCurrentThreadPriority(platform::kPriorityNormal);
    platform::Thread main =
        platform::startThread("Main", [&shell] { mainThread(shell); }, platform::kPriorityLowest, 0);
    shell.startedEvent.wait();

    while (!shell.stopRequested.load()) {
        shell.wakeEvent.wait();
    }
    main.join();
    logger.reset();
    platform::uninstallConsoleHandler();
    return 0;
}
