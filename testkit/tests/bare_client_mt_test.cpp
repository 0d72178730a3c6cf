// The bare one-in-flight client's counts: every request it sends is answered
// and counted once by the nodes, however the connections, threads and nodes
// are shaped, and a refused request ends the run as a failure, not a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tamberlin/proto.h"
#include "tamberlin/tamberlin.h"
#include "testkit/bare_client.h"
#include "testkit/fast_node.h"

namespace {

// The replicated write of digest i, as the shipper's engine compiles it.
std::string
write_request(int i)
{
	ka::ox_digest d;
	memset(d.digest, 0, 20);
	memcpy(d.digest, &i, sizeof(i));
	ka_bin bin;
	memset(&bin, 0, sizeof(bin));
	strcpy(bin.bin_name, "b");
	std::string v(100, (char)('a' + i % 26));
	tamberlin_object_init_str2(&bin.object, v.data(), v.size());
	ka_write_parameters wp;
	ka_write_parameters_set_default(&wp);
	uint8_t stack[4096], *buf = stack;
	size_t sz = sizeof(stack);
	EXPECT_EQ(ka_compile(KA_MSG_INFO1_FERRY, KA_MSG_INFO2_WRITE, 0, "test", "set", nullptr, &d, &bin, KA_OP_WRITE,
					  nullptr, 1, &buf, &sz, &wp, nullptr, 1000 + (uint64_t)i, nullptr),
			0);
	std::string out((char *)buf, sz);
	if (buf != stack)
		free(buf);
	return out;
}

struct shape_case {
	const char *name;
	int nodes, conns, threads;
	uint64_t total;
};

struct nodes_fixture {
	std::vector<fast_node *> nodes;
	std::vector<int> ports;
	explicit nodes_fixture(int n)
	{
		for (int i = 0; i < n; i++) {
			fast_node_cfg cfg;
			cfg.threads = 2;
			fast_node *node = fast_node_start(cfg);
			if (node) {
				nodes.push_back(node);
				ports.push_back(fast_node_port(node));
			}
		}
	}
	uint64_t writes()
	{
		uint64_t w = 0;
		for (fast_node *n : nodes)
			w += fast_node_writes(n);
		return w;
	}
	~nodes_fixture()
	{
		for (fast_node *n : nodes)
			fast_node_stop(n);
	}
};

} // namespace

TEST(BareClient, EveryRequestIsAnsweredAndCountedOnce)
{
	const shape_case cases[] = {
			{"one node, more requests than connections", 1, 8, 2, 1000},
			{"three nodes, uneven shares", 3, 10, 4, 997},
			{"more connections than requests", 1, 50, 4, 20},
			{"one connection", 1, 1, 1, 300},
	};
	std::vector<std::string> reqs;
	for (int i = 0; i < 64; i++)
		reqs.push_back(write_request(i));
	for (const shape_case &c : cases) {
		SCOPED_TRACE(c.name);
		nodes_fixture f(c.nodes);
		ASSERT_EQ((int)f.ports.size(), c.nodes);
		bare_client_cfg cfg;
		cfg.ports = f.ports;
		cfg.requests = &reqs;
		cfg.conns = c.conns;
		cfg.threads = c.threads;
		cfg.total = c.total;
		bare_client_result r = bare_client_run(cfg);
		EXPECT_TRUE(r.ok);
		EXPECT_EQ(r.sent, c.total);
		EXPECT_EQ(r.replies, c.total);
		EXPECT_EQ(r.bad_replies, 0u);
		// A node counts a write before it answers it.
		EXPECT_EQ(f.writes(), c.total);
		// The set-up's round trip on each connection is not in the timed
		// span, and the span ends with the first thread's last send.
		const uint64_t setup = std::min<uint64_t>((uint64_t)c.conns, c.total);
		EXPECT_LE(r.timed_replies, c.total - setup);
		if (c.total >= 4 * (uint64_t)c.conns) {
			EXPECT_GT(r.timed_replies, 0u);
		}
		if (c.nodes > 1 && c.conns >= c.nodes) {
			for (fast_node *n : f.nodes)
				EXPECT_GT(fast_node_writes(n), 0u) << "the connections go to every node";
		}
	}
}

TEST(BareClient, ARefusedRequestFailsTheRun)
{
	nodes_fixture f(1);
	ASSERT_EQ(f.ports.size(), 1u);
	std::vector<std::string> reqs = {write_request(1), write_request(2)};
	// A request whose message does not parse: the node answers it with an
	// error code and closes the connection.
	std::string bad = reqs[0];
	bad[1] = 9; // no such protocol message type
	reqs.push_back(bad);
	bare_client_cfg cfg;
	cfg.ports = f.ports;
	cfg.requests = &reqs;
	cfg.conns = 2;
	cfg.threads = 1;
	cfg.total = 30;
	cfg.idle_timeout_ms = 20000;
	bare_client_result r = bare_client_run(cfg);
	EXPECT_FALSE(r.ok);
	EXPECT_LT(r.replies, cfg.total);
	EXPECT_GE(fast_node_malformed(f.nodes[0]), 1u);
}
