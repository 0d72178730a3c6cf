// What kill -9 loses: the real `ferry` daemon takes digests from the
// stand-in local server's pipe at a steady rate (2,000 a second by default)
// and is killed with SIGKILL at a moment of its own, then started again with
// --resume, five times; after a last resume and a quiet stop, its digest log
// is read. A digest that a write of the stand-in delivered to the pipe (the
// stand-in counts a write once it returned) and that the log does not hold
// was lost by the kill before it: what the pipe, the pipe reader and the
// writer's queue held, and what the writer had not yet written. Printed per
// kill: the digests lost, that many milliseconds of intake, and whether they
// are the last ones before the kill (nothing that reached the log may be
// lost later). A kill comes at a random moment up to 50 ms after the
// stand-in's write that ended its run.
//
// Several daemons (--ferry=PATH, given more than once, for example the
// build before a change and the one after) run in turns, one kill each, in
// worlds of their own: each against its own stand-ins, one at a time, so
// that the machine's load falls on all of them alike.
//
//   kill_bench [--ferry=PATH]... [--kills N] [--rate PER_SEC] [--seed S]
// Not part of `make check`.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tamberlin/ferry.h"
#include "tamberlin/rbuffer.h"
#include "testkit/dlog_file.h"
#include "testkit/fake_cluster.h"
#include "testkit/fake_local_server.h"

#ifndef FERRY_BIN
#define FERRY_BIN "ferry"
#endif

namespace {

constexpr int kWaitMs = 60000;
const std::vector<std::string> kNamespaces = {"test"};

bool
wait_until(const std::function<bool()> &cond, int limit_ms = kWaitMs)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}


std::string
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

std::string
digest_of(uint64_t seq)
{
	uint8_t d[20];
	fls_digest_of(seq, d);
	return std::string((const char *)d, 20);
}

// The digests of every record the digest log at path holds, whatever its
// start.
std::set<std::string>
logged(const std::string &path)
{
	std::vector<std::string> v = testkit_dlog_digests(path);
	return std::set<std::string>(v.begin(), v.end());
}

// One daemon binary in a world of its own.
struct world {
	std::string bin, dir, pipe, dlog, errlog, conf;
	fake_local_server *fls = nullptr;
	fake_cluster *dc = nullptr;
	pid_t pid = -1;
	uint64_t next = 0; // the next digest to feed
	struct kill_span {
		uint64_t first, count;
	};
	std::vector<kill_span> kills;
};

void
script_lists(world &w)
{
	ferry_msg m;
	for (size_t i = 0; i < kNamespaces.size(); i++) {
		fls_make_ns(&m, (int32_t)i + 1, kNamespaces[i].c_str());
		fls_pipe_msg(w.fls, &m);
	}
	fls_make_ns(&m, -1, nullptr);
	fls_pipe_msg(w.fls, &m);
	fls_make_boot(&m, 0xB0);
	fls_pipe_msg(w.fls, &m);
	fls_make_boot(&m, 0);
	fls_pipe_msg(w.fls, &m);
}

bool
make_world(world &w, const std::string &bin, int index)
{
	w.bin = bin;
	const char *tmpdir = getenv("FERRY_TEST_TMP");
	std::string t = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/kill_bench_" + std::to_string(getpid()) + "_" +
			std::to_string(index);
	if (mkdir(t.c_str(), 0700) != 0) {
		return false;
	}
	w.dir = t;
	w.pipe = t + "/digest.pipe";
	w.dlog = t + "/digest.log";
	w.errlog = t + "/ferry.log";
	w.conf = t + "/ferry.conf";
	w.fls = fls_start(w.pipe.c_str(), 0);
	if (!w.fls) {
		return false;
	}
	fls_set_namespaces(w.fls, kNamespaces);
	fls_preload(w.fls, "test", 0, 1, 40);
	fake_cluster_cfg cfg;
	cfg.n_nodes = 1;
	cfg.namespaces = kNamespaces;
	w.dc = fake_cluster_create(cfg);
	if (!w.dc) {
		return false;
	}
	std::string text = "service {\n}\n"
					   "namespace test {\n    enable-relay true\n    relay-remote-datacenter DC1\n}\n"
					   "relay {\n    enable-relay true\n"
					   "    namedpipe-path " +
			w.pipe + "\n    digestlog-path " + w.dlog + " 8M\n    errorlog-path " + w.errlog +
			"\n    local-node-port " + std::to_string(fls_port(w.fls)) + "\n    info-port " +
			std::to_string(testkit_free_port()) + "\n    datacenter DC1 {\n        dc-node-address-port 127.0.0.1 " +
			std::to_string(fake_cluster_port(w.dc, 0)) + "\n    }\n}\n";
	std::ofstream(w.conf) << text;
	script_lists(w);
	return true;
}

void
start_daemon(world &w, const char *mode)
{
	w.pid = fork();
	if (w.pid == 0) {
		std::string err = w.dir + "/ferry.err";
		int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
		dup2(fd, 1);
		dup2(fd, 2);
		execl(w.bin.c_str(), w.bin.c_str(), mode, "--config-file", w.conf.c_str(), (char *)nullptr);
		_exit(127);
	}
}

int
stop_daemon(world &w, int sig)
{
	if (w.pid <= 0) {
		return -1;
	}
	kill(w.pid, sig);
	int st = 0;
	waitpid(w.pid, &st, 0);
	w.pid = -1;
	return st;
}

