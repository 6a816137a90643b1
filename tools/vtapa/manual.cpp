// SPDX-License-Identifier: Apache-2.0
// vtapa(1) and the bash completion, from the commands' names, summaries and help texts.
//
// A help text reads "usage: vtapa NAME ..." (continued on indented lines), a blank line,
// then paragraphs: lines at the left margin are running text, indented lines are tables
// (options, outputs) whose layout is kept.
#include "manual.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/cursor.h"
#include "command.h"
#include "settings/install_layout.h"
#include "vtapa/vtapa.h"

namespace vtapa::tool {
namespace {

// Writes two documents to standard output, a roff manual page and a bash completion script, both
// generated from commands() and kToolOptions. For the manual, a command's help text is split into
// lines; the usage block goes out first, and the index where it ended tells print_body where to go
// on. For the completion, the same help text is scanned for option words instead. Both paths find
// the start of an option with starts_option, so the dashes escaped in the manual and the words
// offered by the completion follow one rule. Output is printed as it is produced, so the order of
// the calls is the order of the document.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    Cursor in(as_bytes(text));
    while (const std::optional<std::string_view> line = in.piece("\n")) lines.push_back(*line);
    return lines;
}

// Needs i below line.size(). The character before the dash decides: in "[--json]" the dash after
// the bracket starts an option, while the one in "check-file" follows a letter and does not. The
// second dash of "--json" does not count either, which keeps options_of from finding the same word
// twice.
bool starts_option(std::string_view line, std::size_t i) {
    if (line[i] != '-') return false;
    return i == 0 || std::string_view(" [(|,/\"").find(line[i - 1]) != std::string_view::npos;
}

// One line as roff text: backslashes and the dashes of options escaped, and a line that
// would read as a request made plain.
std::string roff(std::string_view line) {
    std::string out;
    // The two characters \& print nothing, but they keep the dot or quote from being first on the
    // line, where roff looks for a request.
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out += "\\&";
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // The second half of the test catches the later dashes of "--json", which starts_option
        // turns down; a hyphen inside a word stays a plain hyphen.
        if (c == '\\')
            out += "\\e";
        else if (c == '-' && (starts_option(line, i) || (i > 0 && line[i - 1] == '-')))
            out += "\\-";
        else
            out += c;
    }
    return out;
}

bool indented(std::string_view line) {
    return !line.empty() && line[0] == ' ';
}

// The usage lines: "usage: " dropped, continuation lines kept under the command.
std::size_t print_usage(const std::vector<std::string_view>& lines) {
    constexpr std::string_view kUsage = "usage: ";
    // Returning 0 makes print_body start at the first line, so a help text without a usage line is
    // still printed whole.
    if (lines.empty() || lines[0].substr(0, kUsage.size()) != kUsage) return 0;
    std::printf(".nf\n");
    std::size_t i = 0;
    // Stops at a blank line or at a later line that is not indented, and the index returned is
    // that of this first unused line.
    for (; i < lines.size() && !lines[i].empty() && (i == 0 || indented(lines[i])); ++i) {
        std::string_view line = lines[i];
        if (i == 0) {
            line.remove_prefix(kUsage.size());
        } else {
            std::size_t spaces = line.find_first_not_of(' ');
            // Takes off at most the seven columns that "usage: " filled on the first line, so
            // deeper indentation survives: a continuation line with nine leading spaces keeps two.
            line.remove_prefix(std::min(spaces, kUsage.size()));
        }
        std::printf("%s\n", roff(line).c_str());
    }
    std::printf(".fi\n");
    return i;
}

void print_body(const std::vector<std::string_view>& lines, std::size_t from) {
    bool in_table = false;
    bool paragraph_open = false;
    for (std::size_t i = from; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.empty()) {
            if (in_table) std::printf(".fi\n");
            in_table = false;
            paragraph_open = false;
            continue;
        }
        if (!paragraph_open) std::printf(".PP\n");
        paragraph_open = true;
        // True exactly when the line changes between text and table. in_table still holds the old
        // state here, so it picks .fi on leaving a table and .nf on entering one.
        if (indented(line) != in_table) {
            std::printf(in_table ? ".fi\n" : ".nf\n");
            in_table = !in_table;
        }
        std::printf("%s\n", roff(line).c_str());
    }
    if (in_table) std::printf(".fi\n");
}

