/*
 * The catch-up of a datacenter left behind: normal shipping found it taking
 * writes slower than they come (its share of the engine stayed full), left
 * its records in the digest log and went on with the others; a thread of
 * the datacenter's own reads them from there, from where the main reader's
 * batch in progress starts, and ships them to it alone until it reaches the
 * writer. Then it hands the datacenter back to normal shipping and reads to
 * the writer once more, since records left just before the hand-back lie
 * there. So a slow or hung datacenter paces only itself, and nothing it has
 * not taken lives only in memory.
 *
 * The catch-up keeps what is its own: when a datacenter is left behind, the
 * place its reader starts from, the chunks it reads (one batch read per
 * namespace of up to FERRY_CATCHUP_CHUNK records), the hand-back and where
 * it holds the log (ferry_catchup_hold_set). Reading the log and shipping a
 * record read again are the re-ship reader's (ferry_reship.h).
 *
 * Threads: ferry_behind_start and ferry_behind_now on normal shipping's
 * threads; one catch-up thread per datacenter left behind;
 * ferry_catchup_tend on the housekeeper.
 *
 * Locks: each datacenter's catch-up lock, over whether its thread is there
 * and the decisions to leave records to it or to end.
 */
#include "ferry_catchup.h"

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "ferry_dlogreader.h"
#include "ferry_order.h"
#include "ferry_reship.h"
#include "ferry_ship.h"
#include "ferry_windows.h"
#include "tamberlin/ferry.h"
#include "tamberlin/ka_batch.h"
#include "tamberlin/ka_request.h"
#include "tamberlin/rbuffer.h"

/* Per datacenter: the catch-up thread that ships from the digest log what
 * normal shipping leaves there while the datacenter is behind (its flag,
 * ferry_behind_now, is kept in its record, ferry_dc), with its reader. Only
 * the catch-up clears the flag: at the writer's place in the log, or when the
 * datacenter is found down. Whether the thread is there, and the decision to
 * set the flag or to end, are made under the lock, so records left to the
 * log always have a thread that reads past them. */
struct ferry_catchup {
	std::mutex lock;
	bool running = false;
	/* Placed and behind, but its thread could not be made yet: the
	 * housekeeper tries again each tick (ferry_catchup_tend). */
	bool unstarted = false;
	ox_rbuffer_ctx *ctx = nullptr;
};
ferry_thread_start_fn g_ferry_catchup_spawn = pthread_create;
static ferry_catchup s_catchup[DC_MAX_NUM];
std::atomic<uint64_t> g_catchups_started{0};
std::atomic<uint64_t> g_catchups_ended{0};

/* A reader placed where the main reader's batch in progress starts (or
 * before: the writer may move on between the two looks): every record that
 * normal shipping has not handed over yet lies after it, and no record
 * handed over before that batch is read again. The start of the log when
 * fewer are kept. NULL when no context can be made. Normal shipping's
 * thread, inside the batch, so the main reader stays where it is. */
static ox_rbuffer_ctx *
ferry_catchup_place(void)
{
	ox_rbuffer_ctx *ctx = ox_rbuffer_getsetctx(g_rbuf_des, nullptr, 2);
	if (!ctx) {
		return nullptr;
	}
	uint64_t back = ox_rbuffer_outstanding(g_rbuf_des) + (uint64_t)ferry_dlogreader_batch_records();
	// Nothing read and not handed over: the writer's place is the one.
	if (back > 0 && (back > INT_MAX || ox_rbuffer_seek(g_rbuf_des, ctx, -(int)back, 1) <= 0)) {
		ox_rbuffer_getsetctx(g_rbuf_des, ctx, 0);
	}
	return ctx;
}

/* Records the catch-up reads from the log before it fetches them again from
 * the local cluster, in one batch read per namespace. */
#define FERRY_CATCHUP_CHUNK 256

/* Records read by a catch-up and not yet shipped, with what the batch reads
 * brought back for them. */
typedef struct ferry_catchup_chunk_s {
	ferry_msg_digestinfo x[FERRY_CATCHUP_CHUNK];
	ferry_refetch f[FERRY_CATCHUP_CHUNK];
	bool got[FERRY_CATCHUP_CHUNK];
	int n;
	/* The digests of the namespace being read, and their places in x. */
	ka::ox_digest digests[FERRY_CATCHUP_CHUNK];
	int at[FERRY_CATCHUP_CHUNK];
	int n_digests;
	std::mutex lock; /* the batch workers call back several at once */
} ferry_catchup_chunk;

