/*
 * Datacenter windows: the window manager of a datacenter that went down, the
 * shipping of one window from the digest log, and the window list's
 * appends and destructor. A window keeps what is its own (which records:
 * its node's, from its start; when to stop: its end; where the rest goes:
 * the window resumes when the datacenter is found down); reading the log
 * and shipping a record again are the re-ship reader's (ferry_reship.h).
 *
 * Threads: one window manager per outage of a datacenter (started by the
 * shipper that moved its health from up to down); failed-node threads append
 * windows with add_window at any time; the housekeeper starts a manager that
 * could not be made (ferry_windows_tend). Only the manager removes windows.
 *
 * Whoever moves a datacenter from up to down appends the open window first,
 * from ferry_window_start taken before that change (the main reader's time,
 * or where a catch-up of the datacenter still reads, if older), and only then
 * makes the manager's thread: a thread that cannot be made leaves the
 * datacenter down with its windows, and the housekeeper tries again each
 * tick. At most one manager runs per datacenter (a flag it claims and gives
 * back).
 *
 * Locks: each datacenter's window list has its own lock (the list's LOCK).
 * Every read or change of a window, the datacenter's window last-ship time
 * (lst_windowship) and the two steps that decide whether a manager still
 * looks after the list are made under it:
 *   - the manager's last step: the list is empty, and the health moves from
 *     CLUSTER_WINDOW_SHIP to CLUSTER_UP by compare-and-set;
 *   - add_window's append, and its test whether the health is CLUSTER_UP
 *     (the manager has gone; a new one is started).
 * So a window is never appended to a list that no manager will ship, and a
 * shipper that stores CLUSTER_DOWN meanwhile makes the manager's move fail,
 * which sends it back to waiting rather than leaving the datacenter marked up
 * while what the shipper could not send is in no window.
 *
 * lst_windowship holds the smallest digest time that window shipping still
 * needs: the record the head window reached, or the start of any window after
 * it, whichever is older. The reclaim keeps the digest log from there on.
 * It moves when a write is handed to the engine: the writes still awaiting
 * their replies count in the datacenter's window ring (ferry_reship_send),
 * whose floor the local minimum also goes by, so a manager that moved on or
 * ended never lets go of a write that may yet fail.
 */
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <new>
#include <memory>

#include "ferry_catchup.h"
#include "ferry_clusters.h"
#include "ferry_dlogreader.h"
#include "ferry_order.h"
#include "ferry_reship.h"
#include "ferry_seek.h"
#include "ferry_ship.h"
#include "ferry_windows.h"
#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/ferry.h"
#include "tamberlin/ka_batch.h"
#include "tamberlin/ka_cluster.h"
#include "tamberlin/ka_request.h"
#include "tamberlin/ox_clock.h"
#include "tamberlin/rbuffer.h"

std::atomic<uint64_t> g_window_managers_started{0};
std::atomic<uint64_t> g_window_managers_ended{0};
std::atomic<bool> g_window_managers_quit{false};
ferry_thread_start_fn g_ferry_window_manager_spawn = pthread_create;

/* Tries of a thread that cannot be made now (EAGAIN), 100 ms apart. */
#define FERRY_WINDOW_MANAGER_START_TRIES 10

/* ---- The window list ----------------------------------------------------- */

/* The list's own lock, held over a step that takes several list operations
 * (the list calls take it only inside one call each). */
struct ship_list_hold {
	ox_ll *ll;
	explicit ship_list_hold(ox_ll *l) : ll(l) { pthread_mutex_lock(&ll->LOCK); }
	~ship_list_hold() { pthread_mutex_unlock(&ll->LOCK); }
	ship_list_hold(const ship_list_hold &) = delete;
	ship_list_hold &operator=(const ship_list_hold &) = delete;
};

static ship_times_elem *
ship_elem(ox_ll_element *e)
{
	return (ship_times_elem *)e;
}

