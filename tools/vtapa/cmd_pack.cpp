// SPDX-License-Identifier: Apache-2.0
// vtapa pack KIND ... -o FILE: the data-file producer; vtapa unpack FILE: what the library
// reads in a data file.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/file_layer.h"
#include "base/number_text.h"
#include "base/wiped.h"
#include "cmd_pack_sign.h"
#include "command.h"
#include "crypto/message_mask.h"
#include "directory/data_file.h"
#include "directory/intranet_key.h"
#include "producer/pack.h"
#include "settings/built_in_values.h"
#include "update/server_list.h"

namespace vtapa::tool {
namespace {

// Builds the library's data files from records or arguments, and reads such files back as text.
// run_pack finds the kind in kKinds, sorts options from arguments and calls the kind's make
// function, whose Made carries either the bytes to write or a message with its status. run_unpack
// goes by the file's name first and then by trial decoding, where print_intranet_key and
// print_server_config return false to let the next guess run. Both directions take masks and keys
// from the current settings, so those must agree between packing and unpacking.
constexpr std::size_t kRecordsFileLimit = 16 * 1024 * 1024;

// What a make function hands back to run_pack: bytes count only with kOk, and message only with
// another status.
struct Made {
    int status = kOk;  // kUsage for bad arguments, kFailed for content that cannot be packed
    std::string message;
    std::vector<std::uint8_t> bytes;
};

Made usage(std::string m) {
    return Made{kUsage, std::move(m), {}};
}
Made failed(std::string m) {
    return Made{kFailed, std::move(m), {}};
}
// Joins a packer's two outputs: without bytes its error text becomes the message, otherwise the
// bytes are moved into the result.
Made made(std::optional<std::vector<std::uint8_t>> bytes, const site::PackError& error) {
    if (!bytes) return failed(error.message);
    return Made{kOk, {}, std::move(*bytes)};
}

// Gives no value for a file that cannot be read or is over the limit. Empty standard input is not
// a failure here: it gives an empty text, and the packer decides about it.
std::optional<std::string> read_records(const std::string& path) {
    if (path == "-") {
        std::string text;
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
            text.append(buf, n);
            // Tested after each block, so the text outgrows the limit by at most one 65536-byte
            // buffer before reading stops.
            if (text.size() > kRecordsFileLimit) return std::nullopt;
        }
        return text;
    }
    // Asking for one byte above the limit lets the next test tell a file of exactly 16777216
    // bytes, which is accepted, from a longer one, which is refused.
    auto bytes = read_regular_file(path, kRecordsFileLimit + 1, Links::kFollowed);
    if (!bytes || bytes->size() > kRecordsFileLimit) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Shared body of the three record kinds. args[0] exists because run_pack has already held the
// count against the table's min_args of 1.
Made records_of(site::RecordKind kind, const std::vector<std::string>& args, site::PackForm form) {
    auto text = read_records(args[0]);
    if (!text) return failed("cannot read " + args[0] + " (or it is larger than 16 MiB)");
    site::PackError error;
    auto out = site::pack_records(kind, *text, form, setting_message_mask(),
                                  setting_data_file_key(), error);
    return made(std::move(out), error);
}

Made make_directory(const std::vector<std::string>& a, site::PackForm f) {
    return records_of(site::RecordKind::kDirectory, a, f);
}
Made make_intranet(const std::vector<std::string>& a, site::PackForm f) {
    return records_of(site::RecordKind::kIntranet, a, f);
}
Made make_p2g_list(const std::vector<std::string>& a, site::PackForm f) {
    return records_of(site::RecordKind::kP2gList, a, f);
}

Made make_intrakey(const std::vector<std::string>& a, site::PackForm) {
    const std::string& hex = a[0];
    if (hex.size() != 8 || !read_number(hex, Digits::kHex))
        return usage("KEYHEX must be 8 hexadecimal digits");
    IntranetKey key{};
    for (std::size_t i = 0; i < 4; ++i)
        key[i] = static_cast<std::uint8_t>(*read_number(hex.substr(2 * i, 2), Digits::kHex));
    std::string key_text = setting_intranet_key_text();
    const WipedView wiped(key_text);
    site::PackError error;
    return made(site::pack_intranet_key(key, key_text, error), error);
}

Made make_server_config(const std::vector<std::string>& a, site::PackForm) {
    std::optional<std::string_view> p1, p2;
    // A prefix left out is passed as no value, which the packer can tell from an empty one given
    // on the command line. The views point into the caller's arguments, which outlive the call.
    if (a.size() > 2) p1 = a[2];
    if (a.size() > 3) p2 = a[3];
    site::PackError error;
    // made takes error by reference, so it sees the text the packer left there although both stand
    // in one expression.
    return made(site::pack_server_config(a[0], a[1], p1, p2, setting_message_mask(), error), error);
}

Made make_version(const std::vector<std::string>& a, site::PackForm) {
    // The cap given to read_number keeps the later cast to 32 bits from losing anything.
    auto v = read_number(a[0], Digits::kDecimalOr0xHex, 0xFFFFFFFFu);
    if (!v) return usage("N must be a number from 0 to 0xFFFFFFFF (decimal, or hex with 0x)");
    return Made{kOk, {}, site::pack_version(static_cast<std::uint32_t>(*v))};
}

Made make_sudatprk(const std::vector<std::string>&, site::PackForm) {
    auto out = site::pack_reply_key_file();
    if (out.empty()) return failed("no random bytes");
    return Made{kOk, {}, std::move(out)};
}

// How the form options apply to a kind: under kNone both count as unknown options, kEither takes
// one or the other, and kEncryptedOnly takes --encrypted but answers --masked with a message of
// its own.
enum class Forms { kNone, kEither, kEncryptedOnly };

// The kinds of file pack makes. A kind with a command of its own ("pack check-table") is
// registered as a two-word command, which the tool prefers to this one.
struct PackKind {
    const char* name;
    const char* arguments;
    const char* summary;
    Forms forms;
    // Bounds, both included, on the arguments left once the options are taken out. The make
    // functions index up to min_args without a check, so the minimum must cover what they read.
    std::size_t min_args, max_args;
    Made (*make)(const std::vector<std::string>& args, site::PackForm form);
};

// One row feeds the lookup, the argument count, the usage line and the list in the help text, so a
// new kind needs a row here and a make function.
constexpr PackKind kKinds[] = {
    {"directory", "[--masked|--encrypted] RECORDS", "public server directory \"sudatpuk.ktd\"",
     Forms::kEither, 1, 1, make_directory},
    {"intranet", "RECORDS", "intranet directory, named after its key (always encrypted)",
     Forms::kEncryptedOnly, 1, 1, make_intranet},
    {"p2g-list", "[--masked|--encrypted] RECORDS", "P2G site list \"sudatp2g.ktd\"", Forms::kEither,
     1, 1, make_p2g_list},
    {"intrakey", "KEYHEX", "intranet key file \"intrakey.ktd\" for a 4-byte key", Forms::kNone, 1,
     1, make_intrakey},
    {"server-config", "HOST1 HOST2 [PREFIX1 [PREFIX2]]", "update server list \"sudatcfg.ktd\"",
     Forms::kNone, 2, 4, make_server_config},
    {"version", "N", "version record (\"kt.ini\", \"ktco.ini\", \"ktp2g.ini\")", Forms::kNone, 1, 1,
     make_version},
    {"sudatprk", "", "server-key file \"sudatprk.ktd\" (256 to 8191 random bytes)", Forms::kNone, 0,
     0, make_sudatprk},
};

int run_pack(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    std::optional<std::string> sign_key;
    bool sign_asked = false;
    if (!take_sign_option(args, "pack", sign_key, sign_asked)) return kUsage;
    if (args.empty()) return usage_error("pack", "which kind of file? (directory, intranet, ...)");
    const PackKind* kind = nullptr;
    for (const PackKind& k : kKinds)
        if (args[0] == k.name) kind = &k;
    if (!kind) return usage_error("pack", "unknown kind \"" + args[0] + "\"");

    std::optional<std::string> out_path;
    std::optional<site::PackForm> form;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-o" || a == "--output") {
            if (i + 1 >= args.size()) return usage_error("pack", a + " needs a file name");
            out_path = args[++i];
        } else if (kind->forms != Forms::kNone && (a == "--masked" || a == "--encrypted")) {
            auto f = a == "--masked" ? site::PackForm::kMasked : site::PackForm::kEncrypted;
            if (f == site::PackForm::kMasked && kind->forms == Forms::kEncryptedOnly)
                return usage_error("pack", std::string(kind->name) + " files are always encrypted");
            if (form && *form != f) return usage_error("pack", "--masked or --encrypted, not both");
            form = f;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            return usage_error("pack", "unknown option \"" + a + "\"");
        } else {
            rest.push_back(a);
        }
    }
    if (!out_path) return usage_error("pack", "-o FILE is missing");
    if (sign_asked && !published_name(*out_path))
        return usage_error("pack",
                           "--sign: " + *out_path + " is not a file the update servers publish");
    if (rest.size() < kind->min_args || rest.size() > kind->max_args)
        return usage_error("pack", std::string("usage: vtapa pack ") + kind->name +
                                       (*kind->arguments ? " " : "") + kind->arguments +
                                       " -o FILE");

