// The shutdown path inside one process: each case runs in a child (the test
// program started afresh, see test_child.h) that installs the handlers over a
// real digest log and a log file, then ends the way the case says: a CRITICAL
// line on a thread (abort), a short-form one (SIGINT raised on itself), a
// fault on a thread, a fatal signal sent by the test, a shutdown that blocks
// on the digest log's lock. Each child runs in a directory of its own, cannot
// dump core whatever limit the shutdown sets, and everything it left is
// removed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../src/ferry_signals.h"
#include "ferry_fixture.h"
#include "tamberlin/enhanced_alloc.h"
#include "tamberlin/fault.h"
#include "tamberlin/ferry.h"
#include "tamberlin/ox_clock.h"
#include "tamberlin/rbuffer.h"
#include "test_child.h"

// Named in the back trace of the thread that faults; not static, so the
// program's exported symbols name it.
__attribute__((noinline)) void
signals_test_fault_here(volatile int *page)
{
	*page = 1;
}

namespace {

const int kDeadlineMs = 60000;

// Removes dir and whatever is in it (a core file should one appear).
void
remove_dir(const std::string &dir)
{
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d)) {
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
				unlink((dir + "/" + e->d_name).c_str());
			}
		}
		closedir(d);
	}
	rmdir(dir.c_str());
}

struct ending {
	int status = 999; // the exit status, or minus the signal that ended the child
	std::string log;
	std::vector<std::string> left; // files the child left in its directory
};

// The child's side of run_child: the shutdown path installed over a digest
// log and a log file in dir, then body, which must not return.
[[noreturn]] void
child_main(const std::string &dir, const std::function<void()> &body)
{
	if (chdir(dir.c_str()) != 0) {
		_exit(120);
	}
	prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
	struct rlimit rl = {0, 0};
	setrlimit(RLIMIT_CORE, &rl);
	ox_fault_sink *sink = ox_fault_sink_hold((dir + "/ferry.log").c_str());
	if (!sink || ox_fault_sink_activate_all_held() != 0) {
		_exit(121);
	}
	g_faultsink = sink;
	static counters cntr;
	g_ferry_cntr = &cntr;
	g_rbuf_des = ferry_test_open_dlog_at(dir + "/digest.log", 1 << 20, true);
	if (!g_rbuf_des) {
		_exit(122);
	}
	g_ferry_time_divisor.store(100);
	g_xcfg.ferry_digestpipe_fd = -1; // no pipe open
	ferry_setup_sighandlers();
	body();
	_exit(123);
}

const char kDirVar[] = "FERRY_SIGNALS_CHILD_DIR";

// Runs body in a child started afresh (the test program again, this test
// only, for the role tag) with the shutdown path installed; body must not
// return. once_running, when given, is the test's part while the child
// runs: it gets the child's pid and directory.
ending
run_child(const char *tag, const std::function<void()> &body,
		const std::function<void(pid_t, const std::string &)> &once_running = nullptr)
{
	ending end;
	if (testkit_child_role()) {
		if (testkit_child_is(tag)) {
			child_main(getenv(kDirVar), body);
		}
		return end; // another case's child passes by
	}
	std::string dir = ferry_test_path(tag);
	EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
	std::string log = dir + "/ferry.log";
	pid_t pid = testkit_child_start(tag, {std::string(kDirVar) + "=" + dir});
	EXPECT_GT(pid, 0);
	if (pid <= 0) {
		return end;
	}
	if (once_running) {
		once_running(pid, dir);
	}
	end.status = testkit_child_wait(pid, kDeadlineMs);
	end.log = ferry_test_read_file(log);
	unlink(log.c_str());
	unlink((dir + "/digest.log").c_str());
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *e = readdir(d)) {
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
				end.left.push_back(e->d_name);
			}
		}
		closedir(d);
	}
	remove_dir(dir);
	return end;
}

// The lines in this order, each after the one before.
void
expect_in_order(const std::string &log, const std::vector<std::string> &lines)
{
	size_t at = 0;
	for (const std::string &line : lines) {
		size_t found = log.find(line, at);
		ASSERT_NE(found, std::string::npos) << "\"" << line << "\" after offset " << at << " in\n" << log;
		at = found + line.size();
	}
}

bool
has(const std::string &log, const std::string &text)
{
	return log.find(text) != std::string::npos;
}

