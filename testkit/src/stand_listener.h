// The listening socket of a stand-in on 127.0.0.1.
//
// Tests stop a stand-in and start it again on its port while the client
// under test keeps retrying that port. A port the kernel chooses for a bind
// to port 0 lies in the range it also gives outgoing connections their local
// ports from, and other tests' binds to port 0 draw from that range too: while
// the stand-in is stopped, any of them may be given its port, and the restart
// finds it taken; a client retrying a port of that range where nothing
// listens may even connect to itself. So "any free port" is one outside that
// range (free_port.h), which only an explicit bind takes.
#pragma once

#include "testkit/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// A socket bound to 127.0.0.1:port and not listening, or -1 with errno.
// SO_REUSEADDR lets a restart bind past the TIME_WAIT of the stand-in's own
// old connections.
inline int
testkit_stand_bind(int port, int type_flags)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
	if (fd < 0)
		return -1;
	int one = 1;
	sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sa.sin_port = htons(static_cast<uint16_t>(port));
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
			bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	return fd;
}

// The same, listening.
inline int
testkit_stand_listen_on(int port, int backlog, int type_flags)
{
	int fd = testkit_stand_bind(port, type_flags);
	if (fd < 0 || listen(fd, backlog) == 0)
		return fd;
	int e = errno;
	close(fd);
	errno = e;
	return -1;
}

// The same, port 0 meaning any free port outside the range of outgoing
// connections' ports. A parallel test may have chosen the same port at the
// same moment: two sockets that both allow reuse may both bind it, and only
// the later listen fails, so a failed bind or listen tries another port. Should
// a few fail, the kernel's own choice: a stand-in whose restart is less safe
// beats one that cannot start.
inline int
testkit_stand_listen(int port, int backlog, int type_flags)
{
	if (port != 0)
		return testkit_stand_listen_on(port, backlog, type_flags);
	for (int i = 0; i < 20; i++) {
		int chosen = testkit_free_port();
		if (chosen <= 0)
			break;
		int fd = testkit_stand_listen_on(chosen, backlog, type_flags);
		if (fd >= 0)
			return fd;
	}
	return testkit_stand_listen_on(0, backlog, type_flags);
}
