/*
 * nimbrava-vm.h - run small virtual machines inside the calling process.
 *
 * A host program creates a machine from a short JSON text, starts it, types
 * into the guest's serial console, reads the console back, asks for one line
 * of JSON statistics, and stops it.  A machine runs either a Linux bzImage or
 * a tiny built-in guest that imitates the serial console of a Linux system,
 * on Linux KVM when the host offers it and on a small built-in x86-64
 * instruction interpreter otherwise.
 *
 * Machines are named by ids 1 to 32.  A process can create at most MAX_VMS
 * machines in its lifetime: there is no operation that destroys one.
 *
 * Everything here is plain C (C11 or C++).  Nothing in the library throws,
 * logs or prints.  Results are integers or pointers to text.
 *
 * Besides the vm_ entry points, the library exports its building blocks
 * (ring buffer, serial port, port dispatch, boot set-up, disk backing file,
 * backends, initramfs builder) for hosts and tests that assemble machines
 * themselves.  Building blocks take a vm_instance that the caller owns; the
 * vm_ entry points never hand out their own records.
 */
#ifndef NIMBRAVA_VM_H
#define NIMBRAVA_VM_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define NIMBRAVA_API __attribute__((visibility("default")))
#else
#define NIMBRAVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Limits, status and backend values --------------------------------- */

#define MAX_VMS 32 /* machines per process, for the life of the process */

#define VM_STATUS_STOPPED 0 /* no worker thread runs the machine */
#define VM_STATUS_RUNNING 1 /* a worker thread runs the machine */
#define VM_STATUS_PAUSED 2  /* reported as "paused"; never entered */

#define BACKEND_WHPX 1 /* Windows hypervisor placeholder; never selected */
#define BACKEND_KVM 2  /* Linux KVM through /dev/kvm */
#define BACKEND_USER 3 /* built-in x86-64 instruction interpreter */

/* The machine's platform, chosen once by the configuration key "platform"
 * and kept for the machine's life. */
#define VM_PLATFORM_MINIMAL 0 /* no interrupts, no CPUID table: the default */
#define VM_PLATFORM_PC 1      /* "pc": what a stock Linux kernel needs */
#define VM_PC_SERIAL_IRQ 4    /* the serial port's interrupt line on "pc" */

/* ---- Guest physical memory map ------------------------------------------ */

#define GUEST_BOOT_PARAMS 0x10000   /* Linux boot parameters page (rsi at entry) */
#define GUEST_CMDLINE 0x20000       /* kernel command line */
#define GUEST_PML4 0x70000          /* level-4 page table (cr3) */
#define GUEST_PDPT 0x71000          /* page-directory-pointer table */
#define GUEST_PD 0x72000            /* four page directories of 2 MiB pages */
#define GUEST_GDT 0x76000           /* null, 64-bit code (0x08), data (0x10) */
#define GUEST_STACK_TOP 0x90000     /* initial rsp */
#define GUEST_KERNEL_LOAD 0x100000  /* protected-mode kernel */
#define GUEST_ENTRY 0x100200        /* first guest instruction */
#define GUEST_RAM_MIN 0x1000000     /* guest RAM is never smaller: 16 MiB */

#define RING_BUFFER_SIZE 65536 /* bytes per console ring */

/* ---- Records ------------------------------------------------------------ */

/* Bounded first-in, first-out byte queue guarded by its own mutex.  A write
 * stores what fits and returns that number; queued bytes are never
 * overwritten.  `count` tells a full ring (65536) from an empty one (0). */
typedef struct ring_buffer {
    uint8_t data[RING_BUFFER_SIZE];
    uint32_t head;  /* where the next byte is stored, 0..65535 */
    uint32_t tail;  /* where the next byte is taken, 0..65535 */
    uint32_t count; /* bytes queued, 0..65536 */
    pthread_mutex_t lock;
} ring_buffer;

/* Registers of the 16550-style serial port at 0x3F8..0x3FF. */
typedef struct uart_state {
    uint8_t dll;  /* divisor latch low byte */
    uint8_t dlm;  /* divisor latch high byte */
    uint8_t ier;  /* interrupt enable; stored only, except on "pc" */
    uint8_t iir;  /* interrupt identification, always 0x01; on "pc" a read
                     is computed from the pending sources instead */
    uint8_t fcr;  /* FIFO control; stored only, except on "pc" */
    uint8_t lcr;  /* line control */
    uint8_t mcr;  /* modem control */
    uint8_t lsr;  /* line status at reset; reads are computed */
    uint8_t msr;  /* modem status, constant 0xB0 */
    uint8_t scr;  /* scratch */
    uint8_t dlab; /* divisor latch access: bit 7 of lcr */
} uart_state;

