#pragma once
// What the web server reaches of the rest of the program. The application
// fills it when it starts the server; tests fill only what they use.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

class ParameterModel;
class ParameterWalks;
namespace QuendrixLogger {
class Logger;
}

namespace web {

struct WebContext {
    // The model whose settings lock serialises every request that reads or
    // changes parameters. Without it, requests are read and get no answer.
    ParameterModel* model = nullptr;
    // The walks of the request completion; none: a change is only marked.
    ParameterWalks* walks = nullptr;
    // Brings the running parts up to the settings (the decoder host's applier).
    std::function<void()> applySettings;
    // The live white-list setting; called with the settings lock held (and
    // once before the server's threads start).
    std::function<std::string()> whiteListText;
    // True once the settings file was loaded: before that the autosave writes nothing.
    std::function<bool()> savingEnabled;
    // Writes the settings file; takes the settings lock itself. False when
    // the file was not written (the autosave then tries again later).
    std::function<bool()> saveSettings;
    QuendrixLogger::Logger* logger = nullptr;
    // The folder "/html/" serves; nothing outside it is ever read.
    std::filesystem::path htmlFolder;
    // The folder of the log files that "/log/" lists and shows.
    std::filesystem::path logFolder;
};

struct WebServerTimings {
    std::chrono::milliseconds autosaveQuiet{30000};    // quiet after the last change before the file is written
    std::chrono::milliseconds autosaveLatest{30000};   // the latest save after the first change not yet saved
    std::chrono::milliseconds lockTimeout{2000};       // wait for the settings lock, then the request is closed
    std::chrono::milliseconds headTimeout{15000};      // a connection's head must arrive within this
    std::chrono::milliseconds frameTimeout{5000};      // a WebSocket frame, once begun, must be complete within this
    std::chrono::milliseconds webSocketIdle{120000};   // a WebSocket without a message for this long is closed
    // An answer may take this long, and a second more for each sendBytesPerSecond bytes it holds.
    std::chrono::milliseconds sendFloor{10000};
    std::size_t sendBytesPerSecond = 65536;
};

}  // namespace web
