// GPS mode on a paced sound card: a JACK server with 4096-frame periods, a
// peer client that plays the 1 PPS into the card's input 0 and loops its
// output 1 back into input 1, and NMEA sentences on a pseudo-terminal. The
// output must see one pulse every 192,000 frames, tie the pulses to the NMEA
// seconds, lock its loopback measurement on one period, and play the
// reference on channel 1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/gps_mark_ring.h"
#include "platform/real_fft.h"
#include "soundcard/gps_synced_soundcard_output.h"
#include "soundcard/portaudio_soundcard_stream.h"
#include "soundcard/portaudio_wrapper.h"
#include "soundcard/support/jack_server.h"
#include "common/logged_instance.h"
#include "common/wait.h"
#include "soundcard/support/source_player.h"

namespace {

using namespace std::chrono_literals;

// The peer script, its standard output read line by line.
class Peer {
public:
    Peer(const std::string& server, const std::string& file, double seconds) {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
        const std::string script = std::string(QX_TESTS_DIR) + "/soundcard/support/gps_jack_peer.py";
        const std::string secs = std::to_string(seconds);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execl(QX_PYTHON, QX_PYTHON, script.c_str(), server.c_str(), file.c_str(), secs.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        stdin_ = toChild[1];
        stdout_ = fromChild[0];
    }
    ~Peer() {
        ::close(stdin_);
        qxtest::waitUntil([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, WNOHANG);
        ::close(stdout_);
    }
    // Waits for a line holding `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto pos = seen_.find(text);
            if (pos != std::string::npos) return true;
            pollfd entry{stdout_, POLLIN, 0};
            if (::poll(&entry, 1, 100) > 0) {
                char buffer[256];
                const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
                if (n <= 0) return seen_.find(text) != std::string::npos;
                seen_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return seen_.find(text) != std::string::npos;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string seen_;
};

// A GPS receiver on the master side of a pseudo-terminal: one GGA burst per
// wall-clock second, counting up from 12:00:00.
class NmeaFeed {
public:
    NmeaFeed() {
        int slave = -1;
        char name[128] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        ::close(slave);
        name_ = name;
        thread_ = std::thread([this] {
            std::uint32_t second = 12 * 3600;
            while (running_.load()) {
                const std::string text =
                    fmt::format("$GPGGA,{:02}{:02}{:02}.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
                                "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n",
                                second / 3600, second / 60 % 60, second % 60);
                if (::write(master_, text.data(), text.size()) > 0) last_.store(second);
                ++second;
                for (int i = 0; i < 10 && running_.load(); ++i) std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~NmeaFeed() {
        running_.store(false);
        thread_.join();
        ::close(master_);
    }
    const std::string& name() const { return name_; }
    std::uint32_t last() const { return last_.load(); }

private:
    int master_ = -1;
    std::string name_;
    std::atomic<bool> running_{true};
    std::atomic<std::uint32_t> last_{0};
    std::thread thread_;
};

class GpsJackTest : public ::testing::Test {
protected:
    GpsJackTest() : server_(std::make_unique<jacktest::JackServer>(192000, 4096)) {
        platform::RealFft::prepare();
        PortaudioWrapper::instance().start(&instance_.config);
    }
    ~GpsJackTest() override {
        PortaudioWrapper::instance().shutdown();
        server_.reset();
        platform::RealFft::release();
    }
    QuendrixInstanceConfig* config() { return &instance_.config; }

    qxtest::LoggedInstance instance_;
    std::unique_ptr<jacktest::JackServer> server_;
};

TEST_F(GpsJackTest, PulsesNmeaLoopbackAndReferenceOnAPacedCard) {
    NmeaFeed feed;
    RuntimeSettings& settings = config()->settings;
    settings.nmeaPort.store(-1);
    settings.setText(RuntimeSettings::kNmeaDeviceName, feed.name());
    settings.loopbackInputChannel.store(1);
    settings.loopbackOutputChannel.store(1);

    auto player = std::make_shared<sctest::SourcePlayer>(config(), sctest::SourcePlayer::pilotAndTone);
    GpsMarkRing marks;
    auto stream = std::make_unique<PortAudioSoundcardStream>(config(), 0, 2, 192000, StreamDirection::Duplex);
    auto output = std::make_unique<GpsSyncedSoundcardOutput>(stream.get(), player, &marks, config());
    stream->start();
    output->start();
    ASSERT_TRUE(instance_.sink->waitFor("Successfully opened NMEA device " + feed.name()));
    ASSERT_TRUE(instance_.sink->waitFor("Resetting soundcard speed counter (isFirstCallback: true"));

    const std::string recording = "/tmp/qx_gps_ref_" + std::to_string(::getpid()) + ".f32";
    Peer peer(server_->name(), recording, 3.0);
    ASSERT_TRUE(peer.waitFor("ready", 10s));

    // Pulses regular and tied to NMEA within seconds; the loopback needs 16
    // markers (22 s) and its settling (about 25 s more).
    bool pulses = false;
    bool nmea = false;
    bool loopback = false;
    GpsStatus s;
    const auto end = std::chrono::steady_clock::now() + 80s;
    while (std::chrono::steady_clock::now() < end && !(pulses && nmea && loopback)) {
        std::this_thread::sleep_for(200ms);
        s = config()->gpsStatus.load();
        pulses = pulses || (s.pulsesPresent && s.pulsesReliable && fmt::format("{:.1f}", s.pulseInterval) == "192000.0");
        const std::uint32_t fed = feed.last();
        nmea = nmea || (s.nmeaOk && s.pulsesMatchNmea && s.nmeaSecondAtPulse + 2 >= fed && s.nmeaSecondAtPulse <= fed &&
                        (s.nmeaSecond + 86'400 - s.nmeaSecondAtPulse) % 86'400 < 5);
        loopback = loopback || (s.loopbackLocked && fmt::format("{:.2f}", s.loopbackDelay * 1e6) == "21333.33");
    }
    EXPECT_TRUE(pulses) << s.pulseInterval;
    EXPECT_TRUE(nmea) << s.nmeaSecondAtPulse << " " << s.nmeaSecond;
    EXPECT_TRUE(loopback) << s.loopbackDelay;
    EXPECT_EQ(s.lockState, kNoSync);  // the source stream carries no marks

    // Channel 1 plays the reference table, marker and all, cycle after cycle.
    ASSERT_TRUE(peer.waitFor("recorded", 20s));
    std::vector<float> played(3 * 192000);
    {
        std::ifstream in(recording, std::ios::binary);
        in.read(reinterpret_cast<char*>(played.data()), static_cast<std::streamsize>(played.size() * sizeof(float)));
        ASSERT_TRUE(in.good());
    }
    ::unlink(recording.c_str());
    const float* reference = output->loopback().referenceSignal();
    // Every marker (the table's first 128 frames) is followed by the table
    // to the end of its period. A loaded machine may make the server drop a
    // period now and then, so the markers are checked one by one rather than
    // the recording as a whole.
    int markers = 0;
    for (std::size_t p = 0; p + 4096 <= played.size(); ++p) {
        if (!std::equal(reference, reference + 128, played.begin() + static_cast<std::ptrdiff_t>(p))) continue;
        ++markers;
        const std::size_t periodEnd = (p / 4096 + 1) * 4096;
        for (std::size_t i = p; i < std::min(periodEnd, played.size()); ++i) {
            ASSERT_EQ(played[i], reference[i - p]) << i;
        }
    }
    EXPECT_GE(markers, 2);

    stream->stop();
    output->stop();
}

}  // namespace
