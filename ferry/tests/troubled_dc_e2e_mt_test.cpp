// One datacenter in trouble beside a healthy one, end to end with the daemon
// (its fixed periods shortened through the test hook): the healthy one gets
// every record, each once, whatever the other does, and the other gets every
// record once it answers again, through its window when it was found down.
// A datacenter that is only slow is never taken for down.
#include <unistd.h>

#include "../src/ferry_ship.h"
#include "info_client_fixture.h"
#include "tamberlin/ka_async.h"
#include "road_e2e_fixture.h"

namespace {

using namespace road_e2e;

// Every fixed period divided by 20: a remote tend every 3 s, a margin of
// 15 s around each window.
constexpr int kDivisor = 20;
// Each case's records are several times what the troubled datacenter's share
// of the writes in flight holds, so that nothing held in memory can hide a
// wait for it. Under the sanitizers every connection costs many times more:
// fewer records, and a deadline far enough past the slow datacenter's delay
// that the loaded stand-ins still answer within it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kBatch = 500;
constexpr uint64_t kInflight = 200;
constexpr const char *kShipConf = "    timeout 15000\n    relay-max-recs-inflight 200\n";
#else
constexpr uint64_t kBatch = 2000; // logged while shipping is off, then drained
constexpr uint64_t kInflight = 500;
constexpr const char *kShipConf = "    timeout 5000\n    relay-max-recs-inflight 500\n";
#endif
constexpr uint64_t kWarm = 50; // shipped to both before the cases
constexpr int kLateMs = 2000;  // the slow datacenter's delay, within the timeout

const char *const kDown = "Cluster is down! Spawning a thread";
const char *const kUp = "Windowshipper: For node id 0. Changing Cluster State to CLUSTER_UP";

enum trouble { NONE, SILENT, REFUSING, SLOW, GARBAGE, HUGE_HEAD, TRANSIENT };

// Writes answered with these bytes: no protocol type, nothing a reply holds.
std::string
garbage_bytes()
{
	std::string g(64, '\0');
	uint32_t x = 88172645u;
	for (char &ch : g) {
		x ^= x << 13, x ^= x >> 17, x ^= x << 5;
		ch = (char)(x & 0xff);
	}
	g[1] = 0x55;
	return g;
}

class TroubledDc : public RoadE2E {
  protected:
	int info_port = 0;

