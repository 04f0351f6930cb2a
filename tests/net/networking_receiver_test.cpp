// The receive ring and its two threads over real UDP sockets on loopback:
// order and port kept, a full slot's worth delivered whole and one more byte
// dropped, a full ring that waits instead of overwriting, prompt stops, and a
// thousand start/stop cycles under load.

#include "net/networking_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/transport_test_support.h"
#include "net/udp_source.h"
#include "platform/support/thread_state.h"

namespace {

using nettest::Bytes;

// A ring whose handler records every datagram.
class RecordingReceiver final : public Networking::DatagramHandler {
public:
    struct Datagram {
        Bytes bytes;
        std::int32_t port;
        std::ptrdiff_t slot;
    };

    explicit RecordingReceiver(QuendrixInstanceConfig* config) : ring_(config, *this) {}

    void start() { ring_.start(); }
    void stop() { ring_.stop(); }
    std::uint64_t datagramsStored() const { return ring_.datagramsStored(); }
    int addSource() { return ring_.addSource(); }
    bool setSourcePort(int id, int port) { return ring_.setSourcePort(id, port); }
    bool setSourceMulticast(int id, const std::string& group, const std::string& interface) {
        return ring_.setSourceMulticast(id, group, interface);
    }

    // While closed, processPacket holds the packet-process thread.
    void closeGate() {
        std::lock_guard lock(mutex_);
        gateOpen_ = false;
    }
    void openGate() {
        {
            std::lock_guard lock(mutex_);
            gateOpen_ = true;
        }
        changed_.notify_all();
    }
    std::vector<Datagram> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        received_.clear();
    }

    void processPacket(const std::uint8_t* data, std::uint32_t length, const std::int64_t&, std::int32_t port) override {
        std::unique_lock lock(mutex_);
        received_.push_back({Bytes(data, data + length), port, ring_.slotIndexOf(data)});
        changed_.wait(lock, [this] { return gateOpen_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool gateOpen_ = true;
    std::vector<Datagram> received_;
    Networking::Receiver ring_;  // last: its threads are gone before the above
};

// A datagram of `length` bytes that carries its sequence number in front.
Bytes numbered(std::uint32_t sequence, std::size_t length) {
    Bytes d(length, static_cast<std::uint8_t>(sequence * 7 + 1));
    for (std::size_t i = 0; i < 4 && i < length; ++i) d[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    return d;
}

// The receive thread is back in its wait for the sockets, past the pass that
// stored the last datagram.
bool receiveThreadWaits() { return platformtest::threadBlockedIn("Receive", platformtest::kPollCalls); }

std::uint32_t sequenceOf(const Bytes& d) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < 4 && i < d.size(); ++i) s |= std::uint32_t{d[i]} << (8 * i);
    return s;
}

class ReceiveRing : public ::testing::Test {
protected:
    void SetUp() override {
        receiver = std::make_unique<RecordingReceiver>(&instance.config);
        port = nettest::freeUdpPort();
    }
    int listen() {
        const int id = receiver->addSource();
        EXPECT_TRUE(receiver->setSourcePort(id, port));
        return id;
    }

    nettest::RecordedInstance instance;
    std::unique_ptr<RecordingReceiver> receiver;
    int port = 0;
};

TEST_F(ReceiveRing, KeepsOrderAndPortOverIPv4AndIPv6) {
    receiver->start();
    listen();
    const std::vector<std::size_t> lengths = {1, 2, 100, 4095, 4096, 1500};
    std::uint32_t sequence = 0;
    for (const char* host : {"127.0.0.1", "::1"}) {
        nettest::UdpSender sender(host, port);
        for (int round = 0; round < 50; ++round) {
            for (std::size_t length : lengths) ASSERT_TRUE(sender.send(numbered(sequence++, length)));
        }
    }
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == sequence; }));
    const auto received = receiver->received();
    for (std::uint32_t i = 0; i < sequence; ++i) {
        ASSERT_EQ(received[i].bytes, numbered(i, lengths[i % lengths.size()])) << i;  // whole and in order
        EXPECT_EQ(received[i].port, port);
    }
    // The sender of each datagram reaches the status object; the one socket
    // takes IPv4 as IPv4-mapped addresses.
    ASSERT_EQ(instance.status->senderCount(), sequence);
    const auto& first = instance.status->senders.front();
    ASSERT_EQ(first.ss_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(first).sin6_addr));
    const auto& last = instance.status->senders.back();
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(last).sin6_addr));
}

