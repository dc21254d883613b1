/*
 * nimbrava-run: boot a machine and connect this terminal to its serial
 * console, the way a terminal program connects to a real machine's serial
 * port.  Uses only the public vm_ interface.
 *
 * On a terminal, standard input goes into raw mode: every key, Ctrl-C
 * included, is a byte for the guest, and Ctrl-A starts an escape for this
 * program.  Any other standard input (a pipe, a file) is forwarded as it is.
 * Guest output is copied to standard output as it arrives.
 */
#define _GNU_SOURCE /* pipe2, CPU sets */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "builtin_answer.h"
#include "kernel_image.h"
#include "nimbrava-vm.h"
#include "usage_options.h" /* the option lines both consoles share */

#ifndef NIMBRAVA_RUN_VERSION
#define NIMBRAVA_RUN_VERSION "1.0.0"
#endif

enum {
    EXIT_OK = 0,
    EXIT_FAILED = 1,
    EXIT_USAGE = 2,
    EXIT_HALTED = 3,
    EXIT_TIMED_OUT = 124,
    EXIT_SIGNAL_BASE = 128,
};

#define DEFAULT_MEMORY_MB "64"
#define ESCAPE_KEY 0x01 /* Ctrl-A */
#define CONTROL_KEY(key) ((key) & 0x1f)

/* The library keeps at most this many bytes of a path or command line and
 * silently cuts the rest; a cut path would name another file. */
#define KERNEL_PATH_MAX 511
#define CMDLINE_MAX 2047

/* The console sleeps in one poll on the machine's event descriptor
 * (vm_event_fd: output in a ring it had drained, room in an input ring it
 * had found full, a change of status), standard input, standard output
 * while output waits for it, and a pipe its signal handlers write to.
 * Nothing wakes it while the machine is quiet.  Only when no event
 * descriptor can be had (no descriptor left) does it look every
 * FALLBACK_LOOK_MS instead.
 * A look that moved BUSY_BYTES or more either way is followed by another
 * at once, without sleeping: a guest on the interpreter can fill the 64 KiB
 * ring in under 2 ms, and a console that slept between the bytes of such a
 * burst would need the scheduler to run it again each time, which on a
 * loaded machine takes longer than that. */
#define FALLBACK_LOOK_MS 10
#define BUSY_BYTES 4096

/* Flow control.  Guest output that standard output cannot take yet waits in
 * a backlog of OUTPUT_BACKLOG_BYTES, and while more than FEED_BACKLOG_BYTES
 * wait there the guest is given no new input.  What it still has (at most
 * its 64 KiB input ring) is answered into the backlog and the output ring,
 * so a slow or stalled reader loses nothing unless a guest answers a byte
 * with more than about 60: the built-in guest's worst is 33 ("u" and CR).
 * On the minimal platform a full output ring drops what the guest sends, so
 * a console held off its CPU could still lose the answer to input it had
 * handed over; the built-in guest is therefore given input only while the
 * whole answer it owes (builtin_answer.h) fits into the ring unread. */
#define OUTPUT_BACKLOG_BYTES (4u << 20)
#define FEED_BACKLOG_BYTES 4096

/* After a time-out or a signal, output that standard output does not take
 * gets this long at most, so the exit cannot hang on a reader that stalls.
 * Messages on standard error get the same bound when it would block. */
#define LAST_OUTPUT_GRACE_MS 200

/* A worker that vm_start has created may not have marked the machine
 * running yet; a stopped status this soon after the start, before any sign
 * of life, is not taken for a power-off. */
#define START_GRACE_MS 2000

static const char kEscapeHelp[] =
    "nimbrava-run: Ctrl-A x exits, Ctrl-A s prints statistics, Ctrl-A Ctrl-A sends Ctrl-A";

static const char kUsage[] =
    "Usage: nimbrava-run [OPTION]...\n"
    "Boot a small virtual machine and connect to its serial console.\n"
    "\n"
    USAGE_OPTIONS
    "\n"
    "On a terminal, keys go to the guest as typed (Ctrl-C too), except:\n"
    "  Ctrl-A x           stop the machine and exit\n"
    "  Ctrl-A s           print the statistics line on standard error\n"
    "  Ctrl-A Ctrl-A      send one Ctrl-A\n"
    "  Ctrl-A other key   send that key alone\n"
    "Input from a pipe or file is sent as it is; after its end the output is\n"
    "followed until the guest powers off.\n"
    "\n"
    "Exit status: 0 the guest powered off or reset, or Ctrl-A x; 1 the machine\n"
    "could not be created or started, or failed (KVM could not run it, or the\n"
    "guest left its RAM); 2 usage error; 3 the guest halted; 124 timeout;\n"
    "128+N signal N.\n";

struct options {
    /* As given on the command line, or null. */
    const char *memory_text;
    const char *kernel_path;
    const char *initrd_path;
    const char *cmdline;
    const char *platform;
    const char *backend; /* --backend auto|kvm|interpreter, or null */
    const char *config; /* the raw configuration text */
    const char *disk_path;
    int disk_readonly;
    const char *timeout_text;
    int print_stats;
    int no_jit;
    /* Checked and converted. */
    uint64_t memory_mb;
    uint64_t timeout_ms; /* 0: no limit */
    int pc_platform;     /* --platform pc, or --kernel without --platform */
    int kernel_named;    /* a --kernel other than builtin, looked at below */
    struct kernel_image kernel;
};

