// A node whose writes go unanswered or cannot be sent: when the engine counts
// it unreachable (so that the health check finds its cluster down), and how
// little of the in-flight limit a cluster in that state can take from the
// others.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "ka_async_fixture.h"

using namespace async_test;

namespace {

// The cluster's health as the first failure callback found it.
std::atomic<ka_cluster *> g_watched{nullptr};
std::atomic<int> g_health_at_first_fail{0};

void
note_health(void *udata)
{
	(void)udata;
	ka_cluster *asc = g_watched.load();
	if (asc && g_rec.count() == 0) {
		g_health_at_first_fail = (int)tamberlin_check_cluster_health(asc);
	}
}

// One answered write makes the node alive again.
class TroubleTest : public AsyncTest {
  protected:
	void expect_alive_after_a_reply(uint32_t key)
	{
		int token = 0;
		g_rec.clear();
		ASSERT_EQ(0, put(key, &token, 2000));
		ASSERT_TRUE(g_rec.wait_count(1));
		EXPECT_TRUE(g_rec.of(&token)[0].success);
		EXPECT_FALSE(ka_cluster_node_unreachable(cnode()));
		EXPECT_EQ(TAMBERLIN_FAIL_DC_UP, tamberlin_check_cluster_health(asc));
	}
};

TEST_F(TroubleTest, UnansweredWritesCountTheirNodeUnreachable)
{
	struct Case {
		const char *name;
		int writes; // in flight together, none answered
		bool unreachable;
	};
	const Case cases[] = {
			{"one lost reply with nothing else in flight", 1, false},
			{"writes in flight, none answered for a whole deadline", 4, true},
	};
	g_watched = asc;
	g_on_callback = note_health;
	int tokens[8];
	uint32_t key = 500;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_rec.clear();
		g_health_at_first_fail = 0;
		fake_node_set_silent(node(), true, FAKE_REQ_WRITE);
		for (int i = 0; i < c.writes; i++) {
			ASSERT_EQ(0, put(key++, &tokens[i], 300));
		}
		ASSERT_TRUE(g_rec.wait_count((size_t)c.writes));
		for (int i = 0; i < c.writes; i++) {
			EXPECT_EQ(TAMBERLIN_FAIL_TIMEOUT, g_rec.of(&tokens[i])[0].rv);
		}
		EXPECT_EQ(c.unreachable, ka_cluster_node_unreachable(cnode()));
		// Counted before the first callback, so that it finds the cluster
		// down rather than putting the write back for another try.
		EXPECT_EQ(c.unreachable ? TAMBERLIN_FAIL_DC_DOWN : TAMBERLIN_FAIL_DC_UP, g_health_at_first_fail.load());

		// One reply makes the node alive again.
		fake_node_set_silent(node(), false, FAKE_REQ_WRITE);
		ASSERT_NO_FATAL_FAILURE(expect_alive_after_a_reply(key++));
	}
	g_on_callback = nullptr;
	g_watched = nullptr;
}

