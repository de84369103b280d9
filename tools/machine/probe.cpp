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
//   pipe-serve  makes an overlapped pipe server as the ASIO driver does,
//            prints "listening", takes one client's message and prints it
//            with the client's process id
//   pipe-send TEXT  sends TEXT to that pipe as the panel does, one
//            connection per message
//   start    starts programs by executable name (see Start below)
//   buffer FRAMES  sets the device's buffer size through the driver-access
//            library, as the control panel does, and prints what the driver
//            then answers
//   asio-active  asks the USB driver whether its ASIO channels are on
//            (ASIO_CMD_QUERY_ACTIVE) and prints "asio channels on" or "off"
//   watch    prints "watching", then a line for each arrival and removal of
//            Lumoi2DRV's interface and each system sleep and resume, until killed
//   views    maps the ASIO status page into itself again and again, each
//            time touching it at once, while another thread keeps calling
//            into the host; prints how many times when all went well
//   midi     lists the WinMM ports, sends a note and a SysEx message out of
//            the first DIN port, which the device's wire loops back, and
//            prints what the first input's callback (in this process) got
//   midi-orphan  opens and starts the first MIDI input, prints "reading",
//            then waits for the host to go (a call on the input fails),
//            closes the input and prints what the calls answered; exit
//            status 1, a client left without its host
// Exit status 0 when it did what it was asked.
#include <windows.h>

#include <cfgmgr32.h>
#include <mmsystem.h>

#include "cntrl_interface.h"
#include "device_handle_set.h"
#include "gateway.h"
#include "gateway_remote.h"
#include "gateway_wire.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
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

// A view is this process's memory as soon as the call that mapped it
// returns, whichever thread's call the host answered meanwhile.
int Views()
{
    HANDLE file = OpenLumo();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (file == INVALID_HANDLE_VALUE || event == nullptr) {
        std::fprintf(stderr, "lumo_host_probe: cannot open Lumoi2DRV (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        while (!stop.load()) {
            WaitForSingleObject(event, 0);
        }
    });
    constexpr int kMaps = 2000;
    int mapped = 0;
    for (; mapped < kMaps; ++mapped) {
        CNTRL_COMMAND_BLOCK block{};
        block.Class = CNTRL_CLASS_ASIO;
        block.Command = ASIO_CMD_MAP_STATUS_PAGE;
        block.Flag = 1;
        if (!AsioCommand(file, &block) || block.PageAddress == 0) {
            std::fprintf(stderr, "lumo_host_probe: the status page was not mapped (%lu)\n",
                         static_cast<unsigned long>(GetLastError()));
            break;
        }
        auto* page = reinterpret_cast<volatile CNTRL_STATUS_PAGE*>(static_cast<uintptr_t>(block.PageAddress));
        page->MeteringEnabled = page->MeteringEnabled;
    }
    stop = true;
    caller.join();
    CloseHandle(event);
    CloseHandle(file);
    std::printf("mapped and touched %d times\n", mapped);
    return mapped == kMaps ? 0 : 1;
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

constexpr LPCWSTR kProbePipe = u"\\\\.\\pipe\\LumoHostProbe";

