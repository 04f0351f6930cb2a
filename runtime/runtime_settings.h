#pragma once
// The settings the running parts read while they run. The settings applier
// writes a field only when its setting changed; reception, output, sound card,
// backup player, test signals, monitoring and GPS read them at the moment they
// need them. Fields that no setting feeds keep their construction values: fixed
// tuning values read from the same place.
//
// Scalars are atomics: a reader sees the old or the new value, never half of
// one. The four texts sit behind one small lock and are handed out as copies,
// because a text reassigned under a reader could move its storage away.
//
// Names other parts of the code may use for the same fields:
//   notifyOnDrop / notifyOnOk   the stream-drop and stream-ok file switches
//   adaptiveResampling          following the stream's speed
//   streamProtected             stream protection
//   activeStreamKey / pendingStreamKey   the active and pending key texts

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class RuntimeSettings {
public:
    RuntimeSettings() = default;
    RuntimeSettings(const RuntimeSettings&) = delete;
    RuntimeSettings& operator=(const RuntimeSettings&) = delete;

    std::atomic<std::int32_t> backupTimeoutSeconds{20};
    std::atomic<std::int32_t> testSignal{0};
    std::atomic<std::int32_t> deemphasisMode{0};  // 0 none, 1 = 50 us, 2 = 75 us
    std::atomic<std::int32_t> monitorDevice{-1};
    std::atomic<std::int32_t> backupRewindSeconds{0};  // 0: every start rewinds; 86,400 or more: none does
    std::atomic<std::int32_t> nmeaPort{-1};            // -1: use nmeaDeviceName; else a serial device number
    std::atomic<std::int32_t> pulseInputChannel{0};
    std::atomic<std::int32_t> loopbackInputChannel{-1};   // negative: none
    std::atomic<std::int32_t> loopbackOutputChannel{-1};  // negative: none

    // Thread priorities on the platform's scale (lowest -2, normal 0, above
    // normal 1, highest 2); fixed for the run.
    const std::int32_t lowestPriority = -2;
    const std::int32_t normalPriority = 0;
    const std::int32_t higherPriority = 1;
    const std::int32_t highestPriority = 2;

    // The switches, in their fixed order; see switchAt.
    std::atomic<bool> adaptiveResampling{true};
    std::atomic<bool> backupEnabled{false};
    std::atomic<bool> spareFlag{false};
    std::atomic<bool> tiltEnabled{false};
    std::atomic<bool> highTiltEnabled{false};
    std::atomic<bool> testToneEnabled{false};
    std::atomic<bool> streamProtected{false};
    std::atomic<bool> gpsModeMirror{false};
    std::atomic<bool> gpsMode{false};
    std::atomic<bool> monitorEnabled{false};
    std::atomic<bool> notifyOnDrop{false};
    std::atomic<bool> notifyOnOk{false};
    std::atomic<bool> backupForce{false};
    std::atomic<bool> acceptAnyDevice{false};
    std::atomic<bool> lowFillSupervision{true};
    std::atomic<bool> shortDropsEnabled{false};
    // "Password protect stream" as set, in force or not: protection itself
    // (streamProtected) waits for a key text. Not one of the switches above.
    std::atomic<bool> streamProtectionWanted{false};

    std::atomic<float> tiltRc{5.0f};
    std::atomic<float> highTiltRc{0.0f};
    std::atomic<float> fmVolume{1.0f};
    std::atomic<float> delaySeconds{1.0f};
    std::atomic<float> testFrequency{400.0f};
    std::atomic<float> monitorVolume{1.0f};
    std::atomic<float> gpsDelaySeconds{0.0f};
    std::atomic<float> dropMeasureTime{180.0f};
    // The short-drop thresholds: lost time as a share of the measurement
    // window (0 to 0.5) above which the backup player takes over, and below
    // which it may hand back. The one definition of their defaults, which the
    // settings record and the applier's start values take too.
    static constexpr float kDefaultDropOnAbove = 0.25f;
    static constexpr float kDefaultDropOffBelow = 0.20f;
    std::atomic<float> dropOnAbove{kDefaultDropOnAbove};
    std::atomic<float> dropOffBelow{kDefaultDropOffBelow};
    std::atomic<float> dropMinSeconds{5.0f};
    std::atomic<float> dropMinCount{2.5f};

    // The switch at `index` in the order above, counted from adaptiveResampling
    // (notifyOnDrop is 10, notifyOnOk 11); null outside 0..15.
    std::atomic<bool>* switchAt(int index);
    const std::atomic<bool>* switchAt(int index) const;
    static constexpr int kSwitchCount = 16;

    // The texts, by index.
    enum TextIndex : int {
        kBackupFile = 0,
        kActiveStreamKey = 1,
        kPendingStreamKey = 2,
        kNmeaDeviceName = 3,
        // The names of the chosen composite and listening cards as the device
        // list shows them; empty: the default device.
        kFmDeviceName = 4,
        kMonitorDeviceName = 5,
    };
    static constexpr int kTextCount = 6;

    // A copy of text `index`; empty for an index outside 0..5.
    std::string text(int index) const;
    // Assigns text `index`; an index outside 0..5 changes nothing.
    void setText(int index, std::string_view value);
    // Copies text `from` into text `to`; nothing when they are the same text.
    void copyText(int from, int to);
    // Moves text `from` into text `to` and empties `from`, in one step, so no
    // reader sees the key in both places or in neither (the decryptor adopting
    // the pending key); nothing when they are the same text.
    void moveText(int from, int to);

    std::string backupFile() const { return text(kBackupFile); }
    std::string activeStreamKey() const { return text(kActiveStreamKey); }
    std::string pendingStreamKey() const { return text(kPendingStreamKey); }
    std::string nmeaDeviceName() const { return text(kNmeaDeviceName); }

private:
    mutable std::mutex textMutex_;
    std::array<std::string, kTextCount> texts_;
};
