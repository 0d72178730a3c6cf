/*
 * The order table of the sends to each datacenter (ferry_order.h says why
 * and how): normal shipping's note of its sends, the roads' claims, a road's
 * wait for a busy slot and its release.
 *
 * It owns the table: for each datacenter the count of roads shipping there
 * (with their claims held) and its slots, each with the last send noted (of
 * anyone, and of a road), the claims of the writes awaiting their replies by
 * their sender's kind, and the road waiting for it; the sequence of the
 * sends noted, which marks are taken from; the count of claims that waited.
 * Each road thread owns the slot it waits for (thread-local, let go when it
 * is done with the record or the thread ends).
 *
 * Threads: any (ferry_order.h says whose calls come from where). Locks:
 * none; every word is an atomic, and ferry_reship_claim waits for a slot in
 * 1 ms sleeps, holding at most the slot's waiter word.
 *
 * Why the sides can trust what they see: each claims its slot before it
 * reads the others' claims and the slot's last noted send, and notes its
 * own send after; all of it is sequentially consistent, so of two sends
 * that overlap at least one sees the other, and either a road reads again
 * (after the other's write was dealt with) or normal shipping relogs (or
 * both, which costs a send, not a record).
 */
#include "ferry_order.h"

#include <atomic>
#include <cstdint>

#include "tamberlin/ferry_shared.h"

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
