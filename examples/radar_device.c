/* A radar process as a firmware engineer writes it: it logs to the system
 * log, mirrors every line to the laptop on the segment, sends UDP debug
 * texts and keeps data logs.
 *
 *   radar_device IFACE OWN_MAC PEER_MAC UDP_ADDRESS UDP_PORT
 *
 * The frames use EtherType 0x88B5, which IEEE 802 sets aside for local
 * experiments; a product would use a type of its own. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mac_protocol.h>
#include <xq_log.h>

#define RADAR_ETHERTYPE 0x88b5

static int failed(const char *what, int result) {
    if (result != 0) fprintf(stderr, "radar_device: %s failed (%d)\n", what, result);
    return result != 0;
}

/* A link of the process's own, beside the logger's: one greeting frame. */
static int greet_on_own_link(const char *interface, const char *own_mac) {
    static const char greeting[] = "hello from the radar's own link";
    mac_protocol *link = mac_protocol_create();
    int result = -1;
    if (link == NULL) return -1;
    if (link->init(link, RADAR_ETHERTYPE, own_mac, interface) == 0 &&
        link->send(link, greeting, (int)strlen(greeting)) == (int)strlen(greeting) + 14) {
        result = 0;
    }
    mac_protocol_destory(link);
    return result;
}

int main(int argc, char **argv) {
    const char *interface, *own_mac, *peer_mac, *udp_address;
    int udp_port, sweep, failures = 0;

    if (argc != 6) {
        fprintf(stderr, "usage: radar_device IFACE OWN_MAC PEER_MAC UDP_ADDRESS UDP_PORT\n");
        return 2;
    }
    interface = argv[1];
    own_mac = argv[2];
    peer_mac = argv[3];
    udp_address = argv[4];
    udp_port = atoi(argv[5]);

    failures += failed("xq_log_init", xq_log_init("radar_app", 6));
    failures += failed("xq_log_mac_protoco_init_v2",
                       xq_log_mac_protoco_init_v2(RADAR_ETHERTYPE, own_mac, interface, peer_mac));
    failures += failed("xq_log_remote_init", xq_log_remote_init(udp_address, udp_port));

    xq_log_notice("radar starting, firmware %s", "1.4.2");
    for (sweep = 1; sweep <= 3; ++sweep) {
        xq_log_info("sweep %d: %d targets, nearest %.1f m", sweep, 2 + sweep, 12.5 * sweep);
        xq_log_remote_debug("sweep=%d adc_peak=%d", sweep, 900 + 17 * sweep);
        failures += failed("pressure record",
                           xq_write_log_to_data(DATA_LOG_PRESSURE_TEST, "sweep %d pressure %d hPa",
                                                sweep, 1013 - sweep));
    }
    xq_log_debug("not written: the threshold is 6");
    xq_log_warn("temperature %d C above nominal", 71);
    /* A sensor that talks garbage: the peer shows it escaped, never raw. */
    xq_log_err("serial frame rejected: %s", "\x1b[31mAA\xff\x55\x01\x7f");
    xq_log_mac_protoco_send("raw text for the peer, no prefix: %s", "ok");
    failures += failed("factory record",
                       xq_write_log_to_data_sync(DATA_LOG_FACTORY, "calibration offset %d", -3));
    failures += failed("serial record",
                       xq_write_log_to_data(DATA_LOG_RADAR_SERIAL, "rx: %s", "AA 55 01 7F"));
    failures += failed("own link", greet_on_own_link(interface, own_mac));

    xq_log_info("radar stopping");
    xq_data_log_deinit();
    xq_log_deinit();
    return failures == 0 ? 0 : 1;
}