	std::string ask(const std::string &body) { return info_test::ask(info_port, body + "\n"); }
	// Two datacenters and the daemon, the local cluster holding `records`
	// records; the first kWarm of them shipped to both. Sends and replies
	// give up well past the slow datacenter's delay; each datacenter may
	// have half the writes in flight.
	void start_warm(uint64_t records)
	{
		start_world(2);
		fls_preload(fls, "test", 0, records, 100);
		script_lists();
		configure();
		start_daemon("--noresume", kDivisor);
		fls_pipe_feed(fls, 1, 0, kWarm, 0);
		ASSERT_TRUE(ferry_test_wait_until([&] {
			return dcs[0].got_all(FAKE_REQ_WRITE, 0, kWarm) && dcs[1].got_all(FAKE_REQ_WRITE, 0, kWarm);
		}));
	}
	// The configuration of these tests, and the daemon's info port from it.
	void configure()
	{
		write_conf(kShipConf);
		std::string text = ferry_test_read_file(conf);
		size_t at = text.find("info-port ");
		ASSERT_NE(at, std::string::npos);
		info_port = atoi(text.c_str() + at + strlen("info-port "));
	}
	// When the healthy datacenter got its first write of records
	// [first, first + n), a quarter of them, and all of them (ox_getms; all 0
	// when it did not get them within a minute).
	struct drain_times {
		uint64_t first = 0, quarter = 0, all = 0;
	};
	drain_times watch_drain(remote &healthy, uint64_t first, uint64_t n, size_t from)
	{
		drain_times t;
		const size_t writes_from = fake_node_write_count(healthy.node());
		ferry_test_wait_until(
				[&] {
					size_t got = fake_node_write_count(healthy.node()) - writes_from;
					uint64_t now = ox_getms();
					if (got > 0 && t.first == 0) {
						t.first = now;
					}
					if (got >= n / 4 && t.quarter == 0) {
						t.quarter = now;
					}
					if (got >= n && healthy.got_all(FAKE_REQ_WRITE, first, n, from)) {
						t.all = now;
					}
					return t.all != 0;
				},
				60000);
		return t;
	}
	// The healthy datacenter's rate over records [first, first + n) once
	// they are all logged, in records a second; 0 when it did not get them
	// all within a minute.
	double drain_rate(remote &healthy, uint64_t first, uint64_t n, size_t from)
	{
		drain_times t = watch_drain(healthy, first, n, from);
		if (t.all == 0) {
			return 0;
		}
		return (double)n * 1000.0 / (double)(t.all > t.first ? t.all - t.first : 1);
	}
	// Feeds records [first, first + n) while shipping is off, so that all
	// are in the digest log before the reader sees any.
	void feed_logged(uint64_t first, uint64_t n)
	{
		ASSERT_TRUE(ferry_test_wait_until([&] { return set_shipping(false); }));
		const uint64_t logged = stat("stat_recs_logged");
		fls_pipe_feed(fls, 1, first, n, 0);
		ASSERT_TRUE(ferry_test_wait_until([&] { return stat("stat_recs_logged") >= logged + n; }));
	}
	bool set_shipping(bool on)
	{
		std::string reply =
				ask(std::string("set-config:context=relay;relay-shipping-enabled=") + (on ? "true" : "false"));
		return reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\tok\n") == 0;
	}
	// A number of the statistics reply; 0 when it is not there.
	uint64_t stat(const char *name)
	{
		std::string body = ask("statistics");
		std::string key = std::string(name) + "=";
		size_t at = body.find(key);
		return at == std::string::npos ? 0 : strtoull(body.c_str() + at + key.size(), nullptr, 10);
	}
	size_t log_count(const char *text)
	{
		std::string log = ferry_test_read_file(errlog);
		size_t n = 0;
		for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
			n++;
		}
		return n;
	}
	// What shows that r had trouble of its own, which sends it records again:
	// the shipper left it to its catch-up, or gave up a write to it and closed
	// the connection (the write goes again on another).
	struct own_trouble {
		size_t behinds = 0;
		int closes = 0;
	};
	own_trouble trouble_of(remote &r)
	{
		fake_node *n = r.node();
		return {log_count(("DC " + r.name + " takes writes slower").c_str()), n ? fake_node_peer_closes(n) : 0};
	}
	bool had_trouble(remote &r, own_trouble from)
	{
		own_trouble now = trouble_of(r);
		return now.behinds > from.behinds || now.closes > from.closes;
	}
	// The digest log's counters read from one statistics reply, so that
	// they agree with each other.
	struct log_counts {
		uint64_t logged = 0, outstanding = 0, relogged = 0;
	};
	log_counts counts()
	{
		std::string body = ask("statistics");
		auto number = [&](const char *name) -> uint64_t {
			std::string key = std::string(name) + "=";
			size_t at = body.find(key);
			return at == std::string::npos ? 0 : strtoull(body.c_str() + at + key.size(), nullptr, 10);
		};
		log_counts c;
		c.logged = number("stat_recs_logged");
		c.outstanding = number("stat_recs_outstanding");
		c.relogged = number("stat_recs_relogged");
		return c;
	}
	// The records the daemon has handed over for r (its writes sent there);
	// UINT64_MAX when the reply does not say.
	uint64_t ship_attempts(remote &r)
	{
		std::string body = ask("dc/" + r.name);
		const std::string key = "relay-dc-rec-ship-attempts=";
		size_t at = body.find(key);
		return at == std::string::npos ? UINT64_MAX : strtoull(body.c_str() + at + key.size(), nullptr, 10);
	}
	// Waits until what a case logged is shipped, its relogs too: the digest
	// log took the case's n records and every relog counted since `from`,
	// the main reader read all of it and handed it over, and every write
	// handed over for the healthy datacenter has reached it (unless that one
	// had trouble of its own since healthy_from, whose sends again need not
	// each reach it). A relog goes out through the log to every datacenter
	// of its namespace some time after it is counted: a case that ended
	// before would leave its write to the healthy one to the next case.
	// The counts then in *end; false past the deadline.
	bool wait_shipped(remote &healthy, const log_counts &from, uint64_t n, own_trouble healthy_from, log_counts *end)
	{
		return ferry_test_wait_until([&] {
			log_counts now = counts();
			if (now.outstanding != 0 || now.logged < from.logged + n + (now.relogged - from.relogged)) {
				return false;
			}
			if (fake_node_write_count(healthy.node()) < ship_attempts(healthy) && !had_trouble(healthy, healthy_from)) {
				return false;
			}
			*end = now;
			return true;
		});
	}
	// Requests the node of r has recorded; 0 while it is stopped (a restarted
	// node records afresh).
	size_t requests(remote &r)
	{
		fake_node *n = r.node();
		return n ? fake_node_request_count(n) : 0;
	}
	void start_trouble(remote &r, trouble t)
	{
		switch (t) {
		case SILENT:
			fake_cluster_silence_node(r.fc, 0, true, FAKE_REQ_ANY);
			break;
		case REFUSING:
			fake_cluster_stop_node(r.fc, 0);
			break;
		case SLOW: {
			fake_fault f;
			f.kind = FAKE_FAULT_DELAY;
			f.count = -1;
			f.on = FAKE_REQ_WRITE;
			f.delay_ms = kLateMs;
			fake_node_set_fault(r.node(), f);
			break;
		}
		case GARBAGE:
		case HUGE_HEAD:
		case TRANSIENT: {
			fake_fault f;
			f.kind = t == GARBAGE  ? FAKE_FAULT_RAW_REPLY :
					t == HUGE_HEAD ? FAKE_FAULT_MALFORMED :
									 FAKE_FAULT_RESULT_CODE;
			f.raw = garbage_bytes();
			f.bad = FAKE_BAD_HUGE_SIZE;
			f.result_code = TAMBERLIN_FAIL_UNAVAILABLE;
			f.count = -1;
			f.on = FAKE_REQ_WRITE;
			fake_node_set_fault(r.node(), f);
			break;
		}
		case NONE:
			break;
		}
	}
	void end_trouble(remote &r, trouble t)
	{
		switch (t) {
		case SILENT:
			fake_cluster_silence_node(r.fc, 0, false, FAKE_REQ_ANY);
			break;
		case REFUSING:
			ASSERT_EQ(0, fake_cluster_restart_node(r.fc, 0));
			break;
		case SLOW:
		case GARBAGE:
		case HUGE_HEAD:
		case TRANSIENT:
			fake_node_set_fault(r.node(), fake_fault());
			break;
		case NONE:
			break;
		}
	}
};

