// An ASIO host in a simulated process, running Lumoi2Asio through COM, for
// runs whose other code includes the kernel's headers (which the COM
// headers of user mode cannot share a file with).
#pragma once

#include <cstdint>
#include <memory>

struct _KPROCESS;

namespace stacktest {

// Lumoi2Asio.dll in its folder, as the installer leaves it, until the end.
class AsioInstallation {
public:
    AsioInstallation();
    ~AsioInstallation();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

class AsioLoad {
public:
    explicit AsioLoad(_KPROCESS* process);
    ~AsioLoad();
    AsioLoad(const AsioLoad&) = delete;
    AsioLoad& operator=(const AsioLoad&) = delete;

    // DllRegisterServer, as the installer runs it.
    static bool Register(_KPROCESS* process);

    // Load, init, createBuffers (6/6), start. An empty string, or the step that failed.
    const char* Start(long bufferSize);
    // Stop, dispose, release: whatever of it there is.
    void Stop();
    bool Running() const;
    uint64_t Switches() const;
    // Waits (wall time) until the worker took everything queued on its port.
    void Settle();

    // Single calls, for removals that land inside them; each answers ASIOError.
    long SetSampleRate(double rate);
    long RecreateBuffers(long bufferSize);
    long StopOnly();
    long StartOnly();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace stacktest
