// The page walk and the translation cache.  The guest writes its page tables
// and every register that steers the walk, so each table address is checked
// against RAM (x86_physical) before it is read, and reserved bits fault as a
// processor's would.
#include "mmu.h"

#include "block.h"
#include "decode_cache.h"
#include "pc/memory_map.h"

#include <string.h>

namespace {

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kPageMask = kPageSize - 1;
constexpr uint64_t kPtePresent = 1u << 0;
constexpr uint64_t kPteWritable = 1u << 1;
constexpr uint64_t kPteUser = 1u << 2;
constexpr uint64_t kPteAccessed = 1u << 5;
constexpr uint64_t kPteDirty = 1u << 6;
constexpr uint64_t kPteLarge = 1u << 7;
constexpr uint64_t kPteGlobal = 1u << 8;
constexpr uint64_t kPteNoExecute = 1ull << 63;
// Physical addresses are 40 bits wide (CPUID 0x80000008): bits 51-40 of an
// entry are reserved.
constexpr uint64_t kPhysicalAddressBits = 40;
constexpr uint64_t kAddressMask = ((1ull << kPhysicalAddressBits) - 1) & ~kPageMask;
constexpr uint64_t kReservedHigh = ((1ull << 52) - 1) & ~((1ull << kPhysicalAddressBits) - 1);

constexpr uint32_t kPfPresent = 1u << 0;
constexpr uint32_t kPfWrite = 1u << 1;
constexpr uint32_t kPfUser = 1u << 2;
constexpr uint32_t kPfReserved = 1u << 3;
constexpr uint32_t kPfFetch = 1u << 4;

uint64_t load_entry(x86_machine *m, uint64_t paddr, uint8_t **where) {
    uint8_t *host = x86_physical(m, paddr, 8);
    *where = host;
    if (host == nullptr) return 0;  // outside RAM: not present
    uint64_t entry;
    memcpy(&entry, host, 8);
    return entry;
}

// The walker's own write of the accessed and dirty bits: a table that is
// also code (the guest may put both in one page) retires what was decoded
// from it, as any other write does.
void store_entry(x86_machine *m, uint8_t *where, uint64_t entry) {
    memcpy(where, &entry, 8);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(where) & kPageMask;
    x86_decode_cache_page_written(m, where - offset);
}

bool noncanonical_fault(x86_cpu *cpu) {
    x86_raise(cpu, X86_GP, 0);
    cpu->fault_noncanonical = true;
    return false;
}

bool page_fault(x86_machine *m, uint64_t linear, uint32_t error) {
    m->cpu.cr2 = linear;
    return x86_raise(&m->cpu, X86_PF, error);
}

// The block engine's chains trust a fetch translation they checked until
// one changes.
void fetch_translations_changed(x86_machine *m) {
    if (m->block_cache != nullptr) m->block_cache->chain_epoch++;
}

x86_tlb_entry *tlb_slot(x86_machine *m, x86_access kind, bool user, uint64_t page) {
    return &m->tlb.entry[kind][user ? 1 : 0][page % kTlbEntries];
}

// The walk proper: the physical address of `linear` for `kind`, with the
// accessed bits set on every level and the dirty bit on the last for a
// write.  Permissions combine over the levels as the processor combines them.
bool walk(x86_machine *m, uint64_t linear, x86_access kind, bool user, uint64_t *paddr, uint8_t *mapping = nullptr) {
    const x86_cpu &cpu = m->cpu;
    const bool nx_enabled = (cpu.efer & kEferNXE) != 0;
    uint32_t error = (kind == X86_WRITE ? kPfWrite : 0) | (user ? kPfUser : 0) |
                     (kind == X86_FETCH && nx_enabled ? kPfFetch : 0);
    uint64_t reserved = kReservedHigh | (nx_enabled ? 0 : kPteNoExecute);
    uint64_t table = cpu.cr3 & kAddressMask;
    bool writable = true, user_page = true, no_execute = false;
    uint8_t *entries[4];
    uint64_t values[4];
    int levels = 0;
    uint64_t frame = 0, offset_mask = 0;
    for (int level = 3; level >= 0; level--) {
        const uint64_t index = (linear >> (12 + 9 * level)) & 511;
        uint8_t *where;
        const uint64_t entry = load_entry(m, table + index * 8, &where);
        if ((entry & kPtePresent) == 0) return page_fault(m, linear, error);
        bool large = level > 0 && (entry & kPteLarge) != 0;
        uint64_t level_reserved = reserved;
        if (level == 3 && (entry & kPteLarge) != 0) level_reserved = ~0ull;  // no 512 GiB pages
        if (large) {
            // The frame of a 2 MiB or 1 GiB page is aligned: the bits below
            // it, bar the PAT bit 12, are reserved.
            const uint64_t size = 1ull << (12 + 9 * level);
            level_reserved |= (size - 1) & ~kPageMask & ~(1ull << 12);
        }
        if ((entry & level_reserved) != 0) return page_fault(m, linear, error | kPfPresent | kPfReserved);
        writable = writable && (entry & kPteWritable) != 0;
        user_page = user_page && (entry & kPteUser) != 0;
        no_execute = no_execute || (nx_enabled && (entry & kPteNoExecute) != 0);
        entries[levels] = where;
        values[levels] = entry;
        levels++;
        if (level == 0 || large) {
            offset_mask = (1ull << (12 + 9 * level)) - 1;
            frame = entry & kAddressMask & ~offset_mask;
            break;
        }
        table = entry & kAddressMask;
    }
    const bool allowed = (!user || user_page) &&
                         (kind != X86_WRITE || writable || (!user && (cpu.cr0 & kCr0WP) == 0)) &&
                         (kind != X86_FETCH || !no_execute);
    if (!allowed) return page_fault(m, linear, error | kPfPresent);
    for (int i = 0; i < levels; i++) {
        uint64_t updated = values[i] | kPteAccessed;
        if (i == levels - 1 && kind == X86_WRITE) updated |= kPteDirty;
        if (updated != values[i]) store_entry(m, entries[i], updated);
    }
    *paddr = frame | (linear & offset_mask);
    if (mapping != nullptr) {
        const bool global = (cpu.cr4 & kCr4PGE) != 0 && (values[levels - 1] & kPteGlobal) != 0;
        const uint8_t size = offset_mask == (1ull << 21) - 1 ? kTlb2M : offset_mask == (1ull << 30) - 1 ? kTlb1G : 0;
        *mapping = static_cast<uint8_t>(size | (global ? kTlbGlobal : 0));
    }
    return true;
}

uint16_t *large_count(x86_tlb *tlb, uint64_t page, uint8_t mapping) {
    if ((mapping & kTlb2M) != 0) return &tlb->entries_of_2m[(page >> 9) % kTlbLargeRegions];
    if ((mapping & kTlb1G) != 0) return &tlb->entries_of_1g[(page >> 18) % kTlbLargeRegions];
    return nullptr;
}

// Counts a large page's entry in, or out of, its region.
void count_large(x86_tlb *tlb, uint64_t page, uint8_t mapping, int by) {
    uint16_t *count = large_count(tlb, page, mapping);
    if (count != nullptr) *count = static_cast<uint16_t>(*count + by);
}

void drop_entry(x86_tlb *tlb, unsigned kind, unsigned user, unsigned index) {
    x86_tlb_entry &e = tlb->entry[kind][user][index];
    if (e.page != kTlbEmpty) count_large(tlb, e.page, tlb->mapping[kind][user][index], -1);
    e.page = kTlbEmpty;
    tlb->mapping[kind][user][index] = 0;
}

void log_nonglobal(x86_tlb *tlb, unsigned kind, unsigned user, unsigned index) {
    if (tlb->nonglobal_logged < kTlbNonglobalLog) {
        tlb->nonglobal_log[tlb->nonglobal_logged] = static_cast<uint16_t>((kind * 2 + user) * kTlbEntries + index);
    }
    if (tlb->nonglobal_logged <= kTlbNonglobalLog) tlb->nonglobal_logged++;
}

// Keeps only the entries `keep` answers true for, and counts the large ones
// again from scratch.
template <typename Keep>
void filter_entries(x86_tlb *tlb, Keep keep) {
    memset(tlb->entries_of_2m, 0, sizeof tlb->entries_of_2m);
    memset(tlb->entries_of_1g, 0, sizeof tlb->entries_of_1g);
    for (unsigned kind = 0; kind < X86_ACCESS_KINDS; kind++) {
        for (unsigned user = 0; user < 2; user++) {
            for (unsigned i = 0; i < kTlbEntries; i++) {
                x86_tlb_entry &e = tlb->entry[kind][user][i];
                if (e.page == kTlbEmpty) continue;
                const uint8_t mapping = tlb->mapping[kind][user][i];
                if (!keep(e.page, mapping)) {
                    e.page = kTlbEmpty;
                    tlb->mapping[kind][user][i] = 0;
                } else {
                    count_large(tlb, e.page, mapping, 1);
                }
            }
        }
    }
}

// Host address of the page holding `linear`, through the cache; null with
// the fault raised, or null with `*outside` set when the page is not RAM
// (reads then give all ones and writes vanish).
uint8_t *page_for(x86_machine *m, uint64_t linear, x86_access kind, bool system, bool *outside) {
    *outside = false;
    const bool user = x86_user_access(m, system);
    const uint64_t page = linear >> 12;
    x86_tlb_entry *slot = tlb_slot(m, kind, user, page);
    if (slot->page == page) return slot->host;
    if (!x86_canonical(linear)) {
        noncanonical_fault(&m->cpu);
        return nullptr;
    }
    uint64_t paddr;
    uint8_t mapping = 0;
    if ((m->cpu.cr0 & kCr0PG) == 0) {
        paddr = linear;
    } else if (!walk(m, linear, kind, user, &paddr, &mapping)) {
        return nullptr;
    }
    uint8_t *host = x86_physical(m, paddr & ~kPageMask, kPageSize);
    if (host == nullptr) {
        *outside = true;
        return nullptr;
    }
    // A page that holds decoded instructions is written through this slow
    // path only, so that each write retires them.
    if (kind == X86_WRITE && !x86_decode_cache_page_written(m, host)) return host;
    const unsigned index = static_cast<unsigned>(page % kTlbEntries);
    if (kind == X86_FETCH) fetch_translations_changed(m);
    drop_entry(&m->tlb, kind, user ? 1 : 0, index);
    slot->page = page;
    slot->host = host;
    m->tlb.mapping[kind][user ? 1 : 0][index] = mapping;
    count_large(&m->tlb, page, mapping, 1);
    if ((mapping & kTlbGlobal) == 0) log_nonglobal(&m->tlb, kind, user ? 1 : 0, index);
    return host;
}

// Copies between guest linear memory and `buffer`, page by page, after all
// pages were checked: a faulting access changes nothing.  `misaligned`: the
// access is one that #AC refuses, which it does only once its pages passed
// (the manuals rank #GP, #SS and #PF above #AC); a null `buffer` checks the
// pages and moves nothing.
bool access_bytes(x86_machine *m, uint64_t linear, uint8_t *buffer, unsigned len, x86_access kind, bool system,
                  bool misaligned = false) {
    uint8_t *pages[2] = {nullptr, nullptr};
    bool outside[2] = {false, false};
    const uint64_t first_len = kPageSize - (linear & kPageMask);
    const bool crosses = len > first_len;
    if (len > kPageSize) return false;  // callers never ask for more than a page
    pages[0] = page_for(m, linear, kind, system, &outside[0]);
    if (pages[0] == nullptr && !outside[0]) return false;
    if (crosses) {
        pages[1] = page_for(m, linear + first_len, kind, system, &outside[1]);
        if (pages[1] == nullptr && !outside[1]) return false;
    }
    if (misaligned) return x86_raise(&m->cpu, X86_AC, 0);
    if (buffer == nullptr) return true;
    const unsigned part[2] = {crosses ? static_cast<unsigned>(first_len) : len,
                              crosses ? len - static_cast<unsigned>(first_len) : 0};
    const uint64_t offset[2] = {linear & kPageMask, 0};
    unsigned done = 0;
    for (int i = 0; i < 2; i++) {
        if (part[i] == 0) continue;
        if (kind == X86_WRITE) {
            if (pages[i] != nullptr) memcpy(pages[i] + offset[i], buffer + done, part[i]);
        } else if (pages[i] != nullptr) {
            memcpy(buffer + done, pages[i] + offset[i], part[i]);
        } else {
            memset(buffer + done, 0xFF, part[i]);
        }
        done += part[i];
    }
    return true;
}

}  // namespace

