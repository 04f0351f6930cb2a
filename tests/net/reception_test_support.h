/*
 * Builds version-2 datagrams for the reception tests and records what the playout code hands to
 * its player. Packets are made here in plain C++, then passed as hex inside JSON to
 * redundant_stream.py, whose printed lines are decoded back into recovery rows or a whole stream.
 * On the playing side, RecordingPlayer gives out two recording modulators, each with its own mutex
 * so that a test can read while another thread plays, and it holds a real MpxOutputRing. The
 * stored read callback runs when a test calls reportRead.
 */
#pragma once
// Helpers shared by the reception tests: the Python stream writer, plain
// version-2 packets, and a player that records what the playout thread asks of
// it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/instance_config.h"
#include "net/player_interface.h"
#include "net/transport_test_support.h"
#include "output/mpx_output_ring.h"

namespace rxtest {

using nettest::Bytes;
using nettest::runScript;

// A version-2 normal packet: 8 header bytes and `payload` bytes of a pattern.
inline Bytes normalPacket(std::uint32_t ts, std::size_t payload, std::uint8_t seed, std::uint16_t duration = 2040) {
    Bytes d(8 + payload);
    d[0] = 0x02;
    d[1] = 0x00;
    // Header fields go out high byte first: ts 0x01020304 fills bytes 2 to 5 with 01 02 03 04, and
    // the default duration 2040 (0x07F8) puts 07 F8 in bytes 6 and 7.
    for (int i = 0; i < 4; ++i) d[2 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    d[6] = static_cast<std::uint8_t>(duration >> 8);
    d[7] = static_cast<std::uint8_t>(duration);
    // The shift keeps the pattern from repeating every 256 bytes: i * 7 alone returns to the same
    // value at i + 256, where i >> 3 adds 32. As 31 is odd, two different seeds differ in every
    // payload byte.
    for (std::size_t i = 0; i < payload; ++i) d[8 + i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 3));
    return d;
}

// The recovery datagrams (rows 0..m-1) of a block of normal packets.
// `oneRow` names the form of a one-packet block's rows (see redundant_stream.py).
inline std::vector<Bytes> recoveryRows(std::uint32_t start, int m, const std::vector<Bytes>& normals,
                                       std::uint16_t duration = 2040, int rowBytes = 0,
                                       const std::string& oneRow = "copy") {
    std::ostringstream json;
    json << "{\"version\": 2, \"start\": " << start << ", \"duration\": " << duration << ", \"m\": " << m;
    // At 0 the key is left out altogether, so the script is given no row size.
    if (rowBytes > 0) json << ", \"rowBytes\": " << rowBytes;
    json << ", \"oneRow\": \"" << oneRow << '"';
    json << ", \"normals\": [";
    for (std::size_t i = 0; i < normals.size(); ++i) {
        json << (i ? ", " : "") << '"' << nettest::toHex(normals[i].data(), normals[i].size()) << '"';
    }
    json << "]}";
    std::vector<Bytes> rows;
    // The JSON travels inside single quotes and nothing is escaped, so `oneRow` must hold no quote
    // of either kind.
    for (const std::string& line : runScript("redundant_stream.py", "rows '" + json.str() + "'")) {
        rows.push_back(nettest::fromHex(line));
    }
    return rows;
}

// One line of the stream writer: a normal packet or a recovery row.
struct StreamDatagram {
    bool recovery = false;
    std::uint32_t timestamp = 0;  // the packet's, or the block's start
    int row = -1;
    Bytes data;
};

inline std::vector<StreamDatagram> writeStream(const std::string& json) {
    std::vector<StreamDatagram> out;
    for (const std::string& line : runScript("redundant_stream.py", "stream '" + json + "'")) {
        std::istringstream in(line);
        std::string kind, hex;
        StreamDatagram d;
        in >> kind >> d.timestamp;
        d.recovery = kind == "recovery";
        // Just the recovery lines carry a row number before the hex: "recovery 5000 1 02ab" gives
        // row 1. Reading a row from another kind of line would eat into its hex, so those keep row
        // -1.
        if (d.recovery) in >> d.row;
        in >> hex;
        d.data = nettest::fromHex(hex);
        out.push_back(std::move(d));
    }
    return out;
}

// Waits until the logger has handed on everything logged so far, so that the
// lines of the next step cannot be lost to a queue still full of earlier ones.
inline void settle(nettest::RecordedInstance& instance) {
    static std::atomic<int> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt logs a new number, since the marker before it may have been lost to a full
        // queue. After 100 attempts the function returns without failing the test.
        const std::string marker = "-- settled " + std::to_string(counter++) + " --";
        instance.config.logger.log(QuendrixLogger::kDebug, "{}", marker);
        if (instance.waitForLine(marker, 0.3)) return;
    }
}

// --- a player that records ---------------------------------------------------

struct ModulatorCall {
    Timestamp timestamp = 0;
    std::uint32_t count = 0;
    double pilotPhase = 0.0;
    Timestamp endTimestamp = 0;
    float limitLevel = 0.0f;
    bool holdAfterModeChange = false;
    bool pilotOn = false;
    std::vector<float> planes;  // the five planes, count samples each
};

