#include "web/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/wait.h"
#include "params/parameter_model.h"
#include "platform/last_error.h"
#include "runtime/support/log_test_support.h"
#include "web/log_pages.h"
#include "web/reply_writer.h"
#include "web/support/web_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using web::HttpServer;
using web::RouteId;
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
    return qxtest::waitUntil(std::move(condition), 10s);
}

// A change marked by a test: when the call began and when it returned.
struct Mark {
    Clock::time_point begun, returned;
};

const std::string kNotFoundFrame = std::string("\x82\x10\x01\x94", 4) + "Page not found";

// A client socket that takes little at a time: the server's sends soon have to wait for it.
int slowClient(int port, const char* source = nullptr) { return webtest::connectTo(port, source, 4096); }

// What a reader taking `step` bytes every `pause` receives until the server
// closes (or `limit` passes), and whether the server closed.
struct Trickle {
    std::size_t received = 0;
    bool closed = false;
};
Trickle trickle(int fd, std::size_t step, std::chrono::milliseconds pause, std::chrono::milliseconds limit) {
    Trickle result;
    const auto deadline = Clock::now() + limit;
    std::vector<char> chunk(step);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk.data(), step, 0);
        if (n <= 0) {
            result.closed = true;
            break;
        }
        result.received += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(pause);
    }
    return result;
}

// An answer of `bytes` bytes in 64 KiB sends.
void sendLargeAnswer(web::Request& r, std::size_t bytes) {
    const std::string piece(65536, 'x');
    r.writer.sendText("HTTP/1.0 200 OK\r\n\r\n");
    for (std::size_t sent = 0; sent < bytes && !r.writer.connection().failed(); sent += piece.size()) {
        r.writer.sendText(piece);
    }
}

class WebServer : public ::testing::Test {
protected:
    WebServer() : model_(owner_) { model_.finishBuild(); }

