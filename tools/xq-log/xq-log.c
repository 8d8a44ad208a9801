/*
 * xq-log: the library's outputs for the device's shell scripts, and the
 * reader of its data logs.
 *
 *   xq-log [-p LEVEL] [-t NAME] [-s] [-i] [--mirror IFACE [--to MAC]
 *          [--ethertype N]] [--udp HOST:PORT] [-f FILE] [-e] [MESSAGE...]
 *   xq-log --data CHANNEL [--sync] [-f FILE] [-e] [TEXT...]
 *   xq-log --clear CHANNEL
 *   xq-log --read CHANNEL [--follow] [--raw]
 *
 * Every message goes through the library's code, as a process's own would:
 * a line through the leveled logger (prefixed, mirrored), a UDP debug
 * datagram, or a data record under the lock and cut that every process of
 * the device shares. Without a message, each line of standard input (or of
 * -f FILE) is one message.
 *
 * Plain C on purpose, with the library's code linked in (data_reader.h
 * says why): on the device it needs the C library only, no C++ runtime.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include "data_reader.h"
#include "xq_log.h"

#ifndef XQ_LOG_VERSION
#define XQ_LOG_VERSION "unknown"
#endif

enum { EXIT_REFUSED = 1, EXIT_USAGE = 2 };
/* IEEE 802's EtherType for local experiments, as xq-peer's default. */
enum { DEFAULT_ETHERTYPE = 0x88b5 };

typedef void (*level_entry)(const char *format, ...);

static const struct {
    const char *name;
    level_entry entry;
} levels[8] = {
    {"emerg", xq_log_emerg}, {"alert", xq_log_alert},  {"crit", xq_log_crit},
    {"err", xq_log_err},     {"warning", xq_log_warn}, {"notice", xq_log_notice},
    {"info", xq_log_info},   {"debug", xq_log_debug},
};

/* The library's channel table, as its header gives it, and the
 * filesystem each file is on, as a refusal for want of room names it. */
static const struct {
    const char *name;
    const char *dir;
    const char *path;
    const char *volume;
} channels[3] = {
    {"pressure_test", "/data/log", "/data/log/pressure_test.log", "/data"},
    {"factory", "/data/log", "/data/log/factory.log", "/data"},
    {"radar_serial", "/tmp", "/tmp/radar_serial.log", "/tmp"},
};

struct options {
    int priority;
    int facility; /* LOG_USER unless -p named another */
    const char *tag;
    const char *input_file;
    int skip_empty;
    const char *mirror_interface;
    const char *mirror_peer;
    unsigned ethertype;
    const char *udp;
    int data_channel;
    int sync;
    int clear_channel;
    int stderr_copy;
    int read_channel;
    int follow;
    int raw;
};

static void usage_hint(void) {
    fprintf(stderr, "Try 'xq-log --help' for more information.\n");
}

static int usage_error(const char *format, const char *what) __attribute__((format(printf, 1, 0)));
static int usage_error(const char *format, const char *what) {
    fputs("xq-log: ", stderr);
    fprintf(stderr, format, what);
    fputc('\n', stderr);
    usage_hint();
    return EXIT_USAGE;
}