/* Bytes read from standard input that the guest's input ring has not taken
 * yet.  They wait here until it has room.  Input from a pipe or a file is
 * never dropped: it is read only while there is room here.  A terminal is
 * read all the time, so that Ctrl-A x is seen even while a guest reads
 * nothing (or has powered off); keys that find this buffer full are
 * dropped, as a serial line drops what an overrun receiver cannot take. */
struct pending_input {
    unsigned char data[65536];
    size_t start;
    size_t len;
};

/* Guest output taken from the ring that standard output has not taken yet,
 * in arrival order: a circular queue. */
struct output_backlog {
    unsigned char data[OUTPUT_BACKLOG_BYTES];
    size_t head; /* the oldest byte */
    size_t len;
};

struct console {
    int vm_id;
    int raw_terminal;    /* standard input is a terminal we put into raw mode */
    int terminal_input;  /* it was at the start: raw mode is taken again after a stop */
    struct termios saved_modes; /* the user's, put back at every exit and stop */
    struct termios raw_modes;   /* ours, as the terminal reported them */
    int output_flags; /* standard output's file status flags before the run */
    int output_made_nonblocking;
    int input_open;
    int escape_pending; /* the last key was Ctrl-A */
    int quit_requested;
    int machine_has_run; /* seen running, or seen output */
    int stopped_unconfirmed; /* the last look found it stopped, before any sign of life */
    int ending;          /* no more input: deliver what is left and exit */
    int have_final_stats;
    char final_stats[1024]; /* the statistics as they stood before the stop */
    char end_message[600];  /* why the guest's end is no success, or "" */
    uint64_t started_ms;
    int event_fd; /* the machine's, or -1 */
    struct pending_input input;
    struct output_backlog output;
    int answer_known;              /* the built-in guest runs: its answers are counted */
    struct builtin_answer answer;  /* what it owes for the input it was given */
    uint64_t output_taken;         /* bytes taken out of the output ring */
};

static volatile sig_atomic_t s_caught_signal = 0; /* a terminating one */
static volatile sig_atomic_t s_stop_asked = 0;    /* SIGTSTP */
static volatile sig_atomic_t s_continued = 0;     /* SIGCONT */
/* A handler's byte wakes the console's poll, also when the signal came
 * just before it: a pipe stays readable where a flag alone would wait for
 * the next event. */
static int s_wake_pipe[2] = {-1, -1};

static void wake_console(void) {
    int saved = errno;
    if (s_wake_pipe[1] >= 0) {
        ssize_t n = write(s_wake_pipe[1], "", 1);
        (void)n;
    }
    errno = saved;
}

static void note_signal(int sig) {
    s_caught_signal = sig;
    wake_console();
}

static void note_stop(int sig) {
    (void)sig;
    s_stop_asked = 1;
    wake_console();
}

static void note_continue(int sig) {
    (void)sig;
    s_continued = 1;
    wake_console();
}

/* ---- Small output helpers ------------------------------------------------ */

/* Writes everything, across short writes and interruptions.  Gives up on a
 * real error, when a terminating signal has arrived, or when a descriptor
 * that does not block stays full for LAST_OUTPUT_GRACE_MS. */
static int write_all(int fd, const void *data, size_t len) {
    const unsigned char *p = data;
    const uint64_t give_up_ms = get_time_ms() + LAST_OUTPUT_GRACE_MS;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n > 0) {
            p += n;
            len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (s_caught_signal) return -1;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (get_time_ms() >= give_up_ms) return -1;
            struct pollfd pfd = {.fd = fd, .events = POLLOUT};
            (void)poll(&pfd, 1, 10);
            if (s_caught_signal) return -1;
            continue;
        }
        return -1;
    }
    return 0;
}

/* One line on standard error; on a raw terminal the line end carries its own
 * \r, so it starts a new line whatever the user's output modes. */
static void say(const struct console *c, const char *text) {
    (void)write_all(STDERR_FILENO, text, strlen(text));
    const char *end = c != NULL && c->raw_terminal ? "\r\n" : "\n";
    (void)write_all(STDERR_FILENO, end, strlen(end));
}

static void say_with_prefix(const struct console *c, const char *prefix, const char *text) {
    char line[1200];
    snprintf(line, sizeof line, "nimbrava-run: %s%s", prefix, text);
    say(c, line);
}

/* ---- Options ------------------------------------------------------------- */

/* Whole decimal numbers only: no sign, no spaces, no base prefix. */
static int parse_decimal(const char *text, uint64_t max, uint64_t *out) {
    if (text == NULL || *text == '\0') return -1;
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') return -1;
        uint64_t digit = (uint64_t)(*p - '0');
        if (value > (max - digit) / 10) return -1;
        value = value * 10 + digit;
    }
    *out = value;
    return 0;
}

static int usage_error(const char *what, const char *detail) {
    fprintf(stderr, "nimbrava-run: %s%s (try --help)\n", what, detail);
    return EXIT_USAGE;
}

static int option_takes_value(const char *name) {
    return strcmp(name, "--memory") == 0 || strcmp(name, "--kernel") == 0 || strcmp(name, "--cmdline") == 0 ||
           strcmp(name, "--config") == 0 || strcmp(name, "--timeout") == 0 || strcmp(name, "--initrd") == 0 ||
           strcmp(name, "--platform") == 0 || strcmp(name, "--backend") == 0 || strcmp(name, "--disk") == 0;
}

