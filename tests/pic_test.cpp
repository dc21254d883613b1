// The 8259A pair driven the way Linux drives it (arch/x86/kernel/i8259.c):
// its probe and initialisation words, masks, the specific EOIs of
// mask_and_ack_8259A, the ISR reads of its spurious-interrupt check; then
// priority, the cascade, rotation, poll and level mode, each as a script of
// line changes, port accesses and acknowledges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/pic.h"

namespace {

// Plays short scripts against a model of two cascaded interrupt controllers and checks what the
// CPU would see after each step. The helper functions build the steps, and run() applies them in
// order to one pic_pair, which carries the lines, latches, masks and service bits of both chips
// from step to step. Order is therefore part of every script: a command-port read, for example,
// returns whichever register was selected last. run_scenarios() gives each row a newly reset and
// initialised pair, while tests that need other initialisation words send them themselves. Checks
// are non-fatal, so one wrong step can make later steps of the same script fail too.
constexpr uint16_t kMasterCmd = 0x20, kMasterImr = 0x21, kSlaveCmd = 0xA0, kSlaveImr = 0xA1;
// Commands that choose what a command-port read returns. The IRR and ISR choices stay until
// changed, and initialisation selects IRR, so scripts read IRR without asking first. A poll
// command affects just the next read.
constexpr uint8_t kReadIrr = 0x0A, kReadIsr = 0x0B, kPoll = 0x0C;
// The level is added to kSpecificEoi and counts inputs of one chip, 0 to 7, not IRQ numbers. IRQ
// 12 is input 4 of the slave, so its EOI is 0x64 on the slave's port, plus 0x62 on the master's
// for the cascade input.
constexpr uint8_t kEoi = 0x20, kSpecificEoi = 0x60;

// raise, lower and out drive the chips; in, ack and pending compare a result. An in or ack step
// may also change state: ack moves a request into service, and so does the command read that
// follows a poll command.
enum class op { raise, lower, out, in, ack, pending };

struct step {
    op what;
    uint16_t port;  // out, in; the IRQ for raise and lower
    int value;      // out: the byte; in: the expected byte; ack: the vector; pending: 0 or 1
};

// Raising a line that is already high makes no new edge. In edge mode a script must lower the line
// before it can request again.
step raise(unsigned irq) { return {op::raise, static_cast<uint16_t>(irq), 1}; }
step lower(unsigned irq) { return {op::lower, static_cast<uint16_t>(irq), 0}; }
step out(uint16_t port, int value) { return {op::out, port, value}; }
step in(uint16_t port, int expected) { return {op::in, port, expected}; }
// Expects the vector, not the IRQ. With bases 0x30 and 0x38, IRQ 3 gives 0x33 and IRQ 12 gives
// 0x38 + 4 = 0x3C; a spurious acknowledge gives the vector of input 7, 0x37 or 0x3F.
step ack(int vector) { return {op::ack, 0, vector}; }
step pending(bool yes) { return {op::pending, 0, yes ? 1 : 0}; }

// Does not reset the pair, so several calls can continue one script. The step number in a failure
// trace is zero-based and starts again with each call.
void run(pic_pair *pic, const std::vector<step> &steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        const step &s = steps[i];
        switch (s.what) {
        case op::raise:
        case op::lower:
            // One call serves both cases because raise() stores 1 and lower() stores 0 as the
            // level.
            pic_set_line(pic, s.port, s.value);
            break;
        case op::out:
            pic_write(pic, s.port, static_cast<uint8_t>(s.value));
            break;
        case op::in:
            EXPECT_EQ(pic_read(pic, s.port), s.value) << "port 0x" << std::hex << s.port;
            break;
        case op::ack:
            EXPECT_EQ(pic_acknowledge(pic), s.value);
            break;
        case op::pending:
            EXPECT_EQ(pic_interrupt_pending(pic), s.value != 0);
            break;
        }
    }
}