    Made m = kind->make(rest, form.value_or(site::PackForm::kEncrypted));
    if (m.status == kUsage) return usage_error("pack", m.message);
    if (m.status != kOk) return failure("pack", m.message);
    if (!write_file_atomic(*out_path, m.bytes, FileMode::kPublished))
        return failure("pack", "cannot write " + *out_path);
    if (sign_key && published_name(*out_path)) return sign_folder_of(*out_path, *sign_key, "pack");
    return kOk;
}

std::string pack_help() {
    std::string h =
        "usage: vtapa pack KIND [ARGUMENTS] -o FILE [--sign SIGNING_KEY.pem]\n\n"
        "Makes a data file with this deployment's keys (the \"msgmask\", \"datakey\" and\n"
        "\"intrakeytext\" settings, else the built-in ones). Kinds:\n\n";
    for (const PackKind& k : kKinds) {
        char line[256];
        std::snprintf(line, sizeof line, "  %s%s%s\n      %s\n", k.name, *k.arguments ? " " : "",
                      k.arguments, k.summary);
        h += line;
    }
    h += "\nRECORDS is a text file (or - for standard input) with one record per line, the\n"
         "tokens separated by blanks; empty lines and lines starting with # are skipped.\n"
         "  directory:  SITE-ID KEY-BASE64 [SITE-INFO] R ADDR MASK ... M HOST ...\n"
         "              (with SITE-INFO when \"kt.ini\" will be 0x01021001 or above; all\n"
         "              records alike)\n"
         "  intranet:   SITE-ID KEY-BASE64 SITE-INFO R ADDR MASK ... M HOST ...\n"
         "  p2g-list:   SITE-ID FIELD SITE-INFO R ADDR MASK ... M URL ...\n"
         "Record files are encrypted unless --masked is given; a masked file must begin with\n"
         "a braced GUID. Every record is checked to read back as written, and every KEY-BASE64\n"
         "to be a server key the library decodes (the text `vtapa site keygen` prints).\n\n"
         "--sign SIGNING_KEY.pem: when FILE is one of the files the update servers publish,\n"
         "signs its folder afterwards, as `vtapa pack sign` does; the \"updatesignkey\"\n"
         "setting (REG_SZ) names a key to sign with when --sign is not given.\n\n"
         "Exit status: 0 written, 1 the content cannot be packed or written (or signed), 2\n"
         "usage error.\n";
    return h;
}

