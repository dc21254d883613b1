// A debugging aid, built only with -DNIMBRAVA_TRANSLATE_PROFILE=ON: the run
// loop counts the guest instructions that run other than as translated
// code, each under the record that stopped the translation of what it ran
// in (a block's first record the translator does not take, or a side exit),
// or as cold code, or as the reference's own step, so that the forms worth
// translating next can be read off a boot.  A normal build counts nothing.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "block.h"
#include "insn.h"

#ifdef NIMBRAVA_TRANSLATE_PROFILE
constexpr bool kTranslateProfile = true;
// Translated code ran and answered from block `b` (the last it went into).
void x86_translate_profile_translated(const x86_block *b);
// Records [first, first + ran) of `b` ran on the block engine.
void x86_translate_profile_records(const x86_machine *m, const x86_block *b, unsigned first, unsigned ran);
// The reference ran `in` on its own.
void x86_translate_profile_step(const x86_insn *in);
// Forgets what was counted; writes the heaviest `rows` causes to `out`.
void x86_translate_profile_reset();
void x86_translate_profile_write(FILE *out, unsigned rows);
#else
constexpr bool kTranslateProfile = false;
inline void x86_translate_profile_translated(const x86_block *) {}
inline void x86_translate_profile_records(const x86_machine *, const x86_block *, unsigned, unsigned) {}
inline void x86_translate_profile_step(const x86_insn *) {}
inline void x86_translate_profile_reset() {}
inline void x86_translate_profile_write(FILE *, unsigned) {}
#endif
