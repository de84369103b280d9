// The machine host: serves a machine's gateway to client programs that run
// as Linux processes of their own (see platform/user/gateway_wire.h).
//
// Each client is a Windows process of the machine, made at its Hello and
// ended when its lifeline connection closes, which is when the Linux process
// exits or is killed: its waits end, its pending requests are cancelled, its
// handles close (CLEANUP, CLOSE) and its memory goes, as for a Windows process
// that ended.
//
// The socket sits in a directory only this user can open, and a connection
// from another user is refused at once. Every request is checked before it
// reaches the kernel; a malformed one gets an error reply and the connection
// stays in step.
#pragma once

#include "gateway_wire.h"
#include "kernel.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::host {

// The host's counts, for clients' tests and the host's report.
struct HostCounts {
    uint32_t processes = 0;        // client processes running
    uint64_t handles = 0;          // handles in their tables
    uint64_t poolAllocations = 0;  // outstanding pool allocations, every driver
    uint64_t mappedViews = 0;      // views of kernel memory mapped into processes
};

HostCounts CountsOf(Kernel& kernel);

// A Windows command line's arguments after its image, as a Windows program
// parses them (quotes, backslashes before quotes), in UTF-8.
std::vector<std::string> ProgramArguments(std::u16string_view commandLine);

// The programs the host starts by executable name (CreateProcess,
// ShellExecute of a client), each as a Linux program that is a client of
// the host in the Windows process made for it at its start.
class ProgramLauncher {
public:
    ProgramLauncher(Kernel& kernel, std::string socketPath);
    // Stop.
    ~ProgramLauncher();
    ProgramLauncher(const ProgramLauncher&) = delete;
    ProgramLauncher& operator=(const ProgramLauncher&) = delete;

    // `executableName` ("Lumo_i2_Control.exe"; compared without regard to
    // case with the file name of the path a client starts) runs `program`.
    void Add(std::string_view executableName, std::filesystem::path program);

    // Starts the program for the file name of `path` with the arguments of
    // `commandLine`, in a new Windows process whose parent is `parent`; the
    // process is a reference the caller owns. STATUS_OBJECT_NAME_NOT_FOUND
    // when no program is there (nothing started).
    NTSTATUS Start(PEPROCESS parent, std::u16string_view path, std::u16string_view commandLine, PEPROCESS* started);
    // The process a Hello from Linux process `pid` with start token `token`
    // becomes (a reference the caller owns), once; NULL when none waits for it.
    PEPROCESS Adopt(std::span<const uint8_t> token, pid_t pid);
    // The exit status of the adopted program `pid` once it is reaped (waiting
    // at most `limit`); STATUS_PROCESS_IS_TERMINATING for a signal or when
    // it was not reaped in time.
    NTSTATUS ExitStatusOf(pid_t pid, std::chrono::milliseconds limit);

    // Sends SIGTERM to the programs still running and starts no more.
    void Terminate();
    // Terminate, then SIGKILL what still runs after 2 s; every program is
    // reaped and its process ended.
    void Stop();

private:
    struct Started;
    struct Entry {
        std::string name;  // as added
        std::filesystem::path program;
    };
    void Reap(Started& started);
    void SweepLocked();

    Kernel& m_kernel;
    const std::string m_socketPath;
    std::mutex m_lock;
    std::condition_variable m_exited;
    bool m_stopping = false;
    std::map<std::string, Entry> m_table;  // by the folded name
    std::vector<std::unique_ptr<Started>> m_started;
};

// Runs a client's requests in its process. The process's memory that a call
// lends the kernel (its buffers) is reached only while the process runs.
class RequestHandler {
public:
    explicit RequestHandler(PEPROCESS process) noexcept : m_process(process) {}

    // One request; answers its status and fills `reply` with the reply's body.
    // Any bytes at all may come in `body`.
    NTSTATUS Handle(uint16_t op, std::span<const uint8_t> body, std::vector<uint8_t>* reply);

    // Ends the process (exit status `status`) at a moment no call is using
    // its memory; calls still inside the kernel then leave its memory alone.
    void EndProcess(NTSTATUS status);

    PEPROCESS Process() const noexcept { return m_process; }

    // Where StartProgram starts programs; without one none is found.
    void SetLauncher(ProgramLauncher* launcher) noexcept { m_launcher = launcher; }

private:
    NTSTATUS DeviceControl(std::span<const uint8_t> body, std::vector<uint8_t>* reply);
    // The requests that pass pointers into the client's shared memory.
    NTSTATUS Shared(wire::SharedOp op, std::span<const uint8_t> body, std::vector<uint8_t>* reply);

    // Named pipes and the other services (machine_host_services.cpp);
    // STATUS_INVALID_DEVICE_REQUEST for an operation that is none of theirs.
    NTSTATUS HandleService(uint16_t op, std::span<const uint8_t> body, std::vector<uint8_t>* reply);
    NTSTATUS StreamControl(std::span<const uint8_t> body, std::vector<uint8_t>* reply);
    struct Services;
    Services& TheServices();
    std::shared_ptr<Services> m_services;  // made at the first service call (under m_memoryLock)

    // A block of the process's memory for one call's buffers, taken from
    // the blocks kept between calls or made; NULL when out of memory or
    // once the process has ended. Given back with ReturnBlock.
    uint8_t* TakeBlock(size_t size, size_t* capacity);
    void ReturnBlock(uint8_t* block, size_t capacity);

    PEPROCESS m_process;
    ProgramLauncher* m_launcher = nullptr;
    std::mutex m_memoryLock;
    bool m_ended = false;
    // Blocks between calls (a call's buffers reuse them rather than map new
    // pages each time); they go with the process's memory at its end.
    std::vector<std::pair<uint8_t*, size_t>> m_spareBlocks;
};

class MachineHost {
public:
    // Serves `kernel` on "machine.sock" in `directory`, made (mode 0700) when
    // missing; an existing one must be this user's and closed to others.
    // NULL on failure, with `error` saying why.
    static std::unique_ptr<MachineHost> Start(Kernel& kernel, const std::filesystem::path& directory,
                                              std::string* error);
    ~MachineHost();
    MachineHost(const MachineHost&) = delete;
    MachineHost& operator=(const MachineHost&) = delete;

    const std::string& SocketPath() const noexcept { return m_socketPath; }

    // Stops accepting, ends every client's process and waits for the
    // host's threads. The destructor does it too.
    void Stop();

    // The programs clients may start by executable name.
    ProgramLauncher& Programs() noexcept { return *m_programs; }

    // Connections refused for their peer's credentials so far.
    uint64_t RefusedPeers() const noexcept { return m_refused.load(); }

private:
    struct Session;
    struct Connection;

    MachineHost(Kernel& kernel) : m_kernel(kernel) {}
    void AcceptLoop();
    void Serve(std::shared_ptr<Connection> connection);
    void ServeLifeline(Connection& connection, std::shared_ptr<Session> session);
    void ServeCalls(Connection& connection, std::shared_ptr<Session> session);
    void EndSession(Session& session);
    // Before a reply on a connection whose replies last told of change
    // `*told` of the session's room for views: what changed since, if
    // anything did (gateway_wire.h).
    bool SendViewNotice(int socket, Session& session, uint64_t* told);

    Kernel& m_kernel;
    std::string m_socketPath;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_acceptor;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_refused{0};
    std::unique_ptr<ProgramLauncher> m_programs;

    std::mutex m_lock;
    std::list<std::shared_ptr<Connection>> m_connections;
    std::vector<std::shared_ptr<Session>> m_sessions;
};

}  // namespace platform::host