TEST_F(TroubledDc, TheHealthyDatacenterGetsEverythingOnceAndTheTroubledOneCatchesUp)
{
	struct Case {
		const char *name;
		trouble t;
		bool found_down; // and so shipped again through its window
		// At most this many relogs of its failed writes, which every
		// datacenter is sent again: none for a datacenter found down by its
		// first failures; for one that answers garbage, those before a node
		// whose last good reply came late counts unreachable (three in a
		// row), and the writes in flight of a window whose retry the tend
		// allowed (its nodes answer info) while the garbage went on; for one
		// that fails every write, the run after which it is counted down
		// and the writes it may have in flight then.
		uint64_t relogs;
	};
	const Case cases[] = {
			{"both healthy", NONE, false, 0},
			{"(a) accepts connections and never answers", SILENT, true, 0},
			{"(b) refuses connections", REFUSING, true, 0},
			{"(c) answers each write 2 s late", SLOW, false, 0},
			{"(d) answers every write with random bytes", GARBAGE, true, KA_ASYNC_FAILURES_UNREACHABLE - 1 + kInflight},
			{"(e) answers every write with a head claiming a 2^48-byte body", HUGE_HEAD, true,
					KA_ASYNC_FAILURES_UNREACHABLE - 1 + kInflight},
			{"(f) answers every write with a code that asks for another try", TRANSIENT, true,
					FERRY_DC_FAILED_WRITES_DOWN + kInflight},
	};
	const uint64_t n_cases = sizeof(cases) / sizeof(cases[0]);
	ASSERT_NO_FATAL_FAILURE(start_warm(kWarm + n_cases * kBatch));
	remote &troubled = dcs[0], &healthy = dcs[1];
	// Which record a digest is, for the messages.
	std::map<std::string, uint64_t> seq_of;
	for (uint64_t s = 0; s < kWarm + n_cases * kBatch; s++) {
		seq_of[digest_of(s)] = s;
	}

	double healthy_rate[n_cases] = {}, healthy_rest[n_cases] = {};
	// Each case begins where the last one's shipping ended, so that every
	// relog is counted in one case, the one that shipped it.
	log_counts at = counts();
	for (uint64_t i = 0; i < n_cases; i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.name);
		const uint64_t first = kWarm + i * kBatch;
		const size_t healthy_from = requests(healthy);
		size_t troubled_from = requests(troubled);
		const size_t downs = log_count(kDown), ups = log_count(kUp);
		// Said only in a WARNING.
		const std::string named_down = "DC " + troubled.name + " is down: a node of it ";
		const size_t named_downs = log_count(named_down.c_str());
		const log_counts from = at;
		const int conns_from = fake_node_connections(troubled.node());
		const own_trouble healthy_from_trouble = trouble_of(healthy);

		// The case's records are all in the digest log before the reader
		// sees any: the rate is the drain's, not the feed's.
		ASSERT_NO_FATAL_FAILURE(feed_logged(first, kBatch));
		start_trouble(troubled, c.t);
		ASSERT_TRUE(ferry_test_wait_until([&] { return set_shipping(true); }));
		// From the healthy datacenter's first write of the case to its last,
		// and from its first quarter on, once the other's trouble is known.
		drain_times t = watch_drain(healthy, first, kBatch, healthy_from);
		const uint64_t t_first = t.first, t_quarter = t.quarter, t_all = t.all;
		ASSERT_NE(0u, t_all) << "the healthy datacenter got " << healthy.received(FAKE_REQ_WRITE, healthy_from).size()
							 << " of " << kBatch;
		uint64_t took = t_all - t_first, rest = t_all - t_quarter;
		healthy_rate[i] = (double)kBatch * 1000.0 / (double)(took ? took : 1);
		healthy_rest[i] = (double)(kBatch - kBatch / 4) * 1000.0 / (double)(rest ? rest : 1);

		if (c.found_down) {
			ASSERT_TRUE(ferry_test_wait_until([&] { return log_count(kDown) > downs; }))
					<< "the troubled datacenter was never found down";
			EXPECT_LT(named_downs, log_count(named_down.c_str())) << "no WARNING names the datacenter found down";
			if (c.t == GARBAGE || c.t == HUGE_HEAD || c.t == TRANSIENT) {
				printf("%s: %d connections opened to it until it was found down\n", c.name,
						fake_node_connections(troubled.node()) - conns_from);
			}
			end_trouble(troubled, c.t);
			// What it gets from now on comes through its window.
			troubled_from = requests(troubled);
		} else {
			end_trouble(troubled, c.t);
		}
		ASSERT_TRUE(ferry_test_wait_until([&] {
			return troubled.got_all(FAKE_REQ_WRITE, first, kBatch, troubled_from);
		})) << "the troubled datacenter got "
			<< troubled.received(FAKE_REQ_WRITE, troubled_from).size() << " of " << kBatch;
		if (c.found_down) {
			ASSERT_TRUE(ferry_test_wait_until([&] { return log_count(kUp) > ups; }));
		} else {
			EXPECT_EQ(downs, log_count(kDown)) << "a datacenter that answers in time was found down";
		}
		if (c.t == SLOW) {
			// Every late reply is out before the next case, whose datacenter
			// must show its own trouble, not a good reply of this one's.
			ASSERT_TRUE(ferry_test_wait_until(
					[&] { return fake_node_replies_sent(troubled.node()) >= fake_node_write_count(troubled.node()); }));
		}
		for (uint64_t s = first; s < first + kBatch; s++) {
			ASSERT_TRUE(troubled.has("test", s)) << "record " << s << " lost at the troubled datacenter";
			ASSERT_TRUE(healthy.has("test", s)) << "record " << s << " lost at the healthy datacenter";
		}
		// The case ends once its relogs are shipped: each has reached the
		// healthy datacenter here, not in the next case's count.
		ASSERT_TRUE(wait_shipped(healthy, from, kBatch, healthy_from_trouble, &at))
				<< "what the case logged was not all shipped: " << counts().outstanding << " records unread, "
				<< counts().relogged - from.relogged << " relogged";
		// The healthy datacenter got each record of the case once: nothing
		// of the other's trouble came back to it as a relogged digest. A
		// loaded machine can hold up the healthy one too; its own catch-up
		// then sends it again what the batch in progress had sent.
		auto got = healthy.received(FAKE_REQ_WRITE, healthy_from);
		const bool own_catchup = had_trouble(healthy, healthy_from_trouble);
		for (uint64_t s = first; s < first + kBatch; s++) {
			if (own_catchup) {
				ASSERT_LE(1u, got[digest_of(s)].size()) << "record " << s;
				continue;
			}
			if (c.relogs != 0) {
				ASSERT_LE(1u, got[digest_of(s)].size()) << "record " << s;
				continue;
			}
			ASSERT_EQ(1u, got[digest_of(s)].size())
					<< "record " << s << " reached the healthy datacenter " << got[digest_of(s)].size() << " times";
		}
		if (own_catchup) {
			printf("%s: the healthy datacenter fell behind by itself, or gave up a write of its own\n", c.name);
		}
		// The digest log took the case's records and no more than a bounded
		// number of relogs of the troubled datacenter's failed writes.
		const uint64_t relogs = at.relogged - from.relogged;
		printf("%s: %lu records relogged\n", c.name, (unsigned long)relogs);
		EXPECT_LE(relogs, c.relogs) << "relogs of the troubled datacenter's writes";
		for (uint64_t s = 0; s < kWarm + n_cases * kBatch && c.relogs == 0; s++) {
			EXPECT_TRUE((s >= first && s < first + kBatch) || !got.count(digest_of(s)))
					<< "record " << s << " of an earlier case reached the healthy datacenter again";
		}
		EXPECT_EQ(kBatch, c.relogs == 0 ? got.size() : kBatch);
		if (c.relogs != 0 && !own_catchup) {
			// A record reaches the healthy datacenter again only as a relog.
			size_t writes = 0;
			std::string again; // the records it got more than once, or of another case
			for (auto &g : got) {
				writes += g.second.size();
				const uint64_t s = seq_of.count(g.first) ? seq_of[g.first] : UINT64_MAX;
				if ((g.second.size() > 1 || s < first || s >= first + kBatch) && again.size() < 400) {
					again += " " + std::to_string(s) + "x" + std::to_string(g.second.size());
				}
			}
			EXPECT_LE(writes, kBatch + relogs)
					<< "records sent again to the healthy datacenter beyond the relogs (record x times:" << again
					<< ")";
		}
	}
	for (uint64_t i = 1; i < n_cases; i++) {
		printf("healthy datacenter: %.0f records/s with the other %s, %.0f with both healthy (%.2f of it); "
			   "after its first quarter %.0f against %.0f (%.2f)\n",
				healthy_rate[i], cases[i].name, healthy_rate[0], healthy_rate[i] / healthy_rate[0], healthy_rest[i],
				healthy_rest[0], healthy_rest[i] / healthy_rest[0]);
	}
}

