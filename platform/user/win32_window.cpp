// Windows, message queues and the system's broadcasts to windows.
//
// Each thread that creates a window or asks for a message has a queue. It
// holds the posted messages and, apart from them, the messages sent to the
// thread's windows: by other threads (SendMessageW, which waits for the
// answer) and by the system (device-change and power broadcasts, which do
// not wait). Sent messages run inside the owner's GetMessageW, PeekMessageW
// or own SendMessageW, before any posted message is taken, as on Windows.
// The broadcasts are queued even for the thread that caused them (a test's
// plug), so a window procedure never runs inside a PnP operation. Top-level
// windows hear of sleep and resume and, as on Windows, of devices arriving
// and going (DBT_DEVNODES_CHANGED) without asking.
//
// One lock guards every table; window procedures run without it.
#include <windows.h>

#include <dbt.h>

#include "device_path.h"
#include "gateway.h"
#include "verifier.h"
#include "win32_timer.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // A broadcast's record; lParam points into it while the procedure runs.
    std::vector<unsigned char> payload;
    bool waited = false;  // a SendMessageW caller waits for `result`
    bool done = false;
    LRESULT result = 0;
};

struct Queue {
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
};

struct WindowClass {
    std::u16string name;
    HINSTANCE instance;
    WNDPROC procedure;
    size_t windows = 0;
};

struct Window {
    WNDPROC procedure;
    WindowClass* windowClass;
    DWORD threadId;
    DWORD processId;
    HWND parent;
    bool destroying = false;
    LONG_PTR userData = 0;  // GWLP_USERDATA
    // Top-level windows hear of sleep and resume, and of device changes.
    std::unique_ptr<platform::gateway::PowerNotifications> power;
    std::unique_ptr<platform::gateway::InterfaceNotifications> devices;
};

struct Registration {
    HWND recipient;
    std::unique_ptr<platform::gateway::InterfaceNotifications> notifications;
};

struct WindowSystem {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::unique_ptr<WindowClass>> classes;
    std::unordered_map<HWND, std::shared_ptr<Window>> windows;
    std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
    std::unordered_map<ULONG_PTR, std::unique_ptr<Registration>> registrations;
    ULONG_PTR nextHandle = 0x10000;
    ULONG_PTR nextRegistration = 0xD0000;
};

WindowSystem& System()
{
    static WindowSystem system;
    return system;
}

bool SameName(const std::u16string& name, LPCWSTR other)
{
    return other != nullptr && name == std::u16string_view(other);
}

WindowClass* FindClass(LPCWSTR name, HINSTANCE instance)
{
    for (auto& entry : System().classes) {
        if (entry->instance == instance && SameName(entry->name, name)) {
            return entry.get();
        }
    }
    return nullptr;
}

std::shared_ptr<Window> FindWindow(HWND hwnd)
{
    auto it = System().windows.find(hwnd);
    return it != System().windows.end() && !it->second->destroying ? it->second : nullptr;
}

void ThreadEnded(DWORD threadId);

// A thread's windows and queue go with the thread, as on Windows.
struct ThreadQueueOwner {
    DWORD threadId = 0;
    ~ThreadQueueOwner()
    {
        if (threadId != 0) {
            ThreadEnded(threadId);
        }
    }
};

thread_local ThreadQueueOwner t_queueOwner;

// The calling thread's queue, made on first use (lock held).
std::shared_ptr<Queue> OwnQueue()
{
    const DWORD threadId = GetCurrentThreadId();
    auto& queue = System().queues[threadId];
    if (!queue) {
        queue = std::make_shared<Queue>();
        t_queueOwner.threadId = threadId;
    }
    return queue;
}

// Answers the senders still waiting on messages that will not run.
void AbandonSent(std::deque<std::shared_ptr<SentMessage>>& sent)
{
    for (auto& message : sent) {
        message->done = true;
        message->result = 0;
    }
    sent.clear();
}

