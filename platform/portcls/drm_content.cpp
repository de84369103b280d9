#include "drm_content.h"

namespace platform::portcls {

DrmContent& DrmContent::Instance()
{
    static DrmContent content;
    return content;
}

ULONG DrmContent::Create(const DRMRIGHTS& rights)
{
    std::lock_guard guard(m_lock);
    const ULONG id = m_next++;
    m_contents[id] = DRMRIGHTS{rights.CopyProtect != FALSE, 0, rights.DigitalOutputDisable != FALSE};
    return id;
}

NTSTATUS DrmContent::CreateMixed(const ULONG* ids, ULONG count, ULONG* mixed)
{
    if (mixed == nullptr || (count != 0 && ids == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(m_lock);
    DRMRIGHTS rights{FALSE, 0, FALSE};
    for (ULONG i = 0; i < count; ++i) {
        if (ids[i] == 0) {
            continue;
        }
        const auto found = m_contents.find(ids[i]);
        if (found == m_contents.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        rights.CopyProtect |= found->second.CopyProtect;
        rights.DigitalOutputDisable |= found->second.DigitalOutputDisable;
    }
    const ULONG id = m_next++;
    m_contents[id] = rights;
    *mixed = id;
    return STATUS_SUCCESS;
}

NTSTATUS DrmContent::Destroy(ULONG id)
{
    std::lock_guard guard(m_lock);
    return m_contents.erase(id) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS DrmContent::Rights(ULONG id, DRMRIGHTS* rights) const
{
    if (rights == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (id == 0) {
        *rights = DRMRIGHTS{FALSE, 0, FALSE};
        return STATUS_SUCCESS;
    }
    std::lock_guard guard(m_lock);
    const auto found = m_contents.find(id);
    if (found == m_contents.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    *rights = found->second;
    return STATUS_SUCCESS;
}

size_t DrmContent::Live() const
{
    std::lock_guard guard(m_lock);
    return m_contents.size();
}

}  // namespace platform::portcls
