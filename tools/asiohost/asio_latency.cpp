#include "asio_latency.h"

namespace asiohost {

std::optional<LoopFigures> MeasureLoop(IASIO* driver, uint32_t rate, long bufferSize, uint32_t loopbackDelay,
                                       int streamStartMs, const std::function<void(int)>& advance,
                                       const std::string& wav)
{
    const uint64_t impulse = ImpulseFrame(rate, bufferSize, streamStartMs);
    LoopFigures figures;
    Session session(driver);
    if (session.Open(bufferSize, 1, 1, ImpulseAt(impulse)) != ASE_OK ||
        driver->getLatencies(&figures.input, &figures.output) != ASE_OK || session.Start() != ASE_OK) {
        return std::nullopt;
    }
    for (int ms = 0; ms < 2000 && figures.measured < 0; ms += 10) {
        advance(10);
        if (auto found = FindImpulse(session.Recording(0), impulse)) {
            figures.measured = static_cast<long>(*found - impulse) - static_cast<long>(loopbackDelay);
        }
    }
    session.Stop();
    if (!wav.empty()) {
        session.WriteWav(wav, rate);
    }
    session.Close();
    return figures;
}

}  // namespace asiohost