// init_8259A(0) with ISA_IRQ_VECTOR(0) = 0x30, then the masks Linux keeps.
void linux_init(pic_pair *pic, uint8_t master_mask, uint8_t slave_mask) {
    // The order is fixed by the chip: after 0x11 on the command port, the next three data-port
    // writes are taken as vector base, cascade setup and mode, and only later ones set the mask.
    // The cascade word differs by chip: the master gets a bit mask, 0x04 for input 2, the slave
    // its number, 0x02. Mode 0x01 leaves auto EOI off, so each interrupt taken needs an explicit
    // EOI.
    run(pic, {out(kMasterImr, 0xFF), out(kMasterCmd, 0x11), out(kMasterImr, 0x30), out(kMasterImr, 0x04),
              out(kMasterImr, 0x01), out(kSlaveCmd, 0x11), out(kSlaveImr, 0x38), out(kSlaveImr, 0x02),
              out(kSlaveImr, 0x01), out(kMasterImr, master_mask), out(kSlaveImr, slave_mask)});
}

// The masks are those in force when the steps begin. A set bit blocks an input, so 0x08 blocks IRQ
// 3 on the master or IRQ 11 on the slave.
struct scenario {
    const char *what;
    uint8_t master_mask;
    uint8_t slave_mask;
    std::vector<step> steps;
};

// Rows may rely on edge triggering, vector bases 0x30 and 0x38, normal EOI, input 0 as highest
// priority, IRR selected for reads and all lines low.
void run_scenarios(const std::vector<scenario> &rows) {
    for (const scenario &row : rows) {
        SCOPED_TRACE(row.what);
        pic_pair pic;
        pic_reset(&pic);
        linux_init(&pic, row.master_mask, row.slave_mask);
        run(&pic, row.steps);
    }
}

TEST(Pic, LinuxProbeAndInitialisation) {
    pic_pair pic;
    pic_reset(&pic);
    run(&pic, {
        in(kMasterImr, 0xFF), in(kSlaveImr, 0xFF), in(kMasterCmd, 0x00), pending(false),
        // probe_8259A: the master's mask must read back as written.
        out(kSlaveImr, 0xFF), out(kMasterImr, 0xFB), in(kMasterImr, 0xFB),
        // An edge latched before initialisation is forgotten by ICW1; a line
        // still high must fall and rise again to request.
        raise(0), out(kMasterImr, 0x00), in(kMasterCmd, 0x01),
    });
    // The IRQ 0 line is still high here from the script above. That is why the next script's first
    // raise(0) requests nothing and the IRQ becomes pending after lower(0), raise(0).
    linux_init(&pic, 0xFF, 0xFF);
    run(&pic, {
        in(kMasterImr, 0xFF), in(kSlaveImr, 0xFF), in(kMasterCmd, 0x00), in(kSlaveCmd, 0x00),
        // request_irq(2, "cascade") and request_irq(0, "timer") unmask.
        out(kMasterImr, 0xFA), pending(false), raise(0), pending(false), lower(0), raise(0), pending(true),
        in(kMasterCmd, 0x01), ack(0x30), pending(false), in(kMasterCmd, 0x00),
        out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x01), out(kMasterCmd, kReadIrr),
        // mask_and_ack_8259A for IRQ 0: dummy read, mask, specific EOI.
        in(kMasterImr, 0xFA), out(kMasterImr, 0xFB), out(kMasterCmd, kSpecificEoi + 0),
        out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x00), out(kMasterCmd, kReadIrr),
        out(kMasterImr, 0xFA), pending(false),
        // A slave IRQ the same way: vector 0x38 + 4, both chips in service,
        // specific EOI to the slave, then to the master's IR2.
        out(kSlaveImr, 0xEF), raise(12), pending(true), ack(0x3C),
        out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x04), out(kSlaveCmd, kReadIsr), in(kSlaveCmd, 0x10),
        in(kSlaveImr, 0xEF), out(kSlaveImr, 0xFF), out(kSlaveCmd, kSpecificEoi + 4),
        out(kMasterCmd, kSpecificEoi + 2), in(kMasterCmd, 0x00), in(kSlaveCmd, 0x00), pending(false),
    });
}

