// Redundancy blocks that rebuild: the fuzzer's bytes choose a block (k, m, the
// packets' lengths and bytes, which packets are lost, which recovery rows
// arrive and in what order), which the target codes and, for a protected
// stream, seals as a sender does. The datagrams then take the receiver's own
// path: the stream decryption, the intake with its checks of a protected
// stream's rows, the redundancy store and the erasure decoder, through the
// parity, plain and windowed stages. Every packet handed on is one that was
// sent, byte for byte, and a block that holds k rows of known coefficients
// gets every lost packet back. The same block then goes to an erasure decoder
// on its own, its rows in an order of the fuzzer's choosing and its stages
// chosen too, and must come back whole.
//
// Input: byte 0 k, byte 1 m (bits 0-2) and the stream (bit 3 in clear, bit 4
// the recovery rows first, bit 5 one row twice), bytes 2-3 the lost packets
// (bit c % 16 for packet c), byte 4 the recovery rows that arrive (bit r),
// byte 5 the packets' duration, byte 6 a spoilt row sent after the others
// (bits 0-2: none, k 0, m 0, row m, k + m above 256, duration 0, a length
// that is no multiple of 8, under 8 bytes), byte 7 the erasure decoder's
// list (bits 0-1 the stages: chosen, plain, windowed; bit 2 reversed; bits
// 3-7 rotated by that many places), then the packets' lengths and bytes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "runtime/instance_config.h"
#include "net/erasure_code.h"
#include "net/erasure_decoder.h"
#include "net/redundancy_decoder.h"
#include "net/stream_protection.h"
#include "net/vks_receiver.h"
#include "tools/redundant_stream.h"

namespace {

using redundantstream::Bytes;

constexpr std::uint8_t kKey[StreamProtector::kKeyBytes] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                           0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr std::int32_t kPort = 8854;
constexpr std::size_t kHeaderBytes = 8;

class Consumer final : public PacketConsumer {
public:
    // The packets of the input under way, by timestamp: what may be handed on.
    std::map<std::uint32_t, Bytes> sent;
    std::set<std::uint32_t> handedOn;
    Timestamp playback = 0;

    void onPacket(const PacketRecord& record) override {
        const auto found = sent.find(timestamp::low32(record.timestamp));
        if (found == sent.end()) return;  // a packet of an earlier input, held until now
        const Bytes& packet = found->second;
        const std::size_t payload = packet.size() - kHeaderBytes;
        if (record.payloadSize != static_cast<std::int32_t>(payload) || record.payloadOffset != 0 ||
            std::memcmp(record.payload, packet.data() + kHeaderBytes, payload) != 0) {
            std::abort();  // a packet handed on that was never sent
        }
        handedOn.insert(found->first);
    }
    Timestamp playbackTimestamp() override { return playback; }
    Timestamp playerPosition() override { return playback; }
    bool hasBufferedAudio() override { return false; }
    void moveTo(Timestamp t) override { playback = t; }
};

// The block's present packets and, for the lost ones, as many usable recovery
// rows as there are, in the order the fuzzer chose, to the erasure decoder.
void decodeAlone(Networking::ErasureDecoder& decoder, int m, const std::vector<Bytes>& padded,
                 const std::vector<std::pair<int, Bytes>>& usable, unsigned lost, std::uint8_t order) {
    const int k = static_cast<int>(padded.size());
    std::vector<Bytes> rows;
    std::vector<std::uint8_t> indexes;
    for (int c = 0; c < k; ++c) {
        if ((lost & (1u << (c % 16))) != 0) continue;
        rows.push_back(padded[c]);
        indexes.push_back(static_cast<std::uint8_t>(c));
    }
    for (std::size_t j = 0; j < usable.size() && rows.size() < padded.size(); ++j) {
        rows.push_back(usable[j].second);
        indexes.push_back(static_cast<std::uint8_t>(k + usable[j].first));
    }
    if (rows.size() < padded.size()) return;
    std::vector<Networking::ErasureBlock> list;
    for (std::size_t i = 0; i < rows.size(); ++i) list.push_back({rows[i].data(), indexes[i]});
    if ((order & 4) != 0) std::reverse(list.begin(), list.end());
    std::rotate(list.begin(), list.begin() + (order >> 3) % list.size(), list.end());

    using Path = Networking::ErasureDecoder::SolvePath;
    constexpr Path kPaths[4] = {Path::Automatic, Path::Plain, Path::Windowed, Path::Automatic};
    decoder.setSolvePath(kPaths[order & 3]);
    if (decoder.decode(k, m, list.data(), static_cast<int>(padded[0].size())) != Networking::ErasureDecoder::kDone) {
        std::abort();  // every row is one of known coefficients
    }
    for (const Networking::ErasureBlock& entry : list) {
        if (entry.row >= k || std::memcmp(entry.data, padded[entry.row].data(), padded[entry.row].size()) != 0) {
            std::abort();
        }
    }
}

struct Harness {
    Harness() {
        config.settings.setText(RuntimeSettings::kActiveStreamKey, "000102030405060708090a0b0c0d0e0f");
        VKSReceiver::Options options;
        options.runArrivalTimer = false;
        options.recoveryStore = [this](Networking::RecoveryStore::PacketCallback callback) {
            return std::make_unique<Networking::RedundancyBlockDecoder>(std::move(callback), &config, clock);
        };
        intake = std::make_unique<VKSReceiver>(&config, consumer, options, clock);
    }

