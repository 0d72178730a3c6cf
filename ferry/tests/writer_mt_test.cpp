// The digest-log writer, stepped by the test: batches of at most the write
// batch size taken from the queue in bulk, what the queue held written at once
// when it runs dry (a crash must not find records waiting in the writer), the
// next batch gathered only while the pipe reader is in a burst, the cap rule,
// run-time changes of the batch size through its change bit, refused
// ring-buffer writes retried without spinning, and the counters. The syncer
// beside it, on a clock the test moves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "testkit/fake_local_server.h"
#include "ferry_fixture.h"
#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/ferry.h"
#include "tamberlin/ox_clock.h"
#include "tamberlin/rbuffer.h"
#include "test_child.h"

namespace {

counters g_test_counters;

constexpr uint32_t kDivisor = 20; // a second of the writer lasts 50 ms here

class Writer : public ::testing::Test {
  protected:
	void SetUp() override
	{
		g_ferry_time_divisor.store(kDivisor);
		ferry_test_reset_intake(&g_test_counters);
		g_dc_count = 1;
		memset(g_lastshiptime, 0, sizeof(g_lastshiptime));
		g_last_logwrite_time.store(0);
		g_rbuf_des = ferry_test_open_dlog("writer", 4 << 20, true);
		ASSERT_NE(g_rbuf_des, nullptr);
		ferry_dlogwriter_init(&w);
	}
	void TearDown() override
	{
		ferry_dlog_syncer_stop();
		g_ferry_monoclock.store(nullptr);
		ox__rbuffer_test_hook = nullptr;
		ferry_dlog_intake_reading(false);
		ferry__dlog_gather_ms.store(FERRY_DLOG_GATHER_MS);
		ox_free(w.batch);
		ox_rbuffer_close(g_rbuf_des);
		g_rbuf_des = nullptr;
		g_ferry_time_divisor.store(1);
	}
	void push(uint64_t first, int n)
	{
		ferry_msg m;
		for (int i = 0; i < n; i++) {
			fls_make_digest(&m, 1, 1, first + (uint64_t)i, 0, 0);
			m.data.diginfo.digesttime = 1000000 + first + (uint64_t)i;
			ASSERT_EQ(ox_queue_push(g_dlog_q, &m), OX_QUEUE_OK);
			ox_atomic64_add(&g_test_counters.dlog_pkts_unlogged, 1);
		}
	}
	// Steps until `logged` records are in the log (bounded).
	void step_until_logged(uint64_t logged)
	{
		for (int i = 0; i < 100000 && ox_atomic64_get(&g_test_counters.dlog_pkts_logged) < logged; i++) {
			ferry_dlogwriter_step(&w);
		}
		ASSERT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), logged);
	}
	void expect_log_holds(uint64_t first, int n)
	{
		std::vector<ferry_msg_ondisk> recs((size_t)n);
		ASSERT_EQ(ferry_test_read_dlog(g_rbuf_des, (char *)recs.data(), n), n);
		for (int i = 0; i < n; i++) {
			uint8_t d[20];
			fls_digest_of(first + (uint64_t)i, d);
			ASSERT_EQ(memcmp(recs[(size_t)i].diginfo.digest, d, 20), 0) << i;
			ASSERT_EQ(recs[(size_t)i].xm_type, FERRY_MSG_TYPE_DIGESTINFO);
			ASSERT_EQ(recs[(size_t)i].diginfo.digesttime, 1000000 + first + (uint64_t)i);
		}
	}
	ferry_dlogwriter w;
};

TEST_F(Writer, FirstLastShipTimesAtStart)
{
	EXPECT_GT(g_lastshiptime[0].lst_main, 0u);
	EXPECT_EQ(g_lastshiptime[0].lst_windowship, FERRY_LST_NONE);
	EXPECT_EQ(g_lastshiptime[1].lst_main, 0u); // not configured
	EXPECT_EQ(w.cap, 100);
}

