// The order table of the sends to one datacenter: what a road's send and
// normal shipping's send each see of the other, and what two kinds of road
// see of each other, by the steps of each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "../src/ferry_order.h"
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

// A hot key: one sender writes a slot again and again, as fast as it may,
// keeping kInFlight writes out: a new write goes out as soon as one is
// answered, so some write of the slot is in flight at every moment while the
// sender is let go on. Its writes are answered by a thread of their own, as
// the engine's receivers answer them: one whenever the sender has its full
// share out, and all of them once the sender is held (it gave way, or its
// claim waits behind a road). A road that comes meanwhile waits only for the
// writes in flight when it came: new ones give way to it, and the key goes
// on once the road's write is answered. No write of either goes out while
// the other's is in flight. Every wait here is for a condition of the
// stream or of the table.
struct hot_stream {
	static constexpr int kCap = 1000000; // attempts: the stream's end, in count
	static constexpr size_t kInFlight = 3;

	uint32_t sender;
	digest d;
	std::atomic<int> *road_held;
	std::atomic<int> attempts{0}, sent{0}, gave_way{0}, overlaps{0};
	std::atomic<int> held{0}; // claimed, not yet answered
	std::mutex m;
	std::condition_variable cv;
	// Under m.
	bool stop = false;
	bool writer_done = false; // the answerer's end: nothing more goes out
	std::deque<int32_t> out;
	uint64_t epoch = 0;      // moves at each answer and each step of the road
	bool refused = false;    // the sender's last attempt gave way
	bool attempting = false; // the sender is in an attempt, begun at
	uint64_t waits_at = 0;   // ... this count of waits of the table
	std::thread writer, answerer;

	hot_stream(uint32_t s, const digest &dg, std::atomic<int> *rh) : sender(s), d(dg), road_held(rh) {}

	bool send(int32_t *slot)
	{
		uint64_t mark = ferry_reship_mark(); // read right before it goes
		if (ferry_order_sender_kind(sender) == FERRY_ORDER_MAIN) {
			return ferry_reship_note(kDc, d.b, mark, slot);
		}
		return ferry_reship_claim(kDc, sender, d.b, mark, slot);
	}

	// Something the held sender may wait for happened.
	void nudge()
	{
		std::lock_guard<std::mutex> hold(m);
		epoch++;
		cv.notify_all();
	}

	// The sender is held: it gave way, or its claim has waited since the
	// attempt began (a claim that waits counts in the table's waits).
	bool sender_held() const
	{
		return refused || (attempting && g_ferry_reship_waits.load() != waits_at);
	}

	void start()
	{
		writer = std::thread([this] {
			std::unique_lock<std::mutex> lk(m);
			while (!stop && attempts.load() < kCap) {
				cv.wait(lk, [&] { return stop || out.size() < kInFlight; });
				if (stop) {
					break;
				}
				const uint64_t at = epoch;
				attempting = true;
				waits_at = g_ferry_reship_waits.load();
				lk.unlock();
				attempts++;
				int32_t slot = -1;
				bool ok = send(&slot);
				if (ok) {
					held++;
					if (road_held->load() != 0) {
						overlaps++;
					}
					sent++;
				}
				lk.lock();
				attempting = false;
				refused = !ok;
				if (ok) {
					out.push_back(slot);
				} else {
					gave_way++;
				}
				cv.notify_all();
				if (!ok) {
					// Again once something moved: an answer, or a step of the
					// road that this attempt gave way to.
					cv.wait(lk, [&] { return stop || epoch != at; });
				}
			}
			writer_done = true;
			cv.notify_all();
			lk.unlock();
			ferry_reship_release();
		});
		answerer = std::thread([this] {
			std::unique_lock<std::mutex> lk(m);
			for (;;) {
				// A claim's wait is seen in the table's count, which no one
				// here is told of: looked at again every millisecond.
				cv.wait_for(lk, std::chrono::milliseconds(1), [&] {
					return (writer_done && out.empty()) ||
							(!out.empty() && (stop || out.size() >= kInFlight || sender_held()));
				});
				if (writer_done && out.empty()) {
					return;
				}
				if (out.empty() || !(stop || out.size() >= kInFlight || sender_held())) {
					continue;
				}
				int32_t slot = out.front();
				out.pop_front();
				held--;
				ferry_reship_unclaim(kDc, ferry_order_sender_kind(sender), slot);
				epoch++;
				cv.notify_all();
			}
		});
	}

	void finish()
	{
		{
			std::lock_guard<std::mutex> hold(m);
			stop = true;
			cv.notify_all();
		}
		writer.join();
		answerer.join();
	}
};

