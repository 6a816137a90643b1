// SPDX-License-Identifier: Apache-2.0
// The server side of the two exchanges, as functions from a received message body to the
// reply body, with the little state one connection carries between its messages. The
// socket loop (site_server.h) frames, sends and closes; nothing here touches a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/wiped.h"
#include "crypto/blowfish.h"
#include "crypto/rsa_key.h"
#include "protocol/messages.h"
#include "protocol/reply_key.h"
#include "protocol/shared_keys.h"
#include "server/site_store.h"

namespace vtapa {

// How the site answers: normally, or like a site in another state, so that every path of a
// client can be reached from outside.
struct SiteSwitches {
    enum class First { kNormal, kMaintenance, kUnsupported, kEnabled, kNoRecord };
    enum class Payload { kSecret, kNull, kBadPassword, kWrongSecret };

    First first = First::kNormal;          // the answer to message 1 of authentication
    std::vector<std::string> enabled_for;  // the enabled keyword for these clients only
    char status = '1';                     // the status digit of the last authentication reply
    Payload payload = Payload::kSecret;    // what follows the status digit
    // 0: answer every message; 1 or 3: close on receiving that message without answering;
    // 2: close after sending message 2 without reading message 3.
    int close_after = 0;
    std::uint32_t fourth_field = 0;                // the fourth field of every reply header
    std::optional<std::uint32_t> second_kind;      // the kind of the message 2 header
    std::optional<std::uint32_t> final_kind;       // the kind of the last reply's header
    std::optional<std::string> registration_text;  // in place of the success word
};

// What every connection of one server shares; read-only once the server runs.
struct SiteContext {
    RsaKeyPtr site_key;  // private
    // A copy of site_key for each worker thread (add_worker_keys), used by the exchanges run
    // on that thread. OpenSSL 3.0 makes the operations on one key object take turns at its
    // lock, and blinds with a lock for every thread but the first, which halved the private
    // operations of eight workers sharing one object.
    std::vector<RsaKeyPtr> worker_keys;
    // During a key rotation, the key before site_key (private), with its copies: a message
    // sealed to either opens. Null otherwise.
    RsaKeyPtr previous_key;
    std::vector<RsaKeyPtr> previous_worker_keys;
    // Fingerprints of both keys (site_key_fingerprint), for the last-use column.
    std::string key_id, previous_key_id;
    // Where authentications are noted; none: not noted.
    RegistrationUses* uses = nullptr;
    Wiped<BlowfishState> reply_state;  // set up with the reply key
    MessageMask mask;
    SiteSwitches switches;
    SiteStore* store = nullptr;

    SiteContext() = default;
    SiteContext(const SiteContext&) = delete;
    SiteContext& operator=(const SiteContext&) = delete;
};

// Fills a context from the key, the reply key and the store; false on a key setup failure.
bool make_site_context(SiteContext& context, RsaKeyPtr site_key, const ReplyKey& reply_key,
                       const MessageMask& mask, const SiteSwitches& switches, SiteStore* store);

// Adds the previous key of a key rotation to context; false when it has no private part.
bool add_previous_key(SiteContext& context, RsaKeyPtr previous_key);

// Gives context a copy of its site key (and previous key) for each of count workers; false
// when one cannot be made.
bool add_worker_keys(SiteContext& context, unsigned count);

// The fingerprint of a site key: the first 16 hexadecimal digits of the SHA-256 digest of
// its public key blob, as `site admin` shows it; empty on failure.
std::string site_key_fingerprint(const RsaKey& key);
// Tells the exchanges that run on this thread from now on that worker_keys[slot] is theirs
// (the thread's own OpenSSL objects); other threads use site_key.
void set_worker_slot(unsigned slot);

enum class SiteService { kAuthentication, kRegistration };

// What a message does with the store: nothing, a lookup (SiteStore::find), or a write.
enum class StoreUse { kNone, kLookup, kWrite };

struct ExchangeReply {
    enum class Action {
        kClose,        // send nothing, close the connection
        kSendAndWait,  // send body, then wait for the next message
        kSendAndEnd,   // send body, then end the connection
    };
    Action action = Action::kClose;
    std::vector<std::uint8_t> body;  // unframed
};

// What an exchange came to, for the metrics.
enum class ExchangeOutcome {
    kUnfinished,    // the peer went or ran out of time before the end
    kAnswered,      // authentication: the last reply went out
    kNotice,        // authentication: a keyword or the maintenance notice
    kNoRecord,      // authentication: a client without a record, told to register
    kRegistered,    // registration: stored and answered
    kRefused,       // a malformed or out-of-order message
    kStoreError,    // the store failed: authentication got the maintenance notice
    kClosedAsTold,  // a switch said to close
    kUnknownClient  // authentication: a record the store does not know, told to drop it
};

class SiteExchange {
  public:
    SiteExchange(const SiteContext& context, SiteService service);
    SiteExchange(const SiteExchange&) = delete;
    SiteExchange& operator=(const SiteExchange&) = delete;