// On a resume a datacenter with no saved time counts from the oldest record
// kept (less the margin), so that a window opened for it ships it the whole
// log; a fresh start counts from now.
TEST_F(Writer, OnAResumeADatacenterWithNoSavedTimeCountsFromTheOldestRecordKept)
{
	const ferry_msg_ondisk rec = ferry_test_digestinfo(1, (const uint8_t *)"01234567890123456789", 1, 2000000000, 0, 0);
	ASSERT_TRUE(ferry_test_write_dlog(g_rbuf_des, &rec, 1));
	const int32_t was = g_isresume;
	for (int32_t resume : {1, 0}) {
		SCOPED_TRACE(resume);
		g_isresume = resume;
		memset(g_lastshiptime, 0, sizeof(g_lastshiptime));
		ferry_dlogwriter w2;
		ferry_dlogwriter_init(&w2);
		ox_free(w2.batch);
		if (resume == 1) {
			EXPECT_EQ(ferry_lst_minus_adjust(2000000000), g_lastshiptime[0].lst_main);
		} else {
			EXPECT_GT(g_lastshiptime[0].lst_main, ferry_lst_minus_adjust(2000000000));
		}
	}
	g_isresume = was;
}

TEST_F(Writer, FullBatchesAndTheCapRule)
{
	push(0, 30);
	step_until_logged(30); // written as the queue runs dry
	EXPECT_EQ(w.cap, 70);
	push(30, 70);
	step_until_logged(100); // full at 70: one write batch size since the last full batch
	EXPECT_EQ(w.cap, 100);
	push(100, 250);
	step_until_logged(350);
	EXPECT_EQ(g_test_counters.dlog_pkts_unlogged, 0u);
	EXPECT_EQ(g_last_logwrite_time.load(), 1000000u + 349);
	expect_log_holds(0, 350);
}

TEST_F(Writer, EmptyBatchIsNeverWritten)
{
	for (int i = 0; i < 3; i++) {
		ferry_dlogwriter_step(&w);
	}
	EXPECT_EQ(w.write_calls.load(), 0u);
	EXPECT_EQ(g_last_logwrite_time.load(), 0u);
}

TEST_F(Writer, OneStepMovesAWholeBatch)
{
	// Drained in bulk: a full batch takes one step, not one per record.
	push(0, 250);
	ferry_dlogwriter_step(&w);
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), 100u);
	EXPECT_EQ(w.write_calls.load(), 1u);
	ferry_dlogwriter_step(&w);
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), 200u);
	EXPECT_EQ(ox_queue_sz(g_dlog_q), 50);
	ferry_dlogwriter_step(&w); // the last 50, as the queue runs dry
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), 250u);
	EXPECT_EQ(w.write_calls.load(), 3u);
	EXPECT_EQ(w.cap, 50);
	expect_log_holds(0, 250);
}

TEST_F(Writer, WhatTheQueueHeldIsWrittenByTheStepThatTookIt)
{
	// A record the writer took waits for no fuller batch and no timer: a
	// crash would lose it. Each step here finds k records queued and leaves
	// them all in the log, in one write; short batches shrink the cap until a
	// full one restores it.
	struct step_case {
		const char *what;
		int queued;
		int cap_after;
	};
	const step_case cases[] = {
			{"a single record", 1, 99},
			{"a trickle's next record", 1, 98},
			{"a short batch", 30, 68},
			{"another short batch", 60, 8},
			{"a batch that fills the cap", 8, 100},
			{"a record after a full batch", 1, 99},
	};
	uint64_t logged = 0;
	uint64_t calls = 0;
	for (const step_case &c : cases) {
		SCOPED_TRACE(c.what);
		push(logged, c.queued);
		ferry_dlogwriter_step(&w);
		logged += (uint64_t)c.queued;
		EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), logged);
		EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_unlogged), 0u);
		EXPECT_EQ(w.write_calls.load(), ++calls);
		EXPECT_EQ(w.cap, c.cap_after);
		EXPECT_EQ(g_last_logwrite_time.load(), 1000000u + logged - 1);
	}
	expect_log_holds(0, (int)logged);
}

