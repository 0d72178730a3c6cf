// The bare one-in-flight client (bare_client.h). Each thread owns its share
// of the connections and one epoll set; a readable connection is read, each
// whole reply counted, and the connection's next request sent at once.
#include "testkit/bare_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

constexpr size_t PROTO_SZ = 8;
constexpr size_t RESULT_CODE_AT = PROTO_SZ + 5; // in the message header behind the protocol header

struct conn {
	int fd = -1;
	std::string in; // bytes of a reply not complete yet
};

struct thread_work {
	const bare_client_cfg *cfg;
	int first_conn; // global ordinal of the thread's first connection
	int n_conns;
	uint64_t quota;
	uint64_t sent = 0, replies = 0, bad = 0;
	double cpu = 0;
	bool ok = true;
};

double
thread_cpu_s()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The next request on c; false on a network error.
bool
send_next(thread_work *t, conn *c)
{
	const std::vector<std::string> &reqs = *t->cfg->requests;
	const std::string &r = reqs[(size_t)((uint64_t)t->first_conn + t->sent) % reqs.size()];
	size_t off = 0;
	while (off < r.size()) {
		ssize_t n = send(c->fd, r.data() + off, r.size() - off, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		off += (size_t)n;
	}
	t->sent++;
	return true;
}

// Whole replies at the front of c->in: counted and taken off. The count of
// them, or -1 when the framing is broken.
int
take_replies(thread_work *t, conn *c)
{
	size_t off = 0;
	int done = 0;
	while (c->in.size() - off >= PROTO_SZ) {
		const uint8_t *h = (const uint8_t *)c->in.data() + off;
		uint64_t sz = 0;
		for (size_t b = 2; b < PROTO_SZ; b++)
			sz = sz << 8 | h[b];
		if (sz < RESULT_CODE_AT + 1 - PROTO_SZ || sz > (1u << 20))
			return -1;
		if (c->in.size() - off < PROTO_SZ + sz)
			break;
		if (h[RESULT_CODE_AT] != 0)
			t->bad++;
		off += PROTO_SZ + (size_t)sz;
		done++;
	}
	c->in.erase(0, off);
	t->replies += (uint64_t)done;
	return done;
}

void
run_thread(thread_work *t)
{
	const double cpu0 = thread_cpu_s();
	const bare_client_cfg &cfg = *t->cfg;
	int ep = epoll_create1(EPOLL_CLOEXEC);
	std::vector<conn> conns((size_t)t->n_conns);
	t->ok = ep >= 0;
	for (int i = 0; i < t->n_conns && t->ok && t->sent < t->quota; i++) {
		conn &c = conns[(size_t)i];
		c.fd = bare_client_connect(cfg.ports[(size_t)(t->first_conn + i) % cfg.ports.size()]);
		epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.ptr = &c;
		t->ok = c.fd >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) == 0 && send_next(t, &c);
	}
	epoll_event evs[256];
	char buf[65536];
	while (t->ok && t->replies < t->sent) {
		int n = epoll_wait(ep, evs, 256, cfg.idle_timeout_ms);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			t->ok = false;
			break;
		}
		for (int i = 0; i < n && t->ok; i++) {
			conn *c = (conn *)evs[i].data.ptr;
			ssize_t r = recv(c->fd, buf, sizeof(buf), 0);
			if (r <= 0) {
				t->ok = r < 0 && (errno == EINTR || errno == EAGAIN);
				continue;
			}
			c->in.append(buf, (size_t)r);
			int got = take_replies(t, c);
			// One request in flight: one reply, and then the next request.
			if (got < 0 || got > 1) {
				t->ok = false;
			} else if (got == 1 && t->sent < t->quota) {
				t->ok = send_next(t, c);
			}
		}
	}
	for (conn &c : conns)
		if (c.fd >= 0)
			close(c.fd);
	if (ep >= 0)
		close(ep);
	t->cpu = thread_cpu_s() - cpu0;
}

} // namespace

int
bare_client_connect(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sa.sin_port = htons((uint16_t)port);
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bare_client_result
bare_client_run(const bare_client_cfg &cfg)
{
	bare_client_result res;
	if (cfg.ports.empty() || !cfg.requests || cfg.requests->empty() || cfg.conns < 1 || cfg.threads < 1)
		return res;
	const int threads = std::min(cfg.threads, cfg.conns);
	std::vector<thread_work> work((size_t)threads);
	int first = 0;
	for (int i = 0; i < threads; i++) {
		thread_work &t = work[(size_t)i];
		t.cfg = &cfg;
		t.first_conn = first;
		t.n_conns = cfg.conns / threads + (i < cfg.conns % threads ? 1 : 0);
		t.quota = cfg.total / (uint64_t)threads + ((uint64_t)i < cfg.total % (uint64_t)threads ? 1 : 0);
		first += t.n_conns;
	}
	auto t0 = std::chrono::steady_clock::now();
	std::vector<std::thread> th;
	for (thread_work &t : work)
		th.emplace_back(run_thread, &t);
	for (std::thread &t : th)
		t.join();
	res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	res.ok = true;
	for (const thread_work &t : work) {
		res.sent += t.sent;
		res.replies += t.replies;
		res.bad_replies += t.bad;
		res.cpu_seconds += t.cpu;
		res.ok = res.ok && t.ok;
	}
	res.ok = res.ok && res.bad_replies == 0 && res.sent == cfg.total && res.replies == cfg.total;
	return res;
}
