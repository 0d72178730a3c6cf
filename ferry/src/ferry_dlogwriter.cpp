/*
 * Digest-log writer thread: moves the pipe reader's queued messages into the
 * digest log in batches. It owns its batch buffer and bit 0x01 of the
 * configuration's change block.
 *
 * A batch is written as soon as it is full or the queue runs dry, whichever
 * comes first: a record never waits in the writer for a fuller batch or a
 * one-second timer, so a crash (kill -9) loses only what is between the pipe
 * and the next write. A ring-buffer write that stores nothing is retried
 * after a second, never in a tight loop.
 *
 * The queue is drained in bulk, many messages per lock. An empty batch waits
 * on the queue for its first record (one second at most, then it looks
 * again). But while the pipe reader works through a backlog, a writer that
 * waits on the queue is woken by nearly every message, for a write of a few
 * records, and each wake costs the reader, then the bottleneck, a system
 * call: after a write, while the reader is in the middle of a burst, the
 * writer gathers its next batch instead, until the reader finds the pipe
 * empty or FERRY_DLOG_GATHER_MS has passed, holding nothing meanwhile. So
 * under load batches stay full, and once the pipe is quiet nothing waits.
 *
 * The syncs are left to a thread of its own (the syncer, started beside it),
 * which syncs the log and writes its header every FERRY_DLOG_PERSIST_MS when
 * the writer wrote since the last good sync, so a flood is not held to the
 * disk's flushes and a write before a quiet pipe is durable within the
 * interval all the same. It runs whatever the local server does. The writer
 * syncs and writes a header by itself only at its bound, once it is 4,096
 * turns of the ring past the last header a sync made durable (the syncer's
 * syncs stalled or failed); while that fails, its writes are refused and its
 * records wait in the queue, as on a full disk.
 */
#include "tamberlin/ferry.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ferry_dc.h"
#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/ox_clock.h"
#include "tamberlin/rbuffer.h"

/* Messages copied out of the queue per lock: bounds the time the pipe reader
 * may find the queue locked, and the copy buffer on the writer's stack. */
#define FERRY_DLOG_POP_CHUNK 128

/* The pipe reader is in the middle of a burst: its last read brought a
 * message. Written by the pipe reader only. */
static std::atomic<bool> s_intake_reading{false};
/* The writer gathers its next batch; a reader that finds the pipe empty wakes
 * it. */
static std::atomic<bool> s_gathering{false};
static std::mutex s_gather_lock;
static std::condition_variable s_gather_cv;

std::atomic<uint32_t> ferry__dlog_gather_ms{FERRY_DLOG_GATHER_MS};

void
ferry_dlog_intake_reading(bool reading)
{
	if (s_intake_reading.load(std::memory_order_relaxed) == reading) {
		return;
	}
	s_intake_reading.store(reading);
	if (!reading && s_gathering.load()) {
		// Under the lock: a writer between its look and its wait is waiting
		// by the time it is had.
		std::lock_guard<std::mutex> hold(s_gather_lock);
		s_gather_cv.notify_one();
	}
}

static size_t
ferry_batch_bytes(size_t recs)
{
	return recs * FERRY_MSG_ONDISK_SIZE;
}

static int
ferry_dlog_q_push_upto(const ferry_msg *msg, counters *proc, int limit)
{
	ox_atomic64_add(&proc->dlog_pkts_unlogged, 1);
	if (g_dlog_q && ox_queue_push_limit(g_dlog_q, msg, limit + 1)) {
		return FERRY_DLOG_Q_QUEUED;
	}
	ox_atomic64_sub(&proc->dlog_pkts_unlogged, 1);
	// A refusal is a full queue unless the queue is in fact below its limit,
	// when the push itself failed.
	if (g_dlog_q && ox_queue_sz(g_dlog_q) > limit) {
		ox_atomic64_add(&proc->dlog_pkts_dropped, 1);
		return FERRY_DLOG_Q_FULL;
	}
	ox_warning(QM_FERRY, "Ran Out Of queue Space... FERRY cannot keep up with write .. some records may be lost!!! ");
	return FERRY_DLOG_Q_FAILED;
}

int
ferry_dlog_q_push(const ferry_msg *msg, counters *proc)
{
	return ferry_dlog_q_push_upto(msg, proc, FERRY_DLOG_Q_MAXSIZE);
}

