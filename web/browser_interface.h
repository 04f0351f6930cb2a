#pragma once
// What the web port keeps for its browsers beside the server core: the
// session table, the help texts and one objects.js writer per worker. It
// installs its routes into the server's route table and must outlive the
// server built from that table.

#include <array>

#include "web/browser_sessions.h"
#include "web/classic_pages.h"
#include "web/help_texts.h"
#include "web/objects_script.h"

namespace web {

class RouteTable;

class BrowserInterface {
public:
    static constexpr int kWorkers = 10;

    BrowserInterface() = default;
    BrowserInterface(const BrowserInterface&) = delete;
    BrowserInterface& operator=(const BrowserInterface&) = delete;

    // Answers "/objects.js" (and "/objects.js?N"), the classic pages and the log pages from now on.
    void install(RouteTable& routes);

    BrowserSessions& sessions() { return sessions_; }
    const HelpTextTable& help() const { return help_; }

private:
    HelpTextTable help_;
    BrowserSessions sessions_;
    ClassicPages classic_{sessions_};
    std::array<ObjectsScript, kWorkers> scripts_;
};

}  // namespace web
