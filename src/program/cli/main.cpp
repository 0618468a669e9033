// sonavire-cli: the core from a terminal, for headless machines and scripts.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

#include "program/cli/Commands.h"
#include "program/cli/Platform.h"
#include "util/zepText.h"
#include "util/zepreg.h"

namespace {

// The format the -0/--null and --json flags of a command ask for.
void AddPathFormatFlags(CLI::App& command, bool& null, bool& json) {
    CLI::Option* nullFlag =
        command.add_flag("-0,--null", null, "End each path with a NUL byte, not a newline");
    command.add_flag("--json", json, "One JSON object a line: {\"path\": ...}")
        ->excludes(nullFlag);
}

sonavire::cli::TPathFormat PathFormat(bool null, bool json) {
    using sonavire::cli::TPathFormat;
    return null ? TPathFormat::Null : json ? TPathFormat::Json : TPathFormat::Lines;
}

} // namespace

int main(int argc, char** argv) {
    using namespace sonavire;
#ifdef SIGPIPE
    // A closed output pipe is seen as a failed write, after which a command stops quietly.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    CLI::App app{"Lists, inspects and finds music files kept in a browser cache.", "sonavire-cli"};
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", "sonavire-cli " SONAVIRE_VERSION,
                         "Print the version and exit");

    bool json = false;
    std::vector<std::string> files;
    CLI::App* inspect = app.add_subcommand("inspect", "Show size, sniffed type and tags of files");
    inspect->add_flag("--json", json, "One JSON object per line");
    inspect->add_option("FILE", files, "Files to inspect")->required();

    std::vector<std::string> extractFiles;
    std::string extractTo;
    CLI::App* extract = app.add_subcommand(
        "extract", "Write the music of browser cache entries (and music files) under their names");
    extract->add_option("--to", extractTo, "Folder to write into (default: the current folder)");
    extract->add_option("FILE", extractFiles, "Cache entries or music files")->required();

    std::string mask{kDefaultMask};
    std::string folder;
    CLI::App* search =
        app.add_subcommand("search", "List every file below DIR whose extension is in the mask");
    search->add_option("--mask", mask, "Extensions to find")->capture_default_str();
    search->add_option("DIR", folder, "Folder to search (default: the cache folder)");
    bool searchNull = false, searchJson = false;
    AddPathFormatFlags(*search, searchNull, searchJson);

    std::string watchMask{kDefaultMask};
    std::string watchFolder;
    bool allCreated = false;
    CLI::App* watch = app.add_subcommand(
        "watch", "Print each new or renamed file below DIR whose extension is in the mask");
    watch->add_option("--mask", watchMask, "Extensions to catch")->capture_default_str();
    watch->add_flag("--all", allCreated, "Catch every created file, whatever its extension");
    watch->add_option("DIR", watchFolder, "Folder to watch (default: the cache folder)");
    bool watchNull = false, watchJson = false;
    AddPathFormatFlags(*watch, watchNull, watchJson);

    bool cachesJson = false;
    CLI::App* caches = app.add_subcommand(
        "caches", "List the cache folders of the installed browsers, by browser and profile");
    caches->add_flag("--json", cachesJson,
                     "One JSON object a line: browser, profile, name, path");

    cli::PrepareConsole();
    std::vector<std::string> args = cli::ProgramArguments(argc, argv);
    std::vector<char*> utf8Argv;
    for (std::string& arg : args) {
        utf8Argv.push_back(arg.data());
    }
    try {
        app.parse(static_cast<int>(utf8Argv.size()), utf8Argv.data());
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
    if (*caches) {
        return cli::Caches(cachesJson, std::cout);
    }
    if (*extract) {
        return cli::Extract(extractFiles, extractTo, std::cout, std::cerr);
    }
    if (*watch) {
        return cli::Watch(watchFolder.empty() ? GetCacheFolder() : watchFolder, watchMask,
                          allCreated, PathFormat(watchNull, watchJson), std::cout, std::cerr);
    }
    return cli::Search(folder.empty() ? GetCacheFolder() : folder, mask,
                       PathFormat(searchNull, searchJson), std::cout, std::cerr);
}