TEST_F(Writer, WhileTheReaderIsInABurstTheNextBatchGathersUntilThePipeIsEmpty)
{
	// Gathering is bounded by a minute here: only the reader's word that the
	// pipe is empty can end it within the test's wait.
	ferry__dlog_gather_ms.store(60000);
	ferry_dlog_intake_reading(true);
	push(0, 250);
	std::atomic<int> steps{0};
	std::thread writer([&] {
		for (int i = 0; i < 3; i++) {
			ferry_dlogwriter_step(&w);
			steps.fetch_add(1);
		}
	});
	// A backlog goes out in full batches; with less than a batch left the
	// writer gathers the next one.
	EXPECT_TRUE(ferry_test_wait_counter(&g_test_counters.dlog_pkts_logged, 200, 30000));
	push(250, 10); // queued while it gathers
	EXPECT_LT(steps.load(), 3);
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), 200u);
	ferry_dlog_intake_reading(false); // the pipe is found empty
	EXPECT_TRUE(ferry_test_wait_until([&] { return steps.load() == 3; }, 30000)) << "the writer still gathers";
	writer.join();
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), 260u);
	EXPECT_EQ(w.write_calls.load(), 3u);
	// With the pipe empty nothing gathers: a step writes what it took.
	push(260, 1);
	ferry_dlogwriter_step(&w);
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), 261u);
	expect_log_holds(0, 261);
}

namespace {

std::atomic<uint64_t> g_sync_clock{0};
uint64_t
sync_clock(void)
{
	return g_sync_clock.load();
}

std::atomic<int> g_syncs{0}, g_headers{0};
void
count_persists(ox_rbuffer *, int point)
{
	g_syncs += point == RBUFFER_HOOK_AFTER_SYNC;
	g_headers += point == RBUFFER_HOOK_AFTER_PERSIST;
}

// Until a look of the syncer that began after the caller's last move of its
// clock has ended.
void
let_the_syncer_look(void)
{
	uint64_t from = ferry_dlog_syncer_looks();
	EXPECT_TRUE(ferry_test_wait_until([&] { return ferry_dlog_syncer_looks() >= from + 2; }));
}

// The writer's place in the digest log's header on disk, in records.
uint64_t
header_writer_records(void)
{
	ox_rbuffer_chdr h = {};
	if (pread(g_rbuf_des->wfd[0], &h, sizeof(h), 0) != (ssize_t)sizeof(h)) {
		return UINT64_MAX;
	}
	return h.wptr.seg_id * (RBUFFER_SEG_DATASIZE / FERRY_MSG_ONDISK_SIZE) + h.wptr.rec_id;
}

} // namespace

// The syncer, not the writer, syncs the log (short of the writer's bound), at the end of each
// interval in which the writer wrote, whether or not the pipe brings more: a
// write before a quiet pipe is synced, and named by the header, within the
// interval. An interval without a write costs no sync and no header write.
TEST_F(Writer, TheSyncerSyncsAQuietPipesLastWriteWithinTheIntervalAndOnlyThen)
{
	ox_rbuffer_set_persist_interval(g_rbuf_des, FERRY_DLOG_PERSIST_MS);
	g_sync_clock = 1000000;
	g_ferry_monoclock.store(sync_clock);
	g_syncs = 0;
	g_headers = 0;
	ox__rbuffer_test_hook = count_persists;
	ferry_dlog_syncer_start();
	const uint64_t opened = header_writer_records();
	push(0, 30);
	step_until_logged(30);
	EXPECT_EQ(g_syncs.load(), 0); // the writer left it
	let_the_syncer_look();
	g_sync_clock += FERRY_DLOG_PERSIST_MS - 1;
	let_the_syncer_look();
	EXPECT_EQ(g_syncs.load(), 0) << "synced before the interval was over";
	EXPECT_EQ(header_writer_records(), opened);
	g_sync_clock += 1;
	let_the_syncer_look();
	EXPECT_EQ(g_syncs.load(), 1) << "not synced at the end of the interval";
	EXPECT_EQ(g_headers.load(), 1);
	EXPECT_EQ(header_writer_records(), 30u);
	for (int i = 0; i < 3; i++) {
		g_sync_clock += FERRY_DLOG_PERSIST_MS;
		let_the_syncer_look();
	}
	EXPECT_EQ(g_syncs.load(), 1) << "synced with nothing written";
	EXPECT_EQ(g_headers.load(), 1);
	push(30, 5);
	step_until_logged(35);
	g_sync_clock += FERRY_DLOG_PERSIST_MS;
	let_the_syncer_look();
	EXPECT_EQ(g_syncs.load(), 2);
	EXPECT_EQ(g_headers.load(), 2);
	EXPECT_EQ(header_writer_records(), 35u);
	ferry_dlog_syncer_stop();
}

