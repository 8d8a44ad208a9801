// The three data-log files. Filled in with the data logs.
#include "xq_log.h"

extern "C" {
int xq_data_log_init(void) {
    return 0;
}
void xq_data_log_deinit(void) {}
int xq_clear_data_log(int) {
    return -1;
}
int xq_write_log_to_data(int, const char *, ...) {
    return -1;
}
int xq_write_log_to_data_sync(int, const char *, ...) {
    return -1;
}
}
