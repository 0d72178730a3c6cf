// bare_client: the ceiling a one-request-per-connection writer can reach on
// this machine, with plain sockets and epoll and no client library.
//
// It keeps `conns` connections (spread over the given ports in turn), each
// with exactly one request in flight: the next request on a connection is
// sent only after that connection's reply was read whole. So it makes the
// same pattern of system calls as an asynchronous engine that holds one
// pooled connection per write in flight, and nothing else: what it reaches
// is the wire's share of a shipper's drain.
//
// Set-up is not timed: each connection makes one round trip before the
// clock starts, so a node's accept queue or a slow connect never counts as
// the wire's time. The clock stops when the first thread has sent its share
// of the total: the rate (timed_replies / seconds) is that of every
// connection busy. The rest of the total is still sent and answered.
//
// Threads: bare_client_run starts `threads` threads of its own, each with an
// epoll set and its share of the connections, and returns when they ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bare_client_cfg {
	std::vector<int> ports;                             // 127.0.0.1 ports of the nodes
	const std::vector<std::string> *requests = nullptr; // sent in turn
	int conns = 500;                                    // connections in all, one request in flight on each
	int threads = 4;
	uint64_t total = 0;          // requests to send in all
	int idle_timeout_ms = 10000; // a thread that waits this long for any reply gives up
};

struct bare_client_result {
	uint64_t sent = 0;
	uint64_t replies = 0;       // whole replies read
	uint64_t bad_replies = 0;   // replies whose result code was not 0, or that broke the framing
	double setup_seconds = 0;   // connecting, and one round trip on every connection
	double seconds = 0;         // the timed span: from every connection set up to the first thread's last send
	uint64_t timed_replies = 0; // replies read in the timed span, over every thread
	double cpu_seconds = 0;     // the client threads' own CPU (user + system) from the end of set-up
	double cpu_per_reply = 0;   // that CPU per reply read after set-up
	bool ok = false;            // every request answered, no network error, no bad reply
};

// Runs the client to its total; the result says what happened.
bare_client_result bare_client_run(const bare_client_cfg &cfg);
// A blocking connection to 127.0.0.1:port with TCP_NODELAY, or -1.
int bare_client_connect(int port);
