/*
 * Shipping: one record (or delete) to one datacenter through the client's
 * asynchronous write engine, the engine's reply callbacks, and the relog that
 * puts a digest back on the digest-log queue to be read, fetched and shipped
 * again from scratch.
 *
 * ferry_queue_digest runs on the client's batch threads, the record-fetch
 * workers, the main thread (deletes), window managers and failed-node threads
 * at once, several of them for the same datacenter; the callbacks run on the
 * engine's receiver threads. Nothing here takes a lock of its own: counters
 * are atomic additions, a datacenter's health changes by compare-and-set, and
 * the free pool and the digest-log queue are thread-safe queues.
 *
 * A datacenter that is behind (its share of the engine stays full) is
 * caught up from the digest log by a thread of its own (ferry_catchup.cpp):
 * normal shipping leaves that datacenter's records in the log and goes on
 * with the others, so that a slow or hung datacenter paces only itself, and
 * nothing it has not taken lives only in memory.
 *
 * A shipping record (digestinfo) goes to the engine as the write's user data
 * and comes back to the free pool in the callback. Every path that ends
 * without handing it to the engine puts it back itself, once: the engine
 * calls back only for a send that returned 0.
 */
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ferry_fetch.h"
#include "ferry_order.h"
#include "ferry_ship.h"
#include "ferry_catchup.h"
#include "ferry_dc.h"
#include "ferry_dlogreader.h"
#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/ferry.h"
#include "tamberlin/ka_async.h"
#include "tamberlin/ka_cluster.h"
#include "tamberlin/ka_request.h"
#include "tamberlin/log_limit.h"
#include "tamberlin/ox_clock.h"
#include "tamberlin/ox_random.h"

/* Used when the configured timeout is not usable: a send without a deadline
 * would never report a datacenter that went away. */
#define FERRY_SHIP_DEFAULT_TIMEOUT 30000

/* ---- The free pool ------------------------------------------------------ */

static digestinfo *
ferry_diginfo_take(void)
{
	digestinfo *di = nullptr;
	if (g_diginfo_freepool_q && ox_queue_pop(g_diginfo_freepool_q, &di, OX_QUEUE_NOWAIT) == OX_QUEUE_OK && di) {
		return di;
	}
	return (digestinfo *)ox_malloc(sizeof(digestinfo));
}

/* The road of the re-ship this thread is sending (ferry_ship_road_begin):
 * its ring, the digest time of the record, and the mark taken before the
 * record was read. No ring: normal shipping. */
struct ferry_send_road {
	ferry_inflight_ring *ring;
	uint64_t time;
	uint64_t mark;
};
static thread_local ferry_send_road t_reship_road = {nullptr, 0, 0};
static thread_local bool t_probe = false;

void
ferry_ship_road_begin(ferry_inflight_ring *ring, uint64_t t, uint64_t mark)
{
	t_reship_road = {ring, t, mark};
}

void
ferry_ship_road_end(void)
{
	t_reship_road = {nullptr, 0, 0};
}

void
ferry_ship_road_probe(bool on)
{
	t_probe = on;
}

/* A write about to be handed over, counted as awaiting its reply at dc in
 * the ring of its road (normal shipping's batch group without one) from
 * before anything is decided on it, until it is dealt with or given up. */
struct ferry_send_count {
	ferry_inflight_ring *ring;
	int dc;
	int group;
	bool kept = false;
	ferry_send_count(ferry_inflight_ring *r, int d, uint64_t t)
		: ring(r), dc(d), group(r ? ferry_inflight_road_take(r, d, t) : ferry_inflight_take(d))
	{
	}
	~ferry_send_count()
	{
		if (kept) {
			return;
		}
		if (ring) {
			ferry_inflight_road_done(ring, group, dc);
		} else {
			ferry_inflight_done(group, dc);
		}
	}
	ferry_send_count(const ferry_send_count &) = delete;
	ferry_send_count &operator=(const ferry_send_count &) = delete;
};

/* Every record taken for a send comes back here once it is dealt with: sent
 * and called back, or not sent at all. */
static void
ferry_diginfo_release(digestinfo *di)
{
	if (!di) {
		return;
	}
	if (di->inflight_ring) {
		ferry_inflight_road_done(di->inflight_ring, di->inflight_group, di->inflight_dc);
	} else {
		ferry_inflight_done(di->inflight_group, di->inflight_dc);
	}
	ferry_reship_unclaim(di->inflight_dc, di->order_kind, di->order_slot);
	di->order_slot = -1;
	if (g_diginfo_freepool_q && ox_queue_push(g_diginfo_freepool_q, &di) == OX_QUEUE_OK) {
		return;
	}
	ox_free(di);
}