// A slave request has to win twice: against what the slave has in service, then against the
// master's input 2. With IRQ 12 in service, IRQ 8 passes the slave and shows as 0x04 in the
// master's IRR, yet waits until the master's input 2 is ended. ISR values are sums of level bits:
// 0x12 means inputs 4 and 1 are both in service.
TEST(Pic, PriorityAndCascade) {
    run_scenarios({
        {"the lower IRQ number goes first; the other waits for the EOI", 0x00, 0x00,
         {raise(4), raise(1), ack(0x31), pending(false), out(kMasterCmd, kEoi), pending(true), ack(0x34)}},
        {"a higher IRQ interrupts a lower one in service; EOI ends the higher", 0x00, 0x00,
         {raise(4), ack(0x34), raise(1), pending(true), ack(0x31), out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x12),
          out(kMasterCmd, kEoi), in(kMasterCmd, 0x10), pending(false)}},
        {"a lower IRQ waits behind one in service", 0x00, 0x00,
         {raise(3), ack(0x33), raise(5), pending(false), out(kMasterCmd, kSpecificEoi + 3), pending(true), ack(0x35)}},
        {"slave IRQs rank at IR2, above IRQ 3", 0x00, 0x00,
         {raise(3), raise(8), ack(0x38), out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x04), pending(false),
          out(kSlaveCmd, kEoi), out(kMasterCmd, kEoi), ack(0x33)}},
        {"IRQ 1 preempts a slave IRQ in service, a slave IRQ does not preempt IRQ 1", 0x00, 0x00,
         {raise(10), ack(0x3A), raise(1), ack(0x31), out(kMasterCmd, kEoi), out(kSlaveCmd, kEoi),
          out(kMasterCmd, kEoi), raise(1), pending(false), lower(1), raise(1), ack(0x31), raise(9), pending(false)}},
        {"a second slave request waits for the slave's EOI, then for the master's", 0x00, 0x00,
         {raise(9), raise(10), ack(0x39), pending(false), out(kSlaveCmd, kSpecificEoi + 1), pending(false),
          out(kMasterCmd, kSpecificEoi + 2), pending(true), ack(0x3A)}},
        {"a higher slave IRQ arriving while a lower one is in service waits for the master's IR2", 0x00, 0x00,
         {raise(12), ack(0x3C), raise(8), pending(false), out(kSlaveCmd, kReadIrr), in(kSlaveCmd, 0x01),
          in(kMasterCmd, 0x04), out(kMasterCmd, kSpecificEoi + 2), pending(true), ack(0x38)}},
        {"IRQ 2 has no input of its own and numbers past 15 are ignored", 0x00, 0x00,
         {raise(2), raise(16), raise(99), pending(false), in(kMasterCmd, 0x00), in(kSlaveCmd, 0x00)}},
    });
}

// Rotation changes who is lowest, and the order wraps from there. After 0xC4 input 4 is lowest, so
// the order runs 5, 6, 7, 0, 1, 2, 3, 4 and IRQ 6 is taken before IRQ 3. Then 0xE6 ends level 6
// and makes it lowest, which lets IRQ 3 in and leaves ISR at 0x08. A surplus EOI with nothing in
// service leaves ISR at 0.
TEST(Pic, EndOfInterrupt) {
    run_scenarios({
        {"specific EOI ends the named level only", 0x00, 0x00,
         {raise(3), ack(0x33), raise(1), ack(0x31), out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x0A),
          out(kMasterCmd, kSpecificEoi + 3), in(kMasterCmd, 0x02)}},
        {"non-specific EOI ends the highest level in service", 0x00, 0x00,
         {raise(3), ack(0x33), raise(1), ack(0x31), out(kMasterCmd, kReadIsr), out(kMasterCmd, kEoi),
          in(kMasterCmd, 0x08), out(kMasterCmd, kEoi), in(kMasterCmd, 0x00), out(kMasterCmd, kEoi),
          in(kMasterCmd, 0x00)}},
        {"EOI for a level not in service changes nothing", 0x00, 0x00,
         {raise(5), ack(0x35), out(kMasterCmd, kSpecificEoi + 6), out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x20),
          out(kSlaveCmd, kEoi), in(kMasterCmd, 0x20)}},
        {"rotate on non-specific EOI makes the ended level the lowest", 0x00, 0x00,
         {raise(0), ack(0x30), out(kMasterCmd, 0xA0), lower(0), raise(0), raise(1), ack(0x31),
          out(kMasterCmd, kEoi), ack(0x30)}},
        {"set priority and rotate on specific EOI", 0x00, 0x00,
         {out(kMasterCmd, 0xC4), raise(3), raise(6), ack(0x36), out(kMasterCmd, 0xE6), ack(0x33),
          out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x08)}},
    });
}

