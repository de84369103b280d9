// The kernel's registry routines: Zw*Key, RtlWriteRegistryValue and
// IoOpenDeviceRegistryKey, as a driver calls them.
#include <wdm.h>

#include "io_manager.h"
#include "kernel.h"
#include "registry.h"
#include "verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using platform::Registry;
using platform::RegistryHive;
using platform::RegistryOperation;
using platform::RegistryValue;
using platform::ViolationCapture;

// Calls the registry routines as a driver does and compares the results with the hive underneath.
// The fixture's helpers open kernel handles, query into buffers of an exact size and set values,
// while its hive member reaches the same tree directly to seed and check it. Tables cover the size
// rules of ZwQueryValueKey and round trips of several types; other tests cover access rights,
// handles, RtlWriteRegistryValue and device keys. SaveGain and LoadGain act as a small function
// driver for the restart, failure and corruption tests. The last tests raise the IRQL, where calls
// must fail or stop the machine.
constexpr std::u16string_view kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
// Has to remain a view of a complete literal, because tests pass its data() to
// RtlWriteRegistryValue as a null-terminated string.
constexpr std::u16string_view kLumoKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Lumo";
// GUID_DEVCLASS_MEDIA
constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The result borrows the characters of text and makes no copy. Both lengths are in bytes, so the
// five characters of Level give 10, and as USHORT values they limit a name to 32767 characters.
UNICODE_STRING Name(std::u16string_view text)
{
    const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text.data())};
}

// Copies the bytes out because the vector holds raw UCHARs, which should not be read through a
// ULONG pointer. The offset is in bytes and must leave four bytes in the buffer.
ULONG FieldAt(const std::vector<UCHAR>& buffer, LONG offset)
{
    ULONG value;
    std::memcpy(&value, buffer.data() + offset, sizeof(value));
    return value;
}

// The buffer keeps the length that was asked for, whatever resultLength says, so tests can also
// look at bytes the routine left alone.
struct QueryResult {
    NTSTATUS status;
    ULONG resultLength;
    std::vector<UCHAR> buffer;
};

class RegistryRoutinesTest : public ::testing::Test {
protected:
    // Checks the status itself, so a test that wants a failure passes the expected status. A
    // mismatch is recorded and the test goes on. The caller closes the handle it gets.
    HANDLE Open(std::u16string_view path, ACCESS_MASK access = KEY_ALL_ACCESS, HANDLE root = nullptr,
                NTSTATUS expected = STATUS_SUCCESS)
    {
        UNICODE_STRING name = Name(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        HANDLE handle = nullptr;
        EXPECT_EQ(ZwOpenKey(&handle, access, &attributes), expected);
        return handle;
    }

    // The buffer is exactly `length` bytes, so a write beyond it is caught; it
    // starts out as 0xCD to show which bytes were written.
    static QueryResult Query(HANDLE key, std::u16string_view value, KEY_VALUE_INFORMATION_CLASS infoClass,
                             ULONG length)
    {
        // The 0xFFFFFFFF marks a result length that the routine has not written.
        QueryResult result{STATUS_SUCCESS, 0xFFFFFFFF, std::vector<UCHAR>(length, 0xCD)};
        UNICODE_STRING name = Name(value);
        result.status =
            ZwQueryValueKey(key, &name, infoClass, result.buffer.data(), length, &result.resultLength);
        return result;
    }

    // Asks twice: the first call has no buffer and fails, but reports the size needed, and the
    // second uses a buffer of just that size. Six data bytes need 12 + 6 = 18, so everything from
    // offset 12 to the end of the buffer is data.
    static RegistryValue QueryPartial(HANDLE key, std::u16string_view value)
    {
        ULONG needed = 0;
        UNICODE_STRING name = Name(value);
        EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &needed),
                  STATUS_BUFFER_TOO_SMALL);
        QueryResult result = Query(key, value, KeyValuePartialInformation, needed);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        const LONG data = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        return RegistryValue{FieldAt(result.buffer, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Type)),
                             std::vector<UCHAR>(result.buffer.begin() + data, result.buffer.end())};
    }

    // Type and size are taken from content as they stand. The cast is needed because the routine's
    // data parameter is not const.
    static NTSTATUS Set(HANDLE key, std::u16string_view value, const RegistryValue& content)
    {
        UNICODE_STRING name = Name(value);
        return ZwSetValueKey(key, &name, 0, content.type, const_cast<UCHAR*>(content.data.data()),
                             static_cast<ULONG>(content.data.size()));
    }

    platform::Kernel kernel;
    Registry& registry = kernel.GetRegistry();
    // The same tree the handles lead to: a value seeded here is visible to the routines, and a
    // value they set can be read here.
    RegistryHive& hive = registry.Hive();
};

