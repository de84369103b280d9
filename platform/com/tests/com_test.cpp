// The module loader and COM activation through the registry.
#include "com_test_support.h"

#include "verifier.h"

#include <chrono>
#include <thread>

namespace comtest {
namespace {

class ComActivationTest : public ComTest {
protected:
    ComActivationTest() : installation(kServerPath, TestServerImage()) {}

    // What the server's DllRegisterServer writes, written by loading it.
    void RegisterServer()
    {
        HMODULE module = LoadLibraryW(kServerPath);
        ASSERT_NE(module, nullptr);
        auto registerServer = reinterpret_cast<LPFNCANUNLOADNOW>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
        ASSERT_NE(registerServer, nullptr);
        ASSERT_EQ(registerServer(), S_OK);
        FreeLibrary(module);
        ResetCounters();
    }

    platform::com::ModuleInstallation installation;
};

TEST_F(ComActivationTest, LoadLibraryAttachesOncePerProcessAndDetachesAtTheLastFree)
{
    HMODULE byPath = LoadLibraryW(kServerPath);
    HMODULE byName = LoadLibraryW(u"testserver.DLL");
    ASSERT_NE(byPath, nullptr);
    EXPECT_EQ(byName, byPath);
    EXPECT_EQ(Counters().attaches, 1);
    EXPECT_EQ(platform::com::LoadCount(byPath), 2u);

    WCHAR path[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(byPath, path, MAX_PATH), std::char_traits<char16_t>::length(kServerPath));
    EXPECT_EQ(std::u16string(path), kServerPath);
    WCHAR shortPath[4];
    EXPECT_EQ(GetModuleFileNameW(byPath, shortPath, 4), 4u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(shortPath), u"C:\\");

    EXPECT_NE(GetProcAddress(byPath, "DllGetClassObject"), nullptr);
    EXPECT_EQ(GetProcAddress(byPath, "DllMissing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    EXPECT_TRUE(FreeLibrary(byPath));
    EXPECT_EQ(Counters().detaches, 0);
    EXPECT_TRUE(FreeLibrary(byPath));
    EXPECT_EQ(Counters().detaches, 1);
    EXPECT_FALSE(FreeLibrary(byPath));
    EXPECT_EQ(GetProcAddress(byPath, "DllGetClassObject"), nullptr);

    EXPECT_EQ(LoadLibraryW(u"C:\\Elsewhere\\TestServer.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ComActivationTest, EachProcessLoadsOnItsOwnAndLosesItsModulesWhenItEnds)
{
    HMODULE inHost = LoadLibraryW(kServerPath);
    platform::ProcessReference other(Processes().Create("other.exe"));
    {
        platform::ProcessScope inOther(other.Get());
        EXPECT_EQ(platform::com::LoadCount(inHost), 0u);
        // The same handle in every process, as a DLL's base usually is.
        EXPECT_EQ(LoadLibraryW(kServerPath), inHost);
        EXPECT_EQ(Counters().attaches, 2);
    }
    Processes().End(other.Get(), STATUS_SUCCESS);
    EXPECT_EQ(platform::com::LoadCount(inHost), 1u);
    FreeLibrary(inHost);
}

TEST_F(ComActivationTest, CreateInstanceNeedsAnInitialisedThreadAndARegisteredClass)
{
    IUnknown* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);

    // Registered, but the file is gone.
    RegisterServer();
    platform::com::UninstallModule(kServerPath);
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    CoUninitialize();
    CoUninitialize();
}

TEST_F(ComActivationTest, ServerStaysLoadedWhileObjectsLiveAndUnloadsWhenAsked)
{
    RegisterServer();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, CLSID_TestWidget,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Counters().liveObjects, 1);
    EXPECT_EQ(Counters().attaches, 1);

    CoFreeUnusedLibraries();
    EXPECT_EQ(Counters().detaches, 0);
    object->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(Counters().detaches, 1);

    // Loaded again on demand, and let go with COM's last thread.
    ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    object->Release();
    EXPECT_EQ(Counters().attaches, 2);
    CoUninitialize();
    EXPECT_EQ(Counters().detaches, 2);
}

// A module that starts a thread at attach and, at detach, tells it to end and
// waits for it: the pattern that deadlocks on Windows, where the thread's exit
// needs the loader lock that DllMain holds.
struct ThreadOwningModule {
    static inline HANDLE stop = nullptr;
    static inline HANDLE thread = nullptr;
    static inline DWORD waitResult = 0;
    static inline DWORD waitError = 0;

    static BOOL WINAPI Main(HINSTANCE, DWORD reason, LPVOID)
    {
        if (reason == DLL_PROCESS_ATTACH) {
            stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            thread = CreateThread(
                nullptr, 0, [](LPVOID) -> DWORD { return WaitForSingleObject(stop, INFINITE); }, nullptr, 0, nullptr);
        } else if (reason == DLL_PROCESS_DETACH) {
            SetEvent(stop);
            // Time enough for a running thread to return from its body.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            waitResult = WaitForSingleObject(thread, INFINITE);
            waitError = GetLastError();
        }
        return TRUE;
    }
};

TEST_F(ComTest, DllMainWaitingForARunningThreadsExitIsReportedAsADeadlock)
{
    static const platform::com::ModuleImage image{&ThreadOwningModule::Main, {}};
    platform::com::ModuleInstallation installation(u"C:\\Test\\Waiter.dll", image);

    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "the thread had ended" : "the thread still ran");
        platform::ViolationCapture violations;
        HMODULE module = LoadLibraryW(u"C:\\Test\\Waiter.dll");
        ASSERT_NE(module, nullptr);
        ASSERT_NE(ThreadOwningModule::thread, nullptr);
        if (stopFirst) {
            // Ended outside DllMain: waiting for a thread that has ended is allowed.
            SetEvent(ThreadOwningModule::stop);
            ASSERT_EQ(WaitForSingleObject(ThreadOwningModule::thread, INFINITE), WAIT_OBJECT_0);
        }
        // Without stopFirst, the thread's body returns while DllMain holds the
        // loader lock, but its exit waits for DllMain to return, however the
        // threads are scheduled.
        EXPECT_TRUE(FreeLibrary(module));

        if (stopFirst) {
            EXPECT_EQ(ThreadOwningModule::waitResult, WAIT_OBJECT_0);
            EXPECT_EQ(violations.Count("WAIT_FOR_THREAD_UNDER_LOADER_LOCK"), 0u);
        } else {
            EXPECT_EQ(ThreadOwningModule::waitResult, WAIT_FAILED);
            EXPECT_EQ(ThreadOwningModule::waitError, static_cast<DWORD>(ERROR_POSSIBLE_DEADLOCK));
            EXPECT_EQ(violations.Count("WAIT_FOR_THREAD_UNDER_LOADER_LOCK"), 1u);
        }
        // Outside the loader lock the same wait is allowed.
        EXPECT_EQ(WaitForSingleObject(ThreadOwningModule::thread, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(violations.Count("WAIT_FOR_THREAD_UNDER_LOADER_LOCK"), stopFirst ? 0u : 1u);
        CloseHandle(ThreadOwningModule::thread);
        CloseHandle(ThreadOwningModule::stop);
    }
}

// A thread that initialised COM in a process that ended without
// uninitialising (JUCE's ASIO host never does) and now runs in another one
// starts there with no apartment, as a new thread would; and what COM kept
// for a process is gone with it, also for the next process with that id
// (each machine numbers its processes from the same id on).
TEST(ComProcessLifetimeTest, AThreadOutlivingItsProcessStartsAfreshAndAReusedIdFindsNothingKept)
{
    ResetCounters();
    platform::com::ModuleInstallation installation(kServerPath, TestServerImage());
    std::shared_ptr<platform::RegistryHive> hive;
    for (int machineNumber = 0; machineNumber < 2; ++machineNumber) {
        SCOPED_TRACE(testing::Message() << "machine " << machineNumber);
        platform::MachineOptions options;
        options.registryHive = hive;
        platform::Machine machine(std::move(options));
        platform::ProcessManager& processes = machine.GetKernel().Processes();
        for (const char* name : {"first.exe", "second.exe"}) {
            SCOPED_TRACE(name);
            platform::ProcessReference process(processes.Create(name));
            {
                platform::ProcessScope inProcess(process.Get());
                if (hive == nullptr) {
                    HMODULE module = LoadLibraryW(kServerPath);
                    ASSERT_NE(module, nullptr);
                    auto registerServer = reinterpret_cast<LPFNCANUNLOADNOW>(
                        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
                    ASSERT_EQ(registerServer(), S_OK);
                    FreeLibrary(module);
                    hive = machine.Hive();
                }
                EXPECT_EQ(CoInitialize(nullptr), S_OK);
                const int detaches = Counters().detaches.load();
                IUnknown* object = nullptr;
                ASSERT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                           reinterpret_cast<void**>(&object)),
                          S_OK);
                // The server this process loaded stays while its object lives.
                EXPECT_EQ(Counters().detaches.load(), detaches);
                object->Release();
            }
            processes.End(process.Get(), STATUS_SUCCESS);
        }
    }
}

TEST(GuidTextTest, ParsesTheRegistryFormOnly)
{
    struct Case {
        const char16_t* text;
        HRESULT expected;
    };
    const Case cases[] = {
        {u"{6A1C9E52-3B7D-4F08-9D21-55C0E4A7B913}", S_OK},
        {u"{6a1c9e52-3b7d-4f08-9d21-55c0e4a7b913}", S_OK},
        {u"6A1C9E52-3B7D-4F08-9D21-55C0E4A7B913", CO_E_CLASSSTRING},
        {u"{6A1C9E52-3B7D-4F08-9D21-55C0E4A7B91}", CO_E_CLASSSTRING},
        {u"{6A1C9E52-3B7D-4F08-9D2155-C0E4A7B913}", CO_E_CLASSSTRING},
        {u"{6A1C9E5G-3B7D-4F08-9D21-55C0E4A7B913}", CO_E_CLASSSTRING},
        {u"", CO_E_CLASSSTRING},
    };
    for (const Case& c : cases) {
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(clsid, CLSID_TestWidget);
        }
    }
    WCHAR text[39];
    EXPECT_EQ(StringFromGUID2(CLSID_TestWidget, text, 38), 0);
    EXPECT_EQ(StringFromGUID2(CLSID_TestWidget, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{6A1C9E52-3B7D-4F08-9D21-55C0E4A7B913}");
}

}  // namespace
}  // namespace comtest
