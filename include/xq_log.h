/*
 * xq_log: leveled logging to the system log, its mirror to a raw Ethernet
 * link, UDP debug datagrams and three size-limited data-log files.
 *
 * ABI rules. Every function here has C linkage and a plain name. All state
 * is process-wide and starts zero when the library loads; nothing starts by
 * itself, every service begins on an explicit call. Texts passed in are
 * copied, never kept. Formats are printf formats and are checked as such by
 * the compiler. xq_log_init and xq_data_log_init always return 0 (a data
 * file that cannot be opened refuses its records instead). The link and UDP
 * start calls (xq_log_mac_protoco_init, xq_log_mac_protoco_init_v2,
 * xq_log_remote_init), xq_clear_data_log and the two record calls return 0
 * on success and -1 on failure, as each says below. A repeated start
 * returns 0 and changes nothing. The output calls return nothing. Every -1
 * sets errno; a call that succeeds, or returns nothing, leaves errno as it
 * found it (a line's %m is the caller's errno).
 *
 * Threads. Any thread may log, send or write a data record at any time, and
 * xq_log_reset_level may run at any time. The start and stop calls of the
 * logger, its link and the UDP sink (xq_log_init, xq_log_deinit,
 * xq_log_mac_protoco_init*, xq_log_remote_init) run while no other thread is
 * inside the logger; the logger also keeps them safe against lines being
 * written meanwhile. xq_data_log_deinit runs while no other data-log call
 * does. A line takes at most 8 KiB of the caller's stack, mirrored or not,
 * the C library's system-log call included (measured: 7.8 KiB on x86-64,
 * 7.2 KiB on 32-bit ARM, for the longest lines; a short mirrored line about
 * 5-6 KiB). A UDP text or a data record takes at most 6.5 KiB.
 *
 * Processes. Any number of processes may write the same data-log files:
 * records stay whole and in order through every cut, whoever makes it. They
 * share one lock per file, a small state file in a folder that only their
 * user may enter, in memory (a shared mapping on full flash raises SIGBUS):
 * root's in "/run/xq_log", where /run is a tmpfs only root may write;
 * every other user's, and root's without such a /run, in
 * "/dev/shm/xq_log.<uid>" (else "/tmp/xq_log.<uid>" on a tmpfs /tmp). The
 * state is named after the data file's path with '/' written as %2F
 * ("/run/xq_log/%2Fdata%2Flog%2Ffactory.log.lock"). Processes that share a
 * file must share that folder: one in a mount namespace with a /run of its
 * own writes under a lock of its own. Without any such folder the channels
 * are refused (ENOLCK). A cut writes the note and the newest half into
 * "<file>.cut", syncs it and renames it over the file: every reader, and
 * the file after a reset, sees the old file whole or the cut one whole. A
 * cut that cannot be made (no room for the half it keeps) leaves the file
 * as it was, and the records that find it at its limit are refused until
 * the cut can be made. Readers (xq-log --read, --follow) take nothing a
 * writer waits for. A record goes to the file at the channel's path: a
 * file removed (or cleared by another process) is left at the next record,
 * one renamed or replaced within a second, a removed folder is made again,
 * a removed lock is taken anew within a second, and a path that holds
 * nothing usable for a while (a directory, a FIFO, a link, no room) is
 * looked for again once a second, so the channel comes back by itself.
 * Each such change is logged once.
 *
 * Other users. /tmp and /dev/shm are shared with every local user, so the
 * library writes and cuts only regular files with one link (no symbolic or
 * hard link) owned by the process's user or by root, makes data files mode
 * 0644 and its locks 0600 in a 0700 folder, whatever the umask, and uses a
 * lock folder only while it is its user's and closed to others. Another
 * user can thus neither open, hold, replace nor remove a root process's
 * lock, nor take its name first, and its locks or reads of the data files
 * (which others may read) hold up no record. What another user can still
 * do: fill the filesystem, write a data file that root made writable for
 * it, create /tmp/radar_serial.log before root does (root refuses another
 * user's file), or take first the name of a non-root user's lock folder in
 * /dev/shm. A file refused is reported once, as "Failed to open log file:
 * <that file>, errno=<why>", with " (owner uid <uid>)" where its owner is
 * the reason: EMLINK more than one link, EPERM another owner, EACCES a
 * file this user may not write or a lock folder open to others, EINVAL not
 * a regular file, ELOOP a symbolic link.
 *
 * Errors. Every data-log call that returns -1 sets errno: EINVAL a bad
 * index or a NULL format; for a channel that could not be opened, the
 * error of that open (ENOENT, EACCES, ENOTDIR, EROFS, ENOLCK, ...);
 * ETIMEDOUT the 5 s passed; EMSGSIZE a record longer than half the
 * channel's limit; ENOSPC no room (EDQUOT as given); EFBIG the file-size
 * limit; EDEADLK a signal handler's record on the channel its own thread
 * is writing; EPERM, EACCES, ELOOP, EMLINK a file or lock this process may
 * not use; a storage error (EIO, ...) as the failing call gave it. Every
 * call of this header that succeeds, and every call that returns nothing,
 * leaves errno as it found it.
 *
 * Waits. No data-log call waits more than 5 s in all for the locks it
 * needs (this process's, and those shared with other processes: a holder
 * that is stopped costs each call 5 s, then -1); the first record's opening
 * of the channels counts in the same 5 s, measured on CLOCK_MONOTONIC: a
 * step of the wall clock neither stretches nor shortens them. A signal
 * handler that writes a record on the channel its own thread is writing
 * gets -1 at once. Cancellation is held off inside the calls: a thread
 * cancelled in a record ends after it, never holding a lock.
 *
 * Fork. The library holds each of its locks across fork(), so a child can
 * log, mirror, send and write records at once, whatever the parent's other
 * threads were doing. It waits at most a quarter of a second for each: a
 * child forked while a thread of its parent was stuck in the system log
 * (a listener that stopped reading) gives up the system log for good, and
 * its lines still go to the link. What the library cannot cover is the host
 * program's own syslog() calls: a child forked while another thread was in
 * one may block in its first line. The process id in the prefix is taken
 * by xq_log_init, so a forked child's lines carry its parent's process id
 * (and the child's own thread id) until the child calls xq_log_deinit and
 * then xq_log_init; xq_log_init alone changes nothing while the logger is
 * started. xq_log_deinit also closes the child's copies of the link and the
 * UDP socket: a child that wants them starts them again after it.
 */