/* Register file of the interpreter; the first eighteen fields follow the
 * order of Linux's struct kvm_regs. */
typedef struct vcpu_regs {
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rsp, rbp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, rflags;
    uint64_t cr0, cr3, cr4, efer;
} vcpu_regs;

struct kvm_run;

/* One machine.  A vm_instance is large (two 64 KiB rings): allocate it on the
 * heap, zero-filled, and never move or copy it once its rings and mutex are
 * initialised.  Fields marked "atomic" are shared between threads without a
 * lock; read and write them with atomic operations only. */
typedef struct vm_instance {
    int32_t vm_id;          /* 1..32 */
    int32_t status;         /* VM_STATUS_*, atomic */
    int32_t stop_requested; /* nonzero: the run loop must end; atomic */
    int32_t backend;        /* BACKEND_* */
    uint64_t memory_mb;     /* configured guest RAM in MiB */
    int32_t cpus;           /* configured processors (one vCPU always runs) */
    char kernel_path[512];  /* "" or "builtin": the built-in guest */
    char initrd_path[512];  /* loaded on "pc" only; stored, not used otherwise */
    char cmdline[2048];     /* kernel command line */
    char disk_path[512];    /* opened by creation on "pc" only */
    uint8_t *guest_mem;     /* host mapping of guest RAM from guest address 0;
                               on "pc" past 3 GiB, offset 3 GiB is guest 4 GiB */
    uint64_t guest_mem_size;
    uint64_t entry_point; /* guest address of the first instruction */
    ring_buffer stdin_rb;  /* host -> guest console bytes */
    ring_buffer stdout_rb; /* guest -> host console bytes */
    uart_state uart;
    uint8_t cmos_index; /* 0x00..0x7F */
    uint8_t cmos[128];
    int32_t disk_fd;   /* -1 when no disk file is open */
    int64_t disk_size; /* bytes, as fstat reported at open */
    int32_t kvm_fd;    /* -1 when none */
    int32_t vm_fd;     /* -1 when none */
    int32_t vcpu_fd;   /* -1 when none */
    struct kvm_run *kvm_run; /* mapped vCPU run area, or null */
    vcpu_regs regs;          /* interpreter registers */
    pthread_t thread;        /* worker handle, 0 when none is held */
    uint64_t start_time_ms;  /* get_time_ms() at the current start; atomic */
    uint64_t stdin_bytes;    /* bytes accepted by vm_write_stdin; atomic */
    uint64_t stdout_bytes;   /* bytes the guest transmitted; atomic */
    char stats_json[1024];   /* text returned by vm_get_stats_json */
    char error[512];         /* this machine's last failure text */
    pthread_mutex_t lock;    /* initialised at creation, never taken */
    /* Fields added after the original record, so every offset above stays
     * where it was.  On VM_PLATFORM_MINIMAL they stay zero and are unused. */
    int32_t platform;           /* VM_PLATFORM_*, set by vm_create before boot set-up */
    /* "pc" serial interrupt state.  thre_pending is the worker's, like the
     * registers: a transmitter-empty interrupt waits for an IIR read or a THR
     * write.  The three serial_irq_ fields are shared with host threads that
     * queue input or read output, and are read and written only under
     * serial_irq_lock. */
    uint8_t thre_pending;
    uint8_t serial_irq_rx_armed;  /* IER bit 0 and MCR OUT2: input raises the line */
    uint8_t serial_irq_tx_armed;  /* IER bit 1, OUT2 and thre_pending: room in
                                     stdout_rb raises the line */
    uint8_t serial_irq_level;     /* level last put on VM_PC_SERIAL_IRQ, 0 or 1 */
    /* The worker's too: input bytes the guest took through RBR since its
     * last IIR read that found nothing pending.  At the bound the receiver
     * looks empty until that read, so an interrupt handler that serves a
     * fixed number of passes always ends with the line low. */
    uint32_t serial_rx_burst_taken;
    pthread_mutex_t serial_irq_lock; /* initialised at creation; a leaf but for the ring locks */

    /* KVM run area size and idle wait.  While the guest only polls an empty
     * console, or halts, the worker (on every backend) sleeps on
     * kvm_idle_parked (a futex word) for at most 10 ms; vm_write_stdin, the
     * stop and a power-off wake it. */
    uint64_t kvm_run_size;   /* bytes mapped at kvm_run, 0 when none */
    int32_t kvm_idle_parked; /* 1 while the worker waits or is about to; atomic */

    /* The system interpreter that runs "pc" without KVM: its processor and
     * devices, or null on every other machine.  The same wait as above
     * (kvm_idle_parked) holds its worker while the guest halts. */
    struct x86_machine *system_cpu;

    /* The PC platform's PCI bus: a host bridge, and the virtio block device
     * when disk_path names a disk (opened by vm_create, read-only with
     * "disk_readonly": true).  Null on every other machine. */
    struct pci_bus *pci;
    /* "jit": false: the system interpreter runs no guest code as host code. */
    uint8_t jit_off;

    /* Why the last run ended, or that it runs (the statistics line's
     * "exit_reason"); set by the end of each run and by vm_start.  Atomic. */
    int32_t exit_reason;
} vm_instance;

