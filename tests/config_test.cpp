/*
 * Pins down how the configuration text given to vm_create is read, from the parsing helpers up to
 * the stored record. Some tests call parse_json_uint, parse_json_str and parse_platform directly
 * with tables of texts, so a parsing rule is checked without a machine. The others create a
 * machine, look it up with vm_instance_for_id and compare its fields, which shows what defaults
 * and narrowing conversions leave there. These check the id first, because the lookup needs a
 * machine that was really created.
 */
#include <gtest/gtest.h>

#include <string>

#include "nimbrava-vm.h"
#include "vm_internal.h"
#include "x86/machine.h"

namespace {

// The default is not part of a row: the test loop derives it from the key. text is a plain pointer
// because one row needs it to be null.
struct NumberRow {
    const char *text;
    const char *key;
    uint64_t expected;
    const char *why;
};

// The quoted key is found first, then a run of blanks, line breaks and colons is skipped, and
// digits are read from there. So one colon, two or none all give 64, while a quote, a sign or a
// bracket where the first digit should be gives the default.
TEST(ConfigText, NumbersFollowThePlainKeySearchRules) {
    const NumberRow rows[] = {
        {nullptr, "memory_mb", 128, "null text gives the default"},
        {"", "memory_mb", 128, "empty text"},
        {"{}", "memory_mb", 128, "empty object"},
        {"{\"memory_mb\":64}", "memory_mb", 64, "plain member"},
        {"{\"memory_mb\":\"64\"}", "memory_mb", 128, "a quoted number is not a number"},
        {"{\"cpus\":-2}", "cpus", 1, "negative number"},
        {"{\"cpus\":+2}", "cpus", 1, "leading plus sign"},
        {"{\"memory_mb\" : 64}", "memory_mb", 64, "spaces around the colon"},
        {"{\"memory_mb\"\t\r\n:\n\t64}", "memory_mb", 64, "tabs and line breaks"},
        {"{\"memory_mb\" 64}", "memory_mb", 64, "no colon at all"},
        {"{\"memory_mb\"::64}", "memory_mb", 64, "two colons"},
        {"{\"memory_mb\":64.9}", "memory_mb", 64, "stops at the decimal point"},
        {"{\"memory_mb\":0x40}", "memory_mb", 0, "hex is a zero and a letter"},
        {"{\"memory_mb\":12abc}", "memory_mb", 12, "stops at the first non-digit"},
        {"{\"memory_mb\":0}", "memory_mb", 0, "zero is stored as read"},
        {"{\"memory_mb\":99999999999999999999999}", "memory_mb", UINT64_MAX, "overflow saturates"},
        {"{\"memory_mb\":18446744073709551615}", "memory_mb", UINT64_MAX, "largest value"},
        {"{\"max_cpus\":4}", "cpus", 1, "a longer key containing the name does not match"},
        {"{\"a\":{\"memory_mb\":32}}", "memory_mb", 32, "nested member is found"},
        {"{\"memory_mb\":32,\"memory_mb\":64}", "memory_mb", 32, "first occurrence wins"},
        {"{\"memory_mb\":", "memory_mb", 128, "text ends before the value"},
        {"{\"memory_mb\"   ", "memory_mb", 128, "text ends while skipping separators"},
        {"{\"Memory_mb\":64}", "memory_mb", 128, "keys are case-sensitive"},
        {"{\"memory_mb\":[64]}", "memory_mb", 128, "a bracket is not a number"},
    };
    for (const auto &row : rows) {
        // The default passed in hangs on the key's first letter: 1 for cpus, 128 for memory_mb. A
        // row with a new key gets one of these two as well.
        EXPECT_EQ(parse_json_uint(row.text, row.key, row.key[0] == 'c' ? 1 : 128), row.expected) << row.why;
    }
}

// A std::string cannot stand for a null pointer, so null text is tested separately below.
struct StringRow {
    std::string text;
    const char *key;
    std::string expected;
    const char *why;
};

// A value runs from the quote after the separators to the next quote. Where cmdline first appears
// as the value of kernel_path, the search settles on that word, meets a comma instead of an
// opening quote and gives an empty string; the real member further on is not tried.
TEST(ConfigText, StringsAreCopiedWithoutEscapesUpToTheNextQuote) {
    const StringRow rows[] = {
        {"{\"kernel_path\":\"/boot/vmlinuz\"}", "kernel_path", "/boot/vmlinuz", "plain member"},
        {"{\"kernel_path\":null}", "kernel_path", "", "null is not a string"},
        {"{\"kernel_path\":5}", "kernel_path", "", "a number is not a string"},
        {"{\"kernel_path\":\"\"}", "kernel_path", "", "empty string"},
        {"{\"kernel_path\":\"abc", "kernel_path", "abc", "unterminated value runs to the end"},
        {"{\"cmdline\":\"a\\\"b\"}", "cmdline", "a\\", "backslash does not protect the quote"},
        {"{\"kernel_path\" \t: \"x\"}", "kernel_path", "x", "separators before the quote"},
        {"{\"kernel_path\":\"cmdline\",\"cmdline\":\"quiet\"}", "kernel_path", "cmdline", "value of the first member"},
        {"{\"kernel_path\":\"cmdline\",\"cmdline\":\"quiet\"}", "cmdline", "",
         "the first quoted cmdline is the earlier value, followed by a comma"},
        {"{\"x\":{\"disk_path\":\"/d\"}}", "disk_path", "/d", "nested member"},
        {"{\"initrd_path\":\"a\",\"initrd_path\":\"b\"}", "initrd_path", "a", "duplicate key"},
    };
    for (const auto &row : rows) {
        char dest[512];
        // With this filler a missing terminator shows up as trailing Z characters instead of
        // passing by luck on zeroed stack memory.
        memset(dest, 'Z', sizeof dest);
        parse_json_str(row.text.c_str(), row.key, dest, sizeof dest);
        EXPECT_EQ(std::string(dest), row.expected) << row.why;
    }
}

TEST(ConfigText, MissingKeyOrNullTextLeavesTheDestinationEmpty) {
    // The old content proves that the empty result is written by the call and not just left over;
    // it is put back before the second call for the same reason.
    char dest[16] = "stale";
    parse_json_str(nullptr, "cmdline", dest, sizeof dest);
    EXPECT_STREQ(dest, "");
    strcpy(dest, "stale");
    parse_json_str("{\"other\":\"x\"}", "cmdline", dest, sizeof dest);
    EXPECT_STREQ(dest, "");
}

// The capacity includes the terminator, so 512 bytes hold at most 511 characters: a value of 511
// fits whole and one of 512 loses its last character.
TEST(ConfigText, LongValuesAreCutToTheCapacity) {
    const struct {
        size_t length;
        size_t capacity;
        size_t kept;
    } rows[] = {{511, 512, 511}, {512, 512, 511}, {2047, 2048, 2047}, {2048, 2048, 2047}, {5000, 2048, 2047}};
    for (const auto &row : rows) {
        const std::string value(row.length, 'p');
        const std::string text = "{\"cmdline\":\"" + value + "\"}";
        // The string keeps a terminator of its own behind the last Z, so if the parser wrote none,
        // strlen would still stop, but at 512 instead of the expected 511.
        std::string dest(row.capacity, 'Z');
        parse_json_str(text.c_str(), "cmdline", dest.data(), row.capacity);
        EXPECT_EQ(strlen(dest.c_str()), row.kept) << row.length;
        EXPECT_EQ(std::string(dest.c_str()), value.substr(0, row.kept));
    }
}

// cpus is the one field here whose expected value equals its default, so this test alone cannot
// tell narrowing from a key that was ignored; the test with 4294967295 can.
TEST(ConfigText, CreationStoresEveryKeyInTheRecord) {
    const int id = vm_create(
        "{\"memory_mb\":32,\"cpus\":4294967297,\"kernel_path\":\"builtin\",\"initrd_path\":\"/i\","
        "\"cmdline\":\"console=ttyS0\",\"disk_path\":\"/d\"}");
    ASSERT_GT(id, 0) << vm_last_error();
    const vm_instance *vm = vm_instance_for_id(id);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->memory_mb, 32u);
    EXPECT_EQ(vm->cpus, 1) << "the low 32 bits of 2^32 + 1";
    EXPECT_STREQ(vm->kernel_path, "builtin");
    EXPECT_STREQ(vm->initrd_path, "/i");
    EXPECT_STREQ(vm->cmdline, "console=ttyS0");
    EXPECT_STREQ(vm->disk_path, "/d");
    EXPECT_EQ(vm->disk_fd, -1) << "creation opens no disk file";
}

