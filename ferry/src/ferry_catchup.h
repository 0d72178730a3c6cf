/*
 * ferry_catchup: the catch-up of a datacenter left behind, which ships the
 * records normal shipping left to the digest log for it, from there, to it
 * alone, until it has caught up.
 *
 * Threads: ferry_behind_start and ferry_behind_now on normal shipping's
 * threads (any thread); one catch-up thread per datacenter left behind;
 * ferry_catchup_tend on the housekeeper.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "ferry_windows.h"
#include "tamberlin/ferry_shared.h"

/* Normal shipping found datacenter dc taking writes slower than they come
 * (its share of the engine stayed full, or a send waited): from now on it
 * leaves dc's records to the digest log, and dc's catch-up thread ships them
 * from there to dc alone until it reaches the newest, so the other
 * datacenters never wait for dc. True when records of dc are left to the
 * log now (the caller's too); false when dc is down, is the only datacenter,
 * or no reader can be placed. A thread that cannot be made now is made by
 * the housekeeper later; the records wait in the log. Any thread. */
bool ferry_behind_start(cluster_cfg *rcfg, int dc);
/* Housekeeper, each tick: makes the thread of every catch-up whose thread
 * could not be made (drops them when told to quit, for tests). */
void ferry_catchup_tend(void);
/* Catch-up threads started and ended (tests wait for them as for window
 * managers; they end at g_window_managers_quit too). */
extern std::atomic<uint64_t> g_catchups_started;
extern std::atomic<uint64_t> g_catchups_ended;
/* Test hook only: how a catch-up's thread is made (pthread_create). */
extern ferry_thread_start_fn g_ferry_catchup_spawn;