static void print_help(void) {
    fputs(
        "Usage:\n"
        "  xq-log [-p LEVEL] [-t NAME] [-s] [--mirror IFACE [--to MAC] [--ethertype N]]\n"
        "         [--udp HOST:PORT] [-f FILE] [-e] [MESSAGE...]\n"
        "  xq-log --data CHANNEL [--sync] [-f FILE] [-e] [TEXT...]\n"
        "  xq-log --clear CHANNEL\n"
        "  xq-log --read CHANNEL [--follow] [--raw]\n"
        "\n"
        "Writes through the xq_log library, as a device process would. The words of\n"
        "the command line are one message; without them each line of standard input\n"
        "(or of -f FILE) is one message. Options may come anywhere; \"--\" ends them.\n"
        "A message too long for one line (900 bytes) or one record (16361) goes out\n"
        "in pieces, each after the first marked \"[continued] \".\n"
        "  -f, --file FILE       each line of FILE is one message; words given win,\n"
        "                        as with logger\n"
        "  -e, --skip-empty      leave out the empty lines of standard input or FILE\n"
        "\n"
        "Log lines (system log, prefixed \"NAME pidP,tidT,lL: \"):\n"
        "  -p, --priority LEVEL  emerg alert crit err warning notice info debug (also\n"
        "                        panic error warn), in any case, or 0..7; a facility\n"
        "                        in front, by name or as logger numbers it\n"
        "                        (daemon.err, local0.info, 184.3 for local7.err), is\n"
        "                        the line's. Default user.notice\n"
        "  -t, --tag NAME        the line's name (15 characters kept); default the\n"
        "                        user's login name\n"
        "  -s, --stderr          also print each line on standard error\n"
        "  -i, --id[=ID]         accepted and ignored: the pid is in every line\n"
        "      --mirror IFACE    also send each line as a raw Ethernet frame on IFACE\n"
        "                        (needs CAP_NET_RAW)\n"
        "      --to MAC          the frames' destination (default broadcast)\n"
        "      --ethertype N     the frames' EtherType (default 0x88b5)\n"
        "      --udp HOST:PORT   send each message as one UDP debug datagram; alone,\n"
        "                        without -p or --mirror, no log line is written\n"
        "\n"
        "Data logs (CHANNEL: pressure_test, factory, radar_serial, or 0, 1, 2):\n"
        "      --data CHANNEL    append each message as one timestamped record\n"
        "      --sync            force each record to storage\n"
        "      --clear CHANNEL   empty the channel's file\n"
        "      --read CHANNEL    print the channel's file as one consistent copy: its\n"
        "                        whole records and markers \"... [TEXT] ...\" (not\n"
        "                        tail -F: it prints the kept half again at each cut)\n"
        "      --follow          then every new record as it lands, once each,\n"
        "                        through cuts and clears, until interrupted; a loss\n"
        "                        is told as \"... [xq-log: missed N bytes: ...] ...\"\n"
        "      --raw             the file's bytes as they stand, not made whole\n"
        "\n"
        "  -h, --help            this text\n"
        "  -V, --version         the version\n"
        "\n"
        "Exit status: 0 done; 1 not done, and standard error says why (a record\n"
        "refused, a clear that left the old file, a mirror interface missing or\n"
        "down, unreadable input, no file to read); 2 usage error.\n",
        stdout);
}

/* A number of decimal digits, leading zeros allowed, up to max; -1 else. */
static int parse_small_number(const char *text, int max) {
    if (text[0] == '\0') return -1;
    int value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return -1;
        value = value * 10 + (*c - '0');
        if (value > max) return -1;
    }
    return value;
}

/* The facilities that syslog.conf and logger(1) name, with their codes as
 * syslog(3) takes them (the facility's number times 8). "mark" is the
 * system log's own, and logger takes it. */
static const struct {
    const char *name;
    int code;
} facilities[] = {
    {"kern", LOG_KERN},     {"user", LOG_USER},         {"mail", LOG_MAIL},
    {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},         {"syslog", LOG_SYSLOG},
    {"lpr", LOG_LPR},       {"news", LOG_NEWS},         {"uucp", LOG_UUCP},
    {"cron", LOG_CRON},     {"authpriv", LOG_AUTHPRIV}, {"ftp", LOG_FTP},
    {"security", LOG_AUTH}, {"local0", LOG_LOCAL0},     {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},     {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},     {"local7", LOG_LOCAL7},
    {"mark", 24 << 3},
};

/* A facility by name, or by its code as a number: logger reads "184.3" as
 * local7.err, and refuses "23.3", since 23 is no facility's code. -1 for
 * none of them. */
static int parse_facility(const char *text, size_t length) {
    char name[16];
    if (length == 0 || length >= sizeof name) return -1;
    memcpy(name, text, length);
    name[length] = '\0';
    const int number = parse_small_number(name, 24 << 3);
    for (size_t f = 0; f < sizeof facilities / sizeof facilities[0]; ++f) {
        if (number >= 0 ? number == facilities[f].code : strcasecmp(name, facilities[f].name) == 0)
            return facilities[f].code;
    }
    return -1;
}