TEST_F(ReceiveRing, DropsADatagramLongerThanASlotWhole) {
    receiver->start();
    listen();
    nettest::UdpSender sender("127.0.0.1", port);
    ASSERT_TRUE(sender.send(numbered(1, 4097)));
    ASSERT_TRUE(sender.send(numbered(2, 4096)));
    ASSERT_TRUE(sender.send(numbered(3, 65000)));
    ASSERT_TRUE(sender.send(numbered(4, 10)));
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == 2; }));
    receiver->stop();
    const auto received = receiver->received();
    EXPECT_EQ(received[0].bytes, numbered(2, 4096));
    EXPECT_EQ(received[1].bytes, numbered(4, 10));
    const auto log = instance.drainLog();
    // Two oversized datagrams, plus the empty slot of the idle stop.
    EXPECT_EQ(qxtest::countLines(log, "Failed to decrypt packet"), 3);
    EXPECT_EQ(qxtest::countLines(log, "Dropped 1 datagram(s) longer than 4096 bytes on port " + std::to_string(port) +
                                           ", the last one 4097 bytes"),
              1);
}

TEST_F(ReceiveRing, AFullRingWaitsInsteadOfOverwriting) {
    receiver->closeGate();
    receiver->start();
    listen();
    const std::uint32_t total = 1300;
    nettest::UdpSender sender("127.0.0.1", port);
    for (std::uint32_t i = 0; i < total; ++i) ASSERT_TRUE(sender.send(numbered(i, 64)));
    // One datagram held in processing plus 1023 waiting: the ring is full and
    // the rest stay in the socket.
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->datagramsStored() == Networking::Receiver::kSlotCount; }));
    // The receive thread goes on to wait for a free slot (a ring that overwrote
    // would read on into the socket instead), and the process thread holds the
    // first datagram at the gate.
    EXPECT_TRUE(qxtest::waitUntil([&] { return platformtest::threadBlockedIn("Receive", platformtest::kFutexCalls); }, 10.0));
    EXPECT_TRUE(qxtest::waitUntil([&] { return receiver->count() == 1; }, 10.0));
    EXPECT_EQ(receiver->datagramsStored(), Networking::Receiver::kSlotCount);
    EXPECT_EQ(receiver->count(), 1u);
    receiver->openGate();
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == total; }));
    const auto received = receiver->received();
    for (std::uint32_t i = 0; i < total; ++i) ASSERT_EQ(sequenceOf(received[i].bytes), i);
    EXPECT_TRUE(instance.messages.lines().empty());
}

TEST_F(ReceiveRing, StopsPromptlyAndRestartsWithAnEmptyRing) {
    // Each stop logs each of its three lines once.
    const auto expectOneStopLogged = [&] {
        const auto log = instance.drainLog();
        EXPECT_EQ(qxtest::countLines(log, "Stopped receiving messages - running is false."), 1);
        EXPECT_EQ(qxtest::countLines(log, "Stopping receiver process loop, not running"), 1);
        EXPECT_EQ(qxtest::countLines(log, "Stopped listening on port " + std::to_string(port)), 1);
    };
    receiver->start();
    listen();
    {
        nettest::UdpSender sender("127.0.0.1", port);
        for (std::uint32_t i = 0; i < 5; ++i) sender.send(numbered(i, 20));
        ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == 5; }));
    }
    // After the pass that stored the last datagram the thread waits for the
    // next one: a stop inside that pass would end it without the line.
    ASSERT_TRUE(qxtest::waitUntil(receiveThreadWaits, 10.0));
    const auto before = std::chrono::steady_clock::now();
    receiver->stop();
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_LT(stopSeconds, 0.5);  // far below the receive thread's one-second wait
    expectOneStopLogged();

    receiver->clear();
    receiver->start();
    listen();  // stop released the sources; the settings side adds them again
    nettest::UdpSender sender("::1", port);
    sender.send(numbered(99, 30));
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == 1; }));
    EXPECT_EQ(receiver->received()[0].slot, 0);
    ASSERT_TRUE(qxtest::waitUntil(receiveThreadWaits, 10.0));  // as before the first stop
    receiver->stop();
    expectOneStopLogged();
}

