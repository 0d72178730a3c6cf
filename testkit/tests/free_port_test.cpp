// The port the tests hand a daemon: outside the range the kernel gives
// outgoing connections, so that no connection on the machine takes it before
// the daemon binds it, and ruled out while any socket holds it, a connection
// that has ended in TIME_WAIT included, which a look for a listener misses.
// The stand-in nodes take their "any free port" there too, and start again
// on it, past their own old connections, while a client retries it.
#include "testkit/free_port.h"

#include "testkit/fake_cluster.h"
#include "testkit/fake_node.h"
#include "testkit/fast_node.h"
#include "testkit/wait.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

int
bound_port(int fd)
{
	sockaddr_in a = {};
	socklen_t len = sizeof(a);
	if (getsockname(fd, (sockaddr *)&a, &len) != 0) {
		return -1;
	}
	return ntohs(a.sin_port);
}

bool
outside_the_range(int port)
{
	int low = 0, high = 0;
	testkit_ephemeral_ports(&low, &high);
	// With no room outside, free_port.h falls back to any port a bind takes.
	return port < low || port > high || !(low > 10000 || high < 65535);
}

// A connection to 127.0.0.1:port, or -1 with errno.
int
connect_to(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return -1;
	}
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	a.sin_port = htons((uint16_t)port);
	if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

// Reads n bytes, or up to the end when n is 0; false on an error or the
// deadline (30 seconds, for a loaded machine).
bool
read_some(int fd, std::string *out, size_t n)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (n == 0 || out->size() < n) {
		int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
						   .count();
		pollfd p = {fd, POLLIN, 0};
		if (left <= 0 || poll(&p, 1, left) <= 0) {
			return false;
		}
		char buf[4096];
		ssize_t got = read(fd, buf, n == 0 ? sizeof(buf) : std::min(sizeof(buf), n - out->size()));
		if (got < 0) {
			return false;
		}
		if (got == 0) {
			return n == 0;
		}
		out->append(buf, (size_t)got);
	}
	return true;
}

// The body of the reply to the info request "node" on fd.
std::string
ask_node(int fd)
{
	std::string req = std::string("\x02\x01\0\0\0\0\0\x05", 8) + "node\n";
	if (write(fd, req.data(), req.size()) != (ssize_t)req.size()) {
		return "(not sent)";
	}
	std::string head;
	if (!read_some(fd, &head, 8)) {
		return "(no reply)";
	}
	size_t size = 0;
	for (int i = 2; i < 8; i++) {
		size = size << 8 | (uint8_t)head[(size_t)i];
	}
	std::string body;
	if (size > 0 && !read_some(fd, &body, size)) {
		return "(reply cut short)";
	}
	return body;
}

TEST(FreePort, LiesOutsideTheRangeOfOutgoingPortsAndBinds)
{
	int low = 0, high = 0;
	testkit_ephemeral_ports(&low, &high);
	bool room = low > 10000 || high < 65535;
	for (int i = 0; i < 50; i++) {
		int port = testkit_free_port();
		ASSERT_GE(port, 10000);
		ASSERT_LE(port, 65535);
		if (room) {
			EXPECT_TRUE(port < low || port > high) << port << " in " << low << ".." << high;
		}
		// As the daemon binds it: every address, SO_REUSEADDR.
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(fd, 0);
		int one = 1;
		ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)));
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_ANY);
		a.sin_port = htons((uint16_t)port);
		EXPECT_EQ(0, bind(fd, (sockaddr *)&a, sizeof(a))) << port << ": " << strerror(errno);
		close(fd);
	}
}

TEST(FreePort, APortAnySocketHoldsIsNotBindable)
{
	int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(lfd, 0);
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(0, bind(lfd, (sockaddr *)&a, sizeof(a)));
	ASSERT_EQ(0, listen(lfd, 4));
	int lport = bound_port(lfd);
	ASSERT_GT(lport, 0);
	// Listening on one address holds the port for a daemon that binds all.
	EXPECT_FALSE(testkit_port_bindable(lport));

	a.sin_port = htons((uint16_t)lport);
	int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(cfd, 0);
	ASSERT_EQ(0, connect(cfd, (sockaddr *)&a, sizeof(a))) << strerror(errno);
	int cport = bound_port(cfd);
	ASSERT_GT(cport, 0);
	int afd = accept(lfd, nullptr, nullptr);
	ASSERT_GE(afd, 0);
	// An outgoing connection's local port.
	EXPECT_FALSE(testkit_port_bindable(cport));

	// The side that closes first keeps the port for a minute, in
	// FIN_WAIT then TIME_WAIT, with nothing there to accept a connection.
	close(cfd);
	close(afd);
	close(lfd);
	EXPECT_FALSE(testkit_port_bindable(cport));
}