/* ---- Public machine interface -------------------------------------------
 *
 * Threads: vm_create, vm_start and vm_stop are serialised by one process-wide
 * lock and may be called from any thread.  vm_status, vm_write_stdin,
 * vm_read_stdout, vm_event_fd and vm_get_stats_json take no process-wide
 * lock (vm_event_fd's first call takes a lock of its own) and may run
 * concurrently with everything, with two limits: calls of vm_write_stdin for
 * one machine from several threads, and calls of vm_get_stats_json for one
 * machine from several threads, must be serialised by the caller.
 *
 * Signals: each started machine runs on a worker thread of its own, created
 * with every asynchronous signal blocked except SIGRTMAX-2, the signal
 * vm_stop uses to bring a KVM guest out of the hypervisor (leave it alone).
 * A host's timers, children, resizes and its own handlers therefore reach
 * the host's threads only, and a signal sent to a worker by pthread_kill or
 * tgkill waits there, blocked, without ending the run or cutting an idle
 * sleep short.  The synchronous fault signals (SIGSEGV, SIGBUS, SIGFPE,
 * SIGILL, SIGTRAP, SIGSYS) stay unblocked: the kernel forces them on the
 * thread whose instruction raised them.  The thread that calls vm_start gets
 * its own mask back.
 */

/* The library version, "1.0.0". */
NIMBRAVA_API const char *vm_version(void);

/* The text of the last failure of vm_create, vm_start or vm_stop in this
 * process (from any thread), or "" before the first one.  Successful calls
 * never clear it.  The pointer is to static storage, valid for ever. */
NIMBRAVA_API const char *vm_last_error(void);

/* 1 when /dev/kvm opens read-write and reports API version 12, else 0. */
NIMBRAVA_API int vm_hypervisor_available(void);