// A line of the abnormal end's core limit: which one depends on who runs the
// test and on the limits it started with.
bool
has_rlimit_line(const std::string &log)
{
	return has(log, "Changed rlimit to take the dump.") || has(log, "Limits are already infinity") ||
			has(log, "Can not set the rlimit. Current rlimit is Cur=");
}

// A CRITICAL line on a worker thread aborts; the thread that aborted is
// parked while the signal thread does the whole shutdown and dumps core; the
// back trace is the aborting thread's.
TEST(Signals, CriticalLineAbortsAfterTheShutdownWork)
{
	ending e = run_child("sig_crit", [] {
		std::thread t([] { ox_crash(QM_FERRY, OX_GLOBAL, "a test's critical error"); });
		t.join();
	});
	EXPECT_EQ(e.status, -SIGABRT) << e.log;
	expect_in_order(e.log,
			{"CRITICAL GLOBAL (relay):", "a test's critical error", "Got Signal 'Aborted'. Aborting...",
					"Digestinfo read from pipe=0, logged to disk=0, unlogged=0", "Flushed all log records to disk",
					"stacktrace: frame 0: ", "(abort+", "Abnormal shutdown of FERRY"});
	// The stack of the thread that aborted, not the signal thread's own.
	EXPECT_FALSE(has(e.log, "ferry_sig_handler"));
	EXPECT_TRUE(has_rlimit_line(e.log)) << e.log;
	EXPECT_FALSE(has(e.log, "Shutdown of FERRY on users request"));
	EXPECT_FALSE(has(e.log, "Digest Log Flush Failed"));
	EXPECT_TRUE(e.left.empty()) << e.left[0];
}

// A short-form CRITICAL line raises SIGINT on its own thread: the end of a
// user's request, status 255, never the abort that follows should the
// signal return.
TEST(Signals, ShortFormCriticalEndsWithStatus255)
{
	ending e = run_child("sig_short", [] {
		std::thread t([] { ox_crash_nostack(QM_FERRY, OX_GLOBAL, "a test's short-form error"); });
		t.join();
	});
	EXPECT_EQ(e.status, 255) << e.log;
	expect_in_order(e.log,
			{"a test's short-form error", "Got Signal 'Interrupt'. Aborting...", "Flushed all log records to disk",
					"stacktrace: frame 0: ", "Shutdown of FERRY on users request"});
	EXPECT_FALSE(has(e.log, "Abnormal shutdown"));
	EXPECT_FALSE(has(e.log, "Got Signal 'Aborted'"));
}

// A real fault on a worker thread: the faulting thread waits in its handler
// (a return would fault again), the shutdown runs and the process aborts;
// the back trace names the function that faulted.
TEST(Signals, FaultOnAThreadAbortsWithItsBackTrace)
{
	ending e = run_child("sig_fault", [] {
		void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		std::thread t([page] { signals_test_fault_here((volatile int *)page); });
		t.join();
	});
	EXPECT_EQ(e.status, -SIGABRT) << e.log;
	expect_in_order(e.log,
			{"Got Signal 'Segmentation fault'. Aborting...", "Flushed all log records to disk", "stacktrace: frame ",
					"signals_test_fault_here", "Abnormal shutdown of FERRY"});
	EXPECT_TRUE(has_rlimit_line(e.log)) << e.log;
	EXPECT_TRUE(e.left.empty()) << e.left[0];
}

// A fatal signal sent from another process (the test's own) lands on
// whichever thread takes it, here one that holds the digest log's lock as a
// thread inside a write would. That thread did nothing wrong: it goes on and
// lets the lock go, and the shutdown runs to its end instead of waiting for
// the watchdog.
TEST(Signals, AFatalSignalSentFromOutsideLeavesTheThreadThatTookItRunning)
{
	ending e = run_child(
			"sig_sent",
			[] {
				sigset_t segv;
				sigemptyset(&segv);
				sigaddset(&segv, SIGSEGV);
				pthread_sigmask(SIG_BLOCK, &segv, nullptr); // only the holder takes it
				std::string log = g_faultsink->path;
				std::thread holder([&] {
					pthread_sigmask(SIG_UNBLOCK, &segv, nullptr);
					pthread_mutex_lock(&g_rbuf_des->mlock);
					close(open("holding", O_WRONLY | O_CREAT, 0600)); // the test's cue to send it
					ferry_test_wait_until([&] { return has(ferry_test_read_file(log), "Got Signal"); }, kDeadlineMs);
					pthread_mutex_unlock(&g_rbuf_des->mlock);
					for (;;) {
						pause();
					}
				});
				holder.join();
			},
			[](pid_t pid, const std::string &dir) {
				struct stat st;
				std::string cue = dir + "/holding";
				if (ferry_test_wait_until([&] { return stat(cue.c_str(), &st) == 0; }, kDeadlineMs)) {
					kill(pid, SIGSEGV);
				}
				unlink(cue.c_str());
			});
	EXPECT_EQ(e.status, -SIGABRT) << e.log;
	expect_in_order(e.log,
			{"Got Signal 'Segmentation fault'. Aborting...",
					"Digestinfo read from pipe=0, logged to disk=0, unlogged=0", "Flushed all log records to disk",
					"stacktrace: frame 0: ", "Abnormal shutdown of FERRY"});
	EXPECT_FALSE(has(e.log, "The shutdown did not end")) << e.log;
}