// Waits up to 20 s for an overlapped request's end; false when it failed.
bool Finish(HANDLE pipe, OVERLAPPED& overlapped, DWORD* transferred)
{
    if (GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    if (WaitForSingleObject(overlapped.hEvent, 20000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "lumo_host_probe: nothing came\n");
        return false;
    }
    return GetOverlappedResult(pipe, &overlapped, transferred, FALSE) != FALSE;
}

bool PipeServe()
{
    HANDLE pipe = CreateNamedPipeW(kProbePipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pipe == INVALID_HANDLE_VALUE || event == nullptr) {
        std::fprintf(stderr, "lumo_host_probe: cannot make the pipe (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return false;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD transferred = 0;
    if (!ConnectNamedPipe(pipe, &overlapped) && GetLastError() != ERROR_PIPE_CONNECTED &&
        !Finish(pipe, overlapped, &transferred)) {
        std::fprintf(stderr, "lumo_host_probe: no client connected (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return false;
    }
    char message[64] = {};
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    if (!ReadFile(pipe, message, sizeof(message) - 1, &transferred, &overlapped) &&
        !Finish(pipe, overlapped, &transferred)) {
        std::fprintf(stderr, "lumo_host_probe: the read failed (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    ULONG client = 0;
    GetNamedPipeClientProcessId(pipe, &client);
    std::printf("got \"%s\" from process %lu\n", message, static_cast<unsigned long>(client));
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    CloseHandle(event);
    return true;
}

bool PipeSend(const std::string& text)
{
    HANDLE pipe = CreateFileW(kProbePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY && WaitNamedPipeW(kProbePipe, 2000)) {
        pipe = CreateFileW(kProbePipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "lumo_host_probe: cannot open the pipe (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(pipe, text.c_str(), static_cast<DWORD>(text.size() + 1), &written, nullptr);
    CloseHandle(pipe);
    std::printf("sent from process %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    return ok && written == text.size() + 1;
}

constexpr LPCWSTR kStartPipe = u"\\\\.\\pipe\\LumoHostProbeStart";

// The processes now listed, by id: (image name, parent id).
std::vector<PROCESSENTRY32W> ListProcesses()
{
    std::vector<PROCESSENTRY32W> entries;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return entries;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        entries.push_back(entry);
    }
    CloseHandle(snapshot);
    return entries;
}

std::string Narrow(const WCHAR* text)
{
    std::string narrow;
    for (; *text != 0; ++text) {
        narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
    }
    return narrow;
}

// Started by "start" as "Lumo_Probe_Child.exe /shutdown ...": tells the
// starter over its pipe which process it is and what its arguments were,
// waits for its word and ends with exit code 2.
int StartedChild(int argc, char** argv)
{
    HANDLE pipe = CreateFileW(kStartPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "lumo_host_probe: the started program cannot open its starter's pipe (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::string message = "process " + std::to_string(GetCurrentProcessId()) + " arguments";
    for (int i = 1; i < argc; ++i) {
        message += std::string(" [") + argv[i] + "]";
    }
    DWORD done = 0;
    char word[8] = {};
    const bool talked = WriteFile(pipe, message.c_str(), static_cast<DWORD>(message.size() + 1), &done, nullptr) &&
                        ReadFile(pipe, word, sizeof(word) - 1, &done, nullptr);
    CloseHandle(pipe);
    return talked && std::strcmp(word, "end") == 0 ? 2 : 1;
}

// Starts programs by executable name through the host, as the panel and the
// updater start each other: a name no program has and one whose program is
// missing fail; "Lumo_Probe_Child.exe" (this probe again) runs with its
// command line, is listed by its name while it runs, and its exit code (2)
// reaches this process through its waitable handle.
bool Start()
{
    std::u16string missing = u"\"C:\\Program Files\\Lumo\\Nothing.exe\" /shutdown";
    PROCESS_INFORMATION information{};
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    const BOOL missingStarted = CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                               &startup, &information);
    std::printf("no program: %s (%lu)\n", missingStarted ? "started" : "not started",
                static_cast<unsigned long>(GetLastError()));
    const auto shell = reinterpret_cast<ULONG_PTR>(
        ShellExecuteW(nullptr, nullptr, u"C:\\Lumo\\Lumo_Gone.exe", u"/init", nullptr, SW_SHOWNORMAL));
    std::printf("program missing on disk: shell answer %lu\n", static_cast<unsigned long>(shell));

    HANDLE pipe = CreateNamedPipeW(kStartPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 256, 256, 0, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pipe == INVALID_HANDLE_VALUE || event == nullptr) {
        return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    const BOOL connectedAtOnce = ConnectNamedPipe(pipe, &overlapped);
    if (!connectedAtOnce && GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_PIPE_CONNECTED) {
        return false;
    }
    std::u16string line = u"\"C:\\Program Files\\Lumo\\lumo_probe_CHILD.exe\" /shutdown \"two words\" a\\\"b";
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &information)) {
        std::fprintf(stderr, "lumo_host_probe: CreateProcess failed (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return false;
    }
    std::printf("started process %lu\n", static_cast<unsigned long>(information.dwProcessId));
    // The child connects, or ends without: whichever comes first.
    HANDLE either[2] = {event, information.hProcess};
    if (WaitForMultipleObjects(2, either, FALSE, 20000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "lumo_host_probe: the started program never connected\n");
        return false;
    }
    char message[256] = {};
    DWORD transferred = 0;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    if (!ReadFile(pipe, message, sizeof(message) - 1, &transferred, &overlapped) &&
        !Finish(pipe, overlapped, &transferred)) {
        return false;
    }
    std::printf("child says: %s\n", message);
    DWORD code = 0;
    GetExitCodeProcess(information.hProcess, &code);
    std::printf("while it runs: exit code %lu, wait %s\n", static_cast<unsigned long>(code),
                WaitForSingleObject(information.hProcess, 0) == WAIT_TIMEOUT ? "times out" : "ends");
    for (const PROCESSENTRY32W& entry : ListProcesses()) {
        if (entry.th32ProcessID == information.dwProcessId) {
            std::printf("listed: %s, parent %s\n", Narrow(entry.szExeFile).c_str(),
                        entry.th32ParentProcessID == GetCurrentProcessId() ? "this process" : "another");
        }
    }
    DWORD written = 0;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    if (!WriteFile(pipe, "end", 4, &written, &overlapped) && !Finish(pipe, overlapped, &written)) {
        return false;
    }
    if (WaitForSingleObject(information.hProcess, 20000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "lumo_host_probe: the started program did not end\n");
        return false;
    }
    GetExitCodeProcess(information.hProcess, &code);
    std::printf("ended: exit code %lu\n", static_cast<unsigned long>(code));
    bool listed = false;
    for (const PROCESSENTRY32W& entry : ListProcesses()) {
        listed = listed || entry.th32ProcessID == information.dwProcessId;
    }
    std::printf("after its end: %s\n", listed ? "still listed" : "not listed");
    CloseHandle(information.hProcess);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    CloseHandle(event);
    return true;
}

struct MidiSeen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;  // "open", "close", or a SysEx's bytes in hex
    DWORD callbackProcess = 0;
};

void CALLBACK MidiInCallback(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR parameter1, DWORD_PTR)
{
    auto& seen = *reinterpret_cast<MidiSeen*>(instance);
    std::string text;
    if (message == MIM_OPEN) {
        text = "open";
    } else if (message == MIM_CLOSE) {
        text = "close";
    } else if (message == MIM_DATA) {
        char data[16];
        std::snprintf(data, sizeof(data), "%06lX", static_cast<unsigned long>(parameter1 & 0xFFFFFF));
        text = data;
    } else if (message == MIM_LONGDATA) {
        const auto* header = reinterpret_cast<const MIDIHDR*>(parameter1);
        for (DWORD i = 0; i < header->dwBytesRecorded; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%02X ", static_cast<unsigned char>(header->lpData[i]));
            text += hex;
        }
    } else {
        return;
    }
    std::lock_guard guard(seen.lock);
    seen.callbackProcess = GetCurrentProcessId();
    seen.messages.push_back(text);
    seen.changed.notify_all();
}

// Lists the ports of a direction.
template <typename Caps, typename GetCaps>
UINT ListPorts(UINT count, GetCaps getCaps, const char* direction)
{
    for (UINT i = 0; i < count; ++i) {
        Caps caps{};
        if (getCaps(i, &caps, sizeof(caps)) != MMSYSERR_NOERROR) {
            continue;
        }
        std::string name;
        for (const WCHAR* c = caps.szPname; *c != 0; ++c) {
            name += static_cast<char>(*c < 128 ? *c : '?');
        }
        std::printf("%s port %u: %s\n", direction, i, name.c_str());
    }
    return count;
}

bool Midi()
{
    const UINT ins = ListPorts<MIDIINCAPSW>(
        midiInGetNumDevs(), [](UINT i, MIDIINCAPSW* caps, UINT size) { return midiInGetDevCapsW(i, caps, size); },
        "in");
    const UINT outs = ListPorts<MIDIOUTCAPSW>(
        midiOutGetNumDevs(), [](UINT i, MIDIOUTCAPSW* caps, UINT size) { return midiOutGetDevCapsW(i, caps, size); },
        "out");
    if (ins == 0 || outs == 0) {
        std::fprintf(stderr, "lumo_host_probe: no MIDI port\n");
        return false;
    }
    MidiSeen seen;
    HMIDIIN input = nullptr;
    if (midiInOpen(&input, 0, reinterpret_cast<DWORD_PTR>(&MidiInCallback),
                   reinterpret_cast<DWORD_PTR>(&seen), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "lumo_host_probe: midiInOpen failed\n");
        return false;
    }
    char received[64] = {};
    MIDIHDR inHeader{};
    inHeader.lpData = received;
    inHeader.dwBufferLength = sizeof(received);
    midiInPrepareHeader(input, &inHeader, sizeof(inHeader));
    midiInAddBuffer(input, &inHeader, sizeof(inHeader));
    midiInStart(input);

    HMIDIOUT output = nullptr;
    if (midiOutOpen(&output, 0, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "lumo_host_probe: midiOutOpen failed\n");
        return false;
    }
    char sysEx[] = {'\xF0', 0x01, 0x02, 0x03, '\xF7'};
    MIDIHDR outHeader{};
    outHeader.lpData = sysEx;
    outHeader.dwBufferLength = sizeof(sysEx);
    midiOutPrepareHeader(output, &outHeader, sizeof(outHeader));
    const MMRESULT sent = midiOutShortMsg(output, 0x643C90) | midiOutLongMsg(output, &outHeader, sizeof(outHeader));
    bool answered = false;
    {
        std::unique_lock guard(seen.lock);
        answered = seen.changed.wait_for(guard, std::chrono::seconds(10), [&] { return seen.messages.size() >= 3; });
    }
    midiOutUnprepareHeader(output, &outHeader, sizeof(outHeader));
    midiOutClose(output);
    midiInStop(input);
    midiInReset(input);
    midiInUnprepareHeader(input, &inHeader, sizeof(inHeader));
    midiInClose(input);
    std::lock_guard guard(seen.lock);
    for (const std::string& message : seen.messages) {
        std::printf("in: %s\n", message.c_str());
    }
    std::printf("callbacks in process %lu, this is %lu\n", static_cast<unsigned long>(seen.callbackProcess),
                static_cast<unsigned long>(GetCurrentProcessId()));
    return answered && sent == MMSYSERR_NOERROR;
}

// Until the process is killed: what a program sees of the device's power
// cycle and of the machine's sleep.
int Watch()
{
    platform::gateway::InterfaceNotifications interfaces(
        GUID_CNTRL_INTERFACE, [](const platform::gateway::InterfaceNotice& notice) {
            std::printf("interface %s\n", notice.arrival ? "arrival" : "removal");
        });
    platform::gateway::PowerNotifications power(
        [](bool resumed) { std::printf("power: %s\n", resumed ? "resume" : "sleep"); });
    std::printf("watching\n");
    for (;;) {
        Sleep(1000);
    }
}

// An input that reads while its host goes away under it. Its reader is in a
// read (or between reads) when the host goes: the input must still close,
// and nothing may be called back after MIM_CLOSE.
int MidiOrphan()
{
    MidiSeen seen;
    HMIDIIN input = nullptr;
    if (midiInOpen(&input, 0, reinterpret_cast<DWORD_PTR>(&MidiInCallback), reinterpret_cast<DWORD_PTR>(&seen),
                   CALLBACK_FUNCTION) != MMSYSERR_NOERROR ||
        midiInStart(input) != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "lumo_host_probe: the MIDI input did not open and start\n");
        return 2;
    }
    std::printf("reading\n");
    MMRESULT answer = MMSYSERR_NOERROR;
    for (int i = 0; i < 6000 && answer == MMSYSERR_NOERROR; ++i) {
        Sleep(20);
        answer = midiInStart(input);
    }
    std::printf("with the host gone midiInStart answers %u\n", answer);
    const MMRESULT closed = midiInClose(input);
    const size_t atClose = [&] {
        std::lock_guard guard(seen.lock);
        return seen.messages.size();
    }();
    // A reader left running past the close would call back, or touch the
    // freed input, in this time.
    Sleep(100);
    std::lock_guard guard(seen.lock);
    std::printf("midiInClose answers %u, last callback %s, %zu after it\n", closed,
                seen.messages.empty() ? "none" : seen.messages.back().c_str(), seen.messages.size() - atClose);
    return 1;
}

}  // namespace

// The panel's way: the driver-access library's handle set on the control
// interface, the buffer size command without refusal while clients stream.
bool SetBufferSize(const char* text)
{
    const long frames = std::strtol(text, nullptr, 10);
    if (frames <= 0) {
        std::fprintf(stderr, "lumo_host_probe: no buffer size in \"%s\"\n", text);
        return false;
    }
    DeviceHandleSet set;
    if (set.open() <= 0) {
        std::fprintf(stderr, "lumo_host_probe: no Lumoi2DRV interface to open\n");
        return false;
    }
    set.selectFromEnd(0);
    const bool accepted = set.setBufferSize(static_cast<uint32_t>(frames), 0);
    const uint32_t now = set.getBufferSize();
    set.closeAll();
    std::printf("buffer size %ld: %s, driver says %u\n", frames, accepted ? "set" : "refused", now);
    return accepted && now == static_cast<uint32_t>(frames);
}

bool AsioActive(HANDLE file)
{
    CNTRL_COMMAND_BLOCK block{};
    block.Class = CNTRL_CLASS_ASIO;
    block.Command = ASIO_CMD_QUERY_ACTIVE;
    DWORD returned = 0;
    if (!DeviceIoControl(file, IOCTL_CNTRL_COMMAND, &block, sizeof(block), &block, sizeof(block), &returned,
                         nullptr)) {
        std::fprintf(stderr, "lumo_host_probe: the ASIO query failed (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return false;
    }
    std::printf("asio channels %s\n", block.Result != 0 ? "on" : "off");
    return true;
}

int main(int argc, char** argv)
{
    // Line by line, so that what it said survives a test that kills it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "/shutdown") {
        return StartedChild(argc, argv);
    }
    const bool known =
        (argc == 2 && (mode == "version" || mode == "hold" || mode == "counts" || mode == "asio" ||
                       mode == "pipe-serve" || mode == "midi" || mode == "midi-orphan" || mode == "start" ||
                       mode == "asio-active" || mode == "watch" || mode == "views")) ||
        (argc == 3 && (mode == "pipe-send" || mode == "buffer"));
    if (!known) {
        std::fprintf(stderr, "usage: LUMO_MACHINE=SOCKET lumo_host_probe "
                             "version|hold|counts|asio|asio-active|views|buffer FRAMES|pipe-serve|pipe-send TEXT|midi|"
                             "midi-orphan|start|watch\n");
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
    if (mode == "views") {
        return Views();
    }
    if (mode == "midi") {
        return Midi() ? 0 : 1;
    }
    if (mode == "watch") {
        return Watch();
    }
    if (mode == "midi-orphan") {
        return MidiOrphan();
    }
    if (mode == "start") {
        return Start() ? 0 : 1;
    }
    if (mode == "pipe-serve") {
        return PipeServe() ? 0 : 1;
    }
    if (mode == "pipe-send") {
        return PipeSend(argv[2]) ? 0 : 1;
    }
    if (mode == "buffer") {
        return SetBufferSize(argv[2]) ? 0 : 1;
    }
    HANDLE file = OpenLumo();
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "lumo_host_probe: cannot open Lumoi2DRV (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    if (mode == "asio-active") {
        const bool answered = AsioActive(file);
        CloseHandle(file);
        return answered ? 0 : 1;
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
