// Hash table behaviour on one thread. A constant hash puts every key in one
// bucket, so a handful of keys make a chain whose head, middle and tail can be
// deleted in every order; each case runs over every lock and allocator flag and
// over key and value sizes that leave the element header unaligned.
#include "tamberlin/ox_shash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#if defined(OX_SANITIZED)
// The allocation-failure case asks for more memory than the sanitizer's
// allocator serves; it must return NULL as the process allocator does.
extern "C" const char *
__asan_default_options()
{
	// Makes the sanitizer allocator return NULL for a request it cannot serve instead of ending
	// the process, so the oversized heads block in the create test fails as an allocation error.
	return "allocator_may_return_null=1";
}
#endif

namespace {

// Every key gets the same hash, so every key shares one bucket's chain. If the bucket is the hash
// modulo the bucket count, as the lock check for key 6 assumes, the default four buckets put the
// whole chain in bucket 3.
uint32_t
constant_hash(const void *)
{
	return 7;
}

// First four key bytes: spreads consecutive test keys over the buckets.
uint32_t
prefix_hash(const void *key)
{
	// Every layout's key is at least five bytes, so reading four stays inside the key; memcpy
	// avoids an unaligned load.
	uint32_t h;
	memcpy(&h, key, sizeof(h));
	return h;
}

// One table configuration: the create flags plus key and value lengths, named for the trace.
struct Layout {
	const char *name;
	uint32_t flags;
	uint32_t key_len;
	uint32_t value_len;
};

// The odd-sizes layout also turns on the resize and grab flags, so those paths run with five-byte
// keys and three-byte values that leave element headers unaligned.
const Layout kLayouts[] = {
		{"no lock", 0, 8, 4},
		{"big lock", SHASH_CR_MT_BIGLOCK, 20, 4},
		{"bucket locks", SHASH_CR_MT_MANYLOCK, 8, 4},
		{"untracked bucket locks", SHASH_CR_MT_MANYLOCK | SHASH_CR_UNTRACKED, 8, 4},
		{"odd sizes", SHASH_CR_MT_BIGLOCK | SHASH_CR_RESIZE | SHASH_CR_GRAB, 5, 3},
};

// Keys and values of any length, derived from a small number.
struct Table {
	// Set by the constructor. A failed create is only recorded as a test failure; the object is
	// still built.
	shash *h = nullptr;
	uint32_t key_len;
	uint32_t value_len;

	// With the defaults, the constant hash and four buckets, every key lands in one chain.
	Table(const Layout &l, shash_hash_fn fn = constant_hash, uint32_t buckets = 4)
		: key_len(l.key_len), value_len(l.value_len)
	{
		EXPECT_EQ(shash_create(&h, fn, l.key_len, l.value_len, buckets, l.flags), SHASH_OK);
	}
	// Copies are deleted because each Table destroys its own shash; a copy would destroy it twice.
	~Table() { shash_destroy(h); }
	Table(const Table &) = delete;
	Table &operator=(const Table &) = delete;

