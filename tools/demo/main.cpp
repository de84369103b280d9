// Boots a virtual-time kernel, loads the example driver (a two-device stack),
// sends it requests, and tells what happened in plain lines.
#include <wdm.h>

#include "clock.h"
#include "debug_log.h"
#include "example_driver.h"
#include "io_manager.h"
#include "kernel.h"
#include "pool.h"
#include "verifier.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* StatusName(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS: return "STATUS_SUCCESS";
    case STATUS_PENDING: return "STATUS_PENDING";
    case STATUS_CANCELLED: return "STATUS_CANCELLED";
    case STATUS_INVALID_DEVICE_REQUEST: return "STATUS_INVALID_DEVICE_REQUEST";
    case STATUS_BUFFER_TOO_SMALL: return "STATUS_BUFFER_TOO_SMALL";
    default: return "another status";
    }
}

double Milliseconds(LONGLONG time)
{
    return static_cast<double>(time) / platform::Clock::kMillisecond;
}

// Prints the driver's debug output written since the last call.
void PrintDebugOutput(platform::DebugLog& log, size_t& printed)
{
    std::vector<std::string> texts = log.Texts();
    for (; printed < texts.size(); ++printed) {
        std::string text = texts[printed];
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::printf("    | %s\n", text.c_str());
    }
}

struct Request {
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    ULONG value;
};

// Builds and sends one buffered request; returns what IoCallDriver returned.
NTSTATUS Send(PDEVICE_OBJECT top, ULONG code, ULONG input, Request& request)
{
    KeInitializeEvent(&request.event, NotificationEvent, FALSE);
    request.iosb = {};
    request.value = input;
    PIRP irp = IoBuildDeviceIoControlRequest(code, top, &request.value, sizeof(request.value), &request.value,
                                             sizeof(request.value), FALSE, &request.event, &request.iosb);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return IoCallDriver(top, irp);
}

// The last step of a completion: the I/O manager finishing the request it built.
void PrintFinish(Request& request)
{
    std::printf("    I/O manager: %lu bytes copied back, IoStatus %s, event %s\n",
                static_cast<unsigned long>(request.iosb.Information), StatusName(request.iosb.Status),
                KeReadStateEvent(&request.event) ? "signalled" : "not signalled");
    std::printf("  value returned: %lu\n\n", static_cast<unsigned long>(request.value));
}

}  // namespace

int main()
{
    platform::Kernel kernel;
    platform::Clock& clock = kernel.GetClock();
    platform::ViolationCapture violations;
    size_t printed = 0;

    std::printf("Emulated kernel booted, virtual time %.1f ms.\n\n", Milliseconds(clock.Now()));

    PDRIVER_OBJECT driver = nullptr;
    NTSTATUS status = kernel.Io().LoadDriver(u"Example", ExampleDriverEntry, &driver);
    std::printf("Loading the example driver: %s\n", StatusName(status));
    PrintDebugOutput(kernel.Log(), printed);
    if (!NT_SUCCESS(status)) {
        return 1;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(driver->DeviceObject);
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(top);
    std::printf("  stack: upper device %p on lower device %p, %d stack locations\n\n", static_cast<void*>(top),
                static_cast<void*>(lower), top->StackSize);
    ObDereferenceObject(lower);

    Request request;

    std::printf("Request 1: IOCTL_EXAMPLE_READ_VALUE (0x%08X) with value 20\n", IOCTL_EXAMPLE_READ_VALUE);
    status = Send(top, IOCTL_EXAMPLE_READ_VALUE, 20, request);
    std::printf("  IoCallDriver returned %s at %.1f ms, completed before it returned; in order:\n",
                StatusName(status), Milliseconds(clock.Now()));
    PrintDebugOutput(kernel.Log(), printed);
    PrintFinish(request);

    std::printf("Request 2: IOCTL_EXAMPLE_READ_VALUE_LATER (0x%08X) with value 7\n", IOCTL_EXAMPLE_READ_VALUE_LATER);
    status = Send(top, IOCTL_EXAMPLE_READ_VALUE_LATER, 7, request);
    std::printf("  IoCallDriver returned %s at %.1f ms, event %s; so far:\n", StatusName(status),
                Milliseconds(clock.Now()), KeReadStateEvent(&request.event) ? "signalled" : "not signalled");
    PrintDebugOutput(kernel.Log(), printed);
    clock.AdvanceMs(EXAMPLE_PENDING_DELAY_MS);
    std::printf("  clock advanced to %.1f ms, the timer DPC ran; in order:\n", Milliseconds(clock.Now()));
    PrintDebugOutput(kernel.Log(), printed);
    PrintFinish(request);

    const ULONG unknown = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS);
    std::printf("Request 3: an IOCTL the driver does not know (0x%08X)\n", unknown);
    status = Send(top, unknown, 1, request);
    std::printf("  IoCallDriver returned %s; in order:\n", StatusName(status));
    PrintDebugOutput(kernel.Log(), printed);
    PrintFinish(request);

    ObDereferenceObject(top);
    kernel.Io().UnloadDriver(driver);
    std::printf("Unloading the example driver\n");
    PrintDebugOutput(kernel.Log(), printed);
    size_t leaked = kernel.GetPool().Outstanding().size();
    std::printf("  IRPs alive: %zu, pool allocations left: %zu, verifier violations: %zu\n",
                kernel.Io().LiveIrpCount(), leaked, violations.Violations().size());
    for (const auto& violation : violations.Violations()) {
        std::printf("  VERIFIER: %s: %s [caller: %s]\n", violation.rule.c_str(), violation.message.c_str(),
                    violation.caller.c_str());
    }
    bool clean = leaked == 0 && violations.Violations().empty();
    std::printf("%s\n", clean ? "Clean unload: no leaks." : "Unload was not clean.");
    return clean ? 0 : 1;
}
