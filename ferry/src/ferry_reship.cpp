/*
 * The order of a send against the other sends of the same digest to the
 * same datacenter, the read again and send that every road ships through,
 * and the roads' reader of the digest log (ferry_reship.h says why and how).
 *
 * Why the sides can trust what they see: each claims its slot before it
 * reads the others' claims and the slot's last noted send, and notes its
 * own send after; all of it is sequentially consistent, so of two sends
 * that overlap at least one sees the other, and either a road reads again
 * (after the other's write was dealt with) or normal shipping relogs (or
 * both, which costs a send, not a record).
 */
#include "ferry_reship.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ferry_dlogreader.h"
#include "ferry_fetch.h"
#include "ferry_seek.h"
#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/ka_request.h"
#include "tamberlin/ox_clock.h"
#include "tamberlin/rbuffer.h"

/* Slots of a datacenter's table: a power of two. A road has at most its
 * share of the engine's writes in flight, so few of normal shipping's sends
 * meet a claimed slot. */
#define FERRY_RESHIP_SLOTS 16384

namespace {

/* A claims word: the sender's owner in the high half (a failed-node run's
 * slot, 0 for the senders of which a datacenter has one), the count of its
 * writes awaiting replies in the low half. */
constexpr uint64_t kCountMask = 0xFFFFFFFFULL;

/* One slot's words, on a cache line of their own: a send looks at all of
 * them, and the threads sending different digests do not share lines. */
struct alignas(64) reship_slot_words {
	/* The last send noted, of anyone, and of a road. */
	std::atomic<uint64_t> noted{0};
	std::atomic<uint64_t> road_noted{0};
	/* Writes awaiting their replies, by the kind of their sender. */
	std::atomic<uint64_t> claims[FERRY_ORDER_KINDS];
	/* The road waiting for the slot (ferry_order_sender + 1; 0: none): every
	 * other sender's new write of the slot gives way to it, so it waits only
	 * for the writes that were in flight when it came. */
	std::atomic<uint32_t> waiter{0};
};
static_assert(sizeof(reship_slot_words) == 64, "a slot is one cache line");

struct reship_dc {
	/* Roads shipping to the datacenter, and their claims held there: while
	 * it is 0, normal shipping notes nothing. */
	std::atomic<int32_t> active{0};
	reship_slot_words slot[FERRY_RESHIP_SLOTS];
};

reship_dc s_reship[DC_MAX_NUM];
/* Sends noted, over every datacenter: a mark is a place in this count. */
std::atomic<uint64_t> s_reship_seq{0};

bool
reship_dc_valid(int dc)
{
	return dc >= 0 && dc < DC_MAX_NUM;
}

bool
reship_kind_valid(int kind)
{
	return kind >= 0 && kind < FERRY_ORDER_KINDS;
}

} // namespace

/* Mixed from the first twelve bytes, not taken from a few: digests made by
 * hand (tools, tests) differ only in their first bytes, and sharing a slot
 * would relog every send there while a road's write awaits. Its high 32
 * bits are the ones to take. */
static uint64_t
ferry_reship_hash(const uint8_t digest[20])
{
	uint64_t a;
	uint32_t b;
	memcpy(&a, digest, sizeof(a));
	memcpy(&b, digest + 8, sizeof(b));
	return a * 0x9E3779B97F4A7C15ULL + b * 0xC2B2AE3D27D4EB4FULL;
}