// The static string keeps the text alive for the whole run, because pack_command is given only the
// pointer from c_str().
const std::string& pack_help_text() {
    static const std::string text = pack_help();
    return text;
}

// --- unpack

std::string base_name(const std::string& path) {
    // Either kind of slash ends the folder part. A path without one is its own name, and a path
    // ending in one gives an empty name.
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with(const std::string& s, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    // The size is tested first because s.size() - n would wrap round for a text shorter than the
    // suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Prints text as it is, or as hex lines when it is not text; true for text.
bool print_text(std::string_view text) {
    bool printable = true;
    for (char c : text) {
        // Made unsigned so that bytes from 0x80 up, negative where char is signed, do not look
        // like control characters. They count as text here, so UTF-8 is printed as it is.
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F) printable = false;
    }
    if (printable) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
        return true;
    }
    std::printf("binary content, %zu bytes:\n", text.size());
    // Each row holds up to 32 bytes after its offset in hex: 40 bytes give a row at 00000000 and
    // one of 8 bytes at 00000020.
    for (std::size_t i = 0; i < text.size(); i += 32) {
        std::printf("%08zx ", i);
        for (std::size_t k = i; k < text.size() && k < i + 32; ++k)
            std::printf("%02x", static_cast<unsigned char>(text[k]));
        std::fputc('\n', stdout);
    }
    return false;
}

