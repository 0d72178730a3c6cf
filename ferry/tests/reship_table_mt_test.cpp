// The order table of the sends to one datacenter: what a road's send and
// normal shipping's send each see of the other, and what two kinds of road
// see of each other, by the steps of each.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../src/ferry_reship.h"
#include "testkit/wait.h"

namespace {

struct digest {
	uint8_t b[20];
};

// Shaped as hand-made digests are: a number in the first bytes, the rest
// zero but for a tail. The slot is taken from the first twelve bytes, so
// digests of one head share a slot, whatever their tails.
digest
digest_of(uint64_t head, uint8_t tail)
{
	digest d;
	memset(d.b, 0, sizeof(d.b));
	memcpy(d.b, &head, sizeof(head));
	memset(d.b + 12, tail, 8);
	return d;
}

constexpr int kDc = 3;

// Normal shipping's send: true when it went out (its claim given back at
// once, as an answered write), false when it relogs.
bool
normal_send(const digest &d, uint64_t mark)
{
	int32_t slot = -1;
	bool sent = ferry_reship_note(kDc, d.b, mark, &slot);
	ferry_reship_unclaim(kDc, FERRY_ORDER_MAIN, slot);
	return sent;
}

TEST(ReshipOrder, ARoadReadsAgainAfterASendOfItsSlotAndNormalShippingRelogsUnderAClaim)
{
	struct step {
		const char *what;
		bool road_active;   // a road ships to the datacenter
		bool normal_first;  // normal shipping sends the digest after the road's read
		uint64_t other;     // normal shipping's digest's head; the road's is 1
		bool claimed;       // the road's claim is held when normal shipping comes
		bool normal_before; // normal shipping's read began before the road's send
		bool road_sends;    // the road's send goes out
		bool normal_sends;  // normal shipping's send goes out (else it relogs)
	} cases[] = {
			{"no road: nothing noted", false, true, 1, false, false, true, true},
			{"a send of the digest after the read", true, true, 1, false, false, false, true},
			{"a send of another slot after the read", true, true, 2, false, false, true, true},
			{"the road's write awaits its reply", true, false, 1, true, false, true, false},
			{"another slot while the road's write awaits", true, false, 2, true, false, true, true},
			{"a head that differs in its second byte while the road's write awaits", true, false, 0x101, true, false,
					true, true},
			{"the road's write was answered, read after it", true, false, 1, false, false, true, true},
			{"the road's write was answered, but read before it went", true, false, 1, false, true, true, false},
			{"another slot read before the road's send", true, false, 2, false, true, true, true},
	};
	for (const step &c : cases) {
		SCOPED_TRACE(c.what);
		digest mine = digest_of(1, 0xAA), theirs = digest_of(c.other, 0xBB);
		if (c.road_active) {
			ferry_reship_enter(kDc);
		}
		uint64_t normal_mark = ferry_reship_mark(); // normal shipping's batch, if it began first
		uint64_t mark = ferry_reship_mark();        // the road's read
		bool normal_sent = true;
		if (c.normal_first) {
			normal_sent = normal_send(theirs, FERRY_RESHIP_NO_MARK);
		}
		int32_t slot = -1;
		bool road_sent = ferry_reship_claim(kDc, FERRY_ORDER_WINDOW, mine.b, mark, &slot);
		if (road_sent && !c.claimed) {
			ferry_reship_unclaim(kDc, FERRY_ORDER_WINDOW, slot); // answered
			slot = -1;
		}
		if (!c.normal_first) {
			normal_sent = normal_send(theirs, c.normal_before ? normal_mark : ferry_reship_mark());
		}
		EXPECT_EQ(c.road_sends, road_sent);
		EXPECT_EQ(c.normal_sends, normal_sent);
		ferry_reship_unclaim(kDc, FERRY_ORDER_WINDOW, slot);
		if (c.road_active) {
			ferry_reship_leave(kDc);
		}
		// Nothing is held afterwards: a send goes out.
		EXPECT_TRUE(normal_send(mine, ferry_reship_mark()));
	}
}

// A write in flight of another kind of sender (normal shipping, or another
// road) holds a road's send of the same slot until it is dealt with; then
// the road reads again. Writes of its own kind go out in its own order.
TEST(ReshipOrder, ARoadWaitsForAnotherKindsWriteInFlightThenReadsAgain)
{
	struct step {
		const char *what;
		int holder; // the kind whose write of the slot is in flight
		int road;   // the kind of the road that sends next
		bool waits;
	} cases[] = {
			{"a window after normal shipping's write", FERRY_ORDER_MAIN, FERRY_ORDER_WINDOW, true},
			{"a catch-up after a window's write", FERRY_ORDER_WINDOW, FERRY_ORDER_CATCHUP, true},
			{"a window after a catch-up's write", FERRY_ORDER_CATCHUP, FERRY_ORDER_WINDOW, true},
			{"a failed-node run after a window's write", FERRY_ORDER_WINDOW, FERRY_ORDER_FAILNODE, true},
			{"a window after its own earlier write", FERRY_ORDER_WINDOW, FERRY_ORDER_WINDOW, false},
	};
	for (const step &c : cases) {
		SCOPED_TRACE(c.what);
		digest d = digest_of(9, 0xCC);
		ferry_reship_enter(kDc);
		int32_t held = -1;
		if (c.holder == FERRY_ORDER_MAIN) {
			ASSERT_TRUE(ferry_reship_note(kDc, d.b, FERRY_RESHIP_NO_MARK, &held));
		} else {
			ASSERT_TRUE(ferry_reship_claim(kDc, c.holder, d.b, ferry_reship_mark(), &held));
		}
		// Read after that write went: only its being in flight can hold the
		// road back.
		uint64_t mark = ferry_reship_mark();
		uint64_t waits = g_ferry_reship_waits.load();
		std::atomic<int> result{-1};
		int32_t slot = -1;
		std::thread road([&] { result = ferry_reship_claim(kDc, c.road, d.b, mark, &slot) ? 1 : 0; });
		if (c.waits) {
			ASSERT_TRUE(testkit_wait_until([&] { return g_ferry_reship_waits.load() > waits; }, 30000));
			EXPECT_EQ(-1, result.load()) << "the road went past a write in flight";
		}
		ferry_reship_unclaim(kDc, c.holder, held); // answered
		road.join();
		EXPECT_EQ(c.waits ? 0 : 1, result.load());
		ferry_reship_unclaim(kDc, c.road, slot);
		ferry_reship_leave(kDc);
	}
}

// A datacenter number out of range orders nothing and refuses nothing.
TEST(ReshipOrder, ADatacenterOutOfRangeIsNeverHeld)
{
	digest d = digest_of(7, 0xCC);
	for (int dc : {-1, DC_MAX_NUM}) {
		ferry_reship_enter(dc);
		int32_t slot = 5;
		EXPECT_TRUE(ferry_reship_claim(dc, FERRY_ORDER_WINDOW, d.b, 0, &slot));
		EXPECT_EQ(-1, slot);
		EXPECT_TRUE(ferry_reship_note(dc, d.b, 0, &slot));
		EXPECT_EQ(-1, slot);
		ferry_reship_unclaim(dc, FERRY_ORDER_WINDOW, slot);
		ferry_reship_leave(dc);
	}
}

} // namespace
