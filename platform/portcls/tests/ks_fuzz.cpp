#include "ks_fuzz.h"

#include "gateway.h"
#include "pool.h"
#include "process.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform::ksfuzz {

namespace {

// The process memory the requests live in: requests, then values, then
// event data, each region far larger than any size drawn.
constexpr size_t kMemoryBytes = 64 * 1024;
constexpr size_t kRequestOffset = 0;
constexpr size_t kValueOffset = 16 * 1024;
constexpr size_t kEventDataOffset = 48 * 1024;
// Bytes either side of the value that must never change.
constexpr size_t kGuard = 16;
constexpr UCHAR kPattern = 0xA5;

std::source_location Here(const std::source_location& location = std::source_location::current())
{
    return location;
}

size_t EnvironmentNumber(const char* name, size_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr) {
        return fallback;
    }
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    return value > 0 ? static_cast<size_t>(value) : fallback;
}

// Uninitialised pool (Pool::kUninitializedFill) in what came back.
bool CarriesPoolFill(const UCHAR* bytes, size_t length)
{
    UCHAR fill[sizeof(ULONG)];
    const ULONG value = Pool::kUninitializedFill;
    std::memcpy(fill, &value, sizeof(fill));
    return length >= sizeof(fill) && std::search(bytes, bytes + length, fill, fill + sizeof(fill)) != bytes + length;
}

std::string Hex(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

}  // namespace

size_t FuzzCalls()
{
    return EnvironmentNumber("LUMO_FUZZ_CALLS", 100000);
}

uint32_t FuzzSeed(uint32_t fallback)
{
    return static_cast<uint32_t>(EnvironmentNumber("LUMO_FUZZ_SEED", fallback));
}

KsFuzzer::KsFuzzer(PEPROCESS process, uint32_t seed) : m_process(process), m_random(seed)
{
    ProcessScope scope(m_process);
    void* memory = nullptr;
    if (NT_SUCCESS(gateway::AllocateUserMemory(kMemoryBytes, &memory, Here()))) {
        m_memory = static_cast<UCHAR*>(memory);
    }
}

KsFuzzer::~KsFuzzer()
{
    if (m_memory != nullptr) {
        ProcessScope scope(m_process);
        gateway::FreeUserMemory(m_memory, Here());
    }
}

// Sizes cluster where the structures are (the typical size, a little less or
// more, zero, one ULONG) with a tail of anything up to past the limits.
ULONG KsFuzzer::RandomSize(ULONG typical)
{
    switch (std::uniform_int_distribution<int>(0, 9)(m_random)) {
    case 0:
        return 0;
    case 1:
        return std::uniform_int_distribution<ULONG>(1, 7)(m_random);
    case 2:
        return sizeof(ULONG);
    case 3:
    case 4:
        return typical;
    case 5:
        return typical + std::uniform_int_distribution<ULONG>(1, 8)(m_random);
    case 6:
        return typical > 1 ? typical - std::uniform_int_distribution<ULONG>(1, std::min<ULONG>(typical, 8))(m_random) : 1;
    case 7: {
        // The sizes of the structures KS answers with.
        static constexpr ULONG kCommon[] = {8, 16, 24, 32, 40, 64, 128, 256, 1024};
        return kCommon[std::uniform_int_distribution<size_t>(0, std::size(kCommon) - 1)(m_random)];
    }
    case 8:
        return std::uniform_int_distribution<ULONG>(0, 1024)(m_random);
    default:
        return std::uniform_int_distribution<ULONG>(0, 5000)(m_random);
    }
}

