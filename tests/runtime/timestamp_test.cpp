/*
 * These tests fix how timestamps compare when full positions meet values that carry only the low
 * 32 bits. The inputs lie close to multiples of 2^32, where a plain comparison would give the
 * wrong order.
 */
#include "runtime/timestamp.h"

#include <gtest/gtest.h>

namespace {

constexpr Timestamp kWrap = Timestamp{1} << 32;

TEST(Timestamp, OrdersPositionsAcrossTheThirtyTwoBitWrap) {
    struct Case {
        Timestamp a, b;
        std::int32_t difference;
    };
    // Each expected difference is the low 32 bits of a - b read as signed: 10 - (2^32 - 10) is 20
    // - 2^32, which gives 20.
    const Case cases[] = {
        {kWrap + 10, kWrap - 10, 20},             // full positions either side of the wrap
        {10, kWrap - 10, 20},                     // a wire value just after the wrap
        {kWrap - 10, 10, -20},
        {5 * kWrap + 1'728'000, 5 * kWrap, 1'728'000},  // the receive window, hours in
        {1'000, 3'000, -2'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timestamp::difference(c.a, c.b), c.difference) << c.a << " vs " << c.b;
        EXPECT_EQ(timestamp::isAfter(c.a, c.b), c.difference > 0);
        EXPECT_EQ(timestamp::isBefore(c.b, c.a), c.difference > 0);
    }
    // These are 1,728,000 apart and accepted; one more, on the next line, is rejected.
    EXPECT_TRUE(timestamp::withinOrderWindow(kWrap - 864'000, kWrap + 864'000));
    EXPECT_FALSE(timestamp::withinOrderWindow(0, 1'728'001));
}

TEST(Timestamp, ClosedRangesMayStraddleTheWrap) {
    const Timestamp from = kWrap - 1'000;
    const Timestamp end = kWrap + 1'000;
    // Near the range both functions must agree, including on a range of a single position.
    for (auto inRange : {timestamp::inClosedRange, timestamp::inClosedRangeOnWire}) {
        EXPECT_TRUE(inRange(from, from, end));
        EXPECT_TRUE(inRange(end, from, end));
        EXPECT_TRUE(inRange(kWrap + 500, from, end));
        EXPECT_FALSE(inRange(from - 1, from, end));
        EXPECT_FALSE(inRange(end + 1, from, end));
        EXPECT_TRUE(inRange(0, 0, 0));
        EXPECT_FALSE(inRange(1, 0, 0));
    }
    // A full position 2^32 later is another moment; the same wire value is not.
    EXPECT_FALSE(timestamp::inClosedRange(kWrap + from, from, end));
    // 500 is the wire value of 2^32 + 500, which lies inside the range.
    EXPECT_TRUE(timestamp::inClosedRangeOnWire(500, from, end));
}

TEST(Timestamp, ExtendsAWireValueToTheNearestFullPosition) {
    // The candidates are 5 and 2^32 + 5; the second is only 10 away from the reference.
    EXPECT_EQ(timestamp::extend(5, kWrap - 5), kWrap + 5);
    // The nearest position can lie in the cycle before the reference, here 32 frames back.
    EXPECT_EQ(timestamp::extend(0xFFFFFFF0u, 3 * kWrap + 16), 3 * kWrap - 16);
    EXPECT_EQ(timestamp::extend(1234, 7 * kWrap + 1000), 7 * kWrap + 1234);
}

}  // namespace