TEST_F(Writer, RunTimeBatchSizeChange)
{
	ferry_config *c = &g_xcfg;
	c->ferry_new_cfg.ferry_write_batch_size = 50;
	c->ferry_flag.fetch_or(FERRY_WRITE_BATCH_SIZE_CHANGE | FERRY_READ_BATCH_SIZE_CHANGE);
	push(0, 100);
	step_until_logged(100);
	EXPECT_EQ(c->ferry_write_batch_size, 50);
	EXPECT_EQ(w.cap, 50);
	// Only the writer's own bit is cleared.
	EXPECT_EQ(c->ferry_flag.load(), FERRY_READ_BATCH_SIZE_CHANGE);
	push(100, 60);
	step_until_logged(150); // full at 50, not at 100
	step_until_logged(160);

	// Values the writer cannot use are refused and stay pending.
	for (int32_t bad : {0, -5, FERRY_MAX_BATCH_SIZE + 1, INT32_MAX}) {
		SCOPED_TRACE(bad);
		c->ferry_new_cfg.ferry_write_batch_size = bad;
		c->ferry_flag.fetch_or(FERRY_WRITE_BATCH_SIZE_CHANGE);
		uint64_t logged = ox_atomic64_get(&g_test_counters.dlog_pkts_logged);
		push(logged, 50);
		step_until_logged(logged + 50);
		EXPECT_EQ(c->ferry_write_batch_size, 50);
		EXPECT_TRUE(c->ferry_flag.load() & FERRY_WRITE_BATCH_SIZE_CHANGE);
	}
	// A pending size equal to the current one changes nothing.
	c->ferry_new_cfg.ferry_write_batch_size = 50;
	push(360, 50);
	step_until_logged(410);
	EXPECT_TRUE(c->ferry_flag.load() & FERRY_WRITE_BATCH_SIZE_CHANGE);
	expect_log_holds(0, 410);
}

TEST_F(Writer, SizeSetWhileAnotherIsAppliedIsNotLost)
{
	// set-config (the info worker) stores a size and raises the change bit at
	// any time. One that lands while the writer is still applying the previous
	// change must be applied at a later batch, not cleared away with its bit.
	ferry_config *c = &g_xcfg;
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		while (!stop.load()) {
			ferry_dlogwriter_step(&w);
		}
	});
	// Large sizes: resizing and zeroing the batch buffer takes a while, so
	// the second size lands while the first one is being applied.
	const int32_t kBig = 200000;
	uint64_t next = 0;
	bool ok = true;
	for (int round = 0; round < 10 && ok; round++) {
		SCOPED_TRACE(round);
		int32_t first = kBig + 2 * round;
		int32_t second = first + 1;
		__atomic_store_n(&c->ferry_new_cfg.ferry_write_batch_size, first, __ATOMIC_RELAXED);
		c->ferry_flag.fetch_or(FERRY_WRITE_BATCH_SIZE_CHANGE);
		push(next++, 1);
		// The batch is counted just before the pending change is applied;
		// a few yields let the writer take the first size up.
		ok = ferry_test_wait_counter(&g_test_counters.dlog_pkts_logged, next, 10000);
		EXPECT_TRUE(ok);
		for (int i = 0; i < 100; i++) {
			sched_yield();
		}
		__atomic_store_n(&c->ferry_new_cfg.ferry_write_batch_size, second, __ATOMIC_RELAXED);
		c->ferry_flag.fetch_or(FERRY_WRITE_BATCH_SIZE_CHANGE);
		push(next++, 1); // the batch after which it is due
		int32_t in_use = 0;
		ferry_test_wait_until(
				[&] {
					in_use = __atomic_load_n(&c->ferry_write_batch_size, __ATOMIC_RELAXED);
					return in_use == second;
				},
				10000);
		ok = ok && in_use == second;
		EXPECT_EQ(in_use, second) << "the size set while " << first << " was applied is lost";
	}
	stop.store(true);
	writer.join();
	expect_log_holds(0, (int)next);
}

