// The configuration readers on arbitrary text: values stay inside their
// buffers and agree with a plain re-reading of the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vm_internal.h"

#define CHECK(cond)        \
    do {                   \
        if (!(cond)) abort(); \
    } while (0)

namespace {

const char *const kNumberKeys[] = {"memory_mb", "cpus"};
const char *const kStringKeys[] = {"kernel_path", "initrd_path", "cmdline", "disk_path"};

// Where the value of the first quoted key begins, or npos.
size_t value_start(const std::string &text, const char *key) {
    const std::string pattern = std::string("\"") + key + "\"";
    size_t at = text.find(pattern);
    if (at == std::string::npos) return at;
    at += pattern.size();
    while (at < text.size() && strchr("\t\n\r :", text[at]) != nullptr && text[at] != '\0') at++;
    return at < text.size() ? at : std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The readers take NUL-terminated text: cut at the first NUL.
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

    for (const char *key : kNumberKeys) {
        const uint64_t got = parse_json_uint(text.c_str(), key, 777);
        const size_t at = value_start(text, key);
        if (at == std::string::npos || text[at] < '0' || text[at] > '9') {
            CHECK(got == 777);
        } else {
            CHECK(got == strtoull(text.c_str() + at, nullptr, 10));
        }
    }
    for (const char *key : kStringKeys) {
        const size_t capacity = strcmp(key, "cmdline") == 0 ? 2048 : 512;
        // A guard byte past the capacity shows any write beyond it.
        char dest[2049];
        memset(dest, 'G', sizeof dest);
        parse_json_str(text.c_str(), key, dest, capacity);
        CHECK(dest[capacity] == 'G');
        const size_t length = strnlen(dest, capacity);
        CHECK(length < capacity);
        CHECK(strchr(dest, '"') == nullptr);
        const size_t at = value_start(text, key);
        if (at == std::string::npos || text[at] != '"') {
            CHECK(length == 0);
        } else {
            const std::string value = text.substr(at + 1, text.find('"', at + 1) - (at + 1));
            CHECK(std::string(dest) == value.substr(0, capacity - 1));
        }
    }
    return 0;
}
