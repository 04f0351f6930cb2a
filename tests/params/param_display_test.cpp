#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "params/param_display.h"
#include "params/support/param_fixture.h"

namespace {

using paramtest::ParamFixture;

class FakeHistory final : public DisplayHistory {
public:
    float sampleRate() const override { return rate; }
    std::int32_t length() const override { return samples; }
    std::int32_t channelCount() const override { return channels; }
    std::int32_t columnPosition(int column) const override {
        ++asked[static_cast<std::size_t>(column)];
        return positions[static_cast<std::size_t>(column)];
    }
    void reserveWindow(std::int32_t need) override { largestWindow = std::max(largestWindow, need); }
    // The displays' parameters never read samples.
    std::int32_t displayPosition() const override { return 0; }
    std::int32_t anchorColumn(int) override { return 0; }
    bool waitingEnabled() const override { return false; }
    bool waitForSamples(int, std::int64_t) override { return false; }
    std::int64_t takeWrittenCount() override { return 0; }
    Storage* pinStorage(int) override { return nullptr; }
    void unpinStorage(Storage*, int) noexcept override {}
    bool readPinned(const Storage*, std::int32_t, std::int32_t, float*) override { return false; }

    float rate = 192000.0f;
    std::int32_t samples = 1'000'000;
    std::int32_t channels = 1;
    std::array<std::int32_t, kClientColumns> positions{};
    mutable std::array<int, kClientColumns> asked{};
    std::int32_t largestWindow = 0;
};

struct Displays : ::testing::Test, ParamFixture {
    FakeHistory first;
    FakeHistory second;
    PWave main{header(10172), &first, nullptr, false, 0.1f, true};
    PWave linked{header(10173), &second, &main, false, 0.1f, true};

