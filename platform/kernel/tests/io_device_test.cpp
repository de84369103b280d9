// Device objects and stacks, drivers loading and unloading, and the object
// manager's reference counts.
#include "io_test_support.h"
#include "process.h"

#include "pool.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace {

using iotest::Complete;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks what creating, attaching, deleting, loading and unloading leave behind in the device
// objects, the driver's device list, the pool and the object manager. A ViolationCapture in scope
// collects broken rules and lets the code go on; without one the violation ends the process, which
// the death tests rely on. Driver entry routines get no context from a test, so RecordingEntry
// takes its result from a global and reports through others, which the tests set before loading.
class IoDeviceTest : public iotest::IoFixture {
protected:
    // Checks the status itself, so a caller that wants a failure passes it as `expected` and
    // ignores the returned pointer.
    PDEVICE_OBJECT CreateNamed(PDRIVER_OBJECT driver, PCWSTR name, NTSTATUS expected = STATUS_SUCCESS)
    {
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, sizeof(iotest::TestExtension), &text, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  expected);
        return device;
    }
};

TEST_F(IoDeviceTest, CreateDeviceGivesAZeroedExtensionInOneAllocationChargedToTheDriver)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Create");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 100, nullptr, FILE_DEVICE_SOUND, FILE_DEVICE_SECURE_OPEN, TRUE, &device),
              STATUS_SUCCESS);

    EXPECT_EQ(device->Type, IO_TYPE_DEVICE);
    EXPECT_EQ(device->DriverObject, driver);
    EXPECT_EQ(driver->DeviceObject, device);
    // DO_EXCLUSIVE comes from the TRUE passed above. DO_DEVICE_INITIALIZING stays set until the
    // creator of the device clears it.
    EXPECT_EQ(device->Flags, static_cast<ULONG>(DO_DEVICE_INITIALIZING | DO_EXCLUSIVE));
    EXPECT_EQ(device->Characteristics, static_cast<ULONG>(FILE_DEVICE_SECURE_OPEN));
    EXPECT_EQ(device->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_SOUND));
    // A device that is attached to nothing needs one stack location, its own.
    EXPECT_EQ(device->StackSize, 1);
    EXPECT_EQ(device->AttachedDevice, nullptr);
    ASSERT_NE(device->DeviceObjectExtension, nullptr);
    EXPECT_EQ(device->DeviceObjectExtension->DeviceObject, device);
    EXPECT_EQ(device->DeviceObjectExtension->AttachedTo, nullptr);
    auto extension = static_cast<const UCHAR*>(device->DeviceExtension);
    // Counting 100 zeros in 100 bytes means that the whole extension is zero.
    EXPECT_EQ(std::count(extension, extension + 100, 0), 100);
    EXPECT_EQ(kernel.Objects().ReferenceCount(device), 1);

    auto owned = kernel.GetPool().OutstandingFor(driver);
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].address, device);
    // One block holds the device object, the driver's extension and the system's extension. The
    // check is a lower bound, so padding between the parts is allowed.
    EXPECT_GE(owned[0].size, sizeof(DEVICE_OBJECT) + 100 + sizeof(DEVOBJ_EXTENSION));
    EXPECT_EQ(platform::TagText(owned[0].tag), "Devi");

    // Devices join the head of the driver's list.
    PDEVICE_OBJECT second = AddDevice(driver, nullptr);
    EXPECT_EQ(driver->DeviceObject, second);
    EXPECT_EQ(second->NextDevice, device);
}

TEST_F(IoDeviceTest, DeviceNamesAreUniqueIgnoringCaseAndFreedByDeletion)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Names");
    PDEVICE_OBJECT first = CreateNamed(driver, u"\\Device\\LumoTest");
    // The name differs from the first in case alone. The pool check below shows that the refused
    // creation gave its memory back.
    CreateNamed(driver, u"\\DEVICE\\lumotest", STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(kernel.GetPool().OutstandingFor(driver).size(), 1u);

    IoDeleteDevice(first);
    // The name is free again as soon as the first device is deleted.
    EXPECT_NE(CreateNamed(driver, u"\\Device\\LumoTest"), nullptr);
}