static uint64_t
ferry_lst_window_get(int dc)
{
	return dc >= 0 ? __atomic_load_n(&g_lastshiptime[dc].lst_windowship, __ATOMIC_SEQ_CST) : FERRY_LST_NONE;
}

static void
ferry_lst_window_set(int dc, uint64_t t)
{
	if (dc >= 0) {
		__atomic_store_n(&g_lastshiptime[dc].lst_windowship, t, __ATOMIC_SEQ_CST);
	}
}

/* A window from t on is wanted: the reclaim must keep its records. The list
 * lock held. */
static void
ferry_lst_window_lower(int dc, uint64_t t)
{
	if (t < ferry_lst_window_get(dc)) {
		ferry_lst_window_set(dc, t);
	}
}

/* The head window has reached t: lst_windowship becomes the older of t and
 * the starts of the windows behind it. The list lock held. */
static void
ferry_lst_window_reached(ox_ll *ll, int dc, uint64_t t)
{
	uint64_t min = t;
	for (ox_ll_element *e = ll->head ? ll->head->next : nullptr; e; e = e->next) {
		if (ship_elem(e)->cluster_start_marker < min) {
			min = ship_elem(e)->cluster_start_marker;
		}
	}
	ferry_lst_window_set(dc, min);
}

static ship_times_elem *
ship_elem_new(uint64_t start, uint64_t end, ox_node node)
{
	auto *w = (ship_times_elem *)ox_malloc(sizeof(ship_times_elem));
	if (w) {
		memset(w, 0, sizeof(*w));
		w->cluster_start_marker = start;
		w->cluster_end_marker = end;
		w->node_id = node;
	}
	return w;
}

void
destroy_ship_list_elem(void *element)
{
	ox_free(element);
}

int
add_window(cluster_cfg *rcfg, ox_node node_id, uint64_t starttime, uint64_t endtime)
{
	ox_ll *ll = rcfg ? rcfg->ship_times : nullptr;
	if (!ll) {
		ox_warning(QM_FERRY,
				"Windowshipper: No window list for the datacenter. Window from %lu to %lu for node id %lu is lost.",
				(unsigned long)starttime, (unsigned long)endtime, (unsigned long)node_id);
		return -1;
	}
	uint64_t end = endtime + ferry_time_adjust();
	if (end < endtime) {
		end = UINT64_MAX;
	}
	ship_times_elem *w = ship_elem_new(starttime, end, node_id);
	if (!w) {
		ox_warning(QM_FERRY, "Windowshipper: Out of memory. Window from %lu to %lu for node id %lu is lost.",
				(unsigned long)starttime, (unsigned long)endtime, (unsigned long)node_id);
		return -1;
	}
	int dc = ferry_dc_index(rcfg);
	uint32_t size;
	bool orphan = false;
	uint64_t open_from = 0;
	{
		ship_list_hold h(ll);
		ox_ll_append_lockfree(ll, &w->ele);
		size = ll->sz;
		ferry_lst_window_lower(dc, starttime);
		// Up means no manager looks after the list any more (it left after
		// finding the list empty under this lock): start one for the window.
		// Where its open window starts is taken before the change, which no
		// ship that still saw the datacenter up can then move past.
		open_from = ferry_window_start(dc);
		orphan = ferry_health_get(rcfg) == CLUSTER_UP && ferry_health_cas(rcfg, CLUSTER_UP, CLUSTER_DOWN);
	}
	ox_info(QM_FERRY, "Windowshipper: Added a new window from %lu to %lu for node id %lu.", (unsigned long)starttime,
			(unsigned long)endtime, (unsigned long)node_id);
	ox_info(QM_FERRY, "Windowshipper: For node id %lu Number of windows on list %d", (unsigned long)node_id, (int)size);
	if (orphan) {
		ox_info(QM_FERRY,
				"Windowshipper: Datacenter %s has no window manager for the new window. Changing Cluster State to CLUSTER_DOWN",
				ferry_dc_name(dc));
		ferry_start_window_manager(rcfg, ferry_dc_counters(rcfg), node_id, open_from);
	}
	return 0;
}

