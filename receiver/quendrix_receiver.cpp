/*
 * Takes accepted packets from the transport, decodes them in timestamp order per stream and wakes
 * the playout thread for the chunks that result. Each live context sits in a map under the
 * timestamp it expects next, so finding the right decoder for a packet is one lookup, and each
 * successful decode moves the context to a new key. Packets that come too early wait in a queue
 * and are pulled out as a chain once a context reaches them. Contexts and queue slots come from
 * fixed pools, so whatever leaves a map must go back on its free stack. Range moves and stops
 * empty all of this together.
 */
#include "receiver/quendrix_receiver.h"

#include "runtime/instance_config.h"
#include "codec/quendrix_block_decoder.h"
#include "net/redundancy_decoder.h"
#include "output/mpx_output_ring.h"

namespace {

// Adapts the codec's block decoder to the Decoder interface; the constructor uses it when the
// options bring no decoder factory.
class BlockDecoderStep final : public QuendrixReceiver::Decoder {
public:
    BlockDecoderStep(QuendrixInstanceConfig* config, DecodedSampleRing* ring, const platform::SteadyClock& clock)
        : decoder_(config, ring, clock) {}
    void reset(const PacketRecord& record, DecodeContext* context) override { decoder_.reset(record, context); }
    void decodePacket(const PacketRecord& record, DecodeContext* context) override {
        decoder_.decodePacket(record, context);
    }

private:
    QuendrixBlockDecoder decoder_;
};

VKSReceiver::Options transportOptions(QuendrixInstanceConfig* config, const QuendrixReceiver::Options& options,
                                      const platform::SteadyClock& clock) {
    VKSReceiver::Options transport;
    transport.runArrivalTimer = options.runArrivalTimer;
    // The lambda keeps the clock by reference and the config as a bare pointer, so both must
    // outlive the transport that holds it.
    transport.recoveryStore = [config, &clock](Networking::RecoveryStore::PacketCallback callback) {
        return std::make_unique<Networking::RedundancyBlockDecoder>(std::move(callback), config, clock);
    };
    return transport;
}

}  // namespace

// `config` is dereferenced in the initialiser list and must not be null. `player` and the RDS
// generator are moved from here, so the body has to use the members instead. Members are set up in
// the header's order, which puts the transport after everything its threads call into.
QuendrixReceiver::QuendrixReceiver(std::shared_ptr<PlayoutPlayer> player, QuendrixInstanceConfig* config,
                                   Options options, const platform::SteadyClock& clock)
    : config_(config),
      clock_(clock),
      player_(std::move(player)),
      decodedRing_(std::make_unique<DecodedSampleRing>()),
      sampleRate_(static_cast<std::uint32_t>(config->constants.compositeRate)),
      contexts_(std::make_unique<DecodeContext[]>(kContexts)),
      queueRecords_(std::make_unique<PacketRecord[]>(kQueueCapacity)),
      planeBuffer_(std::make_unique<float[]>(std::size_t{kDecodedPlaneCount} * kPlaneBufferSamples)),
      rdsBlock_(std::make_unique<float[]>(kRdsBlockSamples)),
      rdsGenerator_(std::move(options.rdsGenerator)),
      transport_(config, *this, transportOptions(config, options, clock), clock) {
    decoder_ = options.decoder ? options.decoder(config, decodedRing_.get())
                               : std::make_unique<BlockDecoderStep>(config, decodedRing_.get(), clock_);
    if (!rdsGenerator_) rdsGenerator_ = std::make_unique<SilentRdsGenerator>();
    for (std::uint32_t i = 0; i < kContexts; ++i) setReleased(&contexts_[i]);
    // Filled from the highest index down because the stack is popped at its back: context 0 is
    // handed out first, then 1, and so on. The queue slots below follow the same order.
    for (std::uint32_t i = kContexts; i-- > 0;) freeDecodeContexts_.push_back(&contexts_[i]);
    for (std::uint32_t i = kQueueCapacity; i-- > 0;) freeQueueSlots_.push_back(static_cast<std::uint16_t>(i));
    // The callback holds a bare `this`, which is why the destructor has to take it back before
    // anything else goes.
    player_->setReadNotification(
        [this](Timestamp start, std::uint32_t count, bool complete) { onPlayerRead(start, count, complete); });
}

QuendrixReceiver::~QuendrixReceiver() {
    // The player may outlive this receiver: it must stop calling in first.
    player_->setReadNotification(nullptr);
    stop();
}