// A slow datacenter caught up from the digest log gets deletes and a second
// namespace's records too, and the healthy one each of them once.
TEST_F(TroubledDc, ASlowDatacenterCatchesUpOnDeletesAndEveryNamespace)
{
	const uint64_t kWrites = kBatch, kDeletes = kBatch / 4, kCapped = 20000;
	start_world(2);
	fls_preload(fls, "test", 0, kWarm + kWrites, 100);
	fls_preload(fls, "capped", kCapped, kWrites, 100);
	script_lists();
	configure();
	start_daemon("--noresume", kDivisor);
	remote &troubled = dcs[0], &healthy = dcs[1];
	fls_pipe_feed(fls, 1, 0, kWarm, 0);
	ASSERT_TRUE(ferry_test_wait_until(
			[&] { return troubled.got_all(FAKE_REQ_WRITE, 0, kWarm) && healthy.got_all(FAKE_REQ_WRITE, 0, kWarm); }));

	// Both have the records that are deleted while the one is slow.
	fls_pipe_feed(fls, 1, kWarm, kWrites, 0);
	ASSERT_TRUE(ferry_test_wait_until([&] {
		return troubled.got_all(FAKE_REQ_WRITE, kWarm, kWrites) && healthy.got_all(FAKE_REQ_WRITE, kWarm, kWrites);
	}));

	const size_t healthy_from = requests(healthy);
	const own_trouble healthy_from_trouble = trouble_of(healthy);
	ASSERT_TRUE(ferry_test_wait_until([&] { return set_shipping(false); }));
	const uint64_t logged = stat("stat_recs_logged");
	fls_pipe_feed(fls, 2, kCapped, kWrites, 0);
	fls_pipe_deletes(fls, "test", 1, kWarm, kDeletes);
	ASSERT_TRUE(ferry_test_wait_until([&] { return stat("stat_recs_logged") >= logged + kWrites + kDeletes; }));
	start_trouble(troubled, SLOW);
	ASSERT_TRUE(ferry_test_wait_until([&] { return set_shipping(true); }));
	ASSERT_TRUE(ferry_test_wait_until([&] { return log_count("DC DC1 takes writes slower") > 0; }))
			<< "the slow datacenter was never left to its catch-up";

	// Every datacenter ends with what the local cluster has: the records
	// still there in both namespaces, none of those deleted.
	for (remote *r : {&troubled, &healthy}) {
		SCOPED_TRACE(r->name);
		ASSERT_TRUE(ferry_test_wait_until([&] {
			for (uint64_t s = kWarm + kDeletes; s < kWarm + kWrites; s++) {
				if (!r->has("test", s)) {
					return false;
				}
			}
			for (uint64_t s = kCapped; s < kCapped + kWrites; s++) {
				if (!r->has("capped", s)) {
					return false;
				}
			}
			for (uint64_t s = kWarm; s < kWarm + kDeletes; s++) {
				if (r->has("test", s)) {
					return false;
				}
			}
			return true;
		}));
	}
	end_trouble(troubled, SLOW);
	EXPECT_EQ(0u, log_count(kDown)) << "a datacenter that answers in time was found down";
	auto got = healthy.received(FAKE_REQ_WRITE, healthy_from);
	const bool own_catchup = had_trouble(healthy, healthy_from_trouble);
	for (uint64_t s = kCapped; s < kCapped + kWrites && !own_catchup; s++) {
		EXPECT_EQ(1u, got[digest_of(s)].size()) << "capped record " << s;
	}
}

