// What a test or a bench reads straight from a digest-log file and the
// daemon's surroundings, without the ring buffer's reader: the digests every
// written segment holds, and (free_port.h) a port for a daemon's info server.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tamberlin/ferry.h"
#include "tamberlin/rbuffer.h"
#include "testkit/free_port.h"

// The digests of every record the digest log at path holds, segment by
// segment in file order, whatever its start: a log that never turned holds
// its records in the order they were written.
inline std::vector<std::string>
testkit_dlog_digests(const std::string &path)
{
	std::vector<std::string> out;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0) {
		return out;
	}
	ox_rbuffer_seg seg;
	for (int64_t off = RBUFFER_FILE_HEADER_SIZE; pread(fd, &seg, sizeof(seg), off) == (ssize_t)sizeof(seg);
			off += RBUFFER_SEG_SIZE) {
		if (seg.magic != RBUFFER_SEG_MAGIC) {
			continue;
		}
		for (int i = 0; i < seg.num_recs && (size_t)(i + 1) * FERRY_MSG_ONDISK_SIZE <= sizeof(seg.data); i++) {
			const auto *rec = (const ferry_msg_ondisk *)(seg.data + (size_t)i * FERRY_MSG_ONDISK_SIZE);
			out.push_back(std::string((const char *)rec->diginfo.digest, 20));
		}
	}
	close(fd);
	return out;
}
