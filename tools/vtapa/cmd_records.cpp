// vtapa records: the site records of this client, without their shared secrets.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/file_layer.h"
#include "command.h"
#include "settings/data_folder.h"
#include "wapa/client_key.h"
#include "wapa/site_records.h"

namespace vtapa::tool {
namespace {

// The texts come from a file: control characters are shown as '?', so a record cannot
// drive the terminal.
std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

const char* status_text(ClientKeyStatus s) {
    switch (s) {
        case ClientKeyStatus::kOk:
            return "loaded";
        case ClientKeyStatus::kPrivateFile:
            return "\"edatprk.ktd\" is missing or too long";
        case ClientKeyStatus::kStoreMask:
            return "the store mask \"cache\" is missing";
        case ClientKeyStatus::kChecksum:
            return "the checksum list refused \"edatpuk.ktd\"";
        case ClientKeyStatus::kPublicFile:
            return "\"edatpuk.ktd\" is missing, empty or too long";
        case ClientKeyStatus::kKeyPair:
            return "the key files hold halves of different keys";
        case ClientKeyStatus::kPublicBlob:
            return "\"edatpuk.ktd\" does not hold a public key";
        case ClientKeyStatus::kPrivateBlob:
            return "\"edatprk.ktd\" does not open with the store mask";
    }
    return "unknown failure";
}

int run_records(const std::vector<std::string>& args) {
    if (!args.empty()) return usage_error("records", "takes no arguments");
    auto folder = data_folder();
    if (!folder) return failure("records", "the data folder is not available");
    ClientKey client;
    ClientKeyStatus status = load_client_key(*folder, ClientKeyUse::kAuthentication, client);
    if (status != ClientKeyStatus::kOk)
        return failure("records", std::string("client key not loaded: ") + status_text(status));
    if (!read_file(*folder + "vt_local.ktd", 1))
        return failure("records", "there is no site list (run: vtapa generate)");
    SiteList list;
    load_site_list(list, *client.key);
    for (const SiteRecord& r : list)
        std::printf("%s\t%s\t%s\n", printable(r.site_id).c_str(), printable(r.url).c_str(),
                    printable(r.client_id).c_str());
    return kOk;
}

const Command records_command{
    "records", "list this client's site records",
    "usage: vtapa records\n\n"
    "Opens the site list with the client key and prints one line per site record, in file\n"
    "order: site identifier, site URL and client identifier, separated by tabs. Shared\n"
    "secrets are never printed. A list that does not open, or holds no valid record,\n"
    "prints nothing.\n\n"
    "Exit status 0 when the list was read, 1 when the client key or the site list is\n"
    "missing.\n",
    run_records};

}  // namespace
}  // namespace vtapa::tool
