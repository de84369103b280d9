// Device files from user mode: opening, DeviceIoControl synchronous and
// overlapped, GetOverlappedResult, cancelling, closing, and the Win32 errors
// a driver's status becomes.
#include "user_test_support.h"

#include "pool.h"
#include "verifier.h"

#include <gmock/gmock.h>

#include <array>
#include <cstring>
#include <future>

namespace usertest {
namespace {

using ::testing::ElementsAre;

using UserIoTest = UserModeTest;

TEST_F(UserIoTest, OpensTheInterfaceFromSetupDiAndFromTheCmList)
{
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USERTEST, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{sizeof(data)};
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USERTEST, 0, &data));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    std::vector<BYTE> storage(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(*detail);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
    std::u16string fromSetupDi = detail->DevicePath;
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));

    ULONG length = 0;
    GUID guid = GUID_DEVINTERFACE_USERTEST;
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&length, &guid, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    std::vector<WCHAR> list(length);
    ASSERT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, list.data(), length, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_SUCCESS);
    std::u16string fromCm = list.data();

    EXPECT_EQ(fromSetupDi, kDevicePath);
    EXPECT_EQ(fromCm, kDevicePath);
    for (const std::u16string& path : {fromSetupDi, fromCm}) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(file));
    }
    EXPECT_THAT(Events(), ElementsAre("CREATE", "CLEANUP", "CLOSE", "CREATE", "CLEANUP", "CLOSE"));
}

