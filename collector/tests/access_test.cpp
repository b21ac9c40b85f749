// Who gets in: the sessions the login begins and how they end, the check that a change comes from
// the collector's own pages, and the decisions on what a request carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/access.h"
#include "collector/sessions.h"

namespace collector {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const Sessions::Clock::time_point kStart = Sessions::Clock::now();

bool Hex(const std::string& text, std::size_t digits) {
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Sessions, ABegunSessionIsFoundByItsIdAloneUntilItEnds) {
    Sessions sessions;
    const Session first = sessions.Begin(kStart);
    const Session second = sessions.Begin(kStart);
    EXPECT_TRUE(Hex(first.id, 64)) << first.id;
    EXPECT_TRUE(Hex(first.csrf, 64)) << first.csrf;
    EXPECT_NE(first.id, first.csrf);
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first.csrf, second.csrf);

    const auto found = sessions.Find(first.id, kStart);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, first.id);
    EXPECT_EQ(found->csrf, first.csrf);
    for (const std::string& wrong : {std::string(), first.csrf, first.id.substr(0, 63),
                                     first.id + "0", std::string(64, '0')}) {
        EXPECT_FALSE(sessions.Find(wrong, kStart)) << wrong;
    }

    sessions.End(first.id);
    EXPECT_FALSE(sessions.Find(first.id, kStart));
    EXPECT_TRUE(sessions.Find(second.id, kStart));  // ending one ends no other
}

TEST(Sessions, ASessionEndsWhenIdleAndAtTheLatestHoursAfterTheLogin) {
    Sessions sessions;  // idle for 2 hours, or 12 hours after the login
    const Session idle = sessions.Begin(kStart);
    EXPECT_TRUE(sessions.Find(idle.id, kStart + hours(2) - seconds(1)));
    // Found then, so idle from then on: more than 2 hours after the login, but not idle for 2.
    EXPECT_TRUE(sessions.Find(idle.id, kStart + hours(4) - seconds(2)));
    EXPECT_FALSE(sessions.Find(idle.id, kStart + hours(6) - seconds(2)));
    EXPECT_FALSE(sessions.Find(idle.id, kStart + hours(6) - seconds(3)));  // it has ended

    const Session used = sessions.Begin(kStart);
    for (auto at = kStart; at < kStart + hours(12); at += minutes(90)) {
        EXPECT_TRUE(sessions.Find(used.id, at)) << (at - kStart) / minutes(1) << " minutes";
    }
    EXPECT_FALSE(sessions.Find(used.id, kStart + hours(12)));
}

TEST(Sessions, ALoginPastTheBoundEndsTheOldestLiveSession) {
    Sessions sessions({.idle = seconds(10), .absolute = hours(1), .most = 2});
    const Session oldest = sessions.Begin(kStart);
    const Session idle = sessions.Begin(kStart + seconds(1));
    EXPECT_TRUE(sessions.Find(oldest.id, kStart + seconds(9)));
    // At 12 seconds the second session has been idle for 11 and ended; it takes no room, so a
    // new login ends no live session.
    const Session third = sessions.Begin(kStart + seconds(12));
    EXPECT_TRUE(sessions.Find(oldest.id, kStart + seconds(12)));
    EXPECT_TRUE(sessions.Find(third.id, kStart + seconds(12)));
    EXPECT_FALSE(sessions.Find(idle.id, kStart + seconds(12)));

    const Session fourth = sessions.Begin(kStart + seconds(13));
    EXPECT_FALSE(sessions.Find(oldest.id, kStart + seconds(13)));  // the oldest login, though used
    EXPECT_TRUE(sessions.Find(third.id, kStart + seconds(13)));
    EXPECT_TRUE(sessions.Find(fourth.id, kStart + seconds(13)));
}

TEST(Sessions, TwoHundredAndFiftySixAreKeptByDefault) {
    Sessions sessions;
    std::vector<Session> begun;
    for (int i = 0; i < 257; ++i) begun.push_back(sessions.Begin(kStart));
    EXPECT_FALSE(sessions.Find(begun[0].id, kStart));
    EXPECT_TRUE(sessions.Find(begun[1].id, kStart));
    EXPECT_TRUE(sessions.Find(begun[256].id, kStart));
}

