#include "verifier.h"

#include "kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

struct CaptureState {
    std::mutex lock;
    int active = 0;
    std::vector<Violation> violations;
};

CaptureState& Capture()
{
    static CaptureState state;
    return state;
}

}  // namespace

void ReportViolation(std::string_view rule, std::string_view message, std::string_view caller)
{
    Violation violation{std::string(rule), std::string(message), std::string(caller)};
    auto& capture = Capture();
    {
        std::lock_guard guard(capture.lock);
        if (capture.active > 0) {
            capture.violations.push_back(std::move(violation));
            return;
        }
    }
    std::fprintf(stderr, "VERIFIER: %s: %s [caller: %s]\n", violation.rule.c_str(), violation.message.c_str(),
                 violation.caller.c_str());
    std::fflush(stderr);
    std::abort();
}

void ReportViolation(std::string_view rule, std::string_view message, const std::source_location& caller)
{
    ReportViolation(rule, message, DescribeCaller(caller));
}

ViolationCapture::ViolationCapture()
{
    std::lock_guard guard(Capture().lock);
    ++Capture().active;
}

ViolationCapture::~ViolationCapture()
{
    std::lock_guard guard(Capture().lock);
    if (--Capture().active == 0) {
        Capture().violations.clear();
    }
}

std::vector<Violation> ViolationCapture::Violations() const
{
    std::lock_guard guard(Capture().lock);
    return Capture().violations;
}

size_t ViolationCapture::Count(std::string_view rule) const
{
    std::lock_guard guard(Capture().lock);
    return static_cast<size_t>(std::count_if(Capture().violations.begin(), Capture().violations.end(),
                                             [&](const Violation& v) { return v.rule == rule; }));
}

void ViolationCapture::Clear()
{
    std::lock_guard guard(Capture().lock);
    Capture().violations.clear();
}

}  // namespace platform
