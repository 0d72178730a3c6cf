/*
 * log_limit: one line per period for a kind of log line, with the count of
 * the ones held back (log_limit.h). Lock-free: a compare-and-set on the
 * period's end decides which caller logs.
 */
#include "tamberlin/log_limit.h"

/* Takes the period starting at now_ms if the last one is over. */
static bool
take_period(ox_log_limit *l, uint64_t now_ms, uint32_t period_ms)
{
	uint64_t next = l->next_ms.load();
	if (next != 0 && now_ms < next)
		return false;
	return l->next_ms.compare_exchange_strong(next, now_ms + period_ms);
}

bool
ox_log_limit_pass(ox_log_limit *l, uint64_t now_ms, uint32_t period_ms, uint64_t *held)
{
	if (!take_period(l, now_ms, period_ms)) {
		l->held.fetch_add(1);
		return false;
	}
	*held = l->held.exchange(0);
	return true;
}

uint64_t
ox_log_limit_due(ox_log_limit *l, uint64_t now_ms, uint32_t period_ms)
{
	if (l->held.load() == 0 || !take_period(l, now_ms, period_ms))
		return 0;
	return l->held.exchange(0);
}
