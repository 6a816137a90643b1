// SPDX-License-Identifier: Apache-2.0
// The tool's manual page and its bash completion, written from the command list itself, so
// that neither can fall behind the commands. The build runs them to make vtapa.1 and the
// completion script; they are not listed in `vtapa --help`.
#pragma once

namespace vtapa::tool {

// What the tool is, for `vtapa --help` and the manual's description.
inline constexpr const char* kAbout =
    "vtapa is the command-line face of libvtapa, the site-authentication library of the\n"
    "Vantorell anti-phishing client, and of the site side that speaks with it.\n";

// The options of the tool itself, given instead of a command (main() acts on them).
struct ToolOption {
    const char* name;
    const char* summary;
};
inline constexpr ToolOption kToolOptions[] = {
    {"--help", "lists the commands (also -h and help)"},
    {"--version", "prints the tool's and the library's versions"},
};

// The hidden options that print them.
inline constexpr const char* kManualOption = "--roff-manual";
inline constexpr const char* kCompletionOption = "--bash-completion";

// vtapa(1) in roff (man macros) on standard output. Gives kOk.
int print_manual();

// A bash completion script for the command names and each command's options. Gives kOk.
int print_bash_completion();

}  // namespace vtapa::tool