// The quotes keep a heading with spaces in one macro argument. A full stop is added after the
// summary, so summaries are written without one.
void print_command(const Command& c) {
    std::printf(".SS \"vtapa %s\"\n", roff(c.name).c_str());
    std::printf("%s.\n", roff(c.summary).c_str());
    std::vector<std::string_view> lines = lines_of(c.help);
    std::size_t body = print_usage(lines);
    print_body(lines, body);
}

// The options a help text names: words that start with "-" and a letter, or "--".
std::set<std::string> options_of(std::string_view help) {
    // Starting with "--help" offers it for a command even when its help text does not mention it.
    std::set<std::string> options{"--help"};
    for (std::string_view line : lines_of(help)) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (!starts_option(line, i)) continue;
            std::size_t end = i + 1;
            if (end < line.size() && line[end] == '-') ++end;
            // Asks for a letter after the dash or dashes, so a lone "-", a "--" separator and a
            // negative number such as "-1" are passed over.
            if (end >= line.size() || !std::isalpha(static_cast<unsigned char>(line[end])))
                continue;
            while (end < line.size() &&
                   (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-'))
                ++end;
            std::string option(line.substr(i, end - i));
            while (option.back() == '-') option.pop_back();
            options.insert(option);
            // The loop's own increment then steps over the character at end. In "-h,--help" the
            // scan resumes after the comma, and starts_option still sees that comma as the
            // character before the next dash.
            i = end;
        }
    }
    return options;
}

