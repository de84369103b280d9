// The gateway's device interfaces: the PnP manager's lists, and its arrival
// and removal notices for user-mode device-change notification.
#include "gateway_internal.h"
#include "gateway_remote.h"

#include "pnp.h"
#include "registry.h"

namespace platform::gateway {

std::vector<std::u16string> InterfaceList(const GUID& classGuid, bool includeDisabled,
                                          const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::InterfaceList(*link, classGuid, includeDisabled);
    }
    EntryScope entry("the device-interface list", caller);
    if (entry.Process() == nullptr) {
        return {};
    }
    return Kernel::Current().Pnp().InterfaceList(classGuid, includeDisabled);
}

NTSTATUS InterfaceStringValue(std::u16string_view symbolicLink, const GUID& classGuid, std::u16string_view valueName,
                              std::u16string* text, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::InterfaceStringValue(*link, symbolicLink, classGuid, valueName, text);
    }
    EntryScope entry("an interface's value", caller);
    if (entry.Process() == nullptr) {
        return STATUS_ACCESS_DENIED;
    }
    text->clear();
    auto value = Kernel::Current().GetRegistry().Hive().ReadValue(InterfaceParametersKey(symbolicLink, classGuid),
                                                                  valueName);
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (value->type != REG_SZ) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
        if (c == 0) {
            break;
        }
        *text += c;
    }
    return STATUS_SUCCESS;
}

struct InterfaceNotifications::Subscription {
    InterfaceSubscription pnp;
    std::unique_ptr<remote::NoticeCollector> remote;  // the host's notices, in a client process
};

InterfaceNotifications::InterfaceNotifications(const GUID& classGuid,
                                               std::function<void(const InterfaceNotice&)> callback)
    : m_subscription(std::make_unique<Subscription>())
{
    if (RemoteLink* link = CurrentLink()) {
        m_subscription->remote = remote::NoticeCollector::Start(
            *link, wire::kNoticeInterfaces, classGuid,
            [callback = std::move(callback)](const remote::NoticeCollector::Notice& notice) {
                callback(InterfaceNotice{notice.kind == wire::kNoticeArrival, notice.classGuid, notice.symbolicLink});
            });
        return;
    }
    m_subscription->pnp = Kernel::Current().Pnp().SubscribeInterfaces(
        classGuid, [callback = std::move(callback)](const InterfaceChange& change) {
            callback(InterfaceNotice{change.kind == InterfaceChange::Kind::Arrival, change.classGuid,
                                     change.symbolicLink});
        });
}

InterfaceNotifications::~InterfaceNotifications() = default;

}  // namespace platform::gateway
