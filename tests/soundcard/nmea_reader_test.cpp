// The NMEA time reader: the burst parser fed by hand with chosen arrival
// times, and the reader on a real pseudo-terminal pair with the test playing
// the GPS receiver on the master side.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/logged_instance.h"
#include "common/wait.h"
#include "soundcard/gps_nmea_time_reader.h"
#include "soundcard/nmea_burst_parser.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;

// "$GPGGA,hhmmss.00,..." followed by a GSA sentence, as one burst.
std::string ggaBurst(int hhmmss) {
    char text[160];
    std::snprintf(text, sizeof text, "$GPGGA,%06d.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
                                     "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n", hhmmss);
    return text;
}

// Lines logged before this call have all reached the sink once it returns.
void drainLog(qxtest::LoggedInstance& instance) { ASSERT_TRUE(instance.settle()); }

struct Burst {
    double at;  // seconds
    std::string text;
};

struct ParserCase {
    const char* name;
    std::vector<Burst> bursts;
    std::vector<std::uint32_t> published;
    std::vector<std::string> warnings;  // the lines logged at warning level or above, in order
};

// Seconds 1 to n at one-second spacing: enough for the filter to leave its warm-up.
std::vector<Burst> steadyBursts(int n) {
    std::vector<Burst> bursts;
    for (int s = 1; s <= n; ++s) bursts.push_back({static_cast<double>(s), ggaBurst(s)});
    return bursts;
}