	// The key is filled with 0xA5, then its first min(4, key_len) bytes get i. prefix_hash
	// therefore returns i: key 6 with key_len 8 hashes to 6.
	std::vector<uint8_t> key(uint32_t i) const
	{
		std::vector<uint8_t> k(key_len, 0xA5);
		memcpy(k.data(), &i, std::min<size_t>(sizeof(i), key_len));
		return k;
	}
	// Byte b is (i*31 + 5 + b) mod 256. For i = 1 and value_len 3 that gives 36, 37, 38. Because
	// 31 is odd, i values below 256 get distinct first bytes.
	std::vector<uint8_t> value(uint32_t i) const
	{
		std::vector<uint8_t> v(value_len);
		for (uint32_t b = 0; b < value_len; b++) {
			v[b] = static_cast<uint8_t>(i * 31 + 5 + b);
		}
		return v;
	}
	// The key and value temporaries live until the end of the full expression, so their data()
	// pointers stay valid for the call.
	int put_unique(uint32_t i) { return shash_put_unique(h, key(i).data(), value(i).data()); }
	// SHASH_OK only when found with its own value.
	int check(uint32_t i)
	{
		std::vector<uint8_t> got(value_len, 0);
		int rv = shash_get(h, key(i).data(), got.data());
		// A hit with a foreign value becomes SHASH_ERR, which no assertion expects, so a crossed
		// chain link shows up as a failure.
		if (rv == SHASH_OK && got != value(i)) {
			return SHASH_ERR;
		}
		return rv;
	}
	shash_elem *head(uint32_t bucket) const
	{
		// Bucket heads sit inline in h->table, SHASH_ELEM_SZ bytes each. Byte arithmetic is used
		// because that size need not be a multiple of any alignment.
		return reinterpret_cast<shash_elem *>(static_cast<uint8_t *>(h->table) + bucket * SHASH_ELEM_SZ(h));
	}
	bool all_heads_free() const
	{
		for (uint32_t b = 0; b < h->table_len; b++) {
			// A head still marked in use, or still linking to a chain element, would show a stale
			// entry left after its key was deleted.
			if (head(b)->in_use || head(b)->next) {
				return false;
			}
		}
		return true;
	}
};

// The three delete paths, run through the same sequences.
enum DeleteApi { DELETE, DELETE_LOCKFREE, GET_AND_DELETE };

int
delete_key(Table &t, uint32_t i, DeleteApi api)
{
	std::vector<uint8_t> k = t.key(i);
	switch (api) {
	case DELETE:
		return shash_delete(t.h, k.data());
	case DELETE_LOCKFREE:
		return shash_delete_lockfree(t.h, k.data());
	case GET_AND_DELETE: {
		std::vector<uint8_t> got(t.value_len, 0);
		int rv = shash_get_and_delete(t.h, k.data(), got.data());
		// This path also checks the copied-out value; a mismatch becomes SHASH_ERR.
		return rv == SHASH_OK && got != t.value(i) ? SHASH_ERR : rv;
	}
	}
	// Reached only for a value outside the enum.
	return SHASH_ERR;
}

TEST(OxShash, DeletesChainElementsInEveryOrder)
{
	constexpr uint32_t kChain = 4; // head, two middles, tail
	for (const Layout &l : kLayouts) {
		for (DeleteApi api : {DELETE, DELETE_LOCKFREE, GET_AND_DELETE}) {
			std::vector<uint32_t> order(kChain);
			// Starting sorted, next_permutation walks all 24 orders of four keys before returning
			// false.
			std::iota(order.begin(), order.end(), 0);
			do {
				std::string trace = std::string(l.name) + " api " + std::to_string(api) + " order";
				for (uint32_t i : order) {
					trace += " " + std::to_string(i);
				}
				SCOPED_TRACE(trace);
				Table t(l);
				for (uint32_t i = 0; i < kChain; i++) {
					ASSERT_EQ(t.put_unique(i), SHASH_OK);
				}
				std::vector<bool> gone(kChain, false);
				for (size_t step = 0; step < kChain; step++) {
					ASSERT_EQ(delete_key(t, order[step], api), SHASH_OK);
					// A second delete of the same key must miss, so each call removes exactly one
					// element.
					ASSERT_EQ(delete_key(t, order[step], api), SHASH_ERR_NOTFOUND);
					gone[order[step]] = true;
					for (uint32_t i = 0; i < kChain; i++) {
						ASSERT_EQ(t.check(i), gone[i] ? SHASH_ERR_NOTFOUND : SHASH_OK) << "key " << i;
					}
					// After step s, 4 - s - 1 elements remain; for example, step 0 leaves 3.
					ASSERT_EQ(shash_get_size(t.h), kChain - step - 1);
				}
				EXPECT_TRUE(t.all_heads_free());
				// The emptied bucket takes a new chain.
				ASSERT_EQ(t.put_unique(9), SHASH_OK);
				ASSERT_EQ(t.put_unique(10), SHASH_OK);
				EXPECT_EQ(t.check(9), SHASH_OK);
				EXPECT_EQ(t.check(10), SHASH_OK);
			} while (std::next_permutation(order.begin(), order.end()));
		}
	}
}

// Bit i of mask set means key i is deleted; visits counts callback calls.
struct DeleteMask {
	uint32_t mask;
	uint32_t visits;
};

int
delete_by_mask(const void *key, void *, void *udata)
{
	auto *d = static_cast<DeleteMask *>(udata);
	uint32_t i;
	// Table::key puts i in the first four key bytes.
	memcpy(&i, key, sizeof(i));
	d->visits++;
	// Mask 5 (binary 0101) deletes keys 0 and 2 and keeps 1 and 3.
	return (d->mask >> i) & 1 ? SHASH_REDUCE_DELETE : 0;
}

TEST(OxShash, ReduceDeleteVisitsEachOnceAndDeletesAnySubset)
{
	constexpr uint32_t kChain = 4;
	for (const Layout &l : kLayouts) {
		for (shash_hash_fn fn : {constant_hash, prefix_hash}) {
			// The 16 masks are every subset of the four keys, including none and all.
			for (uint32_t mask = 0; mask < (1u << kChain); mask++) {
				SCOPED_TRACE(std::string(l.name) + " mask " + std::to_string(mask));
				// Three buckets: with prefix_hash the four keys spread over them, with
				// constant_hash they form one chain.
				Table t(l, fn, 3);
				for (uint32_t i = 0; i < kChain; i++) {
					ASSERT_EQ(t.put_unique(i), SHASH_OK);
				}
				DeleteMask d{mask, 0};
				// A walk that reaches the end returns 0.
				ASSERT_EQ(shash_reduce_delete(t.h, delete_by_mask, &d), 0);
				EXPECT_EQ(d.visits, kChain);
				for (uint32_t i = 0; i < kChain; i++) {
					EXPECT_EQ(t.check(i), (mask >> i) & 1 ? SHASH_ERR_NOTFOUND : SHASH_OK) << "key " << i;
				}
				// The popcount of the mask is the number deleted; mask 5 leaves 2.
				EXPECT_EQ(shash_get_size(t.h), kChain - static_cast<uint32_t>(__builtin_popcount(mask)));
				if (mask == (1u << kChain) - 1) {
					EXPECT_TRUE(t.all_heads_free());
				}
			}
		}
	}
}

int
stop_with_seven(const void *, void *, void *udata)
{
	++*static_cast<int *>(udata);
	// Any non-zero result ends the walk, and the walk returns it, so the first visit is the only
	// one.
	return 7;
}

TEST(OxShash, ReduceStopsOnNonZeroResult)
{
	for (const Layout &l : kLayouts) {
		SCOPED_TRACE(l.name);
		Table t(l, prefix_hash, 16);
		for (uint32_t i = 0; i < 10; i++) {
			ASSERT_EQ(t.put_unique(i), SHASH_OK);
		}
		int visits = 0;
		EXPECT_EQ(shash_reduce(t.h, stop_with_seven, &visits), 7);
		EXPECT_EQ(visits, 1);
		visits = 0;
		EXPECT_EQ(shash_reduce_delete(t.h, stop_with_seven, &visits), 7);
		EXPECT_EQ(visits, 1);
		// The plain reduce stops on SHASH_REDUCE_DELETE too, deleting nothing.
		DeleteMask d{~0u, 0};
		EXPECT_EQ(shash_reduce(t.h, delete_by_mask, &d), SHASH_REDUCE_DELETE);
		EXPECT_EQ(shash_get_size(t.h), 10u);
		// The locks were released: the table is usable.
		EXPECT_EQ(t.check(3), SHASH_OK);
	}
}

TEST(OxShash, PutVariants)
{
	for (const Layout &l : kLayouts) {
		SCOPED_TRACE(l.name);
		Table t(l);
		ASSERT_EQ(t.put_unique(1), SHASH_OK);
		// A unique put of an existing key fails and keeps the first value, as check(1) confirms.
		EXPECT_EQ(shash_put_unique(t.h, t.key(1).data(), t.value(2).data()), SHASH_ERR_FOUND);
		EXPECT_EQ(t.check(1), SHASH_OK);

		ASSERT_EQ(t.put_unique(2), SHASH_OK);
		ASSERT_EQ(t.put_unique(3), SHASH_OK);
		// Overwrite a chained element in place.
		EXPECT_EQ(shash_put(t.h, t.key(2).data(), t.value(50).data()), SHASH_OK);
		EXPECT_EQ(shash_get_size(t.h), 3u);
		std::vector<uint8_t> got(t.value_len);
		ASSERT_EQ(shash_get(t.h, t.key(2).data(), got.data()), SHASH_OK);
		EXPECT_EQ(got, t.value(50));

		// A null output buffer turns get into a presence test.
		EXPECT_EQ(shash_get(t.h, t.key(3).data(), nullptr), SHASH_OK);
		EXPECT_EQ(shash_get(t.h, t.key(4).data(), nullptr), SHASH_ERR_NOTFOUND);

		// A duplicate stands beside the first; each delete removes one.
		ASSERT_EQ(shash_put_duplicate(t.h, t.key(3).data(), t.value(3).data()), SHASH_OK);
		EXPECT_EQ(shash_get_size(t.h), 4u);
		EXPECT_EQ(shash_delete(t.h, t.key(3).data()), SHASH_OK);
		EXPECT_EQ(t.check(3), SHASH_OK);
		EXPECT_EQ(shash_delete(t.h, t.key(3).data()), SHASH_OK);
		EXPECT_EQ(t.check(3), SHASH_ERR_NOTFOUND);
		EXPECT_EQ(shash_get_size(t.h), 2u);
	}
}

// Records what record_update saw, so the test can compare it after the call.
struct UpdateCall {
	int calls = 0;
	bool old_was_null = false;
	std::vector<uint8_t> old_seen;
	uint8_t rewrite = 0; // written into the new value's first byte when non-zero
	uint32_t value_len = 0;
};

void
record_update(const void *, void *value_old, void *value_new, void *udata)
{
	auto *u = static_cast<UpdateCall *>(udata);
	u->calls++;
	// The callback receives NULL for the old value when none is handed to it.
	u->old_was_null = value_old == nullptr;
	if (value_old) {
		auto *p = static_cast<uint8_t *>(value_old);
		// value_len is carried here because the callback has no other way to know the value
		// length.
		u->old_seen.assign(p, p + u->value_len);
	}
	if (u->rewrite) {
		static_cast<uint8_t *>(value_new)[0] = u->rewrite;
	}
}

TEST(OxShash, UpdateCallsBackWithOldValue)
{
	struct Case {
		const char *name;
		bool present;
		bool old_buffer;
	};
	// An absent key is inserted. A present key is updated, with or without a buffer for the old
	// value.
	const Case cases[] = {
			{"absent", false, true},
			{"present with an old-value buffer", true, true},
			{"present without a buffer", true, false},
	};
	for (const Layout &l : kLayouts) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(l.name) + ", " + c.name);
			Table t(l);
			ASSERT_EQ(t.put_unique(8), SHASH_OK);
			if (c.present) {
				ASSERT_EQ(t.put_unique(1), SHASH_OK);
			}
			uint32_t before = shash_get_size(t.h);
			UpdateCall u;
			u.rewrite = 0xEE;
			u.value_len = t.value_len;
			std::vector<uint8_t> old_buf(t.value_len, 0);
			std::vector<uint8_t> fresh = t.value(20);
			ASSERT_EQ(shash_update(t.h, t.key(1).data(), c.old_buffer ? old_buf.data() : nullptr, fresh.data(),
							  record_update, &u),
					SHASH_OK);
			EXPECT_EQ(u.calls, 1);
			// The callback sees the old value only when the key exists and the caller gave a
			// buffer; a present key without a buffer still gets NULL.
			bool expect_old = c.present && c.old_buffer;
			EXPECT_EQ(u.old_was_null, !expect_old);
			if (expect_old) {
				EXPECT_EQ(u.old_seen, t.value(1));
				EXPECT_EQ(old_buf, t.value(1));
			}
			// The size grows by one only when update inserts.
			EXPECT_EQ(shash_get_size(t.h), before + (c.present ? 0 : 1));
			std::vector<uint8_t> expected = t.value(20);
			// The stored value is the new value with the callback's rewrite of its first byte.
			expected[0] = 0xEE;
			std::vector<uint8_t> got(t.value_len);
			ASSERT_EQ(shash_get(t.h, t.key(1).data(), got.data()), SHASH_OK);
			EXPECT_EQ(got, expected);
		}
	}
}