// A shutdown that comes while the pipe reader is between two opens of the
// pipe finds no descriptor to take: the open that follows must not read, or
// what it took after the shutdown's last look would be lost at the exit.
TEST(Signals, NoPipeIsReadOnceTheShutdownHasClosedIt)
{
	ending e = run_child("sig_pipe", [] {
		if (mkfifo("digest.pipe", 0600) != 0) {
			_exit(124);
		}
		int writer = open("digest.pipe", O_RDWR | O_NONBLOCK); // so the open below does not wait
		g_xcfg.ferry_digestpipe_path = ox_strdup("digest.pipe");
		ferry_namedpipe_shutdown_close();
		ferry_namedpipe_open();
		int fd = __atomic_load_n(&g_xcfg.ferry_digestpipe_fd, __ATOMIC_SEQ_CST);
		close(writer);
		unlink("digest.pipe");
		_exit(writer < 0 ? 125 : fd == -1 ? 0 : 126);
	});
	EXPECT_EQ(e.status, 0) << e.log;
}

// What the server had written into the pipe when the shutdown took it is
// read and queued (and counted as unlogged, for the writer's drain to wait
// for) before the pipe is closed: nothing the pipe accepted is lost. A server
// that goes on writing, faster than the pipe is read, cannot hold the
// shutdown: the pipe is closed all the same, everything read is queued.
TEST(Signals, TheShutdownQueuesWhatThePipeHeldBeforeClosingIt)
{
	for (bool keeps_writing : {false, true}) {
		SCOPED_TRACE(keeps_writing ? "a server that keeps writing" : "a server that has written");
		ending e = run_child(keeps_writing ? "sig_drain_writing" : "sig_drain", [keeps_writing] {
			const uint64_t kMsgs = 200; // 56,000 bytes: within what any pipe holds
			if (mkfifo("digest.pipe", 0600) != 0) {
				_exit(124);
			}
			int rfd = open("digest.pipe", O_RDONLY | O_NONBLOCK);
			int wfd = open("digest.pipe", O_WRONLY | O_NONBLOCK);
			unlink("digest.pipe");
			if (rfd < 0 || wfd < 0) {
				_exit(125);
			}
			g_dlog_q = ox_queue_create(sizeof(ferry_msg), true);
			__atomic_store_n(&g_xcfg.ferry_digestpipe_fd, rfd, __ATOMIC_SEQ_CST);
			ferry_msg msgs[14] = {};
			for (uint64_t i = 0; i < 14; i++) {
				msgs[i].xm_type = FERRY_MSG_TYPE_DIGESTINFO;
				msgs[i].data.diginfo.ns_id = 1;
				memcpy(msgs[i].data.diginfo.digest, &i, sizeof(i));
			}
			for (uint64_t i = 0; i < kMsgs; i++) {
				if (write(wfd, &msgs[i % 14], sizeof(ferry_msg)) != (ssize_t)sizeof(ferry_msg)) {
					_exit(126);
				}
			}
			// Writes of 14 messages at a time (within PIPE_BUF), until the
			// pipe is closed or a bounded count.
			std::thread writer;
			if (keeps_writing) {
				writer = std::thread([wfd, &msgs] {
					for (int i = 0; i < 10000000; i++) {
						if (write(wfd, msgs, sizeof(msgs)) < 0 && errno == EPIPE) {
							return;
						}
					}
				});
			}
			ferry_namedpipe_shutdown_close();
			std::thread([] { ferry_namedpipe_read_loop(nullptr); }).detach();
			if (!ferry_namedpipe_wait_taken(kDeadlineMs)) {
				_exit(127);
			}
			if (writer.joinable()) {
				writer.join();
			}
			ferry_msg probe = {};
			bool closed = write(wfd, &probe, sizeof(probe)) < 0 && errno == EPIPE;
			uint64_t queued = ox_queue_sz(g_dlog_q);
			ox_warning(QM_FERRY, "queued %lu read %lu unlogged %lu closed %d", (unsigned long)queued,
					(unsigned long)g_ferry_cntr->pipe_reads_diginfo, (unsigned long)g_ferry_cntr->dlog_pkts_unlogged,
					(int)closed);
			bool all = keeps_writing ? queued >= kMsgs : queued == kMsgs;
			_exit(all && g_ferry_cntr->pipe_reads_diginfo == queued && g_ferry_cntr->dlog_pkts_unlogged == queued &&
									closed ?
							0 :
							128);
		});
		EXPECT_EQ(e.status, 0) << e.log;
	}
}