/* Create a machine from a configuration text (or null for the defaults).
 * Keys: memory_mb (128), cpus (1), kernel_path, initrd_path, cmdline,
 * disk_path, platform, backend (all ""), disk_readonly (false), jit (true),
 * found by a plain search for the quoted key; see the README for the exact
 * rules.  The machine starts out stopped.
 * Returns its id, 1..32, or -1 with a text for vm_last_error():
 *   "Maximum VM instances (32) reached", "Memory allocation failed for
 *   vm_instance", or "Failed to allocate N MB guest RAM".
 * A kernel image that cannot be used silently selects the built-in guest; a
 * KVM that fails to initialise silently selects the interpreter, and the
 * descriptors and mapping it had made are released first.
 *
 * "backend": "kvm" requires KVM: "Backend \"kvm\" needs /dev/kvm, and it is
 * not usable here", or "Backend \"kvm\" could not be set up: <the KVM
 * request that failed>" on the default platform; "backend": "interpreter"
 * never uses KVM; any other value, or none, chooses as above.
 *
 * "jit": false keeps the system interpreter from translating hot guest code
 * to host code (for debugging and comparison); any other value, or none,
 * lets it.  A host that refuses executable memory gets the same, silently.
 *
 * "platform": "pc" selects the PC platform, which a stock Linux kernel needs
 * and the default platform leaves out on purpose: under KVM, the host's
 * supported CPUID table on the vCPU (hypervisor leaves included) with the
 * topology of one processor, APIC ID 0, whatever host CPU runs vm_create, the
 * interrupt controllers and the PIT in the kernel (created before the vCPU;
 * their ports, port 0x61 included, no longer reach the devices), entry with
 * interrupts disabled
 * (rflags 0x002), serial interrupts on IRQ 4 (IER and IIR as on a 16550,
 * gated by OUT2 of MCR, which resets to 0 as on a 16550; input queued by
 * vm_write_stdin raises the line from the writing thread), guest RAM past
 * 3 GiB placed from 4 GiB up, as on a PC (the hole from 0xC0000000 to 4 GiB
 * holds the I/O and local APICs; the e820 map lists both pieces), and
 * initrd_path loaded page-aligned as high as the kernel's initrd_addr_max and
 * guest RAM below the hole allow, with ramdisk_image and ramdisk_size set.
 * Without KVM (or with "backend": "interpreter") a system interpreter runs
 * it instead: an x86-64 processor with paging, exceptions and interrupts,
 * its own 8259A pair and 8254 timer, and a CPUID model that announces only
 * what it implements.  It is opt-in because it changes what a guest sees
 * (CPUID, the PIC and PIT ports, the serial registers); any other value, or
 * none, keeps the default platform exactly, which stores initrd_path without
 * reading it.  A "pc" machine fails to create, with nothing left behind,
 * with:
 *   "Platform \"pc\" could not be set up: <the KVM request that failed>"
 *   (with "backend": "kvm"; otherwise the system interpreter runs it),
 *   "System interpreter allocation failed",
 *   "Cannot open initrd PATH: <reason>", "Initrd PATH is not a regular file",
 *   "Initrd PATH is empty", "Cannot read initrd PATH: <reason>",
 *   "Initrd PATH (N bytes) does not fit in guest RAM between the kernel's
 *   end at 0xA and 0xB", or "Initrd PATH needs a kernel, and the built-in
 *   guest runs" (no usable kernel_path).  With "disk_path" on "pc" the file
 *   is opened as the guest's virtio block disk on the PCI bus (read-only,
 *   and announced so, with "disk_readonly": true; a writable one locked
 *   against every other machine), or the creation fails with "Cannot open
 *   disk PATH: <reason>", "Disk PATH is a directory", "Disk PATH is empty",
 *   "Disk PATH is N bytes, not a multiple of 512", "Disk PATH is not a
 *   regular file or block device" or "Disk PATH is in use by another
 *   machine"; the default platform stores disk_path without opening it.  The built-in guest runs on "pc" as
 *   well; resumed after its own power-off it halts with interrupts disabled,
 *   as a PC would, and answers no more input. */
NIMBRAVA_API int vm_create(const char *config_json);

/* Start a stopped machine on a new worker thread, with the signal mask
 * described above; the guest continues where it last stopped.  Returns 0
 * (also when it is already running) or -1 with "Invalid vm_id N" or
 * "pthread_create failed: E".  vm_status may still report 0 for a moment
 * after a successful start. */
NIMBRAVA_API int vm_start(int vm_id);

/* Stop a machine and wait for its worker to end; all machine state is kept.
 * Returns 0 (also when it is not running) or -1 with "Invalid vm_id N". */
NIMBRAVA_API int vm_stop(int vm_id);

/* VM_STATUS_STOPPED, VM_STATUS_RUNNING, or -1 for an unknown id. */
NIMBRAVA_API int vm_status(int vm_id);

/* Queue bytes for the guest's serial console.  Returns how many of the `len`
 * bytes were accepted (0 when the 64 KiB input ring is full), or -1 for an
 * unknown id, a null `data` or `len` <= 0.  Never blocks.  On the "pc"
 * platform it also raises the serial interrupt when the guest enabled it,
 * which wakes a guest halted inside KVM (it waits at most for the worker's
 * own update of the line, a few microseconds). */
NIMBRAVA_API int vm_write_stdin(int vm_id, const void *data, int len);

/* Move up to `size` bytes of console output, oldest first, into `buf`.
 * Returns the number copied (0 when none is waiting), or -1 for an unknown
 * id, a null `buf` or `size` <= 0.  Never blocks.  On the default platform
 * output not read in time is dropped once 64 KiB are waiting.  On "pc" the
 * serial transmitter reports itself busy instead (THRE and TEMT clear, no
 * transmitter-empty interrupt) while fewer than 16 bytes of the output ring
 * are free, so a guest that waits for THRE, as Linux's 8250 driver does,
 * waits for the host; a read that makes room raises the interrupt the guest
 * enabled and wakes a worker waiting for it, from the calling thread. */