#ifndef XQ_LOG_H
#define XQ_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define XQ_LOG_API __attribute__((visibility("default")))
#define XQ_LOG_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define XQ_LOG_API
#define XQ_LOG_PRINTF(fmt, first)
#endif

/* ---- Logger ------------------------------------------------------------ */

/* Starts the logger: keeps the first 15 characters of name (NULL is an empty
 * name; a percent sign in it is printed literally), takes the process id,
 * sets the threshold and opens the system log with an empty identity,
 * LOG_NDELAY, LOG_USER, replacing any connection the process had. The C
 * library keeps one system-log identity per process, so this replaces the
 * program's own openlog() identity, options and facility: the program's
 * own syslog() calls go out with the empty identity and LOG_USER from then
 * on, and an openlog() of the program's after it applies to the library's
 * lines too. Always returns 0; a second call while started changes
 * nothing. */
XQ_LOG_API int xq_log_init(const char *name, int level);

/* Stops a started logger: closes the system log (the program's next
 * syslog() opens it again with the C library's defaults: the program's
 * name, LOG_USER) and the UDP debug socket, and destroys the attached link.
 * Does nothing when the logger is not started.
 * The threshold and name stay, so lines keep being written by them. */
XQ_LOG_API void xq_log_deinit(void);

/* Sets the threshold: a line of priority p (0 emergency .. 7 debug) is
 * written when level >= p. Any value is accepted, from any thread. */
XQ_LOG_API void xq_log_reset_level(int level);

/* The eight level entry points. Each writes one line, "<name> pid<pid>,
 * tid<tid>,l<priority>: <text>", to the system log at its priority, and
 * mirrors it to the attached link, when the threshold admits it. A NULL or
 * empty format writes nothing. No newline is added. */
XQ_LOG_API void xq_log_emerg(const char *format, ...) XQ_LOG_PRINTF(1, 2);
XQ_LOG_API void xq_log_alert(const char *format, ...) XQ_LOG_PRINTF(1, 2);
XQ_LOG_API void xq_log_crit(const char *format, ...) XQ_LOG_PRINTF(1, 2);
XQ_LOG_API void xq_log_err(const char *format, ...) XQ_LOG_PRINTF(1, 2);
XQ_LOG_API void xq_log_warn(const char *format, ...) XQ_LOG_PRINTF(1, 2);
XQ_LOG_API void xq_log_notice(const char *format, ...) XQ_LOG_PRINTF(1, 2);
XQ_LOG_API void xq_log_info(const char *format, ...) XQ_LOG_PRINTF(1, 2);
XQ_LOG_API void xq_log_debug(const char *format, ...) XQ_LOG_PRINTF(1, 2);

/* ---- Link attachment --------------------------------------------------- */

/* Attaches one raw Ethernet link to the logger and opens it on interface
 * ifname, with EtherType ethertype and own hardware address own_mac
 * ("aa:bb:cc:dd:ee:ff"), towards the broadcast address. From then on every
 * written line is also sent as a frame (the line and its zero byte, at most
 * 1400 bytes). Returns 0 when the link is open, -1 when it could not be
 * created (ENOMEM) or opened (as mac_protocol's init says); a link whose
 * open failed stays attached, unopened, until xq_log_deinit. While a link
 * is attached, returns 0 at once. */
