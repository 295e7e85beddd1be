// Checks the C23 strtoul that module/platform.cpp defines where libstdc++ is
// linked into the module (KS_STATIC_CXX_RUNTIME): against a table of what C23
// says, and, where this glibc has its own (2.38 and later), against that on
// the same texts and bases.  Prints one line per failed check and exits 1 if
// there was any; built and run by tests/test_platform.py.
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

// The module's definition, by its symbol name; hidden, so that dlsym finds
// glibc's instead.
extern "C" unsigned long module_c23_strtoul(const char *, char **, int) __asm__("__isoc23_strtoul");

namespace {

int failures = 0;

struct Result {
    unsigned long value;
    long consumed;
    int error;
};

Result call(unsigned long (*function)(const char *, char **, int), const std::string &text,
            int base)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long value = function(text.c_str(), &end, base);
    return {value, end - text.c_str(), errno};
}

void check(const std::string &text, int base, Result expected, const char *against)
{
    const Result got = call(module_c23_strtoul, text, base);
    if (got.value != expected.value || got.consumed != expected.consumed ||
        got.error != expected.error) {
        std::printf("FAIL: \"%s\" in base %d: %lu, %ld characters, errno %d; %s: %lu, %ld, %d\n",
                    text.c_str(), base, got.value, got.consumed, got.error, against, expected.value,
                    expected.consumed, expected.error);
        ++failures;
    }
}

struct Case {
    std::string text;
    int base;
    Result expected;
};

}  // namespace

int main()
{
    const std::string ones64(64, '1');
    const Case cases[] = {
        {"  0b101", 0, {5, 7, 0}},
        {"0b101", 2, {5, 5, 0}},
        {"0B101", 0, {5, 5, 0}},
        {"-0b11", 0, {0 - 3UL, 5, 0}},
        {"+0b1x", 2, {1, 4, 0}},
        {"0b", 0, {0, 1, 0}},
        {"0b2", 2, {0, 1, 0}},
        {"0b101", 10, {0, 1, 0}},
        {"0b101", 16, {0xb101, 5, 0}},
        {"0x1f", 0, {31, 4, 0}},
        {"077", 0, {63, 3, 0}},
        {" \t\n12", 10, {12, 5, 0}},
        {"0b" + ones64, 0, {ULONG_MAX, 66, 0}},
        {"-0b" + ones64, 0, {1, 67, 0}},
        {"0b1" + ones64, 2, {ULONG_MAX, 67, ERANGE}},
        {"-0b1" + ones64, 0, {ULONG_MAX, 68, ERANGE}},
        {"99999999999999999999999", 10, {ULONG_MAX, 23, ERANGE}},
        {"", 0, {0, 0, 0}},
    };
    using Function = unsigned long (*)(const char *, char **, int);
    const auto glibc = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, "__isoc23_strtoul"));
    for (const Case &item : cases) {
        check(item.text, item.base, item.expected, "C23");
        if (glibc != nullptr && glibc != module_c23_strtoul) {
            check(item.text, item.base, call(glibc, item.text, item.base), "glibc");
        }
    }
    if (failures != 0) {
        std::printf("%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all checks passed (%s)\n",
                glibc != nullptr ? "and as glibc's own" : "glibc has none");
    return 0;
}
