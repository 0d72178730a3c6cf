// A datacenter stopped under a steady feed and started again, end to end with
// the daemon (its fixed periods shortened through the test hook): nothing is
// missing there once it has caught up, and the other datacenter, which kept
// shipping meanwhile, loses nothing and gets each delete once. A key written
// again and again all the while does not hold its window for good.
#include <set>

#include "road_e2e_fixture.h"
#include "tamberlin/tamberlin.h"

namespace {

using namespace road_e2e;

// Every fixed period divided by 100: a remote tend every 600 ms, a margin
// of 3 seconds around each window.
constexpr int kDivisor = 100;
constexpr uint64_t kFirst = 600;    // fed before the outage
constexpr uint64_t kSecond = 1200;  // fed from then on
constexpr uint64_t kDeleted = 2000; // 50 records fed before, deleted during the outage
constexpr uint64_t kDeletes = 50;
constexpr uint64_t kRate = 200; // records a second

// The record of the i-th digest message of the feed below, or -1 for a
// delete.
int64_t
fed_seq(uint64_t i)
{
	if (i < kFirst) {
		return (int64_t)i;
	}
	i -= kFirst;
	if (i < kDeletes) {
		return (int64_t)(kDeleted + i);
	}
	i -= kDeletes;
	if (i < kSecond / 3) {
		return (int64_t)(kFirst + i);
	}
	i -= kSecond / 3;
	if (i < kDeletes) {
		return -1;
	}
	i -= kDeletes;
	return (int64_t)(kFirst + kSecond / 3 + i);
}

std::set<uint64_t>
seqs_of(remote &r, fake_req_kind kind, std::map<std::string, uint64_t> &by_digest)
{
	std::set<uint64_t> out;
	for (auto &kv : r.received(kind)) {
		auto it = by_digest.find(kv.first);
		if (it != by_digest.end()) {
			out.insert(it->second);
		}
	}
	return out;
}

TEST_F(RoadE2E, ADatacenterStoppedUnderAFeedGetsEverythingItMissed)
{
	start_world(2);
	std::map<std::string, uint64_t> by_digest;
	for (uint64_t s = 0; s < kFirst + kSecond; s++) {
		by_digest[digest_of(s)] = s;
	}
	for (uint64_t s = kDeleted; s < kDeleted + kDeletes; s++) {
		by_digest[digest_of(s)] = s;
	}
	fls_preload(fls, "test", 0, kFirst + kSecond, 100);
	fls_preload(fls, "test", kDeleted, kDeletes, 100);
	script_lists();
	fls_pipe_feed(fls, 1, 0, kFirst, kRate);
	fls_pipe_feed(fls, 1, kDeleted, kDeletes, kRate);
	fls_pipe_feed(fls, 1, kFirst, kSecond / 3, kRate);
	fls_pipe_deletes(fls, "test", 1, kDeleted, kDeletes);
	fls_pipe_feed(fls, 1, kFirst + kSecond / 3, kSecond - kSecond / 3, kRate);
	// Sends to the stopped datacenter give up after 5 seconds, so that it is
	// found down soon; replies slower than that (a loaded machine) are
	// relogged and shipped again.
	write_conf("    timeout 5000\n");
	start_daemon("--noresume", kDivisor);

	remote &gone = dcs[0], &other = dcs[1];
	// DC1 goes away once shipping to it is under way; what it had by then
	// goes with its store, so the test notes it first.
	ASSERT_TRUE(ferry_test_wait_until([&] { return gone.got_all(FAKE_REQ_WRITE, 0, 100); }))
			<< "DC1 got " << gone.received(FAKE_REQ_WRITE).size() << " records, fed " << fls_pipe_fed(fls);
	// Writes are left unanswered first, so nothing it acknowledges after the
	// note is lost with its store: a write it only recorded times out and is
	// shipped again.
	fake_cluster_silence_node(gone.fc, 0, true, FAKE_REQ_WRITE);
	std::set<uint64_t> before = seqs_of(gone, FAKE_REQ_WRITE, by_digest);
	std::set<uint64_t> deletes_before = seqs_of(gone, FAKE_REQ_DELETE, by_digest);
	fake_cluster_stop_node(gone.fc, 0);
	fake_cluster_silence_node(gone.fc, 0, false, FAKE_REQ_WRITE);
	uint64_t fed_at_stop = fls_pipe_fed(fls);
	const uint64_t fed_all = kFirst + kSecond + 2 * kDeletes;

	ASSERT_TRUE(log_has("Windowshipper: For node id 0. Created a new window and put start time in the Ship List"));
	// Down while the feed goes on for 300 more digests at least.
	ASSERT_TRUE(ferry_test_wait_until([&] { return fls_pipe_fed(fls) >= std::min(fed_at_stop + 300, fed_all); }));
	uint64_t fed_at_restart = fls_pipe_fed(fls);
	ASSERT_EQ(0, fake_cluster_restart_node(gone.fc, 0));
	uint64_t restarted = ox_getms();

	// The records of the first `fed` digests of the feed, minus those deleted
	// later, that DC1 has had neither before it went nor since.
	auto missing = [&](uint64_t fed) {
		std::set<uint64_t> now = seqs_of(gone, FAKE_REQ_WRITE, by_digest);
		std::vector<uint64_t> out;
		for (uint64_t i = 0; i < fed; i++) {
			int64_t s = fed_seq(i);
			if (s >= 0 && (uint64_t)s < kFirst + kSecond && !before.count((uint64_t)s) && !now.count((uint64_t)s)) {
				out.push_back((uint64_t)s);
			}
		}
		return out;
	};
	// Caught up: everything written before the restart is there.
	ASSERT_TRUE(ferry_test_wait_until([&] { return missing(fed_at_restart).empty(); }))
			<< missing(fed_at_restart).size() << " records missing at DC1, the first "
			<< (missing(fed_at_restart).empty() ? 0 : missing(fed_at_restart)[0]) << "; DC1 got "
			<< gone.received(FAKE_REQ_WRITE).size()
			<< " since it came back; DC2 has all: " << other.got_all(FAKE_REQ_WRITE, 0, kFirst + kSecond)
			<< " fed at stop " << fed_at_stop << " at restart " << fed_at_restart << " last missing "
			<< (missing(fed_at_restart).empty() ? 0 : missing(fed_at_restart).back()) << " before " << before.size();
	uint64_t caught_up_ms = ox_getms() - restarted;
	// And the rest of the feed follows.
	ASSERT_TRUE(ferry_test_wait_until([&] { return fls_pipe_idle(fls) && missing(fed_all).empty(); }))
			<< missing(fed_all).size() << " records missing at DC1, the first "
			<< (missing(fed_all).empty() ? 0 : missing(fed_all)[0])
			<< "; DC2 has all: " << other.got_all(FAKE_REQ_WRITE, 0, kFirst + kSecond);
	ASSERT_TRUE(log_has("Windowshipper: For node id 0. Changing Cluster State to CLUSTER_UP"));

	// The records written while it was down (by their place in the feed), and
	// all it missed (written before the restart, not there when it went; a
	// slow reader leaves more behind than the outage itself), not deleted
	// since, as found there now.
	std::set<uint64_t> after = seqs_of(gone, FAKE_REQ_WRITE, by_digest);
	uint64_t outage_written = 0, outage_found = 0, missed = 0, missed_found = 0;
	for (uint64_t i = 0; i < fed_at_restart; i++) {
		int64_t s = fed_seq(i);
		// Records deleted later may be gone before anyone fetched them.
		if (s < 0 || (uint64_t)s >= kFirst + kSecond) {
			continue;
		}
		if (i >= fed_at_stop) {
			outage_written++;
			outage_found += after.count((uint64_t)s);
		}
		if (!before.count((uint64_t)s)) {
			missed++;
			missed_found += after.count((uint64_t)s);
		}
	}
	printf("outage: %lu records written while DC1 was down, %lu of them found at DC1 after it came back; "
		   "%lu records missed in all, %lu found; caught up %lu ms after the restart\n",
			(unsigned long)outage_written, (unsigned long)outage_found, (unsigned long)missed,
			(unsigned long)missed_found, (unsigned long)caught_up_ms);
	EXPECT_EQ(outage_written, outage_found);
	EXPECT_EQ(missed, missed_found);
	EXPECT_GT(missed, 0u);

	// Deletes: DC1 gets each (before it went or by its window), the other
	// datacenter each too, and no delete of a record that still exists.
	std::set<uint64_t> deletes_gone = seqs_of(gone, FAKE_REQ_DELETE, by_digest);
	deletes_gone.insert(deletes_before.begin(), deletes_before.end());
	std::set<uint64_t> deletes_other = seqs_of(other, FAKE_REQ_DELETE, by_digest);
	for (uint64_t s = kDeleted; s < kDeleted + kDeletes; s++) {
		EXPECT_TRUE(deletes_gone.count(s)) << s;
		EXPECT_TRUE(deletes_other.count(s)) << s;
	}
	for (const auto &kv : other.received(FAKE_REQ_DELETE)) {
		auto it = by_digest.find(kv.first);
		ASSERT_TRUE(it != by_digest.end());
		EXPECT_GE(it->second, kDeleted) << "a delete of a record that exists";
	}
	ASSERT_TRUE(ferry_test_wait_until([&] { return other.got_all(FAKE_REQ_WRITE, 0, kFirst + kSecond); }));
	for (uint64_t s = 0; s < kFirst + kSecond; s++) {
		ASSERT_TRUE(other.has("test", s)) << "DC2 lost record " << s;
	}
}

// The local server writes one key again and again while it reports other
// records, faster than normal shipping reads them from the local cluster:
// normal shipping works through a backlog in small batches, each holding the
// key (a hot key is shipped at every write here), and the datacenter takes
// longer to answer a write than normal shipping takes for a batch, so some
// write of the key is in flight at every moment. Just before the datacenter
// went down it refused a write of the key as busy, and the relog of that
// write asks for the key's current state, which the window must send once
// the datacenter is back (the window passes over the key's other entries, a
// newer write having been logged since each). There the window waits only for the writes that were
// in flight when it came: it ends while the key is still being written, the
// datacenter is up again, and it ends with the key's newest state and every
// other record.
class HotKeyWindow : public RoadE2E {
  protected:
	// Every fixed period divided by 200: a remote tend every 300 ms, a
	// margin of 1.5 seconds around each window.
	static constexpr int kShortDivisor = 200;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
	static constexpr uint64_t kRate = 250; // messages a second
#else
	static constexpr uint64_t kRate = 500;
#endif
	static constexpr uint64_t kEvery = 9;    // other records between two writes of the key
	static constexpr uint64_t kBatch = 20;   // normal shipping's batch: two writes of the key
	static constexpr int kReadMs = 50;       // the local cluster's answer to a batch read
	static constexpr int kReplyMs = 200;     // the datacenter's answer to a write: after some batches
	static constexpr uint64_t kChunk = 180;  // other records fed at a time, as the test waits
	static constexpr uint64_t kMost = 30000; // other records at most: a minute of the feed at least
	static constexpr uint64_t kHot = 1000000;