// --- lifecycle ---------------------------------------------------------------

void QuendrixReceiver::start() {
    // stop() leaves an empty thread object behind, so a stopped receiver passes this test and can
    // be started again.
    if (playoutThread_.joinable()) {
        config_->logger.error("Receiver start ignored: it is running already");
        return;
    }
    // Must be set before the thread exists: playoutLoop() returns as soon as it sees the flag
    // false.
    playoutRunning_.exchange(true);
    transport_.start();
    playoutThread_ = config_->startWorkerThread("Playout", [this] { playoutLoop(); }, config_->settings.normalPriority,
                                                platform::Scheduling::kRealtime);
}

// Ends the transport first, because the intake state cleared further down has no lock and must
// have no other user by then.
void QuendrixReceiver::stop() {
    transport_.stop();
    {
        // Changing the flag under the mutex keeps the playout thread from testing it, finding it
        // still true and then falling asleep past the notification, which would leave the join
        // hanging.
        std::lock_guard lock(playoutMutex_);
        playoutRunning_.exchange(false);
        playoutCondition_.notify_all();
    }
    if (playoutThread_.joinable()) playoutThread_.join();
    playoutThread_ = platform::Thread();
    clearPacketBuffers();
    // The writer has ended; the sound card's callback may still be reading,
    // which clearing through the slots' atomics allows.
    player_->outputRing().clearSlots();
}

// --- intake ------------------------------------------------------------------

std::uint32_t QuendrixReceiver::windowSamples() const {
    // Nine seconds in composite samples: at a rate of 192000 this gives 1728000.
    return 9u * static_cast<std::uint32_t>(config_->constants.compositeRate);
}

void QuendrixReceiver::wakePlayout() {
    std::lock_guard lock(playoutMutex_);
    // Counted rather than flagged, so a wake-up that comes while the loop is busy is not lost. The
    // loop takes one off per pass but plays all it can, so surplus counts only cost passes that
    // find nothing.
    ++wakeCount_;
    playoutCondition_.notify_all();
}

// Resets the fields only. The caller must also take the context out of the map and put it on the
// free stack.
void QuendrixReceiver::setReleased(DecodeContext* context) {
    // The decoder's own state and settings stay until the next reset writes them.
    context->released = true;
    context->expectedTimestamp = 0;
    context->error = false;
    context->pilotGain = 0.0f;
    context->rdsGain = 0.0f;
    context->rdsQuadrature = 0;
    context->streamVersion = -1;
    context->bitrate = 0;
    context->bitReservoir = 0;
}