int
ferry_dlog_q_push_relog(const ferry_msg *msg, counters *proc)
{
	return ferry_dlog_q_push_upto(msg, proc, FERRY_DLOG_Q_MAXSIZE + FERRY_DLOG_Q_RELOG_ROOM);
}

void
ferry_dlogwriter_init(ferry_dlogwriter *w)
{
	w->cap = g_xcfg.ferry_write_batch_size;
	w->count = 0;
	w->last_digesttime = 0;
	w->retries.store(0);
	w->write_calls.store(0);
	if (!g_dlog_q) {
		ox_crash(QM_FERRY, OX_GLOBAL, "Digest log queue not initialized .. Aborting !!!");
		return;
	}
	ferry_init_unset_lst_from_log();
	w->alloc_recs = (size_t)g_xcfg.ferry_write_batch_size;
	w->batch = (char *)ox_calloc(w->alloc_recs, FERRY_MSG_ONDISK_SIZE);
	if (!w->batch) {
		ox_crash(QM_FERRY, OX_GLOBAL, "Unable to allocate memory for dlog writer... Aborting");
	}
}

/* A refused write, said at once and then every FERRY_DLOG_WRITE_WARN_EVERY
 * refusals, with what it holds back: a full or failing disk must be seen
 * before the queue behind the writer fills. */
static void
ferry_dlogwriter_warn_refused(int retries, uint64_t held)
{
	if (retries != 1 && retries % FERRY_DLOG_WRITE_WARN_EVERY != 0) {
		return;
	}
	ox_warning(QM_FERRY, "Digest Log Write Failed !!! ... Critical error");
	int err = __atomic_load_n(&g_rbuf_des->werrno, __ATOMIC_RELAXED);
	ox_warning(QM_FERRY,
			"Digest log write refused %d times in a row (%s): %lu records of this batch and %lu queued wait to be written, retried every second",
			retries, err != 0 ? ox_strerror(err) : "the log is full and may not be overwritten", (unsigned long)held,
			(unsigned long)OX_Q_SZ(g_dlog_q));
	ox_rbuffer_log(g_rbuf_des, OX_WARNING);
}

/* Writes the whole batch, retrying every second while the ring buffer stores
 * nothing; the records stay in the batch (and the queue behind it) until
 * they are written. */
static void
ferry_dlogwriter_write(ferry_dlogwriter *w)
{
	uint64_t done = 0;
	while (done < w->count) {
		w->write_calls.fetch_add(1, std::memory_order_relaxed);
		int n = ox_rbuffer_write(g_rbuf_des, w->batch + ferry_batch_bytes(done), (int)(w->count - done));
		if (n > 0) {
			done += (uint64_t)n;
			int refused = w->retries.exchange(0, std::memory_order_relaxed);
			if (refused > 0) {
				ox_info(QM_FERRY, "Digest log writes succeed again after %d refused attempts", refused);
			}
			continue;
		}
		// A write that stored nothing (-1, or 0 records) is a refusal.
		int retries = w->retries.fetch_add(1, std::memory_order_relaxed) + 1;
		ferry_dlogwriter_warn_refused(retries, w->count - done);
		ferry_sleep_ms(1000);
	}
}

/* A pending write batch size, applied between batches. A value the writer
 * cannot use is refused with a WARNING and stays pending; the writer goes on
 * with its old size. */
static void
ferry_dlogwriter_apply_change(ferry_dlogwriter *w)
{
	ferry_config *c = &g_xcfg;
	if (!(c->ferry_flag.load() & FERRY_WRITE_BATCH_SIZE_CHANGE)) {
		return;
	}
	int32_t cur = c->ferry_write_batch_size;
	int32_t pending = __atomic_load_n(&c->ferry_new_cfg.ferry_write_batch_size, __ATOMIC_RELAXED);
	if (pending == cur) {
		return;
	}
	if (pending < 1) {
		ox_warning(QM_FERRY, "Cannot change Write batch size below one from %d to %d", cur, pending);
		return;
	}
	if (pending > FERRY_MAX_BATCH_SIZE) {
		ox_warning(QM_FERRY, "Cannot change Write batch size above %d from %d to %d", FERRY_MAX_BATCH_SIZE, cur,
				pending);
		return;
	}
	size_t recs = (size_t)pending;
	auto *nb = (char *)ox_realloc(w->batch, ferry_batch_bytes(recs));
	if (!nb) {
		ox_warning(QM_FERRY, "dlog writer : realloc failed for change in relay-write-batch-size from %d to %d ", cur,
				pending);
		return;
	}
	memset(nb, 0, ferry_batch_bytes(recs));
	w->batch = nb;
	w->alloc_recs = recs;
	ox_info(QM_FERRY, "Changed Write batch size from %d to %d", cur, pending);
	w->cap = pending;
	// The info server reads the setting while the writer changes it.
	__atomic_store_n(&c->ferry_write_batch_size, pending, __ATOMIC_RELAXED);
	// set-config may have stored a newer size while this one was applied.
	ferry_change_bit_done(FERRY_WRITE_BATCH_SIZE_CHANGE, &c->ferry_new_cfg.ferry_write_batch_size, pending);
}