TEST(ConfigText, NullTextGivesTheDefaultMachine) {
    const int id = vm_create(nullptr);
    ASSERT_GT(id, 0) << vm_last_error();
    const vm_instance *vm = vm_instance_for_id(id);
    EXPECT_EQ(vm->memory_mb, 128u);
    EXPECT_EQ(vm->cpus, 1);
    EXPECT_STREQ(vm->kernel_path, "");
    EXPECT_STREQ(vm->cmdline, "");
    // The record holds the size in bytes: 128 shifted left by 20 is 134217728.
    EXPECT_EQ(vm->guest_mem_size, 128u << 20);
}

// 4294967295 is 0xFFFFFFFF, which reads as -1 in a signed 32-bit field; creation accepts it and
// the statistics print it with its sign.
TEST(ConfigText, CpusKeepsTheLow32BitsWithTheirSign) {
    const int id = vm_create("{\"cpus\":4294967295,\"memory_mb\":16}");
    ASSERT_GT(id, 0);
    EXPECT_EQ(vm_instance_for_id(id)->cpus, -1);
    const std::string stats = vm_get_stats_json(id);
    // The comma in the searched text marks the end of the number, so a value such as -10 would not
    // match.
    EXPECT_NE(stats.find("\"cpus\":-1,"), std::string::npos) << stats;
}