/* ---- Shipping one window --------------------------------------------------- */

bool
ferry_windows_quitting(void)
{
	return g_window_managers_quit.load(std::memory_order_relaxed);
}

/* A window's road: its datacenter alone; found down, the rest of the window
 * waits for it. */
typedef struct ferry_window_s {
	cluster_cfg *rcfg;
	int dc;
} ferry_window;

/* The record was dealt with: window shipping has reached it. */
static void
ferry_window_handed(void *udata, int dc, const ferry_msg_digestinfo *x)
{
	auto *w = (ferry_window *)udata;
	if (ferry_health_get(w->rcfg) == CLUSTER_WINDOW_SHIP && w->rcfg->ship_times) {
		ship_list_hold h(w->rcfg->ship_times);
		ferry_lst_window_reached(w->rcfg->ship_times, dc, x->digesttime);
	}
}

/* A failed node's records keep coming (as replicas) until its window's end:
 * the seek looks again each second until then. */
static bool
ferry_window_wait_end(void *udata)
{
	return *(uint64_t *)udata > ferry_stamp_clock() && !ferry_windows_quitting();
}

int
ferry_do_windowship(cluster_cfg *rcfg, uint64_t starttime, uint64_t endtime, uint64_t *current_window_ship_time,
		ox_node node_id)
{
	if (starttime > endtime) {
		ox_warning(QM_FERRY, "Windowshipper:FERRY last ship time greater than failed time. Not doing any processing.");
		return FERRY_SHIP_DONE;
	}
	int dc = ferry_dc_index(rcfg);
	char who[96];
	snprintf(who, sizeof(who), "Windowshipper: DC %s", ferry_dc_name(dc));
	ferry_reship_reader r;
	ferry_reship_reader_init(&r, "Windowshipper: ", who, ferry_windows_quitting);
	// Sends to the datacenter are noted from before the first read.
	ferry_reship_enter(dc);
	struct leave_guard {
		int dc;
		ferry_reship_reader *r;
		~leave_guard()
		{
			ferry_reship_reader_close(r);
			ferry_reship_leave(dc);
		}
	} lg{dc, &r};
	// A failed node's window may start where nothing is logged yet (one that
	// extends a run starts at the run's end): its records come until the
	// window's end, as the run's own seek waits for them.
	if (ferry_reship_seek(&r, starttime, node_id != 0 ? ferry_window_wait_end : nullptr, &endtime) !=
			FERRY_RESHIP_RECORD) {
		ox_info(QM_FERRY, "Windowshipper: Got NULL read buffer ctx. Nothing to ship.");
		*current_window_ship_time = 0;
		return FERRY_SHIP_DONE;
	}
	uint64_t current = r.rec.diginfo.digesttime;
	ox_info(QM_FERRY, "Windowshipper: Start digest timestamp %lu", (unsigned long)current);
	ferry_window w = {rcfg, dc};
	ferry_reship_sent_hold sent;
	ferry_reship_road road = {node_id, ferry_dc_counters(rcfg), ferry_inflight_window_ring(dc), g_local_cluster,
			"Windowshipper: ", dc, nullptr, nullptr, ferry_window_handed, &w, sent.s};
	int result = FERRY_SHIP_DONE;
	while (current < endtime) {
		int rv = ferry_reship_next(&r);
		if (rv == FERRY_RESHIP_QUIT) {
			break;
		}
		if (rv == FERRY_RESHIP_AT_WRITER) {
			// This node's own later records are the main reader's; a failed
			// node's come until the window's end.
			if (node_id != 0 && ferry_window_wait_end(&endtime)) {
				if (ferry_health_get(rcfg) == CLUSTER_DOWN) {
					result = 1;
					break;
				}
				ferry_sleep_ms(1000);
				continue;
			}
			ox_info(QM_FERRY,
					"Windowshipper: Did not get anything from digestlog. Timestamp of lastshipped digest = %lu ",
					(unsigned long)r.rec.diginfo.digesttime);
			break;
		}
		current = r.rec.diginfo.digesttime;
		if (ferry_reship_record(&road, &r.rec.diginfo, nullptr, 0) == FERRY_SHIP_DOWN) {
			result = FERRY_SHIP_DOWN;
			break;
		}
	}
	*current_window_ship_time = current;
	return result;
}

