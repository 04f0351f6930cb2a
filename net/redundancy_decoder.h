#pragma once
// The receiver's store for the stream's erasure code, and the recovery that
// uses it.
//
// The encoder groups k consecutive normal packets into a redundancy block and
// sends m recovery rows for it, each computed over GF(256) from the k packets
// padded to one common row length (a multiple of 8 bytes); any k of the k + m
// rows rebuild the block. This store keeps one RedundancyContext per block in
// flight, copies received normal packets and recovery rows into row blocks of
// that context, keeps normal packets whose block has not shown a recovery row
// yet in a waiting pool, and, as soon as a block has k rows but misses a normal
// packet, rebuilds the missing packets and hands each back to the intake,
// marked recovered, as if it had just arrived.
//
// Everything has a fixed capacity allocated with the object: 1024 contexts of
// 256 row slots, and two pools (rows, waiting packets) of 2565 blocks of 4096
// bytes, each handed out from a last-in-first-out free stack that starts with
// the first block. Only the receiver's packet-process thread uses it; rebuilt
// packets re-enter the intake synchronously on that thread.
//
// Names also used for the same fields elsewhere: `start`/`end` startTimestamp/
// endTimestamp, `rowBytes` payloadBytes, `duration` packetDuration, `created`
// createdAt, `rowIndex` rowBlockIndex, `rowPool`/`waitingPool` rowBlocks/waitingBlocks.
//
// Where this store is stricter than the bare format, for safety:
//   - rebuilt packets are made in buffers of their own, so a delivery that
//     releases or clears blocks cannot change the ones still to go;
//   - a recovery row is refused before it sets a block up when anything it says
//     of itself is wrong (k, m, row, a slot past the 256, duration, length);
//   - every block that covers a normal packet gets a copy of it, and the packet
//     waits besides until the registry retires it, so that a block set up by a
//     foreign row cannot take the stream's packets away from the real block;
//   - rows of one block that disagree (k, m, duration, row length, or other
//     bytes under one row number) set the block up again from the newest row;
//   - a packet must lie on its block's packet grid (start + row x duration);
//   - rebuilt packets must fit their block (a header that parses, the row's
//     timestamp and the block's duration): otherwise the rebuild is discarded,
//     other combinations of rows are tried, and a row that failed on its own
//     is dropped, so the encoder's row of that number can take its place;
//   - a context gives back exactly the row blocks its slots hold, so nothing is
//     stranded and no other context loses a row;
//   - the intake's release walk is offered the block that ends first on the
//     wrap-aware timeline, so blocks are released in stream order across the
//     32-bit timestamp wrap.

#include <boost/container/static_vector.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "net/erasure_decoder.h"
#include "runtime/log_limiter.h"
#include "net/transport_headers.h"
#include "net/recovery_store.h"
#include "platform/clock.h"

class QuendrixInstanceConfig;
namespace QuendrixLogger {
class Logger;
}

namespace Networking {

enum RowBlockState : std::int32_t {
    kRowBlockHeld = 0,     // a row of a context
    kRowBlockWaiting = 1,  // a normal packet waiting for its context
    kRowBlockFree = 2,
};

struct RowBlock {
    static constexpr std::size_t kBytes = 4096;

    std::int32_t state = kRowBlockFree;
    std::uint32_t size = 0;           // data bytes as received
    std::uint8_t data[kBytes] = {};   // zero-filled while free
    Timestamp timestamp = 0;          // index key: the packet's, or a recovery row's block start
    std::uint64_t duration = 0;       // packet duration; waiting blocks only
    std::int32_t port = 0;

    void reset();
};

enum SlotKind : std::int32_t {
    kRecoverySlot = 0,
    kNormalSlot = 1,
    kEmptySlot = 2,
};

struct RowSlot {
    std::uint8_t* data = nullptr;  // into a RowBlock of the row pool
    std::uint32_t length = 0;      // bytes as stored
    std::int32_t kind = kEmptySlot;
    std::int32_t row = -1;         // the row number given when stored
};

struct RedundancyContext {
    static constexpr int kSlots = 256;
    static constexpr std::int64_t kMaxRowAgeNs = 3'000'000'000;  // rows later than this are refused

