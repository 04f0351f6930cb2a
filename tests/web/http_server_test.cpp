#include "web/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "params/parameter_model.h"
#include "runtime/support/captured_log.h"
#include "web/reply_writer.h"
#include "web/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Web::HttpServer;
using Web::RouteId;
using webtest::connectTo;
using webtest::freePort;
using webtest::openWebSocket;
using webtest::readAll;
using webtest::readSome;
using webtest::sendAll;

// How long a client waits for a whole answer: the server closes at its end, so
// the limit only counts when something is wrong, or the machine very loaded.
constexpr auto kAnswerLimit = 10s;

std::string request(int port, std::string_view text, std::chrono::milliseconds limit = kAnswerLimit) {
    const int fd = connectTo(port);
    sendAll(fd, text);
    ::shutdown(fd, SHUT_WR);
    std::string answer = readAll(fd, limit);
    ::close(fd);
    return answer;
}

// Whether `condition` holds within 10 s (server threads finish a moment after
// their last byte, later still on a loaded machine).
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = Clock::now() + 10s;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

const std::string kNotFoundFrame = std::string("\x82\x10\x01\x94", 4) + "Page not found";

class WebServer : public ::testing::Test {
protected:
    WebServer() : model_(owner_) { model_.finishBuild(); }

    std::unique_ptr<HttpServer> start(Web::RouteTable routes = {}, Web::WebServerTimings timings = {},
                                      int port = -1, bool waitForListening = true) {
        Web::WebContext context;
        context.model = &model_;
        context.logger = &log_.logger;
        context.whiteListText = [this] { return whiteList_; };
        context.savingEnabled = [this] { return savingEnabled_.load(); };
        context.saveSettings = [this] { saves_.fetch_add(1); };
        for (int attempt = 1;; ++attempt) {
            port_ = port < 0 ? freePort() : port;
            auto server = std::make_unique<HttpServer>(context, port_, routes, timings);
            if (!waitForListening) return server;
            // Another program may take a free port before the server binds it
            // (test programs running side by side): then another port.
            const std::string refused = "Web server: cannot listen on port " + std::to_string(port_) + ":";
            const auto cannotListen = [&] {
                for (const std::string& line : log_.textsSoFar()) {
                    if (line.starts_with(refused)) return true;
                }
                return false;
            };
            eventually([&] { return server->listeningPort() != 0 || cannotListen(); });
            if (server->listeningPort() != 0 || port >= 0 || attempt == 5) return server;
        }
    }

    ParamOwner owner_;
    ParameterModel model_;
    rttest::CapturedLog log_;
    std::string whiteList_ = "/0";
    std::atomic<bool> savingEnabled_{true};
    std::atomic<int> saves_{0};
    int port_ = 0;
};

TEST_F(WebServer, PortZeroOpensNothingAndABadPortIsLogged) {
    auto server = start({}, {}, 0, false);
    EXPECT_EQ(server->listeningPort(), 0);
    server.reset();
    server = start({}, {}, 70000, false);
    EXPECT_EQ(server->listeningPort(), 0);
    server.reset();
    const auto lines = log_.drainTexts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Web server: port 70000 is outside 1 to 65535"), lines.end());
}

TEST_F(WebServer, ReportsAPortItCannotListenOn) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(holder, 1);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    const std::string expected = "Web server: cannot listen on port " + std::to_string(port) + ": Address already in use";
    auto server = start({}, {}, port, false);
    // The failed attempt is logged; the next one is a minute away.
    EXPECT_TRUE(eventually([&] { return log_.hasLogged(expected); }));
    EXPECT_EQ(server->listeningPort(), 0);
    const auto before = Clock::now();
    server.reset();  // stops during the pause before the next attempt
    EXPECT_LT(Clock::now() - before, 1s);
    ::close(holder);
}

TEST_F(WebServer, WarnsWhenTheWhiteListAdmitsEveryone) {
    start().reset();
    whiteList_ = "10.0.0.1";
    start().reset();
    const auto lines = log_.drainTexts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Web server: the white list admits every address"), 1);
}

