/* The demonstration's device process: a plain C user of the library. */
#ifndef DEVICE_APP_H
#define DEVICE_APP_H

#ifdef __cplusplus
extern "C" {
#endif

#define DEVICE_APP_ETHERTYPE 0x88b6
#define DEVICE_APP_INTERFACE "dev0"
#define DEVICE_APP_OWN_MAC "02:00:00:00:00:01"
#define DEVICE_APP_PEER_MAC "02:00:00:00:00:02"
#define DEVICE_APP_UDP_IP "127.0.0.1"
#define DEVICE_APP_UDP_PORT 5140

/* Runs one short session of a radar process; returns 0 when every start
 * call succeeded. */
int device_app_run(void);

#ifdef __cplusplus
}
#endif

#endif