// An identifier, then ULONGs drawn from values that mean something to KS
// handlers (small pin and node ids, counts, sizes, states, all ones), then
// noise.
void KsFuzzer::FillRequest(UCHAR* request, ULONG length, bool wellFormed)
{
    auto word = [this, wellFormed](ULONG requestLength) -> ULONG {
        switch (wellFormed ? 0 : std::uniform_int_distribution<int>(0, 7)(m_random)) {
        case 0:
        case 1:
            return std::uniform_int_distribution<ULONG>(0, 3)(m_random);
        case 2:
            return std::uniform_int_distribution<ULONG>(0, 64)(m_random);
        case 3:
            return 0xFFFFFFFF;
        case 4:
            return 0x80000000u | std::uniform_int_distribution<ULONG>(0, 4)(m_random);
        case 5:
            return requestLength + std::uniform_int_distribution<ULONG>(0, 16)(m_random) - 8;
        default:
            return static_cast<ULONG>(m_random());
        }
    };
    UCHAR bytes[sizeof(KSIDENTIFIER)];
    KSIDENTIFIER identifier{};
    const int setChoice = std::uniform_int_distribution<int>(0, 9)(m_random);
    if ((wellFormed || setChoice < 9) && !m_sets.empty()) {
        identifier.Set = m_sets[std::uniform_int_distribution<size_t>(0, m_sets.size() - 1)(m_random)];
    } else {
        const ULONG parts[4] = {static_cast<ULONG>(m_random()), static_cast<ULONG>(m_random()), static_cast<ULONG>(m_random()), static_cast<ULONG>(m_random())};
        std::memcpy(&identifier.Set, parts, sizeof(identifier.Set));
    }
    identifier.Id = wellFormed || std::uniform_int_distribution<int>(0, 9)(m_random) < 9
                        ? std::uniform_int_distribution<ULONG>(0, m_ids)(m_random)
                        : static_cast<ULONG>(m_random());
    static constexpr ULONG kFlags[] = {
        KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_BASICSUPPORT,
        KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_TOPOLOGY | KSPROPERTY_TYPE_GET,
        KSPROPERTY_TYPE_TOPOLOGY | KSPROPERTY_TYPE_SET, KSPROPERTY_TYPE_TOPOLOGY | KSPROPERTY_TYPE_BASICSUPPORT, 0,
        0x00000100 /* SETSUPPORT */, 0x00000400 /* RELATIONS */,
    };
    const int flagChoice = std::uniform_int_distribution<int>(0, wellFormed ? 5 : 9)(m_random);
    identifier.Flags = flagChoice < 4   ? KSPROPERTY_TYPE_GET
                       : flagChoice < 9 ? kFlags[std::uniform_int_distribution<size_t>(0, std::size(kFlags) - 1)(m_random)]
                                        : static_cast<ULONG>(m_random());
    std::memcpy(bytes, &identifier, sizeof(bytes));
    std::memcpy(request, bytes, std::min<size_t>(length, sizeof(bytes)));
    for (ULONG offset = sizeof(KSIDENTIFIER); offset < length; offset += sizeof(ULONG)) {
        const ULONG value = word(length);
        std::memcpy(request + offset, &value, std::min<size_t>(sizeof(value), length - offset));
    }
}

