/* What a firmware engineer writes: start the logger, mirror it to the
 * laptop on the segment, send a few debug datagrams, keep data logs. */
#include "device_app.h"

#include <stdio.h>
#include <string.h>

#include "mac_protocol.h"
#include "xq_log.h"

/* Plays one short radar session through the logging library: it starts the system log, the
   Ethernet mirror and the UDP output, logs three sweeps, writes data records, sends one frame on a
   link of its own and shuts down. A failed start is reported and counted, but the session goes on.
   Each failure adds 1 whatever its code, so negative results cannot cancel out in the returned
   sum. Results of the logging and data record calls are not counted. */
static int check(const char *what, int result) {
    if (result != 0) fprintf(stderr, "device: %s failed (%d)\n", what, result);
    return result != 0;
}

int device_app_run(void) {
    int failures = 0;
    int sweep;
    mac_protocol *link;

    failures += check("xq_log_init", xq_log_init("radar_app", 6));
    failures += check("xq_log_mac_protoco_init_v2",
                      xq_log_mac_protoco_init_v2(DEVICE_APP_ETHERTYPE, DEVICE_APP_OWN_MAC,
                                                 DEVICE_APP_INTERFACE, DEVICE_APP_PEER_MAC));
    failures +=
        check("xq_log_remote_init", xq_log_remote_init(DEVICE_APP_UDP_IP, DEVICE_APP_UDP_PORT));

    xq_log_notice("radar starting, firmware %s", "1.4.2");
    for (sweep = 1; sweep <= 3; ++sweep) {
        /* Sweep 2, for example, logs 4 targets at 25.0 m, then sends adc_peak=934 and records 1011
           hPa. */
        xq_log_info("sweep %d: %d targets, nearest %.1f m", sweep, 2 + sweep, 12.5 * sweep);
        xq_log_remote_debug("sweep=%d adc_peak=%d", sweep, 900 + 17 * sweep);
        xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "sweep %d pressure %d hPa", sweep,
                             1013 - sweep);
    }
    xq_log_debug("not written: the threshold is 6");
    xq_log_warn("temperature %d C above nominal", 71);
    xq_log_mac_protoco_send("raw text for the peer, no prefix: %s", "ok");
    xq_write_log_to_data_sync(DATA_LOG_FACTORY, "calibration offset %d", -3);
    xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "rx: %s", "AA 55 01 7F");

    /* A link of the caller's own, used directly. */
    link = mac_protocol_create();
    if (link != NULL) {
        static const char hello[] = "hello from a caller's own link";
        /* One above the mirror's EtherType, 0x88b7 against 0x88b6, so the two links' frames can be
           told apart. */
        if (link->init(link, DEVICE_APP_ETHERTYPE + 1, DEVICE_APP_OWN_MAC, DEVICE_APP_INTERFACE) ==
            0) {
            /* strlen leaves out the closing zero byte, so only the text is passed on. */
            link->send(link, hello, (int)strlen(hello));
        } else {
            failures += check("own link init", -1);
        }
        mac_protocol_destory(link);
    }

    /* Logged before the deinit calls, while the logger is still up. */
    xq_log_info("radar stopping");
    xq_data_log_deinit();
    xq_log_deinit();
    return failures;
}
