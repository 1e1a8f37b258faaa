#include "fuzz/support/PhaseClock.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fuzzrig {

PhaseClock::PhaseClock(std::initializer_list<const char*> names) {
    m_phases = std::min(names.size(), kMaxPhases);
    std::copy_n(names.begin(), m_phases, m_names.begin());
    if (const char* every = std::getenv("QUIBB_FUZZ_PHASES"); every != nullptr) {
        m_every = std::max(0L, std::strtol(every, nullptr, 10));
    }
}

PhaseClock::Reading PhaseClock::Now() {
    timespec wall{};
    timespec cpu{};
    clock_gettime(CLOCK_MONOTONIC, &wall);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    const auto us = [](const timespec& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
    };
    return {us(wall), us(cpu)};
}

void PhaseClock::Begin() {
    if (m_every == 0) {
        return;
    }
    m_mark = Now();
    if (m_lastEndUs >= 0) {
        m_betweenUs += m_mark.wallUs - m_lastEndUs;
        ++m_betweens;
    }
    m_current = 0;
}

void PhaseClock::Next() {
    if (m_every == 0 || m_current >= m_phases) {
        return;
    }
    const Reading now = Now();
    m_sums[m_current].wallUs += now.wallUs - m_mark.wallUs;
    m_sums[m_current].cpuUs += now.cpuUs - m_mark.cpuUs;
    m_mark = now;
    ++m_current;
}

void PhaseClock::End() {
    if (m_every == 0) {
        return;
    }
    m_lastEndUs = Now().wallUs;
    if (++m_inputs < m_every) {
        return;
    }
    Print();
    m_inputs = 0;
    m_sums = {};
    m_betweenUs = 0;
    m_betweens = 0;
}

void PhaseClock::Print() const {
    const double n = static_cast<double>(m_inputs);
    double wall = 0;
    double cpu = 0;
    std::fprintf(stderr, "phases, us per input over %ld inputs, wall/cpu:", m_inputs);
    for (std::size_t i = 0; i < m_phases; ++i) {
        std::fprintf(stderr, " %s %.0f/%.0f |", m_names[i], m_sums[i].wallUs / n,
                     m_sums[i].cpuUs / n);
        wall += m_sums[i].wallUs;
        cpu += m_sums[i].cpuUs;
    }
    const double between = m_betweens > 0 ? m_betweenUs / static_cast<double>(m_betweens) : 0;
    std::fprintf(stderr, " input %.0f/%.0f | between inputs %.0f\n", wall / n, cpu / n, between);
}

}  // namespace fuzzrig
