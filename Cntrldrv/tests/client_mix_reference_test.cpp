// The router's period kernels against a plain sample-by-sample model of the
// same rules, over random client sets, routes, masks, buffer positions and
// samples (full scale often, so that saturation is exercised). Every buffer
// the router touches is compared bit for bit after every period.
//
// LUMO_MIX_CASES sets the number of cases (200 by default); LUMO_MIX_SEED
// repeats the case a failure printed.
#include "driver_test_support.h"

#include "client_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace cntrltest {
namespace {

LONG Saturate(LONG a, LONG b)
{
    const long long sum = static_cast<long long>(a) + b;
    return static_cast<LONG>(std::clamp<long long>(sum, INT32_MIN, INT32_MAX));
}

UCHAR Peak(const std::vector<LONG>& column)
{
    long long largest = 0;
    for (LONG x : column) {
        largest = std::max(largest, x < 0 ? -static_cast<long long>(x) - 1 : static_cast<long long>(x));
    }
    return static_cast<UCHAR>(largest >> 24);
}

// One set of client buffers: FIFOs for slots 0 and 1, rings for slot 2.
struct Clients {
    std::vector<std::unique_ptr<ClientFifo>> fifos;
    // Per slot (0, 1), direction and channel: an index into fifos, or -1.
    int fifoOf[2][CLIENT_DIRECTIONS][CNTRL_CHANNELS];
    std::unique_ptr<ClientRing> rings[CLIENT_DIRECTIONS][CNTRL_CHANNELS];

    PFRAME_FIFO Fifo(ULONG slot, ULONG direction, ULONG channel) const
    {
        const int index = fifoOf[slot][direction][channel];
        return index < 0 ? nullptr : &fifos[static_cast<size_t>(index)]->fifo;
    }
};

// What the model keeps of the router: everything but the client buffers.
struct RouterState {
    ULONG masks[CLIENT_SLOT_COUNT][CLIENT_DIRECTIONS];
    VIREO_ROUTE_ENTRY routes[CNTRL_ROUTE_ENTRIES];
    LONG virtual12;
    LONG virtual34;
    std::vector<LONG> loopback;
    ULONG write[CNTRL_ROUTE_DEVICES][CNTRL_CHANNELS];
    ULONG read[CNTRL_ROUTE_DEVICES][CNTRL_CHANNELS];
    UCHAR inputPeaks[CNTRL_CHANNELS];
    UCHAR outputPeaks[CNTRL_CHANNELS];
    bool metering;

