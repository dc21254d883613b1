/* Test-only LD_PRELOAD library: makes one step of KVM initialisation fail,
 * or forges what a guest's exits report, so the failure paths run against
 * the real library and the real /dev/kvm.
 *
 *   NIMBRAVA_KVM_FAULT       "open"           open("/dev/kvm") fails (EACCES)
 *                            "ioctl:<hex>"    ioctl with that request fails (EIO)
 *                            "mmap"           mmap of the vCPU descriptor fails (ENOMEM)
 *                            "exit:<hex>"     a KVM_RUN that succeeds reports that
 *                                             exit reason in the run area instead
 *                                             (an internal error with suberror 1,
 *                                             emulation, and no data; a failed
 *                                             entry with hardware reason
 *                                             0x80000021)
 *   NIMBRAVA_KVM_FAULT_PASS  how many matching calls succeed before the
 *                            failures start (default 0), e.g. 1 to let the
 *                            availability probe's open through.
 *
 * Everything else is passed to the next definition unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>

static int s_vcpu_fd = -1;
static struct kvm_run *s_run_area = NULL;
static long s_matching_calls = 0;

static const char *fault(void) {
    const char *f = getenv("NIMBRAVA_KVM_FAULT");
    return f != NULL ? f : "";
}

/* Counts a matching call and tells whether this one is to fail. */
static int fail_this_call(void) {
    const char *pass_text = getenv("NIMBRAVA_KVM_FAULT_PASS");
    const long pass = pass_text != NULL ? strtol(pass_text, NULL, 10) : 0;
    return __atomic_fetch_add(&s_matching_calls, 1, __ATOMIC_RELAXED) >= pass;
}

static int is_failing_open(const char *path) {
    return path != NULL && strcmp(path, "/dev/kvm") == 0 && strcmp(fault(), "open") == 0 && fail_this_call();
}

typedef int (*open_fn)(const char *, int, ...);

static int forward_open(const char *name, const char *path, int flags, mode_t mode) {
    open_fn next = (open_fn)dlsym(RTLD_NEXT, name);
    if (next == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return next(path, flags, mode);
}

static mode_t mode_argument(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, mode_t) : 0;
}

static int intercepted_open(const char *symbol, const char *path, int flags, mode_t mode) {
    if (is_failing_open(path)) {
        errno = EACCES;
        return -1;
    }
    return forward_open(symbol, path, flags, mode);
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return intercepted_open("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    return intercepted_open("open64", path, flags, mode);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    const char *f = fault();
    if (strncmp(f, "ioctl:", 6) == 0 && strtoul(f + 6, NULL, 16) == request && fail_this_call()) {
        errno = EIO;
        return -1;
    }
    int (*next)(int, unsigned long, ...) = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    const int rc = next(fd, request, arg);
    if (request == KVM_CREATE_VCPU && rc >= 0) s_vcpu_fd = rc;
    if (request == KVM_RUN && rc >= 0 && fd == s_vcpu_fd && s_run_area != NULL && strncmp(f, "exit:", 5) == 0 &&
        fail_this_call()) {
        s_run_area->exit_reason = (__u32)strtoul(f + 5, NULL, 16);
        if (s_run_area->exit_reason == KVM_EXIT_INTERNAL_ERROR) {
            s_run_area->internal.suberror = KVM_INTERNAL_ERROR_EMULATION;
            s_run_area->internal.ndata = 0;
        } else if (s_run_area->exit_reason == KVM_EXIT_FAIL_ENTRY) {
            s_run_area->fail_entry.hardware_entry_failure_reason = 0x80000021;
        }
    }
    return rc;
}

static int is_failing_mmap(int fd) {
    return fd >= 0 && fd == s_vcpu_fd && strcmp(fault(), "mmap") == 0 && fail_this_call();
}

/* The vCPU's run area is remembered, so that exits can be forged in it. */
static void *intercepted_mmap(const char *symbol, void *addr, size_t length, int prot, int flags, int fd,
                              off_t offset) {
    if (is_failing_mmap(fd)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void *(*next)(void *, size_t, int, int, int, off_t) =
        (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, symbol);
    void *mapped = next(addr, length, prot, flags, fd, offset);
    if (fd >= 0 && fd == s_vcpu_fd && mapped != MAP_FAILED) s_run_area = (struct kvm_run *)mapped;
    return mapped;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return intercepted_mmap("mmap", addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return intercepted_mmap("mmap64", addr, length, prot, flags, fd, offset);
}
