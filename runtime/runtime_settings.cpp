/*
 * Gives numbered access to the settings: switches through a table of member pointers, texts
 * through an array behind one mutex. A number out of range ends in null, an empty string or no
 * change. Switches are handed out as pointers to atomics and need no lock; texts go in and out as
 * copies.
 */
#include "runtime/runtime_settings.h"

#include <utility>

namespace {
using Switch = std::atomic<bool> RuntimeSettings::*;
// The position is the switch's number, so entry 10 must stay notifyOnDrop. Too few entries would
// still compile and leave null member pointers for switchAt to follow.
constexpr Switch kSwitches[RuntimeSettings::kSwitchCount] = {
    &RuntimeSettings::adaptiveResampling, &RuntimeSettings::backupEnabled,   &RuntimeSettings::spareFlag,
    &RuntimeSettings::tiltEnabled,        &RuntimeSettings::highTiltEnabled, &RuntimeSettings::testToneEnabled,
    &RuntimeSettings::streamProtected,    &RuntimeSettings::gpsModeMirror,   &RuntimeSettings::gpsMode,
    &RuntimeSettings::monitorEnabled,     &RuntimeSettings::notifyOnDrop,    &RuntimeSettings::notifyOnOk,
    &RuntimeSettings::backupForce,        &RuntimeSettings::acceptAnyDevice, &RuntimeSettings::lowFillSupervision,
    &RuntimeSettings::shortDropsEnabled,
};

bool validText(int index) { return index >= 0 && index < RuntimeSettings::kTextCount; }
}  // namespace

std::atomic<bool>* RuntimeSettings::switchAt(int index) {
    if (index < 0 || index >= kSwitchCount) return nullptr;
    return &(this->*kSwitches[index]);
}

const std::atomic<bool>* RuntimeSettings::switchAt(int index) const {
    if (index < 0 || index >= kSwitchCount) return nullptr;
    return &(this->*kSwitches[index]);
}

std::string RuntimeSettings::text(int index) const {
    if (!validText(index)) return {};
    std::lock_guard lock(textMutex_);
    return texts_[index];
}

void RuntimeSettings::setText(int index, std::string_view value) {
    if (!validText(index)) return;
    std::string copy(value);  // built outside the lock
    std::lock_guard lock(textMutex_);
    // The old text is now in `copy`, which was declared before the lock and so is freed after the
    // unlock.
    texts_[index].swap(copy);
}

void RuntimeSettings::copyText(int from, int to) {
    if (!validText(from) || !validText(to) || from == to) return;
    std::lock_guard lock(textMutex_);
    texts_[to] = texts_[from];
}

void RuntimeSettings::moveText(int from, int to) {
    if (!validText(from) || !validText(to) || from == to) return;
    std::lock_guard lock(textMutex_);
    // A moved-from string has unspecified content, hence the clear that follows.
    texts_[to] = std::move(texts_[from]);
    texts_[from].clear();
}