// Mode 0x03 clears the master's service bit during the acknowledge, so IRQ 4 follows IRQ 1 with no
// EOI between. IRQ 8 can interrupt IRQ 9 at once for two reasons: it outranks IRQ 9 on the slave,
// whose ISR still holds 0x02, and the master's input 2 is no longer in service.
TEST(Pic, AutoEoi) {
    pic_pair pic;
    pic_reset(&pic);
    // init_8259A(1): the master with ICW4 AEOI, the slave without.
    run(&pic, {out(kMasterCmd, 0x11), out(kMasterImr, 0x30), out(kMasterImr, 0x04), out(kMasterImr, 0x03),
               out(kSlaveCmd, 0x11), out(kSlaveImr, 0x38), out(kSlaveImr, 0x02), out(kSlaveImr, 0x01),
               out(kMasterImr, 0x00), out(kSlaveImr, 0x00),
               raise(1), ack(0x31), out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x00), raise(4), pending(true),
               ack(0x34),
               // The slave still needs its EOI; the master's IR2 does not.
               raise(9), ack(0x39), in(kMasterCmd, 0x00), out(kSlaveCmd, kReadIsr), in(kSlaveCmd, 0x02),
               raise(8), pending(true), ack(0x38)});
}

TEST(Pic, SlaveInAutoEoiRequestsAgainAfterEachAcknowledge) {
    pic_pair pic;
    pic_reset(&pic);
    // The slave keeps asking after INTA (nothing of it in service); the
    // master, with a normal EOI, sees that as a new request once IR2 ends.
    run(&pic, {out(kMasterCmd, 0x11), out(kMasterImr, 0x30), out(kMasterImr, 0x04), out(kMasterImr, 0x01),
               out(kSlaveCmd, 0x11), out(kSlaveImr, 0x38), out(kSlaveImr, 0x02), out(kSlaveImr, 0x03),
               out(kMasterImr, 0x00), out(kSlaveImr, 0x00), raise(9), raise(10), ack(0x39), pending(false),
               out(kMasterCmd, kEoi), pending(true), ack(0x3A), out(kMasterCmd, kEoi), pending(false)});
}

// Mode 0x11 is the usual 0x01 plus the special fully nested bit 0x10. The pulse on IRQ 3 stays
// latched in the master but ranks below input 2, so it must not change the answer in either mode.
TEST(Pic, SpecialFullyNestedMode) {
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "ICW4 SFNM" : "fully nested");
        pic_pair pic;
        pic_reset(&pic);
        // A higher slave IRQ while a lower one is in service reaches the CPU
        // only when the master lets IR2 interrupt itself.
        run(&pic, {out(kMasterCmd, 0x11), out(kMasterImr, 0x30), out(kMasterImr, 0x04),
                   out(kMasterImr, nested ? 0x11 : 0x01), out(kSlaveCmd, 0x11), out(kSlaveImr, 0x38),
                   out(kSlaveImr, 0x02), out(kSlaveImr, 0x01), out(kMasterImr, 0x00), out(kSlaveImr, 0x00),
                   raise(12), ack(0x3C), raise(8), pending(nested), raise(3), lower(3), pending(nested)});
        // Run for the nested case alone, since without a pending request the acknowledge would
        // return the spurious 0x37. Afterwards the slave has two levels in service, 4 and 0, hence
        // 0x11.
        if (nested) run(&pic, {ack(0x38), out(kSlaveCmd, kReadIsr), in(kSlaveCmd, 0x11)});
    }
}