NIMBRAVA_API int vm_read_stdout(int vm_id, void *buf, int size);

/* One line of JSON with the keys vm_id, status, hypervisor, memory_mb, cpus,
 * uptime_ms, cpu_usage_pct, stdin_bytes, stdout_bytes, disk_read_bytes,
 * disk_write_bytes (bytes of the guest's completed disk requests; 0 without
 * a disk) and, last, exit_reason; "{}" for an unknown id.  The text lives in
 * the machine's record and is replaced by the next call for the same
 * machine.
 *
 * exit_reason says why the last run ended: "running" from creation and
 * from every vm_start on, until an end; "stopped" (vm_stop, also of a
 * machine never started, or SIGRTMAX-2 sent to a KVM worker); "poweroff" (a
 * write to port 0x501, or to 0x604 with bit 13 set or 0); "reset" (a triple
 * fault, the keyboard controller's reset 0xFE on port 0x64 on "pc", KVM's
 * shutdown exit); "halted" (on "pc": hlt with interrupts disabled, which
 * nothing can wake; noticed within 250 ms under KVM); "internal_error" (KVM
 * cannot run the vCPU: an internal error, a failed entry or a failing
 * KVM_RUN; vm_exit_error has the details); "left_ram" (the default
 * platform's interpreter ran or jumped outside guest RAM).  The first end of
 * a run is kept: a vm_stop after a power-off leaves "poweroff". */
NIMBRAVA_API const char *vm_get_stats_json(int vm_id);

/* Why the last run ended with "internal_error", in words: for example
 * "KVM internal error: suberror 1 (emulation failure)" or "KVM entry
 * failed: hardware reason 0x80000021".  "" when the machine's exit_reason
 * is any other, and for an unknown id.  The text lives in the machine's
 * record (its error buffer) and stays until the next vm_start. */
NIMBRAVA_API const char *vm_exit_error(int vm_id);

/* A descriptor to wait on for the machine, in poll, epoll, select or any
 * event loop, instead of calling the console functions on a timer.  It is
 * an eventfd, close-on-exec and non-blocking, owned by the machine: the
 * first call makes it and every later call returns the same number, for the
 * life of the process (a stopped and restarted machine keeps it).  Never
 * close it: the library goes on writing to that number.  A dup of it may be
 * polled and read instead, and closed.  Returns -1 for an unknown id, or
 * when no descriptor can be made (errno tells why; a later call tries again).
 *
 * It becomes readable (POLLIN) when
 *   - console output arrives in a ring that the last vm_read_stdout left
 *     empty (only the first byte of a burst signals, never every byte),
 *   - the input ring, which vm_write_stdin found full, has room again,
 *   - the machine's status changes: its worker marks it running, and the
 *     run ends, however it ends (vm_stop, the guest's power-off, a reset).
 * It is readable at first, too, so a new waiter looks once.
 *
 * Consume it in this order, and no wake-up is lost:
 *   1. read 8 bytes from it (or from a dup); EAGAIN means nothing was
 *      signalled and is no error;
 *   2. call vm_read_stdout until it returns 0;
 *   3. look at vm_status, and offer any input still held to vm_write_stdin;
 *   4. wait for POLLIN again.
 * A wake-up finds nothing new at times (an edge that step 2 took already);
 * that costs one look.  A caller that never reads it costs nothing either:
 * the eventfd's count grows by one per edge, and nothing else is kept.
 *
 * Any thread may call it, and any thread may wait on the descriptor.  After
 * fork the child has the same numbers, but each refers to a fresh eventfd
 * of the child's own: nothing the parent's machines signal reaches it, and
 * nothing the child writes reaches the parent. */
NIMBRAVA_API int vm_event_fd(int vm_id);

/* Milliseconds of the monotonic clock. */
NIMBRAVA_API uint64_t get_time_ms(void);

/* ---- Ring buffer ---------------------------------------------------------
 * Bad arguments (null ring or buffer, len <= 0) give 0 and change nothing. */

/* Empty the ring, set all of its storage to 0 and initialise its mutex.
 * Call once before any other use. */
