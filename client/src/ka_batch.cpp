// Batch reads. Threads: the callers of the batch calls (any thread; each
// blocks until its parts are done) and the batch workers (up to six, started
// by the first call), which serve the parts in queue order and run the
// caller's callback per record.
//
// A call keeps everything it owns on its own stack while its digests fit the
// stack tables, and takes its completion queue from a pool of idle ones; a
// worker builds the request, reads the reply bodies, inflates compressed ones
// and decodes up to 100 bins in buffers of its own stack, and the state by
// which several workers take turns reading one part's reply is the part's
// worker's own, made when the worker starts. So a call whose requests and
// replies stay under 16 KiB touches the heap only for the bin values that
// pass to the callback, however many workers read its replies; larger
// requests, bodies, inflated messages and records with more bins take the
// heap for that message.
//
// Every size in a reply is checked against the bytes really received before
// anything behind it is read, and a part that receives nothing for the
// silence limit gives up: a malformed or stalled reply costs one part (-1,
// connection closed), never the worker or the process.
#include "tamberlin/ka_batch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "tamberlin/ox_log.h"
#include "tamberlin/ox_socket.h"

using ka::ox_digest;

uint32_t batch_initialized = 0;
pthread_mutex_t batch_init_lock = PTHREAD_MUTEX_INITIALIZER;
ox_queue *g_batch_q = nullptr;
pthread_t g_batch_th[KA_BATCH_MAX_THREADS];
int ka::g_batch_thread_count = 0;
using ka::g_batch_thread_count;

