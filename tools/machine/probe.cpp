// lumo_host_probe: a small Win32 program for the machine host's tests, run
// against a host named by LUMO_MACHINE. It finds Lumoi2DRV's device
// interface the way a program does (CM_Get_Device_Interface_List), opens it
// and:
//   version  asks the driver's version (IOCTL_CNTRL_COMMAND) and prints it
//   hold     also waits for a notification (IOCTL_CNTRL_NOTIFY, which the
//            driver keeps pending) after printing "holding", so that a test
//            can kill it with a request, a file and an event in the kernel
//   counts   prints the host's counts (client processes, handles, pool
//            allocations, mapped views), itself included
//   asio     as the ASIO driver does, on an overlapped handle with a
//            completion port: maps the driver's status page into itself,
//            changes the rate and reads it back from the page, sees a
//            notification it cancels end on the port, then leaves another
//            pending, prints "holding" and waits on the port for ever
// Exit status 0 when it did what it was asked.
#include <windows.h>

#include <cfgmgr32.h>

#include "cntrl_interface.h"
#include "gateway_remote.h"
#include "gateway_wire.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

HANDLE OpenLumo(DWORD flags = 0)
{
    GUID classGuid = GUID_CNTRL_INTERFACE;
    ULONG length = 0;
    if (CM_Get_Device_Interface_List_SizeW(&length, &classGuid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
            CR_SUCCESS ||
        length <= 1) {
        std::fprintf(stderr, "lumo_host_probe: no Lumoi2DRV interface\n");
        return INVALID_HANDLE_VALUE;
    }
    std::vector<WCHAR> paths(length);
    if (CM_Get_Device_Interface_ListW(&classGuid, nullptr, paths.data(), length,
                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(paths.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

bool Version(HANDLE file)
{
    CNTRL_COMMAND_BLOCK block{};
    block.Class = CNTRL_CLASS_GENERAL;
    block.Command = GENERAL_CMD_GET_VERSION;
    block.Flag = CNTRL_VERSION_PROBE;
    block.Buffer = CNTRL_VERSION_PROBE;
    DWORD returned = 0;
    if (!DeviceIoControl(file, IOCTL_CNTRL_COMMAND, &block, sizeof(block), &block, sizeof(block), &returned,
                         nullptr)) {
        std::fprintf(stderr, "lumo_host_probe: the version command failed (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return false;
    }
    std::printf("driver version %u.%u from process %lu\n", block.Flag, static_cast<unsigned>(block.Buffer),
                static_cast<unsigned long>(GetCurrentProcessId()));
    return true;
}

bool Counts()
{
    platform::gateway::RemoteLink* link = platform::gateway::CurrentLink();
    std::vector<uint8_t> reply;
    if (link == nullptr || !NT_SUCCESS(link->Call(platform::wire::Op::HostStatus, {}, &reply))) {
        return false;
    }
    platform::wire::Reader answer(reply);
    const uint32_t processes = answer.U32();
    const uint64_t handles = answer.U64();
    const uint64_t pool = answer.U64();
    const uint64_t views = answer.U64();
    if (!answer.Complete()) {
        return false;
    }
    std::printf("processes %u handles %llu pool %llu views %llu\n", processes,
                static_cast<unsigned long long>(handles), static_cast<unsigned long long>(pool),
                static_cast<unsigned long long>(views));
    return true;
}

bool AsioCommand(HANDLE file, CNTRL_COMMAND_BLOCK* block)
{
    DWORD returned = 0;
    return DeviceIoControl(file, IOCTL_CNTRL_COMMAND, block, sizeof(*block), block, sizeof(*block), &returned,
                           nullptr) != FALSE;
}

// The notification record of the ASIO driver's worker, in the process heap.
struct NotifyRecord {
    OVERLAPPED overlapped;
    CNTRL_NOTIFY_BLOCK block;
};

bool IssueNotify(HANDLE file, NotifyRecord* record)
{
    *record = {};
    record->block.Class = CNTRL_CLASS_ASIO;
    record->block.Command = NOTIFY_CMD_WAIT;
    return !DeviceIoControl(file, IOCTL_CNTRL_NOTIFY, &record->block, sizeof(record->block), &record->block,
                            sizeof(record->block), nullptr, &record->overlapped) &&
           GetLastError() == ERROR_IO_PENDING;
}

int Asio()
{
    HANDLE file = OpenLumo(FILE_FLAG_OVERLAPPED);
    HANDLE port = file != INVALID_HANDLE_VALUE ? CreateIoCompletionPort(file, nullptr, 0xA510, 0) : nullptr;
    if (port == nullptr) {
        std::fprintf(stderr, "lumo_host_probe: no overlapped handle with a port (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    CNTRL_COMMAND_BLOCK block{};
    block.Class = CNTRL_CLASS_ASIO;
    block.Command = ASIO_CMD_MAP_STATUS_PAGE;
    block.Flag = 1;
    if (!AsioCommand(file, &block) || block.PageAddress == 0) {
        std::fprintf(stderr, "lumo_host_probe: the status page was not mapped (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    const auto* page = reinterpret_cast<const volatile CNTRL_STATUS_PAGE*>(static_cast<uintptr_t>(block.PageAddress));
    // The driver writes the page; this process reads the same bytes.
    for (uint32_t rate : {96000u, 48000u}) {
        CNTRL_COMMAND_BLOCK change{};
        change.Class = CNTRL_CLASS_ASIO;
        change.Command = ASIO_CMD_SET_SAMPLE_RATE;
        change.Value = rate;
        if (!AsioCommand(file, &change) || page->SampleRate != rate) {
            std::fprintf(stderr, "lumo_host_probe: the page says %u Hz after setting %u Hz\n",
                         static_cast<unsigned>(page->SampleRate), rate);
            return 1;
        }
    }
    std::printf("status page follows the driver: %u Hz, %u frames\n", static_cast<unsigned>(page->SampleRate),
                static_cast<unsigned>(page->BufferSize));

    auto* records = static_cast<NotifyRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 2 * sizeof(NotifyRecord)));
    if (records == nullptr || !IssueNotify(file, &records[0]) || !CancelIoEx(file, &records[0].overlapped)) {
        std::fprintf(stderr, "lumo_host_probe: the notification did not pend (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED done = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &done, 10000);
    if (ok || done != &records[0].overlapped || key != 0xA510 || GetLastError() != ERROR_OPERATION_ABORTED) {
        std::fprintf(stderr, "lumo_host_probe: the cancelled notification did not reach the port\n");
        return 1;
    }
    std::printf("cancelled notification came through the port\n");
    if (!IssueNotify(file, &records[1])) {
        return 1;
    }
    std::printf("holding\n");
    std::fflush(stdout);
    // Until the process is killed, or the request ends.
    GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "version" && mode != "hold" && mode != "counts" && mode != "asio") {
        std::fprintf(stderr, "usage: LUMO_MACHINE=SOCKET lumo_host_probe version|hold|counts|asio\n");
        return 2;
    }
    if (platform::gateway::CurrentLink() == nullptr) {
        std::fprintf(stderr, "lumo_host_probe: set LUMO_MACHINE to a machine host's socket\n");
        return 2;
    }
    if (mode == "counts") {
        return Counts() ? 0 : 1;
    }
    if (mode == "asio") {
        return Asio();
    }
    HANDLE file = OpenLumo();
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "lumo_host_probe: cannot open Lumoi2DRV (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    if (!Version(file)) {
        return 1;
    }
    if (mode == "hold") {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::printf("holding\n");
        std::fflush(stdout);
        CNTRL_COMMAND_BLOCK block{};
        block.Class = CNTRL_CLASS_ASIO;
        block.Command = NOTIFY_CMD_WAIT;
        DWORD returned = 0;
        // Pends until the process goes; the answer after that is not ours to see.
        DeviceIoControl(file, IOCTL_CNTRL_NOTIFY, &block, sizeof(block), &block, sizeof(block), &returned, nullptr);
        CloseHandle(event);
    }
    CloseHandle(file);
    return 0;
}