    LONG* Loopback(ULONG device, ULONG port, ULONG index)
    {
        return loopback.data() + ((device * CNTRL_CHANNELS + port) * LOOPBACK_BUFFERS + index) * LOOPBACK_BUFFER_SAMPLES;
    }
};

bool ValidDestination(const VIREO_ROUTE_ENTRY& entry)
{
    return entry.Dev >= 0 && entry.Dev < CNTRL_ROUTE_DEVICES && entry.Port >= 0 && entry.Port < CNTRL_CHANNELS;
}

LONG& FifoSample(FRAME_FIFO* fifo, int32_t index, ULONG channel)
{
    const int32_t slot = index & fifo->SlotMask;
    LONG* frame = reinterpret_cast<LONG*>(fifo->Data + static_cast<size_t>(slot) * fifo->FrameSize);
    return frame[channel % fifo->Channels];
}

// The capture hand-over, sample by sample.
void ModelCapture(RouterState& r, Clients& c, const std::vector<LONG>& period, ULONG frames)
{
    for (ULONG k = 0; k < CNTRL_CHANNELS && r.metering; ++k) {
        std::vector<LONG> column;
        for (ULONG f = 0; f < frames; ++f) {
            column.push_back(period[f * CNTRL_CHANNELS + k]);
        }
        r.inputPeaks[k] = Peak(column);
    }
    std::vector<std::pair<FRAME_FIFO*, int32_t>> written;
    for (ULONG j = 0; j < CLIENT_SLOT_COUNT; ++j) {
        for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
            if ((r.masks[j][CLIENT_DIRECTION_INPUT] & (1u << k)) == 0) {
                continue;
            }
            LONG* loop = nullptr;
            if (r.routes[j * CNTRL_CHANNELS + k].InAct != 0) {
                const ULONG read = r.read[j][k];
                loop = r.Loopback(j, k, read);
                if (read != r.write[j][k]) {
                    r.read[j][k] = (read + 1) % LOOPBACK_BUFFERS;
                }
            }
            auto source = [&](ULONG f) { return loop != nullptr ? loop[f] : period[f * CNTRL_CHANNELS + k]; };
            if (j == CLIENT_SLOT_ASIO && c.rings[CLIENT_DIRECTION_INPUT][k]) {
                PASIO_RING_HEADER h = c.rings[CLIENT_DIRECTION_INPUT][k]->Header();
                const ULONG held = std::min((h->WriteIndex - h->ReadIndex) & h->IndexMask, h->Capacity);
                const ULONG count = std::min(h->Capacity - held, frames);
                for (ULONG f = 0; f < count; ++f) {
                    c.rings[CLIENT_DIRECTION_INPUT][k]->Data()[(h->WriteIndex + f) & h->SlotMask] = source(f);
                }
                h->WriteIndex = (h->WriteIndex + count) & h->IndexMask;
            } else if (j < 2 && c.Fifo(j, CLIENT_DIRECTION_INPUT, k) != nullptr) {
                FRAME_FIFO* fifo = c.Fifo(j, CLIENT_DIRECTION_INPUT, k);
                const int32_t count = std::min(FifoWriteAvailable(fifo), static_cast<int32_t>(frames));
                for (int32_t f = 0; f < count; ++f) {
                    FifoSample(fifo, fifo->WriteIndex + f, k) = source(static_cast<ULONG>(f));
                }
                if (count > 0 && std::none_of(written.begin(), written.end(), [&](auto& w) { return w.first == fifo; })) {
                    written.emplace_back(fifo, count);
                }
            }
            if (loop != nullptr) {
                std::fill(loop, loop + frames, 0);
            }
        }
    }
    for (auto& [fifo, count] : written) {
        FifoAdvanceWrite(fifo, count);
    }
    bool arrived[CNTRL_ROUTE_DEVICES][CNTRL_CHANNELS] = {};
    for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
        const VIREO_ROUTE_ENTRY& e = r.routes[CLIENT_SLOT_PHYSICAL * CNTRL_CHANNELS + k];
        if (e.OutAct == 0 || !ValidDestination(e)) {
            continue;
        }
        const ULONG read = r.read[e.Dev][e.Port];
        LONG* buffer = r.Loopback(e.Dev, e.Port, read);
        const bool add = arrived[e.Dev][e.Port] || read != r.write[e.Dev][e.Port];
        for (ULONG f = 0; f < frames; ++f) {
            buffer[f] = add ? Saturate(buffer[f], period[f * CNTRL_CHANNELS + k]) : period[f * CNTRL_CHANNELS + k];
        }
        arrived[e.Dev][e.Port] = true;
    }
}