#ifndef OX_SANITIZED // the sanitizers' shadow memory does not live with an address-space limit
TEST_F(Writer, UnallocatableBatchSizeIsRefusedWithAWarning)
{
	// In a child whose address space can grow by 32 MB only, a change to the
	// largest batch size (80 MB of buffer) cannot be allocated: the writer must
	// warn, keep its size and the pending change, and go on writing.
	const int kNoLimit = 2;
	const char kLogVar[] = "FERRY_WRITER_CHILD_LOG";
	// The child is this test started afresh: its address space holds none
	// of the earlier cases' threads or buffers.
	if (testkit_child_is("unallocatable")) {
		ox_fault_sink_hold(getenv(kLogVar));
		ox_fault_sink_activate_all_held();
		long pages = 0;
		std::ifstream("/proc/self/statm") >> pages;
		rlim_t limit = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (32 << 20);
		struct rlimit rl = {limit, limit};
		size_t big = (size_t)FERRY_MAX_BATCH_SIZE * FERRY_MSG_ONDISK_SIZE;
		if (setrlimit(RLIMIT_AS, &rl) != 0 ||
				mmap(nullptr, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
			_exit(kNoLimit);
		}
		ferry_config *c = &g_xcfg;
		c->ferry_new_cfg.ferry_write_batch_size = FERRY_MAX_BATCH_SIZE;
		c->ferry_flag.fetch_or(FERRY_WRITE_BATCH_SIZE_CHANGE);
		push(0, 100);
		step_until_logged(100);
		bool refused = c->ferry_write_batch_size == 100 && w.cap == 100 &&
				(c->ferry_flag.load() & FERRY_WRITE_BATCH_SIZE_CHANGE);
		push(100, 100);
		step_until_logged(200);
		bool writing = ox_atomic64_get(&g_test_counters.dlog_pkts_logged) == 200;
		_exit(refused && writing ? 0 : 1);
	}
	std::string logpath = ferry_test_path("log");
	int status =
			testkit_child_wait(testkit_child_start("unallocatable", {std::string(kLogVar) + "=" + logpath}), 60000);
	if (status == kNoLimit) {
		unlink(logpath.c_str());
		GTEST_SKIP() << "the address-space limit does not hold here";
	}
	EXPECT_EQ(status, 0);
	std::string log = ferry_test_read_file(logpath);
	unlink(logpath.c_str());
	EXPECT_NE(log.find("WARNING (relay): (ferry_dlogwriter.cpp::"), std::string::npos) << log;
	EXPECT_NE(log.find(") dlog writer : realloc failed for change in relay-write-batch-size from 100 to 1000000 \n"),
			std::string::npos)
			<< log;
	EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
}
#endif

TEST_F(Writer, RefusedWritesAreRetriedWithoutSpinning)
{
	// A log of 7 segments that may not overwrite: 700 records fit until the
	// reader moves on.
	ox_rbuffer_close(g_rbuf_des);
	g_rbuf_des = ferry_test_open_dlog("full", FERRY_MIN_DIGESTLOG_SIZE, false);
	ASSERT_NE(g_rbuf_des, nullptr);
	push(0, 1000);
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		while (!stop.load() && ox_atomic64_get(&g_test_counters.dlog_pkts_logged) < 1000) {
			ferry_dlogwriter_step(&w);
		}
	});
	// While the log is full, each refused write is followed by a one-second
	// sleep: three more refusals after the one seen span at least two sleeps.
	EXPECT_TRUE(ferry_test_wait_until([this] { return w.retries.load() >= 1; }, 60000));
	uint64_t t0 = ox_getms();
	int seen = w.retries.load();
	EXPECT_TRUE(ferry_test_wait_until([this, seen] { return w.retries.load() >= seen + 3; }, 60000));
	EXPECT_GE(ox_getms() - t0, 2u * ferry_scaled_ms(1000));
	EXPECT_LT(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), 1000u);
	// The reader frees space; nothing that reached the writer is lost.
	std::vector<ferry_msg_ondisk> recs(1000);
	int got = ferry_test_read_dlog(g_rbuf_des, (char *)recs.data(), 1000);
	stop.store(!ferry_test_wait_counter(&g_test_counters.dlog_pkts_logged, 1000, 20000));
	writer.join();
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), 1000u);
	EXPECT_EQ(got, 1000);
	for (int i = 0; i < got; i++) {
		uint8_t d[20];
		fls_digest_of((uint64_t)i, d);
		ASSERT_EQ(memcmp(recs[(size_t)i].diginfo.digest, d, 20), 0) << i;
	}
}

