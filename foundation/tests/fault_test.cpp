// The fault log: line format, filter and sink levels, name tables, sink
// registration, and the ends of a CRITICAL event. Sink output is read back
// from files in the test directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "tamberlin/fault.h"

namespace {

using namespace fault_fixture;

// Each macro in its own function so that the expected location is known.
int warning_line;
void
log_warning()
{
	// Holds the line of the next call for the expected location.
	warning_line = __LINE__ + 1;
	// In the expected WARNING line the function slot between the colons is empty.
	ox_warning(QM_FERRY, "queue full");
}

int info_line;
void
log_info()
{
	info_line = __LINE__ + 1;
	// INFO also leaves the function slot empty.
	ox_info(OX_SOCKET, "port %d", 3000);
}

int debug_line;
void
log_debug()
{
	debug_line = __LINE__ + 1;
	// DEBUG lines carry the function name.
	ox_debug(OX_RBUFFER, "seg %s", "7");
}

int detail_line;
void
log_detail()
{
	detail_line = __LINE__ + 1;
	ox_detail(QM_CFG, "x");
}

int assert_line;
void
log_assert()
{
	assert_line = __LINE__ + 1;
	// A false condition logs at the given severity in QM_INFO, printed as "info", with the
	// function name.
	ox_assert(1 == 2, QM_INFO, OX_THR, OX_WARNING, "bad %u", 5u);
	// A true condition writes nothing; want holds one assert line.
	ox_assert(1 == 1, QM_INFO, OX_THR, OX_WARNING, "never");
}

int nostack_line;
void
log_nostack()
{
	nostack_line = __LINE__ + 1;
	// The short form prints "(file:line)" with no function slot at all.
	ox_assert_nostack(false, OX_ALLOC, OX_THR, OX_INFO, "short");
}

void
log_no_location()
{
	ox_fault_event(OX_MISC, OX_THR, OX_INFO, NULL, "ignored", 9, "bare");
	ox_fault_event_nostack(OX_MISC, OX_THR, OX_INFO, NULL, 9, "bare short");
}

TEST_F(FaultLog, LineFormatOfEveryForm)
{
	std::string path = tmp_path("format");
	// DETAIL for every context, so every level written here reaches the file.
	active_file_sink(path, "detail");

	time_t from = time(NULL);
	log_warning();
	log_info();
	log_debug();
	log_detail();
	log_assert();
	log_nostack();
	log_no_location();
	time_t to = time(NULL);

	auto ln = [](int n) { return std::to_string(n); };
	const std::vector<std::string> want = {
			"WARNING (relay): (fault_test.cpp::" + ln(warning_line) + ") queue full\n",
			"INFO (ox:socket): (fault_test.cpp::" + ln(info_line) + ") port 3000\n",
			"DEBUG (ox:rbuffer): (fault_test.cpp:log_debug:" + ln(debug_line) + ") seg 7\n",
			"DETAIL (config): (fault_test.cpp:log_detail:" + ln(detail_line) + ") x\n",
			"WARNING (info): (fault_test.cpp:log_assert:" + ln(assert_line) + ") bad 5\n",
			"INFO (ox:alloc): (fault_test.cpp:" + ln(nostack_line) + ") short\n",
			"INFO (ox:misc): bare\n",
			"INFO (ox:misc): bare short\n",
	};
	auto got = lines_of(slurp(path));
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_TRUE(line_is(got[i], from, to, want[i])) << "line " << i;
}

TEST_F(FaultLog, TextIsCutTo1021CharactersBeforeTheNewline)
{
	std::string path = tmp_path("cut");
	active_file_sink(path, "info");

	// Every time prefix has the same length, so one message length per case
	// puts the whole text just under, at, or past the cut.
	time_t from = time(NULL);
	// head is the prefix length; each message is len - head long, so the whole text is len
	// characters. For len 1500 the line keeps 1021 characters and then the newline.
	const size_t head = time_prefix(from).size() + strlen("INFO (ox:misc): ");
	const std::vector<size_t> text_lengths = {1020, 1021, 1022, 1023, 1500, 5000};
	for (size_t len : text_lengths)
		ox_fault_event(OX_MISC, OX_THR, OX_INFO, NULL, NULL, 0, "%s", std::string(len - head, 'm').c_str());
	time_t to = time(NULL);

	auto got = lines_of(slurp(path));
	ASSERT_EQ(got.size(), text_lengths.size());
	for (size_t i = 0; i < got.size(); i++) {
		// Texts up to 1021 characters are kept whole.
		size_t kept = std::min<size_t>(text_lengths[i], 1021);
		EXPECT_EQ(got[i].size(), kept + 1);
		EXPECT_TRUE(line_is(got[i], from, to, "INFO (ox:misc): " + std::string(kept - head, 'm') + "\n"))
				<< text_lengths[i];
	}
}

// Holding a sink changes nothing yet. The filter stays CRITICAL, so warning and info are dropped
// before any output.
TEST_F(FaultLog, BeforeActivationOnlyCriticalPassesAndGoesToStderr)
{
	ASSERT_NE(ox_fault_sink_hold(tmp_path("held").c_str()), nullptr);
	::testing::internal::CaptureStderr();
	ox_warning(OX_MISC, "w");
	ox_info(OX_MISC, "i");
	EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
	EXPECT_FALSE(ox_context_at_severity(OX_MISC, OX_WARNING));
	EXPECT_TRUE(ox_context_at_severity(OX_MISC, OX_CRITICAL));
}

TEST_F(FaultLog, WithNoActiveSinkOnlyWarningReachesStderr)
{
	ox_fault_sink *s = ox_fault_sink_hold(tmp_path("nosink").c_str());
	ASSERT_NE(s, nullptr);
	// The filter now admits INFO of QM_FERRY, but with no active sink only
	// CRITICAL and WARNING lines have somewhere to go.
	ASSERT_EQ(ox_fault_sink_setcontext(s, "relay", "info"), 0);
	// setcontext on a held sink already wrote the filter entry.
	EXPECT_TRUE(ox_context_at_severity(QM_FERRY, OX_INFO));

	::testing::internal::CaptureStderr();
	time_t from = time(NULL);
	// With a null file the line has no location part.
	ox_fault_event(QM_FERRY, OX_THR, OX_WARNING, NULL, NULL, 0, "to stderr");
	ox_fault_event(QM_FERRY, OX_THR, OX_INFO, NULL, NULL, 0, "dropped");
	time_t to = time(NULL);
	EXPECT_TRUE(line_is(::testing::internal::GetCapturedStderr(), from, to, "WARNING (relay): to stderr\n"));
}

// Each name table is indexed by its enum and has a null entry at the UNDEF value.
TEST_F(FaultLog, NameTables)
{
	EXPECT_STREQ(ox_fault_severity_strings[OX_DETAIL], "DETAIL");
	EXPECT_EQ(ox_fault_severity_strings[OX_FAULT_SEVERITY_UNDEF], nullptr);
	EXPECT_STREQ(ox_fault_scope_strings[OX_THR], "THREAD");
	EXPECT_STREQ(ox_fault_context_strings[OX_MISC], "ox:misc");
	EXPECT_STREQ(ox_fault_context_strings[QM_FERRY], "relay");
	EXPECT_STREQ(ox_fault_context_strings[OX_RBUFFER], "ox:rbuffer");
	EXPECT_STREQ(ox_fault_context_strings[OX_JEM], "ox:jem");
	EXPECT_EQ(ox_fault_context_strings[OX_FAULT_CONTEXT_UNDEF], nullptr);
	for (int i = 0; i < OX_FAULT_CONTEXT_UNDEF; i++)
		EXPECT_NE(ox_fault_context_strings[i], nullptr) << i;
}

// The text matches when it is a case-insensitive prefix of a level name. The empty text and the
// shared prefix "de" resolve to DETAIL, and "DEB" to DEBUG. Text longer than the name fails.
TEST_F(FaultLog, SeverityNamesArePrefixesInAnyCase)
{
	struct {
		const char *text;
		int level; // -1: no match
	} cases[] = {
			{"", OX_DETAIL},
			{"D", OX_DETAIL},
			{"de", OX_DETAIL},
			{"DEB", OX_DEBUG},
			{"c", OX_CRITICAL},
			{"warn", OX_WARNING},
			{"Info", OX_INFO},
			{"detail", OX_DETAIL},
			{"CRITICALS", -1},
			{"informational", -1},
			{"x", -1},
	};
	ox_fault_sink *s = ox_fault_sink_hold(tmp_path("sev").c_str());
	ASSERT_NE(s, nullptr);
	for (auto &c : cases) {
		// Reset to UNDEF before each try, so an UNDEF result shows a failed parse wrote nothing.
		s->limit[QM_INFO] = OX_FAULT_SEVERITY_UNDEF;
		EXPECT_EQ(ox_fault_sink_addcontext(s, "info", c.text), c.level < 0 ? -1 : 0) << c.text;
		EXPECT_EQ((int)s->limit[QM_INFO], c.level < 0 ? (int)OX_FAULT_SEVERITY_UNDEF : c.level) << c.text;
	}
}

// A context matches when its name begins the text, in any case. Where two names do, as "info" and
// "info-port", or "ox:arena" and "ox:arenax", the longer name is the one chosen. An empty or
// too-short text matches nothing.
TEST_F(FaultLog, ContextNamesMatchTheStartOfTheText)
{
	struct {
		const char *text;
		int context; // -1: no match
	} cases[] = {
			{"info-port", QM_INFO_PORT},
			{"info", QM_INFO},
			{"INFO-PORT", QM_INFO_PORT},
			{"relay-x", QM_FERRY},
			{"ox:arenah", OX_ARENA},
			{"ox:arenax", OX_ARENAX},
			{"ox:rbuffer", OX_RBUFFER},
			{"inf", -1},
			{"nothing", -1},
			{"", -1},
	};
	ox_fault_sink *s = ox_fault_sink_hold(tmp_path("ctx").c_str());
	ASSERT_NE(s, nullptr);
	for (auto &c : cases) {
		// All contexts back to INFO, so only the matched one may differ afterwards.
		for (auto &l : s->limit)
			l = OX_INFO;
		EXPECT_EQ(ox_fault_sink_addcontext(s, c.text, "debug"), c.context < 0 ? -1 : 0) << c.text;
		for (int i = 0; i < OX_FAULT_CONTEXT_UNDEF; i++)
			EXPECT_EQ(s->limit[i], i == c.context ? OX_DEBUG : OX_INFO) << c.text << " " << i;
	}
}

TEST_F(FaultLog, AnySetsEveryContextOnlyInAddcontextOrWithNullSink)
{
	ox_fault_sink *a = ox_fault_sink_hold(tmp_path("any_a").c_str());
	ox_fault_sink *b = ox_fault_sink_hold(tmp_path("any_b").c_str());
	// "any" in addcontext sets every context of the sink.
	ASSERT_EQ(ox_fault_sink_addcontext(a, "ANY", "Detail"), 0);
	for (auto l : a->limit)
		EXPECT_EQ(l, OX_DETAIL);
	// Held but not active: levels recorded, filter untouched.
	for (auto f : ox_fault_filter)
		EXPECT_EQ(f, OX_CRITICAL);

	// setcontext with a given sink refuses "any" and leaves its limits as they were.
	EXPECT_EQ(ox_fault_sink_setcontext(b, "any", "debug"), -1);
	for (auto l : b->limit)
		EXPECT_EQ(l, OX_INFO);

	// Activation sets each filter entry from the sinks, here DETAIL from sink a.
	ASSERT_EQ(ox_fault_sink_activate_all_held(), 0);
	for (auto f : ox_fault_filter)
		EXPECT_EQ(f, OX_DETAIL);

	// A NULL sink serves every active sink, and the filter follows the most
	// permissive of them.
	ASSERT_EQ(ox_fault_sink_setcontext(NULL, "any", "warning"), 0);
	for (auto *s : {a, b})
		for (auto l : s->limit)
			EXPECT_EQ(l, OX_WARNING);
	for (auto f : ox_fault_filter)
		EXPECT_EQ(f, OX_WARNING);
	// An unknown level text fails even with a null sink.
	EXPECT_EQ(ox_fault_sink_addcontext(NULL, "any", "bogus"), -1);
}

TEST_F(FaultLog, FilterFollowsTheMostPermissiveSinkUnlessSetDirectly)
{
	std::string pa = tmp_path("lvl_info"), pb = tmp_path("lvl_debug");
	ox_fault_sink *a = ox_fault_sink_hold(pa.c_str());
	ox_fault_sink *b = ox_fault_sink_hold(pb.c_str());
	ASSERT_EQ(ox_fault_sink_addcontext(b, "relay", "debug"), 0);
	ASSERT_EQ(ox_fault_sink_activate_all_held(), 0);
	// DEBUG comes from sink b; QM_QM keeps INFO, the default of both sinks.
	EXPECT_EQ(ox_fault_filter[QM_FERRY], OX_DEBUG);
	EXPECT_EQ(ox_fault_filter[QM_QM], OX_INFO);

	// Only b takes DEBUG; the INFO line reaches both sinks.
	ox_debug(QM_FERRY, "debug one");
	ox_info(QM_FERRY, "info one");

	// Lowering the DEBUG sink by addcontext recomputes: the INFO sink holds
	// the filter at INFO.
	ASSERT_EQ(ox_fault_sink_addcontext(b, "relay", "warning"), 0);
	EXPECT_EQ(ox_fault_filter[QM_FERRY], OX_INFO);
	// b's relay limit is now WARNING, so only a takes this line.
	ox_info(QM_FERRY, "info two");

	// setcontext sets the filter directly: the INFO sink stops getting INFO.
	ASSERT_EQ(ox_fault_sink_setcontext(b, "relay", "warning"), 0);
	// The filter drops INFO before any sink sees it, though a's limit still says INFO.
	EXPECT_EQ(ox_fault_filter[QM_FERRY], OX_WARNING);
	EXPECT_EQ(a->limit[QM_FERRY], OX_INFO);
	ox_info(QM_FERRY, "info three");
	ox_warning(QM_FERRY, "warning one");

	auto has = [](const std::string &text, const char *msg) {
		return text.find(std::string(") ") + msg + "\n") != std::string::npos;
	};
	std::string ta = slurp(pa), tb = slurp(pb);
	EXPECT_FALSE(has(ta, "debug one"));
	EXPECT_TRUE(has(tb, "debug one"));
	EXPECT_TRUE(has(ta, "info one"));
	EXPECT_TRUE(has(tb, "info one"));
	EXPECT_TRUE(has(ta, "info two"));
	EXPECT_FALSE(has(tb, "info two"));
	EXPECT_FALSE(has(ta, "info three"));
	EXPECT_TRUE(has(ta, "warning one"));
	EXPECT_TRUE(has(tb, "warning one"));
	// Each file holds exactly the three lines checked for it above.
	EXPECT_EQ(lines_of(ta).size(), 3u);
	EXPECT_EQ(lines_of(tb).size(), 3u);
}

TEST_F(FaultLog, HoldAndActivate)
{
	std::string file = tmp_path("mode");
	{
		// Existing content shows activation appends instead of truncating.
		std::ofstream pre(file);
		pre << "earlier\n";
	}
	std::string fresh = tmp_path("fresh");
	ox_fault_sink *e1 = ox_fault_sink_hold("stderr");
	// "stderr2" also maps to descriptor 2.
	ox_fault_sink *e2 = ox_fault_sink_hold("stderr2");
	ox_fault_sink *f = ox_fault_sink_hold(file.c_str());
	ox_fault_sink *n = ox_fault_sink_hold(fresh.c_str());
	ASSERT_TRUE(e1 && e2 && f && n);
	EXPECT_EQ(f->path, file);
	EXPECT_NE(f->path, file.c_str()) << "the sink keeps its own copy";
	// Holding only records the sinks; none is active yet.
	EXPECT_EQ(ox_fault_sinks_inuse, 0);

	// A zero umask shows the library's own 0600 on the new file.
	mode_t old = umask(0);
	int rv = ox_fault_sink_activate_all_held();
	umask(old);
	ASSERT_EQ(rv, 0);
	EXPECT_EQ(ox_fault_sinks_inuse, 4);
	EXPECT_EQ(e1->fd, 2);
	EXPECT_EQ(e2->fd, 2);
	struct stat st;
	ASSERT_EQ(stat(fresh.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_EQ(fcntl(f->fd, F_GETFL) & (O_APPEND | O_NONBLOCK | O_ACCMODE), O_APPEND | O_NONBLOCK | O_WRONLY);

	f->fd = dup(f->fd);
	e1->fd = e2->fd = open("/dev/null", O_WRONLY); // keep the test output clean
	ox_fault_event(OX_MISC, OX_THR, OX_INFO, NULL, NULL, 0, "appended");
	// The earlier content is still first.
	EXPECT_EQ(slurp(file).substr(0, 8), "earlier\n");
	EXPECT_NE(slurp(file).find("INFO (ox:misc): appended\n"), std::string::npos);

	// ids are slot indexes in the active table.
	EXPECT_EQ(ox_fault_sink_get_id(0), e1);
	EXPECT_EQ(ox_fault_sink_get_id(3), n);
	EXPECT_EQ(ox_fault_sink_get_id(4), nullptr) << "the slot after the last active sink is past the table";
	EXPECT_EQ(ox_fault_sink_get_id(-1), nullptr);
}

// OX_FAULT_SINKS_MAX holds succeed; one more returns null and leaves the count.
TEST_F(FaultLog, NinthHoldFails)
{
	for (int i = 0; i < OX_FAULT_SINKS_MAX; i++)
		ASSERT_NE(ox_fault_sink_hold("stderr"), nullptr);
	EXPECT_EQ(ox_fault_sink_hold("stderr"), nullptr);
	EXPECT_EQ(num_held_fault_sinks, OX_FAULT_SINKS_MAX);
	// Nothing is active, so id 8 has no sink.
	EXPECT_EQ(ox_fault_sink_get_id(8), nullptr);
}

TEST_F(FaultLog, ActivationFailureLeavesNoSinkActive)
{
	ASSERT_NE(ox_fault_sink_hold("stderr"), nullptr);
	std::string bad = tmp_path("nodir") + "/sub/x.log";
	ASSERT_NE(ox_fault_sink_hold(bad.c_str()), nullptr);
	::testing::internal::CaptureStderr();
	// The stderr sink is held first, then the unopenable path; activation returns -1 and no sink
	// stays active.
	EXPECT_EQ(ox_fault_sink_activate_all_held(), -1);
	// The stderr sink raised the filter of ox:misc before the failure, so
	// the warning passes it and, with no sink left active, reaches stderr.
	std::string err = ::testing::internal::GetCapturedStderr();
	// The warning comes from fault.cpp and names the path and the errno text.
	EXPECT_NE(err.find("WARNING (ox:misc): (fault.cpp::"), std::string::npos) << err;
	EXPECT_NE(err.find(") can't open " + bad + ": No such file or directory\n"), std::string::npos) << err;
	EXPECT_EQ(ox_fault_sinks_inuse, 0);
}

TEST_F(FaultLog, SecondActivationOpensOnlyNewSinks)
{
	std::string p1 = tmp_path("act1"), p2 = tmp_path("act2");
	ox_fault_sink *a = active_file_sink(p1, "info");
	int fd = a->fd;
	ASSERT_NE(ox_fault_sink_hold(p2.c_str()), nullptr);
	ASSERT_EQ(ox_fault_sink_activate_all_held(), 0);
	EXPECT_EQ(ox_fault_sinks_inuse, 2);
	// The first sink's descriptor is kept, not reopened.
	EXPECT_EQ(a->fd, fd);
}

TEST_F(FaultLog, FailedSinkWriteIsReportedAndTheNextSinkStillServed)
{
	std::string p1 = tmp_path("wfail1"), p2 = tmp_path("wfail2");
	ox_fault_sink_hold(p1.c_str());
	ox_fault_sink_hold(p2.c_str());
	ASSERT_EQ(ox_fault_sink_activate_all_held(), 0);
	// The closed descriptor set to -1 makes the write to sink 0 fail with EBADF.
	close(ox_fault_sinks[0].fd);
	ox_fault_sinks[0].fd = -1;

	::testing::internal::CaptureStderr();
	ox_info(OX_MISC, "still here");
	// The failure is written to stderr, and the line still goes to sink 1.
	EXPECT_EQ(::testing::internal::GetCapturedStderr(),
			"internal failure in fault message write: Bad file descriptor\n");
	EXPECT_NE(slurp(p2).find("still here\n"), std::string::npos);
}

TEST(FaultStrerror, SystemTextsAndUnknown)
{
	// A known errno gives the system text, and 0 gives "Success".
	EXPECT_STREQ(ox_strerror(ENOENT), "No such file or directory");
	EXPECT_STREQ(ox_strerror(0), "Success");
	for (int err : {-1, 100000}) {
		// errno is cleared first, so EINVAL afterwards shows the call set it.
		errno = 0;
		EXPECT_STREQ(ox_strerror(err), "Unknown error");
		EXPECT_EQ(errno, EINVAL);
	}
}

// --- the ends of a CRITICAL event ---------------------------------------

using FaultLogDeathTest = FaultLog;

TEST_F(FaultLogDeathTest, CriticalBeforeActivationGoesToStderrAndAborts)
{
	// The threadsafe style re-runs the test body in the child.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// With no sink the line goes to stderr, nothing follows it and the process ends with SIGABRT.
	// The time prefix ends in "GMT".
	EXPECT_EXIT(ox_crash(OX_MISC, OX_GLOBAL, "fatal %d", 42), ::testing::KilledBySignal(SIGABRT),
			"GMT: CRITICAL GLOBAL \\(ox:misc\\): \\(fault_test.cpp:TestBody:[0-9]+\\) fatal 42\n$");
}

// A scope value that is none of the three ends nothing: the line is
// written (with an empty scope name) and both forms return to the caller.
TEST_F(FaultLogDeathTest, CriticalWithAnUnknownScopeReturns)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const ox_fault_scope odd = (ox_fault_scope)7;
	// The two spaces are an empty scope name between "CRITICAL" and the context.
	EXPECT_EXIT(
			{
				ox_crash(OX_MISC, odd, "odd %d", 1);
				ox_crash_nostack(OX_MISC, odd, "odd %d", 2);
				fprintf(stderr, "returned\n");
				exit(0);
			},
			::testing::ExitedWithCode(0),
			"CRITICAL  \\(ox:misc\\): .*odd 1\n(.|\n)*CRITICAL  \\(ox:misc\\): .*odd 2\nreturned\n$");
}

TEST_F(FaultLogDeathTest, CriticalWritesLineAndBacktraceToEverySinkThenAborts)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	std::string p1 = shared_tmp_path("crit1"), p2 = shared_tmp_path("crit2");
	// Both files start empty, so only the crash's lines are read back.
	unlink(p1.c_str());
	unlink(p2.c_str());
	ox_fault_sink_hold(p1.c_str());
	ox_fault_sink *quiet = ox_fault_sink_hold(p2.c_str());
	// A sink at CRITICAL still gets the critical line and backtrace.
	ox_fault_sink_addcontext(quiet, "any", "critical");
	ASSERT_EQ(ox_fault_sink_activate_all_held(), 0);

	EXPECT_EXIT(ox_crash(OX_RBUFFER, OX_PROCESS, "gone"), ::testing::KilledBySignal(SIGABRT), "");

	for (const auto &p : {p1, p2}) {
		auto got = lines_of(slurp(p));
		// The critical line plus at least one backtrace frame.
		ASSERT_GE(got.size(), 2u) << p;
		EXPECT_NE(got[0].find("GMT: CRITICAL PROCESS (ox:rbuffer): (fault_test.cpp:"), std::string::npos);
		EXPECT_NE(got[0].find(") gone\n"), std::string::npos);
		// At most OX_FAULT_BACKTRACE_DEPTH frame lines follow.
		ASSERT_LE(got.size(), 1u + OX_FAULT_BACKTRACE_DEPTH);
		// Frame lines are numbered from 0 in file order.
		for (size_t j = 1; j < got.size(); j++)
			EXPECT_EQ(got[j].rfind("critical error: backtrace: frame " + std::to_string(j - 1) + " ", 0), 0u) << got[j];
		// The program exports its symbols, so the frames name functions.
		EXPECT_NE(slurp(p).find("ox_fault_event"), std::string::npos);
	}
}

void
ignore_sigint()
{
	signal(SIGINT, SIG_IGN);
}

void
returning_handler(int)
{}

void
returning_sigint_handler()
{
	signal(SIGINT, returning_handler);
}

TEST_F(FaultLogDeathTest, ShortFormRaisesSigintAndNeverRunsOn)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The short form has no function slot and ends the process with SIGINT.
	EXPECT_EXIT(ox_crash_nostack(QM_CFG, OX_GLOBAL, "bad value %s", "x"), ::testing::KilledBySignal(SIGINT),
			"GMT: CRITICAL GLOBAL \\(config\\): \\(fault_test.cpp:[0-9]+\\) bad value x\n$");

