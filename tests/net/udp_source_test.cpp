// The reports of a UDP source whose set-up fails, the socket handle that
// goes with each close, the families it takes with and without a multicast
// group, and a port that another socket holds.

#include "net/udp_source.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/networking_receiver.h"
#include "net/transport_test_support.h"
#include "platform/clock.h"

namespace {

// A socket that holds `port` on the dual-stack wildcard without address re-use.
class PortHolder {
public:
    explicit PortHolder(int port) : fd_(testports::bindPort(SOCK_DGRAM, port)) {}
    ~PortHolder() { release(); }
    bool bound() const { return fd_ >= 0; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// What a source says of a port another socket holds: the error and where to choose another port.
std::string portInUseLine(int port) {
    return "Could not bind socket for port " + std::to_string(port) + ": " + Networking::systemErrorText(EADDRINUSE) +
           " (" + std::to_string(EADDRINUSE) +
           "); to listen on another port, set Korvan Quendrix Port= under [Korvan Quendrix Decoder] in the settings "
           "file or Port under Qdrx in the web interface";
}

TEST(UdpSource, ReportsAPortHeldByAnotherProgram) {
    nettest::RecordedInstance instance{{.singleThreaded = true}};
    const int port = nettest::freeUdpPort();
    PortHolder holder(port);
    ASSERT_TRUE(holder.bound());
    {
        Networking::UdpSource source(&instance.config);
        source.setPortText(std::to_string(port));
        source.open();
        EXPECT_FALSE(source.listening());
        int socket = -1;
        std::uint64_t generation = 0;
        EXPECT_TRUE(source.pollHandle(socket, generation));  // open, not listening
        // A group asked for now is not joined: there is no bound socket.
        EXPECT_TRUE(source.joinMulticast("239.255.77.3", ""));
        EXPECT_FALSE(source.joined());
        source.close();
        EXPECT_FALSE(source.pollHandle(socket, generation));
        EXPECT_EQ(socket, -1);
        source.close();  // a second close reaches no descriptor
    }
    const auto lines = instance.messages.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].type, kStatusError);
    const std::string expected = portInUseLine(port);
    EXPECT_EQ(lines[0].text.substr(20), expected);
    const auto log = instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, expected), 1);
    EXPECT_EQ(qxtest::countLines(log, "Stopped listening on port " + std::to_string(port)), 0)
        << "it never listened";
    for (const auto& e : log) {
        if (e.text == expected) {
            EXPECT_EQ(e.level, QuendrixLogger::kError);
        }
    }
}

int refusingSocketFactory(int, int, int) {
    errno = EMFILE;
    return -1;
}

// Reads one waiting datagram from `source`, polling for up to 2 s; its length or -1.
long receiveOne(Networking::UdpSource& source) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        int socket = -1;
        std::uint64_t generation = 0;
        if (!source.pollHandle(socket, generation)) return -1;
        std::uint8_t buffer[64];
        sockaddr_storage sender{};
        const long n = source.receive(generation, buffer, sizeof buffer, sender);
        if (n >= 0) return n;
        ::usleep(10'000);
    }
    return -1;
}

TEST(UdpSource, AUnicastPortHeldByAnotherSourceGivesTheBindErrorAndTheFirstKeepsItsDatagrams) {
    nettest::RecordedInstance instance{{.singleThreaded = true}};
    const int port = nettest::freeUdpPort();
    const std::string inUse = portInUseLine(port);
    Networking::UdpSource first(&instance.config);
    first.setPortText(std::to_string(port));
    first.open();
    ASSERT_TRUE(first.listening());
    {
        Networking::UdpSource second(&instance.config);
        second.setPortText(std::to_string(port));
        second.open();
        EXPECT_FALSE(second.listening()) << "a second program bound the decoder's unicast port";

        // The datagram reaches the decoder that bound the port first.
        const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        const char datagram[5] = {'q', 'x', 'd', 'r', 'x'};
        ASSERT_EQ(::sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
        ::close(sender);
        EXPECT_EQ(receiveOne(first), 5);
    }
    // A group shares its port between receivers; without the group again, the port is one program's.
    Networking::UdpSource member(&instance.config);
    member.setPortText(std::to_string(port + 0));
    first.joinMulticast("239.255.77.3", "");
    member.joinMulticast("239.255.77.3", "");
    member.open();
    EXPECT_TRUE(first.listening());
    EXPECT_TRUE(member.listening()) << "two members of one group could not share its port";
    member.close();
    first.joinMulticast("", "");
    EXPECT_TRUE(first.listening());
    Networking::UdpSource intruder(&instance.config);
    intruder.setPortText(std::to_string(port));
    intruder.open();
    EXPECT_FALSE(intruder.listening()) << "the port kept address re-use after the group was left";

    intruder.close();
    member.close();
    first.close();
    EXPECT_EQ(qxtest::countLines(instance.drainLog(), inUse), 2);
}

TEST(UdpSource, ASocketThatCannotBeMadeIsReportedOnceWithoutOptionErrors) {
    nettest::RecordedInstance instance{{.singleThreaded = true}};
    Networking::setSocketFactory(refusingSocketFactory);
    {
        Networking::UdpSource source(&instance.config);
        source.setPortText("8854");
        source.open();
        EXPECT_FALSE(source.listening());
    }
    Networking::setSocketFactory(nullptr);
    const auto bodies = instance.messages.bodies();
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "Cannot bind socket, socket is not open for port 8854"), 1)
        << ::testing::PrintToString(bodies);
    for (const std::string& body : bodies) {
        EXPECT_EQ(body.find("Failed to enable"), std::string::npos) << body;
    }
}

