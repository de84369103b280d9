// The platform's stand-in for Windows' DRM kernel component: the content ids
// of protected streams and their rights, as the ports' IDrmPort2 reaches
// them. A protected stream's id comes from Create (what Windows hands a
// driver with SetContentId); a mix of ids gets the most restrictive rights
// of its parts. Id 0 always stands for the default rights.
#pragma once

#include <portcls.h>

#include <map>
#include <mutex>

namespace platform::portcls {

class DrmContent {
public:
    static DrmContent& Instance();

    ULONG Create(const DRMRIGHTS& rights);
    // Every id must exist (0 always does); none at all gives the default rights.
    NTSTATUS CreateMixed(const ULONG* ids, ULONG count, ULONG* mixed);
    NTSTATUS Destroy(ULONG id);
    NTSTATUS Rights(ULONG id, DRMRIGHTS* rights) const;
    // Ids created and not destroyed.
    size_t Live() const;

private:
    mutable std::mutex m_lock;
    std::map<ULONG, DRMRIGHTS> m_contents;
    ULONG m_next = 1;
};

}  // namespace platform::portcls
