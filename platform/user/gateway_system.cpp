// The gateway's system services: device properties behind an interface,
// system power transitions, process memory and debug output.
#include "gateway_internal.h"
#include "gateway_remote.h"

#include "clock.h"
#include "debug_log.h"
#include "pnp.h"
#include "power.h"

#include <mutex>
#include <set>

namespace platform::gateway {

NTSTATUS InterfaceHardwareIds(std::u16string_view symbolicLink, std::vector<std::u16string>* hardwareIds,
                              const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::InterfaceHardwareIds(*link, symbolicLink, hardwareIds);
    }
    EntryScope entry("the device properties", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    PnpManager& pnp = Kernel::Current().Pnp();
    PnpManager::InterfaceTarget target;
    NTSTATUS status = pnp.OpenInterface(symbolicLink, &target);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    DeviceNode* node = pnp.NodeOf(target.device);
    ObDereferenceObject(target.device);
    if (node == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    *hardwareIds = node->HardwareIds();
    return STATUS_SUCCESS;
}

struct PowerNotifications::Subscription {
    PowerSubscription power;
    std::unique_ptr<remote::NoticeCollector> remote;  // the host's transitions, in a client process
};

PowerNotifications::PowerNotifications(std::function<void(bool resumed)> callback)
    : m_subscription(std::make_unique<Subscription>())
{
    if (RemoteLink* link = CurrentLink()) {
        m_subscription->remote = remote::NoticeCollector::Start(
            *link, wire::kNoticePower, GUID{},
            [callback = std::move(callback)](const remote::NoticeCollector::Notice& notice) {
                callback(notice.kind == wire::kNoticeResume);
            });
        return;
    }
    Kernel* kernel = Kernel::TryCurrent();
    if (kernel == nullptr) {
        return;  // no machine: no transitions to report
    }
    m_subscription->power = kernel->Pnp().Power().SubscribeSystemPower(
        [callback = std::move(callback)](SYSTEM_POWER_STATE state) { callback(state == PowerSystemWorking); });
}

PowerNotifications::~PowerNotifications() = default;

namespace {

// The blocks handed out per process, so that a free of anything else is refused.
struct UserBlocks {
    std::mutex lock;
    std::set<std::pair<PEPROCESS, void*>> live;
};

UserBlocks& Blocks()
{
    static UserBlocks blocks;
    return blocks;
}

// The one failure plan for user allocations.
struct UserFailurePlan {
    std::mutex lock;
    PEPROCESS process = nullptr;
    size_t countdown = 0;  // 0: no plan
    size_t injected = 0;
};

UserFailurePlan& FailurePlan()
{
    static UserFailurePlan plan;
    return plan;
}

}  // namespace

void FailNthUserAllocation(PEPROCESS process, size_t n)
{
    std::lock_guard guard(FailurePlan().lock);
    FailurePlan().process = process;
    FailurePlan().countdown = n;
}

size_t PendingUserAllocationFailure()
{
    std::lock_guard guard(FailurePlan().lock);
    return FailurePlan().countdown;
}

void ClearUserAllocationFailure()
{
    std::lock_guard guard(FailurePlan().lock);
    FailurePlan().process = nullptr;
    FailurePlan().countdown = 0;
}

size_t InjectedUserAllocationFailures()
{
    std::lock_guard guard(FailurePlan().lock);
    return FailurePlan().injected;
}

bool UserAllocationFails(PEPROCESS process)
{
    std::lock_guard guard(FailurePlan().lock);
    UserFailurePlan& plan = FailurePlan();
    if (plan.countdown == 0 || plan.process != process || --plan.countdown != 0) {
        return false;
    }
    ++plan.injected;
    return true;
}

NTSTATUS AllocateUserMemory(SIZE_T size, void** address, const std::source_location& caller)
{
    if (CurrentLink() != nullptr) {
        return remote::AllocateUserMemory(size, address);
    }
    EntryScope entry("the process heap", caller);
    *address = nullptr;
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    if (UserAllocationFails(entry.Process())) {
        return STATUS_NO_MEMORY;
    }
    void* block =
        Kernel::Current().Processes().AllocateUserMemory(entry.Process(), size == 0 ? 1 : size, UserAccess::ReadWrite);
    if (block == nullptr) {
        return STATUS_NO_MEMORY;
    }
    std::lock_guard guard(Blocks().lock);
    Blocks().live.emplace(entry.Process(), block);
    *address = block;
    return STATUS_SUCCESS;
}

NTSTATUS FreeUserMemory(void* address, const std::source_location& caller)
{
    if (CurrentLink() != nullptr) {
        return remote::FreeUserMemory(address);
    }
    EntryScope entry("the process heap", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    {
        std::lock_guard guard(Blocks().lock);
        if (Blocks().live.erase({entry.Process(), address}) == 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    Kernel::Current().Processes().FreeUserMemory(entry.Process(), address);
    return STATUS_SUCCESS;
}

void DebugOutput(std::string_view text)
{
    if (RemoteLink* link = CurrentLink()) {
        remote::DebugOutput(*link, text);
        return;
    }
    if (Kernel* kernel = Kernel::TryCurrent(); kernel != nullptr) {
        kernel->Log().Append(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL, std::string(text));
    }
}

ULONGLONG InterruptTimeMs()
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::InterruptTimeMs(*link);
    }
    Kernel* kernel = Kernel::TryCurrent();
    return kernel != nullptr ? static_cast<ULONGLONG>(kernel->GetClock().Now() / Clock::kMillisecond) : 0;
}

}  // namespace platform::gateway
