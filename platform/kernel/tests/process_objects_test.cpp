// Process objects: the current process, attaching, bitness, user handles and
// what ending a process does.
#include <wdm.h>

#include "io_manager.h"
#include "kernel.h"
#include "process.h"
#include "verifier.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using platform::Bitness;
using platform::ProcessReference;
using platform::ProcessScope;
using platform::ViolationCapture;

// Checks process objects as driver code sees them, with one kernel, a 64-bit process and a 32-bit
// one set up for each test. The thread starts in the system process; ProcessScope and the attach
// routines move it, and tests check that each step back lands on the process it left. A table then
// looks up handles and compares the status, the granted access and the event's reference count.
// The last tests end a process and follow its exit callbacks, its handles, the threads waiting on
// it and the references that keep its object alive.
class ProcessObjectsTest : public ::testing::Test {
protected:
    // With a zero timeout the wait returns at once: STATUS_SUCCESS if the object is signaled,
    // STATUS_TIMEOUT if not. A test can therefore look at the state without blocking.
    NTSTATUS Poll(PVOID object)
    {
        LARGE_INTEGER zero{};
        return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
    }

    platform::Kernel kernel;
    platform::ProcessManager& processes = kernel.Processes();
    // The order of these two members matters: a test expects Running() to list the system process,
    // then panel, then host.
    ProcessReference panel{processes.Create("Lumo_i2_Control.exe")};
    ProcessReference host{processes.Create("asiohost32.exe", Bitness::Bits32)};
};

TEST_F(ProcessObjectsTest, ThreadRunsInTheSystemProcessUntilItRunsAsAnother)
{
    PEPROCESS system = processes.SystemProcess();
    EXPECT_EQ(PsGetCurrentProcess(), system);
    // 4 is the id the System process has on Windows.
    EXPECT_EQ(PsGetCurrentProcessId(), reinterpret_cast<HANDLE>(4));
    {
        ProcessScope scope(panel);
        EXPECT_EQ(PsGetCurrentProcess(), panel.Get());
        EXPECT_EQ(IoGetCurrentProcess(), panel.Get());
        EXPECT_EQ(PsGetCurrentProcessId(), PsGetProcessId(panel));
        {
            // Scopes nest, so leaving this one must bring back panel and not the system process.
            ProcessScope inner(host);
            EXPECT_EQ(PsGetCurrentProcess(), host.Get());
        }
        EXPECT_EQ(PsGetCurrentProcess(), panel.Get());
    }
    EXPECT_EQ(PsGetCurrentProcess(), system);

    EXPECT_EQ(processes.Running(), (std::vector<PEPROCESS>{system, panel, host}));
    EXPECT_NE(PsGetProcessId(panel), PsGetProcessId(host));
    // Windows process ids are multiples of 4, and the ids here keep to that.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(PsGetProcessId(host)) % 4, 0u);
}

// Each KAPC_STATE belongs to one attach and is needed to undo it. The thread goes from panel to
// host to the system process, so the inner state has to be undone first to come back through host
// to panel.
TEST_F(ProcessObjectsTest, StackedAttachmentsUndoInReverseOrder)
{
    ProcessScope scope(panel);
    KAPC_STATE outer;
    KAPC_STATE inner;
    KeStackAttachProcess(host, &outer);
    EXPECT_EQ(PsGetCurrentProcess(), host.Get());
    KeStackAttachProcess(processes.SystemProcess(), &inner);
    EXPECT_EQ(PsGetCurrentProcess(), processes.SystemProcess());
    KeUnstackDetachProcess(&inner);
    EXPECT_EQ(PsGetCurrentProcess(), host.Get());
    KeUnstackDetachProcess(&outer);
    EXPECT_EQ(PsGetCurrentProcess(), panel.Get());

    // This older pair takes no state from the caller, so one attach is matched by one detach.
    KeAttachProcess(host);
    EXPECT_EQ(PsGetCurrentProcess(), host.Get());
    KeDetachProcess();
    EXPECT_EQ(PsGetCurrentProcess(), panel.Get());
}