    std::uint8_t fresh = 1;         // until the first recovery row has set the block up
    Timestamp start = 0;            // timestamp of normal row 0
    std::uint64_t end = 0;          // start + duration x k - 1, not reduced at the 32-bit wrap
    std::uint32_t rowBytes = 0;     // length of every recovery row
    std::uint8_t k = 0;
    std::uint8_t m = 0;
    std::uint64_t duration = 0;     // of the normal packets; 0 until the first one
    std::uint32_t normalRows = 0;
    std::uint32_t recoveryRows = 0;
    std::int32_t port = -1;
    std::uint8_t recovered = 0;
    std::int64_t created = 0;       // steady-clock nanoseconds of the set-up; kept by reset
    RowSlot slots[kSlots];

    // Everything back to the free state except `created`.
    void reset();
    // T lies in the block's span on the 32-bit circle.
    bool covers(Timestamp t) const;
    // Files one row: refused when the block was set up more than 3 s before
    // `nowNs`, when the slot (row for a normal row, k + row for a recovery row)
    // is not one of the block's, or when it is taken.
    bool storeRow(std::uint64_t row, std::uint8_t* rowData, std::uint32_t length, SlotKind kind,
                  QuendrixLogger::Logger& log, LogLimiter& limiter, std::int64_t nowNs);
};

class RedundancyBlockDecoder final : public RecoveryStore {
public:
    static constexpr int kContexts = 1024;
    static constexpr int kPoolBlocks = 2565;
    // Combinations of recovery rows one recovery attempt tries at most.
    static constexpr int kMaxRebuildTrials = 8;