static uint64_t
ferry_since(uint64_t starttime)
{
	uint64_t now = ox_getms();
	return now > starttime ? now - starttime : 0;
}

/* ---- A write that failed ------------------------------------------------- */

/* A write to rcfg went without its reply (receiver thread): the datacenter's
 * health is checked now, as after a failed send, since repeated unanswered
 * writes count its node unreachable; found down, it goes to its window
 * manager. True when a window opened for an outage holds the write, which
 * therefore needs no relog: it went out from normal shipping (or its
 * catch-up) while the datacenter was up (window_from), the datacenter has
 * gone down since, and lst_main at that change (where the window starts,
 * less the margin) was not far past the write. The window ships the record again even when it came
 * before this callback. */
static bool
ferry_window_holds(const digestinfo *di)
{
	cluster_cfg *rcfg = di->rcfg;
	int dc = rcfg ? ferry_dc_index(rcfg) : -1;
	if (dc < 0 || !rcfg->asc) {
		return false;
	}
	if (ferry_health_get(rcfg) != CLUSTER_DOWN && tamberlin_check_cluster_health(rcfg->asc) == TAMBERLIN_FAIL_DC_DOWN) {
		ferry_dc_found_down(rcfg, di->cntr, 0);
	}
	return ferry_dc_outage_holds(dc, di->window_from, di->outages);
}

/* A good reply from di's datacenter (receiver thread). */
static void
ferry_write_answered(const digestinfo *di)
{
	ferry_dc_write_answered(di->rcfg ? ferry_dc_index(di->rcfg) : -1);
}

/* A write to di's datacenter came back to be shipped again (receiver
 * thread), with result rv: true when a window holds it, else the caller
 * relogs it. A datacenter whose writes all fail, with a code that asks for
 * another try as much as with no reply, must not fill the digest log with
 * relogs that the other datacenters are sent again too: past
 * FERRY_DC_FAILED_WRITES_DOWN in a row its nodes count unreachable, so that
 * it is found down and goes to its window until the tend finds them
 * answering again. */
static bool
ferry_write_failed(const digestinfo *di, int rv)
{
	cluster_cfg *rcfg = di->rcfg;
	int dc = rcfg ? ferry_dc_index(rcfg) : -1;
	if (dc >= 0 && rcfg->asc) {
		uint32_t n = ferry_dc_write_failed(dc);
		if (n % FERRY_DC_FAILED_WRITES_DOWN == 0) {
			ox_warning(QM_FERRY,
					"DC %s: %u writes in a row failed without one good reply (the last with %d). Counting it down "
					"until it answers again",
					ferry_dc_name(dc), n, rv);
			tamberlin_cluster_set_unreachable(rcfg->asc, "failed every write of a long run");
		}
	}
	return ferry_window_holds(di);
}

/* ---- Sending -------------------------------------------------------------- */

static uint32_t
ferry_remote_ttl(uint32_t void_time, uint32_t now, uint64_t max_ttl, cluster_cfg *rcfg, counters *cntr, bool *skip)
{
	*skip = false;
	if (void_time == 0) {
		return rcfg->infinite_ttl_value;
	}
	if (void_time <= now) {
		ox_debug(QM_FERRY, "Got an expired record. Skipping it");
		ox_atomic64_add(&cntr->remote_ship_skipped_expired, 1);
		*skip = true;
		return 0;
	}
	uint64_t ttl = void_time - now;
	if (max_ttl != 0 && ttl > max_ttl) {
		ox_debug(QM_FERRY, "Flooring Record TTL to Max TTL");
		ttl = max_ttl;
	} else if (max_ttl == 0 && ttl > FERRY_MAX_MAX_TTL) {
		ox_info(QM_FERRY, "TTL > 10 years and Max TTL not set. Resetting it to default");
		ttl = 0;
	}
	return ttl > UINT32_MAX ? UINT32_MAX : (uint32_t)ttl;
}

static uint64_t
ferry_ship_bytes(const char *nsname, const ka_bin *bin, int n_bins)
{
	uint64_t e = strlen(nsname) + 5 + 26 + 13;
	for (int i = 0; bin && i < n_bins; i++) {
		size_t vsz = 0;
		ka_value_to_op_get_size(&bin[i], &vsz);
		e += strnlen(bin[i].bin_name, sizeof(bin[i].bin_name)) + 8 + vsz;
	}
	return e;
}

