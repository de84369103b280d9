// ole32's in-process activation: per-thread apartments, class objects from
// the modules that HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 names, and
// the GUID text forms.
#include <objbase.h>

#include "gateway.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The thread's CoInitialize count and model, and the process state it was
// counted in.
struct Apartment {
    ULONG count = 0;
    DWORD model = COINIT_MULTITHREADED;
    uint64_t process = 0;
};
thread_local Apartment t_apartment;

// What COM keeps per process: its initialised threads and the modules it
// loaded. `serial` tells this process's state from that of an ended process
// that had the same id.
struct ProcessCom {
    uint64_t serial = 0;
    ULONG threads = 0;
    std::vector<HMODULE> modules;
};

struct ComState {
    std::mutex lock;
    std::map<ULONG, ProcessCom> processes;
    uint64_t nextSerial = 1;
};

ComState& State()
{
    static ComState state;
    return state;
}

// The calling thread's apartment. A thread of the emulation can outlive the
// process it initialised COM in and run in another one later (a test thread
// does); there it starts with no apartment, as a new thread would.
Apartment& CurrentApartment(const std::source_location& caller)
{
    Apartment& apartment = t_apartment;
    if (apartment.count != 0) {
        std::lock_guard guard(State().lock);
        auto it = State().processes.find(platform::gateway::CurrentProcessId(caller));
        if (it == State().processes.end() || it->second.serial != apartment.process) {
            apartment = Apartment{};
        }
    }
    return apartment;
}

// An export as the function it is (through the type that matches any function).
template <typename Function>
Function Entry(FARPROC address)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Parses `digits` hexadecimal digits at `text`.
bool Hex(const char16_t* text, int digits, uint64_t* value)
{
    uint64_t result = 0;
    for (int i = 0; i < digits; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0) {
            return false;
        }
        result = (result << 4) | static_cast<uint64_t>(digit);
    }
    *value = result;
    return true;
}

bool ParseGuid(LPCOLESTR text, GUID* guid)
{
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (text == nullptr || std::char_traits<char16_t>::length(text) != 38 || text[0] != u'{' || text[9] != u'-' ||
        text[14] != u'-' || text[19] != u'-' || text[24] != u'-' || text[37] != u'}') {
        return false;
    }
    uint64_t data1 = 0;
    uint64_t data2 = 0;
    uint64_t data3 = 0;
    if (!Hex(text + 1, 8, &data1) || !Hex(text + 10, 4, &data2) || !Hex(text + 15, 4, &data3)) {
        return false;
    }
    GUID result{static_cast<ULONG>(data1), static_cast<USHORT>(data2), static_cast<USHORT>(data3), {}};
    static constexpr int kByteOffsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        uint64_t byte = 0;
        if (!Hex(text + kByteOffsets[i], 2, &byte)) {
            return false;
        }
        result.Data4[i] = static_cast<UCHAR>(byte);
    }
    *guid = result;
    return true;
}

// The module the class is registered with, from its InprocServer32 default value.
HRESULT ServerPath(REFCLSID clsid, std::u16string* path, const std::source_location& caller)
{
    WCHAR clsidText[39];
    StringFromGUID2(clsid, clsidText, 39);
    const std::u16string keyPath = std::u16string(u"CLSID\\") + clsidText + u"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key, caller) != ERROR_SUCCESS) {
        return REGDB_E_CLASSNOTREG;
    }
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    LSTATUS error = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &bytes, caller);
    std::vector<BYTE> data(bytes);
    if (error == ERROR_SUCCESS && bytes != 0) {
        error = RegQueryValueExW(key, nullptr, nullptr, &type, data.data(), &bytes, caller);
    }
    RegCloseKey(key, caller);
    if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || bytes < sizeof(WCHAR)) {
        return REGDB_E_CLASSNOTREG;
    }
    // The stored text need not be terminated: take it up to its first null.
    std::u16string text(bytes / sizeof(WCHAR), u'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(WCHAR));
    *path = text.substr(0, text.find(u'\0'));
    return path->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit, const std::source_location& Caller)
{
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    Apartment& apartment = CurrentApartment(Caller);
    if (apartment.count != 0) {
        if (apartment.model != model) {
            return RPC_E_CHANGED_MODE;
        }
        ++apartment.count;
        return S_FALSE;
    }
    apartment.count = 1;
    apartment.model = model;
    const ULONG process = platform::gateway::CurrentProcessId(Caller);
    bool first = false;
    {
        std::lock_guard guard(State().lock);
        first = !State().processes.contains(process);
        ProcessCom& state = State().processes[process];
        if (first) {
            state.serial = State().nextSerial++;
        }
        ++state.threads;
        apartment.process = state.serial;
    }
    if (first) {
        // A process that ends without uninitialising takes COM's state with it.
        platform::gateway::AtProcessExit(
            [process] {
                std::lock_guard guard(State().lock);
                State().processes.erase(process);
            },
            Caller);
    }
    return S_OK;
}

