// The in-process server: DllMain, DllGetClassObject, DllCanUnloadNow, the
// class factory and the non-delegating IUnknown.
#include "com_server.h"

#include "asio_device.h"
#include "asio_pipe_server.h"

#include <new>

HINSTANCE g_hInstance = nullptr;

std::atomic<LONG> CBaseObject::m_cObjects{0};
std::atomic<LONG> CClassFactory::m_cLocked{0};

const CFactoryTemplate g_Templates[] = {
    {LUMOI2ASIO_CLASS_NAME, &CLSID_Lumoi2Asio, CreateAsioDirectSound, nullptr},
};
const int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

//
// CUnknown
//

CUnknown::CUnknown(LPUNKNOWN pUnk) : m_pUnknown(pUnk != nullptr ? pUnk : &m_nonDelegating)
{
}

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(&m_nonDelegating);
        NonDelegatingAddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    const LONG count = m_cRef.fetch_add(1) + 1;
    return static_cast<ULONG>(count > 1 ? count : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    const LONG count = m_cRef.fetch_sub(1) - 1;
    if (count == 0) {
        // A guard against the destructor's own AddRef/Release pairs deleting twice.
        m_cRef.store(1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count > 1 ? count : 1);
}

//
// CClassFactory
//

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef()
{
    return m_cRef.fetch_add(1) + 1;
}

STDMETHODIMP_(ULONG) CClassFactory::Release()
{
    const ULONG count = m_cRef.fetch_sub(1) - 1;
    if (count == 0) {
        delete this;
    }
    return count;
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv)
{
    if (pv == nullptr) {
        return E_POINTER;
    }
    *pv = nullptr;
    // An aggregating outer object may ask for the inner IUnknown only.
    if (pUnkOuter != nullptr && riid != IID_IUnknown) {
        return E_NOINTERFACE;
    }
    HRESULT hr = S_OK;
    CUnknown* object = m_pTemplate->m_lpfnNew(pUnkOuter, &hr);
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, pv);
    object->NonDelegatingRelease();
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock)
{
    if (fLock) {
        m_cLocked.fetch_add(1);
    } else {
        m_cLocked.fetch_sub(1);
    }
    return S_OK;
}

//
// The exports
//

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, LPVOID* pv)
{
    if (pv == nullptr) {
        return E_POINTER;
    }
    *pv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) {
        return E_NOINTERFACE;
    }
    for (int i = 0; i < g_cTemplates; ++i) {
        if (rClsID == *g_Templates[i].m_ClsID) {
            auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
            if (factory == nullptr) {
                return E_OUTOFMEMORY;
            }
            *pv = static_cast<IClassFactory*>(factory);
            return S_OK;
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow()
{
    // The pipe server's thread runs this module's code: the module stays
    // while it runs (it ends with the last object).
    return (CClassFactory::Locks() > 0 || CBaseObject::ObjectsActive() > 0 || AsioDeviceListenersAlive() ||
            AsioPipeServerRunning())
               ? S_FALSE
               : S_OK;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pv)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(hInstance);
        g_hInstance = hInstance;
        AsioPipeServerProcessAttach();
        // The module handle is the first owner key the device layer shows the USB driver.
        AsioDeviceSetOwnerKey(reinterpret_cast<ULONG_PTR>(hInstance));
        for (int i = 0; i < g_cTemplates; ++i) {
            if (g_Templates[i].m_lpfnInit != nullptr) {
                g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
            }
        }
        break;
    case DLL_PROCESS_DETACH:
        // The loader lock is held here: waiting for the pipe thread, whose
        // end takes that lock, would never return. The server is ended with
        // the last object (where waiting is allowed); one still running now
        // (the process ends, or the module was freed regardless) is only
        // told to end.
        AsioPipeServerSignalEnd();
        for (int i = 0; i < g_cTemplates; ++i) {
            if (g_Templates[i].m_lpfnInit != nullptr) {
                g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
            }
        }
        break;
    }
    return TRUE;
}
