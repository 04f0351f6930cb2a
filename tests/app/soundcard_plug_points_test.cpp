// The sound-card plug points on a JACK server of the test's own: the device
// list the settings offer, the default output, and the monitoring stream.

#include <gtest/gtest.h>

#include "app/plug_points.h"
#include "soundcard/support/jack_fixture.h"

namespace {

class PlugPointsAt192k : public sctest::JackTest {};

class PlugPointsAt48k : public sctest::JackTest {
protected:
    PlugPointsAt48k() : sctest::JackTest(48000) {}
};

TEST_F(PlugPointsAt192k, OfferTheServerAndChooseItAsDefault) {
    const auto devices = outputDeviceList(*config());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceIndex, 0);
    EXPECT_EQ(devices[0].label, "system (JACK Audio Connection Kit)");
    EXPECT_EQ(findDefaultOutputDevice(*config()), 0);

    const auto monitoring = createMonitoringStream(config(), 0);
    EXPECT_TRUE(monitoring->isSoundcardStream());
    EXPECT_EQ(monitoring->channelCount(), 2u);
    EXPECT_EQ(monitoring->sampleRate(), 192000u);
    EXPECT_EQ(monitoring->deviceIndex(), 0);
    EXPECT_FALSE(monitoring->started());
}

TEST_F(PlugPointsAt48k, OfferNothingWhenNoCardTakes192kHz) {
    EXPECT_TRUE(outputDeviceList(*config()).empty());
    EXPECT_EQ(findDefaultOutputDevice(*config()), -1);
}

}  // namespace
