/*
 * Formats printf-style text into narrow or wide output, from a narrow or wide format string.
 * Format makes one pass over the format: plain text is transcoded to the output's encoding, while
 * each conversion is parsed into a Spec, its argument is fetched through Arguments, and PutInteger
 * or PutText writes it. Everything goes through Output, which stores the units that fit and counts
 * the rest too, so the returned length is the full one even when the buffer is too small.
 * FormatNarrowString relies on that to measure first and format again when needed. No terminating
 * zero is written or counted.
 */
#include "format.h"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads the variable arguments; owns its own copy of the list.
class Arguments {
public:
    // The copy keeps the caller's list unread, so FormatNarrowString can pass the same list to two
    // formatting passes.
    explicit Arguments(va_list args) { va_copy(m_args, args); }
    ~Arguments() { va_end(m_args); }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    // A char or short passed through "..." arrives promoted to int, so Format reads those sizes
    // with Int or UInt as well and narrows the value afterwards.
    int Int() { return va_arg(m_args, int); }
    unsigned UInt() { return va_arg(m_args, unsigned); }
    long long Int64() { return va_arg(m_args, long long); }
    unsigned long long UInt64() { return va_arg(m_args, unsigned long long); }
    const void* Pointer() { return va_arg(m_args, const void*); }

private:
    va_list m_args;
};

// Bounded output that keeps counting past its end.
template <typename Unit>
class Output {
public:
    explicit Output(std::span<Unit> out) : m_out(out) {}

    size_t Count() const { return m_count; }

    // A unit past the end is dropped but still counted, so Count() may exceed the span's size.
    void Put(Unit unit)
    {
        if (m_count < m_out.size()) {
            m_out[m_count] = unit;
        }
        ++m_count;
    }

    void Repeat(Unit unit, size_t times)
    {
        for (size_t i = 0; i < times; ++i) {
            Put(unit);
        }
    }

    // Casting char by char is correct only for ASCII, where one char is one unit in UTF-8 and
    // UTF-16 alike.
    void PutAscii(std::string_view text)
    {
        for (char c : text) {
            Put(static_cast<Unit>(c));
        }
    }

    // Expects a code point as Decode returns it: at most U+10FFFF and not a surrogate. Neither is
    // checked here.
    void PutCodePoint(char32_t cp)
    {
        if constexpr (sizeof(Unit) == 1) {
            if (cp < 0x80) {
                Put(static_cast<Unit>(cp));
            } else if (cp < 0x800) {
                Put(static_cast<Unit>(0xC0 | (cp >> 6)));
                Put(static_cast<Unit>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                // U+20AC, for example, becomes E2 82 AC.
                Put(static_cast<Unit>(0xE0 | (cp >> 12)));
                Put(static_cast<Unit>(0x80 | ((cp >> 6) & 0x3F)));
                Put(static_cast<Unit>(0x80 | (cp & 0x3F)));
            } else {
                Put(static_cast<Unit>(0xF0 | (cp >> 18)));
                Put(static_cast<Unit>(0x80 | ((cp >> 12) & 0x3F)));
                Put(static_cast<Unit>(0x80 | ((cp >> 6) & 0x3F)));
                Put(static_cast<Unit>(0x80 | (cp & 0x3F)));
            }
        } else {
            if (cp < 0x10000) {
                Put(static_cast<Unit>(cp));
            } else {
                // U+1F600 leaves 0xF600 after the subtraction; its upper ten bits give D83D and
                // its lower ten DE00.
                cp -= 0x10000;
                Put(static_cast<Unit>(0xD800 | (cp >> 10)));
                Put(static_cast<Unit>(0xDC00 | (cp & 0x3FF)));
            }
        }
    }

private:
    std::span<Unit> m_out;
    size_t m_count = 0;
};

// Decodes one code point from UTF-8 (narrow) or UTF-16 (WCHAR) text,
// advancing `i`; malformed input gives U+FFFD for one unit.
char32_t Decode(const char* text, size_t length, size_t& i)
{
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) {
        return lead;
    }
    // `minimum` is the smallest code point that needs this many bytes, so an overlong form is
    // rejected: C0 80 decodes to 0, which is below 0x80.
    size_t extra;
    char32_t cp;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return kReplacement;
    }
    // A sequence cut off by the end of the text consumes only its lead byte. The bytes left over
    // are decoded on their own, so a final E2 82 gives two replacement characters.
    if (length - i < extra) {
        return kReplacement;
    }
    for (size_t k = 0; k < extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return kReplacement;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return kReplacement;
    }
    // The continuation bytes are consumed only once every check has passed; after a bad lead byte,
    // an ordinary character that follows is therefore kept.
    i += extra;
    return cp;
}

