// sonavire-cli: the core from a terminal, for headless machines and scripts.
#include "program/cli/Commands.h"
#include "program/cli/Platform.h"
#include "util/zepText.h"
#include "util/zepreg.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What search and watch add to their help: the mask is for plain files only.
constexpr const char* kCacheEntriesNote =
    "Browser cache entries (and resources inside cache files, named \"file#id\") whose body is\n"
    "music are listed whatever the mask.";

// The format the -0/--null and --json flags of a command ask for.
void AddPathFormatFlags(CLI::App& command, bool& null, bool& json) {
    CLI::Option* nullFlag =
        command.add_flag("-0,--null", null, "End each path with a NUL byte, not a newline");
    command.add_flag("--json", json, "One JSON object a line: {\"path\": ...}")->excludes(nullFlag);
}

// The number of single-letter edits (insertions, deletions, changes) between two words.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// What is said of a first argument that names no subcommand: which one it is taken to be a
// misspelling of (the nearest within two edits), and where the usage is.
std::string UnknownSubcommandText(const CLI::App& app, const std::string& name) {
    std::string text = "sonavire-cli: unknown subcommand '" + name + "'";
    std::string nearest;
    std::size_t best = 3;
    for (const CLI::App* command : app.get_subcommands({})) {
        const std::size_t distance = EditDistance(name, command->get_name());
        if (distance < best) {
            best = distance;
            nearest = command->get_name();
        }
    }
    if (!nearest.empty()) {
        text += " (did you mean '" + nearest + "'?)";
    }
    return text + "\nUsage: sonavire-cli SUBCOMMAND ...; 'sonavire-cli --help' lists them\n";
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
    search->footer(kCacheEntriesNote);

    std::string watchMask{kDefaultMask};
    std::string watchFolder;
    bool allCreated = false;
    CLI::App* watch = app.add_subcommand(
        "watch", "Print each new or renamed file below DIR whose extension is in the mask");
    watch->add_option("--mask", watchMask, "Extensions to catch")->capture_default_str();
    watch->add_flag("--all", allCreated, "Catch every created file, whatever its extension");
    std::string saveTo;
    watch->add_option("--save-to", saveTo,
                      "Also save each track, once whole, into this folder as extract does (the "
                      "same bytes not twice)");
    watch->add_option("DIR", watchFolder, "Folder to watch (default: the cache folder)");
    bool watchNull = false, watchJson = false;
    AddPathFormatFlags(*watch, watchNull, watchJson);
    watch->footer(kCacheEntriesNote);

    bool cachesJson = false;
    CLI::App* caches = app.add_subcommand(
        "caches", "List the cache folders of the installed browsers, by browser and profile");
    caches->add_flag("--json", cachesJson, "One JSON object a line: browser, profile, name, path");

    cli::PrepareConsole();
    std::vector<std::string> args = cli::ProgramArguments(argc, argv);
    std::vector<char*> utf8Argv;
    for (std::string& arg : args) {
        utf8Argv.push_back(arg.data());
    }
    // A first argument that is no option must be a subcommand: a misspelt one is named, with the
    // subcommand meant, rather than answered with the whole help.
    if (args.size() > 1 && !args[1].empty() && args[1][0] != '-' &&
        std::ranges::none_of(app.get_subcommands({}), [&](const CLI::App* command) {
            return command->get_name() == args[1];
        })) {
        std::cerr << UnknownSubcommandText(app, args[1]);
        return cli::kExitUsage;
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
                          allCreated, PathFormat(watchNull, watchJson), saveTo, std::cout,
                          std::cerr);
    }
    return cli::Search(folder.empty() ? GetCacheFolder() : folder, mask,
                       PathFormat(searchNull, searchJson), std::cout, std::cerr);
}