// The memory map decides, so RAM past the hole is where KVM and the e820
// map put it.
uint8_t *x86_physical(x86_machine *m, uint64_t paddr, uint64_t len) {
    return memory_map_host_pointer(m->vm, paddr, len);
}

bool x86_translate(x86_machine *m, uint64_t linear, x86_access kind, bool system, uint64_t *paddr) {
    if (!x86_canonical(linear)) return noncanonical_fault(&m->cpu);
    if ((m->cpu.cr0 & kCr0PG) == 0) {
        *paddr = linear;
        return true;
    }
    return walk(m, linear, kind, x86_user_access(m, system), paddr);
}

bool x86_read_slow(x86_machine *m, uint64_t linear, unsigned size, uint64_t *value, bool system) {
    const bool misaligned = (linear & (size - 1)) != 0 && x86_alignment_checked(m, system);
    uint64_t v = 0;
    if (!access_bytes(m, linear, reinterpret_cast<uint8_t *>(&v), size, X86_READ, system, misaligned)) return false;
    *value = v;
    return true;
}

bool x86_write_slow(x86_machine *m, uint64_t linear, unsigned size, uint64_t value, bool system) {
    const bool misaligned = (linear & (size - 1)) != 0 && x86_alignment_checked(m, system);
    return access_bytes(m, linear, reinterpret_cast<uint8_t *>(&value), size, X86_WRITE, system, misaligned);
}

