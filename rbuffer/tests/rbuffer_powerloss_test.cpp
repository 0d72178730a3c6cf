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

// Opens the image twice, the main reader as it stands and moved to the
// start: each reads the records the file holds intact from the header's
// place on, within the last turn of the ring before the newest of them
// (older turns were overwritten before the power loss, and a segment that
// still holds one is a write that was lost). With `append`, records written
// after the resume are read after them.
void
check(const std::string &path, const std::vector<uint8_t> &f, bool overwrite, bool append, const std::string &what)
{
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
// choice of those loses nothing the file holds.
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
				check(path, image(h, durable, cut, lands), overwrite, (cut + pick) % 10 == 0,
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
// and lost writes scattered between those that landed.
TEST(PowerLoss, UnsyncedWritesInAnyOrderLoseNothingTheFileHolds)
{
	for (bool overwrite : {true, false}) {
		SCOPED_TRACE(overwrite ? "overwrite" : "no overwrite");
		history h = run_writer(overwrite, overwrite ? 17 : 18);
		ASSERT_GT(h.ev.size(), 3 * T);
		std::string path = tmp_path("unsynced");
		std::mt19937 rng(99);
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
					check(path, image(h, durable, cut, [&](size_t i) { return (bool)landed[i]; }), overwrite,
							(cut / 11) % 4 == 0,
							std::string(o.what) + ", cut " + std::to_string(cut) + ", " + std::to_string(back) +
									" writes back");
					if (HasFailure())
						return;
				}
			}
		}
	}
}

// The header's own fields still say when it is damaged, and only a fresh
// log is made over it; what lost writes explain is never refused.
TEST(PowerLoss, OnlyDamageIsRefused)
{
	std::string path = tmp_path("damage");
	cfg c(path, SIZE, true, true);
	ox_rbuffer *r = ox_rbuffer_init(&c);
	ASSERT_NE(r, nullptr);
	ASSERT_EQ(write_seq(r, 0, 2 * T * M + 250), 2 * T * M + 250);
	ox_rbuffer_close(r);
	std::vector<uint8_t> good = file_bytes(path);
	struct damage {
		const char *what;
		size_t off;
		uint64_t value;
		int width;
		bool refused;
	} cases[] = {
			{"generation 0", 96, 0, 2, true},
			{"writer outside the ring", 80, T, 8, true},
			{"reader past the end of a segment", 48 + 16, M + 1, 8, true},
			{"generation a turn ahead", 96, 4, 2, false},
			{"generation many turns ahead", 96, 900, 2, false},
			{"generation a turn behind", 96, 2, 2, false},
			{"generation many turns behind", 96, 32000, 2, false},
	};
	for (const damage &d : cases) {
		SCOPED_TRACE(d.what);
		std::vector<uint8_t> f = good;
		memcpy(&f[d.off], &d.value, (size_t)d.width);
		patch(path, 0, f.data(), f.size());
		r = ox_rbuffer_init(&c);
		EXPECT_EQ(r == nullptr, d.refused) << ox_rbuffer_init_error();
		EXPECT_EQ(ox_rbuffer_init_refused_damage(), d.refused);
		if (r)
			ox_rbuffer_close(r);
	}
}
