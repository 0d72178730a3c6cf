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
 * sends what it finds then, as often as it takes. FERRY_SHIP_DONE when sent
 * (*sent true) or when there is nothing left to send (*sent false);
 * FERRY_SHIP_DOWN when the datacenter was found down. f stays the
 * caller's. */
int ferry_reship_send(cluster_cfg *rcfg, const ferry_msg_digestinfo *x, const ferry_refetch *f, uint64_t mark,
		ka_cluster *asc, counters *cntr, ox_node node_id, ferry_inflight_ring *road, const char *who, bool *sent);

/* ---- Reading the digest log again ---------------------------------------- */

/* What a road's reader says: the next record is in r->rec; the reader has
 * caught up with the writer; the road is told to stop. */
typedef enum {
	FERRY_RESHIP_QUIT = -1,
	FERRY_RESHIP_AT_WRITER = 0,
	FERRY_RESHIP_RECORD = 1,
} ferry_reship_next_result;

/* One road's reader of the digest log (its own context), on the road's
 * thread alone. */
typedef struct ferry_reship_reader_s {
	struct ox_rbuffer_ctx *ctx;
	ferry_msg_ondisk rec; /* the record last read; the seek's find at first */
	int bad_magic;
	bool failing; /* a read error is being retried (warned once) */
	bool paused;  /* shipping is switched off (said once) */
	/* True when the road is to stop (NULL: never). */
	bool (*quit)(void);
	char tag[32]; /* the road's log prefix: "Windowshipper" */
	char who[96]; /* the road and its subject: "Windowshipper: DC DC1" */
} ferry_reship_reader;

void ferry_reship_reader_init(ferry_reship_reader *r, const char *tag, const char *who, bool (*quit)(void));
/* Places r at the first record logged at or after start: FERRY_RESHIP_RECORD
 * (r->rec holds it); FERRY_RESHIP_AT_WRITER when nothing is logged from start
 * on and wait (NULL: never) does not ask to look again a second later;
 * FERRY_RESHIP_QUIT. A seek that failed otherwise is tried again every
 * second: the records are still there. */
int ferry_reship_seek(ferry_reship_reader *r, uint64_t start, bool (*wait)(void *), void *udata);
/* Places r on a context the caller made (it owns it from now on). */
void ferry_reship_reader_take(ferry_reship_reader *r, struct ox_rbuffer_ctx *ctx);
/* The next record. One policy for every road: a read error never drops
 * records a datacenter has not taken (it is retried every second); a reader
 * the writer overran goes on from the log's start, warning of the records
 * lost; an unreadable segment is passed after its tries; while shipping is
 * switched off nothing is read. */
int ferry_reship_next(ferry_reship_reader *r);
void ferry_reship_reader_close(ferry_reship_reader *r);

/* ---- Shipping a record read again ------------------------------------------ */

/* One road, as far as shipping a record goes: whose records it ships, where
 * its writes count, and its own rules per datacenter (udata is its own). */
typedef struct ferry_reship_road_s {
	ox_node node; /* 0: this node's records (and those it takes over); else a failed node's */
	counters *cntr;
	ferry_inflight_ring *ring;
	ka_cluster *asc; /* the local cluster records are read from */
	const char *who; /* log prefix, "Windowshipper: " */
	/* The one datacenter the road ships to; -1: those of the namespace that
	 * wants picks. */
	int dc;
	/* Whether datacenter dc takes x from the road now (dc -1 only). */
	bool (*wants)(void *udata, int dc, const ferry_msg_digestinfo *x);
	/* A send to dc found it down: true when the road is done with dc for
	 * this record (its rest went elsewhere), false to send again. NULL:
	 * done, the road stops (ferry_reship_record gives FERRY_SHIP_DOWN). */
	bool (*down)(void *udata, int dc);
	/* x was dealt with at dc (sent, or nothing left to send); NULL: nothing
	 * to do. */
	void (*handed)(void *udata, int dc, const ferry_msg_digestinfo *x);
	void *udata;
} ferry_reship_road;

/* Whether a road of node ships x: a failed node's road its records; this
 * node's what the main reader would ship. */
bool ferry_reship_covers(const ferry_msg_digestinfo *x, ox_node node);
/* Ships one record read again to each datacenter of its namespace that the
 * road wants: read once (pre: what a batch read begun at pre_mark brought,
 * taken over), then sent to each with the ordering rule. FERRY_SHIP_DOWN
 * when a send found a datacenter down and the road's down said so; else
 * FERRY_SHIP_DONE. */
int ferry_reship_record(ferry_reship_road *road, const ferry_msg_digestinfo *x, ferry_refetch *pre, uint64_t pre_mark);
