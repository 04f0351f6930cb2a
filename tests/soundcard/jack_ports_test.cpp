// The JACK ports of the composite and listening streams on a server of the
// test's own: the names their plans give, the same after a reopen, and the
// listening output kept off the composite's playback port.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "soundcard/jack_ports.h"
#include "soundcard/portaudio_soundcard_stream.h"
#include "soundcard/support/jack_fixture.h"

namespace {

using namespace std::chrono_literals;

class JackPortsTest : public sctest::JackTest {
protected:
    JackPortsTest() { probe_ = jack_client_open(jacktest::clientName("probe").c_str(), JackNoStartServer, nullptr); }
    ~JackPortsTest() override {
        if (probe_ != nullptr) jack_client_close(probe_);
    }

    std::unique_ptr<PortAudioSoundcardStream> makeStream(std::uint32_t channels, JackPortPlan plan) {
        auto stream =
            std::make_unique<PortAudioSoundcardStream>(config(), 0, channels, 192000, StreamDirection::Output);
        stream->setCallback([channels](const float*, float* out, std::uint32_t frames) -> std::int64_t {
            for (std::uint32_t i = 0; i < frames * channels; ++i) out[i] = 0.0f;
            return 0;
        });
        stream->setJackPorts(std::move(plan));
        return stream;
    }

    // The ports of the streams' client now.
    std::set<std::string> streamPorts() const {
        std::set<std::string> out;
        const char** names = jack_get_ports(probe_, "^quendrix:", nullptr, 0);
        for (const char** name = names; names != nullptr && *name != nullptr; ++name) out.insert(*name);
        if (names != nullptr) jack_free(names);
        return out;
    }
    std::set<std::string> connectionsOf(const std::string& port) const {
        std::set<std::string> out;
        jack_port_t* handle = jack_port_by_name(probe_, port.c_str());
        if (handle == nullptr) return out;
        const char** names = jack_port_get_all_connections(probe_, handle);
        for (const char** name = names; names != nullptr && *name != nullptr; ++name) out.insert(*name);
        if (names != nullptr) jack_free(names);
        return out;
    }
    // Waits until the n-th confirmed open.
    bool opened(std::size_t n) { return log().waitFor("Successfully opened sound card", n, 10000ms); }

    jack_client_t* probe_ = nullptr;
};

TEST_F(JackPortsTest, PlannedNamesHoldAtEveryOpenAndTheListeningOutputStaysOffTheComposite) {
    ASSERT_NE(probe_, nullptr);
    auto composite = makeStream(1, JackPortPlan{jack_port_names::kComposite, {}, false});
    auto listening = makeStream(2, JackPortPlan{jack_port_names::kListening, {}, true});
    composite->start();
    ASSERT_TRUE(opened(1));
    listening->start();
    ASSERT_TRUE(opened(2));

    const std::set<std::string> named = {"quendrix:mpx", "quendrix:listen_L", "quendrix:listen_R"};
    EXPECT_EQ(streamPorts(), named);
    EXPECT_EQ(connectionsOf("quendrix:mpx"), std::set<std::string>{"system:playback_1"});
    EXPECT_EQ(connectionsOf("system:playback_1"), std::set<std::string>{"quendrix:mpx"});
    // Both would start at the device's first port: the listening output, on
    // the composite's device, is left for the user to wire.
    EXPECT_TRUE(connectionsOf("quendrix:listen_L").empty());
    EXPECT_TRUE(connectionsOf("quendrix:listen_R").empty());

    // A reopen of each stream: the same names, the same wiring.
    composite->requestRestart();
    ASSERT_TRUE(opened(3));
    listening->stop();
    listening->start();
    ASSERT_TRUE(opened(4));
    EXPECT_EQ(streamPorts(), named);
    EXPECT_EQ(connectionsOf("system:playback_1"), std::set<std::string>{"quendrix:mpx"});
    EXPECT_TRUE(connectionsOf("quendrix:listen_L").empty());

    // Wiring made by hand elsewhere on the device survives a reopen of the
    // composite; a listening port on the composite's port does not.
    ASSERT_EQ(jack_connect(probe_, "quendrix:listen_R", "system:playback_2"), 0);
    ASSERT_EQ(jack_connect(probe_, "quendrix:listen_L", "system:playback_1"), 0);
    composite->requestRestart();
    ASSERT_TRUE(opened(5));
    EXPECT_EQ(connectionsOf("quendrix:listen_R"), std::set<std::string>{"system:playback_2"});
    EXPECT_EQ(connectionsOf("system:playback_1"), std::set<std::string>{"quendrix:mpx"});

    listening->stop();
    composite->stop();
}

}  // namespace