TEST(UdpSource, AnUnknownPortAndAnUnknownSourceAreReported) {
    nettest::RecordedInstance instance{{.singleThreaded = true}};
    {
        Networking::UdpSource neverOpened(&instance.config);
        Networking::UdpSource badPort(&instance.config);
        badPort.setPortText("no-such-service");
        badPort.open();
        EXPECT_FALSE(badPort.listening());
    }
    struct Ignoring final : Networking::DatagramHandler {
        void processPacket(const std::uint8_t*, std::uint32_t, const std::int64_t&, std::int32_t) override {}
    } ignoring;
    auto receiver = std::make_unique<Networking::Receiver>(&instance.config, ignoring);
    EXPECT_FALSE(receiver->setSourcePort(7, 8854));
    EXPECT_FALSE(receiver->setSourceMulticast(7, "239.1.2.3", ""));
    receiver.reset();

    const auto log = instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, "Stopped listening on port "), 0) << "neither source ever listened";
    EXPECT_EQ(qxtest::countLines(log, "Attempted to change listening port of non-existing destination 7"), 1);
    EXPECT_EQ(qxtest::countLines(log, "Attempted to change multicast property of non-existing destination 7"), 1);
    const auto bodies = instance.messages.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].rfind("Failed getting address info: ", 0), 0u) << bodies[0];
}

}  // namespace

namespace {

// The local address of the source's socket as `ss -uan` shows it: "*" for an
// IPv6 socket that takes IPv4 as well, "0.0.0.0" for an IPv4 one.
std::string localAddress(const Networking::UdpSource& source) {
    int socket = -1;
    std::uint64_t generation = 0;
    if (!source.pollHandle(socket, generation)) return "closed";
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "unknown";
    if (address.ss_family == AF_INET) return "0.0.0.0";
    int only = 1;
    socklen_t size = sizeof only;
    ::getsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &only, &size);
    return only != 0 ? "[::]" : "*";
}

// Both families reach the source: a datagram over IPv6 to ::1 and one over IPv4.
void expectBothFamiliesHeard(Networking::UdpSource& source, int port) {
    const nettest::Bytes datagram(7, 0x5a);
    for (const char* host : {"::1", "127.0.0.1"}) {
        nettest::UdpSender sender(host, port);
        ASSERT_TRUE(sender.send(datagram)) << host;
        EXPECT_EQ(receiveOne(source), 7) << host;
    }
}

