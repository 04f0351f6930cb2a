#include "web/http_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "params/parameter_model.h"
#include "params/walks.h"
#include "runtime/logger.h"
#include "web/fault_report.h"
#include "web/request_head.h"
#include "web/request_origin.h"
#include "web/static_files.h"
#include "web/websocket.h"

namespace web {

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kAcceptorName = "HTTP Server";
constexpr const char* kAutosaveName = "HTTP AutoSave";
constexpr const char* kWorkerName = "HTTP Worker";

constexpr std::chrono::milliseconds kAcceptorPass{250};
constexpr std::chrono::milliseconds kRetryStep{100};
constexpr int kRetrySteps = 600;  // 60 s between attempts to listen
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Room for a burst of connections while the acceptor, at the lowest priority, gets to them.
constexpr int kListenBacklog = 64;
// How long a refused peer's request is read and dropped after its answer.
constexpr std::chrono::milliseconds kRefusedLinger{1000};
// The name appended to a folder path must end this close to the start of the
// request buffer (a longer path keeps its name as it is).
constexpr std::size_t kIndexAppendLimit = 8160;

// The example of a complete white list on the "Access denied" page uses a
// documentation address, which no real network holds.
constexpr std::string_view kAccessDeniedHead =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache, no-store, "
    "must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n\r\n";
constexpr std::string_view kAccessDeniedStart = "<HTML><TITLE>Error</TITLE><BODY>";
constexpr std::string_view kAccessDeniedText =
    "<H1>Access denied.</H1>Your IP address is not whitelisted. Please add your IP address using the following "
    "format(comma or space separated for multiple entries):<BR/><BR/><TT>127.0.0.1</TT> Only from "
    "localhost<BR/><TT>192.168.100.127</TT> A specific address<BR/><TT>172.22.16.0/24</TT> Subnet(anything that "
    "starts with 172.22.16.)<BR/> <TT>172.22.16/24</TT> Alternative notation<BR/> <TT>172.22.16.*</TT> "
    "Alternative notation<BR/><TT>127.0.0.1 192.168/16 203.0.113.7</TT> Example of a complete "
    "whitelist.<BR/><BR/>127.0.0.1 is always whitelisted, regardless of the settings here.<BR/><BR/>";
constexpr std::string_view kAccessDeniedEnd = "</BODY></HTML>\r\n\r\n";

std::string accessDeniedPage(std::uint32_t peer) {
    std::string page(kAccessDeniedHead);
    page += kAccessDeniedStart;
    page += kAccessDeniedText;
    page += "<b>Your IP address is: " + dottedAddress(peer) + "</b><BR/>";
    page += kAccessDeniedEnd;
    return page;
}

// A descriptor on its way back to the acceptor: closed unless adopted (the
// acceptor may have ended before it runs the hand-back).
struct HandedBackSocket {
    int fd;
    explicit HandedBackSocket(int descriptor) : fd(descriptor) {}
    HandedBackSocket(const HandedBackSocket&) = delete;
    HandedBackSocket& operator=(const HandedBackSocket&) = delete;
    ~HandedBackSocket() {
        if (fd >= 0) {
            ::send(fd, kCloseFrame, sizeof kCloseFrame, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
        }
    }
    int take() {
        const int taken = fd;
        fd = -1;
        return taken;
    }
};

}  // namespace

// The acceptor's side: the listening socket and the list of connections that
// wait for a complete head or, parked WebSockets, for their next frame, and
// the refused peers whose answer is on its way. Lives on the acceptor thread;
// workers reach it only by posting.
//
// No client can take the list for itself: heads and parked WebSockets have
// places of their own with a share for each address, a new connection
// replaces the one silent longest when the places are full, and a refused
// peer is answered at once instead of waiting for its head. Only a connection
// that has sent nothing, or part of its request, ever gives way: one whose
// request is complete keeps its place until a worker answers it.
class HttpServer::Acceptor {
public:
    explicit Acceptor(HttpServer& server) : server_(server), io_(*server.io_), retryTimer_(*server.io_) {
        heads_.resize(kHeadPlaces);
        for (std::size_t i = 0; i < kHeadPlaces; ++i) {
            heads_[i].resize(kRequestBufferSize);
            freeHeads_.push_back(static_cast<int>(kHeadPlaces - 1 - i));
        }
    }

