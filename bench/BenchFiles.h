// Files the benchmarks work on: one private scratch folder per run and small file helpers.
#pragma once

#include <string>
#include <string_view>

namespace sonavire::bench {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object goes.
class TScratchDir {
public:
    TScratchDir();
    ~TScratchDir();
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// The scratch folder of this run; main owns it and sets it before any benchmark runs.
const TScratchDir& Scratch();
void SetScratch(const TScratchDir* scratch);

// Each throws std::runtime_error saying what failed.
void MakeFolder(const std::string& path);
void WriteWholeFile(const std::string& path, std::string_view bytes);
std::string ReadWholeFile(const std::string& path);

// The path of a committed fixture file in tests/data.
std::string DataFile(std::string_view name);

} // namespace sonavire::bench