// Failed replies one at a time still add up: three lost in a row, with no
// good reply between them, count the node unreachable. A reply that cannot
// be decoded does at once when no good reply came since its write went out:
// a node that takes connections and answers garbage must be found down as
// one that answers nothing is, before its failed writes go back through the
// digest log. One good reply makes the node alive again.
TEST_F(TroubleTest, SeveralFailedRepliesInARowCountTheNodeUnreachable)
{
	std::string garbage(64, '\0');
	uint32_t x = 2463534242u;
	for (char &ch : garbage) {
		x ^= x << 13, x ^= x >> 17, x ^= x << 5;
		ch = (char)(x & 0xff);
	}
	garbage[1] = 0x55; // no protocol type
	struct Case {
		const char *name;
		fake_fault_kind kind;
		fake_bad_reply bad;
		bool called_back_as_success; // code 1: the reply came but cannot be parsed
		bool undecodable;
	};
	const Case cases[] = {
			{"connection closed after the request", FAKE_FAULT_CLOSE_AFTER_REQUEST, FAKE_BAD_SIZE_PAST_END, false,
					false},
			{"random bytes", FAKE_FAULT_RAW_REPLY, FAKE_BAD_SIZE_PAST_END, false, true},
			{"a head claiming a 2^48-byte body", FAKE_FAULT_MALFORMED, FAKE_BAD_HUGE_SIZE, false, true},
			{"a body the codec refuses", FAKE_FAULT_MALFORMED, FAKE_BAD_FIELD_COUNT, true, true},
			{"another write's transaction id", FAKE_FAULT_TRID_MISMATCH, FAKE_BAD_SIZE_PAST_END, false, true},
	};
	uint32_t key = 600;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_rec.clear();
		int tokens[3];
		fake_fault f;
		f.kind = c.kind;
		f.bad = c.bad;
		f.raw = garbage;
		f.on = FAKE_REQ_WRITE;
		f.count = -1;
		fake_node_set_fault(node(), f);
		// An undecodable reply with no good one since its write went out
		// counts the node unreachable at once; lost ones take three.
		const int to_unreachable = c.undecodable ? 1 : 3;
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(i >= to_unreachable, ka_cluster_node_unreachable(cnode())) << "after " << i << " failed replies";
			ASSERT_EQ(0, put(key++, &tokens[i], 2000));
			ASSERT_TRUE(g_rec.wait_count((size_t)i + 1));
			EXPECT_EQ(c.called_back_as_success, g_rec.of(&tokens[i])[0].success);
		}
		EXPECT_TRUE(ka_cluster_node_unreachable(cnode()));
		EXPECT_EQ(TAMBERLIN_FAIL_DC_DOWN, tamberlin_check_cluster_health(asc));
		const char *why = tamberlin_cluster_unreachable_why(asc);
		ASSERT_NE(nullptr, why);
		EXPECT_EQ(c.undecodable, strstr(why, "cannot be decoded") != nullptr) << why;

		fake_node_set_fault(node(), fake_fault());
		ASSERT_NO_FATAL_FAILURE(expect_alive_after_a_reply(key++));
	}
}

// A cluster whose writes are never answered fills its share of the limit and
// no more: another cluster still has room.
TEST_F(AsyncTest, AClusterInFlightStaysWithinItsShareOfTheLimit)
{
	fake_cluster_cfg cfg;
	cfg.n_nodes = 1;
	cfg.n_partitions = 16;
	fake_cluster *fc2 = fake_cluster_create(cfg);
	ASSERT_NE(nullptr, fc2);
	ka_cluster *hung = tamberlin_cluster_create();
	ASSERT_NE(nullptr, hung);
	tamberlin_cluster_change_tend_speed(hung, 1000000);
	ASSERT_EQ(0, tamberlin_cluster_add_host(hung, "127.0.0.1", (short)fake_cluster_port(fc2, 0), 5000));
	ka_bin b = int_bin("b", 7);
	ka_write_parameters wp = params(60000);
	int token;
	// Both clusters have written: the limit is shared by two.
	ASSERT_EQ(0, put(700, &token));
	ka::ox_digest d = digest_of(701);
	ASSERT_EQ(0, tamberlin_async_put_digest_relay(hung, "test", &d, "s", &b, 1, &wp, 1, &token));
	ASSERT_TRUE(g_rec.wait_count(2));
	const int share = tamberlin_async_cluster_share();
	EXPECT_EQ(limit / 2, share);

	fake_cluster_silence_node(fc2, 0, true, FAKE_REQ_WRITE);
	int accepted = 0, rv = 0;
	while (accepted < limit) {
		d = digest_of(800 + (uint32_t)accepted);
		rv = tamberlin_async_put_digest_relay(hung, "test", &d, "s", &b, 1, &wp, 1, &token);
		if (rv != 0) {
			break;
		}
		accepted++;
	}
	EXPECT_EQ(TAMBERLIN_FAIL_ASYNCQ_FULL, rv);
	EXPECT_EQ(share, accepted);
	// The other cluster's writes still go out and are answered.
	int others[5];
	for (int i = 0; i < 5; i++) {
		ASSERT_EQ(0, put(900 + (uint32_t)i, &others[i], 2000)) << i;
	}
	ASSERT_TRUE(g_rec.wait_count(7));
	for (int i = 0; i < 5; i++) {
		EXPECT_TRUE(g_rec.of(&others[i])[0].success);
	}
	EXPECT_EQ(share, inflight());
	// The stop calls back what the hung cluster holds.
	tamberlin_async_shutdown();
	EXPECT_EQ((size_t)(7 + share), g_rec.count());
	tamberlin_cluster_destroy(hung);
	fake_cluster_destroy(fc2);
}

