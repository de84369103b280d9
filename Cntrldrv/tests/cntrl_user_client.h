// A user program's end of Lumoi2DRV's command interface, written with Win32
// only, the way the ASIO driver and the control panel reach the driver: find
// GUID_CNTRL_INTERFACE (SetupDi or the CM list), open it, pass the version
// handshake, then send command blocks and keep notification requests pending.
//
// It runs in whatever simulated process the calling thread is in.
#pragma once

#include <cfgmgr32.h>
#include <setupapi.h>
#include <windows.h>

#include "cntrl_interface.h"

#include <string>
#include <vector>

namespace cntrltest {

// The present GUID_CNTRL_INTERFACE paths, from SetupDi.
std::vector<std::u16string> CntrlInterfacePathsFromSetupDi();
// The same from the CM interface list.
std::vector<std::u16string> CntrlInterfacePathsFromCmList();

// What DeviceIoControl answered.
struct IoAnswer {
    bool ok = false;
    DWORD error = ERROR_SUCCESS;  // GetLastError when !ok
    DWORD bytes = 0;
};

// A zeroed block with the class and command filled in.
CNTRL_COMMAND_BLOCK CommandBlock(uint32_t commandClass, uint32_t command);

class CntrlClient {
public:
    CntrlClient() = default;
    ~CntrlClient() { Close(); }
    CntrlClient(const CntrlClient&) = delete;
    CntrlClient& operator=(const CntrlClient&) = delete;

    // Opens the first interface found (overlapped) and keeps the handle only
    // when the handshake answers the expected version.
    bool Open();
    // Opens `path` without the handshake.
    bool OpenPath(const std::u16string& path);
    bool Handshake();
    void Close();
    HANDLE Handle() const { return m_file; }

    // IOCTL_CNTRL_COMMAND with the block in and out, waited for.
    IoAnswer Command(CNTRL_COMMAND_BLOCK& block);
    // Any code with the caller's buffers, waited for.
    IoAnswer Control(DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength);

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

// One IOCTL_CNTRL_NOTIFY request kept pending with its own OVERLAPPED and
// event; the block is its input and output buffer.
struct NotifyRequest {
    NotifyRequest();
    ~NotifyRequest();
    NotifyRequest(const NotifyRequest&) = delete;
    NotifyRequest& operator=(const NotifyRequest&) = delete;

    // Sends the request, with `missedCount` in its block; TRUE when it pends (ERROR_IO_PENDING).
    bool Post(HANDLE file, uint32_t command = NOTIFY_CMD_WAIT, DWORD outputLength = sizeof(CNTRL_NOTIFY_BLOCK),
              uint32_t missedCount = 0);
    bool Done() const;
    // The final answer of a request that has ended.
    IoAnswer Result(HANDLE file);

    OVERLAPPED overlapped{};
    CNTRL_NOTIFY_BLOCK block{};
};

}  // namespace cntrltest