void x86_alignment_fault(x86_machine *m, uint64_t linear, unsigned len, x86_access kind) {
    access_bytes(m, linear, nullptr, len, kind, false, true);
}

bool x86_read_bytes(x86_machine *m, uint64_t linear, void *out, unsigned len, bool system) {
    return access_bytes(m, linear, static_cast<uint8_t *>(out), len, X86_READ, system);
}

bool x86_write_bytes(x86_machine *m, uint64_t linear, const void *in, unsigned len, bool system) {
    return access_bytes(m, linear, const_cast<uint8_t *>(static_cast<const uint8_t *>(in)), len, X86_WRITE, system);
}

namespace {

// A fault met while looking is not the guest's: the fields it set are put
// back, so nothing the guest can see changes.
struct quiet_fault {
    explicit quiet_fault(x86_cpu *cpu)
        : cpu_(cpu), cr2_(cpu->cr2), vector_(cpu->fault_vector), has_error_(cpu->fault_has_error),
          error_(cpu->fault_error) {}
    void undo() {
        cpu_->cr2 = cr2_;
        cpu_->fault_vector = vector_;
        cpu_->fault_has_error = has_error_;
        cpu_->fault_error = error_;
    }
    x86_cpu *cpu_;
    uint64_t cr2_;
    uint8_t vector_;
    bool has_error_;
    uint32_t error_;
};

}  // namespace

