// Datagrams from outside cannot flood the log. A running receiver with the real
// logging chain (console, trace buffer, dated log file) takes a stream whose
// recovery rows alternate between spans longer and shorter than the decoder
// delay, mixed with random junk, at about 1,000 datagrams a second. The file
// and the console, read while the logger runs, hold each text at most once a
// second (plus the first) and each cause's trace history at most once, each
// dump named after its problem and holding its line in the order logged. A
// junk flood that lasts, run on clocks the test moves, leaves the file growing
// by at most 100 KB a minute once its first 35 s are over.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "receiver/quendrix_receiver.h"
#include "receiver/reception_test_support.h"
#include "runtime/logging_setup.h"
#include "runtime/support/log_test_support.h"

namespace logflood {

using nettest::Bytes;

constexpr std::uint16_t kFloodDuration = 2040;

// A recovery row of a block of `k` packets from `start`, any row bytes.
Bytes recoveryRow(std::uint32_t start, int k, std::size_t rowBytes) {
    return nettest::recoveryDatagram(start, 0, k, 1, rowBytes, kFloodDuration, 0x5a);
}

struct Line {
    std::string time;   // "2026-12-18 13:30:00.123": in order as text
    std::string level;  // as printed, blanks included
    std::string text;
};

// "2026-12-18 13:30:00.123 level: text" split after the time stamp.
std::vector<Line> parseLines(const std::string& log) {
    std::vector<Line> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 24) continue;
        const std::size_t colon = line.find(": ", 24);
        if (colon == std::string::npos) continue;
        out.push_back({line.substr(0, 23), line.substr(24, colon - 24), line.substr(colon + 2)});
    }
    return out;
}

// A text with its numbers (signs and separators next to digits included) and
// the limiter's note about repeats taken out.
std::string causeOf(const std::string& text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::string joiners = ".,:-+";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (digit(c)) continue;
        if (joiners.find(c) != std::string::npos &&
            ((i > 0 && digit(text[i - 1])) || (i + 1 < text.size() && digit(text[i + 1])))) {
            continue;
        }
        out += c;
    }
    const std::string note = " ( repeats left out)";
    if (out.size() >= note.size() && out.compare(out.size() - note.size(), note.size(), note) == 0) {
        out.resize(out.size() - note.size());
    }
    return out;
}

struct Tally {
    std::map<std::string, int> perCause;  // lines outside trace dumps
    std::map<std::string, int> problemCauses;  // warning or worse
    int dumps = 0;
    int traceLines = 0;
};

Tally tally(const std::vector<Line>& lines) {
    Tally t;
    for (const Line& l : lines) {
        if (l.level == "--------Trace") {
            ++t.dumps;
            continue;
        }
        if (l.level == "--------End trace") continue;
        if (l.level == "   trace") {
            ++t.traceLines;
            continue;
        }
        // The problem a dump is for, and what else came meanwhile, are written in it.
        const std::string cause = causeOf(l.text);
        ++t.perCause[cause];
        if (l.level != "    info") ++t.problemCauses[cause];
    }
    return t;
}

// What a dump is for, as its opening marker names it, and what it holds.
struct Dump {
    std::string cause;          // the problem text the marker quotes
    bool causeInIt = false;     // that problem's line is in the dump, at a warning or worse
    int traceBefore = 0;        // trace lines before it
    std::string outOfOrder;     // the first line older than the one before it
    bool closed = false;
};

std::vector<Dump> dumpsOf(const std::vector<Line>& lines) {
    std::vector<Dump> out;
    bool open = false;
    std::string last;
    for (const Line& l : lines) {
        if (l.level == "--------Trace") {
            Dump d;
            const std::string start = "around \"";
            const std::size_t end = l.text.rfind('"');
            if (l.text.rfind(start, 0) == 0 && end > start.size()) d.cause = l.text.substr(start.size(), end - start.size());
            out.push_back(d);
            open = true;
            last = l.time;
            continue;
        }
        if (!open) continue;
        Dump& d = out.back();
        if (l.time < last && d.outOfOrder.empty()) d.outOfOrder = l.time + " " + l.text;
        last = l.time;
        if (l.level == "--------End trace") {
            d.closed = true;
            open = false;
        } else if (l.level == "   trace") {
            d.traceBefore += d.causeInIt ? 0 : 1;
        } else if (!d.causeInIt && l.level != "    info" && l.text == d.cause) {
            d.causeInIt = true;
        }
    }
    return out;
}

