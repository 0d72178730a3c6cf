/*
 * ferry_dc: what the shipper knows of each remote datacenter, in one place:
 * which one it is (its number in g_rcfg, its name), its health and outages,
 * whether a window manager looks after it and whether it is behind (left to
 * its catch-up), and its last-ship times with the list of holds that bound
 * them.
 *
 * A hold is a road's place in the digest log for a datacenter: the oldest
 * digest time the road may still ship there. Digests pass from road to road
 * (the main reader's batch to its writes awaiting replies to acknowledged; a
 * failed-node run to a window; a window to normal shipping), and each road
 * moves its hold past a digest only once the next one holds it. So the holds
 * are read in the reverse order of those hand-overs: a time released by one
 * road is then seen held by the next. Each road registers its hold at its
 * rank in that order (ferry_dc_hold_rank, the one place it is written down),
 * and the local minimum that bounds the reports, the persisted times and the
 * reclaim is a walk of the list in rank order.
 *
 * "Found down" opens the datacenter's window through a hook that the windows
 * set as the process starts, so that shipping and windows do not call each
 * other.
 *
 * Threads: any; atomics only, but for the hook and the list of holds, which
 * are set as the process starts.
 */
#pragma once

#include <cstdint>

#include "tamberlin/ferry_shared.h"

/* ---- Which datacenter ----------------------------------------------------- */

/* The datacenters configured, as a bound for loops over the per-datacenter
 * arrays: g_dc_count, never above DC_MAX_NUM. */
int ferry_dc_configured(void);
/* A number that indexes the per-datacenter arrays (0..DC_MAX_NUM-1). */
bool ferry_dc_valid(int dc);
/* The number of a datacenter's cluster_cfg in g_rcfg, -1 when it is none of
 * the configured ones. */
int ferry_dc_index(const cluster_cfg *rcfg);
/* The configured name of dc, "" when it has none. */
const char *ferry_dc_name(int dc);

/* The counters the roads of rcfg's datacenter add to: those the last window
 * opened for it was given, else the process's (g_ferry_cntr). The window's
 * opener sets them while a catch-up or a window manager may read them. */
counters *ferry_dc_counters(cluster_cfg *rcfg);
void ferry_dc_counters_set(cluster_cfg *rcfg, counters *cntr);

/* ---- Health and outages --------------------------------------------------- */

/* A datacenter's health, read and changed only through these: every change
 * is one compare-and-set from the state the caller saw; true when it was
 * made. */
int32_t ferry_health_get(cluster_cfg *rcfg);
bool ferry_health_cas(cluster_cfg *rcfg, int32_t from, int32_t to);

/* What opens the window of a datacenter found down (the caller has just
 * moved it from CLUSTER_UP to CLUSTER_DOWN): true when the window opened
 * (from start) and its manager was started or left to the housekeeper. */
typedef bool (*ferry_dc_window_open_fn)(cluster_cfg *rcfg, counters *cntr, ox_node node_id, uint64_t start);
/* Set by the windows as the process starts; NULL opens no window. */
extern ferry_dc_window_open_fn g_ferry_dc_window_open;
/* Test hook only: called right after a send's change of datacenter dc from
 * up to down, before its window opens (NULL in the product), so a test can
 * move the datacenter's state as a ship that still saw it up would. */
extern void (*g_ferry_found_down_hook)(int dc);

/* A send found rcfg's datacenter down: moves it to CLUSTER_DOWN (from up:
 * warns, opens its window and counts the outage, exactly once per change;
 * from window shipping: sends its manager back to waiting). */
void ferry_dc_found_down(cluster_cfg *rcfg, counters *cntr, ox_node node_id);
/* The outages of dc counted so far (a write notes it when it goes out). */
uint32_t ferry_dc_outages(int dc);
/* Whether the window opened for an outage after a write went out holds it:
 * the write went out at window_from (FERRY_LST_NONE: from no road a window
 * covers) with outages counted, and the datacenter has gone down since, with
 * lst_main then not far past the write. Waits for a change to down under
 * way. */
bool ferry_dc_outage_holds(int dc, uint64_t window_from, uint32_t outages);
/* A good reply from dc: its run of failed writes ends. */
void ferry_dc_write_answered(int dc);
/* A write to dc came back to be shipped again: the length of the run of
 * failed writes with this one. */
uint32_t ferry_dc_write_failed(int dc);
/* The writes to dc that came back to be shipped again since its last good
 * reply (0: the last reply was good, or none failed). */
uint32_t ferry_dc_failed_run(int dc);
/* Where normal shipping stood at dc when its last outage began (the older of
 * lst_main, the batch in progress and a catch-up's place; FERRY_LST_NONE for
 * no outage): records logged after it were never sent there. */
uint64_t ferry_dc_outage_from(int dc);

/* ---- Window manager and catch-up flags ----------------------------------- */

