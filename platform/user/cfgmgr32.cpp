// The configuration manager's device-interface lists over the gateway's.
#include <cfgmgr32.h>

#include "device_path.h"
#include "gateway.h"
#include "verifier.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The list's paths, or CR_* when the call is refused.
CONFIGRET Paths(const GUID* classGuid, const WCHAR* deviceId, ULONG flags, std::vector<std::u16string>* paths,
                const std::source_location& caller)
{
    if (classGuid == nullptr) {
        return CR_INVALID_POINTER;
    }
    if ((flags & ~ULONG{CM_GET_DEVICE_INTERFACE_LIST_BITS}) != 0) {
        return CR_INVALID_FLAG;
    }
    if (deviceId != nullptr && deviceId[0] != 0) {
        platform::ReportViolation("UNSUPPORTED_BY_PLATFORM",
                                  "CM_Get_Device_Interface_List with a device instance id: the platform lists every "
                                  "device's interfaces of the class (pass NULL)",
                                  caller);
        return CR_INVALID_DEVICE_ID;
    }
    const bool allDevices = (flags & CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) != 0;
    for (const std::u16string& link : platform::gateway::InterfaceList(*classGuid, allDevices, caller)) {
        paths->push_back(platform::user::Win32PathFromNt(link));
    }
    return CR_SUCCESS;
}

// Each path with its terminator, then the list's own.
ULONG MultiStringLength(const std::vector<std::u16string>& paths)
{
    ULONG length = 1;
    for (const auto& path : paths) {
        length += static_cast<ULONG>(path.size() + 1);
    }
    return length;
}

}  // namespace

CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                             ULONG ulFlags, const std::source_location& Caller)
{
    if (pulLen == nullptr) {
        return CR_INVALID_POINTER;
    }
    std::vector<std::u16string> paths;
    if (CONFIGRET result = Paths(InterfaceClassGuid, pDeviceID, ulFlags, &paths, Caller); result != CR_SUCCESS) {
        return result;
    }
    *pulLen = MultiStringLength(paths);
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID, PZZWSTR Buffer,
                                        ULONG BufferLen, ULONG ulFlags, const std::source_location& Caller)
{
    if (Buffer == nullptr || BufferLen == 0) {
        return CR_INVALID_POINTER;
    }
    std::vector<std::u16string> paths;
    if (CONFIGRET result = Paths(InterfaceClassGuid, pDeviceID, ulFlags, &paths, Caller); result != CR_SUCCESS) {
        return result;
    }
    // The list may have grown since its size was asked for; the caller asks again.
    if (MultiStringLength(paths) > BufferLen) {
        return CR_BUFFER_SMALL;
    }
    WCHAR* out = Buffer;
    for (const auto& path : paths) {
        out = std::copy(path.begin(), path.end(), out);
        *out++ = 0;
    }
    *out = 0;
    return CR_SUCCESS;
}