// Tidies up first, then decodes the packet or queues it. Only a reset packet may claim a new
// context; any other needs one that already expects exactly its timestamp.
void QuendrixReceiver::onPacket(const PacketRecord& record) {
    QuendrixLogger::Logger& log = config_->logger;
    const Timestamp t = record.timestamp;
    log.log(QuendrixLogger::kTrace, "QuendrixReceiver: Received a packet of {} bytes, ts {}, duration {}, reset {}, port {}",
            record.payloadSize, t, record.duration, record.reset, record.port);
    releaseStaleContexts();
    removeObsoletePackets();
    if (std::shared_ptr<QuendrixStatus> status = config_->status()) {
        status->packetAccepted(t, record.duration, record.recovered, record.reset);
    }

    if (record.version <= 0 && !legacyWarned_) {
        legacyWarned_ = true;
        postStatusMessage(config_->statusMessages, kStatusNotice,
                          "You're using a legacy Quendrix stream format on port {}. Update all encoders and decoders "
                          "and then switch to Version 2 or higher for improved codec behavior.",
                          record.port);
        log.log(QuendrixLogger::kInfo,
                "You're using a legacy Quendrix stream format on port {}. Update all encoders and decoders and then "
                "switch to Version 2 or higher for improved codec behavior.",
                record.port);
    }

    if (record.extended) {
        // A second of day beyond the day cannot be placed; the encoder is told once.
        if (record.extendedCount >= 0 && record.extendedCount < 86'400) {
            gpsMarks_.write(static_cast<std::uint32_t>(record.extendedCount), t, record.extendedOffset);
        } else if (!gpsMarkWarned_) {
            gpsMarkWarned_ = true;
            log.log(QuendrixLogger::kWarning, "Ignoring GPS mark with second of day {} in packet {}",
                    record.extendedCount, t);
        }
    }

    DecodeContext* context = nullptr;
    // A reset at 1000 that decodes 512 samples enters the map under 1000 and is moved to 1512,
    // where the next packet of the stream will look for it.
    if (record.reset) {
        context = obtainContext(t);
        if (context == nullptr) {
            lineLimiter_.critical(log, "Failed to obtain a free context for packets on port {}", record.port);
            return;
        }
        decoder_->reset(record, context);
        log.log(QuendrixLogger::kTrace, "Decoded packet {} from stream on port {}", t, record.port);
        // Both modulators get the levels, not just the active one, so a later switch between
        // normal and Quendrix+ finds them in place.
        for (bool plus : {false, true}) {
            PlayoutModulator& modulator = player_->modulator(plus);
            modulator.setPilotLevel(context->pilotGain);
            modulator.setQuadrature57(context->rdsQuadrature != 0);
        }
        player_->outputRing().setPilotLevel(context->pilotGain);
        rekeyContext(t, context);
    } else {
        const auto found = contextUseMap_.find(t);
        // The key alone is not enough: a context whose last decode set the error flag takes no
        // more packets, and those go to the queue.
        const bool accepted = found != contextUseMap_.end() && !found->second->released &&
                              found->second->expectedTimestamp == t && !found->second->error;
        if (!accepted) {
            log.log(QuendrixLogger::kDebug, "Packet {} from port {} not immediately accepted, putting in queue...", t,
                    record.port);
            queuePacket(record);
            return;
        }
        context = found->second;
        decoder_->decodePacket(record, context);
        rekeyContext(t, context);
        log.log(QuendrixLogger::kTrace, "Decoded packet {} from stream on port {}", t, record.port);
    }

    // Whether or not the decode succeeded: a pass costs little.
    wakePlayout();
    // rekeyContext() may just have released the context, and decoding into one that is back on the
    // free stack would corrupt the next stream to get it. The second wake-up covers chunks added
    // after playout has already answered the first.
    if (!packetQueue_.empty() && !context->released && retryQueued(context) > 0) wakePlayout();
}

DecodeContext* QuendrixReceiver::obtainContext(Timestamp t) {
    if (freeDecodeContexts_.empty()) return nullptr;
    // The released context lands on the back of the free stack and is popped right below, so a
    // restart at the same timestamp reuses the same storage.
    if (const auto found = contextUseMap_.find(t); found != contextUseMap_.end()) releaseContext(found);
    DecodeContext* context = freeDecodeContexts_.back();
    freeDecodeContexts_.pop_back();
    contextUseMap_.emplace(t, context);
    context->expectedTimestamp = t;
    context->released = false;
    return context;
}

// Returns the iterator after the erased entry, since erasing from a flat map invalidates the one
// passed in. The pointer is read out first for the same reason.
QuendrixReceiver::ContextMap::iterator QuendrixReceiver::releaseContext(ContextMap::iterator position) {
    DecodeContext* context = position->second;
    const auto next = contextUseMap_.erase(position);
    setReleased(context);
    freeDecodeContexts_.push_back(context);
    return next;
}

// Moves a context from the key it was filed under to the timestamp it expects now. The context
// must still be in the map under `oldKey`.
void QuendrixReceiver::rekeyContext(Timestamp oldKey, DecodeContext* context) {
    const Timestamp next = context->expectedTimestamp;
    if (contextUseMap_.find(next) == contextUseMap_.end()) {
        // Erasing before inserting keeps the map within its fixed capacity even when all 1024
        // contexts are in use.
        contextUseMap_.erase(oldKey);
        contextUseMap_.emplace(next, context);
        return;
    }
    // Another context expects the same timestamp already, or the decode did
    // not advance this one: drop it.
    const auto old = contextUseMap_.find(oldKey);
    if (old == contextUseMap_.end()) {
        config_->logger.critical("Unexpected end of contexts-usemap");
        return;
    }
    releaseContext(old);
}

