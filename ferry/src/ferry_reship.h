/*
 * ferry_reship: the roads that ship again from the digest log (the window
 * manager of a datacenter that was down, a failed-node run, the catch-up of
 * a datacenter left behind): their reader of the log, the read of a record
 * again and its send, ordered against every other send of the same digest
 * to the same datacenter by the order table (ferry_order.h, which says why
 * and how): a road takes its mark there before it reads, and reads again
 * when its send is refused.
 *
 * Threads: each road's own: its reader, its table of what it sent, and its
 * reads and sends are its thread's.
 */
#pragma once

#include <cstdint>

#include "ferry_ship.h"
#include "tamberlin/ferry_shared.h"

/* ---- Reading a record again ---------------------------------------------- */

/* A logged record fetched again from the local cluster for a re-ship. */
typedef struct ferry_refetch_s {
	ka_bin *bins;
	int n_bins;
	uint32_t generation; /* the local record's */
	uint32_t void_time;
	char setname[FERRY_SET_NAME_BUF_SIZE];
} ferry_refetch;

/* What a read again found to send. */
typedef enum {
	FERRY_FOUND_NOTHING = 0, /* gone, superseded, or relogged after a failed read */
	FERRY_FOUND_RECORD,   /* the record, in the ferry_refetch */
	FERRY_FOUND_DELETE,   /* the delete of the logged digest */
} ferry_reship_found;

/* Fetches the record of x from asc: true when it is to be shipped (f holds
 * it until ferry_refetch_release). False when it is gone, or superseded
 * (ferry_entry_superseded), or when the read failed otherwise: then the
 * digest went back through the digest log, since a passing read failure
 * must not cost a datacenter the record. */
bool ferry_refetch_record(ka_cluster *asc, const ferry_msg_digestinfo *x, counters *cntr, const char *who,
		ferry_refetch *f);
void ferry_refetch_release(ferry_refetch *f);
/* Sends a fetched record (f), or the delete of x (f NULL), to one datacenter
 * as ferry_queue_digest does, through g_ferry_reship_send, on the thread of
 * the road whose ring is road: the write counts there, at x's digest time,
 * until its reply is dealt with, and a failure relogs it (no window holds a
 * write that a window or a failed-node run sent). mark: taken before the
 * record was read (ferry_reship_mark); FERRY_SHIP_STALE when the record was
 * sent there since, or another kind's write of it was in flight. */
int ferry_refetch_send(cluster_cfg *rcfg, const ferry_msg_digestinfo *x, ferry_refetch *f, counters *cntr,
		ox_node node_id, ferry_inflight_ring *road, uint64_t mark);
/* Test hook only: the send of re-shipped records (ferry_queue_digest in the
 * product), so a test can order a datacenter's state against a send. */
extern ferry_send_fn g_ferry_reship_send;

/* The read of a re-ship: the mark first (*mark), then what is to be sent
 * for x: the record fetched from asc into f; for a delete, the delete when
 * the record is gone here, or the record when it exists again and the
 * delete is a relogged one (a delete sent once may still land late over the
 * record made anew). who prefixes log lines. */
int ferry_reship_read(const ferry_msg_digestinfo *x, ka_cluster *asc, counters *cntr, const char *who,
		ferry_refetch *f, uint64_t *mark);
/* Sends what a read at mark found (found, with f) to rcfg on the road's
 * thread, its write counted in the road's ring; when a send of the digest
 * went there after that read, reads again (from asc) and sends what it finds
 * then, as often as it takes. FERRY_SHIP_DONE when sent (*sent true) or when
 * there is nothing left to send (*sent false; *was_delete says what went);
 * FERRY_SHIP_DOWN when the datacenter was found down. f stays the
 * caller's. */
int ferry_reship_send(cluster_cfg *rcfg, const ferry_msg_digestinfo *x, int found, const ferry_refetch *f,
		uint64_t mark, ka_cluster *asc, counters *cntr, ox_node node_id, ferry_inflight_ring *road, const char *who,
		bool *sent, bool *was_delete);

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
	char tag[32]; /* the prefix of the road's own lines: "Windowshipper: " */
	char who[96]; /* the road and its subject: "Windowshipper: DC DC1" */
} ferry_reship_reader;

void ferry_reship_reader_init(ferry_reship_reader *r, const char *tag, const char *who, bool (*quit)(void));
/* How a road's reader reads its next record (ferry_read_next_record in the
 * product; a test hook, so a test can fail a read). */
typedef int (*ferry_read_next_fn)(struct ox_rbuffer_ctx *ctx, ferry_msg_ondisk *rec, int *bad_magic, const char *who);
extern ferry_read_next_fn g_ferry_reship_read_next;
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

/* The digests a road of one datacenter sent lately, and when (on the stamp
 * clock). A relog of generation 0 asks that the record's current state go
 * out after a write that failed; the road that meets it after it sent that
 * state itself since the relog was logged (it reads entries of the record
 * the relog loop of a failing datacenter wrote again and again) has done
 * what it asks. A table of slots a digest hashes to: a miss only costs a
 * send. Made and used on the road's thread. */
typedef struct ferry_reship_sent_s ferry_reship_sent;
/* NULL when there is no memory: then nothing is passed over. */
ferry_reship_sent *ferry_reship_sent_new(void);
void ferry_reship_sent_free(ferry_reship_sent *s);
/* A road's table, freed when the road's run ends. */
struct ferry_reship_sent_hold {
	ferry_reship_sent *s = ferry_reship_sent_new();
	~ferry_reship_sent_hold() { ferry_reship_sent_free(s); }
};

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
	/* What it sent lately (a road of one datacenter; NULL: none kept). */
	ferry_reship_sent *sent;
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
