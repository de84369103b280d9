// The in-process server's small COM layer: the non-delegating IUnknown with
// its object count, the class factory and the class table.
#pragma once

#include "lumoi2asio.h"

#include <atomic>

// The layer's classes bear the names of the classic COM base classes, which
// the kernel-streaming port library uses too. Each lives in a module of its
// own on Windows; here drivers of both kinds may share one program, so this
// one keeps its classes in a namespace of its own (the names below bring
// them back into the module's code).
namespace lumoi2asio {

// The IUnknown an aggregating outer object calls to reach the inner one.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

// Every live object counts toward the DLL's staying loaded.
class CBaseObject {
public:
    CBaseObject() noexcept { m_cObjects.fetch_add(1); }
    virtual ~CBaseObject() { m_cObjects.fetch_sub(1); }
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectsActive() noexcept { return m_cObjects.load(); }

private:
    static std::atomic<LONG> m_cObjects;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // outer NULL: the object is its own controlling unknown.
    explicit CUnknown(LPUNKNOWN pUnk);
    ~CUnknown() override = default;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // The controlling unknown, to which the object's own IUnknown forwards.
    LPUNKNOWN GetOwner() const noexcept { return m_pUnknown; }

private:
    // The non-delegating IUnknown as an IUnknown object of its own, for those
    // who hold it as one: the outer object of an aggregate, and the object
    // itself as its own controlling unknown.
    struct NonDelegatingInterface final : public IUnknown {
        explicit NonDelegatingInterface(CUnknown& owner) noexcept : m_owner(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
        {
            return m_owner.NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return m_owner.NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return m_owner.NonDelegatingRelease(); }
        CUnknown& m_owner;
    };

    NonDelegatingInterface m_nonDelegating{*this};
    LPUNKNOWN m_pUnknown;
    std::atomic<LONG> m_cRef{0};
};

// The class table: what the factory makes for each class it serves.
typedef CUnknown* (*LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
typedef void (*LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

struct CFactoryTemplate {
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
};

class CClassFactory : public IClassFactory {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate) noexcept : m_pTemplate(pTemplate) {}
    virtual ~CClassFactory() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    static LONG Locks() noexcept { return m_cLocked.load(); }

private:
    const CFactoryTemplate* m_pTemplate;
    // Atomic, unlike the plain counts of the classic layer: a host may
    // create and release from several threads at once.
    std::atomic<ULONG> m_cRef{1};
    static std::atomic<LONG> m_cLocked;
};

}  // namespace lumoi2asio

using lumoi2asio::CBaseObject;
using lumoi2asio::CClassFactory;
using lumoi2asio::CFactoryTemplate;
using lumoi2asio::CUnknown;
using lumoi2asio::INonDelegatingUnknown;
using lumoi2asio::LPFNInitRoutine;
using lumoi2asio::LPFNNewCOMObject;

extern const CFactoryTemplate g_Templates[];
extern const int g_cTemplates;

// The driver object's create routine (the class table's one entry).
CUnknown* CreateAsioDirectSound(LPUNKNOWN pUnkOuter, HRESULT* phr);