// Keeps a context if it expects a timestamp from zero to nine seconds ahead of the playback
// position or of the player's position, and releases the others.
void QuendrixReceiver::releaseStaleContexts() {
    const Timestamp player = playerPosition();
    const std::uint32_t window = windowSamples();
    // The playback position may move on while the walk runs; its window keeps
    // the end it had at the start.
    const std::uint32_t windowEnd = timestamp::low32(playbackTimestamp()) + window;
    for (auto it = contextUseMap_.begin(); it != contextUseMap_.end();) {
        const Timestamp expected = it->second->expectedTimestamp;
        const std::uint32_t playback = timestamp::low32(playbackTimestamp());
        // Unsigned subtraction makes "behind" look like "very far ahead": one sample behind gives
        // 4294967295, which exceeds the window. It also stays right across the 32-bit wrap. If
        // playback moves from 1000 to 1030 during the walk, the window shrinks by 30, so its end
        // stays put.
        const bool inRange = static_cast<std::uint32_t>(timestamp::low32(expected) - playback) <=
                                 static_cast<std::uint32_t>(windowEnd - playback) ||
                             static_cast<std::uint32_t>(timestamp::low32(expected) - timestamp::low32(player)) <= window;
        if (inRange) {
            ++it;
            continue;
        }
        config_->logger.log(QuendrixLogger::kTrace, "Releasing context, its expected timestamp {} is out of range",
                            expected);
        it = releaseContext(it);
    }
}

// Applies the same test as for contexts to the queued packets, and gives the slot of each dropped
// one back.
void QuendrixReceiver::removeObsoletePackets() {
    const std::uint32_t playback = timestamp::low32(playbackTimestamp());
    const std::uint32_t player = timestamp::low32(playerPosition());
    const std::uint32_t window = windowSamples();
    std::uint32_t removed = 0;
    for (auto it = packetQueue_.begin(); it != packetQueue_.end();) {
        const std::uint32_t t = timestamp::low32(it->first);
        if (static_cast<std::uint32_t>(t - playback) <= window || static_cast<std::uint32_t>(t - player) <= window) {
            ++it;
            continue;
        }
        freeQueueSlots_.push_back(it->second);
        it = packetQueue_.erase(it);
        ++removed;
    }
    if (removed > 0) config_->logger.log(QuendrixLogger::kTrace, "Removed {} obsolete packets", removed);
}

void QuendrixReceiver::queuePacket(const PacketRecord& record) {
    if (packetQueue_.size() >= kQueueCapacity) {
        lineLimiter_.post(config_->statusMessages, kStatusFault, "Packet buffer full... ignoring packet {}",
                          record.timestamp);
        lineLimiter_.critical(config_->logger, "Packet buffer full... ignoring packet {}", record.timestamp);
        return;
    }
    if (const auto found = packetQueue_.find(record.timestamp); found != packetQueue_.end()) {
        // A repeated timestamp overwrites the record in its slot, so the latest copy wins and no
        // second slot is used.
        queueRecords_[found->second] = record;
        return;
    }
    // Cannot be empty here: a slot is either free or held by a queue entry, and the size check
    // above left at least one free.
    const std::uint16_t slot = freeQueueSlots_.back();
    freeQueueSlots_.pop_back();
    queueRecords_[slot] = record;
    packetQueue_.emplace(record.timestamp, slot);
}

// Decodes queued packets for as long as they continue this context, and returns how many it took.
// With 2000, 2512 and 4000 queued at 512 samples each and a context expecting 2000, it decodes the
// first two, stops at 3024 and returns 2. The context must be in the map under its expected
// timestamp.
std::uint32_t QuendrixReceiver::retryQueued(DecodeContext* context) {
    QuendrixLogger::Logger& log = config_->logger;
    const auto before = static_cast<std::uint32_t>(packetQueue_.size());
    log.log(QuendrixLogger::kTrace, "Checking if {} queued packets are accepted now", before);
    // The map still files the context under this value while the chain runs; the move to the final
    // key happens once, after the loop.
    const Timestamp key = context->expectedTimestamp;
    Timestamp expected = key;
    // Along the chain: each decode moves the expected timestamp on by its
    // packet's duration. A packet that fails is taken all the same, so the
    // search ends there.
    for (auto it = packetQueue_.find(expected); it != packetQueue_.end(); it = packetQueue_.find(expected)) {
        const std::uint16_t slot = it->second;
        // Each pass removes an entry, so the loop ends even if a decode leaves the expected
        // timestamp where it was.
        packetQueue_.erase(it);
        const PacketRecord& record = queueRecords_[slot];
        decoder_->decodePacket(record, context);
        log.log(QuendrixLogger::kTrace, "Decoded packet {}", record.timestamp);
        // Freed only after the decode, because `record` refers to the slot's own storage.
        freeQueueSlots_.push_back(slot);
        expected = context->expectedTimestamp;
    }
    const auto after = static_cast<std::uint32_t>(packetQueue_.size());
    // Leaving here matters: with the key unchanged, rekeyContext() would find the context itself
    // under it, take that for a clash and release a healthy stream.
    if (after == before) return 0;
    rekeyContext(key, context);
    log.log(QuendrixLogger::kTrace, "Now {} packets left", after);
    return before - after;
}