TEST_F(ProcessObjectsTest, AttachMisuseIsReportedAndLeavesTheThreadWhereItWas)
{
    ViolationCapture violations;
    KAPC_STATE first;
    KAPC_STATE second;
    KeStackAttachProcess(panel, &first);
    KeStackAttachProcess(host, &second);

    // The latest attach is the one to host, so undoing the earlier one is out of order. It is
    // refused and the thread stays in host.
    KeUnstackDetachProcess(&first);
    EXPECT_EQ(violations.Count("INVALID_PROCESS_DETACH_ATTEMPT"), 1u);
    EXPECT_EQ(PsGetCurrentProcess(), host.Get());

    // This form does not stack: while the thread is attached to host, an attach to panel is
    // refused.
    KeAttachProcess(panel);
    EXPECT_EQ(violations.Count("INVALID_PROCESS_ATTACH_ATTEMPT"), 1u);
    // The refused attach left nothing for this call to undo, so it is the second faulty detach
    // counted.
    KeDetachProcess();
    EXPECT_EQ(violations.Count("INVALID_PROCESS_DETACH_ATTEMPT"), 2u);
    EXPECT_EQ(PsGetCurrentProcess(), host.Get());

    // In the right order both states still work, so the refused calls did not damage them. The
    // total stays at three: one bad attach and two bad detaches.
    KeUnstackDetachProcess(&second);
    KeUnstackDetachProcess(&first);
    EXPECT_EQ(PsGetCurrentProcess(), processes.SystemProcess());
    EXPECT_EQ(violations.Violations().size(), 3u);
}

TEST_F(ProcessObjectsTest, IoIs32bitProcessAnswersForTheRequestingProcess)
{
    IRP fromUser{};
    fromUser.RequestorMode = UserMode;
    IRP fromDriver{};
    fromDriver.RequestorMode = KernelMode;

    // With no IRP the current process decides, and here that is the system process.
    EXPECT_FALSE(IoIs32bitProcess(nullptr));
    {
        ProcessScope scope(host);
        EXPECT_TRUE(IoIs32bitProcess(nullptr));
        EXPECT_TRUE(IoIs32bitProcess(&fromUser));
        // Driver-built IRPs are taken to come from 64-bit code.
        EXPECT_FALSE(IoIs32bitProcess(&fromDriver));
    }
    {
        ProcessScope scope(panel);
        EXPECT_FALSE(IoIs32bitProcess(&fromUser));
        // The attach makes host the current process although the scope is for panel, so the
        // null-IRP answer turns to TRUE.
        KAPC_STATE state;
        KeStackAttachProcess(host, &state);
        EXPECT_TRUE(IoIs32bitProcess(nullptr));
        KeUnstackDetachProcess(&state);
    }
}

//
// User handles and ObReferenceObjectByHandle
//

enum class HandleKind { Granted, QueryOnly, OtherProcess, Closed, Null, Kernel };

// When anyType is set it overrides eventType and a null type is passed. desiredAccess is what the
// caller asks for, which can be more than the chosen handle grants.
struct HandleCase {
    const char* name;
    HandleKind handle;
    ACCESS_MASK desiredAccess;
    bool eventType;  // false: ask for *PsProcessType
    bool anyType;    // ObjectType NULL
    KPROCESSOR_MODE mode;
    NTSTATUS expected;
};

class HandleCheckTest : public ProcessObjectsTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(HandleCheckTest, ReferenceByHandleChecksHandleTypeAndAccess)
{
    const HandleCase& c = GetParam();
    PKEVENT event = nullptr;
    HANDLE granted = processes.CreateEventHandle(panel, NotificationEvent, FALSE, EVENT_ALL_ACCESS, &event);
    // Leaves out EVENT_MODIFY_STATE, which is what the rows using this handle ask for.
    constexpr ACCESS_MASK kQueryOnly = EVENT_QUERY_STATE | SYNCHRONIZE;
    HANDLE queryOnly =
        processes.Handles(panel).Insert(event, *ExEventObjectType, kQueryOnly, std::source_location::current());
    // Handle values are per process: take one that only the other process has.
    HANDLE elsewhere = nullptr;
    // Values from two tables can coincide, so the first handle of host might equal granted. The
    // panel table is given three handles in this test, and the fifth value of host is meant to lie
    // beyond them.
    for (int i = 0; i < 5; ++i) {
        elsewhere = processes.CreateEventHandle(host, NotificationEvent, FALSE, EVENT_ALL_ACCESS);
    }
    HANDLE closed = processes.Handles(panel).Insert(event, *ExEventObjectType, EVENT_ALL_ACCESS,
                                                    std::source_location::current());
    // Asserted, because the Closed row would otherwise run against a live handle.
    ASSERT_EQ(processes.Handles(panel).Close(closed, std::source_location::current()), STATUS_SUCCESS);
    // Goes into the kernel's own table, apart from that of panel. The rows below expect it to
    // resolve for KernelMode and to be invalid for UserMode.
    HANDLE kernelHandle = processes.KernelHandles().Insert(event, *ExEventObjectType, EVENT_ALL_ACCESS,
                                                           std::source_location::current());

