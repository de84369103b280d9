// The Rtl string routines of wdm.h and the bounded ones of ntstrsafe.h.
//
// Counted strings (UNICODE_STRING, ANSI_STRING) measure Length and
// MaximumLength in bytes and need not be null-terminated; the wdm.h routines
// add a terminator when there is room for one, the ntstrsafe.h UNICODE_STRING
// routines never do. The ntstrsafe.h character-buffer routines always
// terminate a valid destination, truncating if they must.
#include "format.h"
#include "pool.h"

#include <ntstrsafe.h>

#include <algorithm>
#include <cstdio>

namespace {

// Strings that Rtl routines allocate for their callers.
constexpr ULONG kStringTag = platform::MakeTag("Strg");
// The largest even value a USHORT holds, since a whole number of two-byte characters must fit.
constexpr size_t kMaxUnicodeStringBytes = MAXUSHORT & ~1u;  // 0xFFFE

// Counts characters, not bytes, and leaves out the terminator; callers scale by the character
// size. The text must be non-null and terminated.
template <typename Char>
size_t Length(const Char* text)
{
    size_t n = 0;
    while (text[n] != 0) {
        ++n;
    }
    return n;
}

// Upper case as the kernel's table has it for the scripts drivers meet in
// names (Latin-1, Greek, Cyrillic); other characters compare as they are.
WCHAR Upcase(WCHAR c)
{
    // In these ranges the capital lies 0x20 below, so 0xE9 becomes 0xC9. 0xF7 is the division sign
    // and has no case; 0x3C2 is handled below because subtracting 0x20 would not give a sigma.
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F)) {
        return static_cast<WCHAR>(c - 0x20);
    }
    if (c == 0x3C2) {
        return 0x3A3;  // final sigma
    }
    // This Cyrillic block has its capitals 0x50 lower: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<WCHAR>(c - 0x50);
    }
    // The capital of this letter lies outside Latin-1, so no fixed offset reaches it.
    if (c == 0xFF) {
        return 0x178;
    }
    return c;
}

// The 99 for a non-digit is above every base accepted here, so callers reject bad characters and
// digits too large for the base with one comparison.
int DigitValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return 99;
}

// The sum is made in size_t and cannot wrap. With Length 6 a terminator goes to index 3 if
// MaximumLength is at least 8; at 7 nothing is written. Length does not count it.
void TerminateIfRoom(PUNICODE_STRING string)
{
    if (string->Length + sizeof(WCHAR) <= string->MaximumLength) {
        string->Buffer[string->Length / sizeof(WCHAR)] = 0;
    }
}

// Wraps the variable arguments in the va_list that FormatNarrow takes. The result is the size of
// the full text, even when `out` is smaller, which lets callers measure with an empty span.
size_t FormatInto(std::span<char> out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const size_t needed = platform::FormatNarrow(out, format, args);
    va_end(args);
    return needed;
}

// UTF-16 to UTF-8 through the formatter; returns the bytes the whole text needs.
size_t ToUtf8(std::span<char> out, PCUNICODE_STRING text)
{
    // %wZ takes a pointer to a counted string, so the source needs no terminator.
    return FormatInto(out, "%wZ", text);
}

// Bytes of `text` (at most `limit`) that end on a whole UTF-8 character.
size_t WholeCharacters(const char* text, size_t limit)
{
    // Steps back over continuation bytes (10xxxxxx) to the last lead byte, then checks that its
    // whole sequence fits. For "ab" followed by E2 82 with limit 4, the lead E2 at index 2 needs 3
    // bytes but has 2, so the result is 2.
    size_t end = limit;
    size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
        --lead;
    }
    // With a limit of 0, or nothing but continuation bytes, there is no lead byte to judge and the
    // limit is returned as it is.
    if (lead > 0) {
        const auto c = static_cast<unsigned char>(text[lead - 1]);
        const size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        if (end - (lead - 1) < length) {
            end = lead - 1;
        }
    }
    return end;
}

}  // namespace