// One playback period, sample by sample.
std::vector<LONG> ModelMix(RouterState& r, Clients& c, ULONG frames)
{
    std::vector<LONG> period(frames * CNTRL_CHANNELS, 0);
    ULONG arrivals[CNTRL_ROUTE_DEVICES][CNTRL_CHANNELS] = {};
    for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
        const VIREO_ROUTE_ENTRY& e = r.routes[CLIENT_SLOT_PHYSICAL * CNTRL_CHANNELS + k];
        if (e.OutAct != 0 && ValidDestination(e)) {
            arrivals[e.Dev][e.Port]++;
        }
    }
    // ASIO plays only when every active ring with a buffer holds a period.
    ULONG rings = 0;
    bool full = true;
    for (ULONG v = 0; v < CNTRL_CHANNELS; ++v) {
        if ((r.masks[CLIENT_SLOT_ASIO][CLIENT_DIRECTION_OUTPUT] & (1u << v)) != 0 && c.rings[CLIENT_DIRECTION_OUTPUT][v]) {
            rings++;
            PASIO_RING_HEADER h = c.rings[CLIENT_DIRECTION_OUTPUT][v]->Header();
            full = full && std::min((h->WriteIndex - h->ReadIndex) & h->IndexMask, h->Capacity) >= frames;
        }
    }
    const bool asioReady = rings != 0 && full;
    auto fifoUsable = [&](FRAME_FIFO* fifo) { return fifo != nullptr && FifoReadAvailable(fifo) >= static_cast<int32_t>(frames); };
    // The source of (slot, channel) this period, or none.
    auto source = [&](ULONG slot, ULONG v, std::vector<LONG>& samples) {
        samples.clear();
        if (slot < 2) {
            FRAME_FIFO* fifo = c.Fifo(slot, CLIENT_DIRECTION_OUTPUT, v);
            if (!fifoUsable(fifo)) {
                return false;
            }
            for (ULONG f = 0; f < frames; ++f) {
                samples.push_back(FifoSample(fifo, fifo->ReadIndex + static_cast<int32_t>(f), v));
            }
            return true;
        }
        if (slot == CLIENT_SLOT_ASIO && asioReady && c.rings[CLIENT_DIRECTION_OUTPUT][v]) {
            PASIO_RING_HEADER h = c.rings[CLIENT_DIRECTION_OUTPUT][v]->Header();
            for (ULONG f = 0; f < frames; ++f) {
                samples.push_back(c.rings[CLIENT_DIRECTION_OUTPUT][v]->Data()[(h->ReadIndex + f) & h->SlotMask]);
            }
            return true;
        }
        return false;
    };

    ULONG contributions[CNTRL_CHANNELS] = {};
    std::vector<LONG> samples;
    for (ULONG o = 0; o < CLIENT_SLOT_COUNT; ++o) {
        for (ULONG v = 0; v < CNTRL_CHANNELS; ++v) {
            if ((r.masks[o][CLIENT_DIRECTION_OUTPUT] & (1u << v)) == 0) {
                continue;
            }
            contributions[v]++;
            const VIREO_ROUTE_ENTRY& e = r.routes[o * CNTRL_CHANNELS + v];
            const bool present = source(o, v, samples);
            if (present && !(e.OutAct != 0 && e.RouteMute == 1)) {
                for (ULONG f = 0; f < frames; ++f) {
                    LONG& out = period[f * CNTRL_CHANNELS + v];
                    out = contributions[v] > 1 ? Saturate(out, samples[f]) : samples[f];
                }
            }
            if (r.metering) {
                std::vector<LONG> column;
                for (ULONG f = 0; f < frames; ++f) {
                    column.push_back(period[f * CNTRL_CHANNELS + v]);
                }
                r.outputPeaks[v] = Peak(column);
            }
            if (e.OutAct != 0 && ValidDestination(e)) {
                const bool first = arrivals[e.Dev][e.Port]++ == 0;
                LONG* buffer = r.Loopback(e.Dev, e.Port, r.write[e.Dev][e.Port]);
                for (ULONG f = 0; f < frames; ++f) {
                    if (present) {
                        buffer[f] = first ? samples[f] : Saturate(buffer[f], samples[f]);
                    } else if (first) {
                        buffer[f] = 0;
                    }
                }
            }
        }
    }
    for (ULONG d = 0; d < CNTRL_ROUTE_DEVICES; ++d) {
        for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
            if (arrivals[d][k] != 0) {
                r.write[d][k] = (r.write[d][k] + 1) % LOOPBACK_BUFFERS;
            }
        }
    }
    for (ULONG first : {2u, 4u}) {
        if ((first == 2 ? r.virtual12 : r.virtual34) == 0) {
            continue;
        }
        for (ULONG j = 0; j < 2; ++j) {
            ULONG count = 0;
            for (ULONG s = 0; s < CLIENT_SLOT_COUNT; ++s) {
                count += (r.masks[s][CLIENT_DIRECTION_OUTPUT] & (1u << j)) != 0 ? 3 : 0;
            }
            for (ULONG slot : {ULONG{CLIENT_SLOT_WAVERT}, ULONG{CLIENT_SLOT_ASIO}}) {
                const VIREO_ROUTE_ENTRY& e = r.routes[slot * CNTRL_CHANNELS + first + j];
                if ((r.masks[slot][CLIENT_DIRECTION_OUTPUT] & (1u << (first + j))) == 0 || (e.OutAct != 0 && e.RouteMute == 1)) {
                    continue;
                }
                count++;
                if (source(slot, first + j, samples)) {
                    for (ULONG f = 0; f < frames; ++f) {
                        LONG& out = period[f * CNTRL_CHANNELS + j];
                        out = count < 2 ? samples[f] : Saturate(out, samples[f]);
                    }
                }
            }
        }
    }
    // The reads: each whole-period FIFO of an active channel once, every active ring when ASIO played.
    std::vector<FRAME_FIFO*> read;
    for (ULONG o = 0; o < 2; ++o) {
        for (ULONG v = 0; v < CNTRL_CHANNELS; ++v) {
            FRAME_FIFO* fifo = c.Fifo(o, CLIENT_DIRECTION_OUTPUT, v);
            if ((r.masks[o][CLIENT_DIRECTION_OUTPUT] & (1u << v)) != 0 && fifoUsable(fifo) &&
                std::find(read.begin(), read.end(), fifo) == read.end()) {
                read.push_back(fifo);
            }
        }
    }
    for (FRAME_FIFO* fifo : read) {
        FifoAdvanceRead(fifo, static_cast<int32_t>(frames));
    }
    for (ULONG v = 0; v < CNTRL_CHANNELS && asioReady; ++v) {
        if ((r.masks[CLIENT_SLOT_ASIO][CLIENT_DIRECTION_OUTPUT] & (1u << v)) != 0 && c.rings[CLIENT_DIRECTION_OUTPUT][v]) {
            PASIO_RING_HEADER h = c.rings[CLIENT_DIRECTION_OUTPUT][v]->Header();
            h->ReadIndex = (h->ReadIndex + frames) & h->IndexMask;
        }
    }
    return period;
}