//
// ZwQueryValueKey's buffer rules.
//
constexpr std::u16string_view kValueName = u"Level";  // odd length: the full information pads after the name
// Six bytes leave room for lengths that end inside the data, such as 17 where the partial answer
// needs 18.
const std::vector<UCHAR> kValueData = {1, 2, 3, 4, 5, 6};

// Pairs a buffer length with the status the query must return; the remaining expectations follow
// from the class through LayoutOf.
struct BufferCase {
    KEY_VALUE_INFORMATION_CLASS infoClass;
    ULONG length;
    NTSTATUS status;
};

// Where each class keeps the data (or the name, for basic information) and how big the whole answer is.
struct Layout {
    // Offset of the first byte after the fixed fields: the name for the basic and full classes,
    // the data for the partial class.
    LONG fixed;
    // Also the value resultLength must have in each case, however short the buffer is.
    ULONG full;
    LONG dataOffset;  // -1: no data in this class
};

// Worked out for the name Level (10 bytes) and six bytes of data. Basic needs 12 + 10 = 22. Full
// has 20 fixed bytes, the name ends at 30 and is padded to 32, and the data brings it to 38.
// Partial carries no name and needs 12 + 6 = 18.
Layout LayoutOf(KEY_VALUE_INFORMATION_CLASS infoClass)
{
    switch (infoClass) {
    case KeyValueBasicInformation:
        return {FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name), 12 + 10, -1};
    case KeyValueFullInformation:
        return {FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name), 32 + 6, 32};
    default:
        return {FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data), 12 + 6, 12};
    }
}

// Puts the class number and the buffer length into failure messages, since these suites have no
// name generator.
void PrintTo(const BufferCase& c, std::ostream* os)
{
    *os << "class " << c.infoClass << ", " << c.length << " bytes";
}

class QueryBufferRuleTest : public RegistryRoutinesTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(QueryBufferRuleTest, FillsWhatFitsAndReportsTheFullSize)
{
    const auto [infoClass, length, status] = GetParam();
    const Layout layout = LayoutOf(infoClass);
    // Seeded through the hive, so no set routine takes part in the query test.
    hive.SeedValue(kLumoKey, kValueName, RegistryValue{REG_BINARY, kValueData});
    HANDLE key = Open(kLumoKey, KEY_READ);

    QueryResult result = Query(key, kValueName, infoClass, length);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.resultLength, layout.full);
    const auto& buffer = result.buffer;

    // There are three ranges of length. Below the fixed part nothing is written, from there to one
    // byte short of the full size the status is overflow, and from the full size on the call
    // succeeds.
    if (status == STATUS_BUFFER_TOO_SMALL) {
        EXPECT_THAT(buffer, ::testing::Each(0xCD)) << "nothing is written";
    } else {
        // The fixed part is always complete.
        EXPECT_EQ(FieldAt(buffer, 0), 0u) << "TitleIndex";
        EXPECT_EQ(FieldAt(buffer, 4), ULONG{REG_BINARY}) << "Type";
        switch (infoClass) {
        case KeyValueBasicInformation:
            EXPECT_EQ(FieldAt(buffer, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength)), 10u);
            break;
        case KeyValueFullInformation:
            EXPECT_EQ(FieldAt(buffer, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset)), 32u);
            EXPECT_EQ(FieldAt(buffer, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength)), 6u);
            EXPECT_EQ(FieldAt(buffer, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength)), 10u);
            break;
        default:
            EXPECT_EQ(FieldAt(buffer, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, DataLength)), 6u);
            break;
        }
    }
    // Data is all or nothing. With 37 of the 38 bytes of the full class, the five bytes from
    // offset 32 must still be 0xCD. The conditions leave out the basic class, which has no data,
    // and buffers that end before or at the data offset.
    if (status == STATUS_BUFFER_OVERFLOW && layout.dataOffset >= 0 && length > ULONG(layout.dataOffset)) {
        EXPECT_THAT(std::vector<UCHAR>(buffer.begin() + layout.dataOffset, buffer.end()), ::testing::Each(0xCD))
            << "no part of the data is written";
    }
    if (status == STATUS_SUCCESS) {
        // The partial class does not return the name, so there is nothing to compare for it.
        if (infoClass != KeyValuePartialInformation) {
            std::u16string name(kValueName.size(), u'\0');
            std::memcpy(name.data(), buffer.data() + layout.fixed, name.size() * sizeof(char16_t));
            EXPECT_EQ(name, kValueName);
        }
        if (layout.dataOffset >= 0) {
            // Stops at the full size and not at the end of the buffer, because the 64-byte cases
            // have unused room behind the answer.
            EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + layout.dataOffset, buffer.begin() + layout.full),
                      kValueData);
        }
    }
    ZwClose(key);
}