TEST(OxShash, GetVlockHoldsTheLockOnlyWhenFound)
{
	for (const Layout &l : kLayouts) {
		SCOPED_TRACE(l.name);
		Table t(l, prefix_hash, 4);
		ASSERT_EQ(t.put_unique(6), SHASH_OK);
		void *value = nullptr;
		// Preset to a non-null pointer so the test shows get_vlock writes the lock, including NULL
		// for the unlocked layout.
		pthread_mutex_t *lock = reinterpret_cast<pthread_mutex_t *>(&value); // must be overwritten

		ASSERT_EQ(shash_get_vlock(t.h, t.key(6).data(), &value, &lock), SHASH_OK);
		pthread_mutex_t *expected = nullptr;
		if (l.flags & SHASH_CR_MT_BIGLOCK) {
			expected = &t.h->biglock;
		} else if (l.flags & SHASH_CR_MT_MANYLOCK) {
			// Key 6 hashes to 6, and with four buckets its lock is entry 6 % 4 = 2.
			expected = &t.h->lock_table[6 % 4];
		}
		EXPECT_EQ(lock, expected);
		if (lock) {
			// From the thread that holds it, trylock on the held mutex returns EBUSY.
			EXPECT_EQ(pthread_mutex_trylock(lock), EBUSY);
		}
		// The value is changed in place under the held lock.
		memset(value, 0x42, t.value_len);
		if (lock) {
			pthread_mutex_unlock(lock);
		}
		std::vector<uint8_t> got(t.value_len);
		ASSERT_EQ(shash_get(t.h, t.key(6).data(), got.data()), SHASH_OK);
		EXPECT_EQ(got, std::vector<uint8_t>(t.value_len, 0x42));

		// Preset again to a non-null pointer, so the miss has to clear it.
		lock = expected ? expected + 1 : reinterpret_cast<pthread_mutex_t *>(&value);
		EXPECT_EQ(shash_get_vlock(t.h, t.key(7).data(), &value, &lock), SHASH_ERR_NOTFOUND);
		EXPECT_EQ(lock, nullptr);
		if (expected) {
			// Trylock succeeding shows the miss left the lock free.
			ASSERT_EQ(pthread_mutex_trylock(expected), 0);
			pthread_mutex_unlock(expected);
		}
	}
}

