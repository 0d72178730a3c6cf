// Normal shipping's look at the order table before each send (the note and,
// once answered, the unclaim), against the table as it was before a road
// waiting for a busy slot made every other sender give way to it: the same
// steps without the waiter's word, with 32-bit claim counts. Random digests
// over a datacenter's slots, with no road shipping there and with one.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "../ferry/src/ferry_order.h"
#include "bench_ratio.h"
#include "tamberlin/ox_random.h"

namespace {

constexpr int kDc = 5;
constexpr int kDigests = 1 << 16;

// The table before: one datacenter's part, and normal shipping's steps.
namespace before {
constexpr uint32_t kSlots = 16384;
struct dc_table {
	std::atomic<int32_t> active{0};
	std::atomic<uint64_t> noted[kSlots];
	std::atomic<uint64_t> road_noted[kSlots];
	std::atomic<uint32_t> claims[FERRY_ORDER_KINDS][kSlots];
};
dc_table s_dc;
std::atomic<uint64_t> s_seq{0};

uint32_t
slot_of(const uint8_t d[20])
{
	uint64_t a;
	uint32_t b;
	memcpy(&a, d, sizeof(a));
	memcpy(&b, d + 8, sizeof(b));
	return (uint32_t)((a * 0x9E3779B97F4A7C15ULL + b * 0xC2B2AE3D27D4EB4FULL) >> 32) & (kSlots - 1);
}

void
raise(std::atomic<uint64_t> *at, uint64_t s)
{
	uint64_t cur = at->load();
	while (cur < s && !at->compare_exchange_weak(cur, s)) {
	}
}

// Out of line, as the library's own calls are.
__attribute__((noinline)) bool
note(const uint8_t d[20], uint64_t mark, int32_t *slot)
{
	dc_table *t = &s_dc;
	uint32_t s = slot_of(d);
	t->claims[FERRY_ORDER_MAIN][s].fetch_add(1);
	if (t->active.load() != 0) {
		raise(&t->noted[s], s_seq.fetch_add(1) + 1);
	}
	uint32_t others = 0;
	for (int k = 1; k < FERRY_ORDER_KINDS; k++) {
		others += t->claims[k][s].load();
	}
	if (others != 0 || (mark != FERRY_RESHIP_NO_MARK && t->road_noted[s].load() > mark)) {
		t->claims[FERRY_ORDER_MAIN][s].fetch_sub(1);
		return false;
	}
	*slot = (int32_t)s;
	return true;
}

__attribute__((noinline)) void
unclaim(int32_t slot)
{
	s_dc.claims[FERRY_ORDER_MAIN][slot].fetch_sub(1);
}
} // namespace before

const std::vector<std::array<uint8_t, 20>> &
digests()
{
	static std::vector<std::array<uint8_t, 20>> v = [] {
		std::vector<std::array<uint8_t, 20>> d(kDigests);
		for (auto &x : d) {
			for (auto &b : x) {
				b = (uint8_t)ox_get_rand64();
			}
		}
		return d;
	}();
	return v;
}

void
note_now(benchmark::State &state, bool road)
{
	const auto &d = digests();
	if (road) {
		ferry_reship_enter(kDc);
	}
	size_t i = 0;
	for (auto _ : state) {
		int32_t slot = -1;
		bool sent = ferry_reship_note(kDc, d[i++ & (kDigests - 1)].data(), FERRY_RESHIP_NO_MARK, &slot);
		benchmark::DoNotOptimize(sent);
		ferry_reship_unclaim(kDc, FERRY_ORDER_MAIN, slot);
	}
	if (road) {
		ferry_reship_leave(kDc);
	}
}

void
note_before(benchmark::State &state, bool road)
{
	const auto &d = digests();
	if (road) {
		before::s_dc.active.fetch_add(1);
	}
	size_t i = 0;
	for (auto _ : state) {
		int32_t slot = -1;
		bool sent = before::note(d[i++ & (kDigests - 1)].data(), FERRY_RESHIP_NO_MARK, &slot);
		benchmark::DoNotOptimize(sent);
		before::unclaim(slot);
	}
	if (road) {
		before::s_dc.active.fetch_sub(1);
	}
}

void BM_NoteNow(benchmark::State &state) { note_now(state, false); }
void BM_NoteNowRoadActive(benchmark::State &state) { note_now(state, true); }
void BM_NoteBefore(benchmark::State &state) { note_before(state, false); }
void BM_NoteBeforeRoadActive(benchmark::State &state) { note_before(state, true); }
BENCHMARK(BM_NoteNow);
BENCHMARK(BM_NoteNowRoadActive);
BENCHMARK(BM_NoteBefore);
BENCHMARK(BM_NoteBeforeRoadActive);

} // namespace

int
main(int argc, char **argv)
{
	return run_benchmarks_with_ratios(
			argc, argv, {{"BM_NoteNow", "BM_NoteBefore"}, {"BM_NoteNowRoadActive", "BM_NoteBeforeRoadActive"}});
}