std::string KsFuzzer::Call(HANDLE file)
{
    if (m_memory == nullptr) {
        return "no process memory for the requests";
    }
    ++m_calls;
    ProcessScope scope(m_process);
    static constexpr ULONG kCodes[] = {IOCTL_KS_PROPERTY, IOCTL_KS_PROPERTY,     IOCTL_KS_PROPERTY,
                                       IOCTL_KS_PROPERTY, IOCTL_KS_PROPERTY,     IOCTL_KS_METHOD,
                                       IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT};
    const ULONG code = kCodes[std::uniform_int_distribution<size_t>(0, std::size(kCodes) - 1)(m_random)];

    // The request, at an offset that is sometimes misaligned.
    // Half the requests are well formed (a known set, an id in range, a
    // pin or node id that exists, a value of a plausible size), so that
    // they reach the handlers; the rest are anything.
    const bool wellFormed = std::uniform_int_distribution<int>(0, 1)(m_random) == 0;
    static constexpr ULONG kValueSizes[] = {4, 8, 16, 32, 40, 64, 256, 1024};
    const ULONG requestLength =
        wellFormed ? (std::uniform_int_distribution<int>(0, 1)(m_random) == 0 ? sizeof(KSPROPERTY) : sizeof(KSP_PIN))
                   : RandomSize(code == IOCTL_KS_DISABLE_EVENT ? sizeof(KSEVENTDATA) : sizeof(KSP_PIN));
    UCHAR* request = m_memory + kRequestOffset + std::uniform_int_distribution<size_t>(0, 7)(m_random);
    FillRequest(request, requestLength, wellFormed);

    // The value (or event data), its guard bands and a copy to compare with.
    ULONG valueLength =
        code == IOCTL_KS_ENABLE_EVENT
            ? RandomSize(sizeof(KSEVENTDATA))
            : (wellFormed ? kValueSizes[std::uniform_int_distribution<size_t>(0, std::size(kValueSizes) - 1)(m_random)]
                          : RandomSize(sizeof(ULONG) * 2));
    UCHAR* value = m_memory + kValueOffset + kGuard + std::uniform_int_distribution<size_t>(0, 7)(m_random);
    std::memset(value - kGuard, kPattern, valueLength + 2 * kGuard);
    HANDLE event = nullptr;
    if (code == IOCTL_KS_ENABLE_EVENT) {
        // Event data naming a real event, a bogus handle or another notification type.
        KSEVENTDATA data{};
        data.NotificationType = std::uniform_int_distribution<int>(0, 3)(m_random) == 0 ? static_cast<ULONG>(m_random()) : KSEVENTF_EVENT_HANDLE;
        if (std::uniform_int_distribution<int>(0, 1)(m_random) == 0) {
            gateway::CreateEventObject(false, false, &event, Here());
            data.EventHandle.Event = event;
        } else {
            data.EventHandle.Event = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(static_cast<ULONG>(m_random())));
        }
        std::memcpy(value, &data, std::min<size_t>(valueLength, sizeof(data)));
    } else if (std::uniform_int_distribution<int>(0, 2)(m_random) == 0) {
        // A SET's value: small numbers (states, volumes, sizes) and noise.
        for (ULONG offset = 0; offset < valueLength; offset += sizeof(ULONG)) {
            const ULONG word = std::uniform_int_distribution<int>(0, 1)(m_random) == 0
                                   ? std::uniform_int_distribution<ULONG>(0, 4)(m_random)
                                   : static_cast<ULONG>(m_random());
            std::memcpy(value + offset, &word, std::min<size_t>(sizeof(word), valueLength - offset));
        }
    }
    const std::vector<UCHAR> before(value - kGuard, value + valueLength + kGuard);

    // Now and then a pointer that is no buffer at all.
    const void* input = request;
    void* output = valueLength != 0 || std::uniform_int_distribution<int>(0, 1)(m_random) == 0 ? value : nullptr;
    switch (std::uniform_int_distribution<int>(0, 49)(m_random)) {
    case 0:
        input = nullptr;
        break;
    case 1:
        output = nullptr;
        break;
    case 2:
        // Straddling the end of the process memory.
        input = m_memory + kMemoryBytes - std::min<size_t>(requestLength, 4);
        break;
    case 3:
        // A DISABLE with event data that was never enabled, or an event's own data.
        input = m_memory + kEventDataOffset;
        std::memset(m_memory + kEventDataOffset, 0, sizeof(KSEVENTDATA));
        break;
    default:
        break;
    }

    ULONG_PTR information = 0;
    const NTSTATUS status =
        gateway::DeviceControl(file, code, input, requestLength, output, valueLength, nullptr, &information, Here());
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
        ++m_answered;
    }

    auto describe = [&](const std::string& what) {
        return "call " + std::to_string(m_calls) + " (ioctl " + Hex(code) + ", request " + std::to_string(requestLength) +
               " bytes, value " + std::to_string(valueLength) + " bytes, status " + Hex(static_cast<ULONG>(status)) +
               ", information " + std::to_string(information) + "): " + what;
    };
    std::string fault;
    if (output != value) {
        // The value was never passed: it must be untouched.
        if (!std::equal(before.begin(), before.end(), value - kGuard)) {
            fault = describe("bytes changed in a buffer the request never named");
        }
    } else if (NT_SUCCESS(status) && information > valueLength) {
        fault = describe("the request returned more bytes than its buffer holds");
    } else {
        // What may have changed: the bytes returned, and only on success.
        const size_t written = NT_SUCCESS(status) && code == IOCTL_KS_PROPERTY ? information : 0;
        for (size_t i = 0; i < before.size() && fault.empty(); ++i) {
            const bool mayChange = i >= kGuard && i - kGuard < written;
            if (!mayChange && value[static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(kGuard)] != before[i]) {
                fault = describe("byte " + std::to_string(static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(kGuard)) +
                                 " of the value changed beyond what was returned");
            }
        }
        if (fault.empty() && CarriesPoolFill(value, written)) {
            fault = describe("the bytes returned carry uninitialised pool");
        }
    }

    // An enabled event is disabled again with its own data.
    if (code == IOCTL_KS_ENABLE_EVENT && NT_SUCCESS(status) && output == value && valueLength >= sizeof(KSEVENTDATA)) {
        ULONG_PTR ignored = 0;
        gateway::DeviceControl(file, IOCTL_KS_DISABLE_EVENT, value, sizeof(KSEVENTDATA), nullptr, 0, nullptr, &ignored,
                               Here());
    }
    if (event != nullptr) {
        gateway::Close(event, Here());
    }
    return fault;
}

}  // namespace platform::ksfuzz
