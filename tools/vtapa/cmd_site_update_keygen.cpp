// SPDX-License-Identifier: Apache-2.0
// vtapa site update-keygen: the operator's key for signing update sets, and the line of its
// public half for the clients' trust file.
#include <cstdio>
#include <string>

#include "command.h"
#include "producer/update_signing.h"
#include "update/update_trust.h"

namespace vtapa::tool {
namespace {

constexpr const char* kName = "site update-keygen";

int run_update_keygen(const std::vector<std::string>& args) {
    int status = kOk;
    const auto file = new_key_file(kName, args, "SIGNING_KEY.pem", status);
    if (!file) return status;
    const std::string& out = *file;

    PkeyPtr key = site::generate_update_signing_key();
    auto pub = key ? site::update_public_key(key.get()) : std::nullopt;
    if (!pub) return failure(kName, "key generation failed");
    std::string error;
    if (!site::write_update_signing_key(out, key.get(), error)) return failure(kName, error);
    std::printf("%s\n", trust_line(*pub).c_str());
    return kOk;
}

const Command update_keygen_command{
    kName, "make a key for signing update sets and print its trust-file line",
    "usage: vtapa site update-keygen -o SIGNING_KEY.pem [--force]\n\n"
    "Makes an Ed25519 key for signing the sets the update servers publish (vtapa pack sign),\n"
    "writes it to SIGNING_KEY.pem as an unencrypted PEM private key (mode 0600) and prints\n"
    "the line of its public half for the clients' trust file \"sudattrust.ktd\":\n"
    "  ed25519 BASE64-PUBLIC-KEY KEY-ID\n"
    "KEY-ID is the first 8 bytes of the SHA-256 of the public key, in hexadecimal. Keep the\n"
    "key off the machines that publish the set. An existing file is kept unless --force is\n"
    "given.\n\n"
    "Exit status: 0 written; 1 failure; 2 usage error.\n",
    run_update_keygen};

}  // namespace
}  // namespace vtapa::tool
