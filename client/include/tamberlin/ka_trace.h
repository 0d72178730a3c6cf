// Where an asynchronous write waits: each write carries the time of each
// stage it passed, from the digest-log read that found it to the end of its
// callback, and the finished writes add their waits to process-wide sums that
// are written out every KA_TRACE_EVERY writes (to the file named by the
// environment variable KA_TRACE_OUT, else to standard error).
//
// Compiled in only with KA_TRACE_WAITS (cmake -DFERRY_TRACE_WAITS=ON); without
// it every KA_TRACE(...) is empty and the work item carries no marks, so the
// engine and the shipper pay nothing.
//
// Threads: the marks of the caller's stages live in thread_local storage of
// the thread that sends the write; ka_trace_add may run on any thread.
#pragma once

#include <cstdint>

enum ka_trace_mark {
	KA_TRACE_READ,     // the digest-log batch that held the write was read
	KA_TRACE_FETCHED,  // its record came back from the local cluster
	KA_TRACE_HANDED,   // the shipper handed it to the engine (first try)
	KA_TRACE_ACCEPTED, // the in-flight limit let it in
	KA_TRACE_SENT,     // the request was on the connection
	KA_TRACE_TAKEN,    // a receiver took the item into its wait
	KA_TRACE_REPLIED,  // the reply head was read
	KA_TRACE_DONE,     // the callback returned
	KA_TRACE_MARKS
};

#ifdef KA_TRACE_WAITS
constexpr uint64_t KA_TRACE_EVERY = 100000;
// Monotonic microseconds.
uint64_t ka_trace_now_us(void);
// The caller's marks (READ, FETCHED, HANDED) for the next write this thread
// sends; the engine copies them into the write.
extern thread_local uint64_t ka_trace_caller[KA_TRACE_ACCEPTED];
// One finished write's marks (0: stage not seen): its waits join the sums.
void ka_trace_add(const uint64_t *marks);
#define KA_TRACE(...) __VA_ARGS__
#else
#define KA_TRACE(...)
#endif