static void
ferry_dlogwriter_flush(ferry_dlogwriter *w)
{
	uint64_t start = ox_getms();
	ferry_dlogwriter_write(w);
	if (w->count == (uint64_t)w->cap) {
		w->cap = g_xcfg.ferry_write_batch_size;
	} else {
		w->cap -= (int)w->count;
	}
	ox_debug(QM_FERRY, "Digest log write with the batch %d", (int)w->count);
	ox_atomic64_add(&g_ferry_cntr->dlog_pkts_logged, (int64_t)w->count);
	ox_atomic64_sub(&g_ferry_cntr->dlog_pkts_unlogged, (int64_t)w->count);
	ox_atomic64_add(&g_ferry_cntr->dlog_pkts_writelatency, (int64_t)(ox_getms() - start));
	g_last_logwrite_time.store(w->last_digesttime);
	ferry_dlogwriter_apply_change(w);
	w->count = 0;
}

/* Moves queued messages into the batch, up to its room, a chunk per lock;
 * wait_ms applies to the first chunk as ox_queue_pop's wait. The number
 * taken. */
static uint64_t
ferry_dlogwriter_take(ferry_dlogwriter *w, int wait_ms)
{
	ferry_msg chunk[FERRY_DLOG_POP_CHUNK];
	uint64_t taken = 0;
	while (w->count < (uint64_t)w->cap) {
		uint64_t room = (uint64_t)w->cap - w->count;
		uint32_t want = room < FERRY_DLOG_POP_CHUNK ? (uint32_t)room : FERRY_DLOG_POP_CHUNK;
		int n = ox_queue_pop_many(g_dlog_q, chunk, want, taken == 0 ? wait_ms : OX_QUEUE_NOWAIT);
		if (n <= 0) {
			break;
		}
		for (int i = 0; i < n; i++) {
			const ferry_msg *m = &chunk[i];
			memcpy(w->batch + ferry_batch_bytes(w->count), m, FERRY_MSG_ONDISK_SIZE);
			w->count++;
			w->last_digesttime = m->data.diginfo.digesttime;
			if (!ferry_ns_known(m->data.diginfo.ns_id)) {
				ox_warning(QM_FERRY,
						"Got digest packet for an unknown namespace with id %d from the queue ... Still log",
						m->data.diginfo.ns_id);
			}
		}
		taken += (uint64_t)n;
		if ((uint32_t)n < want) {
			break; // the queue is drained
		}
	}
	return taken;
}

/* After a write, while the pipe reader is in the middle of a burst and less
 * than a batch is queued: waits until the reader finds the pipe empty or
 * FERRY_DLOG_GATHER_MS has passed. The writer holds nothing meanwhile. The
 * queue's size is read without its lock; the writer alone pops, so it is
 * never more than the queue holds. */
static void
ferry_dlogwriter_gather(const ferry_dlogwriter *w)
{
	if (!s_intake_reading.load() || (uint64_t)OX_Q_SZ(g_dlog_q) >= (uint64_t)w->cap) {
		return;
	}
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ferry__dlog_gather_ms.load());
	std::unique_lock<std::mutex> hold(s_gather_lock);
	// Set before the look below: a reader that finds the pipe empty after it
	// sees it, and wakes the writer once it waits.
	s_gathering.store(true);
	while (s_intake_reading.load()) {
		if (s_gather_cv.wait_until(hold, until) == std::cv_status::timeout) {
			break;
		}
	}
	s_gathering.store(false);
}

