// A road that ships again from the digest log (the window manager of a
// datacenter that was down, a failed-node run, the catch-up of a datacenter
// left behind) reads a record, is held before it sends, and meanwhile normal
// shipping sends a newer state of the record to the same datacenter: the
// datacenter must end with the newer state, for each kind of change of the
// record, whichever road was held.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "../src/ferry_failnode.h"
#include "../src/ferry_reship.h"
#include "../src/ferry_ship.h"
#include "../src/ferry_catchup.h"
#include "../src/ferry_windows.h"
#include "windows_fixture.h"

namespace {

using namespace windows_test;

constexpr uint32_t kRec = 7;    // the record the road and normal shipping race on
constexpr uint32_t kOpener = 3; // a record the catch-up ships before it
constexpr ox_node kFailed = 0xF1;

// How the record changed: what the road read, and what normal shipping
// sends while the road is held.
enum change_kind {
	NEWER_WRITE, // a write, then a newer write
	RECREATED,   // a delete, then the record written anew
	DELETED,     // a write, then a delete
};

struct order_case {
	const char *what;
	change_kind change;
};

const order_case CASES[] = {
		{"a write, then a newer write", NEWER_WRITE},
		{"a delete, then the record written anew", RECREATED},
		{"a write, then a delete", DELETED},
};

// The road's send of one digest waits here until the test lets it go.
struct gate {
	std::string digest;
	std::atomic<bool> held{false};
	std::atomic<bool> open{false};
};
gate s_gates[2];

int
held_send(cluster_cfg *rcfg, char *nsname, const ka::ox_digest *keyd, char *setname, uint32_t void_time, ka_bin *bin,
		int n_bins, int nsid, uint32_t gen, ox_node mnode, counters *cntr, bool gencheck, ox_node node_id,
		bool is_delete)
{
	for (gate &g : s_gates) {
		if (rcfg == &g_rcfg[0] && key(*keyd) == g.digest && !g.held.exchange(true)) {
			ferry_test_wait_until([&] { return g.open.load(); });
		}
	}
	return ferry_queue_digest(rcfg, nsname, keyd, setname, void_time, bin, n_bins, nsid, gen, mnode, cntr, gencheck,
			node_id, is_delete);
}

class ReshipOrder : public WindowsTest, public ::testing::WithParamInterface<order_case> {
  protected:
	ReshipOrder() { n_dcs = 2; }

	void SetUp() override
	{
		WindowsTest::SetUp();
		if (HasFatalFailure()) {
			return;
		}
		for (gate &g : s_gates) {
			g.digest.clear();
			g.held = false;
			g.open = false;
		}
		g_ferry_reship_send = held_send;
		g_xcfg.ferry_shipping_enabled = true;
		mcfg.asc = g_local_cluster;
	}

	void TearDown() override
	{
		for (gate &g : s_gates) {
			g.open = true;
		}
		g_ferry_reship_send = ferry_queue_digest;
		ferry_failednode_slots_reset();
		WindowsTest::TearDown();
	}

	const order_case &c() { return GetParam(); }

	void local_state(uint32_t n, uint32_t generation, const char *s)
	{
		fake_record r;
		r.set = "s1";
		r.generation = generation;
		r.bins = {{"s", 3, s}};
		fake_node_put_record(local(), kNsName, digest_of(n).digest, r);
	}

	// The record as the road finds it in the log and the local cluster.
	logrec before(uint64_t time, ox_node master = 0)
	{
		if (c().change == RECREATED) {
			fake_node_remove_record(local(), kNsName, digest_of(kRec).digest);
			return {kRec, time, master, 1, true};
		}
		local_state(kRec, 1, "old");
		return {kRec, time, master, 1, false};
	}

