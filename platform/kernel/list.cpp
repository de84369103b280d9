// Doubly and singly linked lists. Before changing links, the doubly linked
// operations check that the neighbours of the entries involved point back at
// them, as the Windows kernel does; Windows fails fast on a broken link
// (KERNEL_SECURITY_CHECK_FAILURE, corrupt list entry) and so does the verifier
// here, leaving the list untouched.
#include "pool.h"
#include "verifier.h"

#include <cstdio>
#include <string>

namespace {

constexpr const char* kCorruptListRule = "KERNEL_SECURITY_CHECK_FAILURE";

std::string Hex(const void* p)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return text;
}

bool Unusable(const LIST_ENTRY* link)
{
    // NULL: a list head never initialised in zeroed memory; the fill pattern:
    // one in pool that was never initialised at all.
    constexpr ULONGLONG kFill =
        (static_cast<ULONGLONG>(platform::Pool::kUninitializedFill) << 32) | platform::Pool::kUninitializedFill;
    return link == nullptr || reinterpret_cast<uintptr_t>(link) == kFill;
}

void ReportCorruption(const char* routine, const LIST_ENTRY* entry, const std::string& what,
                      const std::source_location& caller)
{
    platform::ReportViolation(kCorruptListRule,
                              std::string(routine) + ": corrupt list entry " + Hex(entry) + " (Flink " +
                                  Hex(Unusable(entry) ? nullptr : entry->Flink) + ", Blink " +
                                  Hex(Unusable(entry) ? nullptr : entry->Blink) + "): " + what,
                              caller);
}

// Both neighbours of `entry` point back at it.
bool CheckLinks(const char* routine, const LIST_ENTRY* entry, const std::source_location& caller)
{
    if (Unusable(entry) || Unusable(entry->Flink) || Unusable(entry->Blink)) {
        ReportCorruption(routine, entry, "a link is NULL or uninitialised (was InitializeListHead called?)", caller);
        return false;
    }
    if (entry->Flink->Blink != entry) {
        ReportCorruption(routine, entry, "Flink->Blink is " + Hex(entry->Flink->Blink) + ", not the entry", caller);
        return false;
    }
    if (entry->Blink->Flink != entry) {
        ReportCorruption(routine, entry, "Blink->Flink is " + Hex(entry->Blink->Flink) + ", not the entry", caller);
        return false;
    }
    return true;
}

}  // namespace

VOID InitializeListHead(PLIST_ENTRY ListHead)
{
    ListHead->Flink = ListHead->Blink = ListHead;
}

BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead)
{
    return ListHead->Flink == ListHead;
}

VOID InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry, const std::source_location& Caller)
{
    if (!CheckLinks("InsertHeadList", ListHead, Caller)) {
        return;
    }
    PLIST_ENTRY first = ListHead->Flink;
    Entry->Flink = first;
    Entry->Blink = ListHead;
    first->Blink = Entry;
    ListHead->Flink = Entry;
}

VOID InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry, const std::source_location& Caller)
{
    if (!CheckLinks("InsertTailList", ListHead, Caller)) {
        return;
    }
    PLIST_ENTRY last = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = last;
    last->Flink = Entry;
    ListHead->Blink = Entry;
}

BOOLEAN RemoveEntryList(PLIST_ENTRY Entry, const std::source_location& Caller)
{
    if (!CheckLinks("RemoveEntryList", Entry, Caller)) {
        return FALSE;
    }
    PLIST_ENTRY next = Entry->Flink;
    PLIST_ENTRY previous = Entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
    return next == previous;
}

// An empty list gives back its head, as on Windows.
PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead, const std::source_location& Caller)
{
    if (!CheckLinks("RemoveHeadList", ListHead, Caller) || !CheckLinks("RemoveHeadList", ListHead->Flink, Caller)) {
        return ListHead;
    }
    PLIST_ENTRY entry = ListHead->Flink;
    PLIST_ENTRY next = entry->Flink;
    ListHead->Flink = next;
    next->Blink = ListHead;
    return entry;
}

PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead, const std::source_location& Caller)
{
    if (!CheckLinks("RemoveTailList", ListHead, Caller) || !CheckLinks("RemoveTailList", ListHead->Blink, Caller)) {
        return ListHead;
    }
    PLIST_ENTRY entry = ListHead->Blink;
    PLIST_ENTRY previous = entry->Blink;
    ListHead->Blink = previous;
    previous->Flink = ListHead;
    return entry;
}

// ListToAppend is the first entry of a circular list without a head of its own.
VOID AppendTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListToAppend, const std::source_location& Caller)
{
    if (!CheckLinks("AppendTailList", ListHead, Caller) || !CheckLinks("AppendTailList", ListToAppend, Caller)) {
        return;
    }
    PLIST_ENTRY last = ListHead->Blink;
    PLIST_ENTRY appendedLast = ListToAppend->Blink;
    last->Flink = ListToAppend;
    ListToAppend->Blink = last;
    appendedLast->Flink = ListHead;
    ListHead->Blink = appendedLast;
}

VOID PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    if (first != nullptr) {
        ListHead->Next = first->Next;
    }
    return first;
}
