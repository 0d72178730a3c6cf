/*
 * Cluster connections: the client's cluster object of the local cluster and
 * of every datacenter, made once at start-up on the main thread and never
 * destroyed.
 *
 * Start-up waits for each cluster to discover its nodes, but only where the
 * wait can end and matters: a datacenter that no namespace ships to is not
 * waited for, and a cluster that has nodes but never settles (a node listed
 * by its peers that does not answer) is named in one WARNING after a minute
 * and start-up goes on. The local cluster without a node is waited for,
 * since nothing could be fetched. A datacenter without a node once its seeds
 * were tried is away: it goes on down at once, its window open, and waits
 * for its nodes on its own, so that the datacenters that answer are shipped
 * to from the start. Those that answer are waited for together.
 *
 * Threads that ship (failed-node threads) may start before this runs; they
 * wait for g_clusters_created, which is set once every cluster exists and
 * every datacenter's time to live is decided. Cluster settings that the info
 * server changes meanwhile are read from g_xcfg when each cluster is made:
 * set-config stores the setting and then looks for the cluster, this file
 * publishes the cluster and then reads the setting (both sequentially
 * consistent), so a change made at any moment reaches every cluster.
 */
#include <atomic>
#include <cstdlib>

#include "ferry_clusters.h"
#include "ferry_windows.h"
#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/fault.h"
#include "tamberlin/ka_cluster.h"
#include "tamberlin/ka_lookup.h"
#include "tamberlin/ox_clock.h"
#include "tamberlin/ox_ll.h"

#define FERRY_LOCAL_HOST      "127.0.0.1"
#define FERRY_CLUSTER_WAIT_MS 1000

/* Settings that set-config may store while start-up runs; read after the
 * cluster they apply to is published. */
static int32_t
ferry_cfg_live(int32_t &field)
{
	return std::atomic_ref<int32_t>(field).load(std::memory_order_seq_cst);
}

uint32_t
ferry_infinite_ttl_for_version(const int ver[3])
{
	static constexpr int before_3[3] = {2, 7, 5};
	static constexpr int from_3[3] = {3, 1, 5};
	const int *min = ver[0] < 3 ? before_3 : from_3;
	for (int i = 0; i < 3; i++) {
		if (ver[i] != min[i]) {
			return ver[i] < min[i] ? 0 : HIVED_INFINITE_TTL_VALUE;
		}
	}
	return HIVED_INFINITE_TTL_VALUE;
}

static ka_cluster *
ferry_cluster_object(void)
{
	ka_cluster *asc = tamberlin_cluster_create();
	if (!asc) {
		ox_crash(QM_FERRY, OX_GLOBAL, "Failed to allocate memory for cluster object creation");
	}
	return asc;
}

void
create_master(cluster_cfg *mcfg)
{
	ka_cluster *asc = ferry_cluster_object();
	// Reads of the local cluster decide what is shipped: whether a delete
	// goes (the record is gone) and which state of a record goes. A prole
	// that has not applied the latest write or delete yet would answer with
	// an older state, and the remote would get a delete over a record written
	// again, or an old state after a newer one or after the delete. So every
	// read goes to the partition's master, as the writes do.
	tamberlin_cluster_set_read_master_only(asc, true);
	int port = g_xcfg.ferry_local_port;
	int rv = tamberlin_cluster_add_host(asc, FERRY_LOCAL_HOST, (short)port, FERRY_LOCAL_ADD_TIMEOUT_MS);
	if (rv == 0) {
		ox_info(QM_FERRY, "Added host 127.0.0.1:%d to the local cluster", port);
	} else if (rv == -2) {
		ox_warning(QM_FERRY, "Timeout when adding host 127.0.0.1 to the local cluster. Found %d nodes. Continuing...",
				tamberlin_cluster_get_nodecount(asc));
	} else {
		ox_warning(QM_FERRY,
				"Got unexpected error %d when trying to create instance of the local cluster, Continuing...", rv);
	}
	mcfg->asc = asc;
	g_local_cluster = asc;
}