// A send that cannot reach its node until its deadline counts the node
// unreachable; the next send to that node ends after its first failed
// attempt instead of trying until its own deadline.
TEST_F(AsyncTest, ANodeThatTookNoWriteUntilTheDeadlineIsNotTriedOnAndOn)
{
	blackhole bh;
	ASSERT_GT(bh.port, 0);
	ka_cluster *quiet = cluster_test::quiet_cluster();
	ASSERT_NE(nullptr, quiet);
	ka_cluster_node *bh_node = cluster_test::make_node("BH", bh.port);
	cluster_test::append_node(quiet, bh_node);
	std::string blob(16 << 20, 'z');
	ka_bin b;
	memset(&b, 0, sizeof(b));
	strcpy(b.bin_name, "z");
	tamberlin_object_init_blob(&b.object, blob.data(), blob.size());
	ka::ox_digest d = digest_of(950);
	auto drain = [&] {
		int n = 0;
		fcntl(bh.fd, F_SETFL, O_NONBLOCK);
		for (int fd; (fd = accept(bh.fd, nullptr, nullptr)) >= 0; n++) {
			close(fd);
		}
		return n;
	};
	int token;
	ka_write_parameters first = params(600);
	EXPECT_EQ(TAMBERLIN_FAIL_DC_UP, tamberlin_check_cluster_health(quiet));
	EXPECT_EQ(TAMBERLIN_FAIL_TIMEOUT,
			tamberlin_async_put_digest_relay(quiet, "test", &d, "s", &b, 1, &first, 5, &token));
	EXPECT_TRUE(ka_cluster_node_unreachable(bh_node));
	EXPECT_EQ(TAMBERLIN_FAIL_DC_DOWN, tamberlin_check_cluster_health(quiet));
	drain();
	// Its deadline allows two attempts of 700 ms.
	ka_write_parameters later = params(1400);
	EXPECT_EQ(TAMBERLIN_FAIL_TIMEOUT,
			tamberlin_async_put_digest_relay(quiet, "test", &d, "s", &b, 1, &later, 5, &token));
	EXPECT_EQ(1, drain());
	EXPECT_EQ(0u, g_rec.count());
	EXPECT_EQ(0, inflight());
	tamberlin_cluster_destroy(quiet);
}

// Nothing listens where the node should be: the first write counts it
// unreachable and ends at once, rather than trying it until a deadline far
// away, so that its cluster is found down at the first write.
TEST_F(AsyncTest, ANodeThatRefusesTheConnectionCountsUnreachableAtOnce)
{
	int port;
	{
		blackhole gone;
		ASSERT_GT(gone.port, 0);
		port = gone.port;
	} // closed: a connect to it is refused
	ka_cluster *quiet = cluster_test::quiet_cluster();
	ASSERT_NE(nullptr, quiet);
	ka_cluster_node *node = cluster_test::make_node("GONE", port);
	cluster_test::append_node(quiet, node);
	ka_bin b;
	memset(&b, 0, sizeof(b));
	strcpy(b.bin_name, "v");
	tamberlin_object_init_int(&b.object, 1);
	ka::ox_digest d = digest_of(960);
	int token;
	const int kDeadlineMs = 60000;
	ka_write_parameters wp = params(kDeadlineMs);
	EXPECT_EQ(TAMBERLIN_FAIL_DC_UP, tamberlin_check_cluster_health(quiet));
	uint64_t t0 = ka::ox_getms();
	EXPECT_EQ(TAMBERLIN_FAIL_TIMEOUT, tamberlin_async_put_digest_relay(quiet, "test", &d, "s", &b, 1, &wp, 5, &token));
	EXPECT_LT(ka::ox_getms() - t0, (uint64_t)kDeadlineMs) << "the write tried the refusing node until its deadline";
	EXPECT_TRUE(ka_cluster_node_unreachable(node));
	EXPECT_EQ(TAMBERLIN_FAIL_DC_DOWN, tamberlin_check_cluster_health(quiet));
	EXPECT_EQ(0u, g_rec.count());
	EXPECT_EQ(0, inflight());
	tamberlin_cluster_destroy(quiet);
}

} // namespace