class MixerReferenceTest : public StartedDriverTest {
protected:
    void SetUp() override
    {
        StartedDriverTest::SetUp();
        Engine()->StopStreaming();
        ASSERT_EQ(Engine()->Router.AllocateLoopbackBuffers(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (Engine() != nullptr) {
            WithdrawClients(Engine());
        }
    }

    LONG RandomSample(std::mt19937& rng)
    {
        switch (rng() % 4) {
        case 0:
            return static_cast<LONG>(0x7FFFFF00 - (rng() % 4) * 0x100);
        case 1:
            return static_cast<LONG>(0x80000000u + (rng() % 4) * 0x100);
        default:
            return static_cast<LONG>(rng() & 0xFFFFFF00u);
        }
    }

    // Two identical client sets for one random layout: one for the router, one for the model.
    void MakeClients(std::mt19937& rng, Clients& a, Clients& b)
    {
        std::fill(&a.fifoOf[0][0][0], &a.fifoOf[0][0][0] + 2 * CLIENT_DIRECTIONS * CNTRL_CHANNELS, -1);
        for (ULONG slot = 0; slot < 2; ++slot) {
            for (ULONG d = 0; d < CLIENT_DIRECTIONS; ++d) {
                ULONG k = 0;
                while (k < CNTRL_CHANNELS) {
                    static const uint32_t kChannels[] = {1, 2, 2, 2, 6};
                    const uint32_t channels = kChannels[rng() % 5];
                    const ULONG span = std::min<ULONG>(CNTRL_CHANNELS - k, 1 + rng() % 6);
                    if (rng() % 5 != 0) {
                        const int32_t capacity = 64 << (rng() % 4);
                        a.fifos.push_back(std::make_unique<ClientFifo>(capacity, channels));
                        FRAME_FIFO& f = a.fifos.back()->fifo;
                        for (LONG& x : a.fifos.back()->storage) {
                            x = RandomSample(rng);
                        }
                        f.ReadIndex = static_cast<int32_t>(rng() % (2 * capacity));
                        f.WriteIndex = (f.ReadIndex + static_cast<int32_t>(rng() % (capacity + 1))) & f.IndexMask;
                        for (ULONG i = k; i < k + span; ++i) {
                            a.fifoOf[slot][d][i] = static_cast<int>(a.fifos.size() - 1);
                        }
                    }
                    k += span;
                }
            }
        }
        for (ULONG d = 0; d < CLIENT_DIRECTIONS; ++d) {
            for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
                if (rng() % 4 != 0) {
                    const uint32_t capacity = 64u << (rng() % 4);
                    a.rings[d][k] = std::make_unique<ClientRing>(capacity);
                    PASIO_RING_HEADER h = a.rings[d][k]->Header();
                    for (uint32_t i = 0; i < capacity; ++i) {
                        a.rings[d][k]->Data()[i] = RandomSample(rng);
                    }
                    h->ReadIndex = rng() % (2 * capacity);
                    // Now and then the writer claims more than the ring holds.
                    h->WriteIndex = (h->ReadIndex + rng() % (capacity + capacity / 4)) & h->IndexMask;
                }
            }
        }
        // The model's copy.
        std::copy(&a.fifoOf[0][0][0], &a.fifoOf[0][0][0] + 2 * CLIENT_DIRECTIONS * CNTRL_CHANNELS, &b.fifoOf[0][0][0]);
        for (const auto& fifo : a.fifos) {
            b.fifos.push_back(std::make_unique<ClientFifo>(fifo->fifo.Capacity, fifo->fifo.Channels));
            b.fifos.back()->storage = fifo->storage;
            b.fifos.back()->fifo.ReadIndex = fifo->fifo.ReadIndex;
            b.fifos.back()->fifo.WriteIndex = fifo->fifo.WriteIndex;
        }
        for (ULONG d = 0; d < CLIENT_DIRECTIONS; ++d) {
            for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
                if (a.rings[d][k]) {
                    b.rings[d][k] = std::make_unique<ClientRing>(a.rings[d][k]->Header()->Capacity);
                    b.rings[d][k]->memory = a.rings[d][k]->memory;
                }
            }
        }
    }