// A mask gates the request to the CPU, not the edge latch or the service bit. So a masked edge is
// kept for later, and a masked IRQ 4 still in service (ISR 0x10) goes on blocking IRQ 6. Special
// mask mode, set by 0x68 and cleared by 0x48, lifts that blocking: IRQ 4 gets past the masked IRQ
// 1 while it is on, and IRQ 6 waits again once it is off.
TEST(Pic, Masks) {
    run_scenarios({
        {"an edge while masked stays in IRR, after the line falls too, and arrives on unmask", 0x08, 0x00,
         {raise(3), pending(false), in(kMasterCmd, 0x08), lower(3), in(kMasterCmd, 0x08), out(kMasterImr, 0x00),
          pending(true), ack(0x33), in(kMasterCmd, 0x00)}},
        {"a slave line masked on the slave raises nothing on the master", 0x00, 0x08,
         {raise(11), pending(false), in(kSlaveCmd, 0x08), in(kMasterCmd, 0x00), out(kSlaveImr, 0x00),
          in(kMasterCmd, 0x04), pending(true), ack(0x3B)}},
        {"masking the cascade holds every slave IRQ", 0x04, 0x00,
         {raise(8), raise(9), pending(false), in(kMasterCmd, 0x04), out(kMasterImr, 0x00), pending(true),
          ack(0x38)}},
        {"masking a level in service keeps it in service", 0x00, 0x00,
         {raise(4), ack(0x34), out(kMasterImr, 0x10), out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x10),
          raise(6), pending(false)}},
        {"a line held high requests once", 0x00, 0x00,
         {raise(5), ack(0x35), out(kMasterCmd, kEoi), raise(5), pending(false), lower(5), raise(5), ack(0x35)}},
        {"special mask mode: a masked level in service stops blocking lower ones", 0x00, 0x00,
         {raise(1), ack(0x31), out(kMasterImr, 0x02), raise(4), pending(false), out(kMasterCmd, 0x68),
          pending(true), ack(0x34), out(kMasterCmd, 0x48), raise(6), pending(false)}},
    });
}

// An acknowledge decides afresh from the current masks, so an earlier pending(true) reserves
// nothing. A masked IRQ 3 yields 0x37 with ISR 0, and its latched edge is delivered after the
// unmask. On the slave the outcome is uneven: the master has already latched input 2 and puts it
// in service (0x04), while the slave supplies 0x3F with its own ISR at 0, so the master still
// needs an EOI.
TEST(Pic, SpuriousInterrupts) {
    run_scenarios({
        {"a request masked between INTR and INTA: IRQ 7, nothing in service", 0x00, 0x00,
         {raise(3), pending(true), out(kMasterImr, 0x08), ack(0x37), out(kMasterCmd, kReadIsr),
          in(kMasterCmd, 0x00), out(kMasterImr, 0x00), ack(0x33)}},
        {"an acknowledge with nothing requested: IRQ 7", 0x00, 0x00, {ack(0x37), ack(0x37)}},
        {"a real IRQ 7 is in service; i8259A_irq_real tells it from a spurious one", 0x00, 0x00,
         {raise(7), ack(0x37), out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x80)}},
        {"a slave request masked after it reached the master's IR2: IRQ 15, master IR2 in service", 0x00, 0x00,
         {raise(10), pending(true), out(kSlaveImr, 0x04), pending(true), ack(0x3F), out(kMasterCmd, kReadIsr),
          in(kMasterCmd, 0x04), out(kSlaveCmd, kReadIsr), in(kSlaveCmd, 0x00),
          // Linux ends it as a real one: specific EOI to both chips.
          out(kSlaveCmd, kSpecificEoi + 7), out(kMasterCmd, kSpecificEoi + 2), in(kMasterCmd, 0x00),
          pending(false), out(kSlaveImr, 0x00), pending(true), ack(0x3A)}},
    });
}

