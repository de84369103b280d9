// MIDI bytes to USB-MIDI 1.0 event packets. See midi_encoder.h.
#include "midi_encoder.h"

#define CIN_SYSTEM_COMMON_2 0x2
#define CIN_SYSTEM_COMMON_3 0x3
#define CIN_SYSEX_CONTINUES 0x4
#define CIN_SINGLE_COMMON 0x5  // also: SysEx ends with its first byte
#define CIN_SINGLE_BYTE 0xF

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG
MidiBytesOfCin(
    UCHAR Cin
    )
{
    static const UCHAR lengths[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    return lengths[Cin & 0x0F];
}

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
MidiEncoderReset(
    PMIDI_ENCODER Encoder,
    UCHAR Cable
    )
{
    RtlZeroMemory(Encoder, sizeof(*Encoder));
    Encoder->Cable = Cable;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static UCHAR
Header(
    PMIDI_ENCODER Encoder,
    UCHAR Cin
    )
{
    return static_cast<UCHAR>((Encoder->Cable << 4) | Cin);
}

// A system packet has gone out: what the next data byte belongs to.
_IRQL_requires_max_(DISPATCH_LEVEL)
static VOID
SystemPacketSent(
    PMIDI_ENCODER Encoder
    )
{
    UCHAR cin = Encoder->SystemPacket[0] & 0x0F;

    if (cin == CIN_SYSEX_CONTINUES) {
        Encoder->SystemPacket[0] = Header(Encoder, CIN_SYSEX_CONTINUES);
        Encoder->SystemPacket[1] = Encoder->SystemPacket[2] = Encoder->SystemPacket[3] = 0;
        Encoder->SystemIndex = 1;
        Encoder->SystemLength = 4;
    } else if (cin == CIN_SYSTEM_COMMON_3 && Encoder->SongPosition) {
        // Further data bytes make further song-position packets.
        Encoder->SystemPacket[2] = Encoder->SystemPacket[3] = 0;
        Encoder->SystemIndex = 2;
    } else {
        Encoder->SystemMode = FALSE;
        Encoder->SysEx = FALSE;
        Encoder->SystemIndex = 0;
    }
}

_IRQL_requires_max_(DISPATCH_LEVEL)
static VOID
StartSystemPacket(
    PMIDI_ENCODER Encoder,
    UCHAR Cin,
    UCHAR Status,
    ULONG Length
    )
{
    Encoder->SystemPacket[0] = Header(Encoder, Cin);
    Encoder->SystemPacket[1] = Status;
    Encoder->SystemPacket[2] = 0;
    Encoder->SystemPacket[3] = 0;
    Encoder->SystemIndex = 2;
    Encoder->SystemLength = Length;
    Encoder->SystemMode = TRUE;
    Encoder->SysEx = FALSE;
    Encoder->SongPosition = FALSE;
    // A system common message cancels running status.
    Encoder->ChannelIndex = 0;
}

_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG
MidiEncode(
    PMIDI_ENCODER Encoder,
    const UCHAR* Bytes,
    ULONG Length,
    PMIDI_PACKET_SINK Sink,
    PVOID Context
    )
{
    ULONG i;

    for (i = 0; i < Length; i++) {
        UCHAR byte = Bytes[i];

        // This byte completed a packet the queue refused: only the send is owed.
        if (Encoder->ChannelReady) [[unlikely]] {
            if (!Sink(Context, Encoder->ChannelPacket)) {
                break;
            }
            Encoder->ChannelReady = FALSE;
            Encoder->ChannelIndex = 2;
            continue;
        }
        if (Encoder->SystemReady) [[unlikely]] {
            if (!Sink(Context, Encoder->SystemPacket)) {
                break;
            }
            Encoder->SystemReady = FALSE;
            SystemPacketSent(Encoder);
            continue;
        }

        if (byte >= 0xF8) {
            // Real time: at once, between the bytes of any other message.
            UCHAR packet[4] = {Header(Encoder, CIN_SINGLE_BYTE), byte, 0, 0};
            if (byte == 0xF9 || byte == 0xFD || byte == 0xFE) {
                continue;
            }
            if (!Sink(Context, packet)) {
                break;
            }
            continue;
        }

        if (byte >= 0x80 && byte < 0xF0) {
            Encoder->ChannelPacket[0] = Header(Encoder, static_cast<UCHAR>(byte >> 4));
            Encoder->ChannelPacket[1] = byte;
            Encoder->ChannelPacket[2] = 0;
            Encoder->ChannelPacket[3] = 0;
            Encoder->ChannelIndex = 2;
            Encoder->ChannelLength = (byte & 0xE0) == 0xC0 ? 3 : 4;
            // A status byte ends any SysEx or system message in progress.
            Encoder->SystemMode = FALSE;
            Encoder->SysEx = FALSE;
            Encoder->SongPosition = FALSE;
            Encoder->SystemIndex = 0;
            continue;
        }

        switch (byte) {
        case 0xF0:
            StartSystemPacket(Encoder, CIN_SYSEX_CONTINUES, byte, 4);
            Encoder->SysEx = TRUE;
            continue;
        case 0xF1:
        case 0xF3:
            StartSystemPacket(Encoder, CIN_SYSTEM_COMMON_2, byte, 3);
            continue;
        case 0xF2:
            StartSystemPacket(Encoder, CIN_SYSTEM_COMMON_3, byte, 4);
            Encoder->SongPosition = TRUE;
            continue;
        case 0xF4:
        case 0xF5:
        case 0xF6:
            StartSystemPacket(Encoder, CIN_SINGLE_COMMON, byte, 2);
            Encoder->SystemReady = TRUE;
            break;
        case 0xF7:
            if (!Encoder->SysEx || Encoder->SystemIndex == 0) {
                continue;  // an end without a start carries nothing
            }
            // CIN 5, 6 or 7: F7 is the first, second or third byte of its packet.
            Encoder->SystemPacket[Encoder->SystemIndex] = byte;
            Encoder->SystemPacket[0] = Header(Encoder, static_cast<UCHAR>(CIN_SYSEX_CONTINUES + Encoder->SystemIndex));
            for (ULONG k = Encoder->SystemIndex + 1; k < 4; k++) {
                Encoder->SystemPacket[k] = 0;
            }
            Encoder->SystemReady = TRUE;
            break;
        default:
            // A data byte.
            if (Encoder->SystemMode) {
                if (Encoder->SystemIndex == 0) {
                    continue;
                }
                Encoder->SystemPacket[Encoder->SystemIndex++] = byte;
                if (Encoder->SystemIndex == Encoder->SystemLength) {
                    Encoder->SystemReady = TRUE;
                }
            } else {
                if (Encoder->ChannelIndex == 0) {
                    continue;  // no status to run on
                }
                Encoder->ChannelPacket[Encoder->ChannelIndex++] = byte;
                if (Encoder->ChannelIndex == Encoder->ChannelLength) {
                    Encoder->ChannelReady = TRUE;
                }
            }
            break;
        }

        if (Encoder->ChannelReady) {
            if (!Sink(Context, Encoder->ChannelPacket)) {
                break;
            }
            Encoder->ChannelReady = FALSE;
            Encoder->ChannelPacket[2] = 0;
            Encoder->ChannelPacket[3] = 0;
            Encoder->ChannelIndex = 2;
        } else if (Encoder->SystemReady) {
            if (!Sink(Context, Encoder->SystemPacket)) {
                break;
            }
            Encoder->SystemReady = FALSE;
            SystemPacketSent(Encoder);
        }
    }
    return i;
}
