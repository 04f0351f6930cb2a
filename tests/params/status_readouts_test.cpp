/*
 * Checks how formatGpsReadouts turns a GpsStatus into display texts, and how refreshStatus carries
 * the result into the parameters. Cases start from the status locked() returns and change the
 * fields under test, so an expected text can be read against that one baseline. The first two
 * tests call the formatter directly and read slots and texts from a local GpsReadouts. The last
 * one goes through a TreeFixture: a status is stored in f.gps, refreshStatus runs, and parameters
 * are read back by id together with their change marks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "params/status_readouts.h"
#include "params/tree_test_support.h"

namespace {

using treetest::TreeFixture;

// A GPS status locked on NMEA and pulses, times agreeing.
GpsStatus locked() {
    GpsStatus s;
    s.nmeaOk = true;
    s.pulsesPresent = true;
    s.pulsesReliable = true;
    s.lockState = 1;
    s.loopbackLocked = true;
    s.streamHasGps = true;
    s.pulseInterval = 192000.0f;
    // In seconds; the loopback read-out shows it as 123.00 µs.
    s.loopbackDelay = 0.000123f;
    s.secondsSinceBurst = 10.0f;
    s.nmeaSecondAtPulse = 43200;
    s.nmeaSecond = 43200;
    // The stream is one second past its matched time, which still counts as agreeing, so the
    // read-out shows the matched 3600 as 1:00:00.
    s.streamSecondMatched = 3600;
    s.streamSecond = 3601;
    s.resampleDeviation = 0.0f;
    s.bufferFilling = 1.5f;
    return s;
}

// The NMEA time agrees when it lies 0 to 4 seconds after the pulse time. On agreement the pulse's
// time is shown, otherwise the NMEA time with a note. So 43200 and 43203 give 12:00:00, while
// 43205 is 5 seconds on and shows its own 12:00:05. One second early, 43199, is already a
// mismatch.
TEST(GpsReadouts, TimesOfDayMatchWithinFiveSecondsAfterAcrossMidnight) {
    const struct {
        std::uint32_t pulse;
        std::uint32_t nmea;
        const char* text;
    } cases[] = {
        {43200, 43203, "12:00:00"},
        {43200, 43199, "11:59:59 (not matched to pulse)"},
        {43200, 43205, "12:00:05 (not matched to pulse)"},
        // Midnight: the day is a circle.
        {86399, 0, "23:59:59"},
        {86399, 2, "23:59:59"},
        {86396, 0, "23:59:56"},
        {86395, 0, "0:00:00 (not matched to pulse)"},
        {0, 86399, "23:59:59 (not matched to pulse)"},
        {86398, 86401, "23:59:58"},
        {86401, 86401, "24:00:01"},
        {0, 86400 * 3 + 1, "0:00:00"},
    };
    // Inputs past one day are reduced for the comparison but not for the text. 86400 * 3 + 1
    // against 0 leaves a difference of 1 and matches, while a pulse time of 86401 is printed as
    // 24:00:01.
    for (const auto& c : cases) {
        GpsStatus s = locked();
        s.nmeaSecondAtPulse = c.pulse;
        s.nmeaSecond = c.nmea;
        ParameterModel::GpsReadouts r;
        formatGpsReadouts(s, r);
        EXPECT_STREQ(r.slots[gps_slots::kNmea].text, c.text) << c.pulse << " " << c.nmea;
    }
    // The order of the arguments matters: 0 comes one second after 86399, but 1 comes before 2,
    // which on the circle is 86399 seconds late.
    EXPECT_TRUE(timesMatch(86399, 0));
    EXPECT_FALSE(timesMatch(2, 1));
    // The stream's time is compared on the same circle.
    GpsStatus s = locked();
    // 1 - 86398 is -86397, and adding 86400 gives 3, inside the window, so the matched time is the
    // one shown.
    s.streamSecondMatched = 86398;
    s.streamSecond = 1;
    ParameterModel::GpsReadouts r;
    formatGpsReadouts(s, r);
    EXPECT_STREQ(r.slots[gps_slots::kStream].text, "23:59:58");
}

TEST(GpsReadouts, TextsFollowTheStatus) {
    using Edit = void (*)(GpsStatus&);
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        Edit edit;
        int slot;  // 0 to 4 a slot's text, 5 and 6 the further texts
        const char* text;
    } cases[] = {
        {"locked: no time to lock", [](GpsStatus&) {}, 0, ""},
        {"not locked", [](GpsStatus& s) { s.lockState = 0; s.secondsToLock = 42; }, 0, "42 seconds remaining (estimated)"},
        {"reliable pulses", [](GpsStatus&) {}, 2, "Every 192000.0 samples"},
        {"pulses near the rate", [](GpsStatus& s) { s.pulsesReliable = false; s.pulseInterval = 192000.4f; }, 2,
         "Every 192000.4 samples (waiting to see if they are reliable)"},
        {"pulses off the rate", [](GpsStatus& s) { s.pulsesReliable = false; s.pulseInterval = 176400.0f; }, 2,
         "Every 176400.0 samples (expected 192000.0, bad input?)"},
        {"pulse interval not a number",
         [](GpsStatus& s) { s.pulsesReliable = false; s.pulseInterval = std::numeric_limits<float>::quiet_NaN(); }, 2,
         "Every nan samples (expected 192000.0, bad input?)"},
        {"no pulses", [](GpsStatus& s) { s.pulsesPresent = false; }, 2, ""},
        {"stream time matched", [](GpsStatus&) {}, 4, "1:00:00"},
        {"stream time not matched", [](GpsStatus& s) { s.streamSecond = 3599; }, 4,
         "0:59:59 (not yet matched to local GPS)"},
        {"loopback measured", [](GpsStatus&) {}, 3, "123.00 \xC2\xB5s"},
        {"loopback delay 0", [](GpsStatus& s) { s.loopbackDelay = 0.0f; }, 3, "No info"},
        {"loopback first estimate",
         [](GpsStatus& s) { s.loopbackLocked = false; s.secondsSinceBurst = 2.0f; s.burstPosition = 0.0125f; }, 3,
         "Initial estimate 12.5 ms"},
        {"loopback reference lost: the delay measured last is kept",
         [](GpsStatus& s) { s.loopbackLocked = false; s.loopbackReferenceLost = true; s.secondsSinceBurst = 3.1f; }, 3,
         "Reference lost, keeping 123.00 \xC2\xB5s"},
        {"loopback reference lost before a delay was measured",
         [](GpsStatus& s) {
             // A delay of 0 stands for "not measured", so the text must not claim to keep one;
             // compare the row above, where 123.00 µs is kept.
             s.loopbackLocked = false;
             s.loopbackReferenceLost = true;
             s.loopbackDelay = 0.0f;
         },
         3, "Reference lost"},
        {"loopback progress not a number",
         [](GpsStatus& s) { s.loopbackLocked = false; s.secondsSinceBurst = std::numeric_limits<float>::quiet_NaN(); }, 3,
         "123.00 \xC2\xB5s"},
        {"lock 0", [](GpsStatus& s) { s.lockState = 0; }, 5, "Nothing to sync to, fallback to non-GPS behavior"},
        {"lock 1", [](GpsStatus&) {}, 5, "0.0000 %"},
        {"lock 2", [](GpsStatus& s) { s.lockState = 2; s.resampleDeviation = -0.0002f; }, 5,
         "-0.0200 % (course adjustment)"},
        {"lock 3", [](GpsStatus& s) { s.lockState = 3; }, 5, "0.0000 % (course adjustment, nearly there)"},
        {"lock 4", [](GpsStatus& s) { s.lockState = 4; s.resampleDeviation = 0.0001f; }, 5,
         "0.0100 % (fine adjustment, nearly there)"},
        {"lock 7", [](GpsStatus& s) { s.lockState = 7; }, 5, "0.0000 % (?\?\?)"},
        {"lock -1", [](GpsStatus& s) { s.lockState = -1; }, 5, "0.0000 % (?\?\?)"},
        {"buffer when locked", [](GpsStatus&) {}, 6, "1.50 seconds"},
        {"buffer without lock", [](GpsStatus& s) { s.lockState = 0; }, 6, "No sync"},
    };
    // Points the rows pin down: an unreliable interval of 192000.4 is near enough to wait for,
    // 176400.0 is not, and a NaN, for which ordered comparisons are false, must end in the
    // bad-input text too. Lock states outside 0 to 4 still print the deviation, followed by
    // question marks. Those are escaped in the literals because two question marks and a closing
    // bracket form a trigraph.
    for (const auto& c : cases) {
        // A fresh status for each row keeps one edit from leaking into the next.
        GpsStatus s = locked();
        c.edit(s);
        ParameterModel::GpsReadouts r;
        formatGpsReadouts(s, r);
        // Numbers 5 and 6 map to texts[0] and texts[1].
        const char* text = c.slot < 5 ? r.slots[static_cast<std::size_t>(c.slot)].text
                                      : r.texts[static_cast<std::size_t>(c.slot - 5)].data();
        EXPECT_STREQ(text, c.text) << c.name;
    }
}

TEST(GpsReadouts, RefreshStatusFillsTheReadOutParameters) {
    TreeFixture f;
    GpsStatus s = locked();
    // Without a lock three texts change together: the countdown appears, the lock text names the
    // fallback, and the buffer text becomes "No sync" although bufferFilling is still 1.5.
    s.lockState = 0;
    s.secondsToLock = 30;
    s.pulsesPresent = false;
    f.gps.store(s);
    f.walks->refreshStatus();
    EXPECT_FALSE(f.as<PBool>(11771).value());
    EXPECT_TRUE(f.as<PBool>(13024).value());
    EXPECT_FALSE(f.as<PBool>(13026).value());
    EXPECT_TRUE(f.as<PBool>(13028).value());
    EXPECT_TRUE(f.as<PBool>(13030).value());
    EXPECT_STREQ(f.as<PString>(13034).text(), "30 seconds remaining (estimated)");
    EXPECT_STREQ(f.as<PString>(13025).text(), "12:00:00");
    EXPECT_STREQ(f.as<PString>(13027).text(), "");
    EXPECT_STREQ(f.as<PString>(13029).text(), "123.00 \xC2\xB5s");
    EXPECT_STREQ(f.as<PString>(13031).text(), "1:00:00");
    EXPECT_STREQ(f.as<PString>(13032).text(), "Nothing to sync to, fallback to non-GPS behavior");
    EXPECT_STREQ(f.as<PString>(13033).text(), "No sync");
    // The model's own read-outs are filled by the same refresh; no copyToSettings is needed first.
    EXPECT_STREQ(f.model->gpsReadouts().slots[gps_slots::kLock].text, "30 seconds remaining (estimated)");

    // Locking changes only what changed; a steady state marks nothing.
    f.gps.store(locked());
    // The marks of the first refresh must go before the second one, or the checks below could not
    // tell which refresh set them.
    f.clearAllMarks();
    f.walks->refreshStatus();
    EXPECT_TRUE(f.as<PBool>(11771).value());
    EXPECT_TRUE(f.param(11771).valueChangedFor(0));
    // The NMEA time reads 12:00:00 under both statuses, so writing it again must not count as a
    // change.
    EXPECT_FALSE(f.param(13025).valueChangedFor(0));
    f.clearAllMarks();
    f.walks->refreshStatus();
    // Covers the five lamps, the five texts beside them and the two further texts.
    for (std::int32_t id : {11771, 13034, 13030, 13031, 13024, 13025, 13026, 13027, 13028, 13029, 13032, 13033}) {
        EXPECT_FALSE(f.param(id).valueChangedFor(0)) << id;
    }
}

}  // namespace