    void run() {
        auto work = boost::asio::make_work_guard(io_);
        while (!server_.stop_.load()) {
            if (!openListener()) {
                for (int step = 0; step < kRetrySteps && !server_.stop_.load(); ++step) {
                    std::this_thread::sleep_for(kRetryStep);
                }
                continue;
            }
            armAccept();
            while (!server_.stop_.load()) {
                io_.run_for(kAcceptorPass);
                expire();
            }
        }
        closeAll();
    }

    // A worker's WebSocket, back to wait for its next message.
    void adopt(HandedBackSocket& handed, WebSocketState state, std::uint32_t peer) {
        if (server_.stop_.load()) return;  // the holder sends the Close and closes
        if (!server_.admits(peer)) return;  // refused since it was served: the holder closes it
        // Every place it may wait in holds a message still to be answered: the
        // holder ends it with a Close, and the browser opens a new one.
        if (!makeRoom(peer, true)) return;
        boost::system::error_code error;
        tcp::socket socket(io_);
        socket.assign(tcp::v4(), handed.fd, error);
        if (error) return;
        handed.take();
        socket.non_blocking(true, error);
        const std::uint64_t id = nextId_++;
        Pending& entry = pending_.emplace(id, Pending(std::move(socket))).first->second;
        entry.peer = peer;
        entry.since = entry.heard = Clock::now();
        entry.webSocket = state;
        armWait(id, entry);
        dispatch();  // what the room-making found complete
    }

    // Hands every entry that is ready to a free worker, oldest first; an
    // address that has its share of workers waits for one of them.
    void dispatch() {
        for (auto it = pending_.begin(); it != pending_.end();) {
            Pending& entry = it->second;
            if (!entry.ready || server_.workersServing(entry.peer) >= kWorkersPerAddress) {
                ++it;
                continue;
            }
            const int worker = server_.claimFreeWorker();
            if (worker < 0) break;
            Job job;
            job.peer = entry.peer;
            job.webSocket = entry.webSocket;
            job.headLength = entry.received;
            boost::system::error_code error;
            job.fd = entry.socket.release(error);
            const std::uint8_t* received = entry.webSocket ? entry.frame.data() : heads_[entry.head].data();
            server_.handOver(worker, job, received);
            releaseHead(entry);
            it = pending_.erase(it);
        }
        publishCount();
    }

    // The white list changed: waiting heads of peers it now refuses get their
    // answer, parked WebSockets of such peers are closed.
    void rejudge() {
        for (auto it = pending_.begin(); it != pending_.end();) {
            Pending& entry = it->second;
            if (server_.admits(entry.peer)) {
                ++it;
                continue;
            }
            if (entry.webSocket) {
                sendClose(entry.socket);
            } else {
                answerAtOnce(std::move(entry.socket), accessDeniedPage(entry.peer));
            }
            releaseHead(entry);
            it = pending_.erase(it);
        }
        publishCount();
        server_.closeRefusedWorkers();
    }

private:
    struct Pending {
        explicit Pending(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::uint32_t peer = 0;
        Clock::time_point since{};  // accepted, parked, or the frame begun
        Clock::time_point heard{};  // the last bytes arrived
        int head = -1;              // buffer of the head being collected
        std::size_t received = 0;
        bool ready = false;         // a complete head, or a whole frame
        std::optional<WebSocketState> webSocket;
        std::vector<std::uint8_t> frame;  // the frame being received on a parked WebSocket
    };
    // A refused peer: its answer is sent, what it still sends is read until it closes.
    struct Refused {
        explicit Refused(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        Clock::time_point until{};
    };

    bool openListener() {
        boost::system::error_code error;
        tcp::acceptor listener(io_);
        listener.open(tcp::v4(), error);
        if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
        if (!error) listener.bind(tcp::endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(server_.port_)), error);
        if (!error) listener.listen(kListenBacklog, error);
        if (error) {
            if (server_.context_.logger != nullptr) {
                server_.context_.logger->error("Web server: cannot listen on port {}: {}", server_.port_, error.message());
            }
            return false;
        }
        server_.listeningPort_.store(listener.local_endpoint(error).port());
        listener_.emplace(std::move(listener));
        return true;
    }

