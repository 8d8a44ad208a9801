#include <mac_protocol.h>
#include <xq_log.h>

int main(void) {
    /* Nothing here touches the machine: the threshold admits no line. */
    xq_log_reset_level(-1);
    xq_log_info("consumer %d", 1);
    mac_protocol_destory(0);
    return xq_clear_data_log(-1) == -1 ? 0 : 1;
}