TEST_F(IoDeviceTest, AttachGoesOnTopOfTheStackAndDetachUndoesIt)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Stack");
    PDEVICE_OBJECT bottom = AddDevice(driver, nullptr);
    // A depth other than the default 1 shows that attaching adds to the device below: 4 here gives
    // 5 for the middle and 6 for the top.
    bottom->StackSize = 4;
    bottom->Flags |= DO_BUFFERED_IO;
    PDEVICE_OBJECT middle = AddDevice(driver, nullptr, bottom);
    // Attaching to the bottom lands on the middle, the top of the stack.
    PDEVICE_OBJECT top = AddDevice(driver, nullptr, bottom);

    EXPECT_EQ(iotest::ExtensionOf(middle)->lower, bottom);
    EXPECT_EQ(iotest::ExtensionOf(top)->lower, middle);
    EXPECT_EQ(middle->StackSize, 5);
    EXPECT_EQ(top->StackSize, 6);
    EXPECT_EQ(top->Flags & DO_BUFFERED_IO, 0u) << "attaching copies no flags";
    EXPECT_EQ(bottom->AttachedDevice, middle);
    EXPECT_EQ(middle->AttachedDevice, top);
    EXPECT_EQ(IoGetAttachedDevice(bottom), top);

    PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(bottom);
    EXPECT_EQ(referenced, top);
    // One reference is from creation and one from the call above, which the caller has to give
    // back.
    EXPECT_EQ(kernel.Objects().ReferenceCount(top), 2);
    ObDereferenceObject(referenced);

    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(top);
    EXPECT_EQ(lower, middle);
    // IoGetLowerDeviceObject also returns a referenced device, so this has to be given back as
    // well.
    ObDereferenceObject(lower);
    EXPECT_EQ(IoGetLowerDeviceObject(bottom), nullptr);

    // IoDetachDevice takes the lower device and cuts off the one directly above it, so it is `top`
    // that comes loose here.
    IoDetachDevice(middle);
    EXPECT_EQ(middle->AttachedDevice, nullptr);
    EXPECT_EQ(top->DeviceObjectExtension->AttachedTo, nullptr);
    EXPECT_EQ(IoGetAttachedDevice(bottom), middle);
    // Detaching does not touch the extension, which still names `middle`. It is cleared by hand to
    // match the stack as it is now.
    iotest::ExtensionOf(top)->lower = nullptr;

    PDEVICE_OBJECT safeLower = nullptr;
    PDEVICE_OBJECT other = AddDevice(driver, nullptr);
    // This variant returns a status and stores the lower device through the pointer. With `top`
    // gone, the stack ends at `middle`.
    EXPECT_EQ(IoAttachDeviceToDeviceStackSafe(other, bottom, &safeLower), STATUS_SUCCESS);
    EXPECT_EQ(safeLower, middle);
    iotest::ExtensionOf(other)->lower = safeLower;
}

TEST_F(IoDeviceTest, DeletingAReferencedDeviceFreesItWithTheLastReference)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Deferred");
    PDEVICE_OBJECT device = AddDevice(driver, nullptr);
    ObReferenceObject(device);

    IoDeleteDevice(device);
    // Deletion takes the device off the driver's list at once, while its memory and registration
    // last as long as the extra reference.
    EXPECT_EQ(driver->DeviceObject, nullptr);
    EXPECT_TRUE(kernel.Objects().IsRegistered(device));
    EXPECT_EQ(kernel.GetPool().OutstandingFor(driver).size(), 1u);

    ObDereferenceObject(device);
    EXPECT_FALSE(kernel.Objects().IsRegistered(device));
    EXPECT_TRUE(kernel.GetPool().OutstandingFor(driver).empty());
}