/* "LEVEL" or "FACILITY.LEVEL", names in any case, numbers with leading
 * zeros, as util-linux logger reads them: a number alone is a level, so
 * "134" is refused, as by logger, and local0.info is "128.6". A process
 * cannot log as kern: logger sends it as user, and so does this. 0 with
 * the level and facility, -1 for a level that is none of those, -2 for an
 * unknown facility. */
static int parse_priority(const char *text, int *level, int *facility) {
    const char *dot = strchr(text, '.');
    *facility = LOG_USER;
    if (dot != NULL) {
        *facility = parse_facility(text, (size_t)(dot - text));
        if (*facility < 0) return -2;
        if (*facility == LOG_KERN) *facility = LOG_USER;
        text = dot + 1;
    }
    *level = parse_small_number(text, 7);
    if (*level >= 0) return 0;
    for (int p = 0; p < 8; ++p) {
        if (strcasecmp(text, levels[p].name) == 0) *level = p;
    }
    /* The other names that syslog.conf and logger(1) know. */
    if (strcasecmp(text, "panic") == 0) *level = 0;
    if (strcasecmp(text, "error") == 0) *level = 3;
    if (strcasecmp(text, "warn") == 0) *level = 4;
    return *level >= 0 ? 0 : -1;
}

static int parse_channel(const char *text) {
    if (text[0] >= '0' && text[0] <= '2' && text[1] == '\0') return text[0] - '0';
    for (int c = 0; c < 3; ++c) {
        if (strcmp(text, channels[c].name) == 0) return c;
    }
    return -1;
}

static int parse_ethertype(const char *text, unsigned *value) {
    char *end = NULL;
    errno = 0;
    const unsigned long n = strtoul(text, &end, 0);
    /* Below 0x0600 the field is a frame length, not a type. */
    if (errno != 0 || end == text || *end != '\0' || n < 0x0600 || n > 0xffff) return -1;
    *value = (unsigned)n;
    return 0;
}

static int valid_mac(const char *text) {
    unsigned b[6];
    char rest;
    return strlen(text) == 17 && sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2],
                                        &b[3], &b[4], &b[5], &rest) == 6;
}

/* logger(1)'s default tag: the login name, else the effective user's. */
static const char *default_tag(void) {
    const char *name = getlogin();
    if (name != NULL && name[0] != '\0') return name;
    const struct passwd *user = getpwuid(geteuid());
    if (user != NULL && user->pw_name[0] != '\0') return user->pw_name;
    return "xq-log";
}

/* Codes of the options that have no short form. */
enum {
    OPTION_MIRROR = 256,
    OPTION_TO,
    OPTION_ETHERTYPE,
    OPTION_UDP,
    OPTION_DATA,
    OPTION_SYNC,
    OPTION_CLEAR,
    OPTION_READ,
    OPTION_FOLLOW,
    OPTION_RAW,
};

