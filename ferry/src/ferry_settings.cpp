/*
 * The table of settings (ferry_settings.h): one row per setting, read by the
 * configuration file's relay context, set-config, config-get and the
 * defaults. Most rows are keys of the relay context; a few are known to
 * set-config alone (relay-nw-timeout, and relay-dlog-logging, which has no
 * field). The relay context's other lines (its braces and its datacenter
 * blocks) are the parser's own, in utils.cpp. A new setting is a row here
 * and its field in utils.h; a function of its own only where it does more
 * than store its value.
 */
#include "ferry_settings.h"

#include <cstring>

// A FERRY_RANGE_ pair of utils.h as the row's bounds.
#define FERRY_ROW_RANGE(...)        FERRY_ROW_RANGE_(__VA_ARGS__)
#define FERRY_ROW_RANGE_(lo, hi)    .min = (lo), .max = (hi)
#define FERRY_ROW_PENDING(field, b) .bit = (b), .pending = &ferry_new_config::field

/* First the rows that config-get lists, in the order it lists them (a row's
 * get_alias just before its get_key); then the rows it leaves out: the one
 * only set-config takes, then the file's keys that no info command lists from
 * the table (get-config-extended adds enable-relay and forward-relay-writes
 * by hand). set-config looks rows up by set_rank, not by place. */