TEST_F(IoDeviceTest, DeletingADeviceStillAttachedToAnotherOrOneTwiceIsCaught)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Attached");
    PDEVICE_OBJECT bottom = AddDevice(driver, nullptr);
    PDEVICE_OBJECT top = AddDevice(driver, nullptr, bottom);
    {
        // The block ends this capture before the death test below, which needs the violation to be
        // fatal.
        platform::ViolationCapture capture;
        IoDeleteDevice(top);
        ASSERT_EQ(capture.Count("DEVICE_DELETED_WHILE_ATTACHED"), 1u);
        auto violations = capture.Violations();
        EXPECT_THAT(violations[0].message, HasSubstr("still attached to"));
        // The violation names the calling source file, which is this test.
        EXPECT_THAT(violations[0].caller, HasSubstr("io_device_test.cpp"));
    }
    // Nothing was deleted: the stack is whole.
    EXPECT_EQ(bottom->AttachedDevice, top);
    EXPECT_EQ(driver->DeviceObject, top);

    // The death test runs the call in a child process, so the stack in this one is still whole
    // afterwards.
    EXPECT_DEATH(IoDeleteDevice(top), "VERIFIER: DEVICE_DELETED_WHILE_ATTACHED: IoDeleteDevice on .*Driver.Attached "
                                      "device .*, which is still attached to");

    // The right order for the top device: detach from the one below, then delete. Only the second
    // deletion that follows breaks a rule.
    IoDetachDevice(bottom);
    iotest::ExtensionOf(top)->lower = nullptr;
    IoDeleteDevice(top);
    platform::ViolationCapture capture;
    IoDeleteDevice(top);
    EXPECT_EQ(capture.Count("DEVICE_DELETED_TWICE"), 1u);
}

// The REMOVE order of a bus: the bus driver deletes its PDO while the function
// device is still attached; the function driver detaches and deletes after.
TEST_F(IoDeviceTest, LowerDeviceDeletedFirstLivesUntilTheDeviceAboveDetaches)
{
    PDRIVER_OBJECT driver = LoadTestDriver(u"Bus");
    PDEVICE_OBJECT pdo = AddDevice(driver, nullptr);
    PDEVICE_OBJECT fdo = AddDevice(driver, nullptr, pdo);

    IoDeleteDevice(pdo);
    // The attachment keeps the deleted PDO alive. It has left the driver's list, but its memory
    // must stay valid for the device above.
    EXPECT_TRUE(kernel.Objects().IsRegistered(pdo));
    EXPECT_EQ(driver->DeviceObject, fdo);

    // Detaching lets go of the PDO for good. From here on its pointer serves as a key for the
    // lookup and is not followed.
    IoDetachDevice(pdo);
    EXPECT_FALSE(kernel.Objects().IsRegistered(pdo));
    iotest::ExtensionOf(fdo)->lower = nullptr;
    IoDeleteDevice(fdo);
    EXPECT_EQ(driver->DeviceObject, nullptr);
}

TEST_F(IoDeviceTest, WdmVersionsOfWindows10AreAvailable)
{
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x00));
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x30));
    EXPECT_TRUE(IoIsWdmVersionAvailable(6, 0x00));
    EXPECT_TRUE(IoIsWdmVersionAvailable(6, 0x30));
    // A version is available up to and including 6.30, whose minor part is written in hex. One
    // minor step above it is refused, and so is the next major version.
    EXPECT_FALSE(IoIsWdmVersionAvailable(6, 0x31));
    EXPECT_FALSE(IoIsWdmVersionAvailable(7, 0x00));
}

//
// Drivers.
//

struct EntrySeen {
    std::string registryPath;
    KIRQL irql;
    PDRIVER_OBJECT charged;
};
EntrySeen g_entrySeen;
NTSTATUS g_entryResult;
bool g_unloadCalled;

NTSTATUS RecordingEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    g_entrySeen.registryPath.clear();
    // Length counts bytes, not characters: a length of 10 means 5 characters. Narrowing each one
    // loses nothing, because the expected path is plain ASCII.
    for (USHORT i = 0; i < RegistryPath->Length / sizeof(WCHAR); ++i) {
        g_entrySeen.registryPath += static_cast<char>(RegistryPath->Buffer[i]);
    }
    g_entrySeen.irql = KeGetCurrentIrql();
    g_entrySeen.charged = platform::CurrentThread().Driver;
    // Set before the result is looked at, so the test of a failing entry can show that the unload
    // routine is not called even though there is one.
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) { g_unloadCalled = true; };
    // A failing entry must clean up; this one leaves an allocation behind.
    if (!NT_SUCCESS(g_entryResult)) {
        ExAllocatePoolWithTag(NonPagedPoolNx, 16, platform::MakeTag("Fail"));
    }
    return g_entryResult;
}