/* A record of the namespace being read: kept for the chunk's digest. */
static int
ferry_catchup_fetched(char *ns, ka::ox_digest *keyd, char *set, uint32_t generation, uint32_t record_voidtime,
		ka_bin *bins, int n_bins, bool is_last, void *udata)
{
	(void)ns;
	(void)is_last;
	auto *c = (ferry_catchup_chunk *)udata;
	ka_bin *copy = keyd && bins && n_bins > 0 ? (ka_bin *)malloc(sizeof(ka_bin) * (size_t)n_bins) : nullptr;
	if (!copy) {
		tamberlin_bins_free(bins, n_bins);
		return 0; // read again one at a time
	}
	memcpy(copy, bins, sizeof(ka_bin) * (size_t)n_bins);
	std::lock_guard<std::mutex> g(c->lock);
	for (int i = 0; i < c->n_digests; i++) {
		int k = c->at[i];
		if (c->got[k] || memcmp(c->digests[i].digest, keyd->digest, sizeof(keyd->digest)) != 0) {
			continue;
		}
		ferry_refetch *f = &c->f[k];
		f->bins = copy;
		f->n_bins = n_bins;
		f->generation = generation;
		f->void_time = record_voidtime;
		snprintf(f->setname, sizeof(f->setname), "%s", set ? set : "");
		c->got[k] = true;
		return 0;
	}
	tamberlin_bins_free(copy, n_bins);
	free(copy);
	return 0;
}

/* Ships the chunk's records in log order: one batch read per namespace
 * brings their records; what it did not bring back is read one at a time
 * (a record gone is passed over, a failed read relogged). FERRY_SHIP_DOWN
 * when a ship found the datacenter down (the rest is the window's). */
static int
ferry_catchup_flush(ferry_reship_road *road, ferry_catchup_chunk *c)
{
	for (int i = 0; i < c->n; i++) {
		c->got[i] = false;
		memset(&c->f[i], 0, sizeof(c->f[i]));
	}
	bool fetched[NAMESPACE_MAX_NUM] = {};
	uint64_t mark = ferry_reship_mark(); // before the batch reads
	for (int i = 0; i < c->n; i++) {
		ferry_msg_digestinfo *x = &c->x[i];
		if ((x->delete_flag & RELAY_DELETE_FLAG) || !ferry_ns_known(x->ns_id) || !g_ns_xcfg_opt[x->ns_id].ns_name ||
				!road->asc || fetched[x->ns_id]) {
			continue;
		}
		fetched[x->ns_id] = true;
		c->n_digests = 0;
		for (int j = i; j < c->n; j++) {
			if (c->x[j].ns_id == x->ns_id && !(c->x[j].delete_flag & RELAY_DELETE_FLAG)) {
				memcpy(c->digests[c->n_digests].digest, c->x[j].digest, sizeof(c->x[j].digest));
				c->at[c->n_digests++] = j;
			}
		}
		tamberlin_get_many_digest(road->asc, g_ns_dbuckets[x->ns_id].ns_name, c->digests, c->n_digests, nullptr, 0,
				false, ferry_catchup_fetched, c);
	}
	int result = FERRY_SHIP_DONE;
	for (int i = 0; i < c->n; i++) {
		ferry_refetch *pre = c->got[i] ? &c->f[i] : nullptr;
		if (result == FERRY_SHIP_DOWN) {
			if (pre) {
				ferry_refetch_release(pre);
			}
			continue;
		}
		result = ferry_reship_record(road, &c->x[i], pre, mark);
	}
	c->n = 0;
	return result;
}

/* Reads on through the catch-up's reader, shipping what normal shipping
 * would ship to dc alone, until it has read up to the writer's place once
 * more after handing the datacenter back to normal shipping: everything
 * normal shipping left to the log was logged before it was left, so before
 * that place. Ends early, handing the datacenter back, when it is found
 * down: the window opened for the outage starts from where the catch-up
 * still reads (ferry_window_start), and closes only after the hand-back. */