// The server's writes that land between the shutdown's last read of the pipe
// and its close (here made by a hook at that instant) stay in the pipe: the
// pipe opened again finds and queues them, and the server's writes after the
// close fail, so every write that succeeded is queued.
int g_late_wfd = -1;
int g_late_msgs;

// Writes n digest messages to the pipe; the child ends with status `fail`
// when one cannot be written.
void
write_digests(int fd, int n, int fail)
{
	ferry_msg m = {};
	m.xm_type = FERRY_MSG_TYPE_DIGESTINFO;
	m.data.diginfo.ns_id = 1;
	for (int i = 0; i < n; i++) {
		if (write(fd, &m, sizeof(m)) != (ssize_t)sizeof(m)) {
			_exit(fail);
		}
	}
}

void
write_at_the_close(void)
{
	write_digests(g_late_wfd, g_late_msgs, 130);
}

TEST(Signals, WritesBetweenTheLastReadAndTheCloseAreTaken)
{
	for (int late : {0, 3, 42}) {
		SCOPED_TRACE(late);
		// Each case's child has a tag of its own: a re-run of this loop in the
		// child must run the case that its parent started, not the first one.
		std::string tag = "sig_late_" + std::to_string(late);
		ending e = run_child(tag.c_str(), [late] {
			const uint64_t kMsgs = 100;
			if (mkfifo("digest.pipe", 0600) != 0) {
				_exit(124);
			}
			int rfd = open("digest.pipe", O_RDONLY | O_NONBLOCK);
			int wfd = open("digest.pipe", O_WRONLY | O_NONBLOCK);
			if (rfd < 0 || wfd < 0) {
				_exit(125);
			}
			g_xcfg.ferry_digestpipe_path = ox_strdup("digest.pipe");
			g_dlog_q = ox_queue_create(sizeof(ferry_msg), true);
			__atomic_store_n(&g_xcfg.ferry_digestpipe_fd, rfd, __ATOMIC_SEQ_CST);
			write_digests(wfd, (int)kMsgs, 126);
			g_late_wfd = wfd;
			g_late_msgs = late;
			ferry__namedpipe_close_hook = write_at_the_close;
			ferry_namedpipe_shutdown_close();
			std::thread([] { ferry_namedpipe_read_loop(nullptr); }).detach();
			if (!ferry_namedpipe_wait_taken(kDeadlineMs)) {
				_exit(127);
			}
			ferry_msg probe = {};
			bool closed = write(wfd, &probe, sizeof(probe)) < 0 && errno == EPIPE;
			uint64_t queued = ox_queue_sz(g_dlog_q);
			ox_warning(QM_FERRY, "queued %lu read %lu unlogged %lu closed %d", (unsigned long)queued,
					(unsigned long)g_ferry_cntr->pipe_reads_diginfo, (unsigned long)g_ferry_cntr->dlog_pkts_unlogged,
					(int)closed);
			unlink("digest.pipe");
			_exit(queued == kMsgs + (uint64_t)late && g_ferry_cntr->pipe_reads_diginfo == queued &&
									g_ferry_cntr->dlog_pkts_unlogged == queued && closed ?
							0 :
							128);
		});
		EXPECT_EQ(e.status, 0) << e.log;
		EXPECT_FALSE(has(e.log, "still wrote into the digest namedpipe")) << e.log;
		if (late > 0) {
			EXPECT_TRUE(has(e.log,
					"Took " + std::to_string(late) +
							" messages the server wrote into the digest namedpipe after its last read at the close"))
					<< e.log;
		}
	}
}