TEST_F(IoDeviceTest, LoadDriverCallsDriverEntryAtPassiveLevelOnTheDriversBehalf)
{
    g_entryResult = STATUS_SUCCESS;
    g_unloadCalled = false;
    PDRIVER_OBJECT driver = nullptr;
    {
        // The load starts at APC_LEVEL on purpose, so the PASSIVE_LEVEL recorded by the entry must
        // come from LoadDriver and not from the caller.
        platform::IrqlScope raised(APC_LEVEL);
        ASSERT_EQ(kernel.Io().LoadDriver(u"Recorder", RecordingEntry, &driver), STATUS_SUCCESS);
    }
    EXPECT_EQ(g_entrySeen.registryPath, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Recorder");
    EXPECT_EQ(g_entrySeen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(g_entrySeen.charged, driver);
    // The charge to the driver ends with its entry routine, so later allocations by the test are
    // not counted as the driver's.
    EXPECT_EQ(platform::CurrentThread().Driver, nullptr);

    EXPECT_EQ(driver->Type, IO_TYPE_DRIVER);
    // Length is in bytes and a character takes two, hence the division.
    EXPECT_EQ(std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / 2), u"\\Driver\\Recorder");
    EXPECT_EQ(std::u16string(driver->DriverExtension->ServiceKeyName.Buffer,
                             driver->DriverExtension->ServiceKeyName.Length / 2),
              u"Recorder");
    EXPECT_EQ(driver->DriverExtension->DriverObject, driver);
    EXPECT_EQ(driver->DriverInit, RecordingEntry);
    EXPECT_EQ(kernel.Io().DriverName(driver), "Recorder");
    EXPECT_THAT(kernel.Io().LoadedDrivers(), ElementsAre(driver));
    EXPECT_TRUE(kernel.GetPool().OutstandingFor(driver).empty()) << "the driver object is the platform's";

    kernel.Io().UnloadDriver(driver);
    EXPECT_TRUE(g_unloadCalled);
    EXPECT_TRUE(kernel.Io().LoadedDrivers().empty());
}

TEST_F(IoDeviceTest, FailedDriverEntryLeavesNoDriverAndIsCheckedForLeaks)
{
    g_entryResult = STATUS_DEVICE_DATA_ERROR;
    g_unloadCalled = false;
    // A value other than null, so that the null found afterwards must have been written by
    // LoadDriver.
    PDRIVER_OBJECT driver = reinterpret_cast<PDRIVER_OBJECT>(1);
    platform::ViolationCapture capture;
    EXPECT_EQ(kernel.Io().LoadDriver(u"Failing", RecordingEntry, &driver), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(driver, nullptr);
    EXPECT_FALSE(g_unloadCalled);
    EXPECT_TRUE(kernel.Io().LoadedDrivers().empty());
    // This is the 16-byte block RecordingEntry leaves behind when it is told to fail.
    EXPECT_EQ(capture.Count("DRIVER_UNLOADED_WITHOUT_FREEING_POOL"), 1u);
}

TEST_F(IoDeviceTest, DefaultDispatchRefusesTheRequest)
{
    PDRIVER_OBJECT driver = nullptr;
    // This entry sets no dispatch routines, so requests meet the ones the driver object starts out
    // with.
    ASSERT_EQ(kernel.Io().LoadDriver(
                  u"Bare", [](PDRIVER_OBJECT, PUNICODE_STRING) -> NTSTATUS { return STATUS_SUCCESS; }, &driver),
              STATUS_SUCCESS);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, nullptr, &event, &iosb);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
    // The refusal must also complete the IRP, since a caller that waits on the event would
    // otherwise hang.
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_NE(KeReadStateEvent(&event), 0);

    // This driver has no unload routine and leaves its device behind.
    platform::ViolationCapture capture;
    kernel.Io().UnloadDriver(driver);
    EXPECT_EQ(capture.Count("DRIVER_UNLOADED_WITHOUT_DELETING_DEVICES"), 1u);
    // The device left behind also takes up pool, but it is reported once, as a device, and not
    // again as leaked memory.
    EXPECT_EQ(capture.Count("DRIVER_UNLOADED_WITHOUT_FREEING_POOL"), 0u);
    EXPECT_FALSE(kernel.Objects().IsRegistered(device));
}

// A driver that leaks an IRP and a buffer: both are named at unload.
NTSTATUS LeakyEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    ExAllocatePoolWithTag(NonPagedPoolNx, 64, platform::MakeTag("Leak"));
    IoAllocateIrp(2, FALSE);
    // An IRP it allocated and freed does not count.
    IoFreeIrp(IoAllocateIrp(1, FALSE));
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

TEST_F(IoDeviceTest, LeaksAreReportedAtUnloadWithTheDriverAndEachTag)
{
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(kernel.Io().LoadDriver(u"Leaky", LeakyEntry, &driver), STATUS_SUCCESS);
    // Two IRPs were allocated and one was freed, so one is live.
    EXPECT_EQ(kernel.Io().LiveIrpCount(), 1u);

    // The two allocations are the 64-byte buffer and the IRP that was not freed. The child process
    // does this unload, so the driver is still loaded here for the captured one below.
    EXPECT_DEATH(kernel.Io().UnloadDriver(driver),
                 "VERIFIER: DRIVER_UNLOADED_WITHOUT_FREEING_POOL: driver .Driver.Leaky unloaded with 2 pool "
                 "allocations");

    platform::ViolationCapture capture;
    kernel.Io().UnloadDriver(driver);
    auto violations = capture.Violations();
    // Both leaks make a single violation, whose message names the tag of each.
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].rule, "DRIVER_UNLOADED_WITHOUT_FREEING_POOL");
    EXPECT_EQ(violations[0].caller, "\\Driver\\Leaky");
    EXPECT_THAT(violations[0].message, HasSubstr("Leak"));
    EXPECT_THAT(violations[0].message, HasSubstr("Irp "));
}