/* Normal shipping's writes to dc that went out (or wait for room) before
 * the catch-up began are in no re-ship table: one of them, old, could land
 * after the newer state of its record that the catch-up reads and sends,
 * and stay there, since normal shipping leaves the record's later entries to
 * the catch-up. So the catch-up reads nothing until they are dealt with (or
 * the datacenter is found down, which hands them to its window). */
static void
ferry_catchup_wait_sent(int dc, cluster_cfg *rcfg)
{
	bool said = false;
	while (ferry_inflight_floor(dc) != FERRY_LST_NONE && ferry_health_get(rcfg) != CLUSTER_DOWN &&
			!ferry_windows_quitting()) {
		if (!said) {
			ox_debug(QM_FERRY, "Catch-up: DC %s waits for the replies to normal shipping's writes before it reads",
					ferry_dc_name(dc));
			said = true;
		}
		ferry_sleep_ms(1);
	}
}

static void
ferry_catchup_run(int dc, ox_rbuffer_ctx *ctx)
{
	cluster_cfg *rcfg = &g_rcfg[dc];
	ferry_catchup_hold_set(dc, ferry_window_start(dc));
	// Sends to the datacenter are noted from before the first read.
	ferry_reship_enter(dc);
	ox_info(QM_FERRY,
			"DC %s takes writes slower than they come: it catches up from the digest log while the others go on",
			ferry_dc_name(dc));
	ferry_catchup_wait_sent(dc, rcfg);
	char who[96];
	snprintf(who, sizeof(who), "Catch-up: DC %s", ferry_dc_name(dc));
	ferry_reship_reader r;
	ferry_reship_reader_init(&r, "Catch-up: ", who, ferry_windows_quitting);
	ferry_reship_reader_take(&r, ctx);
	// Its datacenter alone; found down, it stops (the outage's window ships
	// the rest); its place in the log is held per chunk.
	ferry_reship_sent_hold sent;
	ferry_reship_road road = {0, ferry_dc_counters(rcfg), ferry_inflight_catchup_ring(dc), g_local_cluster,
			"Catch-up: ", dc, nullptr, nullptr, nullptr, nullptr, sent.s};
	std::unique_ptr<ferry_catchup_chunk> chunk(new (std::nothrow) ferry_catchup_chunk());
	uint64_t read = 0;
	bool caught_up = false;
	while (ferry_health_get(rcfg) != CLUSTER_DOWN) {
		int rv = ferry_reship_next(&r);
		if (rv == FERRY_RESHIP_QUIT) {
			break;
		}
		if (rv == FERRY_RESHIP_RECORD) {
			read++;
			if (!chunk) {
				// No memory for a chunk: one record at a time.
				if (ferry_reship_record(&road, &r.rec.diginfo, nullptr, 0) == FERRY_SHIP_DOWN) {
					break;
				}
				if (!ferry_behind_now(dc)) {
					ferry_catchup_hold_set(dc, ferry_sub_sat(r.rec.diginfo.digesttime, ferry_time_adjust()));
				}
				continue;
			}
			chunk->x[chunk->n++] = r.rec.diginfo;
			if (chunk->n < FERRY_CATCHUP_CHUNK) {
				continue;
			}
		}
		// What was read is shipped before anything is decided on it.
		if (chunk && chunk->n > 0) {
			uint64_t last = chunk->x[chunk->n - 1].digesttime;
			if (ferry_catchup_flush(&road, chunk.get()) == FERRY_SHIP_DOWN) {
				break;
			}
			// lst_main holds the log while records are left to it; after
			// the hand-back the place is what the rest of the read needs.
			if (!ferry_behind_now(dc)) {
				ferry_catchup_hold_set(dc, ferry_sub_sat(last, ferry_time_adjust()));
			}
			if (rv == FERRY_RESHIP_RECORD) {
				continue;
			}
		}
		if (!ferry_behind_now(dc)) {
			ox_info(QM_FERRY, "DC %s has caught up: %lu records read from the digest log", ferry_dc_name(dc),
					(unsigned long)read);
			caught_up = true;
			break;
		}
		// The rest of the read is held before normal shipping moves
		// lst_main past it.
		ferry_catchup_hold_set(dc, ferry_sub_sat(r.rec.diginfo.digesttime, ferry_time_adjust()));
		ferry_dc_behind_set(dc, false);
	}
	// Found down (or quitting): the outage's window ships the rest, records
	// read and not yet shipped too. Once caught up, behind is only ever set
	// again by normal shipping.
	if (!caught_up) {
		ferry_dc_behind_set(dc, false);
	}
	ferry_reship_leave(dc);
	ferry_catchup_hold_set(dc, FERRY_LST_NONE);
}

