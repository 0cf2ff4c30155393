/* Preloaded into vexlo-ipc by a test: getgrouplist blocks every signal
 * before it asks NSS, as a directory client may do, so that only a watcher
 * that needs no signal can end a lookup that hangs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <grp.h>
#include <signal.h>

typedef int (*getgrouplist_function)(const char*, gid_t, gid_t*, int*);

int getgrouplist(const char* user, gid_t group, gid_t* groups, int* count) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, NULL);
    getgrouplist_function real;
    *(void**)&real = dlsym(RTLD_NEXT, "getgrouplist");
    return real(user, group, groups, count);
}