TEST_F(WebServer, SavesOnceAfterChangesHaveBeenQuiet) {
    Web::WebServerTimings timings;
    // Far longer than the gaps between the changes below, so that only a stall
    // of the test thread close to a second could let the save in early.
    timings.autosaveQuiet = 1s;
    auto server = start({}, timings, 0, false);
    for (int i = 0; i < 4; ++i) {
        server->markChanged(i);  // any instance marks the one flag
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(saves_.load(), 0);
    EXPECT_TRUE(server->settingsChanged());
    EXPECT_TRUE(eventually([&] { return saves_.load() == 1; }));
    EXPECT_FALSE(server->settingsChanged());

    // Before the settings file was loaded nothing is written, but the mark is taken.
    savingEnabled_ = false;
    server->markChanged(0);
    EXPECT_TRUE(eventually([&] { return !server->settingsChanged(); }));
    server.reset();  // joins the autosave: whatever it was to write is written
    EXPECT_EQ(saves_.load(), 1);

    // A change just before the stop stays marked for the shell's own save (a
    // quiet period no run reaches: only the stop ends the wait).
    savingEnabled_ = true;
    timings.autosaveQuiet = 1h;
    server = start({}, timings, 0, false);
    server->markChanged(0);
    server.reset();
    EXPECT_EQ(saves_.load(), 1);
}

TEST_F(WebServer, RoutesToPluggedHandlersWithTheRequestsDetails) {
    Web::RouteTable routes;
    std::string seen;
    routes.setHandler(RouteId::Json, [&](Web::Request& r) {
        seen = std::string(r.path) + " " + std::to_string(r.instanceIndex) + (r.origin.crossSite ? " cross" : "");
        r.writer.sendText("HTTP/1.0 200 OK\r\n\r\n{  }\n");
        r.server.markChanged(r.instanceIndex);
    });
    auto server = start(std::move(routes));
    EXPECT_EQ(request(port_, "GET /instance3/json-1/ HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n{  }\n");
    EXPECT_EQ(seen, "/json-1/ 2");
    request(port_, "GET /json-1/ HTTP/1.0\r\nHost: a:1\r\nOrigin: http://b:1\r\n\r\n");
    EXPECT_EQ(seen, "/json-1/ 0 cross");
    EXPECT_TRUE(server->settingsChanged());
    // Routes still without their page answer as a missing page.
    EXPECT_EQ(request(port_, "GET /st HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\nPage not found");
}

TEST_F(WebServer, ClosesARequestThatCannotGetTheSettingsLock) {
    Web::RouteTable routes;
    routes.setHandler(RouteId::Update, [](Web::Request& r) { r.writer.sendText("served"); });
    Web::WebServerTimings timings;
    timings.lockTimeout = 200ms;
    auto server = start(std::move(routes), timings);
    {
        auto held = model_.lockSettings();
        const auto before = Clock::now();
        EXPECT_EQ(request(port_, "GET /update-1/ HTTP/1.0\r\n\r\n"), "");
        EXPECT_GE(Clock::now() - before, 200ms);
        // Files need no lock.
        EXPECT_TRUE(request(port_, "GET / HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 200 OK\r\n"));
        const int ws = openWebSocket(port_);
        sendAll(ws, webtest::clientFrame("/update-1/"));
        EXPECT_EQ(readAll(ws, kAnswerLimit), std::string("\x88\x00", 2));
        ::close(ws);
    }
    EXPECT_EQ(request(port_, "GET /update-1/ HTTP/1.0\r\n\r\n"), "served");
}

TEST_F(WebServer, ReportsAFaultAndTheWorkerServesOn) {
    Web::RouteTable routes;
    routes.setHandler(RouteId::Json, [](Web::Request&) { throw std::runtime_error("broken"); });
    auto server = start(std::move(routes));
    logtest::FdCapture stderrCapture(2);
    EXPECT_EQ(request(port_, "GET /json-1/ HTTP/1.0\r\n\r\n"), "");
    // The worker closes the connection as the fault unwinds, before it writes the report.
    eventually([&] { return stderrCapture.peek().ends_with("\n\n"); });
    const std::string report = stderrCapture.finish();
    EXPECT_TRUE(report.starts_with("HTTP Worker\n(Exception 0x0 at address 0x0 of ")) << report;
    EXPECT_NE(report.find(")\nOffset-info: 0x"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with(", version 4.0.1.\n\n")) << report;
    // Every worker still serves.
    for (int i = 0; i < 2 * HttpServer::kWorkerCount; ++i) {
        EXPECT_EQ(request(port_, "GET /log HTTP/1.0\r\n\r\n"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    }
    EXPECT_TRUE(eventually([&] { return server->busyWorkers() == 0; }));
}

TEST_F(WebServer, ReportsAMemoryFaultInAServerThreadAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Web::RouteTable routes;
            // A page that may not be written: the store faults (sanitizers see a valid pointer).
            void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            routes.setHandler(RouteId::Json, [page](Web::Request&) { *static_cast<volatile int*>(page) = 1; });
            auto server = start(std::move(routes));
            request(port_, "GET /json-1/ HTTP/1.0\r\n\r\n");
            std::this_thread::sleep_for(10s);  // the fault ends the process long before
        },
        "HTTP Worker\n\\(Exception 0xb at address 0x[0-9a-f]+ of .*, read/write=1, r/w location=0x[0-9a-f]+\\)\nOffset-info: "
        "0x[0-9a-f]+, version 4\\.0\\.1\\.");
}

TEST_F(WebServer, SlowClientsOccupyNoWorker) {
    auto server = start();
    std::vector<int> slow;
    for (int i = 0; i < 2 * HttpServer::kWorkerCount; ++i) {
        slow.push_back(connectTo(port_));
        sendAll(slow.back(), "GET /st HTTP/1.0\r\nX-Slow: ");
        ASSERT_TRUE(eventually([&] { return server->pendingCount() == slow.size(); })) << i;
    }
    for (int round = 0; round < 3; ++round) {
        for (const int fd : slow) sendAll(fd, "a");
        const auto before = Clock::now();
        EXPECT_EQ(request(port_, "GET /log HTTP/1.0\r\n\r\n"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
        EXPECT_LT(Clock::now() - before, 1s);
    }
    EXPECT_TRUE(eventually([&] { return server->busyWorkers() == 0; }));
    for (const int fd : slow) ::close(fd);
}

TEST_F(WebServer, ClosesConnectionsThatStaySilent) {
    Web::WebServerTimings timings;
    timings.headTimeout = 300ms;
    timings.webSocketIdle = 500ms;
    auto server = start({}, timings);
    const int silent = connectTo(port_);
    const int idle = openWebSocket(port_);
    // Closed by the short time-outs set here, long before the defaults (15 s
    // and two minutes) would; on a loaded machine the acceptor, at the lowest
    // priority, may get to them a few seconds late.
    const auto before = Clock::now();
    EXPECT_EQ(readAll(silent, 10s), "");
    EXPECT_LT(Clock::now() - before, 5s);
    EXPECT_EQ(readAll(idle, 10s), std::string("\x88\x00", 2));
    ::close(silent);
    ::close(idle);
}

TEST_F(WebServer, ServesManyWebSocketsWithTenWorkers) {
    auto server = start();
    std::vector<int> sockets;
    for (int i = 0; i < 40; ++i) {
        sockets.push_back(openWebSocket(port_));
        ASSERT_GE(sockets.back(), 0) << i;
    }
    for (int round = 0; round < 2; ++round) {
        for (const int fd : sockets) sendAll(fd, webtest::clientFrame("/nothing"));
        for (const int fd : sockets) EXPECT_EQ(readSome(fd, kNotFoundFrame.size()), kNotFoundFrame);
    }
    EXPECT_TRUE(eventually([&] { return server->busyWorkers() == 0 && server->pendingCount() == 40; }));
    for (const int fd : sockets) ::close(fd);
}

TEST_F(WebServer, StopsQuicklyWithAFullListAndAHalfSentHead) {
    auto server = start();
    std::vector<int> sockets;
    // One at a time, each taken into the list before the next: connections
    // beyond the listen backlog (4) that the acceptor has not yet taken are
    // refused by the system.
    for (int i = 0; i < 20; ++i) sockets.push_back(openWebSocket(port_));
    ASSERT_TRUE(eventually([&] { return server->pendingCount() == sockets.size(); }));
    for (int i = 0; i < 43; ++i) {
        sockets.push_back(connectTo(port_));
        ASSERT_TRUE(eventually([&] { return server->pendingCount() == sockets.size(); })) << i;
    }
    EXPECT_EQ(server->pendingCount(), HttpServer::kMaxPending);
    // More connections wait in the system's backlog, not in the list. Nothing
    // shows that the acceptor has left them there (one that took them would do
    // so as soon as the system hands them over), so a settle time stands in.
    for (int i = 0; i < 3; ++i) sockets.push_back(connectTo(port_));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server->pendingCount(), HttpServer::kMaxPending);
    sendAll(sockets[25], "GET / HTTP/1.0\r\nHost:");
    // A WebSocket in the middle of a frame holds a worker until the stop.
    sendAll(sockets[0], std::string("\x81\x88\x01\x02", 4));
    EXPECT_TRUE(eventually([&] { return server->busyWorkers() == 1; }));
    const auto before = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - before, 1500ms);
    EXPECT_EQ(readAll(sockets[1], 1s), std::string("\x88\x00", 2));
    for (const int fd : sockets) ::close(fd);
}

TEST_F(WebServer, AChangeOfTheWhiteListTakesEffectAfterTheRequestThatMadeIt) {
    Web::RouteTable routes;
    routes.setHandler(RouteId::Update, [this](Web::Request& r) {
        whiteList_ = "10.0.0.1";  // as the copy walk of the completion would
        r.valuesChanged = true;
        r.writer.sendText("applied");
    });
    auto server = start(std::move(routes));
    const auto fromForeignPeer = [&] {
        const int fd = connectTo(port_, "127.0.0.2");
        sendAll(fd, "GET /log HTTP/1.0\r\n\r\n");
        ::shutdown(fd, SHUT_WR);
        std::string answer = readAll(fd, kAnswerLimit);
        ::close(fd);
        return answer;
    };
    // Opened before the change: keeps the verdict it got when it was accepted.
    const int early = connectTo(port_, "127.0.0.2");
    EXPECT_EQ(fromForeignPeer(), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    EXPECT_EQ(request(port_, "GET /update-1/ HTTP/1.0\r\n\r\n"), "applied");
    const std::string refused = fromForeignPeer();
    EXPECT_TRUE(refused.starts_with("HTTP/1.0 403 FORBIDDEN\r\n")) << refused;
    EXPECT_NE(refused.find("<b>Your IP address is: 127.0.0.2</b><BR/>"), std::string::npos);
    sendAll(early, "GET /log HTTP/1.0\r\n\r\n");
    EXPECT_EQ(readAll(early, kAnswerLimit), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
    ::close(early);
}

TEST_F(WebServer, ServesConcurrentClientsWhileSettingsChange) {
    Web::RouteTable routes;
    std::atomic<int> applied{0};
    routes.setHandler(RouteId::Update, [&](Web::Request& r) {
        applied.fetch_add(1);
        r.server.markChanged(r.instanceIndex);
        r.valuesChanged = true;
        if (r.upgraded) {
            std::uint8_t* data = r.writer.replyBuffer() + Web::ReplyWriter::kUpdateOffset;
            data[0] = 0x2A;
            data[1] = 0x00;
            r.writer.sendFrame(data, 2, true, 0);
        } else {
            r.writer.sendText("ok");
        }
    });
    Web::WebServerTimings timings;
    timings.autosaveQuiet = 5ms;
    // On a loaded machine the workers, at the lowest priority, can queue for
    // the settings lock longer than the usual time-out; that one has its own
    // test, and here every request is to be served however long it waits.
    timings.lockTimeout = 60s;
    auto server = start(std::move(routes), timings);
    constexpr int kRounds = 15;
    constexpr auto kPatience = 60s;
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    // The listen backlog is 4: connections beyond it that the acceptor has not
    // yet taken are refused by the system, which on a loaded machine, with the
    // acceptor at the lowest priority, resets a request as it is sent. So at
    // most four connections are being opened at once; a connection counts as
    // taken once its answer has arrived.
    std::counting_semaphore<4> opening(4);
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kRounds; ++i) {
                const char* paths[] = {"GET /update-1/ HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n", "GET /log HTTP/1.0\r\n\r\n"};
                opening.acquire();
                const std::string answer = request(port_, paths[(c + i) % 3], kPatience);
                opening.release();
                good.fetch_add(answer.empty() ? 0 : 1);
            }
        });
    }
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&] {
            opening.acquire();
            const int ws = openWebSocket(port_, kPatience);
            opening.release();
            for (int i = 0; i < kRounds; ++i) {
                sendAll(ws, webtest::clientFrame("/instance2/update-1/"));
                good.fetch_add(readSome(ws, 6, kPatience) == std::string("\x82\x04\x00\x00\x2A\x00", 6) ? 1 : 0);
            }
            ::close(ws);
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(good.load(), 11 * kRounds);
    EXPECT_EQ(applied.load(), 8 * kRounds / 3 + 3 * kRounds);
    // The autosave thread runs on its own schedule: wait for it to see the quiet.
    EXPECT_TRUE(eventually([&] { return saves_.load() >= 1; }));
    server.reset();
    EXPECT_GE(saves_.load(), 1);
}

}  // namespace
