#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include "audio/AudioRules.h"
#include "link/WireFormat.h"

namespace {

struct FormatCase {
    uint16_t mode;
    bool hasFormat;
    uint32_t rate;
    uint16_t channels;
    uint16_t blockAlign;
    uint32_t bytesPerSecond;
    bool records;
};

TEST(AudioRules, FormatOfEveryMode) {
    const FormatCase cases[] = {
        {0, false, 0, 0, 0, 0, false},         {1, true, 44100, 2, 4, 176400, false},
        {2, true, 8000, 1, 2, 16000, true},    {3, true, 16000, 1, 2, 32000, true},
        {4, true, 48000, 2, 4, 192000, false}, {5, false, 0, 0, 0, 0, false},
        {7, false, 0, 0, 0, 0, false},         {0xFFFF, false, 0, 0, 0, 0, false},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode);
        const auto format = audio::FormatForMode(c.mode);
        EXPECT_EQ(audio::ModeRecords(c.mode), c.records);
        ASSERT_EQ(format.has_value(), c.hasFormat);
        if (!format) {
            continue;
        }
        EXPECT_EQ(format->wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(format->nSamplesPerSec, c.rate);
        EXPECT_EQ(format->nChannels, c.channels);
        EXPECT_EQ(format->wBitsPerSample, 16);
        EXPECT_EQ(format->nBlockAlign, c.blockAlign);
        EXPECT_EQ(format->nAvgBytesPerSec, c.bytesPerSecond);
        EXPECT_EQ(format->cbSize, 0);
    }
}

TEST(AudioRules, OnlyModeZeroClosesTheDevices) {
    const struct {
        uint16_t mode;
        bool closes;
    } cases[] = {{0, true},  {1, false}, {2, false},     {3, false},
                 {4, false}, {5, false}, {0xFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode);
        EXPECT_EQ(audio::ModeCloses(c.mode), c.closes);
    }
}

TEST(AudioRules, AudioFlagRules) {
    struct Case {
        std::vector<uint16_t> modes;
        uint16_t flags;
    };
    const Case cases[] = {
        {{}, 0x001F},  {{1}, 0x005F},      {{3}, 0x005F},    {{2}, 0x003F},
        {{4}, 0x003F}, {{1, 0}, 0x001F},   {{1, 2}, 0x007F}, {{4, 3, 0}, 0x001F},
        {{5}, 0x001F}, {{0xFFFF}, 0x001F}, {{2, 7}, 0x003F}, {{0, 0}, 0x001F},
    };
    for (const Case& c : cases) {
        // From the status record's first flag word, as the window hands each result to the link.
        uint16_t flags = wire::StatusRecord().FlagWord();
        std::ostringstream trace;
        trace << "modes:";
        for (uint16_t mode : c.modes) {
            flags = audio::AudioFlagsAfter(flags, mode);
            trace << ' ' << mode;
        }
        SCOPED_TRACE(trace.str());
        EXPECT_EQ(flags, c.flags);
    }
    // Bits outside 0x0060 are left alone.
    EXPECT_EQ(audio::AudioFlagsAfter(0xFFFF, 0), 0xFF9F);
    EXPECT_EQ(audio::AudioFlagsAfter(0x0000, 3), 0x0040);
}

struct FillCase {
    const char* situation;
    int32_t accumulator;
    int32_t queued;
    int32_t bytes;
    int32_t nextAccumulator;
    int32_t figure;
    uint16_t stored;  // the low 16 bits that travel in the status record
};

TEST(AudioRules, PlaybackLevelFigure) {
    const FillCase cases[] = {
        {"first block after a mode change", 0, 0, 544, 0, -8976, 0xDCF0},
        {"second block", 0, 1, 544, 136, -8976, 0xDCF0},
        {"steady at 66 queued", 9191424, 66, 544, 9191424, 0, 0x0000},
        {"steady at 100 queued", 13926400, 100, 544, 13926400, 4624, 0x1210},
        {"empty block only forgets", 2048, 5, 0, 2046, 1, 0x0001},
        {"count not a multiple of four truncates", 0, 3, 7, 3, -66, 0xFFBE},
        {"forgetting truncates toward zero", 1023, 0, 0, 1023, 0, 0x0000},
        {"a negative sum also divides toward zero", -2048, 0, 4, -2046, -67, 0xFFBD},
        {"largest values stay in range", 200 * 136 * 1024, 200, 544, 200 * 136 * 1024, 27200 - 8976,
         static_cast<uint16_t>(27200 - 8976)},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.situation);
        const audio::FillStep step = audio::NextFill(c.accumulator, c.queued, c.bytes);
        EXPECT_EQ(step.accumulator, c.nextAccumulator);
        EXPECT_EQ(step.figure, c.figure);
        EXPECT_EQ(static_cast<uint16_t>(step.figure), c.stored);
    }
}

