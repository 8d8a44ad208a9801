// The raw Ethernet link. Filled in with the link itself.
#include "mac_protocol.h"

extern "C" {
mac_protocol *mac_protocol_create(void) {
    return nullptr;
}
void mac_protocol_destory(mac_protocol *) {}
}
