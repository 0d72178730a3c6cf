// A port for a daemon to listen on, or for a peer that must find nothing
// listening, chosen by the test just before the daemon binds it.
//
// Two things make a port that looked free unusable a moment later, and both
// come from the kernel's range for the local ports of outgoing connections
// (net.ipv4.ip_local_port_range): any connection made meanwhile on this
// machine, by a parallel test or a benchmark, may be given the port as its
// local end; and connections that ended there leave it held in TIME_WAIT for
// a minute. Either makes the daemon's bind wait ("socket in use") while the
// test talks to a port nobody answers on. A client that keeps retrying a
// port in that range where nothing listens may even connect to itself. So
// the port is taken below (or above) the range, where only an explicit bind
// lands, and it is the one a bind just took.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

// The kernel's range for the local ports of outgoing connections, or its
// default when it cannot be read.
inline void
testkit_ephemeral_ports(int *low, int *high)
{
	*low = 32768;
	*high = 60999;
	FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
	if (!f) {
		return;
	}
	int l = 0, h = 0;
	if (fscanf(f, "%d %d", &l, &h) == 2 && l >= 1 && l <= h && h <= 65535) {
		*low = l;
		*high = h;
	}
	fclose(f);
}

// Whether a daemon could bind port now. The daemon binds every address
// (0.0.0.0) with SO_REUSEADDR; this bind, on every address without it, is
// the stricter, so that a socket on any one address or a connection in
// TIME_WAIT on the port, whoever made it, rules the port out.
inline bool
testkit_port_bindable(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return false;
	}
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_ANY);
	a.sin_port = htons((uint16_t)port);
	bool ok = bind(fd, (sockaddr *)&a, sizeof(a)) == 0;
	close(fd);
	return ok;
}

// A port on 127.0.0.1 (and every address) that a bind took a moment ago,
// outside the range of outgoing connections' ports.
inline int
testkit_free_port(void)
{
	// Below 10000 lie too many well-known services.
	const int lowest = 10000;
	int low = 0, high = 0;
	testkit_ephemeral_ports(&low, &high);
	int below = low > lowest ? low - lowest : 0; // lowest .. low-1
	int above_from = high + 1 > lowest ? high + 1 : lowest;
	int above = above_from <= 65535 ? 65536 - above_from : 0; // above_from .. 65535
	// Random, so parallel tests seldom try the same port: two that chose
	// one before either's daemon bound it would share it.
	static thread_local std::mt19937 rng{std::random_device{}()};
	for (int i = 0; i < 500; i++) {
		int port;
		if (below + above > 0) {
			int r = (int)(rng() % (uint32_t)(below + above));
			port = r < below ? lowest + r : above_from + (r - below);
		} else {
			// The range covers every port a test may use: a bind still
			// rules out those in use now.
			port = lowest + (int)(rng() % (uint32_t)(65536 - lowest));
		}
		if (testkit_port_bindable(port)) {
			return port;
		}
	}
	// Hardly ever: the kernel's own choice, which is at least free now.
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return 0;
	}
	sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_ANY);
	socklen_t len = sizeof(a);
	int port = 0;
	if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0) {
		port = ntohs(a.sin_port);
	}
	close(fd);
	return port;
}
