/*
 * The read again and send that every road ships through, the roads' reader
 * of the digest log, and a road's table of what it sent lately
 * (ferry_reship.h says why and how). A road's send goes out through normal
 * shipping's send, which asks the order table (ferry_order.h) first: a send
 * of the digest to the datacenter after the road's read sends the road to
 * read again.
 */
#include "ferry_reship.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ferry_dlogreader.h"
#include "ferry_fetch.h"
#include "ferry_order.h"
#include "ferry_seek.h"
#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/ka_request.h"
#include "tamberlin/ox_clock.h"
#include "tamberlin/rbuffer.h"

/* ---- Reading a record again ---------------------------------------------- */

ferry_send_fn g_ferry_reship_send = ferry_queue_digest;

bool
ferry_refetch_record(ka_cluster *asc, const ferry_msg_digestinfo *x, counters *cntr, const char *who, ferry_refetch *f)
{
	memset(f, 0, sizeof(*f));
	ka::ox_digest d;
	memcpy(d.digest, x->digest, sizeof(d.digest));
	uint32_t ttl = 0;
	int rv = asc ? tamberlin_get_all_digest_getsetname(asc, g_ns_dbuckets[x->ns_id].ns_name, &d, &f->bins, &f->n_bins,
						   0, &f->generation, f->setname, &ttl) :
				   TAMBERLIN_FAIL_CLIENT;
	if (rv != TAMBERLIN_OK || !f->bins || f->n_bins <= 0) {
		unsigned long head = ferry_digest_head(x->digest);
		ox_debug(QM_FERRY, "%sNo bins. rv = %d, Digest is %lx ", who, rv, head);
		ferry_refetch_release(f);
		if (ferry_read_failure_relogs(rv)) {
			ox_info(QM_FERRY, "%sCould not read a record (error %d). Relogging the digest %lx", who, rv, head);
			ferry_relog_digest(x->ns_id, x->generation, x->masternode, &d, cntr, false);
		}
		return false;
	}
	f->setname[sizeof(f->setname) - 1] = '\0';
	if (ferry_entry_superseded(x->generation, f->generation, false)) {
		ferry_refetch_release(f);
		return false;
	}
	f->void_time = ttl == HIVED_INFINITE_TTL_VALUE ? 0 : (uint32_t)ox_secs_since_kaepoch() + ttl;
	return true;
}

void
ferry_refetch_release(ferry_refetch *f)
{
	if (f->bins) {
		tamberlin_bins_free(f->bins, f->n_bins);
		free(f->bins);
	}
	f->bins = nullptr;
	f->n_bins = 0;
}

int
ferry_refetch_send(cluster_cfg *rcfg, const ferry_msg_digestinfo *x, ferry_refetch *f, counters *cntr, ox_node node_id,
		ferry_inflight_ring *road, uint64_t mark)
{
	ka::ox_digest d;
	memcpy(d.digest, x->digest, sizeof(d.digest));
	char *nsname = g_ns_xcfg_opt[x->ns_id].ns_name;
	struct road_guard {
		road_guard(ferry_inflight_ring *r, uint64_t t, uint64_t m) { ferry_ship_road_begin(r, t, m); }
		~road_guard() { ferry_ship_road_end(); }
	} g(road, x->digesttime, mark);
	if (!f) {
		return g_ferry_reship_send(rcfg, nsname, &d, nullptr, 0, nullptr, 0, x->ns_id, x->generation, x->masternode,
				cntr, false, node_id, true);
	}
	return g_ferry_reship_send(rcfg, nsname, &d, f->setname[0] ? f->setname : nullptr, f->void_time, f->bins, f->n_bins,
			x->ns_id, x->generation, x->masternode, cntr, x->generation == f->generation, node_id, false);
}

/* What goes out for a relogged delete whose record is back: the record, as a
 * relog of generation 0 (its current state, whatever was written since). */
static ferry_msg_digestinfo
ferry_reship_as_record(const ferry_msg_digestinfo *x)
{
	ferry_msg_digestinfo r = *x;
	r.generation = 0;
	r.delete_flag = 0;
	return r;
}

/* The local check of a re-shipped delete: FERRY_FOUND_DELETE when the record
 * is gone here; the record itself when it exists again and the delete was
 * relogged, since the delete sent once may still land, late, over the record
 * made anew (normal shipping's rule, ship_delete); else nothing: it exists
 * again (its own entry ships it), or the check could not tell and the delete
 * went back through the digest log, where the reader checks again. */