// A datacenter that is away when the daemon starts holds nothing back: the
// daemon goes on with it down at once, without waiting for it (a WARNING
// names it), the healthy one gets every record once, and the other gets
// every record once its node answers, through the window opened for it at
// start-up.
TEST_F(TroubledDc, ADatacenterAwayAtStartUpHoldsNothingBack)
{
	start_world(2);
	fls_preload(fls, "test", 0, 2 * kBatch, 100);
	script_lists();
	configure();
	remote &away = dcs[0], &healthy = dcs[1];
	fake_cluster_stop_node(away.fc, 0);
	start_daemon("--noresume", kDivisor);
	const std::string named = "The '" + away.name + "' remote cluster has no node. Continuing with it down";
	ASSERT_TRUE(ferry_test_wait_until([&] { return log_count(named.c_str()) > 0; }))
			<< "start-up never went on without the datacenter that is away";
	const std::string waited = "Waiting to discover all the nodes in the '" + away.name + "' remote cluster";
	EXPECT_EQ(0u, log_count(waited.c_str())) << "start-up waited for the datacenter that is away";
	const own_trouble healthy_from_trouble = trouble_of(healthy);

	ASSERT_NO_FATAL_FAILURE(feed_logged(0, kBatch));
	ASSERT_TRUE(ferry_test_wait_until([&] { return set_shipping(true); }));
	const double rate_away = drain_rate(healthy, 0, kBatch, 0);
	ASSERT_NE(0, rate_away) << "the healthy datacenter got " << healthy.received(FAKE_REQ_WRITE).size() << " of "
							<< kBatch << " while the other was away";

	ASSERT_EQ(0, fake_cluster_restart_node(away.fc, 0));
	ASSERT_TRUE(ferry_test_wait_until([&] { return away.got_all(FAKE_REQ_WRITE, 0, kBatch); }))
			<< "the datacenter away at start-up got " << away.received(FAKE_REQ_WRITE).size() << " of " << kBatch;
	ASSERT_TRUE(ferry_test_wait_until([&] { return log_count(kUp) > 0; }));

	// Both healthy now: the same drain again, for the rate beside it.
	const size_t healthy_from = requests(healthy);
	ASSERT_NO_FATAL_FAILURE(feed_logged(kBatch, kBatch));
	ASSERT_TRUE(ferry_test_wait_until([&] { return set_shipping(true); }));
	const double rate_both = drain_rate(healthy, kBatch, kBatch, healthy_from);
	ASSERT_TRUE(ferry_test_wait_until([&] { return away.got_all(FAKE_REQ_WRITE, kBatch, kBatch); }));

	auto got = healthy.received(FAKE_REQ_WRITE);
	const bool own_catchup = had_trouble(healthy, healthy_from_trouble);
	for (uint64_t s = 0; s < 2 * kBatch && !own_catchup; s++) {
		ASSERT_EQ(1u, got[digest_of(s)].size())
				<< "record " << s << " reached the healthy datacenter " << got[digest_of(s)].size() << " times";
	}
	EXPECT_EQ(0u, stat("stat_recs_relogged"));
	printf("healthy datacenter: %.0f records/s with the other away at start-up, %.0f with both healthy (%.2f)\n",
			rate_away, rate_both, rate_away / (rate_both > 0 ? rate_both : 1));
}