// The signal thread's wake-up pipe: the write end is the only non-blocking
// pipe end open for writing in a child of run_child. -1 when there is none.
int
signal_wake_fd(void)
{
	int found = -1;
	if (DIR *d = opendir("/proc/self/fd")) {
		while (struct dirent *e = readdir(d)) {
			int fd = atoi(e->d_name);
			char link[64] = {0};
			std::string path = std::string("/proc/self/fd/") + e->d_name;
			if (e->d_name[0] == '.' || readlink(path.c_str(), link, sizeof(link) - 1) <= 0 ||
					strncmp(link, "pipe:", 5) != 0) {
				continue;
			}
			int fl = fcntl(fd, F_GETFL);
			if (fl >= 0 && (fl & O_ACCMODE) == O_WRONLY && (fl & O_NONBLOCK)) {
				found = fd;
			}
		}
		closedir(d);
	}
	return found;
}

// A SIGTERM that comes while a SIGHUP storm keeps the signal thread's pipe
// full still ends the process: a full pipe may drop the wake-up byte, never
// the signal. The storm is stood in for by the very bytes SIGHUPs leave in
// the pipe, written in rounds bounded in bytes until one finds the pipe
// full, and kept up after the SIGTERM for a bounded time.
TEST(Signals, SigtermIsServedWhileASighupStormFillsTheSignalPipe)
{
	ending e = run_child("sig_storm", [] {
		int wake = signal_wake_fd();
		if (wake < 0) {
			_exit(124);
		}
		int cap = fcntl(wake, F_GETPIPE_SZ);
		unsigned char hups[4096];
		memset(hups, SIGHUP, sizeof(hups));
		// One round of the storm: whole pages while the pipe takes them,
		// then single bytes for the room left; true when a write found the
		// pipe full. Each part is bounded in bytes: the signal thread reads
		// 64 bytes at a time and the pipe gives room back a page at a time,
		// so while it drains as fast as single bytes come, writing until a
		// write fails can go on for good, and the SIGTERM is never sent.
		auto fill = [&]() -> bool {
			bool full = false;
			for (size_t chunk : {sizeof(hups), (size_t)1}) {
				long left = chunk == 1 ? 2L * (long)sizeof(hups) : 4L * (cap > 0 ? cap : 65536);
				full = false;
				while (left > 0 && !full) {
					ssize_t n = write(wake, hups, chunk);
					if (n > 0) {
						left -= n;
					} else {
						full = errno != EINTR;
					}
				}
			}
			return full;
		};
		// The SIGTERM comes on a pipe a round found full, as a storm leaves
		// it, whenever one of a bounded count of rounds does.
		for (int round = 0; round < 50 && !fill(); round++) {
		}
		kill(getpid(), SIGTERM);
		uint64_t end = ox_getms() + 20000;
		while (ox_getms() < end) {
			fill();
		}
		_exit(125); // the SIGTERM was never served
	});
	EXPECT_EQ(e.status, 255) << e.log;
	expect_in_order(e.log, {"Got Signal 'Terminated'. Aborting...", "Shutdown of FERRY on users request"});
}

// A write that the digest-log writer ends while the shutdown's first persist
// runs (here made by a hook right after that persist, with the count of
// digests logged moved as the writer moves it) is synced and named by the
// headers before the process ends, whatever the counts say.
bool g_late_written;

void
write_after_the_first_persist(ox_rbuffer *r, int point)
{
	if (point == RBUFFER_HOOK_AFTER_SYNC && g_late_written) {
		ox_info(QM_FERRY, "test: synced after the late write");
	}
	if (point != RBUFFER_HOOK_AFTER_PERSIST) {
		return;
	}
	uint64_t recs = 0;
	int fd = open("digest.log", O_RDONLY);
	if (fd < 0 || pread(fd, &recs, sizeof(recs), 72 + 16) != (ssize_t)sizeof(recs)) {
		_exit(124);
	}
	close(fd);
	ox_info(QM_FERRY, "test: a header names %lu records", (unsigned long)recs);
	if (!g_late_written) {
		g_late_written = true;
		// On a thread of its own, as the writer's: in the daemon no thread
		// takes the writer's lock while it holds the persist lock.
		std::thread([r] {
			ferry_msg_ondisk m = ferry_test_digestinfo(1, (const uint8_t *)"late digest of 20 by", 1, 1, 0, 0);
			if (ox_rbuffer_write(r, (const char *)&m, 1) != 1) {
				_exit(125);
			}
			ox_atomic64_add(&g_ferry_cntr->dlog_pkts_logged, 1);
		}).join();
	}
}