static int parse_options(int argc, char **argv, struct options *o, int *done) {
    static const struct option long_options[] = {
        {"priority", required_argument, NULL, 'p'},
        {"tag", required_argument, NULL, 't'},
        {"stderr", no_argument, NULL, 's'},
        /* util-linux logger's --id takes an optional id: accepted, as the
         * pid is in every line's prefix anyway. */
        {"id", optional_argument, NULL, 'i'},
        {"file", required_argument, NULL, 'f'},
        {"skip-empty", no_argument, NULL, 'e'},
        {"mirror", required_argument, NULL, OPTION_MIRROR},
        {"to", required_argument, NULL, OPTION_TO},
        {"ethertype", required_argument, NULL, OPTION_ETHERTYPE},
        {"udp", required_argument, NULL, OPTION_UDP},
        {"data", required_argument, NULL, OPTION_DATA},
        {"sync", no_argument, NULL, OPTION_SYNC},
        {"clear", required_argument, NULL, OPTION_CLEAR},
        {"read", required_argument, NULL, OPTION_READ},
        {"follow", no_argument, NULL, OPTION_FOLLOW},
        {"raw", no_argument, NULL, OPTION_RAW},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    int ethertype_given = 0;
    int c;
    /* Options anywhere on the line, as logger reads them: "xq-log msg -p
     * err" logs "msg" at err. A message word that starts with a dash goes
     * after "--". */
    while ((c = getopt_long(argc, argv, "p:t:sif:eVh", long_options, NULL)) != -1) {
        switch (c) {
            case 'p': {
                const int parsed = parse_priority(optarg, &o->priority, &o->facility);
                if (parsed == -2) return usage_error("unknown facility in '%s'", optarg);
                /* logger's numbers confuse: say what a number may be. */
                if (parsed < 0 && parse_small_number(optarg, 1 << 20) >= 0)
                    return usage_error(
                        "unknown priority '%s' (a number alone is a level, 0..7; "
                        "a facility goes in front: local0.info, or 128.6)",
                        optarg);
                if (parsed < 0) return usage_error("unknown priority '%s'", optarg);
                break;
            }
            case 't':
                o->tag = optarg;
                break;
            case 's':
                o->stderr_copy = 1;
                break;
            case 'i':
                break;
            case 'f':
                o->input_file = optarg;
                break;
            case 'e':
                o->skip_empty = 1;
                break;
            case OPTION_MIRROR:
                o->mirror_interface = optarg;
                break;
            case OPTION_TO:
                if (!valid_mac(optarg)) return usage_error("not a hardware address: '%s'", optarg);
                o->mirror_peer = optarg;
                break;
            case OPTION_ETHERTYPE:
                if (parse_ethertype(optarg, &o->ethertype) != 0)
                    return usage_error("not an EtherType (0x0600..0xffff): '%s'", optarg);
                ethertype_given = 1;
                break;
            case OPTION_UDP:
                o->udp = optarg;
                break;
            case OPTION_DATA:
                o->data_channel = parse_channel(optarg);
                if (o->data_channel < 0) return usage_error("unknown channel '%s'", optarg);
                break;
            case OPTION_SYNC:
                o->sync = 1;
                break;
            case OPTION_CLEAR:
                o->clear_channel = parse_channel(optarg);
                if (o->clear_channel < 0) return usage_error("unknown channel '%s'", optarg);
                break;
            case OPTION_READ:
                o->read_channel = parse_channel(optarg);
                if (o->read_channel < 0) return usage_error("unknown channel '%s'", optarg);
                break;
            case OPTION_FOLLOW:
                o->follow = 1;
                break;
            case OPTION_RAW:
                o->raw = 1;
                break;
            case 'h':
                print_help();
                *done = 1;
                return 0;
            case 'V':
                printf("xq-log %s\n", XQ_LOG_VERSION);
                *done = 1;
                return 0;
            default:
                usage_hint();
                return EXIT_USAGE;
        }
    }
    const int line_options = o->priority >= 0 || o->tag != NULL || o->mirror_interface != NULL ||
                             o->udp != NULL || o->stderr_copy;
    if ((o->data_channel >= 0) + (o->clear_channel >= 0) + (o->read_channel >= 0) > 1)
        return usage_error("%s", "--data, --clear and --read go in separate calls");
    if ((o->data_channel >= 0 || o->clear_channel >= 0 || o->read_channel >= 0) && line_options)
        return usage_error("%s", "--data, --clear and --read take no log line options");
    if (o->sync && o->data_channel < 0) return usage_error("%s", "--sync goes with --data");
    if (o->follow && o->read_channel < 0) return usage_error("%s", "--follow goes with --read");
    const int input = optind < argc || o->input_file != NULL || o->skip_empty;
    if (o->clear_channel >= 0 && input) return usage_error("%s", "--clear takes no message");
    if (o->read_channel >= 0 && input) return usage_error("%s", "--read takes no message");
    if (o->raw && o->read_channel < 0) return usage_error("%s", "--raw goes with --read");
    if ((o->mirror_peer != NULL || ethertype_given) && o->mirror_interface == NULL)
        return usage_error("%s", "--to and --ethertype go with --mirror");
    return 0;
}

/* One of the interface's settings, by an ioctl of that request. */
static int ask_interface(const char *interface, unsigned long request_code, struct ifreq *request) {
    if (strlen(interface) >= sizeof request->ifr_name) return -1;
    memset(request, 0, sizeof *request);
    memcpy(request->ifr_name, interface, strlen(interface));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int result = ioctl(fd, request_code, request);
    close(fd);
    return result;
}

/* The interface's own hardware address, as the link's open wants it. */
static int interface_address(const char *interface, char text[18]) {
    struct ifreq request;
    if (ask_interface(interface, SIOCGIFHWADDR, &request) != 0) return -1;
    const unsigned char *b = (const unsigned char *)request.ifr_hwaddr.sa_data;
    snprintf(text, 18, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return 0;
}

static int interface_up(const char *interface) {
    struct ifreq request;
    return ask_interface(interface, SIOCGIFFLAGS, &request) == 0 &&
           (request.ifr_flags & IFF_UP) != 0;
}

/* The library's open reports only -1; the two causes a user can fix are
 * told apart here first. */
static int start_mirror(const struct options *o) {
    if (if_nametoindex(o->mirror_interface) == 0) {
        fprintf(stderr, "xq-log: --mirror: no interface '%s'\n", o->mirror_interface);
        return EXIT_REFUSED;
    }
    /* A link opens on an interface that is down, and its frames go
     * nowhere: a script must hear that its lines are not mirrored. */
    if (!interface_up(o->mirror_interface)) {
        fprintf(stderr, "xq-log: --mirror: interface '%s' is down\n", o->mirror_interface);
        return EXIT_REFUSED;
    }
    const int probe = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        if (errno == EPERM || errno == EACCES) {
            fprintf(stderr,
                    "xq-log: --mirror needs CAP_NET_RAW: run it as root, or give it the "
                    "capability (setcap cap_net_raw=ep %s)\n",
                    "\"$(command -v xq-log)\"");
        } else {
            fprintf(stderr, "xq-log: --mirror: no raw socket: %s\n", strerror(errno));
        }
        return EXIT_REFUSED;
    }
    close(probe);
    char own[18];
    if (interface_address(o->mirror_interface, own) != 0) {
        fprintf(stderr, "xq-log: --mirror: no hardware address on '%s'\n", o->mirror_interface);
        return EXIT_REFUSED;
    }
    const uint16_t type = (uint16_t)o->ethertype;
    const int opened =
        o->mirror_peer != NULL
            ? xq_log_mac_protoco_init_v2(type, own, o->mirror_interface, o->mirror_peer)
            : xq_log_mac_protoco_init(type, own, o->mirror_interface);
    if (opened != 0) {
        fprintf(stderr, "xq-log: --mirror: the link on '%s' could not be opened\n",
                o->mirror_interface);
        return EXIT_REFUSED;
    }
    return 0;
}

/* The library sends whatever address it is given and reports nothing per
 * datagram, so the destination is resolved here, and a connected probe
 * socket finds the refusals the system would give every send (no route, a
 * broadcast address). */
static int start_udp(const char *destination) {
    const char *colon = strrchr(destination, ':');
    if (colon == NULL || colon == destination)
        return usage_error("--udp wants HOST:PORT, not '%s'", destination);
    char host[256];
    const size_t host_length = (size_t)(colon - destination);
    if (host_length >= sizeof host)
        return usage_error("--udp: host name too long: '%s'", destination);
    memcpy(host, destination, host_length);
    host[host_length] = '\0';
    char *end = NULL;
    errno = 0;
    const long port = strtol(colon + 1, &end, 10);
    if (errno != 0 || end == colon + 1 || *end != '\0' || port < 1 || port > 65535)
        return usage_error("--udp: not a port (1..65535): '%s'", colon + 1);

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = NULL;
    const int lookup = getaddrinfo(host, NULL, &hints, &found);
    if (lookup != 0) {
        fprintf(stderr, "xq-log: --udp: %s: %s\n", host, gai_strerror(lookup));
        return EXIT_REFUSED;
    }
    struct sockaddr_in address;
    memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_port = htons((uint16_t)port);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);

    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0 && connect(probe, (const struct sockaddr *)&address, sizeof address) != 0) {
        fprintf(stderr, "xq-log: --udp: cannot send to %s:%ld: %s\n", ip, port, strerror(errno));
        close(probe);
        return EXIT_REFUSED;
    }
    if (probe >= 0) close(probe);
    if (xq_log_remote_init(ip, (int)port) != 0) {
        fprintf(stderr, "xq-log: --udp: no socket: %s\n", strerror(errno));
        return EXIT_REFUSED;
    }
    return 0;
}

