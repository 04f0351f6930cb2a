#pragma once
// The receiver the decoder controller creates, starts and stops: the packet
// transport (a VKSReceiver it owns), plus everything between an accepted packet
// and the player.
//
// Intake (packet-process thread). A reset packet starts or restarts a stream:
// it gets a fresh DecodeContext, in which the block decoder sets up the decoder
// of the stream's version and decodes the packet's own payload. Any other
// packet is decoded at once when a context expects exactly its timestamp, and
// otherwise waits in the packet queue; after each decode the queue is searched
// for the packets that continue the same context's timestamp chain. Up to 1024
// contexts and 1024 queued packets; contexts and queued packets that fall more
// than nine seconds behind both the playback position and the player's read
// position are dropped.
//
// Playout (its own thread). Takes the decoded chunks in timestamp order and
// hands them to the player's modulators and output step. A chunk that does not
// follow the playback position is held back while the player still has
// composite to play (the missing stretch may yet arrive, late or rebuilt); once
// the player reports a short read the stretch is given up and jumped over. While
// it holds a chunk back the thread sleeps until a new chunk, a short read, a
// range move or a stop wakes it. It also measures the stream's speed against
// the local clock and follows switches between normal and Quendrix+ streams.
//
// Positions (any thread). The playback position (how far chunks have gone to
// the player), the player position (how far the sound card has read) and the
// fill of the player's output ring answer the transport's timestamp
// classification; a range move aims all of them at a new timestamp.
//
// Locks: the position mutex before the decoded ring's mutex; the playout mutex
// is never held together with either.
//
// Ownership. The receiver owns its transport (a VKSReceiver, which owns the
// ring and its two threads) and is the transport's PacketConsumer; it owns the
// playout thread. The transport is declared last, so its threads are gone
// before the intake state they call into; the destructor stops the transport
// and then playout, as stop() does. The player is shared and may outlive the
// receiver: its read notification is taken back first.

#include <boost/container/flat_map.hpp>
#include <boost/container/static_vector.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "codec/decode_context.h"
#include "codec/quendrix_block_decoder.h"
#include "codec/decoded_sample_ring.h"
#include "runtime/gps_mark_ring.h"
#include "net/vks_receiver.h"
#include "player/playout_interfaces.h"
#include "receiver/stream_speed_estimator.h"
#include "platform/thread.h"

class QuendrixReceiver final : public PacketConsumer {
public:
    static constexpr std::uint32_t kContexts = 1024;
    static constexpr std::uint32_t kQueueCapacity = 1024;
    // The longest chunk the block decoder makes, and the most the modulators,
    // the RDS ring and the output step take at once: longer chunks are played
    // in pieces of at most kPieceSamples.
    static constexpr std::uint32_t kPlaneBufferSamples =
        QuendrixBlockDecoder::kMaxChannelSamples * QuendrixBlockDecoder::kMaxRateRatio;
    static constexpr std::uint32_t kPieceSamples = 4096;
    static constexpr std::uint32_t kRdsBlockSamples = 4096;
    static constexpr int kScaleHistory = 12;
    // While a chunk is held back the playout thread looks again at least this
    // often, should a short-read notification slip past its wait.
    static constexpr int kHoldRecheckMilliseconds = 5;
    // A player that has read nothing for this long has no sound card reading
    // it (none, or one whose callback stopped): a gap is not waited for, and
    // what its output ring holds is nobody's to play.
    static constexpr std::int64_t kReaderGoneNanoseconds = 1'000'000'000;

    // The decoding step of the intake: the codec's block decoder, or a stand-in.
    class Decoder {
    public:
        virtual ~Decoder() = default;
        // A reset packet, in a context fresh from the free stack.
        virtual void reset(const PacketRecord& record, DecodeContext* context) = 0;
        // A packet the context expects: on success its chunk is queued in the
        // decoded ring and the context expects the next timestamp; on failure
        // the context's error flag is set.
        virtual void decodePacket(const PacketRecord& record, DecodeContext* context) = 0;
    };
    using DecoderFactory = std::function<std::unique_ptr<Decoder>(QuendrixInstanceConfig*, DecodedSampleRing*)>;

    struct Options {
        bool runArrivalTimer = true;                     // off: tests drive the watchdog
        DecoderFactory decoder;                          // the codec's block decoder when empty
        std::unique_ptr<PlayoutRdsGenerator> rdsGenerator;  // none: a generator that stays silent
    };

