// The catch-up of a datacenter left behind, against stand-in datacenters:
// a thread that cannot be made leaves the records to the log rather than
// hold normal shipping, shipping switched off holds the catch-up too, and an
// outage during a catch-up opens a window from where the catch-up still
// reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "../src/ferry_catchup.h"
#include "../src/ferry_windows.h"
#include "windows_fixture.h"

namespace {

using namespace windows_test;

int
refuse_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
	return EAGAIN;
}

class CatchUp : public WindowsTest {
  protected:
	CatchUp() { n_dcs = 2; } // a catch-up only keeps one datacenter from holding back others

	void TearDown() override
	{
		g_ferry_ship_not_behind_hook = nullptr;
		g_ferry_catchup_spawn = pthread_create;
		__atomic_store_n(&g_xcfg.ferry_shipping_enabled, true, __ATOMIC_RELAXED);
		ferry_catchup_hold_set(0, FERRY_LST_NONE);
		// Told to quit, the housekeeper drops a catch-up that has no thread.
		g_window_managers_quit = true;
		ferry_catchup_tend();
		WindowsTest::TearDown();
	}

	bool caught_up()
	{
		return ferry_test_wait_until(
				[] { return !ferry_behind_now(0) && g_catchups_ended.load() == g_catchups_started.load(); });
	}
};

TEST_F(CatchUp, AThreadThatCannotBeMadeLeavesTheRecordsToTheLogUntilOneCan)
{
	write_log(run(1, 5, t0));
	g_ferry_catchup_spawn = refuse_thread;
	uint64_t started = g_catchups_started.load();
	ASSERT_TRUE(ferry_behind_start(&g_rcfg[0], 0));
	// Normal shipping goes on at once: nothing was shipped on its thread,
	// and the datacenter's records are left to the log.
	EXPECT_TRUE(ferry_behind_now(0));
	EXPECT_EQ(started, g_catchups_started.load());
	EXPECT_TRUE(got(remote(0)).empty());

	g_ferry_catchup_spawn = pthread_create;
	ferry_catchup_tend(); // the housekeeper's tick
	EXPECT_EQ(started + 1, g_catchups_started.load());
	EXPECT_TRUE(wait_got_all(0, 1, 5));
	EXPECT_TRUE(caught_up());
}

TEST_F(CatchUp, ShippingSwitchedOffHoldsTheCatchUpToo)
{
	write_log(run(1, 5, t0));
	__atomic_store_n(&g_xcfg.ferry_shipping_enabled, false, __ATOMIC_RELAXED);
	ASSERT_TRUE(ferry_behind_start(&g_rcfg[0], 0));
	ASSERT_TRUE(log_has("Catch-up: DC DC1 waits while shipping is disabled"));
	EXPECT_TRUE(got(remote(0)).empty());
	EXPECT_TRUE(ferry_behind_now(0));

	__atomic_store_n(&g_xcfg.ferry_shipping_enabled, true, __ATOMIC_RELAXED);
	EXPECT_TRUE(wait_got_all(0, 1, 5));
	EXPECT_TRUE(caught_up());
}

// A write of normal shipping still awaiting its reply when the datacenter is
// left behind is in no re-ship table: the catch-up sends nothing before it
// is answered, so its old state cannot land over the newer one the catch-up
// reads, which normal shipping would never send again.
TEST_F(CatchUp, AWriteOfNormalShippingInFlightIsAnsweredBeforeTheCatchUpSends)
{
	write_log(run(1, 3, t0));
	fake_node_hold(remote(0), FAKE_REQ_WRITE);
	ferry_inflight_batch_begin(t0);
	ka::ox_digest d = digest_of(1);
	ka_bin b = int_bin("i", 1);
	ASSERT_EQ(FERRY_SHIP_DONE,
			ferry_queue_digest(&g_rcfg[0], (char *)kNsName, &d, nullptr, 0, &b, 1, kNs, 1, 0, &cntr, false, 0, false));
	ferry_inflight_batch_end();
	ASSERT_TRUE(fake_node_wait_held(remote(0), 1, 30000));
	local_record(1, 2); // written anew meanwhile, and logged again
	write_log({{1, t0 + 1000, 0, 2}});

	ASSERT_TRUE(ferry_behind_start(&g_rcfg[0], 0));
	ASSERT_TRUE(log_has("Catch-up: DC DC1 waits for the replies to normal shipping's writes before it reads"));
	EXPECT_EQ(1u, got(remote(0)).count(1)) << "the catch-up sent while the old write was in flight";
	fake_node_release(remote(0));
	EXPECT_TRUE(wait_got_all(0, 1, 3));
	EXPECT_TRUE(caught_up());
	// The engine may deliver the catch-up's write after its thread ended.
	EXPECT_TRUE(ferry_test_wait_until([&] { return got(remote(0)).count(1) == 2; }))
			<< "record 1 reached the datacenter " << got(remote(0)).count(1) << " times";
}

