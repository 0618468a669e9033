#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "util/zepwindows.h"

extern char** environ;

namespace sonavire {

bool ShellOpen(const std::string& target, const std::string& /*params*/) {
    std::string program = "xdg-open";
    std::string argument = target;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    // Not waited for; reaped when it ends so that it leaves no zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return true;
}

} // namespace sonavire
