/*
 * Prices each input byte in output bytes from a short summary of the current line. Taking a byte
 * adds its cost before the line state changes, because the cost of an end of line depends on the
 * line it closes. The look-ahead replays the same two steps on a copy, so its count agrees with
 * the later real feeding.
 */
#include "builtin_answer.h"

#include <stddef.h>

enum {
    BANNER_BYTES = 79,
    PROMPT_BYTES = 2,
    UNAME_REPLY_BYTES = 61,
    ECHO_PREFIX_BYTES = 5, /* "cmd: " */
    LINE_KEPT_MAX = 63,
};

void builtin_answer_init(struct builtin_answer *a) {
    *a = (struct builtin_answer){.due = BANNER_BYTES + PROMPT_BYTES};
}

static int ends_line(unsigned char byte) {
    return byte == '\r' || byte == '\n';
}

static int asks_power_off(const struct builtin_answer *a) {
    return a->first == 'q' || (a->first == 'e' && a->second == 'x');
}

/* The line feed and the reply that follow the echo of an end of line. */
static uint64_t reply_bytes(const struct builtin_answer *a) {
    if (asks_power_off(a)) return 1;
    /* "u" and CR cost 1, then 1 + 1 + 61 + 2 = 65. */
    if (a->first == 'u') return 1 + UNAME_REPLY_BYTES + PROMPT_BYTES;
    return 1 + ECHO_PREFIX_BYTES + a->text_len + 1 + PROMPT_BYTES;
}

uint64_t builtin_answer_cost(const struct builtin_answer *a, unsigned char byte) {
    if (a->powered_off) return 0;
    return 1 + (ends_line(byte) ? reply_bytes(a) : 0);
}

void builtin_answer_take(struct builtin_answer *a, unsigned char byte) {
    a->due += builtin_answer_cost(a, byte);
    if (a->powered_off) return;
    if (ends_line(byte)) {
        if (asks_power_off(a)) {
            a->powered_off = 1;
            return;
        }
        a->stored = a->text_len = 0;
        a->first = a->second = 0;
        return;
    }
    if (a->stored == LINE_KEPT_MAX) return; /* echoed, not kept */
    if (a->stored == 0) a->first = byte;
    if (a->stored == 1) a->second = byte;
    /* Once a NUL is kept, stored runs ahead and text_len stays put until the line ends: "ab", NUL,
       "c" gives 4 and 2. */
    if (a->text_len == a->stored && byte != 0) a->text_len++;
    a->stored++;
}

int builtin_answer_fitting(const struct builtin_answer *a, const unsigned char *data, int len, uint64_t room) {
    struct builtin_answer ahead = *a;
    int n = 0;
    while (n < len) {
        const uint64_t cost = builtin_answer_cost(&ahead, data[n]);
        /* Stops at the first byte that does not fit; after a power-off bytes cost 0 and fit even
           without room. */
        if (cost > room) break;
        room -= cost;
        builtin_answer_take(&ahead, data[n]);
        n++;
    }
    return n;
}