void
ferry_dlogwriter_step(ferry_dlogwriter *w)
{
	// Whatever was taken is written at once: the batch is full, or the queue
	// ran dry.
	if (ferry_dlogwriter_take(w, (int)ferry_scaled_ms(FERRY_DLOG_Q_TIMEOUT)) == 0) {
		return; // an empty batch is never written
	}
	ferry_dlogwriter_flush(w);
	ferry_dlogwriter_gather(w);
}

/* ---- The syncer (its own thread) ------------------------------------------ */

static std::mutex s_sync_lock;
/* Never destroyed: in a program that never stops the syncer, the syncer
 * still waits on it while the program's statics are destroyed at its end. */
static std::condition_variable &s_sync_cv = *new std::condition_variable();
static bool s_sync_stop; /* s_sync_lock */
/* Starts and stops, one at a time. */
static std::mutex s_sync_ctl_lock;
static bool s_sync_started; /* s_sync_ctl_lock */
static pthread_t s_sync_thread;
static std::atomic<uint64_t> s_sync_looks{0};

static uint64_t
ferry_dlog_sync_clock(void)
{
	uint64_t (*fn)(void) = g_ferry_monoclock.load(std::memory_order_relaxed);
	return fn ? fn() : ox_getms();
}

/* Looks at the clock at least every FERRY_DLOG_PERSIST_MS and, once that
 * long has passed since its last persist, persists the digest log if the
 * writer wrote since the last good sync. A sync that fails is warned of by
 * the ring buffer, names nothing in a header, and is tried again at the next
 * interval's end. */
static void *
ferry_dlog_syncer(void *arg)
{
	(void)arg;
	std::unique_lock<std::mutex> hold(s_sync_lock);
	uint64_t last = ferry_dlog_sync_clock();
	while (!s_sync_stop) {
		if (ferry_dlog_sync_clock() - last >= FERRY_DLOG_PERSIST_MS) {
			last = ferry_dlog_sync_clock();
			hold.unlock();
			if (g_rbuf_des) {
				ox_rbuffer_persist_written(g_rbuf_des);
			}
			hold.lock();
		}
		s_sync_looks.fetch_add(1);
		uint64_t passed = ferry_dlog_sync_clock() - last;
		uint32_t left = passed < FERRY_DLOG_PERSIST_MS ? (uint32_t)(FERRY_DLOG_PERSIST_MS - passed) : 1;
		if (!s_sync_stop) {
			s_sync_cv.wait_for(hold, std::chrono::milliseconds(ferry_scaled_ms(left)));
		}
	}
	return nullptr;
}

void
ferry_dlog_syncer_start(void)
{
	std::lock_guard<std::mutex> ctl(s_sync_ctl_lock);
	if (s_sync_started) {
		return;
	}
	{
		std::lock_guard<std::mutex> hold(s_sync_lock);
		s_sync_stop = false;
	}
	int rv = pthread_create(&s_sync_thread, nullptr, ferry_dlog_syncer, nullptr);
	if (rv != 0) {
		// Without it the writer persists after each of its writes, as a
		// log without an interval does: slower, never less durable.
		ox_warning(QM_FERRY, "pthread_create failed with error %s", ox_strerror(rv));
		ox_warning(QM_FERRY, "The digest log syncer could not start: the writer syncs the log after each write");
		if (g_rbuf_des) {
			ox_rbuffer_set_persist_interval(g_rbuf_des, 0);
		}
		return;
	}
	s_sync_started = true;
}

void
ferry_dlog_syncer_stop(void)
{
	std::lock_guard<std::mutex> ctl(s_sync_ctl_lock);
	if (!s_sync_started) {
		return;
	}
	{
		std::lock_guard<std::mutex> hold(s_sync_lock);
		s_sync_stop = true;
		s_sync_cv.notify_one();
	}
	pthread_join(s_sync_thread, nullptr);
	s_sync_started = false;
}

uint64_t
ferry_dlog_syncer_looks(void)
{
	return s_sync_looks.load();
}

void *
dlogwriter(void *arg)
{
	(void)arg;
	static ferry_dlogwriter w;
	ferry_dlogwriter_init(&w);
	ferry_dlog_syncer_start();
	for (;;) {
		ferry_dlogwriter_step(&w);
	}
	return nullptr;
}
