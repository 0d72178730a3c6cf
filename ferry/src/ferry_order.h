/*
 * ferry_order: the order table of the sends to each datacenter, which every
 * send of a record to a datacenter asks before it goes out: normal shipping's
 * (ferry_ship.cpp) and every road's that ships again from the digest log
 * (ferry_reship.h: the window managers, the catch-ups, the failed-node runs).
 *
 * A road reads a record (or checks that it is gone), may wait, then sends.
 * Normal shipping, or another road, may meanwhile send a newer state of the
 * record to the same datacenter; the road's late send would then land an
 * older state over it, for good. So every send is noted (digest -> a
 * sequence number, in a table of slots that a digest hashes to), and each
 * write holds a claim on its slot, by the kind of road that sent it, until
 * it is dealt with (answered, or not sent):
 *   - a road's send is refused when a send of its slot was noted after the
 *     road's read began, or while another sender (normal shipping, another
 *     kind of road, another failed-node run) holds a claim there: the road
 *     then waits for the slot, and while it does every other sender's new
 *     write of the slot gives way to it, so that a busy slot (a hot key)
 *     holds it only for the writes that were in flight when it came; then
 *     it reads again and sends what it finds then;
 *   - normal shipping relogs a record rather than send it when a road's
 *     write of its slot awaits its reply there, when a road waits for the
 *     slot, or when a road sent there after normal shipping's read of the
 *     record began: its relog goes out after the road's write.
 * A slot shared by two digests only costs a read again, a wait, or a relog,
 * never a record. Writes of one sender do not wait for each other: they go
 * out in log order from its own reader.
 *
 * Threads: any. Normal shipping notes its sends on the main thread, its
 * batch threads and the fetch workers; a road claims on its own thread; a
 * write's claim is given back where the write is dealt with (the engine's
 * receiver threads, or the sender's). A road's wait for a slot is its
 * thread's own.
 *
 * Locks: none; the table is lock-free (atomics only).
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "tamberlin/ferry_shared.h"

/* Who sends: normal shipping, or one of the roads (a road's kind follows
 * from the ring its writes count in). */
typedef enum {
	FERRY_ORDER_MAIN = 0,
	FERRY_ORDER_WINDOW,
	FERRY_ORDER_CATCHUP,
	FERRY_ORDER_FAILNODE,
	FERRY_ORDER_KINDS
} ferry_order_kind;
/* The kind of the road whose writes count in ring (NULL: normal shipping). */
int ferry_order_kind_of(const ferry_inflight_ring *ring, int dc);
/* One sender: its kind, and which of its kind (a failed-node run's slot + 1;
 * 0 for the kinds of which a datacenter has one). A sender's writes go out
 * in its own order; those of two senders are ordered by the table. */
constexpr uint32_t
ferry_order_sender(int kind, uint32_t owner)
{
	return owner << 8 | (uint32_t)kind;
}
constexpr int
ferry_order_sender_kind(uint32_t sender)
{
	return (int)(sender & 0xFF);
}
constexpr uint32_t
ferry_order_sender_owner(uint32_t sender)
{
	return sender >> 8;
}
/* The sender whose writes count in ring (NULL: normal shipping). */
uint32_t ferry_order_sender_of(const ferry_inflight_ring *ring, int dc);

/* A mark that orders nothing: normal shipping's send outside a read batch. */
#define FERRY_RESHIP_NO_MARK UINT64_MAX

/* A road ships to dc from now until its ferry_reship_leave(dc): normal
 * shipping's sends to dc are noted meanwhile. Any thread; calls pair. */
void ferry_reship_enter(int dc);
void ferry_reship_leave(int dc);
/* Taken right before a record is read (by a road, or a batch of normal
 * shipping), or checked to be gone. */
uint64_t ferry_reship_mark(void);

/* A road's send to dc (shipping thread), before it goes out: true when no
 * send of the digest's slot was noted there after mark, no other sender
 * holds a claim there and no other road waits for the slot; the send is
 * noted and the slot claimed (*slot, -1 for none) until
 * ferry_reship_unclaim. False: no claim is held; the road reads again.
 * When it was another's write in flight that refused it, the road waits
 * for the slot from then on: every other sender's new write of the slot
 * gives way to it (normal shipping relogs, another road waits), so it waits
 * only for the writes in flight when it came, and returns once they are
 * dealt with; it goes on waiting for the slot, across its reads again, until
 * its claim is granted or it calls ferry_reship_release. While another road
 * waits for the slot it returns once that road is done. Takes no lock: it
 * waits in 1 ms sleeps. */
bool ferry_reship_claim(int dc, uint32_t sender, const uint8_t digest[20], uint64_t mark, int32_t *slot);
/* The road on this thread is done with the record it waited for (sent it
 * elsewhere, found nothing left to send, or stops): the slot is free for
 * the others. Any number of times. */
void ferry_reship_release(void);
/* The claimed write was dealt with: answered, or not sent. Any thread. */
void ferry_reship_unclaim(int dc, int kind, int32_t slot);
/* Claims that waited for another kind's write in flight (statistics and
 * tests). */
extern std::atomic<uint64_t> g_ferry_reship_waits;
/* Normal shipping's send to dc of a record read at mark, before it goes out:
 * true when it may go; its slot is then claimed (*slot) until
 * ferry_reship_unclaim. False (nothing held) when a road's write of the
 * digest's slot awaits its reply there, or a road sent there after mark:
 * the caller relogs the digest instead of sending it. */
bool ferry_reship_note(int dc, const uint8_t digest[20], uint64_t mark, int32_t *slot);

/* The hash a digest's slot is taken from (its high 32 bits); a road's table
 * of what it sent (ferry_reship.h) hashes with it too. Mixed from the first
 * twelve bytes, not taken from a few: digests made by hand (tools, tests)
 * differ only in their first bytes, and sharing a slot would relog every
 * send there while a road's write awaits. */
static inline uint64_t
ferry_reship_hash(const uint8_t digest[20])
{
	uint64_t a;
	uint32_t b;
	memcpy(&a, digest, sizeof(a));
	memcpy(&b, digest + 8, sizeof(b));
	return a * 0x9E3779B97F4A7C15ULL + b * 0xC2B2AE3D27D4EB4FULL;
}
