// The built-in console guest end to end through the public interface: banner,
// echo, replies and power-off, on whichever backend a new machine gets here
// (and, in the second build of this file, on the interpreter with /dev/kvm
// hidden).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_support.h"
#include "nimbrava-vm.h"

namespace {

using console::kBanner;
using console::kPrompt;
using console::kUnameReply;

// The header's inline strings are defined earlier in this translation unit, so they are
// initialised before this sum is formed.
const std::string kGreeting = kBanner + kPrompt;

// A machine with the built-in guest, stopped when the test ends.
class console_machine {
public:
    // Uses EXPECT because GoogleTest's ASSERT macros return from the enclosing function and cannot
    // be used in a constructor. A failed creation therefore still leaves an object, holding the
    // bad id.
    console_machine() : id_(vm_create("{\"memory_mb\":16}")) { EXPECT_GT(id_, 0) << vm_last_error(); }
    // Runs whatever state the test left the machine in: never started, running, or already
    // stopped.
    ~console_machine() { vm_stop(id_); }
    // A copy would hold the same id, and its destructor would stop the machine while the first
    // object still used it.
    console_machine(const console_machine &) = delete;
    console_machine &operator=(const console_machine &) = delete;

    int id() const { return id_; }

    // Starts the guest and reads its banner and prompt.
    void boot() {
        // A failing ASSERT leaves only boot(), not the test that called it, so the test's later
        // steps still run and may report further failures.
        ASSERT_EQ(vm_start(id_), 0) << vm_last_error();
        // Consuming exactly the greeting matters: the reads that follow are by byte count and must
        // begin at the first echoed character.
        ASSERT_EQ(console::read_exactly(id_, kGreeting.size()), kGreeting);
    }

    void type(const std::string &bytes) {
        // A short count means that the console took only part of the input, which would make the
        // following reads wait for a reply that cannot come.
        ASSERT_EQ(console::write_all(id_, bytes), static_cast<int>(bytes.size()));
    }

    std::string read(size_t n) { return console::read_exactly(id_, n); }