TEST(ReshipOrder, ARoadWaitsOnlyForTheWritesInFlightWhenItCameBehindAHotKey)
{
	const uint32_t main_ = ferry_order_sender(FERRY_ORDER_MAIN, 0);
	const uint32_t window = ferry_order_sender(FERRY_ORDER_WINDOW, 0);
	const uint32_t catchup = ferry_order_sender(FERRY_ORDER_CATCHUP, 0);
	const uint32_t run1 = ferry_order_sender(FERRY_ORDER_FAILNODE, 1);
	const uint32_t run2 = ferry_order_sender(FERRY_ORDER_FAILNODE, 2);
	struct pair_case {
		const char *what;
		uint32_t stream;
		uint32_t road;
		bool same_key; // else another key of the same slot
	} cases[] = {
			{"a window behind normal shipping's hot key", main_, window, true},
			{"a failed-node run behind normal shipping's hot key", main_, run1, true},
			{"a catch-up behind normal shipping's hot key", main_, catchup, true},
			{"a window behind another key of its slot", main_, window, false},
			{"a window behind a failed-node run writing the key", run1, window, true},
			{"a failed-node run behind a window", window, run1, true},
			{"a catch-up behind a window", window, catchup, true},
			{"a window behind a catch-up", catchup, window, true},
			{"a failed-node run behind another failed-node run", run2, run1, true},
	};
	for (const pair_case &c : cases) {
		SCOPED_TRACE(c.what);
		digest key = digest_of(21, 0xAA);
		digest road_key = c.same_key ? key : digest_of(21, 0xBB);
		ferry_reship_enter(kDc);
		std::atomic<int> road_held{0};
		hot_stream stream(c.stream, key, &road_held);
		stream.start();
		ASSERT_TRUE(testkit_wait_until([&] { return stream.sent.load() >= 5; }, 30000));

		std::atomic<bool> granted{false};
		std::atomic<int> at_attempt{0}, overlaps{0};
		int32_t slot = -1;
		std::thread road([&] {
			// A refused claim is a read again, then the claim again.
			while (!ferry_reship_claim(kDc, c.road, road_key.b, ferry_reship_mark(), &slot)) {
			}
			road_held++;
			if (stream.held.load() != 0) {
				overlaps++;
			}
			at_attempt = stream.attempts.load();
			granted = true;
			stream.nudge();
		});
		EXPECT_TRUE(testkit_wait_until([&] { return granted.load(); }, 60000)) << "the road is still held";
		if (!granted.load()) {
			stream.finish(); // its end lets the road go
			road.join();
		} else {
			road.join();
			EXPECT_LT(at_attempt.load(), hot_stream::kCap) << "the road went only once the stream had ended";
			// The road's write is answered; the key goes out right after it.
			int before = stream.sent.load();
			road_held--;
			ferry_reship_unclaim(kDc, ferry_order_sender_kind(c.road), slot);
			stream.nudge();
			EXPECT_TRUE(testkit_wait_until([&] { return stream.sent.load() > before; }, 30000))
					<< "the hot key stayed held after the road's write";
			stream.finish();
		}
		EXPECT_EQ(0, overlaps.load() + stream.overlaps.load()) << "a write went out past the other's in flight";
		ferry_reship_leave(kDc);
		// Nothing is held afterwards: a send goes out.
		EXPECT_TRUE(normal_send(key, ferry_reship_mark()));
	}
}

// A road that waited for a slot and is then done with its record without a
// write (it found nothing left to send, or stopped) lets the slot go: normal
// shipping's send goes out again.
TEST(ReshipOrder, ARoadDoneWithoutAWriteLetsTheSlotGo)
{
	digest d = digest_of(23, 0xCC);
	ferry_reship_enter(kDc);
	int32_t held = -1;
	ASSERT_TRUE(ferry_reship_note(kDc, d.b, FERRY_RESHIP_NO_MARK, &held));
	std::atomic<bool> waited{false};
	uint64_t waits = g_ferry_reship_waits.load();
	std::thread road([&] {
		int32_t slot = -1;
		EXPECT_FALSE(ferry_reship_claim(kDc, FERRY_ORDER_WINDOW, d.b, ferry_reship_mark(), &slot));
		waited = true;
		EXPECT_FALSE(normal_send(d, ferry_reship_mark())) << "normal shipping did not give way to the road";
		ferry_reship_release();
		EXPECT_TRUE(normal_send(d, ferry_reship_mark())) << "the slot stayed the road's";
	});
	ASSERT_TRUE(testkit_wait_until([&] { return g_ferry_reship_waits.load() > waits; }, 30000));
	ferry_reship_unclaim(kDc, FERRY_ORDER_MAIN, held); // answered: the road returns
	road.join();
	EXPECT_TRUE(waited.load());
	ferry_reship_leave(kDc);
}

// Each road's ring names its sender: one per kind but for the failed-node
// runs, which are one each, so that two runs shipping one digest (its
// partition moved between failed nodes) order against each other.
TEST(ReshipOrder, EachFailedNodeRunIsASenderOfItsOwn)
{
	EXPECT_EQ(ferry_order_sender(FERRY_ORDER_MAIN, 0), ferry_order_sender_of(nullptr, kDc));
	EXPECT_EQ(ferry_order_sender(FERRY_ORDER_WINDOW, 0), ferry_order_sender_of(ferry_inflight_window_ring(kDc), kDc));
	EXPECT_EQ(ferry_order_sender(FERRY_ORDER_CATCHUP, 0), ferry_order_sender_of(ferry_inflight_catchup_ring(kDc), kDc));
	uint32_t a = ferry_order_sender_of(ferry_inflight_failednode_ring(0), kDc);
	uint32_t b = ferry_order_sender_of(ferry_inflight_failednode_ring(CLUSTER_MAX_SZ - 1), kDc);
	EXPECT_EQ(FERRY_ORDER_FAILNODE, ferry_order_sender_kind(a));
	EXPECT_EQ(FERRY_ORDER_FAILNODE, ferry_order_sender_kind(b));
	EXPECT_NE(a, b);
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
