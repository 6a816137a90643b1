// SPDX-License-Identifier: Apache-2.0
// What the exports make of every way the reference site server can answer, and of the site
// records the answers leave: one table of server behaviours with the outcome of an
// authentication and of a registration under each, then the records kept, used and removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_fixture.h"

namespace vtapa::test {
namespace {

using Outcome = AuthWorld::Outcome;

TEST_F(AuthTest, OutcomeOfEachServerBehaviour) {
    world().generate();
    {
        auto server = world().serve(kBank, "behaviours.db");
        ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));
    }
    const std::string bank = url_of(kBank, "/page");
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        Outcome authentication;
        Outcome registration;
    } cases[] = {
        {"a site in its normal state", {}, {1, 0}, {0, 0}},
        {"under maintenance", {"--maintenance"}, {0, 0}, {0, 0}},
        {"client unsupported", {"--unsupported"}, {0, 0}, {0, 0}},
        {"status digit 0", {"--status", "0"}, {0, 0}, {0, 0}},
        {"null in place of the secret", {"--null"}, {2, 0}, {0, 0}},
        {"badpassword", {"--badpassword"}, {3, 0}, {0, 0}},
        {"a secret other than the stored one", {"--wrong-secret"}, {3, 0}, {0, 0}},
        {"closes on message 1", {"--close-after", "1"}, {-1, 0xC00201F9}, {-1, 0xC0020261}},
        {"closes after message 2", {"--close-after", "2"}, {-1, 0xC00201FF}, {-1, 0xC0020269}},
        {"closes on message 3", {"--close-after", "3"}, {-1, 0xC00201FF}, {-1, 0xC0020269}},
        {"message 2 of the wrong kind", {"--second-kind", "3"}, {-1, 0xC00201FA}, {-1, 0xC0020262}},
        // Authentication lets the fourth field pass up to 5; registration does not.
        {"fourth header field 5", {"--fourth-field", "5"}, {1, 0}, {-1, 0xC0020262}},
        // The last header of authentication is not examined.
        {"SUCCESS under a wrong header", {"--final-kind", "7"}, {1, 0}, {-1, 0xC002026A}},
        {"not SUCCESS", {"--final-text", "FAILURE"}, {1, 0}, {-1, 0xC002026B}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = world().serve(kBank, "behaviours.db", c.switches);
        const std::size_t before = world().records().size();
        EXPECT_EQ(world().authenticate(bank), c.authentication);
        EXPECT_EQ(world().records().size(), before) << "authentication keeps the records";
        EXPECT_EQ(world().register_at(url_of(kBank)), c.registration);
        EXPECT_EQ(world().records().size(), before + (c.registration.result == 0 ? 1 : 0));
    }

    // No server at all, and no site at all.
    EXPECT_EQ(world().authenticate(bank), (Outcome{-1, 0xC00201F7}));
    EXPECT_EQ(world().authenticate(url_of(kSilent)), (Outcome{-1, 0xC0020203}));
    EXPECT_EQ(world().register_at(url_of(kSilent)), (Outcome{-1, 0xC002025F}));
    EXPECT_EQ(world().authenticate("http://unlisted.test/"), (Outcome{0, 0}));
    EXPECT_EQ(world().register_at("http://unlisted.test/"), (Outcome{-1, 0xC0020277}));
}

TEST_F(AuthTest, TwoRegistrationsAtOneSiteUseTheFirst) {
    world().generate();
    {
        auto server = world().serve(kBank, "two.db");
        ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));
        ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));
    }
    const SiteList list = world().records();
    ASSERT_EQ(list.size(), 3u);
    const std::string first = list[1].client_id, second = list[2].client_id;
    ASSERT_NE(first, second);
    {
        // Were the second one used, the site would call it stale.
        auto server = world().serve(kBank, "two.db", {"--enabled-for", second});
        EXPECT_EQ(world().authenticate(url_of(kBank)), (Outcome{1, 0}));
    }
    {
        // The first is called stale, but its site identifier is not unique in the list:
        // nothing is removed.
        auto server = world().serve(kBank, "two.db", {"--enabled-for", first});
        EXPECT_EQ(world().authenticate(url_of(kBank)), (Outcome{0, 0}));
    }
    EXPECT_EQ(world().records().size(), 3u);
}

TEST_F(AuthTest, StaleRecordIsRemovedAndAnUnknownOneKept) {
    world().generate();
    {
        auto server = world().serve(kBank, "stale.db");
        ASSERT_EQ(world().register_at(url_of(kBank)), (Outcome{0, 0}));
    }
    {
        // A site that answers "no record": the record stays.
        auto server = world().serve(kBank, "stale.db", {"--no-record"});
        EXPECT_EQ(world().authenticate(url_of(kBank)), (Outcome{0, 0}));
        EXPECT_EQ(world().records().size(), 2u);
    }
    {
        auto server = world().serve(kBank, "stale.db", {"--enabled"});
        EXPECT_EQ(world().authenticate(url_of(kBank)), (Outcome{2, 0}));
        EXPECT_EQ(world().records().size(), 1u);
        // Without a record the answer is the same, and nothing changes.
        EXPECT_EQ(world().authenticate(url_of(kBank)), (Outcome{2, 0}));
        EXPECT_EQ(world().records().size(), 1u);
    }
}

}  // namespace
}  // namespace vtapa::test
