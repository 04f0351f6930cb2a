#pragma once
// HttpServer: the web port of the decoder. Twelve threads:
//
// - "HTTP Server", the acceptor: listens on 0.0.0.0:port, judges each new
//   peer by the white list, collects each request head without blocking
//   (so a client that sends slowly occupies no worker), and hands a complete
//   head, or a WebSocket with a whole frame received, to the lowest free
//   worker. A peer the white list refuses gets its "Access denied" page at
//   once and holds no place. Heads wait in at most 63 places, at most half of
//   them for one address; when they are full, the connection silent longest
//   among those that have sent nothing or part of a head is closed for the
//   new one. A complete request never gives way: when every place holds one,
//   the new connection is answered "503 SERVICE UNAVAILABLE" at once.
//   Between messages an upgraded connection comes back to the acceptor's list
//   (parked: 256 places of their own, 64 for one address, given up by the same
//   rule), so an open browser tab pins nothing. One address is served by at
//   most 4 workers at once: its further requests wait their turn.
// - ten "HTTP Worker"s: each serves one head or one WebSocket message at a
//   time: request line, upgrade, routing, answer.
// - "HTTP AutoSave": writes the settings file once changes made in a browser
//   have been quiet for 30 s, and at the latest 30 s after the first change
//   it has not yet written, however often changes come; a save that failed is
//   tried again 30 s later.
//
// Every request that reads or changes parameters runs under the model's
// settings lock (the one lock of every settings path); a request that cannot
// get it within 2 s is answered "503 SERVICE UNAVAILABLE" (a WebSocket gets a
// Close, and its browser opens a new one). Its answer is built under the lock
// and sent after the lock is released: no socket is written or read with the
// lock held. An answer has a time budget that grows with its size (see
// WebServerTimings). A change of the white list re-judges every connection:
// those it now refuses are closed. Destroying the server stops it: the stop
// flag is set, the sockets in use are shut down so that every blocked call
// returns, and the threads are joined.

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

namespace web {

class HttpServer {
public:
    static constexpr int kWorkerCount = 10;
    static constexpr std::size_t kHeadPlaces = 63;        // connections waiting for their head to complete
    static constexpr std::size_t kHeadPlacesPerAddress = 31;  // complete requests waiting for a worker included
    static constexpr std::size_t kParkedPlaces = 256;     // WebSockets waiting for their next message
    static constexpr std::size_t kParkedPlacesPerAddress = 64;
    static constexpr std::size_t kRefusedPlaces = 64;     // refused peers whose answer is leaving
    static constexpr int kWorkersPerAddress = 4;

    // Starts the threads last, once every member is ready. A port of 0 opens
    // nothing; a port outside 1..65535 is logged and opens nothing.
    HttpServer(WebContext context, std::int32_t port, RouteTable routes = {}, WebServerTimings timings = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    const WebContext& context() const { return context_; }

    // A browser or script changed a setting (of any instance: there is one):
    // marks it and restarts the autosave's quiet period (within its latest time).
    void markChanged(std::int32_t instanceIndex);
    // A change was marked and no save has written it yet.
    bool settingsChanged() const { return changeCount_.load() != savedCount_.load(); }

    // Re-reads the live white-list text (with the settings lock held by the
    // caller); new peers are judged by it from now on. True when it changed.
    bool refreshWhiteList();
    // Closes the connections that the white list in force refuses.
    void rejudgeConnections();

    // The server is stopping: long answers end early.
    bool stopping() const { return stop_.load(); }

    // Diagnostics for tests: the port the acceptor listens on (0 while not), the
    // connections in its list (heads and parked WebSockets), the workers serving now.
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
        std::uint32_t peer = 0;
        std::optional<WebSocketState> webSocket;  // set: a frame is in `incoming`; else a head is in the request buffer
        std::size_t headLength = 0;               // the bytes received: the head, or the frame
    };
    struct Worker {
        std::atomic<bool> busy{false};
        std::atomic<std::uint32_t> peer{0};  // of the connection served; written at hand-over
        platform::AutoResetEvent wake;
        Job job;
        std::mutex socketMutex;  // guards activeFd against the stop's and the white list's shutdown
        int activeFd = -1;
        bool answeringWhiteListChange = false;  // guarded by socketMutex: the white list leaves it open
        std::vector<std::uint8_t> request;
        std::vector<std::uint8_t> incoming;  // the frame as the acceptor received it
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
    void park(Connection& connection, WebSocketState state, std::uint32_t peer);
    void finish(int index, Connection& connection, bool graceful);
    bool registerSocket(int index, int fd);
    // Called by the acceptor: the lowest worker not serving, or -1; the
    // workers serving `peer` now.
    int claimFreeWorker();
    int workersServing(std::uint32_t peer) const;
    void handOver(int worker, Job job, const std::uint8_t* received);
    bool admits(std::uint32_t address);
    // Shuts down the connections the workers serve for peers the white list refuses.
    void closeRefusedWorkers();
    void setAnsweringWhiteListChange(Worker& worker, bool answering);
    void warnIfOpenToEveryone(const WhiteList& list);

    WebContext context_;
    const std::int32_t port_;
    const RouteTable routes_;
    const WebServerTimings timings_;

    std::atomic<bool> stop_{false};
    // Changes marked, and of them those a finished save has written.
    std::atomic<std::uint64_t> changeCount_{0};
    std::atomic<std::uint64_t> savedCount_{0};
    platform::AutoResetEvent autosaveEvent_;

    std::mutex whiteListMutex_;
    WhiteList whiteList_;
    // A browser can switch the list to and fro: its warning goes out once a second at most (guarded by the mutex).
    LogLimiter whiteListReports_{platform::systemSteadyClock()};

    // The acceptor's event loop; its header stays out of the many files that include this one.
    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<Acceptor> acceptor_;
    std::atomic<std::uint16_t> listeningPort_{0};
    std::atomic<std::size_t> pendingCount_{0};

    std::array<Worker, kWorkerCount> workers_;
    platform::Thread acceptorThread_;
    platform::Thread autosaveThread_;
};

}  // namespace web
