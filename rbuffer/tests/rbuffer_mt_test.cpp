// One writer, the main reader and two caching contexts on their own threads
// (plus a syncer that persists whenever the writer wrote, and a housekeeper
// that persists and reclaims): every reader sees every record once and in
// order. Two threads opening the same log at once. A thread that persists
// while the writer and the main reader go on: every header it writes names
// one instant, no record the sync before it missed, and none older than the
// header before it. A writer that holds its writes while syncs fail and goes
// on when one succeeds, the main reader and the syncer beside it: the reader
// misses nothing and sees nothing twice.
//
// The writer of the first two cases syncs only at its bound, which they
// never reach: as in the daemon, it leaves its persists to a thread beside
// it (a persist interval). A writer
// that persists after each of its segment writes syncs the file 20,000 times
// in a run of a million records, each sync as slow as the disk and a busy
// machine make it; under ThreadSanitizer such a run took 7 s at a load of 10
// and 25 to 60 s at a load of 15 to 30 on 8 CPUs, nearly all of it in the
// writer's syncs, and no time limit holds for that. Beside the writer, the
// syncs cost it nothing and still meet it and the readers at work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rbuffer_fixture.h"
#include "tamberlin/enhanced_alloc.h"

using namespace rbt;

namespace {

constexpr uint64_t TOTAL = 1000000;

using clk = std::chrono::steady_clock;
const auto LIMIT = std::chrono::seconds(60);

struct run {
	ox_rbuffer *r;
	std::atomic<bool> failed{false};
	std::atomic<bool> writer_done{false};
	// Caching contexts made so far. A context is made at the start, which
	// the housekeeper's reclaim and a writer that comes round to the start
	// both move: the writer and the housekeeper wait for every context, so
	// that each one's first record is record 0.
	std::atomic<int> contexts_made{0};
	int contexts = 0;
	std::atomic<uint64_t> persists{0}; // the syncer's
	std::atomic<uint64_t> reached[3];  // records each reader saw: main, context, context
	void wait_for_contexts()
	{
		while (contexts_made.load() < contexts && !late())
			std::this_thread::yield();
	}
	clk::time_point started = clk::now();
	clk::time_point deadline = started + LIMIT;
	bool late() { return clk::now() > deadline || failed.load(); }
};

void
writer(run *x)
{
	x->wait_for_contexts();
	std::vector<char> buf(200 * REC);
	uint64_t next = 0;
	while (next < TOTAL && !x->late()) {
		int n = (int)std::min<uint64_t>(1 + (next * 37u) % 200u, TOTAL - next);
		for (int i = 0; i < n; i++)
			make_rec(next + (uint64_t)i, &buf[(size_t)i * REC]);
		int w = ox_rbuffer_write(x->r, buf.data(), n);
		if (w > 0)
			next += (uint64_t)w;
		else
			std::this_thread::yield();
	}
	x->writer_done = true;
}

// The daemon's syncer, without its clock: persists (syncs the file and writes
// the headers) whenever the writer wrote since the last good sync, until the
// writer is done.
void
syncer(run *x)
{
	while (!x->writer_done && !x->late()) {
		int p = ox_rbuffer_persist_written(x->r);
		if (p < 0) {
			ADD_FAILURE() << "a persist failed";
			x->failed = true;
		} else if (p == 0) {
			std::this_thread::yield();
		} else {
			x->persists++;
		}
	}
}

// Reads to the end; reader 0 is the main reader, the others caching
// contexts. `strict`: no gap at all; otherwise a gap may only follow
// a -1, after which the context starts again at the start. A `laggard` stops
// after its first records until the writer has written two rings' worth
// beyond them, so that its records are surely gone when it reads on.
void
reader(run *x, int who, bool strict, uint64_t *resets, bool laggard = false)
{
	const bool main_reader = who == 0;
	ox_rbuffer_ctx *ctx = main_reader ? nullptr : ox_rbuffer_getsetctx(x->r, nullptr, 0);
	if (!main_reader && !ctx) {
		x->failed = true;
		return;
	}
	if (ctx)
		x->contexts_made++;
	std::vector<char> buf(150 * REC);
	uint64_t expected = 0;
	bool may_jump = false;
	while (expected < TOTAL && !x->late()) {
		int k = ox_rbuffer_read(x->r, ctx, buf.data(), 150);
		if (k == RBUFFER_SEG_VERSION_MISMATCH && !strict) {
			ox_rbuffer_getsetctx(x->r, ctx, 0);
			may_jump = true;
			(*resets)++;
			continue;
		}
		if (k <= 0) {
			if (k != 0)
				x->failed = true;
			std::this_thread::yield();
			continue;
		}
		for (int i = 0; i < k; i++) {
			uint64_t n = rec_num(&buf[(size_t)i * REC]);
			if (n == expected || (may_jump && n > expected)) {
				expected = n + 1;
				may_jump = false;
			} else {
				ADD_FAILURE() << (main_reader ? "main" : "context") << " read " << n << " expecting " << expected;
				x->failed = true;
				break;
			}
		}
		if (laggard) {
			laggard = false;
			uint64_t gone = expected + 2 * x->r->max_slots;
			while (ox_atomic64_get(&x->r->write_stat) < gone && !x->writer_done && !x->late())
				std::this_thread::yield();
		}
	}
	if (ctx)
		ox_rbuffer_closectx(ctx);
	x->reached[who] = expected;
	if (expected != TOTAL)
		x->failed = true;
}

void
housekeeper(run *x)
{
	x->wait_for_contexts();
	ox_rbuffer_ctx *ctx = ox_rbuffer_getsetctx(x->r, nullptr, 0);
	uint64_t tick = 0;
	while (!x->writer_done && !x->late()) {
		ox_atomic64_set(&x->r->hdr[0].udata[tick % 32], tick);
		ox_rbuffer_persist(x->r);
		ox_rbuffer_getsetctx(x->r, ctx, 0);
		if (ox_rbuffer_seek(x->r, ctx, 300, 1) == 300)
			ox_rbuffer_setstart(x->r, ctx);
		(void)ox_atomic64_get(&x->r->read_stat);
		tick++;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	ox_rbuffer_closectx(ctx);
}

// With `laggard`, the first context waits to be overtaken (see reader).
void
run_all(int64_t size, bool with_housekeeper, bool contexts_strict, uint64_t *resets, bool laggard = false)
{
	cfg c(tmp_path("mt"), size);
	run x;
	x.contexts = 2;
	x.r = ox_rbuffer_init(&c);
	ASSERT_NE(x.r, nullptr);
	ox_rbuffer_set_persist_interval(x.r, 100); // the syncer persists, not the writer
	std::vector<std::thread> t;
	t.emplace_back(reader, &x, 0, true, nullptr, false);
	t.emplace_back(reader, &x, 1, contexts_strict, &resets[0], laggard);
	t.emplace_back(reader, &x, 2, contexts_strict, &resets[1], false);
	if (with_housekeeper)
		t.emplace_back(housekeeper, &x);
	t.emplace_back(syncer, &x);
	t.emplace_back(writer, &x);
	for (auto &th : t)
		th.join();
	EXPECT_FALSE(x.failed.load()) << "after " << std::chrono::duration<double>(clk::now() - x.started).count()
								  << " s (limit " << LIMIT.count() << " s): the writer stored "
								  << ox_atomic64_get(&x.r->write_stat) << " of " << TOTAL
								  << " records, the readers saw " << x.reached[0] << ", " << x.reached[1] << " and "
								  << x.reached[2];
	EXPECT_GE(x.persists.load(), 1u) << "the syncer never persisted beside the writer";
	EXPECT_EQ(x.r->write_stat, TOTAL);
	EXPECT_EQ(x.r->lost_stat, 0u);
	ox_rbuffer_close(x.r);
}

} // namespace

// A ring that holds everything: all three readers see every record.
TEST(Threads, OneWriterThreeReadersNoGapNoDuplicate)
{
	uint64_t resets[2] = {0, 0};
	run_all(2048 + 8004 * (int64_t)(TOTAL / 100 + 50), false, true, resets);
}

// A small ring: the writer waits for the main reader, the housekeeper
// persists and reclaims, and a context overtaken by the writer learns it:
// the laggard surely is, and starts again at the start.
TEST(Threads, SmallRingWriterWaitsForTheMainReader)
{
	uint64_t resets[2] = {0, 0};
	run_all(2048 + 8004 * 64, true, false, resets, true);
	EXPECT_GE(resets[0], 1u) << "the lagging context was never told that its records were gone";
}

// Two threads open the same new log at the same moment: the process holds
// one writer per file, so exactly one of them gets the buffer, however the
// two openings interleave (one of them may still be reading the headers).
TEST(Threads, SameNewLogOpenedTwiceAtOnceOpensOnce)
{
	std::string path = tmp_path("race");
	constexpr int ROUNDS = 200;
	int both = 0, none = 0;
	for (int round = 0; round < ROUNDS; round++) {
		unlink(path.c_str());
		std::atomic<int> ready{0};
		ox_rbuffer *got[2] = {nullptr, nullptr};
		auto open_it = [&](int i) {
			cfg c(path, SZ12);
			ready++;
			while (ready.load() < 2)
				; // both threads call ox_rbuffer_init together
			got[i] = ox_rbuffer_init(&c);
		};
		std::thread a(open_it, 0), b(open_it, 1);
		a.join();
		b.join();
		int opened = (got[0] != nullptr) + (got[1] != nullptr);
		both += opened == 2;
		none += opened == 0;
		for (ox_rbuffer *r : got)
			if (r)
				ox_rbuffer_close(r);
	}
	EXPECT_EQ(both, 0) << "rounds in which both threads opened the log, of " << ROUNDS;
	EXPECT_EQ(none, 0) << "rounds in which neither opened it, of " << ROUNDS;
	unlink(path.c_str());
}

namespace {

constexpr uint64_t PT = 20; // segments of the persist test's ring
constexpr uint64_t PM = RBUFFER_SEG_DATASIZE / REC;

// What the persist test's hook saw: the place after each segment write, in
// records since the log began (a segment's generation counts its turn), and
// how many of them the last sync came after.
struct persist_seen {
	std::mutex lock;
	std::vector<uint64_t> write_ends;
	size_t synced = 0;
	std::atomic<uint64_t> headers{0};
	uint64_t last_s = 0, last_r = 0, last_w = 0;
	std::vector<std::string> faults;
};
persist_seen *g_seen;

uint64_t
stream_place(int16_t gen, uint64_t seg, uint64_t rec)
{
	return ((uint64_t)(gen - 1) * PT + seg) * PM + rec;
}

void
watch_persists(ox_rbuffer *r, int point)
{
	persist_seen &x = *g_seen;
	std::lock_guard<std::mutex> g(x.lock);
	if (point == RBUFFER_HOOK_AFTER_SEGWRITE) {
		// The writer's thread, the buffer lock held: the snapshot of any
		// persist comes before or after this whole write and its record.
		x.write_ends.push_back(stream_place(r->wctx.buf.version, r->wdisk.seg_id, r->wdisk.rec_id));
	} else if (point == RBUFFER_HOOK_AFTER_SYNC) {
		x.synced = x.write_ends.size();
	} else if (point == RBUFFER_HOOK_AFTER_PERSIST) {
		std::vector<uint8_t> h(RBUFFER_META_SIZE);
		if (pread(r->wfd[0], h.data(), h.size(), 0) != (ssize_t)h.size()) {
			x.faults.push_back("header unreadable");
			return;
		}
		const int16_t gen = (int16_t)le(h, 96, 2);
		const uint64_t wseg = le(h, 72 + 8, 8);
		// At or behind the header's writer: its turn; ahead: the one before.
		auto place = [&](size_t at) {
			uint64_t seg = le(h, at + 8, 8), rec = le(h, at + 16, 8);
			return seg <= wseg ? stream_place(gen, seg, rec) : stream_place(gen, seg, rec) - PT * PM;
		};
		const uint64_t s = place(24), rd = place(48), w = place(72);
		uint64_t synced_end = 0;
		for (size_t i = 0; i < x.synced; i++)
			synced_end = std::max(synced_end, x.write_ends[i]);
		std::string at = "header " + std::to_string(x.headers.load()) + ": ";
		if (w > synced_end)
			x.faults.push_back(at + "names records up to " + std::to_string(w) + ", synced only up to " +
					std::to_string(synced_end));
		if (!(s <= rd && rd <= w && w - s <= PT * PM))
			x.faults.push_back(at + "start " + std::to_string(s) + ", reader " + std::to_string(rd) + ", writer " +
					std::to_string(w) + " are not one instant's");
		if (s < x.last_s || rd < x.last_r || w < x.last_w)
			x.faults.push_back(at + "older than the header before it");
		x.last_s = s;
		x.last_r = rd;
		x.last_w = w;
		x.headers++;
	}
}

} // namespace

// The writer leaves its persists to a thread that persists whenever it wrote
// (a persist interval), while the main reader reads, with and without
// overwrite; the ring turns many times. Each header names the writer where
// one of its writes left it, no further than the writes that the sync before
// the header came after, with the start and the main reader of the same
// instant, and never an older place than the header before it. Opened
// again, the log holds every record up to the last, in order.
TEST(Threads, APersistFromAnotherThreadNamesOneInstantAndOnlySyncedWrites)
{
	constexpr uint64_t N = 100000;
	for (bool overwrite : {false, true}) {
		SCOPED_TRACE(overwrite ? "overwrite" : "no overwrite");
		persist_seen seen;
		g_seen = &seen;
		cfg c(tmp_path("persist_mt"), RBUFFER_FILE_HEADER_SIZE + (int64_t)PT * RBUFFER_SEG_SIZE, true, overwrite);
		ox_rbuffer *r = ox_rbuffer_init(&c);
		ASSERT_NE(r, nullptr);
		ox_rbuffer_set_persist_interval(r, 100);
		ox__rbuffer_test_hook = watch_persists;
		const clk::time_point deadline = clk::now() + LIMIT;
		std::atomic<bool> done{false};
		std::thread writer([&] {
			std::vector<char> buf(230 * REC);
			for (uint64_t next = 0; next < N && clk::now() < deadline;) {
				// Far ahead of the persists, the writer lets them catch up, so
				// that many of them meet it at work.
				if (next / 2000 > seen.headers.load()) {
					std::this_thread::yield();
					continue;
				}
				int n = (int)std::min<uint64_t>(1 + (next * 7919u) % 230u, N - next);
				for (int i = 0; i < n; i++)
					make_rec(next + (uint64_t)i, &buf[(size_t)i * REC]);
				int w = ox_rbuffer_write(r, buf.data(), n);
				if (w > 0)
					next += (uint64_t)w;
				else
					std::this_thread::yield();
			}
			done = true;
		});
		std::thread reader([&] {
			std::vector<char> buf(150 * REC);
			while (!done.load())
				if (ox_rbuffer_read(r, nullptr, buf.data(), 150) <= 0)
					std::this_thread::yield();
		});
		std::thread persister([&] {
			while (!done.load())
				if (ox_rbuffer_persist_written(r) == 0)
					std::this_thread::yield();
		});
		writer.join();
		reader.join();
		persister.join();
		ASSERT_EQ(ox_atomic64_get(&r->write_stat), N) << "the writer did not finish in time";
		EXPECT_GE(ox_rbuffer_persist_written(r), 0); // the last write, unless the persister had it
		EXPECT_EQ(ox_rbuffer_persist_written(r), 0);
		ox__rbuffer_test_hook = nullptr;
		for (const std::string &f : seen.faults)
			ADD_FAILURE() << f;
		EXPECT_GE(seen.headers.load(), N / 2000);
		EXPECT_EQ(seen.last_w, N);
		ox_rbuffer_close(r);

		r = ox_rbuffer_init(&c);
		ASSERT_NE(r, nullptr);
		ox_rbuffer_setfailover(r);
		std::vector<uint64_t> got;
		EXPECT_EQ(read_all(r, nullptr, &got), 0);
		ASSERT_FALSE(got.empty());
		EXPECT_EQ(got, iota(got[0], N - got[0]));
		EXPECT_GE(got.size(), (PT - 7) * PM);
		ox_rbuffer_close(r);
		unlink(c.path.c_str());
	}
}

namespace {

// Syncs fail while the test says so. The syncer's persists and the writer's
// own call it at once, and the hook is read without a lock: it is set before
// the threads start and stays, and only these atomics change.
std::atomic<bool> g_syncs_fail{false};
std::atomic<uint64_t> g_syncs_failed{0};

int
switchable_sync(int fd)
{
	if (g_syncs_fail.load()) {
		g_syncs_failed++;
		errno = EIO;
		return -1;
	}
	return fdatasync(fd);
}

} // namespace

// Syncs start failing while the writer laps the smallest ring, the main
// reader reads along and the syncer persists whenever the writer wrote, as
// in the daemon. No header can be written, so the writer goes on only until
// it is its bound of turns past the last one a sync made durable; there it
// stores nothing more, however often the syncer and its own retries sync in
// vain, and says why (EIO), while the main reader gets every record it did
// store. Once syncs succeed it goes on, lapping its bound several times
// over. The main reader sees every record once and in order, and the log
// opened again ends with the last one.
TEST(Threads, WhileSyncsFailTheWriterHoldsNearTheHeaderOnDiskAndGoesOnWhenOneSucceeds)
{
	constexpr uint64_t TURN = 7 * PM;
	constexpr uint32_t BOUND = 6; // turns past the durable header before the writer persists by itself
	constexpr uint64_t GATE = 2 * TURN + 50, N = 30 * TURN;
	cfg c(tmp_path("held_mt"), 7 * (int64_t)RBUFFER_SEG_SIZE); // no overwrite: the writer waits for the reader
	ox_rbuffer *r = ox_rbuffer_init(&c);
	ASSERT_NE(r, nullptr);
	ox_rbuffer_set_persist_interval(r, 100);
	r->persist_turns = BOUND;
	g_syncs_fail = false;
	ox__rbuffer_test_sync = switchable_sync;
	const clk::time_point started = clk::now(), deadline = started + LIMIT;
	std::atomic<bool> failed{false}, gate_open{false}, writer_done{false};
	std::atomic<uint64_t> stored{0}, seen{0}, held{0}, syncer_failed{0};
	auto late = [&] { return failed.load() || clk::now() > deadline; };

	// Until the syncs fail, the writer stops at the gate: however slow the
	// syncs are, it cannot run to its end first.
	std::thread writer([&] {
		std::vector<char> buf(150 * REC);
		for (uint64_t next = 0; next < N && !late();) {
			const uint64_t upto = gate_open.load() ? N : GATE;
			int w = 0;
			if (next < upto) {
				int n = (int)std::min<uint64_t>(1 + (next * 37u) % 150u, upto - next);
				for (int i = 0; i < n; i++)
					make_rec(next + (uint64_t)i, &buf[(size_t)i * REC]);
				w = ox_rbuffer_write(r, buf.data(), n);
			}
			if (w > 0) {
				next += (uint64_t)w;
				stored = next;
				continue;
			}
			// A -1 without an error: waiting for the reader to free a segment.
			const int e = __atomic_load_n(&r->werrno, __ATOMIC_RELAXED);
			if (w < 0 && e == EIO && g_syncs_failed.load() > 0) {
				held++;
			} else if (w < 0 && e != 0) {
				ADD_FAILURE() << "a write failed with errno " << e << " after " << g_syncs_failed.load()
							  << " failed syncs";
				failed = true;
			}
			std::this_thread::yield();
		}
		writer_done = true;
	});
	std::thread reader([&] {
		std::vector<char> buf(150 * REC);
		for (uint64_t expected = 0; expected < N && !late();) {
			int k = ox_rbuffer_read(r, nullptr, buf.data(), 150);
			if (k < 0) {
				ADD_FAILURE() << "the main reader's read returned " << k;
				failed = true;
			}
			for (int i = 0; i < k; i++, expected++) {
				uint64_t n = rec_num(&buf[(size_t)i * REC]);
				if (n != expected) {
					ADD_FAILURE() << "the main reader read " << n << " expecting " << expected;
					failed = true;
					break;
				}
			}
			seen = expected;
			if (k <= 0)
				std::this_thread::yield();
		}
	});
	std::thread syncer([&] {
		while (!writer_done.load() && !late()) {
			int p = ox_rbuffer_persist_written(r);
			if (p < 0)
				syncer_failed++;
			else if (p == 0)
				std::this_thread::yield();
		}
	});

	auto where = [&] {
		return "after " + std::to_string(std::chrono::duration<double>(clk::now() - started).count()) +
				" s: the writer stored " + std::to_string(stored.load()) + " of " + std::to_string(N) +
				" records and was held " + std::to_string(held.load()) + " times, the main reader read " +
				std::to_string(seen.load()) + "; " + std::to_string(g_syncs_failed.load()) + " syncs failed, " +
				std::to_string(syncer_failed.load()) + " of them the syncer's";
	};
	auto wait_for = [&](auto cond) {
		while (!cond() && !late())
			std::this_thread::yield();
		return cond();
	};
	const bool went_through = [&] {
		if (!wait_for([&] { return stored.load() == GATE; })) {
			ADD_FAILURE() << "the writer never reached the gate, " << where();
			return false;
		}
		g_syncs_fail = true;
		gate_open = true;
		if (!wait_for([&] { return (held.load() > 0 && seen.load() == stored.load()) || writer_done.load(); }) ||
				writer_done.load()) {
			ADD_FAILURE() << "the writer never held while every sync failed, or the main reader never caught up, "
						  << where();
			return false;
		}
		pthread_mutex_lock(&r->wctx.lock);
		const bool holds = r->held_for_header;
		const int16_t gen = r->chdr.version;
		pthread_mutex_unlock(&r->wctx.lock);
		const int16_t on_disk = (int16_t)le(file_bytes(c.path), 96, 2);
		const uint64_t held_at = stored.load();
		EXPECT_TRUE(holds);
		// Whichever header its bound counts from, it is the opening's (turn
		// 1) or a later one, and no newer than the one on disk. A turn or two
		// of slack either way: where in a turn the writer checks its bound is
		// its own affair.
		EXPECT_GE(held_at, (BOUND - 2) * TURN) << "the writer held in turn " << gen;
		EXPECT_LE(gen - on_disk, (int)BOUND + 2) << "the writer held in turn " << gen << ", the header on disk is of turn "
												 << on_disk << ", the bound " << BOUND << " turns";
		// Held, it stays held: the syncer and the writer try again and again
		// in vain, and not a record more goes in.
		const uint64_t held_before = held.load(), syncer_failed_before = syncer_failed.load();
		if (!wait_for([&] {
				return held.load() >= held_before + 5 && syncer_failed.load() >= syncer_failed_before + 5;
			})) {
			ADD_FAILURE() << "the writer and the syncer did not try again while held, " << where();
			return false;
		}
		EXPECT_EQ(stored.load(), held_at);
		EXPECT_EQ(ox_atomic64_get(&r->write_stat), held_at);
		EXPECT_EQ(seen.load(), held_at);
		return true;
	}();
	g_syncs_fail = false;
	if (!went_through)
		failed = true;
	writer.join();
	reader.join();
	syncer.join();
	EXPECT_FALSE(failed.load()) << where();
	EXPECT_EQ(stored.load(), N) << where();
	EXPECT_EQ(seen.load(), N) << where();
	EXPECT_FALSE(r->held_for_header);
	EXPECT_EQ(r->werrno, 0);
	ox__rbuffer_test_sync = nullptr;
	ox_rbuffer_close(r);

	r = ox_rbuffer_init(&c);
	ASSERT_NE(r, nullptr) << ox_rbuffer_init_error();
	ox_rbuffer_setfailover(r);
	std::vector<uint64_t> got;
	EXPECT_EQ(read_all(r, nullptr, &got), 0);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got, iota(got[0], N - got[0]));
	ox_rbuffer_close(r);
}
