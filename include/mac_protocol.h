/*
 * mac_protocol: a raw Ethernet link to a peer on the local segment.
 *
 * ABI rules. A handle comes from mac_protocol_create and goes back with
 * mac_protocol_destory; the caller owns it (the logger's own link is the
 * logger's). Its operations are reached through the slots, each called with
 * the handle as first argument. Frames are Ethernet II: destination, source,
 * EtherType (14 bytes), then 0 to 1400 payload bytes. Opening needs the right
 * to use raw sockets (CAP_NET_RAW).
 *
 * Threads. Open a handle once, from one thread, before using it. send may be
 * called from several threads at once; recv and echo from one thread at a
 * time, alongside sends. Destroying a handle in use is outside the contract.
 */
#ifndef MAC_PROTOCOL_H
#define MAC_PROTOCOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MAC_PROTOCOL_API __attribute__((visibility("default")))
#else
#define MAC_PROTOCOL_API
#endif

struct mac_protocol_priv;

typedef struct mac_protocol mac_protocol;

struct mac_protocol {
    /* Opens the link on interface ifname towards ff:ff:ff:ff:ff:ff. Returns
     * 0 when open (also when it already was), -1 otherwise. Every -1 of the
     * handle's calls sets errno: EINVAL for a NULL or unreadable argument,
     * ENODEV for no such interface, ENOTCONN for a send on a link not
     * open, else the socket's own; a call that succeeds leaves errno as it
     * found it. */
    int (*init)(mac_protocol *self, uint16_t ethertype, const char *own_mac, const char *ifname);
    /* Opens the link towards peer_mac. Addresses read as
     * "%02x:%02x:%02x:%02x:%02x:%02x", either case. Returns 0 or -1. */
    int (*init_v2)(mac_protocol *self, uint16_t ethertype, const char *own_mac, const char *ifname,
                   const char *peer_mac);
    /* Waits for one frame and copies at most size (<= 1400) payload bytes
     * into buf. Returns the payload length, or a negative value. */
    int (*recv)(mac_protocol *self, void *buf, int size);
    /* Waits for one frame of at most size + 14 bytes and sends it back to its
     * sender. buf must not be NULL; it is not written. Returns the smaller of
     * size and the received length, or a negative value. */
    int (*echo)(mac_protocol *self, void *buf, int size);
    /* Sends len bytes (the first 1400 of them) as one frame. Returns the
     * number of frame bytes sent, header included, or -1. */
    int (*send)(mac_protocol *self, const void *data, int len);
    struct mac_protocol_priv *priv;
};

/* Returns a new, unopened handle, or NULL when memory runs out. */
MAC_PROTOCOL_API mac_protocol *mac_protocol_create(void);

/* Closes the handle's socket, if open, and frees it. NULL does nothing. */
MAC_PROTOCOL_API void mac_protocol_destory(mac_protocol *self);

#ifdef __cplusplus
}
#endif

#endif /* MAC_PROTOCOL_H */