namespace {

uint32_t
reship_slot(const uint8_t digest[20])
{
	return (uint32_t)(ferry_reship_hash(digest) >> 32) & (FERRY_RESHIP_SLOTS - 1);
}

void
reship_raise(std::atomic<uint64_t> *at, uint64_t s)
{
	uint64_t cur = at->load();
	while (cur < s && !at->compare_exchange_weak(cur, s)) {
	}
}

void
reship_noted(reship_dc *d, uint32_t slot, bool road)
{
	uint64_t s = s_reship_seq.fetch_add(1) + 1;
	reship_raise(&d->slot[slot].noted, s);
	if (road) {
		reship_raise(&d->slot[slot].road_noted, s);
	}
}

/* Writes of slot awaiting their replies whose sender is not sender. */
uint32_t
reship_others(const reship_dc *d, uint32_t sender, uint32_t slot)
{
	uint32_t n = 0;
	for (uint32_t k = 0; k < FERRY_ORDER_KINDS; k++) {
		uint64_t w = d->slot[slot].claims[k].load();
		if ((int)k != ferry_order_sender_kind(sender) || (w >> 32) != ferry_order_sender_owner(sender)) {
			n += (uint32_t)(w & kCountMask);
		}
	}
	return n;
}

/* Counts a write of sender in its kind's word, unless a write of another
 * sender of the same kind is in flight there (two failed-node runs). */
bool
reship_take(reship_dc *d, uint32_t sender, uint32_t slot)
{
	std::atomic<uint64_t> *at = &d->slot[slot].claims[ferry_order_sender_kind(sender)];
	const uint64_t owner = ferry_order_sender_owner(sender);
	uint64_t w = at->load();
	for (;;) {
		bool idle = (w & kCountMask) == 0;
		if (!idle && (w >> 32) != owner) {
			return false;
		}
		uint64_t next = idle ? (owner << 32 | 1) : w + 1;
		if (at->compare_exchange_weak(w, next)) {
			return true;
		}
	}
}

/* Whether a road other than sender waits for the slot. */
bool
reship_waited_for(const reship_dc *d, uint32_t sender, uint32_t slot)
{
	uint32_t w = d->slot[slot].waiter.load();
	return w != 0 && w != sender + 1;
}

/* The slot a road on this thread waits for: it keeps it from its first
 * refused claim, across its reads again, until its write goes or it is done
 * with the record (ferry_reship_release). */
struct reship_wait {
	int dc = -1;
	uint32_t slot = 0;
	uint32_t sender = 0;
	void drop()
	{
		if (dc >= 0) {
			uint32_t mine = sender + 1;
			s_reship[dc].slot[slot].waiter.compare_exchange_strong(mine, 0);
			dc = -1;
		}
	}
	// A thread that ends waiting (a road told to stop) leaves the slot free.
	~reship_wait() { drop(); }
	reship_wait() = default;
	// A copy's end would let the slot go behind its holder's back.
	reship_wait(const reship_wait &) = delete;
	reship_wait &operator=(const reship_wait &) = delete;
};
thread_local reship_wait t_wait;

void
reship_wait_drop(void)
{
	t_wait.drop();
}

/* The slot is this road's to wait for: true when it holds it (now, or from
 * an earlier refused claim of the same record), false while another road
 * waits for it. */
bool
reship_wait_take(reship_dc *d, int dc, uint32_t sender, uint32_t slot)
{
	if (t_wait.dc == dc && t_wait.slot == slot && t_wait.sender == sender &&
			d->slot[slot].waiter.load() == sender + 1) {
		return true;
	}
	reship_wait_drop();
	uint32_t none = 0;
	if (!d->slot[slot].waiter.compare_exchange_strong(none, sender + 1) && none != sender + 1) {
		return false;
	}
	// Field by field: a temporary's destructor would let the slot go again.
	t_wait.dc = dc;
	t_wait.slot = slot;
	t_wait.sender = sender;
	return true;
}

} // namespace

std::atomic<uint64_t> g_ferry_reship_waits{0};

int
ferry_order_kind_of(const ferry_inflight_ring *ring, int dc)
{
	if (!ring) {
		return FERRY_ORDER_MAIN;
	}
	if (ring == ferry_inflight_window_ring(dc)) {
		return FERRY_ORDER_WINDOW;
	}
	if (ring == ferry_inflight_catchup_ring(dc)) {
		return FERRY_ORDER_CATCHUP;
	}
	return FERRY_ORDER_FAILNODE;
}