/* ---- A datacenter that is behind --------------------------------------- */

/* Normal shipping waits this long for room in a datacenter's share of the
 * engine, or for a send the datacenter holds up, before it leaves that
 * datacenter's records to the digest log and its catch-up: well past what a
 * datacenter that keeps up stalls on a loaded machine, since the catch-up
 * sends the batch in progress again. */
#define FERRY_BEHIND_WAIT_MS 200

static void
ferry_write_params(ka_write_parameters *wp, uint32_t ttl, uint32_t gen, bool gencheck)
{
	ka_write_parameters_set_default(wp);
	wp->record_ttl = ttl;
	int32_t timeout = __atomic_load_n(&g_xcfg.ferry_timeout, __ATOMIC_RELAXED); // set-config may change it
	wp->timeout_ms = timeout > 0 ? timeout : FERRY_SHIP_DEFAULT_TIMEOUT;
	wp->generation = gen;
	wp->use_generation_gt = __atomic_load_n(&g_xcfg.ferry_fwd_with_gencheck, __ATOMIC_RELAXED) ? gencheck : false;
}

static int ferry_send(cluster_cfg *rcfg, digestinfo *di, char *nsname, char *setname, ka_bin *bin, int n_bins,
		const ka_write_parameters *wp, ox_node node_id);

void (*g_ferry_ship_not_behind_hook)(int dc) = nullptr;

/* ferry_queue_digest, for normal shipping of a record read at mark (taken
 * before its batch was read; FERRY_RESHIP_NO_MARK orders it against no
 * road's send that came after). */
static int
ferry_queue_digest_at(cluster_cfg *rcfg, char *nsname, const ka::ox_digest *keyd, char *setname,
		uint32_t record_void_time, ka_bin *bin, int n_bins, int nsid, uint32_t gen, ox_node mnode, counters *cntr,
		bool gencheck, ox_node node_id, bool is_delete, uint64_t mark)
{
	uint64_t max_ttl = nsid >= 0 && nsid < NAMESPACE_MAX_NUM ? g_ns_xcfg_opt[nsid].max_ttl : 0;
	uint32_t now = (uint32_t)ox_secs_since_kaepoch();

	ferry_inflight_ring *ring = t_reship_road.ring;
	if (ferry_health_get(rcfg) == CLUSTER_DOWN && !(ring && t_probe)) {
		return FERRY_SHIP_DOWN;
	}
	int dc = ferry_dc_index(rcfg);
	// Counted as awaiting its reply before it looks whether the datacenter
	// is behind: a catch-up that begins meanwhile waits for every write that
	// did not see it begin, which no re-ship table would order.
	ferry_send_count counted(ring, dc, t_reship_road.time);
	// A datacenter that is behind gets normal shipping's records from its
	// catch-up, which reads them from the digest log.
	if (node_id == 0 && !ring && ferry_behind_now(dc)) {
		return FERRY_SHIP_LEFT;
	}
	if (g_ferry_ship_not_behind_hook) {
		g_ferry_ship_not_behind_hook(dc);
	}
	uint32_t ttl = 0;
	if (!is_delete) {
		bool skip;
		ttl = ferry_remote_ttl(record_void_time, now, max_ttl, rcfg, cntr, &skip);
		if (skip) {
			return FERRY_SHIP_DONE;
		}
	}
	if (!nsname || !*nsname) {
		ox_warning(QM_FERRY, "Got a record with an empty namespace. Skipping it");
		return FERRY_SHIP_DONE;
	}

	// Ordered against the other sends of the digest to the datacenter
	// (ferry_order.h): a road sends only what it read after the last send
	// there and once no other's write is in flight; normal shipping
	// overtakes no road's write in flight, nor sends a state read before a
	// road's send.
	uint32_t sender = ferry_order_sender_of(ring, dc);
	int kind = ferry_order_sender_kind(sender);
	int32_t order_slot = -1;
	if (ring) {
		if (!ferry_reship_claim(dc, sender, keyd->digest, t_reship_road.mark, &order_slot)) {
			return FERRY_SHIP_STALE;
		}
	} else if (!ferry_reship_note(dc, keyd->digest, mark, &order_slot)) {
		ox_debug(QM_FERRY, "A re-ship of the digest went to the datacenter, or awaits its reply there. Relogging digest.");
		ferry_relog_digest(nsid, gen, mnode, keyd, cntr, is_delete);
		return FERRY_SHIP_DONE;
	}

	digestinfo *di = ferry_diginfo_take();
	if (!di) {
		// Nothing is in flight that could bring the record back later.
		ox_warning(QM_FERRY, "Out of memory. Could not allocate memory to maintain digest info");
		ferry_reship_unclaim(dc, kind, order_slot);
		ferry_relog_digest(nsid, gen, mnode, keyd, cntr, is_delete);
		return FERRY_SHIP_DONE;
	}
	di->ns_id = nsid;
	di->generation = gen;
	di->masternode = mnode;
	di->digest = *keyd;
	di->cntr = cntr;
	di->is_delete = is_delete;
	// The count goes with the record now, given back when it is released.
	di->inflight_dc = (int16_t)dc;
	di->inflight_ring = ring;
	di->inflight_group = (int16_t)counted.group;
	counted.kept = true;
	di->order_slot = order_slot;
	di->order_kind = kind;
	di->probe = ring && t_probe;
	di->rcfg = rcfg;
	di->window_from = FERRY_LST_NONE;
	di->outages = 0;
	// Only the writes of normal shipping and of a catch-up may be left to a
	// window: they lie after lst_main, where the window opened for an outage
	// starts. A re-shipped one can be far older.
	if (node_id == 0 && dc >= 0 && (!ring || ring == ferry_inflight_catchup_ring(dc))) {
		di->outages = ferry_dc_outages(dc);
		if (ferry_health_get(rcfg) == CLUSTER_UP) {
			di->window_from = ox_atomic64_get(&g_lastshiptime[dc].lst_main);
		}
	}

	ka_write_parameters wp;
	ferry_write_params(&wp, ttl, gen, gencheck);
	return ferry_send(rcfg, di, nsname, setname, bin, n_bins, &wp, node_id);
}