/* ---- The window manager ---------------------------------------------------- */

/* The head window's fields, read under the list lock; false when the list is
 * empty. */
static bool
ferry_window_head(ox_ll *ll, ship_times_elem *out, uint32_t *size)
{
	ship_list_hold h(ll);
	*size = ll->sz;
	if (!ll->head) {
		return false;
	}
	*out = *ship_elem(ll->head);
	return true;
}

static int
ferry_window_close_cb(ox_ll_element *e, void *udata)
{
	(void)udata;
	ship_times_elem *w = ship_elem(e);
	if (w->cluster_end_marker == 0) {
		w->cluster_end_marker = ferry_stamp_clock() + ferry_time_adjust();
	}
	return 0;
}

/* Opens a window of node from start. With extend (the manager, going back to
 * waiting for its datacenter), a window of node at the list's tail that
 * reaches start, not shipped yet, is opened again instead: the outage goes
 * on, and a second window over the same stretch would ship it twice. */
static void
ferry_window_open(ox_ll *ll, int dc, ox_node node, uint64_t start, bool extend = false)
{
	if (extend) {
		uint64_t from = 0;
		bool extended = false;
		{
			ship_list_hold h(ll);
			ship_times_elem *tail = ll->tail ? ship_elem(ll->tail) : nullptr;
			if (tail && tail->node_id == node && (tail->cluster_end_marker == 0 || tail->cluster_end_marker >= start)) {
				if (start < tail->cluster_start_marker) {
					tail->cluster_start_marker = start;
				}
				tail->cluster_end_marker = 0;
				ferry_lst_window_lower(dc, tail->cluster_start_marker);
				from = tail->cluster_start_marker;
				extended = true;
			}
		}
		if (extended) {
			ox_info(QM_FERRY, "Windowshipper: For node id %lu. The window from %lu is open again: the outage goes on",
					(unsigned long)node, (unsigned long)from);
			return;
		}
	}
	ship_times_elem *w = nullptr;
	// The window is the only record of what the datacenter misses: wait for
	// memory rather than go on without it.
	while (!(w = ship_elem_new(start, 0, node))) {
		ox_warning(QM_FERRY, "Windowshipper: Out of memory for a new window. Retrying");
		ferry_sleep_ms(1000);
	}
	uint32_t size;
	{
		ship_list_hold h(ll);
		ox_ll_append_lockfree(ll, &w->ele);
		ferry_lst_window_lower(dc, start);
		size = ll->sz;
	}
	ox_info(QM_FERRY, "Windowshipper: For node id %lu. Created a new window and put start time in the Ship List",
			(unsigned long)node);
	ox_info(QM_FERRY, "Windowshipper: For node id %lu. Number of windows on list %d", (unsigned long)node, (int)size);
}

/* Starts a window manager for the datacenter unless one is there: false when
 * no thread could be made (the datacenter stays down with its windows). */
static bool
ferry_window_spawn(cluster_cfg *rcfg, int dc)
{
	if (!ferry_dc_manager_claim(dc)) {
		return true; // one that is leaving looks at the list once more
	}
	auto *td = (windowshipper_td *)ox_malloc(sizeof(windowshipper_td));
	int rv = ENOMEM;
	if (td) {
		td->rcfg = rcfg;
		td->node_id = 0;
		// Nobody waits for a window manager: it owns its argument and ends on
		// its own, so its resources go back when it ends.
		pthread_attr_t attr;
		pthread_attr_init(&attr);
		pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
		pthread_t th;
		for (int tries = 0; tries < FERRY_WINDOW_MANAGER_START_TRIES; tries++) {
			if (tries > 0) {
				ferry_sleep_ms(100);
			}
			rv = g_ferry_window_manager_spawn(&th, &attr, ferry_window_manager, td);
			if (rv == 0) {
				break;
			}
		}
		pthread_attr_destroy(&attr);
		if (rv == 0) {
			g_window_managers_started.fetch_add(1);
			return true;
		}
		ox_free(td);
	}
	ferry_dc_manager_leave(dc);
	ox_warning(QM_FERRY, "pthread_create failed with error %s", ox_strerror(rv));
	ox_warning(QM_FERRY,
			"Windowshipper: No window manager could be started for DC %s: it stays %s with its windows until one can",
			ferry_dc_name(dc), cluster_states[CLUSTER_DOWN]);
	return false;
}

