#include "platform/UriUtil.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Accepted {
    const char* uri;
    const char* scheme;
    const char* host;
    unsigned int port;
    const char* path;
};

// Test names show the URI.
void PrintTo(const Accepted& c, std::ostream* out) {
    *out << c.uri;
}

class UriUtilAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(UriUtilAccepts, splitsIntoSchemeHostPortAndPath) {
    const Accepted& c = GetParam();
    String scheme;
    String host;
    unsigned int port = 12345;
    String path = "old";
    String error = "untouched";
    XCode result = UriUtil::splitUri(c.uri, scheme, host, port, path, error);
    ASSERT_TRUE(result.isSuccess()) << c.uri << ": " << error.c_str();
    EXPECT_EQ(scheme, String(c.scheme));
    EXPECT_EQ(host, String(c.host));
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, String(c.path));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriUtilAccepts,
    ::testing::Values(Accepted{"tftp://10.0.0.1/config/unit.cfg", "tftp", "10.0.0.1", 0,
                               "/config/unit.cfg"},
                      Accepted{"http://server:8080/a/b?x=1", "http", "server", 8080, "/a/b?x=1"},
                      Accepted{"HTTPS://Server.Example", "HTTPS", "Server.Example", 0, ""},
                      Accepted{"tftp://[::1]:69/file", "tftp", "[::1]", 69, "/file"},
                      Accepted{"tftp://[fe80::1%25eth0]/f", "tftp", "[fe80::1%25eth0]", 0, "/f"},
                      Accepted{"http://[::1]", "http", "[::1]", 0, ""},
                      Accepted{"http://host:65535/", "http", "host", 65535, "/"},
                      Accepted{"http://host:1/x", "http", "host", 1, "/x"},
                      Accepted{"tftp://host:069/x", "tftp", "host", 69, "/x"},
                      Accepted{"tftp://host/a/b.cfg;type=i", "tftp", "host", 0, "/a/b.cfg;type=i"},
                      Accepted{"ftp://host//double", "ftp", "host", 0, "//double"},
                      Accepted{"tftp://host/dir/", "tftp", "host", 0, "/dir/"},
                      Accepted{"http://server/provision.php?mac=001122", "http", "server", 0,
                               "/provision.php?mac=001122"},
                      Accepted{"http://server/gen.php?f=a/b.cfg#top", "http", "server", 0,
                               "/gen.php?f=a/b.cfg#top"},
                      Accepted{"http://server?x=1", "http", "server", 0, "?x=1"},
                      Accepted{"http://server:8080#part", "http", "server", 8080, "#part"},
                      Accepted{"http://[::1]?x=1", "http", "[::1]", 0, "?x=1"},
                      Accepted{"http://host/a@b/c", "http", "host", 0, "/a@b/c"},
                      Accepted{"http://host/x?mail=a@b", "http", "host", 0, "/x?mail=a@b"}));

struct Refused {
    const char* name;
    std::string uri;
};

void PrintTo(const Refused& c, std::ostream* out) {
    *out << c.name;
}

class UriUtilRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(UriUtilRefuses, withAReasonAndUntouchedOutputs) {
    const Refused& c = GetParam();
    String scheme = "s";
    String host = "h";
    unsigned int port = 7;
    String path = "p";
    String error;
    XCode result =
        UriUtil::splitUri(String(c.uri.data(), c.uri.size()), scheme, host, port, path, error);
    ASSERT_TRUE(result.isErr()) << c.name;
    EXPECT_EQ(result.getValue(), XCode::GENERIC_FAILURE);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(result.getString(), error);
    EXPECT_EQ(scheme, String("s"));
    EXPECT_EQ(host, String("h"));
    EXPECT_EQ(port, 7U);
    EXPECT_EQ(path, String("p"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriUtilRefuses,
    ::testing::Values(
        Refused{"noSchemeSeparator", "server/path"}, Refused{"singleSlash", "tftp:/server/path"},
        Refused{"emptyScheme", "://server/path"}, Refused{"emptyHost", "tftp:///path"},
        Refused{"emptyHostWithPort", "tftp://:69/path"}, Refused{"nothingAfterScheme", "tftp://"},
        Refused{"hostLikeAnOption", "tftp://-l/path"},
        Refused{"hostLikeALongOption", "http://--output-document=x/p"},
        Refused{"blankInHost", "tftp://ser ver/path"},
        Refused{"leadingBlank", "tftp:// server/path"},
        Refused{"tabInHost", "tftp://server\t/path"},
        Refused{"newlineInHost", "tftp://ser\nver/path"},
        Refused{"nulInHost", std::string("tftp://ser\0ver/path", 19)},
        Refused{"deleteInHost", "tftp://server\x7f/path"},
        Refused{"portZero", "tftp://server:0/path"},
        Refused{"portTooLarge", "tftp://server:65536/path"},
        Refused{"portHuge", "tftp://server:99999999999/path"},
        Refused{"portNotNumeric", "tftp://server:tftp/path"},
        Refused{"portWithSign", "tftp://server:+69/path"},
        Refused{"portNegative", "tftp://server:-1/path"},
        Refused{"portEmpty", "tftp://server:/path"},
        Refused{"portWithBlank", "tftp://server: 69/path"}, Refused{"bareIpv6", "tftp://::1/path"},
        Refused{"unterminatedIpv6", "tftp://[::1/path"},
        Refused{"textAfterIpv6", "tftp://[::1]x/path"}, Refused{"emptyIpv6", "tftp://[]/path"},
        Refused{"ipv6PortZero", "tftp://[::1]:0/path"},
        Refused{"ipv6PortEmpty", "tftp://[::1]:/path"},
        Refused{"blankInIpv6", "tftp://[:: 1]/path"},
        Refused{"loginWhereNoneIsTaken", "http://user:pass@host/path"},
        Refused{"userWhereNoneIsTaken", "http://user@host/path"}),
    [](const ::testing::TestParamInfo<Refused>& test) { return std::string(test.param.name); });

TEST(UriUtilTest, errorTextNamesTheReason) {
    String scheme;
    String host;
    unsigned int port = 0;
    String path;
    String error;
    EXPECT_TRUE(UriUtil::splitUri("tftp://-l/x", scheme, host, port, path, error).isErr());
    EXPECT_EQ(error, String("Invalid URI 'tftp://-l/x': host starts with '-'"));
    EXPECT_TRUE(UriUtil::splitUri("tftp://h:70000/x", scheme, host, port, path, error).isErr());
    EXPECT_EQ(error, String("Invalid URI 'tftp://h:70000/x': invalid port '70000'"));
    EXPECT_TRUE(UriUtil::splitUri("h/x", scheme, host, port, path, error).isErr());
    EXPECT_EQ(error, String("Invalid URI 'h/x': missing '://'"));
}

TEST(UriUtilTest, refusalsShowTheLocationWithItsLoginMasked) {
    String scheme;
    String host;
    unsigned int port = 0;
    String path;
    String error;
    EXPECT_TRUE(
        UriUtil::splitUri("http://user:pass@host/x", scheme, host, port, path, error).isErr());
    EXPECT_EQ(error, String("Invalid URI 'http://***@host/x': user or password not accepted here"));
    UriUtil::Parts parts;
    EXPECT_TRUE(UriUtil::splitUri("http://user:S3cret@host:bad/x", parts, error).isErr());
    EXPECT_EQ(error, String("Invalid URI 'http://***@host:bad/x': invalid port 'bad'"));
}

// --- Locations with a login, a query or a fragment -------------------------------------------

struct WithLogin {
    const char* name;
    const char* uri;
    bool given;
    const char* user;
    const char* password;
    const char* host;
    unsigned int port;
    const char* path;
};

void PrintTo(const WithLogin& c, std::ostream* out) {
    *out << c.uri;
}

class UriUtilSplitsLogins : public ::testing::TestWithParam<WithLogin> {};

TEST_P(UriUtilSplitsLogins, intoDecodedUserAndPasswordBesideHostPortAndPath) {
    const WithLogin& c = GetParam();
    UriUtil::Parts parts;
    parts.login.user = "old";
    String error;
    XCode result = UriUtil::splitUri(c.uri, parts, error);
    ASSERT_TRUE(result.isSuccess()) << c.uri << ": " << error.c_str();
    EXPECT_EQ(parts.scheme, String(std::string(c.uri).substr(0, std::string(c.uri).find(':'))));
    EXPECT_EQ(parts.login.given, c.given);
    EXPECT_EQ(parts.login.user, String(c.user));
    EXPECT_EQ(parts.login.password, String(c.password));
    EXPECT_EQ(parts.host, String(c.host));
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, String(c.path));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriUtilSplitsLogins,
    ::testing::Values(
        WithLogin{"none", "http://host/x", false, "", "", "host", 0, "/x"},
        WithLogin{"userAndPassword", "http://user:pass@host/x", true, "user", "pass", "host", 0,
                  "/x"},
        WithLogin{"userOnly", "http://user@host/x", true, "user", "", "host", 0, "/x"},
        WithLogin{"emptyPassword", "http://user:@host/", true, "user", "", "host", 0, "/"},
        WithLogin{"emptyLogin", "http://@host/", true, "", "", "host", 0, "/"},
        WithLogin{"percentEncoded", "http://us%3Aer:p%40ss%2Fw%23rd%3f@host/", true, "us:er",
                  "p@ss/w#rd?", "host", 0, "/"},
        WithLogin{"encodedBlank", "http://user:two%20words@host/", true, "user", "two words",
                  "host", 0, "/"},
        WithLogin{"lastAtEndsTheLogin", "http://user:p@ss@host/", true, "user", "p@ss", "host", 0,
                  "/"},
        WithLogin{"firstColonEndsTheUser", "http://user:pa:ss@host:8080/x", true, "user", "pa:ss",
                  "host", 8080, "/x"},
        WithLogin{"ipv6", "https://u:p@[::1]:8443/x?y=1", true, "u", "p", "[::1]", 8443, "/x?y=1"},
        WithLogin{"withQueryAndFragment", "http://u:p@host/gen.php?mac=1#f", true, "u", "p", "host",
                  0, "/gen.php?mac=1#f"},
        WithLogin{"atInTheQueryIsNoLogin", "http://host/x?mail=a@b", false, "", "", "host", 0,
                  "/x?mail=a@b"},
        WithLogin{"atInThePathIsNoLogin", "http://host/~a@b/x", false, "", "", "host", 0,
                  "/~a@b/x"}),
    [](const ::testing::TestParamInfo<WithLogin>& test) { return std::string(test.param.name); });

struct RefusedLogin {
    const char* name;
    const char* uri;
    const char* error;
};

void PrintTo(const RefusedLogin& c, std::ostream* out) {
    *out << c.name;
}

class UriUtilRefusesLogins : public ::testing::TestWithParam<RefusedLogin> {};

TEST_P(UriUtilRefusesLogins, withTheLoginMaskedInTheText) {
    const RefusedLogin& c = GetParam();
    UriUtil::Parts parts;
    parts.host = "untouched";
    String error;
    XCode result = UriUtil::splitUri(c.uri, parts, error);
    ASSERT_TRUE(result.isErr()) << c.uri;
    EXPECT_EQ(error, String(c.error));
    EXPECT_EQ(result.getString(), error);
    EXPECT_EQ(parts.host, String("untouched"));
    EXPECT_FALSE(parts.login.given);
    EXPECT_EQ(error.indexOf("S3cret"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriUtilRefusesLogins,
    ::testing::Values(
        RefusedLogin{"rawHashInPassword", "http://user:S3cret#1@host/x",
                     "Invalid URI 'http://***@host/x': '?' or '#' before the '@' of a login "
                     "(percent-encode it)"},
        RefusedLogin{"queryWithAtBeforeAnySlash", "http://host?mail=a@b",
                     "Invalid URI 'http://***@b': '?' or '#' before the '@' of a login "
                     "(percent-encode it)"},
        RefusedLogin{"badPercent", "http://user:S3cret%zz@host/x",
                     "Invalid URI 'http://***@host/x': invalid percent-encoding in the login"},
        RefusedLogin{"truncatedPercent", "http://user:S3cret%4@host/x",
                     "Invalid URI 'http://***@host/x': invalid percent-encoding in the login"},
        RefusedLogin{"emptyHost", "http://user:S3cret@/x",
                     "Invalid URI 'http://***@/x': empty host"},
        RefusedLogin{"hostLikeAnOption", "http://user:S3cret@-l/x",
                     "Invalid URI 'http://***@-l/x': host starts with '-'"},
        RefusedLogin{"badPort", "http://user:S3cret@host:bad/x",
                     "Invalid URI 'http://***@host:bad/x': invalid port 'bad'"}),
    [](const ::testing::TestParamInfo<RefusedLogin>& test) {
        return std::string(test.param.name);
    });

struct Masked {
    const char* text;
    const char* masked;
    const char* withoutLogin;
};

void PrintTo(const Masked& c, std::ostream* out) {
    *out << c.text;
}

class UriUtilMasks : public ::testing::TestWithParam<Masked> {};

TEST_P(UriUtilMasks, theLoginAndNothingElse) {
    const Masked& c = GetParam();
    EXPECT_EQ(UriUtil::maskLogin(c.text), String(c.masked));
    EXPECT_EQ(UriUtil::withoutLogin(c.text), String(c.withoutLogin));
    EXPECT_EQ(UriUtil::maskLogin(UriUtil::maskLogin(c.text)), String(c.masked));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriUtilMasks,
    ::testing::Values(
        Masked{"http://user:S3cret@host/x", "http://***@host/x", "http://host/x"},
        Masked{"http://user@host/x", "http://***@host/x", "http://host/x"},
        Masked{"https://u:p@[::1]:8443/x?y=1#z", "https://***@[::1]:8443/x?y=1#z",
               "https://[::1]:8443/x?y=1#z"},
        Masked{"http://user:S3c#r?t@host", "http://***@host", "http://host"},
        Masked{"http://u:p@ss@host/", "http://***@host/", "http://host/"},
        Masked{"HTTP://$(a):$(b)@$(dhcp.66)/x", "HTTP://***@$(dhcp.66)/x", "HTTP://$(dhcp.66)/x"},
        Masked{"http://host/x?mail=a@b", "http://host/x?mail=a@b", "http://host/x?mail=a@b"},
        Masked{"http://host/~a@b/", "http://host/~a@b/", "http://host/~a@b/"},
        Masked{"tftp://host/f", "tftp://host/f", "tftp://host/f"},
        Masked{"not a location @ all", "not a location @ all", "not a location @ all"},
        Masked{"", "", ""}));

TEST(UriUtilTest, markedUriShowsThatALoginGoesWithIt) {
    EXPECT_EQ(UriUtil::markLogin("http://host/x"), String("http://***@host/x"));
    EXPECT_EQ(UriUtil::markLogin("https://[::1]:8443/x?y=1"),
              String("https://***@[::1]:8443/x?y=1"));
    EXPECT_EQ(UriUtil::markLogin("no location"), String("no location"));
}

struct PathPieces {
    const char* path;
    const char* pathOnly;
    const char* withoutFragment;
};

void PrintTo(const PathPieces& c, std::ostream* out) {
    *out << c.path;
}

class UriUtilPaths : public ::testing::TestWithParam<PathPieces> {};

TEST_P(UriUtilPaths, loseQueryAndFragmentOrTheFragmentAlone) {
    const PathPieces& c = GetParam();
    EXPECT_EQ(UriUtil::pathOnly(c.path), String(c.pathOnly));
    EXPECT_EQ(UriUtil::withoutFragment(c.path), String(c.withoutFragment));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriUtilPaths,
    ::testing::Values(PathPieces{"/a/b.cfg;type=i", "/a/b.cfg;type=i", "/a/b.cfg;type=i"},
                      PathPieces{"/gen.php?mac=001122", "/gen.php", "/gen.php?mac=001122"},
                      PathPieces{"/x.cfg#part", "/x.cfg", "/x.cfg"},
                      PathPieces{"/x?q=1#f", "/x", "/x?q=1"}, PathPieces{"/x#f?q=1", "/x", "/x"},
                      PathPieces{"/get.php?f=a/image.tar", "/get.php", "/get.php?f=a/image.tar"},
                      PathPieces{"?x=1", "", "?x=1"}, PathPieces{"", "", ""}));

TEST(UriUtilTest, queryLocationIsRebuiltAsTheRequest) {
    UriUtil::Parts parts;
    String error;
    ASSERT_TRUE(UriUtil::splitUri("http://u:p@server:8080/provision.php?mac=001122#x", parts, error)
                    .isSuccess());
    EXPECT_EQ(UriUtil::buildUri(parts.scheme, parts.host, parts.port,
                                UriUtil::withoutFragment(parts.path)),
              String("http://server:8080/provision.php?mac=001122"));
    EXPECT_EQ(UriUtil::buildUri("http", "server", 0, "?x=1"), String("http://server/?x=1"));
}

struct Built {
    const char* protocol;
    const char* host;
    unsigned int port;
    const char* path;
    const char* uri;
};

void PrintTo(const Built& c, std::ostream* out) {
    *out << c.uri;
}

class UriUtilBuilds : public ::testing::TestWithParam<Built> {};

TEST_P(UriUtilBuilds, withExactlyOneSlashBeforeThePath) {
    const Built& c = GetParam();
    EXPECT_EQ(UriUtil::buildUri(c.protocol, c.host, c.port, c.path), String(c.uri));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UriUtilBuilds,
    ::testing::Values(
        Built{"tftp", "10.0.0.1", 0, "/config/unit.cfg", "tftp://10.0.0.1/config/unit.cfg"},
        Built{"tftp", "10.0.0.1", 0, "config/unit.cfg", "tftp://10.0.0.1/config/unit.cfg"},
        Built{"tftp", "host", 69, "//twice", "tftp://host:69/twice"},
        Built{"http", "host", 8080, "", "http://host:8080/"},
        Built{"http", "host", 0, "/", "http://host/"},
        Built{"tftp", "[::1]", 6969, "f", "tftp://[::1]:6969/f"},
        Built{"tftp", "::1", 0, "/f", "tftp://[::1]/f"},
        Built{"https", "h", 443, "/a/b;type=i", "https://h:443/a/b;type=i"}));

TEST(UriUtilTest, builtUriSplitsBackIntoItsParts) {
    String uri = UriUtil::buildUri("tftp", "[::1]", 12345, "dir/file.cfg");
    String scheme;
    String host;
    unsigned int port = 0;
    String path;
    String error;
    ASSERT_TRUE(UriUtil::splitUri(uri, scheme, host, port, path, error).isSuccess());
    EXPECT_EQ(scheme, String("tftp"));
    EXPECT_EQ(host, String("[::1]"));
    EXPECT_EQ(port, 12345U);
    EXPECT_EQ(path, String("/dir/file.cfg"));
}

TEST(UriUtilTest, originNormalisesCaseAndDefaultPorts) {
    EXPECT_EQ(UriUtil::buildOrigin("HTTP", "Prov.Example", 0), String("http://prov.example:80"));
    EXPECT_EQ(UriUtil::buildOrigin("https", "h", 0), String("https://h:443"));
    EXPECT_EQ(UriUtil::buildOrigin("tftp", "h", 0), String("tftp://h:69"));
    EXPECT_EQ(UriUtil::buildOrigin("http", "::1", 8080), String("http://[::1]:8080"));
    String a;
    String b;
    ASSERT_TRUE(UriUtil::originOf("http://Host/a/manifest", a));
    ASSERT_TRUE(UriUtil::originOf("http://host:80/b/image.bin", b));
    EXPECT_EQ(a, b);
    ASSERT_TRUE(UriUtil::originOf("https://host/b", b));
    EXPECT_NE(a, b);
    EXPECT_FALSE(UriUtil::originOf("no-scheme", b));
    EXPECT_EQ(b, String());
}

TEST(UriUtilTest, originsOfIpv6LoopbackCompareWithOrWithoutBracketsAndLogin) {
    EXPECT_EQ(UriUtil::buildOrigin("http", "[::1]", 0), String("http://[::1]:80"));
    EXPECT_EQ(UriUtil::buildOrigin("HTTP", "::1", 80), UriUtil::buildOrigin("http", "[::1]", 0));
    EXPECT_EQ(UriUtil::buildOrigin("https", "[FE80::1]", 8443),
              UriUtil::buildOrigin("https", "fe80::1", 8443));
    String withLogin;
    String plain;
    ASSERT_TRUE(UriUtil::originOf("https://u:p@[::1]:8443/a", withLogin));
    ASSERT_TRUE(UriUtil::originOf("https://[::1]:8443/b?c=d", plain));
    EXPECT_EQ(withLogin, String("https://[::1]:8443"));
    EXPECT_EQ(withLogin, plain);
    ASSERT_TRUE(UriUtil::originOf("https://127.0.0.1:8443/b", plain));
    EXPECT_NE(withLogin, plain);
    ASSERT_TRUE(UriUtil::originOf("https://[::1]:8444/b", plain));
    EXPECT_NE(withLogin, plain);
}

}  // namespace