    // The reply to the next message of the exchange; kClose for anything malformed, out of
    // order, or after the exchange ended. The body may be changed (it is decrypted in place).
    ExchangeReply on_message(std::span<std::uint8_t> body);

    // Message 1 of authentication in two halves, for a lookup made elsewhere (an event
    // loop's own connection to the database), while next_message_store_use() is kLookup.
    // The first takes the message up to the lookup: nullopt when the reply needs the
    // client's registration (client_id() names it), else the reply, as on_message() gives
    // it. The second takes what the lookup fetched (the row is opened on the way) and makes
    // the reply; a store error gives the maintenance notice, as on_message() does.
    std::optional<ExchangeReply> lookup_first(std::span<std::uint8_t> body);
    ExchangeReply lookup_done(FetchedRow& fetched);

    // The largest body the next message may have; a longer frame is refused unread.
    std::size_t max_body() const;
    // What the next message does with the store (which may wait on a disk or a database
    // server): message 1 of authentication looks a registration up, message 3 of
    // registration adds one.
    StoreUse next_message_store_use() const;

    // For the log: what the exchange came to so far, and the client it was with (empty
    // until known). Never a secret or key.
    const std::string& outcome() const { return outcome_; }
    const std::string& client_id() const { return client_id_; }
    ExchangeOutcome outcome_kind() const { return kind_; }
    // After kStoreError: the store's failure, with the database's words.
    const StoreError& store_error() const { return store_error_; }
    // Whether the client sealed to the previous key of a rotation.
    bool used_previous_key() const { return used_previous_key_; }
    // The client messages taken so far, answered or not.
    int messages_taken() const { return received_; }

  private:
    ExchangeReply after_lookup(StoreLookup found, const StoreError& error);
    ExchangeReply authentication_confirmation(std::span<std::uint8_t> body);
    ExchangeReply registration_request(std::span<std::uint8_t> body);
    ExchangeReply registration_submission(std::span<std::uint8_t> body);
    ExchangeReply refuse(const char* why, ExchangeOutcome kind = ExchangeOutcome::kRefused);
    ExchangeReply end_with(ExchangeReply reply, const char* what, ExchangeOutcome kind);
    ExchangeReply seal_second_message(std::span<const std::uint8_t> plain, const char* what);
    const RsaKey& site_key() const;
    const RsaKey* previous_key() const;
    // Opens a message sealed to the site key, or else to the previous key.
    bool open_to_either_key(std::span<const std::uint8_t> sealed, WipedBytes& out);
    ExchangeReply store_failed(const char* what, const StoreError& error);

    const SiteContext& context_;
    SiteService service_;
    int received_ = 0;  // client messages taken so far
    bool ended_ = false;
    WipedArray<kSessionKeyLength> session_key_;
    Wiped<BlowfishState> session_state_;
    RsaKeyPtr client_key_;
    SiteRegistration record_;  // the client's registration, made or found
    std::string client_id_;
    std::string outcome_ = "no message";
    ExchangeOutcome kind_ = ExchangeOutcome::kUnfinished;
    StoreError store_error_;
    bool used_previous_key_ = false;
    bool lookup_wanted_ = false;  // lookup_first() asked for the registration
};

// A fresh random client identifier, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in capitals
// (a version 4 GUID); empty when the random source fails.
std::string random_client_id();

}  // namespace vtapa