//
// wdm.h
//
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    // The result is the index of the first differing byte, or Length when the blocks are equal.
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same]) {
        ++same;
    }
    return same;
}

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // No text is copied: the string points at the caller's characters, which must outlive it.
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // A longer string is cut to what a UNICODE_STRING can count.
    const size_t bytes = std::min(Length(SourceString) * sizeof(WCHAR), kMaxUnicodeStringBytes - sizeof(WCHAR));
    // "abc" gives Length 6 and MaximumLength 8. The cut above stops at 0xFFFC, so adding the
    // terminator's two bytes still fits a USHORT.
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // Where RtlInitUnicodeString would cut the text, this fails and leaves the destination
    // untouched. A null source is accepted and gives an empty string.
    if (SourceString != nullptr && Length(SourceString) * sizeof(WCHAR) > kMaxUnicodeStringBytes - sizeof(WCHAR)) {
        return STATUS_NAME_TOO_LONG;
    }
    RtlInitUnicodeString(DestinationString, SourceString);
    return STATUS_SUCCESS;
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    // Stops at 0xFFFE bytes so that the count with the terminator still fits a USHORT.
    const size_t bytes = std::min<size_t>(Length(SourceString), MAXUSHORT - 1);
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    // A null source only empties the string; its buffer and capacity stay.
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    // Rounded down to whole characters. 10 source bytes into a MaximumLength of 7 copy 6 bytes,
    // with no room left for a terminator. The cut is not reported; a caller can only see it by
    // comparing lengths.
    const USHORT bytes = std::min(SourceString->Length, DestinationString->MaximumLength) & ~1u;
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    TerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    // Nothing to append succeeds even when the destination is full, and does not touch its buffer.
    if (Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    // The USHORT operands are widened to int, so the sum cannot wrap. The append is all or
    // nothing: on failure the destination keeps its text.
    if (Destination->Length + Source->Length > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Length counts bytes, so the offset is applied to a byte pointer rather than to the WCHAR
    // buffer.
    std::memmove(reinterpret_cast<UCHAR*>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    TerminateIfRoom(Destination);
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    const size_t bytes = Length(Source) * sizeof(WCHAR);
    // Checked in size_t before the casts below: whatever passes is at most MaximumLength, so the
    // narrowing to USHORT loses nothing.
    if (Destination->Length + bytes > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    UNICODE_STRING source{static_cast<USHORT>(bytes), static_cast<USHORT>(bytes), const_cast<PWSTR>(Source)};
    return RtlAppendUnicodeStringToString(Destination, &source);
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Compares code unit by code unit, without regard to locale, up to the end of the shorter
    // string.
    const size_t length1 = String1->Length / sizeof(WCHAR);
    const size_t length2 = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < std::min(length1, length2); ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = Upcase(a);
            b = Upcase(b);
        }
        if (a != b) {
            // Both sides are widened to LONG first, so the difference keeps its sign: negative
            // when String1 sorts first.
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    // With equal common text the shorter string sorts first. The difference is in bytes: "ab"
    // against "abcd" gives 4 - 8 = -4.
    return static_cast<LONG>(String1->Length) - static_cast<LONG>(String2->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Upcase maps one character to one character, so strings of different length cannot be equal
    // and the scan can be skipped.
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// Skips leading white space, takes a sign, and with Base 0 a 0x / 0o / 0b
// prefix; the number ends at the first character that is not a digit of the
// base. Text without a number gives 0 and success; only an empty string fails.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    const size_t length = String->Length / sizeof(WCHAR);
    if (length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const WCHAR* text = String->Buffer;
    size_t i = 0;
    // Control characters count as white space too, as everything up to the space is skipped.
    while (i < length && text[i] <= u' ') {
        ++i;
    }
    bool negative = false;
    // Takes one sign only. In "--5" the second one is not a digit, so the result is 0.
    if (i < length && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i++] == u'-';
    }
    if (Base == 0) {
        Base = 10;
        // The prefix is recognised in lower case and only with Base 0. With Base 16 given, "0x1F"
        // stops at the x and yields 0; with Base 0 it yields 31.
        if (i + 1 < length && text[i] == u'0') {
            switch (text[i + 1]) {
            case u'x': Base = 16; i += 2; break;
            case u'o': Base = 8; i += 2; break;
            case u'b': Base = 2; i += 2; break;
            default: break;
            }
        }
    }
    ULONG value = 0;
    for (; i < length; ++i) {
        const int digit = DigitValue(text[i]);
        if (digit >= static_cast<int>(Base)) {
            break;
        }
        // Unsigned arithmetic: a number too large for a ULONG wraps and still returns success. A
        // negative one is stored as its two's complement, so "-1" gives all bits set.
        value = value * Base + static_cast<ULONG>(digit);
    }
    *Value = negative ? 0u - value : value;
    return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0) {
        Base = 10;
    }
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    // Base 2 gives the longest text, one digit for each of the 32 bits.
    WCHAR digits[32];
    size_t count = 0;
    // Digits come out lowest first, so 26 in base 16 yields 'A' then '1', and the copy below
    // reverses them to "1A". Testing at the end lets 0 produce one digit.
    do {
        digits[count++] = static_cast<WCHAR>("0123456789ABCDEF"[Value % Base]);
        Value /= Base;
    } while (Value != 0);
    // The terminator is not counted, so an exact fit succeeds without one. On overflow the string
    // is left unchanged.
    if (count * sizeof(WCHAR) > String->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < count; ++i) {
        String->Buffer[i] = digits[count - 1 - i];
    }
    String->Length = static_cast<USHORT>(count * sizeof(WCHAR));
    TerminateIfRoom(String);
    return STATUS_SUCCESS;
}

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString, const std::source_location& Caller)
{
    constexpr size_t kChars = 38;  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    // Pool memory for 38 characters and a terminator, which passes to the caller and is given back
    // with RtlFreeUnicodeString. If the allocation fails, GuidString is not touched.
    auto* buffer = static_cast<PWSTR>(
        platform::Kernel::Current().GetPool().Allocate(true, (kChars + 1) * sizeof(WCHAR), kStringTag, false, Caller));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    char text[kChars + 1];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
                  Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                  Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
    // The text is plain ASCII, so each char widens to one WCHAR. The bound includes kChars in
    // order to copy the terminator.
    for (size_t i = 0; i <= kChars; ++i) {
        buffer[i] = static_cast<WCHAR>(text[i]);
    }
    GuidString->Buffer = buffer;
    GuidString->Length = kChars * sizeof(WCHAR);
    GuidString->MaximumLength = (kChars + 1) * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

// Exactly "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", hex digits in either case.
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
    // An underscore stands for a hex digit; every other character must match exactly.
    static constexpr char kShape[] = "{________-____-____-____-____________}";
    constexpr size_t kChars = sizeof(kShape) - 1;
    if (GuidString->Length != kChars * sizeof(WCHAR)) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR bytes[16];
    // Counts hex digits only, not positions in the text. An even one assigns the high half of a
    // byte and the next one fills in the low half, so the 32 digits set all 16 bytes without prior
    // clearing.
    size_t nibble = 0;
    for (size_t i = 0; i < kChars; ++i) {
        const WCHAR c = GuidString->Buffer[i];
        if (kShape[i] != '_') {
            if (c != static_cast<WCHAR>(kShape[i])) {
                return STATUS_INVALID_PARAMETER;
            }
            continue;
        }
        const int digit = DigitValue(c);
        if (digit > 15) {
            return STATUS_INVALID_PARAMETER;
        }
        if (nibble % 2 == 0) {
            bytes[nibble / 2] = static_cast<UCHAR>(digit << 4);
        } else {
            bytes[nibble / 2] |= static_cast<UCHAR>(digit);
        }
        ++nibble;
    }
    // The text reads the three leading fields as numbers, the last eight bytes in order.
    Guid->Data1 = (ULONG{bytes[0]} << 24) | (ULONG{bytes[1]} << 16) | (ULONG{bytes[2]} << 8) | bytes[3];
    // Guid is written only after the whole text has been accepted, so a malformed string leaves it
    // unchanged.
    Guid->Data2 = static_cast<USHORT>((bytes[4] << 8) | bytes[5]);
    Guid->Data3 = static_cast<USHORT>((bytes[6] << 8) | bytes[7]);
    std::memcpy(Guid->Data4, bytes + 8, 8);
    return STATUS_SUCCESS;
}

// Any tag: Windows lets a driver hand these a buffer it allocated itself.
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString, const std::source_location& Caller)
{
    // An empty string has nothing to free. Clearing the structure afterwards makes a second call
    // on it end up here as well.
    if (UnicodeString->Buffer != nullptr) {
        platform::Kernel::Current().GetPool().Free(UnicodeString->Buffer, 0, Caller);
    }
    *UnicodeString = {};
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString, const std::source_location& Caller)
{
    // An empty span writes nothing and only measures the UTF-8 text, without its terminator.
    const size_t needed = ToUtf8({}, SourceString);
    // MaximumLength must be able to count the text and its terminator. Testing before the
    // allocation means there is nothing to undo.
    if (needed + 1 > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER_2;
    }
    // The new buffer replaces whatever Buffer pointed to, and the caller frees it with
    // RtlFreeAnsiString. Its size is exact, so the truncation below applies only to buffers the
    // caller supplied.
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PCHAR>(
            platform::Kernel::Current().GetPool().Allocate(true, needed + 1, kStringTag, false, Caller));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(needed + 1);
    }
    NTSTATUS status = STATUS_SUCCESS;
    size_t length = needed;
    if (needed >= DestinationString->MaximumLength) {
        // Too small: as much as fits, whole characters only, still terminated.
        if (DestinationString->MaximumLength == 0) {
            // Not even a terminator fits, so neither Buffer nor Length is written.
            return STATUS_BUFFER_OVERFLOW;
        }
        status = STATUS_BUFFER_OVERFLOW;
        length = DestinationString->MaximumLength - 1u;
    }
    // The span leaves out the last byte needed for the terminator.
    ToUtf8({DestinationString->Buffer, length}, SourceString);
    // A byte limit can split a character. With MaximumLength 3, "a" followed by E2 82 AC first
    // keeps 61 E2; dropping the incomplete character leaves "a" and Length 1.
    if (status == STATUS_BUFFER_OVERFLOW) {
        length = WholeCharacters(DestinationString->Buffer, length);
    }
    DestinationString->Buffer[length] = '\0';
    DestinationString->Length = static_cast<USHORT>(length);
    return status;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString, const std::source_location& Caller)
{
    // Clearing the structure afterwards means that a repeated call frees nothing.
    if (AnsiString->Buffer != nullptr) {
        platform::Kernel::Current().GetPool().Free(AnsiString->Buffer, 0, Caller);
    }
    *AnsiString = {};
}

