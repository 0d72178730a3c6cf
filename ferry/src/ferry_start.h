/*
 * ferry_start: the process entry and the start-up order (ferry_main.cpp is
 * main).
 */
#pragma once

#include "tamberlin/ferry_shared.h"

#define FERRY_DEFAULT_CONFIG_PATH "/etc/quillmere/quillmere.conf"

/* The whole process: returns only on an early end (its status). */
int ferry_main(int argc, char **argv);
int ferry_get_digestlog_flock(char *dlogpath);
/* The road's state from the configuration in g_xcfg, on the main thread
 * before any other runs: td, cntr (zeroed, the process's counters from here
 * on) and mcfg (zeroed, the local cluster's until it is made), the failed-node
 * slots, the digest log (locked, opened, its last-ship times restored, the
 * reader moved back) with the boot time after its last record, the free pool
 * of digest infos and the local server's address. No thread is started and
 * nothing is sent; the lock's descriptor stays open for the life of the
 * process. 0 when wired; -1 when start-up ends here, *status then being what
 * ferry_main returns. */
int ferry_road_wire(thread_data *td, counters *cntr, cluster_cfg *mcfg, int *status);
