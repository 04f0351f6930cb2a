#pragma once
// Console events from the signals a terminal, a service manager or the system
// send: the program's handler runs on a thread of its own (not in signal
// context, so it may lock and log) with the event number:
//
//   SIGINT  -> 0 interrupt      SIGHUP  -> 2 close
//   SIGQUIT -> 1 break          SIGTERM -> 6 system shutdown
//
// The four signals are blocked in every thread and taken by the handler thread
// only. Threads inherit their creator's signal mask, so the process thread must
// block them before it starts any other thread: `installConsoleHandler` does so
// for the calling thread, and `blockConsoleSignals` can do it earlier.

#include <cstdint>
#include <functional>

namespace platform {

inline constexpr std::uint32_t kConsoleInterrupt = 0;
inline constexpr std::uint32_t kConsoleBreak = 1;
inline constexpr std::uint32_t kConsoleClose = 2;
inline constexpr std::uint32_t kConsoleShutdown = 6;

// Returns true when it handled the event. For an event it declines, the
// signal's default action follows (the process ends), as it would without a
// handler.
using ConsoleHandler = std::function<bool(std::uint32_t event)>;

// Blocks the four console signals in the calling thread, and ignores SIGPIPE for
// the whole process: a peer closing a socket must not end the program.
void blockConsoleSignals();

// Blocks the signals (as above) and starts the handler thread. Installing again
// replaces the handler. Returns false when the thread cannot be set up.
bool installConsoleHandler(ConsoleHandler handler);

// Stops and joins the handler thread. The signals stay blocked: one that arrives
// afterwards stays pending and is handled by a later install, if any.
void uninstallConsoleHandler();

}  // namespace platform
