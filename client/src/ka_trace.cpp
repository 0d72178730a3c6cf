// The sums of the waits of finished writes (ka_trace.h); nothing without
// KA_TRACE_WAITS.
#include "tamberlin/ka_trace.h"

#ifdef KA_TRACE_WAITS
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

thread_local uint64_t ka_trace_caller[KA_TRACE_ACCEPTED];

namespace {

const char *const STAGE_NAMES[KA_TRACE_MARKS - 1] = {"read->fetched", "fetched->handed", "handed->accepted",
		"accepted->sent", "sent->taken", "taken->replied", "replied->done"};

std::atomic<uint64_t> s_sum[KA_TRACE_MARKS - 1];
std::atomic<uint64_t> s_seen[KA_TRACE_MARKS - 1];
std::atomic<uint64_t> s_writes{0};
std::mutex s_out_lock;

} // namespace

uint64_t
ka_trace_now_us(void)
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// Seconds and nanoseconds are folded into microseconds: for example, 2 s and 500000 ns give
	// 2000500.
	return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

void
ka_trace_add(const uint64_t *marks)
{
	for (int i = 0; i + 1 < KA_TRACE_MARKS; i++) {
		// A zero mark, meaning the stage was never reached, or a later mark that is earlier than
		// this one is skipped, so a stage's average counts only the writes that passed it.
		if (marks[i] != 0 && marks[i + 1] >= marks[i]) {
			s_sum[i].fetch_add(marks[i + 1] - marks[i], std::memory_order_relaxed);
			s_seen[i].fetch_add(1, std::memory_order_relaxed);
		}
	}
	// Only the call that brings the count to exactly KA_TRACE_EVERY prints. Calls that land before
	// the exchange below still add to n.
	if (s_writes.fetch_add(1) + 1 != KA_TRACE_EVERY) {
		return;
	}
	// The sums so far, averaged per write that passed each stage, and then
	// started again.
	std::lock_guard<std::mutex> g(s_out_lock);
	const char *path = getenv("KA_TRACE_OUT");
	FILE *f = path ? fopen(path, "a") : stderr;
	if (!f) {
		return;
	}
	uint64_t n = s_writes.exchange(0);
	fprintf(f, "trace %lu writes:", (unsigned long)n);
	for (int i = 0; i + 1 < KA_TRACE_MARKS; i++) {
		uint64_t seen = s_seen[i].exchange(0), sum = s_sum[i].exchange(0);
		// A stage that no write passed prints -1.0.
		fprintf(f, " %s %.1f", STAGE_NAMES[i], seen ? (double)sum / (double)seen : -1.0);
	}
	fprintf(f, " (us)\n");
	if (f != stderr) {
		fclose(f);
	}
}
#endif