NIMBRAVA_API void ring_buffer_init(ring_buffer *rb);
/* Destroy the ring's mutex; only when no thread can still reach the ring. */
NIMBRAVA_API void ring_buffer_destroy(ring_buffer *rb);
/* Store up to `len` bytes; returns how many fitted.  The rest is dropped. */
NIMBRAVA_API int ring_buffer_write(ring_buffer *rb, const void *data, int len);
/* Take up to `len` bytes, oldest first; returns how many were copied. */
NIMBRAVA_API int ring_buffer_read(ring_buffer *rb, void *buf, int len);

/* ---- Guest memory and images --------------------------------------------- */

/* Map guest RAM (memory_mb MiB, at least 16 MiB), write the identity page
 * tables and GDT, then place the image: the kernel named by kernel_path, or
 * the built-in guest when the path is "" or "builtin" or the kernel cannot be
 * used.  Sets guest_mem, guest_mem_size and entry_point.  Returns 0, or -1
 * with "Failed to allocate N MB guest RAM" in vm->error (guest_mem null).
 * With vm->platform VM_PLATFORM_PC the kernel's e820 map leaves the hole
 * from 3 GiB to 4 GiB free of RAM and lists RAM past 3 GiB from 4 GiB (see
 * vm_create), and it also loads initrd_path; an initrd it cannot load gives
 * -1 with its reason in vm->error, guest RAM unmapped again and guest_mem
 * null. */
NIMBRAVA_API int boot_setup_linux(vm_instance *vm);

/* Wrap `len` bytes as the file "init" (mode 0755) of a cpio newc archive.
 * Returns a malloc'd archive (free it with free()) and stores its length in
 * *out_len when out_len is not null; returns null and stores 0 for null data,
 * a zero length, a length of 4 GiB or more, or a failed allocation. */
NIMBRAVA_API uint8_t *cpio_create_initramfs(const void *data, uint64_t len, uint64_t *out_len);

/* ---- Platform devices ---------------------------------------------------- */

/* Reset the serial port and fill the CMOS clock and memory-size bytes.  Set
 * vm->platform first: on VM_PLATFORM_PC, MCR resets to 0 as on a 16550 (the
 * interrupt gate OUT2 closed), elsewhere to 0x08 as uart_init leaves it. */
NIMBRAVA_API void devices_init(vm_instance *vm);
/* A guest OUT of `size` (1, 2 or 4) bytes to `port`. */
NIMBRAVA_API void devices_handle_out(vm_instance *vm, uint16_t port, uint32_t value, int size);
/* A guest IN from `port`; unclaimed ports read 0xFFFFFFFF. */
NIMBRAVA_API uint32_t devices_handle_in(vm_instance *vm, uint16_t port, int size);

/* Reset the serial port registers to the default platform's values (MCR
 * 0x08); devices_init adjusts them for VM_PLATFORM_PC. */
NIMBRAVA_API void uart_init(uart_state *uart);
/* A guest write of one byte to a serial port in 0x3F8..0x3FF (others ignored).
 * On VM_PLATFORM_PC, writes to THR, IER and MCR also update the serial
 * interrupt (the record's serial_irq_lock must be initialised). */
NIMBRAVA_API void uart_write(vm_instance *vm, uint16_t port, uint8_t value);
/* A guest read of a serial port register: 0..255, or -1 outside 0x3F8..0x3FF.
 * On VM_PLATFORM_PC a read of IIR reports the pending source (and clears a
 * reported transmitter-empty one), a read of RBR updates the interrupt, and
 * the line status clears THRE and TEMT while stdout_rb has fewer than 16
 * bytes free (see vm_read_stdout). */
NIMBRAVA_API int uart_read(vm_instance *vm, uint16_t port);

/* Open `path` read-write (close-on-exec, never created or truncated) as the
 * disk backing file and record its descriptor and size.  Returns 0, or -1
 * when the file cannot be opened (the record is unchanged).  A file already
 * open in the record is replaced: closed once the new file has opened, kept
 * when the open fails; a null or empty path closes it and records no file.
 * The record must hold disk_fd -1 when no file is open (vm_create sets it). */
NIMBRAVA_API int virtio_blk_init(vm_instance *vm, const char *path);
/* Close the disk backing file, if one is open. */
NIMBRAVA_API void virtio_blk_cleanup(vm_instance *vm);

/* ---- Execution backends -------------------------------------------------- */