static int option_is_flag(const char *name) {
    return strcmp(name, "--stats") == 0 || strcmp(name, "--disk-readonly") == 0 || strcmp(name, "--help") == 0 ||
           strcmp(name, "-h") == 0 || strcmp(name, "--version") == 0 || strcmp(name, "--no-jit") == 0;
}

static void store_option(struct options *o, const char *name, const char *value) {
    if (strcmp(name, "--memory") == 0) o->memory_text = value;
    else if (strcmp(name, "--kernel") == 0) o->kernel_path = value;
    else if (strcmp(name, "--initrd") == 0) o->initrd_path = value;
    else if (strcmp(name, "--platform") == 0) o->platform = value;
    else if (strcmp(name, "--backend") == 0) o->backend = value;
    else if (strcmp(name, "--cmdline") == 0) o->cmdline = value;
    else if (strcmp(name, "--config") == 0) o->config = value;
    else if (strcmp(name, "--timeout") == 0) o->timeout_text = value;
    else if (strcmp(name, "--disk") == 0) o->disk_path = value;
    else if (strcmp(name, "--disk-readonly") == 0) o->disk_readonly = 1;
    else if (strcmp(name, "--stats") == 0) o->print_stats = 1;
    else if (strcmp(name, "--no-jit") == 0) o->no_jit = 1;
}

/* The configuration text ends a string at its first double quote and reads
 * no escapes, so a quote in a value cannot be passed on faithfully. */
static int check_string_value(const char *option, const char *value, size_t max_len) {
    if (value == NULL) return 0;
    if (strchr(value, '"') != NULL) return usage_error(option, " must not contain a double quote");
    if (strlen(value) > max_len) {
        char detail[64];
        snprintf(detail, sizeof detail, " is longer than %zu bytes", max_len);
        return usage_error(option, detail);
    }
    return 0;
}

/* A kernel is booted on the PC platform unless the minimal one is asked
 * for; "builtin" names the built-in guest, which needs neither. */
static int choose_pc_platform(const struct options *o) {
    if (o->platform != NULL) return strcmp(o->platform, "pc") == 0;
    return o->kernel_path != NULL && o->kernel_path[0] != '\0' && strcmp(o->kernel_path, "builtin") != 0;
}

/* Whether the built-in guest runs for certain: no kernel named, or
 * "builtin" (a --config text is not looked into). */
static int runs_builtin_guest(const struct options *o) {
    return o->config == NULL && (o->kernel_path == NULL || o->kernel_path[0] == '\0' ||
                                 strcmp(o->kernel_path, "builtin") == 0);
}

/* A kernel the library would load but that cannot decompress itself in the
 * guest RAM asked for starts and ends without a word: refused here, with
 * the least size that fits.  Guest RAM is never below 16 MiB. */
static int check_kernel_memory(struct options *o) {
    o->kernel_named = o->config == NULL && o->kernel_path != NULL && o->kernel_path[0] != '\0' &&
                      strcmp(o->kernel_path, "builtin") != 0;
    if (!o->kernel_named) return 0;
    kernel_image_inspect(o->kernel_path, &o->kernel);
    uint64_t guest_mb = o->memory_mb < 16 ? 16 : o->memory_mb;
    if (!o->kernel.usable || guest_mb >= o->kernel.min_memory_mb) return 0;
    char detail[128];
    snprintf(detail, sizeof detail, "%llu is below the %llu MiB this kernel needs", (unsigned long long)o->memory_mb,
             (unsigned long long)o->kernel.min_memory_mb);
    return usage_error("--memory ", detail);
}

/* Said before the console starts: what the library does quietly. */
static void warn_about_kernel(const struct options *o) {
    if (!o->kernel_named) return;
    char line[1200];
    if (!o->kernel.usable) {
        snprintf(line, sizeof line, "nimbrava-run: warning: --kernel %s: %s; the built-in guest runs instead",
                 o->kernel_path, o->kernel.why_not);
        say(NULL, line);
    } else if (o->kernel.is_linux && !o->pc_platform) {
        say(NULL, "nimbrava-run: warning: a Linux kernel needs --platform pc (the minimal platform has no "
                  "interrupts, timer or CPUID table)");
    }
}