/* One window manager per datacenter at most: whoever starts one claims the
 * datacenter's flag (false to true: true when this caller has it; always
 * true for -1), the manager gives it back as it ends. */
bool ferry_dc_manager_claim(int dc);
void ferry_dc_manager_leave(int dc);
bool ferry_dc_manager_on(int dc);
/* Whether normal shipping leaves dc's records to the digest log now (its
 * catch-up ships them), and its change (the catch-up's, under its lock). */
bool ferry_behind_now(int dc);
void ferry_dc_behind_set(int dc, bool on);
/* The digest time from which dc's catch-up still needs the log
 * (FERRY_LST_NONE when no catch-up is under way), a hold on the local
 * minimum. */
void ferry_catchup_hold_set(int dc, uint64_t t);
uint64_t ferry_catchup_hold(int dc);
/* Where a window of datacenter dc opened now starts: 5 minutes before the
 * smaller of lst_main and the floor of the batch in progress, or where a
 * catch-up still needs the log from, if that is older. Taken before a change
 * to down: a ship that still saw the datacenter up may move lst_main after
 * the change, past writes of earlier batches that the window must hold. */
uint64_t ferry_window_start(int dc);

/* ---- Holds on the local minimum ------------------------------------------ */

/* The roads' holds, in the order they are read: the reverse of the
 * hand-overs. A failed-node run hands a datacenter that went down to a
 * window (lowering lst_windowship) before it lets go of its hold, and a
 * window starts from lst_main, which stays put until the window manager is
 * done. The main reader's digests go from the batch (its floor) to the
 * engine (the floor of the writes awaiting replies) to acknowledged; so do
 * those of a run and of a window: a hold moves past a write only once it is
 * counted in its road's ring, read after it. A catch-up holds its place
 * before it hands the datacenter back to normal shipping, which only then
 * moves lst_main: it is read after lst_main. */
typedef enum {
	FERRY_HOLD_FAILNODE = 0,    /* the failed-node runs' holds */
	FERRY_HOLD_FAILNODE_WRITES, /* their writes awaiting replies */
	FERRY_HOLD_WINDOW,          /* lst_windowship */
	FERRY_HOLD_WINDOW_WRITES,   /* the window manager's writes awaiting replies */
	FERRY_HOLD_BATCH,           /* the floor of the main reader's batch in progress */
	FERRY_HOLD_MAIN_WRITES,     /* the main reader's writes awaiting replies */
	FERRY_HOLD_MAIN,            /* lst_main */
	FERRY_HOLD_CATCHUP,         /* where the catch-up reads */
	FERRY_HOLD_CATCHUP_WRITES,  /* the catch-up's writes awaiting replies */
	FERRY_HOLD_RANKS
} ferry_dc_hold_rank;

/* A road's place for datacenter dc; FERRY_LST_NONE when it holds nothing. */
typedef uint64_t (*ferry_dc_hold_fn)(int dc);
/* The road named road holds the log at rank by position (as the process
 * starts, from a static initializer of the road's own file). True. */
bool ferry_dc_hold_add(ferry_dc_hold_rank rank, const char *road, ferry_dc_hold_fn position);
/* The hold at rank for dc (FERRY_LST_NONE when no road has that rank). */
uint64_t ferry_dc_hold(ferry_dc_hold_rank rank, int dc);
/* The walk: the smallest of every hold on dc, read in rank order; each
 * one's value goes to seen[rank] when seen is not NULL. */
uint64_t ferry_dc_holds_min(int dc, uint64_t seen[FERRY_HOLD_RANKS]);
/* The road that holds rank ("" for none): for the reader of the code and the
 * tests. */
const char *ferry_dc_hold_road(ferry_dc_hold_rank rank);

/* ---- Last-ship times ------------------------------------------------------ */

/* The main reader's time of dc for a window opened now: the smaller of
 * lst_main and the floor of the batch in progress. */
uint64_t ferry_lst_main_floor(int dc);
/* Start-up: lst_main of every configured datacenter from its user word less
 * 5 minutes (saturated), the optional two to none, each logged at DETAIL; a 0
 * word leaves all 0. */
void ferry_restore_lst_from_words(const uint64_t words[DC_MAX_NUM]);
/* Housekeeper: word i = lst_localmin of datacenter i, 0 when not configured;
 * atomic stores, so words may be the open digest log's hdr[0].udata. */
void ferry_store_lst_to_words(uint64_t words[DC_MAX_NUM]);
/* Any datacenter still without a time gets base - 5 minutes (saturated) and
 * no optional shipping; the writer and the reader call it. */
void ferry_init_unset_lst(uint64_t base);
/* The same with the base a run gives: this run's first digest time or, on a
 * resume, the oldest record kept if older, as the main reader reads the log
 * (a datacenter added since, or one the last run saved no time for, needs
 * the whole log should it be away). */
void ferry_init_unset_lst_from_log(void);
