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
#include <cstring>

#include "tamberlin/ox_clock.h"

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
	// The first bytes pick the partition; these are as random and spread
	// the records of one partition too.
	uint32_t v;
	memcpy(&v, digest + 8, sizeof(v));
	return v & (FERRY_RESHIP_SLOTS - 1);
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
		uint64_t head;
		memcpy(&head, x->digest, sizeof(head));
		ox_debug(QM_FERRY, "%sThe digest %lx was sent there after it was read: reading it again", who,
				(unsigned long)head);
		ferry_refetch_release(&again);
		if (!ferry_reship_read(x, asc, cntr, who, f ? &again : nullptr, &mark)) {
			return 0;
		}
		cur = f ? &again : nullptr;
	}
	ferry_refetch_release(&again);
	*sent = rv == 0;
	return rv;
}
