#include "cntrl_user_client.h"

namespace cntrltest {

std::vector<std::u16string> CntrlInterfacePathsFromSetupDi()
{
    std::vector<std::u16string> paths;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_CNTRL_INTERFACE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return paths;
    }
    SP_DEVICE_INTERFACE_DATA data{sizeof(data)};
    for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_CNTRL_INTERFACE, index, &data); ++index) {
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
        std::vector<BYTE> storage(required);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
        detail->cbSize = sizeof(*detail);
        if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
            paths.emplace_back(detail->DevicePath);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

std::vector<std::u16string> CntrlInterfacePathsFromCmList()
{
    std::vector<std::u16string> paths;
    GUID guid = GUID_CNTRL_INTERFACE;
    ULONG length = 0;
    if (CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
            CR_SUCCESS ||
        length == 0) {
        return paths;
    }
    std::vector<WCHAR> list(length);
    if (CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
        CR_SUCCESS) {
        return paths;
    }
    for (const WCHAR* entry = list.data(); *entry != 0; entry += std::char_traits<char16_t>::length(entry) + 1) {
        paths.emplace_back(entry);
    }
    return paths;
}

CNTRL_COMMAND_BLOCK CommandBlock(uint32_t commandClass, uint32_t command)
{
    CNTRL_COMMAND_BLOCK block{};
    block.Class = commandClass;
    block.Command = command;
    return block;
}

bool CntrlClient::OpenPath(const std::u16string& path)
{
    Close();
    m_file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return m_file != INVALID_HANDLE_VALUE;
}

bool CntrlClient::Handshake()
{
    CNTRL_COMMAND_BLOCK block = CommandBlock(CNTRL_CLASS_GENERAL, GENERAL_CMD_GET_VERSION);
    block.Flag = CNTRL_VERSION_PROBE;
    block.Buffer = CNTRL_VERSION_PROBE;
    IoAnswer answer = Command(block);
    return answer.ok && block.Flag == CNTRL_VERSION_MAJOR &&
           static_cast<uint32_t>(block.Buffer) == CNTRL_VERSION_MINOR;
}

bool CntrlClient::Open()
{
    for (const std::u16string& path : CntrlInterfacePathsFromSetupDi()) {
        if (OpenPath(path) && Handshake()) {
            return true;
        }
        Close();
    }
    return false;
}

void CntrlClient::Close()
{
    if (m_file != INVALID_HANDLE_VALUE) {
        CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
    }
}

IoAnswer CntrlClient::Control(DWORD code, void* input, DWORD inputLength, void* output, DWORD outputLength)
{
    IoAnswer answer;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DeviceIoControl(m_file, code, input, inputLength, output, outputLength, &answer.bytes, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = GetOverlappedResult(m_file, &overlapped, &answer.bytes, TRUE);
    }
    answer.ok = ok != FALSE;
    answer.error = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(overlapped.hEvent);
    return answer;
}

IoAnswer CntrlClient::Command(CNTRL_COMMAND_BLOCK& block)
{
    return Control(IOCTL_CNTRL_COMMAND, &block, sizeof(block), &block, sizeof(block));
}

NotifyRequest::NotifyRequest()
{
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

NotifyRequest::~NotifyRequest()
{
    CloseHandle(overlapped.hEvent);
}

bool NotifyRequest::Post(HANDLE file, uint32_t command, DWORD outputLength, uint32_t missedCount)
{
    block = {};
    block.Class = CNTRL_CLASS_ASIO;
    block.Command = command;
    block.MissedCount = missedCount;
    ResetEvent(overlapped.hEvent);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(file, IOCTL_CNTRL_NOTIFY, &block, sizeof(block), &block, outputLength, &bytes,
                              &overlapped);
    return !ok && GetLastError() == ERROR_IO_PENDING;
}

bool NotifyRequest::Done() const
{
    return HasOverlappedIoCompleted(&overlapped);
}

IoAnswer NotifyRequest::Result(HANDLE file)
{
    IoAnswer answer;
    BOOL ok = GetOverlappedResult(file, &overlapped, &answer.bytes, FALSE);
    answer.ok = ok != FALSE;
    answer.error = ok ? ERROR_SUCCESS : GetLastError();
    return answer;
}

}  // namespace cntrltest
