// CUnknown, the base of PortCls driver objects, and the pool-backed operator
// new they are created with: new (NonPagedPoolNx, 'xxxx') CMiniport(outer).
//
// An object's memory is tagged pool charged to the driver that created it,
// so an object whose count never reaches zero is a leak the pool ledger
// reports at unload; a Release below zero is a verifier violation.
#pragma once

#include "punknown.h"

#include <new>

// noexcept: a pool that runs dry answers NULL, and the constructor is then skipped.
inline void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    PVOID memory = ExAllocatePoolZero(poolType, size, tag);
    return memory;
}
inline void* operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept
{
    return ExAllocatePoolZero(poolType, size, tag);
}
// Only reached when a constructor throws, which kernel code does not.
inline void operator delete(void* memory, POOL_TYPE, ULONG)
{
    if (memory != nullptr) {
        ExFreePool(memory);
    }
}

namespace platform::kcom {
// A Release that took the count below zero (verifier rule
// "KCOM_OBJECT_OVER_RELEASED").
void ReportOverRelease(const void* object, const std::source_location& caller);
}  // namespace platform::kcom

inline namespace kernel_com {  // see punknown.h

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN OuterUnknown)
        : m_lRefCount(0), m_pUnknownOuter(OuterUnknown != nullptr ? OuterUnknown : &m_inner)
    {
        m_inner.owner = this;
    }
    virtual ~CUnknown() = default;

    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    STDMETHODIMP NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override
    {
        if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
            *Interface = &m_inner;
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_lRefCount)); }
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override
    {
        LONG count = InterlockedDecrement(&m_lRefCount);
        if (count == 0) {
            delete this;
        } else if (count < 0) {
            platform::kcom::ReportOverRelease(this, std::source_location::current());
        }
        return static_cast<ULONG>(count < 0 ? 0 : count);
    }

    PUNKNOWN GetOuterUnknown() const { return m_pUnknownOuter; }
    // The unknown whose count is the object's own (the outer one forwards
    // here unless the object is aggregated).
    PUNKNOWN NonDelegatingUnknown() { return &m_inner; }
    LONG ReferenceCount() const { return __atomic_load_n(&m_lRefCount, __ATOMIC_RELAXED); }

    static void operator delete(void* memory) { ExFreePool(memory); }

protected:
    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;

private:
    struct Inner final : IUnknown {
        CUnknown* owner = nullptr;
        STDMETHODIMP QueryInterface(REFIID InterfaceId, PVOID* Interface) override
        {
            return owner->NonDelegatingQueryInterface(InterfaceId, Interface);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return owner->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner->NonDelegatingRelease(); }
    } m_inner;
};
typedef CUnknown* PCUnknown;

}  // inline namespace kernel_com

// The delegating IUnknown of a class derived from CUnknown and one or more
// interfaces: every interface's IUnknown goes to the outer unknown.
#define DECLARE_STD_UNKNOWN()                                                              \
    STDMETHODIMP NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override; \
    STDMETHODIMP QueryInterface(REFIID InterfaceId, PVOID* Interface) override             \
    {                                                                                      \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);                  \
    }                                                                                      \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }         \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    explicit Class(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}
