#pragma once
// The hand-over point between decoding and playout. The packet-process thread
// writes each decoded packet's five sample planes on the composite-rate
// timeline and queues one `DecodedChunk`; the playout thread takes the chunks
// earliest first and copies their samples out. The ring holds nine seconds at
// 192 kHz; chunks of several streams may be pending at once and still come out
// in time order.
//
// Plane order, shared by the decoders, the block decoder and the ring:
//   0 channel 0, 1 channel 1, 2 quad channel,
//   3 quantisation interval of each channel-0 sample, 4 of each channel-1 sample.
//
// The planes are written without the lock (a pending chunk's samples are never
// rewritten while fewer than `capacity` samples separate the writer from the
// earliest pending chunk); only the chunk queue is guarded.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "codec/rds_side_data.h"
#include "platform/aligned.h"
#include "runtime/timestamp.h"

inline constexpr int kDecodedPlaneCount = 5;
// Room per plane of the ring; 32 samples beyond the capacity are never addressed.
inline constexpr std::size_t kDecodedPlaneLength = 1'728'032;

// Five planes that lie `stride` samples apart.
struct PlaneSet {
    float* base = nullptr;
    std::size_t stride = 0;
    float* plane(int p) const { return base + static_cast<std::size_t>(p) * stride; }
};

struct ConstPlaneSet {
    const float* base = nullptr;
    std::size_t stride = 0;
    ConstPlaneSet() = default;
    ConstPlaneSet(const float* b, std::size_t s) : base(b), stride(s) {}
    ConstPlaneSet(const PlaneSet& p) : base(p.base), stride(p.stride) {}  // NOLINT: a view may narrow to const
    const float* plane(int p) const { return base + static_cast<std::size_t>(p) * stride; }
};

// One decoded packet as the playout thread sees it.
struct DecodedChunk {
    Timestamp timestamp = 0;         // composite position of the first sample (upper half 0)
    std::uint32_t sampleCount = 0;   // composite-rate samples written
    RdsSideData rds;
    float rdsGain = 0.0f;            // the stream's RDS level, from its reset
    float pilotPhase = 0.0f;         // payload's pilot phase word / 65535
    Timestamp endTimestamp = 0;      // timestamp + duration on the 32-bit circle
    bool pilotFlag = false;          // transport header flag, handed to both modulators
    std::int64_t arrivalTime = 0;    // steady-clock nanoseconds of reception
    bool rebuilt = false;            // rebuilt from redundancy rows
    float gain = 1.0f;               // per-packet gain of the transport header
};

class DecodedSampleRing {
public:
    static constexpr std::uint32_t kCapacity = 1'728'000;  // nine seconds at 192 kHz
    static constexpr std::uint32_t kMaxPending = 847;

    DecodedSampleRing();
    DecodedSampleRing(const DecodedSampleRing&) = delete;
    DecodedSampleRing& operator=(const DecodedSampleRing&) = delete;

    // Writer side (packet-process thread).
    // Copies `count` samples of each source plane to the ring position of
    // `timestamp`, wrapping at the capacity. Takes no lock.
    void writePlanes(Timestamp timestamp, ConstPlaneSet source, std::uint32_t count);
    // Queues a chunk whose samples were written; false when 847 are pending.
    bool pushChunk(const DecodedChunk& chunk);

    // Reader side (playout thread).
    // The timestamp of the earliest pending chunk, if any.
    std::optional<Timestamp> peekEarliest();
    // Takes the earliest chunk and copies min(sampleCount, capacity) samples of
    // each plane into positions 0.. of `destination`; the chunk keeps its full
    // sample count, so a caller sees when it was cut.
    std::optional<DecodedChunk> popEarliest(PlaneSet destination, std::uint32_t destinationCapacity);
    // Drops every pending chunk (a range move or a stop of the receiver).
    void clearPending();

    std::uint32_t pendingCount();
    static constexpr std::uint32_t capacity() { return kCapacity; }
    // Read access to the planes, for tests and diagnostics.
    ConstPlaneSet planes() const { return ConstPlaneSet(storage_.get(), kDecodedPlaneLength); }

private:
    void copyOut(Timestamp timestamp, std::uint32_t count, PlaneSet destination) const;

    platform::AlignedArray<float> storage_;
    std::recursive_mutex mutex_;
    DecodedChunk pending_[kMaxPending];
    std::uint32_t pendingCount_ = 0;
};