std::vector<std::uint32_t> oneTo(int n) {
    std::vector<std::uint32_t> seconds;
    for (int s = 1; s <= n; ++s) seconds.push_back(static_cast<std::uint32_t>(s));
    return seconds;
}

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(NmeaBurstParser, RecognisesBurstsAndSeconds) {
    const std::vector<ParserCase> cases = {
        {"GGA then GSA", {{0.0, ggaBurst(123519)}}, {45'319}, {}},
        {"GN before GP: the first recognised header of each burst",
         {{0.0, "$GNGGA,000010.00,x\r\n$GPRMC,000099.00,x\r\n"}, {1.0, "$GPRMC,000011.00,x\r\n$GNGGA,000098.00,x\r\n"},
          {2.0, "$GPGSV,1\r\n"}},
         {10, 11},
         {}},
        {"one RMC a second, each taken at the next burst",
         {{0.0, "$GPRMC,000010.00,A\r\n"}, {1.0, "$GPRMC,000011.00,A\r\n"}, {2.0, "$GPRMC,000012.00,A\r\n"}},
         {10, 11},
         {}},
        {"86,399 then 0 is consecutive",
         steadyBursts(8) + std::vector<Burst>{{9.0, ggaBurst(235959)}, {10.0, ggaBurst(0)}, {11.0, ggaBurst(1)}},
         oneTo(8) + std::vector<std::uint32_t>{86'399, 0, 1},
         {}},
        // Bursts that did not come are no clock that moved: the reader says
        // when they stop, and the pulse count judges the seconds they bring.
        {"a skipped second", steadyBursts(8) + std::vector<Burst>{{10.0, ggaBurst(10)}},
         oneTo(8) + std::vector<std::uint32_t>{10}, {}},
        {"20 s without sentences", steadyBursts(8) + std::vector<Burst>{{29.0, ggaBurst(29)}, {30.0, ggaBurst(30)}},
         oneTo(8) + std::vector<std::uint32_t>{29, 30}, {}},
        {"a clock that moved: 3.5 s between bursts a second apart",
         steadyBursts(8) + std::vector<Burst>{{11.5, ggaBurst(9)}, {12.5, ggaBurst(10)}},
         oneTo(8) + std::vector<std::uint32_t>{9, 10},
         {"System time offset detected, time difference is 2.5 in NMEA time reader"}},
        {"an empty time field reads 0",
         {{0.0, ggaBurst(5)}, {1.0, "$GPRMC,,V,,,,,,,,,,N*53\r\n$GPGSA,A\r\n"}, {2.0, ggaBurst(7)}},
         {5, 0, 7},
         {}},
        {"a sentence cut short publishes nothing",
         {{0.0, ggaBurst(5)}, {1.0, "$GPGGA,0000$GPGSA,A\r\n"}, {1.05, "$GPGGA,$GPGSA\r\n"}},
         {5},
         {}},
    };
    for (const ParserCase& c : cases) {
        SCOPED_TRACE(c.name);
        qxtest::LoggedInstance instance;
        NmeaBurstParser parser(&instance.config.logger);
        parser.resetTiming();
        parser.resetRecogniser();
        std::vector<std::uint32_t> published;
        for (const Burst& burst : c.bursts) {
            const auto at = static_cast<std::int64_t>(burst.at * 1e9) + kSecond;
            // Sent a byte every millisecond, as a 9600-baud line roughly does.
            for (std::size_t i = 0; i < burst.text.size(); ++i) {
                const std::uint64_t before = parser.publishedCount();
                parser.feed(&burst.text[i], 1, at + static_cast<std::int64_t>(i) * 1'000'000);
                if (parser.publishedCount() != before) published.push_back(parser.latestSecond());
            }
        }
        EXPECT_EQ(published, c.published);
        drainLog(instance);
        std::vector<std::string> warned;
        for (const qxtest::LogEntry& e : instance.sink->entries()) {
            if (e.level >= QuendrixLogger::kWarning) warned.push_back(e.text);
        }
        EXPECT_EQ(warned, c.warnings);
    }
}

TEST(NmeaBurstParser, StampsCarryTheSmoothedTimeOfTheirBurst) {
    NmeaBurstParser parser(nullptr);
    parser.resetTiming();
    parser.resetRecogniser();
    // Bursts every 1.000 s with 3 ms of jitter; the stamp of each second
    // follows its burst's start, not the jitter nor the processing delay.
    for (int s = 1; s <= 40; ++s) {
        const std::int64_t start = s * kSecond + (s % 2 == 0 ? 3'000'000 : -3'000'000);
        const std::string text = ggaBurst(s);
        for (std::size_t i = 0; i < text.size(); ++i) parser.feed(&text[i], 1, start + static_cast<std::int64_t>(i) * 1'000'000);
        ASSERT_EQ(parser.latestSecond(), static_cast<std::uint32_t>(s));
    }
    EXPECT_NEAR(parser.smoothedSecondLength(), 1.0, 1e-4);
    std::uint32_t second = 0;
    double time = 0.0;
    bool found = false;
    for (int slot = 0; slot < NmeaStampHistory::kSlots; ++slot) {
        ASSERT_TRUE(parser.stamps().read(slot, second, time));
        if (second == 40) {
            found = true;
            // The filter's time base is where it first synchronised: the moment the
            // first sentence was processed, a few tens of milliseconds into its burst.
            EXPECT_NEAR(time, 40.0, 0.1);
        }
    }
    EXPECT_TRUE(found);
}

// --- the reader on a pseudo-terminal ---------------------------------------

class Pty {
public:
    Pty() {
        int slave = -1;
        char name[128] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        // The reader opens the slave itself; the test keeps only the master.
        ::close(slave);
        name_ = name;
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { closeMaster(); }
    const std::string& name() const { return name_; }
    void write(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    // Whatever came back to the receiver's side.
    std::string echoed() {
        char buffer[256];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string name_;
};

struct ReaderRig {
    explicit ReaderRig(const std::string& device) : reader(&instance.config) {
        instance.config.settings.nmeaPort.store(-1);
        instance.config.settings.setText(RuntimeSettings::kNmeaDeviceName, device);
    }
    bool waitForSecond(std::uint32_t second) {
        return qxtest::waitUntil([&] { return reader.latestNmeaSecond() == second; }, std::chrono::seconds(2));
    }
    qxtest::LoggedInstance instance;
    GpsNmeaTimeReader reader;
};

TEST(NmeaReaderPty, ReadsTheReceiverAndNeverWritesToIt) {
    Pty pty;
    ReaderRig rig(pty.name());
    rig.reader.start();
    ASSERT_TRUE(rig.instance.sink->waitFor("Successfully opened NMEA device " + pty.name()));
    pty.write(ggaBurst(123519));
    EXPECT_TRUE(rig.waitForSecond(45'319));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pty.echoed(), "");
    rig.reader.stop();
}

// Sentences that stop while the device stays open are said after 2 s, with
// the device, and their return too; the reader's clock is the test's.
TEST(NmeaReaderPty, SentencesThatStopAreSaidAndSoIsTheirReturn) {
    Pty pty;
    platform::ManualSteadyClock clock{100 * kSecond};
    qxtest::LoggedInstance instance;
    instance.config.settings.nmeaPort.store(-1);
    instance.config.settings.setText(RuntimeSettings::kNmeaDeviceName, pty.name());
    GpsNmeaTimeReader reader(&instance.config, clock);
    reader.start();
    ASSERT_TRUE(instance.sink->waitFor("Successfully opened NMEA device " + pty.name()));
    const auto send = [&](int hhmmss, std::uint32_t second) {
        const std::uint64_t before = reader.parser().publishedCount();
        pty.write(ggaBurst(hhmmss));
        return qxtest::waitUntil(
            [&] { return reader.parser().publishedCount() > before && reader.latestNmeaSecond() == second; },
            std::chrono::seconds(2));
    };
    ASSERT_TRUE(send(120000, 43'200));
    clock.set(101 * kSecond);
    ASSERT_TRUE(send(120001, 43'201));
    // 2 s of silence are not yet more than 2 s; a little more is.
    clock.set(103 * kSecond);
    std::this_thread::sleep_for(600ms);
    clock.set(103 * kSecond + 300'000'000);
    const std::string missing = "No NMEA sentences from " + pty.name() + " for 2 s";
    ASSERT_TRUE(instance.sink->waitFor(missing));
    clock.set(106 * kSecond);
    ASSERT_TRUE(send(120006, 43'206));
    ASSERT_TRUE(instance.sink->waitFor("NMEA sentences from " + pty.name() + " again after 5 s"));
    clock.set(107 * kSecond);
    ASSERT_TRUE(send(120007, 43'207));
    reader.stop();
    drainLog(instance);
    std::vector<qxtest::LogEntry> said;
    for (const qxtest::LogEntry& e : instance.sink->entries()) {
        if (e.text.find("NMEA sentences") != std::string::npos || e.text.find("System time") != std::string::npos) {
            said.push_back(e);
        }
    }
    EXPECT_EQ(said, (std::vector<qxtest::LogEntry>{
                        {QuendrixLogger::kWarning, missing},
                        {QuendrixLogger::kInfo, "NMEA sentences from " + pty.name() + " again after 5 s"},
                    }));
}

#if defined(__x86_64__)
// From here on, this process's terminals refuse new settings (tcsetattr's
// ioctl fails with EIO), as a serial driver may; everything else goes on.
void refuseTerminalSettings() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCSETS, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("seccomp");
        std::_Exit(2);
    }
}

TEST(NmeaReaderPty, ALineThatRefusesItsSettingsIsReportedAndReadAsItIs) {
    EXPECT_EXIT(
        {
            Pty pty;
            refuseTerminalSettings();
            ReaderRig rig(pty.name());
            rig.reader.start();
            bool reported = rig.instance.sink->waitFor("Failed to set comm timeouts") &&
                            rig.instance.sink->waitFor("Successfully opened NMEA device " + pty.name());
            // The device stays open: no fault, no reopen.
            std::this_thread::sleep_for(300ms);
            reported = reported && rig.reader.openCount() == 1 && rig.instance.sink->count("NMEA device") == 1;
            rig.reader.stop();
            std::_Exit(reported ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A line that takes its settings says nothing of it.
    Pty pty;
    ReaderRig rig(pty.name());
    rig.reader.start();
    ASSERT_TRUE(rig.instance.sink->waitFor("Successfully opened NMEA device " + pty.name()));
    rig.reader.stop();
    drainLog(rig.instance);
    EXPECT_EQ(rig.instance.sink->count("Failed to set comm timeouts"), 0U);
}
#endif

TEST(NmeaReaderPty, ReceiverGoneReportsEndOfFileThenTheOpenFailureOnce) {
    // The receiver is named through a link, as /dev/serial/by-id names one, and
    // unplugging takes the link away first: a freed pty number can go at once to
    // a pty another program opens, which the reader must not find under this name.
    auto pty = std::make_unique<Pty>();
    const std::string name = ::testing::TempDir() + "qx_nmea_link_" + std::to_string(::getpid());
    ::unlink(name.c_str());
    ASSERT_EQ(::symlink(pty->name().c_str(), name.c_str()), 0);
    ReaderRig rig(name);
    rig.reader.start();
    ASSERT_TRUE(rig.instance.sink->waitFor("Successfully opened NMEA device " + name));
    ::unlink(name.c_str());
    pty.reset();
    EXPECT_TRUE(rig.instance.sink->waitFor("Unexpected EOF for NMEA device " + name));
    const std::string failure = "Failed to open NMEA device " + name + ": error #2 (No such file or directory)";
    EXPECT_TRUE(rig.instance.sink->waitFor(failure));
    // Two more attempts, one report.
    std::this_thread::sleep_for(2200ms);
    EXPECT_EQ(rig.instance.sink->count(failure), 1U);
    const auto before = std::chrono::steady_clock::now();
    rig.reader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
}

TEST(NmeaReaderPty, TheWaitBeforeAReopenGrowsToTenSeconds) {
    const struct {
        std::int32_t repeats;
        int milliseconds;
    } cases[] = {{0, 1000},  {1, 2000},  {2, 4000}, {3, 8000}, {4, 10'000}, {5, 10'000},
                 {-1, 1000}, {std::numeric_limits<std::int32_t>::max(), 10'000}};
    for (const auto& c : cases) EXPECT_EQ(GpsNmeaTimeReader::reopenWaitMs(c.repeats), c.milliseconds) << c.repeats;
}

TEST(NmeaReaderPty, ADeviceThatReadsEndOfFileIsReopenedAfterAWaitAndReportedOnce) {
    // /dev/null is a character device whose every read is an end of file.
    ReaderRig rig("/dev/null");
    const auto started = std::chrono::steady_clock::now();
    rig.reader.start();
    ASSERT_TRUE(rig.instance.sink->waitFor("Unexpected EOF for NMEA device /dev/null"));
    // The first open, then one a second after the end of file, then one two
    // seconds after the next.
    qxtest::waitUntil([&] { return rig.reader.openCount() >= 3; }, 20s);
    const auto third = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.reader.openCount(), 3U);
    EXPECT_GE(third - started, 2900ms);
    const auto before = std::chrono::steady_clock::now();
    rig.reader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    EXPECT_LE(rig.reader.openCount(), 4U);
    drainLog(rig.instance);
    EXPECT_EQ(rig.instance.sink->count("Unexpected EOF for NMEA device /dev/null"), 1U);
    // The series' first reopen is logged, the later ones are not.
    EXPECT_EQ(rig.instance.sink->count("Successfully opened NMEA device /dev/null"), 2U);
}

TEST(NmeaReaderPty, FollowsANameChangeAndStopsPromptly) {
    Pty first;
    Pty second;
    ReaderRig rig(first.name());
    rig.reader.start();
    ASSERT_TRUE(rig.instance.sink->waitFor("Successfully opened NMEA device " + first.name()));
    const auto changed = std::chrono::steady_clock::now();
    rig.instance.config.settings.setText(RuntimeSettings::kNmeaDeviceName, second.name());
    ASSERT_TRUE(rig.instance.sink->waitFor("Successfully opened NMEA device " + second.name()));
    EXPECT_LT(rig.instance.sink->firstAt("Successfully opened NMEA device " + second.name()) - changed, 1000ms);
    second.write(ggaBurst(10203));
    EXPECT_TRUE(rig.waitForSecond(3'723));
    const auto before = std::chrono::steady_clock::now();
    rig.reader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    EXPECT_FALSE(rig.reader.running());
}

TEST(NmeaReaderPty, RefusesAFifoWithoutHanging) {
    const std::string fifo = "/tmp/qx_nmea_fifo_" + std::to_string(::getpid());
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ReaderRig rig(fifo);
    rig.reader.start();
    EXPECT_TRUE(rig.instance.sink->waitFor("Failed to open NMEA device " + fifo + ": error #19 (No such device)"));
    const auto before = std::chrono::steady_clock::now();
    rig.reader.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    ::unlink(fifo.c_str());
}

TEST(NmeaReaderPty, NumberedPortsNameSerialDevices) {
    EXPECT_EQ(GpsNmeaTimeReader::devicePath(1, "x"), "/dev/ttyS0");
    EXPECT_EQ(GpsNmeaTimeReader::devicePath(4, "x"), "/dev/ttyS3");
    EXPECT_EQ(GpsNmeaTimeReader::devicePath(-1, "/dev/ttyUSB0"), "/dev/ttyUSB0");
}

}  // namespace