HRESULT CoInitialize(LPVOID pvReserved, const std::source_location& Caller)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED, Caller);
}

void CoUninitialize(const std::source_location& Caller)
{
    Apartment& apartment = CurrentApartment(Caller);
    if (apartment.count == 0 || --apartment.count != 0) {
        return;
    }
    std::vector<HMODULE> modules;
    {
        std::lock_guard guard(State().lock);
        auto it = State().processes.find(platform::gateway::CurrentProcessId(Caller));
        if (it == State().processes.end() || --it->second.threads != 0) {
            return;
        }
        modules.swap(it->second.modules);
        State().processes.erase(it);
    }
    // COM's last thread in the process lets go of every server it loaded.
    for (HMODULE module : modules) {
        FreeLibrary(module, Caller);
    }
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv,
                         const std::source_location& Caller)
{
    if (ppv == nullptr) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    if (CurrentApartment(Caller).count == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    std::u16string path;
    if (HRESULT hr = ServerPath(rclsid, &path, Caller); FAILED(hr)) {
        return hr;
    }
    HMODULE module = LoadLibraryW(path.c_str(), Caller);
    if (module == nullptr) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    auto getClassObject = Entry<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject", Caller));
    if (getClassObject == nullptr) {
        FreeLibrary(module, Caller);
        return CO_E_ERRORINDLL;
    }
    bool initialised = true;
    {
        // COM keeps one load of each server per process, until it unloads it.
        // The state was made with the apartment and goes when the process
        // ends; never made here, where no end would take it.
        std::lock_guard guard(State().lock);
        auto it = State().processes.find(platform::gateway::CurrentProcessId(Caller));
        if (it == State().processes.end()) {
            initialised = false;  // its last COM thread has just left
        } else if (std::find(it->second.modules.begin(), it->second.modules.end(), module) ==
                   it->second.modules.end()) {
            it->second.modules.push_back(module);
            module = nullptr;
        }
    }
    if (module != nullptr) {
        FreeLibrary(module, Caller);
    }
    if (!initialised) {
        return CO_E_NOTINITIALIZED;
    }
    return getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv,
                         const std::source_location& Caller)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<LPVOID*>(&factory), Caller);
    if (FAILED(hr)) {
        return hr;
    }
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

void CoFreeUnusedLibraries(const std::source_location& Caller)
{
    std::vector<HMODULE> modules;
    {
        std::lock_guard guard(State().lock);
        auto it = State().processes.find(platform::gateway::CurrentProcessId(Caller));
        if (it == State().processes.end()) {
            return;
        }
        modules = it->second.modules;
    }
    for (HMODULE module : modules) {
        auto canUnload = Entry<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow", Caller));
        if (canUnload == nullptr || canUnload() != S_OK) {
            continue;
        }
        {
            std::lock_guard guard(State().lock);
            auto it = State().processes.find(platform::gateway::CurrentProcessId(Caller));
            if (it == State().processes.end() || std::erase(it->second.modules, module) == 0) {
                continue;  // COM let go of it meanwhile
            }
        }
        FreeLibrary(module, Caller);
    }
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid)
{
    if (pclsid == nullptr) {
        return E_INVALIDARG;
    }
    return ParseGuid(lpsz, pclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid)
{
    if (lpiid == nullptr) {
        return E_INVALIDARG;
    }
    return ParseGuid(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    if (lpsz == nullptr || cchMax < 39) {
        return 0;
    }
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(rguid.Data1), rguid.Data2, rguid.Data3, rguid.Data4[0], rguid.Data4[1],
                  rguid.Data4[2], rguid.Data4[3], rguid.Data4[4], rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
    for (int i = 0; i < 39; ++i) {
        lpsz[i] = static_cast<char16_t>(text[i]);
    }
    return 39;
}
