/*
 * What the built-in guest sends in answer to console input, counted in
 * bytes.  Its dialogue is fixed: the banner and a prompt at the start, the
 * echo of every byte it takes, and at each end of line a line feed and a
 * reply (the uname line, or "cmd: " with the line's first 63 bytes) and a
 * new prompt, or nothing more once the line asks for the power-off.  Feeding
 * the guest this model byte by byte tells, for any input, exactly how many
 * output bytes it will send; the console uses that to never hand it input
 * whose answer would not fit into the output ring unread.
 */
#ifndef NIMBRAVA_BUILTIN_ANSWER_H
#define NIMBRAVA_BUILTIN_ANSWER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct builtin_answer {
    uint64_t due;        /* output bytes the guest sends for the input so far */
    unsigned stored;     /* bytes of the current line kept (at most 63) */
    unsigned text_len;   /* of those, the ones before the first NUL */
    unsigned char first; /* the line's first two kept bytes, or 0 */
    unsigned char second;
    int powered_off; /* a line asked for the power-off: nothing more is sent */
};

/* The state at boot: the banner and the first prompt are due. */
void builtin_answer_init(struct builtin_answer *a);

/* The output bytes the guest sends when it takes `byte` next. */
uint64_t builtin_answer_cost(const struct builtin_answer *a, unsigned char byte);

/* The guest takes `byte`: the line and the bytes due advance. */
void builtin_answer_take(struct builtin_answer *a, unsigned char byte);

/* How many of the `len` bytes at `data` can go to the guest now, in order,
 * so that no more than `room` output bytes become due for them. */
int builtin_answer_fitting(const struct builtin_answer *a, const unsigned char *data, int len, uint64_t room);

#ifdef __cplusplus
}
#endif

#endif