TEST(SameOrigin, OnlyTheCollectorsOwnSchemeHostAndPortPass) {
    struct Case {
        const char* origin;
        const char* referer;
        const char* host;
        bool tls;
        bool same;
    };
    for (const Case& c : std::vector<Case>{
             {"http://127.0.0.1:8642", "", "127.0.0.1:8642", false, true},
             {"HTTP://127.0.0.1:8642", "", "127.0.0.1:8642", false, true},
             {"http://127.0.0.1:9999", "", "127.0.0.1:8642", false, false},  // another port
             {"http://127.0.0.1", "", "127.0.0.1:8642", false, false},
             {"https://127.0.0.1:8642", "", "127.0.0.1:8642", false, false},
             {"http://127.0.0.2:8642", "", "127.0.0.1:8642", false, false},
             {"null", "http://127.0.0.1:8642/", "127.0.0.1:8642", false, false},
             {"http://127.0.0.1:8642/", "", "127.0.0.1:8642", false, false},  // no path in one
             {"http://127.0.0.1:8642:8642", "", "127.0.0.1:8642", false, false},
             {"http://127.0.0.1:", "", "127.0.0.1:", false, false},
             {"http://", "", "", false, false},
             // The Origin decides when there is one; the Referer is read only when there is not.
             {"http://127.0.0.1:9999", "http://127.0.0.1:8642/", "127.0.0.1:8642", false, false},
             {"", "http://127.0.0.1:8642/groups/0123456789abcdef?a=b#c", "127.0.0.1:8642", false,
              true},
             {"", "http://127.0.0.1:8642", "127.0.0.1:8642", false, true},
             {"", "http://127.0.0.1:8642?x", "127.0.0.1:8642", false, true},
             {"", "http://127.0.0.1:9999/", "127.0.0.1:8642", false, false},
             {"", "http://127.0.0.1:8642@evil.example/", "127.0.0.1:8642", false, false},
             {"", "http://evil.example\\@127.0.0.1:8642/", "127.0.0.1:8642", false, false},
             {"", "http://evil.example/http://127.0.0.1:8642/", "127.0.0.1:8642", false, false},
             {"", "/groups", "127.0.0.1:8642", false, false},
             {"", "", "127.0.0.1:8642", false, false},  // neither header
             // Behind TLS the scheme is https, and a missing port is the scheme's own.
             {"https://Collector.Example.com", "", "collector.example.COM", true, true},
             {"https://collector.example.com:443", "", "collector.example.com", true, true},
             {"https://collector.example.com", "", "collector.example.com:443", true, true},
             {"http://collector.example.com", "", "collector.example.com", true, false},
             {"https://collector.example.com", "", "collector.example.com", false, false},
             {"https://collector.example.com:8443", "", "collector.example.com", true, false},
             {"http://collector.example.com:80", "", "collector.example.com", false, true},
             {"https://collector.example.com.evil", "", "collector.example.com", true, false},
             {"http://[::1]:8642", "", "[::1]:8642", false, true},
             {"http://[::2]:8642", "", "[::1]:8642", false, false},
             {"http://[::1]", "", "[::1]:8642", false, false},
             {"http://[::1]x8642", "", "[::1]:8642", false, false},
             {"http://[::1:8642", "", "[::1:8642", false, false},
             // The Host header must itself name one place.
             {"http://127.0.0.1:8642", "", "", false, false},
             {"http://a", "", "a, b", false, false},
             {"http://::1:8642", "", "::1:8642", false, false},
             {"http://a:99999", "", "a:99999", false, false},
         }) {
        EXPECT_EQ(SameOrigin(c.origin, c.referer, c.host, c.tls), c.same)
            << "Origin " << c.origin << ", Referer " << c.referer << ", Host " << c.host
            << (c.tls ? ", TLS" : "");
    }
}

TEST(Access, AChangeNeedsTheBearerOrTheSessionWithItsCsrfTokenFromTheOwnOrigin) {
    const std::string token(64, 't');
    const std::string bearer = "Bearer " + token;
    const Session session{std::string(64, 'i'), std::string(64, 'c')};
    const Session* none = nullptr;
    struct Case {
        std::string authorization;
        const Session* session;
        std::string csrf;
        bool sameOrigin;
        Access change;
    };
    for (const Case& c : std::vector<Case>{
             {bearer, none, "", false, Access::kAllowed},
             {bearer, &session, "", false, Access::kAllowed},
             {"Bearer " + std::string(64, 'x'), &session, session.csrf, true,
              Access::kNotSignedIn},  // a wrong bearer is not made good by a cookie
             {bearer + "x", none, "", true, Access::kNotSignedIn},
             {"Bearer ", none, "", true, Access::kNotSignedIn},
             {"", none, "", true, Access::kNotSignedIn},
             {"", none, session.csrf, true, Access::kNotSignedIn},
             {"", &session, session.csrf, true, Access::kAllowed},
             {"Basic eDp5", &session, session.csrf, true, Access::kAllowed},
             {"", &session, "", false, Access::kForged},  // the cookie alone
             {"", &session, "", true, Access::kForged},
             {"", &session, session.csrf, false, Access::kForged},
             {"", &session, std::string(64, 'd'), true, Access::kForged},
             {"", &session, session.id, true, Access::kForged},  // the cookie is not the token
             {"", &session, session.csrf.substr(1), true, Access::kForged},
         }) {
        EXPECT_EQ(MayChange({c.authorization, c.session}, c.csrf, c.sameOrigin, token), c.change)
            << "Authorization " << c.authorization << ", " << (c.session ? "a" : "no")
            << " session, csrf " << c.csrf << (c.sameOrigin ? ", same origin" : "");
    }
}

TEST(Access, AReadNeedsTheBearerOrTheSession) {
    const std::string token(64, 't');
    const Session session{std::string(64, 'i'), std::string(64, 'c')};
    EXPECT_EQ(MayRead({"Bearer " + token, nullptr}, token), Access::kAllowed);
    EXPECT_EQ(MayRead({"", &session}, token), Access::kAllowed);
    EXPECT_EQ(MayRead({"Bearer " + std::string(64, 'x'), &session}, token), Access::kNotSignedIn);
    EXPECT_EQ(MayRead({"", nullptr}, token), Access::kNotSignedIn);
    EXPECT_EQ(MayRead({"Bearer" + token, nullptr}, token), Access::kNotSignedIn);
}

}  // namespace
}  // namespace collector