XQ_LOG_API int xq_log_mac_protoco_init(uint16_t ethertype, const char *own_mac, const char *ifname);

/* As xq_log_mac_protoco_init, towards the peer hardware address peer_mac. */
XQ_LOG_API int xq_log_mac_protoco_init_v2(uint16_t ethertype, const char *own_mac,
                                          const char *ifname, const char *peer_mac);

/* Formats a text (at most 4095 characters) and sends it through the attached
 * link as one frame, without prefix or zero byte. Does nothing without a
 * link or with a NULL or empty format. */
XQ_LOG_API void xq_log_mac_protoco_send(const char *format, ...) XQ_LOG_PRINTF(1, 2);

/* ---- UDP debug sink ---------------------------------------------------- */

/* Opens the UDP debug socket towards ip (dotted decimal, first 15
 * characters kept) and the low 16 bits of port. Returns 0, or -1 for a NULL
 * address or a port <= 0 (EINVAL) or a socket that cannot be created. While started,
 * returns 0 at once and keeps the first destination. */
XQ_LOG_API int xq_log_remote_init(const char *ip, int port);

/* Formats a text (at most 4095 characters) and sends it with its zero byte
 * as one datagram. Independent of the logger's threshold. Does nothing
 * before xq_log_remote_init or with a NULL or empty format. */
XQ_LOG_API void xq_log_remote_debug(const char *format, ...) XQ_LOG_PRINTF(1, 2);

/* ---- Data logs --------------------------------------------------------- */

/* Channel indexes. Files and size limits:
 *   DATA_LOG_PRESSURE_TEST  /data/log/pressure_test.log  2 MiB
 *   DATA_LOG_FACTORY        /data/log/factory.log        512 KiB
 *   DATA_LOG_RADAR_SERIAL   /tmp/radar_serial.log        300 KiB
 * A file that reaches its limit is cut to its newest half behind a note.
 * The cut keeps the newest bytes, not whole records, so the line after each
 * note is a fragment: it starts inside the record whose beginning was cut
 * away. A cut stopped before its rename (a kill, a reset) leaves the file
 * as it was, and its "<file>.cut" is removed by the next start. Storage
 * failures (a write refused, a sync, a cut, a size that cannot be had) are
 * logged once per channel until it is opened or cleared again. */
enum { DATA_LOG_PRESSURE_TEST = 0, DATA_LOG_FACTORY = 1, DATA_LOG_RADAR_SERIAL = 2 };

/* Creates the directories and opens the three files, each with a start
 * banner. Always returns 0; a second call while started does nothing. A
 * channel that failed stays refused until deinit and a new init. */
XQ_LOG_API int xq_data_log_init(void);

/* Closes the three files. Must not overlap any other data-log call. */
XQ_LOG_API void xq_data_log_deinit(void);

/* Deletes a channel's file and reopens it empty, with its lock file if that
 * could not be had before. Returns 0 for a valid index (also when the
 * deletion or reopen failed); -1 for a bad index (EINVAL), or when the
 * channel and its shared lock could not be had within 5 s in all
 * (ETIMEDOUT), or the lock not at all: it then changes nothing. Between
 * xq_data_log_deinit and the next init it only makes the empty file, and
 * keeps no descriptor. */
XQ_LOG_API int xq_clear_data_log(int index);

/* Appends one record, "[YYYY-MM-DD HH:MM:SS] <text>\n", to a channel,
 * opening the channels on first use. Returns 0 when all of the record is in
 * the file at the channel's path; -1 for a bad index, a NULL format, a
 * channel not open, a lock not had within 5 s, a record longer than half
 * the channel's limit (a cut would drop its start), or a record that did
 * not fit whole; such a record leaves no part of itself behind. A record
 * that finds the filesystem full first cuts its file early to about its
 * newest half, where there is room for that half: once, until the file has
 * grown back to the size that cut found (or, where the cut found no room,
 * until the file has grown at all), a full filesystem refuses records
 * instead. Under a file-size limit
 * (RLIMIT_FSIZE, "ulimit -f") a record that would pass it is refused, and
 * the file is never cut early for it (a file at its channel's limit is
 * still cut, below its own size); no SIGXFSZ comes of it: the data-log
 * calls block that signal while they write. The limit is read once a
 * second, so a process that lowers it below a file's size mid-run should
 * let a second pass before its next record. */
XQ_LOG_API int xq_write_log_to_data(int index, const char *format, ...) XQ_LOG_PRINTF(2, 3);

/* As xq_write_log_to_data, and forces the record to storage: -1 also when
 * that fails (the record stays in the file). */
XQ_LOG_API int xq_write_log_to_data_sync(int index, const char *format, ...) XQ_LOG_PRINTF(2, 3);

#ifdef __cplusplus
}
#endif

#endif /* XQ_LOG_H */