	// The record changes locally and normal shipping sends its new state to
	// every datacenter of the namespace, which take it.
	void change_and_ship_normally()
	{
		uint64_t replies_before = get(cntr.remote_ship_total);
		ka::ox_digest d = digest_of(kRec);
		uint64_t now = ferry_stamp_clock();
		if (c().change == DELETED) {
			fake_node_remove_record(local(), kNsName, d.digest);
			ferry_ship_to_ns_dcs(kNs, (char *)kNsName, &d, nullptr, 0, nullptr, 0, 1, 0, &cntr, false, true, now);
		} else {
			uint32_t generation = c().change == NEWER_WRITE ? 2 : 1;
			local_state(kRec, generation, "new");
			ka_bin b = str_bin("s", "new");
			ferry_ship_to_ns_dcs(kNs, (char *)kNsName, &d, (char *)"s1", 0, &b, 1, generation, 0, &cntr, false, false,
					now);
		}
		ASSERT_TRUE(ferry_test_wait_until([&] { return get(cntr.remote_ship_total) >= replies_before + 2; }));
		ASSERT_TRUE(remote_has_new()) << "normal shipping's send did not land";
	}

	// The first datacenter holds the state normal shipping sent.
	bool remote_has_new()
	{
		fake_record r;
		bool found = fake_node_get_record(remote(0), kNsName, digest_of(kRec).digest, &r);
		if (c().change == DELETED) {
			return !found;
		}
		if (!found) {
			return false;
		}
		for (const fake_bin_value &b : r.bins) {
			if (b.name == "s") {
				return b.value == "new";
			}
		}
		return false;
	}

	static void hold(gate &g, uint32_t n) { g.digest = key(digest_of(n)); }
	static bool wait_held(gate &g)
	{
		return ferry_test_wait_until([&] { return g.held.load(); });
	}

	// The record is logged before an outage of the first datacenter; its
	// window manager reads it once the datacenter answers again and is held
	// before its send.
	void hold_window_road()
	{
		g_lastshiptime[0].lst_main = t0 + 50;
		write_log({before(t0)});
		hold(s_gates[0], kRec);
		tend_fast();
		stop_remote();
		ship_into_outage(1000);
		restart_remote();
		ASSERT_TRUE(wait_held(s_gates[0]));
	}

