// A full disk end to end: the real `ferry` binary with its digest log on a
// small file system of its own (a tmpfs mounted in a private mount namespace,
// so nothing outside the daemon sees it; the test is skipped where one cannot
// be made). The local server floods the pipe; the log's writes fail with
// ENOSPC once the file system is full. The failure is a WARNING with its
// reason while the records wait; once space returns (a filler file on the
// tmpfs removed through the daemon's own view of it) every digest taken from
// the pipe reaches the log, and the shutdown says so.
#include <sys/mount.h>

#include <cstdlib>

#include "road_e2e_fixture.h"

namespace {

using namespace road_e2e;

// The tmpfs: 1 MiB, of which the filler takes all but about 30 segments.
constexpr const char *kDiskSize = "1m";
constexpr int kFillerKiB = 768;
constexpr uint64_t kDigests = 6000;

class FullDiskE2E : public RoadE2E {
  protected:
	void SetUp() override
	{
		RoadE2E::SetUp();
		disk = dir + "/disk";
		ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
		dlog = disk + "/digest.log";
	}
	void TearDown() override
	{
		stop_daemon(SIGKILL);
		rmdir(disk.c_str());
		RoadE2E::TearDown();
	}

	// Whether a tmpfs can be mounted in a private mount namespace here.
	bool can_mount()
	{
		std::string cmd = "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs " + disk + "' >/dev/null 2>&1";
		return system(cmd.c_str()) == 0;
	}

	// The stand-ins, kDigests fed to the pipe, and the daemon (not shipping)
	// on the small disk.
	void start_full_disk()
	{
		start_world(1);
		script_lists();
		fls_pipe_feed(fls, 1, 0, kDigests, 0);
		write_conf("    relay-shipping-enabled false\n");
		start_on_small_disk();
	}

	// The real binary in its own mount namespace, its digest log on the
	// tmpfs; the pid is the daemon's (unshare and sh exec it in place).
	void start_on_small_disk()
	{
		std::string script = "mount -t tmpfs -o size=" + std::string(kDiskSize) + " tmpfs " + disk + " && head -c " +
				std::to_string(kFillerKiB * 1024) + " /dev/zero > " + disk + "/filler" + " && exec " + FERRY_BINARY +
				" --noresume --config-file " + conf;
		// Built before the fork: the child of a threaded process only execs.
		std::string err = dir + "/ferry.err";
		pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
			dup2(fd, 1);
			dup2(fd, 2);
			execlp("unshare", "unshare", "-m", "sh", "-c", script.c_str(), (char *)nullptr);
			_exit(127);
		}
	}

	std::string disk;
};

TEST_F(FullDiskE2E, FailedWritesAreWarnedAndWrittenWhenSpaceReturns)
{
	if (!can_mount()) {
		GTEST_SKIP() << "no tmpfs can be mounted in a private mount namespace here";
	}
	start_full_disk();
	// The failure is said, with its reason, while the records wait.
	ASSERT_TRUE(log_has("Digest Log Write Failed !!! ... Critical error")) << ferry_test_read_file(errlog);
	ASSERT_TRUE(log_has("times in a row (No space left on device): ")) << ferry_test_read_file(errlog);
	ASSERT_TRUE(ferry_test_wait_until([&] { return fls_pipe_fed(fls) == kDigests; }));
	// Space returns: the filler goes, seen through the daemon's namespace.
	std::string filler = "/proc/" + std::to_string(pid) + "/root" + disk + "/filler";
	ASSERT_EQ(unlink(filler.c_str()), 0) << filler << ": " << strerror(errno);
	ASSERT_TRUE(log_has("Digest log writes succeed again after ")) << ferry_test_read_file(errlog);
	// Every digest taken is logged by the end, and the end says so.
	int st = stop_daemon(SIGTERM);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255) << st;
	std::string log = ferry_test_read_file(errlog);
	size_t last = log.rfind("Digestinfo read from pipe=");
	ASSERT_NE(last, std::string::npos) << log;
	std::string n = std::to_string(kDigests);
	EXPECT_EQ(log.substr(last, log.find('\n', last) - last),
			"Digestinfo read from pipe=" + n + ", logged to disk=" + n + ", unlogged=0");
	EXPECT_EQ(log.find("could not be written to the digest log"), std::string::npos);
}

// SIGTERM while the disk stays full: the shutdown waits its 5 seconds for the
// writer, then says how many digests taken from the pipe are lost, and why.
TEST_F(FullDiskE2E, SigtermOnAFullDiskSaysWhatIsLost)
{
	if (!can_mount()) {
		GTEST_SKIP() << "no tmpfs can be mounted in a private mount namespace here";
	}
	start_full_disk();
	ASSERT_TRUE(log_has("times in a row (No space left on device): ")) << ferry_test_read_file(errlog);
	ASSERT_TRUE(ferry_test_wait_until([&] { return fls_pipe_fed(fls) == kDigests; }));
	int st = stop_daemon(SIGTERM);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255) << st;
	std::string log = ferry_test_read_file(errlog);
	size_t at = log.find(" digests taken from the pipe could not be written to the digest log (No space left on "
						 "device) and are lost");
	ASSERT_NE(at, std::string::npos) << log;
	// The count said is what the counters left unlogged.
	size_t start = log.rfind(' ', at - 1) + 1;
	uint64_t lost = strtoull(log.c_str() + start, nullptr, 10);
	EXPECT_GT(lost, 0u);
	EXPECT_NE(log.find("Pending log recs=" + std::to_string(lost) + "\n"), std::string::npos);
}

} // namespace