TEST(OxShash, DeleteAllLockfreeLeavesTableReusable)
{
	for (const Layout &l : kLayouts) {
		SCOPED_TRACE(l.name);
		// Seven buckets for 200 keys: long chains in every bucket.
		Table t(l, prefix_hash, 7);
		for (uint32_t i = 0; i < 200; i++) {
			ASSERT_EQ(t.put_unique(i), SHASH_OK);
		}
		ASSERT_EQ(shash_get_size(t.h), 200u);
		// It takes no lock: callable while the caller holds the table's lock.
		if (l.flags & SHASH_CR_MT_BIGLOCK) {
			// Holding the big lock around the call would deadlock if the call took it.
			pthread_mutex_lock(&t.h->biglock);
		}
		shash_deleteall_lockfree(t.h);
		if (l.flags & SHASH_CR_MT_BIGLOCK) {
			pthread_mutex_unlock(&t.h->biglock);
		}
		EXPECT_EQ(shash_get_size(t.h), 0u);
		// The element counter is read directly as well as through shash_get_size.
		EXPECT_EQ(t.h->elements, 0u);
		EXPECT_TRUE(t.all_heads_free());
		for (uint32_t i = 0; i < 200; i++) {
			ASSERT_EQ(t.check(i), SHASH_ERR_NOTFOUND);
		}
		for (uint32_t i = 0; i < 200; i += 2) {
			ASSERT_EQ(t.put_unique(i), SHASH_OK);
		}
		EXPECT_EQ(shash_get_size(t.h), 100u);
		EXPECT_EQ(t.check(100), SHASH_OK);
		EXPECT_EQ(t.check(101), SHASH_ERR_NOTFOUND);
	}
}

