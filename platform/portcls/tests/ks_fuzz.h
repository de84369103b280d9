// Seeded fuzzing of a KS file (filter or pin) from a user process: random
// property, method and event requests (sets, ids, verbs, instance and value
// sizes, zero and misaligned), each checked for what the driver gives back.
// The output buffer is filled with a pattern before every call; afterwards
// nothing past what the request returned may have changed, a failure may
// have changed nothing, and what came back must carry no uninitialised pool
// bytes. Crashes, sanitizer reports and verifier reports end the run.
#pragma once

#include <ks.h>

#include "kernel.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace platform::ksfuzz {

// Calls per entry point: LUMO_FUZZ_CALLS (100,000 unless set).
size_t FuzzCalls();
// LUMO_FUZZ_SEED, or `fallback` when unset.
uint32_t FuzzSeed(uint32_t fallback);

// The requests a fuzz program sent to filters and to pins, printed when the
// program ends.
struct FuzzFigures {
    FuzzFigures(const char* filtersName, const char* pinsName) : filters(filtersName), pins(pinsName) {}
    ~FuzzFigures() { std::printf("fuzz: %zu KS requests on the %s, %zu on the %s\n", filterCalls, filters, pinCalls, pins); }

    const char* filters;
    const char* pins;
    size_t filterCalls = 0;
    size_t pinCalls = 0;
};

class KsFuzzer {
public:
    // Requests are built in `process`'s memory.
    KsFuzzer(PEPROCESS process, uint32_t seed);
    ~KsFuzzer();
    KsFuzzer(const KsFuzzer&) = delete;
    KsFuzzer& operator=(const KsFuzzer&) = delete;

    // The sets a request names most of the time (the rest are random GUIDs).
    void SetKnownSets(std::vector<GUID> sets) { m_sets = std::move(sets); }
    // Ids are drawn mostly below this.
    void SetIdRange(ULONG ids) { m_ids = ids; }

    // One random request on `file`; an empty string when every check held,
    // otherwise what broke (with the call's number).
    std::string Call(HANDLE file);

    size_t Calls() const { return m_calls; }
    // Requests a handler answered (a value, or the size it needs).
    size_t Answered() const { return m_answered; }

private:
    ULONG RandomSize(ULONG typical);
    void FillRequest(UCHAR* request, ULONG length, bool wellFormed);

    PEPROCESS m_process;
    std::mt19937 m_random;
    std::vector<GUID> m_sets;
    ULONG m_ids = 16;
    UCHAR* m_memory = nullptr;
    size_t m_calls = 0;
    size_t m_answered = 0;
};

}  // namespace platform::ksfuzz