void QuendrixReceiver::clearPacketQueue() {
    packetQueue_.clear();
    // Emptied before the refill, as the stack holds at most kQueueCapacity entries.
    freeQueueSlots_.clear();
    for (std::uint32_t i = kQueueCapacity; i-- > 0;) freeQueueSlots_.push_back(static_cast<std::uint16_t>(i));
}

void QuendrixReceiver::clearPacketBuffers() {
    config_->logger.log(QuendrixLogger::kTrace, "Clearing all packet buffers and setting all blocks to 'available'");
    clearPacketQueue();
    // Contexts outside the map are on the free stack and were reset when they went there, so only
    // those in use need it.
    for (auto& entry : contextUseMap_) setReleased(entry.second);
    contextUseMap_.clear();
    freeDecodeContexts_.clear();
    for (std::uint32_t i = kContexts; i-- > 0;) freeDecodeContexts_.push_back(&contexts_[i]);
    decodedRing_->clearPending();
}

// The storage number is the context's offset in the `contexts_` array.
int QuendrixReceiver::contextExpecting(Timestamp t) const {
    const auto found = contextUseMap_.find(t);
    return found == contextUseMap_.end() ? -1 : static_cast<int>(found->second - contexts_.get());
}

int QuendrixReceiver::nextFreeContext() const {
    return freeDecodeContexts_.empty() ? -1 : static_cast<int>(freeDecodeContexts_.back() - contexts_.get());
}

// Points into the slot's storage, so it holds that packet only until the slot is reused; null when
// nothing is queued under `t`.
const PacketRecord* QuendrixReceiver::queuedPacket(Timestamp t) const {
    const auto found = packetQueue_.find(t);
    return found == packetQueue_.end() ? nullptr : &queueRecords_[found->second];
}

// --- positions and range moves ----------------------------------------------

bool QuendrixReceiver::hasBufferedAudio() { return readerPresent() && player_->outputRing().fill() != 0; }

bool QuendrixReceiver::readerPresent() const {
    return clock_.nanoseconds() - lastReadNs_.load(std::memory_order_relaxed) <= kReaderGoneNanoseconds;
}

// Empties the old data before publishing the new position, then wakes playout. The position mutex
// is let go before the playout mutex is taken, since the two are never held together.
void QuendrixReceiver::moveTo(Timestamp t) {
    QuendrixLogger::Logger& log = config_->logger;
    {
        std::lock_guard lock(positionMutex_);
        moveLimiter_.warning(log, "Moving to timestamp {}, resetting packet shift counter", t);
    }
    clearPacketBuffers();
    // Only a request: the playout thread resets its speed estimator itself when it takes the next
    // chunk it can play.
    speedResetRequest_.exchange(true);
    log.log(QuendrixLogger::kTrace, "Moving read in MPX buffer to {}", t);
    player_->outputRing().moveRead(t);
    {
        std::lock_guard lock(positionMutex_);
        // Set together with the position under one lock, so playout sees both or neither. The flag
        // lets it jump to the first new chunk without reporting a gap or a lost range.
        moved_ = true;
        playback_.store(t, std::memory_order_relaxed);
    }
    {
        std::lock_guard lock(playoutMutex_);
        // Counts as a short read so that a first chunk not starting exactly at `t` is played
        // instead of held back.
        shortRead_.exchange(true);
        playoutCondition_.notify_all();
    }
}

void QuendrixReceiver::onPlayerRead(Timestamp start, std::uint32_t count, bool complete) {
    // The position just past the samples read, wrapped to 32 bits: a start of 4294967000 and a
    // count of 512 give 216.
    playerPosition_.store(timestamp::low32(start + count));
    lastReadNs_.store(clock_.nanoseconds(), std::memory_order_relaxed);
    if (!complete) {
        // No lock on the sound-card thread; a wait that misses this looks again soon.
        shortRead_.exchange(true);
        playoutCondition_.notify_all();
    }
}