// A datacenter found down opens its window here; shipping does not call
// the windows itself.
[[maybe_unused]] static const bool s_window_opener = (g_ferry_dc_window_open = ferry_start_window_manager, true);

bool
ferry_start_window_manager(cluster_cfg *rcfg, counters *cntr, ox_node node_id, uint64_t start)
{
	int dc = ferry_dc_index(rcfg);
	ferry_dc_counters_set(rcfg, cntr);
	ox_info(QM_FERRY, "Cluster is down! Spawning a thread. For node id %d", (int)node_id);
	ox_info(QM_FERRY, "Windowshipper: Changing Cluster State of DC %s to CLUSTER_DOWN", ferry_dc_name(dc));
	// The window goes in before the thread is made: a manager that cannot
	// be started must leave nothing outside a window.
	bool opened = rcfg->ship_times != nullptr;
	if (opened) {
		ferry_window_open(rcfg->ship_times, dc, 0, start);
	}
	ferry_window_spawn(rcfg, dc);
	return opened;
}

void
ferry_windows_tend(void)
{
	for (int dc = 0; dc < ferry_dc_configured(); dc++) {
		cluster_cfg *rcfg = &g_rcfg[dc];
		if (!rcfg->ship_times || ferry_health_get(rcfg) != CLUSTER_DOWN || ferry_dc_manager_on(dc) ||
				ox_ll_size(rcfg->ship_times) == 0) {
			continue;
		}
		ox_info(QM_FERRY, "Windowshipper: DC %s is down with windows and no window manager. Starting one",
				ferry_dc_name(dc));
		ferry_window_spawn(rcfg, dc);
	}
}

/* ---- Probing a datacenter that failed every write -------------------------- */

typedef enum {
	FERRY_PROBE_TAKEN = 0, /* a good reply, or no probe was needed or possible */
	FERRY_PROBE_FAILED,
	FERRY_PROBE_QUIT,
} ferry_probe_result;

/* Records a probe looks through for one to send. */
#define FERRY_PROBE_LOOK 4096
/* The digests the probes of one outage sent: the next probe takes another
 * (entries of one record repeat where a failing datacenter's relogs went
 * round). Past this many, the oldest is forgotten. */
#define FERRY_PROBES_KEPT 64

typedef struct ferry_probes_s {
	uint8_t digest[FERRY_PROBES_KEPT][20];
	uint32_t n;
} ferry_probes;

static bool
ferry_probes_sent(const ferry_probes *p, const uint8_t digest[20])
{
	uint32_t kept = p->n < FERRY_PROBES_KEPT ? p->n : FERRY_PROBES_KEPT;
	for (uint32_t i = 0; i < kept; i++) {
		if (memcmp(p->digest[i], digest, 20) == 0) {
			return true;
		}
	}
	return false;
}

/* Whether dc is among the datacenters of x's namespace. */
static bool
ferry_window_ns_has_dc(const ferry_msg_digestinfo *x, int dc)
{
	if (!ferry_ns_known(x->ns_id) || !g_ns_xcfg_opt[x->ns_id].ns_name) {
		return false;
	}
	const ns_config_opt *ns = &g_ns_xcfg_opt[x->ns_id];
	uint32_t n = ns->ns_dclist_v ? ox_vector_size(ns->ns_dclist_v) : 0;
	for (uint32_t i = 0; i < n && i < DC_MAX_NUM; i++) {
		if (ns->ns_dc_ids[i] == dc) {
			return true;
		}
	}
	return false;
}

