/*
 * Sorts guest instructions that ran outside translated code by cause and by the record held
 * responsible. The run loop's reports go through key_of() into add(), which raises a total per
 * cause and a row in a fixed hash table; the writer prints both, heaviest rows first.
 * last_translated links two calls: the note that a block's translated code ran must come before
 * the report of the engine's records for that block, or they count as skipped. The state is plain
 * globals with no locking.
 */
#include "translate_profile.h"

#ifdef NIMBRAVA_TRANSLATE_PROFILE
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

namespace {

enum cause : uint8_t {
    kCold,           // the block has not run often enough yet
    kOff,            // the translator is off
    kNotTaken,       // the first record no translation takes (the block's own first, or past a translated part)
    kTakenButCut,    // a form the translator knows, whose plan stopped before it
    kSideExit,       // a memory look that missed, or a check that failed
    kReference,      // the reference ran it: no block holds it
    kSkipped,        // translated, but the run loop ran its records (after a wake, another ring, ...)
    kCauses,
};
// Indexed by cause, so the order must follow the enum.
const char *const kCauseNames[kCauses] = {"cold", "translator off", "not taken", "taken, plan cut",
                                          "side exit", "reference step", "translation skipped"};

// The mnemonic is hashed and compared as a pointer, not as text.
struct key {
    const char *mnemonic;
    uint8_t cause, opcode, group, opsize, memory, first;
};

// A weight of 0 marks a free slot.
struct row {
    key k;
    uint64_t weight;
};

constexpr unsigned kRows = 4096;
row table[kRows];
uint64_t totals[kCauses];
const x86_block *last_translated;

// ModRM.reg picks the operation of these one-byte opcodes (and 0F BA's).
bool is_group(uint8_t opcode) {
    return (opcode >= 0x80 && opcode <= 0x83) || opcode == 0xC0 || opcode == 0xC1 ||
           (opcode >= 0xD0 && opcode <= 0xD3) || opcode == 0xF6 || opcode == 0xF7 || opcode == 0xFE ||
           opcode == 0xFF || opcode == 0xBA;
}

key key_of(const x86_insn *in, cause c, bool first) {
    key k{};
    k.mnemonic = in->mnemonic != nullptr ? in->mnemonic : "?";
    k.cause = c;
    k.opcode = in->opcode;
    // For opcode 83 with ModRM EB this gives (EB >> 3) & 7 = 5, printed as /5; 0xFF means the
    // opcode has no such extension.
    k.group = is_group(in->opcode) ? static_cast<uint8_t>((in->modrm >> 3) & 7) : 0xFF;
    k.opsize = in->opsize;
    k.memory = in->mod != 3;
    k.first = first;
    return k;
}

bool same(const key &a, const key &b) {
    return a.mnemonic == b.mnemonic && a.cause == b.cause && a.opcode == b.opcode && a.group == b.group &&
           a.opsize == b.opsize && a.memory == b.memory && a.first == b.first;
}

void add(const key &k, uint64_t weight) {
    totals[k.cause] += weight;
    uint64_t h = reinterpret_cast<uintptr_t>(k.mnemonic);
    for (uint8_t v : {k.cause, k.opcode, k.group, k.opsize, k.memory, k.first}) h = h * 1000003u + v;
    // Linear probing from the hashed slot. When other keys hold every row, the weight stays in the
    // totals alone.
    for (unsigned i = 0; i < kRows; i++) {
        row &r = table[(h + i) % kRows];
        if (r.weight == 0) r.k = k;
        if (same(r.k, k)) {
            r.weight += weight;
            return;
        }
    }
}

}  // namespace

void x86_translate_profile_records(const x86_machine *m, const x86_block *b, unsigned first, unsigned ran) {
    if (ran == 0) return;
    const x86_insn *records = b->records();
    // Must come before the cold test: no run count is below a threshold of 0, so an idle
    // translator would otherwise be reported as not taking the record.
    if (m->translate_threshold == 0) return add(key_of(&records[first], kOff, first == 0), ran);
    if (b->translated == nullptr && b->runs < m->translate_threshold)
        return add(key_of(&records[first], kCold, first == 0), ran);
    if (b->translated != nullptr && last_translated != b) return add(key_of(&records[first], kSkipped, first == 0), ran);
    // One note vouches for one engine run; without a new one, the next run of this block counts as
    // skipped.
    last_translated = nullptr;
    // With 5 translated records, a start at record 2 is a side exit charged to record 2, while a
    // start at 5 is charged to record 5 below.
    if (b->translated != nullptr && first < b->translated_records)
        return add(key_of(&records[first], kSideExit, first == 0), ran);
    // Here first is at least stop and ran is not 0, so stop names an existing record.
    const unsigned stop = b->translated != nullptr ? b->translated_records : 0;
    const cause c = b->forms()[stop] != 0 ? kTakenButCut : kNotTaken;
    add(key_of(&records[stop], c, stop == 0), ran);
}

void x86_translate_profile_translated(const x86_block *b) { last_translated = b; }

void x86_translate_profile_step(const x86_insn *in) { add(key_of(in, kReference, true), 1); }

void x86_translate_profile_reset() {
    memset(table, 0, sizeof table);
    memset(totals, 0, sizeof totals);
}

void x86_translate_profile_write(FILE *out, unsigned rows) {
    uint64_t all = 0;
    for (uint64_t t : totals) all += t;
    fprintf(out, "untranslated guest instructions: %llu\n", static_cast<unsigned long long>(all));
    for (unsigned c = 0; c < kCauses; c++)
        fprintf(out, "  %-16s %12llu (%.1f %%)\n", kCauseNames[c], static_cast<unsigned long long>(totals[c]),
                all != 0 ? 100.0 * static_cast<double>(totals[c]) / static_cast<double>(all) : 0.0);
    // Sorting the table itself would move rows off their probe paths, and later counts would miss
    // them.
    row sorted[kRows];
    memcpy(sorted, table, sizeof table);
    qsort(sorted, kRows, sizeof sorted[0], [](const void *a, const void *b) {
        const uint64_t x = static_cast<const row *>(a)->weight, y = static_cast<const row *>(b)->weight;
        // Heaviest first, which puts free slots last and lets the print loop end at the first zero
        // weight.
        return x < y ? 1 : x > y ? -1 : 0;
    });
    fprintf(out, "%12s %6s  %-16s %-20s op   /r size mem first\n", "instructions", "%", "cause", "record");
    for (unsigned i = 0; i < rows && i < kRows && sorted[i].weight != 0; i++) {
        const row &r = sorted[i];
        char group[8] = "  ";
        if (r.k.group != 0xFF) snprintf(group, sizeof group, "/%u", r.k.group);
        fprintf(out, "%12llu %6.2f  %-16s %-20s %02x %3s %4u %3s %5s\n", static_cast<unsigned long long>(r.weight),
                all != 0 ? 100.0 * static_cast<double>(r.weight) / static_cast<double>(all) : 0.0,
                kCauseNames[r.k.cause], r.k.mnemonic, r.k.opcode, group, r.k.opsize * 8u, r.k.memory ? "m" : "r",
                r.k.first ? "yes" : "no");
    }
}
#endif
