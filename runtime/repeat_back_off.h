#pragma once
// When a report that keeps coming may go out again: at most once a second,
// and once a minute once it has been held back for 30 s without a pause of a
// minute (a flood that lasts backs off). A pause of a whole minute ends the
// flood. A report of a standing condition may go out once a minute from the
// start. The reports left out in between are counted for the next one that
// goes out. Takes no lock: one owner thread, or the owner's lock.

#include <cstdint>

class RepeatBackOff {
public:
    static constexpr std::int64_t kIntervalNs = 1'000'000'000;
    // How long a flood goes out once a second before it backs off, and how
    // often it goes out then; a pause this long ends it.
    static constexpr std::int64_t kBackOffAfterNs = 30'000'000'000;
    static constexpr std::int64_t kBackedOffIntervalNs = 60'000'000'000;

    RepeatBackOff() = default;
    // `onceAMinute`: the interval is a minute from the first report on;
    // `backsOff` false: a second however long the reports keep coming.
    explicit RepeatBackOff(bool onceAMinute, bool backsOff = true) : onceAMinute_(onceAMinute), backsOff_(backsOff) {}

    // Whether the report at `now` (steady nanoseconds) may go out; `leftOut`
    // receives how many were held back since the last one that went out. The
    // first report always goes out.
    bool admit(std::int64_t now, std::uint32_t& leftOut) {
        leftOut = 0;
        // A clock that went back, or a pause of a minute: the flood is over.
        if (seen_ && (now < lastSeenNs_ || now - lastSeenNs_ >= kBackedOffIntervalNs)) flooding_ = false;
        const bool due = !seen_ || now - lastOutNs_ >= interval(now) || now < lastOutNs_;
        seen_ = true;
        lastSeenNs_ = now;
        if (due) {
            leftOut = leftOut_;
            leftOut_ = 0;
            lastOutNs_ = now;
            return true;
        }
        if (!flooding_) {
            flooding_ = true;
            floodStartNs_ = now;
        }
        ++leftOut_;
        return false;
    }

private:
    std::int64_t interval(std::int64_t now) const {
        const bool backedOff = onceAMinute_ || (backsOff_ && flooding_ && now - floodStartNs_ >= kBackOffAfterNs);
        return backedOff ? kBackedOffIntervalNs : kIntervalNs;
    }

    bool onceAMinute_ = false;
    bool backsOff_ = true;
    bool seen_ = false;
    bool flooding_ = false;        // reports are being held back
    std::int64_t lastOutNs_ = 0;   // the last report that went out
    std::int64_t lastSeenNs_ = 0;  // the last report, out or held back
    std::int64_t floodStartNs_ = 0;
    std::uint32_t leftOut_ = 0;
};