const ferry_setting FERRY_SETTINGS[] = {
		{.file_key = "timeout",
				.set_key = "relay-timeout",
				.get_key = "relay-timeout",
				.num = &ferry_config::ferry_timeout,
				.dflt = 30000,
				FERRY_ROW_RANGE(FERRY_RANGE_TIMEOUT),
				.set_rank = 1},
		{.file_key = "relay-threads",
				.file_alias = "threads",
				.set_key = "relay-threads",
				.get_key = "relay-threads",
				.num = &ferry_config::ferry_threads,
				.dflt = 3,
				FERRY_ROW_RANGE(FERRY_RANGE_THREADS),
				FERRY_ROW_PENDING(ferry_threads, FERRY_NUM_THREADS_CHANGE),
				.set_rank = 2},
		{.file_key = "relay-max-recs-inflight",
				.file_alias = "batch-size",
				.set_key = "relay-max-recs-inflight",
				.set_alias = "relay-ship-batch-size",
				.get_key = "relay-max-recs-inflight",
				.get_alias = "relay-ship-batch-size",
				.num = &ferry_config::ferry_max_recs_inflight,
				.dflt = 500,
				FERRY_ROW_RANGE(FERRY_RANGE_INFLIGHT),
				FERRY_ROW_PENDING(ferry_max_recs_inflight, FERRY_MAX_RECS_INFLIGHT_CHANGE),
				.set_rank = 4},
		{.file_key = "relay-read-batch-size",
				.set_key = "relay-read-batch-size",
				.get_key = "relay-read-batch-size",
				.num = &ferry_config::ferry_read_batch_size,
				.dflt = 500,
				FERRY_ROW_RANGE(FERRY_RANGE_BATCH_SIZE),
				FERRY_ROW_PENDING(ferry_read_batch_size, FERRY_READ_BATCH_SIZE_CHANGE),
				.set_rank = 5},
		{.file_key = "relay-write-batch-size",
				.set_key = "relay-write-batch-size",
				.get_key = "relay-write-batch-size",
				.num = &ferry_config::ferry_write_batch_size,
				.dflt = 100,
				FERRY_ROW_RANGE(FERRY_RANGE_BATCH_SIZE),
				FERRY_ROW_PENDING(ferry_write_batch_size, FERRY_WRITE_BATCH_SIZE_CHANGE),
				.set_rank = 6},
		// The live mode is an enum, set from the file's text by the checks.
		{.file_key = "relay-read-mode",
				.set_key = "relay-read-mode",
				.get_key = "relay-read-mode",
				.dflt = FERRY_MODE_BATCH_GET,
				FERRY_ROW_PENDING(ferry_read_mode, FERRY_RECORD_GET_MODE_CHANGE),
				.set_rank = 7,
				.file_fn = relay_cfg_read_mode,
				.set_text = ferry_set_read_mode,
				.get_fn = ferry_get_read_mode},
		{.file_key = "relay-read-threads",
				.set_key = "relay-read-threads",
				.get_key = "relay-read-threads",
				.num = &ferry_config::ferry_read_threads,
				.dflt = 1,
				FERRY_ROW_RANGE(FERRY_RANGE_READ_THREADS),
				FERRY_ROW_PENDING(ferry_read_threads, FERRY_RECORD_GET_THREADS_CHANGE),
				.set_rank = 8,
				.file_fn = relay_cfg_read_threads},
		{.file_key = "local-node-port",
				.set_key = "local-port",
				.get_key = "relay-local-port",
				.num = &ferry_config::ferry_local_port,
				.dflt = 0,
				FERRY_ROW_RANGE(FERRY_RANGE_PORT),
				.set_rank = 9},
		{.file_key = "digestlog-path",
				.file_alias = "relay-digestlog-path",
				.get_key = "relay-digestlog-size",
				.file_fn = relay_cfg_digestlog,
				.get_fn = ferry_get_digestlog_size},
		{.file_key = "relay-ship-delay",
				.set_key = "relay-ship-delay",
				.get_key = "relay-ship-delay",
				.num = &ferry_config::ferry_internal_shipping_delay,
				.dflt = 0,
				FERRY_ROW_RANGE(FERRY_RANGE_SHIP_DELAY),
				.set_rank = 10,
				.log = "FERRY shipping delay changed from %d to %d"},
		{.file_key = "relay-shipping-enabled",
				.set_key = "relay-shipping-enabled",
				.get_key = "relay-shipping-enabled",
				.flag = &ferry_config::ferry_shipping_enabled,
				.dflt = 1,
				.set_rank = 15,
				.log = "FERRY Shipping Enabled",
				.log_off = "FERRY Shipping Disabled"},
		{.file_key = "relay-check-data-before-delete",
				.set_key = "relay-check-data-before-delete",
				.get_key = "relay-check-data-before-delete",
				.flag = &ferry_config::ferry_check_data_before_delete,
				.dflt = 0,
				.set_rank = 16,
				.log = "FERRY Check Data Before Delete Enabled",
				.log_off = "FERRY Check Data Before Delete Disabled"},
		{.set_key = "relay-nw-timeout",
				.get_key = "relay-nw-timeout",
				.num = &ferry_config::ferry_nw_timeout,
				.dflt = 0,
				FERRY_ROW_RANGE(FERRY_RANGE_TIMEOUT),
				.set_rank = 3,
				.set_int = ferry_set_nw_timeout},
		{.file_key = "relay-hotkey-maxskip",
				.set_key = "relay-hotkey-maxskip",
				.get_key = "relay-hotkey-maxskip",
				.num = &ferry_config::ferry_hotkey_maxskip,
				.dflt = 5,
				FERRY_ROW_RANGE(FERRY_RANGE_HOTKEY_MAXSKIP),
				.set_rank = 11,
				.log = "FERRY hot key ship interval changed from %d to %d"},
		{.file_key = "relay-batch-retry-sleep",
				.set_key = "relay-batch-retry-sleep",
				.get_key = "relay-batch-retry-sleep",
				.num = &ferry_config::ferry_batch_retry_sleep,
				.dflt = 0,
				FERRY_ROW_RANGE(FERRY_RANGE_RETRY),
				.set_rank = 13,
				.log = "FERRY batch retry sleep interval changed from %d to %d"},
		{.file_key = "relay-batch-num-retry",
				.set_key = "relay-batch-num-retry",
				.get_key = "relay-batch-num-retry",
				.num = &ferry_config::ferry_batch_num_retry,
				.dflt = 0,
				FERRY_ROW_RANGE(FERRY_RANGE_RETRY),
				.set_rank = 12,
				.log = "FERRY batch retry count changed from %d to %d"},
		{.file_key = "relay-info-timeout",
				.set_key = "relay-info-timeout",
				.get_key = "relay-info-timeout",
				.num = &ferry_config::ferry_info_request_timeout_ms,
				.dflt = 500,
				FERRY_ROW_RANGE(FERRY_RANGE_INFO_TIMEOUT),
				.set_rank = 17,
				.set_int = ferry_set_info_timeout},
		{.file_key = "relay-forward-with-gencheck",
				.set_key = "relay-forward-with-gencheck",
				.get_key = "relay-forward-with-gencheck",
				.flag = &ferry_config::ferry_fwd_with_gencheck,
				.dflt = 0,
				.set_rank = 18,
				.log = "FERRY Forward With Generation Check Enabled",
				.log_off = "FERRY Forward With Generation Check Disabled",
				.get_fn = ferry_get_flag_number},
		// Kept at 0 or more by set-config: a negative threshold compresses
		// nothing, as 0 does, yet config-get would print it as
		// 18446744073709551615.
		{.file_key = "relay-compression-threshold",
				.set_key = "relay-compression-threshold",
				.get_key = "relay-compression-threshold",
				.num = &ferry_config::ferry_compression_threshold,
				.dflt = 0,
				FERRY_ROW_RANGE(FERRY_RANGE_COMPRESSION),
				.set_rank = 19,
				.set_int = ferry_set_compression_threshold},
		{.set_key = "relay-dlog-logging", .set_rank = 14, .set_bool = ferry_set_dlog_logging},
		{.file_key = "enable-relay", .flag = &ferry_config::ferry_global_enabled, .dflt = 0},
		{.file_key = "namedpipe-path", .file_alias = "relay-namedpipe-path", .file_fn = relay_cfg_namedpipe_path},
		{.file_key = "errorlog-path", .file_alias = "relay-errorlog-path", .file_fn = relay_cfg_errorlog},
		{.file_key = "info-port",
				.file_alias = "relay-info-port",
				.num = &ferry_config::ferry_info_port,
				.dflt = 0,
				FERRY_ROW_RANGE(FERRY_RANGE_PORT)},
		{.file_key = "digestlog-overwrite", .flag = &ferry_config::ferry_digestlog_overwrite, .dflt = 1},
		{.file_key = "digestlog-persist", .flag = &ferry_config::ferry_digestlog_persist, .dflt = 1},
		// Accepted for the server's sake; the value is not read.
		{.file_key = "forward-relay-writes",
				.num = &ferry_config::ferry_forward_ferrywrites,
				.dflt = 0,
				.file_ignored = true},
		{.file_key = "stop-writes-norelay",
				.num = &ferry_config::ferry_stop_writes_noferry,
				.dflt = 0,
				.file_ignored = true},
		{.file_key = "relay-delete-shipping-enabled",
				.flag = &ferry_config::ferry_delete_shipping_enabled,
				.dflt = 1,
				.file_ignored = true},
		{.file_key = "relay-nsup-deletes-enabled",
				.flag = &ferry_config::ferry_nsup_deletes_enabled,
				.dflt = 0,
				.file_ignored = true},
		{.file_key = "relay-pidfile", .file_fn = relay_cfg_pidfile},
		{.file_key = "relay-do-version-check", .flag = &ferry_config::ferry_do_version_check, .dflt = 0},
};

const int FERRY_SETTINGS_COUNT = (int)(sizeof(FERRY_SETTINGS) / sizeof(FERRY_SETTINGS[0]));

static bool
ferry_key_is(const char *key, const char *tok)
{
	return key && strcmp(key, tok) == 0;
}

const ferry_setting *
ferry_setting_by_file_key(const char *key)
{
	for (const ferry_setting &s : FERRY_SETTINGS) {
		if (ferry_key_is(s.file_key, key) || ferry_key_is(s.file_alias, key)) {
			return &s;
		}
	}
	return nullptr;
}

void
ferry_settings_defaults(ferry_config *c)
{
	for (const ferry_setting &s : FERRY_SETTINGS) {
		if (s.num) {
			c->*s.num = s.dflt;
		}
		if (s.flag) {
			c->*s.flag = s.dflt != 0;
		}
		if (s.pending) {
			c->ferry_new_cfg.*s.pending = s.dflt;
		}
	}
}