int
ferry_queue_digest(cluster_cfg *rcfg, char *nsname, const ka::ox_digest *keyd, char *setname, uint32_t record_void_time,
		ka_bin *bin, int n_bins, int nsid, uint32_t gen, ox_node mnode, counters *cntr, bool gencheck, ox_node node_id,
		bool is_delete)
{
	return ferry_queue_digest_at(rcfg, nsname, keyd, setname, record_void_time, bin, n_bins, nsid, gen, mnode, cntr,
			gencheck, node_id, is_delete, FERRY_RESHIP_NO_MARK);
}

/* The digest of a write that must go back through the digest log. A write
 * whose reply never came, or failed, may still be applied at the
 * datacenter, late, over a newer write of the record sent meanwhile; so the
 * relog of a write carries generation 0, which the reader ships whatever was
 * written since (a must-ship digest), and the record's current state goes
 * out after it. */
static void
ferry_relog_shipped(const digestinfo *di)
{
	if (di->probe) {
		return; // its window ships the record after it
	}
	ferry_relog_digest(di->ns_id, di->is_delete ? di->generation : 0, di->masternode, &di->digest, di->cntr,
			di->is_delete);
}

/* Sends di's write (or delete) until the engine takes it: FERRY_SHIP_DONE
 * when it did, or when it was relogged; FERRY_SHIP_DOWN when the datacenter
 * was found down; FERRY_SHIP_LEFT when normal shipping left the record to
 * the datacenter's catch-up. */
