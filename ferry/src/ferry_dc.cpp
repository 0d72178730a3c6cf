/*
 * ferry_dc: one record per remote datacenter (health and outages, window
 * manager and catch-up flags, last-ship times) and the list of holds that
 * bounds its local minimum. See ferry_dc.h for the order of the holds.
 *
 * Last-ship times are digest times in wall-clock milliseconds. Every
 * subtraction of the 5-minute adjustment saturates at 0: a time near 0 (a
 * fresh header word, a report of a node that never shipped) must mean "from
 * the start", never a time far in the future.
 */
#include "ferry_dc.h"
#include "ferry_seek.h"

#include <atomic>
#include <cstring>

#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/ferry.h"
#include "tamberlin/ka_cluster.h"
#include "tamberlin/utils.h"

cluster_cfg g_rcfg[DC_MAX_NUM];
g_lastshiptime_struct g_lastshiptime[DC_MAX_NUM];
uint64_t g_prevlastshiptime[DC_MAX_NUM];

ferry_dc_window_open_fn g_ferry_dc_window_open = nullptr;
void (*g_ferry_found_down_hook)(int dc) = nullptr;

namespace {

/* What the shipper keeps of one datacenter beside its cluster_cfg and its
 * last-ship times. */
struct ferry_dc_record {
	/* The changes from up to down that opened a window, lst_main at the
	 * last of them (where the window opened for it starts, less the
	 * margin), and the callers between their try of the change and its end,
	 * whose outcome a failed write waits for. */
	std::atomic<uint32_t> outages{0};
	std::atomic<uint64_t> outage_lst{0};
	std::atomic<int> outage_changing{0};
	/* The writes in a row whose replies sent them back to the digest log,
	 * with no good reply between. */
	std::atomic<uint32_t> failed_in_row{0};
	/* A window manager looks after the datacenter. */
	std::atomic<bool> manager_on{false};
	/* Normal shipping leaves its records to the log, for its catch-up. */
	std::atomic<bool> behind{false};
	/* Where its catch-up reads the log (FERRY_LST_NONE: none under way). */
	std::atomic<uint64_t> catchup_hold{FERRY_LST_NONE};
};

ferry_dc_record s_dcs[DC_MAX_NUM];

struct ferry_dc_hold_entry {
	const char *road;
	ferry_dc_hold_fn position;
};
/* Filled by static initializers before main, read only after. */
ferry_dc_hold_entry s_holds[FERRY_HOLD_RANKS];

} // namespace

/* ---- Which datacenter ----------------------------------------------------- */

int
ferry_dc_configured(void)
{
	return g_dc_count < DC_MAX_NUM ? g_dc_count : DC_MAX_NUM;
}

bool
ferry_dc_valid(int dc)
{
	return dc >= 0 && dc < DC_MAX_NUM;
}

int
ferry_dc_index(const cluster_cfg *rcfg)
{
	return rcfg >= g_rcfg && rcfg < g_rcfg + ferry_dc_configured() ? (int)(rcfg - g_rcfg) : -1;
}

const char *
ferry_dc_name(int dc)
{
	return ferry_dc_valid(dc) && g_dc_xcfg_opt[dc].dc_name ? g_dc_xcfg_opt[dc].dc_name : "";
}

counters *
ferry_dc_counters(cluster_cfg *rcfg)
{
	counters *c = __atomic_load_n(&rcfg->cntr, __ATOMIC_ACQUIRE);
	return c ? c : g_ferry_cntr;
}

void
ferry_dc_counters_set(cluster_cfg *rcfg, counters *cntr)
{
	__atomic_store_n(&rcfg->cntr, cntr, __ATOMIC_RELEASE);
}

/* ---- Health and outages --------------------------------------------------- */

int32_t
ferry_health_get(cluster_cfg *rcfg)
{
	return __atomic_load_n(&rcfg->cluster_health, __ATOMIC_ACQUIRE);
}