    // Once the worker has ended everything it sent is in the ring.
    std::string leftover() {
        char buf[4096];
        // Reads once and does not wait, so an empty result proves silence only after the machine
        // has been seen stopped.
        const int n = vm_read_stdout(id_, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int id_;
};

std::string letters(size_t n) {
    std::string out;
    // The alphabet repeats after 26 letters, so a line cut at the wrong length ends in a different
    // letter.
    for (size_t i = 0; i < n; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

struct dialogue_row {
    std::string input;
    std::string output;  // everything the guest sends in answer, prompt included
    // Splits the table between two tests: rows with false share one running machine, rows with
    // true get a machine each.
    bool powers_off;
    const char *why;
};

const std::vector<dialogue_row> &dialogue() {
    // In these rows the guest echoes the bytes as typed and adds LF after the line end, so CR
    // comes back as CR LF and LF as two LFs. Input CR LF therefore gives two answers, the second
    // for an empty line.
    static const std::vector<dialogue_row> rows = {
        {"uname\r", "uname\r\n" + kUnameReply + kPrompt, false, "uname ended by CR"},
        {"uname\n", "uname\n\n" + kUnameReply + kPrompt, false, "uname ended by LF: the echoed LF, then LF"},
        {"ls\n", "ls\n\ncmd: ls\n" + kPrompt, false, "other lines are repeated"},
        {"\r", "\r\ncmd: \n" + kPrompt, false, "a lone CR is an empty line"},
        {"\n", "\n\ncmd: \n" + kPrompt, false, "a lone LF is an empty line"},
        {"\r\n", "\r\ncmd: \n" + kPrompt + "\n\ncmd: \n" + kPrompt, false, "CR LF is two lines"},
        {letters(70) + "\r", letters(70) + "\r\ncmd: " + letters(63) + "\n" + kPrompt, false,
         "all 70 letters echoed, 63 kept"},
        {letters(63) + "\r", letters(63) + "\r\ncmd: " + letters(63) + "\n" + kPrompt, false, "63 letters fit"},
        {"e\r", "e\r\ncmd: e\n" + kPrompt, false, "a lone e is no command"},
        {"eq\r", "eq\r\ncmd: eq\n" + kPrompt, false, "e must be followed by x"},
        {"EXIT\r", "EXIT\r\ncmd: EXIT\n" + kPrompt, false, "commands are lower case"},
        {"Q\r", "Q\r\ncmd: Q\n" + kPrompt, false, "commands are lower case"},
        {" exit\r", " exit\r\ncmd:  exit\n" + kPrompt, false, "a leading space is no command"},
        {"u\r", "u\r\n" + kUnameReply + kPrompt, false, "only the first letter counts"},
        {"uptime\r", "uptime\r\n" + kUnameReply + kPrompt, false, "only the first letter counts"},
        {"users\r", "users\r\n" + kUnameReply + kPrompt, false, "only the first letter counts"},
        {"q\r", "q\r\n", true, "q powers off"},
        {"qq\r", "qq\r\n", true, "q powers off"},
        {"quit\r", "quit\r\n", true, "q powers off"},
        {"ex\r", "ex\r\n", true, "ex powers off"},
        {"exit\r", "exit\r\n", true, "ex powers off"},
        {"export\r", "export\r\n", true, "ex powers off"},
        {"exit\n", "exit\n\n", true, "LF ends a power-off line too"},
    };
    return rows;
}

TEST(ConsoleDialogue, StartupSendsExactlyBannerAndPrompt) {
    console_machine m;
    // 54 bytes for the first banner line, 25 for the second and 2 for the prompt.
    ASSERT_EQ(kGreeting.size(), 81u);
    m.boot();
    // Nothing else came before the answer to the first line.
    m.type("\r");
    const std::string reply = "\r\ncmd: \n" + kPrompt;
    EXPECT_EQ(m.read(reply.size()), reply);
}

TEST(ConsoleDialogue, RepliesToLines) {
    // One machine serves all the rows on purpose: a surplus byte, or a line buffer not cleared
    // after a reply, would show up in the next row's comparison.
    console_machine m;
    m.boot();
    for (const dialogue_row &row : dialogue()) {
        if (row.powers_off) continue;
        m.type(row.input);
        EXPECT_EQ(m.read(row.output.size()), row.output) << row.why;
    }
    EXPECT_EQ(vm_status(m.id()), VM_STATUS_RUNNING);
}

TEST(ConsoleDialogue, PowerOffLines) {
    for (const dialogue_row &row : dialogue()) {
        if (!row.powers_off) continue;
        // A row here ends its guest, so the next one needs a new machine.
        console_machine m;
        m.boot();
        m.type(row.input);
        EXPECT_EQ(m.read(row.output.size()), row.output) << row.why;
        // The guest has sent bytes, so its worker had marked it running.
        EXPECT_TRUE(console::wait_for_status(m.id(), VM_STATUS_STOPPED)) << row.why;
        EXPECT_EQ(m.leftover(), "") << row.why;
        // Stopping a machine whose guest has already powered off must still report success.
        EXPECT_EQ(vm_stop(m.id()), 0);
    }
}

TEST(ConsoleDialogue, InputWrittenBeforeStartIsReadAfterThePrompt) {
    console_machine m;
    m.type("uname\r");
    ASSERT_EQ(vm_start(m.id()), 0);
    const std::string want = kGreeting + "uname\r\n" + kUnameReply + kPrompt;
    EXPECT_EQ(m.read(want.size()), want);
}

TEST(ConsoleDialogue, StopAndStartResumeInTheMiddleOfALine) {
    console_machine m;
    m.boot();
    m.type("ec");
    // Waiting for the echo makes sure the guest has taken both letters before the stop, so they
    // are in its line buffer and not still waiting as input.
    ASSERT_EQ(m.read(2), "ec");
    ASSERT_EQ(vm_stop(m.id()), 0);
    EXPECT_EQ(vm_status(m.id()), VM_STATUS_STOPPED);
    ASSERT_EQ(vm_start(m.id()), 0);
    m.type("ho\r");
    const std::string want = "ho\r\ncmd: echo\n" + kPrompt;
    EXPECT_EQ(m.read(want.size()), want) << "no second banner, and the line kept its first bytes";
}

// Starting again after a power-off continues the old guest and does not boot a new one. The buffer
// still holds exit, so typing hello makes a line that begins with ex: the letters are echoed, then
// the guest powers off again.
TEST(ConsoleDialogue, RestartAfterPowerOffPowersOffAgain) {
    console_machine m;
    m.boot();
    m.type("exit\r");
    ASSERT_EQ(m.read(6), "exit\r\n");
    ASSERT_TRUE(console::wait_for_status(m.id(), VM_STATUS_STOPPED));

    ASSERT_EQ(vm_start(m.id()), 0);
    m.type("hello\r");
    EXPECT_EQ(m.read(7), "hello\r\n");
    EXPECT_TRUE(console::wait_for_status(m.id(), VM_STATUS_STOPPED))
        << "the line still begins with the power-off command";
    EXPECT_EQ(m.leftover(), "") << "no prompt, no reply";
}

TEST(ConsoleDialogue, StatisticsNameTheBackend) {
    console_machine m;
    const std::string word = std::string("\"hypervisor\":\"") + console::expected_hypervisor() + "\"";
    EXPECT_NE(std::string(vm_get_stats_json(m.id())).find(word), std::string::npos) << vm_get_stats_json(m.id());
    m.boot();
    // Checked a second time with the guest running, since starting must not change the backend
    // reported at creation.
    EXPECT_NE(std::string(vm_get_stats_json(m.id())).find(word), std::string::npos) << vm_get_stats_json(m.id());
}

}  // namespace
