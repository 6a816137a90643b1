// SPDX-License-Identifier: Apache-2.0
// vtapa: one subcommand per export of libvtapa.so, plus the site side.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file_layer.h"
#include "command.h"
#include "manual.h"

namespace vtapa::tool {

namespace {
// Collects the subcommands and hands the command line to one of them. Each static Command adds its
// own address to a shared list while it is constructed, before main() starts. The list is a local
// static, so it exists by the time the first of them needs it, in whatever order the files are
// initialized. main() deals with the browser launch and the tool's own options first, then looks
// the command up by name, answers a request for help itself and otherwise returns what the
// command's run function gives.
std::vector<const Command*>& registry() {
    static std::vector<const Command*> all;
    return all;
}
}  // namespace

Command::Command(const char* n, const char* s, const char* h,
                 int (*r)(const std::vector<std::string>&))
    : name(n), summary(s), help(h), run(r) {
    // Only the pointer is kept, so a Command has to live as long as the program and must not be a
    // temporary or be copied into place.
    registry().push_back(this);
}

const std::vector<const Command*>& commands() {
    auto& all = registry();
    // Registration order depends on how the files are linked; sorting by name on each call keeps
    // the help, the manual and the completion in a steady order.
    std::sort(all.begin(), all.end(),
              [](const Command* a, const Command* b) { return std::strcmp(a->name, b->name) < 0; });
    return all;
}

int usage_error(std::string_view command, std::string_view message) {
    // The views need not end in a zero, hence the explicit lengths, which printf expects as int.
    std::fprintf(stderr, "vtapa %.*s: %.*s\n(see: vtapa %.*s --help)\n", int(command.size()),
                 command.data(), int(message.size()), message.data(), int(command.size()),
                 command.data());
    return kUsage;
}

std::optional<std::string> new_key_file(std::string_view command,
                                        const std::vector<std::string>& args,
                                        std::string_view placeholder, int& status) {
    std::string out;
    bool force = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o" || args[i] == "--out") {
            if (i + 1 >= args.size()) {
                status = usage_error(command, "missing file after " + args[i]);
                return std::nullopt;
            }
            out = args[++i];
        } else if (args[i] == "--force") {
            force = true;
        } else {
            status = usage_error(command, "unknown option " + args[i]);
            return std::nullopt;
        }
    }
    if (out.empty()) {
        status = usage_error(command, "needs -o " + std::string(placeholder));
        return std::nullopt;
    }
    if (!force && path_exists(out)) {
        status = failure(command, out + " exists (--force replaces it)");
        return std::nullopt;
    }
    return out;
}

int failure(std::string_view command, std::string_view message) {
    std::fprintf(stderr, "vtapa %.*s: %.*s\n", int(command.size()), command.data(),
                 int(message.size()), message.data());
    return kFailed;
}

bool wants_help(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a == "-h" || a == "--help"; });
}

namespace {

void print_help() {
    std::printf("usage: vtapa COMMAND [ARGUMENTS]\n\n%s\ncommands:\n", kAbout);
    for (const Command* c : commands()) std::printf("  %-20s %s\n", c->name, c->summary);
    std::printf(
        "\n`vtapa COMMAND --help` describes a command; `vtapa --version` prints the tool's and\n"
        "the library's versions. Exit status: 0 success, 1 failure, 2 usage error.\n");
}

}  // namespace
}  // namespace vtapa::tool

int main(int argc, char** argv) {
    using namespace vtapa::tool;
    if (argc < 2) {
        print_help();
        // Help that was not asked for counts as a usage error; the same text after "--help" gives
        // kOk.
        return kUsage;
    }
    // Started by a browser through a host manifest.
    if (auto launch = browser_launch_args(argc, argv)) return run_browser_host_command(*launch);
    std::string name = argv[1];
    if (name == "-h" || name == "--help" || name == "help") {
        print_help();
        return kOk;
    }
    if (name == "--version") {
        if (argc > 2) {
            std::fprintf(stderr, "vtapa: --version takes no arguments\n");
            return kUsage;
        }
        return print_versions();
    }
    if (name == kManualOption) return print_manual();
    if (name == kCompletionOption) return print_bash_completion();
    // A command of two words ("site serve") is preferred to its first word alone.
    int words = 1;
    if (argc >= 3) {
        // For `vtapa site serve x` this is "site serve". If such a command exists, words becomes 2
        // and the arguments below start at "x"; if not, "serve" stays an argument of "site".
        std::string two = name + " " + argv[2];
        for (const Command* c : commands())
            if (two == c->name) {
                name = two;
                words = 2;
            }
    }
    for (const Command* c : commands()) {
        if (name == c->name) {
            std::vector<std::string> args(argv + 1 + words, argv + argc);
            // A help option anywhere among the arguments wins, so the command does not run.
            if (wants_help(args)) {
                std::printf("%s", c->help);
                return kOk;
            }
            return c->run(args);
        }
    }
    std::fprintf(stderr, "vtapa: unknown command \"%s\" (see: vtapa --help)\n", name.c_str());
    return kUsage;
}
