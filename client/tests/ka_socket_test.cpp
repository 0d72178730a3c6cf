// Client socket calls: the result code table, attempt times against
// deadlines, bytes already moved, large descriptors, EINTR and SIGPIPE.
#include "ka_quiet_log.h"
#include "tamberlin/ox_log.h"
#include "tamberlin/ox_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// A connected pair over loopback TCP, as the client sees real nodes.
struct TcpPair {
	int client = -1, server = -1;
	TcpPair()
	{
		int l = socket(AF_INET, SOCK_STREAM, 0);
		struct sockaddr_in sa = {};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sa);
		bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
		listen(l, 1);
		getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len);
		client = ka::ox_socket_create_and_connect_nb(&sa);
		server = accept(l, nullptr, nullptr);
		close(l);
	}
	~TcpPair()
	{
		if (client >= 0)
			close(client);
		if (server >= 0)
			close(server);
	}
};

std::vector<std::string> g_lines;
void
capture(ka::ox_log_level, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	g_lines.push_back(buf);
}

std::atomic<int> g_alarms{0};
void
on_alarm(int)
{
	g_alarms++;
}

} // namespace

TEST(Socket, TimedReadResults)
{
	uint8_t buf[16];
	{
		TcpPair p; // nothing arrives before the attempt time
		EXPECT_EQ(ka::ox_socket_read_timeout(p.client, buf, 4, 0, 30), 110);
	}
	{
		TcpPair p; // a deadline already passed: no read at all
		ASSERT_EQ(write(p.server, "abcd", 4), 4);
		EXPECT_EQ(ka::ox_socket_read_timeout(p.client, buf, 4, ka::ox_getms() - 1, 1000), 110);
		EXPECT_EQ(ka::ox_socket_read_timeout(p.client, buf, 4, 0, 1000), 0) << "the bytes were left unread";
		EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
	}
	{
		TcpPair p; // the peer closes after part of the buffer: 9, the part is kept
		memset(buf, 0, sizeof(buf));
		ASSERT_EQ(write(p.server, "xyz", 3), 3);
		close(p.server);
		p.server = -1;
		EXPECT_EQ(ka::ox_socket_read_timeout(p.client, buf, 10, 0, 1000), 9);
		EXPECT_EQ(memcmp(buf, "xyz", 3), 0);
	}
	{
		TcpPair p; // reset by the peer: the error number comes through
		struct linger lg = {1, 0};
		setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
		close(p.server);
		p.server = -1;
		EXPECT_EQ(ka::ox_socket_read_timeout(p.client, buf, 4, 0, 1000), ECONNRESET);
	}
}

TEST(Socket, ModeChangeFailuresAndEmptyTransfers)
{
	// A descriptor that is not open: its mode cannot be changed.
	int closed_fd = dup(0);
	ASSERT_GE(closed_fd, 0);
	close(closed_fd);
	uint8_t buf[4] = {};
	struct {
		const char *what;
		int rv, want;
	} cases[] = {
			{"timed read", ka::ox_socket_read_timeout(closed_fd, buf, 4, 0, 100), 9},
			{"timed write", ka::ox_socket_write_timeout(closed_fd, buf, 4, 0, 100), 2},
			{"blocking read", ka::ox_socket_read_forever(closed_fd, buf, 4), EBADF},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.rv, c.want) << c.what;

	// Zero bytes on a live, idle connection: done, not "peer closed".
	TcpPair p;
	EXPECT_EQ(ka::ox_socket_read_timeout(p.client, buf, 0, 0, 100), 0);
	EXPECT_EQ(ka::ox_socket_write_timeout(p.client, buf, 0, 0, 100), 0);
	EXPECT_EQ(ka::ox_socket_read_forever(p.client, buf, 0), 0);
	ASSERT_EQ(write(p.server, "ab", 2), 2);
	EXPECT_EQ(ka::ox_socket_read_timeout(p.client, buf, 2, 0, 1000), 0) << "the stream is still in step";
	EXPECT_EQ(memcmp(buf, "ab", 2), 0);
}

TEST(Socket, AttemptLongerThanDeadlineEndsAtTheDeadline)
{
	TcpPair p;
	uint8_t buf[4];
	uint64_t start = ka::ox_getms();
	EXPECT_EQ(ka::ox_socket_read_timeout(p.client, buf, 4, start + 50, 60000), 110);
	EXPECT_LT(ka::ox_getms() - start, 30000u) << "the 60 s attempt time was not cut by the deadline";
}

TEST(Socket, WriteToAClosedPeerGivesAnErrorNotSigpipe)
{
	// With SIGPIPE at its default action a raised signal would end the test.
	signal(SIGPIPE, SIG_DFL);
	TcpPair p;
	struct linger lg = {1, 0};
	setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
	close(p.server);
	p.server = -1;
	// The reset has reached our end before we write into it.
	struct pollfd reset = {p.client, POLLIN, 0};
	ASSERT_EQ(poll(&reset, 1, 60000), 1);
	ASSERT_NE(reset.revents & (POLLERR | POLLHUP), 0) << reset.revents;
	std::vector<uint8_t> big(1 << 20, 'a');
	int rv = ka::ox_socket_write_timeout(p.client, big.data(), big.size(), 0, 1000);
	EXPECT_TRUE(rv == EPIPE || rv == ECONNRESET) << rv;
	rv = ka::ox_socket_write_forever(p.client, big.data(), big.size());
	EXPECT_TRUE(rv == EPIPE || rv == ECONNRESET) << rv;
}

