// The pipe server, the device-change window and the control panel's start.
#include "asio_pipe_server.h"

#include "asio_direct_sound.h"

#include <dbt.h>
#include <winreg.h>

#include "cntrl_interface.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr DWORD kPipeBufferSize = kAsioPipeMessageSize;
constexpr DWORD kPipeDefaultTimeoutMs = 120000;
// A client that connects and sends nothing would hold the one instance, and
// every later message would be lost: it gets this long.
constexpr DWORD kClientTimeoutMs = 1000;
constexpr SIZE_T kPipeThreadStack = 4096;

constexpr char16_t kListenerClass[] = u"ZovASIODeviceListener";
constexpr UINT_PTR kListenerTimerId = 4711;
constexpr UINT kListenerTimerMs = 500;
// Asks the window to destroy itself on its own thread.
constexpr UINT kDestroySelf = WM_APP + 0x2105;

constexpr char16_t kInstallationKey[] = u"Software\\ZOV\\LUMOi2_USB";
constexpr char16_t kInstallationValue[] = u"InstallationPath";
constexpr DWORD kInstallationPathBytes = 1024;
constexpr char16_t kPanelProgram[] = u"\\Lumo_i2_Control.exe";

// Larger than any rate or buffer size: a longer number is not one of them.
constexpr long kValueLimit = 100'000'000;

constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

//
// Which driver object a message or a removal reaches
//

// The object of each process is the latest one whose init succeeded there.
struct ObjectState {
    // Recursive: a host may answer a callback by calling back into the driver.
    std::recursive_mutex lock;
    std::map<DWORD, AsioDirectSound*> latest;
    std::vector<AsioDirectSound*> going;
};

ObjectState& Objects()
{
    static ObjectState state;
    return state;
}

// Runs `work` on the live object under the lock, or does nothing.
template <typename Work>
void WithObject(Work&& work)
{
    std::lock_guard guard(Objects().lock);
    auto it = Objects().latest.find(GetCurrentProcessId());
    AsioDirectSound* object = it != Objects().latest.end() ? it->second : nullptr;
    if (object == nullptr ||
        std::find(Objects().going.begin(), Objects().going.end(), object) != Objects().going.end()) {
        return;
    }
    work(*object);
}

//
// The pipe server
//

struct ThreadParameters {
    HANDLE stop;
    HANDLE ready;
};

// The server of one process (its handles are that process's).
struct ServerState {
    std::mutex lock;
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    HANDLE stop = nullptr;   // manual reset: set to end the thread
    HANDLE ready = nullptr;  // set once the first instance listens (or could not be made)
    ThreadParameters parameters{};
};

std::mutex g_serversLock;
std::map<DWORD, ServerState> g_servers;
// Whether a server was ever started: an object that never opened anything
// has nothing to end (and may live where no process is).
std::atomic<bool> g_anyServer{false};

ServerState& Server()
{
    std::lock_guard guard(g_serversLock);
    return g_servers[GetCurrentProcessId()];
}

bool IsBufferSize(long frames)
{
    return frames >= 32 && frames <= 2048 && (frames & (frames - 1)) == 0;
}

bool IsRate(long rate)
{
    return std::find(std::begin(kRates), std::end(kRates), static_cast<ULONG>(rate)) != std::end(kRates);
}

enum class Waited { Done, Stopped, TimedOut };

// Waits for an overlapped request on the pipe, or the stop event.
Waited AwaitRequest(HANDLE ioEvent, HANDLE stop, DWORD timeoutMs)
{
    const HANDLE handles[] = {ioEvent, stop};
    switch (WaitForMultipleObjects(2, handles, FALSE, timeoutMs)) {
    case WAIT_OBJECT_0: return Waited::Done;
    case WAIT_TIMEOUT: return Waited::TimedOut;
    default: return Waited::Stopped;
    }
}

enum class Served { Next, End, Stop };

