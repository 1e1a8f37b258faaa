// The one table of messages holds together: a message is named once per direction, and each
// message the handset receives is dispatched as a kind of its own.

#include "link/MessageTable.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using wire::FrameDirection;
using wire::kMessages;

TEST(MessageTable, NoTwoRowsOfOneDirectionMatchTheSameMessage) {
    for (FrameDirection direction : {FrameDirection::ToHandset, FrameDirection::FromHandset}) {
        for (int kind = 0; kind < 256; ++kind) {
            for (int subKind = 0; subKind < 256; ++subKind) {
                int matches = 0;
                for (const wire::MessageRow& row : kMessages) {
                    matches += row.direction == direction && row.kind == kind &&
                               (row.subKind == wire::kAnySubKind || row.subKind == subKind);
                }
                ASSERT_LE(matches, 1) << "kind " << kind << " sub-kind " << subKind;
            }
        }
    }
}

TEST(MessageTable, EachMessageToTheHandsetIsAReceivedKindOfItsOwn) {
    std::set<wire::Received> seen;
    for (const wire::MessageRow& row : kMessages) {
        SCOPED_TRACE(row.name);
        // Its fields and its payload lie within what Classify lets through.
        EXPECT_GE(row.minSize, wire::kMinMessageSize);
        EXPECT_GE(row.minSize, wire::PayloadOffset(row.payload));
        if (row.direction != FrameDirection::ToHandset) {
            EXPECT_EQ(row.received, wire::Received::Ignored);
            continue;
        }
        EXPECT_NE(row.received, wire::Received::Ignored);
        EXPECT_NE(row.received, wire::Received::TooShort);
        EXPECT_TRUE(seen.insert(row.received).second) << "two rows classify alike";
        EXPECT_STREQ(wire::ToString(row.received), row.name);
    }
}

}  // namespace
