// Win32 windows and messages, as far as the product's programs use them:
// window classes and hidden top-level windows, each thread's message queue,
// and device-change and power broadcasts (dbt.h has their records).
//
// As on Windows, a window belongs to the thread that created it: its messages
// are dispatched there (messages sent from other threads and the system's
// broadcasts run inside that thread's GetMessageW or PeekMessageW), and only
// that thread may destroy it. A thread's windows go when the thread ends.
// Included by windows.h.
#pragma once

#include "ntdef.h"

#include <source_location>

#ifndef PLATFORM_CALLER
#define PLATFORM_CALLER const std::source_location& Caller = std::source_location::current()
#endif

typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HMENU__* HMENU;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__* HBRUSH;
typedef PVOID HDEVNOTIFY;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef WORD ATOM;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#define ERROR_WINDOW_OF_OTHER_THREAD 1408L
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_CLASS_HAS_WINDOWS 1412L
#define ERROR_INVALID_INDEX 1413L
#define ERROR_INVALID_THREAD_ID 1444L
#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

typedef struct tagWNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
} WNDCLASSW, *PWNDCLASSW, *LPWNDCLASSW;

typedef struct tagWNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

// What WM_NCCREATE and WM_CREATE point to.
typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

//
// Messages
//
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_TIMER 0x0113
#define WM_POWERBROADCAST 0x0218
#define WM_DEVICECHANGE 0x0219
#define WM_USER 0x0400
#define WM_APP 0x8000

// WM_POWERBROADCAST's wParam.
#define PBT_APMSUSPEND 0x0004
#define PBT_APMRESUMESUSPEND 0x0007
#define PBT_APMRESUMEAUTOMATIC 0x0012

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

#define CW_USEDEFAULT (static_cast<int>(0x80000000))

// RegisterDeviceNotificationW's flags.
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

//
// Window classes and windows
//

// A class is known by its name within its module (hInstance); a second
// registration of the name fails with ERROR_CLASS_ALREADY_EXISTS.
ATOM RegisterClassW(const WNDCLASSW* lpWndClass, PLATFORM_CALLER);
ATOM RegisterClassExW(const WNDCLASSEXW* lpWndClass, PLATFORM_CALLER);
// Fails with ERROR_CLASS_HAS_WINDOWS while a window of the class exists.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance, PLATFORM_CALLER);

// Windows are never shown here: there is no display. WM_NCCREATE and
// WM_CREATE are sent before the call returns; either may refuse the window.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam,
                     PLATFORM_CALLER);
// Only the creating thread may destroy a window (ERROR_ACCESS_DENIED
// otherwise); WM_DESTROY and WM_NCDESTROY are sent first.
BOOL DestroyWindow(HWND hWnd, PLATFORM_CALLER);
BOOL IsWindow(HWND hWnd);
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// A window's own value for its program (0 until set). Only GWLP_USERDATA:
// any other index fails with ERROR_INVALID_INDEX. SetWindowLongPtrW answers
// the value before.
#define GWLP_USERDATA (-21)
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);

//
// Message queues
//

// Both run the messages sent to the thread's windows (by other threads and
// by the system) before they look at the posted ones. GetMessageW waits for
// a posted message and answers 0 for WM_QUIT.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, PLATFORM_CALLER);
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg,
                  PLATFORM_CALLER);
BOOL TranslateMessage(const MSG* lpMsg);
LRESULT DispatchMessageW(const MSG* lpMsg, PLATFORM_CALLER);
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, PLATFORM_CALLER);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam, PLATFORM_CALLER);
VOID PostQuitMessage(int nExitCode);
// To another thread's window: waits for the answer, running the messages
// sent to the calling thread meanwhile.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, PLATFORM_CALLER);

//
// Device-change notification
//

// Every top-level window gets WM_DEVICECHANGE with DBT_DEVNODES_CHANGED (lParam
// 0) when devices arrive or go, without registering: one message for each run
// of changes its thread has not yet taken.

// Window recipients and device-interface filters (DBT_DEVTYP_DEVICEINTERFACE)
// only. The window then gets WM_DEVICECHANGE with DBT_DEVICEARRIVAL and
// DBT_DEVICEREMOVECOMPLETE for the class's interfaces, each with a
// DEV_BROADCAST_DEVICEINTERFACE_W naming the interface's path.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags, PLATFORM_CALLER);
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);

//
// Timers
//

#ifndef CALLBACK
#define CALLBACK
#endif
typedef VOID(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

// A timer of one of the calling thread's windows (ERROR_ACCESS_DENIED for
// another thread's): WM_TIMER comes, in the machine's time, to the window's
// message loop when no posted message is waiting. Timer procedures are not
// supported. A destroyed window's timers go with it.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc, PLATFORM_CALLER);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// A line for the debugger (the machine's debug log).
VOID OutputDebugStringA(LPCSTR lpOutputString);
