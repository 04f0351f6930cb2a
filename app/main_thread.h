#pragma once
// The main thread: takes the freshly built decoder to a running system, tells
// the process thread when it is done, sleeps until a stop is requested and
// then shuts everything down in order. It runs at the lowest priority.

#include "app/shell.h"

namespace app {

// The thread function. Start-up: the default sound card, the status messages
// into the web interface's message list, the settings file, the settings into
// the running parts, which entries are enabled, the web server (none when the
// settings switch the web interface off), "started", the tray. Shutdown: the
// tray, the web server, the settings file when a browser changed a setting,
// "Quendrix stopping.", the decoder, the parameters object, the model. Each
// step is named in the shell state while it runs.
// Returns 0.
int mainThread(ShellState& shell);

}  // namespace app
