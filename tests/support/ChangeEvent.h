// A change a watcher reported, as the tests record and compare them.
#pragma once

#include "watch/ChangeRecords.h"

#include <ostream>
#include <string>

namespace sonavire::test {

struct TChangeEvent {
    TFileOperation Op;
    std::string Name1, Name2;
    friend bool operator==(const TChangeEvent&, const TChangeEvent&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const TChangeEvent& e) {
    return out << e.Op << " " << e.Name1 << " -> " << e.Name2;
}

} // namespace sonavire::test
