#pragma once

#include "platform/String.h"
#include "platform/XCode.h"

// The device contract: every declaration below is part of the interface.
#pragma GCC visibility push(default)

namespace UriUtil {

// The user and password written before the host ("http://user:password@host/"), with their
// percent-encoding undone. `given` is true whenever the location had an "@" before its host, also
// for an empty user and password.
struct Login {
    bool given = false;
    String user;
    String password;
};

// A location in its parts. `path` is everything after the host and port as written: the path
// with its ";" parameters, its query ("?...") and its fragment ("#..."), so that
// buildUri(scheme, host, port, path) gives back the location without its login.
struct Parts {
    String scheme;
    Login login;
    String host;
    unsigned int port = 0;
    String path;
};

// What a log shows in place of a location's user and password.
extern const char* const MASKED_LOGIN;

// Splits scheme://[user[:password]@]host[:port][path]. The authority runs to the first '/'; its
// last '@' ends the login, whose first ':' separates user and password. Without a '/', a '?' or
// '#' after the host starts the path. The host may be an IPv6 literal in brackets (kept with its
// brackets). A missing port gives 0. Refused, with a readable text in `error` that shows the
// location with its login masked: no "://", an empty scheme or host, a host that starts with
// '-' or holds blanks or control characters, a port that is not a number from 1 to 65535, a
// login holding a raw '?' or '#' (a query's "@" and a password's '#' cannot be told apart; they
// must be percent-encoded), a '%' not followed by two hex digits in the login. `parts` is left
// as it was on refusal.
[[nodiscard]] XCode splitUri(const String& uri, Parts& parts, String& error);
// The same for callers that have no use for a login: a location with one is refused, so that
// no user or password is dropped unnoticed or passed on inside a URI.
[[nodiscard]] XCode splitUri(const String& uri, String& scheme, String& host, unsigned int& port,
                             String& path, String& error);
// scheme://host[:port]/path with exactly one slash between host and path; port 0 means none.
String buildUri(const String& protocol, const String& host, unsigned int port, const String& path);

// `path` (as split) without its query and fragment: the part that names the file.
String pathOnly(const String& path);
// `path` (as split) without its fragment: what a request sends. A fragment is the client's own
// and never goes to a server.
String withoutFragment(const String& path);

// `text` with the login of its authority replaced by MASKED_LOGIN ("http://***@host/x"), under the
// same rule as splitUri; unchanged when it has none or is no location. For every log line,
// transfer-log line and record that shows a location.
String maskLogin(const String& text);
// `uri` without the login of its authority ("http://host/x"); unchanged when it has none.
String withoutLogin(const String& uri);
// `uri`, built from parts without a login, showing that one goes with it: "http://***@host/x".
String markLogin(const String& uri);

// The origin of a location: "scheme://host:port" with scheme and host in lower case and the
// scheme's default port written out (port 0 means the default: 80 for http, 443 for https, 69
// for tftp), so that http://Host/ and http://host:80/ have the same origin. An IPv6 host gets its
// brackets whether it came with them or not. Credentials given for one origin are sent to no
// other.
String buildOrigin(const String& scheme, const String& host, unsigned int port);
// The origin of `uri`, login or not; false (origin left empty) when it cannot be split.
bool originOf(const String& uri, String& origin);

}  // namespace UriUtil

#pragma GCC visibility pop
