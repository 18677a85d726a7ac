#include "nimbo-server/IndexPage.h"

#include "nimbo-server/Assets.h"

namespace nimbo_server {
namespace {

void ReplaceAll(std::string* text, std::string_view mark,
                std::string_view value) {
  for (std::size_t at = text->find(mark); at != std::string::npos;
       at = text->find(mark, at + value.size())) {
    text->replace(at, mark.size(), value);
  }
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         text.substr(text.size() - end.size()) == end;
}

// Asset names are plain file names (letters, digits, '.', '-', '_'), and the
// token is percent-encoded: neither needs escaping in JSON or HTML.
std::string ImportMap(std::string_view encodedToken) {
  std::string map = "{\"imports\":{";
  bool first = true;
  for (const Asset* a = AssetsBegin(); a != AssetsEnd(); ++a) {
    if (!EndsWith(a->name, ".js")) continue;
    if (!first) map += ',';
    first = false;
    map += "\"/assets/";
    map += a->name;
    map += "\":\"/assets/";
    map += a->name;
    map += "?token=";
    map += encodedToken;
    map += '"';
  }
  map += "}}";
  return map;
}

}  // namespace

std::string IndexPage(std::string_view encodedToken, std::string_view nonce) {
  const Asset* page = FindAsset("index.html");
  std::string body(page->Body());
  // The map first: it holds the token, which holds no mark.
  ReplaceAll(&body, "{{importmap}}", ImportMap(encodedToken));
  ReplaceAll(&body, "{{token}}", encodedToken);
  ReplaceAll(&body, "{{nonce}}", nonce);
  return body;
}

std::string PageSecurityPolicy(std::string_view nonce) {
  // Media Source Extensions play from blob: URLs; everything else comes
  // from the server itself.
  return "default-src 'self'; script-src 'self' 'nonce-" + std::string(nonce) +
         "'; media-src 'self' blob:; img-src 'self' data: blob:; "
         "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

}  // namespace nimbo_server