TEST_F(ReceiveRing, StartsAndStopsAThousandTimesUnderLoad) {
    std::atomic<bool> sending{true};
    std::thread load([&] {
        nettest::UdpSender v4("127.0.0.1", port);
        nettest::UdpSender v6("::1", port);
        std::uint32_t i = 0;
        while (sending.load()) {
            v4.send(numbered(i, 1 + i % 4096));
            v6.send(numbered(i + 1, 64));
            i += 2;
            if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    double slowestStop = 0.0;
    for (int cycle = 0; cycle < 1000; ++cycle) {
        receiver->start();
        listen();
        if (cycle % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto before = std::chrono::steady_clock::now();
        receiver->stop();
        slowestStop = std::max(slowestStop, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    }
    sending.store(false);
    load.join();
    // No stop waits for the receive thread's one-second wait to run out; the
    // bound is loose because sanitiser builds run this slowly.
    EXPECT_LT(slowestStop, 5.0);
    EXPECT_GT(receiver->count(), 0u);
    for (const auto& d : receiver->received()) EXPECT_EQ(d.port, port);
}

TEST_F(ReceiveRing, JoinsAMulticastGroupOnLoopback) {
    receiver->start();
    const int id = receiver->addSource();
    // The settings side gives the group before the port: the first open joins it.
    ASSERT_TRUE(receiver->setSourceMulticast(id, "239.255.77.1", "127.0.0.1"));
    ASSERT_TRUE(receiver->setSourcePort(id, port));
    nettest::UdpSender group("239.255.77.1", port, "127.0.0.1");
    ASSERT_TRUE(group.send(numbered(1, 300)));
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == 1; }));

    // A new port keeps the group: closed, bound again and joined again.
    const int secondPort = nettest::freeUdpPort();
    ASSERT_TRUE(receiver->setSourcePort(id, secondPort));
    nettest::UdpSender moved("239.255.77.1", secondPort, "127.0.0.1");
    ASSERT_TRUE(moved.send(numbered(2, 300)));
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == 2; }));
    EXPECT_EQ(receiver->received()[1].port, secondPort);

    // Another group while listening: leave the old one, join the new one.
    ASSERT_TRUE(receiver->setSourceMulticast(id, "239.255.77.2", "127.0.0.1"));
    nettest::UdpSender other("239.255.77.2", secondPort, "127.0.0.1");
    ASSERT_TRUE(other.send(numbered(3, 300)));
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == 3; }));
    receiver->stop();

    const auto log = instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, "Subscribing to multicast address 239.255.77.1 at interface 127.0.0.1"), 1);
    EXPECT_EQ(qxtest::countLines(log, "Switching to IPV4..."), 1);
    EXPECT_EQ(qxtest::countLines(log, "Unsubscribing multicast"), 2);  // the change, and the source going
    EXPECT_EQ(qxtest::countLines(log, "Subscribed to multicast address 239.255.77.2 on nic 127.0.0.1"), 1);
    EXPECT_TRUE(instance.messages.lines().empty());
}

// A group given or taken back while the port listens opens its socket again on
// the same port, while the receive thread waits on the old one: the new bind
// waits for the old socket to go, and never reports the port busy.
TEST_F(ReceiveRing, AGroupGivenOrTakenBackWhileListeningBindsTheSamePortAgain) {
    receiver->start();
    const int id = receiver->addSource();
    ASSERT_TRUE(receiver->setSourcePort(id, port));
    nettest::UdpSender plain("127.0.0.1", port);
    nettest::UdpSender group("239.255.77.4", port, "127.0.0.1");
    std::size_t expected = 0;
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(receiver->setSourceMulticast(id, "239.255.77.4", "127.0.0.1")) << round;
        ASSERT_TRUE(group.send(numbered(2 * round, 300)));
        ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == expected + 1; })) << round;
        ASSERT_TRUE(receiver->setSourceMulticast(id, "", ""));
        ASSERT_TRUE(plain.send(numbered(2 * round + 1, 300)));
        ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == expected + 2; })) << round;
        expected += 2;
    }
    receiver->stop();
    const auto log = instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, "Subscribed to multicast address 239.255.77.4 on nic 127.0.0.1"), 10);
    for (const auto& e : log) EXPECT_EQ(e.text.find("Could not bind"), std::string::npos) << e.text;
    EXPECT_TRUE(instance.messages.lines().empty());
}