/* A message longer than one line or one record holds goes out in pieces,
 * as logger(1) splits what does not fit its 1 KiB, never cut off unseen: a
 * system log drops a datagram that is too long without a word (a 300 KB
 * line reached it as nothing), and a cut keeps only the end of a record
 * longer than the half it keeps. A line's piece leaves room in 1 KiB for
 * the system log's header and the library's prefix; a record's piece, with
 * its timestamp and newline, is 16 KiB, so that a cut of the smallest
 * channel (which keeps 150 KiB) keeps the newest pieces whole. Every piece
 * after the first starts with the mark. */
enum { LINE_PIECE = 900, RECORD_PIECE = 16 * 1024 - 23 };
static const char continued_mark[] = "[continued] ";
enum { CONTINUED_MARK_LENGTH = sizeof continued_mark - 1 };

struct sink {
    const struct options *options;
    const char *tag;
    int write_line;
    int refused;
    /* The reason of the last refusal told: a full /data refuses every line
     * of a long input for one reason, said once. */
    int told_error;
};

static void copy_to_stderr(const struct sink *sink, const char *text) {
    if (!sink->write_line) {
        fprintf(stderr, "%s\n", text);
        return;
    }
    /* The line as the library writes it: one thread, so tid is pid. */
    const int pid = (int)getpid();
    fprintf(stderr, "%.15s pid%d,tid%d,l%d: %s\n", sink->tag, pid, (int)syscall(SYS_gettid),
            sink->options->priority, text);
}

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Why a record was refused, in a script's words: the library gives each
 * refusal its errno. A cause that is the file's is told with its path. */