// The limits are 12 for the fixed part and 22 for the whole answer. Each is tried exactly and one
// byte short, and 64 shows that extra room does no harm.
INSTANTIATE_TEST_SUITE_P(
    Basic, QueryBufferRuleTest,
    ::testing::Values(BufferCase{KeyValueBasicInformation, 0, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW},
                      BufferCase{KeyValueBasicInformation, 21, STATUS_BUFFER_OVERFLOW},
                      BufferCase{KeyValueBasicInformation, 22, STATUS_SUCCESS},
                      BufferCase{KeyValueBasicInformation, 64, STATUS_SUCCESS}));
// The limits are 20 and 38. At 30 the fixed part and the complete name fit, yet the status is
// still overflow because the data does not.
INSTANTIATE_TEST_SUITE_P(
    Full, QueryBufferRuleTest,
    ::testing::Values(BufferCase{KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW},
                      BufferCase{KeyValueFullInformation, 30, STATUS_BUFFER_OVERFLOW},  // name, not the data
                      BufferCase{KeyValueFullInformation, 37, STATUS_BUFFER_OVERFLOW},
                      BufferCase{KeyValueFullInformation, 38, STATUS_SUCCESS},
                      BufferCase{KeyValueFullInformation, 64, STATUS_SUCCESS}));
// The limits are 12 and 18. At 12 the fixed part fits exactly and there is no room for any data.
INSTANTIATE_TEST_SUITE_P(
    Partial, QueryBufferRuleTest,
    ::testing::Values(BufferCase{KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL},
                      BufferCase{KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW},
                      BufferCase{KeyValuePartialInformation, 17, STATUS_BUFFER_OVERFLOW},
                      BufferCase{KeyValuePartialInformation, 18, STATUS_SUCCESS},
                      BufferCase{KeyValuePartialInformation, 64, STATUS_SUCCESS}));

