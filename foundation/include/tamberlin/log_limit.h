/*
 * log_limit: a kind of log line that a peer can cause at will, held to one
 * line per period. The first line of the kind is logged at once; the ones
 * that come within the period after it are held back and counted, and the
 * next line logged tells their count, so the log still says what each line
 * stood for. A flood that stops leaves its count to ox_log_limit_due, which
 * a periodic caller asks, so no count is lost.
 *
 * Any thread: the state is two atomics; one of several threads that race at
 * the period's end wins the line, the others count as held back.
 */
#pragma once

#include <atomic>
#include <cstdint>

typedef struct ox_log_limit_s {
	std::atomic<uint64_t> next_ms{0}; /* no line passes before; 0: the next one does */
	std::atomic<uint64_t> held{0};    /* lines held back since the last one logged */
} ox_log_limit;

/* Whether a line of this kind may be logged at now_ms (monotonic). When it
 * may, *held is the number of lines held back since the last one, to be told
 * with it, and the next line passes period_ms later. */
bool ox_log_limit_pass(ox_log_limit *l, uint64_t now_ms, uint32_t period_ms, uint64_t *held);

/* The lines held back, once the period after the last line logged is over
 * (0 while it runs or when none are); a count taken here is told by the
 * caller, and starts a new period as a line logged would. */
uint64_t ox_log_limit_due(ox_log_limit *l, uint64_t now_ms, uint32_t period_ms);