char32_t Decode(const WCHAR* text, size_t length, size_t& i)
{
    const char32_t unit = text[i++];
    if (unit < 0xD800 || unit > 0xDFFF) {
        return unit;
    }
    // A high surrogate counts only with a low one right after it: D83D DE00 gives U+1F600. An
    // unpaired one falls through, and the unit after it is decoded separately.
    if (unit <= 0xDBFF && i < length && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
        return 0x10000 + ((unit - 0xD800) << 10) + (text[i++] - 0xDC00);
    }
    return kReplacement;
}

// Writes `length` source units to `out` (converting between UTF-8 and UTF-16
// if the unit types differ); with `out` NULL only counts the output units.
template <typename Unit, typename Source>
size_t Transcode(Output<Unit>* out, const Source* text, size_t length)
{
    // Units of equal size are copied unchanged, so malformed text is replaced only when the
    // encoding really changes.
    if constexpr (sizeof(Unit) == sizeof(Source)) {
        if (out != nullptr) {
            for (size_t i = 0; i < length; ++i) {
                out->Put(static_cast<Unit>(text[i]));
            }
        }
        return length;
    } else {
        // Counting runs the same code as writing, over an empty span, so the measured length
        // cannot differ from the written one.
        std::span<Unit> none;
        Output<Unit> counter(none);
        Output<Unit>& target = out != nullptr ? *out : counter;
        const size_t start = target.Count();
        for (size_t i = 0; i < length;) {
            target.PutCodePoint(Decode(text, length, i));
        }
        return target.Count() - start;
    }
}

// The limit is tested before the unit is read, so text with a precision needs no terminator within
// that many units.
template <typename Char>
size_t BoundedLength(const Char* text, size_t limit)
{
    size_t n = 0;
    while (n < limit && text[n] != 0) {
        ++n;
    }
    return n;
}

// One parsed conversion. The order of the fields matters: the %c case in Format fills them by
// position.
struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    size_t width = 0;
    // Kept apart from the value because a precision of 0 differs from none: %.0d prints no digits
    // for zero, %d prints "0".
    bool hasPrecision = false;
    size_t precision = 0;
};

// Size selects the integer argument to read and Text the character width of a string. A prefix
// such as l sets both, since the conversion letter is not known yet.
enum class Size { Char, Short, Default, Long, Wide64 };
enum class Text { Default, Narrow, Wide };

// Called once before and once after the content; `left` decides which of the two calls writes the
// spaces. Content longer than the width is never cut.
template <typename Unit>
void Pad(Output<Unit>& out, const Spec& spec, size_t length, bool before)
{
    if (spec.width > length && spec.left != before) {
        out.Repeat(static_cast<Unit>(' '), spec.width - length);
    }
}

// The sign comes separately from the magnitude, so the most negative value needs no special case.
// For example, 42 with %+05d has prefix "+", two digits and a fill of 2, giving "+0042".
template <typename Unit>
void PutInteger(Output<Unit>& out, Spec spec, char conversion, unsigned long long magnitude, bool negative)
{
    const bool isSigned = conversion == 'd' || conversion == 'i';
    const unsigned base = (conversion == 'x' || conversion == 'X') ? 16 : conversion == 'o' ? 8 : 10;
    const char* digitSet = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";

    // Digits are collected lowest first. The longest case, a 64-bit value in octal, takes 22 of
    // them, and zero yields none.
    char digits[32];
    size_t count = 0;
    for (unsigned long long v = magnitude; v != 0; v /= base) {
        digits[count++] = digitSet[v % base];
    }
    size_t precision = spec.hasPrecision ? spec.precision : 1;
    // With %#o the value 8 has the digits "10", so the precision becomes 3 and the output "010". A
    // zero already printed by the default precision gets no second 0.
    if (conversion == 'o' && spec.alternate && count >= precision) {
        precision = count + 1;  // # makes an octal number start with 0
    }
    const size_t zeros = precision > count ? precision - count : 0;

    std::string_view prefix;
    if (isSigned) {
        prefix = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    } else if (spec.alternate && magnitude != 0 && base == 16) {
        prefix = conversion == 'X' ? "0X" : "0x";
    }

    size_t length = prefix.size() + zeros + count;
    size_t fill = 0;
    // Zero fill goes between prefix and digits, and a minus flag or a precision turns it off.
    // Raising `length` to the width then leaves Pad nothing to add.
    if (spec.zero && !spec.left && !spec.hasPrecision && spec.width > length) {
        fill = spec.width - length;
        length = spec.width;
    }
    Pad(out, spec, length, true);
    out.PutAscii(prefix);
    out.Repeat(static_cast<Unit>('0'), fill + zeros);
    while (count > 0) {
        out.Put(static_cast<Unit>(digits[--count]));
    }
    Pad(out, spec, length, false);
}

