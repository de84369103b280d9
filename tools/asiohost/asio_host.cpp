#include "asio_host.h"

#include <cstdio>
#include <cstring>

namespace asiohost {

namespace {

std::optional<std::u16string> StringValue(HKEY key, const WCHAR* name)
{
    WCHAR text[256] = {};
    DWORD bytes = sizeof(text) - sizeof(WCHAR);  // room for a null the value may lack
    DWORD type = REG_NONE;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::u16string(text);
}

}  // namespace

std::vector<DriverEntry> ListDrivers()
{
    std::vector<DriverEntry> drivers;
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) {
        return drivers;
    }
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        DWORD length = 256;
        LSTATUS error = RegEnumKeyExW(asio, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (error != ERROR_SUCCESS) {
            continue;
        }
        HKEY driverKey = nullptr;
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &driverKey) != ERROR_SUCCESS) {
            continue;
        }
        DriverEntry entry;
        entry.name = name;
        auto clsid = StringValue(driverKey, u"CLSID");
        entry.description = StringValue(driverKey, u"Description").value_or(u"");
        RegCloseKey(driverKey);
        if (clsid && CLSIDFromString(clsid->c_str(), &entry.clsid) == S_OK) {
            drivers.push_back(std::move(entry));
        }
    }
    RegCloseKey(asio);
    return drivers;
}

std::optional<DriverEntry> FindDriver(const std::u16string& name)
{
    for (DriverEntry& entry : ListDrivers()) {
        if (entry.name == name) {
            return entry;
        }
    }
    return std::nullopt;
}

AsioHost::AsioHost()
{
    // ASIO drivers expect an apartment-threaded host thread.
    m_comInitialised = SUCCEEDED(CoInitialize(nullptr));
}

AsioHost::~AsioHost()
{
    Unload();
    if (m_comInitialised) {
        CoUninitialize();
    }
}

HRESULT AsioHost::Load(const DriverEntry& driver)
{
    Unload();
    return CoCreateInstance(driver.clsid, nullptr, CLSCTX_INPROC_SERVER, driver.clsid,
                            reinterpret_cast<void**>(&m_driver));
}

DriverReport AsioHost::Report(void* sysHandle)
{
    DriverReport report;
    if (m_driver == nullptr) {
        return report;
    }
    char name[33] = {};
    m_driver->getDriverName(name);
    report.name = name;
    report.version = m_driver->getDriverVersion();
    report.initialised = m_driver->init(sysHandle) == ASIOTrue;
    if (!report.initialised) {
        char message[125] = {};
        m_driver->getErrorMessage(message);
        report.errorMessage = message;
        return report;
    }
    m_driver->getChannels(&report.inputs, &report.outputs);
    m_driver->getLatencies(&report.inputLatency, &report.outputLatency);
    m_driver->getBufferSize(&report.minBufferSize, &report.maxBufferSize, &report.preferredBufferSize,
                            &report.granularity);
    m_driver->getSampleRate(&report.sampleRate);
    ASIOClockSource clocks[8] = {};
    long count = 8;
    if (m_driver->getClockSources(clocks, &count) == ASE_OK) {
        for (long i = 0; i < count && i < 8; ++i) {
            report.clockSources.emplace_back(clocks[i].name, strnlen(clocks[i].name, sizeof(clocks[i].name)));
        }
    }
    return report;
}

void AsioHost::Unload()
{
    if (m_driver != nullptr) {
        m_driver->Release();
        m_driver = nullptr;
        CoFreeUnusedLibraries();
    }
}

std::string Describe(const DriverReport& report)
{
    char line[512];
    std::string text;
    std::snprintf(line, sizeof(line), "driver \"%s\", version %ld\n", report.name.c_str(), report.version);
    text += line;
    if (!report.initialised) {
        std::snprintf(line, sizeof(line), "init failed: %s\n", report.errorMessage.c_str());
        return text + line;
    }
    std::snprintf(line, sizeof(line),
                  "%ld inputs, %ld outputs; latencies %ld in, %ld out; buffer sizes %ld to %ld, preferred %ld, "
                  "granularity %ld; %.0f Hz\n",
                  report.inputs, report.outputs, report.inputLatency, report.outputLatency, report.minBufferSize,
                  report.maxBufferSize, report.preferredBufferSize, report.granularity, report.sampleRate);
    text += line;
    for (const std::string& clock : report.clockSources) {
        text += "clock source \"" + clock + "\"\n";
    }
    return text;
}

bool RegisterServer(const char16_t* path)
{
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr) {
        return false;
    }
    auto registerServer = reinterpret_cast<LPFNCANUNLOADNOW>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
    const bool ok = registerServer != nullptr && registerServer() == S_OK;
    FreeLibrary(module);
    return ok;
}

}  // namespace asiohost