/* 1 when /dev/kvm opens read-write and reports API version 12, else 0. */
NIMBRAVA_API int backend_kvm_available(void);
/* Create the KVM machine and vCPU for a record set up by boot_setup_linux.
 * 0, or -1 with a message in vm->error.  The vCPU gets a CPUID table before
 * its long-mode registers, since KVM checks them against it: on the default
 * platform only the long-mode bit (leaf 0x80000001 EDX bit 29, announced by
 * leaf 0x80000000), "KVM_SET_CPUID2 failed" when refused.  With vm->platform
 * VM_PLATFORM_PC it hands RAM past 3 GiB to KVM as a second memory slot
 * from 4 GiB, creates the in-kernel interrupt controllers and PIT before the
 * vCPU, sets the host's supported CPUID table instead (with one vCPU's
 * topology, APIC ID 0, in place of the host CPU's) and enters with
 * rflags 0x002; each failing request is named: "KVM_CREATE_IRQCHIP
 * failed", "KVM_CREATE_PIT2 failed", "KVM_GET_SUPPORTED_CPUID failed",
 * "KVM_SET_CPUID2 failed", "KVM_SET_REGS failed" (the entry registers,
 * rflags included, are set once). */
NIMBRAVA_API int backend_kvm_init(vm_instance *vm);
/* Run the vCPU until stop_requested is set, the guest shuts down, KVM_RUN
 * fails (a caught signal that interrupts it included; a stop and continue of
 * the process, which interrupts it too, does not end the run) or KVM
 * reports that it cannot
 * run the vCPU (an internal error or a failed entry; stop_requested stays
 * clear, so a later run tries again), or on VM_PLATFORM_PC the vCPU halts
 * with interrupts disabled (while the library's SIGRTMAX-2 handler is
 * installed, a 250 ms timer sends that signal to the calling thread to
 * look).  Each end records its vm->exit_reason, and vm->error for KVM's
 * failures (see vm_get_stats_json and vm_exit_error).  Any other exit enters the guest
 * again.  While the guest only polls an empty console the run waits up to
 * 10 ms at a time for input or a stop.  Unblocks SIGRTMAX-2 on the calling
 * thread.  Always 0. */
NIMBRAVA_API int backend_kvm_run(vm_instance *vm);
/* Set stop_requested, wake a worker that waits for input (kvm_idle_parked),
 * set the run area's immediate_exit and, while the library's handler catches
 * it, send SIGRTMAX-2 to vm->thread, so that even a guest that never exits
 * leaves KVM_RUN.  vm->thread must be 0 or the handle of the running worker,
 * not yet joined. */
NIMBRAVA_API void backend_kvm_stop(vm_instance *vm);
/* Unmap the run area and close the KVM descriptors. */
NIMBRAVA_API void backend_kvm_cleanup(vm_instance *vm);

/* Load the boot register state into vm->regs.  Always 0. */
NIMBRAVA_API int backend_user_init(vm_instance *vm);
/* Interpret guest code from vm->regs.rip until a stop, or until execution
 * leaves guest RAM (an instruction that does not fit below the end of RAM
 * ends the run too, with rip left on it; vm->exit_reason becomes
 * "left_ram").  The compare results live in
 * rflags (ZF; SF with OF clear for "less") between runs.  Always 0. */
NIMBRAVA_API int backend_user_run(vm_instance *vm);
/* Request the stop and wake a worker that waits in hlt or in the hold of an
 * idle console poll; the run ends within one instruction and one sleep. */
NIMBRAVA_API void backend_user_stop(vm_instance *vm);
/* Nothing to release. */
NIMBRAVA_API void backend_user_cleanup(vm_instance *vm);

/* Placeholder for the Windows hypervisor: never available. */
NIMBRAVA_API int backend_whpx_available(void);
/* Writes "WHPX is only available on Windows" to vm->error; returns -1. */
NIMBRAVA_API int backend_whpx_init(vm_instance *vm);
/* Returns -1; runs nothing. */
NIMBRAVA_API int backend_whpx_run(vm_instance *vm);
/* Does nothing. */
NIMBRAVA_API void backend_whpx_stop(vm_instance *vm);
/* Does nothing. */
NIMBRAVA_API void backend_whpx_cleanup(vm_instance *vm);

#ifdef __cplusplus
}
#endif

#endif /* NIMBRAVA_VM_H */
