// Children of a test that start afresh: see test_child.h.
#include "test_child.h"

#include "testkit/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

// Holds the process-wide environment that execve passes on, after the child's own entries.
const char kRoleVar[] = "TESTKIT_CHILD_ROLE";

} // namespace

const char *
testkit_child_role(void)
{
	return getenv(kRoleVar);
}

bool
testkit_child_is(const std::string &role)
{
	const char *mine = testkit_child_role();
	return mine && role == mine;
}

// Re-runs this binary filtered to the current test alone, with the role set; returns the child's
// pid, -1 outside a running test.
pid_t
testkit_child_start(const std::string &role, const std::vector<std::string> &env)
{
	const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
	if (!t) {
		return -1;
	}
	std::string self = "/proc/self/exe";
	std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
	std::vector<char *> argv = {self.data(), filter.data(), nullptr};
	std::vector<std::string> all = {std::string(kRoleVar) + "=" + role};
	all.insert(all.end(), env.begin(), env.end());
	// The role and the caller's entries come first; an inherited entry is dropped when its text
	// through '=' matches one of them, so "PATH=/x" replaces the inherited PATH.
	size_t ours = all.size();
	for (char **e = environ; *e; e++) {
		bool replaced = false;
		for (size_t i = 0; i < ours && !replaced; i++) {
			size_t eq = all[i].find('=');
			replaced = strncmp(*e, all[i].c_str(), eq + 1) == 0;
		}
		if (!replaced) {
			all.push_back(*e);
		}
	}
	// Built before fork, so the child only calls exec.
	std::vector<char *> envp;
	for (std::string &e : all) {
		envp.push_back(e.data());
	}
	envp.push_back(nullptr);
	sigset_t none;
	sigemptyset(&none);
	pid_t pid = fork();
	if (pid == 0) {
		// Only async-signal-safe calls here: the parent may have threads.
		int devnull = open("/dev/null", O_WRONLY);
		if (devnull > 1) {
			dup2(devnull, 1);
			close(devnull);
		}
		// Signals blocked in the forking thread would stay blocked across execve.
		sigprocmask(SIG_SETMASK, &none, nullptr);
		execve(self.c_str(), argv.data(), envp.data());
		// 127 tells the parent that execve failed.
		_exit(127);
	}
	return pid;
}

int
testkit_child_wait(pid_t pid, int limit_ms)
{
	// 999 means no child, or one still running at limit_ms; a death by signal N gives -N.
	if (pid <= 0) {
		return 999;
	}
	int st = 0;
	pid_t got = 0;
	testkit_wait_until([&] { return (got = waitpid(pid, &st, WNOHANG)) != 0; }, limit_ms);
	if (got == pid) {
		return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
	}
	// Killed and reaped so no zombie remains.
	kill(pid, SIGKILL);
	waitpid(pid, &st, 0);
	return 999;
}
