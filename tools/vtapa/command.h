// SPDX-License-Identifier: Apache-2.0
// The tool's subcommands. Each file registers its commands with a static Command object;
// main() finds them by name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtapa::tool {

// Exit statuses of every subcommand.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

struct Command {
    const char* name;     // "reg", or two words: "site serve"
    const char* summary;  // one line for `vtapa --help`
    const char* help;     // full text for `vtapa NAME --help`: arguments and exit status
    int (*run)(const std::vector<std::string>& args);  // args after the command name
    Command(const char* name, const char* summary, const char* help,
            int (*run)(const std::vector<std::string>& args));
};

const std::vector<const Command*>& commands();

// Prints "vtapa NAME: message" to standard error and gives kUsage.
int usage_error(std::string_view command, std::string_view message);
// Prints "vtapa NAME: message" to standard error and gives kFailed.
int failure(std::string_view command, std::string_view message);

// The "-o FILE [--force]" of a command that makes a key: FILE, which must not exist without
// --force, as a key in use cannot be made again. nullopt, with status the usage error or the
// failure, when the arguments are off; placeholder names FILE in the usage error.
std::optional<std::string> new_key_file(std::string_view command,
                                        const std::vector<std::string>& args,
                                        std::string_view placeholder, int& status);

// Prints "vtapa VERSION (library NAME VERSION)" and gives kOk.
int print_versions();

// True when args holds "-h" or "--help".
bool wants_help(const std::vector<std::string>& args);

// The arguments a browser starts a native-messaging host with, when argv holds them: the
// tool then runs as `vtapa browser-host` with them.
std::optional<std::vector<std::string>> browser_launch_args(int argc, char** argv);
int run_browser_host_command(const std::vector<std::string>& args);

}  // namespace vtapa::tool
