/*
 * Models two cascaded interrupt controllers as plain state that port accesses, input changes and
 * acknowledges update. Input levels become requests, and one selection routine weighs them against
 * the mask, the bits in service and the rotating priority; the pending query, the poll read and
 * the acknowledge all go through it. The slave reaches the master only as a level on IR2, so
 * whatever may change the slave's answer has to drive that input again afterwards. The master can
 * then be judged from its own fields, and the slave is consulted only once IR2 is acknowledged.
 */
#include "pic.h"

namespace {

constexpr uint16_t kMasterCommand = 0x20, kMasterData = 0x21;
constexpr uint16_t kSlaveCommand = 0xA0, kSlaveData = 0xA1;
constexpr unsigned kCascadeIr = 2;

constexpr uint8_t kIcw1 = 0x10, kIcw1Icw4 = 0x01, kIcw1Single = 0x02, kIcw1Level = 0x08;
constexpr uint8_t kIcw4AutoEoi = 0x02, kIcw4SpecialNested = 0x10;
constexpr uint8_t kOcw3 = 0x08, kOcw3Poll = 0x04, kOcw3ReadRegister = 0x02, kOcw3ReadIsr = 0x01;
constexpr uint8_t kOcw3SetSpecialMask = 0x40, kOcw3SpecialMask = 0x20;
constexpr uint8_t kPollInterrupt = 0x80;

// OCW2's R, SL and EOI bits.
enum ocw2_command : uint8_t {
    kClearRotateAutoEoi = 0,
    kNonSpecificEoi = 1,
    kNoOperation = 2,
    kSpecificEoi = 3,
    kSetRotateAutoEoi = 4,
    kRotateNonSpecificEoi = 5,
    kSetPriority = 6,
    kRotateSpecificEoi = 7,
};

uint8_t bit(unsigned ir) { return static_cast<uint8_t>(1u << ir); }

// 0 for the highest priority, 7 for the lowest.
unsigned priority(const pic_chip *chip, unsigned ir) { return (ir - chip->lowest - 1u) & 7u; }

// The IR of highest priority among `bits`, or -1.
int highest(const pic_chip *chip, uint8_t bits) {
    // The walk starts just after the lowest-priority IR and wraps: with `lowest` 7 it tries 0, 1
    // ... 7, with `lowest` 2 it tries 3, 4 ... 7, 0, 1, 2.
    for (unsigned rank = 0; rank < 8; rank++) {
        const unsigned ir = (chip->lowest + 1u + rank) & 7u;
        if (bits & bit(ir)) return static_cast<int>(ir);
    }
    return -1;
}

// In level mode a request lasts exactly as long as its line is high; what `irr` has latched is not
// consulted.
uint8_t requests(const pic_chip *chip) { return chip->level_triggered ? chip->lines : chip->irr; }

// The board wires the slave to IR2 only; ICW3 tells whether the master
// expects it there.
bool has_slave(const pic_chip *master, unsigned ir) {
    return ir == kCascadeIr && !master->single && (master->icw3 & bit(kCascadeIr)) != 0;
}

// The IR the chip would put on INT now, or -1.  `master` tells whether IRs
// can lead to a slave, which special fully nested mode treats apart.
int candidate(const pic_chip *chip, bool master) {
    // The mask applies here and not when a request is latched, so an edge that arrives while
    // masked is delivered once the IR is unmasked.
    const int request = highest(chip, requests(chip) & static_cast<uint8_t>(~chip->imr));
    if (request < 0) return -1;
    // Special mask mode lets a masked IR in service stop blocking the others.
    const uint8_t blocking = chip->special_mask ? chip->isr & static_cast<uint8_t>(~chip->imr) : chip->isr;
    const int served = highest(chip, blocking);
    if (served < 0) return request;
    const unsigned r = static_cast<unsigned>(request), s = static_cast<unsigned>(served);
    // Strictly higher priority is needed: with `lowest` 7 and IR3 in service, IR1 gets through,
    // while IR5 and a second IR3 wait for the EOI.
    if (priority(chip, r) < priority(chip, s)) return request;
    if (master && chip->special_nested && r == s && has_slave(chip, r)) return request;
    return -1;
}

void set_input(pic_chip *chip, unsigned ir, bool level) {
    if (level) {
        // Only a low-to-high change latches; repeating a high level adds no request.
        if ((chip->lines & bit(ir)) == 0) chip->irr |= bit(ir);
        chip->lines |= bit(ir);
    } else {
        chip->lines &= static_cast<uint8_t>(~bit(ir));
    }
}

// The slave's INT output onto the master's IR2.
void sync_cascade(pic_pair *pic) { set_input(&pic->master, kCascadeIr, candidate(&pic->slave, false) >= 0); }

// After the master took IR2: the slave's request ends with the cycle, and a
// slave still asking (auto-EOI, special mask) raises IR2 afresh.
void restart_cascade(pic_pair *pic) {
    // Without this low step IR2 would still count as high, and sync_cascade could not latch a new
    // edge for the slave's next request.
    set_input(&pic->master, kCascadeIr, false);
    sync_cascade(pic);
}

// The chip's half of an acknowledge: the request goes in service.
void take(pic_chip *chip, unsigned ir) {
    chip->irr &= static_cast<uint8_t>(~bit(ir));
    // With auto-EOI no ISR bit is set, so nothing is blocked afterwards and any rotation has to
    // happen now.
    if (chip->auto_eoi) {
        if (chip->rotate_on_auto_eoi) chip->lowest = static_cast<uint8_t>(ir);
    } else {
        chip->isr |= bit(ir);
    }
}

void write_command(pic_chip *chip, uint8_t value) {
    // Bit 4 marks ICW1 and is tested first, then bit 3 marks OCW3; the rest is OCW2. So 0x11
    // starts initialisation, 0x0B selects ISR for reading and 0x20 is a non-specific EOI.
    if (value & kIcw1) {
        // The edge detectors restart: a line already high must fall and rise
        // again to request.
        chip->init_next = 2;
        chip->icw4_expected = (value & kIcw1Icw4) != 0;
        chip->single = (value & kIcw1Single) != 0;
        chip->level_triggered = (value & kIcw1Level) != 0;
        chip->irr = 0;
        chip->imr = 0;
        chip->lowest = 7;
        chip->special_mask = false;
        chip->read_isr = false;
        chip->poll = false;
        // No ICW4 write will follow to set these modes, so they are cleared here.
        if (!chip->icw4_expected) {
            chip->auto_eoi = false;
            chip->special_nested = false;
        }
        chip->rotate_on_auto_eoi = false;
        return;
    }
    if (value & kOcw3) {
        if (value & kOcw3Poll) chip->poll = true;
        // The select changes only when its enable bit is set: 0x68 turns special mask mode on and
        // leaves the IRR/ISR choice alone.
        if (value & kOcw3ReadRegister) chip->read_isr = (value & kOcw3ReadIsr) != 0;
        if (value & kOcw3SetSpecialMask) chip->special_mask = (value & kOcw3SpecialMask) != 0;
        return;
    }
    const unsigned level = value & 7u;
    // The non-specific EOIs end the highest-priority IR in service: with `lowest` 7 and ISR 0x0A,
    // IR1 is cleared and IR3 stays.
    const int served = highest(chip, chip->isr);
    switch (static_cast<ocw2_command>(value >> 5)) {
    case kNonSpecificEoi:
        if (served >= 0) chip->isr &= static_cast<uint8_t>(~bit(static_cast<unsigned>(served)));
        break;
    case kRotateNonSpecificEoi:
        if (served >= 0) {
            chip->isr &= static_cast<uint8_t>(~bit(static_cast<unsigned>(served)));
            chip->lowest = static_cast<uint8_t>(served);
        }
        break;
    case kSpecificEoi:
        chip->isr &= static_cast<uint8_t>(~bit(level));
        break;
    case kRotateSpecificEoi:
        chip->isr &= static_cast<uint8_t>(~bit(level));
        chip->lowest = static_cast<uint8_t>(level);
        break;
    case kSetPriority:
        chip->lowest = static_cast<uint8_t>(level);
        break;
    case kSetRotateAutoEoi:
        chip->rotate_on_auto_eoi = true;
        break;
    case kClearRotateAutoEoi:
        chip->rotate_on_auto_eoi = false;
        break;
    case kNoOperation:
        break;
    }
}

void write_data(pic_chip *chip, uint8_t value) {
    // After ICW1 = 0x11 the writes 0x08, 0x04, 0x01 take `init_next` through 2, 3, 4 to 0; from
    // then on each write is the mask.
    switch (chip->init_next) {
    case 2:
        chip->vector_base = value & 0xF8;
        chip->init_next = chip->single ? (chip->icw4_expected ? 4 : 0) : 3;
        return;
    case 3:
        chip->icw3 = value;
        chip->init_next = chip->icw4_expected ? 4 : 0;
        return;
    case 4:
        chip->auto_eoi = (value & kIcw4AutoEoi) != 0;
        chip->special_nested = (value & kIcw4SpecialNested) != 0;
        chip->init_next = 0;
        return;
    default:
        chip->imr = value;
    }
}

uint8_t read_command(pic_pair *pic, pic_chip *chip) {
    if (!chip->poll) return chip->read_isr ? chip->isr : requests(chip);
    // One read uses up the poll command, even when it finds no request.
    chip->poll = false;
    const int ir = candidate(chip, chip == &pic->master);
    if (ir < 0) return 0;
    // Polling the master for IR2 leaves the slave's request to a poll of its
    // own, unlike INTA.
    take(chip, static_cast<unsigned>(ir));
    return static_cast<uint8_t>(kPollInterrupt | ir);
}

void reset_chip(pic_chip *chip, uint8_t vector_base, uint8_t icw3) {
    *chip = pic_chip{};
    // `init_next` is 0 after the clearing above, so a data-port write sets the mask even if no ICW
    // was ever sent.
    chip->vector_base = vector_base;
    chip->icw3 = icw3;
    chip->imr = 0xFF;
    chip->lowest = 7;
    chip->icw4_expected = true;
}

}  // namespace