    // Indexed by HandleKind, so the entries must stay in the order of its enumerators.
    HANDLE handles[] = {granted, queryOnly, elsewhere, closed, nullptr, kernelHandle};
    HANDLE handle = handles[static_cast<int>(c.handle)];
    POBJECT_TYPE type = c.anyType ? nullptr : (c.eventType ? *ExEventObjectType : *PsProcessType);
    // Taken after the handles to the event have been made and one of them closed, so a successful
    // lookup is the only thing that can change the count.
    LONG_PTR referencesBefore = kernel.Objects().ReferenceCount(event);

    ProcessScope scope(panel);
    // A non-null marker: finding null after a failure proves that the routine cleared the output.
    PVOID object = reinterpret_cast<PVOID>(1);
    OBJECT_HANDLE_INFORMATION information{};
    NTSTATUS status = processes.ReferenceObjectByHandle(handle, c.desiredAccess, type, c.mode, &object, &information,
                                                        std::source_location::current());
    EXPECT_EQ(status, c.expected);
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(object, event);
        EXPECT_EQ(kernel.Objects().ReferenceCount(event), referencesBefore + 1);
        // What is reported is the access the handle carries, not the access requested.
        // KernelModeSkipsTheAccessCheck asks for EVENT_MODIFY_STATE, succeeds, and still reports
        // kQueryOnly.
        EXPECT_EQ(information.GrantedAccess,
                  c.handle == HandleKind::QueryOnly ? kQueryOnly : static_cast<ACCESS_MASK>(EVENT_ALL_ACCESS));
        ObDereferenceObject(object);
    } else {
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(kernel.Objects().ReferenceCount(event), referencesBefore);
    }
    processes.KernelHandles().Close(kernelHandle, std::source_location::current());
}

// Two rows separate the checks for KernelMode. WrongTypeFromKernel fails on the type even with no
// access requested, while KernelModeSkipsTheAccessCheck succeeds with access the handle lacks.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleCheckTest,
    ::testing::Values(
        HandleCase{"Granted", HandleKind::Granted, EVENT_MODIFY_STATE, true, false, UserMode, STATUS_SUCCESS},
        HandleCase{"AnyType", HandleKind::Granted, EVENT_MODIFY_STATE, true, true, UserMode, STATUS_SUCCESS},
        HandleCase{"WrongType", HandleKind::Granted, EVENT_MODIFY_STATE, false, false, UserMode,
                   STATUS_OBJECT_TYPE_MISMATCH},
        HandleCase{"WrongTypeFromKernel", HandleKind::Granted, 0, false, false, KernelMode,
                   STATUS_OBJECT_TYPE_MISMATCH},
        HandleCase{"AccessNotGranted", HandleKind::QueryOnly, EVENT_MODIFY_STATE, true, false, UserMode,
                   STATUS_ACCESS_DENIED},
        HandleCase{"KernelModeSkipsTheAccessCheck", HandleKind::QueryOnly, EVENT_MODIFY_STATE, true, false,
                   KernelMode, STATUS_SUCCESS},
        HandleCase{"AnotherProcesssHandle", HandleKind::OtherProcess, EVENT_MODIFY_STATE, true, false, UserMode,
                   STATUS_INVALID_HANDLE},
        HandleCase{"ClosedHandle", HandleKind::Closed, EVENT_MODIFY_STATE, true, false, UserMode,
                   STATUS_INVALID_HANDLE},
        HandleCase{"NullHandle", HandleKind::Null, EVENT_MODIFY_STATE, true, false, UserMode, STATUS_INVALID_HANDLE},
        HandleCase{"KernelHandleFromUserMode", HandleKind::Kernel, EVENT_MODIFY_STATE, true, false, UserMode,
                   STATUS_INVALID_HANDLE},
        HandleCase{"KernelHandleFromKernelMode", HandleKind::Kernel, EVENT_MODIFY_STATE, true, false, KernelMode,
                   STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<HandleCase>& info) { return info.param.name; });