uint32_t
ferry_order_sender_of(const ferry_inflight_ring *ring, int dc)
{
	int kind = ferry_order_kind_of(ring, dc);
	if (kind != FERRY_ORDER_FAILNODE) {
		return ferry_order_sender(kind, 0);
	}
	for (int i = 0; i < CLUSTER_MAX_SZ; i++) {
		if (ring == ferry_inflight_failednode_ring(i)) {
			return ferry_order_sender(kind, (uint32_t)i + 1);
		}
	}
	return ferry_order_sender(kind, 0);
}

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
ferry_reship_claim(int dc, uint32_t sender, const uint8_t digest[20], uint64_t mark, int32_t *slot)
{
	*slot = -1;
	const int kind = ferry_order_sender_kind(sender);
	if (!reship_dc_valid(dc) || !reship_kind_valid(kind)) {
		return true;
	}
	reship_dc *d = &s_reship[dc];
	uint32_t s = reship_slot(digest);
	d->active.fetch_add(1);
	bool taken = reship_take(d, sender, s);
	// Every look after the claim: a sender that looked before it is seen
	// here, in flight or noted.
	bool stale = d->slot[s].noted.load() > mark;
	bool others = !taken || reship_others(d, sender, s) != 0;
	bool yield = reship_waited_for(d, sender, s);
	if (!stale && !others && !yield) {
		// Another road reading this digest now reads again.
		reship_noted(d, s, true);
		*slot = (int32_t)s;
		if (t_wait.dc == dc && t_wait.slot == s) {
			reship_wait_drop(); // its write holds the others back now
		}
		return true;
	}
	// Held while it waits, so that no sender's new write slips in between
	// this road's look and its letting go.
	bool mine = (others || yield) && reship_wait_take(d, dc, sender, s);
	if (taken) {
		d->slot[s].claims[kind].fetch_sub(1);
	}
	d->active.fetch_sub(1);
	if (!others && !yield) {
		return false; // read again: a send of the slot went after the read
	}
	// Another's write of the slot is in flight, or another road waits for
	// it: whatever this road read may be older than that write, or land
	// before it. Once the writes that were in flight are dealt with (new
	// ones give way to the road waiting) it reads again.
	g_ferry_reship_waits.fetch_add(1);
	if (mine) {
		while (reship_others(d, sender, s) != 0) {
			ferry_sleep_ms(1);
		}
	} else {
		while (reship_waited_for(d, sender, s)) {
			ferry_sleep_ms(1);
		}
	}
	return false;
}

void
ferry_reship_release(void)
{
	reship_wait_drop();
}

void
ferry_reship_unclaim(int dc, int kind, int32_t slot)
{
	if (!reship_dc_valid(dc) || !reship_kind_valid(kind) || slot < 0 || slot >= FERRY_RESHIP_SLOTS) {
		return;
	}
	s_reship[dc].slot[slot].claims[kind].fetch_sub(1);
	if (kind != FERRY_ORDER_MAIN) {
		s_reship[dc].active.fetch_sub(1);
	}
}

bool
ferry_reship_note(int dc, const uint8_t digest[20], uint64_t mark, int32_t *slot)
{
	*slot = -1;
	if (!reship_dc_valid(dc)) {
		return true;
	}
	reship_dc *d = &s_reship[dc];
	uint32_t s = reship_slot(digest);
	// Claimed whether or not a road ships there now: a road that begins
	// while this write is in flight must not send past it.
	d->slot[s].claims[FERRY_ORDER_MAIN].fetch_add(1);
	// A road waiting for the slot goes first; this send goes back through
	// the log, unnoted, so that it does not send the road to read again.
	bool yield = d->slot[s].waiter.load() != 0;
	if (!yield && d->active.load() != 0) {
		reship_noted(d, s, false);
	}
	// The claims first: a road's write dealt with before this look was
	// noted before it.
	if (yield || reship_others(d, ferry_order_sender(FERRY_ORDER_MAIN, 0), s) != 0 ||
			(mark != FERRY_RESHIP_NO_MARK && d->slot[s].road_noted.load() > mark)) {
		d->slot[s].claims[FERRY_ORDER_MAIN].fetch_sub(1);
		return false;
	}
	*slot = (int32_t)s;
	return true;
}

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