void ThreadEnded(DWORD threadId)
{
    std::vector<std::shared_ptr<Window>> gone;
    {
        std::lock_guard guard(System().lock);
        auto& windows = System().windows;
        for (auto it = windows.begin(); it != windows.end();) {
            if (it->second->threadId == threadId) {
                platform::user::DropWindowTimers(it->first);
                it->second->windowClass->windows--;
                gone.push_back(std::move(it->second));
                it = windows.erase(it);
            } else {
                ++it;
            }
        }
        if (auto it = System().queues.find(threadId); it != System().queues.end()) {
            AbandonSent(it->second->sent);
            System().queues.erase(it);
        }
    }
    System().changed.notify_all();
    // The power subscriptions go outside the lock.
    gone.clear();
}

// Queues a message sent to `hwnd` on its owner's queue (lock held).
bool QueueSent(HWND hwnd, const std::shared_ptr<SentMessage>& message)
{
    std::shared_ptr<Window> window = FindWindow(hwnd);
    if (!window) {
        return false;
    }
    auto it = System().queues.find(window->threadId);
    if (it == System().queues.end()) {
        return false;
    }
    it->second->sent.push_back(message);
    return true;
}

// The system's broadcast to one window: queued, not waited for.
void Broadcast(HWND hwnd, UINT message, WPARAM wParam, std::vector<unsigned char> payload)
{
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwnd;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = 0;
    sent->payload = std::move(payload);
    {
        std::lock_guard guard(System().lock);
        if (!QueueSent(hwnd, sent)) {
            return;
        }
    }
    System().changed.notify_all();
}

// DBT_DEVNODES_CHANGED to a top-level window. A device brings or takes
// several interfaces at once: while one such message waits for the window's
// thread, the next change adds none.
void DevNodesChanged(HWND hwnd)
{
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = hwnd;
    sent->message = WM_DEVICECHANGE;
    sent->wParam = DBT_DEVNODES_CHANGED;
    sent->lParam = 0;
    {
        std::lock_guard guard(System().lock);
        std::shared_ptr<Window> window = FindWindow(hwnd);
        if (!window) {
            return;
        }
        auto it = System().queues.find(window->threadId);
        if (it == System().queues.end()) {
            return;
        }
        for (const auto& waiting : it->second->sent) {
            if (waiting->hwnd == hwnd && waiting->message == WM_DEVICECHANGE &&
                waiting->wParam == DBT_DEVNODES_CHANGED) {
                return;
            }
        }
        it->second->sent.push_back(sent);
    }
    System().changed.notify_all();
}

// Runs the oldest message sent to the calling thread, if any. The lock is
// held on entry and on return, and dropped while the procedure runs.
bool RunOneSent(Queue& queue, std::unique_lock<std::mutex>& lock)
{
    if (queue.sent.empty()) {
        return false;
    }
    std::shared_ptr<SentMessage> message = queue.sent.front();
    queue.sent.pop_front();
    std::shared_ptr<Window> window = FindWindow(message->hwnd);
    LRESULT result = 0;
    if (window && window->threadId == GetCurrentThreadId()) {
        lock.unlock();
        LPARAM lParam = message->payload.empty() ? message->lParam
                                                 : reinterpret_cast<LPARAM>(message->payload.data());
        result = window->procedure(message->hwnd, message->message, message->wParam, lParam);
        lock.lock();
    }
    message->result = result;
    message->done = true;
    if (message->waited) {
        System().changed.notify_all();
    }
    return true;
}

bool Matches(const MSG& msg, HWND hwnd, UINT first, UINT last)
{
    if (hwnd != nullptr && msg.hwnd != hwnd) {
        return false;
    }
    return (first == 0 && last == 0) || (msg.message >= first && msg.message <= last);
}

// Runs the sent messages, then takes (or looks at) the first posted message
// that matches. Lock held.
bool TakePosted(Queue& queue, std::unique_lock<std::mutex>& lock, LPMSG msg, HWND hwnd, UINT first, UINT last,
                bool remove)
{
    while (RunOneSent(queue, lock)) {
    }
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (Matches(*it, hwnd, first, last)) {
            *msg = *it;
            if (remove) {
                queue.posted.erase(it);
            }
            return true;
        }
    }
    return platform::user::TakeDueTimer(hwnd, first, last, remove, msg);
}

void PostTo(Queue& queue, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    MSG msg{};
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    queue.posted.push_back(msg);
}

