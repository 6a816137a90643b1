// SPDX-License-Identifier: Apache-2.0
// The site server's side of both exchanges, fed any client messages: the first byte picks
// the service (bit 0), the next two the length of message 1, the rest is message 3. Message
// 1 goes out unmasked here and is masked as a client would, so the fuzzer works on plain
// text. The store holds one client, so an authentication can get as far as message 3. An
// exchange answers at most once with a wait, and nothing after its end.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/key_blob.h"
#include "crypto/message_mask.h"
#include "crypto/rsa_envelope.h"
#include "server/site_exchange.h"

namespace {

std::string store_folder;

void remove_store() {
    ::unlink((store_folder + "/store.db").c_str());
    ::rmdir(store_folder.c_str());
}

const vtapa::SiteContext* make_context() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_site_exchange.XXXXXX";
    if (!::mkdtemp(pattern.data())) return nullptr;
    store_folder = pattern;
    std::atexit(remove_store);

    vtapa::RsaKeyPtr site_key = vtapa::generate_key_pair(1024, {});
    vtapa::RsaKeyPtr client_key = vtapa::generate_key_pair(1024, {});
    if (!site_key || !client_key) return nullptr;
    auto store_key = vtapa::store_key_from_site_key(*site_key);
    std::string error;
    static std::unique_ptr<vtapa::SiteStore> store =
        store_key ? vtapa::open_site_store(store_folder + "/store.db", &*store_key, {}, error)
                  : nullptr;
    vtapa::SiteRegistration known;
    known.client_id = "{00000000-0000-4000-8000-000000000001}";
    known.secret = "a secret of the client";
    if (!store || vtapa::encode_public_blob(*client_key, known.public_blob) < 1 ||
        !store->add(known))
        return nullptr;
    static vtapa::SiteContext context;
    if (!vtapa::make_site_context(context, std::move(site_key), vtapa::ReplyKey{},
                                  vtapa::default_message_mask(), vtapa::SiteSwitches{},
                                  store.get()))
        return nullptr;
    return &context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vtapa::SiteContext* context = make_context();
    if (!context) __builtin_trap();
    if (size < 3 || size > 8192) return 0;
    const auto service =
        data[0] & 1 ? vtapa::SiteService::kRegistration : vtapa::SiteService::kAuthentication;
    const std::size_t first = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
    std::vector<std::uint8_t> message1(data + 3, data + 3 + first);
    std::vector<std::uint8_t> message3(data + 3 + first, data + size);
    vtapa::message_mask(message1, context->mask);

    vtapa::SiteExchange exchange(*context, service);
    using Action = vtapa::ExchangeReply::Action;
    const auto reply1 = exchange.on_message(message1);
    if ((reply1.action == Action::kClose) != reply1.body.empty()) __builtin_trap();
    const auto reply3 = exchange.on_message(message3);
    if (reply1.action != Action::kSendAndWait
            ? reply3.action != Action::kClose
            : reply3.action == Action::kSendAndWait ||
                  (reply3.action == Action::kClose) != reply3.body.empty())
        __builtin_trap();
    if (exchange.on_message(message3).action != Action::kClose) __builtin_trap();
    return 0;
}