    QuendrixReceiver(std::shared_ptr<PlayoutPlayer> player, QuendrixInstanceConfig* config)
        : QuendrixReceiver(std::move(player), config, Options{}) {}
    // `clock` goes to the transport, the codec's block decoder and this receiver's log limits.
    QuendrixReceiver(std::shared_ptr<PlayoutPlayer> player, QuendrixInstanceConfig* config, Options options,
                     const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~QuendrixReceiver();
    QuendrixReceiver(const QuendrixReceiver&) = delete;
    QuendrixReceiver& operator=(const QuendrixReceiver&) = delete;

    // Starts reception and the playout thread; only on a stopped receiver.
    void start();
    // Stops reception and playout, then empties every packet buffer and the
    // player's output ring. Stopping a stopped receiver clears them again.
    void stop();

    // The packet transport: its sources and ports, its datagram count, and
    // datagrams fed without a socket.
    VKSReceiver& transport() { return transport_; }
    const VKSReceiver& transport() const { return transport_; }

    // One accepted packet (the transport's hand-over; packet-process thread).
    void onPacket(const PacketRecord& record) override;

    Timestamp playbackTimestamp() override { return playback_.load(std::memory_order_relaxed); }
    Timestamp playerPosition() override { return playerPosition_.load(); }
    bool hasBufferedAudio() override;
    // Drops everything buffered and aims playout and the output ring at `timestamp`.
    void moveTo(Timestamp timestamp) override;
    // The player's report of a read of its output ring (sound-card callback).
    void onPlayerRead(Timestamp start, std::uint32_t count, bool complete);

    // The GPS time marks of the accepted packets, for the GPS-synchronised output.
    GpsMarkRing& gpsMarks() { return gpsMarks_; }

    // Read-outs for diagnostics and tests (packet-process thread, or a stopped receiver).
    std::uint32_t contextsInUse() const { return static_cast<std::uint32_t>(contextUseMap_.size()); }
    std::uint32_t freeContextCount() const { return static_cast<std::uint32_t>(freeDecodeContexts_.size()); }
    // Storage number of the context expecting `timestamp`, or -1.
    int contextExpecting(Timestamp timestamp) const;
    // Storage number of the context the next reset packet gets.
    int nextFreeContext() const;
    const DecodeContext& decodeContext(int index) const { return contexts_[static_cast<std::size_t>(index)]; }
    std::uint32_t queuedPacketCount() const { return static_cast<std::uint32_t>(packetQueue_.size()); }
    bool isQueued(Timestamp timestamp) const { return packetQueue_.count(timestamp) != 0; }
    const PacketRecord* queuedPacket(Timestamp timestamp) const;
    DecodedSampleRing& decodedRing() { return *decodedRing_; }
    // The player has run short (or a move came) since a chunk last followed on.
    bool shortReadPending() const { return shortRead_.load(); }

private:
    using ContextMap = boost::container::flat_map<
        Timestamp, DecodeContext*, std::less<Timestamp>,
        boost::container::static_vector<std::pair<Timestamp, DecodeContext*>, kContexts>>;
    // Queued records stay in their slot; the map keeps them in timestamp order.
    using QueueMap = boost::container::flat_map<
        Timestamp, std::uint16_t, std::less<Timestamp>,
        boost::container::static_vector<std::pair<Timestamp, std::uint16_t>, kQueueCapacity>>;

    // A sound card has read the player within kReaderGoneNanoseconds.
    bool readerPresent() const;
    enum class ChunkOutcome { kPlayed, kHeldBack, kGone };

    DecodeContext* obtainContext(Timestamp timestamp);
    ContextMap::iterator releaseContext(ContextMap::iterator position);
    void rekeyContext(Timestamp oldKey, DecodeContext* context);
    void releaseStaleContexts();
    void removeObsoletePackets();
    void queuePacket(const PacketRecord& record);
    std::uint32_t retryQueued(DecodeContext* context);
    void clearPacketBuffers();
    void clearPacketQueue();
    static void setReleased(DecodeContext* context);
    std::uint32_t windowSamples() const;
    void wakePlayout();

    void playoutLoop();
    ChunkOutcome playEarliestChunk(Timestamp front);
    void drainRds(PlayoutModulator& modulator, float limitLevel);
    // One piece of a chunk (the whole chunk when it fits) through the steps of a chunk.
    void playPiece(const DecodedChunk& chunk, ConstPlaneSet planes, std::uint32_t offset, std::uint32_t count,
                   const RdsSideData& rds);

    QuendrixInstanceConfig* config_;
    const platform::SteadyClock& clock_;
    std::shared_ptr<PlayoutPlayer> player_;
    std::unique_ptr<DecodedSampleRing> decodedRing_;
    std::unique_ptr<Decoder> decoder_;
    const std::uint32_t sampleRate_;

    // Intake state: packet-process thread only (and stop, once that thread is gone).
    std::unique_ptr<DecodeContext[]> contexts_;
    boost::container::static_vector<DecodeContext*, kContexts> freeDecodeContexts_;
    ContextMap contextUseMap_;
    std::unique_ptr<PacketRecord[]> queueRecords_;
    boost::container::static_vector<std::uint16_t, kQueueCapacity> freeQueueSlots_;
    QueueMap packetQueue_;
    // Reports that datagrams from outside can cause, one a second each.
    LogLimiter lineLimiter_{clock_};
    bool legacyWarned_ = false;
    GpsMarkRing gpsMarks_;
    bool gpsMarkWarned_ = false;

    // Positions.
    std::mutex positionMutex_;
    std::atomic<Timestamp> playback_{0};  // written under positionMutex_
    bool moved_ = false;                  // under positionMutex_
    std::atomic<Timestamp> playerPosition_{0};
    std::atomic<bool> shortRead_{true};
    // clock_ time of the player's last read; a card gets as long from the start.
    std::atomic<std::int64_t> lastReadNs_{clock_.nanoseconds()};
    std::atomic<bool> speedResetRequest_{false};

    // Playout thread and its wake-up.
    std::atomic<bool> playoutRunning_{false};
    std::mutex playoutMutex_;
    std::condition_variable playoutCondition_;
    std::uint32_t wakeCount_ = 0;  // under playoutMutex_
    platform::Thread playoutThread_;
    // Range moves may follow datagrams from outside; moves come from the intake
    // and from callers, so this limiter is used under positionMutex_.
    LogLimiter moveLimiter_{clock_};

    // Playout thread only.
    // Gaps in the stream come from outside: their lines go out one a second each.
    LogLimiter playoutLimiter_{clock_};
    std::unique_ptr<float[]> planeBuffer_;
    std::unique_ptr<float[]> rdsBlock_;
    std::array<float, kScaleHistory> scaleHistory_{1.0f};
    int scaleIndex_ = 0;
    StreamSpeedEstimator speedEstimator_;
    std::unique_ptr<PlayoutRdsGenerator> rdsGenerator_;

    // Declared last so it goes first: its threads call into all of the above.
    VKSReceiver transport_;
};
