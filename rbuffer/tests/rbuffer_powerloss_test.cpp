// The digest log as a power loss leaves it. The kernel writes dirty pages
// back in any order, so the disk holds some of the writes made since the
// last sync and not others. A writer's every segment write, sync and header
// write is recorded; a file is then built from the writes up to a cut,
// keeping what a sync made durable and any choice of the rest. Opened again,
// it is never refused for that, and its main reader, as it stood and moved
// to the start as a resume moves it, reads every record the file still holds
// intact that it had not read, once and in order; what is written next is
// read after them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rbuffer_fixture.h"

using namespace rbt;

namespace {

constexpr uint64_t T = 20; // segments
constexpr int64_t SIZE = RBUFFER_FILE_HEADER_SIZE + (int64_t)T * RBUFFER_SEG_SIZE;
constexpr uint64_t M = RBUFFER_SEG_DATASIZE / REC;

enum kind { SEG, SYNC, HDR };

struct write_ev {
	kind k;
	int64_t off;
	std::vector<uint8_t> bytes;
};

struct history {
	std::vector<uint8_t> start; // the file as opened: a new header, synced
	std::vector<write_ev> ev;
};

history *g_hist;

std::vector<uint8_t>
read_at(int fd, int64_t off, size_t n)
{
	std::vector<uint8_t> b(n);
	EXPECT_EQ(pread(fd, b.data(), n, off), (ssize_t)n);
	return b;
}

void
record(ox_rbuffer *r, int point)
{
	int fd = r->wfd[0];
	if (point == RBUFFER_HOOK_AFTER_SEGWRITE) {
		int64_t off = RBUFFER_FILE_HEADER_SIZE + (int64_t)r->wdisk.seg_id * RBUFFER_SEG_SIZE;
		g_hist->ev.push_back({SEG, off, read_at(fd, off, RBUFFER_SEG_SIZE)});
	} else if (point == RBUFFER_HOOK_AFTER_SYNC) {
		g_hist->ev.push_back({SYNC, 0, {}});
	} else if (point == RBUFFER_HOOK_AFTER_PERSIST) {
		g_hist->ev.push_back({HDR, 0, read_at(fd, 0, RBUFFER_FILE_HEADER_SIZE)});
	}
}

// Three turns of the ring in calls of mixed sizes (whole segments, parts of
// one, several at once), with a main reader that falls behind: with
// overwrite the writer comes round over it, without it waits for it.
history
run_writer(bool overwrite, uint64_t seed)
{
	history h;
	std::string path = tmp_path("history");
	cfg c(path, SIZE, true, overwrite);
	ox_rbuffer *r = ox_rbuffer_init(&c);
	if (!r) {
		ADD_FAILURE() << ox_rbuffer_init_error();
		return h;
	}
	h.start = file_bytes(path);
	g_hist = &h;
	ox__rbuffer_test_hook = record;
	std::mt19937 rng((unsigned)seed);
	const int sizes[] = {100, 100, 30, 170, 1, 250, 70};
	std::vector<char> buf(300 * REC), out(300 * REC);
	for (uint64_t next = 0; next < 3 * T * M;) {
		int n = sizes[rng() % 7];
		for (int i = 0; i < n; i++)
			make_rec(next + (uint64_t)i, &buf[(size_t)i * REC]);
		int w = ox_rbuffer_write(r, buf.data(), n);
		if (w > 0)
			next += (uint64_t)w;
		int want = w < n && !overwrite ? 300 : (int)(rng() % 150);
		if (want > 0)
			ox_rbuffer_read(r, nullptr, out.data(), want);
	}
	ox__rbuffer_test_hook = nullptr;
	ox_rbuffer_close(r);
	return h;
}

// The file after the writes before `cut`: every one before `durable`, and of
// the later ones those that `lands` picks.
std::vector<uint8_t>
image(const history &h, size_t durable, size_t cut, const std::function<bool(size_t)> &lands)
{
	std::vector<uint8_t> f = h.start;
	for (size_t i = 0; i < cut; i++) {
		const write_ev &e = h.ev[i];
		if (e.k != SYNC && (i < durable || lands(i)))
			std::copy(e.bytes.begin(), e.bytes.end(), f.begin() + e.off);
	}
	return f;
}

// A place of the header (at `at`) in records since the log began: the
// header's turn at or behind its writer, the turn before ahead of it.
uint64_t
header_place(const std::vector<uint8_t> &f, size_t at)
{
	uint64_t gen = le(f, 96, 2), wseg = le(f, 72 + 8, 8);
	uint64_t seg = le(f, at + 8, 8), rec = le(f, at + 16, 8);
	uint64_t turn = seg <= wseg ? gen - 1 : gen - 2;
	return (turn * T + seg) * M + rec;
}

// The records the file holds at their own slot (record x is slot x mod M of
// segment x / M mod T), under a trailer that counts them.
std::set<uint64_t>
intact(const std::vector<uint8_t> &f)
{
	std::set<uint64_t> p;
	for (uint64_t k = 0; k < T; k++) {
		size_t seg = RBUFFER_FILE_HEADER_SIZE + k * RBUFFER_SEG_SIZE;
		const uint8_t *t = &f[seg + RBUFFER_SEG_DATASIZE];
		if (t[3] != RBUFFER_SEG_MAGIC || t[2] > M)
			continue;
		for (uint64_t s = 0; s < t[2]; s++) {
			uint64_t x = rec_num((const char *)&f[seg + s * REC]);
			if (x != UINT64_MAX && x % M == s && x / M % T == k)
				p.insert(x);
		}
	}
	return p;
}

// Whether the header's writer stands a turn of the ring or more ahead of
// every segment the file holds (generation and position, counted in
// segments): none is of the turn its places ask for. A writer that syncs
// before each header write never leaves that; it is damage.
bool
header_a_turn_ahead(const std::vector<uint8_t> &f)
{
	int64_t gen = (int16_t)le(f, 96, 2), wseg = (int64_t)le(f, 72 + 8, 8);
	bool any = false;
	int64_t newest = 0;
	for (uint64_t k = 0; k < T; k++) {
		size_t t = RBUFFER_FILE_HEADER_SIZE + k * RBUFFER_SEG_SIZE + RBUFFER_SEG_DATASIZE;
		int64_t v = (int16_t)le(f, t, 2);
		if (f[t + 3] != RBUFFER_SEG_MAGIC || f[t + 2] > M || v < 1)
			continue;
		int64_t at = (v - gen) * (int64_t)T + (int64_t)k;
		newest = any && newest > at ? newest : at;
		any = true;
	}
	return any && newest <= wseg - (int64_t)T;
}

// Opens the image twice, the main reader as it stands and moved to the
// start: each reads the records the file holds intact from the header's
// place on, within the last turn of the ring before the newest of them
// (older turns were overwritten before the power loss, and a segment that
// still holds one is a write that was lost). With `append`, records written
// after the resume are read after them. A header a turn or more ahead of
// every segment is refused as damaged, the file left as it was.
void
check(const std::string &path, const std::vector<uint8_t> &f, bool overwrite, bool append, const std::string &what)
{
	if (header_a_turn_ahead(f)) {
		SCOPED_TRACE(what + ", a turn ahead");
		patch(path, 0, f.data(), f.size());
		cfg c(path, SIZE, true, overwrite);
		ox_rbuffer *r = ox_rbuffer_init(&c);
		EXPECT_EQ(r, nullptr);
		if (r)
			ox_rbuffer_close(r);
		EXPECT_TRUE(ox_rbuffer_init_refused_damage());
		EXPECT_NE(std::string(ox_rbuffer_init_error()).find("a turn of the ring or more ahead of every segment"),
				std::string::npos)
				<< ox_rbuffer_init_error();
		EXPECT_TRUE(file_bytes(path) == f);
		return;
	}
	std::set<uint64_t> p = intact(f);
	uint64_t newest = p.empty() ? 0 : *p.rbegin();
	for (bool resume : {false, true}) {
		SCOPED_TRACE(what + (resume ? ", from the start" : ", from the reader"));
		uint64_t from = header_place(f, resume ? 24 : 48);
		std::vector<uint64_t> want;
		for (uint64_t x : p)
			if (x >= from && x / M + T > newest / M)
				want.push_back(x);
		patch(path, 0, f.data(), f.size());
		cfg c(path, SIZE, true, overwrite);
		ox_rbuffer *r = ox_rbuffer_init(&c);
		ASSERT_NE(r, nullptr) << ox_rbuffer_init_error();
		if (resume)
			ox_rbuffer_setfailover(r);
		std::vector<uint64_t> got;
		EXPECT_EQ(read_all(r, nullptr, &got), 0);
		EXPECT_EQ(got, want);
		if (append && resume) {
			ASSERT_EQ(write_seq(r, 1000000, 150), 150u);
			got.clear();
			read_all(r, nullptr, &got);
			EXPECT_EQ(got, iota(1000000, 150));
		}
		ox_rbuffer_close(r);
	}
}

} // namespace