// A write that fails (a full or failing disk; here the log's descriptor
// turned read-only under the writer) is a WARNING at the first refusal, with
// its reason and what waits, then one every FERRY_DLOG_WRITE_WARN_EVERY
// refusals; the records stay in the batch and the queue, and once writes
// succeed again every one of them reaches the log, in order, once.
TEST_F(Writer, FailedWritesAreWarnedAtOnceAndWrittenWhenTheyCan)
{
	const std::string &logpath = ferry_test_log_once("writer_log", "info");
	ASSERT_FALSE(logpath.empty());
	size_t from = ferry_test_read_file(logpath).size();
	auto log = [&] { return ferry_test_read_file(logpath).substr(from); };
	const char *kFailed = "Digest Log Write Failed !!! ... Critical error";

	int fd = g_rbuf_des->wfd[0];
	int saved = dup(fd);
	std::string path = g_rbuf_des->hdr[0].fname;
	int rdonly = open(path.c_str(), O_RDONLY);
	ASSERT_GE(saved, 0);
	ASSERT_GE(rdonly, 0);
	ASSERT_GE(dup2(rdonly, fd), 0); // every write of the log fails from here (EBADF)
	push(0, 250);
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		while (!stop.load() && ox_atomic64_get(&g_test_counters.dlog_pkts_logged) < 250) {
			ferry_dlogwriter_step(&w);
		}
	});
	bool warned = ferry_test_wait_until([&] { return log().find(kFailed) != std::string::npos; }, 60000);
	int refusals = w.retries.load();
	EXPECT_TRUE(warned);
	// At once: long before the 20th refusal that used to be the first word.
	EXPECT_GE(refusals, 1);
	EXPECT_LT(refusals, FERRY_DLOG_WRITE_WARN_EVERY);
	EXPECT_NE(log().find("Digest log write refused 1 times in a row (Bad file descriptor): "), std::string::npos)
			<< log();
	push(250, 50); // more arrive while the disk is full: they queue
	EXPECT_TRUE(ferry_test_wait_until([&] { return w.retries.load() >= FERRY_DLOG_WRITE_WARN_EVERY + 1; }, 60000));
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), 0u);
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_unlogged), 300u);

	int before_restore = w.retries.load();
	ASSERT_GE(dup2(saved, fd), 0); // space returns
	EXPECT_TRUE(ferry_test_wait_counter(&g_test_counters.dlog_pkts_logged, 250, 30000));
	stop.store(true);
	writer.join();
	step_until_logged(300);
	close(saved);
	close(rdonly);
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_unlogged), 0u);
	expect_log_holds(0, 300);
	std::string text = log();
	// Rate-limited: the first refusal, then every 20th.
	int warnings = ferry_test_count_of(text, kFailed);
	EXPECT_GE(warnings, 2);
	EXPECT_LE(warnings, 1 + (before_restore + 2) / FERRY_DLOG_WRITE_WARN_EVERY);
	EXPECT_NE(text.find("Digest log writes succeed again after "), std::string::npos) << text;
}

std::atomic<bool> g_syncs_fail{false};
int
sync_unless_failing(int fd)
{
	if (g_syncs_fail.load()) {
		errno = EIO;
		return -1;
	}
	return fdatasync(fd);
}

