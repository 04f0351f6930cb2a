#include "params/status_readouts.h"

#include <cmath>
#include <cstdio>

#include "params/param_values.h"
#include "params/parameter_tree.h"
#include "params/walks.h"
#include "runtime/gps_status.h"

namespace {

constexpr std::uint32_t kSecondsPerDay = 86400;
constexpr std::uint32_t kMatchSeconds = 5;
// Texts are formed in 64 bytes.
constexpr std::size_t kTextBytes = 64;

void store(char (&target)[ParameterModel::kGpsTextLength + 1], const char* text) {
    copyBounded(target, text, kTextBytes - 1);
}

}  // namespace

std::string timeOfDayText(std::uint32_t seconds) {
    char text[kTextBytes];
    std::snprintf(text, sizeof text, "%u:%02u:%02u", seconds / 3600, (seconds / 60) % 60, seconds % 60);
    return text;
}

bool timesMatch(std::uint32_t first, std::uint32_t second) {
    // On the circle of the day: 0:00:00 is one second after 23:59:59. A
    // difference of the raw numbers would wrap at 2^32, which is no multiple
    // of a day.
    const std::uint32_t from = first % kSecondsPerDay;
    const std::uint32_t to = second % kSecondsPerDay;
    const std::uint32_t after = to >= from ? to - from : to + kSecondsPerDay - from;
    return after < kMatchSeconds;
}

void formatGpsReadouts(const GpsStatus& status, ParameterModel::GpsReadouts& readouts) {
    using namespace gps_slots;
    auto& slots = readouts.slots;
    slots[kNmea].flag = status.nmeaOk;
    slots[kLock].flag = status.lockState == 1;
    slots[kLoopback].flag = status.loopbackLocked;
    slots[kPulse].flag = status.pulsesPresent;
    slots[kStream].flag = status.streamHasGps;

    char text[kTextBytes];
    if (timesMatch(status.nmeaSecondAtPulse, status.nmeaSecond)) {
        store(slots[kNmea].text, timeOfDayText(status.nmeaSecondAtPulse).c_str());
    } else {
        std::snprintf(text, sizeof text, "%s (not matched to pulse)", timeOfDayText(status.nmeaSecond).c_str());
        store(slots[kNmea].text, text);
    }

    if (slots[kLock].flag) {
        store(slots[kLock].text, "");
    } else {
        std::snprintf(text, sizeof text, "%d seconds remaining (estimated)", status.secondsToLock);
        store(slots[kLock].text, text);
    }

    if (!slots[kPulse].flag) {
        store(slots[kPulse].text, "");
    } else {
        const float interval = status.pulseInterval;
        const char* suffix = "";
        if (!status.pulsesReliable) {
            suffix = interval >= 191500.0f && interval <= 192500.0f ? " (waiting to see if they are reliable)"
                                                                    : " (expected 192000.0, bad input?)";
        }
        std::snprintf(text, sizeof text, "Every %.1f samples%s", static_cast<double>(interval), suffix);
        store(slots[kPulse].text, text);
    }

    if (timesMatch(status.streamSecondMatched, status.streamSecond)) {
        store(slots[kStream].text, timeOfDayText(status.streamSecondMatched).c_str());
    } else {
        std::snprintf(text, sizeof text, "%s (not yet matched to local GPS)", timeOfDayText(status.streamSecond).c_str());
        store(slots[kStream].text, text);
    }

    // A progress that is not a number counts as not below 5.
    if (status.loopbackReferenceLost) {
        // The output keeps the delay measured last, if there was one.
        if (status.loopbackDelay == 0.0f) {
            std::snprintf(text, sizeof text, "Reference lost");
        } else {
            std::snprintf(text, sizeof text, "Reference lost, keeping %.2f %ss",
                          static_cast<double>(status.loopbackDelay * 1000000.0f), kMicroSign);
        }
    } else if (!slots[kLoopback].flag && status.secondsSinceBurst < 5.0f) {
        const float milliseconds = status.burstPosition * 1000.0f;
        std::snprintf(text, sizeof text, "Initial estimate %.1f ms", static_cast<double>(milliseconds));
    } else if (status.loopbackDelay == 0.0f) {
        std::snprintf(text, sizeof text, "No info");
    } else {
        const float microseconds = status.loopbackDelay * 1000000.0f;
        std::snprintf(text, sizeof text, "%.2f %ss", static_cast<double>(microseconds), kMicroSign);
    }
    store(slots[kLoopback].text, text);

    const char* adjustment = nullptr;
    switch (status.lockState) {
        case 0: break;
        case 1: adjustment = ""; break;
        case 2: adjustment = " (course adjustment)"; break;
        case 3: adjustment = " (course adjustment, nearly there)"; break;
        case 4: adjustment = " (fine adjustment, nearly there)"; break;
        default: adjustment = " (?\?\?)"; break;
    }
    if (adjustment == nullptr) {
        std::snprintf(text, sizeof text, "Nothing to sync to, fallback to non-GPS behavior");
    } else {
        const float percent = status.resampleDeviation * 100.0f;
        std::snprintf(text, sizeof text, "%.4f %%%s", static_cast<double>(percent), adjustment);
    }
    copyBounded(readouts.texts[kResampleText].data(), text, kTextBytes - 1);

    if (status.lockState == 0) {
        std::snprintf(text, sizeof text, "No sync");
    } else {
        std::snprintf(text, sizeof text, "%.2f seconds", static_cast<double>(status.bufferFilling));
    }
    copyBounded(readouts.texts[kBufferText].data(), text, kTextBytes - 1);
}

void ParameterWalks::refreshStatus() {
    readStatus();
    const GpsStatus status = context().gpsStatus != nullptr ? context().gpsStatus->load() : GpsStatus{};
    ParameterModel::GpsReadouts& readouts = model().gpsReadouts();
    formatGpsReadouts(status, readouts);
    // Each read-out parameter shows the slot the tree ties it to.
    const std::span<const TreeEntry> tree = parameterTree();
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto* ref = std::get_if<GpsReadoutRef>(&tree[i].value);
        if (ref == nullptr) continue;
        Param& param = model().at(i);
        if (tree[i].kind == ParamKind::Bool) {
            if (ref->slot >= 0 && ref->slot < 5) {
                static_cast<PBool&>(param).setValue(readouts.slots[static_cast<std::size_t>(ref->slot)].flag);
            }
        } else if (ref->slot >= 0 && ref->slot < 5) {
            static_cast<PString&>(param).setText(readouts.slots[static_cast<std::size_t>(ref->slot)].text);
        } else if (ref->slot == 5 || ref->slot == 6) {
            static_cast<PString&>(param).setText(readouts.texts[static_cast<std::size_t>(ref->slot - 5)].data());
        }
    }
}
