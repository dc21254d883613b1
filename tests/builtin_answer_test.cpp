// The console's count of what the built-in guest answers (tools/
// builtin_answer.c) against the guest itself: for each script the guest,
// once it powered off, has sent exactly the bytes the count said it owes,
// and the count's fitting never lets more become due than the room given.
#include <gtest/gtest.h>

#include <string>

#include "builtin_answer.h"
#include "nimbrava-vm.h"

namespace {

constexpr uint64_t kDeadlineMs = 30000;

uint64_t due_for(const std::string &script) {
    builtin_answer answer;
    builtin_answer_init(&answer);
    for (unsigned char byte : script) builtin_answer_take(&answer, byte);
    return answer.due;
}

// The bytes the guest sent by the time it powered off, or -1.
int64_t guest_sends(const std::string &script) {
    const int id = vm_create("{\"memory_mb\":16,\"backend\":\"interpreter\"}");
    if (id < 0 || vm_write_stdin(id, script.data(), static_cast<int>(script.size())) !=
                      static_cast<int>(script.size()))
        return -1;
    if (vm_start(id) != 0) return -1;
    char sink[65536];
    const uint64_t deadline = get_time_ms() + kDeadlineMs;
    // The worker marks the machine running a moment after the start, and
    // before the guest sends anything: output read first, then a status
    // that is not running, means the run has ended.
    bool ran = false;
    while (get_time_ms() < deadline) {
        const bool output = vm_read_stdout(id, sink, sizeof sink) > 0;
        const bool running = vm_status(id) == VM_STATUS_RUNNING;
        ran = ran || running || output;
        if (ran && !running) break;
    }
    if (vm_status(id) == VM_STATUS_RUNNING) return -1;
    vm_stop(id);
    const std::string stats = vm_get_stats_json(id);
    const size_t at = stats.find("\"stdout_bytes\":");
    return at == std::string::npos ? -1 : std::stoll(stats.substr(at + 15));
}

TEST(BuiltinAnswer, CountsWhatTheGuestSendsByteForByte) {
    const struct {
        std::string script;
        const char *why;
    } rows[] = {
        {"exit\r", "the banner, the prompt and the power-off line"},
        {"uname\rls\nexit\r", "the uname reply, a line ended by LF"},
        {std::string(63, 'a') + "\r" + std::string(64, 'b') + "\r" + std::string(200, 'c') + "\rq\r",
         "lines of 63, 64 and 200 bytes: only 63 are sent back; q powers off"},
        {std::string("a\0b\r", 4) + std::string("\0\r", 2) + "ex\r", "a NUL ends the text sent back"},
        {"\r\n\r\ne\rx\rexample\r", "empty lines; e alone and x alone are commands, ex... powers off"},
        {"quit now\r", "a line starting with q"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(guest_sends(row.script), static_cast<int64_t>(due_for(row.script)));
    }
}

TEST(BuiltinAnswer, FittingStopsBeforeTheByteWhoseAnswerExceedsTheRoom) {
    builtin_answer answer;
    builtin_answer_init(&answer);
    const std::string script = "ab\runame\r";
    const auto *data = reinterpret_cast<const unsigned char *>(script.data());
    const int len = static_cast<int>(script.size());
    // "a", "b" cost 1 each; the CR 1 + LF + "cmd: ab\n" + prompt = 12;
    // "uname" 5, its CR 1 + LF + the 61-byte reply + prompt = 65.
    const struct {
        uint64_t room;
        int fits;
    } rows[] = {{0, 0}, {1, 1}, {2, 2}, {13, 2}, {14, 3}, {14 + 5 + 64, 8}, {14 + 5 + 65, 9}, {1000, 9}};
    for (const auto &row : rows) {
        SCOPED_TRACE("room " + std::to_string(row.room));
        EXPECT_EQ(builtin_answer_fitting(&answer, data, len, row.room), row.fits);
    }
    EXPECT_EQ(answer.due, 81u) << "fitting changes nothing";
}

}  // namespace
