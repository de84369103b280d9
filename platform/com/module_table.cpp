// The loader: installed module images, the modules each process has loaded
// with their load counts, DllMain's process attach and detach, exports.
#include "module_image.h"

#include "gateway.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace platform::com {

namespace {

// Module handles are addresses no one dereferences: one 16 MB slot per
// image, above where a 64-bit process's DLLs usually sit.
constexpr ULONG_PTR kFirstModuleBase = 0x7FF810000000;
constexpr ULONG_PTR kModuleSlot = 0x1000000;

struct Installed {
    std::u16string path;
    ModuleImage image;
    HMODULE handle;
    bool present = true;  // false once uninstalled: loaded copies live on
};

struct Loaded {
    ULONG count = 0;
};

char16_t Fold(char16_t c)
{
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool SameName(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

std::u16string_view FileNameOf(std::u16string_view path)
{
    const size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

struct Loader {
    // The loader lock: held while DllMain runs, and recursive as Windows' is,
    // so that DllMain may call the loader.
    std::recursive_mutex lock;
    std::vector<std::unique_ptr<Installed>> images;
    // Process id -> module handle -> load count.
    std::map<ULONG, std::map<HMODULE, Loaded>> processes;
    std::set<ULONG> watched;

    // The calling process's loaded modules, or NULL when it has loaded none.
    std::map<HMODULE, Loaded>* ModulesOf(ULONG process)
    {
        auto it = processes.find(process);
        return it == processes.end() ? nullptr : &it->second;
    }

    // The image of a module the process has loaded, or NULL.
    Installed* LoadedImage(ULONG process, HMODULE handle)
    {
        auto* modules = ModulesOf(process);
        return modules != nullptr && modules->contains(handle) ? ByHandle(handle) : nullptr;
    }

    Installed* ByHandle(HMODULE handle)
    {
        for (auto& image : images) {
            if (image->handle == handle) {
                return image.get();
            }
        }
        return nullptr;
    }

    // A full path matches whole; a bare name matches the file name.
    Installed* ByName(std::u16string_view name)
    {
        const bool bare = name.find_first_of(u"\\/") == std::u16string_view::npos;
        for (auto& image : images) {
            if (image->present && SameName(bare ? FileNameOf(image->path) : std::u16string_view(image->path), name)) {
                return image.get();
            }
        }
        return nullptr;
    }
};

Loader& TheLoader()
{
    static Loader loader;
    return loader;
}

// A process that ends loses its modules (as at TerminateProcess: no detach).
void WatchProcess(Loader& loader, ULONG process, const std::source_location& caller)
{
    if (!loader.watched.insert(process).second) {
        return;
    }
    platform::gateway::AtProcessExit(
        [process] {
            Loader& loader = TheLoader();
            std::lock_guard guard(loader.lock);
            loader.processes.erase(process);
            loader.watched.erase(process);
        },
        caller);
}

}  // namespace

void InstallModule(std::u16string_view path, const ModuleImage& image)
{
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    for (auto& installed : loader.images) {
        if (SameName(installed->path, path)) {
            installed->image = image;
            installed->present = true;
            return;
        }
    }
    auto handle = reinterpret_cast<HMODULE>(kFirstModuleBase + loader.images.size() * kModuleSlot);
    loader.images.push_back(std::make_unique<Installed>(Installed{std::u16string(path), image, handle}));
}

void UninstallModule(std::u16string_view path)
{
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    for (auto& installed : loader.images) {
        if (SameName(installed->path, path)) {
            installed->present = false;
        }
    }
}

ULONG LoadCount(HMODULE module)
{
    Loader& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    auto process = loader.processes.find(platform::gateway::CurrentProcessId(std::source_location::current()));
    if (process == loader.processes.end()) {
        return 0;
    }
    auto it = process->second.find(module);
    return it == process->second.end() ? 0 : it->second.count;
}

}  // namespace platform::com

using platform::com::Installed;
using platform::com::TheLoader;

HMODULE LoadLibraryW(LPCWSTR lpLibFileName, const std::source_location& Caller)
{
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    Installed* image = loader.ByName(lpLibFileName);
    if (image == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    const ULONG process = platform::gateway::CurrentProcessId(Caller);
    auto& loaded = loader.processes[process][image->handle];
    if (++loaded.count == 1) {
        platform::com::WatchProcess(loader, process, Caller);
        platform::gateway::LoaderLockScope underLoaderLock;
        if (image->image.entryPoint != nullptr &&
            !image->image.entryPoint(image->handle, DLL_PROCESS_ATTACH, nullptr)) {
            // A refused attach is followed by a detach, and the module is not kept.
            image->image.entryPoint(image->handle, DLL_PROCESS_DETACH, nullptr);
            loader.processes[process].erase(image->handle);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return image->handle;
}

BOOL FreeLibrary(HMODULE hLibModule, const std::source_location& Caller)
{
    auto& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    auto* modules = loader.ModulesOf(platform::gateway::CurrentProcessId(Caller));
    auto it = modules != nullptr ? modules->find(hLibModule) : std::map<HMODULE, platform::com::Loaded>::iterator{};
    if (modules == nullptr || it == modules->end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    if (--it->second.count == 0) {
        modules->erase(it);
        Installed* image = loader.ByHandle(hLibModule);
        if (image != nullptr && image->image.entryPoint != nullptr) {
            platform::gateway::LoaderLockScope underLoaderLock;
            image->image.entryPoint(hLibModule, DLL_PROCESS_DETACH, nullptr);
        }
    }
    return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName, const std::source_location& Caller)
{
    auto& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    Installed* image = loader.LoadedImage(platform::gateway::CurrentProcessId(Caller), hModule);
    if (image == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Ordinals (a name pointer below 64K) are not emulated.
    if (reinterpret_cast<ULONG_PTR>(lpProcName) > 0xFFFF) {
        for (const auto& entry : image->image.exports) {
            if (std::strcmp(entry.name, lpProcName) == 0) {
                return entry.address;
            }
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize, const std::source_location& Caller)
{
    auto& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    Installed* image = loader.LoadedImage(platform::gateway::CurrentProcessId(Caller), hModule);
    if (image == nullptr || lpFilename == nullptr || nSize == 0) {
        SetLastError(image == nullptr ? ERROR_MOD_NOT_FOUND : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::u16string& path = image->path;
    if (path.size() + 1 > nSize) {
        std::copy_n(path.begin(), nSize - 1, lpFilename);
        lpFilename[nSize - 1] = u'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(path.begin(), path.end(), lpFilename);
    lpFilename[path.size()] = u'\0';
    return static_cast<DWORD>(path.size());
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule, const std::source_location& Caller)
{
    // Threads never reach DllMain here (their exit only counts as needing the
    // loader lock), so there is nothing to turn off.
    auto& loader = TheLoader();
    std::lock_guard guard(loader.lock);
    if (loader.ByHandle(hLibModule) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
