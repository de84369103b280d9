// The gateway's device interfaces: the PnP manager's lists, and its arrival
// and removal notices for user-mode device-change notification.
#include "gateway_internal.h"

#include "pnp.h"

namespace platform::gateway {

std::vector<std::u16string> InterfaceList(const GUID& classGuid, bool includeDisabled,
                                          const std::source_location& caller)
{
    EntryScope entry("the device-interface list", caller);
    if (entry.Process() == nullptr) {
        return {};
    }
    return Kernel::Current().Pnp().InterfaceList(classGuid, includeDisabled);
}

struct InterfaceNotifications::Subscription {
    InterfaceSubscription pnp;
};

InterfaceNotifications::InterfaceNotifications(const GUID& classGuid,
                                               std::function<void(const InterfaceNotice&)> callback)
    : m_subscription(std::make_unique<Subscription>())
{
    m_subscription->pnp = Kernel::Current().Pnp().SubscribeInterfaces(
        classGuid, [callback = std::move(callback)](const InterfaceChange& change) {
            callback(InterfaceNotice{change.kind == InterfaceChange::Kind::Arrival, change.classGuid,
                                     change.symbolicLink});
        });
}

InterfaceNotifications::~InterfaceNotifications() = default;

}  // namespace platform::gateway
