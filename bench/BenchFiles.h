// The scratch folder of a benchmark run; the file helpers the benchmarks use are the tests'
// (TestSupport.h), made available here under the benchmarks' namespace.
#pragma once

#include "TestSupport.h"

namespace sonavire::bench {

using test::DataFile;
using test::MakeFolder;
using test::ReadFile;
using test::RemoveTree;
using test::TTempDir;
using test::WriteFile;

// The scratch folder of this run; main owns it and sets it before any benchmark runs.
const TTempDir& Scratch();
void SetScratch(const TTempDir* scratch);

} // namespace sonavire::bench