    void armAccept() {
        if (!listener_ || accepting_) return;
        accepting_ = true;
        listener_->async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
            accepting_ = false;
            if (server_.stop_.load() || error == boost::asio::error::operation_aborted) return;
            if (error) {
                // Out of descriptors, or the peer left before we took it: try again shortly.
                retryTimer_.expires_after(kAcceptRetry);
                retryTimer_.async_wait([this](const boost::system::error_code& e) {
                    if (!e) armAccept();
                });
                return;
            }
            accepted(std::move(socket));
            armAccept();
            dispatch();
        });
    }

    void accepted(tcp::socket socket) {
        boost::system::error_code error;
        const auto remote = socket.remote_endpoint(error);
        if (error) return;
        const std::uint32_t peer = remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
        socket.non_blocking(true, error);
        if (!server_.admits(peer)) {
            answerAtOnce(std::move(socket), accessDeniedPage(peer));
            return;
        }
        if (!makeRoom(peer, false)) {
            answerAtOnce(std::move(socket), httpErrorPage(kBusyStatus, kBusyReason, kBusyText));
            return;
        }
        const std::uint64_t id = nextId_++;
        Pending& entry = pending_.emplace(id, Pending(std::move(socket))).first->second;
        entry.peer = peer;
        entry.since = entry.heard = Clock::now();
        entry.head = freeHeads_.back();
        freeHeads_.pop_back();
        armWait(id, entry);
    }

    // Before a new head (or parked WebSocket) of `peer` is taken in: when its
    // address has its share of places, or all are taken, a connection of that
    // kind (of the address, or of all) that has sent nothing or only part of
    // its request gives way: the one silent longest. What has arrived on them
    // is read first, so that a request complete in the system's buffers is not
    // taken for an unfinished one. False when every one of them holds a
    // complete request: nobody gives way, and the newcomer finds no place.
    bool makeRoom(std::uint32_t peer, bool parked) {
        const std::size_t share = parked ? kParkedPlacesPerAddress : kHeadPlacesPerAddress;
        const std::size_t places = parked ? kParkedPlaces : kHeadPlaces;
        const auto ofKind = [parked](const Pending& entry) { return entry.webSocket.has_value() == parked; };
        std::size_t ofPeer = 0;
        std::size_t all = 0;
        for (const auto& [id, entry] : pending_) {
            if (!ofKind(entry)) continue;
            ++all;
            if (entry.peer == peer) ++ofPeer;
        }
        if (ofPeer < share && all < places) return true;
        const bool ofAddress = ofPeer >= share;
        auto chosen = pending_.end();
        for (auto it = pending_.begin(); it != pending_.end();) {
            const auto next = std::next(it);
            Pending& entry = it->second;
            if (ofKind(entry) && (!ofAddress || entry.peer == peer)) {
                // A peer that has left frees its place by itself.
                if (!catchUp(it)) return true;
                if (!entry.ready && (chosen == pending_.end() || entry.heard < chosen->second.heard)) chosen = it;
            }
            it = next;
        }
        if (chosen == pending_.end()) return false;
        if (chosen->second.webSocket) sendClose(chosen->second.socket);
        releaseHead(chosen->second);
        pending_.erase(chosen);
        return true;
    }

    // Sends a short answer at once (it fits any fresh socket's buffer) and ends
    // our side; the peer's request is read and dropped until it closes or a
    // second has passed, so that our close does not reset the connection
    // before the answer is read.
    void answerAtOnce(tcp::socket socket, const std::string& page) {
        const ssize_t sent = ::send(socket.native_handle(), page.data(), page.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent != static_cast<ssize_t>(page.size())) return;
        boost::system::error_code error;
        socket.shutdown(tcp::socket::shutdown_send, error);
        if (refused_.size() >= kRefusedPlaces) refused_.erase(refused_.begin());
        const std::uint64_t id = nextId_++;
        Refused& entry = refused_.emplace(id, Refused(std::move(socket))).first->second;
        entry.until = Clock::now() + kRefusedLinger;
        armDrain(id, entry);
    }

