// A power loss end to end: the digest log as the disk may hold it after one
// (one moment's header over a later moment's segments, or the other way
// round, across turns of the ring), and a daemon resumed on it ships every
// record the log still holds.
#include "road_e2e_fixture.h"

namespace {

using namespace road_e2e;

constexpr uint64_t kSegs = 20;
constexpr int64_t kSmallDlog = RBUFFER_FILE_HEADER_SIZE + (int64_t)kSegs * RBUFFER_SEG_SIZE;
constexpr uint64_t kPerSeg = RBUFFER_SEG_DATASIZE / FERRY_MSG_ONDISK_SIZE;

class PowerLossE2E : public RoadE2E {
  protected:
	// The configuration of the fixture with a digest log of kSegs segments,
	// so that a few thousand records turn the ring.
	void write_small_conf()
	{
		write_conf();
		std::string text = ferry_test_read_file(conf);
		std::string from = dlog + " 8M\n";
		size_t at = text.find(from);
		ASSERT_NE(at, std::string::npos);
		text.replace(at, from.size(), dlog + " " + std::to_string(kSmallDlog) + "\n");
		std::ofstream(conf) << text;
	}

	// The digest log's bytes after each of `ends` records were written, as
	// the daemon's writer writes them, with overwrite.
	std::vector<std::string> log_moments(const std::vector<uint64_t> &ends)
	{
		std::vector<std::string> out;
		ox_rbuffer *rb = ferry_test_open_dlog_at(dlog, kSmallDlog, true);
		EXPECT_NE(rb, nullptr);
		if (!rb) {
			return out;
		}
		uint64_t t0 = ox_clock_getabsolute() - 60000;
		uint64_t next = 0;
		for (uint64_t end : ends) {
			std::vector<ferry_msg_ondisk> buf;
			for (; next < end; next++) {
				uint8_t digest[20];
				fls_digest_of(next, digest);
				buf.push_back(ferry_test_digestinfo(1, digest, 1, t0 + next, 0, 0));
			}
			EXPECT_TRUE(ferry_test_write_dlog(rb, buf.data(), buf.size()));
			EXPECT_EQ(ox_rbuffer_persist(rb), 0);
			out.push_back(ferry_test_read_file(dlog));
		}
		ox_rbuffer_close(rb);
		return out;
	}
};

// Records 0 to 1949 fill the ring but for 50 (one turn), 2549 turn it
// once and 50 records more, 6949 two turns and a half more. Each image is
// one moment's header over another's segments; what it must ship is every
// record its segments hold from the header's start on, within the last turn
// of the ring before the newest.
TEST_F(PowerLossE2E, ResumeShipsEveryRecordTheLogHolds)
{
	const uint64_t kRecords = 6950;
	start_world(1);
	remote &dc = dcs[0];
	fls_preload(fls, "test", 0, kRecords, 40);
	std::vector<std::string> at = log_moments({1950, 2550, kRecords});
	ASSERT_EQ(at.size(), 3u);
	struct image {
		const char *what;
		int header, segments; // moments
		uint64_t first, count;
		const char *warning;
	} images[] = {
			{"header older, within a turn", 0, 1, 600, 1950, "holds segments written after its header"},
			{"header newer, after the ring turned", 1, 0, 1000, 950, "holds fewer records than its header names"},
			{"header older by more than a turn", 0, 2, 5000, 1950, "holds segments written after its header"},
	};
	script_lists();
	write_small_conf();
	for (const image &im : images) {
		SCOPED_TRACE(im.what);
		std::string f = at[(size_t)im.header].substr(0, RBUFFER_FILE_HEADER_SIZE) +
				at[(size_t)im.segments].substr(RBUFFER_FILE_HEADER_SIZE);
		std::ofstream(dlog, std::ios::binary | std::ios::trunc) << f;
		size_t mark = fake_node_request_count(dc.node());
		unlink(errlog.c_str());
		start_daemon("--resume");
		ASSERT_TRUE(log_has("Starting FERRY with resume"));
		EXPECT_TRUE(log_has(im.warning, 1000));
		EXPECT_TRUE(ferry_test_wait_until([&] { return dc.written_since(mark, im.first, im.count); }));
		stop_daemon(SIGKILL);
		restart_pipe();
	}
}

} // namespace