/* Values that would not reach the library as given are refused. */
static int check_options(struct options *o) {
    if (o->config != NULL && (o->memory_text != NULL || o->kernel_path != NULL || o->cmdline != NULL ||
                              o->initrd_path != NULL || o->platform != NULL || o->backend != NULL ||
                              o->disk_path != NULL || o->disk_readonly || o->no_jit))
        return usage_error("--config", " cannot be combined with --memory, --kernel, --initrd, --cmdline, --platform,"
                                       " --backend, --disk, --disk-readonly or --no-jit");
    if (o->platform != NULL && strcmp(o->platform, "pc") != 0 && strcmp(o->platform, "minimal") != 0)
        return usage_error("--platform wants pc or minimal, not ", o->platform);
    if (o->backend != NULL && strcmp(o->backend, "auto") != 0 && strcmp(o->backend, "kvm") != 0 &&
        strcmp(o->backend, "interpreter") != 0)
        return usage_error("--backend wants auto, kvm or interpreter, not ", o->backend);
    o->pc_platform = choose_pc_platform(o);
    /* The minimal platform stores an initrd path and loads nothing. */
    if (o->initrd_path != NULL && !o->pc_platform)
        return usage_error("--initrd", " needs the pc platform (--kernel, or --platform pc)");
    /* The minimal platform has no disk device: it would store the path only. */
    if (o->disk_path != NULL && !o->pc_platform)
        return usage_error("--disk", " needs the pc platform (--kernel, or --platform pc)");
    if (o->disk_readonly && o->disk_path == NULL) return usage_error("--disk-readonly", " needs --disk");
    /* Beyond UINT64_MAX >> 20 MiB the size in bytes would not fit in 64 bits. */
    if (parse_decimal(o->memory_text != NULL ? o->memory_text : DEFAULT_MEMORY_MB, UINT64_MAX >> 20,
                      &o->memory_mb) != 0)
        return usage_error("--memory wants a whole number of MiB, not ", o->memory_text);
    uint64_t timeout_s = 0;
    if (o->timeout_text != NULL && parse_decimal(o->timeout_text, UINT64_MAX / 1000, &timeout_s) != 0)
        return usage_error("--timeout wants a whole number of seconds, not ", o->timeout_text);
    o->timeout_ms = timeout_s * 1000;
    int status = check_string_value("--kernel", o->kernel_path, KERNEL_PATH_MAX);
    if (status == 0) status = check_string_value("--initrd", o->initrd_path, KERNEL_PATH_MAX);
    if (status == 0) status = check_string_value("--disk", o->disk_path, KERNEL_PATH_MAX);
    if (status == 0) status = check_string_value("--cmdline", o->cmdline, CMDLINE_MAX);
    return status != 0 ? status : check_kernel_memory(o);
}

/* Returns -1 to run the machine, or the exit status (help, version, usage). */
static int parse_options(int argc, char **argv, struct options *o) {
    for (int i = 1; i < argc; i++) {
        char name[32];
        const char *value = NULL;
        const char *arg = argv[i];
        if (arg[0] != '-') return usage_error("unexpected argument ", arg);
        const char *equals = strncmp(arg, "--", 2) == 0 ? strchr(arg, '=') : NULL;
        size_t name_len = equals != NULL ? (size_t)(equals - arg) : strlen(arg);
        if (name_len >= sizeof name) return usage_error("unknown option ", arg);
        memcpy(name, arg, name_len);
        name[name_len] = '\0';
        if (equals != NULL) value = equals + 1;

        if (option_is_flag(name)) {
            if (value != NULL) return usage_error("this option takes no value: ", name);
            if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
                fputs(kUsage, stdout);
                return 0;
            }
            if (strcmp(name, "--version") == 0) {
                printf("nimbrava-run %s (library %s)\n", NIMBRAVA_RUN_VERSION, vm_version());
                return 0;
            }
            store_option(o, name, NULL);
        } else if (option_takes_value(name)) {
            if (value == NULL) {
                if (i + 1 >= argc) return usage_error("missing value for ", name);
                value = argv[++i];
            }
            store_option(o, name, value);
        } else {
            return usage_error("unknown option ", arg);
        }
    }
    int status = check_options(o);
    return status != 0 ? status : -1;
}

/* The configuration text for the library: --config as it is, or one made
 * from the other options.  Their values hold no double quote (checked
 * above), so each appears exactly as given. */
static const char *build_config(const struct options *o, char *out, size_t size) {
    if (o->config != NULL) return o->config;
    int n = snprintf(out, size, "{\"memory_mb\":%llu", (unsigned long long)o->memory_mb);
    if (o->pc_platform) n += snprintf(out + n, size - (size_t)n, ",\"platform\":\"pc\"");
    if (o->backend != NULL) n += snprintf(out + n, size - (size_t)n, ",\"backend\":\"%s\"", o->backend);
    if (o->no_jit) n += snprintf(out + n, size - (size_t)n, ",\"jit\":false");
    if (o->kernel_path != NULL) n += snprintf(out + n, size - (size_t)n, ",\"kernel_path\":\"%s\"", o->kernel_path);
    if (o->initrd_path != NULL) n += snprintf(out + n, size - (size_t)n, ",\"initrd_path\":\"%s\"", o->initrd_path);
    if (o->disk_path != NULL) n += snprintf(out + n, size - (size_t)n, ",\"disk_path\":\"%s\"", o->disk_path);
    if (o->disk_readonly) n += snprintf(out + n, size - (size_t)n, ",\"disk_readonly\":true");
    if (o->cmdline != NULL) n += snprintf(out + n, size - (size_t)n, ",\"cmdline\":\"%s\"", o->cmdline);
    snprintf(out + n, size - (size_t)n, "}");
    return out;
}

/* ---- Standard descriptors ------------------------------------------------ */

/* A descriptor 0, 1 or 2 closed at the start would be the next one opened,
 * by the library too (under KVM, /dev/kvm), and the console would read or
 * write that file.  Each closed one gets /dev/null, as daemons do.  Returns
 * the closed ones as bits (1 << fd), or -1 when one could not be filled. */
static int fill_closed_standard_descriptors(void) {
    int closed = 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        /* The lower descriptors are open by now: open takes this one. */
        int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd != fd) {
            if (null_fd >= 0) close(null_fd);
            return -1;
        }
        closed |= 1 << fd;
    }
    return closed;
}