bool print_intranet_key(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t key[4];
    {
        std::string key_text = setting_intranet_key_text();
        const WipedView wiped(key_text);
        if (!decode_intranet_key(bytes.data(), bytes.size(), key_text, key)) return false;
    }
    std::string name = intranet_directory_name(key);
    std::printf("intranet key %.8s\ndirectory %s\n", name.c_str(), name.c_str());
    return true;
}

// With guessing, the file is taken for a server list only when its whole text is printable.
bool print_server_config(const std::vector<std::uint8_t>& bytes, bool guessing = false) {
    ServerList list;
    if (parse_server_list(bytes, &list) != 0) return false;
    if (guessing) {
        // A copy, because message_mask works in place and the caller's bytes should stay as they
        // were read.
        std::vector<std::uint8_t> text = bytes;
        message_mask(text, setting_message_mask());
        // Stricter than print_text: bytes from 0x7F up are refused too, since a parse that
        // succeeds is weak evidence when the name says nothing.
        for (std::uint8_t c : text)
            if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c >= 0x7F) return false;
    }
    for (int i = 0; i < 2; ++i)
        std::printf("%s %s %u %s\n", i == 0 ? "primary" : "secondary", list.server[i].host.c_str(),
                    unsigned(list.server[i].port), list.server[i].path_prefix.c_str());
    return true;
}

int run_unpack(const std::vector<std::string>& args) {
    if (args.size() != 1) return usage_error("unpack", "takes one FILE");
    const std::string& path = args[0];
    auto bytes = read_regular_file(path, kDataFileReadLimit + 1, Links::kFollowed);
    if (!bytes) return failure("unpack", "cannot open " + path);
    const std::string name = base_name(path);

    if (name == "sudatcfg.ktd") {
        if (print_server_config(*bytes)) return kOk;
        return failure("unpack", path + " is not a server list of this deployment");
    }
    if (name == kIntranetKeyFileName) {
        if (print_intranet_key(*bytes)) return kOk;
        return failure("unpack", path +
                                     " does not decode as an intranet key file (wrong key "
                                     "text, damaged, or shorter than 2064 bytes)");
    }
    if (ends_with(name, ".ini")) {
        std::uint32_t v = bytes->size() >= 4 ? load_u32le(bytes->data()) : 0;
        std::printf("version 0x%08x (%u)\n", v, v);
        return kOk;
    }
    if (bytes->size() > kDataFileReadLimit)
        std::fprintf(stderr,
                     "vtapa unpack: %s is 1 MiB or more: the library reads only the "
                     "first 1 MiB\n",
                     path.c_str());
    // A renamed key file: its digest tells it apart from a data file, whose decryption
    // cannot tell a wrong key.
    if (bytes->size() >= kIntranetKeyMinPlain && bytes->size() <= kIntranetKeyReadLimit &&
        print_intranet_key(*bytes))
        return kOk;
    DecodedText text;
    if (decode_data_bytes(*bytes, DataFileForm::kMaskedOrEncrypted, DataFileKeys::from_settings(),
                          text)) {
        if (!print_text(text.text()))
            std::fprintf(stderr,
                         "vtapa unpack: %s decodes to bytes that are not text: a binary table, "
                         "or a file made with other keys\n",
                         path.c_str());
        return kOk;
    }
    if (!text.allocated()) return failure("unpack", "no memory");
    if (print_server_config(*bytes, true)) return kOk;
    return failure("unpack", path + " does not decode with this deployment's keys");
}

const Command pack_command{"pack", "make a data file (directories, keys, server list, ...)",
                           pack_help_text().c_str(), run_pack};

const Command unpack_command{
    "unpack", "print what a data file holds, decoded with this deployment's keys",
    "usage: vtapa unpack FILE\n\n"
    "Decodes a masked or encrypted data file (server directory, intranet directory, P2G\n"
    "site list) and prints its text as the library reads it. \"intrakey.ktd\" prints the\n"
    "intranet key and the name of the directory it selects, \"sudatcfg.ktd\" the two update\n"
    "servers, a \".ini\" version record its number. Uses the \"msgmask\", \"datakey\" and\n"
    "\"intrakeytext\" settings, else the built-in keys.\n\n"
    "Exit status: 0 printed, 1 the file cannot be read or decoded, 2 usage error.\n",
    run_unpack};

}  // namespace
}  // namespace vtapa::tool