int
create_cluster(char *cluster_name, cluster_cfg *cfg, ox_vector *node_v, int timeout, ox_vector *addrmap_v)
{
	ka_cluster *asc = ferry_cluster_object();
	// Published before the settings are read: set-config applies a change to
	// a cluster it finds, and stores it for the one it does not find yet.
	__atomic_store_n(&cfg->asc, asc, __ATOMIC_SEQ_CST);
	tamberlin_cluster_change_compression_threshold(asc, ferry_cfg_live(g_xcfg.ferry_compression_threshold));
	// Every substitution must be known before the first seed is looked up.
	uint32_t nmap = addrmap_v ? ox_vector_size(addrmap_v) : 0;
	for (uint32_t i = 0; i < nmap; i++) {
		auto *m = (ka_addrmap *)ox_vector_pointer_get(addrmap_v, i);
		tamberlin_cluster_add_addr_map(asc, m->orig, m->alt);
	}
	int rv = 0;
	uint32_t nseeds = node_v ? ox_vector_size(node_v) : 0;
	for (uint32_t i = 0; i < nseeds; i++) {
		auto *seed = (node_addr_port *)ox_vector_pointer_get(node_v, i);
		char *addr = seed->node_addr;
		int port = seed->node_port;
		ox_debug(QM_FERRY, "Trying to add host %s:%d to the cluster %s", addr, port, cluster_name);
		rv = tamberlin_cluster_add_host(asc, addr, (short)port, timeout);
		int count = tamberlin_cluster_get_nodecount(asc);
		if (rv == 0) {
			ox_info(QM_FERRY, "Added host %s:%d to the cluster %s", addr, port, cluster_name);
		} else if (rv == -2) {
			ox_warning(QM_FERRY,
					"Timeout when adding node %s:%d to the cluster %s. cluster size=%d, rv=%d. Continuing...", addr,
					port, cluster_name, count, rv);
		} else if (rv == -1) {
			ox_warning(QM_FERRY,
					"Unable to resolve details of node %s:%d meant for cluster %s. Check if it is legal. Continuing...",
					addr, port, cluster_name);
		} else {
			ox_warning(QM_FERRY,
					"Got unexpected return code %d while trying to add node %s:%d to cluster %s. Continuing...", rv,
					addr, port, cluster_name);
		}
	}
	__atomic_store_n(&cfg->cluster_health, (int32_t)CLUSTER_DOWN, __ATOMIC_SEQ_CST);
	return rv;
}

static void
ferry_ship_list_destroy(ox_ll_element *e)
{
	destroy_ship_list_elem(e);
}

void
create_remote(char *cluster_name, cluster_cfg *rcfg, ox_vector *node_v, ox_vector *addrmap_v)
{
	create_cluster(cluster_name, rcfg, node_v, FERRY_REMOTE_ADD_TIMEOUT_MS, addrmap_v);
	if (!rcfg->ship_times) {
		auto *ll = (ox_ll *)ox_malloc(sizeof(ox_ll));
		if (!ll) {
			ox_crash(QM_FERRY, OX_GLOBAL, "Failed to allocate memory for cluster object creation");
			return;
		}
		ox_ll_init(ll, ferry_ship_list_destroy, true);
		rcfg->ship_times = ll;
	}
}

/* Waits until the local cluster has nodes and has settled; past
 * FERRY_CLUSTER_SETTLE_WARN_SECS one that has nodes is given up on with one
 * WARNING. */
static void
ferry_wait_local_cluster(ka_cluster *asc)
{
	uint64_t start = ox_getms();
	uint64_t limit = ferry_scaled_ms(FERRY_CLUSTER_SETTLE_WARN_SECS * 1000);
	for (;;) {
		int count = tamberlin_cluster_get_nodecount(asc);
		if (count > 0 && tamberlin_cluster_settled(asc)) {
			return;
		}
		if (count > 0 && ox_getms() - start >= limit) {
			ox_warning(QM_FERRY, "The local cluster has %d nodes but has not settled after %d secs. Continuing...",
					count, FERRY_CLUSTER_SETTLE_WARN_SECS);
			return;
		}
		ox_info(QM_FERRY, "Waiting to discover all the nodes in the local cluster. Cluster size = %d", count);
		ferry_sleep_ms(FERRY_CLUSTER_WAIT_MS);
	}
}

/* Datacenters away at start-up whose never-expires time to live waits for
 * their version, asked once they answer (ferry_clusters_dc_answering). */
static std::atomic<bool> s_ttl_pending[DC_MAX_NUM];

static void
ferry_decide_infinite_ttl(cluster_cfg *rcfg, const char *name)
{
	uint32_t ttl = HIVED_INFINITE_TTL_VALUE;
	if (g_xcfg.ferry_do_version_check) {
		int *ver;
		while ((ver = tamberlin_cluster_get_version(rcfg->asc)) == nullptr) {
			ox_info(QM_FERRY, "Could not do successful info call to '%s' remote cluster. Retrying...", name);
			ferry_sleep_ms(FERRY_CLUSTER_WAIT_MS);
		}
		ttl = ferry_infinite_ttl_for_version(ver);
		free(ver);
	}
	rcfg->infinite_ttl_value = ttl;
	ox_debug(QM_FERRY, "Using %d as infinite_ttl_value for '%s' remote cluster. Cluster size=%d", (int)ttl, name,
			tamberlin_cluster_get_nodecount(rcfg->asc));
}