static void tell_refusal(int channel, int error, double waited) {
    const char *name = channels[channel].name;
    const char *path = channels[channel].path;
    const char *volume = channels[channel].volume;
    fprintf(stderr, "xq-log: %s: a record ", name);
    switch (error) {
        case ETIMEDOUT:
            fprintf(stderr,
                    "waited %.1f s for the lock that the channel's processes share, and was "
                    "refused (a process that holds it is stopped or stuck)\n",
                    waited);
            return;
        case EMSGSIZE:
            fprintf(stderr, "was refused: it is longer than half the file's limit\n");
            return;
        case ENOSPC:
            fprintf(stderr, "was refused: no space left on %s\n", volume);
            return;
        case EDQUOT:
            fprintf(stderr, "was refused: the user's disk quota on %s is used up\n", volume);
            return;
        case EFBIG:
            fprintf(stderr, "was refused: %s would pass the file-size limit (ulimit -f)\n", path);
            return;
        case ENOLCK:
            fprintf(stderr,
                    "was refused: no folder could hold the lock that the channel's "
                    "processes share\n");
            return;
        case EDEADLK:
            fprintf(stderr, "was refused: written from a signal handler during a record\n");
            return;
        case EPERM:
            fprintf(stderr, "was refused: %s belongs to another user\n", path);
            return;
        case EACCES:
            fprintf(stderr, "was refused: this user may not write %s\n", path);
            return;
        case ELOOP:
            fprintf(stderr, "was refused: %s is a symbolic link\n", path);
            return;
        case EMLINK:
            fprintf(stderr, "was refused: %s has other hard links\n", path);
            return;
        case 0:
            fprintf(stderr, "was refused, and no reason was given (see the system log)\n");
            return;
        default:
            fprintf(stderr, "was refused: %s: %s\n", path, strerror(error));
            return;
    }
}

/* This process has one thread, so its own locks never wait: a refusal
 * after the whole wait is the lock that the channel's processes share,
 * held by one that does not let go, whatever errno the call left. */