bool
ferry_health_cas(cluster_cfg *rcfg, int32_t from, int32_t to)
{
	return __atomic_compare_exchange_n(&rcfg->cluster_health, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void
ferry_dc_found_down(cluster_cfg *rcfg, counters *cntr, ox_node node_id)
{
	for (;;) {
		int32_t h = ferry_health_get(rcfg);
		if (h == CLUSTER_WINDOW_SHIP) {
			if (ferry_health_cas(rcfg, CLUSTER_WINDOW_SHIP, CLUSTER_DOWN)) {
				ox_info(QM_FERRY, "Cluster is down again when window shipping is going on. For node id %d",
						(int)node_id);
				return;
			}
			continue; // the window manager moved it meanwhile: look again
		}
		if (h != CLUSTER_UP) {
			return;
		}
		int dc = ferry_dc_index(rcfg);
		if (dc >= 0) {
			s_dcs[dc].outage_changing.fetch_add(1);
		}
		// Taken before the change: a ship that still sees the datacenter up
		// may move lst_main on until the change, never past a write that the
		// window must hold.
		uint64_t start = ferry_window_start(dc);
		if (ferry_health_cas(rcfg, CLUSTER_UP, CLUSTER_DOWN)) {
			const char *why = rcfg->asc ? tamberlin_cluster_unreachable_why(rcfg->asc) : nullptr;
			ox_warning(QM_FERRY, "DC %s is down: a node of it %s", ferry_dc_name(dc), why ? why : "does not answer");
			if (g_ferry_found_down_hook) {
				g_ferry_found_down_hook(dc);
			}
			// Counted only when the window for the outage was opened:
			// without one nothing holds what the datacenter misses.
			ferry_dc_window_open_fn open = g_ferry_dc_window_open;
			if (open && open(rcfg, cntr, node_id, start) && dc >= 0) {
				uint64_t lst = start + ferry_time_adjust();
				s_dcs[dc].outage_lst.store(lst < start ? UINT64_MAX : lst);
				s_dcs[dc].outages.fetch_add(1);
			}
		}
		if (dc >= 0) {
			s_dcs[dc].outage_changing.fetch_sub(1);
		}
		return;
	}
}

uint32_t
ferry_dc_outages(int dc)
{
	return ferry_dc_valid(dc) ? s_dcs[dc].outages.load() : 0;
}

bool
ferry_dc_outage_holds(int dc, uint64_t window_from, uint32_t outages)
{
	if (!ferry_dc_valid(dc)) {
		return false;
	}
	// A change to down under way (a manager being started) decides whether
	// a window holds the write.
	while (s_dcs[dc].outage_changing.load() != 0) {
		ferry_sleep_ms(1);
	}
	if (window_from == FERRY_LST_NONE || s_dcs[dc].outages.load() == outages) {
		return false;
	}
	// Half the margin is kept for the spread of digest times among the
	// writes of one batch, which go out in no strict order.
	return window_from + ferry_time_adjust() / 2 >= s_dcs[dc].outage_lst.load();
}

void
ferry_dc_write_answered(int dc)
{
	if (ferry_dc_valid(dc) && s_dcs[dc].failed_in_row.load(std::memory_order_relaxed) != 0) {
		s_dcs[dc].failed_in_row.store(0, std::memory_order_relaxed);
	}
}

uint32_t
ferry_dc_write_failed(int dc)
{
	return ferry_dc_valid(dc) ? s_dcs[dc].failed_in_row.fetch_add(1) + 1 : 0;
}

uint32_t
ferry_dc_failed_run(int dc)
{
	return ferry_dc_valid(dc) ? s_dcs[dc].failed_in_row.load() : 0;
}

uint64_t
ferry_dc_outage_from(int dc)
{
	if (!ferry_dc_valid(dc) || s_dcs[dc].outages.load() == 0) {
		return FERRY_LST_NONE;
	}
	return s_dcs[dc].outage_lst.load();
}

/* ---- Window manager and catch-up flags ----------------------------------- */

bool
ferry_dc_manager_claim(int dc)
{
	bool expected = false;
	return dc < 0 || s_dcs[dc].manager_on.compare_exchange_strong(expected, true);
}

void
ferry_dc_manager_leave(int dc)
{
	if (dc >= 0) {
		s_dcs[dc].manager_on.store(false);
	}
}

bool
ferry_dc_manager_on(int dc)
{
	return ferry_dc_valid(dc) && s_dcs[dc].manager_on.load();
}

bool
ferry_behind_now(int dc)
{
	return ferry_dc_valid(dc) && s_dcs[dc].behind.load();
}

void
ferry_dc_behind_set(int dc, bool on)
{
	if (ferry_dc_valid(dc)) {
		s_dcs[dc].behind.store(on);
	}
}

void
ferry_catchup_hold_set(int dc, uint64_t t)
{
	if (ferry_dc_valid(dc)) {
		s_dcs[dc].catchup_hold.store(t);
	}
}

uint64_t
ferry_catchup_hold(int dc)
{
	return ferry_dc_valid(dc) ? s_dcs[dc].catchup_hold.load() : FERRY_LST_NONE;
}

uint64_t
ferry_window_start(int dc)
{
	if (dc < 0) {
		return 0;
	}
	uint64_t start = ferry_sub_sat(ferry_lst_main_floor(dc), ferry_time_adjust());
	uint64_t catchup = ferry_catchup_hold(dc);
	return catchup < start ? catchup : start;
}

/* ---- Holds on the local minimum ------------------------------------------ */

bool
ferry_dc_hold_add(ferry_dc_hold_rank rank, const char *road, ferry_dc_hold_fn position)
{
	if (rank >= 0 && rank < FERRY_HOLD_RANKS) {
		s_holds[rank] = {road, position};
	}
	return true;
}

uint64_t
ferry_dc_hold(ferry_dc_hold_rank rank, int dc)
{
	if (rank < 0 || rank >= FERRY_HOLD_RANKS || !s_holds[rank].position) {
		return FERRY_LST_NONE;
	}
	return s_holds[rank].position(dc);
}

const char *
ferry_dc_hold_road(ferry_dc_hold_rank rank)
{
	return rank >= 0 && rank < FERRY_HOLD_RANKS && s_holds[rank].road ? s_holds[rank].road : "";
}

uint64_t
ferry_dc_holds_min(int dc, uint64_t seen[FERRY_HOLD_RANKS])
{
	uint64_t min = FERRY_LST_NONE;
	for (int r = 0; r < FERRY_HOLD_RANKS; r++) {
		uint64_t t = ferry_dc_hold((ferry_dc_hold_rank)r, dc);
		if (seen) {
			seen[r] = t;
		}
		min = t < min ? t : min;
	}
	return min;
}

// The two last-ship times are this record's own holds.
[[maybe_unused]] static const bool s_lst_holds = ferry_dc_hold_add(FERRY_HOLD_WINDOW, "window manager", [](int dc) {
	return (uint64_t)__atomic_load_n(&g_lastshiptime[dc].lst_windowship, __ATOMIC_SEQ_CST);
}) && ferry_dc_hold_add(FERRY_HOLD_MAIN, "main reader", [](int dc) {
	return (uint64_t)__atomic_load_n(&g_lastshiptime[dc].lst_main, __ATOMIC_SEQ_CST);
}) && ferry_dc_hold_add(FERRY_HOLD_CATCHUP, "catch-up", ferry_catchup_hold);

/* ---- Last-ship times ------------------------------------------------------ */

void
ferry_get_min_lst_for_dcid(int dc)
{
	if (!ferry_dc_valid(dc)) {
		return;
	}
	g_lastshiptime_struct *l = &g_lastshiptime[dc];
	if (g_rcfg[dc].dc_inuse) {
		uint64_t seen[FERRY_HOLD_RANKS];
		uint64_t min = ferry_dc_holds_min(dc, seen);
		// The failed-node time comes straight from the runs' holds: the
		// field itself is only what the last run to store it saw.
		ox_atomic64_set(&l->lst_failednode, seen[FERRY_HOLD_FAILNODE]);
		ox_atomic64_set(&l->lst_localmin, min);
		return;
	}
	// A datacenter nobody ships to must never hold back the reclaim.
	uint64_t t = g_last_logwrite_time.load(std::memory_order_relaxed);
	if (t == 0) {
		t = g_boottime;
	}
	ox_atomic64_set(&l->lst_main, t);
	ox_atomic64_set(&l->lst_localmin, t);
}

void
ferry_update_lst_for_this_node(uint64_t time, int caller, int dc)
{
	if (!ferry_dc_valid(dc)) {
		return;
	}
	g_lastshiptime_struct *l = &g_lastshiptime[dc];
	switch (caller) {
	case MAIN_THREAD: {
		uint64_t floor = ferry_dc_hold(FERRY_HOLD_BATCH, dc);
		ox_atomic64_set(&l->lst_main, time < floor ? time : floor);
		break;
	}
	case WINDOWSHIPPER:
		ox_atomic64_set(&l->lst_windowship, time);
		break;
	case FAILED_NODE:
		ox_atomic64_set(&l->lst_failednode, time);
		break;
	default:
		break;
	}
}

uint64_t
ferry_lst_main_floor(int dc)
{
	if (!ferry_dc_valid(dc)) {
		return 0;
	}
	// lst_main stays at or below the floor while a batch is in progress, so
	// whichever of the two is read after the batch ends is still below every
	// digest of the batch that a datacenter found down has refused.
	uint64_t m = __atomic_load_n(&g_lastshiptime[dc].lst_main, __ATOMIC_SEQ_CST);
	uint64_t b = ferry_dc_hold(FERRY_HOLD_BATCH, dc);
	return m < b ? m : b;
}

void
ferry_restore_lst_from_words(const uint64_t words[DC_MAX_NUM])
{
	for (int i = 0; i < ferry_dc_configured(); i++) {
		uint64_t word = ox_atomic64_get(&words[i]);
		if (word == 0) {
			continue;
		}
		uint64_t t = ferry_lst_minus_adjust(word);
		ox_atomic64_set(&g_lastshiptime[i].lst_main, t);
		ox_atomic64_set(&g_lastshiptime[i].lst_windowship, FERRY_LST_NONE);
		ox_atomic64_set(&g_lastshiptime[i].lst_failednode, FERRY_LST_NONE);
		ox_detail(QM_FERRY, "Initializing lastshiptime for DC %d to %lu", i, (unsigned long)t);
	}
}

void
ferry_store_lst_to_words(uint64_t words[DC_MAX_NUM])
{
	// The words are the digest log's header, which the writer thread may be
	// persisting right now: whole atomic stores, as the ring buffer reads them.
	for (int i = 0; i < DC_MAX_NUM; i++) {
		ox_atomic64_set(&words[i], i < g_dc_count ? ox_atomic64_get(&g_lastshiptime[i].lst_localmin) : 0);
	}
}

void
ferry_init_unset_lst(uint64_t base)
{
	for (int i = 0; i < ferry_dc_configured(); i++) {
		g_lastshiptime_struct *l = &g_lastshiptime[i];
		if (ox_atomic64_get(&l->lst_main) != 0) {
			continue;
		}
		ox_atomic64_set(&l->lst_main, ferry_lst_minus_adjust(base));
		ox_atomic64_set(&l->lst_windowship, FERRY_LST_NONE);
		ox_atomic64_set(&l->lst_failednode, FERRY_LST_NONE);
	}
}

void
ferry_init_unset_lst_from_log(void)
{
	uint64_t base = ferry_stamp_clock();
	uint64_t oldest = g_isresume == 1 ? ferry_digestlog_oldest_time() : 0;
	ferry_init_unset_lst(oldest != 0 && oldest < base ? oldest : base);
}
