#include "program/cli/Commands.h"
#include "program/cli/PathOutput.h"
#include "util/BrowserCaches.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace sonavire::cli {

int Caches(bool json, std::ostream& out) {
    for (const TBrowserCache& cache : FindBrowserCaches()) {
        if (json) {
            nlohmann::ordered_json line;
            line["browser"] = cache.Browser;
            line["profile"] = cache.Profile;
            line["name"] = cache.Name;
            line["kind"] = cache.Kind == TCacheKind::PageStorage ? "page-storage" : "http";
            AddJsonPath(line, cache.Path);
            out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        } else {
            out << cache.Name << '\t' << cache.Path << '\n';
        }
    }
    out.flush();
    return kExitOk;
}

} // namespace sonavire::cli
