// A kind of log line held to one per period: which lines pass, and that the
// count of those held back reaches the next line logged or the summary, so
// every line is accounted for.
#include <gtest/gtest.h>

#include "tamberlin/log_limit.h"

namespace {

TEST(LogLimit, OneLinePerPeriodWithTheCountHeldBack)
{
	struct Step {
		uint64_t now;
		bool pass;
		uint64_t held; // told with a line that passes
	};
	const Step steps[] = {
			{1000, true, 0},   // the first line passes at once
			{1000, false, 0},  // the same millisecond
			{1500, false, 0},  //
			{10999, false, 0}, // one millisecond before the period's end
			{11000, true, 3},  // the period is over: the three held back are told
			{11001, false, 0}, //
			{50000, true, 1},  // long after: passes, one held back
			{50001, false, 0},
	};
	ox_log_limit l;
	for (const Step &s : steps) {
		uint64_t held = 99;
		EXPECT_EQ(ox_log_limit_pass(&l, s.now, 10000, &held), s.pass) << s.now;
		if (s.pass) {
			EXPECT_EQ(held, s.held) << s.now;
		}
	}
}

TEST(LogLimit, DueTellsTheCountOnceThePeriodIsOver)
{
	ox_log_limit l;
	uint64_t held = 0;
	EXPECT_EQ(ox_log_limit_due(&l, 5, 100), 0u) << "nothing held back";
	ASSERT_TRUE(ox_log_limit_pass(&l, 10, 100, &held));
	EXPECT_FALSE(ox_log_limit_pass(&l, 20, 100, &held));
	EXPECT_FALSE(ox_log_limit_pass(&l, 30, 100, &held));
	EXPECT_EQ(ox_log_limit_due(&l, 109, 100), 0u) << "the period still runs";
	EXPECT_EQ(ox_log_limit_due(&l, 110, 100), 2u);
	EXPECT_EQ(ox_log_limit_due(&l, 500, 100), 0u) << "told once";
	// The summary started a period of its own: a line right after it waits.
	EXPECT_FALSE(ox_log_limit_pass(&l, 111, 100, &held));
	EXPECT_EQ(ox_log_limit_due(&l, 210, 100), 1u);
	ASSERT_TRUE(ox_log_limit_pass(&l, 310, 100, &held));
	EXPECT_EQ(held, 0u);
}

} // namespace
