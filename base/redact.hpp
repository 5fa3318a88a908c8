// What a log line or an error text may show of a secret: the one rule of both
// programs for names that look like they carry credentials, and the URL and
// text filters built on it. Pure functions; thread-safe.
//
// The rule (IsSecretName): a name is cut into words at every character that
// is not an ASCII letter or digit, and each such word again where its letter
// case turns ("apiKey" -> api Key, "APIKey" -> API Key) or digits begin or
// end. In any letter case, a word is secret when
//   - it contains password, passwd, passphrase, secret, token, credential,
//     signature, jwt, bearer, cookie, session or sessid ("id_token",
//     "X-Amz-Credential", "PHPSESSID", "sessionid"), or
//   - it is pass, pwd, key, keys, auth, sig, sid, otp or hmac, alone or after
//     any of the prefixes api, access, private, client, app, user, db, x,
//     master, new, old and auth ("apikey", "xapikey", "userpass"), so that
//     "monkey", "keyboard", "passage" and "author" stay visible.
// The whole name "code" (an authorization code) is secret too; "zip_code"
// is not. A name that is secret under the rule may still hold nothing secret
// ("pageToken"): a log shows less than it could, never more.
#pragma once

#include <string>
#include <string_view>

namespace velquin::base {

// What takes the place of a hidden value.
inline constexpr std::string_view kRedacted = "REDACTED";
// What takes the place of the user information of a URL.
inline constexpr std::string_view kRedactedUserInfo = "***:***";

bool IsSecretName(std::string_view name);

// A query text ("a=1&token=x") with the value of every pair whose name, once
// percent-decoded, is secret replaced by kRedacted; pairs are separated by
// "&" or ";", and everything else is kept byte for byte.
std::string RedactQuery(std::string_view query);

// One URL, absolute or "//host" relative: its user information
// ("user:password@", up to the path, query or fragment; up to the last "@"
// of the URL when the password itself holds "/", "?" or "#") replaced by
// kRedactedUserInfo, and its query and fragment passed through RedactQuery.
std::string RedactURL(std::string_view url);

// Free text (an error text, a log line): the user information of every URL
// in it ("scheme://user:password@host", the authority running to the next
// blank or quote, so a password holding "/" or "@" goes too) and the value
// of every "name=value" whose name is secret (to the next blank, quote,
// "&", ";", "," or ")", or a whole '...' value, where \' is a quote) replaced.
std::string RedactText(std::string_view text);

}  // namespace velquin::base
