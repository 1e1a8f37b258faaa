/*
 * Computes the gateway's tones sample by sample, shaping each sounding stretch with Envelope and
 * writing it through PutFrame. The ring-back is rendered in blocks and keeps no state between
 * calls, since everything follows from the absolute frame number; a key tone is built whole.
 */
#include "tools/gateway/Tones.h"

#include <algorithm>
#include <cmath>

namespace gateway {

namespace {

constexpr double kRingAmplitude = 8000.0;
constexpr double kKeyAmplitude = 9000.0;
constexpr double kRingRampMs = 5.0;
constexpr double kKeyRampMs = 8.0;
constexpr int kKeyToneMs = 90;

void PutFrame(uint8_t* out, double value) {
    const auto sample = static_cast<uint16_t>(static_cast<int16_t>(std::lround(value)));
    for (int channel = 0; channel < 2; ++channel) {
        out[2 * channel] = static_cast<uint8_t>(sample & 0xFF);
        out[2 * channel + 1] = static_cast<uint8_t>(sample >> 8);
    }
}

// Rises and falls over rampMs at both ends of a stretch, so it starts and stops without a click.
double Envelope(double atMs, double lengthMs, double rampMs) {
    // The nearer end decides the gain: in a 90 ms tone with 8 ms ramps it is 0.5 at 4 ms, 1 at 45
    // ms and 0.5 again at 86 ms.
    return std::clamp(std::min(atMs / rampMs, (lengthMs - atMs) / rampMs), 0.0, 1.0);
}

}  // namespace

int CadencePeriodMs(const RingTone& tone) {
    int period = 0;
    for (uint16_t ms : tone.cadenceMs) {
        period += ms;
    }
    return period;
}

uint32_t AnswerDelayMs(const RingTone& tone) {
    // One full period, then the first stretch of the next, then 400 ms: 4000 + 1000 + 400 = 5400
    // for Classic.
    return static_cast<uint32_t>(CadencePeriodMs(tone) + tone.cadenceMs[0] + 400);
}

void RenderRingBack(const RingTone& tone, uint64_t firstFrame, std::size_t frames, uint8_t* out) {
    const auto periodFrames = static_cast<uint64_t>(CadencePeriodMs(tone)) * kToneRateHz / 1000;
    for (std::size_t i = 0; i < frames; ++i) {
        const uint64_t frame = firstFrame + i;
        const double inPeriodMs = static_cast<double>(frame % periodFrames) * 1000.0 / kToneRateHz;
        // Find the stretch of the cadence this frame falls in; even stretches sound.
        double startMs = 0.0;
        // Stays 0 in the off stretches, which are still written as silent frames so that the
        // stream keeps its pace.
        double value = 0.0;
        for (std::size_t part = 0; part < tone.cadenceMs.size(); ++part) {
            const double lengthMs = tone.cadenceMs[part];
            // At 700 ms into Double, the stretches ending at 400 and 600 are passed and the third,
            // up to 1000, sounds. A zero-length stretch can never match.
            if (inPeriodMs < startMs + lengthMs) {
                if (part % 2 == 0) {
                    // Time counts from the start of the call, not of the block, so the wave
                    // continues unbroken from one block to the next.
                    const double t = static_cast<double>(frame) / kToneRateHz;
                    double wave = std::sin(2.0 * M_PI * tone.lowHz * t);
                    if (tone.highHz != 0) {
                        // Halving the sum keeps two frequencies within the same peak as one.
                        wave = 0.5 * (wave + std::sin(2.0 * M_PI * tone.highHz * t));
                    }
                    value = kRingAmplitude * wave *
                            Envelope(inPeriodMs - startMs, lengthMs, kRingRampMs);
                }
                break;
            }
            startMs += lengthMs;
        }
        PutFrame(out + i * kToneFrameBytes, value);
    }
}

std::vector<uint8_t> KeyTonePcm(int keyCode) {
    const int frames = kToneRateHz * kKeyToneMs / 1000;
    // Code 0 gives 523.25 Hz and code 12 twice that, 1046.5 Hz.
    const double frequency = 523.25 * std::pow(2.0, keyCode / 12.0);
    std::vector<uint8_t> pcm(static_cast<std::size_t>(frames) * kToneFrameBytes);
    for (int i = 0; i < frames; ++i) {
        const double atMs = i * 1000.0 / kToneRateHz;
        const double value = kKeyAmplitude * Envelope(atMs, kKeyToneMs, kKeyRampMs) *
                             std::sin(2.0 * M_PI * frequency * i / kToneRateHz);
        PutFrame(pcm.data() + static_cast<std::size_t>(i) * kToneFrameBytes, value);
    }
    return pcm;
}

}  // namespace gateway