TEST_F(ReceiveRing, TwoGroupsOnOnePortEachReachOnlyTheirMember) {
    // Joined the same way the settings side does it: group first, then port.
    RecordingReceiver second(&instance.config);
    receiver->start();
    second.start();
    const int first = receiver->addSource();
    ASSERT_TRUE(receiver->setSourceMulticast(first, "239.255.77.1", "127.0.0.1"));
    ASSERT_TRUE(receiver->setSourcePort(first, port));
    const int other = second.addSource();
    ASSERT_TRUE(second.setSourceMulticast(other, "239.255.77.2", "127.0.0.1"));
    ASSERT_TRUE(second.setSourcePort(other, port));

    nettest::UdpSender groupOne("239.255.77.1", port, "127.0.0.1");
    nettest::UdpSender groupTwo("239.255.77.2", port, "127.0.0.1");
    for (std::uint32_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(groupOne.send(numbered(i, 200)));
        ASSERT_TRUE(groupTwo.send(numbered(1000 + i, 200)));
    }
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() >= 20 && second.count() >= 20; }));
    // Time for strays to show. Nothing marks the moment every delivery is done:
    // a later datagram sent as a marker could itself stray, and a receiver's
    // sockets keep no order among each other, so a settle time stands in.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto& d : receiver->received()) EXPECT_LT(sequenceOf(d.bytes), 1000u);
    for (const auto& d : second.received()) EXPECT_GE(sequenceOf(d.bytes), 1000u);
    EXPECT_EQ(receiver->count(), 20u);
    EXPECT_EQ(second.count(), 20u);
    second.stop();
    receiver->stop();
}

// A port that another program holds is tried again by the receive thread and
// taken within a second or two of its release, both families with it.
TEST_F(ReceiveRing, APortThatAnotherProgramHeldIsTakenOnceItIsFree) {
    receiver->start();
    const int id = receiver->addSource();
    const int holder = testports::bindPort(SOCK_DGRAM, port);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(receiver->setSourcePort(id, port));
    // Released only once the receive thread has tried the port in vain.
    EXPECT_TRUE(qxtest::waitUntil([&] { return instance.messages.adds() >= 2; }, 3.0));
    ::close(holder);
    const auto released = std::chrono::steady_clock::now();
    nettest::UdpSender sender("::1", port);
    std::uint32_t sent = 0;
    // Sent until one comes: those sent before the bind are lost.
    ASSERT_TRUE(qxtest::waitUntil([&] { return sender.send(numbered(sent++, 100)) && receiver->count() > 0; }, 5.0));
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(2500));
    receiver->stop();
    const auto log = instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, "Now listening on port " + std::to_string(port)), 1);
    // Each attempt posts the refusal again (one line per second of the list's
    // time stamps); nothing else.
    const auto bodies = instance.messages.bodies();
    ASSERT_GE(bodies.size(), 1u);
    for (const auto& body : bodies)
        EXPECT_EQ(body.rfind("Could not bind socket for port " + std::to_string(port) + ": ", 0), 0u) << body;
}

// A system without IPv6: every IPv6 socket is refused.
int refuseIpv6(int domain, int type, int protocol) {
    if (domain == AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return ::socket(domain, type, protocol);
}

TEST_F(ReceiveRing, ListensOnIPv4WhenTheSystemHasNoIPv6) {
    Networking::setSocketFactory(refuseIpv6);
    receiver->start();
    const int id = listen();
    nettest::UdpSender sender("127.0.0.1", port);
    ASSERT_TRUE(sender.send(numbered(1, 100)));
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == 1; }));
    // Opened again (a new port): IPv4 straight away, without a second warning.
    const int secondPort = nettest::freeUdpPort();
    ASSERT_TRUE(receiver->setSourcePort(id, secondPort));
    nettest::UdpSender moved("127.0.0.1", secondPort);
    ASSERT_TRUE(moved.send(numbered(2, 100)));
    ASSERT_TRUE(qxtest::waitUntil([&] { return receiver->count() == 2; }));
    receiver->stop();
    Networking::setSocketFactory(nullptr);

    ASSERT_EQ(instance.status->senderCount(), 2u);
    EXPECT_EQ(instance.status->senders.front().ss_family, AF_INET);
    const std::string warning = "IPV6 socket cannot be created, switching to IPV4 only. Error " +
                                Networking::systemErrorText(EAFNOSUPPORT) + " (" + std::to_string(EAFNOSUPPORT) + ")";
    const auto log = instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, warning), 1);
    EXPECT_EQ(qxtest::countLines(log, "Now listening on port " + std::to_string(secondPort)), 1);
    const auto bodies = instance.messages.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], warning);
}

}  // namespace
