#pragma once
// Gives the GPS-synchronised output the UTC second of day. On a thread of its
// own it reads the NMEA sentences a GPS receiver sends over a serial device
// and publishes, through its burst parser, the second of day with a smoothed
// steady-clock time of the burst that carried it.
//
// The device: NMEA port n >= 1 is the device the list gives that number
// (1 to 15: /dev/ttyS0 to /dev/ttyS14; see platform/serial_devices.h), opened
// at 9600 baud, 8N1; port -1 is the configured device name, taken as it is. The reader opens nothing else
// and never writes to it. It reopens after end of file, after a read error and
// whenever the configured port or name changes; a device that cannot be
// opened is retried every second, its failure reported once per series.
// After an end of file or a read error it waits before it reopens, 1 s at
// first and twice as long each time the fault repeats, up to 10 s, until data
// comes again: a device that reads end of file at once (/dev/null) would
// otherwise keep the thread spinning. Such a series is reported once, and only
// its first reopen is logged. Time sentences that stop coming while the
// device stays open are said after 2 s, with the device, and so is their return.
//
// Threads: the owner's control thread constructs, starts, stops and destroys
// it; the reader thread reads; the sound-card callback thread reads what the
// parser publishes.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "platform/futex_event.h"
#include "platform/serial_port.h"
#include "platform/thread.h"
#include "soundcard/nmea_burst_parser.h"

class QuendrixInstanceConfig;

class GpsNmeaTimeReader {
public:
    static constexpr int kReadTimeoutMs = 250;
    static constexpr int kRetryMs = 1000;
    static constexpr int kLongestReopenWaitMs = 10'000;
    static constexpr std::size_t kReadBytes = 64;
    // Seconds without a time sentence after which the reader says they are missing.
    static constexpr double kSilenceSeconds = 2.0;

    // `clock` stamps the arrival of what the device sends.
    explicit GpsNmeaTimeReader(QuendrixInstanceConfig* config,
                               const platform::SteadyClock& clock = platform::systemSteadyClock());
    ~GpsNmeaTimeReader();
    GpsNmeaTimeReader(const GpsNmeaTimeReader&) = delete;
    GpsNmeaTimeReader& operator=(const GpsNmeaTimeReader&) = delete;

    // Resets the timing filter and starts the reader thread at the receive
    // priority; nothing when it runs already.
    void start();
    // Ends the thread (within a read's time-out, or at once while it waits to
    // retry an open), then restores and closes the device. Nothing when not
    // running.
    void stop();
    bool running() const { return running_.load(); }

    // The published second of day (acquire) and the stamps behind it.
    std::uint32_t latestNmeaSecond() const { return parser_.latestSecond(); }
    const NmeaStampHistory& timeStamps() const { return parser_.stamps(); }
    const NmeaBurstParser& parser() const { return parser_; }

    // The device path for an NMEA port number and configured name.
    static std::string devicePath(std::int32_t port, const std::string& name);
    // The wait before reopening after the `repeats`+1-th fault in a row.
    static int reopenWaitMs(std::int32_t repeats);
    // Successful opens of a device since construction.
    std::uint32_t openCount() const { return opens_.load(std::memory_order_relaxed); }

private:
    void run();
    void openDevice(std::int32_t& port, std::string& name, bool announce = true);
    void reopenAfterFault(std::int32_t& faults, std::int32_t& port, std::string& name);
    bool configurationChanged(std::int32_t port, const std::string& name) const;
    void closeDevice() { serial_.close(); }
    // Says when the time sentences stop coming (for more than kSilenceSeconds) and when they are back.
    void watchSilence(const std::string& path, std::int64_t nowNs);
    std::int64_t now() const;

    QuendrixInstanceConfig* const config_;
    const platform::SteadyClock& clock_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint32_t> opens_{0};
    NmeaBurstParser parser_;
    platform::SerialPort serial_;
    platform::FutexEvent wake_;
    platform::Thread thread_;
    // The reader thread's count of the time sentences' silence: seconds
    // published when it last changed, and since when.
    struct Silence {
        std::uint64_t published = 0;
        std::int64_t sinceNs = 0;
        bool reported = false;
    };
    Silence silence_;
};