// A datacenter whose nodes answer the tend but that fails every write, for
// several tend periods, then recovers: the tend lets it try again each
// period, and each try must not cost a window over the same stretch, nor a
// run of failed writes that every datacenter is sent again as relogs. After
// its first period each record reaches it at most twice more (a probe and
// its window), however many periods pass, and the later periods relog no
// more than the first.
TEST_F(TroubledDc, ADatacenterFailingEveryWriteForSeveralTendsCostsOneWindow)
{
	struct Case {
		const char *name;
		trouble t;
	};
	const Case cases[] = {
			{"a code that asks for another try", TRANSIENT},
			{"random bytes", GARBAGE},
	};
	constexpr int kPeriods = 3;       // tend periods after the first outage
	constexpr uint64_t kDuring = 200; // records logged while it is down
	const uint64_t n_cases = sizeof(cases) / sizeof(cases[0]);
	ASSERT_NO_FATAL_FAILURE(start_warm(kWarm + n_cases * (kBatch + kDuring)));
	remote &troubled = dcs[0], &healthy = dcs[1];
	const char *const come_up = "Windowshipper: For node id 0. Cluster has come Up";
	for (uint64_t i = 0; i < n_cases; i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.name);
		const uint64_t first = kWarm + i * (kBatch + kDuring);
		const size_t troubled_from = requests(troubled), healthy_from = requests(healthy);
		const size_t downs = log_count(kDown), ups = log_count(kUp), tries = log_count(come_up);
		const uint64_t relogged = stat("stat_recs_relogged");

		ASSERT_NO_FATAL_FAILURE(feed_logged(first, kBatch));
		start_trouble(troubled, c.t);
		ASSERT_TRUE(ferry_test_wait_until([&] { return set_shipping(true); }));
		ASSERT_TRUE(ferry_test_wait_until([&] { return log_count(kDown) > downs; }))
				<< "the troubled datacenter was never found down";
		ASSERT_TRUE(ferry_test_wait_until([&] { return healthy.got_all(FAKE_REQ_WRITE, first, kBatch, healthy_from); }));
		// The first period: what its failures relogged until it was found
		// down, and the writes it had in flight then.
		ASSERT_TRUE(ferry_test_wait_until([&] { return log_count(come_up) > tries; }));
		const uint64_t first_period = stat("stat_recs_relogged") - relogged;
		auto sent_first = troubled.received(FAKE_REQ_WRITE, troubled_from);
		fls_pipe_feed(fls, 1, first + kBatch, kDuring, 0);
		ASSERT_TRUE(ferry_test_wait_until([&] { return log_count(come_up) > tries + kPeriods; }, 120000))
				<< "the tend did not let it try again " << kPeriods << " times";
		const uint64_t later = stat("stat_recs_relogged") - relogged - first_period;

		end_trouble(troubled, c.t);
		ASSERT_TRUE(ferry_test_wait_until(
				[&] { return troubled.got_all(FAKE_REQ_WRITE, first, kBatch + kDuring, troubled_from); }, 120000))
				<< "the troubled datacenter got " << troubled.received(FAKE_REQ_WRITE, troubled_from).size() << " of "
				<< kBatch + kDuring;
		ASSERT_TRUE(ferry_test_wait_until([&] { return log_count(kUp) > ups; }));
		ASSERT_TRUE(healthy.got_all(FAKE_REQ_WRITE, first + kBatch, kDuring, healthy_from));

		printf("%s: %lu relogs in its first period, %lu in the %d after\n", c.name, (unsigned long)first_period,
				(unsigned long)later, kPeriods);
		EXPECT_LE(later, first_period) << "the later periods relogged more than the first";
		auto got = troubled.received(FAKE_REQ_WRITE, troubled_from);
		size_t most = 0;
		for (uint64_t s = first; s < first + kBatch + kDuring; s++) {
			ASSERT_TRUE(troubled.has("test", s)) << "record " << s << " lost at the troubled datacenter";
			const size_t before = sent_first[digest_of(s)].size(), after = got[digest_of(s)].size() - before;
			EXPECT_GE(2u, after) << "record " << s << " reached the troubled datacenter " << after
								 << " times after its first period";
			most = std::max(most, after);
		}
		printf("%s: a record reached it at most %zu times after its first period\n", c.name, most);
	}
}

} // namespace
