// Driver Verifier's part of the emulated kernel: every broken rule is reported
// here, in one line that names the rule and the caller.
//
// By default a violation prints that line and aborts the process, which fails
// the test (death tests expect it). A ViolationCapture records violations
// instead, for tests that check that a rule is enforced and then go on; code
// that reports a violation must therefore leave things in a sane state and
// return, rather than assume the process is gone.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Violation {
    std::string rule;     // e.g. "MULTIPLE_IRP_COMPLETE_REQUESTS"
    std::string message;  // what happened, with the objects involved
    std::string caller;   // "Function (file.cpp:42)" or the driver's name
};

void ReportViolation(std::string_view rule, std::string_view message, const std::source_location& caller);
void ReportViolation(std::string_view rule, std::string_view message, std::string_view caller);

// While one exists, violations are recorded rather than fatal.
class ViolationCapture {
public:
    ViolationCapture();
    ~ViolationCapture();
    ViolationCapture(const ViolationCapture&) = delete;
    ViolationCapture& operator=(const ViolationCapture&) = delete;

    std::vector<Violation> Violations() const;
    // How many violations of `rule` were recorded.
    size_t Count(std::string_view rule) const;
    void Clear();
};

}  // namespace platform