// Precision cuts the text in source units, but width is measured in output units, so the text is
// transcoded once to count and once to write. A wide U+00E9 in narrow output takes two units, and
// a width of 5 adds three spaces.
template <typename Unit, typename Source>
void PutText(Output<Unit>& out, const Spec& spec, const Source* text, size_t length)
{
    if (spec.hasPrecision) {
        length = std::min(length, spec.precision);
    }
    const size_t units = Transcode<Unit>(nullptr, text, length);
    Pad(out, spec, units, true);
    Transcode(&out, text, length);
    Pad(out, spec, units, false);
}

// Width and precision apply here too: %.3s with a null pointer prints "(nu".
template <typename Unit>
void PutNull(Output<Unit>& out, const Spec& spec)
{
    static constexpr char kNull[] = "(null)";
    PutText(out, spec, kNull, sizeof(kNull) - 1);
}

// Arguments are taken strictly in format order: a * width, then a * precision, then the value.
// Reading one with the wrong size would upset the ones after it.
template <typename Unit, typename FormatChar>
size_t Format(std::span<Unit> buffer, const FormatChar* format, va_list list)
{
    constexpr bool kWideFormat = sizeof(FormatChar) == sizeof(WCHAR);
    Output<Unit> out(buffer);
    Arguments args(list);

    for (const FormatChar* p = format; *p != 0;) {
        if (*p != '%') {
            // Plain text, in the format's own encoding.
            const FormatChar* run = p;
            while (*p != 0 && *p != '%') {
                ++p;
            }
            Transcode(&out, run, static_cast<size_t>(p - run));
            continue;
        }
        // Remembered so that an unfinished or unknown conversion can be copied out as written.
        const FormatChar* start = p++;
        Spec spec;
        for (;; ++p) {
            if (*p == '-') spec.left = true;
            else if (*p == '+') spec.plus = true;
            else if (*p == ' ') spec.space = true;
            else if (*p == '#') spec.alternate = true;
            else if (*p == '0') spec.zero = true;
            else break;
        }
        if (*p == '*') {
            const int width = args.Int();
            ++p;
            if (width < 0) {
                spec.left = true;
                // Widened before negating, because the negative of the smallest int does not fit
                // an int. A width of -8 means left-aligned in 8.
                spec.width = static_cast<size_t>(-static_cast<long long>(width));
            } else {
                spec.width = static_cast<size_t>(width);
            }
        } else {
            while (*p >= '0' && *p <= '9') {
                spec.width = spec.width * 10 + static_cast<size_t>(*p++ - '0');
            }
        }
        if (*p == '.') {
            ++p;
            // A dot without digits means precision 0, while a negative * precision counts as none
            // given.
            spec.hasPrecision = true;
            if (*p == '*') {
                const int precision = args.Int();
                ++p;
                spec.hasPrecision = precision >= 0;
                spec.precision = precision >= 0 ? static_cast<size_t>(precision) : 0;
            } else {
                while (*p >= '0' && *p <= '9') {
                    spec.precision = spec.precision * 10 + static_cast<size_t>(*p++ - '0');
                }
            }
        }

        Size size = Size::Default;
        Text text = Text::Default;
        // Longer prefixes are tested before their shorter forms; otherwise the second l of %lld
        // would be taken for the conversion letter.
        if (p[0] == 'h' && p[1] == 'h') {
            size = Size::Char, p += 2;
        } else if (p[0] == 'h') {
            size = Size::Short, text = Text::Narrow, ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            size = Size::Wide64, p += 2;
        } else if (p[0] == 'l') {
            size = Size::Long, text = Text::Wide, ++p;  // LONG is 32 bits
        } else if (p[0] == 'w') {
            text = Text::Wide, ++p;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = Size::Wide64, p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            size = Size::Long, p += 3;
        } else if (p[0] == 'I' || p[0] == 'z' || p[0] == 'j' || p[0] == 't') {
            size = Size::Wide64, ++p;
        }

        const FormatChar conversion = *p;
        // The format ended inside a conversion, so "%5" is printed as is. Stopping here keeps `p`
        // from stepping past the terminator.
        if (conversion == 0) {
            Transcode(&out, start, static_cast<size_t>(p - start));
            break;
        }
        ++p;
        switch (conversion) {
        case 'd':
        case 'i': {
            long long value;
            // The value is narrowed to the stated size: 300 with %hhd prints 44.
            switch (size) {
            case Size::Char: value = static_cast<signed char>(args.Int()); break;
            case Size::Short: value = static_cast<short>(args.Int()); break;
            case Size::Wide64: value = args.Int64(); break;
            default: value = args.Int(); break;
            }
            const bool negative = value < 0;
            // Negating in unsigned arithmetic also gives the right magnitude for the smallest long
            // long, which has no positive counterpart.
            const unsigned long long magnitude =
                negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
            PutInteger(out, spec, static_cast<char>(conversion), magnitude, negative);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long value;
            switch (size) {
            case Size::Char: value = static_cast<unsigned char>(args.UInt()); break;
            case Size::Short: value = static_cast<unsigned short>(args.UInt()); break;
            case Size::Wide64: value = args.UInt64(); break;
            default: value = args.UInt(); break;
            }
            PutInteger(out, spec, static_cast<char>(conversion), value, false);
            break;
        }
        case 'p': {
            Spec pointer = spec;
            // Forces all digits of a pointer, upper case and without 0x: with 8-byte pointers,
            // 0x1F prints as 000000000000001F.
            pointer.hasPrecision = true;
            pointer.precision = 2 * sizeof(void*);
            pointer.alternate = false;
            PutInteger(out, pointer, 'X', reinterpret_cast<uintptr_t>(args.Pointer()), false);
            break;
        }
        case 'c':
        case 'C': {
            const bool flipped = conversion == 'C';
            // An explicit h, l or w decides. Otherwise %c follows the format's own width and %C
            // takes the opposite one; %s and %S work the same way.
            const bool wide = text == Text::Wide || (text == Text::Default && (kWideFormat != flipped));
            const int value = args.Int();
            if (wide) {
                const WCHAR c = static_cast<WCHAR>(value);
                // Only alignment and width are passed on, so a precision such as %.0c cannot
                // remove the character.
                PutText(out, Spec{spec.left, false, false, false, false, spec.width}, &c, 1);
            } else {
                const char c = static_cast<char>(value);
                PutText(out, Spec{spec.left, false, false, false, false, spec.width}, &c, 1);
            }
            break;
        }
        case 's':
        case 'S': {
            const bool flipped = conversion == 'S';
            const bool wide = text == Text::Wide || (text == Text::Default && (kWideFormat != flipped));
            // The precision also bounds the search for the terminator, not just the output.
            const size_t limit = spec.hasPrecision ? spec.precision : SIZE_MAX;
            if (wide) {
                const auto* s = static_cast<const WCHAR*>(args.Pointer());
                s == nullptr ? PutNull(out, spec) : PutText(out, spec, s, BoundedLength(s, limit));
            } else {
                const auto* s = static_cast<const char*>(args.Pointer());
                s == nullptr ? PutNull(out, spec) : PutText(out, spec, s, BoundedLength(s, limit));
            }
            break;
        }
        case 'Z': {
            if (text == Text::Wide) {
                const auto* s = static_cast<const UNICODE_STRING*>(args.Pointer());
                if (s == nullptr || s->Buffer == nullptr) {
                    PutNull(out, spec);
                } else {
                    // Length is in bytes and the buffer need not be terminated, so a Length of 10
                    // means exactly 5 units.
                    PutText(out, spec, s->Buffer, s->Length / sizeof(WCHAR));
                }
            } else {
                const auto* s = static_cast<const ANSI_STRING*>(args.Pointer());
                if (s == nullptr || s->Buffer == nullptr) {
                    PutNull(out, spec);
                } else {
                    PutText(out, spec, s->Buffer, s->Length);
                }
            }
            break;
        }
        // Takes no argument and ignores any width: "%5%" prints a single percent sign.
        case '%':
            out.Put(static_cast<Unit>('%'));
            break;
        // Conversions such as %f end here, and no argument is read for them.
        default:
            // Not a conversion the kernel formats: copied as written.
            Transcode(&out, start, static_cast<size_t>(p - start));
            break;
        }
    }
    return out.Count();
}

}  // namespace

// The result may be larger than `out`; the caller must compare the two to learn whether the text
// was cut.
size_t FormatNarrow(std::span<char> out, const char* format, va_list args)
{
    return Format(out, format, args);
}

size_t FormatWide(std::span<WCHAR> out, const WCHAR* format, va_list args)
{
    return Format(out, format, args);
}

std::string FormatNarrowString(const char* format, va_list args)
{
    char small[256];
    const size_t needed = FormatNarrow(small, format, args);
    // Exactly 256 units still fit, as no terminator is stored. A result of 300 would have been cut
    // at 256, so it is formatted again into a string of that size.
    if (needed <= sizeof(small)) {
        return std::string(small, needed);
    }
    std::string text(needed, '\0');
    FormatNarrow(text, format, args);
    return text;
}

}  // namespace platform