TEST(Signals, TheStopPersistsAWriteEndedDuringItsFirstPersist)
{
	ending e = run_child("sig_late_write", [] {
		ox_rbuffer_set_persist_interval(g_rbuf_des, 100); // as the syncer runs it
		ferry_msg_ondisk m = ferry_test_digestinfo(1, (const uint8_t *)"an early digest of 2", 1, 1, 0, 0);
		for (int i = 0; i < 5; i++) {
			if (ox_rbuffer_write(g_rbuf_des, (const char *)&m, 1) != 1) {
				_exit(126);
			}
		}
		ox_atomic64_add(&g_ferry_cntr->dlog_pkts_logged, 5);
		ox__rbuffer_test_hook = write_after_the_first_persist;
		kill(getpid(), SIGTERM);
		for (;;) {
			pause();
		}
	});
	EXPECT_EQ(e.status, 255) << e.log;
	expect_in_order(e.log,
			{"Got Signal 'Terminated'. Aborting...", "test: a header names 5 records",
					"Flushed all log records to disk", "test: synced after the late write",
					"test: a header names 6 records", "Shutdown of FERRY on users request"});
	EXPECT_FALSE(has(e.log, "Digest Log Flush Failed")) << e.log;
}

// A shutdown that blocks (here on the digest log's lock, held by the thread
// that got SIGTERM) is ended by the watchdog.
TEST(Signals, BlockedShutdownIsAbortedByTheWatchdog)
{
	ending e = run_child("sig_watchdog", [] {
		pthread_mutex_lock(&g_rbuf_des->mlock);
		kill(getpid(), SIGTERM);
		for (;;) {
			pause();
		}
	});
	EXPECT_EQ(e.status, -SIGABRT) << e.log;
	expect_in_order(e.log,
			{"Got Signal 'Terminated'. Aborting...", "The shutdown did not end within 60 secs. Aborting"});
	EXPECT_FALSE(has(e.log, "Digestinfo read from pipe"));
	EXPECT_FALSE(has(e.log, "Shutdown of FERRY on users request"));
}

// SIGHUP on a process whose log file an outside rotation moved: the moved
// file keeps what was written before, a new file at the path (mode 0600)
// takes what comes after; the process goes on.
TEST(Signals, SighupStartsTheLogFileAfresh)
{
	ending e = run_child("sig_hup", [] {
		std::string log = g_faultsink->path;
		ox_info(QM_FERRY, "a line before the roll");
		if (rename(log.c_str(), (log + ".1").c_str()) != 0) {
			_exit(124);
		}
		kill(getpid(), SIGHUP);
		// Until the sink's descriptor is the new file: the file is made
		// before the descriptor is moved onto it.
		struct stat fresh, in_use;
		if (!ferry_test_wait_until(
					[&] {
						int fd = __atomic_load_n(&g_faultsink->fd, __ATOMIC_RELAXED);
						return stat(log.c_str(), &fresh) == 0 && fstat(fd, &in_use) == 0 &&
								fresh.st_ino == in_use.st_ino && fresh.st_dev == in_use.st_dev;
					},
					kDeadlineMs)) {
			_exit(125);
		}
		ox_info(QM_FERRY, "a line after the roll");
		std::string moved = ferry_test_read_file(log + ".1");
		bool kept = moved.find("a line before the roll") != std::string::npos &&
				moved.find("Got SIGHUP. Rolling the log") != std::string::npos &&
				moved.find("a line after the roll") == std::string::npos;
		unlink((log + ".1").c_str());
		_exit(!kept ? 126 : (fresh.st_mode & 0777) != 0600 ? 127 : 0);
	});
	EXPECT_EQ(e.status, 0) << e.log;
	EXPECT_EQ(e.log.find("a line before the roll"), std::string::npos);
	EXPECT_NE(e.log.find("a line after the roll"), std::string::npos);
}

} // namespace