/* The datacenter's nodes answer the tend again; when it failed every write
 * since its last good reply, one record is sent to it as a probe and its
 * reply awaited. The record is one logged since the outage began that its
 * head window ships after the probe, and none that an earlier probe of the
 * outage took (probes), so that no record is sent more than once by
 * probes. */
static int
ferry_window_probe(cluster_cfg *rcfg, int dc, ferry_probes *probes)
{
	if (ferry_dc_failed_run(dc) == 0) {
		return FERRY_PROBE_TAKEN;
	}
	// A record the head window ships after the probe, whatever comes of
	// it, and one logged since the outage began, so never sent there yet.
	uint64_t from = ferry_dc_outage_from(dc);
	ship_times_elem head;
	uint32_t size;
	if (from == FERRY_LST_NONE || !rcfg->ship_times || !ferry_window_head(rcfg->ship_times, &head, &size) ||
			head.node_id != 0) {
		return FERRY_PROBE_TAKEN;
	}
	if (head.cluster_start_marker > from) {
		from = head.cluster_start_marker;
	}
	char who[96];
	snprintf(who, sizeof(who), "Windowshipper: DC %s", ferry_dc_name(dc));
	ferry_reship_reader r;
	ferry_reship_reader_init(&r, "Windowshipper: ", who, ferry_windows_quitting);
	struct close_guard {
		ferry_reship_reader *r;
		~close_guard() { ferry_reship_reader_close(r); }
	} cg{&r};
	int rv = ferry_reship_seek(&r, from, nullptr, nullptr);
	if (rv == FERRY_RESHIP_QUIT) {
		return FERRY_PROBE_QUIT;
	}
	counters *cntr = ferry_dc_counters(rcfg);
	ferry_inflight_ring *ring = ferry_inflight_window_ring(dc);
	for (int looked = 0; rv == FERRY_RESHIP_RECORD && looked < FERRY_PROBE_LOOK; looked++) {
		const ferry_msg_digestinfo *x = &r.rec.diginfo;
		ferry_refetch f;
		memset(&f, 0, sizeof(f));
		uint64_t mark;
		if (!(x->delete_flag & RELAY_DELETE_FLAG) && ferry_reship_covers(x, 0) && ferry_window_ns_has_dc(x, dc) &&
				!ferry_probes_sent(probes, x->digest) &&
				ferry_reship_read(x, g_local_cluster, cntr, "Windowshipper: ", &f, &mark) == FERRY_FOUND_RECORD) {
			ox_info(QM_FERRY, "Windowshipper: DC %s failed every write since its last good reply: probing it with one",
					ferry_dc_name(dc));
			ferry_ship_road_probe(true);
			int sent = ferry_refetch_send(rcfg, x, &f, cntr, 0, ring, mark);
			ferry_ship_road_probe(false);
			ferry_reship_release(); // a stale probe tries another record
			ferry_refetch_release(&f);
			// Stale: another road's write of the record went first, which
			// says nothing of the datacenter; another record probes it.
			if (sent != FERRY_SHIP_STALE) {
				memcpy(probes->digest[probes->n++ % FERRY_PROBES_KEPT], x->digest, 20);
				if (sent != FERRY_SHIP_DONE) {
					return FERRY_PROBE_FAILED;
				}
				// Its reply, and those of the window's writes still out.
				while (ferry_inflight_road_floor(ring, dc) != FERRY_LST_NONE) {
					if (ferry_windows_quitting()) {
						return FERRY_PROBE_QUIT;
					}
					ferry_sleep_ms(1);
				}
				return ferry_dc_failed_run(dc) == 0 ? FERRY_PROBE_TAKEN : FERRY_PROBE_FAILED;
			}
		}
		ferry_refetch_release(&f);
		rv = ferry_reship_next(&r);
		if (rv == FERRY_RESHIP_QUIT) {
			return FERRY_PROBE_QUIT;
		}
	}
	// Nothing to probe with: the window's own writes tell.
	return FERRY_PROBE_TAKEN;
}

