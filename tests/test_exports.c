/* A C consumer of both headers: every exported name is declared there and
 * links, and the calls that touch nothing outside the process work. */
#include <stddef.h>

#include "mac_protocol.h"
#include "xq_log.h"

typedef void (*any_function)(void);

static const any_function exported[] = {
#include "exported_functions.inc"
};

int main(void) {
    size_t i;
    if (sizeof exported / sizeof exported[0] != XQ_EXPORT_COUNT) return 1;
    for (i = 0; i < XQ_EXPORT_COUNT; ++i)
        if (exported[i] == NULL) return 2;

    /* Calls with no effect outside this process. */
    xq_log_reset_level(-1);
    xq_log_emerg("suppressed %d", 1);
    xq_log_debug("suppressed %s", "too");
    xq_log_deinit();
    xq_log_remote_debug("no sink %d", 2);
    xq_log_mac_protoco_send("no link %d", 3);
    mac_protocol_destory(NULL);
    if (xq_clear_data_log(-1) != -1) return 3;
    if (xq_write_log_to_data(3, "refused %d", 4) != -1) return 4;
    if (xq_write_log_to_data_sync(-1, "refused") != -1) return 5;
    return 0;
}