static int
ferry_reship_delete_read(const ferry_msg_digestinfo *x, ka_cluster *asc, counters *cntr, const char *who,
		ferry_refetch *f)
{
	ka::ox_digest d;
	memcpy(d.digest, x->digest, sizeof(d.digest));
	int gone = ferry_delete_check_local(g_ns_xcfg_opt[x->ns_id].ns_name, &d);
	if (gone > 0) {
		return FERRY_FOUND_DELETE;
	}
	if (gone < 0) {
		ox_debug(QM_FERRY, "%sRelogging the delete.", who);
		ferry_relog_digest(x->ns_id, x->generation, x->masternode, &d, cntr, true);
		return FERRY_FOUND_NOTHING;
	}
	if (!(x->delete_flag & RELAY_DELETE_RELOG_FLAG)) {
		return FERRY_FOUND_NOTHING;
	}
	ox_debug(QM_FERRY, "%sA relogged delete of a record that exists again: shipping the record.", who);
	ferry_msg_digestinfo anew = ferry_reship_as_record(x);
	return ferry_refetch_record(asc, &anew, cntr, who, f) ? FERRY_FOUND_RECORD : FERRY_FOUND_NOTHING;
}

int
ferry_reship_read(const ferry_msg_digestinfo *x, ka_cluster *asc, counters *cntr, const char *who, ferry_refetch *f,
		uint64_t *mark)
{
	*mark = ferry_reship_mark();
	if (x->delete_flag & RELAY_DELETE_FLAG) {
		return ferry_reship_delete_read(x, asc, cntr, who, f);
	}
	return ferry_refetch_record(asc, x, cntr, who, f) ? FERRY_FOUND_RECORD : FERRY_FOUND_NOTHING;
}

int
ferry_reship_send(cluster_cfg *rcfg, const ferry_msg_digestinfo *x, int found, const ferry_refetch *f, uint64_t mark,
		ka_cluster *asc, counters *cntr, ox_node node_id, ferry_inflight_ring *road, const char *who, bool *sent,
		bool *was_delete)
{
	*sent = false;
	*was_delete = false;
	ferry_refetch again;
	memset(&again, 0, sizeof(again));
	struct release_guard {
		ferry_refetch *f;
		~release_guard()
		{
			ferry_refetch_release(f);
			ferry_reship_release(); // done with the record here, whatever came of it
		}
	} g{&again};
	auto *cur = (ferry_refetch *)f;
	const ferry_msg_digestinfo as_record = ferry_reship_as_record(x);
	int rv;
	for (;;) {
		if (found == FERRY_FOUND_NOTHING) {
			return FERRY_SHIP_DONE;
		}
		bool del = *was_delete = found == FERRY_FOUND_DELETE;
		const ferry_msg_digestinfo *what = del || !(x->delete_flag & RELAY_DELETE_FLAG) ? x : &as_record;
		rv = ferry_refetch_send(rcfg, what, del ? nullptr : cur, cntr, node_id, road, mark);
		if (rv != FERRY_SHIP_STALE) {
			break;
		}
		ox_debug(QM_FERRY, "%sThe digest %lx was sent there after it was read: reading it again", who,
				ferry_digest_head(x->digest));
		ferry_refetch_release(&again);
		found = ferry_reship_read(x, asc, cntr, who, &again, &mark);
		cur = &again;
	}
	*sent = rv == FERRY_SHIP_DONE;
	return rv;
}

/* ---- Reading the digest log again ---------------------------------------- */

