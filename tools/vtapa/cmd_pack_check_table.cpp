// SPDX-License-Identifier: Apache-2.0
// vtapa pack check-table: the check table "sudatp2gb.ktd" from a list of entries.
#include <cstdio>
#include <optional>

#include "cmd_pack_sign.h"
#include "command.h"
#include "producer/check_table_pack.h"
#include "settings/built_in_values.h"

namespace vtapa::tool {
namespace {

// Turns a text list of check entries into an encrypted table file. run_pack only sorts the command
// line into an input and an output path; pack_check_table does the rest and explains a failure in
// error. The name is two words, so the tool prefers this command to plain "pack", whose table has
// no such kind.
constexpr const char* kName = "pack check-table";

int run_pack(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    std::optional<std::string> sign_key;
    bool sign_asked = false;
    if (!take_sign_option(args, kName, sign_key, sign_asked)) return kUsage;
    std::string entries, out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-o") {
            if (i + 1 >= args.size()) return usage_error(kName, "-o needs a file");
            out = args[++i];
        } else if (entries.empty()) {
            entries = args[i];
        } else {
            return usage_error(kName, "takes one ENTRIES file");
        }
    }
    if (entries.empty() || out.empty()) return usage_error(kName, "needs ENTRIES and -o FILE");
    if (sign_asked && !published_name(out))
        return usage_error(kName, "--sign: " + out + " is not a file the update servers publish");
    std::string error;
    if (!pack_check_table(entries, out, setting_data_file_key(), error))
        return failure(kName, error);
    if (sign_key && published_name(out)) return sign_folder_of(out, *sign_key, kName);
    return kOk;
}

const Command pack_command{
    kName, "write the check table sudatp2gb.ktd from a list of entries",
    "usage: vtapa pack check-table ENTRIES -o FILE [--sign SIGNING_KEY.pem]\n\n"
    "ENTRIES is a text file, one check entry a line, five fields separated by blanks:\n"
    "  SITE-IDENTIFIER NAME-PREFIX BASE-URL SCHEME-FLAGS REMEMBER-FLAGS\n"
    "for example\n"
    "  {01234567-89ab-cdef-0123-456789abcdef} shop http://www.example.test/p2g/ 1 1\n"
    "Flags are numbers (decimal or 0x...): scheme bit 0 selects the half-day scheme (clear:\n"
    "quarter-hour), remember bit 0 lets a passed check be remembered for the process. Blank\n"
    "lines and lines starting with # are skipped; entries are kept in file order, which is\n"
    "the order the check tries them in. A file without entries is refused.\n\n"
    "FILE receives the table encrypted under the data-file key (the \"datakey\" setting or\n"
    "the built-in key). --sign signs FILE's folder afterwards, as `vtapa pack sign` does,\n"
    "when FILE is \"sudatp2gb.ktd\"; the \"updatesignkey\" setting names a key to sign\n"
    "with when --sign is not given.\n\n"
    "Exit status: 0 written; 1 failure; 2 usage error.\n",
    run_pack};

}  // namespace
}  // namespace vtapa::tool
