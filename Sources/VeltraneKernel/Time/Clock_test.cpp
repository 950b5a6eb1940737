/*
 * Checks that time and randomness can be made repeatable: equal seeds give equal sequences and
 * shuffles, and a manual clock moves only when told to. It also covers date arithmetic and the
 * default JSON form of a date.
 */
#include "VeltraneKernel/Time/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

using namespace VeltraneKernel;

TEST(SeededRandomSource, PublishedSplitMix64Sequence) {
    SeededRandomSource zero(0);
    EXPECT_EQ(zero.next(), 0xe220a8397b1dcdafull);
    EXPECT_EQ(zero.next(), 0x6e789e6aa1b965f4ull);
    EXPECT_EQ(zero.next(), 0x06c45d188009454full);
    SeededRandomSource a(1234567), b(1234567);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
    EXPECT_EQ(SeededRandomSource(42).state, 42u);
}

TEST(RandomSource, WorksWithStandardDistributions) {
    SeededRandomSource source(7);
    std::uniform_int_distribution<int> dice(1, 6);
    for (int i = 0; i < 100; ++i) {
        int roll = dice(source);
        ASSERT_GE(roll, 1);
        ASSERT_LE(roll, 6);
    }
    std::vector<int> v{1, 2, 3, 4, 5};
    SeededRandomSource s1(9), s2(9);
    auto w = v;
    // Both vectors start equal and both sources start from 9, so the two shuffles make the same
    // swaps.
    std::shuffle(v.begin(), v.end(), s1);
    std::shuffle(w.begin(), w.end(), s2);
    EXPECT_EQ(v, w);
    SystemRandomSource system;
    // Three random 64-bit values XOR to zero about once in 2^64 runs, so a failure here means the
    // generator is not delivering random bits.
    EXPECT_NE(system.next() ^ system.next() ^ system.next(), 0u);
}

TEST(ManualClock, ReportsItsInstantUntilAdvanced) {
    auto clock = std::make_shared<ManualClock>(Date{1000});
    // A second, read-only handle on the same object: advances made through clock must show up
    // here.
    std::shared_ptr<const Clock> view = clock;
    EXPECT_EQ(view->now(), Date{1000});
    clock->advance(0);
    EXPECT_EQ(view->now(), Date{1000});
    clock->advance(1.5);
    EXPECT_EQ(view->now(), Date{1001.5});
    EXPECT_THROW(clock->advance(-1), std::invalid_argument);
    EXPECT_THROW(clock->advance(std::nan("")), std::invalid_argument);
    EXPECT_EQ(view->now(), Date{1001.5});
}

TEST(Date, ReferenceDateArithmeticAndJSON) {
    EXPECT_EQ(Date::fromTimeIntervalSince1970(978307200).timeIntervalSinceReferenceDate, 0);
    Date d{10};
    EXPECT_EQ((d + 5) - d, 5);
    EXPECT_LT(Date::distantPast(), d);
    EXPECT_EQ(JSONWriter::encodeText(Date{12.5}), "12.5");
    EXPECT_EQ(JSONDecoder().decode<Date>("-3"), Date{-3});
    Date now = SystemClock().now();
    // 1.7e9 seconds after 1970 falls in November 2023, so this needs a machine whose clock is set.
    EXPECT_GT(now.timeIntervalSince1970(), 1.7e9);
}