static int
ferry_send(cluster_cfg *rcfg, digestinfo *di, char *nsname, char *setname, ka_bin *bin, int n_bins,
		const ka_write_parameters *wp, ox_node node_id)
{
	const ka::ox_digest *keyd = &di->digest;
	counters *cntr = di->cntr;
	int dc = ferry_dc_index(rcfg);
	// Only normal shipping leaves a datacenter behind: a window, a
	// failed-node run or a catch-up may wait for its datacenter as long as
	// it takes, on a thread of its own.
	bool may_leave = node_id == 0 && dc >= 0 && !di->inflight_ring;
	uint64_t trid = rand_64();
	uint64_t bytes = ferry_ship_bytes(nsname, bin, n_bins);
	uint64_t full_since = 0;
	KA_TRACE(ka_trace_caller[KA_TRACE_HANDED] = ka_trace_now_us();)

	int build_failures = 0;
	for (;;) {
		uint64_t t0 = ox_getms();
		int rv = di->is_delete ?
				tamberlin_async_delete_digest_relay(rcfg->asc, nsname, keyd, wp, di) :
				tamberlin_async_put_digest_relay(rcfg->asc, nsname, keyd, setname, bin, n_bins, wp, trid, di);
		if (rv == TAMBERLIN_FAIL_ASYNCQ_FULL) {
			// The datacenter's share is full of writes that may never be
			// answered: once it is found down, its records go to its window.
			if (ferry_health_get(rcfg) == CLUSTER_DOWN) {
				ferry_diginfo_release(di);
				return FERRY_SHIP_DOWN;
			}
			// Full for long: the other datacenters do not wait for this one.
			uint64_t t = ox_getms();
			if (full_since == 0) {
				full_since = t;
			} else if (may_leave && t - full_since >= FERRY_BEHIND_WAIT_MS && ferry_behind_start(rcfg, dc)) {
				ferry_diginfo_release(di);
				return FERRY_SHIP_LEFT;
			}
			ferry_sleep_ms(1);
			continue;
		}
		// A send the datacenter held up: the next records do not wait for it.
		if (may_leave && rv == TAMBERLIN_OK && ox_getms() - t0 >= FERRY_BEHIND_WAIT_MS) {
			ferry_behind_start(rcfg, dc);
		}
		ox_atomic64_add(&cntr->remote_ship_total_bytes, (int64_t)bytes);
		if (rv == TAMBERLIN_OK) {
			return FERRY_SHIP_DONE; // the callback owns di now
		}
		if (rv == TAMBERLIN_FAIL_TIMEOUT) {
			// At once: the send has waited out its deadline already, and the
			// node it could not reach counts unreachable now.
			if (tamberlin_check_cluster_health(rcfg->asc) == TAMBERLIN_FAIL_DC_UP) {
				continue;
			}
			ferry_dc_found_down(rcfg, cntr, node_id);
			ferry_diginfo_release(di);
			return FERRY_SHIP_DOWN;
		}
		ox_info(QM_FERRY, "Async put failed with error %d", rv);
		if (rv == TAMBERLIN_FAIL_CLIENT && ++build_failures >= FERRY_SEND_BUILD_ATTEMPTS) {
			// A request that cannot be built will not build the next time
			// either: the digest comes back through the log instead of
			// holding this thread.
			ox_warning(QM_FERRY, "Could not send a record to the datacenter after %d attempts. Relogging digest",
					build_failures);
			ox_atomic64_add(&cntr->remote_ship_clientfail, 1);
			ferry_relog_shipped(di);
			ferry_diginfo_release(di);
			return FERRY_SHIP_DONE;
		}
		ferry_sleep_ms(1000);
		// Found down meanwhile: its window manager ships this record's time
		// again, and sending on to a datacenter that is down would hold this
		// thread, and every other datacenter's shipping behind it, until it
		// comes back.
		if (ferry_health_get(rcfg) == CLUSTER_DOWN) {
			ferry_diginfo_release(di);
			return FERRY_SHIP_DOWN;
		}
	}
}

/* ---- Reply callbacks (receiver threads) ------------------------------------ */

/* A write's outcome came back (receiver thread): counted, with its time
 * since starttime, in the two counters named; the write's record, or NULL
 * for none. */
template <typename C>
static digestinfo *
ferry_reply_counted(void *udata, C counters::*count, C counters::*latency, uint64_t starttime)
{
	auto *di = (digestinfo *)udata;
	if (di) {
		ox_atomic64_add(&(di->cntr->*count), 1);
		ox_atomic64_add(&(di->cntr->*latency), (int64_t)ferry_since(starttime));
	}
	return di;
}

/* Replies of a datacenter that refused a write for good: each counts as a
 * server failure and says why. */
typedef struct ferry_refusal_s {
	int rv;
	const char *why;
} ferry_refusal;

static const ferry_refusal FERRY_REFUSALS[] = {
		{TAMBERLIN_FAIL_PARAMETER,
				"Error: It looks bad parameters are passed for write of destination DC. Maybe namespace config is not correct. Please check."},
		{TAMBERLIN_FAIL_KEY_EXISTS, "Error: The key exists on destination DC."},
		{TAMBERLIN_FAIL_BIN_EXISTS, "Error: The bin exists on destination DC."},
		{TAMBERLIN_FAIL_INCOMPATIBLE_TYPE, "Error: Can not write to destination DC because of bin incompatible type."},
		{TAMBERLIN_FAIL_RECORD_TOO_BIG, "Error: It seems record size is bigger than destination DC write block size."},
};