LRESULT SendCreate(const std::shared_ptr<Window>& window, HWND hwnd, UINT message, CREATESTRUCTW* create)
{
    return window->procedure(hwnd, message, 0, reinterpret_cast<LPARAM>(create));
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* lpWndClass, const std::source_location& Caller)
{
    if (lpWndClass == nullptr || lpWndClass->cbSize != sizeof(WNDCLASSEXW) || lpWndClass->lpfnWndProc == nullptr ||
        lpWndClass->lpszClassName == nullptr || lpWndClass->lpszClassName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard guard(System().lock);
    if (FindClass(lpWndClass->lpszClassName, lpWndClass->hInstance) != nullptr) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto entry = std::make_unique<WindowClass>();
    entry->name = lpWndClass->lpszClassName;
    entry->instance = lpWndClass->hInstance;
    entry->procedure = lpWndClass->lpfnWndProc;
    System().classes.push_back(std::move(entry));
    // Atoms of registered classes lie in 0xC000..0xFFFF.
    return static_cast<ATOM>(0xC000 + (System().classes.size() & 0x3FFF));
}

ATOM RegisterClassW(const WNDCLASSW* lpWndClass, const std::source_location& Caller)
{
    if (lpWndClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXW extended{};
    extended.cbSize = sizeof(extended);
    extended.style = lpWndClass->style;
    extended.lpfnWndProc = lpWndClass->lpfnWndProc;
    extended.hInstance = lpWndClass->hInstance;
    extended.lpszClassName = lpWndClass->lpszClassName;
    return RegisterClassExW(&extended, Caller);
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance, const std::source_location& Caller)
{
    std::lock_guard guard(System().lock);
    auto& classes = System().classes;
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        if ((*it)->instance == hInstance && SameName((*it)->name, lpClassName)) {
            if ((*it)->windows != 0) {
                SetLastError(ERROR_CLASS_HAS_WINDOWS);
                return FALSE;
            }
            classes.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam,
                     const std::source_location& Caller)
{
    auto window = std::make_shared<Window>();
    HWND hwnd;
    {
        std::lock_guard guard(System().lock);
        WindowClass* windowClass = FindClass(lpClassName, hInstance);
        if (windowClass == nullptr) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (hWndParent != nullptr && !FindWindow(hWndParent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        OwnQueue();
        window->procedure = windowClass->procedure;
        window->windowClass = windowClass;
        window->threadId = GetCurrentThreadId();
        window->processId = GetCurrentProcessId(Caller);
        window->parent = hWndParent;
        windowClass->windows++;
        System().nextHandle += 4;
        hwnd = reinterpret_cast<HWND>(System().nextHandle);
        System().windows.emplace(hwnd, window);
    }
    if (hWndParent == nullptr) {
        window->power = std::make_unique<platform::gateway::PowerNotifications>([hwnd](bool resumed) {
            if (resumed) {
                Broadcast(hwnd, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, {});
                Broadcast(hwnd, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, {});
            } else {
                Broadcast(hwnd, WM_POWERBROADCAST, PBT_APMSUSPEND, {});
            }
        });
        window->devices = std::make_unique<platform::gateway::InterfaceNotifications>(
            GUID{}, [hwnd](const platform::gateway::InterfaceNotice&) { DevNodesChanged(hwnd); });
    }

    CREATESTRUCTW create{};
    create.lpCreateParams = lpParam;
    create.hInstance = hInstance;
    create.hMenu = hMenu;
    create.hwndParent = hWndParent;
    create.cx = nWidth;
    create.cy = nHeight;
    create.x = X;
    create.y = Y;
    create.style = static_cast<LONG>(dwStyle);
    create.lpszName = lpWindowName;
    create.lpszClass = lpClassName;
    create.dwExStyle = dwExStyle;
    if (SendCreate(window, hwnd, WM_NCCREATE, &create) == FALSE) {
        SendCreate(window, hwnd, WM_NCDESTROY, nullptr);
        std::unique_lock lock(System().lock);
        window->windowClass->windows--;
        System().windows.erase(hwnd);
        lock.unlock();
        window->power.reset();
        window->devices.reset();
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (SendCreate(window, hwnd, WM_CREATE, &create) == -1) {
        DestroyWindow(hwnd, Caller);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return hwnd;
}

BOOL DestroyWindow(HWND hWnd, const std::source_location& Caller)
{
    std::shared_ptr<Window> window;
    std::vector<HWND> children;
    {
        std::lock_guard guard(System().lock);
        window = FindWindow(hWnd);
        if (!window) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (window->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        for (const auto& [handle, other] : System().windows) {
            if (other->parent == hWnd && !other->destroying) {
                children.push_back(handle);
            }
        }
    }
    window->procedure(hWnd, WM_DESTROY, 0, 0);
    for (HWND child : children) {
        DestroyWindow(child, Caller);
    }
    window->procedure(hWnd, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard guard(System().lock);
        window->destroying = true;
        window->windowClass->windows--;
        System().windows.erase(hWnd);
        // What was still on its way to the window is dropped.
        if (auto it = System().queues.find(window->threadId); it != System().queues.end()) {
            std::erase_if(it->second->posted, [hWnd](const MSG& msg) { return msg.hwnd == hWnd; });
            std::deque<std::shared_ptr<SentMessage>> dropped;
            std::erase_if(it->second->sent, [&](const std::shared_ptr<SentMessage>& message) {
                if (message->hwnd == hWnd) {
                    dropped.push_back(message);
                    return true;
                }
                return false;
            });
            AbandonSent(dropped);
        }
    }
    System().changed.notify_all();
    window->power.reset();
    window->devices.reset();
    platform::user::DropWindowTimers(hWnd);
    return TRUE;
}

BOOL IsWindow(HWND hWnd)
{
    std::lock_guard guard(System().lock);
    return FindWindow(hWnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    std::lock_guard guard(System().lock);
    std::shared_ptr<Window> window = FindWindow(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId != nullptr) {
        *lpdwProcessId = window->processId;
    }
    return window->threadId;
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    std::lock_guard guard(System().lock);
    std::shared_ptr<Window> window = FindWindow(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (nIndex != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return window->userData;
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    std::lock_guard guard(System().lock);
    std::shared_ptr<Window> window = FindWindow(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (nIndex != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    // As on Windows the last error is left as it was: a caller that must tell
    // a value before of 0 from a failure clears it first.
    const LONG_PTR before = window->userData;
    window->userData = dwNewLong;
    return before;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    switch (Msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_DEVICECHANGE:
        // Grants DBT_DEVICEQUERYREMOVE and the other questions.
        return TRUE;
    default:
        return 0;
    }
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, const std::source_location& Caller)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return -1;
    }
    std::unique_lock lock(System().lock);
    if (hWnd != nullptr && !FindWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    std::shared_ptr<Queue> queue = OwnQueue();
    for (;;) {
        if (TakePosted(*queue, lock, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
            return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        auto ready = [&] { return !queue->sent.empty() || !queue->posted.empty(); };
        if (platform::user::HasTimers()) {
            // A timer falls due as the machine's time moves, which signals nothing here.
            System().changed.wait_for(lock, std::chrono::milliseconds(1), ready);
        } else {
            System().changed.wait(lock, ready);
        }
    }
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg,
                  const std::source_location& Caller)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    std::unique_lock lock(System().lock);
    std::shared_ptr<Queue> queue = OwnQueue();
    return TakePosted(*queue, lock, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0)
               ? TRUE
               : FALSE;
}

BOOL TranslateMessage(const MSG* lpMsg)
{
    return FALSE;  // no keyboard here
}

LRESULT DispatchMessageW(const MSG* lpMsg, const std::source_location& Caller)
{
    if (lpMsg == nullptr || lpMsg->hwnd == nullptr) {
        return 0;
    }
    std::shared_ptr<Window> window;
    {
        std::lock_guard guard(System().lock);
        window = FindWindow(lpMsg->hwnd);
    }
    if (!window || window->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return window->procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, const std::source_location& Caller)
{
    {
        std::lock_guard guard(System().lock);
        if (hWnd == nullptr) {
            PostTo(*OwnQueue(), nullptr, Msg, wParam, lParam);
        } else {
            std::shared_ptr<Window> window = FindWindow(hWnd);
            auto queue = window ? System().queues.find(window->threadId) : System().queues.end();
            if (queue == System().queues.end()) {
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return FALSE;
            }
            PostTo(*queue->second, hWnd, Msg, wParam, lParam);
        }
    }
    System().changed.notify_all();
    return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam, const std::source_location& Caller)
{
    {
        std::lock_guard guard(System().lock);
        auto queue = System().queues.find(idThread);
        if (queue == System().queues.end()) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        PostTo(*queue->second, nullptr, Msg, wParam, lParam);
    }
    System().changed.notify_all();
    return TRUE;
}

VOID PostQuitMessage(int nExitCode)
{
    {
        std::lock_guard guard(System().lock);
        PostTo(*OwnQueue(), nullptr, WM_QUIT, static_cast<WPARAM>(nExitCode), 0);
    }
    System().changed.notify_all();
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, const std::source_location& Caller)
{
    std::unique_lock lock(System().lock);
    std::shared_ptr<Window> window = FindWindow(hWnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (window->threadId == GetCurrentThreadId()) {
        lock.unlock();
        return window->procedure(hWnd, Msg, wParam, lParam);
    }
    auto message = std::make_shared<SentMessage>();
    message->hwnd = hWnd;
    message->message = Msg;
    message->wParam = wParam;
    message->lParam = lParam;
    message->waited = true;
    if (!QueueSent(hWnd, message)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    System().changed.notify_all();
    // While it waits, the thread answers what is sent to its own windows, so
    // that two threads sending to each other do not deadlock.
    std::shared_ptr<Queue> own = OwnQueue();
    while (!message->done) {
        if (!RunOneSent(*own, lock)) {
            System().changed.wait(lock, [&] { return message->done || !own->sent.empty(); });
        }
    }
    return message->result;
}

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags,
                                       const std::source_location& Caller)
{
    if ((Flags & (DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != 0) {
        platform::ReportViolation("UNSUPPORTED_BY_PLATFORM",
                                  "RegisterDeviceNotificationW for a service or for every interface class: the "
                                  "platform notifies windows of one interface class each",
                                  Caller);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
    if (filter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (filter->dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) ||
        filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    auto hwnd = static_cast<HWND>(hRecipient);
    const GUID classGuid = filter->dbcc_classguid;
    ULONG_PTR id;
    {
        std::lock_guard guard(System().lock);
        if (!FindWindow(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        id = ++System().nextRegistration;
        auto registration = std::make_unique<Registration>();
        registration->recipient = hwnd;
        System().registrations.emplace(id, std::move(registration));
    }
    // Runs on the thread that changed the interface; the window's thread
    // receives the broadcast.
    auto notifications = std::make_unique<platform::gateway::InterfaceNotifications>(
        classGuid, [id](const platform::gateway::InterfaceNotice& notice) {
            HWND recipient;
            {
                std::lock_guard guard(System().lock);
                auto it = System().registrations.find(id);
                if (it == System().registrations.end()) {
                    return;
                }
                recipient = it->second->recipient;
            }
            const std::u16string path = platform::user::Win32PathFromNt(notice.symbolicLink);
            const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(WCHAR);
            std::vector<unsigned char> payload(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)));
            auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(payload.data());
            record->dbcc_size = static_cast<DWORD>(size);
            record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            record->dbcc_classguid = notice.classGuid;
            std::memcpy(record->dbcc_name, path.data(), path.size() * sizeof(WCHAR));
            Broadcast(recipient, WM_DEVICECHANGE, notice.arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                      std::move(payload));
        });
    std::lock_guard guard(System().lock);
    auto it = System().registrations.find(id);
    it->second->notifications = std::move(notifications);
    return reinterpret_cast<HDEVNOTIFY>(id);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    std::unique_ptr<Registration> registration;
    {
        std::lock_guard guard(System().lock);
        auto it = System().registrations.find(reinterpret_cast<ULONG_PTR>(Handle));
        if (it == System().registrations.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        registration = std::move(it->second);
        System().registrations.erase(it);
    }
    // Unsubscribes outside the lock: a notice in flight may want it.
    registration.reset();
    return TRUE;
}

VOID OutputDebugStringA(LPCSTR lpOutputString)
{
    if (lpOutputString != nullptr) {
        platform::gateway::DebugOutput(lpOutputString);
    }
}
