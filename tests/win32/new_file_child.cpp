// Started by the Windows tests: begins a new file that is to become the path given as its
// argument, writes half of it, says "half" on its standard output and waits to be killed.
#include "util/zepWin32.h" // windows.h first

#include "util/zepNewFile.h"

#include <shellapi.h>
#include <string>

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 2) {
        return 2;
    }
    const std::string target = sonavire::NarrowText(argv[1]);
    LocalFree(argv);
    sonavire::TNewFile file;
    const std::string half(4 << 20, 'h');
    if (!file.Create(target, true) || !file.Write(half.data(), half.size())) {
        return 1;
    }
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "half\n", 5, &written, nullptr);
    Sleep(INFINITE);
    return 0;
}