namespace {

// Digests of one call whose node table lives on the caller's stack.
constexpr int kStackDigests = 2048;
// Distinct nodes of one call held in the caller's stack table.
constexpr int kStackParts = 32;
// First heap buffer of a body beyond the worker's own; doubled as bytes come.
constexpr size_t kFirstHeapBody = 64 * 1024;
// Deflate cannot do better than about 1032 to 1: an original announced
// beyond that is not what the compressed bytes hold.
constexpr uint64_t kMaxInflateRatio = 1040;

// Idle completion queues (ox_queue *), so that a call makes none in the steady state.
ox_queue *s_batch_cq_pool = nullptr;

// What a worker is started with: the queue it serves and the relay through
// which other workers help read the replies of its parts (kept until the
// workers stop, so that an offer still queued never points at freed memory).
struct worker_slot {
	ox_queue *q;
	ka_batch_relay_s *relay;
};
worker_slot s_workers[KA_BATCH_MAX_THREADS];
ka_batch_relay_s *relay_create();
void relay_destroy(ka_batch_relay_s *r);
int batch_part(const digest_work *w, ka_batch_relay_s *relay);
pid_t s_batch_pid = 0; // the process that started the workers

// Calls under way, and the stop that waits for them to end.
std::atomic<int> s_batch_calls{0};
std::atomic<bool> s_batch_stopping{false};
pthread_mutex_t s_batch_idle_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_batch_idle_cv = PTHREAD_COND_INITIALIZER;

std::atomic<uint32_t> s_silence_ms{KA_BATCH_SILENCE_MS};
std::atomic<int> s_fail_push_at{-1};
std::atomic<bool> s_fail_complete_q{false};
std::atomic<bool> s_fail_thread_start{false};

// A forked child has none of the parent's workers and none of its calls:
// it forgets them all, so that its first call starts workers of its own
// instead of queueing parts that nobody serves. Locks another thread held
// at the fork are made anew.
void
batch_atfork_child()
{
	__atomic_store_n(&batch_initialized, 0u, __ATOMIC_RELAXED);
	g_batch_q = nullptr;
	s_batch_cq_pool = nullptr;
	for (worker_slot &w : s_workers)
		w = {nullptr, nullptr};
	g_batch_thread_count = 0;
	s_batch_calls = 0;
	s_batch_stopping = false;
	pthread_mutex_init(&batch_init_lock, nullptr);
	pthread_mutex_init(&s_batch_idle_lock, nullptr);
	pthread_cond_init(&s_batch_idle_cv, nullptr);
}

bool
batch_started()
{
	return __atomic_load_n(&batch_initialized, __ATOMIC_ACQUIRE) != 0;
}

void
sleep_ms(int ms)
{
	struct timespec ts = {0, ms * 1000000L};
	nanosleep(&ts, nullptr);
}

uint32_t
be32(const uint8_t *p)
{
	return static_cast<uint32_t>(ka_be_get(p, 4));
}

// --- Calls under way against the stop ---

bool
batch_enter()
{
	// A stop under way is not held up by calls that arrive after it began:
	// they are not counted at all.
	if (s_batch_stopping.load())
		return false;
	s_batch_calls.fetch_add(1);
	if (!s_batch_stopping.load())
		return true;
	s_batch_calls.fetch_sub(1);
	pthread_mutex_lock(&s_batch_idle_lock);
	pthread_cond_broadcast(&s_batch_idle_cv);
	pthread_mutex_unlock(&s_batch_idle_lock);
	return false;
}

void
batch_leave()
{
	if (s_batch_calls.fetch_sub(1) == 1 && s_batch_stopping.load()) {
		pthread_mutex_lock(&s_batch_idle_lock);
		pthread_cond_broadcast(&s_batch_idle_cv);
		pthread_mutex_unlock(&s_batch_idle_lock);
	}
}

// --- Transfers bounded by silence: the limit starts again with every byte ---

// 0, a socket code (9 the peer closed, 110 silence), or an errno value.
int
batch_transfer(int fd, uint8_t *buf, size_t len, bool out, uint32_t silence_ms)
{
	size_t done = 0;
	uint64_t end = ka::ox_getms() + silence_ms;
	while (done < len) {
		ssize_t r = out ? send(fd, buf + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT) :
						  recv(fd, buf + done, len - done, MSG_DONTWAIT);
		int s = ka::ox_socket_xfer_result(r, !out);
		if (s == ka::OX_XFER_MOVED) {
			done += static_cast<size_t>(r);
			end = ka::ox_getms() + silence_ms;
			continue;
		}
		if (s != ka::OX_XFER_AGAIN)
			return s;
		uint64_t now = ka::ox_getms();
		if (now >= end)
			return 110;
		struct pollfd p = {fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
		if (poll(&p, 1, static_cast<int>(end - now)) < 0 && errno != EINTR)
			return errno;
	}
	return 0;
}

// Reads a body of sz bytes: into the caller's stack buffer when it fits,
// else into a heap buffer that grows as the bytes arrive, so a size that the
// node never sends costs at most twice what it did send. 0, a socket code,
// or -1 when memory is short; *heap is the buffer to free (NULL for none).
int
read_body(int fd, uint64_t sz, uint8_t *stack, size_t stack_cap, uint8_t **body, uint8_t **heap, uint32_t silence_ms)
{
	*heap = nullptr;
	*body = stack;
	if (sz <= stack_cap)
		return sz ? batch_transfer(fd, stack, sz, false, silence_ms) : 0;
	uint8_t *buf = nullptr;
	size_t cap = 0;
	while (cap < sz) {
		size_t next = static_cast<size_t>(std::min<uint64_t>(sz, cap ? 2 * cap : kFirstHeapBody));
		uint8_t *grown = static_cast<uint8_t *>(realloc(buf, next));
		if (!grown) {
			free(buf);
			return -1;
		}
		buf = grown;
		int rc = batch_transfer(fd, buf + cap, next - cap, false, silence_ms);
		cap = next;
		if (rc != 0) {
			free(buf);
			return rc;
		}
	}
	*body = *heap = buf;
	return 0;
}

// --- Reply parsing ---

int
parse_fail(ka_batch_reply *st)
{
	if (st->result == 0)
		st->result = -1;
	return -1;
}

// A record whose framing holds but whose contents cannot be handed on (a set
// name too long, a bin the decoder does not know, bins that no digest names,
// no memory for its bins) is left out alone: the caller finds its digest not
// called back, as for a record not found, and the rest of the reply goes on.
void
refuse_record(ka_batch_reply *st, const char *why)
{
	KA_LOG_ERROR("batch reply: a record left out: %s", why);
	st->n_refused++;
}

// One record message as its steps find it: the head's values, then what the
// fields named, then why it cannot be handed on (NULL while it can).
struct record_view {
	uint8_t info1, info3, rc;
	uint32_t generation, void_time;
	int n_fields, n_ops;
	// Digest and set are found anew in every record; the set is pointed at
	// and copied only when the record is handed on.
	const uint8_t *digest;
	const uint8_t *set_data;
	size_t set_len;
	const char *refused;
};

// The record's message header, checked before any of its sizes is trusted.
// 0, or -1 (malformed).
int
read_record_header(ka_batch_reply *st, const uint8_t *m, size_t left, record_view *r)
{
	if (left < KA_MSG_HEADER_SZ) {
		KA_LOG_ERROR("batch reply: record message cut short at %zu bytes", left);
		return parse_fail(st);
	}
	if (m[0] != KA_MSG_HEADER_SZ) {
		KA_LOG_ERROR("received cl msg of unexpected size: expecting %zd found %d, internal error",
				static_cast<ssize_t>(KA_MSG_HEADER_SZ), m[0]);
		return parse_fail(st);
	}
	memset(r, 0, sizeof(*r));
	r->info1 = m[1];
	r->info3 = m[3];
	r->rc = m[5];
	r->generation = be32(m + 6);
	r->void_time = be32(m + 10);
	r->n_fields = static_cast<int>(ka_be_get(m + 18, 2));
	r->n_ops = static_cast<int>(ka_be_get(m + 20, 2));
	return 0;
}

// Steps over the fields from *q, keeping the digest and the set. A field
// whose size breaks the message fails the whole body (-1); a set name too
// long only refuses the record.
int
read_fields(ka_batch_reply *st, const uint8_t *p, size_t len, size_t *q, record_view *r)
{
	for (int i = 0; i < r->n_fields; i++) {
		if (len - *q < sizeof(ka_msg_field)) {
			KA_LOG_ERROR("batch reply: field %d cut short", i);
			return parse_fail(st);
		}
		uint32_t fsz = be32(p + *q);
		uint8_t type = p[*q + 4];
		if (fsz < 1 || fsz > len - *q - 4) {
			KA_LOG_ERROR("batch reply: field size %u beyond the message", fsz);
			return parse_fail(st);
		}
		const uint8_t *data = p + *q + 5;
		size_t dlen = fsz - 1;
		if (type == KA_MSG_FIELD_TYPE_DIGEST_RIPE) {
			if (dlen != OX_DIGEST_SZ) {
				KA_LOG_ERROR("batch reply: digest field of %zu bytes", dlen);
				return parse_fail(st);
			}
			r->digest = data;
		} else if (type == KA_MSG_FIELD_TYPE_SET) {
			// As long as a single read takes.
			if (dlen >= KA_SET_NAME_SZ)
				r->refused = "set name too long";
			r->set_data = data;
			r->set_len = dlen;
		} else if (type == KA_MSG_FIELD_TYPE_KEY) {
			KA_LOG_ERROR("read: found a key - unexpected");
		}
		// The namespace field is not used: the callback gets the request's.
		*q += 4 + fsz;
	}
	return 0;
}

// The bins array for the record's ops: the reader's own while they fit, else
// the heap (*bins != st->bins then, and the caller frees it). Every op takes
// its 8-byte header, so a count the `left` bytes cannot hold fails the body
// (-1) before anything is allocated for it; no memory only refuses the record.
int
take_bins(ka_batch_reply *st, size_t left, record_view *r, ka_bin **bins)
{
	*bins = st->bins;
	if (r->n_ops <= st->bins_cap)
		return 0;
	if (static_cast<size_t>(r->n_ops) * sizeof(ka_msg_op) > left) {
		KA_LOG_ERROR("batch reply: %d ops in %zu bytes", r->n_ops, left);
		return parse_fail(st);
	}
	*bins = static_cast<ka_bin *>(malloc(static_cast<size_t>(r->n_ops) * sizeof(ka_bin)));
	if (!*bins) {
		*bins = st->bins;
		if (!r->refused)
			r->refused = "no memory for its bins";
	}
	return 0;
}

// Decodes the ops from *q into bins (*decoded of them hold values). Once the
// record is refused its ops are only stepped over. false when an op's size
// breaks the message, which fails the body.
bool
decode_ops(uint8_t *p, size_t len, size_t *q, record_view *r, ka_bin *bins, int *decoded)
{
	for (int i = 0; i < r->n_ops; i++) {
		if (len - *q < sizeof(ka_msg_op)) {
			KA_LOG_ERROR("batch reply: op %d cut short", i);
			return false;
		}
		ka_msg_op *op = reinterpret_cast<ka_msg_op *>(p + *q);
		uint32_t osz = be32(p + *q);
		if (osz < 4u + op->name_sz || osz > len - *q - 4) {
			KA_LOG_ERROR("batch reply: op %d of size %u with a name of %d bytes", i, osz, op->name_sz);
			return false;
		}
		*q += 4 + osz;
		if (r->refused)
			continue;
		if (op->name_sz >= KA_BIN_NAME_SZ) {
			r->refused = "bin name too long";
			continue;
		}
		op->op_sz = osz; // host order in place, for the value reader
		tamberlin_object_init(&bins[i].object);
		bins[i].bin_name[0] = '\0';
		if (ka_set_value_particular(op, &bins[i]) != 0) {
			tamberlin_object_free(&bins[i].object);
			r->refused = "a bin that could not be decoded";
			continue;
		}
		(*decoded)++;
	}
	return true;
}

// What a well-framed record means for the reply: whether it is handed on, and
// (in *complete) whether it ends the reply: the LAST mark, or a result code
// other than "not found".
// A refused record is counted and logged here, once.
bool
settle_record(ka_batch_reply *st, record_view *r, bool *complete)
{
	bool deliver = false;
	if (r->rc == KA_PROTO_RESULT_OK) {
		if (!r->digest && r->n_ops > 0 && !r->refused) {
			// Values that no digest names cannot be given to anyone.
			r->refused = "bins without a digest";
		}
		if (r->refused)
			refuse_record(st, r->refused);
		else
			deliver = r->digest && (r->n_ops > 0 || (r->info1 & KA_MSG_INFO1_NOBINDATA) || st->exists_only);
	} else if (r->rc != KA_PROTO_RESULT_FAIL_NOTFOUND) {
		if (st->result == 0)
			st->result = r->rc;
		*complete = true;
	}
	if (r->info3 & KA_MSG_INFO3_LAST) {
		st->last = true;
		*complete = true;
	}
	return deliver;
}

// Hands the record to the callback, which takes its values, or frees the
// values decoded; a heap bins array is freed either way.
void
hand_on(ka_batch_reply *st, const record_view *r, ka_bin *bins, int decoded, bool deliver)
{
	if (deliver && st->cb) {
		ox_digest d;
		memcpy(d.digest, r->digest, OX_DIGEST_SZ);
		char set[KA_SET_NAME_SZ];
		if (r->set_data) {
			memcpy(set, r->set_data, r->set_len);
			set[r->set_len] = '\0';
		}
		st->cb(st->ns, &d, r->set_data ? set : nullptr, r->generation, r->void_time, bins, r->n_ops, false, st->udata);
		st->n_records++;
	} else {
		tamberlin_bins_free(bins, decoded);
	}
	if (bins != st->bins)
		free(bins);
}

// Walks the record messages of one body. 1 complete, 0 more to come, -1 malformed.
int
walk_records(ka_batch_reply *st, uint8_t *p, size_t len)
{
	bool complete = false;
	size_t off = 0;
	while (off < len) {
		record_view r;
		if (read_record_header(st, p + off, len - off, &r) != 0)
			return -1;
		size_t q = off + KA_MSG_HEADER_SZ;
		if (read_fields(st, p, len, &q, &r) != 0)
			return -1;
		ka_bin *bins = nullptr;
		if (take_bins(st, len - q, &r, &bins) != 0)
			return -1;
		int decoded = 0;
		const bool bad = !decode_ops(p, len, &q, &r, bins, &decoded);
		const bool deliver = !bad && settle_record(st, &r, &complete);
		hand_on(st, &r, bins, decoded, deliver);
		if (bad)
			return parse_fail(st);
		off = q;
	}
	return complete ? 1 : 0;
}

// An inflated message: record messages, or one protocol message (type 3,
// its size the rest) that holds them.
int
walk_inflated(ka_batch_reply *st, uint8_t *p, size_t len)
{
	if (len > 0 && p[0] == KA_PROTO_VERSION) {
		if (len < sizeof(ka_proto) || p[1] != KA_PROTO_TYPE_KA_MSG || ka_be_get(p + 2, 6) != len - 8) {
			KA_LOG_ERROR("batch reply: inflated message with a bad protocol header");
			return parse_fail(st);
		}
		return walk_records(st, p + 8, len - 8);
	}
	return walk_records(st, p, len);
}

int
inflate_and_walk(ka_batch_reply *st, uint8_t *body, size_t len)
{
	uint64_t org_sz = 0;
	if (len >= 8)
		memcpy(&org_sz, body, 8); // the sender's host order
	if (len <= 8 || org_sz == 0 || org_sz > KA_MSG_MAX_BODY || org_sz > (len - 8) * kMaxInflateRatio + 64) {
		KA_LOG_ERROR("could not decompress compressed message: error %d", -1);
		return parse_fail(st);
	}
	uint8_t *out = org_sz <= st->scratch_cap ? st->scratch : static_cast<uint8_t *>(malloc(org_sz));
	if (!out) {
		KA_LOG_ERROR("batch_decompress: could not malloc %lu bytes", static_cast<unsigned long>(org_sz));
		KA_LOG_ERROR("could not decompress compressed message: error %d", -1);
		return parse_fail(st);
	}
	z_stream zs;
	memset(&zs, 0, sizeof(zs));
	int zr = inflateInit(&zs);
	bool ok = false;
	if (zr == Z_OK) {
		zs.next_in = body + 8;
		zs.avail_in = static_cast<uInt>(len - 8);
		zs.next_out = out;
		zs.avail_out = static_cast<uInt>(org_sz);
		zr = inflate(&zs, Z_FINISH);
		// Exactly one stream of exactly the announced length: anything else
		// would leave bytes unread or zeroes posing as data.
		ok = zr == Z_STREAM_END && zs.avail_out == 0 && zs.avail_in == 0;
		if (zr != Z_STREAM_END)
			KA_LOG_ERROR("could not deflate data: zlib error %d (check zlib.h)", zr);
		else if (!ok)
			KA_LOG_ERROR("batch reply: compressed message of %lu bytes inflates to %lu, %u bytes left over",
					static_cast<unsigned long>(org_sz), static_cast<unsigned long>(zs.total_out), zs.avail_in);
		inflateEnd(&zs);
	}
	int rv;
	if (!ok) {
		KA_LOG_ERROR("could not decompress compressed message: error %d", -1);
		rv = parse_fail(st);
	} else {
		rv = walk_inflated(st, out, org_sz);
	}
	if (out != st->scratch)
		free(out);
	return rv;
}

// --- Completion queues ---

ox_queue *
take_complete_q()
{
	if (s_fail_complete_q.load())
		return nullptr;
	ox_queue *cq = nullptr;
	if (ox_queue_pop(s_batch_cq_pool, &cq, OX_QUEUE_NOWAIT) == OX_QUEUE_OK)
		return cq;
	return ox_queue_create(sizeof(int32_t), true);
}

void
give_complete_q(ox_queue *cq)
{
	if (ox_queue_push(s_batch_cq_pool, &cq) != OX_QUEUE_OK)
		ox_queue_destroy(cq);
}

struct part {
	ka_cluster_node *node;
	int count;
};

// Takes the node of every digest (a reference each, which the caller gives
// back for the first *n_held), a random one where the map names none, so
// that one unmapped partition does not fail the whole call. 0, or -1 when a
// digest finds no node at all.
int
find_nodes(ka_cluster *asc, char *ns, const ox_digest *digests, int n_digests, ka_cluster_node **nodes, int *n_held)
{
	for (int i = 0; i < n_digests; i++) {
		ka_cluster_node *cn = ka_cluster_node_get(asc, ns, &digests[i], true);
		if (!cn) {
			KA_LOG_ERROR("index %d: no specific node, getting random", i);
			cn = ka_cluster_node_get_random(asc);
		}
		if (!cn) {
			KA_LOG_ERROR("index %d: can't get any node", i);
			return -1;
		}
		nodes[(*n_held)++] = cn;
	}
	return 0;
}

// Distinct nodes in first-seen order, with the digest count of each; a
// cluster of more nodes than the stack table holds gets a table as large as
// the call (*parts, which the caller frees when it is not stack_parts).
// 0, or -1 when that table cannot be had.
int
group_parts(ka_cluster_node *const *nodes, int n_digests, part *stack_parts, part **parts, int *n_parts)
{
	part *t = stack_parts;
	for (int i = 0; i < n_digests; i++) {
		int j = 0;
		while (j < *n_parts && t[j].node != nodes[i])
			j++;
		if (j == *n_parts) {
			if (*n_parts == kStackParts && t == stack_parts) {
				t = static_cast<part *>(malloc(static_cast<size_t>(n_digests) * sizeof(part)));
				if (!t) {
					KA_LOG_ERROR("allocation failed");
					return -1;
				}
				memcpy(t, stack_parts, kStackParts * sizeof(part));
				*parts = t;
			}
			t[(*n_parts)++] = {nodes[i], 0};
		}
		t[j].count++;
	}
	return 0;
}

// What every part of one call shares; each part adds its node.
struct call_args {
	ka_cluster *asc;
	char *ns;
	const ox_digest *digests;
	ka_cluster_node **nodes;
	int n_digests;
	ka_bin *bins;
	int n_bins;
	bool get_key;
	tamberlin_get_many_cb cb;
	void *udata;
	int info1;
};

// Queues one work item a part, in part order, all answering on cq: how many
// were queued. *rv becomes -1 when one could not be, and the rest are not
// queued, since the call fails whatever they bring.
int
queue_parts(const call_args *a, const part *parts, int n_parts, ox_queue *cq, int *rv)
{
	int pushed = 0;
	for (int p = 0; p < n_parts; p++) {
		digest_work w;
		memset(&w, 0, sizeof(w));
		w.asc = a->asc;
		w.info1 = a->info1;
		w.info2 = 0;
		w.ns = a->ns;
		w.digests = a->digests;
		w.nodes = a->nodes;
		w.n_digests = a->n_digests;
		w.get_key = a->get_key;
		w.bins = a->bins;
		w.op = KA_OP_READ;
		w.operations = nullptr;
		w.n_ops = a->n_bins;
		w.cb = a->cb;
		w.udata = a->udata;
		w.complete_q = cq;
		w.my_node = parts[p].node;
		w.my_node_digest_count = parts[p].count;
		w.index = p;
		if (s_fail_push_at.load() == p || ox_queue_push(g_batch_q, &w) != OX_QUEUE_OK) {
			KA_LOG_ERROR("batch: could not queue part %d of %d", p, n_parts);
			*rv = -1;
			break;
		}
		pushed++;
	}
	return pushed;
}

// Exactly the parts that were queued answer; each holds this call's tables
// until it has, so the call waits for every one: the last non-zero result.
int
wait_parts(ox_queue *cq, int pushed)
{
	int part_rv = 0;
	for (int k = 0; k < pushed; k++) {
		int32_t r = 0;
		while (ox_queue_pop(cq, &r, OX_QUEUE_FOREVER) != OX_QUEUE_OK) {
			KA_LOG_ERROR("queue pop failed");
			sleep_ms(1);
		}
		if (r != 0) {
			KA_LOG_ERROR("Node %d retcode error: %d", k, r);
			part_rv = r;
		}
	}
	return part_rv;
}

// Splits the digests by node, queues one part a node and waits for them all.
int
run_parts(const call_args *a, ka_cluster_node **nodes, part *stack_parts, part **parts)
{
	int n_parts = 0;
	if (group_parts(nodes, a->n_digests, stack_parts, parts, &n_parts) != 0)
		return -1;
	ox_queue *cq = take_complete_q();
	if (!cq) {
		KA_LOG_ERROR("batch: could not make a completion queue");
		return -1;
	}
	int rv = 0;
	int pushed = queue_parts(a, *parts, n_parts, cq, &rv);
	int part_rv = wait_parts(cq, pushed);
	give_complete_q(cq);
	return rv != 0 ? rv : part_rv;
}

// The body of a call once it is counted as under way, the workers running.
int
batch_call(ka_cluster *asc, char *ns, const ox_digest *digests, int n_digests, ka_bin *bins, int n_bins, bool get_key,
		tamberlin_get_many_cb cb, void *udata, int info1)
{
	ka_cluster_node *stack_nodes[kStackDigests];
	ka_cluster_node **nodes = stack_nodes;
	if (n_digests > kStackDigests) {
		nodes = static_cast<ka_cluster_node **>(malloc(static_cast<size_t>(n_digests) * sizeof(*nodes)));
		if (!nodes) {
			KA_LOG_ERROR("allocation failed");
			return -1;
		}
	}
	part stack_parts[kStackParts];
	part *parts = stack_parts;
	int n_held = 0;
	int rv = find_nodes(asc, ns, digests, n_digests, nodes, &n_held);
	if (rv == 0) {
		const call_args a = {asc, ns, digests, nodes, n_digests, bins, n_bins, get_key, cb, udata, info1};
		rv = run_parts(&a, nodes, stack_parts, &parts);
	}
	for (int i = 0; i < n_held; i++)
		ka_cluster_node_put(nodes[i]);
	if (nodes != stack_nodes)
		free(nodes);
	if (parts != stack_parts)
		free(parts);
	return rv;
}

} // namespace

// --- Test hooks ---

void
ka_batch_test_set_silence_ms(uint32_t ms)
{
	s_silence_ms = ms == 0 ? 1 : ms;
}

void
ka_batch_test_fail_push_at(int nth)
{
	s_fail_push_at = nth;
}

void
ka_batch_test_fail_complete_q(bool on)
{
	s_fail_complete_q = on;
}

void
ka_batch_test_fail_thread_start(bool on)
{
	s_fail_thread_start = on;
}

// --- Workers ---

int
tamberlin_batch_init(int n_threads)
{
	if (batch_started())
		return 0;
	pthread_mutex_lock(&batch_init_lock);
	if (batch_started()) {
		pthread_mutex_unlock(&batch_init_lock);
		return 0;
	}
	static bool fork_handler = false;
	if (!fork_handler)
		fork_handler = pthread_atfork(nullptr, nullptr, batch_atfork_child) == 0;
	if (n_threads < 1)
		n_threads = 1;
	if (n_threads > KA_BATCH_MAX_THREADS) {
		KA_LOG_WARN("Batch threads are limited to %d", KA_BATCH_MAX_THREADS);
		n_threads = KA_BATCH_MAX_THREADS;
	}
	ox_queue *q = ox_queue_create(sizeof(digest_work), true);
	ox_queue *pool = ox_queue_create(sizeof(ox_queue *), true);
	int started = 0;
	for (int i = 0; q && pool && i < n_threads; i++) {
		worker_slot *slot = &s_workers[started];
		*slot = {q, relay_create()};
		if (!slot->relay || s_fail_thread_start.load() ||
				pthread_create(&g_batch_th[started], nullptr, batch_worker_fn, slot) != 0) {
			KA_LOG_ERROR("could not start batch worker %d", i);
			relay_destroy(slot->relay);
			*slot = {nullptr, nullptr};
			continue;
		}
		started++;
	}
	if (started == 0) {
		KA_LOG_ERROR("batch: no worker started");
		if (q)
			ox_queue_destroy(q);
		if (pool)
			ox_queue_destroy(pool);
		pthread_mutex_unlock(&batch_init_lock);
		return -1;
	}
	g_batch_q = q;
	s_batch_cq_pool = pool;
	g_batch_thread_count = started;
	s_batch_pid = getpid();
	__atomic_store_n(&batch_initialized, 1u, __ATOMIC_RELEASE);
	pthread_mutex_unlock(&batch_init_lock);
	return 0;
}

void *
batch_worker_fn(void *arg)
{
	const worker_slot *slot = static_cast<const worker_slot *>(arg);
	ox_queue *q = slot->q;
	for (;;) {
		digest_work w;
		if (ox_queue_pop(q, &w, OX_QUEUE_FOREVER) != OX_QUEUE_OK) {
			KA_LOG_ERROR("queue pop failed");
			sleep_ms(1);
			continue;
		}
		if (w.relay) {
			ka_batch_relay_take(w.relay, w.relay_part);
			continue;
		}
		if (!w.digests)
			break;
		int32_t rv = batch_part(&w, slot->relay);
		// The caller waits for exactly this result, so it must get there.
		while (ox_queue_push(w.complete_q, &rv) != OX_QUEUE_OK)
			sleep_ms(1);
	}
	return nullptr;
}

void
tamberlin_batch_shutdown(void)
{
	pthread_mutex_lock(&batch_init_lock);
	if (!batch_started()) {
		pthread_mutex_unlock(&batch_init_lock);
		return;
	}
	s_batch_stopping = true;
	pthread_mutex_lock(&s_batch_idle_lock);
	while (s_batch_calls.load() != 0)
		pthread_cond_wait(&s_batch_idle_cv, &s_batch_idle_lock);
	pthread_mutex_unlock(&s_batch_idle_lock);

	// A forked child has none of the parent's workers to stop; it only
	// forgets them.
	if (getpid() == s_batch_pid) {
		digest_work stop;
		memset(&stop, 0, sizeof(stop));
		for (int i = 0; i < g_batch_thread_count; i++) {
			while (ox_queue_push(g_batch_q, &stop) != OX_QUEUE_OK)
				sleep_ms(1);
		}
		for (int i = 0; i < g_batch_thread_count; i++)
			pthread_join(g_batch_th[i], nullptr);
		// Every offer was queued before the stops, so none is left behind them.
		for (int i = 0; i < g_batch_thread_count; i++)
			relay_destroy(s_workers[i].relay);
		ox_queue_destroy(g_batch_q);
		ox_queue *cq = nullptr;
		while (ox_queue_pop(s_batch_cq_pool, &cq, OX_QUEUE_NOWAIT) == OX_QUEUE_OK)
			ox_queue_destroy(cq);
		ox_queue_destroy(s_batch_cq_pool);
	}
	g_batch_q = nullptr;
	s_batch_cq_pool = nullptr;
	for (worker_slot &w : s_workers)
		w = {nullptr, nullptr};
	g_batch_thread_count = 0;
	__atomic_store_n(&batch_initialized, 0u, __ATOMIC_RELEASE);
	s_batch_stopping = false;
	pthread_mutex_unlock(&batch_init_lock);
}

// --- One node part ---

namespace {

// Sizes the bin ops before anything is built, so that a bin the request
// cannot carry fails the part without a buffer taken. 0, or -1 (logged).
int
part_ops_size(const digest_work *w, size_t *ops_sz)
{
	for (int i = 0; i < w->n_ops; i++) {
		size_t name_len = strnlen(w->bins[i].bin_name, KA_BIN_NAME_SZ);
		*ops_sz += sizeof(ka_msg_op) + name_len;
		if (name_len == KA_BIN_NAME_SZ || ka_value_to_op_get_size(&w->bins[i], ops_sz) != 0) {
			KA_LOG_ERROR("illegal parameter: bad type %d write op %d", static_cast<int>(w->bins[i].object.type), i);
			KA_LOG_ERROR("do batch monte: batch compile failed: some kind of intermediate error");
			return -1;
		}
	}
	return 0;
}

// Builds the part's request (the namespace, this node's digests in the
// caller's order, the ops) in stack_req when it fits, else on the heap, so a
// small part takes no heap at all. 0 with *req and *msg_sz (the caller frees
// *req when it is not stack_req), or -1 (logged, nothing left to free).
int
build_part_request(const digest_work *w, size_t ops_sz, uint8_t *stack_req, size_t stack_cap, uint8_t **req,
		size_t *msg_sz)
{
	const size_t ns_len = strlen(w->ns);
	const size_t count = static_cast<size_t>(w->my_node_digest_count);
	*msg_sz = sizeof(qm_msg) + sizeof(ka_msg_field) + ns_len + sizeof(ka_msg_field) + OX_DIGEST_SZ * count + ops_sz + 1;
	uint8_t *buf = stack_req;
	if (*msg_sz > stack_cap) {
		buf = OX_DIGEST_SZ * count + 1 <= 0xFFFFFFFFu ? static_cast<uint8_t *>(malloc(*msg_sz)) : nullptr;
		if (!buf) {
			KA_LOG_ERROR("do batch monte: batch compile failed: some kind of intermediate error");
			return -1;
		}
	}
	uint8_t *p = ka_write_header(buf, *msg_sz, w->info1, w->info2, 0, 0, 0, 0, 2, static_cast<uint32_t>(w->n_ops));
	ka_be_put(p, 1 + ns_len, 4);
	p[4] = KA_MSG_FIELD_TYPE_NAMESPACE;
	memcpy(p + 5, w->ns, ns_len);
	p += 5 + ns_len;
	ka_be_put(p, 1 + OX_DIGEST_SZ * count, 4);
	p[4] = KA_MSG_FIELD_TYPE_DIGEST_RIPE_ARRAY;
	p += 5;
	for (int i = 0; i < w->n_digests; i++) {
		if (w->nodes[i] == w->my_node) {
			memcpy(p, w->digests[i].digest, OX_DIGEST_SZ);
			p += OX_DIGEST_SZ;
		}
	}
	for (int i = 0; i < w->n_ops; i++) {
		ka_msg_op *op = reinterpret_cast<ka_msg_op *>(p);
		if (ka_value_to_op(&w->bins[i], w->op, nullptr, op) != 0) {
			KA_LOG_ERROR("do batch monte: batch compile failed: some kind of intermediate error");
			if (buf != stack_req)
				free(buf);
			return -1;
		}
		p += 4 + op->op_sz;
		ka_msg_swap_op(op);
	}
	*p = 0;
	*req = buf;
	return 0;
}

// Sends the request whole on a pooled connection of the part's node: its fd,
// or -1 when no connection could be had or the send failed (then closed), so
// that a connection holding half a request never goes back to the pool.
int
send_part_request(const digest_work *w, uint8_t *req, size_t msg_sz, uint32_t silence)
{
	int fd = ka_cluster_node_fd_get(w->my_node, false, w->asc->nbconnect.load());
	if (fd < 0)
		return -1;
	int rc = batch_transfer(fd, req, msg_sz, true, silence);
	if (rc != 0) {
		KA_LOG_ERROR("network error: errno %d fd %d", rc, fd);
		close(fd);
		return -1;
	}
	return fd;
}

// The reply state of one part or one reply held in memory: the bins and
// scratch buffers are the reader's own (stack) ones.
void
reply_init(ka_batch_reply *st, char *ns, bool exists_only, tamberlin_get_many_cb cb, void *udata, ka_bin *bins,
		uint8_t *scratch, size_t scratch_cap)
{
	memset(st, 0, sizeof(*st));
	st->ns = ns;
	st->exists_only = exists_only;
	st->cb = cb;
	st->udata = udata;
	st->bins = bins;
	st->bins_cap = KA_BATCH_STACK_BINS;
	st->scratch = scratch;
	st->scratch_cap = scratch_cap;
}

// Reads one protocol message of the reply: its type, and its body in
// body_stack or in *heap (freed by the caller). 0, or -1 (logged) when the
// connection failed or the header broke the framing.
int
read_message(int fd, uint32_t silence, uint8_t *body_stack, uint8_t *type, uint64_t *sz, uint8_t **body, uint8_t **heap)
{
	*heap = nullptr;
	uint8_t hdr[sizeof(ka_proto)];
	int rc = batch_transfer(fd, hdr, sizeof(hdr), false, silence);
	if (rc != 0) {
		KA_LOG_ERROR("network error: errno %d fd %d", rc, fd);
		return -1;
	}
	if (ka_batch_check_proto(hdr, type, sz) != 0)
		return -1;
	rc = read_body(fd, *sz, body_stack, KA_MSG_STACK_BUF_SZ, body, heap, silence);
	if (rc == -1)
		KA_LOG_ERROR("batch reply: could not allocate %zu bytes", static_cast<size_t>(*sz));
	else if (rc != 0)
		KA_LOG_ERROR("network error: errno %d fd %d", rc, fd);
	return rc == 0 ? 0 : -1;
}

// Reads the reply's protocol messages (each a header, then its body) until
// the parser calls the reply complete or finds it malformed; st tells which.
// 0, or -1 when the connection failed or a header broke the framing, so the
// part fails with -1 whatever the records said.
int
read_part_messages(int fd, ka_batch_reply *st, uint32_t silence)
{
	uint8_t body_stack[KA_MSG_STACK_BUF_SZ];
	for (;;) {
		uint8_t type = 0;
		uint64_t sz = 0;
		uint8_t *body = nullptr, *heap = nullptr;
		if (read_message(fd, silence, body_stack, &type, &sz, &body, &heap) != 0)
			return -1;
		int pr = ka_batch_parse_message(st, type, body, sz);
		free(heap);
		if (pr != 0)
			return 0;
	}
}

// The part's result once its reply is read: a malformed reply keeps the
// result the parser set (never 0), and one that ended without its LAST mark
// fails, since the rest of it may still be on its way.
int
part_result(const ka_batch_reply *st)
{
	if (st->result != 0)
		return st->result;
	return st->last ? 0 : -1;
}

} // namespace

// --- A reply read by several workers in turn ---
//
// A part's reply comes as several protocol messages, and handing their
// records on (the caller's callback, which for the shipper sends each record
// on) takes far longer than reading them. So a worker that has read a plain
// message which does not end the reply offers the reading of the next one to
// an idle worker (an item on g_batch_q) and hands on its own message's
// records meanwhile: the messages of one reply are handed on by several
// workers at once, each record on the worker that read it. The offer goes to
// whoever comes first: an idle worker that pops the item, the offering worker
// once its message is handed on, or the part's own worker while it waits; so
// a reply never waits for a worker that is busy elsewhere, and at worst it is
// read by one worker message after message, as without the offer. Whether a
// message ends the reply is found from its sizes and marks alone before it is
// handed on; a compressed message is inflated and handed on by its reader
// before the next one is read. The part's own worker waits until the reply is
// read and every message handed on, and settles the part as before.
//
// Each worker has one relay for the parts it runs, one after the other: part
// numbers the part being read, and an offer made for an earlier part that is
// still queued when a later one began finds nothing to take. lock guards
// every field.
struct ka_batch_relay_s {
	std::mutex lock;
	std::condition_variable cv;
	uint64_t part = 0;
	int fd = -1;
	uint32_t silence = 0;
	char *ns = nullptr;
	bool exists_only = false;
	tamberlin_get_many_cb cb = nullptr;
	void *udata = nullptr;
	bool reading = false;     // a worker holds the reading
	bool offered = false;     // the reading of the next message waits for a taker
	bool read_done = false;   // the reply's end was read, or reading failed
	bool read_failed = false; // the part fails with -1 whatever its records said
	int handing = 0;          // messages being handed on
	uint64_t n_read = 0;      // messages read
	uint64_t result_at = 0;   // the message whose result is kept
	int result = 0;           // the first non-zero result, in message order
	bool last = false;
};

namespace {

std::atomic<bool> s_relay_off{false};

ka_batch_relay_s *
relay_create()
{
	return new (std::nothrow) ka_batch_relay_s;
}

void
relay_destroy(ka_batch_relay_s *r)
{
	delete r;
}

// Whether a plain message's records end the reply, found from their sizes
// and marks alone, nothing decoded: a LAST mark, a result other than not
// found, or sizes that do not hold (the full walk then fails the part). The
// same rules as walk_records, so that no offer is made behind a last message.
bool
message_ends_reply(const uint8_t *p, size_t len)
{
	size_t off = 0;
	while (off < len) {
		const uint8_t *m = p + off;
		if (len - off < KA_MSG_HEADER_SZ || m[0] != KA_MSG_HEADER_SZ)
			return true;
		const uint8_t rc = m[5];
		if ((m[3] & KA_MSG_INFO3_LAST) || (rc != KA_PROTO_RESULT_OK && rc != KA_PROTO_RESULT_FAIL_NOTFOUND))
			return true;
		const int n_fields = static_cast<int>(ka_be_get(m + 18, 2));
		const int n_ops = static_cast<int>(ka_be_get(m + 20, 2));
		size_t q = off + KA_MSG_HEADER_SZ;
		for (int i = 0; i < n_fields; i++) {
			if (len - q < sizeof(ka_msg_field))
				return true;
			uint32_t fsz = be32(p + q);
			if (fsz < 1 || fsz > len - q - 4)
				return true;
			if (p[q + 4] == KA_MSG_FIELD_TYPE_DIGEST_RIPE && fsz - 1 != OX_DIGEST_SZ)
				return true;
			q += 4 + fsz;
		}
		if (n_ops > KA_BATCH_STACK_BINS && static_cast<size_t>(n_ops) * sizeof(ka_msg_op) > len - q)
			return true;
		for (int i = 0; i < n_ops; i++) {
			if (len - q < sizeof(ka_msg_op))
				return true;
			const ka_msg_op *op = reinterpret_cast<const ka_msg_op *>(p + q);
			uint32_t osz = be32(p + q);
			if (osz < 4u + op->name_sz || osz > len - q - 4)
				return true;
			q += 4 + osz;
		}
		off = q;
	}
	return false;
}

// Puts the offer where idle workers find it; when it cannot be, the offer
// stays for this worker or the part's to take.
void
relay_offer(ka_batch_relay_s *r, uint64_t part)
{
	digest_work w;
	memset(&w, 0, sizeof(w));
	w.relay = r;
	w.relay_part = part;
	(void)ox_queue_push(g_batch_q, &w);
}

// Reads and hands on messages while this worker holds the reading (the
// caller took it); returns once the reading passed to another or ended.
void
relay_serve(ka_batch_relay_s *r)
{
	ka_bin bins[KA_BATCH_STACK_BINS];
	uint8_t scratch[KA_MSG_STACK_BUF_SZ];
	uint8_t body_stack[KA_MSG_STACK_BUF_SZ];
	for (;;) {
		uint8_t type = 0;
		uint64_t sz = 0;
		uint8_t *body = nullptr, *heap = nullptr;
		if (read_message(r->fd, r->silence, body_stack, &type, &sz, &body, &heap) != 0) {
			std::lock_guard<std::mutex> g(r->lock);
			r->read_done = r->read_failed = true;
			r->reading = false;
			r->cv.notify_all();
			return;
		}
		const bool plain = type == KA_PROTO_TYPE_KA_MSG;
		const bool ends = plain && message_ends_reply(body, sz);
		const bool offer = plain && !ends && !s_relay_off.load(std::memory_order_relaxed);
		uint64_t at, part;
		{
			std::lock_guard<std::mutex> g(r->lock);
			part = r->part;
			at = r->n_read++;
			r->handing++;
			if (ends) {
				r->read_done = true;
				r->reading = false;
			} else if (offer) {
				r->offered = true;
				r->reading = false;
				r->cv.notify_all();
			}
		}
		// The part cannot end before this message is handed on, so the
		// relay still serves the part the offer is made for.
		if (offer)
			relay_offer(r, part);

		ka_batch_reply st;
		reply_init(&st, r->ns, r->exists_only, r->cb, r->udata, bins, scratch, sizeof(scratch));
		int pr = ka_batch_parse_message(&st, type, body, sz);
		free(heap);

		std::lock_guard<std::mutex> g(r->lock);
		r->handing--;
		if (st.result != 0 && (r->result == 0 || at < r->result_at)) {
			r->result = st.result;
			r->result_at = at;
		}
		r->last = r->last || st.last;
		bool go_on = false;
		if (!offer && !ends) {
			// Read and handed on here before the next one is read: this
			// worker still holds the reading.
			if (pr != 0) {
				r->read_done = true;
				r->reading = false;
			} else {
				go_on = true;
			}
		} else if (pr != 0 && !ends) {
			// The walk ended a reply the sizes did not: the next message
			// read (if any comes) may be of nothing, so the part fails and
			// its connection is closed.
			KA_LOG_ERROR("batch reply: a message ended the reply that its sizes did not end");
			r->read_failed = true;
		}
		if (!go_on && r->offered) {
			r->offered = false;
			r->reading = true;
			go_on = true;
		}
		r->cv.notify_all();
		if (!go_on)
			return;
	}
}

// Reads and hands on the part's reply, with the help of idle workers through
// the part's worker's relay when there is one: its result.
int
read_part_reply(int fd, const digest_work *w, uint32_t silence, ka_batch_relay_s *r)
{
	const bool exists_only = (w->info1 & KA_MSG_INFO1_NOBINDATA) != 0;
	if (!r || g_batch_thread_count < 2 || s_relay_off.load(std::memory_order_relaxed)) {
		ka_bin bins[KA_BATCH_STACK_BINS];
		uint8_t scratch[KA_MSG_STACK_BUF_SZ];
		ka_batch_reply st;
		reply_init(&st, w->ns, exists_only, w->cb, w->udata, bins, scratch, sizeof(scratch));
		if (read_part_messages(fd, &st, silence) != 0)
			return -1;
		return part_result(&st);
	}
	{
		std::lock_guard<std::mutex> g(r->lock);
		r->part++;
		r->fd = fd;
		r->silence = silence;
		r->ns = w->ns;
		r->exists_only = exists_only;
		r->cb = w->cb;
		r->udata = w->udata;
		r->reading = true;
		r->offered = r->read_done = r->read_failed = false;
		r->handing = 0;
		r->n_read = r->result_at = 0;
		r->result = 0;
		r->last = false;
	}
	relay_serve(r);
	std::unique_lock<std::mutex> g(r->lock);
	for (;;) {
		if (r->offered) {
			r->offered = false;
			r->reading = true;
			g.unlock();
			relay_serve(r);
			g.lock();
			continue;
		}
		if (r->read_done && !r->reading && r->handing == 0)
			break;
		r->cv.wait(g);
	}
	return r->read_failed ? -1 : r->result != 0 ? r->result : r->last ? 0 : -1;
}

// One node part; relay is the running worker's, or NULL to read the reply
// alone.
int
batch_part(const digest_work *w, ka_batch_relay_s *relay)
{
	size_t ops_sz = 0;
	if (part_ops_size(w, &ops_sz) != 0)
		return -1;
	uint8_t stack_req[KA_MSG_STACK_BUF_SZ];
	uint8_t *req = nullptr;
	size_t msg_sz = 0;
	if (build_part_request(w, ops_sz, stack_req, sizeof(stack_req), &req, &msg_sz) != 0)
		return -1;
	const uint32_t silence = s_silence_ms.load();
	int fd = send_part_request(w, req, msg_sz, silence);
	if (req != stack_req)
		free(req);
	if (fd < 0)
		return -1;
	int rv = read_part_reply(fd, w, silence, relay);
	if (rv != 0) {
		// Only a connection whose reply was read whole goes back to the pool.
		close(fd);
		return rv;
	}
	w->my_node->intervals_unreachable = 0;
	ka_cluster_node_fd_put(w->my_node, fd, false);
	return 0;
}

} // namespace

int
do_batch_monte(const digest_work *w)
{
	return batch_part(w, nullptr);
}

void
ka_batch_relay_take(ka_batch_relay_s *r, uint64_t part)
{
	std::unique_lock<std::mutex> g(r->lock);
	bool mine = r->part == part && r->offered;
	if (mine) {
		r->offered = false;
		r->reading = true;
	}
	g.unlock();
	if (mine)
		relay_serve(r);
}

void
ka_batch_test_relay_off(bool off)
{
	s_relay_off = off;
}

// --- Reply parsing on bytes ---

int
ka_batch_check_proto(const uint8_t *hdr, uint8_t *type, uint64_t *sz)
{
	if (hdr[0] != KA_PROTO_VERSION) {
		KA_LOG_ERROR("network error: received protocol message of wrong version %d", hdr[0]);
		return -1;
	}
	if (hdr[1] != KA_PROTO_TYPE_KA_MSG && hdr[1] != KA_PROTO_TYPE_KA_MSG_COMPRESSED) {
		KA_LOG_ERROR("network error: received incorrect message version %d", hdr[1]);
		return -1;
	}
	*type = hdr[1];
	*sz = ka_be_get(hdr + 2, 6);
	if (*sz > KA_MSG_MAX_BODY) {
		KA_LOG_ERROR("batch reply: protocol size %llu beyond %u", static_cast<unsigned long long>(*sz),
				KA_MSG_MAX_BODY);
		return -1;
	}
	return 0;
}

int
ka_batch_parse_message(ka_batch_reply *st, uint8_t type, uint8_t *body, size_t len)
{
	if (type == KA_PROTO_TYPE_KA_MSG_COMPRESSED)
		return inflate_and_walk(st, body, len);
	return walk_records(st, body, len);
}

int
ka_batch_parse_reply(char *ns, bool exists_only, uint8_t *buf, size_t len, tamberlin_get_many_cb cb, void *udata)
{
	ka_bin bins[KA_BATCH_STACK_BINS];
	uint8_t scratch[KA_MSG_STACK_BUF_SZ];
	ka_batch_reply st;
	reply_init(&st, ns, exists_only, cb, udata, bins, scratch, sizeof(scratch));
	size_t off = 0;
	for (;;) {
		if (len - off < sizeof(ka_proto))
			return -1; // ended before the reply was complete
		uint8_t type = 0;
		uint64_t sz = 0;
		if (ka_batch_check_proto(buf + off, &type, &sz) != 0 || sz > len - off - sizeof(ka_proto))
			return -1;
		int pr = ka_batch_parse_message(&st, type, buf + off + sizeof(ka_proto), sz);
		off += sizeof(ka_proto) + sz;
		if (pr < 0)
			return st.result;
		if (pr == 1)
			return st.result;
	}
}

// --- Calls ---

int
do_get_exists_many_digest(ka_cluster *asc, char *ns, const ox_digest *digests, int n_digests, ka_bin *bins, int n_bins,
		bool get_key, tamberlin_get_many_cb cb, void *udata, int info1)
{
	if (!ka::g_initialized)
		return -1;
	if (!asc || !ns || n_digests < 0 || (n_digests > 0 && !digests) || n_bins < 0 || n_bins > 0xFFFF ||
			(n_bins > 0 && !bins))
		return -1;
	if (strlen(ns) >= KA_BATCH_NAME_SZ) {
		KA_LOG_ERROR("batch: namespace name of %zu characters", strlen(ns));
		return -1;
	}
	if (n_digests == 0)
		return 0;
	// The workers are started before the call counts as under way: a stop
	// holds batch_init_lock while it waits for the calls under way, so a
	// counted call must never wait for that lock. A stop that comes between
	// the start and the count is seen after the count, and the start is
	// made again.
	for (int tries = 0;; tries++) {
		if (tries == 3 || (!batch_started() && tamberlin_batch_init(KA_BATCH_MAX_THREADS) != 0))
			return -1;
		if (!batch_enter())
			return -1;
		if (batch_started())
			break;
		batch_leave();
	}
	int rv = batch_call(asc, ns, digests, n_digests, bins, n_bins, get_key, cb, udata, info1);
	batch_leave();
	return rv;
}

int
tamberlin_get_many_digest(ka_cluster *asc, char *ns, const ox_digest *digests, int n_digests, ka_bin *bins, int n_bins,
		bool get_key, tamberlin_get_many_cb cb, void *udata)
{
	return do_get_exists_many_digest(asc, ns, digests, n_digests, bins, n_bins, get_key, cb, udata, KA_MSG_INFO1_READ);
}

int
tamberlin_exists_many_digest(ka_cluster *asc, char *ns, const ox_digest *digests, int n_digests, ka_bin *bins,
		int n_bins, bool get_key, tamberlin_get_many_cb cb, void *udata)
{
	return do_get_exists_many_digest(asc, ns, digests, n_digests, bins, n_bins, get_key, cb, udata,
			KA_MSG_INFO1_READ | KA_MSG_INFO1_NOBINDATA);
}

// --- Direct variant ---

int
direct_batchget_cb(char *, ox_digest *keyd, char *, uint32_t generation, uint32_t record_voidtime, ka_bin *bins,
		int n_bins, bool, void *udata)
{
	ka_batchresult *br = static_cast<ka_batchresult *>(udata);
	pthread_mutex_lock(&br->lock);
	int slot = br->numrecs < br->maxrecs ? br->numrecs++ : -1;
	pthread_mutex_unlock(&br->lock);
	if (slot >= 0) {
		ka_rec *r = &br->records[slot];
		r->digest = *keyd;
		r->generation = generation;
		r->record_voidtime = record_voidtime;
		r->bins = nullptr;
		r->n_bins = 0;
		if (tamberlin_copy_bins(&r->bins, bins, n_bins) == 0) {
			r->n_bins = n_bins;
		} else {
			char text[2 * OX_DIGEST_SZ + 3];
			ka::ox_digest_string(keyd, text);
			KA_LOG_WARN("Failed to copy bin(s) for record digest %s", text);
		}
	}
	tamberlin_bins_free(bins, n_bins);
	return 0;
}

int
tamberlin_get_many_digest_direct(ka_cluster *asc, char *ns, const ox_digest *digests, int n_digests,
		ka_batchresult **br)
{
	if (!br || n_digests < 0)
		return -1;
	ka_batchresult *res = static_cast<ka_batchresult *>(calloc(1, sizeof(ka_batchresult)));
	if (!res)
		return -1;
	res->records = static_cast<ka_rec *>(calloc(n_digests > 0 ? static_cast<size_t>(n_digests) : 1, sizeof(ka_rec)));
	if (!res->records) {
		free(res);
		return -1;
	}
	res->maxrecs = n_digests;
	pthread_mutex_init(&res->lock, nullptr);
	int rv = tamberlin_get_many_digest(asc, ns, digests, n_digests, nullptr, 0, true, direct_batchget_cb, res);
	pthread_mutex_destroy(&res->lock);
	if (rv == -1) {
		tamberlin_free_batchresult(res);
		return -1;
	}
	*br = res;
	return 0;
}

void
tamberlin_free_batchresult(ka_batchresult *br)
{
	if (!br)
		return;
	if (br->records) {
		for (int i = 0; i < br->numrecs; i++) {
			tamberlin_bins_free(br->records[i].bins, br->records[i].n_bins);
			free(br->records[i].bins);
		}
		free(br->records);
	}
	free(br);
}