// IRR shows masked requests too: 0x22 is IRQ 1 plus the masked IRQ 5. IRQ 15, masked on the slave,
// never sets the master's 0x04. Writing 0x08 selects neither register, so ISR stays selected. A
// poll answer is 0x80 plus the level, 0x86 for IRQ 6, or 0x00 when nothing waits. Each chip is
// polled and ended separately, so IRQ 13 takes two polls, 0x82 then 0x85.
TEST(Pic, RegisterReadsAndPoll) {
    run_scenarios({
        {"OCW3 selects IRR or ISR until changed; the data port always reads IMR", 0x20, 0x80,
         {raise(1), raise(5), raise(15), in(kMasterCmd, 0x22), in(kSlaveCmd, 0x80), ack(0x31),
          out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x02), in(kMasterCmd, 0x02), in(kMasterImr, 0x20),
          in(kSlaveImr, 0x80), out(kMasterCmd, 0x08), in(kMasterCmd, 0x02), out(kMasterCmd, kReadIrr),
          in(kMasterCmd, 0x20)}},
        {"poll: the next command read acknowledges and names the level", 0x00, 0x00,
         {raise(6), out(kMasterCmd, kPoll), in(kMasterCmd, 0x86), out(kMasterCmd, kReadIsr), in(kMasterCmd, 0x40),
          out(kMasterCmd, kPoll), in(kMasterCmd, 0x00), in(kMasterCmd, 0x40)}},
        {"poll through the cascade: the master names IR2, the slave its own level", 0x00, 0x00,
         {raise(13), out(kMasterCmd, kPoll), in(kMasterCmd, 0x82), out(kSlaveCmd, kPoll), in(kSlaveCmd, 0x85),
          out(kSlaveCmd, kReadIsr), in(kSlaveCmd, 0x20), pending(false), out(kSlaveCmd, kEoi),
          out(kMasterCmd, kEoi), pending(false), in(kMasterCmd, 0x00)}},
    });
}

// The first word is 0x19, the usual 0x11 plus the level bit 0x08. Ending IRQ 3 while its line is
// still high makes it pending again at once, where edge mode would stay quiet. The slave is left
// as pic_reset() set it, because IRQ 3 belongs to the master.
TEST(Pic, LevelTriggeredMode) {
    pic_pair pic;
    pic_reset(&pic);
    // ICW1 with LTIM: requests follow the lines, and a level that went away
    // before INTA leaves the spurious IRQ 7.
    run(&pic, {out(kMasterCmd, 0x19), out(kMasterImr, 0x30), out(kMasterImr, 0x04), out(kMasterImr, 0x01),
               out(kMasterImr, 0x00), raise(3), pending(true), lower(3), pending(false), in(kMasterCmd, 0x00),
               ack(0x37), raise(3), ack(0x33), pending(false), out(kMasterCmd, kEoi), pending(true), lower(3),
               pending(false)});
}

// Neighbouring ports must be refused, including 0x4D0 and 0x4D1.
TEST(Pic, Ports) {
    for (uint16_t port : {0x20, 0x21, 0xA0, 0xA1}) EXPECT_TRUE(pic_is_port(port)) << port;
    for (uint16_t port : {0x1F, 0x22, 0x40, 0x9F, 0xA2, 0x4D0, 0x4D1}) EXPECT_FALSE(pic_is_port(port)) << port;
    pic_pair pic;
    pic_reset(&pic);
    // Both masks start at 0x00 so that a stray effect of writing 0xFF to port 0x22 would show in
    // the final mask read. Reading a port the pair does not own gives 0xFF.
    linux_init(&pic, 0x00, 0x00);
    pic_write(&pic, 0x22, 0xFF);
    EXPECT_EQ(pic_read(&pic, 0x22), 0xFF);
    EXPECT_EQ(pic_read(&pic, kMasterImr), 0x00);
}

}  // namespace
