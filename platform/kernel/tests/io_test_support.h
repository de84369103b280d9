// Test drivers for the I/O manager tests: a driver whose devices each run a
// handler the test supplies, so a test builds a stack in a few lines.
#pragma once

#include <wdm.h>

#include "io_manager.h"
#include "kernel.h"
#include "verifier.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace iotest {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// The device extension of a test device.
struct TestExtension {
    Handler* handler;
    PDEVICE_OBJECT lower;  // the device it is attached to, if any
};

inline TestExtension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<TestExtension*>(device->DeviceExtension);
}

inline NTSTATUS HandlerDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return (*ExtensionOf(DeviceObject)->handler)(DeviceObject, Irp);
}

// Detaches and deletes every device of the driver.
inline VOID DeleteAllDevicesUnload(PDRIVER_OBJECT DriverObject)
{
    for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device != nullptr; device = device->NextDevice) {
        if (ExtensionOf(device)->lower != nullptr) {
            IoDetachDevice(ExtensionOf(device)->lower);
        }
    }
    while (DriverObject->DeviceObject != nullptr) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    for (auto& dispatch : DriverObject->MajorFunction) {
        dispatch = HandlerDispatch;
    }
    DriverObject->DriverUnload = DeleteAllDevicesUnload;
    return STATUS_SUCCESS;
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Passes the IRP to the device below without a completion routine.
inline NTSTATUS SkipDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ExtensionOf(device)->lower, irp);
}

class IoFixture : public ::testing::Test {
protected:
    PDRIVER_OBJECT LoadTestDriver(std::u16string_view name)
    {
        PDRIVER_OBJECT driver = nullptr;
        EXPECT_EQ(kernel.Io().LoadDriver(name, TestDriverEntry, &driver), STATUS_SUCCESS);
        return driver;
    }

    // A device of `driver` running `handler`, attached on top of `attachTo`'s stack if given.
    PDEVICE_OBJECT AddDevice(PDRIVER_OBJECT driver, Handler handler, PDEVICE_OBJECT attachTo = nullptr)
    {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, sizeof(TestExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        handlers.push_back(std::move(handler));
        ExtensionOf(device)->handler = &handlers.back();
        if (attachTo != nullptr) {
            ExtensionOf(device)->lower = IoAttachDeviceToDeviceStack(device, attachTo);
        }
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }

    // Handlers outlive the kernel, which unloads the drivers that call them.
    std::deque<Handler> handlers;
    platform::Kernel kernel;
};

}  // namespace iotest

namespace iotest {

// A cancel-safe queue as a driver keeps one: a list under a spin lock.
struct TestQueue {
    IO_CSQ csq;  // first, so the callbacks find the queue from it
    LIST_ENTRY irps;
    KSPIN_LOCK lock;
    NTSTATUS insertResult;     // what the Ex insert routine answers
    PVOID lastInsertContext;
    LONG inserted;
    LONG completedCancelled;
    // Busy-waits this long with the lock held, to widen race windows.
    volatile LONG holdSpins;

    static TestQueue* From(PIO_CSQ csq) { return reinterpret_cast<TestQueue*>(csq); }

    static VOID Insert(PIO_CSQ Csq, PIRP Irp)
    {
        InsertTailList(&From(Csq)->irps, &Irp->Tail.Overlay.ListEntry);
        InterlockedIncrement(&From(Csq)->inserted);
    }
    static NTSTATUS InsertEx(PIO_CSQ Csq, PIRP Irp, PVOID InsertContext)
    {
        From(Csq)->lastInsertContext = InsertContext;
        if (!NT_SUCCESS(From(Csq)->insertResult)) {
            return From(Csq)->insertResult;
        }
        Insert(Csq, Irp);
        return STATUS_SUCCESS;
    }
    static VOID Remove(PIO_CSQ Csq, PIRP Irp) { RemoveEntryList(&Irp->Tail.Overlay.ListEntry); }
    static PIRP PeekNext(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext)
    {
        PLIST_ENTRY head = &From(Csq)->irps;
        PLIST_ENTRY next = Irp == nullptr ? head->Flink : Irp->Tail.Overlay.ListEntry.Flink;
        return next == head ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
    }
    static VOID AcquireLock(PIO_CSQ Csq, PKIRQL Irql)
    {
        KeAcquireSpinLock(&From(Csq)->lock, Irql);
        for (LONG spin = From(Csq)->holdSpins; spin > 0; --spin) {
            KeMemoryBarrier();
        }
    }
    static VOID ReleaseLock(PIO_CSQ Csq, KIRQL Irql) { KeReleaseSpinLock(&From(Csq)->lock, Irql); }
    static VOID CompleteCanceled(PIO_CSQ Csq, PIRP Irp)
    {
        InterlockedIncrement(&From(Csq)->completedCancelled);
        Complete(Irp, STATUS_CANCELLED);
    }

    void Initialize(bool ex)
    {
        InitializeListHead(&irps);
        KeInitializeSpinLock(&lock);
        insertResult = STATUS_SUCCESS;
        lastInsertContext = nullptr;
        inserted = 0;
        completedCancelled = 0;
        holdSpins = 0;
        if (ex) {
            IoCsqInitializeEx(&csq, InsertEx, Remove, PeekNext, AcquireLock, ReleaseLock, CompleteCanceled);
        } else {
            IoCsqInitialize(&csq, Insert, Remove, PeekNext, AcquireLock, ReleaseLock, CompleteCanceled);
        }
    }

    bool Empty() const { return IsListEmpty(&irps); }
};

// Records how each IRP the test owns came back.
struct OwnedIrps {
    static NTSTATUS Back(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
    {
        auto owned = static_cast<OwnedIrps*>(Context);
        InterlockedIncrement(&owned->completions);
        owned->lastStatus = Irp->IoStatus.Status;
        owned->lastPendingReturned = Irp->PendingReturned;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    // An IRP for `device`, with a routine at the top that takes it back.
    PIRP Allocate(PDEVICE_OBJECT device)
    {
        PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, Back, this, TRUE, TRUE, TRUE);
        return irp;
    }

    volatile LONG completions = 0;
    volatile NTSTATUS lastStatus = STATUS_SUCCESS;
    volatile BOOLEAN lastPendingReturned = FALSE;
};

}  // namespace iotest
