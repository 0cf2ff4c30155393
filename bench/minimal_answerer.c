/* The least an internal executable can do: read the five fields of one
 * request frame from standard input and answer with a fixed granted
 * response envelope. The yardstick for what vexlo-ipc's own work costs. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int main(void) {
    size_t capacity = 4096, have = 0;
    unsigned char* frame = malloc(capacity);
    if (!frame) return 1;
    for (;;) {
        size_t at = 0;
        int fields = 0;
        while (fields < 5 && have - at >= 4 && have - at - 4 >= le32(frame + at)) {
            at += 4 + le32(frame + at);
            ++fields;
        }
        if (fields == 5) break;
        if (have == capacity) {
            unsigned char* grown = realloc(frame, capacity *= 2);
            if (!grown) return 1;
            frame = grown;
        }
        ssize_t got = read(0, frame + have, capacity - have);
        if (got <= 0) return 1;
        have += (size_t)got;
    }
    free(frame);
    /* Envelope length 52; status 0, values 1, 2, 3; five empty fields. */
    static const unsigned char answer[56] = {
        52, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0,
        0,  0, 4, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0,
    };
    return write(1, answer, sizeof answer) == (ssize_t)sizeof answer ? 0 : 1;
}