// One run: started, fed at rate until `after` digests went into the pipe,
// killed `delay_us` later (a moment that the stand-in's writes do not
// choose). False when the world did not do its part in time.
bool
run_and_kill(world &w, bool first, uint64_t rate, uint64_t after, unsigned delay_us)
{
	const uint64_t fed0 = fls_pipe_fed(w.fls);
	fls_pipe_feed(w.fls, 1, w.next, 100000000, rate);
	start_daemon(w, first ? "--noresume" : "--resume");
	if (!wait_until([&] { return fls_pipe_fed(w.fls) >= fed0 + after || waitpid(w.pid, nullptr, WNOHANG) != 0; }) ||
			fls_pipe_fed(w.fls) < fed0 + after) {
		return false;
	}
	std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
	stop_daemon(w, SIGKILL);
	// The stand-in's next write fails once the pipe has no reader.
	if (!wait_until([&] { return fls_pipe_idle(w.fls); })) {
		return false;
	}
	uint64_t count = fls_pipe_fed(w.fls) - fed0;
	w.kills.push_back({w.next, count});
	w.next += count;
	fls_pipe_close(w.fls);
	script_lists(w);
	return true;
}

// A last resume that takes what the log holds up again, and a quiet stop.
bool
finish(world &w)
{
	start_daemon(w, "--resume");
	// Up once it opened the pipe and took the lists.
	bool up = wait_until([&] { return read_file(w.errlog).find("Starting FERRY with resume") != std::string::npos; }) &&
			wait_until([&] { return fls_pipe_idle(w.fls); });
	stop_daemon(w, SIGTERM);
	return up;
}

void
remove_world(world &w)
{
	stop_daemon(w, SIGKILL);
	if (w.fls) {
		fls_stop(w.fls);
	}
	if (w.dc) {
		fake_cluster_destroy(w.dc);
	}
	for (const char *f : {"/digest.pipe", "/digest.log", "/ferry.log", "/ferry.conf", "/ferry.err"}) {
		unlink((w.dir + f).c_str());
	}
	rmdir(w.dir.c_str());
}

} // namespace

int
main(int argc, char **argv)
{
	std::vector<std::string> bins;
	int kills = 5;
	uint64_t rate = 2000;
	unsigned seed = 1;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a.rfind("--ferry=", 0) == 0) {
			bins.push_back(a.substr(8));
		} else if (a == "--kills" && i + 1 < argc) {
			kills = atoi(argv[++i]);
		} else if (a == "--rate" && i + 1 < argc) {
			rate = strtoull(argv[++i], nullptr, 10);
		} else if (a == "--seed" && i + 1 < argc) {
			seed = (unsigned)atoi(argv[++i]);
		} else {
			fprintf(stderr, "usage: kill_bench [--ferry=PATH]... [--kills N] [--rate PER_SEC] [--seed S]\n");
			return 2;
		}
	}
	if (bins.empty()) {
		bins.push_back(FERRY_BIN);
	}
	if (kills < 1 || rate < 1) {
		fprintf(stderr, "kill_bench: --kills and --rate must be at least 1\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	std::vector<world> worlds(bins.size());
	bool ok = true;
	for (size_t i = 0; i < bins.size() && ok; i++) {
		ok = make_world(worlds[i], bins[i], (int)i);
	}
	// Each kill comes after a run of 0.5 to 1.5 seconds' intake and up to 50
	// ms more, the same for every daemon.
	std::mt19937 rng(seed);
	for (int k = 0; k < kills && ok; k++) {
		uint64_t after = rate / 2 + rng() % rate;
		unsigned delay_us = rng() % 50000;
		for (world &w : worlds) {
			if (!(ok = run_and_kill(w, k == 0, rate, after, delay_us))) {
				fprintf(stderr, "kill_bench: %s did not take the feed in time (kill %d); its log:\n%s%s\n",
						w.bin.c_str(), k + 1, read_file(w.errlog).c_str(), read_file(w.dir + "/ferry.err").c_str());
				break;
			}
		}
	}
	for (world &w : worlds) {
		if (ok && !(ok = finish(w))) {
			fprintf(stderr, "kill_bench: %s did not resume in time\n", w.bin.c_str());
		}
	}
	int rc = ok ? 0 : 1;
	for (world &w : worlds) {
		if (!ok) {
			break;
		}
		std::set<std::string> got = logged(w.dlog);
		printf("%s: kill -9 at %lu digests a second, %d kills, each followed by --resume\n", w.bin.c_str(),
				(unsigned long)rate, kills);
		uint64_t total = 0, worst = 0, later = 0;
		for (size_t k = 0; k < w.kills.size(); k++) {
			const auto &s = w.kills[k];
			uint64_t lost = 0, tail = 0;
			for (uint64_t seq = s.first; seq < s.first + s.count; seq++) {
				lost += got.count(digest_of(seq)) == 0;
			}
			// How many of the last ones before the kill are missing in a row.
			for (uint64_t seq = s.first + s.count; seq > s.first && got.count(digest_of(seq - 1)) == 0; seq--) {
				tail++;
			}
			printf("  kill %zu: %lu of %lu digests fed lost (%.1f ms of intake)%s", k + 1, (unsigned long)lost,
					(unsigned long)s.count, (double)lost * 1000.0 / (double)rate,
					lost == tail ? ", the last ones before the kill" : ", some not at the end:");
			for (uint64_t seq = s.first, shown = 0; lost != tail && seq < s.first + s.count - tail && shown < 10;
					seq++) {
				if (got.count(digest_of(seq)) == 0) {
					printf(" %lu of the run", (unsigned long)(seq - s.first));
					shown++;
				}
			}
			printf("\n");
			total += lost;
			worst = std::max(worst, lost);
			later += lost - tail;
		}
		printf("  in all: %lu lost, at most %lu (%.1f ms) a kill; %lu lost that were not the last before their kill\n",
				(unsigned long)total, (unsigned long)worst, (double)worst * 1000.0 / (double)rate,
				(unsigned long)later);
	}
	for (world &w : worlds) {
		remove_world(w);
	}
	return rc;
}