void
ferry_sendsuccess_cb_fn(void *udata, int rv, uint64_t starttime)
{
	digestinfo *di =
			ferry_reply_counted(udata, &counters::remote_ship_total, &counters::remote_ship_latency, starttime);
	if (!di) {
		return;
	}
	counters *cntr = di->cntr;
	if (di->is_delete) {
		ox_atomic64_add(&cntr->remote_ship_delete_total, 1);
	}
	bool relog = false;
	for (const ferry_refusal &r : FERRY_REFUSALS) {
		if (r.rv == rv) {
			ox_warning(QM_FERRY, "%s", r.why);
			ox_atomic64_add(&cntr->remote_ship_serverfail, 1);
			ferry_write_answered(di);
			ferry_diginfo_release(di);
			return;
		}
	}
	switch (rv) {
	case TAMBERLIN_OK:
	case TAMBERLIN_FAIL_GENERATION:
		break;
	case TAMBERLIN_FAIL_NOTFOUND:
		if (!di->is_delete) {
			ox_warning(QM_FERRY, "Error: Record not found.");
			ox_atomic64_add(&cntr->remote_ship_serverfail, 1);
		}
		break;
	case TAMBERLIN_FAIL_NOFERRY:
		ox_debug(QM_FERRY, "No RELAY running on remote cluster causing write rejection. Relogging digest...");
		relog = true;
		break;
	case TAMBERLIN_FAIL_KEY_BUSY:
		ox_debug(QM_FERRY,
				"Busy Key causing write rejection. Consider increasing transaction pending queue limit. Relogging digest...");
		relog = true;
		break;
	case TAMBERLIN_FAIL_UNKNOWN:
	case TAMBERLIN_FAIL_CLUSTER_KEY_MISMATCH:
	case TAMBERLIN_FAIL_PARTITION_OUT_OF_SPACE:
	case TAMBERLIN_FAIL_SERVERSIDE_TIMEOUT:
	case TAMBERLIN_FAIL_UNAVAILABLE:
		relog = true;
		break;
	default: {
		ox_atomic64_add(&cntr->remote_ship_serverfail, 1);
		// Counted only, as the protocol asks; but such a code (one this
		// shipper has no rule for, or none the protocol names) may mean the
		// change is missing there, and an operator must hear of it (once a
		// minute at most: a datacenter may give it to every write).
		static ox_log_limit s_unnamed_codes;
		uint64_t held = 0;
		if (ox_log_limit_pass(&s_unnamed_codes, ox_getms(), 60000, &held)) {
			int dc = di->rcfg ? ferry_dc_index(di->rcfg) : -1;
			ox_warning(QM_FERRY,
					"DC %s answered a write with result %d, which is neither retried nor relogged: the change may "
					"be missing there (%lu more such replies since the last such line)",
					ferry_dc_name(dc), rv, (unsigned long)held);
		}
		break;
	}
	}
	if (relog) {
		ox_atomic64_add(&cntr->remote_ship_serverfail, 1);
		if (ferry_write_failed(di, rv)) {
			ox_debug(QM_FERRY,
					"Got return code %d in the success callback function. The datacenter is down: its window ships it again.",
					rv);
		} else {
			ox_debug(QM_FERRY, "Got return code %d in the success callback function. Relogging digest.", rv);
			ferry_relog_shipped(di);
		}
	} else {
		ferry_write_answered(di);
	}
	ferry_diginfo_release(di);
}

void
ferry_sendfail_cb_fn(void *udata, int rv, uint64_t starttime)
{
	digestinfo *di = ferry_reply_counted(udata, &counters::remote_ship_clientfail, &counters::remote_ship_fail_latency,
			starttime);
	if (!di) {
		return;
	}
	if (ferry_write_failed(di, rv)) {
		ox_debug(QM_FERRY,
				"Failed to get response for a sent record. Return value=%d. The datacenter is down: its window ships it again.",
				rv);
	} else {
		ox_debug(QM_FERRY, "Failed to get response for a sent record. Return value=%d. Requeuing to digest log.", rv);
		ferry_relog_shipped(di);
	}
	ferry_diginfo_release(di);
}

/* ---- Relog ----------------------------------------------------------------- */