// Handles a whole message: true when it was "END" from this process.
bool HandleMessage(HANDLE pipe, const char* bytes, DWORD length)
{
    const AsioPipeMessage message = ParseAsioPipeMessage(bytes, length);
    switch (message.kind) {
    case AsioPipeMessage::Kind::End: {
        // Only the driver's own process may end its server; another would
        // silence every host's resets until the DLL is loaded again.
        ULONG client = 0;
        return GetNamedPipeClientProcessId(pipe, &client) && client == GetCurrentProcessId();
    }
    case AsioPipeMessage::Kind::SampleRate:
        if (IsRate(message.value)) {
            WithObject([&](AsioDirectSound& object) { object.OnPipeSampleRate(static_cast<ULONG>(message.value)); });
        }
        return false;
    case AsioPipeMessage::Kind::BufferSize:
        if (IsBufferSize(message.value)) {
            WithObject([&](AsioDirectSound& object) { object.OnPipeBufferSize(message.value); });
        }
        return false;
    case AsioPipeMessage::Kind::Ignored: return false;
    }
    return false;
}

// One connection: wait for the client, read its message, act on it. The
// OVERLAPPED is the caller's, as it must outlive a request that the pipe's
// close cancels; `event` is its event.
Served ServeClient(HANDLE pipe, HANDLE stop, HANDLE event, OVERLAPPED& overlapped)
{
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    DWORD transferred = 0;
    if (!ConnectNamedPipe(pipe, &overlapped)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            if (AwaitRequest(overlapped.hEvent, stop, INFINITE) != Waited::Done) {
                return Served::Stop;
            }
            if (!GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) {
                return Served::Next;
            }
        } else if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
            // ERROR_NO_DATA: the client wrote and closed before the connect,
            // and what it wrote is still there to read.
            return Served::Stop;
        }
    }

    char buffer[kAsioPipeMessageSize] = {};
    DWORD read = 0;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
    ResetEvent(event);
    if (!ReadFile(pipe, buffer, sizeof(buffer), &read, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            return Served::Next;  // broken before anything came, or shorter
        }
        switch (AwaitRequest(event, stop, kClientTimeoutMs)) {
        case Waited::Stopped: return Served::Stop;
        case Waited::TimedOut: return Served::Next;  // closing the instance cancels the read
        case Waited::Done: break;
        }
        if (!GetOverlappedResult(pipe, &overlapped, &read, FALSE)) {
            return Served::Next;
        }
    }
    return HandleMessage(pipe, buffer, read) ? Served::End : Served::Next;
}

DWORD WINAPI PipeServerThread(LPVOID parameter)
{
    const auto [stop, ready] = *static_cast<const ThreadParameters*>(parameter);
    OVERLAPPED overlapped{};
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD exitCode = 0;
    for (;;) {
        HANDLE pipe = event == nullptr ? INVALID_HANDLE_VALUE
                                       : CreateNamedPipeW(kAsioPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                                          kPipeBufferSize, kPipeBufferSize, kPipeDefaultTimeoutMs,
                                                          nullptr);
        SetEvent(ready);
        if (pipe == INVALID_HANDLE_VALUE) {
            // Another process's server has the name, or no resources: the thread ends.
            OutputDebugStringA("[ASIO] pipe server: the pipe could not be made\n");
            exitCode = 1;
            break;
        }
        const Served served = ServeClient(pipe, stop, event, overlapped);
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        if (served != Served::Next) {
            break;
        }
    }
    if (event != nullptr) {
        CloseHandle(event);
    }
    return exitCode;
}

bool RunningLocked()
{
    return Server().thread != nullptr && WaitForSingleObject(Server().thread, 0) == WAIT_TIMEOUT;
}

//
// The device-change window
//

// The notification of each window, unregistered when the window goes.
std::mutex g_notificationsLock;
std::map<HWND, HDEVNOTIFY> g_notifications;
// Windows of this module not yet destroyed: the module must stay while one
// may still run its procedure.
std::atomic<LONG> g_windows{0};

bool IsControlInterfaceRemoval(WPARAM event, LPARAM data)
{
    if (event != DBT_DEVICEREMOVECOMPLETE || data == 0) {
        return false;
    }
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        return false;
    }
    const auto* record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    return record->dbcc_classguid == GUID_CNTRL_INTERFACE;
}

// Timer, notification and window, on the window's own thread.
void TearDownWindow(HWND window)
{
    KillTimer(window, kListenerTimerId);
    HDEVNOTIFY notification = nullptr;
    {
        std::lock_guard guard(g_notificationsLock);
        auto it = g_notifications.find(window);
        if (it != g_notifications.end()) {
            notification = it->second;
            g_notifications.erase(it);
        }
    }
    if (notification != nullptr) {
        UnregisterDeviceNotification(notification);
    }
    if (DestroyWindow(window)) {
        g_windows.fetch_sub(1);
    }
}