// After the hand-back normal shipping moves lst_main on, far past records
// the catch-up has read and not yet sent: the window of an outage then must
// start where the catch-up still reads, not from lst_main.
TEST_F(CatchUp, AnOutageWindowStartsWhereTheCatchUpStillReads)
{
	g_lastshiptime[0].lst_main = t0 + 10 * ferry_time_adjust();
	ferry_catchup_hold_set(0, t0);
	tend_fast();
	stop_remote();
	ship_into_outage(1000);
	std::vector<window_view> w = windows();
	ASSERT_EQ(1u, w.size());
	EXPECT_EQ(t0, w[0].start);
	EXPECT_LE(lst_window(), t0); // the reclaim keeps them
}

// A relog of generation 0 (a failed read's or write's), or a relogged delete
// of a record made anew, may be a datacenter's only entry of a change that
// its catch-up reads: it asks for the record's current state, whatever was
// written since, and the catch-up ships it.
TEST_F(CatchUp, ShipsTheCurrentStateForARelogOfGenerationZeroAndAReloggedDeleteOfARecordMadeAnew)
{
	for (const current_state_case &c : current_state_cases(t0)) {
		SCOPED_TRACE(c.what);
		local_record(c.entry.n, c.local_generation);
		write_log({c.entry});
		ASSERT_TRUE(ferry_behind_start(&g_rcfg[0], 0));
		EXPECT_TRUE(caught_up());
		EXPECT_TRUE(shipped_once_as_record(c.entry.n));
	}
}

// Normal shipping has found the datacenter not behind and a catch-up begins
// before its write is counted as awaiting its reply: the catch-up must still
// wait for that write, whose old state would otherwise land after the newer
// one it reads and sends.
TEST_F(CatchUp, ACatchUpThatBeginsDuringASendWaitsForThatWrite)
{
	local_record(1, 1);
	fake_node_hold(remote(0), FAKE_REQ_WRITE);
	static std::atomic<bool> s_started;
	static std::function<bool()> s_reached;
	s_started = false;
	s_reached = [this] {
		return fake_node_held(remote(0)) > 0 ||
				log_text().find("waits for the replies to normal shipping's writes") != std::string::npos;
	};
	// The catch-up gets as far as it goes before the send goes on: to its
	// wait for the write, or to a send of its own.
	g_ferry_ship_not_behind_hook = [](int dc) {
		if (dc == 0 && !s_started.exchange(true)) {
			ASSERT_TRUE(ferry_behind_start(&g_rcfg[0], 0));
			ASSERT_TRUE(ferry_test_wait_until([] { return s_reached(); }));
		}
	};
	ferry_inflight_batch_begin(t0);
	ka::ox_digest d = digest_of(1);
	ka_bin b = int_bin("i", 1);
	// The state it read before the record was written again, and logged.
	local_record(1, 2);
	write_log({{1, t0 + 1000, 0, 2}});
	ASSERT_EQ(FERRY_SHIP_DONE,
			ferry_queue_digest(&g_rcfg[0], (char *)kNsName, &d, nullptr, 0, &b, 1, kNs, 1, 0, &cntr, false, 0, false));
	ferry_inflight_batch_end();
	g_ferry_ship_not_behind_hook = nullptr;
	ASSERT_TRUE(s_started.load());
	ASSERT_TRUE(fake_node_wait_held(remote(0), 1, 30000));
	ASSERT_TRUE(log_has("Catch-up: DC DC1 waits for the replies to normal shipping's writes before it reads"));
	EXPECT_EQ(1u, got(remote(0)).count(1)) << "the catch-up sent while the old write was in flight";
	fake_node_release(remote(0));
	EXPECT_TRUE(caught_up());
	EXPECT_TRUE(ferry_test_wait_until([&] { return got(remote(0)).count(1) == 2; }))
			<< "record 1 reached the datacenter " << got(remote(0)).count(1) << " times";
	std::vector<remote_write> w = writes_of(remote(0));
	ASSERT_FALSE(w.empty());
	EXPECT_EQ(2u, w.back().bins.size()) << "the old state (one bin) landed last";
}

} // namespace