    // What the packet-process thread does with one datagram.
    void receive(const Bytes& datagram) {
        std::vector<std::uint8_t> slot(datagram);
        const std::uint32_t length =
            decryptor.decrypt(slot.data(), static_cast<std::uint32_t>(slot.size()), clock.nanoseconds());
        if (length == 0) return;
        intake->processPacket(slot.data(), length, clock.nanoseconds(), kPort);
        if (decryptor.openedWithPendingKey() && intake->vouchedForLastPacket()) decryptor.adoptPendingKey();
    }

    QuendrixInstanceConfig config;  // logging stays off: log calls return at once
    platform::ManualSteadyClock clock{1'000'000'000'000};
    StreamDecryptor decryptor{&config};
    Consumer consumer;
    std::unique_ptr<VKSReceiver> intake;
    Networking::ErasureDecoder erasure{config.logger};
    std::uint32_t next = 0;  // timestamp of the next input's first packet
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness();
    if (size < 9) return 0;
    Harness& h = *harness;
    const int m = 1 + (data[1] & 7);
    const int k = 1 + data[0] % (m == 1 ? 32 : 20);
    const bool inClear = (data[1] & 0x08) != 0;
    const bool rowsFirst = (data[1] & 0x10) != 0;
    const bool rowTwice = (data[1] & 0x20) != 0;
    const unsigned lost = data[2] | (data[3] << 8);
    const unsigned rowsSent = data[4];
    const auto duration = static_cast<std::uint16_t>(5 * (1 + data[5]));
    const int spoilt = data[6] & 7;
    const std::uint8_t order = data[7];
    const std::uint8_t* pool = data + 8;
    const std::size_t poolSize = size - 8;