    void armDrain(std::uint64_t id, Refused& entry) {
        entry.socket.async_wait(tcp::socket::wait_read, [this, id](const boost::system::error_code& error) {
            const auto it = refused_.find(id);
            if (it == refused_.end() || error == boost::asio::error::operation_aborted) return;
            std::uint8_t sink[4096];
            for (;;) {
                boost::system::error_code readError;
                const std::size_t n = it->second.socket.read_some(boost::asio::buffer(sink), readError);
                if (readError == boost::asio::error::would_block || readError == boost::asio::error::try_again) {
                    armDrain(id, it->second);
                    return;
                }
                if (readError || n == 0) break;
            }
            refused_.erase(it);
        });
    }

    void armWait(std::uint64_t id, Pending& entry) {
        entry.socket.async_wait(tcp::socket::wait_read, [this, id](const boost::system::error_code& error) {
            const auto it = pending_.find(id);
            if (it == pending_.end() || error == boost::asio::error::operation_aborted) return;
            // Completed by an earlier read (room-making, expiry): it waits for its worker.
            if (it->second.ready) return;
            if (!catchUp(it)) {
                publishCount();
                return;
            }
            if (!it->second.ready) {
                armWait(id, it->second);
                return;
            }
            dispatch();
        });
    }

    // Reads what has arrived on a waiting connection and marks it ready once
    // its head, or its frame, is complete. False when it has gone with nothing
    // to answer: a peer that left before a request, or between frames.
    bool catchUp(std::map<std::uint64_t, Pending>::iterator it) {
        Pending& entry = it->second;
        if (entry.ready) return true;
        const Collected collected = entry.webSocket ? collectFrame(entry) : collectHead(entry);
        if (collected == Collected::Ended) {
            releaseHead(entry);
            pending_.erase(it);
            return false;
        }
        entry.ready = collected == Collected::Complete;
        return true;
    }

    enum class Collected { More, Complete, Ended };