// The part of the path after the interface reaches the driver as the file's name.
TEST_F(UserIoTest, ReferenceStringBecomesTheFileName)
{
    GUID guid = GUID_DEVINTERFACE_USERTEST_CONTROL;
    WCHAR list[256];
    ASSERT_EQ(CM_Get_Device_Interface_ListW(&guid, nullptr, list, ARRAYSIZE(list), 0), CR_SUCCESS);
    EXPECT_EQ(std::u16string(list), u"\\\\?\\ROOT#USERIO#0000#{a7c0d6e1-2b3f-4c58-9e1d-0f6b2a4c8e93}\\control");
    HANDLE file = CreateFileW(list, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(LastCreateFileName(), u"\\control");
    CloseHandle(Open());
    EXPECT_EQ(LastCreateFileName(), u"");
    CloseHandle(file);
}

TEST_F(UserIoTest, OpenFailuresNameTheirCause)
{
    struct Case {
        const char16_t* path;
        DWORD disposition;
        DWORD error;
    };
    const Case cases[] = {
        {u"\\\\?\\ROOT#NOTHING#0000#{3e1f8b52-7c4d-4a96-b0e3-5d2a9c8f1b67}", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {u"C:\\lumo\\settings.bin", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {kDevicePath, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFileW(c.path, GENERIC_READ, 0, nullptr, c.disposition, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(Events().empty());
}

TEST_F(UserIoTest, DriverSeesAUserModeRequestOfTheCallingThreadAndProcess)
{
    HANDLE file = Open();
    ULONG value = 7;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_ECHO, &value, sizeof(value), &value, sizeof(value), &bytes,
                                nullptr));
    RequestSeen seen = LastRequest();
    EXPECT_EQ(seen.requestorMode, UserMode);
    EXPECT_NE(seen.fileObject, nullptr);
    EXPECT_EQ(seen.originalFileObject, seen.fileObject);
    EXPECT_EQ(seen.thread, KeGetCurrentThread());
    EXPECT_EQ(seen.process, app.Get());
    CloseHandle(file);
}

TEST_F(UserIoTest, BufferedOutputGetsExactlyInformationBytesBack)
{
    HANDLE file = Open(0);
    const std::array<BYTE, 6> input{1, 2, 3, 4, 5, 6};
    std::array<BYTE, 16> output;
    output.fill(0x55);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_ECHO, const_cast<BYTE*>(input.data()), input.size(),
                                output.data(), output.size(), &bytes, nullptr));
    EXPECT_EQ(bytes, input.size());
    EXPECT_EQ(std::memcmp(output.data(), input.data(), input.size()), 0);
    // The driver scribbled over the rest of the system buffer; none of it comes back.
    for (size_t i = input.size(); i < output.size(); ++i) {
        EXPECT_EQ(output[i], 0x55) << "byte " << i;
    }
    CloseHandle(file);
}

// IOCTL_USERTEST_COMPLETE writes nothing: what comes back is the system
// buffer as the I/O manager left it.
TEST_F(UserIoTest, CompletionStatusDecidesResultErrorAndCopyBack)
{
    struct Case {
        NTSTATUS status;
        ULONG information;
        BOOL result;
        DWORD error;
        DWORD bytes;
        bool copied;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 12, TRUE, ERROR_SUCCESS, 12, true},
        // A warning still copies, and still fails the call.
        {STATUS_BUFFER_OVERFLOW, 12, FALSE, ERROR_MORE_DATA, 12, true},
        {STATUS_INVALID_PARAMETER, 12, FALSE, ERROR_INVALID_PARAMETER, 0, false},
    };
    HANDLE file = Open(0);
    for (const Case& c : cases) {
        USERTEST_COMPLETION completion{c.status, c.information};
        std::array<BYTE, 16> output;
        output.fill(0x55);
        DWORD bytes = 0;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(DeviceIoControl(file, IOCTL_USERTEST_COMPLETE, &completion, sizeof(completion), output.data(),
                                  output.size(), &bytes, nullptr),
                  c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(bytes, c.bytes);
        if (c.copied) {
            // The input is at the start of the system buffer; the I/O manager
            // did not zero the rest, so the driver's carelessness shows as pool fill.
            EXPECT_EQ(std::memcmp(output.data(), &completion, sizeof(completion)), 0);
            ULONG fill;
            std::memcpy(&fill, output.data() + sizeof(completion), sizeof(fill));
            EXPECT_EQ(fill, platform::Pool::kUninitializedFill);
            EXPECT_EQ(output[12], 0x55);
        } else {
            EXPECT_EQ(output[0], 0x55);
        }
    }
    CloseHandle(file);
}

TEST_F(UserIoTest, DriverStatusesBecomeWin32Errors)
{
    struct Case {
        NTSTATUS status;
        DWORD error;
    };
    const Case cases[] = {
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_DEVICE_REMOVED, ERROR_DEVICE_REMOVED},
        {STATUS_DEVICE_DOES_NOT_EXIST, ERROR_DEV_NOT_EXIST},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_DEVICE_DATA_ERROR, ERROR_CRC},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        // A Win32 error carried in an NTSTATUS, and a status with no Win32 match.
        {static_cast<NTSTATUS>(0xC0070000 | ERROR_RETRY), ERROR_RETRY},
        {static_cast<NTSTATUS>(0xC0AB0001), ERROR_MR_MID_NOT_FOUND},
    };
    HANDLE file = Open(0);
    for (const Case& c : cases) {
        USERTEST_COMPLETION completion{c.status, 0};
        DWORD bytes = 0;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(DeviceIoControl(file, IOCTL_USERTEST_COMPLETE, &completion, sizeof(completion), nullptr, 0,
                                     &bytes, nullptr));
        EXPECT_EQ(GetLastError(), c.error) << std::hex << "status 0x" << static_cast<ULONG>(c.status);
    }
    CloseHandle(file);
}