    // Two packets ahead of the block confirm the stream's range, then the block.
    std::vector<Bytes> packets;
    std::size_t at = 0;
    for (int c = 0; c < k + 2; ++c) {
        // A protected datagram opens only from 17 bytes on: 8 bytes of payload at least.
        const std::size_t length = 8 + (pool[at++ % poolSize] * 7u) % 600;
        Bytes payload(length);
        for (std::uint8_t& byte : payload) byte = pool[at++ % poolSize];
        packets.push_back(redundantstream::normalPacket(h.next + c * duration, duration, payload));
    }
    const std::vector<Bytes> block(packets.begin() + 2, packets.end());
    const std::uint32_t start = h.next + 2u * duration;
    const std::size_t rowLength = redundantstream::rowLength(block);
    std::vector<Bytes> padded;
    for (const Bytes& p : block) padded.push_back(redundantstream::padRow(p, rowLength));
    std::vector<Bytes> rows;
    std::vector<std::pair<int, Bytes>> usable;  // recovery row number, its bytes
    for (int r = 0; r < m; ++r) {
        if ((rowsSent & (1u << r)) == 0) continue;
        const bool known = k == 1 ? Networking::ErasureCode::rowCopiesFirstColumn(m, r)
                                  : Networking::ErasureCode::rowIsKnown(k, m, r);
        // A row the code tables do not hold travels with the packets' bytes:
        // the decoder must leave it unused.
        const Bytes row = known ? redundantstream::recoveryRow(padded, m, r) : Bytes(padded[0]);
        if (known) usable.emplace_back(r, row);
        rows.push_back(redundantstream::recoveryPacket(start, duration, r, k, m, row));
        if (rowTwice && rows.size() == 1) rows.push_back(rows.back());
    }
    // A row whose header or length no sender makes: a protected stream's
    // intake refuses it, the store refuses what reaches it in clear. (Not
    // k + m above 256 in clear: the store sets a block up from it, which then
    // takes the packets of the blocks after it, so that those are not rebuilt.)
    if (spoilt != 0 && !(inClear && spoilt == 4)) {
        Bytes row(padded[0].begin(), padded[0].end() - (spoilt == 6 ? 1 + data[6] % 7 : 0));
        if (spoilt == 7) row.resize(data[6] % 8);
        rows.push_back(redundantstream::recoveryPacket(start, spoilt == 5 ? 0 : duration, spoilt == 3 ? m : 0,
                                                       spoilt == 1 ? 0 : spoilt == 4 ? 255 : k,
                                                       spoilt == 2 ? 0 : spoilt == 4 ? 2 : m, row));
    }
    int received = 0;
    std::vector<Bytes> normals = {packets[0], packets[1]};
    for (int c = 0; c < k; ++c) {
        if ((lost & (1u << (c % 16))) != 0) continue;
        normals.push_back(block[c]);
        ++received;
    }

    h.config.settings.streamProtected.store(!inClear);
    h.consumer.sent.clear();
    h.consumer.handedOn.clear();
    for (const Bytes& p : packets) h.consumer.sent[p[2] << 24 | p[3] << 16 | p[4] << 8 | p[5]] = p;
    h.consumer.playback = h.next;
    const auto send = [&](const std::vector<Bytes>& datagrams) {
        for (const Bytes& d : datagrams) h.receive(inClear ? d : redundantstream::protect(d, kKey));
    };
    if (rowsFirst) {
        send({normals[0], normals[1]});
        send(rows);
        send(std::vector<Bytes>(normals.begin() + 2, normals.end()));
    } else {
        send(normals);
        send(rows);
    }

    // k rows of known coefficients rebuild every packet of the block, once the
    // two packets ahead of it have confirmed the stream.
    const bool confirmed = h.consumer.handedOn.count(h.next) != 0 && h.consumer.handedOn.count(h.next + duration) != 0;
    if (confirmed && received + static_cast<int>(usable.size()) >= k && received < k) {
        for (int c = 0; c < k; ++c) {
            if (h.consumer.handedOn.count(start + c * duration) == 0) std::abort();
        }
    }
    decodeAlone(h.erasure, m, padded, usable, lost, order);
    h.next = start + static_cast<std::uint32_t>(k) * duration;
    // The time goes on as with packets of 2040 samples at least: the store keeps
    // the normal packets that wait for their block's rows for nine seconds, in
    // room for a little more than nine seconds of such packets.
    h.clock.advanceSeconds(static_cast<double>(k + 2) * std::max<int>(duration, 2040) / 192'000.0);
    return 0;
}
