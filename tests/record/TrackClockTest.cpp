// Where the recorder puts each block of sound, and the extensions it knows: tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/Containers.h"
#include "record/TrackClock.h"

namespace {

using record::TrackClock;

struct Step {
    enum Op { kBlock, kIdle, kUntil } op;
    int64_t atMs;
    int64_t frames;   // for kBlock
    int64_t silence;  // expected
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    int64_t frames;  // on the track at the end
};

// At 1000 Hz a frame is a millisecond, so the tables read in milliseconds.
TEST(TrackClock, BlocksFollowTheirRunAndRunsBeginAtTheirOwnTime) {
    const Scenario scenarios[] = {
        {"a run begins at its stamp, the blocks after it follow directly",
         {{Step::kBlock, 300, 100, 300}, {Step::kBlock, 400, 100, 0}, {Step::kBlock, 500, 100, 0}},
         600},
        {"stamps that jitter inside a run move nothing",
         {{Step::kBlock, 0, 100, 0}, {Step::kBlock, 150, 100, 0}, {Step::kBlock, 180, 100, 0}},
         300},
        {"a device ahead of its stamps keeps every frame",
         {{Step::kBlock, 0, 1000, 0}, {Step::kBlock, 100, 1000, 0}, {Step::kUntil, 500, 0, 0}},
         2000},
        {"a run that falls more than a second behind is put back in step",
         {{Step::kBlock, 0, 100, 0}, {Step::kBlock, 1000, 100, 0}, {Step::kBlock, 1301, 100, 1101}},
         1401},
        {"a pause inside a run shorter than the run's timeout adds nothing",
         {{Step::kBlock, 0, 100, 0}, {Step::kIdle, 400, 0, 0}, {Step::kBlock, 450, 100, 0}},
         200},
        {"a run ends after half a second without blocks; the next begins at its stamp",
         {{Step::kBlock, 0, 100, 0}, {Step::kIdle, 700, 0, 400}, {Step::kBlock, 1000, 100, 500}},
         1100},
        {"an idle track fills up to 200 ms before now, once",
         {{Step::kIdle, 1000, 0, 800}, {Step::kIdle, 1000, 0, 0}, {Step::kIdle, 1100, 0, 100}},
         900},
        {"a block already stamped within the idle margin keeps its moment",
         {{Step::kIdle, 1000, 0, 800}, {Step::kBlock, 850, 10, 50}},
         860},
        {"a run that begins where idle silence already went starts at the track's end",
         {{Step::kIdle, 1000, 0, 800}, {Step::kBlock, 700, 10, 0}},
         810},
        {"the end completes the track with silence",
         {{Step::kBlock, 0, 100, 0}, {Step::kUntil, 1000, 0, 900}, {Step::kUntil, 900, 0, 0}},
         1000},
        {"a stamp before the start counts as the start", {{Step::kBlock, -5, 10, 0}}, 10},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        TrackClock clock(1000);
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            int64_t silence = -1;
            switch (step.op) {
                case Step::kBlock:
                    silence = clock.Block(step.atMs * 1000, step.frames);
                    break;
                case Step::kIdle:
                    silence = clock.Idle(step.atMs * 1000);
                    break;
                case Step::kUntil:
                    silence = clock.Until(step.atMs * 1000);
                    break;
            }
            EXPECT_EQ(silence, step.silence) << "step " << i;
        }
        EXPECT_EQ(clock.Frames(), s.frames);
    }
}

TEST(TrackClock, TimesRoundToTheNearestFrame) {
    TrackClock clock(8000);             // 125 us a frame
    EXPECT_EQ(clock.Block(187, 1), 1);  // 1.496 frames
    EXPECT_EQ(clock.Until(1000000), 7998);
    TrackClock hours(48000);
    // Ten hours of stereo time stays exact in 64 bits.
    EXPECT_EQ(hours.Until(int64_t{36000} * 1000000), int64_t{36000} * 48000);
}

TEST(Containers, TheExtensionPicksContainerAndEncoders) {
    struct Case {
        const char* path;
        bool known;
        const char* muxer;
        const char* video;
        const char* audio;
        bool lossless;
    };
    const Case cases[] = {
        {"a.mkv", true, "matroska", "ffv1", "flac", true},
        {"/tmp/dir.webm/a.MKV", true, "matroska", "ffv1", "flac", true},
        {"a.webm", true, "webm", "libvpx-vp9", "libvorbis", false},
        {"a.mp4", true, "mp4", "libx264rgb", "alac", true},
        {"Talk.Mp4", true, "mp4", "libx264rgb", "alac", true},
        {"a.avi", false, "", "", "", false},
        {"a.mkv.tmp", false, "", "", "", false},
        {"mkv", false, "", "", "", false},
        {".mkv", false, "", "", "", false},
        {"dir/.mp4", false, "", "", "", false},
        {"a.mkv/", false, "", "", "", false},
        {"", false, "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto choice = record::ChooseContainer(c.path);
        ASSERT_EQ(choice.has_value(), c.known);
        if (c.known) {
            EXPECT_EQ(std::string(choice->muxer), c.muxer);
            EXPECT_EQ(std::string(choice->videoEncoder), c.video);
            EXPECT_EQ(std::string(choice->audioEncoder), c.audio);
            EXPECT_EQ(choice->losslessAudio, c.lossless);
        }
    }
}

}  // namespace
