// Random datagrams through everything that reads a datagram before it is
// known to be good: the stream decryption, the header and reset-block parsers,
// the record fill, the intake's classification and the redundancy store (its
// rows, slots, padding and recovery driven by packet fields). Each input is
// handed over in a buffer of exactly its own length, so a read past the end
// is caught. The intake takes plain packets, so that every field reaches it.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/instance_config.h"
#include "net/vks_receiver.h"
#include "net/redundancy_decoder.h"
#include "net/stream_protection.h"
#include "net/vks_packet.h"

namespace {

class FuzzReceiver final : public PacketConsumer {
public:
    FuzzReceiver(QuendrixInstanceConfig* config, const platform::SteadyClock& clock)
        : intake_(config, *this, options(config, clock), clock) {}

    void processPacket(const std::uint8_t* data, std::uint32_t length, const std::int64_t& arrivalTime,
                       std::int32_t port) {
        intake_.processPacket(data, length, arrivalTime, port);
    }

    Timestamp playback = 0;
    bool buffered = false;

    void onPacket(const PacketRecord& record) override {
        // Touch what the decoder reads.
        volatile std::uint8_t sink = record.payload[record.payloadSize > 0 ? record.payloadSize - 1 : 0];
        (void)sink;
    }
    Timestamp playbackTimestamp() override { return playback; }
    Timestamp playerPosition() override { return playback + 5000; }
    bool hasBufferedAudio() override { return buffered; }
    void moveTo(Timestamp t) override { playback = t; }

private:
    static VKSReceiver::Options options(QuendrixInstanceConfig* config, const platform::SteadyClock& clock) {
        VKSReceiver::Options o;
        o.runArrivalTimer = false;
        o.recoveryStore = [config, &clock](Networking::RecoveryStore::PacketCallback callback) {
            return std::make_unique<Networking::RedundancyBlockDecoder>(std::move(callback), config, clock);
        };
        return o;
    }
    VKSReceiver intake_;  // last: it calls into the above
};

struct Harness {
    Harness() {
        protectedConfig.settings.streamProtected.store(true);
        protectedConfig.settings.setText(RuntimeSettings::kActiveStreamKey, "000102030405060708090a0b0c0d0e0f");
        decryptor = std::make_unique<StreamDecryptor>(&protectedConfig);
        receiver = std::make_unique<FuzzReceiver>(&config, clock);
    }
    QuendrixInstanceConfig config;           // the intake's: plain packets
    QuendrixInstanceConfig protectedConfig;  // the decryption's
    platform::ManualSteadyClock clock{1'000'000'000'000};
    std::unique_ptr<StreamDecryptor> decryptor;
    std::unique_ptr<FuzzReceiver> receiver;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    if (size > 4096) return 0;

    // The pure parsers on the datagram as it came.
    std::vector<std::uint8_t> exact(data, data + size);
    const auto length = static_cast<std::uint32_t>(size);
    VKS::Header header;
    if (VKS::parseHeader(exact.data(), length, header) == VKS::ParseResult::kOk &&
        VKS::resetBlocksSize(exact.data(), length, header) >= 0) {
        auto record = std::make_unique<PacketRecord>();
        VKS::fillRecord(exact.data(), length, header, false, 0, 8854, *record);
    }
    RecoveryHeader recovery;
    VKS::parseRecoveryHeader(exact.data(), length, recovery);

    // The intake, with the state moved a little by each input.
    harness.clock.advanceSeconds(size % 8);
    harness.receiver->buffered = (size & 1) != 0;
    harness.receiver->processPacket(exact.data(), length, harness.clock.nanoseconds(), size % 3 == 0 ? 9000 : 8854);

    // The decryption, in place, then the parsers on what it left.
    std::vector<std::uint8_t> opened(data, data + size);
    const std::uint32_t plain = harness.decryptor->decrypt(opened.data(), length, harness.clock.nanoseconds());
    if (plain > 0) {
        opened.resize(plain);
        VKS::Header inner;
        VKS::parseHeader(opened.data(), plain, inner);
    }
    return 0;
}