void pic_reset(pic_pair *pic) {
    // The master's ICW3 is a bit mask (0x04), the slave's is the plain number 2.
    reset_chip(&pic->master, 0x08, bit(kCascadeIr));
    reset_chip(&pic->slave, 0x70, kCascadeIr);
}

bool pic_is_port(uint16_t port) {
    return port == kMasterCommand || port == kMasterData || port == kSlaveCommand || port == kSlaveData;
}

void pic_write(pic_pair *pic, uint16_t port, uint8_t value) {
    switch (port) {
    case kMasterCommand:
        write_command(&pic->master, value);
        break;
    case kMasterData:
        write_data(&pic->master, value);
        break;
    case kSlaveCommand:
        write_command(&pic->slave, value);
        // An EOI can unblock a waiting slave request and ICW1 drops them, so IR2 must follow.
        sync_cascade(pic);
        break;
    case kSlaveData:
        write_data(&pic->slave, value);
        sync_cascade(pic);
        break;
    default:
        break;
    }
}

uint8_t pic_read(pic_pair *pic, uint16_t port) {
    switch (port) {
    case kMasterCommand:
        return read_command(pic, &pic->master);
    case kMasterData:
        return pic->master.imr;
    case kSlaveCommand: {
        const uint8_t value = read_command(pic, &pic->slave);
        sync_cascade(pic);
        return value;
    }
    case kSlaveData:
        return pic->slave.imr;
    default:
        return 0xFF;
    }
}

