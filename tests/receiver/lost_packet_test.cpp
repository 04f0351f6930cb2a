// A packet lost beyond repair, with the real player between the receiver and a
// sound card that reads at the card's pace: the read side runs short at the
// gap, the short read ends the playout's hold, and playback goes on after the
// gap within a few blocks, without a stream switch.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "receiver/quendrix_receiver.h"
#include "net/transport_test_support.h"
#include "platform/aligned.h"
#include "player/quendrix_player.h"
#include "player/rds_generator.h"
#include "receiver/support/silent_decoder.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kPacket = 2040;

TEST(LostPacket, CostsOnlyItsSpan) {
    nettest::RecordedInstance instance;
    QuendrixInstanceConfig& config = instance.config;
    config.settings.delaySeconds.store(0.1f);
    config.plusMode.store(true);
    auto player = platform::alignedShared<QuendrixPlayer>(&config);
    QuendrixReceiver::Options options;
    options.runArrivalTimer = false;
    options.decoder = [](QuendrixInstanceConfig*, DecodedSampleRing* ring) {
        return std::make_unique<playertest::SilentDecoder>(ring, kPacket);
    };
    options.rdsGenerator = std::make_unique<RdsGenerator>(&config);
    auto receiver = std::make_unique<QuendrixReceiver>(player, &config, std::move(options));
    receiver->start();

    // The sound card: 4096 samples every 21.3 ms.
    std::atomic<bool> playing{true};
    std::thread card([&] {
        std::vector<float> block(4096);
        auto next = std::chrono::steady_clock::now();
        while (playing.load()) {
            player->fillOutput(block.data(), 4096);
            next += std::chrono::microseconds(21'333);
            std::this_thread::sleep_until(next);
        }
    });

    // 60 packets at the stream's pace, every tenth a reset; packet 15 is lost.
    constexpr int kPackets = 60;
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < kPackets; ++k) {
        next += std::chrono::microseconds(10'625);
        std::this_thread::sleep_until(next);
        if (k == 15) continue;
        PacketRecord record;
        record.timestamp = static_cast<Timestamp>(k) * kPacket;
        record.duration = kPacket;
        record.reset = k % 10 == 0;
        record.version = 3;
        record.payloadSize = 100;
        record.port = 8854;
        record.scaleFactor = 1.0f;
        record.arrivalTime = static_cast<std::int64_t>(platform::steadyNanoseconds());
        if (record.reset) record.resetBlock.bytes[0] = 128;
        receiver->onPacket(record);
    }
    // By the time the last packet is in, playback has gone past the gap and
    // through everything after it (a hold would keep it at the gap for seconds).
    const Timestamp end = Timestamp{kPackets} * kPacket;
    qxtest::waitUntil([&] { return receiver->playbackTimestamp() == end; }, 300ms);
    EXPECT_EQ(receiver->playbackTimestamp(), end);

    playing.store(false);
    card.join();
    receiver->stop();
    receiver.reset();
    bool jumped = false;
    for (const auto& line : instance.drainLog()) {
        EXPECT_NE(line.text, "Switching to another stream");
        jumped |= line.text == "Buffer empty: had to jump from 30600 to 40800";
    }
    EXPECT_TRUE(jumped);
}

}  // namespace