void
ferry_relog_digest(int nsid, uint32_t generation, ox_node masternode, const ka::ox_digest *keyd, counters *cntr,
		bool is_delete)
{
	(void)masternode; // a relogged digest is this node's to ship, whoever mastered it
	ferry_msg msg;
	memset(&msg, 0, sizeof(msg));
	msg.xm_type = FERRY_MSG_TYPE_DIGESTINFO;
	msg.data.diginfo.ns_id = nsid;
	msg.data.diginfo.generation = generation;
	msg.data.diginfo.digesttime = ferry_stamp_clock();
	msg.data.diginfo.masternode = 0;
	memcpy(msg.data.diginfo.digest, keyd->digest, sizeof(msg.data.diginfo.digest));
	msg.data.diginfo.delete_flag = is_delete ? (RELAY_DELETE_FLAG | RELAY_DELETE_RELOG_FLAG) : 0;

	if (!ferry_ns_known(nsid)) {
		ox_warning(QM_FERRY, "Got digest packet for an unknown namespace with id %d while relogging... Skipping it",
				nsid);
		return;
	}
	if (ferry_dlog_q_push_relog(&msg, g_ferry_cntr ? g_ferry_cntr : cntr) != FERRY_DLOG_Q_QUEUED) {
		// The change is lost for the datacenters that did not take it: say
		// so, once a second at most (a writer that cannot write fills the
		// queue for every failed write).
		static ox_log_limit s_relog_lost;
		uint64_t held = 0;
		if (ox_log_limit_pass(&s_relog_lost, ox_getms(), 1000, &held)) {
			ox_warning(QM_FERRY,
					"Could not relog the digest %lx of namespace id %d: the digest-log queue is full. The change is "
					"lost for the datacenters that did not take it (%lu more relogs lost since the last such line)",
					ferry_digest_head(keyd->digest), nsid, (unsigned long)held);
		}
		return;
	}
	ox_atomic64_add(&cntr->dlog_pkts_relogged, 1);
	if (is_delete) {
		ox_atomic64_add(&cntr->dlog_deletes_relogged, 1);
	}
	ox_detail(QM_FERRY, "Relogged the digest %lx to be considered again", ferry_digest_head(keyd->digest));
}

/* ---- Deletes (main thread, window managers) --------------------------------- */

int
ferry_delete_check_local(const char *ns_name, const ka::ox_digest *d)
{
	int rv = g_local_cluster ? tamberlin_exists_digest(g_local_cluster, ns_name, d, nullptr, 0, 200, nullptr) :
							   TAMBERLIN_FAIL_CLIENT;
	if (rv == TAMBERLIN_OK) {
		ox_debug(QM_FERRY, "Record found for delete. Will not ship delete");
		if (g_ferry_cntr) {
			ox_atomic64_add(&g_ferry_cntr->dlog_deletes_canceled, 1);
		}
		return 0;
	}
	if (rv != TAMBERLIN_FAIL_NOTFOUND) {
		// Only "not found" proves the record is gone: a delete shipped on a
		// time-out could remove a record written again since.
		ox_debug(QM_FERRY, "Could not check the record of a delete (error %d).", rv);
		return -1;
	}
	ox_detail(QM_FERRY, "Record not found for delete. Expected");
	return 1;
}

bool
ship_delete(ferry_msg_digestinfo *xmdinfo)
{
	int nsid = xmdinfo->ns_id;
	if (nsid < 1 || nsid >= NAMESPACE_MAX_NUM || !g_ns_xcfg_opt[nsid].ns_name) {
		ox_warning(QM_FERRY, "Got a delete of an unknown namespace with id %d. Skipping it", nsid);
		return false;
	}
	ns_config_opt *ns = &g_ns_xcfg_opt[nsid];
	ka::ox_digest d;
	memcpy(d.digest, xmdinfo->digest, sizeof(d.digest));

	// A delete read again on a resume was logged before the restart, and the
	// record may have been written again since: like a relogged one, it goes
	// out only when the record is gone here.
	if (__atomic_load_n(&g_xcfg.ferry_check_data_before_delete, __ATOMIC_RELAXED) ||
			(xmdinfo->delete_flag & RELAY_DELETE_RELOG_FLAG) || xmdinfo->digesttime < g_boottime) {
		int gone = ferry_delete_check_local(ns->ns_name, &d);
		if (gone == 0) {
			// A relogged delete was sent once already, and may yet be
			// applied at a datacenter, late, after the record made anew
			// here was shipped: the record's current state goes out again
			// after it (generation 0: whatever was written since).
			if (xmdinfo->delete_flag & RELAY_DELETE_RELOG_FLAG) {
				ox_debug(QM_FERRY, "A relogged delete of a record that exists again: shipping the record again.");
				ferry_relog_digest(nsid, 0, xmdinfo->masternode, &d, g_ferry_cntr, false);
			}
			return false;
		}
		if (gone < 0) {
			ox_debug(QM_FERRY, "Relogging the delete.");
			ferry_relog_digest(nsid, xmdinfo->generation, xmdinfo->masternode, &d, g_ferry_cntr, true);
			return false;
		}
	}

	ferry_ship_to_ns_dcs(nsid, ns->ns_name, &d, nullptr, 0, nullptr, 0, xmdinfo->generation, xmdinfo->masternode,
			g_ferry_cntr, false, true, xmdinfo->digesttime);
	return true;
}