class LoggedStation {
public:
    // The receiver's limits read `steady`, the trace buffer's budget and the file `wall`.
    explicit LoggedStation(const platform::SteadyClock& steady = platform::systemSteadyClock(),
                           const platform::Clock& wall = platform::systemClock()) {
        QuendrixLogger::setupLogging(config.logger, tmp.path().string(), QuendrixLogger::FileLogSink::kDefaultFolderLimitMiB,
                                     wall);
        player = std::make_shared<rxtest::RecordingPlayer>(&config);
        QuendrixReceiver::Options options;
        options.runArrivalTimer = false;
        receiver = std::make_unique<QuendrixReceiver>(player, &config, std::move(options), steady);
        port = nettest::freeUdpPort();
        receiver->transport().setSourcePort(receiver->transport().addSource(), port);
        receiver->start();
        sender = std::make_unique<nettest::UdpSender>("127.0.0.1", port);
    }
    ~LoggedStation() {
        receiver->stop();
        receiver.reset();
        config.logger.shutdown();
    }

    // The log file as it stands once everything logged so far is in it.
    std::string settledFile() {
        static int counter = 0;
        const std::string marker = "-- flood settled " + std::to_string(counter++) + " --";
        config.logger.log(QuendrixLogger::kInfo, "{}", marker);
        std::string text;
        qxtest::waitUntil(
            [&] {
                const auto files = logtest::filesIn(tmp.path());
                text = files.empty() ? std::string() : logtest::readFile(tmp.path() / files.back());
                return text.find(marker) != std::string::npos;
            },
            10.0);
        return text;
    }

    logtest::TempFolder tmp;
    QuendrixInstanceConfig config;
    std::shared_ptr<rxtest::RecordingPlayer> player;
    std::unique_ptr<QuendrixReceiver> receiver;
    int port = 0;
    std::unique_ptr<nettest::UdpSender> sender;
};

}  // namespace logflood