/* ---- Terminal and signals ------------------------------------------------ */

/* Asynchronous signals whose default action ends the process.  The fault
 * signals (SIGSEGV and its kind, SIGABRT) keep their default: they say the
 * program itself is broken.  SIGPIPE is ignored instead: a closed output
 * shows up as a failed write, handled like any other. */
static const int kTerminatingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
    SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ,
};

/* Only over the default action: a signal the caller left ignored (nohup, a
 * background job's SIGINT) stays ignored, and one the library handles (its
 * KVM stop signal, SIGRTMAX-2, installed by vm_create) stays the library's. */
static void catch_if_default(int sig, void (*handler)(int)) {
    struct sigaction current;
    if (sigaction(sig, NULL, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    /* No SA_RESTART: a blocked poll or write returns, and the loop acts. */
    sigaction(sig, &sa, NULL);
}

static void catch_signals(void) {
    for (size_t i = 0; i < sizeof kTerminatingSignals / sizeof kTerminatingSignals[0]; i++)
        catch_if_default(kTerminatingSignals[i], note_signal);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) catch_if_default(sig, note_signal);
    catch_if_default(SIGTSTP, note_stop);
    catch_if_default(SIGCONT, note_continue);
    signal(SIGPIPE, SIG_IGN);
}

/* The input side as cfmakeraw leaves it: no line editing, no echo, no
 * signals from keys, no translation of CR or NL, 8-bit bytes.  Output
 * processing stays as the user had it, as in a serial terminal program: the
 * guest ends lines with a bare LF, which the terminal's ONLCR makes a new
 * line.  Output that is not a terminal is never translated. */
static void enter_raw_mode(struct console *c) {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &c->saved_modes) != 0) return;
    struct termios raw = c->saved_modes;
    raw.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~(tcflag_t)(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    /* TCSANOW: keys typed before this moment still reach the guest. */
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    c->raw_terminal = 1;
    c->terminal_input = 1;
    if (tcgetattr(STDIN_FILENO, &c->raw_modes) != 0) c->raw_modes = raw;
}

static int same_modes(const struct termios *a, const struct termios *b) {
    return a->c_iflag == b->c_iflag && a->c_oflag == b->c_oflag && a->c_cflag == b->c_cflag &&
           a->c_lflag == b->c_lflag && memcmp(a->c_cc, b->c_cc, sizeof a->c_cc) == 0;
}

static void restore_terminal(struct console *c) {
    if (!c->raw_terminal) return;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &c->saved_modes);
    c->raw_terminal = 0;
}

/* A write that blocks would hold up the time limit and the signals, so
 * standard output does not block while the console runs; its flags are
 * shared with every other holder of the descriptor (often the shell's
 * terminal) and are put back at the end. */
static void make_output_nonblocking(struct console *c) {
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
    if (fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) return;
    c->output_flags = flags;
    c->output_made_nonblocking = 1;
}

static void restore_output_flags(struct console *c) {
    if (!c->output_made_nonblocking) return;
    (void)fcntl(STDOUT_FILENO, F_SETFL, c->output_flags);
    c->output_made_nonblocking = 0;
}

/* After a stop, or any SIGCONT: the terminal is ours again.  A shell puts
 * its own modes back while a job is stopped (a SIGSTOP leaves the runner no
 * chance to), and those are then the ones to restore at the end. */
static void take_console_again(struct console *c) {
    if (c->raw_terminal) {
        struct termios now;
        if (tcgetattr(STDIN_FILENO, &now) == 0 && !same_modes(&now, &c->raw_modes)) {
            c->raw_terminal = 0;
            enter_raw_mode(c);
        }
    } else if (c->terminal_input) {
        enter_raw_mode(c);
    }
    make_output_nonblocking(c);
}

/* SIGTSTP (Ctrl-Z reaches the guest as a byte; this comes from kill or a
 * job-control shell): the terminal and the shared descriptor go back to the
 * user before the stop, as a stopped job leaves them for the shell.  The
 * stop itself is the default action, raised again; execution resumes here
 * at SIGCONT. */
static void stop_for_the_shell(struct console *c) {
    s_stop_asked = 0;
    restore_terminal(c);
    restore_output_flags(c);
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    catch_if_default(SIGTSTP, note_stop);
    s_continued = 0;
    take_console_again(c);
}

/* ---- The machine's CPUs -------------------------------------------------- */

/* A guest that bursts keeps its worker's CPU busy, and a console woken on
 * that same CPU waits a scheduler slice (milliseconds here) for its look,
 * while the ring overflows.  So the worker is started on half of the CPUs
 * this program may use (a new thread inherits its creator's) and the
 * console keeps the other half; with a single CPU there is nothing to split. */
static int start_machine_apart(int vm_id) {
    cpu_set_t allowed, worker, console;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return vm_start(vm_id);
    CPU_ZERO(&worker);
    CPU_ZERO(&console);
    int half = CPU_COUNT(&allowed) / 2, seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (seen++ < half) CPU_SET(cpu, &worker);
        else CPU_SET(cpu, &console);
    }
    if (sched_setaffinity(0, sizeof worker, &worker) != 0) return vm_start(vm_id);
    int status = vm_start(vm_id);
    (void)sched_setaffinity(0, sizeof console, &console);
    return status;
}