	uint64_t fresh = 0, pushed = 0; // other records, and messages, put in the pipe script

	// Keeps the feed going: the next chunk is scripted while the last plays.
	void feed_on()
	{
		if (fresh < kMost && fls_pipe_fed(fls) + kChunk >= pushed) {
			fls_pipe_feed_hot(fls, "test", 1, fresh, kChunk, kRate, kHot, kEvery);
			fresh += kChunk;
			pushed += kChunk + kChunk / kEvery;
		}
	}
	// Waits for cond while the key is written again and again.
	bool feeding_until(const std::function<bool()> &cond)
	{
		return ferry_test_wait_until([&] {
			feed_on();
			return cond();
		});
	}
	bool log_says(const char *text)
	{
		return ferry_test_read_file(errlog).find(text) != std::string::npos;
	}
	// Digests relogged so far, as the shipper's last statistics line says.
	uint64_t relogged()
	{
		std::string log = ferry_test_read_file(errlog);
		size_t at = log.rfind("Relogged=");
		return at == std::string::npos ? 0 : strtoull(log.c_str() + at + strlen("Relogged="), nullptr, 10);
	}
	static void fault(fake_node *n, fake_fault_kind kind, fake_req_kind on, int ms)
	{
		fake_fault f;
		f.kind = kind;
		f.count = -1;
		f.on = on;
		f.delay_ms = ms;
		fake_node_set_fault(n, f);
	}
	static std::string value_of(fake_node *n)
	{
		uint8_t d[20];
		fls_digest_of(kHot, d);
		fake_record r;
		return fake_node_get_record(n, "test", d, &r) && !r.bins.empty() ? r.bins[0].value : "(none)";
	}
};

TEST_F(HotKeyWindow, AWindowEndsWhileAKeyIsWrittenAgainAndAgain)
{
	start_world(1);
	fls_preload(fls, "test", 0, kMost, 100);
	fault(fls_node(fls), FAKE_FAULT_DELAY, FAKE_REQ_BATCH, kReadMs);
	script_lists();
	write_conf(
			"    timeout 5000\n    relay-read-batch-size " + std::to_string(kBatch) + "\n    relay-hotkey-maxskip 1\n");
	start_daemon("--noresume", kShortDivisor);
	remote &dc = dcs[0];
	ASSERT_TRUE(feeding_until([&] { return dc.got_all(FAKE_REQ_WRITE, 0, 100); }))
			<< "DC1 got " << dc.writes() << " writes, fed " << fls_pipe_fed(fls);

	// A write of the key is refused as busy: it is relogged, to send the
	// key's current state again.
	fake_fault refused;
	refused.kind = FAKE_FAULT_RESULT_CODE;
	refused.result_code = TAMBERLIN_FAIL_KEY_BUSY;
	refused.on = FAKE_REQ_WRITE;
	refused.digest = digest_of(kHot);
	fake_node_set_fault(dc.node(), refused);
	ASSERT_TRUE(feeding_until([&] { return relogged() > 0; })) << "the key's failed write was never relogged";

	// DC1 goes away once every write it was sent is answered (normal
	// shipping waits at its next read meanwhile): none fails, which would
	// have it probed with a write before its window when it comes back.
	fake_node *local = fls_node(fls);
	fake_node_hold(local, FAKE_REQ_BATCH);
	ASSERT_TRUE(feeding_until([&] {
		return fake_node_held(local) > 0 && fake_node_replies_sent(dc.node()) >= fake_node_write_count(dc.node());
	}));
	std::map<std::string, std::vector<wire_write>> before = dc.received(FAKE_REQ_WRITE);
	fake_cluster_stop_node(dc.fc, 0);
	fake_node_release(local);
	ASSERT_TRUE(feeding_until([&] { return log_says("Created a new window and put start time in the Ship List"); }));
	const uint64_t down_at = fls_pipe_fed(fls);
	ASSERT_TRUE(feeding_until([&] { return fls_pipe_fed(fls) >= down_at + kRate / 2; }));

	// Back, answering each write late. The window's first read of a local
	// record waits until normal shipping has a write of the key out there
	// (a read before the window, while the datacenter is still down, is let
	// go: nothing is sent there then).
	fake_node_hold(local, FAKE_REQ_READ);
	ASSERT_EQ(0, fake_cluster_restart_node(dc.fc, 0));
	fault(dc.node(), FAKE_FAULT_DELAY, FAKE_REQ_WRITE, kReplyMs);
	const char *const shipping = "Windowshipper: For node id 0. Changing Cluster State to CLUSTER_WINDOW_SHIP";
	ASSERT_TRUE(feeding_until([&] {
		return fake_node_held(local) > 0 &&
				(dc.received(FAKE_REQ_WRITE).count(digest_of(kHot)) > 0 || !log_says(shipping));
	}));
	fake_node_release(local);
	const char *const up = "Windowshipper: For node id 0. Changing Cluster State to CLUSTER_UP";
	ASSERT_TRUE(feeding_until([&] { return log_says(up); }))
			<< "the window is still held while the key is written again and again: " << fresh
			<< " other records fed, the key " << value_of(local);
	EXPECT_LT(fresh, kMost) << "the window ended only once the feed had";

	// The feed ends, and the backlog drains at full speed: the datacenter
	// gets the key's newest state and all the rest.
	fake_node_set_fault(local, fake_fault());
	ASSERT_TRUE(ferry_test_wait_until([&] { return fls_pipe_idle(fls); }));
	const std::string newest = value_of(local);
	ASSERT_TRUE(ferry_test_wait_until([&] { return value_of(dc.node()) == newest; }))
			<< "DC1 holds \"" << value_of(dc.node()) << "\" of the key, not its newest \"" << newest << "\"";
	auto missing = [&] {
		std::vector<uint64_t> out;
		auto got = dc.received(FAKE_REQ_WRITE);
		for (uint64_t s = 0; s < fresh; s++) {
			if (!before.count(digest_of(s)) && !got.count(digest_of(s))) {
				out.push_back(s);
			}
		}
		return out;
	};
	std::vector<uint64_t> left;
	ASSERT_TRUE(ferry_test_wait_until([&] {
		left = missing();
		return left.empty();
	})) << left.size()
		<< " records missing at DC1, the first " << left[0];
	for (uint64_t s = 0; s < fresh; s++) {
		ASSERT_TRUE(before.count(digest_of(s)) || dc.has("test", s)) << "DC1 lost record " << s;
	}
}

} // namespace