	// A process that started with SIGINT ignored, or whose handler returns,
	// must still end on a fatal configuration error.
	for (void (*prepare)() : {ignore_sigint, returning_sigint_handler})
		EXPECT_EXIT(
				{
					prepare();
					ox_crash_nostack(QM_CFG, OX_PROCESS, "bad value");
					fprintf(stderr, "ran on\n");
					exit(0);
				},
				::testing::KilledBySignal(SIGABRT), "CRITICAL PROCESS \\(config\\)");
}

// A daemon's start-up: a CRITICAL line of either form ends the process with
// the status given, no abort and no SIGINT, and reaches standard error as
// well as the file sink; with the exit unset the ends are as before, and a
// sink on standard error does not get the line twice.
TEST_F(FaultLogDeathTest, StartUpCriticalExitsWithItsStatusAndReachesStderr)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	std::string path = shared_tmp_path("startup");
	unlink(path.c_str());
	ox_fault_sink_hold(path.c_str());
	ASSERT_EQ(ox_fault_sink_activate_all_held(), 0);
	// The regex is anchored at both ends, so stderr holds only this one line.
	EXPECT_EXIT(
			{
				ox_fault_set_critical_stderr(true);
				ox_fault_set_critical_exit(1);
				ox_crash(QM_FERRY, OX_GLOBAL, "refused %s", "file");
			},
			::testing::ExitedWithCode(1),
			"^[A-Z][a-z][a-z] [0-9]+ [0-9]+ [0-9:]+ GMT: CRITICAL GLOBAL \\(relay\\): "
			"\\(fault_test.cpp:TestBody:[0-9]+\\) refused file\n$");
	// The file sink still got the line and its backtrace when the process exited rather than
	// aborting.
	EXPECT_NE(slurp(path).find(") refused file\n"), std::string::npos);
	EXPECT_NE(slurp(path).find("critical error: backtrace: frame 0 "), std::string::npos);
	// The short form also exits with the status given, here 3.
	EXPECT_EXIT(
			{
				ox_fault_set_critical_stderr(true);
				ox_fault_set_critical_exit(3);
				ox_crash_nostack(QM_CFG, OX_PROCESS, "bad value");
			},
			::testing::ExitedWithCode(3), "CRITICAL PROCESS \\(config\\): \\(fault_test.cpp:[0-9]+\\) bad value\n$");
	// Set back: the form's own end, and the line only in the file.
	EXPECT_EXIT(
			{
				ox_fault_set_critical_exit(1);
				ox_fault_set_critical_exit(-1);
				ox_crash(QM_FERRY, OX_GLOBAL, "as before");
			},
			::testing::KilledBySignal(SIGABRT), "^$");
	// With the exit reset to -1 the short form is ended by SIGINT again, and nothing reaches
	// stderr.
	EXPECT_EXIT(
			{
				ox_fault_set_critical_exit(-1);
				ox_crash_nostack(QM_CFG, OX_GLOBAL, "as before");
			},
			::testing::KilledBySignal(SIGINT), "^$");
}

