/* An LD_PRELOAD shim for the hardware PWM set-up's tests. KV_SHIM names what it
 * does, comma-separated (read once, at load):
 *   stop-tool         the carried pin tool stops itself (SIGSTOP) as it starts,
 *                     before it has touched anything: a tool that stalls
 *   no-pidfd          clone() gives no pidfd, as a kernel before 5.2 does
 *   no-waitid-pidfd   waitid() refuses P_PIDFD (EINVAL), as Linux 5.2 and 5.3 do
 *   refuse-export     opening a PWM chip's export file fails with EACCES, as for a
 *                     user in group gpio without the udev rule for PWM channels
 * The clone wrapper runs in processes that share the caller's memory: it reads
 * only what the constructor set. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

typedef int (*clone_fn)(int (*)(void *), void *, int, void *, ...);
typedef int (*waitid_fn)(idtype_t, id_t, siginfo_t *, int);
typedef int (*open_fn)(const char *, int, ...);

static int no_pidfd, no_waitid_pidfd, refuse_export;
static clone_fn real_clone;
static waitid_fn real_waitid;
static open_fn real_open, real_open64;

static int wanted(const char *modes, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = modes; p && *p;) {
        if (strncmp(p, name, n) == 0 && (p[n] == ',' || p[n] == '\0'))
            return 1;
        p = strchr(p, ',');
        if (p)
            ++p;
    }
    return 0;
}

__attribute__((constructor)) static void shim_init(void)
{
    const char *modes = getenv("KV_SHIM");
    real_clone = (clone_fn)dlsym(RTLD_NEXT, "__clone");
    real_waitid = (waitid_fn)dlsym(RTLD_NEXT, "waitid");
    real_open = (open_fn)dlsym(RTLD_NEXT, "open");
    real_open64 = (open_fn)dlsym(RTLD_NEXT, "open64");
    refuse_export = wanted(modes, "refuse-export");
    no_pidfd = wanted(modes, "no-pidfd");
    no_waitid_pidfd = wanted(modes, "no-waitid-pidfd");
    if (wanted(modes, "stop-tool")) {
        char exe[256];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = '\0';
            if (strstr(exe, "memfd:pinctrl"))
                raise(SIGSTOP);
        }
    }
}

int __clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    void *ptid = va_arg(ap, void *);
    void *tls = va_arg(ap, void *);
    void *ctid = va_arg(ap, void *);
    va_end(ap);
    if (no_pidfd)
        flags &= ~CLONE_PIDFD;
    return real_clone(fn, stack, flags, arg, ptid, tls, ctid);
}

int waitid(idtype_t idtype, id_t id, siginfo_t *info, int options)
{
    if (no_waitid_pidfd && idtype == (idtype_t)3 /* P_PIDFD */) {
        errno = EINVAL;
        return -1;
    }
    return real_waitid(idtype, id, info, options);
}

static int refused(const char *path)
{
    size_t n = strlen(path);
    return refuse_export && strncmp(path, "/sys/class/pwm/", 15) == 0 && n > 7 &&
           strcmp(path + n - 7, "/export") == 0;
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    if (refused(path)) {
        errno = EACCES;
        return -1;
    }
    return real_open64(path, flags, mode);
}