static void put_record(struct sink *sink, const char *text) {
    const struct options *o = sink->options;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    errno = 0;
    const int result = o->sync ? xq_write_log_to_data_sync(o->data_channel, "%s", text)
                               : xq_write_log_to_data(o->data_channel, "%s", text);
    if (result == 0) return;
    const int given = errno;
    const double waited = seconds_since(&start);
    const int error = waited >= xq_tool_lock_wait_seconds() - 0.05 ? ETIMEDOUT : given;
    ++sink->refused;
    if (sink->refused > 1 && error == sink->told_error) return;
    sink->told_error = error;
    tell_refusal(o->data_channel, error, waited);
}

static void put_message(struct sink *sink, const char *text) {
    const struct options *o = sink->options;
    if (o->data_channel >= 0) {
        put_record(sink, text);
        return;
    }
    if (sink->write_line) levels[o->priority].entry("%s", text);
    if (o->udp != NULL) xq_log_remote_debug("%s", text);
    if (o->stderr_copy) copy_to_stderr(sink, text);
}

/* The end of a piece of at most limit bytes of text: never inside a UTF-8
 * character, unless the text is no UTF-8 there. */
static size_t piece_end(const char *text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t end = limit;
    while (end > limit - 3 && ((unsigned char)text[end] & 0xc0) == 0x80)
        --end;
    return ((unsigned char)text[end] & 0xc0) == 0x80 ? limit : end;
}

static void put_text(struct sink *sink, const char *text, size_t length) {
    const size_t limit = sink->options->data_channel >= 0 ? RECORD_PIECE : LINE_PIECE;
    static char piece[RECORD_PIECE + 1];
    size_t at = 0;
    do {
        const int continued = at > 0;
        const size_t mark = continued ? CONTINUED_MARK_LENGTH : 0;
        const size_t n = piece_end(text + at, length - at, limit - mark);
        memcpy(piece, continued_mark, mark);
        memcpy(piece + mark, text + at, n);
        piece[mark + n] = '\0';
        put_message(sink, piece);
        at += n;
    } while (at < length);
}

/* The words of the command line, joined by blanks, as logger(1) does. */
static int put_arguments(struct sink *sink, int count, char **words) {
    size_t length = 1;
    for (int i = 0; i < count; ++i)
        length += strlen(words[i]) + 1;
    char *message = malloc(length);
    if (message == NULL) {
        fprintf(stderr, "xq-log: out of memory\n");
        return EXIT_REFUSED;
    }
    char *at = message;
    for (int i = 0; i < count; ++i) {
        if (i > 0) *at++ = ' ';
        const size_t n = strlen(words[i]);
        memcpy(at, words[i], n);
        at += n;
    }
    *at = '\0';
    put_text(sink, message, (size_t)(at - message));
    free(message);
    return 0;
}

/* Each line of the input is one message; with -e, as logger's, an empty
 * line (one without any character: blanks are kept) is left out. */
static int put_input_lines(struct sink *sink, FILE *input, const char *input_name) {
    char *line = NULL;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, input)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        if (n == 0 && sink->options->skip_empty) continue;
        put_text(sink, line, strlen(line));
    }
    /* A read error, or a line too long for memory: what came before it
     * went out, the rest is not read. */
    const int error = errno;
    const int ended = feof(input);
    free(line);
    if (!ended) {
        fprintf(stderr, "xq-log: reading %s failed: %s\n", input_name, strerror(error));
        return EXIT_REFUSED;
    }
    return 0;
}

/* The library's clear reports only a bad index: whether the file at the
 * path was replaced is looked at here. The old file is held open, so that
 * the new one cannot be given its inode number. */
