// The load an ASIO host puts on Lumoi2DRV, for runs that take the device
// through Plug and Play and power sequences while it works: the handle and
// its version handshake, the driver-wide shared memory with an output and
// an input ring registered, the ASIO-side status page mapped, ASIO channels
// started, and notification requests kept pending, re-posted as each one
// completes. It runs in whatever simulated process the calling thread is in.
#pragma once

#include "cntrl_user_client.h"

#include "cntrldrv.h"

#include "asio_ring.h"
#include "process.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cntrltest {

class AsioHostLoad {
public:
    static constexpr ULONGLONG kOwnerKey = 0x7FF812340000;
    static constexpr size_t kPendingRequests = 8;

    AsioHostLoad(platform::ProcessManager& processes, PEPROCESS process) : m_processes(processes), m_process(process)
    {
    }
    ~AsioHostLoad() { Close(); }
    AsioHostLoad(const AsioHostLoad&) = delete;
    AsioHostLoad& operator=(const AsioHostLoad&) = delete;

    // Everything the host sets up, in its order. The step that failed, or "".
    std::string Start()
    {
        if (!m_client.Open()) {
            return "open and handshake";
        }
        ++commands;
        auto* pointer = static_cast<ULONGLONG*>(m_processes.AllocateUserMemory(m_process, sizeof(ULONGLONG), platform::UserAccess::ReadWrite));
        CNTRL_COMMAND_BLOCK allocate = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_ALLOCATE_MEMORY);
        allocate.OwnerKey = kOwnerKey;
        allocate.AllocationSize = 2 * ASIO_RING_SIZE;
        allocate.UserPointer = reinterpret_cast<uintptr_t>(pointer);
        if (!Send(allocate)) {
            return "allocate memory";
        }
        auto* memory = reinterpret_cast<PUCHAR>(*pointer);
        for (ULONG direction : {CLIENT_DIRECTION_OUTPUT, CLIENT_DIRECTION_INPUT}) {
            PUCHAR ring = memory + direction * ASIO_RING_SIZE;
            AsioRingInit(sizeof(ASIO_RING_HEADER), reinterpret_cast<PASIO_RING_HEADER>(ring), sizeof(LONG),
                         ASIO_RING_CAPACITY);
            CNTRL_COMMAND_BLOCK registration = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_REGISTER_RING);
            registration.Direction = direction;
            registration.Channel = 0;
            registration.RingAddress = reinterpret_cast<uintptr_t>(ring);
            registration.OwnerKey = kOwnerKey;
            registration.RingFlag = 1;
            if (!Send(registration)) {
                return "register ring";
            }
        }
        CNTRL_COMMAND_BLOCK map = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_MAP_STATUS_PAGE);
        map.Flag = 1;
        if (!Send(map)) {
            return "map status page";
        }
        CNTRL_COMMAND_BLOCK start = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_START);
        start.OutputMask = 0x1;
        start.InputMask = 0x1;
        start.Result = 1;
        if (!Send(start)) {
            return "start channels";
        }
        while (m_requests.size() < kPendingRequests) {
            m_requests.push_back(std::make_unique<NotifyRequest>());
            if (!m_requests.back()->Post(m_client.Handle())) {
                return "post notification request";
            }
            m_pending.insert(m_requests.back().get());
        }
        return "";
    }

    // Takes the answers of the requests that ended and re-posts the ones
    // that succeeded; a failed one (the device went) is left ended.
    void Pump()
    {
        for (auto& request : m_requests) {
            // The event, not the status word: the word is written on the
            // completing thread, the event is set once it has been.
            if (!m_pending.contains(request.get()) ||
                WaitForSingleObject(request->overlapped.hEvent, 0) != WAIT_OBJECT_0) {
                continue;
            }
            m_pending.erase(request.get());
            const IoAnswer answer = request->Result(m_client.Handle());
            if (answer.ok) {
                ++notificationsCompleted;
                if (request->Post(m_client.Handle())) {
                    m_pending.insert(request.get());
                    continue;
                }
            } else {
                lastFailure = answer.error;
            }
            ++m_ended;
        }
    }

    // Requests that ended without success since the handle was opened.
    size_t Ended() const { return m_ended; }
    size_t Pending() const { return m_pending.size(); }

    // One command of any kind, counted.
    IoAnswer Command(CNTRL_COMMAND_BLOCK& block)
    {
        ++commands;
        return m_client.Command(block);
    }

    // What the host does when told its device goes: the channels stop and
    // the memory is given back while the handle still reaches the driver,
    // then the handle closes (which ends the requests still pending).
    void Release()
    {
        if (m_client.Handle() == INVALID_HANDLE_VALUE) {
            return;
        }
        CNTRL_COMMAND_BLOCK stop = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_START);
        stop.OutputMask = 0x1;
        stop.InputMask = 0x1;
        stop.Result = 0;
        Command(stop);
        CNTRL_COMMAND_BLOCK free = CommandBlock(CNTRL_CLASS_ASIO, ASIO_CMD_ALLOCATE_MEMORY);
        free.OwnerKey = kOwnerKey;
        Command(free);
        Close();
    }

    // A request's OVERLAPPED may be written until the request has ended,
    // whichever thread ends it (a removal may be completing it right now):
    // the host cancels and waits for each before it lets them go.
    void Close()
    {
        if (m_client.Handle() != INVALID_HANDLE_VALUE) {
            CancelIoEx(m_client.Handle(), nullptr);
            for (NotifyRequest* request : m_pending) {
                DWORD bytes = 0;
                GetOverlappedResult(m_client.Handle(), &request->overlapped, &bytes, TRUE);
            }
        }
        m_client.Close();
        m_pending.clear();
        m_requests.clear();
        m_ended = 0;
    }

    HANDLE Handle() const { return m_client.Handle(); }

    size_t commands = 0;
    size_t notificationsCompleted = 0;
    DWORD lastFailure = ERROR_SUCCESS;

private:
    bool Send(CNTRL_COMMAND_BLOCK& block) { return Command(block).ok; }

    platform::ProcessManager& m_processes;
    PEPROCESS m_process;
    CntrlClient m_client;
    std::vector<std::unique_ptr<NotifyRequest>> m_requests;
    // Posted and not yet seen to end.
    std::set<NotifyRequest*> m_pending;
    size_t m_ended = 0;
};

}  // namespace cntrltest