/* Waits until the datacenter answers again; false when told to quit. */
static bool
ferry_window_wait_up(cluster_cfg *rcfg)
{
	while (tamberlin_check_cluster_health(rcfg->asc) != TAMBERLIN_FAIL_DC_UP) {
		if (ferry_windows_quitting()) {
			return false;
		}
		ferry_sleep_ms(1000);
	}
	ferry_clusters_dc_answering(rcfg);
	return !ferry_windows_quitting();
}

typedef enum {
	WINDOWS_DONE = 0, /* every window shipped, the datacenter is up */
	WINDOWS_DOWN = 1, /* down again: open a window and wait */
	WINDOWS_QUIT = 2
} ferry_windows_outcome;

/* Ships the windows head first until the list is empty and the datacenter
 * could be moved to CLUSTER_UP. */
static ferry_windows_outcome
ferry_window_ship_all(cluster_cfg *rcfg, int dc, ox_node node)
{
	ox_ll *ll = rcfg->ship_times;
	for (;;) {
		ship_times_elem head;
		uint32_t size;
		if (ferry_window_head(ll, &head, &size)) {
			ox_info(QM_FERRY, "Windowshipper: For node id %lu. Start window shipping between %lu and %lu",
					(unsigned long)head.node_id, (unsigned long)head.cluster_start_marker,
					(unsigned long)head.cluster_end_marker);
			ox_info(QM_FERRY, "Windowshipper: For node id %lu. Number of windows on list %d",
					(unsigned long)head.node_id, (int)size);
			uint64_t reached = 0;
			int rv = ferry_do_windowship(rcfg, head.cluster_start_marker, head.cluster_end_marker, &reached,
					head.node_id);
			if (ferry_windows_quitting()) {
				return WINDOWS_QUIT;
			}
			if (rv == FERRY_SHIP_DOWN) {
				uint64_t resume = ferry_sub_sat(reached, ferry_time_adjust());
				{
					ship_list_hold h(ll);
					ship_elem(ll->head)->cluster_start_marker = resume;
					ferry_lst_window_lower(dc, resume);
				}
				ox_info(QM_FERRY,
						"Windowshipper: For node id %lu. Cluster down while window shipping at %lu..trying again",
						(unsigned long)head.node_id, (unsigned long)reached);
				return WINDOWS_DOWN;
			}
			{
				ship_list_hold h(ll);
				ox_ll_delete_lockfree(ll, ll->head);
				size = ll->sz;
			}
			ox_info(QM_FERRY,
					"Windowshipper: For node id %lu. Done window shipping between %lu and %lu removing this window",
					(unsigned long)head.node_id, (unsigned long)head.cluster_start_marker,
					(unsigned long)head.cluster_end_marker);
			ox_info(QM_FERRY, "Windowshipper: For node id %lu. Number of windows on list %d",
					(unsigned long)head.node_id, (int)size);
			if (size != 0) {
				continue;
			}
		}
		// The last step, whole under the list lock: a window appended after
		// it finds the datacenter up and starts a manager of its own.
		bool empty, up = false;
		{
			ship_list_hold h(ll);
			empty = ll->head == nullptr;
			if (empty && ferry_health_cas(rcfg, CLUSTER_WINDOW_SHIP, CLUSTER_UP)) {
				up = true;
				ferry_lst_window_set(dc, FERRY_LST_NONE);
			}
		}
		if (!empty) {
			continue; // a failed-node window came meanwhile
		}
		if (!up) {
			ox_info(QM_FERRY, "Windowshipper: For node id %lu. Cluster went down again before it could be set up",
					(unsigned long)node);
			return WINDOWS_DOWN;
		}
		ox_info(QM_FERRY, "Windowshipper: For node id %lu. Done with shipping of all windows", (unsigned long)node);
		ox_info(QM_FERRY, "Windowshipper: For node id %lu. Changing Cluster State to CLUSTER_UP", (unsigned long)node);
		return WINDOWS_DONE;
	}
}

