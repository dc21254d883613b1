/* console.c - boot the built-in guest, ask it for uname, power it off.
 *
 *   cc console.c $(pkg-config --cflags --libs nimbrava-vm) -o console
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <nimbrava-vm.h>

#define DEADLINE_MS 60000 /* generous: a nested or interpreted guest is slow */

static char out[4096];
static size_t out_len;

/* Collects console output until it ends with `suffix`.  0 on time-out. */
static int read_until(int id, const char *suffix) {
    const size_t n = strlen(suffix);
    const uint64_t deadline = get_time_ms() + DEADLINE_MS;
    struct timespec pause = {0, 1000000};
    while (out_len < n || memcmp(out + out_len - n, suffix, n) != 0) {
        if (get_time_ms() > deadline || out_len == sizeof out) return 0;
        int got = vm_read_stdout(id, out + out_len, (int)(sizeof out - out_len));
        if (got < 0) return 0;
        out_len += (size_t)got;
        if (got == 0) nanosleep(&pause, NULL);
    }
    return 1;
}

static int send(int id, const char *line) {
    out_len = 0;
    return vm_write_stdin(id, line, (int)strlen(line)) == (int)strlen(line);
}

static int fail(int id, const char *what) {
    fprintf(stderr, "console: %s\n", what);
    if (id > 0) vm_stop(id);
    return 1;
}

int main(void) {
    int id = vm_create("{\"memory_mb\":64}");
    if (id < 0) return fprintf(stderr, "vm_create: %s\n", vm_last_error()), 1;
    if (vm_start(id) != 0) return fprintf(stderr, "vm_start: %s\n", vm_last_error()), 1;

    if (!read_until(id, "# ")) return fail(id, "no prompt");
    printf("%.*s", (int)(out_len - 2), out); /* the banner, without the prompt */

    if (!send(id, "uname\r") || !read_until(id, "# ")) return fail(id, "no uname reply");
    /* The guest echoes the line, then sends a line feed, the reply and a prompt. */
    const char *reply = memchr(out, '\n', out_len);
    if (reply == NULL) return fail(id, "no line feed after the echo");
    reply++;
    const char *end = memchr(reply, '\r', (size_t)(out + out_len - reply));
    printf("uname: %.*s\n", (int)((end ? end : out + out_len) - reply), reply);

    if (!send(id, "exit\r")) return fail(id, "console input refused");
    const uint64_t deadline = get_time_ms() + DEADLINE_MS;
    struct timespec pause = {0, 1000000};
    while (vm_status(id) != VM_STATUS_STOPPED) {
        if (get_time_ms() > deadline) return fail(id, "the guest did not power off");
        nanosleep(&pause, NULL);
    }
    printf("powered off\n");
    /* Reclaims the worker thread that ended with the power-off. */
    return vm_stop(id) == 0 ? 0 : 1;
}
