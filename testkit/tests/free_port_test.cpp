// The port the tests hand a daemon: outside the range the kernel gives
// outgoing connections, so that no connection on the machine takes it before
// the daemon binds it, and ruled out while any socket holds it, a connection
// that has ended in TIME_WAIT included, which a look for a listener misses.
#include "testkit/free_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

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

} // namespace
