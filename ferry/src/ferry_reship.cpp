/*
 * The order of a re-ship against the other sends of the same digest to the
 * same datacenter, and the read and send that every road ships through
 * (ferry_reship.h says why and how).
 *
 * Why the two sides can trust what they see: a road claims its slot, then
 * reads the slot's last noted send; normal shipping notes its send in the
 * slot, then reads the slot's claims; all four are sequentially consistent,
 * so at least one of the two sees the other, and either the road reads
 * again or normal shipping relogs (or both, which costs a send, not a
 * record).
 */
#include "ferry_reship.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "ferry_dlogreader.h"
#include "ferry_seek.h"
#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/ox_clock.h"
#include "tamberlin/rbuffer.h"

/* Slots of a datacenter's table: a power of two. A road has at most its
 * share of the engine's writes in flight, so few of normal shipping's sends
 * meet a claimed slot. */
#define FERRY_RESHIP_SLOTS 16384

namespace {

struct reship_dc {
	/* Roads shipping to the datacenter, and claims held there: while it is
	 * 0, nothing is noted. */
	std::atomic<int32_t> active{0};
	std::atomic<uint64_t> noted[FERRY_RESHIP_SLOTS];
	std::atomic<uint32_t> claims[FERRY_RESHIP_SLOTS];
};

reship_dc s_reship[DC_MAX_NUM];
/* Sends noted, over every datacenter: a mark is a place in this count. */
std::atomic<uint64_t> s_reship_seq{0};

bool
reship_dc_valid(int dc)
{
	return dc >= 0 && dc < DC_MAX_NUM;
}

uint32_t
reship_slot(const uint8_t digest[20])
{
	// Mixed from the first twelve bytes, not taken from a few: digests made
	// by hand (tools, tests) differ only in their first bytes, and sharing
	// a slot would relog every send there while a road's write awaits.
	uint64_t a;
	uint32_t b;
	memcpy(&a, digest, sizeof(a));
	memcpy(&b, digest + 8, sizeof(b));
	uint64_t h = a * 0x9E3779B97F4A7C15ULL + b * 0xC2B2AE3D27D4EB4FULL;
	return (uint32_t)(h >> 32) & (FERRY_RESHIP_SLOTS - 1);
}

void
reship_noted(reship_dc *d, uint32_t slot)
{
	uint64_t s = s_reship_seq.fetch_add(1) + 1;
	uint64_t cur = d->noted[slot].load();
	while (cur < s && !d->noted[slot].compare_exchange_weak(cur, s)) {
	}
}

} // namespace

void
ferry_reship_enter(int dc)
{
	if (reship_dc_valid(dc)) {
		s_reship[dc].active.fetch_add(1);
	}
}

void
ferry_reship_leave(int dc)
{
	if (reship_dc_valid(dc)) {
		s_reship[dc].active.fetch_sub(1);
	}
}

uint64_t
ferry_reship_mark(void)
{
	return s_reship_seq.load();
}

bool
ferry_reship_claim(int dc, const uint8_t digest[20], uint64_t mark, int32_t *slot)
{
	*slot = -1;
	if (!reship_dc_valid(dc)) {
		return true;
	}
	reship_dc *d = &s_reship[dc];
	uint32_t s = reship_slot(digest);
	d->active.fetch_add(1);
	d->claims[s].fetch_add(1);
	if (d->noted[s].load() > mark) {
		d->claims[s].fetch_sub(1);
		d->active.fetch_sub(1);
		return false;
	}
	// Another road reading this digest now reads again.
	reship_noted(d, s);
	*slot = (int32_t)s;
	return true;
}

void
ferry_reship_unclaim(int dc, int32_t slot)
{
	if (!reship_dc_valid(dc) || slot < 0 || slot >= FERRY_RESHIP_SLOTS) {
		return;
	}
	s_reship[dc].claims[slot].fetch_sub(1);
	s_reship[dc].active.fetch_sub(1);
}

bool
ferry_reship_note(int dc, const uint8_t digest[20])
{
	if (!reship_dc_valid(dc) || s_reship[dc].active.load() == 0) {
		return true;
	}
	reship_dc *d = &s_reship[dc];
	uint32_t s = reship_slot(digest);
	reship_noted(d, s);
	return d->claims[s].load() == 0;
}

bool
ferry_reship_read(const ferry_msg_digestinfo *x, ka_cluster *asc, counters *cntr, const char *who, ferry_refetch *f,
		uint64_t *mark)
{
	*mark = ferry_reship_mark();
	if (f) {
		return ferry_refetch_record(asc, x, cntr, who, f);
	}
	ka::ox_digest d;
	memcpy(d.digest, x->digest, sizeof(d.digest));
	return ferry_reship_delete_gone(g_ns_xcfg_opt[x->ns_id].ns_name, x, &d, cntr, who);
}

