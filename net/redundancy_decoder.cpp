/*
 * Rebuilds lost packets from blocks of k normal rows and m recovery rows, any k of which are
 * enough when the rows belong together. A recovery row sets up a context for its block, which then
 * draws in normal packets that came earlier from the waiting pool; later ones are added on
 * arrival. Once enough rows are there, recover runs the erasure decoder on copies, checks the
 * results against the block and hands them to the packet callback. Contexts and blocks come from
 * fixed pools with free stacks, and sorted indexes name the ones in use.
 */
#include "net/redundancy_decoder.h"

#include <algorithm>
#include <cstring>

#include "net/erasure_code.h"
#include "net/vks_packet.h"
#include "runtime/instance_config.h"

namespace Networking {

namespace {

constexpr std::uint64_t kCircle = std::uint64_t{1} << 32;
constexpr const char* kBitstreamText = "Bitstream error - decoding failed. Check the log for details";

const char* kindName(SlotKind kind) { return kind == kRecoverySlot ? "recovery" : "normal"; }

}  // namespace

// A block goes back to its free stack in this state. clear relies on it, since it resets just the
// indexed blocks before it lays out the stacks again.
void RowBlock::reset() {
    state = kRowBlockFree;
    size = 0;
    std::memset(data, 0, sizeof data);
    timestamp = 0;
    duration = 0;
    port = 0;
}

// Forgets the slots without giving their row blocks back. The caller must have returned them
// first, as releaseRange does, or rebuild the free stacks afterwards, as clear does. `fresh` marks
// a context that no row has set up yet.
void RedundancyContext::reset() {
    fresh = 1;
    start = 0;
    end = 0;
    rowBytes = 0;
    k = 0;
    m = 0;
    duration = 0;
    normalRows = 0;
    recoveryRows = 0;
    port = -1;
    recovered = 0;
    for (RowSlot& slot : slots) slot = RowSlot{};
}

// The distance is taken on the circle, so a block across the wrap works. With start 2^32 - 480,
// duration 480 and k 4, end - start is 1919; timestamp 480 lies 960 after the start and is
// covered.
bool RedundancyContext::covers(Timestamp t) const {
    return static_cast<std::uint32_t>(timestamp::low32(t) - timestamp::low32(start)) <= end - start;
}

// Normal rows fill slots 0 to k - 1 and recovery rows follow: with k 10 and m 4, recovery row 2
// takes slot 12. The slot keeps the pointer it is given and copies nothing, so the block behind it
// must stay held until the slot is cleared. A refusal changes neither slots nor counts.
bool RedundancyContext::storeRow(std::uint64_t row, std::uint8_t* rowData, std::uint32_t length, SlotKind kind,
                                 QuendrixLogger::Logger& log, LogLimiter& limiter, std::int64_t nowNs) {
    if (nowNs - created > kMaxRowAgeNs) {
        limiter.critical(log, "Redundancy block decoder too old! {} / {}", created, nowNs);
        return false;
    }
    std::uint64_t slot = row;
    bool valid = row < k;
    if (kind == kRecoverySlot) {
        slot = k + row;
        valid = row < m && slot < static_cast<std::uint64_t>(kSlots);
    }
    if (!valid) {
        limiter.critical(log, "Invalid {} packet index calculated, row {}, k {}, m {}", kindName(kind), row, k, m);
        return false;
    }
    RowSlot& target = slots[slot];
    // The first row in a slot stays. Overwriting it would lose the only pointer through which its
    // block is given back.
    if (target.kind != kEmptySlot) {
        log.log(QuendrixLogger::kTrace, "Received {} packet for row {}, but row is already occupied (k={},m={})",
                kindName(kind), row, k, m);
        return false;
    }
    target.data = rowData;
    target.length = length;
    target.kind = kind;
    target.row = static_cast<std::int32_t>(row);
    if (kind == kRecoverySlot) {
        ++recoveryRows;
    } else {
        ++normalRows;
    }
    return true;
}

RedundancyBlockDecoder::RedundancyBlockDecoder(PacketCallback packetCallback, QuendrixInstanceConfig* config,
                                               const platform::SteadyClock& clock)
    : packetCallback_(std::move(packetCallback)),
      config_(config),
      clock_(clock),
      erasure_(config->logger, &limiter_),
      contexts_(std::make_unique<RedundancyContext[]>(kContexts)),
      rowPool_(std::make_unique<RowBlock[]>(kPoolBlocks)),
      waitingPool_(std::make_unique<RowBlock[]>(kPoolBlocks)),
      deliveries_(std::make_unique<Delivery[]>(RedundancyContext::kSlots)) {
    rebuildFreeStacks();
}

RedundancyBlockDecoder::~RedundancyBlockDecoder() = default;

// Filled from the highest index down, so that blocks are handed out from index 0 upwards. It
// treats the whole pool as free, which is right just at construction and after the indexes have
// been emptied.
void RedundancyBlockDecoder::rebuildFreeStacks() {
    freeContexts_.clear();
    for (int i = kContexts - 1; i >= 0; --i) freeContexts_.push_back(&contexts_[i]);
    freeRowBlocks_.clear();
    freeWaitingBlocks_.clear();
    for (int i = kPoolBlocks - 1; i >= 0; --i) {
        freeRowBlocks_.push_back(&rowPool_[i]);
        freeWaitingBlocks_.push_back(&waitingPool_[i]);
    }
}

void RedundancyBlockDecoder::postBitstreamError() {
    limiter_.post(config_->statusMessages, kStatusError, "{}", kBitstreamText);
}

void RedundancyBlockDecoder::insertBlock(BlockIndex& index, Timestamp key, RowBlock* block) {
    // A new entry goes behind those with the same key. Equal keys are normal here: the recovery
    // rows of a block are all filed under its start, as is its first normal row.
    auto at = std::upper_bound(index.begin(), index.end(), key,
                               [](Timestamp k, const BlockEntry& e) { return k < e.first; });
    index.insert(at, BlockEntry{key, block});
}

RowBlock* RedundancyBlockDecoder::fileBlock(FreeBlocks& freeStack, BlockIndex& index, RowBlockState state,
                                            Timestamp key, const std::uint8_t* data, std::uint32_t length,
                                            std::int32_t port) {
    // Takes the block on top of the stack, the same one that callers may already have entered in a
    // slot. The stack must not be empty and length must not exceed RowBlock::kBytes; callers see
    // to both.
    RowBlock* block = freeStack.back();
    freeStack.pop_back();
    block->state = state;
    block->size = length;
    block->timestamp = key;
    block->port = port;
    std::memcpy(block->data, data, length);
    insertBlock(index, key, block);
    return block;
}

void RedundancyBlockDecoder::eraseBlock(BlockIndex& index, const RowBlock* block) {
    auto from = std::lower_bound(index.begin(), index.end(), block->timestamp,
                                 [](const BlockEntry& e, Timestamp k) { return e.first < k; });
    // Several blocks can share a timestamp, so the pointer decides which entry goes. The search
    // key is read from the block, so this must run before the block is reset.
    for (auto it = from; it != index.end() && it->first == block->timestamp; ++it) {
        if (it->second == block) {
            index.erase(it);
            return;
        }
    }
}

RowBlock* RedundancyBlockDecoder::rowBlockOf(const std::uint8_t* data) {
    // The pointer lies inside one block of the row pool, so the division gives its index wherever
    // `data` sits within the block. A pointer into the waiting pool or a delivery buffer would
    // give a wrong index.
    const auto offset = reinterpret_cast<std::uintptr_t>(data) - reinterpret_cast<std::uintptr_t>(rowPool_.get());
    return &rowPool_[offset / sizeof(RowBlock)];
}

std::ptrdiff_t RedundancyBlockDecoder::nextFreeContext() const {
    return freeContexts_.empty() ? -1 : freeContexts_.back() - contexts_.get();
}

std::ptrdiff_t RedundancyBlockDecoder::nextFreeRowBlock() const {
    return freeRowBlocks_.empty() ? -1 : freeRowBlocks_.back() - rowPool_.get();
}

std::ptrdiff_t RedundancyBlockDecoder::nextFreeWaitingBlock() const {
    return freeWaitingBlocks_.empty() ? -1 : freeWaitingBlocks_.back() - waitingPool_.get();
}

// --- contexts and their release ---------------------------------------------

RedundancyContext* RedundancyBlockDecoder::obtainContext(Timestamp start) {
    // The context comes back listed under its start but still fresh. validateRecoveryRow fills it
    // in; if the row is refused before that, the caller has to release it again.
    if (freeContexts_.empty()) return nullptr;
    auto at = std::lower_bound(contextIndex_.begin(), contextIndex_.end(), start,
                               [](const ContextEntry& e, Timestamp k) { return e.first < k; });
    if (at != contextIndex_.end() && at->first == start) {
        limiter_.critical(config_->logger, "Context with timestamp {} is already present but should not have been here",
                          start);
        releaseRange(static_cast<std::size_t>(at - contextIndex_.begin()));
        // releaseRange has erased an index entry, so the old iterator no longer holds and the
        // place is searched again.
        at = std::lower_bound(contextIndex_.begin(), contextIndex_.end(), start,
                              [](const ContextEntry& e, Timestamp k) { return e.first < k; });
    }
    RedundancyContext* context = freeContexts_.back();
    freeContexts_.pop_back();
    contextIndex_.insert(at, ContextEntry{start, context});
    return context;
}

std::size_t RedundancyBlockDecoder::releaseRange(std::size_t position) {
    RedundancyContext* context = contextIndex_[position].second;
    // Every row block of the context is held by one of its slots, so the slots
    // name exactly the blocks to give back, on both sides of the wrap.
    for (RowSlot& slot : context->slots) {
        if (slot.data == nullptr) continue;
        RowBlock* block = rowBlockOf(slot.data);
        // Taken out of the index before the reset, which would zero the timestamp that eraseBlock
        // searches by.
        eraseBlock(rowIndex_, block);
        block->reset();
        freeRowBlocks_.push_back(block);
    }
    contextIndex_.erase(contextIndex_.begin() + static_cast<std::ptrdiff_t>(position));
    context->reset();
    freeContexts_.push_back(context);
    // After the erase, this position holds the entry that followed, or equals the size if there
    // was none.
    return position;
}

// Picks the block whose end comes first by timestamp::isBefore. The index is sorted by plain start
// value, which near the wrap is not playback order. A fresh context has no end yet and counts with
// its start. An empty index gives 0, so callers test for that first.
std::size_t RedundancyBlockDecoder::firstBlockPosition() const {
    std::size_t best = 0;
    Timestamp bestEnd = 0;
    for (std::size_t i = 0; i < contextIndex_.size(); ++i) {
        const RedundancyContext& c = *contextIndex_[i].second;
        const Timestamp end = c.fresh ? contextIndex_[i].first : c.end;
        if (i == 0 || timestamp::isBefore(end, bestEnd)) {
            best = i;
            bestEnd = end;
        }
    }
    return best;
}

bool RedundancyBlockDecoder::firstBlock(Timestamp& start, Timestamp& end) const {
    if (contextIndex_.empty()) return false;
    const std::size_t position = firstBlockPosition();
    const RedundancyContext& c = *contextIndex_[position].second;
    start = contextIndex_[position].first;
    end = c.fresh ? start : c.end;
    return true;
}

void RedundancyBlockDecoder::releaseFirstBlock() {
    // Uses the same choice as firstBlock, so the intake releases the block it has just compared
    // with playback.
    if (!contextIndex_.empty()) releaseRange(firstBlockPosition());
}

void RedundancyBlockDecoder::releaseWaiting(Timestamp t) {
    auto it = std::lower_bound(waitingIndex_.begin(), waitingIndex_.end(), t,
                               [](const BlockEntry& e, Timestamp k) { return e.first < k; });
    while (it != waitingIndex_.end() && it->second->timestamp == t) {
        RowBlock* block = it->second;
        // erase returns the next entry, so several waiting copies with one timestamp all go.
        it = waitingIndex_.erase(it);
        block->reset();
        freeWaitingBlocks_.push_back(block);
    }
}

void RedundancyBlockDecoder::clear() {
    limiter_.warning(config_->logger, "Timestamp moved - clearing redundancy blocks");
    // Free contexts and blocks are kept in their reset state, so only the ones
    // in use need resetting before the stacks are laid out as at construction.
    for (ContextEntry& entry : contextIndex_) entry.second->reset();
    contextIndex_.clear();
    for (BlockEntry& entry : rowIndex_) entry.second->reset();
    rowIndex_.clear();
    for (BlockEntry& entry : waitingIndex_) entry.second->reset();
    waitingIndex_.clear();
    rebuildFreeStacks();
    erasure_.streamRestarted();
}

void RedundancyBlockDecoder::checkDelay(std::uint64_t start, std::uint64_t end) {
    // Warns when a block spans more samples than the decoder delay holds. At 48000 and a delay of
    // 0.5 s that is 24000 samples; 60 packets of 480 give a span of 28799, and the message asks
    // for 0.600 s. One warning stands until the delay changes or a block fits.
    const float samples = config_->settings.delaySeconds.load() * static_cast<float>(config_->constants.compositeRate);
    std::uint32_t delaySamples = 0;
    // A float outside the range of the target type must not be converted, so large values are
    // capped and negative ones, or a value that is no number, leave 0.
    if (samples >= 4294967295.0f) {
        delaySamples = 0xFFFFFFFFu;
    } else if (samples >= 0.0f) {
        delaySamples = static_cast<std::uint32_t>(samples);
    }
    if (delaySamples != lastDelaySamples_) {
        delayWarned_ = false;
        lastDelaySamples_ = delaySamples;
    }
    const std::uint64_t span = end - start;
    if (span <= delaySamples) {
        delayWarned_ = false;
        return;
    }
    if (delayWarned_) return;
    const float seconds = static_cast<float>(span) / static_cast<float>(config_->constants.compositeRate);
    // Rows of alternating spans re-arm the warning: it goes through the limiter.
    limiter_.post(config_->statusMessages, kStatusWarning,
                  "The decoder delay is too short for the error correction userSettings. Increase the decoder "
                  "delay to at least {:.3f} seconds or decrease the error correction delay in the encoder.",
                  seconds);
    limiter_.warning(
        config_->logger,
        "The decoder delay is too short for the error correction userSettings. Increase the decoder delay to at "
        "least {:.3f} seconds or decrease the error correction delay in the encoder.",
        seconds);
    delayWarned_ = true;
}

// --- normal packets ---------------------------------------------------------

void RedundancyBlockDecoder::storeNormalPacket(const std::uint8_t* data, std::uint32_t length, std::int32_t port,
                                               const VKS::Header& header) {
    QuendrixLogger::Logger& log = config_->logger;
    if (freeRowBlocks_.empty()) {
        limiter_.critical(log, "No space left to store packets for recovery");
        return;
    }
    // Padding is added here, in acceptNormalPacket, to match the encoder's row. A packet that
    // already carried some could not be told apart from a padded copy.
    if (header.paddingLengthBytes != 0) {
        limiter_.error(log, "Invalid packet - padding expected to be zero. Skipping packet...");
        return;
    }
    length = std::min<std::uint32_t>(length, RowBlock::kBytes);

    // Every block of the port that covers the packet gets a copy: a block set
    // up by a foreign row cannot take the packet away from the stream's own.
    // Recovery may release blocks, so the walk goes by start, not by position.
    Timestamp after = 0;
    // Lets the first pass accept a block that starts at 0, which the test "greater than after"
    // would skip.
    bool first = true;
    for (;;) {
        auto it = std::find_if(contextIndex_.begin(), contextIndex_.end(), [&](const ContextEntry& e) {
            return (first || e.first > after) && e.second->port == port && e.second->covers(header.timestamp);
        });
        if (it == contextIndex_.end()) break;
        first = false;
        after = it->first;
        RedundancyContext* context = it->second;
        // recover runs for each block that took the packet, since this row may be the one it
        // lacked.
        if (acceptNormalPacket(header.timestamp, header.duration, data, length, port, context)) recover(context);
    }

    // The packet also waits for blocks still to be set up, until the registry
    // retires its timestamp.
    if (freeWaitingBlocks_.empty()) {
        limiter_.error(log, "Failed to store normal packet in redundancy decoder - no space left");
        return;
    }
    // Also kept when a block took the packet: if a disagreeing recovery row has that block set up
    // again, the new one gets its normal rows from these copies.
    RowBlock* block =
        fileBlock(freeWaitingBlocks_, waitingIndex_, kRowBlockWaiting, header.timestamp, data, length, port);
    // Kept beside the bytes because the packet is offered to later blocks without its parsed
    // header.
    block->duration = header.duration;
}

bool RedundancyBlockDecoder::acceptNormalPacket(Timestamp t, std::uint64_t duration, const std::uint8_t* data,
                                                std::uint32_t length, std::int32_t port, RedundancyContext* context) {
    QuendrixLogger::Logger& log = config_->logger;
    if (freeRowBlocks_.empty()) return false;
    // Looked at but not taken yet, as the packet can still be refused. storeRow enters this
    // block's data pointer in the slot and fileBlock then takes the block from the stack, so
    // nothing may change the stack between the two.
    RowBlock* candidate = freeRowBlocks_.back();

    auto reject = [&] {
        log.log(QuendrixLogger::kTrace, "Rejected normal packet {} for {}-{}", t, context->start, context->end);
        return false;
    };
    if (context->duration != 0 && context->duration != duration) {
        postBitstreamError();
        limiter_.warning(log, "Invalid data packet received - duration {} does not match earlier received {}", duration,
                    context->duration);
        return reject();
    }
    context->duration = duration;
    // Counted on the circle from the block's start. With duration 480, an offset of 1440 is row 3,
    // while 1500 falls inside a row and is refused.
    const std::uint32_t offset = timestamp::low32(t) - timestamp::low32(context->start);
    // The block's packets follow each other without a gap: a packet between
    // two of its rows belongs to another stream.
    if (offset % duration != 0) {
        limiter_.warning(log, "Invalid data packet received - timestamp {} lies between the packets of block {}-{}", t,
                         context->start, context->end);
        return reject();
    }
    const std::uint64_t row = std::uint64_t{offset} / duration;
    if (!context->storeRow(row, candidate->data, length, kNormalSlot, log, limiter_, clock_.nanoseconds())) return reject();

    fileBlock(freeRowBlocks_, rowIndex_, kRowBlockHeld, t, data, length, port);

    // The encoder padded its copy to the row length before it computed the
    // recovery rows; this copy must match it byte for byte.
    const std::uint32_t rowLength = std::min<std::uint32_t>(context->rowBytes, RowBlock::kBytes);
    // Comes after fileBlock, whose copy would overwrite the padding mark in the second byte. The
    // waiting copy stays as it was received, because another block may have a different row
    // length.
    if (length < rowLength) {
        const std::uint32_t pad = rowLength - length;
        // The last bytes hold the padding length, high byte first, and bits 2 and 3 of the second
        // byte say how many there are. A packet of 1000 bytes in a row of 1024 gets 24 in one
        // byte; with 724 bytes the padding is 300 and the last two bytes are 1 and 44.
        const std::uint32_t g = pad < 256 ? 1 : 2;
        candidate->data[1] = static_cast<std::uint8_t>(candidate->data[1] | (g << 2));
        std::memset(candidate->data + length, 0, pad);
        for (std::uint32_t i = 0; i < g; ++i) {
            candidate->data[rowLength - 1 - i] = static_cast<std::uint8_t>(pad >> (8 * i));
        }
    }
    log.log(QuendrixLogger::kTrace, "Accepted normal packet {} for {}-{}", t, context->start, context->end);
    return true;
}

// --- recovery rows ----------------------------------------------------------

void RedundancyBlockDecoder::acceptRecoveryPacket(const std::uint8_t* data, std::uint32_t length,
                                                  const RecoveryHeader& header, std::int32_t port) {
    // A row joins the block with its start and port if the two agree. Otherwise a new context is
    // set up from the row and filled from the waiting packets, and recovery is tried once they are
    // in.
    QuendrixLogger::Logger& log = config_->logger;
    if (freeRowBlocks_.empty()) {
        limiter_.critical(log, "No space left to store packets for recovery");
        return;
    }
    config_->packetHistory.recordRedundancyPacket(header.startTimestamp);

    const Timestamp start = header.startTimestamp;
    // Inclusive and not wrapped, so end - start stays the plain span across the wrap. Start 2^32 -
    // 480 with four packets of 480 ends at 2^32 + 1439.
    const std::uint64_t end = start + header.duration * header.k - 1;
    // A block without packets has no span to check against the delay; it is
    // refused below.
    if (header.duration != 0 && header.k != 0) checkDelay(start, end);

    // A negative header size counts as 0, since as an unsigned number it would become huge.
    const auto headerSize = static_cast<std::uint32_t>(std::max<std::int32_t>(header.headerSize, 0));
    if (length < headerSize) return;
    const std::uint8_t* payload = data + headerSize;
    const std::uint32_t payloadLength = length - headerSize;

    // A row that is wrong in itself disagrees with nothing: it is refused
    // before it can touch the block of its start.
    if (!wholeRow(header.row, header.k, header.m, start, end, std::min<std::uint32_t>(payloadLength, RowBlock::kBytes))) {
        log.log(QuendrixLogger::kTrace, "Rejected redundancy packet {} for {}-{}", header.row, start, end);
        return;
    }
    for (std::size_t i = 0; i < contextIndex_.size(); ++i) {
        RedundancyContext* found = contextIndex_[i].second;
        if (found->start != start || found->port != port) continue;
        if (!disagrees(*found, header, payload, payloadLength)) {
            addRecoveryRow(payload, payloadLength, header, end, port, found);
            return;
        }
        // Rows of one block that disagree: at most one of them is the
        // encoder's. The block is set up again from this row; its normal
        // packets are still waiting, so nothing of the stream is lost.
        limiter_.warning(log, "Redundancy packet {} for {}-{} disagrees with the rows of its block, setting the block up again",
                         header.row, start, end);
        // The release shifts the index and empties `found`, so the loop must end here.
        releaseRange(i);
        break;
    }

    RedundancyContext* context = obtainContext(start);
    if (context == nullptr) {
        limiter_.critical(log, "Failed to obtain a free redundancy context");
        return;
    }
    addRecoveryRow(payload, payloadLength, header, end, port, context);
    // With k = 1 the row may already have rebuilt its packet, and the callback leads into the
    // intake, which can release this very context. It is then fresh again but no longer in the
    // index; positionOf gives the index size, and the context is not put on the free stack twice.
    if (context->fresh) {
        // The row was refused before it set the block up: nothing to keep.
        if (const std::size_t position = positionOf(context); position < contextIndex_.size()) releaseRange(position);
        return;
    }

    // The row is in; now the packets that came before it.
    for (auto it = waitingIndex_.begin(); it != waitingIndex_.end();) {
        RowBlock* block = it->second;
        if (block->port != context->port || !context->covers(block->timestamp)) {
            ++it;
            continue;
        }
        // recover is left until the loop has ended. A packet that was received then takes its row
        // before the missing ones are counted, and is not rebuilt needlessly.
        acceptNormalPacket(block->timestamp, block->duration, block->data, block->size, block->port, context);
        ++it;
    }
    recover(context);
}

// Decides whether a row can belong to a block already set up. A fresh block has nothing to
// compare, and one already recovered refuses further rows later anyway, so neither is torn down.
bool RedundancyBlockDecoder::disagrees(const RedundancyContext& context, const RecoveryHeader& header,
                                       const std::uint8_t* payload, std::uint32_t payloadLength) const {
    if (context.fresh || context.recovered) return false;
    if (context.k != header.k || context.m != header.m || context.duration != header.duration) return true;
    if (std::min<std::uint32_t>(payloadLength, RowBlock::kBytes) != context.rowBytes) return true;
    // The same row once more is a duplicate; other bytes under its number are a second claim.
    const std::uint32_t slot = std::uint32_t{context.k} + header.row;
    if (slot >= static_cast<std::uint32_t>(RedundancyContext::kSlots)) return false;
    const RowSlot& held = context.slots[slot];
    // Both rows are rowBytes long by now. The comparison is sound even after a failed rebuild,
    // because the decoder works on copies and leaves the held rows as they came.
    return held.kind != kEmptySlot && std::memcmp(held.data, payload, context.rowBytes) != 0;
}

std::size_t RedundancyBlockDecoder::positionOf(const RedundancyContext* context) const {
    for (std::size_t i = 0; i < contextIndex_.size(); ++i) {
        if (contextIndex_[i].second == context) return i;
    }
    return contextIndex_.size();
}

void RedundancyBlockDecoder::addRecoveryRow(const std::uint8_t* payload, std::uint32_t payloadLength,
                                            const RecoveryHeader& header, std::uint64_t end, std::int32_t port,
                                            RedundancyContext* context) {
    QuendrixLogger::Logger& log = config_->logger;
    if (freeRowBlocks_.empty()) return;
    // The slot points at this block before its bytes are there: validateRecoveryRow enters the
    // pointer, fileBlock copies the payload, and recover may run only after both.
    RowBlock* candidate = freeRowBlocks_.back();
    const Timestamp start = header.startTimestamp;
    payloadLength = std::min<std::uint32_t>(payloadLength, RowBlock::kBytes);

    if (!validateRecoveryRow(header.row, header.k, header.m, start, end, candidate->data, payloadLength, port,
                             context)) {
        log.log(QuendrixLogger::kTrace, "Rejected redundancy packet {} for {}-{}", header.row, start, end);
        return;
    }
    fileBlock(freeRowBlocks_, rowIndex_, kRowBlockHeld, start, payload, payloadLength, port);
    log.log(QuendrixLogger::kTrace, "Accepted redundancy packet {} for {}-{}", header.row, start, end);
    recover(context);
}

// Checks what a row says of itself, without looking at a context. The order matters for the span:
// duration 0 puts end one before start, so end - start wraps to 2^64 - 1 and fails the test
// against the circle.
bool RedundancyBlockDecoder::wholeRow(std::uint32_t row, std::uint32_t k, std::uint32_t m, Timestamp start,
                                      std::uint64_t end, std::uint32_t payloadLength) {
    QuendrixLogger::Logger& log = config_->logger;
    if (k == 0 || m == 0) {
        limiter_.warning(log, "Invalid redundancy packet received - k = {}, m = {}, both must be > 0", k, m);
        return false;
    }
    // A block of duration 0 would cover the whole timeline.
    if (end - start >= kCircle) {
        limiter_.warning(log, "Invalid redundancy packet received - duration 0");
        return false;
    }
    // The row number and the slot are checked before any slot is looked at:
    // k + row may lie past the 256 slots.
    if (row >= 255) {
        postBitstreamError();
        limiter_.warning(log, "Invalid redundancy packet received - row index {}", row);
        return false;
    }
    // With k 200 and m 60, row 55 takes the last slot, 255, and row 56 is refused.
    if (row >= m || k + row >= static_cast<std::uint32_t>(RedundancyContext::kSlots)) {
        limiter_.critical(log, "Invalid recovery packet index calculated, row {}, k {}, m {}", row, k, m);
        return false;
    }
    if (payloadLength == 0 || payloadLength % 8 != 0) {
        postBitstreamError();
        limiter_.warning(log, "Invalid payload for redundancy packets - had {} bytes, got {} bytes", 0, payloadLength);
        return false;
    }
    return true;
}

bool RedundancyBlockDecoder::validateRecoveryRow(std::uint32_t row, std::uint32_t k, std::uint32_t m, Timestamp start,
                                                 std::uint64_t end, std::uint8_t* rowData, std::uint32_t payloadLength,
                                                 std::int32_t port, RedundancyContext* context) {
    QuendrixLogger::Logger& log = config_->logger;
    // Everything the row says of itself is checked before it may set a block
    // up: a row refused here leaves no block behind that would hold the
    // stream's packets or refuse its rows.
    if (!wholeRow(row, k, m, start, end, payloadLength)) return false;
    // The lost packets have been delivered, so further rows are dropped without an error message.
    if (context->recovered) return false;
    // The decoder combines rows over one common length, so a row of another length cannot take
    // part.
    if (!context->fresh && payloadLength != context->rowBytes) {
        postBitstreamError();
        limiter_.warning(log, "Invalid payload for redundancy packets - had {} bytes, got {} bytes", context->rowBytes,
                         payloadLength);
        return false;
    }

    // The first accepted row fixes the block's shape, and later ones are measured against it. The
    // age limit in storeRow also counts from here. The duration is worked back from the span: 1920
    // samples over four packets give 480.
    if (context->fresh) {
        context->created = clock_.nanoseconds();
        context->port = port;
        context->start = start;
        context->end = end;
        context->rowBytes = payloadLength;
        context->k = static_cast<std::uint8_t>(k);
        context->m = static_cast<std::uint8_t>(m);
        context->duration = (end - start + 1) / k;
        context->fresh = 0;
    } else if (context->start != start || context->port != port) {
        limiter_.error(log, "Redundancy packet {}-{} not accepted by block {}-{}", start, end, context->start, context->end);
        return false;
    }
    if (context->slots[k + row].kind != kEmptySlot) {
        log.log(QuendrixLogger::kTrace, "Received redundancy packet for row {}, but row is already occupied", row);
        return false;
    }
    // Takes the row number within the recovery rows; storeRow adds k itself.
    return context->storeRow(row, rowData, payloadLength, kRecoverySlot, log, limiter_, clock_.nanoseconds());
}

// --- recovery ---------------------------------------------------------------

void RedundancyBlockDecoder::recover(RedundancyContext* context) {
    // Safe to call after each new row, as it returns unless there is something to rebuild and
    // enough to do it with. With k 10, eight normal and two recovery rows start a rebuild; eight
    // and one wait, and ten normal rows need none.
    RedundancyContext& c = *context;
    if (!(c.normalRows < c.k) || c.recovered || c.normalRows + c.recoveryRows < c.k) return;
    // Deliveries never store rows, so they cannot lead back here; should one,
    // the block simply waits for its next row.
    if (delivering_) return;
    QuendrixLogger::Logger& log = config_->logger;
    const int k = c.k;
    const int m = c.m;
    log.log(QuendrixLogger::kTrace, "Starting recovery of range {} - {}", c.start, c.end);

    for (int r = 0; r < k; ++r) {
        const RowSlot& slot = c.slots[r];
        if (slot.data == nullptr) {
            log.log(QuendrixLogger::kTrace, "Row {} of normal packets is missing", r);
        } else {
            log.log(QuendrixLogger::kTrace, "Row {} of normal packets is version {}", r, slot.data[0]);
        }
    }
    // The recovery rows that can take part, lowest row number first.
    std::array<std::uint8_t, RedundancyContext::kSlots> usable{};
    int usableCount = 0;
    for (int j = 0; j < m && k + j < RedundancyContext::kSlots; ++j) {
        const RowSlot& slot = c.slots[k + j];
        if (slot.data == nullptr) {
            log.log(QuendrixLogger::kTrace, "Row {} of recovery packets is missing", j);
            continue;
        }
        if (k == 1 && !ErasureCode::rowCopiesFirstColumn(m, j)) {
            // Read as a copy or through its coefficient, this row gives two
            // different packets: it waits for a row that reads one way.
            log.log(QuendrixLogger::kTrace, "Row {} of recovery packets cannot rebuild a one-packet block", j);
            continue;
        }
        usable[static_cast<std::size_t>(usableCount++)] = static_cast<std::uint8_t>(j);
    }
    const int needed = k - static_cast<int>(c.normalRows);
    // A one-packet block whose rows were passed over above just waits for another row, so no
    // warning is given.
    if (k == 1 && usableCount < needed) return;
    if (usableCount < needed) {
        limiter_.warning(log, "RedundancyBlockDecoder: blockIndex {} < k {}", static_cast<int>(c.normalRows) + usableCount, k);
        return;
    }
    log.log(QuendrixLogger::kTrace, "Restoring packets (k = {}, m = {}; has {} / {})", k, m, c.normalRows,
            c.recoveryRows);

    // A foreign row rebuilds packets that do not fit the block. Such a rebuild
    // is discarded and other rows are tried; a row that failed on its own is
    // dropped, so that the encoder's row of that number can still take its place.
    std::array<int, RedundancyContext::kSlots> pick{};
    // Positions in `usable`, not row numbers, and kept in ascending order. The lowest recovery
    // rows are tried first.
    for (int i = 0; i < needed; ++i) pick[static_cast<std::size_t>(i)] = i;
    for (int trial = 0; trial < kMaxRebuildTrials; ++trial) {
        const Rebuild result = rebuild(c, usable.data(), pick.data(), needed);
        if (result == Rebuild::kDone) {
            deliver(c, k - static_cast<int>(c.normalRows));
            return;
        }
        if (result == Rebuild::kRefused) {
            // Unknown coefficients are reported once per stream by the decoder itself.
            limiter_.warning(log, "Failed to restore data from redundant blocks");
            return;
        }
        if (result == Rebuild::kCoefficientsUnknown) return;
        // The dropped row stays listed in `usable`, but with one row needed the choice only moves
        // upwards, so its emptied slot is not read again.
        if (needed == 1) dropRecoveryRow(c, usable[static_cast<std::size_t>(pick[0])]);
        // The next combination of rows, in ascending order.
        int i = needed - 1;
        while (i >= 0 && pick[static_cast<std::size_t>(i)] == usableCount - needed + i) --i;
        // No position can move up any further, so the combinations are used up. With four usable
        // rows and two needed, they run 0-1, 0-2, 0-3, 1-2, 1-3, 2-3: the last position that can
        // still rise does so, and those behind it follow directly.
        if (i < 0) return;
        ++pick[static_cast<std::size_t>(i)];
        for (int j = i + 1; j < needed; ++j) pick[static_cast<std::size_t>(j)] = pick[static_cast<std::size_t>(j - 1)] + 1;
    }
}

RedundancyBlockDecoder::Rebuild RedundancyBlockDecoder::rebuild(RedundancyContext& c, const std::uint8_t* usable,
                                                                const int* pick, int needed) {
    // Runs one decode for one choice of recovery rows and leaves the results in the first `needed`
    // delivery buffers. It touches neither the slots nor the counts, so recover can call it again
    // with another choice.
    QuendrixLogger::Logger& log = config_->logger;
    const int k = c.k;
    const std::uint32_t rowLength = c.rowBytes;
    // The decoder works in place: it is given copies of the recovery rows, so
    // that a rebuild that fails leaves the rows as they came.
    int n = 0;
    for (int r = 0; r < k; ++r) {
        // Normal rows come first in the list, so the entries from `normals` onwards are the ones
        // the decoder turns into packets.
        if (c.slots[r].data != nullptr) blockList_[static_cast<std::size_t>(n++)] = ErasureBlock{c.slots[r].data, static_cast<std::uint8_t>(r)};
    }
    for (int i = 0; i < needed; ++i) {
        const int j = usable[pick[i]];
        Delivery& copy = deliveries_[static_cast<std::size_t>(i)];
        std::memcpy(copy.data, c.slots[k + j].data, rowLength);
        blockList_[static_cast<std::size_t>(n++)] = ErasureBlock{copy.data, static_cast<std::uint8_t>(k + j)};
    }
    const int result = erasure_.decode(k, c.m, blockList_.data(), static_cast<int>(rowLength));
    const int normals = k - needed;
    if (result != ErasureDecoder::kDone) {
        // Cleared on both ways out, so no pointer to a row block outlives its release.
        blockList_.fill(ErasureBlock{});
        return result == ErasureDecoder::kCoefficientsUnknown ? Rebuild::kCoefficientsUnknown : Rebuild::kRefused;
    }

    bool fits = true;
    for (int i = 0; i < needed && fits; ++i) {
        Delivery& out = deliveries_[static_cast<std::size_t>(i)];
        // Read back from the list: it went in as k + j and comes out as the number of the normal
        // row rebuilt there.
        const int row = blockList_[static_cast<std::size_t>(normals + i)].row;
        std::uint8_t* d = out.data;
        // The reverse of the padding in acceptNormalPacket. Last bytes of 1 and 44 give 300, so a
        // row of 1024 shrinks to 724 bytes. No mark means no padding, and the whole row is the
        // packet.
        const std::uint32_t g = (d[1] >> 2) & 3u;
        std::uint32_t pad = 0;
        for (std::uint32_t b = 0; b < g; ++b) pad = (pad << 8) | d[rowLength - g + b];
        if (pad > rowLength) {
            limiter_.error(log, "Rebuilt packet of block {}-{} claims {} bytes of padding in a row of {} bytes",
                           c.start, c.end, pad, rowLength);
            fits = false;
            break;
        }
        out.length = rowLength - pad;
        // The padding mark was the encoder's; the packet as sent had none (a
        // received packet with one is refused), so it comes back as it was sent.
        if (out.length > 1) d[1] = static_cast<std::uint8_t>(d[1] & ~0x0Cu);
        fits = rebuiltPacketFits(c, row, d, out.length);
    }
    blockList_.fill(ErasureBlock{});
    return fits ? Rebuild::kDone : Rebuild::kMisfit;
}

bool RedundancyBlockDecoder::rebuiltPacketFits(const RedundancyContext& c, int row, const std::uint8_t* d,
                                               std::uint32_t length) {
    // A decode yields bytes even from rows that do not belong together, so the result must parse
    // as a normal packet and carry the timestamp and duration of its row. The loops after the test
    // just log the block's state.
    QuendrixLogger::Logger& log = config_->logger;
    VKS::Header header;
    const bool parsed = length >= 2 && (d[1] & 0x80) == 0 && VKS::parseHeader(d, length, header) == VKS::ParseResult::kOk &&
                        VKS::resetBlocksSize(d, length, header) >= 0;
    // Wrapped like the timestamp in the packet: start 2^32 - 480, duration 480 and row 2 give 480.
    const std::uint32_t expected = timestamp::low32(c.start + c.duration * static_cast<std::uint64_t>(row));
    if (parsed && timestamp::low32(header.timestamp) == expected && header.duration == c.duration) return true;
    for (int r = 0; r < c.k; ++r) {
        if (c.slots[r].data == nullptr) {
            log.log(QuendrixLogger::kTrace, "After recovery: Row {} of normal packets is missing", r);
        } else {
            log.log(QuendrixLogger::kTrace, "After recovery: Row {} of normal packets is version {}", r,
                    c.slots[r].data[0]);
        }
    }
    for (int j = 0; j < c.m && c.k + j < RedundancyContext::kSlots; ++j) {
        if (c.slots[c.k + j].data == nullptr) {
            log.log(QuendrixLogger::kTrace, "After recovery: Row {} of recovery packets is missing", j);
        } else {
            log.log(QuendrixLogger::kTrace, "After recovery: Row {} of recovery packets first byte {}", j,
                    c.slots[c.k + j].data[0]);
        }
    }
    limiter_.warning(log, "Rebuilt packet {} of block {}-{} does not belong to the block (version {}) - discarded",
                     expected, c.start, c.end, d[0]);
    return false;
}

// Empties the slot and lowers the count together. recover goes by the count, and the empty slot
// lets another row with this number in. The block is found through the slot's pointer, so the slot
// is cleared last.
void RedundancyBlockDecoder::dropRecoveryRow(RedundancyContext& c, int row) {
    RowSlot& slot = c.slots[c.k + row];
    RowBlock* block = rowBlockOf(slot.data);
    eraseBlock(rowIndex_, block);
    block->reset();
    freeRowBlocks_.push_back(block);
    slot = RowSlot{};
    --c.recoveryRows;
    config_->logger.log(QuendrixLogger::kTrace, "Dropped redundancy packet {} for {}-{}: its rebuild does not fit", row,
                        c.start, c.end);
}

void RedundancyBlockDecoder::deliver(RedundancyContext& c, int count) {
    // Set before the callbacks, so the block counts as done if anything looks at it while they
    // run.
    c.recovered = 1;
    limiter_.log(config_->logger, QuendrixLogger::kInfo, "Recovered {} blocks", count);
    // Copied first: a callback reaches the intake, which may release this context and reset its
    // port before the next packet goes out. The packets themselves are in the decoder's own
    // buffers and survive that.
    const std::int32_t port = c.port;
    delivering_ = true;
    for (int i = 0; i < count; ++i) {
        VKS::Header header;
        // A rebuilt packet counts as arriving when it is delivered, so the registry measures its
        // nine seconds from now.
        const std::int64_t arrival = clock_.nanoseconds();
        packetCallback_(deliveries_[static_cast<std::size_t>(i)].data, deliveries_[static_cast<std::size_t>(i)].length,
                        true, arrival, header, port);
    }
    delivering_ = false;
}

}  // namespace Networking