LRESULT CALLBACK ListenerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DEVICECHANGE && IsControlInterfaceRemoval(wParam, lParam)) {
        WithObject([](AsioDirectSound& object) { object.OnControlInterfaceRemoved(); });
    } else if (message == kDestroySelf) {
        TearDownWindow(window);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

AsioPipeMessage ParseAsioPipeMessage(const char* bytes, size_t length)
{
    AsioPipeMessage message;
    if (bytes == nullptr || length < kAsioPipeMessageSize) {
        return message;
    }
    // Only the first 20 bytes count, whether or not a zero ends the text.
    const char* end = bytes + kAsioPipeMessageSize;
    if (std::memcmp(bytes, "END", 3) == 0) {
        message.kind = AsioPipeMessage::Kind::End;
        return message;
    }
    if (std::memcmp(bytes, "sr", 2) == 0) {
        message.kind = AsioPipeMessage::Kind::SampleRate;
    } else if (std::memcmp(bytes, "lc", 2) == 0) {
        message.kind = AsioPipeMessage::Kind::BufferSize;
    } else {
        return message;
    }
    const char* p = bytes + 2;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    long value = 0;
    bool digits = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        value = std::min(kValueLimit, value * 10 + (*p - '0'));
    }
    message.value = digits && !negative && value < kValueLimit ? value : -1;
    return message;
}

bool AsioPipeServerStart()
{
    std::lock_guard guard(Server().lock);
    if (RunningLocked()) {
        return true;
    }
    if (Server().thread != nullptr) {
        CloseHandle(Server().thread);
        Server().thread = nullptr;
    }
    for (HANDLE* event : {&Server().stop, &Server().ready}) {
        if (*event == nullptr) {
            *event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (*event == nullptr) {
                return false;
            }
        }
        ResetEvent(*event);
    }
    Server().parameters = ThreadParameters{Server().stop, Server().ready};
    Server().thread =
        CreateThread(nullptr, kPipeThreadStack, PipeServerThread, &Server().parameters, 0, &Server().threadId);
    if (Server().thread == nullptr) {
        return false;
    }
    g_anyServer.store(true);
    SetThreadPriority(Server().thread, THREAD_PRIORITY_LOWEST);
    // Once this returns, the pipe listens: a change made right after is heard.
    const HANDLE started[] = {Server().ready, Server().thread};
    WaitForMultipleObjects(2, started, FALSE, INFINITE);
    return true;
}

void AsioPipeServerProcessAttach()
{
    // What a process of the same id left (it ended without a detach) is not
    // this one's: forgotten, not closed.
    {
        std::lock_guard guard(g_serversLock);
        g_servers.erase(GetCurrentProcessId());
    }
    std::lock_guard guard(Objects().lock);
    Objects().latest.erase(GetCurrentProcessId());
}

bool AsioDeviceListenersAlive()
{
    return g_windows.load() > 0;
}

bool AsioPipeServerRunning()
{
    if (!g_anyServer.load()) {
        return false;
    }
    std::lock_guard guard(Server().lock);
    return RunningLocked();
}

void AsioPipeServerShutdown()
{
    if (!g_anyServer.load()) {
        return;
    }
    std::lock_guard guard(Server().lock);
    if (Server().thread != nullptr && Server().threadId == GetCurrentThreadId()) {
        // Released from a callback on the pipe thread: it ends after this
        // message, and the next start closes its handle.
        SetEvent(Server().stop);
        return;
    }
    if (Server().thread != nullptr) {
        SetEvent(Server().stop);
        WaitForSingleObject(Server().thread, INFINITE);
        CloseHandle(Server().thread);
        Server().thread = nullptr;
    }
    for (HANDLE* event : {&Server().stop, &Server().ready}) {
        if (*event != nullptr) {
            CloseHandle(*event);
            *event = nullptr;
        }
    }
}

void AsioPipeServerSignalEnd()
{
    if (!g_anyServer.load()) {
        return;
    }
    std::lock_guard guard(Server().lock);
    if (Server().thread != nullptr) {
        SetEvent(Server().stop);
    }
}

