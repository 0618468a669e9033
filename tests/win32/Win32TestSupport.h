// File helpers of the Windows tests that work past the classic path limit (the shared test
// helpers go through the standard library, which stops there), and small waits.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavire::win32test {

bool MakeFolders(const std::string& path); // with its parents
bool WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path); // empty when it cannot be read
// The names in a folder other than "." and "..", sorted.
std::vector<std::string> NamesIn(const std::string& folder);
bool RemoveTree(const std::string& path);

// Pumps this thread's window messages until `done()` holds or `timeout` passes; returns done().
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace sonavire::win32test