uint8_t *x86_direct(x86_machine *m, uint64_t linear, uint64_t len, x86_access kind) {
    if (len == 0 || len > kPageSize || (linear & kPageMask) > kPageSize - len) return nullptr;
    quiet_fault saved(&m->cpu);
    bool outside;
    uint8_t *page = page_for(m, linear, kind, false, &outside);
    if (page == nullptr) {
        saved.undo();
        return nullptr;
    }
    return page + (linear & kPageMask);
}

unsigned x86_fetch(x86_machine *m, uint64_t linear, uint8_t *out, unsigned len) {
    unsigned got = 0;
    while (got < len) {
        bool outside;
        const uint64_t at = linear + got;
        quiet_fault saved(&m->cpu);
        uint8_t *page = page_for(m, at, X86_FETCH, false, &outside);
        if (page == nullptr) {
            if (outside) {
                // Code outside RAM reads as all ones, as any read there does.
                memset(out + got, 0xFF, len - got);
                return len;
            }
            // Bytes of the next page may not be needed: its fault is raised
            // only when the decoder asks for one of them again.
            if (got > 0) saved.undo();
            return got;
        }
        const uint64_t offset = at & kPageMask;
        unsigned n = static_cast<unsigned>(kPageSize - offset);
        if (n > len - got) n = len - got;
        memcpy(out + got, page + offset, n);
        got += n;
    }
    return got;
}

