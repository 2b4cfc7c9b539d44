// Preloaded into the daemon by the end-to-end tests: sigaction fails for
// the signal named by HK_FAIL_SIGACTION (a number), as a kernel refusing
// it would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>

typedef int (*sigaction_fn)(int, const struct sigaction *, struct sigaction *);

int sigaction(int signum, const struct sigaction *act, struct sigaction *oldact)
{
    const char *fail = getenv("HK_FAIL_SIGACTION");
    if (fail && atoi(fail) == signum) {
        errno = EINVAL;
        return -1;
    }
    sigaction_fn real = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
    return real(signum, act, oldact);
}
