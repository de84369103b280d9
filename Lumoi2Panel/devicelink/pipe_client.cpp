// The pipe client: one connection per message.
#include "pipe_client.h"

#include "device_access.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// How long a busy server may keep the panel waiting.
constexpr DWORD kBusyWaitMs = 200;

HANDLE OpenPipe()
{
    HANDLE pipe = CreateFileW(kAsioPipeClientName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
        WaitNamedPipeW(kAsioPipeClientName, kBusyWaitMs)) {
        pipe = CreateFileW(kAsioPipeClientName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    return pipe;
}

}  // namespace

bool sendPipeMessage(std::string_view text)
{
    // The server reads a zero-ended number: at least one zero must follow.
    if (text.size() >= kPipeMessageBytes) {
        return false;
    }
    std::array<char, kPipeMessageBytes> message{};
    std::memcpy(message.data(), text.data(), text.size());
    HANDLE pipe = OpenPipe();
    if (pipe == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(pipe, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
    CloseHandle(pipe);
    return ok && written == message.size();
}

bool sendPipeBufferSize(uint32_t frames)
{
    sendPipeMessage("lc" + std::to_string(frames));
    return true;
}

bool sendPipeSampleRate(uint32_t rate)
{
    return sendPipeMessage("sr" + std::to_string(rate));
}

bool changeSampleRate(uint32_t rate)
{
    const bool changed = setDeviceSampleRate(static_cast<double>(rate));
    sendPipeSampleRate(rate);
    return changed;
}

bool changeBufferSize(uint32_t frames)
{
    const bool changed = setDeviceBufferSize(frames);
    sendPipeBufferSize(frames);
    sendPipeBufferSize(frames);
    return changed;
}