static void *
ferry_catchup_thread(void *arg)
{
	int dc = (int)(intptr_t)arg;
	ferry_catchup *c = &s_catchup[dc];
	ox_rbuffer_ctx *ctx;
	{
		std::lock_guard<std::mutex> g(c->lock);
		ctx = c->ctx;
	}
	for (;;) {
		ferry_catchup_run(dc, ctx);
		std::lock_guard<std::mutex> g(c->lock);
		// Normal shipping left records to the log again after the
		// hand-back: they lie after where this reader stands, or it has
		// read and shipped them already.
		if (!ferry_windows_quitting() && ferry_behind_now(dc)) {
			continue;
		}
		c->running = false;
		c->ctx = nullptr;
		break;
	}
	ox_rbuffer_closectx(ctx);
	g_catchups_ended.fetch_add(1);
	return nullptr;
}

static void ferry_catchup_spawn(int dc);

bool
ferry_behind_start(cluster_cfg *rcfg, int dc)
{
	if (dc < 0 || dc >= DC_MAX_NUM || !rcfg) {
		return false;
	}
	ferry_catchup *c = &s_catchup[dc];
	if (ferry_behind_now(dc)) {
		return true;
	}
	if (ferry_health_get(rcfg) == CLUSTER_DOWN || ferry_windows_quitting()) {
		return false;
	}
	// With no other datacenter, waiting for this one holds nobody back, and
	// normal shipping is the faster road.
	bool others = false;
	for (int i = 0; i < ferry_dc_configured() && !others; i++) {
		others = i != dc && g_rcfg[i].dc_inuse;
	}
	if (!others) {
		return false;
	}
	{
		std::lock_guard<std::mutex> g(c->lock);
		if (c->running) {
			// The catch-up there reads on past where normal shipping is.
			ferry_dc_behind_set(dc, true);
			return true;
		}
		// Placed before any record is left to the log.
		ox_rbuffer_ctx *ctx = ferry_catchup_place();
		if (!ctx) {
			return false;
		}
		c->ctx = ctx;
		c->running = true;
		ferry_dc_behind_set(dc, true);
	}
	// A thread that cannot be made now leaves the records in the log, held
	// there by lst_main, which stays put while they are left: the
	// housekeeper makes it later. Running it here instead would hold normal
	// shipping, the other datacenters' too, until this one caught up.
	ferry_catchup_spawn(dc);
	return true;
}

/* Makes the catch-up thread of dc, placed and behind; c->lock held. False
 * when it could not be made now (it stays unstarted). */
static bool
ferry_catchup_spawn_locked(int dc)
{
	ferry_catchup *c = &s_catchup[dc];
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_t th;
	int rv = g_ferry_catchup_spawn(&th, &attr, ferry_catchup_thread, (void *)(intptr_t)dc);
	pthread_attr_destroy(&attr);
	c->unstarted = rv != 0;
	if (rv != 0) {
		ox_warning(QM_FERRY, "Catch-up: no thread could be made for DC %s (%s): its records wait in the digest log",
				ferry_dc_name(dc), ox_strerror(rv));
		return false;
	}
	g_catchups_started.fetch_add(1);
	return true;
}

static void
ferry_catchup_spawn(int dc)
{
	std::lock_guard<std::mutex> g(s_catchup[dc].lock);
	ferry_catchup_spawn_locked(dc);
}

void
ferry_catchup_tend(void)
{
	for (int dc = 0; dc < DC_MAX_NUM; dc++) {
		ferry_catchup *c = &s_catchup[dc];
		std::lock_guard<std::mutex> g(c->lock);
		if (!c->unstarted) {
			continue;
		}
		if (ferry_windows_quitting()) {
			// Told to end (tests): nobody will read for it.
			ox_rbuffer_closectx(c->ctx);
			c->ctx = nullptr;
			c->running = false;
			c->unstarted = false;
			ferry_dc_behind_set(dc, false);
			continue;
		}
		ferry_catchup_spawn_locked(dc);
	}
}