TEST_F(FaultLogDeathTest, StartUpCriticalIsNotRepeatedToAStderrSink)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The only sink is on stderr, so the regex allows exactly one line.
	ox_fault_sink_hold("stderr");
	ASSERT_EQ(ox_fault_sink_activate_all_held(), 0);
	EXPECT_EXIT(
			{
				ox_fault_set_critical_stderr(true);
				ox_fault_set_critical_exit(1);
				ox_crash_nostack(QM_CFG, OX_GLOBAL, "once");
			},
			::testing::ExitedWithCode(1), "^[^\n]*\\) once\n$");
}

// --- thread scope ---------------------------------------------------------

struct ThreadEnd {
	// Picks the short form instead of the one with a backtrace.
	bool nostack;
	// Runs the thread with cancellation disabled before the critical call.
	bool cancel_disabled;
	// Set only if the critical call returned to the thread.
	bool returned = false;
};

void *
critical_thread(void *arg)
{
	auto *t = static_cast<ThreadEnd *>(arg);
	// The thread must end even with cancellation disabled.
	if (t->cancel_disabled)
		pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, NULL);
	if (t->nostack)
		ox_crash_nostack(OX_MISC, OX_THR, "thread gone");
	else
		ox_crash(OX_MISC, OX_THR, "thread gone");
	// Reaching here would mean the thread-scope critical returned.
	t->returned = true;
	return NULL;
}

TEST_F(FaultLog, ThreadScopeEndsOnlyTheCallingThread)
{
	std::string path = tmp_path("thr");
	active_file_sink(path, "info");
	for (bool nostack : {false, true})
		for (bool disabled : {false, true}) {
			ThreadEnd t{nostack, disabled};
			pthread_t th;
			ASSERT_EQ(pthread_create(&th, NULL, critical_thread, &t), 0);
			ASSERT_EQ(pthread_join(th, NULL), 0);
			// Each of the four runs ends only its thread; the join still succeeds.
			EXPECT_FALSE(t.returned) << "nostack " << nostack << " cancel disabled " << disabled;
		}
	std::string text = slurp(path);
	size_t n = 0;
	for (const auto &l : lines_of(text))
		n += l.find("CRITICAL THREAD (ox:misc): (fault_test.cpp:") != std::string::npos;
	// One CRITICAL THREAD line per run.
	EXPECT_EQ(n, 4u);
	// The full form also wrote a backtrace.
	EXPECT_NE(text.find("critical error: backtrace: frame 0 "), std::string::npos);
}

} // namespace
