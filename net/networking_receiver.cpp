/*
 * Moves UDP datagrams from a changing set of sources through a fixed ring to a handler, with one
 * thread reading and another processing. Calls that change the source list or a socket do so under
 * sourcesMutex_ and write to an eventfd, so that receiveLoop ends its poll and takes a fresh
 * snapshot of the sockets. receiveOne fills the slot at writePosition_ and posts filledSlots_;
 * processLoop follows with a read position of its own, decrypts, calls the handler and posts
 * freeSlots_. Stopping depends on its order: the flag first, then the wake-ups, with the receive
 * thread joined before the process thread is woken.
 */
#include "net/networking_receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "runtime/instance_config.h"
#include "net/udp_source.h"

namespace Networking {

Receiver::Receiver(QuendrixInstanceConfig* config, DatagramHandler& handler, const platform::SteadyClock& clock)
    : config_(config), handler_(handler), clock_(clock), decryptor_(config) {
    // Leaves the switch to a pending key to processLoop, which calls adoptPendingKey() once the
    // handler has vouched for a packet that key opened.
    decryptor_.setAdoptionDeferred(true);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

Receiver::~Receiver() {
    // Both threads must be gone before the descriptor is closed, because the receive thread polls
    // and reads it. After an earlier stop() this call returns at once.
    stop();
    ::close(wakeFd_);
}

void Receiver::start() {
    std::lock_guard lock(startStopMutex_);
    if (running_.load()) {
        config_->logger.log(QuendrixLogger::kWarning, "Receiver already started, start ignored");
        return;
    }
    // A previous stop posts both semaphores once more than there are slots to pass on, and may
    // leave filled slots behind. Counts, sizes and the write position therefore all go back to
    // their initial state here, while no thread is running. The write position has to be 0 because
    // processLoop begins reading at slot 0.
    freeSlots_.reset();
    freeSlots_.release(static_cast<int>(kSlotCount));
    filledSlots_.reset();
    for (PacketSlot& slot : slots_) slot.size.exchange(0);
    writePosition_.store(0);
    drainWakeups();
    // Set before the threads exist, since each loop returns at once when it finds the flag false.
    running_.exchange(true);
    const RuntimeSettings& settings = config_->settings;
    receiveThread_ = config_->startWorkerThread("Receive", [this] { receiveLoop(); }, settings.higherPriority,
                                                platform::Scheduling::kRealtime);
    processThread_ = config_->startWorkerThread("PacketProcess", [this] { processLoop(); }, settings.highestPriority,
                                                platform::Scheduling::kRealtime);
}

void Receiver::stop() {
    std::lock_guard lock(startStopMutex_);
    if (!running_.load()) return;
    running_.exchange(false);
    // The list is emptied by a swap so that the sources are destroyed after sourcesMutex_ is
    // released, and the receive thread is not kept waiting for the lock meanwhile.
    std::vector<SourceNode> released;
    {
        std::lock_guard sourcesLock(sourcesMutex_);
        released.swap(sources_);
    }
    released.clear();  // closes every source the receive thread does not hold right now
    wakeReceiveThread();
    // Covers a receive thread blocked in receiveOne on a full ring, which the eventfd cannot
    // reach. It sees the cleared flag after the wait and reads nothing.
    freeSlots_.post();
    receiveThread_.join();
    // Posted only after the receive thread has ended, so no slot is being written when this extra
    // count lets the process thread look at one.
    filledSlots_.post();
    processThread_.join();
}

int Receiver::addSource() {
    const int id = nextSourceId_.fetch_add(1);
    auto source = std::make_shared<UdpSource>(config_, clock_);
    {
        std::lock_guard lock(sourcesMutex_);
        // Inserting at the front keeps the newest source first, which firstDestinationId() relies
        // on. Port 0 means that none has been set yet.
        sources_.insert(sources_.begin(), SourceNode{id, std::move(source), 0});
    }
    wakeReceiveThread();
    return id;
}

int Receiver::firstDestinationId() {
    {
        std::lock_guard lock(sourcesMutex_);
        if (!sources_.empty()) return sources_.front().id;
    }
    // Called outside the block above because addSource() locks the same mutex, which is not
    // recursive.
    return addSource();
}

bool Receiver::setSourcePort(int id, int port) {
    {
        std::lock_guard lock(sourcesMutex_);
        auto node = std::find_if(sources_.begin(), sources_.end(), [id](const SourceNode& n) { return n.id == id; });
        if (node == sources_.end()) {
            config_->logger.error("Attempted to change listening port of non-existing destination {}", id);
            return false;
        }
        node->source->setPortText(std::to_string(port));
        wakeReceiveThread();  // as for a join: the same port may be bound again at once
        node->source->close();
        node->source->open();
        node->port = port;
    }
    wakeReceiveThread();
    // True says only that the id was found. Whether the port is still held by another socket is
    // answered by waitingForPort().
    return true;
}

bool Receiver::closeSource(int id) {
    {
        std::lock_guard lock(sourcesMutex_);
        auto node = std::find_if(sources_.begin(), sources_.end(), [id](const SourceNode& n) { return n.id == id; });
        if (node == sources_.end()) return false;
        node->source->close();
        node->port = 0;
    }
    wakeReceiveThread();
    return true;
}

bool Receiver::waitingForPort() {
    std::lock_guard lock(sourcesMutex_);
    return std::any_of(sources_.begin(), sources_.end(),
                       [](const SourceNode& node) { return node.source->waitingForPort(); });
}

void Receiver::retryBusyPortsLocked() {
    for (const SourceNode& node : sources_) {
        // Only a source the settings gave a port waits for it: a closed one does not.
        if (node.source->waitingForPort()) node.source->retry();
    }
}

bool Receiver::setSourceMulticast(int id, const std::string& group, const std::string& interface) {
    bool joined = false;
    {
        std::lock_guard lock(sourcesMutex_);
        auto node = std::find_if(sources_.begin(), sources_.end(), [id](const SourceNode& n) { return n.id == id; });
        if (node == sources_.end()) {
            config_->logger.error("Attempted to change multicast property of non-existing destination {}", id);
            return false;
        }
        // A join may open the socket again on its port: the receive thread
        // lets go of the old one as soon as its wait ends, and then waits for
        // this lock, so it never polls a socket that is being replaced.
        wakeReceiveThread();
        joined = node->source->joinMulticast(group, interface);
    }
    wakeReceiveThread();
    return joined;
}

// Matches only the exact start of a slot's data; a pointer further into the slot gives -1.
std::ptrdiff_t Receiver::slotIndexOf(const std::uint8_t* data) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (data == slots_[i].data) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

void Receiver::wakeReceiveThread() {
    const std::uint64_t one = 1;
    // An eventfd adds up what is written, so several wake-ups before the next drain merge into
    // one. The result can be ignored: a write refused because the counter is full leaves the
    // descriptor readable, and the poll ends anyway.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void Receiver::drainWakeups() {
    std::uint64_t count = 0;
    // One read takes the whole count and sets it to 0. The descriptor is non-blocking, so start()
    // can call this with no wake-up pending.
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

void Receiver::receiveLoop() {
    if (!running_.load()) return;
    // Entry 0 is the wake-up descriptor, so the socket of watched_[i] sits at fds[i + 1].
    pollfd fds[kMaxWatchedSockets + 1];
    for (;;) {
        // Work on copies of the open sockets, taken under the list's lock: the
        // list may change or be freed while this thread waits, and the shared
        // references keep each source alive until the pass is over.
        std::size_t watchedCount = 0;
        {
            std::lock_guard lock(sourcesMutex_);
            // A busy port is tried again about once a second, so that it is
            // taken as soon as the program that holds it lets go.
            const std::int64_t now = clock_.nanoseconds();
            // With the last attempt at 5.0 s, a pass at 5.4 s skips the retry and one at 6.0 s
            // makes it. The second test covers a clock reading below the stored one, which would
            // otherwise hold retries back until the clock caught up.
            if (now - lastPortRetryNs_ >= kPortRetryNs || now < lastPortRetryNs_) {
                lastPortRetryNs_ = now;
                retryBusyPortsLocked();
            }
            for (const SourceNode& node : sources_) {
                // The list runs from newest to oldest, so beyond 64 open sockets it is the oldest
                // sources that go unwatched.
                if (watchedCount == kMaxWatchedSockets) break;
                int socket = -1;
                std::uint64_t generation = 0;
                if (!node.source->pollHandle(socket, generation)) continue;
                // A descriptor is listed once even if two sources report it, so one readiness
                // leads to one read.
                const bool seen = std::any_of(watched_.begin(), watched_.begin() + watchedCount,
                                              [socket](const Watched& w) { return w.socket == socket; });
                if (seen) continue;
                watched_[watchedCount++] = Watched{node.source, node.port, socket, generation};
            }
        }
        fds[0] = pollfd{wakeFd_, POLLIN, 0};
        for (std::size_t i = 0; i < watchedCount; ++i) fds[i + 1] = pollfd{watched_[i].socket, POLLIN, 0};

        // The timeout lets a pass begin without traffic, which the port retry needs. A failed poll
        // returns -1, reads nothing and simply leads to the next pass.
        const int ready = ::poll(fds, watchedCount + 1, kWaitMilliseconds);
        const bool woken = ready > 0 && (fds[0].revents & POLLIN) != 0;
        if (woken) drainWakeups();
        bool readAny = false;
        if (ready > 0) {
            for (std::size_t i = 0; i < watchedCount && running_.load(); ++i) {
                // An error state is read as well, since the read is what fetches a pending socket
                // error. Each ready socket gives one datagram per pass, so a busy source cannot
                // starve the others; poll reports what is left again next time.
                if ((fds[i + 1].revents & (POLLIN | POLLERR)) == 0) continue;
                readAny = true;
                const int stored = receiveOne(watched_[i]);
                if (stored < 0) {
                    const int code = errno;
                    receiveLimiter_.post(config_->statusMessages, kStatusWarning,
                                         "Error on receiving packet, bytes read = {}, error code {}, port {}", stored,
                                         code, watched_[i].port);
                    receiveLimiter_.warning(config_->logger,
                                            "Error on receiving packet, bytes read = {}, error code {}, port {}",
                                            stored, code, watched_[i].port);
                }
            }
        }
        // Without this, an entry beyond the next pass's count would keep a removed source alive,
        // and its socket with it.
        for (std::size_t i = 0; i < watchedCount; ++i) watched_[i].source.reset();

        if (!running_.load()) {
            if (!readAny) {
                config_->logger.log(QuendrixLogger::kInfo, "Stopped receiving messages - running is false.");
            }
            return;
        }
    }
}

int Receiver::receiveOne(const Watched& watched) {
    freeSlots_.wait();
    if (!running_.load()) return 0;  // stop's wake-up: leave the datagram where it is
    // The mask wraps the ever-growing position onto the ring: position 1023 is slot 1023, 1024 is
    // slot 0 and 1025 is slot 1. It works only while kSlotCount is a power of two.
    PacketSlot& slot = slots_[writePosition_.load(std::memory_order_relaxed) & (kSlotCount - 1)];
    if (slot.size.load() != 0) {
        receiveLimiter_.post(config_->statusMessages, kStatusFault, "UDP packets not processed in time - buffer full");
        receiveLimiter_.critical(config_->logger, "UDP packets not processed in time - buffer full");
        return -1;
    }
    sockaddr_storage sender{};
    const long length = watched.source->receive(watched.generation, slot.data, PacketSlot::kBytes, sender);
    if (length == UdpSource::kStale || length == UdpSource::kNothing) {
        // processLoop never sees this slot, so the count taken above is returned here. Otherwise
        // each such pass would shrink the ring by one, until the wait blocked for good.
        freeSlots_.post();  // the slot was not used
        return 0;
    }
    const std::int64_t now = clock_.nanoseconds();
    std::int32_t size = 0;
    // The length can exceed the buffer size passed in. A datagram of 5000 bytes leaves size at 0,
    // and the slot still goes through the ring as an empty one to keep both positions in step.
    if (length > static_cast<long>(PacketSlot::kBytes)) {
        noteOversized(length, watched.port, now);  // dropped whole, not cut to the slot
    } else if (length > 0) {
        size = static_cast<std::int32_t>(length);
    }
    slot.size.exchange(size);
    slot.arrivalTime = now;
    slot.port = watched.port;
    writePosition_.fetch_add(1, std::memory_order_relaxed);
    if (std::shared_ptr<QuendrixStatus> status = config_->status()) status->packetReceived(sender);
    // This post hands the slot over, so size, arrival time and port must be written before it.
    filledSlots_.post();
    return slot.size.load();
}

void Receiver::noteOversized(long length, std::int32_t port, std::int64_t now) {
    ++oversizedSinceReport_;
    // The first drop is logged at once. If three more follow within the second and another comes
    // at 1.2 s, that one logs a count of 4. The separate flag is needed because a stored time of 0
    // could itself lie less than a second back on a steady clock.
    if (oversizedEverReported_ && now - oversizedReportedAt_ < 1'000'000'000) return;
    config_->logger.warning("Dropped {} datagram(s) longer than 4096 bytes on port {}, the last one {} bytes",
                            oversizedSinceReport_, port, length);
    oversizedEverReported_ = true;
    oversizedReportedAt_ = now;
    oversizedSinceReport_ = 0;
}

void Receiver::processLoop() {
    if (!running_.load()) return;
    std::uint64_t readPosition = 0;
    for (;;) {
        filledSlots_.wait();
        PacketSlot& slot = slots_[readPosition & (kSlotCount - 1)];
        const std::uint32_t length =
            decryptor_.decrypt(slot.data, static_cast<std::uint32_t>(slot.size.load()), slot.arrivalTime);
        if (length == 0) {
            config_->logger.log(QuendrixLogger::kTrace, "Failed to decrypt packet");
            // The stop's wake-up is an empty slot, not a datagram.
            const auto size = static_cast<std::uint32_t>(slot.size.load());
            // A size of 0 also marks failed and oversized reads, so none of these is reported as
            // an unopened datagram.
            if (size > 0 && running_.load() && config_->settings.streamProtected.load() && !decryptor_.lackedKey())
                handler_.onUnopenedDatagram(size, slot.port);
        } else {
            handler_.processPacket(slot.data, length, slot.arrivalTime, slot.port);
            // The check has to follow processPacket(), because the handler's answer concerns the
            // packet it has just been given.
            if (decryptor_.openedWithPendingKey() && handler_.vouchedForLastPacket()) decryptor_.adoptPendingKey();
        }
        // Cleared before the post below, because receiveOne takes a non-zero size for a slot that
        // is still in use.
        slot.size.exchange(0);
        ++readPosition;
        freeSlots_.post();
        // Tested after each slot, so a stop lets the current datagram finish and leaves later
        // filled slots unprocessed; start() clears them.
        if (!running_.load()) {
            config_->logger.log(QuendrixLogger::kDebug, "Stopping receiver process loop, not running");
            return;
        }
    }
}

}  // namespace Networking
