/*
 * ferry_reship: what the roads that ship again from the digest log share
 * (the window manager of a datacenter that was down, a failed-node run, the
 * catch-up of a datacenter left behind): the read of a record again and its
 * send, ordered against every other send of the same digest to the same
 * datacenter.
 *
 * A road reads a record (or checks that it is gone), may wait, then sends.
 * Normal shipping, or another road, may meanwhile send a newer state of the
 * record to the same datacenter; the road's late send would then land an
 * older state over it, for good. So while a road ships to a datacenter,
 * every send there is noted (digest -> a sequence number, in a table of
 * slots that a digest hashes to), and a road's send is refused when a send
 * of a digest of its slot was noted after the road's read began: the road
 * reads again and sends what it finds then. A road's write holds a claim on
 * its slot until it is dealt with (answered, or not sent), and normal
 * shipping relogs a record whose slot is claimed rather than overtake the
 * road's write in flight. A slot shared by two digests only costs a read
 * again, or a relog, never a record.
 *
 * With no road at a datacenter, a send there costs one atomic load.
 *
 * Threads: any; the table is lock-free (atomics only).
 */
#pragma once

#include <cstdint>

#include "ferry_ship.h"
#include "tamberlin/ferry_shared.h"

/* ferry_queue_digest's result for a road's send refused because a send of
 * the digest to that datacenter was noted after the road's read. */
#define FERRY_SHIP_STALE 2

/* A road ships to dc from now until its ferry_reship_leave(dc): sends to dc
 * are noted meanwhile. Any thread; calls pair. */
void ferry_reship_enter(int dc);
void ferry_reship_leave(int dc);
/* Taken right before a road reads a record, or checks that it is gone. */
uint64_t ferry_reship_mark(void);

/* A road's send to dc (shipping thread), before it goes out: true when no
 * send of the digest's slot was noted there after mark; the send is noted
 * and the slot claimed (*slot, -1 for none) until ferry_reship_unclaim.
 * False: nothing is held; the road reads again. */
bool ferry_reship_claim(int dc, const uint8_t digest[20], uint64_t mark, int32_t *slot);
/* The claimed write was dealt with: answered, or not sent. Any thread. */
void ferry_reship_unclaim(int dc, int32_t slot);
/* Normal shipping's send to dc, before it goes out: noted when a road ships
 * to dc. False when a road's write of the digest's slot awaits its reply
 * there: the caller relogs the digest instead of sending it. */
bool ferry_reship_note(int dc, const uint8_t digest[20]);

/* The read of a re-ship: the mark first (*mark), then the record fetched
 * from asc into f, or for a delete (f NULL) the check that the record is gone
 * here. False when there is nothing to send (gone, written again since it
 * was logged, or relogged after a failed read). who prefixes log lines. */
bool ferry_reship_read(const ferry_msg_digestinfo *x, ka_cluster *asc, counters *cntr, const char *who,
		ferry_refetch *f, uint64_t *mark);
/* Sends what a read at mark found (f, or the delete of x when f is NULL) to
 * rcfg on the road's thread, its write counted in the road's ring; when a
 * send of the digest went there after that read, reads again (from asc) and
 * sends what it finds then, as often as it takes. 0 when sent (*sent true)
 * or when there is nothing left to send (*sent false); 1 when the datacenter
 * was found down. f stays the caller's. */
int ferry_reship_send(cluster_cfg *rcfg, const ferry_msg_digestinfo *x, const ferry_refetch *f, uint64_t mark,
		ka_cluster *asc, counters *cntr, ox_node node_id, ferry_inflight_ring *road, const char *who, bool *sent);