// While the disk's syncs fail no header is written, and a writer that runs
// far enough past the last one holds its writes back as it does on a failed
// write: a WARNING with the sync's error, the records kept in the batch and
// the queue, a retry every second; once a sync succeeds the header is
// written and every record reaches the log, in order, once. (The bound is
// lowered to two turns of the smallest ring here.)
TEST_F(Writer, WritesHeldForAHeaderWhileSyncsFailAreWrittenOnceOneSucceeds)
{
	const std::string &logpath = ferry_test_log_once("writer_log", "info");
	ASSERT_FALSE(logpath.empty());
	size_t from = ferry_test_read_file(logpath).size();
	auto log = [&] { return ferry_test_read_file(logpath).substr(from); };
	ox_rbuffer_close(g_rbuf_des);
	g_rbuf_des = ferry_test_open_dlog("held", FERRY_MIN_DIGESTLOG_SIZE, true);
	ASSERT_NE(g_rbuf_des, nullptr);
	ox_rbuffer_set_persist_interval(g_rbuf_des, FERRY_DLOG_PERSIST_MS);
	g_rbuf_des->persist_turns = 2;
	const uint64_t turn = g_rbuf_des->max_slots;
	g_syncs_fail.store(true);
	ox__rbuffer_test_sync = sync_unless_failing;
	const int total = (int)(3 * turn);
	push(0, total);
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		while (!stop.load() && ox_atomic64_get(&g_test_counters.dlog_pkts_logged) < (uint64_t)total) {
			ferry_dlogwriter_step(&w);
		}
	});
	EXPECT_TRUE(ferry_test_wait_until([&] { return w.retries.load() >= 3; }, 60000));
	uint64_t logged = ox_atomic64_get(&g_test_counters.dlog_pkts_logged);
	EXPECT_LE(logged, 2 * turn);
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_unlogged), (uint64_t)total - logged);
	EXPECT_EQ(ox_atomic64_get(&g_rbuf_des->write_stat), 2 * turn); // up to the bound, and not a record past it
	std::string text = log();
	EXPECT_NE(text.find("the writer is 2 turns of the ring past the last header a sync made durable and writes nothing more"),
			std::string::npos)
			<< text;
	EXPECT_NE(text.find("Digest log write refused 1 times in a row (Input/output error): "), std::string::npos)
			<< text;
	g_syncs_fail.store(false);
	stop.store(!ferry_test_wait_counter(&g_test_counters.dlog_pkts_logged, (uint64_t)total, 30000));
	writer.join();
	ox__rbuffer_test_sync = nullptr;
	EXPECT_EQ(ox_atomic64_get(&g_test_counters.dlog_pkts_logged), (uint64_t)total);
	text = log();
	EXPECT_NE(text.find("Digest log: a header was synced again; the writer goes on"), std::string::npos) << text;
	EXPECT_NE(text.find("Digest log writes succeed again after "), std::string::npos) << text;
	// The header names the writer's turn again.
	std::vector<uint8_t> hdr(2048);
	int fd = open(g_rbuf_des->hdr[0].fname, O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(pread(fd, hdr.data(), hdr.size(), 0), (ssize_t)hdr.size());
	close(fd);
	int16_t disk_version;
	memcpy(&disk_version, &hdr[96], sizeof(disk_version));
	EXPECT_LE(g_rbuf_des->chdr.version - disk_version, 2);
	EXPECT_GE(g_rbuf_des->chdr.version - disk_version, 0);
	// The main reader was overwritten: what the ring holds is the newest, in order.
	std::vector<ferry_msg_ondisk> recs((size_t)total);
	int got = 0;
	for (int r; (r = ox_rbuffer_read(g_rbuf_des, nullptr, (char *)&recs[(size_t)got], total - got)) > 0;) {
		got += r;
	}
	ASSERT_GE(got, (int)turn - 100);
	for (int i = 0; i < got; i++) {
		uint8_t d[20];
		fls_digest_of((uint64_t)(total - got + i), d);
		ASSERT_EQ(memcmp(recs[(size_t)i].diginfo.digest, d, 20), 0) << i;
	}
}

} // namespace
