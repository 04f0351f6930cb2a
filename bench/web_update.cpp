// Browsers polling the update protocol: thirteen WebSocket sessions (the most
// the server keeps) each ask for the records of the "/stream" page, displays
// included, as fast as the server answers, while a writer feeds both display
// histories at 192 kHz in real time. The whole program is held to one core.
// The target: 60 replies a second for each session, 780 in all.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "output/old_samples.h"
#include "params/network_interfaces.h"
#include "params/param_owner.h"
#include "params/parameter_model.h"
#include "params/parameter_tree.h"
#include "params/settings_record.h"
#include "runtime/gps_status.h"
#include "runtime/instance_config.h"
#include "runtime/packet_history.h"
#include "web/browser_sessions.h"
#include "web/http_server.h"
#include "web/routes.h"
#include "web/update_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// A browser's side of the WebSocket, as small as the measurement needs.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool readExactly(int fd, char* into, std::size_t count) {
    while (count > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return false;
        const ssize_t n = ::recv(fd, into, count, 0);
        if (n <= 0) return false;
        into += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

int openWebSocket(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char reply[203];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    sendAll(fd, "GET /websocket HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    if (!readExactly(fd, reply, sizeof reply)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string clientFrame(std::string_view payload) {
    std::string frame = "\x81";
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    frame.append(4, '\0');  // a zero mask leaves the payload as it is
    frame.append(payload);
    return frame;
}

// Reads one server frame into `payload`; its first byte, or 0 on failure.
std::uint8_t readFrame(int fd, std::vector<char>& payload) {
    unsigned char head[2];
    if (!readExactly(fd, reinterpret_cast<char*>(head), 2)) return 0;
    std::uint64_t length = head[1] & 0x7F;
    if (length == 126 || length == 127) {
        unsigned char extended[8];
        const std::size_t size = length == 126 ? 2 : 8;
        if (!readExactly(fd, reinterpret_cast<char*>(extended), size)) return 0;
        length = 0;
        for (std::size_t i = 0; i < size; ++i) length = length << 8 | extended[i];
    }
    payload.resize(static_cast<std::size_t>(length));
    if (length > 0 && !readExactly(fd, payload.data(), payload.size())) return 0;
    return head[0];
}

// The "/stream" page: title, notifications, the meter bar's three displays and the page's widgets.
std::string streamRecords(bool forced) {
    const char* f = forced ? "1" : "0";
    std::string path;
    const auto add = [&](int id, int width, int height) {
        path += std::to_string(id) + ",0," + std::to_string(width) + "," + std::to_string(height) + "," + f + "/";
    };
    add(11030, 0, 0);
    add(11771, 0, 0);
    add(11086, 0, 0);
    add(11159, 300, 60);
    add(10252, 600, 120);
    add(10251, 400, 120);
    for (const int id : {4647, 4648, 5889, 7395, 8097, 4649, 4650, 6675, 7966, 8098, 7967, 7970, 7968, 7969, 8099,
                         13185}) {
        add(id, 0, 0);
    }
    return path;
}

int fixedAdapters(std::vector<ListEntry>& out) {
    out = {{"lo", "127.0.0.1", "::1", 1}};
    return 0;
}

struct Decoder {
    Decoder() : networks(nullptr, fixedAdapters), first(192000.0f, true), second(192000.0f, false) {
        context.settings = &settings;
        context.web = &web;
        context.networks = &networks;
        context.packetHistory = &packets;
        context.gpsStatus = &gps;
        context.firstHistory = &first;
        context.secondHistory = &second;
        model = std::make_unique<ParameterModel>(owner);
        model->buildNetworkChoices(networks.names());
        const std::vector<ParameterModel::DeviceEntry> cards = {{0, "Speakers", "Speakers (ALSA)"}};
        model->buildOutputDeviceChoices(cards);
        buildParameterTree(*model, context);
    }

    ParamOwner owner;
    SettingsRecord settings;
    CommonBase web;
    NetworkInterfaceList networks;
    PacketHistory packets;
    GpsStatusStore gps;
    OldSamples first;
    OldSamples second;
    TreeContext context;
    std::unique_ptr<ParameterModel> model;
};

void BM_StreamPageSessions(benchmark::State& state) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ::sched_setaffinity(0, sizeof one, &one);

    Decoder decoder;
    QuendrixInstanceConfig instance;
    Web::BrowserSessions sessions;
    Web::ProtocolSources sources;
    sources.instance = &instance;
    sources.packets = &decoder.packets;
    sources.firstHistory = &decoder.first;
    sources.secondHistory = &decoder.second;
    Web::UpdateProtocol protocol(sessions, sources);
    Web::RouteTable routes;
    protocol.install(routes);
    Web::WebContext context;
    context.model = decoder.model.get();
    context.whiteListText = [] { return std::string("/0"); };
    const int port = freePort();
    Web::HttpServer server(std::move(context), port, std::move(routes));
    while (server.listeningPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<float> block(1024);
        std::int64_t n = 0;
        auto due = Clock::now();
        while (!stop.load()) {
            for (float& sample : block) sample = static_cast<float>((n++ % 436) - 218) * 100.0f;
            decoder.first.write(block.data(), 1024);
            decoder.second.write(block.data(), 1024);
            due += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(due);
        }
    });

    for (auto _ : state) {
        std::atomic<std::int64_t> replies{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> browsers;
        for (int b = 0; b < Web::BrowserSessions::kSlots; ++b) {
            std::int32_t id = 0;
            {
                auto lock = decoder.model->lockSettings(std::chrono::milliseconds(2000));
                id = sessions.allocateSession();
            }
            browsers.emplace_back([&, id] {
                const int fd = openWebSocket(port);
                if (fd < 0) return;
                const std::string prefix = "/update" + std::to_string(id) + "/";
                std::vector<char> payload;
                bool forced = true;
                while (!done.load()) {
                    sendAll(fd, clientFrame(prefix + streamRecords(forced)));
                    forced = false;
                    std::uint8_t first = 0;
                    do {
                        first = readFrame(fd, payload);
                    } while (first != 0 && (first & 0x80) == 0);
                    if (first == 0) break;
                    replies.fetch_add(1);
                }
                ::close(fd);
            });
        }
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        done.store(true);
        for (std::thread& browser : browsers) browser.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["replies_per_s"] = static_cast<double>(replies.load()) / seconds;
    }
    stop.store(true);
    writer.join();
}
BENCHMARK(BM_StreamPageSessions)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