TEST_F(RegistryRoutinesTest, QueryOfAMissingValueOrAnUnknownClassFails)
{
    hive.SeedValue(kLumoKey, u"Gain", RegistryValue::Dword(1));
    HANDLE key = Open(kLumoKey, KEY_READ);
    for (auto infoClass : {KeyValueBasicInformation, KeyValueFullInformation, KeyValuePartialInformation}) {
        EXPECT_EQ(Query(key, u"Missing", infoClass, 64).status, STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // Gain exists, so the refusal must come from the class number and not from the lookup.
    EXPECT_EQ(Query(key, u"Gain", static_cast<KEY_VALUE_INFORMATION_CLASS>(7), 64).status, STATUS_INVALID_PARAMETER);
    ZwClose(key);
}

//
// Round trips, keys and handles.
//
struct RoundTripCase {
    const char* label;
    RegistryValue value;
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.label;
}

class RoundTripTest : public RegistryRoutinesTest, public ::testing::WithParamInterface<RoundTripCase> {};

// The value is written as Setting, queried as SETTING and read from the hive as setting, so the
// match has to ignore case along both ways.
TEST_P(RoundTripTest, WhatIsSetIsWhatIsQueried)
{
    const RegistryValue& value = GetParam().value;
    HANDLE key = Open(kServices);
    EXPECT_EQ(Set(key, u"Setting", value), STATUS_SUCCESS);
    EXPECT_EQ(QueryPartial(key, u"SETTING"), value);
    EXPECT_EQ(hive.ReadValue(kServices, u"setting"), value) << "user mode reads the same tree";
    ZwClose(key);
}

// EmptyBinary is the edge case: its answer is just the 12 fixed bytes, and the data that comes
// back must be empty.
INSTANTIATE_TEST_SUITE_P(
    Types, RoundTripTest,
    ::testing::Values(RoundTripCase{"Binary", RegistryValue{REG_BINARY, {0x00, 0xFF, 0x12, 0x34, 0x56}}},
                      RoundTripCase{"EmptyBinary", RegistryValue{REG_BINARY, {}}},
                      RoundTripCase{"Dword", RegistryValue::Dword(0xC0FFEE42)},
                      RoundTripCase{"String", RegistryValue::String(u"C:\\Program Files\\Lumo")}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RegistryRoutinesTest, SetReplacesAndDeleteRemoves)
{
    HANDLE key = Open(kServices);
    EXPECT_EQ(Set(key, u"Gain", RegistryValue::Dword(1)), STATUS_SUCCESS);
    // Another spelling of the same name, and another type: the set must replace the DWORD with a
    // string and not add a second value.
    EXPECT_EQ(Set(key, u"GAIN", RegistryValue::String(u"loud")), STATUS_SUCCESS);
    EXPECT_EQ(QueryPartial(key, u"Gain"), RegistryValue::String(u"loud"));

    UNICODE_STRING name = Name(u"gain");
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    // The first delete also removed the value for other spellings, so nothing is left to find.
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Query(key, u"Gain", KeyValuePartialInformation, 64).status, STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

TEST_F(RegistryRoutinesTest, CreateKeyMakesOneLevelAndReportsTheDisposition)
{
    HANDLE services = Open(kServices, KEY_READ);
    // Closes a new handle at once, so what remains of a call is its status, the disposition and
    // the key in the tree.
    auto create = [&](std::u16string_view path, HANDLE root, ULONG* disposition) {
        UNICODE_STRING name = Name(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        HANDLE handle = nullptr;
        NTSTATUS status = ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      disposition);
        if (NT_SUCCESS(status)) {
            ZwClose(handle);
        }
        return status;
    };
    ULONG disposition = 0;
    // Only the last component may be created. Lumo is still missing, so this fails; the same call
    // succeeds further down, once Lumo exists.
    EXPECT_EQ(create(u"Lumo\\Parameters", services, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(create(u"Lumo", services, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG{REG_CREATED_NEW_KEY});
    // An absolute path needs no root handle. LUMO matches the key just made as Lumo, so it is
    // opened and not created.
    EXPECT_EQ(create(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\LUMO", nullptr, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG{REG_OPENED_EXISTING_KEY});
    EXPECT_EQ(create(u"Lumo\\Parameters", services, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG{REG_CREATED_NEW_KEY});
    // A relative path without a root handle has no starting point, which is a syntax error and not
    // a missing name.
    EXPECT_EQ(create(u"Lumo", nullptr, &disposition), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(hive.PathOf(hive.FindKey(std::u16string(kLumoKey) + u"\\parameters")),
              std::u16string(kLumoKey) + u"\\Parameters");

    // Open compares the status itself, and no handle results that would need closing.
    Open(u"Missing", KEY_READ, services, STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(services);
}

TEST_F(RegistryRoutinesTest, HandleAccessIsChecked)
{
    hive.SeedValue(kLumoKey, u"Gain", RegistryValue::Dword(5));
    HANDLE reader = Open(kLumoKey, KEY_READ);
    HANDLE writer = Open(kLumoKey, KEY_WRITE);
    // Generic rights must be translated into key rights when the handle is opened, or neither the
    // set nor the query through this handle would be allowed.
    HANDLE generic = Open(kLumoKey, GENERIC_READ | GENERIC_WRITE);

    // Rights belong to the handle and not to the key: three handles to one key give different
    // answers. The reader may not set or delete, and the writer may not query.
    EXPECT_EQ(Set(reader, u"Gain", RegistryValue::Dword(6)), STATUS_ACCESS_DENIED);
    UNICODE_STRING gain = Name(u"Gain");
    EXPECT_EQ(ZwDeleteValueKey(reader, &gain), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Query(writer, u"Gain", KeyValuePartialInformation, 64).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Set(generic, u"Gain", RegistryValue::Dword(7)), STATUS_SUCCESS);
    EXPECT_EQ(QueryPartial(generic, u"Gain"), RegistryValue::Dword(7));

    for (HANDLE handle : {reader, writer, generic}) {
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
}

TEST_F(RegistryRoutinesTest, HandlesAreKernelHandlesAndCloseExactlyOnce)
{
    const size_t before = registry.KernelHandles().Count();
    HANDLE key = Open(kServices);
    // Kernel handles are told apart by their top bit, bit 63 of a 64-bit value.
    EXPECT_NE(reinterpret_cast<ULONG_PTR>(key) & (ULONG_PTR{1} << 63), 0u);
    EXPECT_EQ(registry.KernelHandles().Count(), before + 1);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(registry.KernelHandles().Count(), before);

    // Begins after the valid close, so the count of one belongs to the second close, which both
    // returns an error and is reported as a violation.
    ViolationCapture capture;
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(capture.Count("INVALID_KERNEL_HANDLE"), 1u);
    EXPECT_EQ(Query(key, u"Gain", KeyValuePartialInformation, 64).status, STATUS_INVALID_HANDLE);
}

TEST_F(RegistryRoutinesTest, CreateOptionsWeCannotHonourAreRefused)
{
    UNICODE_STRING name = Name(std::u16string(kLumoKey));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    EXPECT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE, nullptr),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0x100, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hive.FindKey(kLumoKey), nullptr);
}

//
// RtlWriteRegistryValue.
//
TEST_F(RegistryRoutinesTest, RtlWriteRegistryValueResolvesEachStartingPoint)
{
    // Both keys have to exist beforehand, because the writes below do not create any.
    hive.EnsureKey(std::u16string(kLumoKey) + u"\\Parameters");
    ULONG value = 48000;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"Lumo\\Parameters", u"Rate", REG_DWORD, &value,
                                    sizeof(value)),
              STATUS_SUCCESS);
    EXPECT_EQ(hive.ReadValue(std::u16string(kLumoKey) + u"\\Parameters", u"Rate"), RegistryValue::Dword(48000));

    value = 96000;
    // Here the path is complete from the root, unlike the call above, whose path is relative to
    // the services key.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kLumoKey.data(), u"Rate", REG_DWORD, &value, sizeof(value)),
              STATUS_SUCCESS);
    EXPECT_EQ(hive.ReadValue(kLumoKey, u"Rate"), RegistryValue::Dword(96000));

    // The right to set values is all that the write through the handle needs.
    HANDLE key = Open(kLumoKey, KEY_SET_VALUE);
    WCHAR text[] = u"Lumo i2";
    // With RTL_REGISTRY_HANDLE the path parameter carries a handle, hence the cast. sizeof(text)
    // counts the terminating null, so 8 characters or 16 bytes are stored, and the comparison
    // below shows that RegistryValue::String includes the null as well.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), u"Name", REG_SZ, text,
                                    sizeof(text)),
              STATUS_SUCCESS);
    EXPECT_EQ(hive.ReadValue(kLumoKey, u"Name"), RegistryValue::String(u"Lumo i2"));
    ZwClose(key);

    key = Open(kLumoKey, KEY_READ);
    // Going through this routine does not get round the handle's rights: a read-only handle is
    // refused.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), u"Name", REG_SZ, text,
                                    sizeof(text)),
              STATUS_ACCESS_DENIED);
    ZwClose(key);

    // It writes values; it does not create keys.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"Lumo", u"Rate", REG_DWORD, &value, sizeof(value)),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(hive.FindKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Lumo"), nullptr);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_MAXIMUM, u"Lumo", u"Rate", REG_DWORD, &value, sizeof(value)),
              STATUS_INVALID_PARAMETER);
}

//
// Device keys.
//
PDEVICE_OBJECT g_pdo;

// Relies on g_pdo, which TinyBusEntry fills in when it creates the device.
VOID TinyBusUnload(PDRIVER_OBJECT driver)
{
    IoDeleteDevice(g_pdo);
}

// Stands in for a bus driver that reports one child.
NTSTATUS TinyBusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = TinyBusUnload;
    return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                          &g_pdo);
}

// What a function driver does with its software key.
NTSTATUS SaveGain(PDEVICE_OBJECT pdo, ULONG gain)
{
    HANDLE key = nullptr;
    // KEY_WRITE is enough to set the value. Once open, the key is closed whether or not the set
    // works, and the status of the set is what the caller gets.
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_WRITE, &key);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name = Name(u"Gain");
        status = ZwSetValueKey(key, &name, 0, REG_DWORD, &gain, sizeof(gain));
        ZwClose(key);
    }
    return status;
}

