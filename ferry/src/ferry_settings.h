/*
 * The table of settings: one row per setting of the relay context, serving
 * the configuration file's parser (utils.cpp), the info port's set-config and
 * config-get (ferry_info.cpp), and the defaults.
 *
 * A row names the setting's key in each of the three places (with a second
 * spelling, where one is accepted too, in an alias column), its field of
 * ferry_config, its default, the range an integer is held to, the change bit
 * and pending field of a setting that another thread applies, and the lines
 * set-config logs. A row that does more than store a value has a function of
 * its own in the column of the place concerned.
 *
 * Row order is config-get's output order; set-config looks its keys up in
 * set_rank order instead (the first key present in a request decides it), an
 * order the info port's clients have always had.
 */
#pragma once

#include <cstdint>

#include "tamberlin/dynbuf.h"
#include "tamberlin/utils.h"

typedef struct ferry_setting_s ferry_setting;

typedef struct ferry_setting_s {
	/* The relay context of the configuration file; nullptr: not read there. */
	const char *file_key = nullptr;
	const char *file_alias = nullptr;
	/* set-config; nullptr: not settable. The alias is looked up just before
	 * the key. */
	const char *set_key = nullptr;
	const char *set_alias = nullptr;
	/* config-get; nullptr: not listed. The alias is listed just before the
	 * key, with the same value. */
	const char *get_key = nullptr;
	const char *get_alias = nullptr;
	/* The field: an integer or a flag of ferry_config. */
	int32_t ferry_config::*num = nullptr;
	bool ferry_config::*flag = nullptr;
	/* The value ferry_config_defaults gives the field (and pending). */
	int32_t dflt = 0;
	/* An integer is held to [min, max] by the file and by set-config. */
	int64_t min = 0;
	int64_t max = 0;
	/* With a change bit set-config stores its value in pending for the bit's
	 * owner, which takes it over into the field between batches. */
	int32_t bit = 0;
	int32_t ferry_new_config::*pending = nullptr;
	/* set-config's lookup order, from 1; 0 for a row it does not look up. */
	uint8_t set_rank = 0;
	/* set-config's INFO line: for an integer "... from %d to %d" (the value
	 * replaced and the new one) before the store = nullptr; for a flag log after
	 * storing true, log_off after storing false. */
	const char *log = nullptr;
	const char *log_off = nullptr;
	/* The file's line is accepted and its value not read. */
	bool file_ignored = false;
	/* Each function replaces the plain handling of its place. */
	void (*file_fn)(ferry_config *c, relay_cfg_line *l) = nullptr;
	int (*set_int)(int32_t v) = nullptr;
	int (*set_bool)(bool on) = nullptr;
	int (*set_text)(const char *v) = nullptr;
	void (*get_fn)(ox_dyn_buf *db, const ferry_setting *s, const ferry_config *c) = nullptr;
} ferry_setting;

extern const ferry_setting FERRY_SETTINGS[];
extern const int FERRY_SETTINGS_COUNT;

/* The row whose file key or alias is key; nullptr when none. */
const ferry_setting *ferry_setting_by_file_key(const char *key);

/* Gives every field of a row its default. */
void ferry_settings_defaults(ferry_config *c);

/* ---- A row's own functions --------------------------------------------- */

/* The file's readers (utils.cpp). */
void relay_cfg_namedpipe_path(ferry_config *c, relay_cfg_line *l);
void relay_cfg_digestlog(ferry_config *c, relay_cfg_line *l);
void relay_cfg_errorlog(ferry_config *c, relay_cfg_line *l);
void relay_cfg_pidfile(ferry_config *c, relay_cfg_line *l);
void relay_cfg_read_mode(ferry_config *c, relay_cfg_line *l);
void relay_cfg_read_threads(ferry_config *c, relay_cfg_line *l);

/* set-config's setters and config-get's values (ferry_info.cpp). */
int ferry_set_nw_timeout(int32_t v);
int ferry_set_info_timeout(int32_t v);
int ferry_set_compression_threshold(int32_t v);
int ferry_set_read_mode(const char *v);
int ferry_set_dlog_logging(bool on);
void ferry_get_read_mode(ox_dyn_buf *db, const ferry_setting *s, const ferry_config *c);
void ferry_get_digestlog_size(ox_dyn_buf *db, const ferry_setting *s, const ferry_config *c);
void ferry_get_flag_number(ox_dyn_buf *db, const ferry_setting *s, const ferry_config *c);
