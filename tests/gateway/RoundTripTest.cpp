// The gateway's round-trip measure on a clock of the test's own: one probe out at a time, a
// period apart, only while wanted; what the diagnostics screen shows of it.

#include "tools/gateway/RoundTrip.h"

#include <gtest/gtest.h>

#include "link/WireFormat.h"

namespace {

using gateway::FrameWriter;
using gateway::RoundTrip;

int Probes(FrameWriter& out) {
    int probes = 0;
    std::size_t at = 0;
    const std::vector<uint8_t>& bytes = out.Bytes();
    while (at + wire::kLengthWordSize + wire::kKindOffset < bytes.size()) {
        probes += bytes[at + wire::kLengthWordSize + wire::kKindOffset] == wire::kKindProbe;
        at += wire::GetU16(&bytes[at]);
    }
    out.Clear();
    return probes;
}

TEST(RoundTrip, OneProbeAtATimeAPeriodApartWhileWanted) {
    RoundTrip trip;
    FrameWriter out;
    EXPECT_EQ(trip.Text(0), "--");
    trip.Pump(1000, false, out);
    EXPECT_EQ(Probes(out), 0) << "not wanted";
    trip.OnReply(1001);
    EXPECT_FALSE(trip.LastMs()) << "a reply nobody asked for";

    trip.Pump(1000, true, out);
    EXPECT_EQ(Probes(out), 1);
    trip.Pump(5000, true, out);
    EXPECT_EQ(Probes(out), 0) << "one is out";
    trip.OnReply(1042);
    EXPECT_EQ(trip.LastMs(), 42u);
    EXPECT_EQ(trip.Text(1042), "42 ms");
    trip.OnReply(1050);
    EXPECT_EQ(trip.LastMs(), 42u) << "a second reply to one probe";

    trip.Pump(1999, true, out);
    EXPECT_EQ(Probes(out), 0) << "within the period";
    trip.Pump(2000, true, out);
    EXPECT_EQ(Probes(out), 1);
    // Held up (a stall): the screen counts the wait once it exceeds the period and the last.
    EXPECT_EQ(trip.Text(3000), "42 ms");
    EXPECT_EQ(trip.Text(3500), "> 1500 ms");
    trip.OnReply(3600);
    EXPECT_EQ(trip.Text(3600), "1600 ms");
    // After a long round trip the wait shows only once it is longer than that.
    trip.Pump(4600, true, out);
    EXPECT_EQ(Probes(out), 1);
    EXPECT_EQ(trip.Text(6100), "1600 ms");
    EXPECT_EQ(trip.Text(6300), "> 1700 ms");
}

}  // namespace
