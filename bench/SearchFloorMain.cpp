// sonavire_search_floor: the floor reads of SearchFloor.h as a small program of its own, so that
// the benchmarks start it as they start sonavire-cli. Prints the number of entries it read and
// exits 0, or names what failed and exits 1.
//
//   sonavire_search_floor simple|blockfile|sql|tree FOLDER
#include "SearchFloor.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sonavire_search_floor simple|blockfile|sql|tree FOLDER\n");
        return 2;
    }
    const std::string kind = argv[1];
    const std::string folder = argv[2];
    const long read = kind == "simple"      ? sonavire::bench::FloorSimple(folder)
                      : kind == "blockfile" ? sonavire::bench::FloorBlockfile(folder)
                      : kind == "sql"       ? sonavire::bench::FloorSql(folder)
                      : kind == "tree"      ? sonavire::bench::FloorTree(folder)
                                            : -2;
    if (read < 0) {
        std::fprintf(stderr, "sonavire_search_floor: %s %s failed\n", kind.c_str(), folder.c_str());
        return 1;
    }
    std::printf("%ld\n", read);
    return 0;
}