void pic_set_line(pic_pair *pic, unsigned irq, int level) {
    // IR2 belongs to sync_cascade; an outside level would upset its edge detection.
    if (irq >= 16 || irq == kCascadeIr) return;
    if (irq < 8) {
        set_input(&pic->master, irq, level != 0);
        return;
    }
    set_input(&pic->slave, irq - 8, level != 0);
    sync_cascade(pic);
}

bool pic_interrupt_pending(const pic_pair *pic) {
    // Asked before every instruction: no unmasked request is the common answer.
    const pic_chip *master = &pic->master;
    if ((requests(master) & static_cast<uint8_t>(~master->imr)) == 0) return false;
    return candidate(master, true) >= 0;
}

uint8_t pic_acknowledge(pic_pair *pic) {
    pic_chip *master = &pic->master;
    // Chosen afresh, since the request may have been masked or, in level mode, withdrawn since it
    // was seen pending.
    const int ir = candidate(master, true);
    if (ir < 0) return static_cast<uint8_t>(master->vector_base | 7);
    take(master, static_cast<unsigned>(ir));
    if (!has_slave(master, static_cast<unsigned>(ir))) return static_cast<uint8_t>(master->vector_base | ir);
    pic_chip *slave = &pic->slave;
    const int slave_ir = candidate(slave, false);
    // IR2 stays latched after the slave's request goes away, so the slave may have nothing to
    // offer; with base 0x70 it then answers 0x77.
    uint8_t vector = static_cast<uint8_t>(slave->vector_base | 7);
    if (slave_ir >= 0) {
        take(slave, static_cast<unsigned>(slave_ir));
        vector = static_cast<uint8_t>(slave->vector_base | slave_ir);
    }
    // Must follow the slave's take, or the request just served would raise IR2 again.
    restart_cascade(pic);
    return vector;
}
