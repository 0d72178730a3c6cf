// kill -9 end to end: the real `ferry` binary, killed at a quiet moment after
// a burst of digests on the pipe, keeps every digest of the burst in its
// digest log. What the pipe reader has handed to the writer must not wait
// there for a batch to fill or a timer to run out: a crash would lose it.
// And SIGTERM in the middle of a flood at the stand-in's full rate: every
// digest the pipe took is in the log once the daemon has ended.
//
// A quiet moment is one at which every thread of the daemon sleeps: the pipe
// is read empty, nothing runs and nothing is about to. It is found by looking
// at the daemon's threads twice (their state and their context switches), so
// the kill is ordered by what the daemon does, not by time.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "road_e2e_fixture.h"

namespace {

using namespace road_e2e;

// Not a multiple of the write batch size: the last records of the burst
// make a batch that is not full.
constexpr uint64_t kBurst = 250;

struct thread_look {
	char state = '?';
	uint64_t switches = 0;
};

// Every thread of pid: its state letter and its context switches so far.
// Empty when the process cannot be looked at.
std::map<int, thread_look>
look_at_threads(pid_t pid)
{
	std::map<int, thread_look> out;
	std::string task = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(task.c_str());
	if (!d) {
		return out;
	}
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.') {
			continue;
		}
		std::string base = task + "/" + e->d_name;
		thread_look t;
		// The state follows the name, which may hold spaces and parentheses.
		std::string stat = ferry_test_read_file(base + "/stat");
		size_t close = stat.rfind(')');
		if (close != std::string::npos && close + 2 < stat.size()) {
			t.state = stat[close + 2];
		}
		std::istringstream status(ferry_test_read_file(base + "/status"));
		std::string line;
		while (std::getline(status, line)) {
			if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
				t.switches += strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
			}
		}
		out[atoi(e->d_name)] = t;
	}
	closedir(d);
	return out;
}

// Whether every thread of pid slept through two looks, neither woken nor
// made, so that at one instant between them all of them slept at once.
bool
all_asleep(pid_t pid)
{
	std::map<int, thread_look> a = look_at_threads(pid);
	std::map<int, thread_look> b = look_at_threads(pid);
	if (a.empty() || a.size() != b.size()) {
		return false;
	}
	for (const auto &[tid, t] : a) {
		auto it = b.find(tid);
		if (it == b.end() || t.state != 'S' || it->second.state != 'S' || t.switches != it->second.switches) {
			return false;
		}
	}
	return true;
}

// The digests that the digest log at path holds, read from its start as a
// restarted daemon would find them.
std::set<std::string>
logged_digests(const std::string &path)
{
	std::set<std::string> out;
	ox_rbuffer *rb = ferry_test_open_dlog_at(path, kDlogSize, true);
	if (!rb) {
		return out;
	}
	ox_rbuffer_ctx *ctx = ox_rbuffer_getsetctx(rb, nullptr, 0);
	std::vector<ferry_msg_ondisk> recs(500);
	int n;
	while (ctx && (n = ox_rbuffer_read(rb, ctx, (char *)recs.data(), (int)recs.size())) > 0) {
		for (int i = 0; i < n; i++) {
			out.insert(std::string((const char *)recs[(size_t)i].diginfo.digest, 20));
		}
	}
	if (ctx) {
		ox_rbuffer_closectx(ctx);
	}
	ox_rbuffer_close(rb);
	return out;
}

// Killed with kill -9 at the first quiet moment after a burst, the daemon
// leaves every digest of it in the log.
TEST_F(RoadE2E, KillAtAQuietMomentKeepsEveryDigestOfTheBurst)
{
	start_world(1);
	remote &dc = dcs[0];
	fls_preload(fls, "test", 0, kBurst + 1, 40);
	script_lists();
	write_conf();
	// One digest shipped shows the daemon wholly started.
	fls_pipe_feed(fls, 1, 0, 1, 0);
	start_daemon("--noresume");
	ASSERT_TRUE(ferry_test_wait_until([&] { return dc.written(0); }));
	// The burst, and the pipe read empty.
	fls_pipe_feed(fls, 1, 1, kBurst, 0);
	fls_pipe_wait_read(fls);
	ASSERT_TRUE(ferry_test_wait_until([&] { return fls_pipe_idle(fls) && fls_pipe_fed(fls) == 1 + kBurst; }));
	ASSERT_TRUE(ferry_test_wait_until([&] { return all_asleep(pid); }));
	stop_daemon(SIGKILL);
	std::set<std::string> got = logged_digests(dlog);
	std::vector<uint64_t> missing;
	for (uint64_t seq = 0; seq <= kBurst; seq++) {
		if (!got.count(digest_of(seq))) {
			missing.push_back(seq);
		}
	}
	EXPECT_TRUE(missing.empty()) << missing.size() << " of " << 1 + kBurst
								 << " digests missing from the log, the first " << (missing.empty() ? 0 : missing[0]);
}

// SIGTERM while the stand-in floods the pipe as fast as it takes writes:
// the shutdown reads the pipe on until it finds it empty, and the writer
// must take all of it, at the reader's pace, within its wait: a writer held
// to the disk's flushes lets the queue between them overflow, and what the
// pipe accepted is dropped. Every digest that a write of the stand-in
// delivered (the stand-in counts a write once it returned) is in the log
// when the daemon has ended, in the order it was written. The log is large
// enough never to turn.
TEST_F(RoadE2E, SigtermDuringAFloodLosesNothingThePipeAccepted)
{
	constexpr uint64_t kFlood = 2000000;
	constexpr uint64_t kTermAt = 100000;
	start_world(1);
	remote &dc = dcs[0];
	fls_preload(fls, "test", 0, 1, 40);
	script_lists();
	write_conf();
	std::string text = ferry_test_read_file(conf);
	const std::string from = dlog + " 8M\n";
	size_t at = text.find(from);
	ASSERT_NE(at, std::string::npos);
	text.replace(at, from.size(), dlog + " 200M\n");
	std::ofstream(conf) << text;
	// One digest shipped shows the daemon wholly started.
	fls_pipe_feed(fls, 1, 0, 1, 0);
	start_daemon("--noresume");
	ASSERT_TRUE(ferry_test_wait_until([&] { return dc.written(0); }));
	fls_pipe_flood(fls, 1, 1, kFlood - 1);
	ASSERT_TRUE(ferry_test_wait_until([&] { return fls_pipe_fed(fls) >= kTermAt; }));
	int st = stop_daemon(SIGTERM);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255) << "status " << st;
	// With the daemon gone the stand-in's next write fails: what it counts
	// is what the pipe took.
	ASSERT_TRUE(ferry_test_wait_until([&] { return fls_pipe_idle(fls); }));
	const uint64_t fed = fls_pipe_fed(fls);
	EXPECT_GE(fed, kTermAt);
	std::vector<std::string> got = testkit_dlog_digests(dlog);
	uint64_t next = 0;
	for (const std::string &d : got) {
		if (next < fed && d == digest_of(next)) {
			next++;
		}
	}
	EXPECT_EQ(next, fed) << got.size() << " records in the log; of the " << fed
						 << " digests the pipe took, the first one missing is " << next;
	const std::string log = ferry_test_read_file(errlog);
	EXPECT_EQ(log.find("Ran Out Of queue Space"), std::string::npos);
}

} // namespace
