// An ASIO host as a DAW is one: it lists the drivers registered under
// HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, creates one through COM by its class id
// (asking for IASIO by that same id), and asks it what it offers.
//
// It runs in the calling thread's simulated process.
#pragma once

#include <iasiodrv.h>

#include <optional>
#include <string>
#include <vector>

namespace asiohost {

struct DriverEntry {
    std::u16string name;         // the key's name: what hosts show
    CLSID clsid{};
    std::u16string description;  // "Description", when there is one
};

// The drivers in the registry's order; an entry without a readable "CLSID"
// value is left out, as hosts leave it out.
std::vector<DriverEntry> ListDrivers();
std::optional<DriverEntry> FindDriver(const std::u16string& name);

// What a driver said about itself.
struct DriverReport {
    std::string name;
    long version = 0;
    bool initialised = false;
    std::string errorMessage;  // after a failed init
    // Only after a successful init.
    long inputs = 0;
    long outputs = 0;
    long inputLatency = 0;
    long outputLatency = 0;
    long minBufferSize = 0;
    long maxBufferSize = 0;
    long preferredBufferSize = 0;
    long granularity = 0;
    ASIOSampleRate sampleRate = 0;
    std::vector<std::string> clockSources;
};

class AsioHost {
public:
    AsioHost();
    ~AsioHost();
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // CoCreateInstance's answer.
    HRESULT Load(const DriverEntry& driver);
    IASIO* Driver() const { return m_driver; }
    // Calls init and, when the driver is ready, the queries; sysHandle as a
    // host's main window would be.
    DriverReport Report(void* sysHandle = nullptr);
    // Releases the driver and lets COM unload what is no longer used.
    void Unload();

private:
    IASIO* m_driver = nullptr;
    bool m_comInitialised = false;
};

std::string Describe(const DriverReport& report);

// What regsvr32 does, in the calling thread's process: loads the module at
// `path` and calls its DllRegisterServer. True when it answered S_OK.
bool RegisterServer(const char16_t* path);

}  // namespace asiohost