    // Reads what has arrived of a head; complete once it is (or cut, or ended
    // with enough bytes to be a request; with fewer, there is nothing to answer).
    Collected collectHead(Pending& entry) {
        const std::span<std::uint8_t> buffer(heads_[entry.head].data(), kRequestCapacity);
        const HeadProgress progress = web::collectHead(buffer, entry.received, [&](std::uint8_t* into, std::size_t length) {
            boost::system::error_code error;
            const std::size_t n = entry.socket.read_some(boost::asio::buffer(into, length), error);
            if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) return kNothingYet;
            if (error) return ssize_t{-1};
            entry.heard = Clock::now();
            return static_cast<ssize_t>(n);
        });
        return progress == HeadProgress::More       ? Collected::More
               : progress == HeadProgress::Complete ? Collected::Complete
                                                    : Collected::Ended;
    }

    // Reads what has arrived of a parked WebSocket's next frame, never a byte
    // of the frame after it. A frame the reader will refuse is complete as
    // soon as its header tells.
    Collected collectFrame(Pending& entry) {
        for (;;) {
            const std::size_t wanted = clientFrameLength(entry.frame, entry.webSocket->fake, kRequestBufferSize);
            if (entry.frame.size() >= wanted) return Collected::Complete;
            const std::size_t have = entry.frame.size();
            entry.frame.resize(wanted);
            boost::system::error_code error;
            const std::size_t n =
                entry.socket.read_some(boost::asio::buffer(entry.frame.data() + have, wanted - have), error);
            entry.frame.resize(have + (error ? 0 : n));
            if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) return Collected::More;
            if (error || n == 0) {
                // Gone mid-frame: the worker answers the broken frame with a Close.
                if (have > 0) return Collected::Complete;
                sendClose(entry.socket);
                return Collected::Ended;
            }
            const auto now = Clock::now();
            if (have == 0) entry.since = now;  // the frame's deadline runs from its first byte
            entry.heard = now;
            entry.received = entry.frame.size();
        }
    }

    // Closes connections that kept silent too long: a head not complete within
    // the head time, a WebSocket without a message within the idle time, a
    // frame begun and not complete within the frame time; and ends the
    // refused peers' lingering.
    void expire() {
        const auto now = Clock::now();
        const WebServerTimings& timings = server_.timings_;
        bool changed = false;
        for (auto it = pending_.begin(); it != pending_.end();) {
            const auto next = std::next(it);
            Pending& entry = it->second;
            const auto limit = !entry.webSocket        ? timings.headTimeout
                               : entry.frame.empty()   ? timings.webSocketIdle
                                                       : timings.frameTimeout;
            // What arrived in time and is still unread counts: a request it
            // completes goes to a worker.
            if (entry.ready || now - entry.since <= limit) {
                it = next;
                continue;
            }
            changed = true;
            if (catchUp(it) && !entry.ready) {
                if (entry.webSocket) sendClose(entry.socket);
                releaseHead(entry);
                pending_.erase(it);
            }
            it = next;
        }
        for (auto it = refused_.begin(); it != refused_.end();) {
            it = now > it->second.until ? refused_.erase(it) : std::next(it);
        }
        if (changed) dispatch();
    }

    void closeAll() {
        for (auto& [id, entry] : pending_) {
            if (entry.webSocket) sendClose(entry.socket);
        }
        pending_.clear();
        refused_.clear();
        listener_.reset();
        server_.listeningPort_.store(0);
        publishCount();
    }

    static void sendClose(tcp::socket& socket) {
        ::send(socket.native_handle(), kCloseFrame, sizeof kCloseFrame, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void releaseHead(Pending& entry) {
        if (entry.head >= 0) freeHeads_.push_back(entry.head);
        entry.head = -1;
    }

    void publishCount() { server_.pendingCount_.store(pending_.size()); }

    HttpServer& server_;
    boost::asio::io_context& io_;
    boost::asio::steady_timer retryTimer_;
    std::optional<tcp::acceptor> listener_;
    bool accepting_ = false;
    std::map<std::uint64_t, Pending> pending_;
    std::map<std::uint64_t, Refused> refused_;
    std::uint64_t nextId_ = 1;
    std::vector<std::vector<std::uint8_t>> heads_;
    std::vector<int> freeHeads_;
};

HttpServer::HttpServer(WebContext context, std::int32_t port, RouteTable routes, WebServerTimings timings)
    : context_(std::move(context)), port_(port), routes_(std::move(routes)), timings_(timings),
      io_(std::make_unique<boost::asio::io_context>()) {
    if (context_.whiteListText) {
        whiteList_.parse(context_.whiteListText());
        warnIfOpenToEveryone(whiteList_);
    }
    if ((port_ < 0 || port_ > 65535) && context_.logger != nullptr) {
        context_.logger->warning("Web server: port {} is outside 1 to 65535", port_);
    }
    for (Worker& worker : workers_) {
        worker.request.resize(kRequestBufferSize);
        worker.incoming.resize(kRequestBufferSize);
    }
    acceptor_ = std::make_unique<Acceptor>(*this);

    // Every member is ready: now the threads.
    if (port_ > 0 && port_ <= 65535) {
        acceptorThread_ = platform::startThread(kAcceptorName, [this] { acceptLoop(); }, platform::kPriorityLowest);
    }
    autosaveThread_ = platform::startThread(kAutosaveName, [this] { autoSaveLoop(); }, platform::kPriorityLowest);
    for (int i = 0; i < kWorkerCount; ++i) {
        workers_[i].thread = platform::startThread(kWorkerName, [this, i] { workerLoop(i); }, platform::kPriorityLowest);
    }
}

HttpServer::~HttpServer() {
    stop_.store(true);
    // Wake every blocked receive and send; the owners close their own sockets.
    for (Worker& worker : workers_) {
        std::lock_guard lock(worker.socketMutex);
        if (worker.activeFd >= 0) ::shutdown(worker.activeFd, SHUT_RDWR);
    }
    io_->stop();
    acceptorThread_.join();
    autosaveEvent_.set();
    autosaveThread_.join();
    for (Worker& worker : workers_) worker.wake.set();
    for (Worker& worker : workers_) worker.thread.join();
    // Jobs handed over but never taken, and sockets on their way back.
    for (Worker& worker : workers_) {
        if (worker.job.fd >= 0) ::close(worker.job.fd);
        worker.job.fd = -1;
    }
    acceptor_.reset();
}

void HttpServer::markChanged(std::int32_t) {
    // One instance exists: every instance index marks its one flag.
    changeCount_.fetch_add(1);
    autosaveEvent_.set();
}

bool HttpServer::refreshWhiteList() {
    if (!context_.whiteListText) return false;
    const std::string text = context_.whiteListText();
    std::lock_guard lock(whiteListMutex_);
    if (text.substr(0, WhiteList::kTextLength) == whiteList_.text()) return false;
    whiteList_.parse(text);
    warnIfOpenToEveryone(whiteList_);
    return true;
}

void HttpServer::rejudgeConnections() {
    boost::asio::post(*io_, [this] {
        if (acceptor_) acceptor_->rejudge();
    });
}

void HttpServer::setAnsweringWhiteListChange(Worker& worker, bool answering) {
    std::lock_guard lock(worker.socketMutex);
    worker.answeringWhiteListChange = answering;
}

void HttpServer::closeRefusedWorkers() {
    for (Worker& worker : workers_) {
        if (!worker.busy.load() || admits(worker.peer.load())) continue;
        std::lock_guard lock(worker.socketMutex);
        if (worker.activeFd >= 0 && !worker.answeringWhiteListChange) ::shutdown(worker.activeFd, SHUT_RDWR);
    }
}

void HttpServer::warnIfOpenToEveryone(const WhiteList& list) {
    if (list.admitsEveryone() && context_.logger != nullptr) {
        whiteListReports_.warning(*context_.logger, "Web server: the white list admits every address");
    }
}

bool HttpServer::admits(std::uint32_t address) {
    std::lock_guard lock(whiteListMutex_);
    return whiteList_.admits(address);
}

int HttpServer::busyWorkers() const {
    int busy = 0;
    for (const Worker& worker : workers_) busy += worker.busy.load() ? 1 : 0;
    return busy;
}

int HttpServer::workersServing(std::uint32_t peer) const {
    int serving = 0;
    for (const Worker& worker : workers_) serving += worker.busy.load() && worker.peer.load() == peer ? 1 : 0;
    return serving;
}

int HttpServer::claimFreeWorker() {
    for (int i = 0; i < kWorkerCount; ++i) {
        bool expected = false;
        if (workers_[i].busy.compare_exchange_strong(expected, true)) return i;
    }
    return -1;
}

void HttpServer::handOver(int index, Job job, const std::uint8_t* received) {
    Worker& worker = workers_[index];
    std::vector<std::uint8_t>& into = job.webSocket ? worker.incoming : worker.request;
    if (received != nullptr && job.headLength > 0) std::memcpy(into.data(), received, job.headLength);
    into[job.headLength] = 0;
    worker.peer.store(job.peer);
    worker.job = job;
    worker.wake.set();
}

void HttpServer::acceptLoop() {
    guardThreadAgainstFaults(kAcceptorName);
    try {
        acceptor_->run();
    } catch (...) {
        reportThreadException(kAcceptorName);
    }
}

void HttpServer::autoSaveLoop() {
    guardThreadAgainstFaults(kAutosaveName);
    using Clock = std::chrono::steady_clock;
    try {
        // When the autosave first saw a change that no save has written yet.
        std::optional<Clock::time_point> unsavedSince;
        while (!stop_.load()) {
            // Changes that keep coming restart the quiet period, but never put
            // the save off beyond its latest time after the first of them.
            auto wait = timings_.autosaveQuiet;
            if (unsavedSince) {
                const auto untilLatest = std::chrono::ceil<std::chrono::milliseconds>(
                    *unsavedSince + timings_.autosaveLatest - Clock::now());
                wait = std::clamp(untilLatest, std::chrono::milliseconds(0), wait);
            }
            const bool signalled = autosaveEvent_.waitFor(wait.count());
            if (stop_.load()) break;
            if (!settingsChanged()) {
                unsavedSince.reset();
                continue;
            }
            const auto now = Clock::now();
            if (!unsavedSince) unsavedSince = now;
            const bool quiet = !signalled;
            if (!quiet && now < *unsavedSince + timings_.autosaveLatest) continue;
            // The changes marked so far; one marked during the save is saved again later.
            const std::uint64_t marked = changeCount_.load();
            const bool saving = context_.saveSettings && context_.savingEnabled && context_.savingEnabled();
            // Before the settings file was loaded nothing is written, and the marks are dropped.
            // A save that failed leaves them for a later pass (and the shell's save at the stop).
            if (!saving || context_.saveSettings()) {
                savedCount_.store(marked);
                unsavedSince.reset();
            } else {
                unsavedSince = Clock::now();
            }
        }
    } catch (...) {
        reportThreadException(kAutosaveName);
    }
}

void HttpServer::workerLoop(int index) {
    guardThreadAgainstFaults(kWorkerName);
    Worker& worker = workers_[index];
    for (;;) {
        try {
            for (;;) {
                worker.wake.wait();
                Job job = worker.job;
                worker.job.fd = -1;
                if (stop_.load()) {
                    if (job.fd >= 0) ::close(job.fd);
                    worker.busy.store(false);
                    return;
                }
                serveJob(index, job);
            }
        } catch (...) {
            reportThreadException(kWorkerName);
        }
        // The fault left the connection closed (its owner unwound) and the
        // worker free: serve the next one.
        std::lock_guard lock(worker.socketMutex);
        worker.activeFd = -1;
    }
}

void HttpServer::serveJob(int index, Job& job) {
    Worker& worker = workers_[index];
    // Frees the worker whatever happens, and lets the acceptor hand it the next connection.
    struct FreeWorker {
        HttpServer& server;
        Worker& worker;
        ~FreeWorker() {
            worker.busy.store(false);
            boost::asio::post(*server.io_, [&s = server] {
                if (s.acceptor_) s.acceptor_->dispatch();
            });
        }
    } freeWorker{*this, worker};
    Connection connection(job.fd, SendBudget{timings_.sendFloor, timings_.sendBytesPerSecond});
    job.fd = -1;
    if (!registerSocket(index, connection.fd())) {
        finish(index, connection, false);
        return;
    }
    // The white list may have changed since the acceptor judged the peer (a
    // change after this point shuts the registered socket down).
    if (!admits(job.peer)) {
        if (job.webSocket) {
            connection.send(kCloseFrame, sizeof kCloseFrame);
        } else {
            connection.send(accessDeniedPage(job.peer));
        }
        finish(index, connection, !job.webSocket);
        return;
    }
    if (job.webSocket) {
        serveMessage(index, connection, job);
    } else {
        serveHead(index, connection, job);
    }
}

bool HttpServer::registerSocket(int index, int fd) {
    Worker& worker = workers_[index];
    std::lock_guard lock(worker.socketMutex);
    if (stop_.load()) return false;
    worker.activeFd = fd;
    return true;
}

void HttpServer::finish(int index, Connection& connection, bool graceful) {
    Worker& worker = workers_[index];
    {
        std::lock_guard lock(worker.socketMutex);
        worker.activeFd = -1;
    }
    if (graceful && !stop_.load()) {
        connection.closeGracefully();
    } else {
        connection.close();
    }
}

void HttpServer::serveHead(int index, Connection& connection, const Job& job) {
    Worker& worker = workers_[index];
    ReplyWriter& writer = worker.writer;
    writer.attach(&connection, false);
    const std::string_view head(reinterpret_cast<const char*>(worker.request.data()), job.headLength);

    const RequestLine line = job.headLength >= kShortestRequest ? parseRequestLine(head) : RequestLine{};
    if (!line.valid) {
        finish(index, connection, true);
        return;
    }
    const std::string_view target = head.substr(line.targetBegin, line.targetEnd - line.targetBegin);
    const bool fake = target.starts_with(kFakeWebSocketTarget);
    const std::string_view key = findWebSocketKey(head, line.targetEnd);
    bool upgraded = false;
    if (!key.empty()) {
        // A page of another site, or of a foreign name, must not drive the decoder through the visitor's browser.
        if (!classifyRequest(head).maySetValues()) {
            writer.sendText(kRefusedFileAnswer);
            finish(index, connection, true);
            return;
        }
        writer.sendText(handshakeReply(key));
        upgraded = true;
    }
    if (upgraded || fake) {
        if (!connection.failed()) park(connection, {upgraded, fake}, job.peer);
        finish(index, connection, false);
        return;
    }
    worker.request[line.targetEnd] = 0;
    if (routeRequest(index, target, false, false, classifyRequest(head), line.targetEnd < kIndexAppendLimit) ==
        RouteResult::LockTimeout) {
        writer.sendErrorPage(kBusyStatus, kBusyReason, kBusyText);
    }
    finish(index, connection, true);
}

void HttpServer::serveMessage(int index, Connection& connection, const Job& job) {
    Worker& worker = workers_[index];
    ReplyWriter& writer = worker.writer;
    const WebSocketState state = *job.webSocket;
    writer.attach(&connection, state.upgraded);
    // The acceptor received the whole frame: it is read from there, never waited for.
    std::size_t taken = 0;
    const ClientFrame frame = readClientFrame(worker.request, state.fake, [&](std::uint8_t* into, std::size_t length) {
        const std::size_t n = std::min(length, job.headLength - taken);
        std::memcpy(into, worker.incoming.data() + taken, n);
        taken += n;
        return static_cast<ssize_t>(n);
    });
    bool ending = false;
    switch (frame.kind) {
        case FrameKind::Broken:
        case FrameKind::Refused:
            connection.send(kCloseFrame, sizeof kCloseFrame);
            ending = true;
            break;
        case FrameKind::Ping: {
            const auto pong = controlReply(worker.request, frame);
            connection.send(pong.data(), pong.size());
            break;
        }
        case FrameKind::Pong:
            break;
        case FrameKind::Close: {
            const auto echo = controlReply(worker.request, frame);
            connection.send(echo.data(), echo.size());
            ending = true;
            break;
        }
        case FrameKind::Data:
            if (routeRequest(index, frame.text, state.upgraded, state.fake, {}, false) == RouteResult::LockTimeout) {
                connection.send(kCloseFrame, sizeof kCloseFrame);
                ending = true;
            }
            break;
    }
    if (ending || stop_.load() || connection.failed()) {
        finish(index, connection, !ending);
        return;
    }
    park(connection, state, job.peer);
    finish(index, connection, false);
}

HttpServer::RouteResult HttpServer::routeRequest(int index, std::string_view path, bool upgraded, bool fake,
                                                 RequestOrigin origin, bool canAppendIndex) {
    Worker& worker = workers_[index];
    if (context_.model == nullptr) return RouteResult::Answered;  // nothing to serve yet: no answer
    std::int32_t instanceIndex = 0;
    path = stripInstancePrefix(path, instanceIndex);
    const Route& route = routes_.match(path);
    if (upgraded && !route.overWebSocket) {
        // A WebSocket client can read only frames: the other routes' pages would corrupt its stream.
        sendPageNotFound(worker.writer);
        return RouteResult::Answered;
    }
    Request request{*this, worker.writer, index, path, instanceIndex, upgraded, fake, origin, canAppendIndex};
    if (route.beforeLock) route.beforeLock(request);
    if (!route.locked) {
        route.handler(request);
        return RouteResult::Answered;
    }
    // The answer is built under the lock and leaves once it is released: a
    // slow reader must not hold every other request and the autosave up.
    Connection& connection = worker.writer.connection();
    bool whiteListChanged = false;
    {
        const std::unique_lock<TimedMutex> settingsLock = context_.model->lockSettings(timings_.lockTimeout);
        if (!settingsLock.owns_lock()) return RouteResult::LockTimeout;
        connection.holdSends();
        route.handler(request);
        if (request.valuesChanged) {
            completeRequest();
            whiteListChanged = refreshWhiteList();
        }
        // A request that changed the white list gets its whole answer, even
        // when the new list refuses its sender: only then are the open
        // connections judged by it. Its own is closed or parked after it.
        if (whiteListChanged) setAnsweringWhiteListChange(worker, true);
    }
    connection.sendHeld();
    if (whiteListChanged) {
        setAnsweringWhiteListChange(worker, false);
        rejudgeConnections();
    }
    return RouteResult::Answered;
}

void HttpServer::completeRequest() {
    ParameterWalks* walks = context_.walks;
    ParameterModel* model = context_.model;
    if (walks == nullptr || model == nullptr) return;
    walks->refreshVisibility();
    walks->commitChangedParams();
    // A settings load in progress owns the parameters: the live refresh waits for the next request.
    if (model->beginRefresh()) walks->refreshLive();
    model->endRefresh();
    walks->applyToRunning(context_.applySettings ? context_.applySettings : [] {});
    // Applying derives what some switches depend on (a stream key present):
    // refresh again so that they show it at once, not after the next change.
    walks->refreshVisibility();
}

void HttpServer::park(Connection& connection, WebSocketState state, std::uint32_t peer) {
    if (stop_.load()) {
        connection.send(kCloseFrame, sizeof kCloseFrame);
        return;
    }
    auto handed = std::make_shared<HandedBackSocket>(connection.release());
    boost::asio::post(*io_, [this, handed, state, peer] {
        if (acceptor_) acceptor_->adopt(*handed, state, peer);
    });
}

}  // namespace web
