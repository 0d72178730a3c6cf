// The order table of the re-ship roads: what a road's send and normal
// shipping's send each see of the other, by the steps of both.
#include <gtest/gtest.h>

#include <cstring>

#include "../src/ferry_reship.h"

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

TEST(ReshipOrder, ARoadReadsAgainAfterASendOfItsSlotAndNormalShippingRelogsUnderAClaim)
{
	struct step {
		const char *what;
		bool road_active;  // a road ships to the datacenter
		bool normal_first; // normal shipping sends the digest after the road's read
		uint64_t other;    // normal shipping's digest's head; the road's is 1
		bool claimed;      // the road's claim is held when normal shipping comes
		bool road_sends;   // the road's send goes out
		bool normal_sends; // normal shipping's send goes out (else it relogs)
	} cases[] = {
			{"no road: nothing noted", false, true, 1, false, true, true},
			{"a send of the digest after the read", true, true, 1, false, false, true},
			{"a send of another slot after the read", true, true, 2, false, true, true},
			{"the road's write awaits its reply", true, false, 1, true, true, false},
			{"another slot while the road's write awaits", true, false, 2, true, true, true},
			{"a head that differs in its second byte while the road's write awaits", true, false, 0x101, true, true,
					true},
			{"the road's write was answered", true, false, 1, false, true, true},
	};
	for (const step &c : cases) {
		SCOPED_TRACE(c.what);
		digest mine = digest_of(1, 0xAA), theirs = digest_of(c.other, 0xBB);
		if (c.road_active) {
			ferry_reship_enter(kDc);
		}
		uint64_t mark = ferry_reship_mark(); // the road's read
		bool normal_sent = true;
		if (c.normal_first) {
			normal_sent = ferry_reship_note(kDc, theirs.b);
		}
		int32_t slot = -1;
		bool road_sent = ferry_reship_claim(kDc, mine.b, mark, &slot);
		if (road_sent && !c.claimed) {
			ferry_reship_unclaim(kDc, slot); // answered
			slot = -1;
		}
		if (!c.normal_first) {
			normal_sent = ferry_reship_note(kDc, theirs.b);
		}
		EXPECT_EQ(c.road_sends, road_sent);
		EXPECT_EQ(c.normal_sends, normal_sent);
		ferry_reship_unclaim(kDc, slot);
		if (c.road_active) {
			ferry_reship_leave(kDc);
		}
		// Nothing is held afterwards: a send goes out.
		EXPECT_TRUE(ferry_reship_note(kDc, mine.b));
	}
}

// A datacenter number out of range orders nothing and refuses nothing.
TEST(ReshipOrder, ADatacenterOutOfRangeIsNeverHeld)
{
	digest d = digest_of(7, 0xCC);
	for (int dc : {-1, DC_MAX_NUM}) {
		ferry_reship_enter(dc);
		int32_t slot = 5;
		EXPECT_TRUE(ferry_reship_claim(dc, d.b, 0, &slot));
		EXPECT_EQ(-1, slot);
		EXPECT_TRUE(ferry_reship_note(dc, d.b));
		ferry_reship_unclaim(dc, slot);
		ferry_reship_leave(dc);
	}
}

} // namespace
