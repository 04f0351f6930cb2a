#include "app/settings_applier.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "params/parameter_tree.h"

namespace {

constexpr std::int32_t kDelayId = 4648;
constexpr std::int32_t kGpsDelayId = 6885;

// Compares like the exact float test of the cache: an unordered pair is a change.
bool differs(float a, float b) { return !(a == b); }

// Takes `value` into `slot` when it differs; true when it did.
template <typename T>
bool take(T& slot, const T& value) {
    if (slot == value) return false;
    slot = value;
    return true;
}
bool take(float& slot, float value) {
    if (!differs(slot, value)) return false;
    slot = value;
    return true;
}

// Texts are compared and kept over at most `length` characters.
std::string_view prefix(const std::string& text, std::size_t length) {
    return std::string_view(text).substr(0, std::min(length, text.size()));
}
bool takeText(std::string& slot, const std::string& value, std::size_t length) {
    const std::string_view wanted = prefix(value, length);
    if (std::string_view(slot) == wanted) return false;
    slot.assign(wanted);
    return true;
}

float withinRangeOf(std::int32_t id, float value, float fallback) {
    if (!std::isfinite(value)) return fallback;
    const TreeEntry* entry = treeEntry(id);
    if (entry == nullptr) return value;
    return std::clamp(value, entry->range.minimum, entry->range.maximum);
}

}  // namespace

float SettingsApplier::usableDelay(float seconds) {
    return withinRangeOf(kDelayId, seconds, SettingsRecord{}.delaySeconds);
}

float SettingsApplier::usableGpsDelay(float seconds) {
    return withinRangeOf(kGpsDelayId, seconds, SettingsRecord{}.gpsDelay);
}

std::int32_t SettingsApplier::toWholeNumber(double value) {
    if (std::isnan(value)) return 0;
    constexpr double kLowest = std::numeric_limits<std::int32_t>::min();
    constexpr double kHighest = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::trunc(value), kLowest, kHighest));
}