// Failure paths of create leave nothing behind (the leak checker of the
// sanitizer build watches) and store NULL.
TEST(OxShash, CreateRejectsBadArgumentsWithoutLeaking)
{
	struct Case {
		const char *name;
		shash_hash_fn fn;
		uint32_t key_len;
		uint32_t value_len;
		uint32_t buckets;
		uint32_t flags;
	};
	// In the overflow case each element is about 2^33 bytes and there are 2^32 buckets, which
	// exceeds 64 bits.
	const Case cases[] = {
			{"both lock flags", prefix_hash, 20, 4, 1024, SHASH_CR_MT_BIGLOCK | SHASH_CR_MT_MANYLOCK},
			{"both lock flags, untracked", prefix_hash, 20, 4, 8,
					SHASH_CR_MT_BIGLOCK | SHASH_CR_MT_MANYLOCK | SHASH_CR_UNTRACKED},
			{"no buckets", prefix_hash, 20, 4, 0, SHASH_CR_MT_BIGLOCK},
			{"no hash function", nullptr, 20, 4, 1024, 0},
			{"heads block size overflows", prefix_hash, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, SHASH_CR_MT_MANYLOCK},
			// 2^53 bytes of heads: the allocator refuses after the table object was made.
			{"heads block cannot be had", prefix_hash, 0xFFFFFF00, 0xFFFFFF00, 1u << 20, SHASH_CR_MT_BIGLOCK},
			{"heads block cannot be had, untracked", prefix_hash, 0xFFFFFF00, 0xFFFFFF00, 1u << 20, SHASH_CR_UNTRACKED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Preset to a bogus non-null pointer so the check below sees create store NULL on failure.
		shash *h = reinterpret_cast<shash *>(0x1);
		EXPECT_EQ(shash_create(&h, c.fn, c.key_len, c.value_len, c.buckets, c.flags), SHASH_ERR);
		EXPECT_EQ(h, nullptr);
	}
	// A null output pointer is rejected.
	EXPECT_EQ(shash_create(nullptr, prefix_hash, 20, 4, 8, 0), SHASH_ERR);

	// One bucket is enough for a working table.
	shash *h = nullptr;
	ASSERT_EQ(shash_create(&h, prefix_hash, 20, 4, 1, 0), SHASH_OK);
	// The rest of the key is zero, so prefix_hash gives 1, and the single bucket holds it.
	uint8_t key[20] = {1};
	uint32_t v = 9;
	EXPECT_EQ(shash_put(h, key, &v), SHASH_OK);
	EXPECT_EQ(shash_get_size(h), 1u);
	shash_destroy(h);
}

} // namespace
