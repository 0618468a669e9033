// sonavire-cli: the core from a terminal, for headless machines and scripts.
#include <CLI/CLI.hpp>

#include <iostream>

#include "program/cli/Commands.h"
#include "util/zepText.h"
#include "util/zepreg.h"

int main(int argc, char** argv) {
    using namespace sonavire;
    CLI::App app{"Lists, inspects and finds music files kept in a browser cache.", "sonavire-cli"};
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", "sonavire-cli " SONAVIRE_VERSION,
                         "Print the version and exit");

    bool json = false;
    std::vector<std::string> files;
    CLI::App* inspect = app.add_subcommand("inspect", "Show size, sniffed type and tags of files");
    inspect->add_flag("--json", json, "One JSON object per line");
    inspect->add_option("FILE", files, "Files to inspect")->required();

    std::string mask{kDefaultMask};
    std::string folder;
    CLI::App* search =
        app.add_subcommand("search", "List every file below DIR whose extension is in the mask");
    search->add_option("--mask", mask, "Extensions to find")->capture_default_str();
    search->add_option("DIR", folder, "Folder to search (default: the cache folder)");

    std::string watchMask{kDefaultMask};
    std::string watchFolder;
    bool allCreated = false;
    CLI::App* watch = app.add_subcommand(
        "watch", "Print each new or renamed file below DIR whose extension is in the mask");
    watch->add_option("--mask", watchMask, "Extensions to catch")->capture_default_str();
    watch->add_flag("--all", allCreated, "Catch every created file, whatever its extension");
    watch->add_option("DIR", watchFolder, "Folder to watch (default: the cache folder)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return cli::kExitOk;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n";
        return cli::kExitOk;
    } catch (const CLI::ParseError& e) {
        std::cerr << "sonavire-cli: " << e.what() << "\n\n" << app.help();
        return cli::kExitUsage;
    }

    if (*inspect) {
        return cli::Inspect(files, json, std::cout, std::cerr);
    }
    if (*watch) {
        return cli::Watch(watchFolder.empty() ? GetCacheFolder() : watchFolder, watchMask,
                          allCreated, std::cout, std::cerr);
    }
    return cli::Search(folder.empty() ? GetCacheFolder() : folder, mask, std::cout, std::cerr);
}