//
// The object manager.
//

TEST_F(IoDeviceTest, ObjectsLiveUntilTheirLastReference)
{
    int destroyed = 0;
    int object = 0;
    // The object manager goes by address, so a plain int can stand for an object. The callback
    // runs when the last reference goes.
    kernel.Objects().Register(&object, *ExEventObjectType, [&](void* p) {
        EXPECT_EQ(p, &object);
        ++destroyed;
    });
    EXPECT_EQ(kernel.Objects().TypeOf(&object), *ExEventObjectType);
    // Registration counts as the first reference, so this one makes 2. The two releases below
    // bring it to 1 and then to 0, which destroys the object.
    EXPECT_EQ(ObReferenceObject(&object), 2);
    EXPECT_EQ(ObDereferenceObject(&object), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(ObDereferenceObject(&object), 0);
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(kernel.Objects().IsRegistered(&object));

    platform::ViolationCapture capture;
    // Two kinds of bad address: this one was an object until its last reference went, and
    // `stranger` never was one. Each violates a different rule, and `destroyed` stays at 1 because
    // the callback must not run again.
    ObDereferenceObject(&object);
    int stranger = 0;
    ObReferenceObject(&stranger);
    EXPECT_EQ(capture.Count("REFERENCE_BY_POINTER"), 1u);
    EXPECT_EQ(capture.Count("INVALID_OBJECT_REFERENCE"), 1u);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(IoDeviceTest, ObjectTypesAreDistinctAndHandlesResolveInTheCallersProcess)
{
    std::vector<POBJECT_TYPE> types{*ExEventObjectType, *IoFileObjectType, *PsProcessType, *PsThreadType,
                                    *IoDeviceObjectType, *IoDriverObjectType};
    // Sorting puts equal pointers side by side, so std::unique would find any type that occurs
    // twice.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(std::unique(types.begin(), types.end()), types.end());
    EXPECT_EQ(std::count(types.begin(), types.end(), nullptr), 0);

    // Pointing it at itself is just a way to make it non-null, so the null after the failed lookup
    // must have been written by the call.
    PVOID object = &object;
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(4), 0, *ExEventObjectType, KernelMode, &object,
                                        nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);

    // A user handle of the current process reaches the event it names.
    auto& processes = kernel.Processes();
    platform::ProcessReference host{processes.Create("host.exe")};
    PKEVENT event = nullptr;
    HANDLE handle = processes.CreateEventHandle(host, NotificationEvent, FALSE, EVENT_MODIFY_STATE, &event);
    // A user handle has meaning only within its process, so `host` has to be the current one
    // during the lookup.
    platform::ProcessScope scope(host);
    ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(object, event);
    // The successful lookup took a reference, which the caller has to release.
    ObDereferenceObject(object);
}

}  // namespace