/* ---- Console traffic ----------------------------------------------------- */

static void queue_for_guest(struct console *c, unsigned char byte) {
    struct pending_input *in = &c->input;
    if (in->start + in->len == sizeof in->data) {
        if (in->start == 0) return; /* full: a key is dropped */
        memmove(in->data, in->data + in->start, in->len);
        in->start = 0;
    }
    in->data[in->start + in->len] = byte;
    in->len++;
}

static void print_stats_now(struct console *c) {
    /* The guest's cursor is usually mid-line (after its prompt): start afresh. */
    if (c->raw_terminal) (void)write_all(STDERR_FILENO, "\r\n", 2);
    say(c, vm_get_stats_json(c->vm_id));
}

/* Ctrl-A x quits, Ctrl-A s shows the statistics, Ctrl-A Ctrl-A sends one
 * Ctrl-A; after Ctrl-A any other key is sent alone.  Holding Ctrl through
 * the second key (Ctrl-A Ctrl-X) means the same as releasing it. */
static void handle_key(struct console *c, unsigned char key) {
    if (!c->escape_pending) {
        if (key == ESCAPE_KEY) c->escape_pending = 1;
        else queue_for_guest(c, key);
        return;
    }
    c->escape_pending = 0;
    if (key == 'x' || key == CONTROL_KEY('x')) c->quit_requested = 1;
    else if (key == 's' || key == CONTROL_KEY('s')) print_stats_now(c);
    else queue_for_guest(c, key);
}

static size_t input_room(const struct console *c) {
    return sizeof c->input.data - c->input.start - c->input.len;
}

/* Whether standard input is to be read now (see pending_input).  A
 * terminal is read also while the output of a guest that powered off is
 * delivered, for a Ctrl-A x that cuts that short. */
static int wants_input(const struct console *c) {
    return c->input_open && (c->raw_terminal || (!c->ending && input_room(c) > 0));
}

/* Reads what standard input has now.  At its end (or on an error), input is
 * closed for good: the output is still followed. */
static void read_input(struct console *c) {
    struct pending_input *in = &c->input;
    if (in->len == 0) in->start = 0;
    size_t room = input_room(c);
    if (room == 0 && !c->raw_terminal) return;
    unsigned char buf[sizeof in->data];
    ssize_t n = read(STDIN_FILENO, buf, room > 0 && !c->raw_terminal ? room : sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        c->input_open = 0;
        return;
    }
    for (ssize_t i = 0; i < n; i++) {
        if (c->raw_terminal) handle_key(c, buf[i]);
        else queue_for_guest(c, buf[i]);
    }
}

/* Hands pending input to the guest; what its ring cannot take now stays.
 * Returns the number of bytes it took. */
static int feed_guest(struct console *c) {
    struct pending_input *in = &c->input;
    if (in->len == 0) return 0;
    const unsigned char *next = in->data + in->start;
    int offer = (int)in->len;
    if (c->answer_known) {
        /* More than the guest sent would mean another guest: then the
         * ring's whole size is the room. */
        uint64_t unread = c->answer.due > c->output_taken ? c->answer.due - c->output_taken : 0;
        uint64_t room = unread < RING_BUFFER_SIZE ? RING_BUFFER_SIZE - unread : 0;
        offer = builtin_answer_fitting(&c->answer, next, offer, room);
        if (offer == 0) return 0;
    }
    int n = vm_write_stdin(c->vm_id, next, offer);
    if (n <= 0) return 0;
    if (c->answer_known)
        for (int i = 0; i < n; i++) builtin_answer_take(&c->answer, next[i]);
    in->start += (size_t)n;
    in->len -= (size_t)n;
    if (in->len == 0) in->start = 0;
    return n;
}

static size_t backlog_room(const struct console *c) {
    return sizeof c->output.data - c->output.len;
}

/* Moves guest output from the ring into the backlog, as much as it has room
 * for.  Returns the number of bytes moved; *ring_empty tells whether the
 * ring was found empty (not merely the backlog full). */
static size_t pull_output(struct console *c, int *ring_empty) {
    struct output_backlog *out = &c->output;
    size_t moved = 0;
    *ring_empty = 0;
    while (out->len < sizeof out->data) {
        size_t tail = (out->head + out->len) % sizeof out->data;
        size_t ask = sizeof out->data - tail;
        if (ask > backlog_room(c)) ask = backlog_room(c);
        if (ask > RING_BUFFER_SIZE) ask = RING_BUFFER_SIZE;
        int n = vm_read_stdout(c->vm_id, out->data + tail, (int)ask);
        if (n > 0) {
            out->len += (size_t)n;
            moved += (size_t)n;
            c->output_taken += (uint64_t)n;
            c->machine_has_run = 1;
        }
        if (n < (int)ask) {
            *ring_empty = 1;
            break;
        }
    }
    return moved;
}

/* Hands the backlog to standard output without waiting for it.  Returns 0,
 * also when standard output is full, or -1 when it failed. */
static int push_output(struct console *c) {
    struct output_backlog *out = &c->output;
    while (out->len > 0) {
        size_t chunk = sizeof out->data - out->head;
        if (chunk > out->len) chunk = out->len;
        ssize_t n = write(STDOUT_FILENO, out->data + out->head, chunk);
        if (n > 0) {
            out->head = (out->head + (size_t)n) % sizeof out->data;
            out->len -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR && !s_caught_signal) continue;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n == 0) errno = EIO;
        return -1;
    }
    out->head = 0;
    return 0;
}