int
ferry_reship_send(cluster_cfg *rcfg, const ferry_msg_digestinfo *x, const ferry_refetch *f, uint64_t mark,
		ka_cluster *asc, counters *cntr, ox_node node_id, ferry_inflight_ring *road, const char *who, bool *sent)
{
	*sent = false;
	ferry_refetch again;
	memset(&again, 0, sizeof(again));
	auto *cur = (ferry_refetch *)f;
	int rv;
	for (;;) {
		rv = ferry_refetch_send(rcfg, x, cur, cntr, node_id, road, mark);
		if (rv != FERRY_SHIP_STALE) {
			break;
		}
		ox_debug(QM_FERRY, "%sThe digest %lx was sent there after it was read: reading it again", who,
				ferry_digest_head(x->digest));
		ferry_refetch_release(&again);
		if (!ferry_reship_read(x, asc, cntr, who, f ? &again : nullptr, &mark)) {
			return 0;
		}
		cur = f ? &again : nullptr;
	}
	ferry_refetch_release(&again);
	*sent = rv == FERRY_SHIP_DONE;
	return rv;
}

/* ---- Reading the digest log again ---------------------------------------- */

void
ferry_reship_reader_init(ferry_reship_reader *r, const char *tag, const char *who, bool (*quit)(void))
{
	memset(r, 0, sizeof(*r));
	r->quit = quit;
	snprintf(r->tag, sizeof(r->tag), "%s", tag);
	snprintf(r->who, sizeof(r->who), "%s", who);
}

static bool
ferry_reship_quitting(const ferry_reship_reader *r)
{
	return r->quit && r->quit();
}

int
ferry_reship_seek(ferry_reship_reader *r, uint64_t start, bool (*wait)(void *), void *udata)
{
	for (int tries = 0;; tries++) {
		if (ferry_reship_quitting(r) || !g_rbuf_des) {
			return FERRY_RESHIP_QUIT;
		}
		int reason = FERRY_SEEK_NOTHING_NEWER;
		memset(&r->rec, 0, sizeof(r->rec));
		r->ctx = ferry_digestlog_seektime(start, &r->rec, &reason);
		if (r->ctx) {
			return FERRY_RESHIP_RECORD;
		}
		if (reason == FERRY_SEEK_NOTHING_NEWER && !(wait && wait(udata))) {
			return FERRY_RESHIP_AT_WRITER;
		}
		if (reason != FERRY_SEEK_NOTHING_NEWER && tries == 0) {
			ox_warning(QM_FERRY, "%s: Could not place a reader at %lu (reason %d). Retrying every second", r->who,
					(unsigned long)start, reason);
		}
		ferry_sleep_ms(1000);
	}
}

void
ferry_reship_reader_take(ferry_reship_reader *r, struct ox_rbuffer_ctx *ctx)
{
	r->ctx = ctx;
}

int
ferry_reship_next(ferry_reship_reader *r)
{
	for (;;) {
		if (ferry_reship_quitting(r)) {
			return FERRY_RESHIP_QUIT;
		}
		// Switched off, the roads stop with normal shipping; their records
		// stay in the log until it is on again.
		if (!__atomic_load_n(&g_xcfg.ferry_shipping_enabled, __ATOMIC_RELAXED)) {
			if (!r->paused) {
				ox_info(QM_FERRY, "%s waits while shipping is disabled", r->who);
				r->paused = true;
			}
			ferry_sleep_ms(1000);
			continue;
		}
		r->paused = false;
		int rv = ferry_read_next_record(r->ctx, &r->rec, &r->bad_magic, r->who);
		if (rv > 0) {
			r->failing = false;
			return FERRY_RESHIP_RECORD;
		}
		if (rv == RBUFFER_READ_HITS_WRITE) {
			r->failing = false;
			return FERRY_RESHIP_AT_WRITER;
		}
		if (rv == RBUFFER_SEG_VERSION_MISMATCH) {
			// The log was full and the writer took the oldest segments from
			// under the reader: what it still had to read there is lost.
			uint64_t lost = ox_rbuffer_ctx_tostart(g_rbuf_des, r->ctx);
			ox_info(QM_FERRY, "%s: Digest log got wrapped. Continuing from the current start marker", r->tag);
			if (lost > 0) {
				ox_warning(QM_FERRY, "%s: the digest log was overwritten under its reader: %lu records given up",
						r->who, (unsigned long)lost);
			}
			continue;
		}
		if (rv == RBUFFER_SEG_BAD_MAGIC) {
			ox_debug(QM_FERRY, "%s: Encountered bad magic..retrying", r->tag);
			continue;
		}
		// A file error, or one not known: the records are still there, and
		// no datacenter is to lose them.
		if (!r->failing) {
			ox_warning(QM_FERRY, "%s: error %d while reading the digest log. Retrying every second", r->who, rv);
			r->failing = true;
		}
		ferry_sleep_ms(1000);
	}
}