// Writes to gain only when a REG_DWORD of exactly four bytes came back. Another type or length
// becomes STATUS_DEVICE_DATA_ERROR, and a failed open or query is passed on unchanged.
NTSTATUS LoadGain(PDEVICE_OBJECT pdo, ULONG* gain)
{
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The structure takes 16 bytes with its padding, so the buffer has 20. After the 12 fixed
    // bytes there is room for 8 bytes of data, and a longer value ends in STATUS_BUFFER_OVERFLOW.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    auto info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG length = 0;
    UNICODE_STRING name = Name(u"Gain");
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, sizeof(buffer), &length);
    if (NT_SUCCESS(status)) {
        if (info->Type == REG_DWORD && info->DataLength == sizeof(ULONG)) {
            std::memcpy(gain, info->Data, sizeof(ULONG));
        } else {
            status = STATUS_DEVICE_DATA_ERROR;
        }
    }
    // Reached after every outcome of the query, so no path leaves a kernel handle open.
    ZwClose(key);
    return status;
}

// Appended to the Enum key as it stands, so its separators produce three levels of keys.
constexpr std::u16string_view kInstance = u"USB\\VID_1234&PID_5678&MI_00\\6&1a2b3c4d&0&0000";

TEST(RegistryDeviceKeys, AValueKeptAcrossAMachineRestart)
{
    // Created outside the loop and shared with both kernels, so it outlives each of them as a disk
    // outlives a restart.
    auto hive = std::make_shared<RegistryHive>();
    for (int boot = 0; boot < 2; ++boot) {
        platform::Kernel kernel(platform::KernelOptions{.registryHive = hive});
        PDRIVER_OBJECT bus = nullptr;
        ASSERT_EQ(kernel.Io().LoadDriver(u"TinyBus", TinyBusEntry, &bus), STATUS_SUCCESS);
        // The same instance must be given the same software key on each boot, or the second
        // LoadGain would not find what the first boot saved.
        kernel.GetRegistry().AssignDeviceKeys(g_pdo, kInstance, kMediaClass);

        ULONG gain = 0;
        if (boot == 0) {
            // On the first boot the key can be opened but holds no Gain yet, so the status comes
            // from the value and not from the key.
            EXPECT_EQ(LoadGain(g_pdo, &gain), STATUS_OBJECT_NAME_NOT_FOUND);
            EXPECT_EQ(SaveGain(g_pdo, 0x1F), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(LoadGain(g_pdo, &gain), STATUS_SUCCESS);
            EXPECT_EQ(gain, 0x1Fu);
        }
        EXPECT_EQ(kernel.GetRegistry().KernelHandles().Count(), 0u);
        // Drops only the link between the device and its keys. The keys and their values stay in
        // the hive, as the next boot and the final read show.
        kernel.GetRegistry().ForgetDeviceKeys(g_pdo);
    }
    EXPECT_EQ(hive->ReadValue(u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                              u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000",
                              u"Gain"),
              RegistryValue::Dword(0x1F));
}

TEST_F(RegistryRoutinesTest, DeviceInstancesGetTheirOwnKeysInTheWindowsLocations)
{
    // No driver is loaded here: zeroed device objects are enough to stand as PDOs for the key
    // assignment.
    DEVICE_OBJECT first{};
    DEVICE_OBJECT second{};
    registry.AssignDeviceKeys(&first, kInstance, kMediaClass);
    registry.AssignDeviceKeys(&second, u"ZOV\\LUMOi2_01\\1", kMediaClass);

    const std::u16string classKey =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}";
    const std::u16string enumKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
    // Software keys are numbered within the class in the order of assignment, so the first device
    // gets 0000 and the second 0001.
    EXPECT_EQ(registry.DeviceKeys(&first)->driver, classKey + u"\\0000");
    EXPECT_EQ(registry.DeviceKeys(&first)->hardware, enumKey + std::u16string(kInstance) + u"\\Device Parameters");
    EXPECT_EQ(registry.DeviceKeys(&second)->driver, classKey + u"\\0001");
    // The Driver value leads from the instance's Enum key to its software key and holds just the
    // class GUID and the number, not the full path.
    EXPECT_EQ(hive.ReadValue(enumKey + u"ZOV\\LUMOi2_01\\1", u"Driver"),
              RegistryValue::String(u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001"));

    // The hardware and software keys are different keys.
    HANDLE hardware = nullptr;
    HANDLE software = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(&first, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &hardware), STATUS_SUCCESS);
    ASSERT_EQ(IoOpenDeviceRegistryKey(&first, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &software), STATUS_SUCCESS);
    // Both keys get a value of the same name with different text. If the two handles led to one
    // key, the second write would replace the first.
    EXPECT_EQ(Set(hardware, u"Where", RegistryValue::String(u"hardware")), STATUS_SUCCESS);
    EXPECT_EQ(Set(software, u"Where", RegistryValue::String(u"software")), STATUS_SUCCESS);
    EXPECT_EQ(hive.ReadValue(registry.DeviceKeys(&first)->hardware, u"Where"), RegistryValue::String(u"hardware"));
    EXPECT_EQ(hive.ReadValue(classKey + u"\\0000", u"Where"), RegistryValue::String(u"software"));
    ZwClose(hardware);
    ZwClose(software);

    // After the PDO is gone, the keys are no longer its.
    registry.ForgetDeviceKeys(&first);
    EXPECT_EQ(IoOpenDeviceRegistryKey(&first, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &software),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(RegistryRoutinesTest, OpenDeviceRegistryKeyWantsAKnownPdoAndOneKeyType)
{
    DEVICE_OBJECT pdo{};
    DEVICE_OBJECT fdo{};
    // Names the two keys outright, without the class numbering or the Enum path that
    // AssignDeviceKeys uses.
    registry.SetDeviceKeys(&pdo, std::u16string(kLumoKey) + u"\\Hardware", std::u16string(kLumoKey) + u"\\Software");
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(&fdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    // Exactly one key type must be named: both flags together are refused, and so is 0 in the call
    // below.
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo, 0, KEY_READ, &key), STATUS_INVALID_PARAMETER);
    // One variable serves all three calls, so null here means that none of the failures wrote a
    // handle, and the count shows that none was left open.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(registry.KernelHandles().Count(), 0u);
}

//
// Test hooks as a driver sees them.
//
TEST_F(RegistryRoutinesTest, InjectedFailuresHitTheNamedValueOnly)
{
    DEVICE_OBJECT pdo{};
    registry.AssignDeviceKeys(&pdo, kInstance, kMediaClass);
    const std::u16string driverKey = registry.DeviceKeys(&pdo)->driver;
    // Has to come before the failures are set up, so that the later loads have a value to find.
    ASSERT_EQ(SaveGain(&pdo, 3), STATUS_SUCCESS);

    // The last argument is the number of calls that fail: two loads fail and the third works. The
    // name is given as GAIN and still hits Gain, so the match ignores case.
    registry.FailValue(driverKey, u"GAIN", RegistryOperation::Query, STATUS_INSUFFICIENT_RESOURCES, 2);
    // Without a count a single call fails, which is why the second SaveGain below goes through.
    registry.FailValue(driverKey, u"Gain", RegistryOperation::Set, STATUS_ACCESS_DENIED);
    ULONG gain = 0;
    EXPECT_EQ(LoadGain(&pdo, &gain), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(LoadGain(&pdo, &gain), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(LoadGain(&pdo, &gain), STATUS_SUCCESS);
    EXPECT_EQ(gain, 3u);

    EXPECT_EQ(SaveGain(&pdo, 9), STATUS_ACCESS_DENIED);
    EXPECT_EQ(hive.ReadValue(driverKey, u"Gain"), RegistryValue::Dword(3)) << "a failed set changes nothing";
    EXPECT_EQ(SaveGain(&pdo, 9), STATUS_SUCCESS);

    // Other values and other keys are not affected.
    registry.FailValue(driverKey, u"Gain", RegistryOperation::Set, STATUS_ACCESS_DENIED);
    ULONG rate = 44100;
    hive.EnsureKey(std::u16string(kLumoKey));
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kLumoKey.data(), u"Gain", REG_DWORD, &rate, sizeof(rate)),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, driverKey.c_str(), u"Rate", REG_DWORD, &rate, sizeof(rate)),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, driverKey.c_str(), u"Gain", REG_DWORD, &rate, sizeof(rate)),
              STATUS_ACCESS_DENIED);

    registry.FailValue(driverKey, u"Gain", RegistryOperation::Query, STATUS_UNSUCCESSFUL, 5);
    // Drops all five failures set just above, so the very next load succeeds.
    registry.ClearFailures();
    EXPECT_EQ(LoadGain(&pdo, &gain), STATUS_SUCCESS);
}