void *
ferry_window_manager(void *arg)
{
	// The argument is copied before anything else and freed last.
	windowshipper_td td = *(windowshipper_td *)arg;
	cluster_cfg *rcfg = td.rcfg;
	ox_node node = td.node_id;
	int dc = ferry_dc_index(rcfg);
	ox_ll *ll = rcfg->ship_times;

	// Whoever started this thread set the health to down and opened the
	// first window.
	if (!ll) {
		ox_warning(QM_FERRY, "Windowshipper: DC %s has no window list. Nothing can be shipped again.",
				ferry_dc_name(dc));
		ferry_dc_manager_leave(dc);
		ox_free(arg);
		g_window_managers_ended.fetch_add(1);
		return nullptr;
	}
	bool reopen = false;
	ferry_probes probes; // of this outage
	probes.n = 0;
	for (;;) {
		if (reopen) {
			ferry_window_open(ll, dc, node, ferry_window_start(dc), true);
		}
		reopen = true;
		if (!ferry_window_wait_up(rcfg)) {
			break;
		}
		ox_info(QM_FERRY, "Windowshipper: For node id %lu. Cluster has come Up %d", (unsigned long)node,
				ferry_health_get(rcfg));
		// What normal shipping left to a catch-up that the outage stopped
		// is in this window only once the catch-up has handed the
		// datacenter back: the window closes after that.
		while (ferry_behind_now(dc) && !ferry_windows_quitting()) {
			ferry_sleep_ms(1);
		}
		// A datacenter that failed every write since its last good reply
		// gets one write first: failing it, it waits for the next tend
		// with its windows as they are, and normal shipping sends it
		// nothing meanwhile, so its trouble costs no stream of failed
		// writes, relogs and windows per tend.
		int probed = ferry_window_probe(rcfg, dc, &probes);
		if (probed == FERRY_PROBE_QUIT) {
			break;
		}
		if (probed == FERRY_PROBE_FAILED) {
			ox_info(QM_FERRY,
					"Windowshipper: DC %s answers its tend but failed the write that probed it: it stays %s until "
					"the next tend",
					ferry_dc_name(dc), cluster_states[CLUSTER_DOWN]);
			if (rcfg->asc) {
				tamberlin_cluster_set_unreachable(rcfg->asc, "failed the write that probed it");
			}
			reopen = false;
			continue;
		}
		probes.n = 0;
		ox_info(QM_FERRY, "Windowshipper: For node id %lu. Changing Cluster State to CLUSTER_WINDOW_SHIP",
				(unsigned long)node);
		// Only the manager moves the health out of down.
		if (!ferry_health_cas(rcfg, CLUSTER_DOWN, CLUSTER_WINDOW_SHIP)) {
			ox_warning(QM_FERRY, "Windowshipper: DC %s was not down (%d) when it came up", ferry_dc_name(dc),
					ferry_health_get(rcfg));
		}
		ox_ll_reduce(ll, false, ferry_window_close_cb, nullptr);
		ferry_windows_outcome o = ferry_window_ship_all(rcfg, dc, node);
		if (o == WINDOWS_DOWN) {
			continue;
		}
		ferry_dc_manager_leave(dc);
		// A datacenter moved down while this manager was leaving found it
		// still there and started none: its windows are this one's again.
		if (o == WINDOWS_DONE && !ferry_windows_quitting() && ferry_health_get(rcfg) == CLUSTER_DOWN &&
				ox_ll_size(ll) != 0 && ferry_dc_manager_claim(dc)) {
			reopen = false;
			continue;
		}
		ox_free(arg);
		g_window_managers_ended.fetch_add(1);
		return nullptr;
	}
	ferry_dc_manager_leave(dc);
	ox_free(arg);
	g_window_managers_ended.fetch_add(1);
	return nullptr;
}