    void RandomRouter(std::mt19937& rng, RouterState& r)
    {
        for (ULONG s = 0; s < CLIENT_SLOT_COUNT; ++s) {
            for (ULONG d = 0; d < CLIENT_DIRECTIONS; ++d) {
                r.masks[s][d] = rng() % 3 == 0 ? 0x3F : rng() & 0x3F;
            }
        }
        for (VIREO_ROUTE_ENTRY& e : r.routes) {
            e = VIREO_ROUTE_ENTRY{};
            e.OutAct = rng() % 3 == 0 ? 1 : 0;
            e.Dev = static_cast<int32_t>(rng() % 5);   // 4 is outside the table
            e.Port = static_cast<int32_t>(rng() % 7);  // so is 6
            e.RouteMute = static_cast<int32_t>(rng() % 3);
            e.InAct = rng() % 3 == 0 ? 1 : 0;
        }
        r.virtual12 = rng() % 2;
        r.virtual34 = rng() % 2;
        r.metering = rng() % 4 != 0;
        r.loopback.resize(LOOPBACK_BYTES / sizeof(LONG));
        for (LONG& x : r.loopback) {
            x = static_cast<LONG>(rng() & 0xFFFFFF00u);
        }
        for (ULONG d = 0; d < CNTRL_ROUTE_DEVICES; ++d) {
            for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
                r.write[d][k] = rng() % LOOPBACK_BUFFERS;
                r.read[d][k] = rng() % 3 == 0 ? r.write[d][k] : rng() % LOOPBACK_BUFFERS;
            }
        }
        std::fill(std::begin(r.inputPeaks), std::end(r.inputPeaks), 0x55);
        std::fill(std::begin(r.outputPeaks), std::end(r.outputPeaks), 0x55);
    }

    // The router takes the model's state and client set a.
    void Load(const RouterState& r, Clients& a)
    {
        CUsbCommon* engine = Engine();
        UnderStreamLocks(engine, [&] {
            for (ULONG s = 0; s < CLIENT_SLOT_COUNT; ++s) {
                for (ULONG d = 0; d < CLIENT_DIRECTIONS; ++d) {
                    ClientRouterTestAccess::ChannelMasks(engine)[s][d] = r.masks[s][d];
                    for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
                        ClientRouterTestAccess::ClientFifos(engine)[s][d][k] = s < 2 ? a.Fifo(s, d, k) : nullptr;
                    }
                }
            }
            ROUTE_TABLE& table = ClientRouterTestAccess::ActiveRoutes(engine);
            std::copy(std::begin(r.routes), std::end(r.routes), table.Routes);
            table.MixVirtual12 = r.virtual12;
            table.MixVirtual34 = r.virtual34;
            std::copy(r.loopback.begin(), r.loopback.end(), ClientRouterTestAccess::LoopbackBuffers(engine));
            std::copy(&r.write[0][0], &r.write[0][0] + CNTRL_ROUTE_DEVICES * CNTRL_CHANNELS,
                      &ClientRouterTestAccess::LoopbackWrite(engine)[0][0]);
            std::copy(&r.read[0][0], &r.read[0][0] + CNTRL_ROUTE_DEVICES * CNTRL_CHANNELS,
                      &ClientRouterTestAccess::LoopbackRead(engine)[0][0]);
        });
        for (ULONG d = 0; d < CLIENT_DIRECTIONS; ++d) {
            for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
                RegisterRing(engine, d, k, a.rings[d][k].get());
            }
        }
        PCNTRL_STATUS_PAGE page = engine->StatusPage;
        page->MeteringEnabled = r.metering ? 1 : 0;
        std::copy(std::begin(r.inputPeaks), std::end(r.inputPeaks), page->InputPeaks);
        std::copy(std::begin(r.outputPeaks), std::end(r.outputPeaks), page->OutputPeaks);
    }

    void ExpectSame(const RouterState& r, Clients& a, Clients& b, const std::string& where)
    {
        CUsbCommon* engine = Engine();
        for (size_t i = 0; i < a.fifos.size(); ++i) {
            ASSERT_EQ(a.fifos[i]->storage, b.fifos[i]->storage) << where << " FIFO " << i;
            ASSERT_EQ(a.fifos[i]->fifo.ReadIndex, b.fifos[i]->fifo.ReadIndex) << where << " FIFO " << i;
            ASSERT_EQ(a.fifos[i]->fifo.WriteIndex, b.fifos[i]->fifo.WriteIndex) << where << " FIFO " << i;
        }
        for (ULONG d = 0; d < CLIENT_DIRECTIONS; ++d) {
            for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
                if (a.rings[d][k]) {
                    ASSERT_EQ(a.rings[d][k]->memory, b.rings[d][k]->memory) << where << " ring " << d << "/" << k;
                }
            }
        }
        const LONG* loopback = ClientRouterTestAccess::LoopbackBuffers(engine);
        ASSERT_TRUE(std::equal(r.loopback.begin(), r.loopback.end(), loopback)) << where << " loopback buffers";
        for (ULONG d = 0; d < CNTRL_ROUTE_DEVICES; ++d) {
            for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
                ASSERT_EQ(ClientRouterTestAccess::LoopbackWrite(engine)[d][k], r.write[d][k]) << where;
                ASSERT_EQ(ClientRouterTestAccess::LoopbackRead(engine)[d][k], r.read[d][k]) << where;
            }
        }
        for (ULONG k = 0; k < CNTRL_CHANNELS; ++k) {
            ASSERT_EQ(engine->StatusPage->InputPeaks[k], r.inputPeaks[k]) << where << " input peak " << k;
            ASSERT_EQ(engine->StatusPage->OutputPeaks[k], r.outputPeaks[k]) << where << " output peak " << k;
        }
    }

    void RunCase(std::uint32_t seed)
    {
        static const ULONG kPeriods[] = {32, 48, 64, 100, 127, 256, 333};
        std::mt19937 rng(seed);
        const ULONG frames = kPeriods[rng() % std::size(kPeriods)];
        Engine()->Settings.BufferSize = static_cast<LONG>(frames);
        ASSERT_EQ(Engine()->PrepareStreams(), STATUS_SUCCESS);

        Clients a;
        Clients b;
        RouterState r;
        MakeClients(rng, a, b);
        RandomRouter(rng, r);
        Load(r, a);
        for (int step = 0; step < 4; ++step) {
            const std::string where = "seed " + std::to_string(seed) + " frames " + std::to_string(frames) +
                                      " step " + std::to_string(step);
            std::vector<LONG> captured(frames * CNTRL_CHANNELS);
            for (LONG& x : captured) {
                x = RandomSample(rng);
            }
            Engine()->Router.DistributeCapture(captured.data(), frames, Engine()->StatusPage);
            ModelCapture(r, b, captured, frames);
            ASSERT_NO_FATAL_FAILURE(ExpectSame(r, a, b, where + " capture"));

            std::vector<LONG> mixed(frames * CNTRL_CHANNELS);
            ASSERT_TRUE(Engine()->Router.MixPlayback(&Engine()->PlaybackFifo, frames, Engine()->StatusPage));
            ASSERT_EQ(FifoRead(&Engine()->PlaybackFifo, mixed.data(), 1), 1);
            ASSERT_EQ(mixed, ModelMix(r, b, frames)) << where << " playback period";
            ASSERT_NO_FATAL_FAILURE(ExpectSame(r, a, b, where + " playback"));
        }
        WithdrawClients(Engine());
    }
};

TEST_F(MixerReferenceTest, KernelsMatchASampleBySampleModelOverRandomClientSetsAndRoutes)
{
    const char* cases = std::getenv("LUMO_MIX_CASES");
    const char* seed = std::getenv("LUMO_MIX_SEED");
    if (seed != nullptr) {
        RunCase(static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)));
        return;
    }
    const unsigned count = cases != nullptr ? static_cast<unsigned>(std::strtoul(cases, nullptr, 10)) : 200;
    for (unsigned i = 0; i < count && !HasFatalFailure(); ++i) {
        RunCase(1000 + i);
    }
}

}  // namespace
}  // namespace cntrltest