void SettingsApplier::apply(SettingsRecord& record) {
    AppliedSettings& a = applied_;
    RuntimeSettings& r = runtime_;

    if (take(a.monitor, record.monitorEnabled)) r.monitorEnabled.store(a.monitor);
    if (take(a.deemphasis, record.deemphasis)) r.deemphasisMode.store(a.deemphasis);
    // A card's name goes before its index, which has the stream opened.
    if (takeText(a.monitorDeviceName, record.monitorDeviceName, AppliedSettings::kDeviceNameLength)) {
        r.setText(RuntimeSettings::kMonitorDeviceName, a.monitorDeviceName);
    }
    if (take(a.monitorDevice, record.monitorDevice)) r.monitorDevice.store(a.monitorDevice);
    if (takeText(a.fmDeviceName, record.fmDeviceName, AppliedSettings::kDeviceNameLength)) {
        r.setText(RuntimeSettings::kFmDeviceName, a.fmDeviceName);
    }
    if (take(a.monitorVolume, record.monitorVolume)) r.monitorVolume.store(a.monitorVolume);
    if (take(a.rewindHours, record.backupRewindHours)) {
        r.backupRewindSeconds.store(toWholeNumber(static_cast<double>(a.rewindHours) * 3600.0 + 0.5));
    }
    if (take(a.fileOnDrop, record.fileOnStreamDrop)) r.notifyOnDrop.store(a.fileOnDrop);
    if (take(a.fileOnOk, record.fileOnStreamOk)) r.notifyOnOk.store(a.fileOnOk);
    // The switch reads the GPS mode, so it is written first; the device is the
    // one applied before (none yet on the first apply).
    if (take(a.gps, record.gpsEnabled)) {
        r.gpsMode.store(a.gps);
        r.gpsModeMirror.store(a.gps);
        actions_.setSoundcard(a.fmDevice);
    }
    if (takeText(a.nmeaDeviceName, record.nmeaDeviceName, AppliedSettings::kNmeaDeviceNameLength)) {
        r.setText(RuntimeSettings::kNmeaDeviceName, a.nmeaDeviceName);
    }
    if (take(a.nmeaPort, record.nmeaPort)) r.nmeaPort.store(a.nmeaPort);
    if (take(a.loopback, record.measureLoopback)) {
        const std::int32_t channel = a.loopback ? 1 : -1;
        r.loopbackInputChannel.store(channel);
        r.loopbackOutputChannel.store(channel);
    }
    // The sound-card switch keeps the index itself.
    if (take(a.fmDevice, record.fmDevice)) actions_.setSoundcard(a.fmDevice);
    if (take(a.delay, record.delaySeconds)) r.delaySeconds.store(usableDelay(a.delay));
    if (take(a.gpsDelay, record.gpsDelay)) r.gpsDelaySeconds.store(usableGpsDelay(a.gpsDelay));
    if (take(a.tilt, record.tiltEnabled)) r.tiltEnabled.store(a.tilt);
    if (take(a.tiltRc, record.tiltRc)) r.tiltRc.store(a.tiltRc);
    if (take(a.highTilt, record.highTiltEnabled)) r.highTiltEnabled.store(a.highTilt);
    if (take(a.highTiltRc, record.highTiltRc)) r.highTiltRc.store(a.highTiltRc);
    if (take(a.volume, record.fmVolume)) r.fmVolume.store(a.volume);
    if (take(a.backupTimeout, record.backupTimeout)) r.backupTimeoutSeconds.store(toWholeNumber(a.backupTimeout));
    if (takeText(a.backupFile, record.backupFile, AppliedSettings::kBackupFileLength)) {
        r.setText(RuntimeSettings::kBackupFile, a.backupFile);
    }

    // A change of the group or of the adapter alone subscribes again with both.
    const bool groupChanged = takeText(a.multicastGroup, record.multicastGroup, AppliedSettings::kMulticastTextLength);
    const bool interfaceChanged =
        takeText(a.multicastInterface, record.multicastInterfaceAddress, AppliedSettings::kMulticastTextLength);
    if (groupChanged || interfaceChanged) actions_.setMulticast(a.multicastGroup, a.multicastInterface);

    // Reads the time-out and file just taken above.
    const bool backupAllowed = record.backupEnabled && a.backupTimeout > 0.0f && !a.backupFile.empty();
    if (take(a.backupActive, backupAllowed)) r.backupEnabled.store(a.backupActive);
    if (take(a.backupForce, record.backupForce)) r.backupForce.store(a.backupForce);
    if (take(a.shortDrops, record.shortDropsEnabled)) r.shortDropsEnabled.store(a.shortDrops);
    // Both sides hold the thresholds as shares of the window: no conversion.
    if (take(a.measurementTime, record.dropMeasureTime)) r.dropMeasureTime.store(a.measurementTime);
    if (take(a.turnOnThreshold, record.dropOnAbove)) r.dropOnAbove.store(a.turnOnThreshold);
    if (take(a.turnOffThreshold, record.dropOffBelow)) r.dropOffBelow.store(a.turnOffThreshold);
    if (take(a.minimumSeconds, record.dropMinSeconds)) r.dropMinSeconds.store(a.minimumSeconds);
    if (take(a.minimumCount, record.dropMinCount)) r.dropMinCount.store(a.minimumCount);

    takePort(record.udpPort);

    if (take(a.testTone, record.testToneEnabled)) r.testToneEnabled.store(a.testTone);
    // While the tone is off, a new signal or frequency waits in the record.
    if (a.testTone) {
        if (take(a.testSignal, record.testSignal)) r.testSignal.store(a.testSignal);
        if (take(a.testFrequency, record.testFrequency)) r.testFrequency.store(a.testFrequency);
    }

    if (take(a.protectionWanted, record.streamProtected)) r.streamProtectionWanted.store(a.protectionWanted);
    record.streamKeyPresent = !r.activeStreamKey().empty() || !r.pendingStreamKey().empty();
    if (take(a.protection, record.streamProtected && record.streamKeyPresent)) {
        r.streamProtected.store(a.protection);
    }

    // The port decides reception only: with an unusable one the sound card
    // goes on playing what the output has without a stream.
    if (take(a.listening, record.decoderEnabled)) {
        actions_.requestDecoding(a.listening);
        if (!a.listening) applied_ = AppliedSettings{};
    }
}

// An unusable port is remembered, so it is not tried again on every pass, and
// closes the listening socket; the rest of the decoder runs on.
void SettingsApplier::takePort(std::int32_t port) {
    if (!take(applied_.port, port)) {
        // Set again while another socket holds it: the user wants it now.
        if (usablePort(port) && actions_.waitingForPort()) actions_.setListeningPort(port);
        return;
    }
    if (usablePort(port)) {
        warnedPort_ = -1;
        actions_.setListeningPort(port);
        return;
    }
    actions_.stopListening();
    if (port == warnedPort_) return;
    warnedPort_ = port;
    if (logger_ != nullptr) {
        logger_->warning("UDP port {} cannot be used (only {} to {}): reception stays off until a valid port is set",
                         port, kLowestPort, kHighestPort);
    }
}