class RecordingModulator final : public PlayoutModulator {
public:
    void setPilotLevel(float level) override {
        std::lock_guard lock(mutex);
        pilotLevel = level;
    }
    void setQuadrature57(bool on) override {
        std::lock_guard lock(mutex);
        quadrature = on;
    }
    void setHoldAfterModeChange(bool hold) override {
        std::lock_guard lock(mutex);
        holdAfterModeChange = hold;
    }
    void setPilotOn(bool on) override {
        std::lock_guard lock(mutex);
        pilotOn = on;
    }
    void input(Timestamp timestamp, ConstPlaneSet planes, std::uint32_t count, double pilotPhase, Timestamp end,
               float limitLevel) override {
        ModulatorCall call{timestamp, count, pilotPhase, end, limitLevel, false, false, {}};
        // The planes are copied end to end, so sample i of plane p is at planes[p * count + i];
        // with count 480, plane 2 starts at 960. The copy is made before the lock is taken, which
        // keeps the lock short.
        for (int p = 0; p < kDecodedPlaneCount; ++p) call.planes.insert(call.planes.end(), planes.plane(p), planes.plane(p) + count);
        std::lock_guard lock(mutex);
        // The two flags are stamped under the lock the setters use, so each call keeps the values
        // in force when it was recorded, even if they change later.
        call.holdAfterModeChange = holdAfterModeChange;
        call.pilotOn = pilotOn;
        inputs.push_back(std::move(call));
    }
    void feedRds(const float* samples, std::uint32_t count, Timestamp position, float) override {
        std::lock_guard lock(mutex);
        rdsBlocks.push_back({position, std::vector<float>(samples, samples + count)});
    }

    std::mutex mutex;
    float pilotLevel = 0.0f;
    bool quadrature = false;
    bool holdAfterModeChange = false;
    bool pilotOn = false;
    std::vector<ModulatorCall> inputs;
    std::vector<std::pair<Timestamp, std::vector<float>>> rdsBlocks;
};

class RecordingPlayer final : public PlayoutPlayer {
public:
    explicit RecordingPlayer(QuendrixInstanceConfig* config) : ring(config) {}

    // The argument alone picks the modulator; the stored plus flag is not consulted.
    PlayoutModulator& modulator(bool plus) override { return plus ? plusModulator : normalModulator; }
    std::uint8_t plusFlag() const override { return plus_; }
    void setPlusFlag(std::uint8_t flag) override { plus_ = flag; }
    std::int32_t switchCounter() const override { return switchCounter_; }
    void setSwitchCounter(std::int32_t count) override { switchCounter_ = count; }
    void setMeasuredSpeed(double speed) override { measuredSpeed.store(speed); }
    double streamSpeed() const override { return measuredSpeed.load(); }
    void outputStep() override { ++outputSteps; }
    MpxOutputRing& outputRing() override { return ring; }
    Timestamp fillOutput(float* block, std::uint32_t count) override {
        // Gives silence and no timestamp, and leaves the ring untouched.
        std::fill(block, block + count, 0.0f);
        return kNoTimestamp;
    }
    std::uint32_t outputRingFill() const override { return ring.fill(); }
    void setReadNotification(ReadNotification n) override {
        std::lock_guard lock(notifyMutex_);
        notification_ = std::move(n);
    }
    // What the sound-card side would report after reading the ring.
    void reportRead(Timestamp start, std::uint32_t count, bool complete) {
        std::lock_guard lock(notifyMutex_);
        // Runs with notifyMutex_ held, so setReadNotification cannot replace the callback until a
        // running one has returned. The callback must therefore not call back into
        // setReadNotification, notificationSet or reportRead, which would lock the same mutex
        // again.
        if (notification_) notification_(start, count, complete);
    }
    bool notificationSet() {
        std::lock_guard lock(notifyMutex_);
        return static_cast<bool>(notification_);
    }

    std::vector<ModulatorCall> inputs(bool plus) {
        RecordingModulator& m = plus ? plusModulator : normalModulator;
        std::lock_guard lock(m.mutex);
        return m.inputs;
    }
    std::size_t inputCount() {
        std::size_t n = 0;
        // The locks are taken in turn, not together, so a call that reaches the normal modulator
        // after its turn is missing from this sum.
        for (RecordingModulator* m : {&normalModulator, &plusModulator}) {
            std::lock_guard lock(m->mutex);
            n += m->inputs.size();
        }
        return n;
    }

    RecordingModulator normalModulator;
    RecordingModulator plusModulator;
    MpxOutputRing ring;
    std::atomic<int> outputSteps{0};
    // Stays at -1.0 until setMeasuredSpeed is called, and streamSpeed returns the same value.
    std::atomic<double> measuredSpeed{-1.0};

private:
    std::uint8_t plus_ = 1;  // the player starts with Quendrix+
    std::int32_t switchCounter_ = 0;
    std::mutex notifyMutex_;
    ReadNotification notification_;
};

}  // namespace rxtest