    // Takes the first report of every column, which the initial time base causes.
    void settle(PWave& wave) {
        for (int c = 0; c < kClientColumns; ++c) wave.takeClientChanged(c);
    }
};

TEST_F(Displays, TimeBaseTextIsClampedToItsRange) {
    const struct {
        const char* text;
        float expected;
    } cases[] = {{"20", 10.0f}, {"0", 0.00125f}, {"abc", 0.00125f}, {"0.5", 0.5f}, {"nan", 0.5f}, {"", 0.5f}};
    for (const auto& c : cases) {
        main.setValueText(0, c.text);
        EXPECT_FLOAT_EQ(main.timeBase(), c.expected) << c.text;
    }
    EXPECT_EQ(main.valueText(0), nullptr) << "a display without a key is never saved";
    ParamHeader keyed = header(10252);
    keyed.key = makeTextRecord("Time base");
    PWave saved(keyed, &first, nullptr, false, 0.1f, true);
    EXPECT_STREQ(saved.valueText(0), "0.100000");
    EXPECT_STREQ(main.displayText(), "0.50000");
    EXPECT_EQ(main.nameCount(), 1);
    EXPECT_EQ(main.widgetHeight(), 100);
}

TEST_F(Displays, AColumnGetsNewDataOnceEnoughSamplesArrived) {
    settle(main);
    // 0.1 s refreshes at most every 1/30 s: more than trunc(0.03333 x 192000) = 6399 samples.
    first.positions[4] = 6398;
    EXPECT_FALSE(main.takeClientChanged(4)) << "from -1 to 6398 is 6399 samples";
    first.positions[4] = 6399;
    EXPECT_TRUE(main.takeClientChanged(4));
    EXPECT_FALSE(main.takeClientChanged(4));
    first.positions[4] = 6399 + 6400;
    EXPECT_TRUE(main.takeClientChanged(4));

    main.setValueText(0, "0.01");
    EXPECT_TRUE(main.takeClientChanged(5)) << "a new time base is reported at once";
    EXPECT_TRUE(main.takeRedraw(0));
    EXPECT_FALSE(main.takeRedraw(0));
    first.positions[5] = 1919;
    EXPECT_FALSE(main.takeClientChanged(5)) << "trunc(0.01 x 192000) = 1920 samples needed";
    first.positions[5] = 1920;
    EXPECT_TRUE(main.takeClientChanged(5));

    // Counting over the wrap of the history.
    first.positions[5] = 100;
    EXPECT_TRUE(main.takeClientChanged(5));
}

TEST_F(Displays, AZoomIsReportedOncePerColumnWithoutNewSamples) {
    settle(main);
    settle(linked);
    EXPECT_TRUE(main.zoomTimeBase(0.5f));
    for (int c = 0; c < kClientColumns; ++c) {
        EXPECT_TRUE(main.takeClientChanged(c)) << c;
        EXPECT_FALSE(main.takeClientChanged(c)) << c;
        EXPECT_TRUE(linked.takeClientChanged(c)) << "the linked display follows its master's time base";
    }
}

TEST_F(Displays, ZoomStaysOnOneLadderBetweenItsLimits) {
    main.setValueText(0, "10");
    const std::vector<float> down{6.4f, 3.2f, 1.6f, 0.8f, 0.4f, 0.2f, 0.1f, 0.05f, 0.025f, 0.0125f, 0.00625f,
                                  0.003125f, 0.0025f};
    for (float expected : down) {
        EXPECT_TRUE(main.zoomTimeBase(0.5f));
        EXPECT_FLOAT_EQ(main.timeBase(), expected);
    }
    EXPECT_FALSE(main.zoomTimeBase(0.5f));
    EXPECT_FLOAT_EQ(main.refreshTime(), 2.0025f);

    main.setValueText(0, "6.4");
    EXPECT_TRUE(main.zoomTimeBase(2.0f));
    EXPECT_FLOAT_EQ(main.timeBase(), 10.0f);
    EXPECT_FLOAT_EQ(main.refreshTime(), 2.03333f);
    EXPECT_FALSE(main.zoomTimeBase(2.0f));
    EXPECT_FALSE(main.zoomTimeBase(0.0f));
    EXPECT_FALSE(main.zoomTimeBase(NAN));

    for (int c = 0; c < kChangeColumns; ++c) main.takeClientChanged(c);
    main.zoomTimeBase(0.5f);
    EXPECT_FALSE(main.valueChangedFor(kWalkColumn)) << "a zoom is no settings change";
}

TEST_F(Displays, ALinkedDisplayActsThroughItsMaster) {
    EXPECT_TRUE(linked.zoomTimeBase(0.5f));
    EXPECT_FLOAT_EQ(main.timeBase(), 0.05f);
    EXPECT_FLOAT_EQ(linked.timeBase(), 0.1f) << "its own time base is not touched";
    EXPECT_FLOAT_EQ(linked.timeBaseSeconds(), 0.05f);
    EXPECT_FLOAT_EQ(main.timeBaseSeconds(), 0.05f);
    EXPECT_EQ(linked.alignWindow(), main.alignWindow());
    EXPECT_TRUE(linked.alignWindow());

    settle(main);
    settle(linked);
    first.positions[7] = 200000;
    EXPECT_TRUE(main.takeClientChanged(7));
    EXPECT_TRUE(linked.takeClientChanged(7)) << "the master's decision for the column";
    EXPECT_EQ(second.asked[7], 0) << "a linked display never reads its own history positions";
    EXPECT_FALSE(main.takeClientChanged(7));
    EXPECT_FALSE(linked.takeClientChanged(7));
}

TEST_F(Displays, AColumnOffsetShiftsEveryPerColumnField) {
    main.setColumnOffset(1);
    settle(main);
    first.positions[4] = 100000;
    EXPECT_TRUE(main.takeClientChanged(3)) << "column 3 reads the history's column 4";
    EXPECT_FALSE(main.takeClientChanged(30)) << "column 30 shifts past the history's columns";
    EXPECT_NE(main.columnLock(30), nullptr);
    EXPECT_EQ(main.columnLock(31), nullptr);
}

TEST_F(Displays, WindowsAreReservedAndAligned) {
    EXPECT_TRUE(main.reserveWindow(0, 0.05f, 1000));
    EXPECT_EQ(first.largestWindow, 1000 + 9600 + 65536);
    EXPECT_TRUE(main.reserveWindow(0, 0.05f, 30000)) << "more than 0.1 s of samples: no extra";
    EXPECT_EQ(first.largestWindow, 30000 + 65536);
    first.samples = 50000;
    EXPECT_FALSE(main.reserveWindow(0, 0.05f, 1000));

    main.setValueText(0, "0.05");
    EXPECT_TRUE(main.alignWindow());
    main.setValueText(0, "0.1");
    EXPECT_FALSE(main.alignWindow()) << "longer than the sync limit";
    PWave unsynced(header(10252), &first, nullptr, false, 0.05f, false);
    EXPECT_FALSE(unsynced.alignWindow());
    PWave samples(header(10253), &first, nullptr, false, -8192.0f, true);
    EXPECT_TRUE(samples.alignWindow()) << "8,192 samples whatever the rate";

    PMpx spectrum(header(10251), &first);
    EXPECT_EQ(spectrum.typeCode(), kTypeMpx);
    EXPECT_FLOAT_EQ(spectrum.timeBase(), -8192.0f);
    EXPECT_EQ(spectrum.spectrumTop(), 62000);
    EXPECT_TRUE(spectrum.alignWindow());
    EXPECT_TRUE(spectrum.secondHistoryFlag());
}

TEST(LayoutElements, LabelsIdsAndFlags) {
    ParamFixture f;
    PHr heading(f.header(13232, "Output"), 1);
    EXPECT_STREQ(heading.labelText(0, 0), "Output|");
    EXPECT_EQ(heading.labelText(0, 1), nullptr);
    EXPECT_FALSE(heading.isSaved());
    EXPECT_EQ(heading.typeCode(), kTypeHeading);

    PHr untitled(f.header(13233), 1);
    EXPECT_EQ(untitled.labelText(0, 0), nullptr);

    PBr lineBreak(f.header(99), 1);
    EXPECT_EQ(lineBreak.id(), -1);
    EXPECT_STREQ(lineBreak.labelText(0, 0), "");
    EXPECT_EQ(lineBreak.valueText(0), nullptr);
    EXPECT_FALSE(lineBreak.isSaved());

    ParamHeader groupHeader = f.header(10178, "Main");
    groupHeader.shortCode = makeShortCode("dropped");
    PSubLevel group(groupHeader, 0);
    EXPECT_EQ(group.depth(), 0);
    EXPECT_TRUE(group.isActive());
    EXPECT_STREQ(group.shortCode(), "");
    EXPECT_STREQ(group.labelText(0, 0), "Main");

    PQdrxReceiver receiver(f.header(11159), nullptr);
    EXPECT_EQ(receiver.typeCode(), kTypeReceiver);
    EXPECT_FALSE(receiver.isSaved());
    EXPECT_STREQ(receiver.labelText(0, 0), "");
}

}  // namespace
