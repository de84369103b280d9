// The kernel's printf, as DbgPrint and the ntstrsafe routines use it.
#include "format.h"

#include <gtest/gtest.h>

#include <wdm.h>

#include <climits>
#include <string>

namespace {

// Compares the narrow and wide formatters with tables of expected text. N and W turn their
// variadic arguments into a va_list and call the formatter; NARROW and WIDE wrap such a call in a
// Case row together with the source text of its arguments. The calls therefore run while a table
// is being built, and the loop after it only compares, printing the source text to identify a
// failing row.
std::string N(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = platform::FormatNarrowString(format, args);
    va_end(args);
    return text;
}

// The returned length is what the whole text needs, which can exceed the buffer, so it is clamped
// before the string is built. A result needing 200 characters would come back as its first 128
// instead of being read past the end.
std::u16string W(const WCHAR* format, ...)
{
    WCHAR buffer[128];
    va_list args;
    va_start(args, format);
    const size_t needed = platform::FormatWide(buffer, format, args);
    va_end(args);
    return std::u16string(buffer, std::min(needed, std::size(buffer)));
}

template <typename Text>
struct Case {
    // Points at the literal made by the macro's # operator, so it needs no copy.
    const char* call;
    Text actual;
    Text expected;
};

// The expected text comes first because the format and its arguments are variadic. #__VA_ARGS__
// keeps them as written, so a failing row shows for example "%d", -42.
#define NARROW(expected, ...) Case<std::string>{#__VA_ARGS__, N(__VA_ARGS__), expected}
#define WIDE(expected, ...) Case<std::u16string>{#__VA_ARGS__, W(__VA_ARGS__), expected}

// UNICODE_STRING lengths are in bytes, so 7 characters give a Length of 14. Nothing is copied: the
// text has to outlive the result, and it needs no terminator at the counted end. More than 32767
// characters would not fit the USHORT length.
UNICODE_STRING Counted(const WCHAR* text, USHORT chars)
{
    return UNICODE_STRING{static_cast<USHORT>(chars * 2), static_cast<USHORT>(chars * 2), const_cast<PWSTR>(text)};
}

TEST(BaseFormat, IntegersFollowPrintfFlagsWidthAndPrecision)
{
    // Several rows pin down corner cases: # adds no 0x to a zero, a zero value with precision 0
    // prints no digits, and the 0x prefix counts towards the width, so %#010x gives 0x and eight
    // digits.
    const Case<std::string> cases[] = {
        NARROW("-42", "%d", -42),
        NARROW("7", "%i", 7),
        NARROW("4294967295", "%u", 0xFFFFFFFFu),
        NARROW("beef BEEF", "%x %X", 0xBEEF, 0xBEEF),
        NARROW("10", "%o", 8),
        NARROW("0xff 0XFF 0", "%#x %#X %#x", 255, 255, 0),
        NARROW("010 0", "%#o %#o", 8, 0),
        NARROW("[   42]", "[%5d]", 42),
        NARROW("[42   ]", "[%-5d]", 42),
        NARROW("-0042", "%05d", -42),
        NARROW("+5 -5  5", "%+d %+d % d", 5, -5, 5),
        NARROW("007", "%.3d", 7),
        NARROW("     007", "%08.3d", 7),  // a precision turns 0-padding off
        NARROW("[]", "[%.0d]", 0),
        NARROW("0x000000ff", "%#010x", 255),
        NARROW("[   7]", "[%*d]", 4, 7),
        NARROW("[7   ]", "[%*d]", -4, 7),  // negative width: left-justified
        NARROW("007", "%.*d", 3, 7),
        NARROW("7", "%.*d", -1, 7),  // negative precision: none
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.call;
    }
}

TEST(BaseFormat, LengthModifiersReadTheWindowsSizes)
{
    const LONG minusOne = -1;
    const ULONG allOnes = 0xFFFFFFFFu;
    // The short forms keep only the low bits of the argument: 70000 - 65536 = 4464 for %hd, 255
    // read as a signed char is -1, and 257 leaves 1 in an unsigned char. In the %Ix row, 1 << 36
    // is a 1 followed by nine hex zeros.
    const Case<std::string> cases[] = {
        NARROW("4464", "%hd", 70000),
        NARROW("-1 1", "%hhd %hhu", 255, 257),
        // l is 32 bits, as LONG and ULONG are on Windows.
        NARROW("-1 4294967295", "%ld %lu", minusOne, allOnes),
        NARROW("-9223372036854775808", "%lld", LLONG_MIN),
        NARROW("18446744073709551615", "%llu", ULLONG_MAX),
        NARROW("123456789ab -5", "%I64x %I64d", 0x123456789ABull, -5ll),
        NARROW("-7", "%I32d", -7),
        NARROW("1099511627776 1000000000", "%Iu %Ix", SIZE_T{1} << 40, SIZE_T{1} << 36),
        NARROW("1099511627776", "%zu", size_t{1} << 40),
        NARROW("1 2", "%lu %I64u", ULONG{1}, ULONGLONG{2}),  // a 32-bit read does not swallow the next argument
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.call;
    }
}

TEST(BaseFormat, PointersPrintSixteenUpperCaseDigits)
{
    // The digits carry no 0x prefix, so a width of 18 adds two spaces in front of the sixteen
    // digits.
    const Case<std::string> cases[] = {
        NARROW("0000000000001234", "%p", reinterpret_cast<void*>(0x1234)),
        NARROW("0000000000000000", "%p", nullptr),
        NARROW("FFFF800012345ABC", "%p", reinterpret_cast<void*>(0xFFFF800012345ABCull)),
        NARROW("[  00000000000000FF]", "[%18p]", reinterpret_cast<void*>(0xFF)),
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.call;
    }
}

TEST(BaseFormat, NarrowOutputTakesKernelStringFormsAndWritesUtf8)
{
    WCHAR longer[] = u"Lumo i2 extra";
    UNICODE_STRING name = Counted(longer, 7);  // counted: not the whole buffer
    char ansiText[] = "abcdef";
    // Length 3 and MaximumLength 7: only the length limits the output, so %Z prints abc and not
    // the rest of the buffer.
    ANSI_STRING ansi{3, 7, ansiText};
    // In a narrow format %s reads char and %S reads WCHAR. A precision cuts the text, so %.2s of
    // abc gives ab, while a width only pads it. Null string pointers print as (null).
    const Case<std::string> cases[] = {
        NARROW("abc", "%s", "abc"),
        NARROW("[  abc] [abc  ] ab", "[%5s] [%-5s] %.2s", "abc", "abc", "abc"),
        NARROW("(null)", "%s", static_cast<const char*>(nullptr)),
        NARROW("wide wide wide", "%ws %ls %S", u"wide", u"wide", u"wide"),
        NARROW("narrow", "%hs", "narrow"),
        NARROW("Grüße", "%ws", u"Grüße"),
        NARROW("\xF0\x9F\x8E\xB5", "%ws", u"\U0001F3B5"),  // a surrogate pair is one character
        NARROW("\xEF\xBF\xBD!", "%ws", u"\xD800!"),        // a lone surrogate is replaced
        NARROW("wi", "%.2ws", u"wide"),
        NARROW("Lumo i2", "%wZ", &name),
        NARROW("[   Lumo i2]", "[%10wZ]", &name),
        NARROW("(null)", "%wZ", static_cast<PUNICODE_STRING>(nullptr)),
        NARROW("abc", "%Z", &ansi),
        NARROW("A [  A] [A  ]", "%c [%3c] [%-3c]", 'A', 'A', 'A'),
        NARROW("é Ω Ω", "%wc %C %lc", u'é', u'Ω', u'Ω'),
        NARROW("100% done", "100%% done"),
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.call;
    }
}

TEST(BaseFormat, WideFormatsReadPlainStringsAsWchar)
{
    WCHAR text[] = u"Lumo";
    UNICODE_STRING name = Counted(text, 4);
    // Here plain %s and %c read WCHAR, the reverse of the narrow formats, while %hs stays char in
    // both. The byte 0xFF cannot occur in UTF-8, so it becomes U+FFFD and the x after it is kept.
    const Case<std::u16string> cases[] = {
        WIDE(u"wide", u"%s", u"wide"),
        WIDE(u"wide", u"%ls", u"wide"),
        WIDE(u"narrow narrow", u"%hs %S", "narrow", "narrow"),  // %S flips to char in a WCHAR format
        WIDE(u"Grüße", u"%hs", "Grüße"),                          // char text is UTF-8
        WIDE(u"\uFFFDx", u"%hs", "\xFFx"),
        WIDE(u"Ω a", u"%c %C", u'Ω', 'a'),
        WIDE(u"-5 FF", u"%d %X", -5, 255),
        WIDE(u"\\Device\\Lumo0", u"\\Device\\%wZ%u", &name, 0u),
        WIDE(u"0000000000000010", u"%p", reinterpret_cast<void*>(16)),
        WIDE(u"Ω\U0001F3B5", u"Ω\U0001F3B5"),  // format text passes through unchanged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.call;
    }
}

TEST(BaseFormat, UnknownConversionsAreCopiedAsWritten)
{
    // The unknown %q uses up no argument, so the 5 is still there for %d.
    EXPECT_EQ(N("%q %d", 5), "%q 5");
    // A percent sign that ends the format has no conversion to read and is copied too.
    EXPECT_EQ(N("50%"), "50%");
}

TEST(BaseFormat, BoundedOutputCountsWhatItCouldNotWrite)
{
    char buffer[8];
    // Filling the buffer first makes a write beyond the span visible as a missing #.
    std::memset(buffer, '#', sizeof(buffer));
    auto format = [&](const char* f, ...) {
        va_list args;
        va_start(args, f);
        // The span covers 5 of the 8 bytes, leaving three as a guard area.
        const size_t needed = platform::FormatNarrow(std::span(buffer, 5), f, args);
        va_end(args);
        return needed;
    };
    // The result is the full length, 5 + 1 + 5 = 11, although only five characters fit. A caller
    // can detect truncation by comparing it with the size of its buffer.
    EXPECT_EQ(format("hello %s", "world"), 11u);
    // All five places hold text; no terminator is written, so the length has to be given when the
    // string is built.
    EXPECT_EQ(std::string(buffer, 8), "hello###");  // five written, nothing past the span
}

}  // namespace