static int clear_channel(int channel) {
    const char *path = channels[channel].path;
    struct stat before;
    const int old = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int had_file = old >= 0 && fstat(old, &before) == 0 && S_ISREG(before.st_mode);
    /* A clear before the data logs are started has no file to work on:
     * the channel is started first, as by a record, without a banner. */
    xq_log_init("xq-log", 3);
    xq_tool_open_only_data_log(channel);
    xq_data_log_init();
    const int cleared = xq_clear_data_log(channel);
    xq_data_log_deinit();
    xq_log_deinit();
    struct stat after;
    const int has_something = lstat(path, &after) == 0;
    const int has_file = has_something && S_ISREG(after.st_mode);
    const int replaced =
        has_file && !(had_file && after.st_dev == before.st_dev && after.st_ino == before.st_ino);
    if (old >= 0) close(old);
    if (cleared == 0 && replaced) return 0;
    /* The usual cause, a folder that cannot be written (a read-only
     * /data), is told; the library's own words go to the system log. */
    const char *why = access(channels[channel].dir, W_OK) != 0 ? strerror(errno) : NULL;
    fprintf(stderr, "xq-log: --clear: %s %s%s%s%s\n", path,
            has_file ? "is still the old file"
            : has_something
                ? (S_ISDIR(after.st_mode) ? "is a directory, not a data file: nothing cleared"
                                          : "is not a regular file: nothing cleared")
            : had_file ? "was removed, and no new file made"
                       : "could not be made",
            why != NULL ? " (" : "", why != NULL ? why : "", why != NULL ? ")" : "");
    return EXIT_REFUSED;
}

int main(int argc, char **argv) {
    /* getopt names the program in its messages by argv[0], which a script
     * gives as the whole path. */
    if (argc > 0 && strrchr(argv[0], '/') != NULL) argv[0] = strrchr(argv[0], '/') + 1;
    struct options o = {
        .priority = -1,
        .facility = LOG_USER,
        .ethertype = DEFAULT_ETHERTYPE,
        .data_channel = -1,
        .clear_channel = -1,
        .read_channel = -1,
    };
    int done = 0;
    const int parsed = parse_options(argc, argv, &o, &done);
    if (parsed != 0 || done) return parsed;

    if (o.read_channel >= 0)
        return xq_tool_read_data_log(channels[o.read_channel].name, channels[o.read_channel].path,
                                     o.follow, o.raw);
    if (o.clear_channel >= 0) return clear_channel(o.clear_channel);

    /* As logger: words given are the message, and the file is not read. */
    FILE *input = stdin;
    const char *input_name = "standard input";
    if (o.input_file != NULL && optind < argc) {
        fprintf(stderr,
                "xq-log: -f %s and words: the words are the message, the file is not "
                "read\n",
                o.input_file);
    } else if (o.input_file != NULL) {
        input = fopen(o.input_file, "re");
        if (input == NULL) {
            fprintf(stderr, "xq-log: -f %s: %s\n", o.input_file, strerror(errno));
            return EXIT_REFUSED;
        }
        input_name = o.input_file;
    }

    struct sink sink = {.options = &o, .tag = o.tag != NULL ? o.tag : default_tag()};
    if (o.data_channel >= 0) {
        /* Only errors: the data-log module's reason for a refusal reaches
         * the system log, its progress messages do not. */
        xq_log_init("xq-log", 3);
        xq_tool_open_only_data_log(o.data_channel);
    } else {
        sink.write_line = o.priority >= 0 || o.mirror_interface != NULL || o.udp == NULL;
        if (o.priority < 0) o.priority = 5;
        /* The threshold admits the one priority this call writes, so the
         * library's own messages of lower priority stay out. */
        xq_log_init(sink.tag, o.priority);
        /* The library's lines go out through the C library's system-log
         * connection, which its start opens as LOG_USER with an empty
         * identity; an openlog() after the start applies to them too (its
         * header says so), so the facility asked for is set there, with
         * the library's identity and options kept. */
        if (o.facility != LOG_USER) openlog("", LOG_NDELAY, o.facility);
        int started = o.mirror_interface != NULL ? start_mirror(&o) : 0;
        if (started == 0 && o.udp != NULL) started = start_udp(o.udp);
        if (started != 0) {
            xq_log_deinit();
            if (input != stdin) fclose(input);
            return started;
        }
    }

    const int status = optind < argc ? put_arguments(&sink, argc - optind, argv + optind)
                                     : put_input_lines(&sink, input, input_name);
    if (input != stdin) fclose(input);
    if (o.data_channel >= 0) xq_data_log_deinit();
    xq_log_deinit();
    if (status != 0) return status;
    if (sink.refused > 0) {
        fprintf(stderr, "xq-log: %s: %d record%s refused\n", channels[o.data_channel].name,
                sink.refused, sink.refused == 1 ? "" : "s");
        return EXIT_REFUSED;
    }
    return 0;
}
