#pragma once
// Process-wide state of the shell and the console handler. A stop is requested
// by a console event (or later the tray menu's Exit); the main thread wakes on
// `stopEvent` and shuts down in order, the process thread leaves its loop.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/sync.h"
#include "runtime/logger.h"

namespace quendrix {

struct ShellState {
    // Guards `logger` against the console handler while the main thread tears
    // the logger's owner down: the handler must never reach a destroyed logger.
    std::mutex shellMutex;
    QuendrixLogger::Logger* logger = nullptr;

    std::atomic<bool> stopRequested{false};
    platform::AutoResetEvent stopEvent;
    platform::AutoResetEvent startedEvent;
    // Wakes the process thread's loop.
    platform::AutoResetEvent wakeEvent;
};

ShellState& shellState();

// Sets the stop flag and wakes the main thread and the process thread.
void requestStop(ShellState& shell);

// The console control handler: interrupt (0), break (1), close (2) and system
// shutdown (6) log one line and request a stop; any other event is declined.
bool ConsoleCtrlHandler(std::uint32_t event);
bool handleConsoleEvent(ShellState& shell, std::uint32_t event);

}  // namespace quendrix
