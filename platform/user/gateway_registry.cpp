// The gateway's registry entries: the machine's registry through key handles
// in the calling process's table.
#include "gateway_internal.h"
#include "gateway_remote.h"

#include "registry.h"

namespace platform::gateway {

namespace {

// The key behind a handle of the calling process, refused once deleted.
NTSTATUS KeyOf(PEPROCESS process, HANDLE handle, ACCESS_MASK needed, RegistryHive::Key** key)
{
    Kernel& kernel = Kernel::Current();
    NTSTATUS status = Registry::KeyOfHandle(kernel.Processes().Handles(process), handle, needed, key);
    if (NT_SUCCESS(status) && kernel.GetRegistry().Hive().IsDeleted(*key)) {
        return STATUS_KEY_DELETED;
    }
    return status;
}

}  // namespace

NTSTATUS OpenKey(HANDLE root, std::u16string_view path, ACCESS_MASK access, bool create, HANDLE* key,
                 bool* created, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::OpenKey(*link, root, path, access, create, key, created);
    }
    EntryScope entry(create ? "RegCreateKeyEx" : "RegOpenKeyEx", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    Kernel& kernel = Kernel::Current();
    RegistryHive& hive = kernel.GetRegistry().Hive();
    RegistryHive::Key* base = nullptr;
    if (root != nullptr) {
        // Any access to the parent is enough to name a key below it.
        if (NTSTATUS status = KeyOf(entry.Process(), root, 0, &base); !NT_SUCCESS(status)) {
            return status;
        }
    }
    RegistryHive::Key* found = nullptr;
    bool made = false;
    NTSTATUS status = create ? hive.CreateKey(base, path, true, &found, &made) : hive.OpenKey(base, path, &found);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *key = kernel.GetRegistry().InsertKeyHandle(kernel.Processes().Handles(entry.Process()), found, access, caller);
    if (created != nullptr) {
        *created = made;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueryValue(HANDLE key, std::u16string_view name, ULONG* type, std::vector<UCHAR>* data,
                    const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::QueryValue(*link, key, name, type, data);
    }
    EntryScope entry("RegQueryValueEx", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    RegistryHive::Key* found = nullptr;
    if (NTSTATUS status = KeyOf(entry.Process(), key, KEY_QUERY_VALUE, &found); !NT_SUCCESS(status)) {
        return status;
    }
    auto value = Kernel::Current().GetRegistry().Hive().GetValue(found, name);
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *type = value->type;
    *data = std::move(value->data);
    return STATUS_SUCCESS;
}

NTSTATUS SetValue(HANDLE key, std::u16string_view name, ULONG type, std::span<const UCHAR> data,
                  const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::SetValue(*link, key, name, type, data);
    }
    EntryScope entry("RegSetValueEx", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    RegistryHive::Key* found = nullptr;
    if (NTSTATUS status = KeyOf(entry.Process(), key, KEY_SET_VALUE, &found); !NT_SUCCESS(status)) {
        return status;
    }
    Kernel::Current().GetRegistry().Hive().SetValue(found, name, RegistryValue{type, {data.begin(), data.end()}});
    return STATUS_SUCCESS;
}

NTSTATUS DeleteValue(HANDLE key, std::u16string_view name, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::DeleteValue(*link, key, name);
    }
    EntryScope entry("RegDeleteValue", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    RegistryHive::Key* found = nullptr;
    if (NTSTATUS status = KeyOf(entry.Process(), key, KEY_SET_VALUE, &found); !NT_SUCCESS(status)) {
        return status;
    }
    return Kernel::Current().GetRegistry().Hive().DeleteValue(found, name) ? STATUS_SUCCESS
                                                                           : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS EnumerateKey(HANDLE key, ULONG index, std::u16string* name, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::EnumerateKey(*link, key, index, name);
    }
    EntryScope entry("RegEnumKeyEx", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    RegistryHive::Key* found = nullptr;
    if (NTSTATUS status = KeyOf(entry.Process(), key, KEY_ENUMERATE_SUB_KEYS, &found); !NT_SUCCESS(status)) {
        return status;
    }
    std::vector<std::u16string> names = Kernel::Current().GetRegistry().Hive().SubkeyNames(found);
    if (index >= names.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    *name = std::move(names[index]);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteKey(HANDLE key, const std::source_location& caller)
{
    if (RemoteLink* link = CurrentLink()) {
        return remote::DeleteKey(*link, key);
    }
    EntryScope entry("RegDeleteKey", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    RegistryHive::Key* found = nullptr;
    if (NTSTATUS status = KeyOf(entry.Process(), key, DELETE, &found); !NT_SUCCESS(status)) {
        return status;
    }
    return Kernel::Current().GetRegistry().Hive().DeleteKey(found);
}

NTSTATUS AtProcessExit(std::function<void()> callback, const std::source_location& caller)
{
    if (CurrentLink() != nullptr) {
        return remote::AtProcessExit(std::move(callback));
    }
    EntryScope entry("AtProcessExit", caller);
    if (entry.Process() == nullptr) {
        return kNoUserProcess;
    }
    Kernel::Current().Processes().AddExitCallback(entry.Process(),
                                                  [callback = std::move(callback)](PEPROCESS) { callback(); });
    return STATUS_SUCCESS;
}

}  // namespace platform::gateway