void x86_tlb_flush(x86_machine *m) {
    fetch_translations_changed(m);
    memset(m->tlb.entry, 0xFF, sizeof m->tlb.entry);
    memset(m->tlb.mapping, 0, sizeof m->tlb.mapping);
    memset(m->tlb.entries_of_2m, 0, sizeof m->tlb.entries_of_2m);
    memset(m->tlb.entries_of_1g, 0, sizeof m->tlb.entries_of_1g);
    m->tlb.nonglobal_logged = 0;
}

void x86_tlb_flush_nonglobal(x86_machine *m) {
    if ((m->cpu.cr4 & kCr4PGE) == 0) {
        x86_tlb_flush(m);
        return;
    }
    fetch_translations_changed(m);
    x86_tlb *tlb = &m->tlb;
    if (tlb->nonglobal_logged <= kTlbNonglobalLog) {
        // Every non-global entry was filled since the last look, so is
        // among those logged.
        for (unsigned i = 0; i < tlb->nonglobal_logged; i++) {
            const unsigned slot = tlb->nonglobal_log[i];
            const unsigned kind = slot / (2 * kTlbEntries), user = slot / kTlbEntries % 2, index = slot % kTlbEntries;
            if ((tlb->mapping[kind][user][index] & kTlbGlobal) == 0) drop_entry(tlb, kind, user, index);
        }
    } else {
        filter_entries(tlb, [](uint64_t, uint8_t mapping) { return (mapping & kTlbGlobal) != 0; });
    }
    tlb->nonglobal_logged = 0;
}

void x86_tlb_flush_page(x86_machine *m, uint64_t linear) {
    fetch_translations_changed(m);
    x86_tlb *tlb = &m->tlb;
    const uint64_t page = linear >> 12;
    const unsigned index = static_cast<unsigned>(page % kTlbEntries);
    for (unsigned kind = 0; kind < X86_ACCESS_KINDS; kind++)
        for (unsigned user = 0; user < 2; user++)
            if (tlb->entry[kind][user][index].page == page) drop_entry(tlb, kind, user, index);
    // A 2 MiB or 1 GiB page that holds this one may be cached as entries of
    // its other 4 KiB pages: where some may be, drop them.
    const bool in_2m = *large_count(tlb, page, kTlb2M) != 0, in_1g = *large_count(tlb, page, kTlb1G) != 0;
    if (!in_2m && !in_1g) return;
    filter_entries(tlb, [page](uint64_t p, uint8_t mapping) {
        if ((mapping & kTlb2M) != 0) return (p >> 9) != (page >> 9);
        if ((mapping & kTlb1G) != 0) return (p >> 18) != (page >> 18);
        return true;
    });
}
