#pragma once
// HttpServer: the web port of the decoder. Twelve threads:
//
// - "HTTP Server", the acceptor: listens on 0.0.0.0:port, judges each new
//   peer by the white list, collects each request head without blocking
//   (so a client that sends slowly occupies no worker), and hands a complete
//   head, or a WebSocket with a message waiting, to the lowest free worker.
//   Between messages an upgraded connection comes back to the acceptor's list
//   (at most 63 connections wait there), so an open browser tab pins nothing.
// - ten "HTTP Worker"s: each serves one head or one WebSocket message at a
//   time: white-list refusal, request line, upgrade, routing, answer.
// - "HTTP AutoSave": writes the settings file once changes made in a browser
//   have been quiet for 30 s.
//
// Every request that reads or changes parameters runs under the model's
// settings lock (the one lock of every settings path); a request that cannot
// get it within 2 s is closed unanswered. Destroying the server stops it: the
// stop flag is set, the sockets in use are shut down so that every blocked
// call returns, and the threads are joined.

#include <atomic>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/thread.h"
#include "runtime/log_limiter.h"
#include "web/connection.h"
#include "web/reply_writer.h"
#include "web/routes.h"
#include "web/web_context.h"
#include "web/white_list.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace Web {

class HttpServer {
public:
    static constexpr int kWorkerCount = 10;
    static constexpr std::size_t kMaxPending = 63;  // connections waiting in the acceptor's list

    // Starts the threads last, once every member is ready. A port of 0 opens
    // nothing; a port outside 1..65535 is logged and opens nothing.
    HttpServer(WebContext context, std::int32_t port, RouteTable routes = {}, WebServerTimings timings = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    const WebContext& context() const { return context_; }

    // A browser or script changed a setting (of any instance: there is one):
    // marks it and restarts the autosave's quiet period.
    void markChanged(std::int32_t instanceIndex);
    // A change was marked and not yet saved by the autosave.
    bool settingsChanged() const { return changed_.load(); }

    // Re-reads the live white-list text (with the settings lock held by the
    // caller); the acceptor judges new peers by it from now on.
    void refreshWhiteList();

    // Diagnostics for tests: the port the acceptor listens on (0 while not), the
    // connections in its list, the workers serving now.
    std::uint16_t listeningPort() const { return listeningPort_.load(); }
    std::size_t pendingCount() const { return pendingCount_.load(); }
    int busyWorkers() const;

private:
    struct WebSocketState {
        bool upgraded = false;
        bool fake = false;
    };
    // What the acceptor hands to a worker.
    struct Job {
        int fd = -1;
        bool whiteListed = false;
        std::uint32_t peer = 0;
        std::optional<WebSocketState> webSocket;  // set: one message to read; else a head is in the buffer
        std::size_t headLength = 0;
    };
    struct Worker {
        std::atomic<bool> busy{false};
        platform::AutoResetEvent wake;
        Job job;
        std::mutex socketMutex;  // guards activeFd against the stop's shutdown
        int activeFd = -1;
        std::vector<std::uint8_t> request;
        ReplyWriter writer;
        platform::Thread thread;
    };
    class Acceptor;
    enum class RouteResult { Answered, LockTimeout };

    void acceptLoop();
    void autoSaveLoop();
    void workerLoop(int index);
    void serveJob(int index, Job& job);
    void serveHead(int index, Connection& connection, const Job& job);
    void serveMessage(int index, Connection& connection, const Job& job);
    RouteResult routeRequest(int index, std::string_view path, bool upgraded, bool fake, RequestOrigin origin,
                             bool canAppendIndex);
    void completeRequest();
    // Gives a WebSocket back to the acceptor to wait for its next message.
    void park(Connection& connection, WebSocketState state);
    void finish(int index, Connection& connection, bool graceful);
    bool registerSocket(int index, int fd);
    void sendAccessDenied(ReplyWriter& writer, std::uint32_t peer);
    // Called by the acceptor: the lowest worker not serving, or -1.
    int claimFreeWorker();
    void handOver(int worker, Job job, const std::uint8_t* head);
    bool admits(std::uint32_t address);
    void warnIfOpenToEveryone(const WhiteList& list);

    WebContext context_;
    const std::int32_t port_;
    const RouteTable routes_;
    const WebServerTimings timings_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> changed_{false};
    platform::AutoResetEvent autosaveEvent_;

    std::mutex whiteListMutex_;
    WhiteList whiteList_;
    // A browser can switch the list to and fro: its warning goes out once a second at most (guarded by the mutex).
    LogLimiter whiteListReports_{systemSteadyClock()};

    // The acceptor's event loop; its header stays out of the many files that include this one.
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<Acceptor> acceptor_;
    std::atomic<std::uint16_t> listeningPort_{0};
    std::atomic<std::size_t> pendingCount_{0};

    std::array<Worker, kWorkerCount> workers_;
    platform::Thread acceptorThread_;
    platform::Thread autosaveThread_;
};

}  // namespace Web
