// A small WDM function driver for the user-mode tests, written the way
// Microsoft's driver samples are. It drives a root device ("usertest"),
// registers two device interfaces that START enables (the second with the
// reference string "control"), and answers on either:
//
//   IOCTL_USERTEST_ECHO        at once: the input comes back in the output
//                              (Information = the bytes echoed); the rest of
//                              the system buffer it overwrites with 0xEE,
//                              which must not reach the caller
//   IOCTL_USERTEST_WRITE_ECHO  the same, for handles opened for writing
//   IOCTL_USERTEST_COMPLETE    at once, with the status and Information the
//                              input names, writing nothing
//   IOCTL_USERTEST_PEND        queued (cancel-safe queue) until its delay ends
//                              on the timer, until the test calls
//                              CompletePendingRequests, or until the request is
//                              cancelled, its file cleaned up or the device
//                              removed (STATUS_DELETE_PENDING). With
//                              USERTEST_PEND_UNCANCELABLE it is held the way a
//                              careless driver holds it: no cancel routine, and
//                              CLEANUP leaves it alone
//   IOCTL_USERTEST_NEITHER     METHOD_NEITHER: probes the caller's pointers,
//                              reads a ULONG and writes it back plus one
//   IOCTL_USERTEST_SHARE       a page of pool mapped into the caller's process
//                              (once per file; unmapped at CLEANUP): every
//                              ULONG of it is set to the input ULONG, and the
//                              output ULONG64 is the page's user address
//
// CREATE, CLEANUP, CLOSE, SURPRISE_REMOVAL and REMOVE_DEVICE go into a log.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace usertest {

// {3E1F8B52-7C4D-4A96-B0E3-5D2A9C8F1B67}
DEFINE_GUID(GUID_DEVINTERFACE_USERTEST, 0x3e1f8b52, 0x7c4d, 0x4a96, 0xb0, 0xe3, 0x5d, 0x2a, 0x9c, 0x8f, 0x1b, 0x67);

// {A7C0D6E1-2B3F-4C58-9E1D-0F6B2A4C8E93}: registered with the reference string "control".
DEFINE_GUID(GUID_DEVINTERFACE_USERTEST_CONTROL, 0xa7c0d6e1, 0x2b3f, 0x4c58, 0x9e, 0x1d, 0x0f, 0x6b, 0x2a, 0x4c, 0x8e,
            0x93);

inline constexpr char16_t kHardwareId[] = u"LUMOTEST\\USERIO";

#define IOCTL_USERTEST_ECHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_USERTEST_COMPLETE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_USERTEST_PEND CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_USERTEST_NEITHER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_USERTEST_WRITE_ECHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_USERTEST_SHARE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS)

// The byte IOCTL_USERTEST_ECHO writes past what it echoes.
#define USERTEST_SCRIBBLE 0xEE

// Input of IOCTL_USERTEST_COMPLETE.
typedef struct _USERTEST_COMPLETION {
    NTSTATUS Status;
    ULONG Information;
} USERTEST_COMPLETION, *PUSERTEST_COMPLETION;

// Input of IOCTL_USERTEST_PEND. DelayMs 0 waits for CompletePendingRequests.
typedef struct _USERTEST_PEND {
    ULONG DelayMs;
    ULONG Flags;
} USERTEST_PEND, *PUSERTEST_PEND;

#define USERTEST_PEND_UNCANCELABLE 0x00000001

// Output of IOCTL_USERTEST_PEND: the order in which the driver answered.
typedef struct _USERTEST_PEND_RESULT {
    ULONG Sequence;
} USERTEST_PEND_RESULT, *PUSERTEST_PEND_RESULT;

// The latest device control request as the driver saw it.
struct RequestSeen {
    KPROCESSOR_MODE requestorMode = KernelMode;
    PFILE_OBJECT fileObject = nullptr;          // of the stack location
    PFILE_OBJECT originalFileObject = nullptr;  // Tail.Overlay.OriginalFileObject
    PETHREAD thread = nullptr;
    PEPROCESS process = nullptr;                // the process the dispatch routine ran in
};

// "CREATE", "CLEANUP", "CLOSE", "SURPRISE_REMOVAL", "REMOVE_DEVICE", in order;
// " at IRQL n" follows an entry that came above PASSIVE_LEVEL.
std::vector<std::string> Events();
RequestSeen LastRequest();
// The FileName of the latest CREATE.
std::u16string LastCreateFileName();
void ResetLog();

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// As if the device answered: completes every queued request with `status`.
// Returns how many there were. PASSIVE_LEVEL.
ULONG CompletePendingRequests(NTSTATUS status);
ULONG QueuedRequestCount();

}  // namespace usertest