void
ferry_ship_to_ns_dcs(int nsid, char *nsname, const ka::ox_digest *digest, char *set, uint32_t void_time, ka_bin *bins,
		int n_bins, uint32_t generation, ox_node masternode, counters *cntr, bool gencheck, bool is_delete,
		uint64_t digesttime)
{
	const ns_config_opt *ns = &g_ns_xcfg_opt[nsid];
	uint32_t n = ns->ns_dclist_v ? ox_vector_size(ns->ns_dclist_v) : 0;
	// The record was read in the batch in progress: a road's send of it
	// after the batch began may carry a newer state than this one.
	uint64_t mark = ferry_dlogreader_batch_mark();
	for (uint32_t i = 0; i < n && i < DC_MAX_NUM; i++) {
		int dc = ns->ns_dc_ids[i];
		if (dc < 0 || dc >= DC_MAX_NUM) {
			ox_warning(QM_FERRY, "Encountered a null dcid in the list of dcs to replicate to");
			continue;
		}
		cluster_cfg *rcfg = &g_rcfg[dc];
		const char *dc_name = g_dc_xcfg_opt[dc].dc_name;
		ox_detail(QM_FERRY, "Namespace '%s' is being shipped to '%s' datacenter", ns->ns_name, dc_name);
		if (!rcfg->asc) {
			if (is_delete) {
				ox_warning(QM_FERRY, "Got a delete of ns '%s' whose remote cluster '%s' is uninitialized.Skipping it.",
						ns->ns_name, dc_name);
			} else {
				ox_warning(QM_FERRY,
						"Got a record of namespace '%s' whose destination cluster '%s' is uninitialized. Skipping it.",
						ns->ns_name, dc_name);
			}
			continue;
		}
		int rv = ferry_queue_digest_at(rcfg, nsname, digest, set, void_time, bins, n_bins, nsid, generation,
				masternode, cntr, gencheck, 0, is_delete, mark);
		// Only a record really handed over moves the datacenter's last-ship
		// time; a datacenter down, in window shipping or behind keeps it, so
		// that its window or catch-up starts early enough.
		if (rv == FERRY_SHIP_DONE && ferry_health_get(rcfg) == CLUSTER_UP) {
			ferry_update_lst_for_this_node(digesttime, MAIN_THREAD, dc);
			ox_atomic64_add(is_delete ? &cntr->per_dc_counters[dc].delete_ship_attempts :
										&cntr->per_dc_counters[dc].record_ship_attempts,
					1);
		}
	}
}

/* ---- Transaction ids --------------------------------------------------------- */

/* The shipper's own pool, apart from the foundation's: ids are drawn from
 * its end towards its start, and it is seeded once. */
static uint8_t rand_buf[8192];
static uint32_t rand_buf_off = 0;
static int seeded = 0;
static pthread_mutex_t rand_buf_lock = PTHREAD_MUTEX_INITIALIZER;

uint64_t
rand_64(void)
{
	pthread_mutex_lock(&rand_buf_lock);
	if (rand_buf_off <= 7) {
		if (ox_rand_fill(rand_buf, sizeof(rand_buf), &seeded) != 0) {
			pthread_mutex_unlock(&rand_buf_lock);
			return 0;
		}
		rand_buf_off = sizeof(rand_buf);
	}
	rand_buf_off -= 8;
	uint64_t v;
	memcpy(&v, rand_buf + rand_buf_off, sizeof(v));
	pthread_mutex_unlock(&rand_buf_lock);
	return v;
}