// With the files synced before each header write, a header on disk names
// only writes that reached it, and what came after the last sync (at most a
// header write and a segment write) may land or not: every cut and every
// choice of those loses nothing the file holds, and none leaves a header a
// turn ahead of every segment (which is refused as damage).
TEST(PowerLoss, SyncedWritesLoseNothingTheFileHolds)
{
	for (bool overwrite : {true, false}) {
		SCOPED_TRACE(overwrite ? "overwrite" : "no overwrite");
		history h = run_writer(overwrite, overwrite ? 7 : 8);
		ASSERT_GT(h.ev.size(), 3 * T);
		// The order that makes it so: no segment write between a header
		// write and the sync before it.
		size_t last_seg = SIZE_MAX, last_sync = SIZE_MAX;
		for (size_t i = 0; i < h.ev.size(); i++) {
			if (h.ev[i].k == SEG)
				last_seg = i;
			if (h.ev[i].k == SYNC)
				last_sync = i;
			if (h.ev[i].k == HDR && last_seg != SIZE_MAX) {
				ASSERT_TRUE(last_sync != SIZE_MAX && last_sync > last_seg) << "header write " << i;
			}
		}
		std::string path = tmp_path("synced");
		for (size_t cut = 1; cut <= h.ev.size(); cut++) {
			size_t durable = 0;
			for (size_t i = 0; i < cut; i++)
				if (h.ev[i].k == SYNC)
					durable = i;
			std::vector<size_t> open;
			for (size_t i = durable; i < cut; i++)
				if (h.ev[i].k != SYNC)
					open.push_back(i);
			ASSERT_LE(open.size(), 2u) << "writes after the last sync at cut " << cut;
			for (unsigned pick = 0; pick < (1u << open.size()); pick++) {
				auto lands = [&](size_t i) {
					for (size_t j = 0; j < open.size(); j++)
						if (open[j] == i)
							return ((pick >> j) & 1) != 0;
					return false;
				};
				std::vector<uint8_t> f = image(h, durable, cut, lands);
				ASSERT_FALSE(header_a_turn_ahead(f)) << "cut " << cut << ", landed " << pick;
				check(path, f, overwrite, (cut + pick) % 10 == 0,
						"cut " + std::to_string(cut) + ", landed " + std::to_string(pick));
				if (HasFailure())
					return;
			}
		}
	}
}