// The value is compared as a whole word. In the last row the first quoted platform is the value of
// cmdline, followed by a comma, so the string read is empty and the default applies.
TEST(ConfigText, PlatformIsPcOnlyForExactlyThatWord) {
    struct row {
        const char *text;
        int32_t platform;
        const char *why;
    };
    const row rows[] = {
        {"{\"platform\":\"pc\"}", VM_PLATFORM_PC, "the PC platform"},
        {"{\"platform\" : \"pc\", \"memory_mb\": 64}", VM_PLATFORM_PC, "read like the other strings"},
        {nullptr, VM_PLATFORM_MINIMAL, "null text"},
        {"{}", VM_PLATFORM_MINIMAL, "absent"},
        {"{\"platform\":\"\"}", VM_PLATFORM_MINIMAL, "empty"},
        {"{\"platform\":\"PC\"}", VM_PLATFORM_MINIMAL, "case matters"},
        {"{\"platform\":\"pc \"}", VM_PLATFORM_MINIMAL, "a trailing space"},
        {"{\"platform\":\"pci\"}", VM_PLATFORM_MINIMAL, "a longer word starting with pc"},
        {"{\"platform\":\"minimal\"}", VM_PLATFORM_MINIMAL, "the default, named"},
        {"{\"platform\":1}", VM_PLATFORM_MINIMAL, "not a string"},
        {"{\"cmdline\":\"platform\",\"platform\":\"pc\"}", VM_PLATFORM_MINIMAL,
         "first occurrence wins, even inside a value"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(parse_platform(r.text), r.platform) << r.why;
    }
}

// "jit": false, unquoted, turns the system interpreter's translator off;
// anything else leaves it on.
TEST(ConfigText, JitIsOffOnlyForAnUnquotedFalse) {
    struct row {
        // A fragment of text that brings its own leading comma, so the empty one still leaves a
        // well-formed object.
        const char *key;
        bool on;
        const char *why;
    } rows[] = {
        {"", true, "the default"},
        {",\"jit\":false", false, "off"},
        {",\"jit\" :\tfalse", false, "read past separators"},
        {",\"jit\":true", true, "on, named"},
        {",\"jit\":\"false\"", true, "a string is not false"},
        {",\"jit\":0", true, "nor is a number"},
    };
    for (const row &r : rows) {
        const std::string text = std::string("{\"platform\":\"pc\",\"backend\":\"interpreter\",\"memory_mb\":16") + r.key + "}";
        const int id = vm_create(text.c_str());
        ASSERT_GT(id, 0) << vm_last_error();
        const vm_instance *vm = vm_instance_for_id(id);
        // The threshold lives in system_cpu, which this test expects a PC machine on the
        // interpreter backend to have; hence those two settings in the text.
        ASSERT_NE(vm->system_cpu, nullptr) << r.why;
        // A threshold of zero means the translator is off, and the test accepts any other value as
        // on.
        EXPECT_EQ(vm->system_cpu->translate_threshold != 0, r.on) << r.why;
    }
}

}  // namespace
