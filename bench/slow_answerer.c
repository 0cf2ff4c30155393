/* A stand-in internal executable that takes its time, as vexlo-ipc does
 * on a slow directory: it reads the request to its end, notes its start in
 * SLOW_ANSWERER_STARTS (one line each), sleeps SLOW_ANSWERER_MS
 * milliseconds, renames SLOW_ANSWERER_ENTRY to SLOW_ANSWERER_ENTRY_AT (its
 * cache entry, prepared by the benchmark) and answers status 0 with values
 * 1, 2, 3. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    char buffer[4096];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    const char* starts = getenv("SLOW_ANSWERER_STARTS");
    if (starts) {
        int fd = open(starts, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, "started\n", 8);
            close(fd);
        }
    }
    const char* ms = getenv("SLOW_ANSWERER_MS");
    long wait_ms = ms ? atol(ms) : 0;
    struct timespec pause = {wait_ms / 1000, wait_ms % 1000 * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
    const char* entry = getenv("SLOW_ANSWERER_ENTRY");
    const char* entry_at = getenv("SLOW_ANSWERER_ENTRY_AT");
    if (entry && entry_at) rename(entry, entry_at);
    /* Envelope length 52; status 0, values 1, 2, 3; five empty fields. */
    static const unsigned char answer[56] = {
        52, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0,
        0,  0, 4, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0,
    };
    return write(1, answer, sizeof answer) == (ssize_t)sizeof answer ? 0 : 1;
}
