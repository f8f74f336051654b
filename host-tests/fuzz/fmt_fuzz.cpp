/*
 * Number formatting against snprintf: decimal (unsigned and signed) and
 * word hex, each into a heap block of exactly the expected length (a longer
 * write is an AddressSanitizer report), its length-only form (NULL output),
 * the console printers, and fmt_strlen against strlen.
 */
#include <string.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "fmt.h"
#include "fuzz_check.h"

namespace {

template <typename T>
void check_number(const char *what, size_t (*format)(char *, T), void (*printer)(T), const char *conversion, T value)
{
    char expected[16];
    const int len = snprintf(expected, sizeof expected, conversion, value);
    std::vector<char> out((size_t)len);
    const size_t got = format(out.data(), value);
    FUZZ_CHECK(got == (size_t)len, "%s of %s: %zu characters, snprintf has %d", what, expected, got, len);
    FUZZ_CHECK(memcmp(out.data(), expected, (size_t)len) == 0, "%s of %s: \"%.*s\"", what, expected, len, out.data());
    FUZZ_CHECK(format(nullptr, value) == got, "%s of %s: the length-only form differs", what, expected);

    fake_console_out.clear();
    printer(value);
    FUZZ_CHECK(fake_console_out == expected, "the printer for %s of %s wrote \"%s\"", what, expected,
               fake_console_out.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    while (!in.empty()) {
        const uint32_t value = in.word();
        check_number<uint32_t>("fmt_u32_dec", fmt_u32_dec, print_u32_dec, "%u", value);
        check_number<int32_t>("fmt_s32_dec", fmt_s32_dec, print_s32_dec, "%d", (int32_t)value);
        check_number<uint32_t>("fmt_u32_hex", fmt_u32_hex, print_u32_hex, "%08x", value);
    }

    const std::string text(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(fmt_strlen(text.c_str()) == strlen(text.c_str()), "fmt_strlen %zu, strlen %zu",
               fmt_strlen(text.c_str()), strlen(text.c_str()));
    fake_console_out.clear();
    print_str(text.c_str());
    FUZZ_CHECK(fake_console_out == text.c_str(), "print_str wrote %zu bytes of %zu", fake_console_out.size(),
               strlen(text.c_str()));
    return 0;
}