    std::unique_ptr<HttpServer> start(web::RouteTable routes = {}, web::WebServerTimings timings = {},
                                      int port = -1, bool waitForListening = true) {
        web::WebContext context;
        context.model = &model_;
        context.logger = &log_.logger;
        context.whiteListText = [this] { return whiteList_; };
        context.savingEnabled = [this] { return savingEnabled_.load(); };
        context.logFolder = logFolder_;
        context.saveSettings = [this] {
            {
                std::lock_guard lock(saveTimesMutex_);
                saveTimes_.push_back(Clock::now());
            }
            saves_.fetch_add(1);
            return saveSucceeds_.load();
        };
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

    // When each save began, so far.
    std::vector<Clock::time_point> saveTimes() {
        std::lock_guard lock(saveTimesMutex_);
        return saveTimes_;
    }

    ParamOwner owner_;
    ParameterModel model_;
    qxtest::CapturedLog log_;
    std::string whiteList_ = "/0";
    std::atomic<bool> savingEnabled_{true};
    std::atomic<int> saves_{0};
    std::atomic<bool> saveSucceeds_{true};
    // When each save began (the autosave's thread writes them).
    std::mutex saveTimesMutex_;
    std::vector<Clock::time_point> saveTimes_;
    std::filesystem::path logFolder_;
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
    web::WebServerTimings timings;
    timings.autosaveQuiet = 1s;
    auto server = start({}, timings, 0, false);
    // When each mark was made: every save is judged by them afterwards (a pause
    // of the test thread as long as the quiet time would bring a save early).
    std::vector<Mark> marks;
    for (int i = 0; i < 4; ++i) {
        const auto begun = Clock::now();
        server->markChanged(i);  // any instance marks the one flag
        marks.push_back({begun, Clock::now()});
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(eventually([&] { return saves_.load() >= 1 && !server->settingsChanged(); }));
    const int saved = saves_.load();
    const std::vector<Clock::time_point> saves = saveTimes();
    for (const Clock::time_point save : saves) {
        // The last change made before the save began.
        const auto before =
            std::find_if(marks.rbegin(), marks.rend(), [&](const Mark& m) { return m.returned < save; });
        ASSERT_NE(before, marks.rend()) << "a save before the first change";
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(save - before->begun).count(),
                  timings.autosaveQuiet.count())
            << "ms after a change: a save before the changes had been quiet";
    }
    // The last changes took one save.
    EXPECT_EQ(std::count_if(saves.begin(), saves.end(), [&](auto t) { return t > marks.back().begun; }), 1);

    // Before the settings file was loaded nothing is written, but the mark is taken.
    savingEnabled_ = false;
    server->markChanged(0);
    EXPECT_TRUE(eventually([&] { return !server->settingsChanged(); }));
    server.reset();  // joins the autosave: whatever it was to write is written
    EXPECT_EQ(saves_.load(), saved);

    // A change just before the stop stays marked for the shell's own save (a
    // quiet period no run reaches: only the stop ends the wait).
    savingEnabled_ = true;
    timings.autosaveQuiet = 1h;
    server = start({}, timings, 0, false);
    server->markChanged(0);
    server.reset();
    EXPECT_EQ(saves_.load(), saved);
}

// Changes that never pause (a script, an operator who keeps adjusting) are
// saved all the same, each save at the latest time after the first change it
// writes, and the next ones counted from the first change after that save.
// The test records when each mark and each save happened and judges every save
// by them: a save may fall due at any moment, also in a pause between marks.
TEST_F(WebServer, SavesChangesThatKeepComingByTheirLatestTime) {
    constexpr auto kLatest = 300ms;
    // How late a save may begin on a loaded machine (the autosave runs at a
    // low priority); a save that waits for the changes to pause never comes.
    constexpr auto kLateness = 1s;
    web::WebServerTimings timings;
    timings.autosaveQuiet = 1h;  // never quiet: only the latest time can bring a save
    timings.autosaveLatest = kLatest;
    auto server = start({}, timings, 0, false);
    std::vector<Mark> marks;
    const auto first = Clock::now();
    while (Clock::now() - first < 3s) {
        const auto begun = Clock::now();
        server->markChanged(0);
        marks.push_back({begun, Clock::now()});
        std::this_thread::sleep_for(20ms);
    }
    // Once the marks stop, the last of them are saved too, and nothing is left to write.
    EXPECT_TRUE(eventually([&] { return !server->settingsChanged(); }));
    const int saved = saves_.load();
    std::this_thread::sleep_for(2 * kLatest);
    EXPECT_EQ(saves_.load(), saved);

    const std::vector<Clock::time_point> saves = saveTimes();
    ASSERT_EQ(saves.size(), static_cast<std::size_t>(saved));
    EXPECT_GE(std::count_if(saves.begin(), saves.end(), [&](auto s) { return s < marks.back().begun; }), 2)
        << "saves while the changes kept coming";
    // The first change a save writes that no earlier save wrote came no sooner
    // than `earliest` and no later than `latest`. A save reads the marks it
    // writes just before it begins, after the save before it and no sooner
    // than the latest time after the first of them: a mark that returned before
    // then may be written, one begun after the save began is not.
    const auto at = [&](Clock::time_point t) { return std::chrono::duration<double>(t - first).count(); };
    const double latestTime = std::chrono::duration<double>(kLatest).count();
    const double lateness = std::chrono::duration<double>(kLateness).count();
    auto earliest = marks.begin();
    Clock::time_point latest = marks.front().returned;
    for (std::size_t k = 0; k < saves.size(); ++k) {
        SCOPED_TRACE("save " + std::to_string(k) + " at " + std::to_string(at(saves[k])) + " s");
        ASSERT_NE(earliest, marks.end()) << "a save with no change left to write";
        EXPECT_GE(at(saves[k]) - at(earliest->begun), latestTime)
            << "after a change at " << at(earliest->begun) << " s";
        EXPECT_LE(at(saves[k]) - at(latest), latestTime + lateness) << "after a change at " << at(latest) << " s";
        const auto read = std::min(saves[k], std::max(earliest->begun + kLatest, k == 0 ? first : saves[k - 1]));
        earliest = std::find_if(marks.begin(), marks.end(), [&](const Mark& m) { return m.returned > read; });
        const auto after = std::find_if(marks.begin(), marks.end(), [&](const Mark& m) { return m.begun > saves[k]; });
        latest = after == marks.end() ? marks.back().returned : after->returned;
    }
}

TEST_F(WebServer, RoutesToPluggedHandlersWithTheRequestsDetails) {
    web::RouteTable routes;
    std::string seen;
    routes.setHandler(RouteId::Json, [&](web::Request& r) {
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

const std::string kBusyAnswer = web::httpErrorPage(web::kBusyStatus, web::kBusyReason, web::kBusyText);

TEST_F(WebServer, AnswersBusyWhenTheSettingsStayLocked) {
    web::RouteTable routes;
    routes.setHandler(RouteId::Update, [](web::Request& r) { r.writer.sendText("served"); });
    web::WebServerTimings timings;
    timings.lockTimeout = 200ms;
    auto server = start(std::move(routes), timings);
    {
        auto held = model_.lockSettings();
        const auto before = Clock::now();
        EXPECT_EQ(request(port_, "GET /update-1/ HTTP/1.0\r\n\r\n"), kBusyAnswer);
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
    web::RouteTable routes;
    routes.setHandler(RouteId::Json, [](web::Request&) { throw std::runtime_error("broken"); });
    auto server = start(std::move(routes));
    platform::setLastErrorText("");
    logtest::FdCapture stderrCapture(2);
    EXPECT_EQ(request(port_, "GET /json-1/ HTTP/1.0\r\n\r\n"), "");
    // The worker closes the connection as the fault unwinds, before it writes the report.
    eventually([&] { return stderrCapture.peek().ends_with("\n\n"); });
    const std::string report = stderrCapture.finish();
    EXPECT_TRUE(report.starts_with("HTTP Worker\n(Exception 0x0 at address 0x0 of ")) << report;
    EXPECT_NE(report.find(")\nOffset-info: 0x"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with(", version 4.0.1.\n\n")) << report;
    // The same text stays as the process's last-error text.
    EXPECT_EQ(platform::lastErrorText() + "\n", report);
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
            web::RouteTable routes;
            // A page that may not be written: the store faults (sanitizers see a valid pointer).
            void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            routes.setHandler(RouteId::Json, [page](web::Request&) { *static_cast<volatile int*>(page) = 1; });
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
        const std::string source = "127.0.0." + std::to_string(10 + i / 4);
        slow.push_back(connectTo(port_, source.c_str()));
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
    web::WebServerTimings timings;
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

TEST_F(WebServer, StopsQuicklyWithFullPlacesAndHalfSentMessages) {
    auto server = start();
    std::vector<int> sockets;
    for (int i = 0; i < 20; ++i) sockets.push_back(openWebSocket(port_));
    ASSERT_TRUE(eventually([&] { return server->pendingCount() == sockets.size(); }));
    // Silent heads from many addresses, a few each: every head place taken.
    for (int i = 0; i < 70; ++i) {
        const std::string source = "127.0.0." + std::to_string(10 + i / 4);
        sockets.push_back(connectTo(port_, source.c_str()));
    }
    ASSERT_TRUE(eventually([&] { return server->pendingCount() == 20 + HttpServer::kHeadPlaces; }));
    sendAll(sockets.back(), "GET / HTTP/1.0\r\nHost:");
    sendAll(sockets[0], std::string("\x81\x88\x01\x02", 4));
    const auto before = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - before, 1500ms);
    EXPECT_EQ(readAll(sockets[1], 1s), std::string("\x88\x00", 2));
    for (const int fd : sockets) ::close(fd);
}

TEST_F(WebServer, ServesConcurrentClientsWhileSettingsChange) {
    web::RouteTable routes;
    std::atomic<int> applied{0};
    routes.setHandler(RouteId::Update, [&](web::Request& r) {
        applied.fetch_add(1);
        r.server.markChanged(r.instanceIndex);
        r.valuesChanged = true;
        if (r.upgraded) {
            std::uint8_t* data = r.writer.replyBuffer() + web::ReplyWriter::kUpdateOffset;
            data[0] = 0x2A;
            data[1] = 0x00;
            r.writer.sendFrame(data, 2, true, 0);
        } else {
            r.writer.sendText("ok");
        }
    });
    web::WebServerTimings timings;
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

// A handler that holds the settings lock never waits for a client: the answer
// is sent once the lock is released, and a reader too slow for the answer's
// time budget is cut off, however steadily it reads.
TEST_F(WebServer, SendsLockedAnswersAfterTheLockIsReleased) {
    // More than the system buffers for a connection.
    constexpr std::size_t kLarge = 32u << 20;
    web::RouteTable routes;
    routes.setHandler(RouteId::Json, [](web::Request& r) {
        if (r.path == "/json-big") {
            sendLargeAnswer(r, kLarge);
        } else {
            r.writer.sendText("HTTP/1.0 200 OK\r\n\r\n{}");
        }
    });
    web::WebServerTimings timings;
    timings.sendFloor = 1s;
    timings.sendBytesPerSecond = kLarge / 2;  // the large answer may take 3 s
    auto server = start(std::move(routes), timings);
    const int slow = slowClient(port_);
    sendAll(slow, "GET /json-big HTTP/1.0\r\n\r\n");
    ASSERT_EQ(readSome(slow, 1, kAnswerLimit).size(), 1u);
    for (int i = 0; i < 5; ++i) {
        const auto before = Clock::now();
        EXPECT_EQ(request(port_, "GET /json-1/ HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n{}");
        // The lock's time-out is 2 s: an answer waiting for it would come later or not at all.
        EXPECT_LT(Clock::now() - before, 1500ms);
    }
    // 256 bytes every 20 ms: progress all the time, but far too slow for the budget.
    const Trickle seen = trickle(slow, 256, 20ms, 30s);
    EXPECT_TRUE(seen.closed);
    EXPECT_LT(seen.received, kLarge);
    ::close(slow);
}

TEST_F(WebServer, KeepsAChangeMarkedUntilASaveSucceeds) {
    web::WebServerTimings timings;
    timings.autosaveQuiet = 50ms;
    saveSucceeds_ = false;
    auto server = start({}, timings, 0, false);
    server->markChanged(0);
    // Failed saves leave the mark, and the next passes try again.
    ASSERT_TRUE(eventually([&] { return saves_.load() >= 2; }));
    EXPECT_TRUE(server->settingsChanged());
    saveSucceeds_ = true;
    EXPECT_TRUE(eventually([&] { return !server->settingsChanged(); }));
    const int saved = saves_.load();
    server.reset();
    EXPECT_EQ(saves_.load(), saved);
}

// A log view stops at its first failed send and when the server stops; a
// long file is shown by its newest part.
TEST_F(WebServer, LogViewsEndWithTheirReaderAndWithTheServer) {
    char pattern[] = "/tmp/http_server_logs_XXXXXX";
    logFolder_ = ::mkdtemp(pattern);
    {
        std::ofstream file(logFolder_ / "quendrix_big.log", std::ios::binary);
        const std::string line = "2026-12-17 10:00:00.000     info: " + std::string(64, 'x') + "\n";
        for (int i = 0; i < 400000; ++i) file << line;  // 40 MB
    }
    web::RouteTable routes;
    web::installLogPages(routes);
    auto server = start(std::move(routes));
    const std::string page = request(port_, "GET /log/quendrix_big.log HTTP/1.0\r\n\r\n");
    EXPECT_LT(page.size(), 2u * web::kLogPartBytes);
    EXPECT_NE(page.find("<a href=\"quendrix_big.log?part=0\">0</a>"), std::string::npos);
    EXPECT_TRUE(page.ends_with("End of file.<BR/>"));

    // Readers gone at once: every view ends soon.
    for (int i = 0; i < HttpServer::kWorkerCount; ++i) {
        const std::string source = "127.0.0." + std::to_string(20 + i);
        const int fd = connectTo(port_, source.c_str());
        sendAll(fd, "GET /log/quendrix_big.log?part=3 HTTP/1.0\r\n\r\n");
        ::close(fd);
    }
    const auto gone = Clock::now();
    EXPECT_TRUE(eventually([&] { return server->busyWorkers() == 0 && server->pendingCount() == 0; }));
    EXPECT_LT(Clock::now() - gone, 3s);

    // Readers that do not read: the stop ends their views.
    std::vector<int> stalled;
    for (int i = 0; i < HttpServer::kWorkerCount; ++i) {
        const std::string source = "127.0.0." + std::to_string(40 + i);
        stalled.push_back(slowClient(port_, source.c_str()));
        sendAll(stalled.back(), "GET /log/quendrix_big.log?part=" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
    }
    for (const int fd : stalled) ASSERT_EQ(readSome(fd, 1).size(), 1u);
    const auto before = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - before, 1500ms);
    for (const int fd : stalled) ::close(fd);
    std::filesystem::remove_all(logFolder_);
}

// One address gets a few workers at a time, and a frame being received takes none.
TEST_F(WebServer, NoAddressPinsTheWorkers) {
    web::RouteTable routes;
    std::atomic<int> serving{0};
    std::atomic<int> mostServing{0};
    routes.setHandler(RouteId::ClassicFiles, [&](web::Request& r) {
        const int now = serving.fetch_add(1) + 1;
        for (int seen = mostServing.load(); now > seen && !mostServing.compare_exchange_weak(seen, now);) {
        }
        sendLargeAnswer(r, 64u << 20);
        serving.fetch_sub(1);
    });
    web::WebServerTimings timings;
    timings.frameTimeout = 300ms;
    auto server = start(std::move(routes), timings);
    std::vector<int> stalled;
    for (int i = 0; i < HttpServer::kWorkerCount; ++i) {
        stalled.push_back(slowClient(port_, "127.0.0.3"));
        sendAll(stalled.back(), "GET /files/x HTTP/1.0\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return serving.load() == HttpServer::kWorkersPerAddress; }));
    std::vector<int> halfFrames;
    for (int i = 0; i < HttpServer::kWorkerCount; ++i) {
        halfFrames.push_back(openWebSocket(port_, 5s, "127.0.0.4"));
        sendAll(halfFrames.back(), "\x81");
    }
    for (int i = 0; i < 3; ++i) {
        const auto before = Clock::now();
        EXPECT_EQ(request(port_, "GET /log HTTP/1.0\r\n\r\n"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n");
        EXPECT_LT(Clock::now() - before, 3s);
    }
    EXPECT_EQ(mostServing.load(), HttpServer::kWorkersPerAddress);
    // The frames not finished in time close their connections.
    for (const int fd : halfFrames) EXPECT_EQ(readAll(fd, 10s), std::string("\x88\x00", 2));
    for (const int fd : halfFrames) ::close(fd);
    for (const int fd : stalled) ::close(fd);
}

// Whoever holds connections open without a word, the white-listed client is
// answered: refused peers are answered at once and hold no place, an address
// holds a few places, parked WebSockets have their own, and a new connection
// replaces the one silent longest.
TEST_F(WebServer, NoClientCanFillTheWaitingPlaces) {
    struct Crowd {
        const char* what;
        int count;
        int addresses;        // spread over 127.0.0.10 upwards, or one refused address when 0
        bool webSockets;
    };
    const Crowd crowds[] = {
        {"silent connections of one address", 200, 1, false},
        {"silent connections of a refused address", 66, 0, false},
        {"silent connections of many addresses", 100, 50, false},
        {"parked WebSockets", 70, 1, true},
    };
    whiteList_ = "127.0.0.0/24";
    auto server = start();
    for (const Crowd& crowd : crowds) {
        std::vector<int> sockets;
        for (int i = 0; i < crowd.count; ++i) {
            const std::string source =
                crowd.addresses == 0 ? "127.0.1.2" : "127.0.0." + std::to_string(10 + i % crowd.addresses);
            sockets.push_back(crowd.webSockets ? openWebSocket(port_, 5s, source.c_str())
                                               : connectTo(port_, source.c_str()));
            ASSERT_GE(sockets.back(), 0) << crowd.what << " " << i;
        }
        if (crowd.addresses == 0) {
            // Answered without having asked anything.
            const std::string answer = readAll(sockets.front(), 5s);
            EXPECT_NE(answer.find("<b>Your IP address is: 127.0.1.2</b>"), std::string::npos) << crowd.what;
        }
        for (int i = 0; i < 3; ++i) {
            const auto before = Clock::now();
            EXPECT_EQ(request(port_, "GET /log HTTP/1.0\r\n\r\n"), "HTTP/1.0 302 Found\r\nLocation: /log/\r\n\r\n")
                << crowd.what;
            EXPECT_LT(Clock::now() - before, 2s) << crowd.what;
        }
        for (const int fd : sockets) ::close(fd);
    }
}

// Room is made only from connections that have sent nothing or part of a
// head: a complete request keeps its place until a worker answers it, and a
// connection that finds every place of its address taken by complete requests
// is answered at once that the server is busy.
TEST_F(WebServer, ACompleteRequestKeepsItsPlace) {
    web::RouteTable routes;
    std::atomic<bool> hold{true};
    routes.setHandler(RouteId::ClassicFiles, [&](web::Request& r) {
        while (hold.load()) std::this_thread::sleep_for(5ms);
        r.writer.sendText("served");
    });
    auto server = start(std::move(routes));
    constexpr const char* kAddress = "127.0.0.5";
    const std::string_view kRequest = "GET /files/x HTTP/1.0\r\n\r\n";
    std::vector<int> complete;
    const auto ask = [&] {
        complete.push_back(connectTo(port_, kAddress));
        sendAll(complete.back(), kRequest);
    };
    // The address's workers are held; its further requests and one head still
    // arriving fill its places.
    for (int i = 0; i < HttpServer::kWorkersPerAddress; ++i) ask();
    ASSERT_TRUE(eventually([&] { return server->busyWorkers() == HttpServer::kWorkersPerAddress; }));
    const int partial = connectTo(port_, kAddress);
    sendAll(partial, "GET /files/x HTTP/1.0\r\n");
    for (std::size_t i = 1; i < HttpServer::kHeadPlacesPerAddress; ++i) ask();
    ASSERT_TRUE(eventually([&] { return server->pendingCount() == HttpServer::kHeadPlacesPerAddress; }));

    // A new request: the unfinished head gives way.
    ask();
    EXPECT_EQ(readAll(partial, 5s), "");
    // Then every place holds a complete request: the next one is told so at once.
    for (const std::string_view next : {kRequest, std::string_view{}}) {
        const int refused = connectTo(port_, kAddress);
        sendAll(refused, next);
        EXPECT_EQ(readAll(refused, 5s), kBusyAnswer);
        ::close(refused);
    }
    hold.store(false);
    for (const int fd : complete) EXPECT_EQ(readAll(fd, kAnswerLimit), "served");
    for (const int fd : complete) ::close(fd);
    ::close(partial);
}

// A change of the white list closes what it now refuses: the parked
// WebSocket, the head still arriving, the answer being sent.
TEST_F(WebServer, AChangeOfTheWhiteListClosesTheConnectionsItRefuses) {
    web::RouteTable routes;
    routes.setHandler(RouteId::Update, [this](web::Request& r) {
        whiteList_ = "10.0.0.1";  // as the copy walk of the completion would
        r.valuesChanged = true;
        r.writer.sendText("applied");
    });
    routes.setHandler(RouteId::ClassicFiles, [](web::Request& r) { sendLargeAnswer(r, 64u << 20); });
    auto server = start(std::move(routes));
    const int webSocket = openWebSocket(port_, 5s, "127.0.0.2");
    ASSERT_GE(webSocket, 0);
    const int halfHead = connectTo(port_, "127.0.0.2");
    sendAll(halfHead, "GET /log HTTP/1.0\r\n");
    const int reader = slowClient(port_, "127.0.0.2");
    sendAll(reader, "GET /files/x HTTP/1.0\r\n\r\n");
    ASSERT_EQ(readSome(reader, 1).size(), 1u);
    ASSERT_TRUE(eventually([&] { return server->pendingCount() == 2; }));

    EXPECT_EQ(request(port_, "GET /update-1/ HTTP/1.0\r\n\r\n"), "applied");
    EXPECT_EQ(readAll(webSocket, 10s), std::string("\x88\x00", 2));
    const std::string refused = readAll(halfHead, 10s);
    EXPECT_TRUE(refused.starts_with("HTTP/1.0 403 FORBIDDEN\r\n")) << refused;
    EXPECT_NE(refused.find("<b>Your IP address is: 127.0.0.2</b><BR/>"), std::string::npos);
    const Trickle seen = trickle(reader, 65536, 0ms, 10s);
    EXPECT_TRUE(seen.closed);
    EXPECT_LT(seen.received, 64u << 20);
    const int late = connectTo(port_, "127.0.0.2");
    sendAll(late, "GET /log HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(readAll(late, kAnswerLimit).starts_with("HTTP/1.0 403 FORBIDDEN\r\n"));
    for (const int fd : {webSocket, halfHead, reader, late}) ::close(fd);
}

}  // namespace
