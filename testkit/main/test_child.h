// Children of a test that start afresh. A bare fork of a test process that
// runs (or ran) threads copies locks held by threads that are gone in the
// child; the child then waits on them for ever, and under the thread
// sanitizer a child that starts threads of its own can hang in the
// sanitizer's locks. So a test's child is the test program itself, forked
// and exec'd to run only the running test, as GoogleTest's "threadsafe"
// death tests are; its environment names the role it was started for, and
// the test reaches the code of that role on its second run.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The role this process was started for by testkit_child_start, or nullptr
// in a test's own process.
const char *testkit_child_role(void);

// Whether this process is the child started for role.
bool testkit_child_is(const std::string &role);

// Starts the test program afresh (fork and exec of /proc/self/exe) running
// only the test that calls this, as the child for role; env holds more
// NAME=value settings for it. Its standard output (the test runner's
// report, which the child never finishes) goes to /dev/null, its standard
// error stays the test's. Everything it needs is made before the fork: the
// child only execs. Its pid, or -1.
pid_t testkit_child_start(const std::string &role, const std::vector<std::string> &env = {});

// Waits up to limit_ms for the child to end: its exit status, or minus the
// signal that ended it; 999 when it still ran at the deadline (it is killed
// and reaped then).
int testkit_child_wait(pid_t pid, int limit_ms);