TEST_F(RegistryRoutinesTest, ACorruptedValueReachesTheDriverAsStored)
{
    DEVICE_OBJECT pdo{};
    registry.AssignDeviceKeys(&pdo, kInstance, kMediaClass);
    const std::u16string driverKey = registry.DeviceKeys(&pdo)->driver;
    hive.SeedValue(driverKey, u"Gain", RegistryValue::Dword(3));

    const UCHAR truncated[] = {0x03, 0x00};
    // The type is still REG_DWORD and the query itself succeeds; it is LoadGain's length check
    // that turns two bytes into an error.
    ASSERT_TRUE(hive.CorruptValueData(driverKey, u"Gain", truncated));
    ULONG gain = 0;
    EXPECT_EQ(LoadGain(&pdo, &gain), STATUS_DEVICE_DATA_ERROR);

    // Seeding again restores both type and data, so the next case differs from a good value in its
    // type alone.
    hive.SeedValue(driverKey, u"Gain", RegistryValue::Dword(3));
    ASSERT_TRUE(hive.CorruptValueType(driverKey, u"Gain", REG_BINARY));
    EXPECT_EQ(LoadGain(&pdo, &gain), STATUS_DEVICE_DATA_ERROR);

    // Longer than the driver's buffer: only the fixed part comes back.
    const UCHAR longer[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    hive.SeedValue(driverKey, u"Gain", RegistryValue::Dword(3));
    // Twelve bytes of data need 12 + 12 = 24 bytes, and LoadGain's buffer has 20.
    ASSERT_TRUE(hive.CorruptValueData(driverKey, u"Gain", longer));
    EXPECT_EQ(LoadGain(&pdo, &gain), STATUS_BUFFER_OVERFLOW);
}

//
// IRQL.
//
TEST_F(RegistryRoutinesTest, RegistryCallsAbovePassiveLevelFailAndChangeNothing)
{
    hive.SeedValue(kLumoKey, u"Gain", RegistryValue::Dword(1));
    // Opened while still at PASSIVE_LEVEL, because the calls below need a valid handle to show
    // that the IRQL alone makes them fail.
    HANDLE key = Open(kLumoKey);
    ULONG gain = 2;
    UNICODE_STRING name = Name(u"Gain");
    ULONG length = 0;
    UCHAR buffer[32];
    {
        ViolationCapture capture;
        // APC_LEVEL is 1, the first level above PASSIVE_LEVEL, so even the smallest step up has to
        // be refused.
        platform::IrqlScope apc(APC_LEVEL);
        EXPECT_FALSE(NT_SUCCESS(ZwSetValueKey(key, &name, 0, REG_DWORD, &gain, sizeof(gain))));
        EXPECT_FALSE(NT_SUCCESS(
            ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length)));
        EXPECT_FALSE(NT_SUCCESS(ZwClose(key)));
        // One violation for each of the three calls. The first recorded must be the set, whose
        // message names the routine and the level.
        EXPECT_EQ(capture.Count("IRQL_NOT_LESS_OR_EQUAL"), 3u);
        EXPECT_THAT(capture.Violations().front().message, ::testing::HasSubstr("ZwSetValueKey at IRQL 1"));
    }
    EXPECT_EQ(hive.ReadValue(kLumoKey, u"Gain"), RegistryValue::Dword(1));
    // The close at APC_LEVEL was refused and did not remove the handle, so it can be closed
    // properly now that the IRQL is back down.
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS) << "the handle stayed open";
}

using RegistryRoutinesDeathTest = RegistryRoutinesTest;

TEST_F(RegistryRoutinesDeathTest, QueryAtDispatchLevelStopsTheMachine)
{
    hive.SeedValue(kLumoKey, u"Gain", RegistryValue::Dword(1));
    HANDLE key = Open(kLumoKey, KEY_READ);
    // The block runs in a child process, so the raised IRQL and the stop do not reach this one,
    // and the key can still be closed below. At APC_LEVEL the same query merely failed; at
    // DISPATCH_LEVEL, which is 2, it must end the process with a message that names the calling
    // source file.
    EXPECT_DEATH(
        {
            platform::IrqlScope dispatch(DISPATCH_LEVEL);
            Query(key, u"Gain", KeyValuePartialInformation, 64);
        },
        "VERIFIER: IRQL_NOT_LESS_OR_EQUAL: ZwQueryValueKey at IRQL 2; registry routines are allowed only at "
        "PASSIVE_LEVEL \\[caller: .*registry_routines_test.cpp");
    ZwClose(key);
}

}  // namespace
