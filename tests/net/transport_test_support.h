/*
 * Turns packet descriptions into datagrams and captures what the code under test reports about
 * them. A JSON text travels through a shell command to a Python script, whose hex output lines
 * come back as bytes through fromHex, while recoveryDatagram packs its header bits here without a
 * script. RecordedInstance hooks a message list and a RecordingStatus into its configuration, so a
 * test can act first and read the collected events afterwards. Script failures surface as
 * exceptions, whereas UdpSender shows trouble only through the result of send.
 */
#pragma once
// Shared pieces of the packet-transport tests: an instance configuration whose
// log lines, status messages and status events are recorded, the Python packet
// writer, and UDP helpers on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logged_instance.h"
#include "common/wait.h"
#include "platform/support/free_ports.h"
#include "runtime/instance_config.h"
#include "runtime/quendrix_status.h"
#include "runtime/support/fake_message_list.h"
#include "runtime/support/log_test_support.h"

namespace nettest {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte, so an odd last digit is dropped: "02f" gives the single byte 0x02. A
// pair that does not start with a number makes std::stoi throw.
inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string toHex(const std::uint8_t* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Runs a Python script of tests/net with arguments already quoted for the
// shell and returns its output lines; throws when it fails.
inline std::vector<std::string> runScript(const std::string& script, const std::string& arguments) {
    // The two macros are string literals joined at compile time. The shell sees the arguments
    // verbatim, so a single quote inside a JSON text would end its quoting early.
    const std::string command = std::string(QX_PYTHON " " QX_TESTS_DIR "/net/") + script + " " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + script);
    std::vector<std::string> lines;
    std::string line;
    // An int, not a char, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(pipe)) != EOF) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    // Keeps a last line that lacks its newline.
    if (!line.empty()) lines.push_back(line);
    // The exit status is known only here, after all output has been read; any nonzero status
    // discards the lines.
    if (::pclose(pipe) != 0) throw std::runtime_error("the script failed: " + command);
    return lines;
}

// The packet writer's output lines for the given arguments.
inline std::vector<std::string> runWriter(const std::string& arguments) {
    return runScript("packet_writer.py", arguments);
}

// Datagrams for a JSON list of packet descriptions (see packet_writer.py).
inline std::vector<Bytes> writePackets(const std::string& json) {
    std::vector<Bytes> out;
    for (const std::string& line : runWriter("build '" + json + "'")) out.push_back(fromHex(line));
    return out;
}

// Status events as the transport reports them.
class RecordingStatus : public QuendrixStatus {
public:
    using QuendrixStatus::QuendrixStatus;

    // Keeps the address apart from the event texts, so events() does not show received packets.
    void packetReceived(const sockaddr_storage& address) override {
        std::lock_guard lock(mutex_);
        senders.push_back(address);
    }
    void reportNoPackets(std::int64_t seconds) override { record("noPackets " + std::to_string(seconds)); }
    void reportStreamBack(std::int64_t seconds, std::int32_t useless) override {
        record("streamBack " + std::to_string(seconds) + " " + std::to_string(useless));
    }
    void reportVersionMismatch(std::int32_t version) override { record("version " + std::to_string(version)); }
    void reportStreamSwitch() override { record("streamSwitch"); }
    void countMissingPackets(Timestamp from, Timestamp to) override {
        record("missing " + std::to_string(from) + " " + std::to_string(to));
    }
    void markPacketRange(Timestamp t, float latenessMs, bool rebuilt) override {
        // Room for the longest text: 20 digits of time and about 42 characters for an extreme
        // float.
        char text[96];
        std::snprintf(text, sizeof text, "late %llu %.1f %d", static_cast<unsigned long long>(t), latenessMs, rebuilt ? 1 : 0);
        record(text);
    }

    // Returns a copy made under the lock, so the caller can walk it while further events arrive.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t senderCount() const {
        std::lock_guard lock(mutex_);
        return senders.size();
    }

    // The class locks mutex_ around its own access; a test reading this directly takes no lock, so
    // packets must have stopped arriving by then.
    std::vector<sockaddr_storage> senders;

private:
    // Takes the non-recursive mutex itself, so a caller must not already hold it.
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// An instance configuration whose log lines, messages and events are kept.
class RecordedInstance : public qxtest::LoggedInstance {
public:
    explicit RecordedInstance(QuendrixInstanceConfig::Options options = {})
        : qxtest::LoggedInstance(std::move(options)) {
        config.statusMessages.attach(&messages);
        // Shared with the configuration: what is reported through config can be read here through
        // `status`.
        status = std::make_shared<RecordingStatus>(config.statusTargets());
        config.setStatus(status);
    }

    rttest::FakeMessageList messages;
    std::shared_ptr<RecordingStatus> status;
};

// A recovery datagram (version 2) of row `row` of a block of `k` packets from
// `start` with `m` recovery rows; its row bytes all `fill`.
inline Bytes recoveryDatagram(std::uint32_t start, int row, int k, int m, std::size_t rowBytes,
                              std::uint16_t duration, std::uint8_t fill = 0x33) {
    // The header fields take 8+1+32+16+8+8+8 = 81 bits, hence 11 bytes with the last 7 bits left
    // zero.
    Bytes d(11 + rowBytes, fill);
    // put only sets bits, so `fill` must be cleared from the header first.
    std::fill(d.begin(), d.begin() + 11, 0);
    std::size_t bit = 0;
    // Appends the low `count` bits of a value, highest first. After the single flag bit nothing is
    // byte-aligned: `start` covers bits 9 to 40, so start = 1 sets 0x80 in byte 5.
    auto put = [&](std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i, ++bit) {
            if ((value >> i) & 1) d[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
    };
    put(2, 8);
    put(1, 1);
    put(start, 32);
    put(duration, 16);
    put(static_cast<std::uint64_t>(row), 8);
    put(static_cast<std::uint64_t>(k), 8);
    put(static_cast<std::uint64_t>(m), 8);
    return d;
}

// --- UDP on loopback ---------------------------------------------------------

// A port nobody listens on right now.
inline int freeUdpPort() { return testports::freeUdpPort(); }

// Owns one socket aimed at one target. The host must be a numeric address, since names are not
// resolved.
class UdpSender {
public:
    explicit UdpSender(const std::string& host, int port, const std::string& multicastInterface = "") {
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
            fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
            auto* a = reinterpret_cast<sockaddr_in6*>(&target_);
            a->sin6_family = AF_INET6;
            a->sin6_addr = v6;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            targetLength_ = sizeof(sockaddr_in6);
        } else {
            fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
            auto* a = reinterpret_cast<sockaddr_in*>(&target_);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            targetLength_ = sizeof(sockaddr_in);
            if (!multicastInterface.empty()) {
                in_addr interface{};
                ::inet_pton(AF_INET, multicastInterface.c_str(), &interface);
                ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
                // Lets receivers on this same machine get the group's datagrams.
                const unsigned char loop = 1;
                ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
            }
        }
        // Asks for 8 MiB to absorb bursts; the system may grant less, and the result is not
        // checked.
        const int buffer = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    ~UdpSender() { ::close(fd_); }
    // A copy would close the same descriptor twice.
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // True means the system accepted the whole datagram, not that it arrived.
    bool send(const std::uint8_t* data, std::size_t n) {
        return ::sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr*>(&target_), targetLength_) ==
               static_cast<ssize_t>(n);
    }
    bool send(const Bytes& data) { return send(data.data(), data.size()); }

private:
    int fd_ = -1;
    sockaddr_storage target_{};
    socklen_t targetLength_ = 0;
};

}  // namespace nettest