// A log written without a sync (or one whose disk reorders anyway): any of
// the writes since some earlier moment may be lost. The header older than
// the segments and newer, by one write and by more than a turn of the ring,
// and lost writes scattered between those that landed. A header that came
// a turn or more ahead of every segment cannot be told from one whose
// generation was damaged, and is refused: some images do that.
TEST(PowerLoss, UnsyncedWritesInAnyOrderLoseNothingTheFileHolds)
{
	for (bool overwrite : {true, false}) {
		SCOPED_TRACE(overwrite ? "overwrite" : "no overwrite");
		history h = run_writer(overwrite, overwrite ? 17 : 18);
		ASSERT_GT(h.ev.size(), 3 * T);
		std::string path = tmp_path("unsynced");
		std::mt19937 rng(99);
		size_t ahead = 0;
		for (size_t cut = 2; cut <= h.ev.size(); cut += 11) {
			for (size_t back : {2, 6, 40, 150}) {
				size_t durable = cut > back ? cut - back : 0;
				// Writes that land: by kind, or one in two, two in three or
				// one in four at random.
				struct order {
					const char *what;
					int seg, hdr; // -1: at random
					unsigned one_in, of;
				} orders[] = {
						{"header older", 1, 0, 0, 0},
						{"header newer", 0, 1, 0, 0},
						{"half landed", -1, -1, 1, 2},
						{"most landed", -1, -1, 2, 3},
						{"few landed", -1, -1, 1, 4},
				};
				for (const order &o : orders) {
					std::vector<bool> landed(cut);
					for (size_t i = durable; i < cut; i++) {
						int by_kind = h.ev[i].k == SEG ? o.seg : o.hdr;
						landed[i] = by_kind >= 0 ? by_kind == 1 : rng() % o.of < o.one_in;
					}
					std::vector<uint8_t> f = image(h, durable, cut, [&](size_t i) { return (bool)landed[i]; });
					ahead += header_a_turn_ahead(f) ? 1 : 0;
					check(path, f, overwrite, (cut / 11) % 4 == 0,
							std::string(o.what) + ", cut " + std::to_string(cut) + ", " + std::to_string(back) +
									" writes back");
					if (HasFailure())
						return;
				}
			}
		}
		EXPECT_GT(ahead, 0u);
	}
}

