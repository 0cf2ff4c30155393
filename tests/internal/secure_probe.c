/* A small application for the tests of privileged callers: installed
 * setuid or setgid, it loads the copy of libvexlo.so named by argv[1] (vexlo-ipc
 * beside it), makes one request for argv[2] and prints who it ran as and
 * what came back. With "reset-ids" as argv[3] it first makes its real user
 * its effective one, as some setuid programs do before they get to work. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vexlo.h"

typedef vexlo_result (*request_function)(vexlo_request);
typedef void (*cleanup_function)(vexlo_result);

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "reset-ids") == 0)) return 2;
    if (argc == 4 && setreuid(geteuid(), geteuid()) != 0) return 5;
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library) return 3;
    request_function request;
    cleanup_function cleanup;
    /* The POSIX way from an object pointer to a function pointer. */
    *(void**)&request = dlsym(library, "vexlo_request_capabilities");
    *(void**)&cleanup = dlsym(library, "vexlo_cleanup");
    if (!request || !cleanup) return 4;
    vexlo_request asked = {argv[2], "host", 1, "seat", 4};
    vexlo_result answer = request(asked);
    printf("uid=%d euid=%d egid=%d status=%d body=", (int)getuid(), (int)geteuid(), (int)getegid(),
           (int)answer.status);
    if (answer.body) fwrite(answer.body, 1, (size_t)answer.body_size, stdout);
    printf("\n");
    fflush(stdout); /* before anything at exit can end the process */
    cleanup(answer);
    return 0;
}
