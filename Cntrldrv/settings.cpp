// The settings block and its registry value "MixerLUMOi2133" in the
// device's driver key: loading it when the device starts (and setting the
// device up with it), and saving it.
//
// The registry value is outside input like anything from the device: its
// length is checked before a byte of it is used, and every field that sizes
// or paces something is checked before it reaches the status page.
#include "cntrldrv.h"

// "%ls%d%d%d" from "MixerLUMOi2" and 1, 3, 3.
#define SETTINGS_VALUE_NAME_CHARS 32
// A full-information answer for a value of at most one settings block.
#define SETTINGS_QUERY_BYTES 948

static NTSTATUS
SettingsValueName(
    PWCHAR Buffer,
    PUNICODE_STRING Name
    )
{
    NTSTATUS status;

    status = RtlStringCchPrintfW(Buffer, SETTINGS_VALUE_NAME_CHARS, u"%ls%d%d%d", u"MixerLUMOi2", 1, 3, 3);
    if (NT_SUCCESS(status)) {
        RtlInitUnicodeString(Name, Buffer);
    }
    return status;
}

static VOID
DefaultSettings(
    PCNTRL_SETTINGS_BLOCK Block
    )
{
    RtlZeroMemory(Block, sizeof(*Block));
    Block->SampleRate = CNTRL_DEFAULT_SAMPLE_RATE;
    Block->BufferSize = CNTRL_DEFAULT_BUFFER_SIZE;
    Block->PlaybackUrbCount = CNTRL_DEFAULT_PLAYBACK_URBS;
    Block->MeteringDefault = 1;
    for (LONG i = 0; i < CNTRL_CHANNELS; i++) {
        Block->ChannelMap[i] = i;
    }
    Block->Reserved4 = 1;
}

// Overwrites the start of Block with the stored value (an older, shorter
// record fills only its own length), whatever the value's type.
static NTSTATUS
ReadSettingsValue(
    PDEVICE_OBJECT Pdo,
    PCNTRL_SETTINGS_BLOCK Block
    )
{
    WCHAR nameBuffer[SETTINGS_VALUE_NAME_CHARS];
    UNICODE_STRING name;
    HANDLE key;
    PKEY_VALUE_FULL_INFORMATION information;
    ULONG resultLength = 0;
    NTSTATUS status;

    status = SettingsValueName(nameBuffer, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    information = static_cast<PKEY_VALUE_FULL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, SETTINGS_QUERY_BYTES, TAG_USB));
    if (information == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = ZwQueryValueKey(key, &name, KeyValueFullInformation, information, SETTINGS_QUERY_BYTES, &resultLength);
    if (NT_SUCCESS(status)) {
        if (information->DataLength > sizeof(CNTRL_SETTINGS_BLOCK)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else if (information->DataOffset > SETTINGS_QUERY_BYTES ||
                   information->DataLength > SETTINGS_QUERY_BYTES - information->DataOffset) {
            status = STATUS_INVALID_BUFFER_SIZE;
        } else {
            RtlCopyMemory(Block, reinterpret_cast<PUCHAR>(information) + information->DataOffset,
                          information->DataLength);
        }
    }

    ExFreePoolWithTag(information, TAG_USB);
    ZwClose(key);
    return status;
}

// The status page takes the loaded block's values; values it cannot run
// with are replaced in the block too.
static VOID
SetUpStatusPage(
    PCNTRL_SETTINGS_BLOCK Block,
    PCNTRL_STATUS_PAGE Page
    )
{
    RtlZeroMemory(Page->OutputPeaks, sizeof(Page->OutputPeaks));
    RtlZeroMemory(Page->InputPeaks, sizeof(Page->InputPeaks));
    Page->MeteringEnabled = static_cast<ULONG>(Block->MeteringDefault);
    for (LONG i = 0; i < CNTRL_CHANNELS; i++) {
        if (Block->ChannelMap[i] < 0 || Block->ChannelMap[i] >= CNTRL_CHANNELS) {
            Block->ChannelMap[i] = i;
        }
    }
    if (!IsSupportedSampleRate(static_cast<ULONG>(Block->SampleRate))) {
        Block->SampleRate = CNTRL_DEFAULT_SAMPLE_RATE;
    }
    Page->SampleRate = static_cast<ULONG>(Block->SampleRate);
    if (Block->BufferSize < CNTRL_MIN_BUFFER_SIZE || Block->BufferSize > CNTRL_MAX_BUFFER_SIZE) {
        Block->BufferSize = CNTRL_DEFAULT_BUFFER_SIZE;
    }
    Page->BufferSize = static_cast<ULONG>(Block->BufferSize);
    Page->AsioAliveCountdown = 0;
    Page->Reserved0 = 0;
    if (Block->PlaybackUrbCount < CNTRL_MIN_PLAYBACK_URBS || Block->PlaybackUrbCount > CNTRL_MAX_PLAYBACK_URBS) {
        Block->PlaybackUrbCount = CNTRL_DEFAULT_PLAYBACK_URBS;
    }
    Page->PlaybackUrbCount = static_cast<ULONG>(Block->PlaybackUrbCount);
}

NTSTATUS
CUsbCommon::LoadRegistry(
    PUCHAR Transfers,
    PCNTRL_STATUS_PAGE Page,
    BOOLEAN FirstStart
    )
{
    CNTRL_SETTINGS_BLOCK block;
    NTSTATUS status;

    TransferBuffers = Transfers;
    StatusPage = Page;

    if (FirstStart) {
        status = UsbReadDescriptors();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = UsbSelectConfiguration();
        if (!NT_SUCCESS(status)) {
            return status;
        }

        DefaultSettings(&block);
        status = ReadSettingsValue(Pdo, &block);
        if (!NT_SUCCESS(status)) {
            // The defaults stay.
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "LoadRegistry %X\n", status);
        }
        SetUpStatusPage(&block, StatusPage);
    } else {
        // Back from a power-down: the block kept in memory.
        RtlCopyMemory(&block, &Settings, sizeof(block));
    }

    // The block becomes the engine's own. Sending its feature-unit values to
    // the device and checking its routes is the settings apply's work, which
    // this engine does not do yet: the device keeps its own feature-unit state.
    RtlCopyMemory(&Settings, &block, sizeof(Settings));
    SettingsLoaded = TRUE;

    return StartStreaming();
}

NTSTATUS
CUsbCommon::SaveRegistry(
    PVOID Data,
    ULONG Length
    )
{
    WCHAR nameBuffer[SETTINGS_VALUE_NAME_CHARS];
    UNICODE_STRING name;
    HANDLE key;
    NTSTATUS status;

    status = SettingsValueName(nameBuffer, &name);
    if (NT_SUCCESS(status)) {
        status = IoOpenDeviceRegistryKey(Pdo, PLUGPLAY_REGKEY_DRIVER, KEY_WRITE, &key);
    }
    if (NT_SUCCESS(status)) {
        status = ZwSetValueKey(key, &name, 0, REG_BINARY, Data, Length);
        ZwClose(key);
    }
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "SaveRegistry %X\n", status);
    }
    return status;
}