/* The statistics line's exit_reason in `stats`, into `out`; "" when absent. */
static void exit_reason_of(const char *stats, char *out, size_t size) {
    static const char key[] = "\"exit_reason\":\"";
    const char *at = strstr(stats, key);
    out[0] = '\0';
    if (at == NULL) return;
    at += sizeof key - 1;
    size_t n = strcspn(at, "\"");
    if (n >= size) n = size - 1;
    memcpy(out, at, n);
    out[n] = '\0';
}

static int guest_has_powered_off(struct console *c) {
    int status = vm_status(c->vm_id);
    c->stopped_unconfirmed = 0;
    if (status == VM_STATUS_RUNNING) {
        c->machine_has_run = 1;
        return 0;
    }
    /* vm_start made it "running": any other reason is this run's end. */
    char reason[32];
    exit_reason_of(vm_get_stats_json(c->vm_id), reason, sizeof reason);
    if (reason[0] != '\0' && strcmp(reason, "running") != 0) return 1;
    if (c->machine_has_run || get_time_ms() - c->started_ms >= START_GRACE_MS) return 1;
    c->stopped_unconfirmed = 1;
    return 0;
}

/* The status for the way the guest ended the machine, and for a failure
 * the words in c->end_message. */
static int status_for_end(struct console *c) {
    char reason[32];
    exit_reason_of(c->final_stats, reason, sizeof reason);
    if (strcmp(reason, "halted") == 0) {
        snprintf(c->end_message, sizeof c->end_message, "nimbrava-run: the guest halted");
        return EXIT_HALTED;
    }
    if (strcmp(reason, "internal_error") == 0) {
        snprintf(c->end_message, sizeof c->end_message, "nimbrava-run: the machine failed: %s",
                 vm_exit_error(c->vm_id));
        return EXIT_FAILED;
    }
    if (strcmp(reason, "left_ram") == 0) {
        snprintf(c->end_message, sizeof c->end_message,
                 "nimbrava-run: the machine failed: the guest ran outside its RAM");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

/* Empties the wake-up pipe; the flags the handlers set say what came. */
static void drain_wake_pipe(void) {
    char buf[64];
    while (read(s_wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

/* How long the next wait may be, in ms, or -1 for as long as it takes: the
 * time limit, and, until the machine has been seen running, the grace of
 * START_GRACE_MS.  Neither is a look at the machine: its events wake the
 * console. */
static int wait_limit_ms(const struct console *c, uint64_t deadline) {
    uint64_t until = deadline;
    if (!c->machine_has_run && !c->ending) {
        uint64_t grace_end = c->started_ms + START_GRACE_MS;
        if (until == 0 || grace_end < until) until = grace_end;
    }
    if (c->event_fd < 0 && (until == 0 || get_time_ms() + FALLBACK_LOOK_MS < until))
        until = get_time_ms() + FALLBACK_LOOK_MS;
    if (until == 0) return -1;
    uint64_t now = get_time_ms();
    if (until <= now) return 0;
    return until - now > INT32_MAX ? INT32_MAX : (int)(until - now);
}

/* Sleeps until the machine signals, input arrives, standard output takes
 * more, a signal comes or the limit passes; then takes the machine's
 * signal before the loop drains its output and looks at its status (the
 * order vm_event_fd asks for), and reads the input if any.  Standard input
 * is left out when it is not to be read (wants_input), so a guest that
 * reads nothing does not make this spin. */
static void wait_for_console(struct console *c, int limit_ms) {
    struct pollfd pfd[4];
    nfds_t count = 0;
    int input_at = -1;
    pfd[count++] = (struct pollfd){.fd = s_wake_pipe[0], .events = POLLIN};
    if (c->event_fd >= 0) pfd[count++] = (struct pollfd){.fd = c->event_fd, .events = POLLIN};
    if (wants_input(c)) {
        input_at = (int)count;
        pfd[count++] = (struct pollfd){.fd = STDIN_FILENO, .events = POLLIN};
    }
    if (c->output.len > 0) pfd[count++] = (struct pollfd){.fd = STDOUT_FILENO, .events = POLLOUT};
    int ready = poll(pfd, count, limit_ms);
    if (ready <= 0) return;
    if (pfd[0].revents != 0) drain_wake_pipe();
    if (c->event_fd >= 0 && pfd[1].revents != 0) {
        uint64_t signalled;
        ssize_t n = read(c->event_fd, &signalled, sizeof signalled);
        (void)n;
    }
    if (input_at >= 0 && (pfd[input_at].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) read_input(c);
}

static uint64_t deadline_after(uint64_t ms) {
    if (ms == 0) return 0;
    uint64_t now = get_time_ms();
    return now > UINT64_MAX - ms ? UINT64_MAX : now + ms;
}

static void keep_final_stats(struct console *c) {
    if (c->have_final_stats) return;
    snprintf(c->final_stats, sizeof c->final_stats, "%s", vm_get_stats_json(c->vm_id));
    c->have_final_stats = 1;
}

/* Once the guest has powered off, no input goes to it any more and it adds
 * no output: everything it sent is in the ring already, and all of it is
 * delivered, however slow the reader. */
static void start_ending(struct console *c) {
    keep_final_stats(c);
    vm_stop(c->vm_id);
    c->ending = 1;
}

/* The console loop: output, power-off, escape keys, time limit, input.
 * Returns the exit status.  Nothing in it blocks but its one poll, which
 * the signals and the time limit end, so they hold whatever the reader of
 * standard output does. */
static int run_console(struct console *c, uint64_t deadline) {
    for (;;) {
        if (s_caught_signal) return EXIT_SIGNAL_BASE + s_caught_signal;
        if (s_stop_asked) stop_for_the_shell(c);
        if (s_continued) {
            s_continued = 0;
            take_console_again(c);
        }
        /* Ctrl-A x: what is left gets the short chance of finish(), as
         * after a time-out, so a terminal that takes nothing cannot keep
         * the user from leaving. */
        if (c->quit_requested) return EXIT_OK;
        /* Status first: once the worker has ended, everything it sent is
         * already in the ring. */
        if (!c->ending && guest_has_powered_off(c)) start_ending(c);
        int ring_empty;
        size_t moved = pull_output(c, &ring_empty);
        if (push_output(c) != 0) {
            say_with_prefix(c, "cannot write the console output: ", strerror(errno));
            return EXIT_FAILED;
        }
        if (c->ending && ring_empty && c->output.len == 0) return status_for_end(c);
        if (deadline != 0 && get_time_ms() >= deadline) return EXIT_TIMED_OUT;
        int fed = !c->ending && c->output.len <= FEED_BACKLOG_BYTES ? feed_guest(c) : 0;
        /* A machine that ran and ended before the first look: its output,
         * just taken, shows it ran, and its end will signal no more. */
        if (c->stopped_unconfirmed && c->machine_has_run) continue;
        wait_for_console(c, moved >= BUSY_BYTES || fed >= BUSY_BYTES ? 0 : wait_limit_ms(c, deadline));
    }
}

/* What the time limit or a signal leaves undelivered gets a short chance. */
static void deliver_briefly(struct console *c) {
    const uint64_t give_up_ms = get_time_ms() + LAST_OUTPUT_GRACE_MS;
    for (;;) {
        int ring_empty;
        (void)pull_output(c, &ring_empty);
        if (push_output(c) != 0 || (ring_empty && c->output.len == 0)) return;
        uint64_t now = get_time_ms();
        if (now >= give_up_ms) return;
        struct pollfd pfd = {.fd = STDOUT_FILENO, .events = POLLOUT};
        (void)poll(&pfd, 1, (int)(give_up_ms - now));
    }
}

/* Every way out: the terminal's own modes back, the machine stopped, the
 * statistics as they stood just before the stop.  After Ctrl-A x, the time
 * limit or a signal the terminal comes first, and the remaining output gets
 * only a short chance. */
static int finish(struct console *c, int exit_status, int print_stats) {
    keep_final_stats(c);
    vm_stop(c->vm_id);
    if (c->quit_requested || exit_status == EXIT_TIMED_OUT || exit_status > EXIT_SIGNAL_BASE) {
        restore_terminal(c);
        if (exit_status == EXIT_TIMED_OUT) say(c, "nimbrava-run: time limit reached");
        deliver_briefly(c);
    }
    restore_terminal(c);
    restore_output_flags(c);
    if (c->end_message[0] != '\0') say(c, c->end_message);
    if (print_stats) say(c, c->final_stats);
    return exit_status;
}

int main(int argc, char **argv) {
    /* Before anything opens a file. */
    int closed = fill_closed_standard_descriptors();
    if (closed < 0 || (closed & (1 << STDOUT_FILENO)) != 0) {
        say_with_prefix(NULL, "cannot write the console output: ",
                        closed < 0 ? "a standard descriptor is closed and /dev/null cannot fill it"
                                   : "standard output is closed");
        return EXIT_FAILED;
    }

    struct options options = {0};
    int status = parse_options(argc, argv, &options);
    if (status >= 0) return status;

    char made_config[4096];
    const char *config = build_config(&options, made_config, sizeof made_config);

    static struct console console;
    console.input_open = 1;
    console.vm_id = vm_create(config);
    if (console.vm_id < 0) {
        say_with_prefix(NULL, "cannot create the machine: ", vm_last_error());
        return EXIT_FAILED;
    }
    warn_about_kernel(&options);

    /* Handlers before raw mode, so no signal can leave the terminal raw; and
     * after vm_create, which installs the library's own.  Their pipe first. */
    if (pipe2(s_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        say_with_prefix(NULL, "cannot start the machine: ", strerror(errno));
        return EXIT_FAILED;
    }
    console.event_fd = vm_event_fd(console.vm_id);
    catch_signals();
    enter_raw_mode(&console);
    if (console.raw_terminal) say(&console, kEscapeHelp);

    console.answer_known = runs_builtin_guest(&options);
    builtin_answer_init(&console.answer);
    console.started_ms = get_time_ms();
    if (start_machine_apart(console.vm_id) != 0) {
        restore_terminal(&console);
        say_with_prefix(NULL, "cannot start the machine: ", vm_last_error());
        return EXIT_FAILED;
    }
    make_output_nonblocking(&console);
    status = run_console(&console, deadline_after(options.timeout_ms));
    return finish(&console, status, options.print_stats);
}