//
// Process exit
//

TEST_F(ProcessObjectsTest, EndingAProcessCancelsThenClosesItsHandlesAndSignalsIt)
{
    PKEVENT event = nullptr;
    HANDLE handle = processes.CreateEventHandle(panel, NotificationEvent, FALSE, EVENT_ALL_ACCESS, &event);
    // A driver keeps the event and the process, as a command that takes an event handle does.
    PVOID kept = nullptr;
    {
        ProcessScope scope(panel);
        // The lookup must run as panel because the handle means something only in that process's
        // table. The reference it takes is separate from the handle and has to survive the
        // handle's closing.
        ASSERT_EQ(processes.ReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &kept,
                                                    nullptr, std::source_location::current()),
                  STATUS_SUCCESS);
    }
    // The second reference to the process object, beside the one the fixture member holds. Both
    // are counted near the end of the test.
    ObReferenceObject(panel);

    PEPROCESS contextAtExit = nullptr;
    size_t handlesAtExit = 0;
    // The callback only records what it sees, and the checks follow once End has returned.
    processes.AddExitCallback(panel, [&](PEPROCESS process) {
        contextAtExit = PsGetCurrentProcess();
        handlesAtExit = processes.Handles(process).Count();
    });
    NTSTATUS waited = STATUS_PENDING;
    // Waits without a timeout, so the join below can return only if ending the process signals it.
    // The variable is read after the join, which orders the thread's write before that read.
    std::thread waiter([&] { waited = KeWaitForSingleObject(panel, Executive, KernelMode, FALSE, nullptr); });
    EXPECT_EQ(Poll(panel), STATUS_TIMEOUT);
    // STATUS_PENDING stands for the exit status as long as the process runs.
    EXPECT_EQ(processes.ExitStatus(panel), STATUS_PENDING);

    processes.End(panel, 0x2A);
    waiter.join();

    EXPECT_EQ(waited, STATUS_SUCCESS);
    EXPECT_EQ(Poll(panel), STATUS_SUCCESS);
    EXPECT_TRUE(processes.HasEnded(panel));
    EXPECT_EQ(processes.ExitStatus(panel), 0x2A);
    EXPECT_EQ(processes.Running(), (std::vector<PEPROCESS>{processes.SystemProcess(), host}));
    // The exit callbacks ran in the process's context, before its handles were closed.
    EXPECT_EQ(contextAtExit, panel.Get());
    EXPECT_EQ(handlesAtExit, 1u);
    EXPECT_EQ(processes.Handles(panel).Count(), 0u);
    // Closing the handle gave back its reference, so the one in kept is the last.
    EXPECT_EQ(kernel.Objects().ReferenceCount(event), 1);
    // KeSetEvent returns the previous state, so 0 shows an event that was still usable and not yet
    // signaled.
    EXPECT_EQ(KeSetEvent(static_cast<PKEVENT>(kept), IO_NO_INCREMENT, FALSE), 0);
    ObDereferenceObject(kept);
    EXPECT_FALSE(kernel.Objects().IsRegistered(event));

    // The object outlives the process while it is referenced: the creator's and the driver's.
    EXPECT_EQ(kernel.Objects().ReferenceCount(panel), 2);
    // Keeps the bare address, since it is still needed for the lookup after Reset. The count falls
    // from 2 to 1 with the driver's release and to 0 with the creator's.
    PEPROCESS ended = panel;
    ObDereferenceObject(ended);
    panel.Reset();
    EXPECT_FALSE(kernel.Objects().IsRegistered(ended));
}

TEST_F(ProcessObjectsTest, AnEndedProcessTakesNoExitCallbacks)
{
    processes.End(host, 0);
    // The result is 0 when no callback was registered. FAIL in the callback would expose one that
    // ran anyway.
    EXPECT_EQ(processes.AddExitCallback(host, [](PEPROCESS) { FAIL(); }), 0u);
    // A second end is ignored: the status stays 0 from the first call and does not become 1.
    processes.End(host, 1);
    EXPECT_EQ(processes.ExitStatus(host), 0);
}

}  // namespace