TEST(AudioRules, VolumeWorkedSequenceCommandByCommand) {
    struct Step {
        uint16_t word;
        uint16_t state;
        uint16_t level;
    };
    // Starting after a mode change, from a volume state of 0.
    const Step sequence[] = {
        {0x0020, 0x0020, 2340},  {0x0080, 0x0080, 16383}, {0x00E0, 0x00E0, 30426},
        {0x80EF, 0x00EF, 65535}, {0x8021, 0x0030, 2340},  {0x0021, 0x002F, 37448},
        {0x0000, 0x000F, 0},     {0x0025, 0x002A, 25745},
    };
    uint16_t state = 0;
    for (const Step& s : sequence) {
        SCOPED_TRACE(::testing::Message() << "word 0x" << std::hex << s.word);
        const audio::VolumeStep step = audio::NextVolume(state, s.word);
        EXPECT_EQ(step.state, s.state);
        EXPECT_EQ(step.level, s.level);
        state = step.state;
    }
    EXPECT_EQ(audio::BothChannels(0x0924), 0x09240924u);
    EXPECT_EQ(audio::BothChannels(0xFFFF), 0xFFFFFFFFu);
}

TEST(AudioRules, VolumeLevelsByCoarseLevelAndFineStep) {
    // f = 0 and f = 15 for coarse levels 0 to 7.
    const uint16_t atZero[] = {0, 2340, 7021, 11702, 16383, 21064, 25745, 30426};
    const uint16_t atFifteen[] = {0, 37448, 42129, 46810, 51491, 56172, 60853, 65535};
    for (uint16_t coarse = 0; coarse < 8; ++coarse) {
        SCOPED_TRACE(::testing::Message() << "coarse level " << coarse);
        const uint16_t levelBits = static_cast<uint16_t>(coarse << 5);
        EXPECT_EQ(audio::NextVolume(0, levelBits).level, atZero[coarse]);
        // Up by 15 from f = 0 gives f = 15.
        EXPECT_EQ(audio::NextVolume(0, static_cast<uint16_t>(0x8000 | levelBits | 15)).level,
                  atFifteen[coarse]);
    }
}

TEST(AudioRules, VolumeFineStepWrapsAndUnusedBitsAreIgnored) {
    // Down by 1 from f = 0 wraps to f = 15 (and borrows from the bits above, which are unused).
    EXPECT_EQ(audio::NextVolume(0, 0x0021).level, 37448);
    // Bits 4 and 8 to 14 of the word change nothing.
    for (int extra : {0x0010, 0x0100, 0x4000, 0x7F10}) {
        SCOPED_TRACE(::testing::Message() << "extra bits 0x" << std::hex << extra);
        const audio::VolumeStep plain = audio::NextVolume(0x000A, 0x8063);
        const audio::VolumeStep withExtra =
            audio::NextVolume(0x000A, static_cast<uint16_t>(0x8063 | extra));
        EXPECT_EQ(withExtra.level, plain.level);
        EXPECT_EQ(withExtra.state & 0x000F, plain.state & 0x000F);
    }
}

}  // namespace