void AsioStartControlPanel()
{
    if (!AsioPipeServerStart()) {
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kInstallationKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    // One more character than the value may fill, so the text always ends.
    char16_t folder[kInstallationPathBytes / sizeof(char16_t) + 1] = {};
    DWORD type = 0;
    DWORD size = kInstallationPathBytes;
    const LSTATUS status =
        RegQueryValueExW(key, kInstallationValue, nullptr, &type, reinterpret_cast<LPBYTE>(folder), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return;
    }
    folder[std::min<DWORD>(size, kInstallationPathBytes) / sizeof(char16_t)] = 0;
    std::u16string program(folder);
    if (program.empty()) {
        return;
    }
    program += kPanelProgram;
    const HINSTANCE result = ShellExecuteW(nullptr, nullptr, program.c_str(), u"", nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<ULONG_PTR>(result) <= 32) {
        OutputDebugStringA("[ASIO] controlPanel: the control panel could not be started\n");
    }
}

AsioDeviceListener::~AsioDeviceListener()
{
    Destroy();
}

bool AsioDeviceListener::Create(AsioDirectSound* object)
{
    Destroy();
    {
        std::lock_guard guard(Objects().lock);
        Objects().latest[GetCurrentProcessId()] = object;
    }
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = ListenerProcedure;
    windowClass.hInstance = g_hInstance;
    windowClass.lpszClassName = kListenerClass;
    // A registration made before (by an earlier object) serves as well.
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return false;
    }
    m_window = CreateWindowExW(0, kListenerClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, g_hInstance, nullptr);
    if (m_window == nullptr) {
        return false;
    }
    g_windows.fetch_add(1);
    SetTimer(m_window, kListenerTimerId, kListenerTimerMs, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_CNTRL_INTERFACE;
    HDEVNOTIFY notification = RegisterDeviceNotificationW(m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (notification != nullptr) {
        std::lock_guard guard(g_notificationsLock);
        g_notifications[m_window] = notification;
    }
    return true;
}

void AsioDeviceListener::Destroy()
{
    if (m_window == nullptr) {
        return;
    }
    DWORD process = 0;
    const DWORD owner = GetWindowThreadProcessId(m_window, &process);
    if (owner == GetCurrentThreadId()) {
        TearDownWindow(m_window);
    } else if (owner != 0) {
        // DestroyWindow works on the owner thread only: left alone, the
        // window would keep its timer and this module's procedure.
        PostMessageW(m_window, kDestroySelf, 0, 0);
    }
    m_window = nullptr;
}

AsioPipeObjectGuard::AsioPipeObjectGuard(AsioDirectSound* object) : m_object(object)
{
    // Taking the lock waits for a message being handled for the object.
    std::lock_guard guard(Objects().lock);
    Objects().going.push_back(object);
}

AsioPipeObjectGuard::~AsioPipeObjectGuard()
{
    std::lock_guard guard(Objects().lock);
    auto it = std::find(Objects().going.begin(), Objects().going.end(), m_object);
    if (it != Objects().going.end()) {
        Objects().going.erase(it);
    }
    std::erase_if(Objects().latest, [&](const auto& entry) { return entry.second == m_object; });
}

//
// The driver object's side
//

void AsioDirectSound::OnPipeSampleRate(ULONG rate)
{
    ObjectLock lock(this);
    if (!m_haveCallbacks) {
        return;
    }
    if (m_callbacks.sampleRateDidChange != nullptr) {
        m_callbacks.sampleRateDidChange(static_cast<ASIOSampleRate>(rate));
    }
    if (m_callbacks.asioMessage != nullptr) {
        m_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}

void AsioDirectSound::OnPipeBufferSize(long frames)
{
    // The host's own calls wait meanwhile: a dispose would otherwise unmap
    // what this stop and the worker it waits for still use.
    ObjectLock lock(this);
    stop();
    if (!AsioDeviceSetBufferSize(static_cast<ULONG>(frames))) {
        return;
    }
    // What getBufferSize offers the host when it reopens. The host's buffers
    // keep the size they were made with: a start before the reopen only
    // gets the host asked again to reset.
    m_bufferSize = frames;
    m_msPerBuffer = static_cast<long>(m_bufferSize * 1000 / static_cast<long>(m_sampleRate));
    if (m_haveCallbacks && m_callbacks.asioMessage != nullptr) {
        m_callbacks.asioMessage(kAsioBufferSizeChange, frames, nullptr, nullptr);
        m_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}

void AsioDirectSound::OnControlInterfaceRemoved()
{
    ObjectLock lock(this);
    if (!m_deviceOpen) {
        return;
    }
    m_deviceOpen = false;
    if (m_haveCallbacks && m_callbacks.asioMessage != nullptr) {
        m_callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}
