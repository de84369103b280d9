// What connects the ASIO driver to the rest of the system: the pipe server
// that hears the control panel's rate and buffer-size changes, the hidden
// window that hears the control interface go away, and the start of the
// control panel.
//
// Pipe messages and removals reach the driver object of the process whose
// init succeeded last. The pipe server is one thread per process, started by
// the first `init` or `controlPanel` and ended by "END" from this process or
// with the last driver object's release (the module cannot unload while it
// runs). One connection carries one 20-byte message:
//   "sr" + decimal rate      the device now runs at that rate
//   "lc" + decimal frames    the buffer size was changed
//   "END"                    the server ends
// The host callbacks of a message run on the pipe thread.
#pragma once

#include <windows.h>

#include <cstddef>

class AsioDirectSound;

inline constexpr char16_t kAsioPipeName[] = u"\\\\.\\mgcx\\RQQFp8Ebqw828";
inline constexpr size_t kAsioPipeMessageSize = 20;

struct AsioPipeMessage {
    enum class Kind { Ignored, SampleRate, BufferSize, End };
    Kind kind = Kind::Ignored;
    // The decimal after the two letters; -1 when there is none or it is
    // negative or too large to be a rate or a buffer size.
    long value = -1;
};

// Reads a message as the server does: shorter than 20 bytes is ignored; the
// number is read as text-to-integer reads it (blanks, a sign, the leading
// digits) but never past the 20 bytes, whatever they hold.
AsioPipeMessage ParseAsioPipeMessage(const char* bytes, size_t length);

// Starts the pipe-server thread when none runs; false when it could not start.
bool AsioPipeServerStart();
bool AsioPipeServerRunning();
// Ends the thread and waits for it (the last driver object's release).
void AsioPipeServerShutdown();
// Tells the thread to end without waiting for it (the DLL's process detach,
// under the loader lock, where no thread's end may be waited for).
void AsioPipeServerSignalEnd();
// The DLL's process attach: a new process starts with no server.
void AsioPipeServerProcessAttach();

// `controlPanel`'s work: the pipe server when none runs (nothing more when
// it cannot start), then the control panel from the folder the installation
// recorded, if it recorded one.
void AsioStartControlPanel();

// The hidden window of the driver object: class "ZovASIODeviceListener", a
// 500 ms timer and the control interface's device notification, made on the
// thread that called `init` and handled by that thread's message loop.
class AsioDeviceListener {
public:
    AsioDeviceListener() = default;
    // Destroys the window (see Destroy).
    ~AsioDeviceListener();
    AsioDeviceListener(const AsioDeviceListener&) = delete;
    AsioDeviceListener& operator=(const AsioDeviceListener&) = delete;

    // A new window on the calling thread; the one made before goes first.
    // `object` becomes the one that pipe messages and removals of this
    // process reach.
    bool Create(AsioDirectSound* object);
    // On the owner thread the window goes at once; from another thread it is
    // asked to destroy itself when its thread next handles messages.
    void Destroy();
    HWND Window() const { return m_window; }

private:
    HWND m_window = nullptr;
};

// Whether a device-change window of this module still exists (DllCanUnloadNow
// keeps the module while one does).
bool AsioDeviceListenersAlive();

// Held by the driver object's destructor from its start: a message being
// handled for the object finishes first, and none reaches it afterwards.
class AsioPipeObjectGuard {
public:
    explicit AsioPipeObjectGuard(AsioDirectSound* object);
    ~AsioPipeObjectGuard();
    AsioPipeObjectGuard(const AsioPipeObjectGuard&) = delete;
    AsioPipeObjectGuard& operator=(const AsioPipeObjectGuard&) = delete;

private:
    AsioDirectSound* m_object;
};
