/*
 * Drives RunSupervisorLoop on a worker thread against a fake gateway and checks how the loop
 * stops, pauses and reconnects. Window holds what loop and test share: the two atomic flags, the
 * sink and the link. The sink's display callback raises connected, and the loop's return value
 * lands in result. Each test starts the worker, uses the gateway to bring the loop to a known
 * point, and then looks at how the loop ends or connects again.
 */
#include "link/Supervisor.h"

#include <gtest/gtest.h>

#include <thread>

#include "link/CVelkSocketKeyDisp.h"
#include "link/LinkTestSupport.h"
#include "link/RecordingSink.h"
#include "support/FakeGateway.h"

namespace {

using linktest::RecordingSink;
using linktest::Worker;
using Op = linktest::SinkCall::Op;
using testsupport::FakeGateway;

// The Pausing case tears down about 100 ms after LinkClosed. That has to fall between the link's
// own end pause and the end of this one, so between 50 and 50 + 300 = 350 ms.
constexpr uint32_t kPauseMs = 300;
constexpr uint32_t kLinkEndMs = 50;

// The window's side of the loop: its flags, the link, and the worker running the loop.
struct Window {
    explicit Window(const std::string& gateway)
        : link(&sink, linktest::SettingsFor(gateway, kLinkEndMs)) {
        // The callback holds this, so a Window has to stay where it was built.
        sink.onDisplay = [this] { connected.store(1); };
    }
    void StartWorker() {
        worker = std::make_unique<Worker>(
            [this] { result = RunSupervisorLoop(stop, connected, link, kPauseMs); });
    }
    // The teardown's first three steps.
    void Teardown() {
        // The flag goes up before the link is stopped, so that a worker falling out of the link
        // finds it set and does not start another connection.
        stop.store(1);
        link.Stop();
        link.Close();
    }
    ~Window() {
        // After a failed ASSERT this is the only teardown. Otherwise the steps run a second time,
        // so Stop and Close must bear repetition. The worker goes while the members its lambda
        // uses still exist.
        Teardown();
        worker.reset();
    }

    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> connected{0};
    RecordingSink sink;
    CVelkSocketKeyDisp link;
    // Stays -1 until the loop returns, so a 0 can only come from the loop.
    std::atomic<int> result{-1};
    std::unique_ptr<Worker> worker;
};

TEST(Supervisor, EndsPromptlyWhereverTheWorkerIs) {
    enum class State { AttemptRefused, AttemptUnanswered, Receiving, Pausing };
    struct Case {
        const char* name;
        const char* address;
        State state;
        int linkClosedCalls;
        int32_t endsWithinMs;
    };
    const Case cases[] = {
        {"attempting, refused", "127.25.3.1", State::AttemptRefused, 0, 1000},
        {"attempting, never answered", "127.25.3.2", State::AttemptUnanswered, 0, 1000},
        {"receiving", "127.25.3.3", State::Receiving, 1, 1000},
        {"pausing", "127.25.3.4", State::Pausing, 1, kPauseMs + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeGateway> gateway;
        if (c.state != State::AttemptRefused) {
            gateway = std::make_unique<FakeGateway>(c.address, 0);
            ASSERT_TRUE(gateway->IsListening());
        }
        if (c.state == State::AttemptUnanswered) {
            ASSERT_TRUE(gateway->FillAcceptQueue());
        }
        Window window(c.address);
        window.StartWorker();
        switch (c.state) {
            case State::AttemptRefused:
            case State::AttemptUnanswered:
                // The worker must still be busy here. A loop that gave up after the first failed
                // attempt would otherwise pass the checks after the teardown.
                EXPECT_FALSE(window.worker->WaitDone(200));
                break;
            case State::Receiving:
                ASSERT_TRUE(gateway->Accept());
                ASSERT_TRUE(gateway->Write(testsupport::DisplayLinesFrame(0, {0, 0})));
                ASSERT_TRUE(window.sink.WaitFor(Op::DisplayData, 1));
                EXPECT_EQ(window.connected.load(), 1);
                break;
            case State::Pausing:
                ASSERT_TRUE(gateway->Accept());
                gateway->CloseConnection();
                ASSERT_TRUE(window.sink.WaitFor(Op::LinkClosed, 1));
                // Past the end of Run, into the supervisor's pause.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                break;
        }
        window.Teardown();
        ASSERT_TRUE(window.worker->WaitDone(c.endsWithinMs));
        EXPECT_EQ(window.result.load(), 0);
        EXPECT_EQ(window.sink.Count(Op::LinkClosed), c.linkClosedCalls);
        if (c.state == State::Pausing) {
            EXPECT_FALSE(gateway->Accept(0)) << "a new connection after the stop";
        }
    }
}

TEST(Supervisor, StopFlagSetBeforeStartRunsNothing) {
    FakeGateway gateway("127.25.3.5");
    Window window("127.25.3.5");
    window.stop.store(1);
    window.StartWorker();
    ASSERT_TRUE(window.worker->WaitDone(1000));
    EXPECT_EQ(window.result.load(), 0);
    EXPECT_FALSE(gateway.Accept(100));
}

TEST(Supervisor, ReconnectsAfterPauseWithConnectedFlagCleared) {
    FakeGateway gateway("127.25.3.6");
    Window window("127.25.3.6");
    window.StartWorker();
    ASSERT_TRUE(gateway.Accept());
    ASSERT_TRUE(gateway.Write(testsupport::DisplayLinesFrame(3, {1, 2})));
    ASSERT_TRUE(window.sink.WaitFor(Op::DisplayData, 1));
    ASSERT_EQ(window.connected.load(), 1);
    gateway.CloseConnection();
    ASSERT_TRUE(window.sink.WaitFor(Op::LinkClosed, 1));
    const auto closedAt = linktest::Clock::now();
    // After the end pause of Run and the supervisor's pause: the next connection, and the key
    // senders' flag is down again.
    ASSERT_TRUE(gateway.Accept());
    // closedAt is taken a little after the link closed, so the measured gap can come out short: 50
    // + 300 - 20 = 330 ms is enough.
    EXPECT_GE(linktest::MsSince(closedAt), static_cast<int64_t>(kLinkEndMs + kPauseMs) - 20);
    EXPECT_EQ(window.connected.load(), 0);
}

}  // namespace
