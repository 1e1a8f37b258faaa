#pragma once
// Where the time of a fuzz target's inputs goes. With QUIBB_FUZZ_PHASES=N in the environment,
// every N inputs the target prints one line to stderr: for each phase of an input, the mean wall
// time and the mean processor time of the fuzzing thread over those N inputs, and the mean wall
// time between the end of one input and the start of the next, which is libFuzzer's own work
// (the counting of features, the mutation). Without the variable the clock does nothing.

#include <array>
#include <cstddef>
#include <initializer_list>

namespace fuzzrig {

class PhaseClock {
  public:
    static constexpr std::size_t kMaxPhases = 8;

    // One name for each phase, in the order they run; string literals.
    explicit PhaseClock(std::initializer_list<const char*> names);

    // The start of an input, and of its first phase.
    void Begin();
    // The end of the current phase; the next one starts.
    void Next();
    // The end of the input, after its last phase.
    void End();

  private:
    struct Reading {
        double wallUs = 0;
        double cpuUs = 0;
    };
    static Reading Now();
    void Print() const;

    long m_every = 0;  // 0: off
    std::array<const char*, kMaxPhases> m_names{};
    std::size_t m_phases = 0;
    std::size_t m_current = 0;
    Reading m_mark;
    double m_lastEndUs = -1;
    // Since the last line.
    long m_inputs = 0;
    std::array<Reading, kMaxPhases> m_sums{};
    double m_betweenUs = 0;
    long m_betweens = 0;
};

}  // namespace fuzzrig
