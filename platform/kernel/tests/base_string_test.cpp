// The Rtl string routines and the ntstrsafe ones.
#include "kernel.h"
#include "pool.h"
#include "verifier.h"

#include <gtest/gtest.h>

#include <ntstrsafe.h>

#include <string>

namespace {

// Checks the string routines by exact status, text, byte counts and the memory just past the text.
// Most tests work on caller-supplied buffers. Those that convert or allocate use the BaseString
// fixture, whose kernel supplies a pool where outstanding blocks can be counted by tag. Text reads
// a counted string by its Length and so needs no terminator, while Buffer fills its storage with a
// marker that shows which characters a routine has written.
std::u16string Text(const UNICODE_STRING& s)
{
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

// A UNICODE_STRING over a buffer of `chars` characters, filled with '#' so
// that writes past the counted text show.
struct Buffer {
    // The initial text is copied without a terminator, and neither it nor chars is checked against
    // the storage, so both must stay within 64. Buffer b(6, u"ab") gives Length 4 and
    // MaximumLength 12.
    explicit Buffer(USHORT chars, const char16_t* initial = u"")
    {
        std::fill(std::begin(storage), std::end(storage), u'#');
        string.Buffer = storage;
        string.MaximumLength = static_cast<USHORT>(chars * sizeof(WCHAR));
        const size_t length = std::char_traits<char16_t>::length(initial);
        std::copy(initial, initial + length, storage);
        string.Length = static_cast<USHORT>(length * sizeof(WCHAR));
    }
    // Larger than the capacity announced in MaximumLength, so a test may read the character just
    // past that capacity, such as storage[6] of a Buffer(6).
    WCHAR storage[64];
    // Points into this object's own storage, so a copied Buffer would still refer to the
    // original's characters.
    UNICODE_STRING string{};
};

// The result refers to the caller's characters and does not copy them, so text must outlive it.
// The string literals used here do.
UNICODE_STRING Init(const WCHAR* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

// GoogleTest builds a new fixture object for each test, so each starts with its own Kernel and tag
// counts from one test do not reach the next.
class BaseString : public ::testing::Test {
protected:
    platform::Kernel kernel;
    // Declared after kernel because members are initialized in declaration order and this
    // reference is taken from it.
    platform::Pool& pool = kernel.GetPool();
};

//
// ntstrsafe: character buffers
//
TEST(BaseSafeString, CopyTruncatesAndAlwaysTerminates)
{
    struct Case {
        size_t cch;
        NTSTATUS status;
        std::u16string result;
    };
    // "abc" needs four characters with its terminator. A limit of 4 just fits, 3 keeps two
    // letters, and 1 leaves room for the terminator alone.
    const Case cases[] = {
        {10, STATUS_SUCCESS, u"abc"},
        {4, STATUS_SUCCESS, u"abc"},
        {3, STATUS_BUFFER_OVERFLOW, u"ab"},
        {1, STATUS_BUFFER_OVERFLOW, u""},
    };
    for (const auto& c : cases) {
        WCHAR wide[10];
        char narrow[10];
        EXPECT_EQ(RtlStringCchCopyW(wide, c.cch, u"abc"), c.status) << c.cch;
        EXPECT_EQ(std::u16string(wide), c.result) << c.cch;
        // The Cb form counts bytes, so the same limit is scaled: 3 characters become 6 bytes and
        // must truncate at the same place.
        EXPECT_EQ(RtlStringCbCopyW(wide, c.cch * sizeof(WCHAR), u"abc"), c.status) << c.cch;
        EXPECT_EQ(std::u16string(wide), c.result) << c.cch;
        EXPECT_EQ(RtlStringCchCopyA(narrow, c.cch, "abc"), c.status) << c.cch;
        // A char is one byte, so the character and byte limits are the same number here.
        EXPECT_EQ(RtlStringCbCopyA(narrow, c.cch, "abc"), c.status) << c.cch;
        EXPECT_EQ(std::string(narrow), std::string(c.result.begin(), c.result.end())) << c.cch;
    }
}

TEST(BaseSafeString, InvalidSizesLeaveTheDestinationAlone)
{
    WCHAR wide[4] = u"xyz";
    char narrow[4] = "xyz";
    EXPECT_EQ(RtlStringCchCopyW(wide, 0, u"a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbCopyW(wide, 1, u"a"), STATUS_INVALID_PARAMETER);  // less than one WCHAR
    // The limit itself is rejected, although the one-letter source would fit easily. Widening to
    // size_t first keeps the addition out of the constant's own type.
    EXPECT_EQ(RtlStringCchCopyW(wide, size_t{NTSTRSAFE_MAX_CCH} + 1, u"a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchPrintfW(wide, 0, u"%d", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchCatW(wide, 0, u"a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchCopyA(narrow, 0, "a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchPrintfA(narrow, 0, "%d", 1), STATUS_INVALID_PARAMETER);
    // None of the failed calls may have written even a terminator at index 0.
    EXPECT_EQ(std::u16string(wide), u"xyz");
    EXPECT_EQ(std::string(narrow), "xyz");
}

TEST(BaseSafeString, CatAppendsWithinTheBuffer)
{
    // Two letters, two more and the terminator fill the five characters exactly.
    WCHAR dest[5] = u"ab";
    EXPECT_EQ(RtlStringCchCatW(dest, 5, u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(dest), u"abcd");

    // With four characters there is room for one more letter before the terminator, so "c" is kept
    // and "d" dropped.
    WCHAR small[4] = u"ab";
    EXPECT_EQ(RtlStringCbCatW(small, sizeof(small), u"cd"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(small), u"abc");

    // Appending starts at the existing terminator. None lies within the three characters, so the
    // call is refused instead of searching further.
    WCHAR unterminated[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(RtlStringCchCatW(unterminated, 3, u"d"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unterminated[2], u'c');
}

TEST(BaseSafeString, LengthFindsTheTerminatorWithinTheLimit)
{
    size_t length = 99;
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    // The byte form takes and returns bytes: 8 covers three letters and the terminator, and the
    // result of 6 leaves the terminator out.
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(RtlStringCchLengthA("abc", 10, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);

    EXPECT_EQ(RtlStringCchLengthW(u"abc", 3, &length), STATUS_INVALID_PARAMETER);  // no terminator in 3
    // Failure resets the length; the 3 from the previous successful call must not survive.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCchLengthW(nullptr, 3, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchLengthA("abc", 0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(BaseSafeString, PrintfTruncatesToTheBufferAndTerminates)
{
    WCHAR wide[8];
    EXPECT_EQ(RtlStringCchPrintfW(wide, 8, u"%s-%u", u"Lumo", 2u), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"Lumo-2");
    EXPECT_EQ(RtlStringCchPrintfW(wide, 7, u"%s-%u", u"Lumo", 2u), STATUS_SUCCESS);  // exactly fits
    // "Lumo-2" needs seven characters with its terminator, so a limit of 6 loses the last digit.
    EXPECT_EQ(RtlStringCchPrintfW(wide, 6, u"%s-%u", u"Lumo", 2u), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"Lumo-");
    // In a wide format %hs takes a narrow string. Four WCHARs hold three of its letters and the
    // terminator.
    EXPECT_EQ(RtlStringCbPrintfW(wide, 4 * sizeof(WCHAR), u"%hs", "abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(wide), u"abc");

    char narrow[6];
    // In a narrow format %ws takes a wide string. The full text "rate=48000" is cut to five
    // characters plus the terminator.
    EXPECT_EQ(RtlStringCchPrintfA(narrow, 6, "%ws=%d", u"rate", 48000), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(narrow), "rate=");
    EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof(narrow), "%x", 0xABCu), STATUS_SUCCESS);
    EXPECT_EQ(std::string(narrow), "abc");
}

//
// ntstrsafe: UNICODE_STRING
//
TEST(BaseSafeString, UnicodeStringPrintfCountsAndNeverTerminates)
{
    Buffer b(8);
    EXPECT_EQ(RtlUnicodeStringPrintf(&b.string, u"%s%u", u"In", 12u), STATUS_SUCCESS);
    EXPECT_EQ(Text(b.string), u"In12");
    // The marker right after the four counted characters is untouched, so no terminator was
    // written even though there was room.
    EXPECT_EQ(b.storage[4], u'#');

    // With no terminator to reserve space for, eight of the ten digits fit and Length reaches the
    // full 16 bytes.
    EXPECT_EQ(RtlUnicodeStringPrintf(&b.string, u"%s", u"0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(b.string), u"01234567");
    EXPECT_EQ(b.string.Length, b.string.MaximumLength);

    // A Length of 3 bytes would end in the middle of a WCHAR, so the descriptor is rejected before
    // anything is formatted.
    UNICODE_STRING odd = b.string;
    odd.Length = 3;
    EXPECT_EQ(RtlUnicodeStringPrintf(&odd, u"x"), STATUS_INVALID_PARAMETER);
    // A null buffer with zero sizes is a valid empty string: printing nothing into it succeeds,
    // and only actual output fails.
    UNICODE_STRING empty{0, 0, nullptr};
    EXPECT_EQ(RtlUnicodeStringPrintf(&empty, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringPrintf(&empty, u""), STATUS_SUCCESS);
}

TEST(BaseSafeString, UnicodeStringCopyAndCatTruncate)
{
    UNICODE_STRING source = Init(u"Lumo i2");
    // The old "xx" is replaced, not appended to. Five of the seven source characters fit, the last
    // being the space.
    Buffer b(5, u"xx");
    EXPECT_EQ(RtlUnicodeStringCopy(&b.string, &source), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(b.string), u"Lumo ");

    Buffer c(10, u"ab");
    UNICODE_STRING tail = Init(u"cd");
    EXPECT_EQ(RtlUnicodeStringCat(&c.string, &tail), STATUS_SUCCESS);
    EXPECT_EQ(Text(c.string), u"abcd");
    EXPECT_EQ(c.storage[4], u'#');

    // A destination with no free character at all gives STATUS_INVALID_PARAMETER, not the overflow
    // status of a partial copy.
    Buffer full(2, u"ab");
    EXPECT_EQ(RtlUnicodeStringCat(&full.string, &tail), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Text(full.string), u"ab");
}

//
// wdm.h counted strings
//
TEST(BaseRtlString, InitCountsBytesWithoutTheTerminator)
{
    UNICODE_STRING s = Init(u"Lumo");
    EXPECT_EQ(s.Length, 8);
    // Length is 4 characters of 2 bytes, and MaximumLength adds 2 more for the terminator.
    EXPECT_EQ(s.MaximumLength, 10);
    UNICODE_STRING none = Init(nullptr);
    EXPECT_EQ(none.Length, 0);
    EXPECT_EQ(none.MaximumLength, 0);
    EXPECT_EQ(none.Buffer, nullptr);

    ANSI_STRING a;
    RtlInitAnsiString(&a, "Lumo");
    EXPECT_EQ(a.Length, 4);
    EXPECT_EQ(a.MaximumLength, 5);

    // 40000 characters take 80000 bytes, more than the USHORT length fields can hold.
    std::u16string huge(40000, u'x');
    UNICODE_STRING h;
    EXPECT_EQ(RtlInitUnicodeStringEx(&h, huge.c_str()), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(RtlInitUnicodeStringEx(&h, u"ok"), STATUS_SUCCESS);
    EXPECT_EQ(h.Length, 4);
}

TEST(BaseRtlString, CopyTruncatesToTheDestinationAndTerminatesWhenThereIsRoom)
{
    UNICODE_STRING source = Init(u"abcdef");
    Buffer exact(6);
    RtlCopyUnicodeString(&exact.string, &source);
    EXPECT_EQ(Text(exact.string), u"abcdef");
    EXPECT_EQ(exact.storage[6], u'#');  // no room for a terminator

    // Four characters remain free after the six copied, so a terminator follows the text without
    // being counted in Length.
    Buffer roomy(10);
    RtlCopyUnicodeString(&roomy.string, &source);
    EXPECT_EQ(roomy.storage[6], u'\0');

    // The routine returns no status, so the shortened text is the only sign of truncation.
    Buffer small(4);
    RtlCopyUnicodeString(&small.string, &source);
    EXPECT_EQ(Text(small.string), u"abcd");

    // A null source empties the destination by setting its Length to 0.
    RtlCopyUnicodeString(&roomy.string, nullptr);
    EXPECT_EQ(roomy.string.Length, 0);
}

TEST(BaseRtlString, AppendFailsWholeWhenItDoesNotFit)
{
    // After "cd" and "e" the string holds five of its six characters. The terminator takes the
    // last one, but Length does not count it.
    Buffer b(6, u"ab");
    UNICODE_STRING cd = Init(u"cd");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&b.string, &cd), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&b.string, u"e"), STATUS_SUCCESS);
    EXPECT_EQ(Text(b.string), u"abcde");
    EXPECT_EQ(b.storage[5], u'\0');
    // One free character is left and "fg" needs two. Unlike the ntstrsafe routines, nothing is
    // appended in part.
    EXPECT_EQ(RtlAppendUnicodeToString(&b.string, u"fg"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&b.string, &cd), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(b.string), u"abcde");
}

TEST(BaseRtlString, CompareOrdersByCharacterThenLength)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        bool caseInsensitive;
        int sign;
    };
    // Lower-case letters have higher code values than upper-case ones, so "abc" sorts after "ABC"
    // when case counts. A string that is a prefix of the other sorts first. The last three pairs
    // check case folding beyond ASCII.
    const Case cases[] = {
        {u"abc", u"abd", false, -1}, {u"abc", u"abc", false, 0}, {u"abc", u"ABC", false, 1},
        {u"abc", u"ABC", true, 0},   {u"ab", u"abc", true, -1},  {u"USB\\VID", u"usb\\vid", true, 0},
        {u"é", u"É", true, 0},       {u"ω", u"Ω", true, 0},      {u"д", u"Д", true, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        UNICODE_STRING a = Init(c.a);
        UNICODE_STRING b = Init(c.b);
        const LONG result = RtlCompareUnicodeString(&a, &b, c.caseInsensitive);
        // Only the sign of the result is compared, since its size is not part of the expectation;
        // the expression reduces any value to -1, 0 or 1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << "case " << i;
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.caseInsensitive), c.sign == 0) << "case " << i;
    }
}

TEST(BaseRtlString, StringToIntegerParsesLikeWindows)
{
    struct Case {
        const char16_t* text;
        ULONG base;
        ULONG value;
    };
    // Parsing stops at the first character that is no digit in the base: "+678abc" gives 678 in
    // base 10 but uses every digit in base 16. No digits at all is still a success with value 0.
    // Base 0 picks the base from a 0x, 0o or 0b prefix and otherwise uses 10.
    const Case cases[] = {
        {u"123", 10, 123},        {u"-345", 10, static_cast<ULONG>(-345)},
        {u"xyz", 10, 0},          {u"+678abc", 10, 678},
        {u"+678abc", 16, 0x678ABC}, {u"0x1F", 0, 0x1F},
        {u"0o17", 0, 017},        {u"0b101", 0, 5},
        {u"  42", 0, 42},         {u"1f", 16, 0x1F},
        {u"777", 8, 0777},        {u"1012", 2, 5},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        UNICODE_STRING s = Init(c.text);
        // A value none of the cases expects, so a call that reports success without storing a
        // result is noticed.
        ULONG value = 0xDEAD;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), STATUS_SUCCESS) << "case " << i;
        EXPECT_EQ(value, c.value) << "case " << i;
    }
    UNICODE_STRING empty = Init(u"");
    ULONG value;
    EXPECT_EQ(RtlUnicodeStringToInteger(&empty, 10, &value), STATUS_INVALID_PARAMETER);
    UNICODE_STRING number = Init(u"12");
    EXPECT_EQ(RtlUnicodeStringToInteger(&number, 3, &value), STATUS_INVALID_PARAMETER);
}

TEST(BaseRtlString, IntegerToStringWritesDigitsInTheBase)
{
    struct Case {
        ULONG value;
        ULONG base;
        std::u16string text;
    };
    // Base 0 is accepted, zero still produces one digit, and hexadecimal letters come out in upper
    // case.
    const Case cases[] = {
        {123, 10, u"123"}, {0, 0, u"0"}, {255, 16, u"FF"}, {8, 8, u"10"}, {5, 2, u"101"}, {4294967295u, 10, u"4294967295"},
    };
    for (const auto& c : cases) {
        Buffer b(20);
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &b.string), STATUS_SUCCESS);
        EXPECT_EQ(Text(b.string), c.text);
        EXPECT_EQ(b.storage[c.text.size()], u'\0');
    }
    // "255" fills all three characters and succeeds without a terminator, so the marker after it
    // stays. One character less is an overflow.
    Buffer exact(3);
    EXPECT_EQ(RtlIntegerToUnicodeString(255, 10, &exact.string), STATUS_SUCCESS);
    EXPECT_EQ(exact.storage[3], u'#');
    Buffer small(2);
    EXPECT_EQ(RtlIntegerToUnicodeString(255, 10, &small.string), STATUS_BUFFER_OVERFLOW);
    // In base 7 the text "513" would not fit either, so this status shows that the bad base takes
    // precedence over the small buffer.
    EXPECT_EQ(RtlIntegerToUnicodeString(255, 7, &small.string), STATUS_INVALID_PARAMETER);
}

TEST(BaseRtlString, CompareMemoryCountsTheMatchingPrefix)
{
    // Counting ends at the first difference, so the matching "d" after the "X" is not included.
    EXPECT_EQ(RtlCompareMemory("abcd", "abXd", 4), 2u);
    EXPECT_EQ(RtlCompareMemory("abcd", "abcd", 4), 4u);
    EXPECT_EQ(RtlCompareMemory("abcd", "Xbcd", 0), 0u);
}

//
// Routines that allocate from pool
//
constexpr GUID kGuid = {0x1A2B3C4D, 0x5E6F, 0x7081, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}};
// Blocks these routines allocate carry this tag, so the tests count, and make fail, just those
// allocations.
constexpr ULONG kStringTag = platform::MakeTag("Strg");

TEST_F(BaseString, GuidTextIsUpperCaseInBracesAndComesFromPool)
{
    UNICODE_STRING text;
    ASSERT_EQ(RtlStringFromGUID(kGuid, &text), STATUS_SUCCESS);
    EXPECT_EQ(Text(text), u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809}");
    // 32 digits, 4 hyphens and 2 braces make 38 characters, or 76 bytes; the terminator brings the
    // allocation to 78.
    EXPECT_EQ(text.Length, 76);
    EXPECT_EQ(text.MaximumLength, 78);
    EXPECT_EQ(pool.OutstandingCount(kStringTag), 1u);

    GUID back{};
    EXPECT_EQ(RtlGUIDFromString(&text, &back), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(back, kGuid));

    // Freeing also clears the descriptor, so it no longer points at the released block.
    RtlFreeUnicodeString(&text);
    EXPECT_EQ(text.Buffer, nullptr);
    EXPECT_EQ(text.Length, 0);
    EXPECT_EQ(text.MaximumLength, 0);
    EXPECT_EQ(pool.OutstandingCount(kStringTag), 0u);
}

TEST_F(BaseString, GuidFromStringAcceptsOnlyTheBracedForm)
{
    GUID guid;
    UNICODE_STRING lower = Init(u"{1a2b3c4d-5e6f-7081-92a3-b4c5d6e7f809}");
    EXPECT_EQ(RtlGUIDFromString(&lower, &guid), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(guid, kGuid));
    // In turn: no braces, one digit too few, a letter that is not hexadecimal, and a "+" where a
    // hyphen belongs.
    for (const char16_t* bad : {u"1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809", u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F80}",
                                u"{1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F8G9}", u"{1A2B3C4D+5E6F-7081-92A3-B4C5D6E7F809}"}) {
        UNICODE_STRING s = Init(bad);
        EXPECT_EQ(RtlGUIDFromString(&s, &guid), STATUS_INVALID_PARAMETER);
    }
}

TEST_F(BaseString, StringFromGuidFailsWhenPoolDoes)
{
    pool.FailAllocationsWithTag(kStringTag, 1);
    UNICODE_STRING text{};
    EXPECT_EQ(RtlStringFromGUID(kGuid, &text), STATUS_NO_MEMORY);
    // A null Buffer after the failure leaves the caller nothing to free.
    EXPECT_EQ(text.Buffer, nullptr);
}

TEST_F(BaseString, UnicodeToAnsiIsUtf8AllocatedOrTruncated)
{
    UNICODE_STRING source = Init(u"Grüße");
    ANSI_STRING allocated;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&allocated, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(allocated.Buffer, allocated.Length), "Grüße");
    // The ü and the ß take two bytes each in UTF-8, so five characters become seven bytes, plus
    // one for the terminator in MaximumLength.
    EXPECT_EQ(allocated.Length, 7);
    EXPECT_EQ(allocated.MaximumLength, 8);
    EXPECT_EQ(allocated.Buffer[7], '\0');
    EXPECT_EQ(pool.OutstandingCount(kStringTag), 1u);
    RtlFreeAnsiString(&allocated);
    EXPECT_EQ(allocated.Buffer, nullptr);
    EXPECT_EQ(pool.OutstandingCount(kStringTag), 0u);

    // "Grü" is four bytes; five bytes of room hold it and its terminator, but
    // four must not split the ü.
    char storage[8];
    ANSI_STRING fits{0, 5, storage};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fits, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(fits.Buffer), "Grü");
    ANSI_STRING split{0, 4, storage};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&split, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(split.Buffer), "Gr");
    EXPECT_EQ(split.Length, 2);
}

TEST_F(BaseString, FreeingARtlStringTwiceIsCaught)
{
    UNICODE_STRING text;
    ASSERT_EQ(RtlStringFromGUID(kGuid, &text), STATUS_SUCCESS);
    // Freeing text clears its own pointer, so the second free needs a copy that still holds the
    // old address.
    UNICODE_STRING copy = text;
    RtlFreeUnicodeString(&text);
    // Set up after the valid free and before the bad one, so that the double free is recorded for
    // the checks below.
    platform::ViolationCapture capture;
    RtlFreeUnicodeString(&copy);
    ASSERT_EQ(capture.Count("BAD_POOL_CALLER"), 1u);
    // The violation must name the file that called the Rtl routine, where the mistake was made.
    EXPECT_NE(capture.Violations()[0].caller.find("base_string_test.cpp"), std::string::npos);
}

}  // namespace
