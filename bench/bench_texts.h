// What the built-in guest says, byte for byte.
#pragma once

namespace bench_texts {

inline constexpr char kBanner[] =
    "Linux version 6.8.0-nimbrava (gcc 16) #1 SMP PREEMPT\r\nnimbrava microvm online\r\n";
inline constexpr char kPrompt[] = "# ";
inline constexpr char kUnameReply[] = "Linux nimbrava-microvm 6.8.0-nimbrava #1 SMP PREEMPT x86_64\r\n";

inline constexpr int kBannerAndPromptBytes = sizeof kBanner - 1 + sizeof kPrompt - 1;  // 81

}  // namespace bench_texts
