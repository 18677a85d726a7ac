// The player page as served: index.html with the access token in the links
// to its files, an import map that gives every module of the page the same
// token (a module's own imports are plain relative names, which would reach
// the server without it), and a nonce that lets the Content-Security-Policy
// run that one inline map and nothing else inline. Free functions on
// values; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nimbo_server {

// index.html with {{token}} replaced by `encodedToken` (already
// percent-encoded), {{nonce}} by `nonce` and {{importmap}} by the map of
// every .js asset "/assets/NAME" to "/assets/NAME?token=...".
// REQUIRES: `nonce` is letters and digits only.
std::string IndexPage(std::string_view encodedToken, std::string_view nonce);

// The page's Content-Security-Policy with `nonce` for its import map.
std::string PageSecurityPolicy(std::string_view nonce);

}  // namespace nimbo_server