TEST(Socket, InterruptedWaitResumesWithTheSameEnd)
{
	TcpPair p; // made before the alarms, whose EINTR could cut its accept short
	struct sigaction sa = {};
	sa.sa_handler = on_alarm; // no SA_RESTART: select returns EINTR
	sigaction(SIGALRM, &sa, nullptr);
	struct itimerval it = {};
	it.it_value.tv_usec = 20000;
	it.it_interval.tv_usec = 20000;
	setitimer(ITIMER_REAL, &it, nullptr);
	uint8_t buf[4];
	// An alarm that comes while the thread is inside the call is handled
	// before the call returns, and the wait lasts far longer than the period,
	// so alarms really land in it however the machine schedules the thread.
	int alarms_before = g_alarms.load();
	int rv = ka::ox_socket_read_timeout(p.client, buf, 4, 0, 150);
	int alarms_during = g_alarms.load() - alarms_before;
	it = {};
	setitimer(ITIMER_REAL, &it, nullptr);
	signal(SIGALRM, SIG_DFL);
	EXPECT_EQ(rv, 110) << "a signal must not end the wait with EINTR";
	EXPECT_GT(alarms_during, 0) << "no alarm came during the wait";
}

TEST(Socket, DescriptorAbove1023)
{
	struct rlimit rl;
	getrlimit(RLIMIT_NOFILE, &rl);
	if (rl.rlim_cur < 3000 && rl.rlim_max >= 3000) {
		rl.rlim_cur = 3000;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	getrlimit(RLIMIT_NOFILE, &rl);
	if (rl.rlim_cur < 2100)
		GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
	TcpPair p;
	for (int target : {1500, 2050}) {
		int big = dup2(p.client, target);
		ASSERT_EQ(big, target);
		uint8_t buf[5] = {};
		EXPECT_EQ(ka::ox_socket_write_timeout(big, reinterpret_cast<const uint8_t *>("hello"), 5, 0, 1000), 0);
		ASSERT_EQ(read(p.server, buf, 5), 5);
		EXPECT_EQ(memcmp(buf, "hello", 5), 0);
		ASSERT_EQ(write(p.server, "world", 5), 5);
		EXPECT_EQ(ka::ox_socket_read_timeout(big, buf, 5, 0, 1000), 0);
		EXPECT_EQ(memcmp(buf, "world", 5), 0);
		EXPECT_EQ(ka::ox_socket_read_timeout(big, buf, 1, 0, 20), 110);
		close(big);
	}
}

TEST(Socket, ForeverCallsSetTheBlockingMode)
{
	TcpPair p;
	ASSERT_TRUE(fcntl(p.client, F_GETFL) & O_NONBLOCK);
	EXPECT_EQ(ka::ox_socket_write_forever(p.client, reinterpret_cast<const uint8_t *>("ab"), 2), 0);
	EXPECT_TRUE(fcntl(p.client, F_GETFL) & O_NONBLOCK) << "write restores non-blocking";
	uint8_t buf[2];
	ASSERT_EQ(read(p.server, buf, 2), 2); // unread bytes would turn the close below into a reset
	ASSERT_EQ(write(p.server, "cd", 2), 2);
	EXPECT_EQ(ka::ox_socket_read_forever(p.client, buf, 2), 0);
	EXPECT_EQ(memcmp(buf, "cd", 2), 0);
	EXPECT_FALSE(fcntl(p.client, F_GETFL) & O_NONBLOCK) << "read leaves it blocking";
	close(p.server);
	p.server = -1;
	EXPECT_EQ(ka::ox_socket_read_forever(p.client, buf, 2), 9);
	// A timed call makes it non-blocking again.
	EXPECT_EQ(ka::ox_socket_read_timeout(p.client, buf, 2, 0, 100), 9);
	EXPECT_TRUE(fcntl(p.client, F_GETFL) & O_NONBLOCK);
}

TEST(Socket, RefusedConnectClosesAndLogs)
{
	// A port bound and not listening: connecting to it is refused. Kept bound
	// to the end, so that no other socket is given it meanwhile (a connection
	// of ours given it would reach itself).
	int l = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
	getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len);
	ka::g_log_callback = capture;
	ka::g_log_level = ka::OX_DEBUG;
	g_lines.clear();
	int fd = ka::ox_socket_create_and_connect_nb(&sa);
	ka::g_log_callback = ka_test_log_callback;
	ka::g_log_level = ka::OX_INFO;
	if (fd >= 0) {
		// Loopback may report the refusal later: then the first transfer shows it.
		uint8_t b = 0;
		EXPECT_EQ(ka::ox_socket_write_timeout(fd, &b, 1, 0, 1000), ECONNREFUSED);
		close(fd);
	} else {
		ASSERT_EQ(g_lines.size(), 1u);
		EXPECT_EQ(g_lines[0], "host refused socket connection");
	}
	int probe = dup(0);
	EXPECT_GE(probe, 0);
	close(probe);
	close(l);
}

TEST(Socket, NewSocketsAreNonBlockingWithNoDelay)
{
	int fd = ka::ox_socket_create_nb();
	ASSERT_GE(fd, 0);
	EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
	int v = 0;
	socklen_t len = sizeof(v);
	getsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &v, &len);
	EXPECT_EQ(v, 1);
	close(fd);
	EXPECT_EQ(ka::ox_fdset_size(0), 128u);
	EXPECT_EQ(ka::ox_fdset_size(1023), 128u);
	EXPECT_EQ(ka::ox_fdset_size(1024), 256u);
}
