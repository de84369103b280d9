// The ASIO driver's tests: Lumoi2Asio.dll installed on a machine where
// Lumoi2DRV runs on a simulated Lumo i2, a setup process that registers it,
// and an ASIO host process that the test thread runs in.
#pragma once

#include "com_server.h"
#include "module_definition.h"

#include "device_handle_set.h"
#include "driver_test_support.h"
#include "registry.h"

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace asiotest {

inline constexpr char16_t kInstallPath[] = u"C:\\Program Files\\ZOV\\Lumo i2\\Lumoi2Asio.dll";
inline constexpr char16_t kClsidText[] = u"{346D6B27-8648-467B-9BF7-54ED7833C739}";

// Every key below `path` with its values, as "key|value" -> data, for
// comparing the registry before and after.
inline std::map<std::u16string, platform::RegistryValue> Dump(platform::RegistryHive& hive, std::u16string path)
{
    std::map<std::u16string, platform::RegistryValue> entries;
    platform::RegistryHive::Key* key = hive.FindKey(path);
    if (key == nullptr) {
        return entries;
    }
    entries[path + u"|<key>"] = {};
    for (const std::u16string& name : hive.ValueNames(key)) {
        entries[path + u"|" + name] = *hive.GetValue(key, name);
    }
    for (const std::u16string& sub : hive.SubkeyNames(key)) {
        entries.merge(Dump(hive, path + u"\\" + sub));
    }
    return entries;
}

class AsioDriverTest : public cntrltest::StartedDriverTest {
protected:
    AsioDriverTest() : installation(kInstallPath, Lumoi2AsioImage()) {}

    void SetUp() override
    {
        StartedDriverTest::SetUp();
        host = platform::ProcessReference(Processes().Create("asiohost.exe"));
        inHost.emplace(host.Get());
    }

    void TearDown() override { inHost.reset(); }

    platform::ProcessManager& Processes() { return machine.GetKernel().Processes(); }
    platform::RegistryHive& Hive() { return *machine.Hive(); }

    // regsvr32 [/u] in a process of its own: the export's answer.
    HRESULT RunRegsvr32(const char* exportName)
    {
        platform::ProcessReference setup(Processes().Create("regsvr32.exe"));
        HRESULT hr = E_FAIL;
        {
            platform::ProcessScope inSetup(setup.Get());
            HMODULE module = LoadLibraryW(kInstallPath);
            if (module == nullptr) {
                return E_FAIL;
            }
            auto entry = reinterpret_cast<LPFNCANUNLOADNOW>(
                reinterpret_cast<void (*)()>(GetProcAddress(module, exportName)));
            hr = entry != nullptr ? entry() : E_FAIL;
            FreeLibrary(module);
        }
        Processes().End(setup.Get(), STATUS_SUCCESS);
        return hr;
    }

    // A control panel in a process of its own, through the driver-access
    // library; the test thread is in the host process again afterwards.
    void FromPanel(const std::function<void(DeviceHandleSet&)>& body)
    {
        platform::ProcessReference panelProcess(Processes().Create("Lumo_i2_Control.exe"));
        {
            inHost.reset();
            platform::ProcessScope inPanel(panelProcess.Get());
            DeviceHandleSet set;
            ASSERT_GT(set.open(), 0);
            set.selectFromEnd(0);
            body(set);
            set.closeAll();
        }
        Processes().End(panelProcess.Get(), STATUS_SUCCESS);
        inHost.emplace(host.Get());
    }

    platform::com::ModuleInstallation installation;
    platform::ProcessReference host;
    std::optional<platform::ProcessScope> inHost;
};

}  // namespace asiotest
