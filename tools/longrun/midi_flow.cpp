// lumo_longrun_midi: MIDI both ways through the Lumo i2's first DIN port for
// the long run, as a program against the machine host (LUMO_MACHINE; the
// host started with --din-loopback, so what goes out comes back in).
//
//   lumo_longrun_midi SECONDS
//
// Sends numbered note messages out of the first output at 200 a second and
// checks that they come back on the first input in the order they were sent:
// each one's number is one more than the last one's. When the device goes
// (a send fails), both ports are closed and opened again once the device is
// back (also at the start, for up to 30 s); the messages of that gap may be
// lost, never reordered. Prints a line
// a second and at the end:
//   midi: sent N messages (B bytes), received M in order, L lost, O out of order, R reopens
// Exit status 0 when something came back, nothing came out of order and
// nothing was lost outside a reopen.
#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kNumbers = 128u * 127u * 16u;

// Number k as a note-on: channel, note and a velocity that is never 0 (a
// note-on with velocity 0 may be taken for a note-off).
DWORD Encode(uint32_t k)
{
    k %= kNumbers;
    const DWORD channel = (k / (128u * 127u)) & 0x0F;
    const DWORD note = k & 0x7F;
    const DWORD velocity = (k / 128u) % 127u + 1u;
    return (0x90 | channel) | (note << 8) | (velocity << 16);
}

bool Decode(DWORD message, uint32_t* k)
{
    if ((message & 0xF0) != 0x90) {
        return false;
    }
    const uint32_t channel = message & 0x0F;
    const uint32_t note = (message >> 8) & 0x7F;
    const uint32_t velocity = (message >> 16) & 0x7F;
    if (velocity == 0) {
        return false;
    }
    *k = channel * 128u * 127u + (velocity - 1u) * 128u + note;
    return true;
}

struct Received {
    std::atomic<uint64_t> inOrder{0};
    std::atomic<uint64_t> lost{0};
    std::atomic<uint64_t> outOfOrder{0};
    std::atomic<uint64_t> foreign{0};
    // Only the callback thread touches these.
    bool any = false;
    uint32_t last = 0;
};

void CALLBACK OnInput(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR parameter1, DWORD_PTR)
{
    if (message != MIM_DATA) {
        return;
    }
    auto& received = *reinterpret_cast<Received*>(instance);
    uint32_t k = 0;
    if (!Decode(static_cast<DWORD>(parameter1), &k)) {
        received.foreign.fetch_add(1);
        return;
    }
    if (received.any) {
        const uint32_t step = (k + kNumbers - received.last) % kNumbers;
        if (step == 0 || step > kNumbers / 2) {
            received.outOfOrder.fetch_add(1);
            return;
        }
        received.lost.fetch_add(step - 1);
    }
    received.any = true;
    received.last = k;
    received.inOrder.fetch_add(1);
}

struct Ports {
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;

    bool Open(Received* received)
    {
        if (midiInGetNumDevs() == 0 || midiOutGetNumDevs() == 0) {
            return false;
        }
        if (midiInOpen(&in, 0, reinterpret_cast<DWORD_PTR>(&OnInput), reinterpret_cast<DWORD_PTR>(received),
                       CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
            in = nullptr;
            return false;
        }
        midiInStart(in);
        if (midiOutOpen(&out, 0, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
            out = nullptr;
            Close();
            return false;
        }
        return true;
    }

    void Close()
    {
        if (out != nullptr) {
            midiOutClose(out);
            out = nullptr;
        }
        if (in != nullptr) {
            midiInStop(in);
            midiInReset(in);
            midiInClose(in);
            in = nullptr;
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char* end = nullptr;
    const long seconds = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
    if (argc != 2 || end == argv[1] || *end != '\0' || seconds <= 0) {
        std::fprintf(stderr, "usage: LUMO_MACHINE=SOCKET lumo_longrun_midi SECONDS (a whole number above 0%s%s)\n",
                     argc == 2 ? "; not " : "", argc == 2 ? argv[1] : "");
        return 2;
    }
    if (std::getenv("LUMO_MACHINE") == nullptr) {
        std::fprintf(stderr, "lumo_longrun_midi: set LUMO_MACHINE to a machine host's socket\n");
        return 2;
    }

    Received received;
    Ports ports;
    uint64_t sent = 0;
    uint64_t reopens = 0;
    // A start while the device is away (unplugged, the machine asleep) waits for it.
    bool open = ports.Open(&received);
    for (int tries = 0; !open && tries < 600; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        open = ports.Open(&received);
    }
    if (!open) {
        std::fprintf(stderr, "lumo_longrun_midi: the first DIN port did not open\n");
        return 1;
    }
    std::printf("midi: flowing\n");
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto stop = start + std::chrono::seconds(seconds);
    auto nextLine = start + std::chrono::seconds(1);
    auto nextSend = start;
    while (Clock::now() < stop) {
        if (!open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if ((open = ports.Open(&received))) {
                ++reopens;
                std::printf("midi: ports open again\n");
            }
        } else if (midiOutShortMsg(ports.out, Encode(static_cast<uint32_t>(sent))) == MMSYSERR_NOERROR) {
            ++sent;
            nextSend += std::chrono::milliseconds(5);
            std::this_thread::sleep_until(nextSend);
        } else {
            ports.Close();
            open = false;
            std::printf("midi: the device went, waiting for it\n");
        }
        if (Clock::now() >= nextLine) {
            std::printf("midi: sent %llu received %llu\n", static_cast<unsigned long long>(sent),
                        static_cast<unsigned long long>(received.inOrder.load()));
            nextLine += std::chrono::seconds(1);
            if (!open) {
                nextSend = Clock::now();
            }
        }
    }
    // What is still on the wire comes in.
    const auto drain = Clock::now() + std::chrono::seconds(3);
    while (open && Clock::now() < drain && received.inOrder + received.lost < sent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ports.Close();
    const uint64_t inOrder = received.inOrder;
    // Sent but never seen, also at the end.
    const uint64_t lost = received.lost + (sent > inOrder + received.lost ? sent - inOrder - received.lost : 0);
    std::printf(
        "midi: sent %llu messages (%llu bytes), received %llu in order, %llu lost, %llu out of order, "
        "%llu reopens\n",
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sent * 3),
        static_cast<unsigned long long>(inOrder), static_cast<unsigned long long>(lost),
        static_cast<unsigned long long>(received.outOfOrder.load()), static_cast<unsigned long long>(reopens));
    if (received.foreign != 0) {
        std::printf("midi: %llu messages that were not ours\n",
                    static_cast<unsigned long long>(received.foreign.load()));
    }
    const bool clean = inOrder > 0 && received.outOfOrder == 0 && received.foreign == 0 && (lost == 0 || reopens > 0);
    return clean ? 0 : 1;
}