// A group needs an IPv4 socket; with no group in force again the source takes
// both families, as it did at the start, and the log says so.
TEST(UdpSource, WithoutAGroupAgainTheSocketTakesBothFamiliesAsAtTheStart) {
    struct Case {
        const char* name;
        const char* noGroup;  // what takes the group's place
        bool accepted;
    };
    for (const Case& c : {Case{"the group cleared", "", true}, Case{"no multicast address", "10.1.2.3", false}}) {
        SCOPED_TRACE(c.name);
        nettest::RecordedInstance instance{{.singleThreaded = true}};
        const int port = nettest::freeUdpPort();
        Networking::UdpSource source(&instance.config);
        source.setPortText(std::to_string(port));
        source.open();
        EXPECT_EQ(localAddress(source), "*");
        ASSERT_TRUE(source.joinMulticast("239.255.77.6", "127.0.0.1"));
        EXPECT_EQ(localAddress(source), "0.0.0.0");
        // The adapter stays chosen, as the settings keep it when the group is cleared.
        EXPECT_EQ(source.joinMulticast(c.noGroup, "127.0.0.1"), c.accepted);
        EXPECT_TRUE(source.listening());
        EXPECT_EQ(localAddress(source), "*");
        expectBothFamiliesHeard(source, port);

        const auto log = instance.drainLog();
        EXPECT_EQ(qxtest::countLines(log, "Switching to IPV4..."), 1);
        EXPECT_EQ(qxtest::countLines(log, "Left multicast address 239.255.77.6"), 1);
        EXPECT_EQ(qxtest::countLines(log, "Switching back to IPV6 and IPV4..."), 1);
        EXPECT_EQ(qxtest::countLines(log, "Now listening on port " + std::to_string(port)), 3);
        for (const auto& e : log) EXPECT_NE(e.text, "Subscribing to multicast address  at interface 127.0.0.1");
    }
    // A group given and taken back before the first port: that port opens as at the start.
    nettest::RecordedInstance instance{{.singleThreaded = true}};
    const int port = nettest::freeUdpPort();
    Networking::UdpSource source(&instance.config);
    source.joinMulticast("239.255.77.6", "");
    source.joinMulticast("", "");
    // An adapter chosen while no group is set leaves nothing and subscribes to nothing.
    source.joinMulticast("", "127.0.0.1");
    source.setPortText(std::to_string(port));
    source.open();
    EXPECT_EQ(localAddress(source), "*");
    expectBothFamiliesHeard(source, port);
    const auto log = instance.drainLog();
    EXPECT_EQ(qxtest::countLines(log, "Left multicast address 239.255.77.6"), 1);
    for (const auto& e : log) EXPECT_FALSE(e.text.starts_with("Subscribing to multicast address  ")) << e.text;
}

// A port that another socket holds is said once, then once a minute with the
// count of the attempts left out of the log; every attempt counts up the
// message list's line; once the port is free the next attempt takes it.
TEST(UdpSource, ABusyPortIsSaidOnceThenOnceAMinuteAndTakenOnceItIsFree) {
    nettest::RecordedInstance instance{{.singleThreaded = true}};
    platform::ManualSteadyClock clock(1'000'000'000'000);
    const int port = nettest::freeUdpPort();
    const std::string busy = portInUseLine(port);
    PortHolder holder(port);
    ASSERT_TRUE(holder.bound());
    const auto logSoFar = [&instance] {
        instance.settle();
        return instance.recordedLog();
    };
    Networking::UdpSource source(&instance.config, clock);
    source.setPortText(std::to_string(port));
    source.open();
    EXPECT_FALSE(source.listening());
    EXPECT_TRUE(source.waitingForPort());
    for (int second = 1; second <= 5; ++second) {
        clock.advanceSeconds(1.0);
        source.retry();
    }
    EXPECT_TRUE(source.waitingForPort());
    EXPECT_EQ(qxtest::countLines(logSoFar(), busy), 1);
    EXPECT_EQ(instance.messages.adds(), 6);
    clock.advanceSeconds(56.0);  // a minute after the first line
    source.retry();
    EXPECT_EQ(qxtest::countLines(logSoFar(), busy + " (5 repeats left out)"), 1);

    holder.release();
    clock.advanceSeconds(1.0);
    source.retry();
    EXPECT_TRUE(source.listening());
    EXPECT_FALSE(source.waitingForPort());
    EXPECT_EQ(localAddress(source), "*");
    expectBothFamiliesHeard(source, port);
    source.retry();  // listening: nothing to try
    auto log = logSoFar();
    EXPECT_EQ(qxtest::countLines(log, "Now listening on port " + std::to_string(port)), 1);
    EXPECT_EQ(qxtest::countLines(log, "Stopped listening on port " + std::to_string(port)), 0);
    EXPECT_EQ(instance.messages.adds(), 7);

    // Another busy port is said at once, whatever the last one said.
    const int other = nettest::freeUdpPort();
    PortHolder otherHolder(other);
    ASSERT_TRUE(otherHolder.bound());
    source.setPortText(std::to_string(other));
    source.open();
    EXPECT_TRUE(source.waitingForPort());
    EXPECT_EQ(qxtest::countLines(instance.drainLog(), portInUseLine(other)), 1);
    // A closed source waits for nothing.
    source.close();
    EXPECT_FALSE(source.waitingForPort());
}

}  // namespace
