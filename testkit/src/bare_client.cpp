// The bare one-in-flight client (bare_client.h). Each thread owns its share
// of the connections and one epoll set; a readable connection is read, each
// whole reply counted, and the connection's next request sent at once.
//
// Set-up is kept out of the figure: every thread connects its share and
// makes one round trip on each connection (a node that has not accepted a
// connection yet answers it late, a second or more when its accept queue
// overflowed), then waits for the others. The clock starts when all of them
// are ready and stops when the first thread has sent its whole share: until
// then every connection had a write in flight, after it fewer do.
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
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

constexpr size_t PROTO_SZ = 8;
constexpr size_t RESULT_CODE_AT = PROTO_SZ + 5; // in the message header behind the protocol header

using clock_type = std::chrono::steady_clock;

struct conn {
	int fd = -1;
	std::string in; // bytes of a reply not complete yet
};

struct run_state;

struct alignas(64) thread_work {
	const bare_client_cfg *cfg;
	run_state *run;
	int first_conn; // global ordinal of the thread's first connection
	int n_conns;
	uint64_t quota;
	uint64_t sent = 0, bad = 0;
	std::atomic<uint64_t> replies{0}; // read by the thread that stops the clock
	uint64_t replies_at_start = 0;
	double cpu = 0;
	bool ok = true;
};

// The start gate and the stop of the clock, shared by the threads of a run.
struct run_state {
	std::mutex lock;
	std::condition_variable cv;
	int waiting = 0;
	int threads = 0;
	clock_type::time_point t_start;
	std::atomic<bool> stopped{false};
	clock_type::time_point t_stop;
	uint64_t timed_replies = 0;
	std::vector<thread_work> *work = nullptr;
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
	t->replies.store(t->replies.load(std::memory_order_relaxed) + (uint64_t)done, std::memory_order_relaxed);
	return done;
}

// Waits until every thread of the run is ready; the last one starts the clock.
void
start_gate(thread_work *t)
{
	run_state *run = t->run;
	std::unique_lock<std::mutex> g(run->lock);
	t->replies_at_start = t->replies.load(std::memory_order_relaxed);
	if (++run->waiting == run->threads) {
		run->t_start = clock_type::now();
		run->cv.notify_all();
	} else {
		run->cv.wait(g, [&] { return run->waiting == run->threads; });
	}
}

// The first thread to have sent its share stops the clock, with every
// thread's replies so far.
void
stop_clock(thread_work *t)
{
	run_state *run = t->run;
	if (run->stopped.exchange(true))
		return;
	run->t_stop = clock_type::now();
	uint64_t sum = 0;
	for (thread_work &o : *run->work)
		sum += o.replies.load(std::memory_order_relaxed);
	std::lock_guard<std::mutex> g(run->lock); // replies_at_start were set under it
	for (thread_work &o : *run->work)
		sum -= o.replies_at_start;
	run->timed_replies = sum;
}

// Reads replies and sends each connection's next request until `until`
// requests were sent and every reply is in; false on a failure.
bool
serve(thread_work *t, int ep, uint64_t until, bool timed)
{
	epoll_event evs[256];
	char buf[65536];
	while (t->ok && t->replies.load(std::memory_order_relaxed) < t->sent) {
		int n = epoll_wait(ep, evs, 256, t->cfg->idle_timeout_ms);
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
			} else if (got == 1 && t->sent < until) {
				t->ok = send_next(t, c);
				if (timed && t->sent == until)
					stop_clock(t);
			}
		}
	}
	return t->ok;
}

void
run_thread(thread_work *t)
{
	const bare_client_cfg &cfg = *t->cfg;
	int ep = epoll_create1(EPOLL_CLOEXEC);
	std::vector<conn> conns((size_t)t->n_conns);
	t->ok = ep >= 0;
	// Set-up: connect, and one round trip on every connection.
	for (int i = 0; i < t->n_conns && t->ok && t->sent < t->quota; i++) {
		conn &c = conns[(size_t)i];
		c.fd = bare_client_connect(cfg.ports[(size_t)(t->first_conn + i) % cfg.ports.size()]);
		epoll_event ev = {};
		ev.events = EPOLLIN;
		ev.data.ptr = &c;
		t->ok = c.fd >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev) == 0 && send_next(t, &c);
	}
	serve(t, ep, 0, false);
	start_gate(t);
	const double cpu0 = thread_cpu_s();
	// Timed: every connection's next request at once, then one at a time.
	for (conn &c : conns) {
		if (!t->ok || t->sent >= t->quota)
			break;
		if (c.fd >= 0)
			t->ok = send_next(t, &c);
	}
	if (t->ok && t->sent == t->quota)
		stop_clock(t);
	serve(t, ep, t->quota, true);
	t->cpu = thread_cpu_s() - cpu0;
	for (conn &c : conns)
		if (c.fd >= 0)
			close(c.fd);
	if (ep >= 0)
		close(ep);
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
	run_state run;
	run.threads = threads;
	run.work = &work;
	int first = 0;
	for (int i = 0; i < threads; i++) {
		thread_work &t = work[(size_t)i];
		t.cfg = &cfg;
		t.run = &run;
		t.first_conn = first;
		t.n_conns = cfg.conns / threads + (i < cfg.conns % threads ? 1 : 0);
		t.quota = cfg.total / (uint64_t)threads + ((uint64_t)i < cfg.total % (uint64_t)threads ? 1 : 0);
		first += t.n_conns;
	}
	const clock_type::time_point t_setup = clock_type::now();
	std::vector<std::thread> th;
	for (thread_work &t : work)
		th.emplace_back(run_thread, &t);
	for (std::thread &t : th)
		t.join();
	res.setup_seconds = std::chrono::duration<double>(run.t_start - t_setup).count();
	if (run.stopped.load()) {
		res.seconds = std::chrono::duration<double>(run.t_stop - run.t_start).count();
		res.timed_replies = run.timed_replies;
	}
	res.ok = true;
	uint64_t cpu_replies = 0;
	for (const thread_work &t : work) {
		res.sent += t.sent;
		res.replies += t.replies.load();
		res.bad_replies += t.bad;
		res.cpu_seconds += t.cpu;
		cpu_replies += t.replies.load() - t.replies_at_start;
		res.ok = res.ok && t.ok;
	}
	if (cpu_replies > 0)
		res.cpu_per_reply = res.cpu_seconds / (double)cpu_replies;
	res.ok = res.ok && res.bad_replies == 0 && res.sent == cfg.total && res.replies == cfg.total;
	return res;
}