TEST_F(UserIoTest, RequestsTheIoManagerRefusesNeverReachTheDriver)
{
    HANDLE readOnly = Open(0, GENERIC_READ);
    HANDLE readWrite = Open(0);
    ULONG value = 1;
    DWORD bytes = 0;
    ResetLog();

    struct Case {
        HANDLE file;
        DWORD code;
        void* input;
        DWORD inputLength;
        DWORD error;
    };
    const Case cases[] = {
        {readOnly, IOCTL_USERTEST_WRITE_ECHO, &value, sizeof(value), ERROR_ACCESS_DENIED},
        {readWrite, IOCTL_USERTEST_ECHO, nullptr, sizeof(value), ERROR_NOACCESS},
        {reinterpret_cast<HANDLE>(0x7ff0), IOCTL_USERTEST_ECHO, &value, sizeof(value), ERROR_INVALID_HANDLE},
        {INVALID_HANDLE_VALUE, IOCTL_USERTEST_ECHO, &value, sizeof(value), ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(DeviceIoControl(c.file, c.code, c.input, c.inputLength, &value, sizeof(value), &bytes, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(LastRequest().thread, nullptr);

    EXPECT_TRUE(DeviceIoControl(readWrite, IOCTL_USERTEST_WRITE_ECHO, &value, sizeof(value), &value, sizeof(value),
                                &bytes, nullptr));
    CloseHandle(readOnly);
    CloseHandle(readWrite);
}

TEST_F(UserIoTest, NeitherMethodHandsTheCallersPointersToTheDriver)
{
    HANDLE file = Open(0);
    auto* memory = static_cast<ULONG*>(Processes().AllocateUserMemory(app, PAGE_SIZE, platform::UserAccess::ReadWrite));
    memory[0] = 41;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_NEITHER, &memory[0], sizeof(ULONG), &memory[1], sizeof(ULONG),
                                &bytes, nullptr));
    EXPECT_EQ(memory[1], 42u);
    EXPECT_EQ(bytes, sizeof(ULONG));

    // Memory the process does not own fails the driver's probe.
    ULONG notUserMemory = 1;
    EXPECT_FALSE(DeviceIoControl(file, IOCTL_USERTEST_NEITHER, &notUserMemory, sizeof(ULONG), &memory[1],
                                 sizeof(ULONG), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    CloseHandle(file);
}

TEST_F(UserIoTest, PendedOverlappedRequestEndsThroughItsEventAndGetOverlappedResult)
{
    HANDLE file = Open();
    OverlappedWithEvent overlapped;
    USERTEST_PEND_RESULT result{};
    const LONGLONG start = NowMs();

    EXPECT_FALSE(Pend(file, &overlapped, &result, 5));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(StatusOf(overlapped), STATUS_PENDING);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // Waiting on the clock thread moves virtual time to the driver's timer.
    ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(NowMs() - start, 5);
    EXPECT_EQ(bytes, sizeof(result));
    EXPECT_EQ(result.Sequence, 1u);
    EXPECT_EQ(StatusOf(overlapped), STATUS_SUCCESS);
    EXPECT_EQ(overlapped.InternalHigh, sizeof(result));
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(file);
}

TEST_F(UserIoTest, OverlappedRequestWithoutEventSignalsTheFile)
{
    HANDLE file = Open();
    OVERLAPPED overlapped{};
    USERTEST_PEND_RESULT result{};
    EXPECT_FALSE(Pend(file, &overlapped, &result));
    EXPECT_EQ(WaitForSingleObject(file, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(CompletePendingRequests(STATUS_SUCCESS), 1u);
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_OBJECT_0);
    DWORD bytes = 1;
    EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 0u);
    CloseHandle(file);
}

// A synchronous file, and an overlapped file used without an OVERLAPPED,
// both make the call wait for a request that pends.
TEST_F(UserIoTest, CallWithoutOverlappedWaitsForThePendedRequest)
{
    for (DWORD flags : {DWORD{0}, DWORD{FILE_FLAG_OVERLAPPED}}) {
        HANDLE file = Open(flags);
        USERTEST_PEND_RESULT result{};
        const LONGLONG start = NowMs();
        EXPECT_TRUE(Pend(file, nullptr, &result, 3));
        EXPECT_EQ(NowMs() - start, 3);
        EXPECT_NE(result.Sequence, 0u);
        CloseHandle(file);
    }
}

TEST_F(UserIoTest, SynchronousFileCompletesAnOverlappedCallBeforeReturning)
{
    HANDLE file = Open(0);
    OverlappedWithEvent overlapped;
    USERTEST_PEND_RESULT result{};
    EXPECT_TRUE(Pend(file, &overlapped, &result, 2));
    EXPECT_EQ(StatusOf(overlapped), STATUS_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(file);
}

TEST_F(UserIoTest, CancelIoCancelsOnlyTheCallingThreadsRequestsOnThatFile)
{
    HANDLE first = Open();
    HANDLE second = Open();
    OverlappedWithEvent mine;
    OverlappedWithEvent onSecond;
    OverlappedWithEvent otherThreads;
    USERTEST_PEND_RESULT results[3]{};
    EXPECT_FALSE(Pend(first, &mine, &results[0]));
    EXPECT_FALSE(Pend(second, &onSecond, &results[1]));

    // Another thread of the process pends on the first file and waits to be let go.
    HANDLE issued = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Context {
        HANDLE file, issued, release;
        OVERLAPPED* overlapped;
        USERTEST_PEND_RESULT* result;
    } context{first, issued, release, &otherThreads, &results[2]};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* c = static_cast<Context*>(parameter);
            Pend(c->file, c->overlapped, c->result);
            SetEvent(c->issued);
            WaitForSingleObject(c->release, INFINITE);
            return 0;
        },
        &context, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(issued, INFINITE), WAIT_OBJECT_0);

    EXPECT_TRUE(CancelIo(first));
    DWORD bytes;
    EXPECT_FALSE(GetOverlappedResult(first, &mine, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(StatusOf(onSecond), STATUS_PENDING);
    EXPECT_EQ(StatusOf(otherThreads), STATUS_PENDING);
    // Nothing left of this thread's: still no failure.
    EXPECT_TRUE(CancelIo(first));

    // CancelIoEx reaches another thread's request, one OVERLAPPED at a time.
    EXPECT_TRUE(CancelIoEx(first, &otherThreads));
    EXPECT_EQ(StatusOf(otherThreads), STATUS_CANCELLED);
    EXPECT_EQ(StatusOf(onSecond), STATUS_PENDING);
    EXPECT_FALSE(CancelIoEx(first, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_TRUE(CancelIoEx(second, nullptr));
    EXPECT_EQ(StatusOf(onSecond), STATUS_CANCELLED);

    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    for (HANDLE handle : {thread, issued, release, first, second}) {
        CloseHandle(handle);
    }
}

TEST_F(UserIoTest, CloseHandleSendsCleanupThenCloseAndASecondCloseFails)
{
    HANDLE file = Open();
    OverlappedWithEvent overlapped;
    USERTEST_PEND_RESULT result{};
    EXPECT_FALSE(Pend(file, &overlapped, &result));

    EXPECT_TRUE(CloseHandle(file));
    EXPECT_THAT(Events(), ElementsAre("CREATE", "CLEANUP", "CLOSE"));
    // The driver ended the file's queued request at CLEANUP.
    EXPECT_EQ(StatusOf(overlapped), STATUS_CANCELLED);
    EXPECT_EQ(QueuedRequestCount(), 0u);

    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A request the driver keeps past CLEANUP holds the file: CLOSE waits for it.
TEST_F(UserIoTest, CloseWaitsForTheFilesLastRequest)
{
    HANDLE file = Open();
    OverlappedWithEvent overlapped;
    USERTEST_PEND_RESULT result{};
    EXPECT_FALSE(Pend(file, &overlapped, &result, 4, USERTEST_PEND_UNCANCELABLE));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_THAT(Events(), ElementsAre("CREATE", "CLEANUP"));

    // The timer DPC completes it; CLOSE goes out at the next call at PASSIVE_LEVEL.
    Clock().AdvanceMs(4);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(StatusOf(overlapped), STATUS_SUCCESS);
    EXPECT_EQ(result.Sequence, 1u);
    EXPECT_THAT(Events(), ElementsAre("CREATE", "CLEANUP", "CLOSE"));
}

TEST_F(UserIoTest, DirectMethodIsRefusedAndReported)
{
    platform::ViolationCapture capture;
    HANDLE file = Open(0);
    ULONG value = 0;
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(file, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x905, METHOD_OUT_DIRECT, FILE_ANY_ACCESS),
                                 &value, sizeof(value), &value, sizeof(value), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(capture.Count("DIRECT_IO_NOT_SUPPORTED"), 1u);
    CloseHandle(file);
}

TEST_F(UserIoTest, InformationBeyondTheOutputBufferIsReportedAndClamped)
{
    platform::ViolationCapture capture;
    HANDLE file = Open(0);
    USERTEST_COMPLETION completion{STATUS_SUCCESS, 64};
    std::array<BYTE, 24> output{};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(file, IOCTL_USERTEST_COMPLETE, &completion, sizeof(completion), output.data(), 16,
                                &bytes, nullptr));
    EXPECT_EQ(capture.Count("INFORMATION_EXCEEDS_OUTPUT_BUFFER"), 1u);
    EXPECT_EQ(output[16], 0);
    CloseHandle(file);
}

}  // namespace
}  // namespace usertest