ferry_read_next_fn g_ferry_reship_read_next = ferry_read_next_record;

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
		if (reason == FERRY_SEEK_NOTHING_NEWER && tries == 0) {
			ox_debug(QM_FERRY, "%s: nothing is logged from %lu on yet: looking again each second", r->who,
					(unsigned long)start);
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
		int rv = g_ferry_reship_read_next(r->ctx, &r->rec, &r->bad_magic, r->who);
		int err = errno; // a file error's, before anything else can change it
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
			ox_info(QM_FERRY, "%sDigest log got wrapped. Continuing from the current start marker", r->tag);
			if (lost > 0) {
				ox_warning(QM_FERRY, "%s: the digest log was overwritten under its reader: %lu records given up",
						r->who, (unsigned long)lost);
			}
			continue;
		}
		if (rv == RBUFFER_SEG_BAD_MAGIC) {
			ox_debug(QM_FERRY, "%sEncountered bad magic..retrying", r->tag);
			continue;
		}
		// A file error, or one not known: the records are still there, and
		// no datacenter is to lose them. The system's text where the read
		// has one; the read's result where it has none (a short segment).
		if (!r->failing) {
			char why[64];
			if (rv == RBUFFER_FILE_SYSTEM_ERROR && err != 0) {
				snprintf(why, sizeof(why), "%s", ox_strerror(err));
			} else {
				snprintf(why, sizeof(why), "error %d", rv);
			}
			ox_warning(QM_FERRY,
					"%sEncountered file system error. (%s: %s while reading the digest log; retrying every second)",
					r->tag, r->who, why);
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

/* Slots of a road's table of what it sent: a power of two. */
#define FERRY_RESHIP_SENT_SLOTS 8192

struct ferry_reship_sent_s {
	struct entry {
		uint8_t digest[20];
		uint64_t at; /* 0: empty */
	} e[FERRY_RESHIP_SENT_SLOTS];
};

ferry_reship_sent *
ferry_reship_sent_new(void)
{
	return (ferry_reship_sent *)ox_calloc(1, sizeof(ferry_reship_sent));
}

void
ferry_reship_sent_free(ferry_reship_sent *s)
{
	ox_free(s);
}

static ferry_reship_sent_s::entry *
ferry_reship_sent_at(ferry_reship_sent *s, const uint8_t digest[20])
{
	return &s->e[(ferry_reship_hash(digest) >> 32) & (FERRY_RESHIP_SENT_SLOTS - 1)];
}

/* Whether the road sent x's record since x, a relog of generation 0, was
 * logged. */
static bool
ferry_reship_sent_since(ferry_reship_road *road, const ferry_msg_digestinfo *x)
{
	if (!road->sent || x->generation != 0 || (x->delete_flag & RELAY_DELETE_FLAG)) {
		return false;
	}
	const ferry_reship_sent_s::entry *e = ferry_reship_sent_at(road->sent, x->digest);
	return e->at != 0 && e->at > x->digesttime && memcmp(e->digest, x->digest, sizeof(e->digest)) == 0;
}

static void
ferry_reship_sent_note(ferry_reship_road *road, const ferry_msg_digestinfo *x, uint64_t at)
{
	if (!road->sent) {
		return;
	}
	ferry_reship_sent_s::entry *e = ferry_reship_sent_at(road->sent, x->digest);
	memcpy(e->digest, x->digest, sizeof(e->digest));
	e->at = at;
}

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
	if (ferry_reship_sent_since(road, x)) {
		ox_debug(QM_FERRY, "%sThe digest %lx was sent since its relog: passing the relog over", road->who,
				ferry_digest_head(x->digest));
		return FERRY_SHIP_DONE;
	}
	// Taken before the read: a send of what is read now comes after it.
	const uint64_t read_at = ferry_stamp_clock();
	bool del = (x->delete_flag & RELAY_DELETE_FLAG) != 0;
	uint64_t mark = pre_mark;
	int found;
	if (pre && !del) {
		found = ferry_entry_superseded(x->generation, f.generation, false) ? FERRY_FOUND_NOTHING : FERRY_FOUND_RECORD;
	} else {
		found = ferry_reship_read(x, road->asc, road->cntr, road->who, &f, &mark);
	}
	if (found == FERRY_FOUND_NOTHING) {
		return FERRY_SHIP_DONE;
	}
	const char *ns_name = g_ns_xcfg_opt[x->ns_id].ns_name;
	int result = FERRY_SHIP_DONE;
	for (int i = 0; i < n; i++) {
		int dc = dcs[i];
		ox_detail(QM_FERRY, "%sNamespace '%s' is being shipped to '%s' datacenter", road->who, ns_name,
				ferry_dc_name(dc));
		for (;;) {
			bool sent, sent_delete;
			int rv = ferry_reship_send(&g_rcfg[dc], x, found, &f, mark, road->asc, road->cntr, road->node, road->ring,
					road->who, &sent, &sent_delete);
			per_dc_counters *c = &road->cntr->per_dc_counters[dc];
			// A record's attempt counts for every send, also the one that
			// found the datacenter down and ended a single datacenter's road
			// (a failed-node run sends that one again or leaves it to the
			// window); a delete's, as normal shipping counts it, only when
			// handed to a datacenter that is up (a catch-up's, not one in
			// window shipping).
			if (!sent_delete && (rv == FERRY_SHIP_DONE ? sent : !road->down)) {
				ox_atomic64_add(&c->record_ship_attempts, 1);
			}
			if (rv == FERRY_SHIP_DONE) {
				if (sent && !sent_delete) {
					ferry_reship_sent_note(road, x, read_at);
				}
				if (sent && sent_delete && ferry_health_get(&g_rcfg[dc]) == CLUSTER_UP) {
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
