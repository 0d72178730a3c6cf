/*
 * ferry_ship: normal shipping of one record (or delete) to one datacenter,
 * the reply callbacks and the relog; the roads that ship again from the
 * digest log send through it too (ferry_reship.h).
 *
 * Threads: ferry_queue_digest runs on the batch threads, the fetch workers,
 * the main thread, window managers and failed-node threads at once; the
 * callbacks on the engine's receiver threads. Counters change by atomic
 * addition, health by compare-and-set.
 */
#pragma once

#include <cstdint>
#include <cstring>

#include "ferry_dc.h"
#include "tamberlin/ferry_shared.h"
#include "tamberlin/ox_digest.h"
#include "tamberlin/tamberlin.h"

#define FERRY_MAX_MAX_TTL           315360000u /* 10 years, seconds */
/* A send that cannot even be built is tried this many times, then relogged. */
#define FERRY_SEND_BUILD_ATTEMPTS   3
/* Writes in a row to one datacenter that fail and would be relogged, with no
 * good reply between, after which it is counted down. */
#define FERRY_DC_FAILED_WRITES_DOWN 256u

typedef struct digestinfo_s {
	counters *cntr;
	ox_node masternode;
	ka::ox_digest digest;
	uint32_t generation;
	int32_t ns_id;
	bool is_delete;
	/* Counted as awaiting its reply there until it is dealt with: in the
	 * ring of the road that re-shipped it (NULL: the main reader's). */
	int16_t inflight_group;
	int16_t inflight_dc;
	ferry_inflight_ring *inflight_ring;
	/* The datacenter written to; its lst_main when the write went out from
	 * normal shipping or its catch-up to a datacenter that was up
	 * (FERRY_LST_NONE otherwise),
	 * and its count of outages then: a write that fails because the
	 * datacenter went down since lies in the window opened for the outage,
	 * so it is not relogged. */
	cluster_cfg *rcfg;
	uint64_t window_from;
	uint32_t outages;
	/* The slot of the datacenter's re-ship table that the write claims
	 * until it is dealt with (ferry_order.h), -1 for none, and the kind
	 * of its sender. */
	int32_t order_slot;
	int32_t order_kind;
	/* The window manager's probe of a datacenter that is down: its window
	 * holds the record, so a failure sends nothing back through the log. */
	bool probe;
} digestinfo;

/* What came of a send of one record to one datacenter. */
typedef enum {
	/* Sent, or skipped as expired, or relogged. */
	FERRY_SHIP_DONE = 0,
	/* Nothing sent: the datacenter is down, or went down during the call;
	 * its window ships the record. A road's read again (ferry_reship_record,
	 * ferry_do_windowship) gives it too when a send found the datacenter down
	 * and the road stopped there. */
	FERRY_SHIP_DOWN = 1,
	/* A road's send only: the record was sent there after the road read it,
	 * so the road reads it again. */
	FERRY_SHIP_STALE = 2,
	/* Normal shipping only: not sent, the datacenter is behind and its
	 * catch-up ships the record from the digest log. */
	FERRY_SHIP_LEFT = 3,
} ferry_ship_result;

/* Test hook only: called by normal shipping's send right after it found
 * datacenter dc not behind (NULL in the product), so a test can start a
 * catch-up there. */
extern void (*g_ferry_ship_not_behind_hook)(int dc);
/* Ships one record (or delete) to one datacenter: a ferry_ship_result. */
int ferry_queue_digest(cluster_cfg *rcfg, char *nsname, const ka::ox_digest *keyd, char *setname,
		uint32_t record_void_time, ka_bin *bin, int n_bins, int nsid, uint32_t gen, ox_node mnode, counters *cntr,
		bool gencheck, ox_node node_id, bool is_delete);
void ferry_sendsuccess_cb_fn(void *udata, int rv, uint64_t starttime);
void ferry_sendfail_cb_fn(void *udata, int rv, uint64_t starttime);
/* Puts a digest back on g_dlog_q as a new message of this node. */
void ferry_relog_digest(int nsid, uint32_t generation, ox_node masternode, const ka::ox_digest *keyd, counters *cntr,
		bool is_delete);
/* Ships the delete of one digest-log record to every datacenter of its
 * namespace; false when the delete was cancelled (the record exists again,
 * or the existence check could not tell and the digest was relogged). */
bool ship_delete(ferry_msg_digestinfo *xmdinfo);
/* The local existence check before a delete is shipped: 1 when the record is
 * gone locally (ship it), 0 when it exists again (cancel it; counted in
 * dlog_deletes_canceled), -1 when the check could not tell. Any thread. */
int ferry_delete_check_local(const char *ns_name, const ka::ox_digest *d);
/* A set name read back with a record: the client's full size. */
#define FERRY_SET_NAME_BUF_SIZE 1024

/* The one rule for a logged entry whose record was written again since:
 * whether the entry is superseded, its later entry shipping the record.
 * logged: the entry's generation; current: the record's now. A relog of
 * generation 0 (a failed read's, a failed write's, a relogged delete's of a
 * record made anew) asks for the record's current state whatever was
 * written since, and a must-ship entry (a hot key's) ships anyway: neither
 * is ever superseded. Every road that ships from the digest log goes by it. */
static inline bool
ferry_entry_superseded(uint32_t logged, uint32_t current, bool must_ship)
{
	return logged != 0 && !must_ship && logged < current;
}

typedef int (*ferry_send_fn)(cluster_cfg *rcfg, char *nsname, const ka::ox_digest *keyd, char *setname,
		uint32_t record_void_time, ka_bin *bin, int n_bins, int nsid, uint32_t gen, ox_node mnode, counters *cntr,
		bool gencheck, ox_node node_id, bool is_delete);
/* A road's sends on this thread, from now until ferry_ship_road_end: their
 * writes count in ring at digest time t, ordered by the mark taken before
 * the record was read (ferry_order.h). The road's thread. */
void ferry_ship_road_begin(ferry_inflight_ring *ring, uint64_t t, uint64_t mark);
void ferry_ship_road_end(void);
/* The road's sends on this thread probe a datacenter that is down: they go
 * out all the same (the window manager's one write that tells whether a
 * datacenter that failed every write takes them again). */
void ferry_ship_road_probe(bool on);

/* Normal shipping of one record (or delete) of namespace nsid to every
 * datacenter the namespace replicates to, in order; a datacenter whose id is
 * bad or whose cluster is not set up yet is passed over with a warning, so
 * that the others still get it. A datacenter that took it and is up moves
 * its last-ship time to digesttime. The main reader's threads. */
void ferry_ship_to_ns_dcs(int nsid, char *nsname, const ka::ox_digest *digest, char *set, uint32_t void_time,
		ka_bin *bins, int n_bins, uint32_t generation, ox_node masternode, counters *cntr, bool gencheck,
		bool is_delete, uint64_t digesttime);

/* The first 8 bytes of a digest, as log lines name it. */
static inline unsigned long
ferry_digest_head(const uint8_t digest[20])
{
	uint64_t head;
	memcpy(&head, digest, sizeof(head));
	return (unsigned long)head;
}

/* Transaction ids: 64 random bits, 0 on failure. Any thread. */
uint64_t rand_64(void);