// The header's own fields still say when it is damaged, and only a fresh
// log is made over it; what lost writes explain is never refused.
TEST(PowerLoss, OnlyDamageIsRefused)
{
	// The writer inside segment 2 of the third turn (generation 3, start
	// and reader at segment 5), and just moved to the origin, which raised
	// the generation to 3, before its first write there.
	constexpr uint64_t MID = 2 * T * M + 250, ORIGIN = 2 * T * M;
	struct field {
		size_t off;
		uint64_t value;
		int width; // 0: none
	};
	struct damage {
		const char *what;
		uint64_t records; // the log as its writer left it
		field f[4];
		bool refused;
		const char *why = nullptr; // in the reason, when given
	} cases[] = {
			{"generation 0", MID, {{96, 0, 2}}, true},
			{"writer outside the ring", MID, {{80, T, 8}}, true},
			{"reader past the end of a segment", MID, {{48 + 16, M + 1, 8}}, true},
			// A generation a turn or more ahead of every segment: none is of
			// the turn its place asks for, and the readers would pass over
			// every record the log holds. No lost write leaves that.
			{"generation one ahead", MID, {{96, 4, 2}}, true, "wrap generation 4, a turn of the ring or more ahead"},
			{"generation 2 ahead", MID, {{96, 5, 2}}, true, "wrap generation 5, a turn of the ring or more ahead"},
			{"generation 5 ahead", MID, {{96, 8, 2}}, true,
					"wrap generation 8, a turn of the ring or more ahead of every segment (the newest is [0:2] of "
					"generation 3)"},
			{"generation many turns ahead", MID, {{96, 900, 2}}, true},
			{"generation 16,000 ahead", MID, {{96, 16003, 2}}, true},
			{"at the origin, two generations ahead", ORIGIN, {{96, 4, 2}}, true,
					"wrap generation 4, a turn of the ring or more ahead of every segment (the newest is [0:19] of "
					"generation 2)"},
			// The largest advance a lost write explains: the header written
			// after the move to the origin, the write there lost (or not yet
			// made), a generation ahead of every segment.
			{"at the origin, a generation ahead of every segment", ORIGIN, {}, false},
			// Less than a turn ahead of the newest segment, which its start
			// and reader keep.
			{"generation one ahead, the writer a segment back", MID, {{96, 4, 2}, {80, 1, 8}, {32, 2, 8}, {56, 2, 8}},
					false},
			{"generation a turn behind", MID, {{96, 2, 2}}, false},
			{"generation many turns behind", MID, {{96, 32000, 2}}, false},
	};
	std::string path = tmp_path("damage");
	cfg c(path, SIZE, true, true);
	std::vector<uint8_t> good[2];
	for (uint64_t records : {MID, ORIGIN}) {
		unlink(path.c_str());
		ox_rbuffer *r = ox_rbuffer_init(&c);
		ASSERT_NE(r, nullptr);
		ASSERT_EQ(write_seq(r, 0, records), records);
		ox_rbuffer_close(r);
		good[records == ORIGIN] = file_bytes(path);
	}
	for (const damage &d : cases) {
		SCOPED_TRACE(d.what);
		std::vector<uint8_t> f = good[d.records == ORIGIN];
		for (const field &k : d.f)
			memcpy(&f[k.off], &k.value, (size_t)k.width);
		patch(path, 0, f.data(), f.size());
		ox_rbuffer *r = ox_rbuffer_init(&c);
		EXPECT_EQ(r == nullptr, d.refused) << ox_rbuffer_init_error();
		EXPECT_EQ(ox_rbuffer_init_refused_damage(), d.refused);
		if (d.why) {
			EXPECT_NE(std::string(ox_rbuffer_init_error()).find(d.why), std::string::npos) << ox_rbuffer_init_error();
		}
		if (!r) {
			EXPECT_TRUE(file_bytes(path) == f);
			continue;
		}
		// Recovered: records are still read, in order, up to the newest.
		ox_rbuffer_setfailover(r);
		std::vector<uint64_t> got;
		read_all(r, nullptr, &got);
		EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
		EXPECT_EQ(got.empty() ? 0 : got.back() + 1, d.records);
		ox_rbuffer_close(r);
	}
}