void
ferry_reship_reader_close(ferry_reship_reader *r)
{
	if (r->ctx) {
		ox_rbuffer_closectx(r->ctx);
		r->ctx = nullptr;
	}
}

/* ---- Shipping a record read again ------------------------------------------ */

bool
ferry_reship_covers(const ferry_msg_digestinfo *x, ox_node node)
{
	if (node != 0) {
		return x->masternode == node;
	}
	return x->masternode == 0 || ferry_dlogreader_takes_over(x);
}

/* The datacenters of x's namespace that the road wants now, in list order;
 * their number. */
static int
ferry_reship_wanted(ferry_reship_road *road, const ferry_msg_digestinfo *x, int *dcs)
{
	const ns_config_opt *ns = &g_ns_xcfg_opt[x->ns_id];
	uint32_t n = ns->ns_dclist_v ? ox_vector_size(ns->ns_dclist_v) : 0;
	int k = 0;
	for (uint32_t i = 0; i < n && i < DC_MAX_NUM; i++) {
		int dc = ns->ns_dc_ids[i];
		if (dc < 0 || dc >= DC_MAX_NUM) {
			ox_warning(QM_FERRY, "%sEncountered a null dcid in the list of dcs to replicate to", road->who);
			continue;
		}
		if (road->dc >= 0 ? dc == road->dc : road->wants(road->udata, dc, x)) {
			dcs[k++] = dc;
		}
	}
	return k;
}

int
ferry_reship_record(ferry_reship_road *road, const ferry_msg_digestinfo *x, ferry_refetch *pre, uint64_t pre_mark)
{
	ferry_refetch f;
	memset(&f, 0, sizeof(f));
	if (pre) {
		f = *pre;
		pre->bins = nullptr;
	}
	struct release_guard {
		ferry_refetch *f;
		~release_guard() { ferry_refetch_release(f); }
	} g{&f};
	// The number indexes the namespace tables: one that is not configured
	// here has nothing to ship.
	if (!ferry_ns_known(x->ns_id) || !g_ns_xcfg_opt[x->ns_id].ns_name) {
		ox_debug(QM_FERRY, "%sSkipping a digest of an unknown namespace with id %d", road->who, x->ns_id);
		return FERRY_SHIP_DONE;
	}
	if (!ferry_reship_covers(x, road->node)) {
		return FERRY_SHIP_DONE;
	}
	int dcs[DC_MAX_NUM];
	int n = ferry_reship_wanted(road, x, dcs);
	if (n == 0) {
		return FERRY_SHIP_DONE;
	}
	bool del = (x->delete_flag & RELAY_DELETE_FLAG) != 0;
	uint64_t mark = pre_mark;
	if (pre && !del) {
		if (x->generation < f.generation) {
			return FERRY_SHIP_DONE; // written again since it was logged: its later entry ships it
		}
	} else if (!ferry_reship_read(x, road->asc, road->cntr, road->who, del ? nullptr : &f, &mark)) {
		return FERRY_SHIP_DONE;
	}
	const char *ns_name = g_ns_xcfg_opt[x->ns_id].ns_name;
	int result = FERRY_SHIP_DONE;
	for (int i = 0; i < n; i++) {
		int dc = dcs[i];
		ox_detail(QM_FERRY, "%sNamespace '%s' is being shipped to '%s' datacenter", road->who, ns_name,
				ferry_dc_name(dc));
		for (;;) {
			bool sent;
			int rv = ferry_reship_send(&g_rcfg[dc], x, del ? nullptr : &f, mark, road->asc, road->cntr, road->node,
					road->ring, road->who, &sent);
			per_dc_counters *c = &road->cntr->per_dc_counters[dc];
			// A record's attempt counts for every send, also the one that
			// found the datacenter down and ended a single datacenter's road
			// (a failed-node run sends that one again or leaves it to the
			// window); a delete's, as normal shipping counts it, only when
			// handed to a datacenter that is up (a catch-up's, not one in
			// window shipping).
			if (!del && (rv == FERRY_SHIP_DONE ? sent : !road->down)) {
				ox_atomic64_add(&c->record_ship_attempts, 1);
			}
			if (rv == FERRY_SHIP_DONE) {
				if (sent && del && ferry_health_get(&g_rcfg[dc]) == CLUSTER_UP) {
					ox_atomic64_add(&c->delete_ship_attempts, 1);
				}
				if (road->handed) {
					road->handed(road->udata, dc, x);
				}
				break;
			}
			if (!road->down || road->down(road->udata, dc)) {
				result = FERRY_SHIP_DOWN;
				break;
			}
		}
	}
	if (!del) {
		ox_atomic64_add(&road->cntr->dlog_pkts_replprocessed, 1);
	}
	return result;
}
