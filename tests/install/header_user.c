/* Compiled with the public headers forced in front of it (-include), as C
 * and as C++: a translation unit that uses what they declare. */
#include <stddef.h>

size_t header_user_request_size(void);

size_t header_user_request_size(void) {
    vexlo_request request = {0, 0, 0, 0, 0};
    return sizeof request + sizeof(vexlo_result);
}