namespace {

TEST(LogFlood, DatagramsAtTheReceiverLeaveEachTextOnceASecondInFileAndConsole) {
    using namespace logflood;
    constexpr double kFloodSeconds = 4.0;
    logtest::FdCapture console(1);
    auto station = std::make_unique<LoggedStation>();

    std::mt19937 random(38);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> junkLength(1, 600);
    std::uint32_t ts = 1'000'000;
    std::uint64_t sent = 0;
    const auto begin = std::chrono::steady_clock::now();
    int round = 0;
    while (std::chrono::steady_clock::now() - begin < std::chrono::duration<double>(kFloodSeconds)) {
        // Ten datagrams every 10 ms: four of the stream, two rows of a long and
        // a short block around it, four of junk.
        for (int i = 0; i < 4; ++i, ts += kFloodDuration) station->sender->send(rxtest::normalPacket(ts, 64, 7));
        station->sender->send(recoveryRow(ts - 8 * kFloodDuration, 96, 8));  // 195,839 samples: over 1 s
        station->sender->send(recoveryRow(ts - 4 * kFloodDuration, 4, 8));   // within the delay
        for (int i = 0; i < 4; ++i) {
            Bytes junk(static_cast<std::size_t>(junkLength(random)));
            for (auto& b : junk) b = static_cast<std::uint8_t>(byte(random));
            station->sender->send(junk);
        }
        sent += 10;
        ++round;
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * round));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Everything sent has been taken in and handled before the file is read.
    EXPECT_TRUE(qxtest::waitUntil([&] { return station->receiver->transport().datagramsStored() >= sent * 9 / 10; }, 10.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string file = station->settledFile();
    const std::string screen = console.peek();
    station.reset();
    console.finish();

    // Each text at most once a second, the first one included, and one more
    // for a second boundary crossed while the flood ends.
    const int perText = 2 + static_cast<int>(std::ceil(seconds));
    const Tally inFile = tally(parseLines(file));
    const Tally onScreen = tally(parseLines(screen));
    const std::string delayText = causeOf(
        "The decoder delay is too short for the error correction userSettings. Increase the decoder delay to at "
        "least 1.020 seconds or decrease the error correction delay in the encoder.");
    EXPECT_GE(inFile.perCause.count(delayText), 1u) << "the flood did not reach the delay check";
    for (const Tally* t : {&inFile, &onScreen}) {
        for (const auto& [cause, count] : t->perCause) EXPECT_LE(count, perText) << cause;
    }
    // A cause dumps its trace history at most once a minute: once here.
    EXPECT_LE(inFile.dumps, static_cast<int>(inFile.problemCauses.size()));
    EXPECT_LE(inFile.traceLines, inFile.dumps * 512);
    EXPECT_EQ(onScreen.traceLines, 0);
    EXPECT_EQ(onScreen.dumps, 0);
    // Each dump, as the file stood while the logger ran, names the problem it
    // is for and holds its line after the trace lines that came before it, all
    // in the order they were logged; only the latest may still be open.
    const std::vector<Dump> dumps = dumpsOf(parseLines(file));
    EXPECT_GE(dumps.size(), 1u);
    for (std::size_t i = 0; i < dumps.size(); ++i) {
        const Dump& d = dumps[i];
        SCOPED_TRACE("dump " + std::to_string(i) + " around \"" + d.cause + "\"");
        EXPECT_FALSE(d.cause.empty());
        EXPECT_TRUE(d.causeInIt);
        EXPECT_LE(d.traceBefore, 16);
        EXPECT_EQ(d.outOfOrder, "");
        if (i + 1 < dumps.size()) EXPECT_TRUE(d.closed);
    }
    // The whole file: lines of at most 512 bytes, each text at most perText
    // times, and one dump of at most 514 lines for each cause.
    const std::size_t bound =
        512 * (static_cast<std::size_t>(perText) * inFile.perCause.size() + inFile.problemCauses.size() * 514);
    EXPECT_LE(file.size(), bound);
    EXPECT_LE(screen.size(), file.size());
    std::printf("flood of %llu datagrams in %.1f s: file %zu bytes, %zu texts, %d dumps; console %zu bytes\n",
                static_cast<unsigned long long>(sent), seconds, file.size(), inFile.perCause.size(), inFile.dumps,
                screen.size());
}

// A minute and a half of junk, 500 datagrams a second on clocks the test
// moves by a second after each 500: plain packets with stray
// timestamps, recovery rows of stray blocks and random bytes. Once the flood
// has lasted 35 s the file grows by at most 100 KB a minute: the limited
// lines have backed off to once a minute, and the trace histories share one
// dump a minute.
TEST(LogFlood, AJunkFloodThatLastsGrowsTheFileByAtMost100KBAMinuteAfter35Seconds) {
    using namespace logflood;
    platform::ManualSteadyClock steady(1'000'000'000);
    // Today at noon, local time: the flood's minute and a half never meets the
    // log's daily change of file at 03:00, whenever the test runs.
    const std::time_t now = std::time(nullptr);
    std::tm noon{};
    localtime_r(&now, &noon);
    noon.tm_hour = 12;
    noon.tm_min = 0;
    noon.tm_sec = 0;
    noon.tm_isdst = -1;
    platform::ManualClock wall(static_cast<std::int64_t>(std::mktime(&noon)) * 10'000'000);
    auto station = std::make_unique<LoggedStation>(steady, wall);
    std::mt19937 random(48);
    const auto junk = [&random]() -> Bytes {
        switch (random() % 3) {
        case 0: return rxtest::normalPacket(static_cast<std::uint32_t>(random()), 8 + random() % 200, 7);
        case 1: {
            const int k = 1 + static_cast<int>(random() % 15);
            const int m = 1 + static_cast<int>(random() % 7);
            return nettest::recoveryDatagram(static_cast<std::uint32_t>(random()), static_cast<int>(random() % m), k,
                                             m, 8 + random() % 200, kFloodDuration, 0x5a);
        }
        default: {
            Bytes d(1 + random() % 600);
            for (auto& b : d) b = static_cast<std::uint8_t>(random());
            return d;
        }
        }
    };
    constexpr int kPerSecond = 500;
    // Small bursts a millisecond apart: the log queue takes a burst's trace
    // lines, and the socket holds what the receiver has not taken yet.
    constexpr int kBurst = 50;
    std::uint64_t sent = 0;
    std::size_t at35 = 0;
    std::string file;
    for (int second = 0; second < 96; ++second) {
        if (second == 35) at35 = station->settledFile().size();
        for (int burst = 0; burst < kPerSecond / kBurst; ++burst) {
            for (int i = 0; i < kBurst; ++i) station->sender->send(junk());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sent += kPerSecond;
        ASSERT_TRUE(qxtest::waitUntil([&] { return station->receiver->transport().datagramsStored() >= sent; }, 10.0));
        steady.advanceSeconds(1.0);
        wall.advanceSeconds(1.0);
    }
    file = station->settledFile();
    std::uint64_t lost = 0;
    const std::regex dropped("warning: ([0-9]+) log lines dropped");
    for (std::sregex_iterator m(file.begin(), file.end(), dropped), end; m != end; ++m) lost += std::stoull((*m)[1]);
    station.reset();
    const std::size_t minute = file.size() - at35;
    EXPECT_LE(minute, 100u * 1024u);
    // The flood did reach the limits.
    EXPECT_NE(file.find(" repeats left out)"), std::string::npos);
    std::printf("junk flood: %zu bytes in its first 35 s, %zu bytes in the minute after, %llu log lines lost\n", at35,
                minute, static_cast<unsigned long long>(lost));
}

}  // namespace