//
// ntstrsafe.h
//
namespace {

// A count of 0 has no room even for a terminator; the upper limit catches sizes that went wrong,
// such as a negative number turned into size_t.
bool ValidCount(size_t cch)
{
    return cch != 0 && cch <= NTSTRSAFE_MAX_CCH;
}

// Copies `src` (up to `srcLength` characters or its terminator) to `dest`,
// which has room for `cch` characters including the terminator.
template <typename Char>
NTSTATUS CopyTerminated(Char* dest, size_t cch, const Char* src, size_t srcLength = NTSTRSAFE_MAX_CCH)
{
    size_t i = 0;
    // `i + 1 < cch` keeps a place for the terminator, so cch must be at least 1. "hello" into 4
    // characters stores "hel" and reports overflow, because src[3] is not the end.
    while (i + 1 < cch && i < srcLength && src[i] != 0) {
        dest[i] = src[i];
        ++i;
    }
    dest[i] = 0;
    // The srcLength test comes first, so a counted source is not read beyond its count.
    return (i < srcLength && src[i] != 0) ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

template <typename Char>
NTSTATUS CopyChecked(Char* dest, size_t cch, const Char* src)
{
    // A refused size leaves the destination untouched, without even a terminator.
    if (!ValidCount(cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    return CopyTerminated(dest, cch, src);
}

template <typename Char>
NTSTATUS CatChecked(Char* dest, size_t cch, const Char* src)
{
    if (!ValidCount(cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t used = 0;
    // The search for the end of the existing text is bounded by cch, so an unterminated buffer is
    // not overrun.
    while (used < cch && dest[used] != 0) {
        ++used;
    }
    if (used == cch) {
        return STATUS_INVALID_PARAMETER;  // the destination holds no terminated string
    }
    // At least one character is left here, as CopyTerminated requires. "abc" in a buffer of 6
    // leaves 3, so adding "xyz" gives "abcxy" and an overflow status.
    return CopyTerminated(dest + used, cch - used, src);
}

template <typename Char>
NTSTATUS LengthChecked(const Char* psz, size_t cchMax, size_t* pcchLength)
{
    size_t length = 0;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (psz != nullptr && ValidCount(cchMax)) {
        while (length < cchMax && psz[length] != 0) {
            ++length;
        }
        // The terminator itself must lie within cchMax: "abc" passes with 4 but fails with 3. A
        // failure reports length 0.
        if (length < cchMax) {
            status = STATUS_SUCCESS;
        } else {
            length = 0;
        }
    }
    // The length is optional, so a caller can use this just to validate a string.
    if (pcchLength != nullptr) {
        *pcchLength = length;
    }
    return status;
}

NTSTATUS PrintfChecked(char* dest, size_t cch, const char* format, va_list args)
{
    if (!ValidCount(cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The span is one short to keep a place for the terminator, while `needed` is the length of
    // the full text. "12345" with cch 4 writes "123", puts the terminator at index 3 and returns
    // overflow.
    const size_t needed = platform::FormatNarrow({dest, cch - 1}, format, args);
    dest[std::min(needed, cch - 1)] = '\0';
    return needed < cch ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS PrintfChecked(WCHAR* dest, size_t cch, const WCHAR* format, va_list args)
{
    // The WCHAR overload, picked by the type of the destination; its counts are characters, not
    // bytes.
    if (!ValidCount(cch)) {
        return STATUS_INVALID_PARAMETER;
    }
    const size_t needed = platform::FormatWide({dest, cch - 1}, format, args);
    dest[std::min(needed, cch - 1)] = 0;
    return needed < cch ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// A UNICODE_STRING the ntstrsafe routines accept: even lengths, Length within
// MaximumLength, at most NTSTRSAFE_UNICODE_STRING_MAX_CCH characters, and a
// buffer unless it is empty.
bool ValidUnicodeString(PCUNICODE_STRING string)
{
    return string != nullptr && string->Length % 2 == 0 && string->MaximumLength % 2 == 0 &&
           string->Length <= string->MaximumLength &&
           string->MaximumLength <= NTSTRSAFE_UNICODE_STRING_MAX_CCH * sizeof(WCHAR) &&
           (string->Buffer != nullptr || string->MaximumLength == 0);
}

// Puts `count` characters at the end of `dest`'s text, truncated to its room.
NTSTATUS AppendCounted(PUNICODE_STRING dest, const WCHAR* text, size_t count)
{
    const size_t used = dest->Length / sizeof(WCHAR);
    // Cannot go below zero, because callers first pass the string through ValidUnicodeString,
    // which requires Length within MaximumLength.
    const size_t room = dest->MaximumLength / sizeof(WCHAR) - used;
    // A full destination is a parameter error, whereas a partial fit is an overflow. Appending
    // nothing to a full string succeeds.
    if (count != 0 && room == 0) {
        return STATUS_INVALID_PARAMETER;  // full already
    }
    const size_t copied = std::min(count, room);
    std::memmove(dest->Buffer + used, text, copied * sizeof(WCHAR));
    dest->Length = static_cast<USHORT>((used + copied) * sizeof(WCHAR));
    // With Length 6 and MaximumLength 10, adding 4 characters finds room for 2: both are stored,
    // Length becomes 10 and the status is overflow.
    return copied < count ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const NTSTATUS status = PrintfChecked(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // Bytes become whole characters and an odd byte is ignored: 9 gives 4. A size of 1 gives 0,
    // which PrintfChecked refuses.
    const NTSTATUS status = PrintfChecked(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList)
{
    // The va_list stays the caller's, who also has to end it.
    return PrintfChecked(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    const NTSTATUS status = PrintfChecked(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // A char is one byte, so the byte count serves as the character count.
    const NTSTATUS status = PrintfChecked(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchVPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, va_list argList)
{
    return PrintfChecked(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc)
{
    return CopyChecked(pszDest, cchDest, pszSrc);
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc)
{
    // The division drops an odd byte, so the copy stays within cbDest.
    return CopyChecked(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCchCopyA(PSTR pszDest, size_t cchDest, PCSTR pszSrc)
{
    return CopyChecked(pszDest, cchDest, pszSrc);
}

NTSTATUS RtlStringCbCopyA(PSTR pszDest, size_t cbDest, PCSTR pszSrc)
{
    return CopyChecked(pszDest, cbDest, pszSrc);
}

NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc)
{
    return CatChecked(pszDest, cchDest, pszSrc);
}

NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc)
{
    // cbDest is the size of the whole buffer including the text already there, not the space
    // remaining.
    return CatChecked(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength)
{
    return LengthChecked(psz, cchMax, pcchLength);
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength)
{
    // Measured in characters and scaled back to bytes below; a failure's 0 stays 0.
    const NTSTATUS status = LengthChecked(psz, cbMax / sizeof(WCHAR), pcbLength);
    if (pcbLength != nullptr) {
        *pcbLength *= sizeof(WCHAR);
    }
    return status;
}

NTSTATUS RtlStringCchLengthA(PCSTR psz, size_t cchMax, size_t* pcchLength)
{
    return LengthChecked(psz, cchMax, pcchLength);
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...)
{
    if (!ValidUnicodeString(DestinationString) || pszFormat == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The whole capacity is available for text, since no place is kept for a terminator.
    const size_t room = DestinationString->MaximumLength / sizeof(WCHAR);
    va_list args;
    va_start(args, pszFormat);
    const size_t needed = platform::FormatWide({DestinationString->Buffer, room}, pszFormat, args);
    va_end(args);
    // With no capacity, any output is a parameter error as in AppendCounted; empty output still
    // succeeds.
    if (needed != 0 && room == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Length covers what was stored, not what was needed. Five characters with MaximumLength 8
    // give Length 8 and an overflow status.
    DestinationString->Length = static_cast<USHORT>(std::min(needed, room) * sizeof(WCHAR));
    return needed > room ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!ValidUnicodeString(DestinationString) || !ValidUnicodeString(SourceString)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Reset only after both strings have passed the check, so a rejected call keeps the old text.
    // AppendCounted then writes from the start of the buffer.
    DestinationString->Length = 0;
    return AppendCounted(DestinationString, SourceString->Buffer, SourceString->Length / sizeof(WCHAR));
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!ValidUnicodeString(DestinationString) || !ValidUnicodeString(SourceString)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Length is left as it is, so the text goes after the existing characters. What does not fit
    // is cut, unlike in RtlAppendUnicodeStringToString, which appends nothing in that case.
    return AppendCounted(DestinationString, SourceString->Buffer, SourceString->Length / sizeof(WCHAR));
}
