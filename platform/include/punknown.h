// Kernel COM as PortCls drivers see it: IUnknown with NTSTATUS results.
// Drivers include <wdm.h> first.
#pragma once

#include <wdm.h>

#define STDMETHODCALLTYPE
#define STDMETHOD(name) virtual NTSTATUS STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0

#define IsEqualGUIDAligned(a, b) IsEqualGUID((a), (b))

DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID InterfaceId, PVOID* Interface) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;

// The kernel's COM classes live in an inline namespace: code names them as
// Windows does, while the program links them apart from the user-mode COM
// classes of the same names (an in-process server's CUnknown), which on
// Windows live in another binary and here may share one executable.
inline namespace kernel_com {

// The inner unknown of an aggregatable object: the one whose count decides
// the object's life.
struct INonDelegatingUnknown {
    STDMETHOD(NonDelegatingQueryInterface)(REFIID InterfaceId, PVOID* Interface) PURE;
    STDMETHOD_(ULONG, NonDelegatingAddRef)() PURE;
    STDMETHOD_(ULONG, NonDelegatingRelease)() PURE;

protected:
    ~INonDelegatingUnknown() = default;
};

}  // inline namespace kernel_com
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;