// The words come out in the set's sorted order, which keeps the generated script the same from run
// to run.
std::string joined(const std::set<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

int print_manual() {
    KTApaVersionInfo version = KTApaVersion();
    std::printf(".\\\" Written by `vtapa %s` from the tool's own help texts.\n", kManualOption);
    std::printf(".TH VTAPA 1 \"\" \"vtapa %.32s\" \"vtapa manual\"\n", version.version);
    std::printf(
        ".SH NAME\n"
        "vtapa \\- site authentication from the command line: the exports of libvtapa and the "
        "site side\n"
        ".SH SYNOPSIS\n"
        ".B vtapa\n.I COMMAND\n.RI [ ARGUMENTS ]\n.br\n"
        ".B vtapa\n.I COMMAND\n.B \\-\\-help\n");
    // Without .br these lines would be filled into one running line with the synopsis above.
    for (const ToolOption& o : kToolOptions)
        std::printf(".br\n.B vtapa %s\n", roff(o.name).c_str());
    std::printf(".SH DESCRIPTION\n");
    for (std::string_view line : lines_of(kAbout)) std::printf("%s\n", roff(line).c_str());
    std::printf(
        "It has one command per export of the library, the records and the registry editor of "
        "the client, and the site's side: its authentication server, the producer of the data "
        "files, the check-file publisher and a static web server.\n"
        ".SH OPTIONS\n");
    for (const ToolOption& o : kToolOptions)
        std::printf(".TP\n.B %s\n%s.\n", roff(o.name).c_str(), roff(o.summary).c_str());
    std::printf(".SH COMMANDS\n");
    for (const Command* c : commands()) print_command(*c);
    // This is a printf format with one conversion, filled by installed_data_folder() at the end,
    // so a literal percent sign added here must be doubled. The text does not pass through roff(),
    // so its escapes are written by hand.
    std::printf(
        ".SH EXIT STATUS\n"
        "0 success, 1 failure, 2 usage error; each command above says what success means for "
        "it.\n"
        ".SH ENVIRONMENT\n"
        ".TP\n.B APPDATA\n"
        "the application-data folder; the data folder is \\fI$APPDATA/Kestrelmont/Vantorell/\\fR. "
        "When unset, \\fB$XDG_DATA_HOME\\fR, else \\fI$HOME/.local/share\\fR.\n"
        ".TP\n.B VTAPA_HKCU\n"
        "the registry hive file (REGEDIT4 text) of the current user; when unset, "
        "\\fI$XDG_CONFIG_HOME/vtapa/hkcu.reg\\fR (default \\fI$HOME/.config\\fR).\n"
        ".TP\n.BR http_proxy \", \" https_proxy \", \" all_proxy\n"
        "a proxy in use, as the hive's \"Internet Settings\" would say.\n"
        ".SH FILES\n"
        ".TP\n.I %s/\n"
        "the library folder of an installed vtapa: \"sudatcfg.ktd\", the update server list, "
        "\"intrakey.ktd\", the intranet key file, and \"sudattrust.ktd\", the keys update "
        "sets must be signed with (see \\fBvtapa status\\fR). A copy run from a folder of its "
        "own (a build tree) keeps them beside the tool.\n"
        ".TP\n.I $APPDATA/Kestrelmont/Vantorell/\n"
        "the data folder: this client's keys, site records, directories and version records.\n"
        ".TP\n.I /etc/vtapa/site.conf\n"
        "the settings of \\fBvtapa site serve\\fR as the package runs it (every key with its "
        "default); beside it the site key \\fIsite.pem\\fR, root's alone, and the reply-key "
        "file \\fIsudatprk.ktd\\fR.\n"
        ".TP\n.I /var/lib/vtapa-site/\n"
        "the state of the site's server: its SQLite store of registrations.\n"
        ".TP\n.I /var/log/vtapa-site/\n"
        "the site server's log, rotated by logrotate (\\fI/etc/logrotate.d/vtapa-site\\fR).\n"
        ".SH SEE ALSO\n"
        ".BR libvtapa (3)\n",
        installed_data_folder());
    return kOk;
}

int print_bash_completion() {
    // "help" is added by hand because kToolOptions mentions it just in a summary, not as a name of
    // its own.
    std::set<std::string> first_words{"help"};
    for (const ToolOption& o : kToolOptions) first_words.insert(o.name);
    std::map<std::string, std::set<std::string>> second_words;
    for (const Command* c : commands()) {
        std::string name = c->name;
        auto space = name.find(' ');
        // A name like "site serve" adds "site" to the first words and "serve" to the second words
        // under it. Without a space, find gives npos and substr keeps the whole name. The set
        // merges first words shared by several commands.
        first_words.insert(name.substr(0, space));
        if (space != std::string::npos)
            second_words[name.substr(0, space)].insert(name.substr(space + 1));
    }
    std::printf("# bash completion for vtapa, written by `vtapa %s` from its commands.\n",
                kCompletionOption);
    std::printf(
        "_vtapa() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} command=${COMP_WORDS[1]} options=\n"
        "    COMPREPLY=()\n"
        "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        "        COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case $command in\n",
        joined(first_words).c_str());
    // Writes one case branch for each first word that has second words. While the second word is
    // being typed, the script offers those; once it is complete, the branch joins it to command,
    // giving "site serve", the form the labels of the later case use.
    for (const auto& [first, seconds] : second_words) {
        std::string alternatives;
        for (const std::string& s : seconds) alternatives += (alternatives.empty() ? "" : "|") + s;
        std::printf(
            "    %s)\n"
            "        if [ \"$COMP_CWORD\" -eq 2 ] && [[ $cur != -* ]]; then\n"
            "            COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
            "            return\n"
            "        fi\n"
            "        case ${COMP_WORDS[2]} in %s) command=\"$command ${COMP_WORDS[2]}\" ;; esac\n"
            "        ;;\n",
            first.c_str(), joined(seconds).c_str(), alternatives.c_str());
    }
    // Returning with COMPREPLY empty lets "complete -o default" fall back to file names.
    std::printf(
        "    esac\n"
        "    [[ $cur == -* ]] || return  # arguments: file names, as bash gives by default\n"
        "    case $command in\n");
    // The label is quoted because a command name may hold a space, which would otherwise break the
    // case pattern.
    for (const Command* c : commands())
        std::printf("    \"%s\") options=\"%s\" ;;\n", c->name,
                    joined(options_of(c->help)).c_str());
    std::printf(
        "    esac\n"
        "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        "}\n"
        "complete -o default -F _vtapa vtapa\n");
    return kOk;
}

}  // namespace vtapa::tool