/* Datacenter n has no node: start-up goes on with it down, before anything
 * is shipped. Its window opens where normal shipping would have begun for it
 * (lst_main: its saved last-ship time less the margin, as start-up resumes
 * every datacenter, or what start-up gave one without), less the margin
 * again, and stays open: everything logged from there on, what
 * the others are sent meanwhile too, is shipped to it once it answers. Its
 * window manager waits for the tend to find its nodes. */
static void
ferry_dc_away_at_start(cluster_cfg *rcfg, int n, const char *name, counters *cntr)
{
	ox_warning(QM_FERRY,
			"The '%s' remote cluster has no node. Continuing with it down: it is sent what it missed once it "
			"answers",
			name);
	rcfg->infinite_ttl_value = HIVED_INFINITE_TTL_VALUE;
	s_ttl_pending[n].store(g_xcfg.ferry_do_version_check != 0);
	__atomic_store_n(&rcfg->cluster_health, (int32_t)CLUSTER_DOWN, __ATOMIC_SEQ_CST);
	ferry_start_window_manager(rcfg, cntr, 0, ferry_window_start(n));
}

/* Waits for the datacenters that namespaces ship to, all together: each is
 * up once it has settled (or, with nodes, past FERRY_CLUSTER_SETTLE_WARN_SECS
 * with one WARNING), and goes on down at once whenever it has no node. */
static void
ferry_wait_datacenters(counters *cntr)
{
	int ndc = ferry_dc_configured();
	bool pending[DC_MAX_NUM] = {};
	for (int n = 0; n < ndc; n++) {
		pending[n] = g_rcfg[n].dc_inuse;
	}
	uint64_t start = ox_getms();
	uint64_t limit = ferry_scaled_ms(FERRY_CLUSTER_SETTLE_WARN_SECS * 1000);
	for (;;) {
		bool waiting = false;
		for (int n = 0; n < ndc; n++) {
			if (!pending[n]) {
				continue;
			}
			cluster_cfg *rcfg = &g_rcfg[n];
			const char *name = g_dc_xcfg_opt[n].dc_name;
			int count = tamberlin_cluster_get_nodecount(rcfg->asc);
			if (count == 0) {
				pending[n] = false;
				ferry_dc_away_at_start(rcfg, n, name, cntr);
				continue;
			}
			bool settled = tamberlin_cluster_settled(rcfg->asc);
			if (!settled && ox_getms() - start < limit) {
				ox_info(QM_FERRY, "Waiting to discover all the nodes in the '%s' remote cluster. Cluster size=%d", name,
						count);
				waiting = true;
				continue;
			}
			if (!settled) {
				ox_warning(QM_FERRY,
						"The '%s' remote cluster has %d nodes but has not settled after %d secs. Continuing...", name,
						count, FERRY_CLUSTER_SETTLE_WARN_SECS);
			}
			pending[n] = false;
			__atomic_store_n(&rcfg->cluster_health, (int32_t)CLUSTER_UP, __ATOMIC_SEQ_CST);
			ferry_decide_infinite_ttl(rcfg, name);
		}
		if (!waiting) {
			return;
		}
		ferry_sleep_ms(FERRY_CLUSTER_WAIT_MS);
	}
}

void
ferry_clusters_dc_answering(cluster_cfg *rcfg)
{
	int n = ferry_dc_index(rcfg);
	if (n >= 0 && s_ttl_pending[n].exchange(false)) {
		ferry_decide_infinite_ttl(rcfg, g_dc_xcfg_opt[n].dc_name);
	}
}

void
ferry_clusters_start(thread_data *td)
{
	create_master(td->mcfg);
	int ndc = ferry_dc_configured();
	for (int n = 0; n < ndc; n++) {
		dc_config_opt *dc = &g_dc_xcfg_opt[n];
		create_remote(dc->dc_name, &g_rcfg[n], dc->dc_node_v, dc->dc_addr_map_v);
		int info_timeout = ferry_cfg_live(g_xcfg.ferry_info_request_timeout_ms);
		if (info_timeout > 0) {
			tamberlin_cluster_change_info_timeout(g_rcfg[n].asc, info_timeout);
		}
	}
	ferry_wait_local_cluster(td->mcfg->asc);
	for (int n = 0; n < ndc; n++) {
		if (!g_rcfg[n].dc_inuse) {
			// Nothing ships there: its health stays down and its nodes are
			// not waited for, as one that never answers would hold start-up,
			// and all shipping, for ever.
			ox_info(QM_FERRY, "No namespace ships to the '%s' remote cluster. Not waiting for its nodes",
					g_dc_xcfg_opt[n].dc_name);
			g_rcfg[n].infinite_ttl_value = HIVED_INFINITE_TTL_VALUE;
		}
	}
	ferry_wait_datacenters(td->cntr);
	tamberlin_change_tend_speed(60);
	tamberlin_cluster_change_tend_speed(td->mcfg->asc, 1);
	g_clusters_created.store(true);
}
