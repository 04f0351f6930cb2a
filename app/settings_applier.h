#pragma once
// The settings applier: the one place where edited settings reach the running
// decoder. It compares every field of the settings record with the copy it
// applied last; a field that differs is taken into that copy, written into the
// run-time settings the running parts read, and for some fields followed by an
// action (the composite sound card, the listening port, the multicast group,
// decoding on or off). A field that did not change costs one comparison and
// does nothing, so the applier may run after every walk.
//
// Switching decoding off returns the copy to its start values, so that the
// next switch-on applies every setting again: the port, the group and the
// sound card included.
//
// A port that another socket holds is tried again by the receiver itself;
// the same port set again while it waits is tried at once.
//
// Values that would harm a running part never reach it: a UDP port outside
// 1..65535 is remembered but not applied (it closes the listening socket, which
// one warning says, so that the operator learns why nothing is received; the
// sound card plays on as for a lost stream), the two
// delays are held inside the range their settings offer, and values that
// become whole numbers are converted without overflow.

#include <cstdint>
#include <string>

#include "params/settings_record.h"
#include "runtime/logger.h"
#include "runtime/runtime_settings.h"

// The copy of what was applied last. Start values that equal the run-time
// defaults leave a setting still at its default unwritten on the first apply;
// the others lie outside every valid setting and force it.
struct AppliedSettings {
    static constexpr std::size_t kBackupFileLength = SettingsRecord::kBackupFileLength;
    static constexpr std::size_t kMulticastTextLength = SettingsRecord::kMulticastTextLength;
    static constexpr std::size_t kNmeaDeviceNameLength = SettingsRecord::kNmeaDeviceNameLength;
    static constexpr std::size_t kDeviceNameLength = 256;

    bool listening = false;  // decoding wanted, as last applied
    std::int32_t port = -1;
    float delay = -1.0f;
    float gpsDelay = -1.0f;
    float volume = -1.0f;
    float backupTimeout = -1.0f;
    bool backupActive = false;  // the backup player may play
    bool backupForce = false;
    bool shortDrops = false;
    float measurementTime = 180.0f;
    float turnOnThreshold = RuntimeSettings::kDefaultDropOnAbove;
    float turnOffThreshold = RuntimeSettings::kDefaultDropOffBelow;
    float minimumSeconds = 5.0f;
    float minimumCount = 2.5f;
    bool tilt = false;
    float tiltRc = 5.0f;
    bool highTilt = false;
    float highTiltRc = -1.0f;
    std::string backupFile;
    bool testTone = false;
    std::int32_t testSignal = -1;
    float testFrequency = -1.0f;
    bool protection = false;  // stream protection in force
    bool protectionWanted = false;  // "Password protect stream" on, with a key or without
    std::string multicastGroup;
    std::string multicastInterface;
    std::int32_t fmDevice = -2;
    std::string fmDeviceName;
    bool monitor = false;
    std::int32_t deemphasis = -1;
    std::int32_t monitorDevice = -2;
    std::string monitorDeviceName;
    float monitorVolume = 1.0f;
    float rewindHours = 0.0f;
    bool fileOnDrop = false;
    bool fileOnOk = false;
    bool gps = false;
    std::int32_t nmeaPort = -1;
    std::string nmeaDeviceName;
    bool loopback = false;
};

// What the applier drives besides the run-time settings.
class ApplierActions {
public:
    virtual ~ApplierActions() = default;
    // The composite sound-card switch.
    virtual void setSoundcard(std::int32_t device) = 0;
    // Reopens the receiver's first destination on `port` (1..65535), creating
    // the destination when there is none.
    virtual void setListeningPort(std::int32_t port) = 0;
    // Subscribes the receiver's first destination (created when there is none)
    // to `group` on the adapter with address `interfaceAddress`; an empty group
    // leaves the current one.
    virtual void setMulticast(const std::string& group, const std::string& interfaceAddress) = 0;
    // Closes the receiver's first destination's socket: reception stops, the
    // output goes on.
    virtual void stopListening() = 0;
    // Whether the receiver waits for a port that another socket held when it
    // was last tried.
    virtual bool waitingForPort() { return false; }
    // Asks the decoder controller's processing thread to switch decoding on or off.
    virtual void requestDecoding(bool on) = 0;
};

class SettingsApplier {
public:
    static constexpr std::int32_t kLowestPort = 1;
    static constexpr std::int32_t kHighestPort = 65535;

    // `logger` receives the warning about an unusable port; none: nothing is logged.
    SettingsApplier(RuntimeSettings& runtime, ApplierActions& actions, QuendrixLogger::Logger* logger = nullptr)
        : runtime_(runtime), actions_(actions), logger_(logger) {}

    // One pass over the record. Also writes the record's `streamKeyPresent`.
    // Callers run one pass at a time.
    void apply(SettingsRecord& record);

    const AppliedSettings& applied() const { return applied_; }

    static bool usablePort(std::int32_t port) { return port >= kLowestPort && port <= kHighestPort; }
    // The delay settings as the running parts may take them: inside the range
    // the setting offers, and the default for a value that is no number.
    static float usableDelay(float seconds);
    static float usableGpsDelay(float seconds);
    // Truncation towards zero that never overflows: no number gives 0, values
    // beyond the integer range give its end.
    static std::int32_t toWholeNumber(double value);

private:
    void takePort(std::int32_t port);

    RuntimeSettings& runtime_;
    ApplierActions& actions_;
    QuendrixLogger::Logger* logger_;
    AppliedSettings applied_;
    // The unusable port last warned about; outside the applied copy, which
    // switching decoding off resets, so that one bad port gives one warning.
    std::int32_t warnedPort_ = -1;
};