    RedundancyBlockDecoder(PacketCallback packetCallback, QuendrixInstanceConfig* config,
                           const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~RedundancyBlockDecoder() override;
    RedundancyBlockDecoder(const RedundancyBlockDecoder&) = delete;
    RedundancyBlockDecoder& operator=(const RedundancyBlockDecoder&) = delete;

    // RecoveryStore.
    void storeNormalPacket(const std::uint8_t* data, std::uint32_t length, std::int32_t port,
                           const VKS::Header& header) override;
    void acceptRecoveryPacket(const std::uint8_t* data, std::uint32_t length, const RecoveryHeader& header,
                              std::int32_t port) override;
    // The block that ends first on the wrap-aware timeline (a block not yet
    // set up ends at its start).
    bool firstBlock(Timestamp& start, Timestamp& end) const override;
    void releaseFirstBlock() override;
    void releaseWaiting(Timestamp timestamp) override;
    void clear() override;

    // The steps of the above, open for tests.
    RedundancyContext* obtainContext(Timestamp start);
    // Releases the context at `position` of the index with its rows; returns
    // the position that now holds the next context.
    std::size_t releaseRange(std::size_t position);
    void checkDelay(std::uint64_t start, std::uint64_t end);
    void recover(RedundancyContext* context);
    bool acceptNormalPacket(Timestamp timestamp, std::uint64_t duration, const std::uint8_t* data, std::uint32_t length,
                            std::int32_t port, RedundancyContext* context);
    void addRecoveryRow(const std::uint8_t* payload, std::uint32_t payloadLength, const RecoveryHeader& header,
                        std::uint64_t end, std::int32_t port, RedundancyContext* context);
    bool validateRecoveryRow(std::uint32_t row, std::uint32_t k, std::uint32_t m, Timestamp start, std::uint64_t end,
                             std::uint8_t* rowData, std::uint32_t payloadLength, std::int32_t port,
                             RedundancyContext* context);

    // Read-outs for diagnostics and tests.
    std::size_t freeContextCount() const { return freeContexts_.size(); }
    std::size_t contextCount() const { return contextIndex_.size(); }
    std::size_t freeRowBlockCount() const { return freeRowBlocks_.size(); }
    std::size_t rowIndexSize() const { return rowIndex_.size(); }
    std::size_t freeWaitingBlockCount() const { return freeWaitingBlocks_.size(); }
    std::size_t waitingIndexSize() const { return waitingIndex_.size(); }
    // The context at a position of the index (ascending start).
    const RedundancyContext& indexedContext(std::size_t position) const { return *contextIndex_[position].second; }
    // Storage order numbers: which context and which pool blocks the free stacks hand out next.
    std::ptrdiff_t nextFreeContext() const;
    std::ptrdiff_t nextFreeRowBlock() const;
    std::ptrdiff_t nextFreeWaitingBlock() const;

private:
    using BlockEntry = std::pair<Timestamp, RowBlock*>;
    using BlockIndex = boost::container::static_vector<BlockEntry, kPoolBlocks>;
    using ContextEntry = std::pair<Timestamp, RedundancyContext*>;
    using FreeBlocks = boost::container::static_vector<RowBlock*, kPoolBlocks>;

    // A new pair goes after every pair with an equal or smaller key.
    static void insertBlock(BlockIndex& index, Timestamp key, RowBlock* block);
    static void eraseBlock(BlockIndex& index, const RowBlock* block);
    // What a row says of itself: k and m, its duration, row number and slot,
    // and its length; false (with its line) when a sender cannot have made it.
    bool wholeRow(std::uint32_t row, std::uint32_t k, std::uint32_t m, Timestamp start, std::uint64_t end,
                  std::uint32_t payloadLength);
    // Whether a recovery row contradicts the rows its block holds: other k, m,
    // duration or row length, or other bytes under a row number already held.
    bool disagrees(const RedundancyContext& context, const RecoveryHeader& header, const std::uint8_t* payload,
                   std::uint32_t payloadLength) const;
    std::size_t positionOf(const RedundancyContext* context) const;

    enum class Rebuild { kDone, kMisfit, kRefused, kCoefficientsUnknown };
    // Rebuilds the block's missing packets into the deliveries from its
    // normal rows and the recovery rows usable[pick[0..needed-1]], and checks
    // that every rebuilt packet is one of the block's.
    Rebuild rebuild(RedundancyContext& context, const std::uint8_t* usable, const int* pick, int needed);
    bool rebuiltPacketFits(const RedundancyContext& context, int row, const std::uint8_t* data, std::uint32_t length);
    void dropRecoveryRow(RedundancyContext& context, int row);
    // Marks the block recovered and hands the first `count` deliveries to the intake.
    void deliver(RedundancyContext& context, int count);
    // Takes the block on top of `freeStack` (the one a row slot may already
    // point into), puts `state`, `port` and `length` bytes of `data` in it and
    // files it in `index` under `key`.
    static RowBlock* fileBlock(FreeBlocks& freeStack, BlockIndex& index, RowBlockState state, Timestamp key,
                               const std::uint8_t* data, std::uint32_t length, std::int32_t port);
    RowBlock* rowBlockOf(const std::uint8_t* data);
    std::size_t firstBlockPosition() const;
    void postBitstreamError();
    void rebuildFreeStacks();

    PacketCallback packetCallback_;
    bool delayWarned_ = false;
    std::uint32_t lastDelaySamples_ = 0;
    QuendrixInstanceConfig* config_;
    const platform::SteadyClock& clock_;
    // Reports that stray rows can cause, one a second each.
    LogLimiter limiter_{clock_};
    std::array<ErasureBlock, RedundancyContext::kSlots> blockList_{};
    ErasureDecoder erasure_;

    std::unique_ptr<RedundancyContext[]> contexts_;
    boost::container::static_vector<RedundancyContext*, kContexts> freeContexts_;
    boost::container::static_vector<ContextEntry, kContexts> contextIndex_;  // ascending start, unique

    std::unique_ptr<RowBlock[]> rowPool_;
    FreeBlocks freeRowBlocks_;
    BlockIndex rowIndex_;
    std::unique_ptr<RowBlock[]> waitingPool_;
    FreeBlocks freeWaitingBlocks_;
    BlockIndex waitingIndex_;

    // The recovery rows of a rebuild, which become the rebuilt packets on their
    // way back into the intake.
    struct Delivery {
        std::uint32_t length = 0;
        std::uint8_t data[RowBlock::kBytes];
    };
    std::unique_ptr<Delivery[]> deliveries_;
    bool delivering_ = false;
};

}  // namespace Networking
