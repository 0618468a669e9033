#include "RatioReporter.h"

#include <algorithm>
#include <cstdio>

namespace sonavire::bench {
namespace {

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Format(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Small ratios (a CPU share) keep their significant digits.
std::string FormatRatio(double ratio) {
    return Format(ratio >= 0.01 || ratio == 0 ? "%.2f" : "%.2e", ratio);
}

// "subject / baseline", or with counters "subject counter / baseline counter".
std::string Head(const TRatioPair& pair) {
    if (pair.SubjectCounter.empty()) {
        return pair.Subject + " / " + pair.Baseline;
    }
    return pair.Subject + " " + pair.SubjectCounter + " / " + pair.Baseline + " " +
           pair.BaselineCounter;
}

const std::vector<double>* Counter(const TRecordingReporter::TTiming& timing,
                                   const std::string& name) {
    const auto found = timing.Counters.find(name);
    return found == timing.Counters.end() || found->second.empty() ? nullptr : &found->second;
}

} // namespace

void TRecordingReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        // Aggregates (mean, median, stddev of repetitions) are recomputed from the runs.
        if (run.run_type != Run::RT_Iteration) {
            continue;
        }
        TTiming& timing = timings_[run.run_name.function_name];
        if (run.error_occurred) {
            timing.Error = run.error_message;
            continue;
        }
        const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        timing.RealNs.push_back(run.GetAdjustedRealTime() * toNs);
        timing.CpuNs.push_back(run.GetAdjustedCPUTime() * toNs);
        for (const auto& [name, counter] : run.counters) {
            timing.Counters[name].push_back(counter.value);
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

void TRecordingReporter::PrintRatioTable(std::ostream& out,
                                         const std::vector<TRatioPair>& pairs) const {
    out << "\nRatios: subject / baseline, median time per iteration over the repetitions of this "
           "run\n";
    out << "(real = wall-clock ratio, cpu = process CPU-time ratio; a pair of counters prints the "
           "ratio of\nthe two medians and then both raw values)\n\n";
    std::size_t width = 0;
    for (const TRatioPair& pair : pairs) {
        width = std::max(width, Head(pair).size());
    }
    for (const TRatioPair& pair : pairs) {
        std::string head = Head(pair);
        head.resize(width, ' ');
        std::string label = pair.Label;
        label.resize(std::max<std::size_t>(label.size(), 3), ' ');
        out << "  " << label << head << " = ";
        const auto subject = timings_.find(pair.Subject);
        const auto baseline = timings_.find(pair.Baseline);
        const bool haveSubject = subject != timings_.end() && !subject->second.RealNs.empty();
        const bool haveBaseline = baseline != timings_.end() && !baseline->second.RealNs.empty();
        const bool byCounter = !pair.SubjectCounter.empty();
        const std::vector<double>* subjectCounter =
            haveSubject && byCounter ? Counter(subject->second, pair.SubjectCounter) : nullptr;
        const std::vector<double>* baselineCounter =
            haveBaseline && byCounter ? Counter(baseline->second, pair.BaselineCounter) : nullptr;
        if (!haveSubject || !haveBaseline ||
            (byCounter && (subjectCounter == nullptr || baselineCounter == nullptr))) {
            std::string why = "not run";
            if (subject != timings_.end() && !subject->second.Error.empty()) {
                why = "subject failed: " + subject->second.Error;
            } else if (baseline != timings_.end() && !baseline->second.Error.empty()) {
                why = "baseline failed: " + baseline->second.Error;
            } else if (haveSubject && haveBaseline) {
                why = "counter missing";
            }
            out << "n/a   (" << why << ")\n";
            continue;
        }
        if (byCounter) {
            const double top = Median(*subjectCounter);
            const double bottom = Median(*baselineCounter);
            out << FormatRatio(top / bottom) << "   (" << Format("%.4g", top) << " / "
                << Format("%.4g", bottom) << ")";
            if (pair.Target > 0) {
                out << "   target <= " << Format("%.2f", pair.Target) << ": "
                    << (top / bottom <= pair.Target ? "met" : "NOT met");
            }
        } else {
            const double real = Median(subject->second.RealNs) / Median(baseline->second.RealNs);
            out << Format("%.2f", real) << " real";
            if (pair.CpuComparable) {
                const double cpu = Median(subject->second.CpuNs) / Median(baseline->second.CpuNs);
                out << ", " << Format("%.2f", cpu) << " cpu";
            } else {
                out << ", cpu n/a (baseline runs in a child process)";
            }
            if (pair.Target > 0) {
                out << "   target <= " << Format("%.2f", pair.Target) << ": "
                    << (real <= pair.Target ? "met" : "NOT met");
            }
        }
        if (!pair.Note.empty()) {
            out << "   (" << pair.Note << ")";
        }
        out << "\n";
    }
    out << std::flush;
}

} // namespace sonavire::bench
