// The reporter that turns a run's timings into ratios: it prints Google Benchmark's usual
// console output and also keeps each benchmark's time per iteration, so that subject/baseline
// pairs measured in the same run can be printed as one table at the end.
#pragma once

#include <benchmark/benchmark.h>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace sonavire::bench {

// One subject measured against its baseline.
struct TRatioPair {
    std::string Label;
    std::string Subject; // registered benchmark names
    std::string Baseline;
    // False when the baseline's work runs in a child process, whose CPU time the benchmark's
    // CPU clock does not see; only the real-time ratio means anything then.
    bool CpuComparable = true;
    // The highest acceptable ratio, or 0 when the figure is tracked without a target.
    double Target = 0;
    // What the figure should look like when there is no numeric target.
    std::string Note;
    // When set, the pair compares these user counters of the two benchmarks (each the median
    // over the repetitions) instead of their time per iteration, and the table prints both raw
    // values after the ratio. Subject and Baseline may then name the same benchmark, e.g. a
    // time taken against another time measured in the same iteration.
    std::string SubjectCounter{};
    std::string BaselineCounter{};
};

class TRecordingReporter : public benchmark::ConsoleReporter {
public:
    using benchmark::ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override;

    struct TTiming {
        std::vector<double> RealNs; // one entry per repetition
        std::vector<double> CpuNs;
        std::map<std::string, std::vector<double>> Counters; // user counters, per repetition
        std::string Error;
    };
    const std::map<std::string, TTiming>& Timings() const { return timings_; }

    // Prints "subject / baseline = x.xx" for each pair, from the median over repetitions.
    void PrintRatioTable(std::ostream& out, const std::vector<TRatioPair>& pairs) const;

private:
    std::map<std::string, TTiming> timings_;
};

} // namespace sonavire::bench
