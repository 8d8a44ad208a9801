/*
 * What xq-log takes from the library's own code beyond its exported calls:
 * data logs that open only the channel a call names, and the reader of a
 * channel's file, which takes nothing its writers wait for. Built from the
 * library's sources into the tool; the library exports none of it.
 */
#ifndef XQ_LOG_DATA_READER_H
#define XQ_LOG_DATA_READER_H

#ifdef __cplusplus
extern "C" {
#endif

/* From now on the data logs open only this channel, and write no banner:
 * a call leaves its records and nothing else. Before any data-log call. */
void xq_tool_open_only_data_log(int channel);

/* The longest a data-log call waits for the locks it needs, in seconds. */
int xq_tool_lock_wait_seconds(void);

/* Prints the channel's file at path on standard output as one consistent
 * copy, its whole records and markers (raw: its bytes as they stand, up to
 * its last whole line); with follow, then every new record as it lands,
 * once each, through cuts and clears, until SIGINT, SIGTERM or SIGHUP,
 * every loss it knows of told in one line. name is the channel's, for
 * messages. Returns the exit status: 0, or 1 with the reason on standard
 * error. */
int xq_tool_read_data_log(const char *name, const char *path, int follow, int raw);

#ifdef __cplusplus
}
#endif

#endif /* XQ_LOG_DATA_READER_H */