// Each stand-in, asked for any port, listens outside the range, and starts
// again on its port at once after a stop that left the connection it served
// in TIME_WAIT there (the stand-in closed it first).
TEST(FreePort, StandInsTakeAnyPortOutsideTheRangeAndStartAgainOnIt)
{
	struct running {
		int port = 0;
		std::shared_ptr<void> stand_in; // stops it when let go
	};
	const struct {
		const char *name;
		std::function<running(int port)> start;
	} stand_ins[] = {
			{"fake_node",
					[](int port) {
						fake_node *n = fake_node_create();
						fake_node_set_info(n, "node", "BB9");
						if (fake_node_start(n, port) != 0) {
							fake_node_destroy(n);
							return running{};
						}
						return running{fake_node_port(n), std::shared_ptr<void>(n, fake_node_destroy)};
					}},
			{"fast_node",
					[](int port) {
						fast_node_cfg cfg;
						cfg.port = port;
						cfg.threads = 1;
						fast_node *n = fast_node_start(cfg);
						return n ? running{fast_node_port(n), std::shared_ptr<void>(n, fast_node_stop)} : running{};
					}},
	};
	for (const auto &s : stand_ins) {
		SCOPED_TRACE(s.name);
		running first = s.start(0);
		ASSERT_GT(first.port, 0);
		EXPECT_TRUE(outside_the_range(first.port)) << first.port;
		int fd = connect_to(first.port);
		ASSERT_GE(fd, 0) << strerror(errno);
		EXPECT_EQ(0u, ask_node(fd).rfind("node\t", 0));
		first.stand_in.reset();
		std::string rest;
		EXPECT_TRUE(read_some(fd, &rest, 0)) << "the stand-in closed the connection";
		close(fd);
		// The closing side's end of the connection stays on the port.
		EXPECT_FALSE(testkit_port_bindable(first.port));

		running again = s.start(first.port);
		ASSERT_EQ(first.port, again.port);
		fd = connect_to(again.port);
		ASSERT_GE(fd, 0) << strerror(errno);
		EXPECT_EQ(0u, ask_node(fd).rfind("node\t", 0));
		close(fd);
	}
}

// While a cluster's node is stopped its port refuses connections, as one
// where nobody listens, but stays bound, so that nothing else is given it
// before the node starts again there; the cluster lets it go at its end.
TEST(FreePort, AStoppedClusterNodeKeepsItsPortUntilItStartsAgain)
{
	fake_cluster_cfg cfg;
	cfg.n_nodes = 2;
	fake_cluster *fc = fake_cluster_create(cfg);
	ASSERT_NE(nullptr, fc);
	int port = fake_cluster_port(fc, 1);
	EXPECT_TRUE(outside_the_range(fake_cluster_port(fc, 0))) << fake_cluster_port(fc, 0);
	EXPECT_TRUE(outside_the_range(port)) << port;

	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		fake_cluster_stop_node(fc, 1);
		errno = 0;
		EXPECT_EQ(-1, connect_to(port));
		EXPECT_EQ(ECONNREFUSED, errno) << strerror(errno);
		EXPECT_FALSE(testkit_port_bindable(port));
		ASSERT_EQ(0, fake_cluster_restart_node(fc, 1));
		ASSERT_EQ(port, fake_cluster_port(fc, 1));
		int fd = connect_to(port);
		ASSERT_GE(fd, 0) << strerror(errno);
		EXPECT_EQ("node\t" + fake_cluster_node_name(fc, 1) + "\n", ask_node(fd));
		close(fd);
	}
	fake_cluster_stop_node(fc, 1);
	fake_cluster_destroy(fc);
	EXPECT_TRUE(testkit_wait_until([port] { return testkit_port_bindable(port); }, 10000));
}

} // namespace
