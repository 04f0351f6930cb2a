// Browsers polling the update protocol: thirteen WebSocket sessions (the most
// the server keeps) each ask for the records of the "/stream" page, displays
// included, as fast as the server answers, while a writer feeds both display
// histories at 192 kHz in real time. The whole program is held to one core.
// The target: 60 replies a second for each session, 780 in all.

#include <benchmark/benchmark.h>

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
#include "web/support/web_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// The "/stream" page: title, notifications, the meter bar's three displays and the page's widgets.
std::string streamRecords(bool forced) {
    // The flag goes into the last field of each record, so one call makes either a fully forced
    // request or a fully unforced one.
    const char* f = forced ? "1" : "0";
    std::string path;
    // Appends one record as id, 0, width, height and flag, closed by a slash: add(11159, 300, 60)
    // unforced gives "11159,0,300,60,0/". The slash also separates the records, so calls can
    // follow in any number.
    const auto add = [&](int id, int width, int height) {
        path += std::to_string(id) + ",0," + std::to_string(width) + "," + std::to_string(height) + "," + f + "/";
    };
    add(11030, 0, 0);
    add(11771, 0, 0);
    add(11086, 0, 0);
    add(11159, 300, 60);
    add(10252, 600, 120);
    add(10251, 400, 120);
    // These ids carry no size of their own. With the six records above they make 22 records in
    // each request.
    for (const int id : {4647, 4648, 5889, 7395, 8097, 4649, 4650, 6675, 7966, 8098, 7967, 7970, 7968, 7969, 8099,
                         13185}) {
        add(id, 0, 0);
    }
    return path;
}

// Stands in for the machine's adapter list, so that the network choices in the tree are the same
// on every host.
int fixedAdapters(std::vector<ListEntry>& out) {
    out = {{"lo", "127.0.0.1", "::1", 1}};
    return 0;
}

// Everything the parameter tree reads, built without the shell. The context holds plain pointers
// to sibling members, so an object must stay where it was built. The model is declared last and
// therefore destroyed first, while what the context points to still exists.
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
    // Set before any thread is started here, because a new thread inherits the mask of the one
    // that creates it: server, writer and browsers then share core 0.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ::sched_setaffinity(0, sizeof one, &one);

    Decoder decoder;
    QuendrixInstanceConfig instance;
    web::BrowserSessions sessions;
    web::ProtocolSources sources;
    sources.instance = &instance;
    sources.packets = &decoder.packets;
    sources.firstHistory = &decoder.first;
    sources.secondHistory = &decoder.second;
    web::UpdateProtocol protocol(sessions, sources);
    web::RouteTable routes;
    protocol.install(routes);
    web::WebContext context;
    context.model = decoder.model.get();
    context.whiteListText = [] { return std::string("/0"); };
    const int port = webtest::freePort();
    // Context and routes are moved in, so both must be complete by now. The wait that follows
    // matters because a browser that fails to connect gives up without a second try.
    web::HttpServer server(std::move(context), port, std::move(routes));
    while (server.listeningPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<float> block(1024);
        std::int64_t n = 0;
        auto due = Clock::now();
        while (!stop.load()) {
            // A sawtooth from -21800 to 21700 that repeats every 436 samples, about 440 Hz at 192
            // kHz.
            for (float& sample : block) sample = static_cast<float>((n++ % 436) - 218) * 100.0f;
            decoder.first.write(block.data(), 1024);
            decoder.second.write(block.data(), 1024);
            // 1024 samples at 192 kHz last 5333 µs. The due time advances from its previous value,
            // not from now, so a late wake-up is caught up and the mean rate holds.
            due += std::chrono::microseconds(5333);
            std::this_thread::sleep_until(due);
        }
    });

    for (auto _ : state) {
        std::atomic<std::int64_t> replies{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> browsers;
        for (int b = 0; b < web::BrowserSessions::kSlots; ++b) {
            std::int32_t id = 0;
            {
                auto lock = decoder.model->lockSettings(std::chrono::milliseconds(2000));
                id = sessions.allocateSession();
            }
            // The id is captured by value since it ends with this loop turn; what is captured by
            // reference outlives the thread, which is joined below.
            browsers.emplace_back([&, id] {
                const int fd = webtest::openWebSocket(port);
                if (fd < 0) return;
                const std::string prefix = "/update" + std::to_string(id) + "/";
                bool forced = true;
                while (!done.load()) {
                    // The next request leaves only after the last reply is complete, so a session
                    // has one request open at a time.
                    webtest::sendAll(fd, webtest::clientFrame(prefix + streamRecords(forced)));
                    forced = false;
                    // A reply may come in several frames; the last has FIN set.
                    webtest::ServerFrame frame;
                    do {
                        frame = webtest::readFrame(fd);
                    } while (frame.first != 0 && (frame.first & 0x80) == 0);
                    if (frame.first == 0) break;
                    // Counts whole replies, not frames: one that comes as 0x01 and then 0x80 adds
                    // one.
                    replies.fetch_add(1);
                }
                ::close(fd);
            });
        }
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        done.store(true);
        for (std::thread& browser : browsers) browser.join();
        // Taken after the joins, so replies still under way when the three seconds end count in
        // both the total and the time.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["replies_per_s"] = static_cast<double>(replies.load()) / seconds;
    }
    // The writer must end before the decoder, whose histories it fills, goes out of scope.
    stop.store(true);
    writer.join();
}
// One round only: each round allocates a session for every slot, and nothing here gives them back.
BENCHMARK(BM_StreamPageSessions)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