	// No write of the road's ring awaits its reply from the first datacenter.
	static bool settled(ferry_inflight_ring *ring)
	{
		return ferry_test_wait_until([&] { return ferry_inflight_road_floor(ring, 0) == FERRY_LST_NONE; });
	}
};

TEST_P(ReshipOrder, TheWindowManagerNeverSendsAnOlderStateOverANewerOne)
{
	ASSERT_NO_FATAL_FAILURE(hold_window_road());
	ASSERT_EQ(CLUSTER_WINDOW_SHIP, health());

	change_and_ship_normally();
	s_gates[0].open = true;
	ASSERT_TRUE(ferry_test_wait_until([&] { return managers_done() && health() == CLUSTER_UP; }));
	ASSERT_TRUE(settled(ferry_inflight_window_ring(0)));
	EXPECT_TRUE(remote_has_new()) << log_text();
}

TEST_P(ReshipOrder, AFailedNodeRunNeverSendsAnOlderStateOverANewerOne)
{
	write_log({before(t0 + 1000, kFailed)});
	hold(s_gates[0], kRec);
	int s = g_maxfailedever++;
	ASSERT_TRUE(ferry_failednode_claim(s));
	failednode_info *f = &g_failednodeinfo[s];
	f->node = kFailed;
	for (int d = 0; d < DC_MAX_NUM; d++) {
		f->ferrylastship[d].store(d < n_dcs ? t0 : 0);
	}
	f->failtime.store(ox_clock_getabsolute() + ferry_time_adjust());
	std::thread run([&] { ferry_process_failednode(f->node, f->ferrylastship, f->failtime.load(), &td, s); });
	struct joiner {
		std::thread &t;
		~joiner()
		{
			s_gates[0].open = true;
			t.join();
		}
	} j{run};
	ASSERT_TRUE(wait_held(s_gates[0]));

	change_and_ship_normally();
	s_gates[0].open = true;
	ASSERT_TRUE(ferry_test_wait_until([&] { return !f->slotinuse.load(); }));
	ASSERT_TRUE(settled(ferry_inflight_failednode_ring(s)));
	EXPECT_TRUE(remote_has_new()) << log_text();
}

// Normal shipping sends to a caught-up datacenter again once its catch-up
// has handed it back, while the catch-up reads on to the writer's place: the
// record logged after the hand-back is the one they race on.
TEST_P(ReshipOrder, ACatchUpNeverSendsAnOlderStateOverANewerOne)
{
	local_state(kOpener, 1, "opener");
	write_log({{kOpener, t0}});
	hold(s_gates[1], kOpener);
	hold(s_gates[0], kRec);
	ASSERT_TRUE(ferry_behind_start(&g_rcfg[0], 0));
	ASSERT_TRUE(ferry_behind_now(0));
	ASSERT_TRUE(wait_held(s_gates[1]));
	// Logged while the catch-up ships the opener: it reads it after it has
	// handed the datacenter back.
	write_log({before(t0 + 10)});
	s_gates[1].open = true;
	ASSERT_TRUE(wait_held(s_gates[0]));
	ASSERT_FALSE(ferry_behind_now(0));
	ASSERT_TRUE(settled(ferry_inflight_catchup_ring(0))); // the opener's reply

	change_and_ship_normally();
	s_gates[0].open = true;
	ASSERT_TRUE(ferry_test_wait_until([] { return g_catchups_ended.load() == g_catchups_started.load(); }));
	ASSERT_TRUE(settled(ferry_inflight_catchup_ring(0)));
	EXPECT_TRUE(remote_has_new()) << log_text();
}

// The road's write is on its way (the datacenter holds it unanswered) when
// normal shipping comes with the newer state: normal shipping does not race
// it there but puts the digest back through the log, and the newer state
// shipped from there lands after the road's.
TEST_P(ReshipOrder, NormalShippingDoesNotOvertakeAWindowWriteAwaitingItsReply)
{
	ASSERT_NO_FATAL_FAILURE(hold_window_road());
	fake_node_hold(remote(0), FAKE_REQ_DATABASE);
	s_gates[0].open = true;
	ASSERT_TRUE(fake_node_wait_held(remote(0), 1, 60000));

	// The change, and normal shipping's send: the second datacenter takes
	// it, the first's is relogged.
	ka::ox_digest d = digest_of(kRec);
	uint32_t generation = c().change == NEWER_WRITE ? 2 : 1;
	ka_bin b = str_bin("s", "new");
	auto ship_new = [&] {
		uint64_t now = ferry_stamp_clock();
		if (c().change == DELETED) {
			ferry_ship_to_ns_dcs(kNs, (char *)kNsName, &d, nullptr, 0, nullptr, 0, 1, 0, &cntr, false, true, now);
		} else {
			ferry_ship_to_ns_dcs(kNs, (char *)kNsName, &d, (char *)"s1", 0, &b, 1, generation, 0, &cntr, false, false,
					now);
		}
	};
	if (c().change == DELETED) {
		fake_node_remove_record(local(), kNsName, d.digest);
	} else {
		local_state(kRec, generation, "new");
	}
	uint64_t replies_before = get(cntr.remote_ship_total);
	ship_new();
	std::vector<ferry_msg> relogged = take_dlog_q();
	ASSERT_EQ(1u, relogged.size());
	EXPECT_EQ(0, memcmp(relogged[0].data.diginfo.digest, d.digest, sizeof(d.digest)));
	EXPECT_EQ(c().change == DELETED, (relogged[0].data.diginfo.delete_flag & RELAY_DELETE_FLAG) != 0);
	ASSERT_TRUE(ferry_test_wait_until([&] { return get(cntr.remote_ship_total) >= replies_before + 1; }));

	fake_node_release(remote(0));
	ASSERT_TRUE(ferry_test_wait_until([&] { return managers_done() && health() == CLUSTER_UP; }));
	ASSERT_TRUE(settled(ferry_inflight_window_ring(0)));
	// The relogged digest read again: shipped after the road's write.
	replies_before = get(cntr.remote_ship_total);
	ship_new();
	ASSERT_TRUE(ferry_test_wait_until([&] { return get(cntr.remote_ship_total) >= replies_before + 2; }));
	EXPECT_TRUE(remote_has_new()) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Changes, ReshipOrder, ::testing::ValuesIn(CASES),
		[](const ::testing::TestParamInfo<order_case> &i) {
			switch (i.param.change) {
			case NEWER_WRITE:
				return std::string("NewerWrite");
			case RECREATED:
				return std::string("Recreated");
			default:
				return std::string("Deleted");
			}
		});

} // namespace
