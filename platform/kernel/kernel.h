// The emulated Windows kernel: one instance per simulated computer.
//
// Windows' kernel routines are free functions, so they reach the running
// kernel through Kernel::Current(). Only one kernel runs in a process at a
// time; tests create one per test (normally through the machine).
#pragma once

#include <wdm.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Clock;
class DebugLog;
class Dispatcher;
class IoManager;
class ObjectManager;
class PnpManager;
class Pool;
class ProcessManager;
class Registry;
class RegistryHive;

enum class TimeMode {
    // The clock moves only when a test advances it (or a waiting clock thread does).
    Virtual,
    // A ticker thread drives the clock from the wall clock.
    Real,
};

struct KernelOptions {
    TimeMode timeMode = TimeMode::Virtual;
    // Echo every DbgPrint line to stderr (also switched on by LUMO_ECHO_DBG=1).
    bool echoDebugLog = false;
    // The machine's persistent registry. A machine restart hands the same hive
    // to the next kernel; when empty, the kernel starts with a fresh one.
    std::shared_ptr<RegistryHive> registryHive;
};

class Kernel {
public:
    explicit Kernel(const KernelOptions& options = {});
    // Unloads the drivers still loaded (checking each for leaks), then stops the clock.
    ~Kernel();

    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // The running kernel; a kernel call without one is a fatal error.
    static Kernel& Current();
    static Kernel* TryCurrent() noexcept;

    Clock& GetClock() noexcept { return *m_clock; }
    DebugLog& Log() noexcept { return *m_log; }
    Pool& GetPool() noexcept { return *m_pool; }
    Dispatcher& GetDispatcher() noexcept { return *m_dispatcher; }
    ObjectManager& Objects() noexcept { return *m_objects; }
    IoManager& Io() noexcept { return *m_io; }
    Registry& GetRegistry() noexcept { return *m_registry; }
    ProcessManager& Processes() noexcept { return *m_processes; }
    PnpManager& Pnp() noexcept { return *m_pnp; }

private:
    // Declaration order is construction order; teardown runs in reverse.
    std::unique_ptr<DebugLog> m_log;
    std::unique_ptr<Pool> m_pool;
    std::unique_ptr<Clock> m_clock;
    std::unique_ptr<Dispatcher> m_dispatcher;
    std::unique_ptr<ObjectManager> m_objects;
    std::unique_ptr<IoManager> m_io;
    std::unique_ptr<Registry> m_registry;
    std::unique_ptr<ProcessManager> m_processes;
    std::unique_ptr<PnpManager> m_pnp;
};

}  // namespace platform

// What the kernel knows of a thread. Every thread that calls into the kernel
// gets one on first use (a std::thread in a test as much as a system thread).
struct _KTHREAD {
    ULONGLONG Id;            // small, unique, never reused within a process
    KIRQL Irql;              // the thread's current IRQL
    PDRIVER_OBJECT Driver;   // the driver on whose behalf the thread runs, or NULL
    ULONG SpinLocksHeld;     // spin locks held, to catch waits and paged access under them
    ULONG FastMutexesHeld;
    struct _KPROCESS* Process;  // the process whose address space the thread runs in; NULL: the system
    ULONG MutexesHeld;       // kernel mutexes owned (each counted once, however often acquired);
                             // a releasing thread may grant one to a waiter: access it atomically
};

namespace platform {

// The calling thread's kernel state.
_KTHREAD& CurrentThread() noexcept;

// Runs a scope on behalf of a driver: pool allocations are charged to it.
class DriverScope {
public:
    explicit DriverScope(PDRIVER_OBJECT driver) noexcept;
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    PDRIVER_OBJECT m_saved;
};

// Raises or lowers the calling thread's IRQL for a scope, without the checks
// KeRaiseIrql makes; the platform uses it to run callbacks at DISPATCH_LEVEL.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL irql) noexcept;
    ~IrqlScope();
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL m_saved;
};

// A short human name for a caller: "Function (file.cpp:42)".
std::string DescribeCaller(const std::source_location& caller);

// The four characters of a pool tag in memory order ("Lumo" for 'omuL').
std::string TagText(ULONG tag);

// The pool tag whose bytes in memory spell `text` (exactly four characters).
constexpr ULONG MakeTag(const char (&text)[5]) noexcept
{
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) | (static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16) |
           (static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24);
}

}  // namespace platform
