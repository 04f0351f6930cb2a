#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "params/param_display.h"
#include "params/param_values.h"
#include "params/parameter_model.h"
#include "params/support/param_fixture.h"

namespace {

using paramtest::ParamFixture;

int countMarked(Param& param, int firstColumn, int endColumn) {
    int marked = 0;
    for (int c = firstColumn; c < endColumn; ++c) marked += param.valueChangedFor(c) ? 1 : 0;
    return marked;
}

TEST(ChangeMarking, AChangeIsDeliveredOncePerColumnAndTheWalkColumnStandsApart) {
    ParamFixture f;
    PBool flag(f.header(524, "Enable web interface|%s"), true, PBool::kSwitch);
    for (int c = 0; c < kChangeColumns; ++c) flag.takeClientChanged(c);

    EXPECT_FALSE(flag.setValue(true));
    EXPECT_EQ(countMarked(flag, 0, kChangeColumns), 0);

    EXPECT_TRUE(flag.setValue(false));
    EXPECT_EQ(countMarked(flag, 0, kChangeColumns), kChangeColumns);
    for (int c = 0; c < kClientColumns; ++c) {
        EXPECT_TRUE(flag.takeClientChanged(c)) << c;
        EXPECT_FALSE(flag.takeClientChanged(c)) << c;
    }
    // The browsers have taken their marks; the walks' own is still there.
    EXPECT_TRUE(flag.takeClientChanged(kWalkColumn));
    EXPECT_FALSE(flag.takeClientChanged(kWalkColumn));

    // And the other way round: a walk taking its mark leaves the browsers' alone.
    flag.setValue(true);
    EXPECT_TRUE(flag.takeClientChanged(kWalkColumn));
    EXPECT_EQ(countMarked(flag, 0, kClientColumns), kClientColumns);

    EXPECT_FALSE(flag.takeClientChanged(-1));
    EXPECT_FALSE(flag.takeClientChanged(kChangeColumns));
}

TEST(ChangeMarking, ReportsToTheOwnerOnlyOnceTheModelIsAttachedAndTheIdIsIndexed) {
    ParamFixture f;
    ParameterModel model(f.owner);
    auto& indexed = model.add(std::make_unique<PInt>(model.header(11714, makeNameList("Feedback: Stream status|%d")), 2, 16, 0));
    auto& lineBreak = model.add(std::make_unique<PBr>(model.header(-1), 1));
    PInt outside(model.header(4000, makeNameList("Not in the model|%d")), 9, 1, 0);

    // While the tree is built nothing reaches the owner.
    EXPECT_TRUE(indexed.setValue(1));
    EXPECT_FALSE(f.owner.settingsChanged());
    EXPECT_EQ(indexed.state(), kStateChanged);

    model.finishBuild();
    lineBreak.markChanged();
    EXPECT_FALSE(f.owner.settingsChanged()) << "id -1";
    outside.setValue(3);
    EXPECT_FALSE(f.owner.settingsChanged()) << "an id the model does not index";
    EXPECT_FALSE(indexed.setValue(1));
    EXPECT_FALSE(f.owner.settingsChanged()) << "an unchanged value";
    EXPECT_TRUE(indexed.setValue(2));
    EXPECT_TRUE(f.owner.takeSettingsChanged());
}

TEST(ChangeMarking, EnabledActiveAndEditableFlagsMarkTheirOwnBytes) {
    ParamFixture f;
    Param element(f.header(10051, "Web"), kTypeHeading);
    for (int c = 0; c < kChangeColumns; ++c) element.takeClientChanged(c);

    element.setEnabled(true);
    element.setEditable(true);
    element.setActive(true);
    EXPECT_FALSE(element.takeEnabledChanged(3));
    EXPECT_FALSE(element.takeEditableChanged(3));
    EXPECT_EQ(countMarked(element, 0, kChangeColumns), 0);

    element.setEnabled(false);
    EXPECT_FALSE(element.isEnabled());
    EXPECT_TRUE(element.takeEnabledChanged(3));
    EXPECT_FALSE(element.takeEnabledChanged(3));
    EXPECT_EQ(countMarked(element, 0, kChangeColumns), 0) << "enabled leaves the value bytes alone";
    EXPECT_EQ(element.state(), 0);

    element.setEditable(false);
    EXPECT_TRUE(element.takeEditableChanged(30));
    EXPECT_EQ(countMarked(element, 0, kChangeColumns), 0);

    element.setActive(false);
    EXPECT_EQ(countMarked(element, 0, kChangeColumns), kChangeColumns);
    for (int c = 0; c < kChangeColumns; ++c) EXPECT_TRUE(element.takeEnabledChanged(c)) << c;

    for (int c = 0; c < kChangeColumns; ++c) element.takeClientChanged(c);
    element.hide();
    EXPECT_FALSE(element.isVisible());
    EXPECT_EQ(countMarked(element, 0, kChangeColumns), 0) << "hiding marks no column";
    EXPECT_FALSE(element.takeEnabledChanged(1));
}

TEST(ParamRecords, AreCopiedAndCutAndGiveTheEffectiveTexts) {
    ParamFixture f;
    ParamHeader h = f.header(4648, std::string(150, 'n').c_str(), "Delay|%.3f sec");
    h.shortCode = makeShortCode("FmBuffLonger");
    h.section = makeTextRecord("Korvan Quendrix Decoder");
    h.key = makeTextRecord("Delay");
    copyBounded(h.key.alternative, "Delay (seconds)", kRecordTextLength);
    Param p(h, kTypeFloat);

    EXPECT_EQ(p.nameCount(), 2);
    EXPECT_EQ(std::string(p.name(0)), std::string(100, 'n'));
    EXPECT_STREQ(p.shortCode(), "FmBuffLo");
    EXPECT_STREQ(p.sectionText(), "Korvan Quendrix Decoder");
    EXPECT_STREQ(p.keyText(), "Delay (seconds)");
    EXPECT_STREQ(p.key(0), "Delay (seconds)");
    EXPECT_STREQ(p.keyRecord(0).primary, "Delay");
    EXPECT_EQ(makeTextRecord(nullptr).count, 0);
    EXPECT_EQ(makeNameList("a", nullptr, "c").count, 3);
}

TEST(ParamBase, HasNoValueAndCopiesItsNamesAsLabels) {
    ParamFixture f;
    Param p(f.header(13232, "Output", "Out"), kTypeHeading);
    EXPECT_EQ(p.valueText(0), nullptr) << "never written to the settings file";
    EXPECT_STREQ(p.labelText(4, 1), "Out");
    EXPECT_EQ(p.labelText(4, 2), nullptr);
    EXPECT_EQ(p.labelText(kWalkColumn, 0), nullptr) << "the walks' column has no text area";
    EXPECT_EQ(p.labelText(-1, 0), nullptr);
    EXPECT_FLOAT_EQ(p.valueAsFloat(0), -1.0f);
    EXPECT_FALSE(p.setValueFromFloat(0, 1.0f));
    EXPECT_STREQ(p.displayText(), "");
    EXPECT_FALSE(p.equalsStored());
    EXPECT_TRUE(p.isSaved());
    EXPECT_EQ(p.widgetWidth(), 100);
    EXPECT_EQ(p.widgetHeight(), 50);
}

TEST(TextBuffers, LabelsAndNumbersOfOneColumnLiveSideBySide) {
    ParamFixture f;
    PFloat delay(f.header(4648, "Delay|%.3f sec"), FloatSpec{0.022f, 9.0f, 10.0f, 1.0f, 3, 1.0f, 1.0f});
    const char* label = delay.labelText(7, 0);
    const char* number = delay.clientValueText(7, 0);
    EXPECT_STREQ(label, "Delay|1.000 sec");
    EXPECT_STREQ(number, "1.000");
    EXPECT_NE(label, number);
    EXPECT_NE(delay.labelText(8, 0), label) << "each column has its own area";
}

TEST(TextBuffers, EachThreadHasItsOwnValueText) {
    ParamFixture f;
    PInt a(f.header(1, "A|%d"), 100, 1, 11);
    PInt b(f.header(2, "B|%d"), 100, 1, 22);
    const char* mine = a.valueText(0);
    std::string theirs;
    std::thread other([&] { theirs = b.valueText(0); });
    other.join();
    EXPECT_STREQ(mine, "11") << "another thread's value text does not overwrite this one";
    EXPECT_EQ(theirs, "22");
}

}  // namespace
