// SPDX-License-Identifier: Apache-2.0
// vtapa site keygen: the site's RSA key, and the text of its public key for the directory.

#include <cstdio>
#include <string>

#include "command.h"
#include "server/site_key.h"

namespace vtapa::tool {
namespace {

// Makes a new RSA key, writes the private key to the file named by -o and prints the public key as
// one line of text. The order of the steps matters. The text is made before the file is written,
// so a key that cannot be encoded leaves an existing file alone, and it is printed only after the
// write has succeeded, so nobody is given a public key whose private key was not stored.
constexpr const char* kName = "site keygen";

int run_keygen(const std::vector<std::string>& args) {
    int status = kOk;
    const auto file = new_key_file(kName, args, "SITE_KEY.pem", status);
    if (!file) return status;
    const std::string& out = *file;

    PkeyPtr pkey = generate_site_key();
    if (!pkey) return failure(kName, "key generation failed");
    RsaKeyPtr key = rsa_key_from_pkey(pkey.get());
    std::string text = key ? site_public_key_text(*key) : std::string();
    if (text.empty()) return failure(kName, "cannot encode the public key");
    std::string error;
    if (!write_site_key(out, pkey.get(), error)) return failure(kName, error);
    std::printf("%s\n", text.c_str());
    return kOk;
}

const Command keygen_command{
    kName, "make a site key and print its public key text",
    "usage: vtapa site keygen -o SITE_KEY.pem [--force]\n\n"
    "Makes a 2048-bit RSA key with public exponent 17, writes it to SITE_KEY.pem as an\n"
    "unencrypted PEM private key (mode 0600) and prints, on one line, the Base64 text of its\n"
    "public key blob: the server key of the site's entry in the server directory. An\n"
    "existing file is kept unless --force is given.\n\n"
    "Exit status: 0 written; 1 failure; 2 usage error.\n",
    run_keygen};

}  // namespace
}  // namespace vtapa::tool
