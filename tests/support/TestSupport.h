// Helpers for tests and benchmarks that work on real files: a private temporary folder, file
// writers and readers, and the committed fixtures. Failures throw std::runtime_error (or
// std::filesystem::filesystem_error) saying what failed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire::test {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. Paths are UTF-8 strings in the platform's form.
class TTempDir {
public:
    // The folder's name starts with `prefix`.
    explicit TTempDir(std::string_view prefix = "sonavire-test");
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::string& Path() const { return path_; }
    // Path() joined with a relative path written with "/" (turned into the platform's form).
    std::string operator/(std::string_view relative) const;

private:
    std::string path_;
};

void WriteFile(const std::string& path, std::string_view bytes);
void MakeFolder(const std::string& path); // with its parents
void RemoveFile(const std::string& path);
void RemoveTree(const std::string& path); // quietly: a tree that cannot go stays
std::string ReadFile(const std::string& path);

// True when the program runs under Wine (the Windows build on Linux), whose change notification
// does not report changes further below a watched folder than its direct sub-folders.
bool RunningUnderWine();

// The message of the std::runtime_error that `action` raises; empty when it raises none.
std::string ErrorOf(const std::function<void()>& action);

// The path of a committed fixture file in tests/data.
std::string DataFile(std::string_view name);

// A 128-byte ID3v1 trailer with the given raw fields (cut or zero-padded to 30 bytes).
std::string Id3v1Trailer(std::string_view title, std::string_view artist, std::string_view album,
                         std::string_view marker = "TAG");

// Whether this build runs under AddressSanitizer (the sanitizer preset).
bool UnderAddressSanitizer();

#ifndef _WIN32
// Runs `probe` in a child process that is killed after `seconds` and may not write any file past
// 1 MiB, and returns what the probe returned, or a text saying how the child ended otherwise
// ("killed by signal 14"...). A fault that would block for ever or stream a device into a file
// then fails a comparison instead of hanging the test run or filling the disk. `memoryBytes`
// (when not 0) bounds the child's address space too, so that a fault that would take gigabytes
// fails (an allocation refused: "threw: std::bad_alloc" or a signal); a build with a sanitizer,
// which reserves address space of its own, runs the child without that bound.
std::string RunBounded(const std::function<std::string()>& probe, unsigned seconds = 10,
                       std::size_t memoryBytes = 0);

// Makes the special files a folder can hold beside regular ones, each named `folder` + name: a
// pipe ("fifo"), a Unix socket ("socket", left bound to no process), a link to /dev/zero
// ("zero"), a link to a regular file ("link", to "target", which it makes) and a link that leads
// nowhere ("dangling"). `suffix` is added to every name (".mp3"). Throws when one cannot be made.
void MakeSpecialFiles(const std::string& folder, const std::string& suffix);
#endif

// `size` bytes that vary, a different run for each `seed` (seeds 0 to 255 give distinct bytes).
std::string Pattern(std::size_t size, unsigned seed = 0);
// `size` letters "a" to "p" in a pseudo-random order: text that compresses, but not to nothing.
std::string LetterNoise(std::size_t size);

// Makes a file of `size` bytes that takes no disk space (a sparse file), for sizes past 2 GiB.
void MakeSparseFile(const std::string& path, std::int64_t size, std::string_view head = {});

} // namespace sonavire::test
