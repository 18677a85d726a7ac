/*
 * Reads a site's TOML configuration into a SiteConfig and gathers the faults of its values, so
 * that one attempt shows them together. LoadSiteConfig takes the file's text and passes it to
 * ParseSiteConfig, which walks the root table, hands each camera's table to ReadCamera and then
 * compares the cameras with one another. One Faults object is passed down through these steps, and
 * the caller's `config` is assigned only when it has stayed empty, so a refused file leaves the
 * caller's values as they were. Relative paths are resolved against the configuration's folder
 * before they are checked, so what is checked is what is kept.
 */
#include "nimbo-server/SiteConfig.h"

#include <toml++/toml.h>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Nimbo/HostMedia/Recorder.h"
#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/RecordStore/RetentionPolicy.h"
#include "Nimbo/RecordStore/SegmentStore.h"
#include "Nimbo/RecordStore/StoreName.h"
#include "nimbo-server/ListenAddress.h"

namespace nimbo_server {
namespace {

using Nimbo::HostMedia::InputText;

// Counted in bytes, as std::string::size does: 100 two-byte UTF-8 letters just fit.
constexpr std::size_t kMaxNameBytes = 200;

// Gathers the faults, each with the file and line.
class Faults {
 public:
  explicit Faults(std::string path) : path_(std::move(path)) {}
  void Add(const toml::source_region& where, const std::string& what) {
    Add(static_cast<int>(where.begin.line), what);
  }
  // The line break goes before each fault but the first, so the text ends without one. An entry is
  // never empty, which lets any() judge by the text alone.
  void Add(int line, const std::string& what) {
    text_ += (text_.empty() ? "" : "\n") + path_ + ":" + std::to_string(line) +
             ": " + what;
  }
  bool any() const { return !text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string path_;
  std::string text_;
};

// The article is part of the name, as callers put it straight after "not ".
const char* TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    default:
      return "a date or time";
  }
}

// The string at `node`, or a fault saying what it is instead.
bool String(const toml::node& node, const std::string& key, Faults* faults,
            std::string* out) {
  // Nothing is converted: `name = 5` is a fault, `out` keeps its value, and the callers skip their
  // further checks of that key.
  if (const auto* s = node.as_string()) {
    *out = s->get();
    return true;
  }
  faults->Add(node.source(),
              "'" + key + "' must be a string, not " + TypeName(node));
  return false;
}

// A URL or path as a message may say it: InputText's form, and of text
// that is no well-formed URL ("rtsp:/user:pw@h", "rtsp//user:pw@h")
// nothing up to its last '@', which may be a password typed wrongly.
std::string Shown(const std::string& url) {
  const std::string text = InputText(url);
  // The last '@' counts, since a password may hold one itself: "u:p@w@h" is shown as "...h".
  const std::size_t at = text.rfind('@');
  return at == std::string::npos ? text : "..." + text.substr(at + 1);
}

// A live URL with its scheme in lower case ("RTSP://" is "rtsp://"), so
// that the source is opened as it was checked and two spellings of one
// camera are seen as one. Other text is returned as it is.
std::string WithLowerScheme(std::string url) {
  if (!Nimbo::HostMedia::IsLiveInput(url)) return url;
  const std::size_t end = url.find("://");
  for (std::size_t i = 0; i < end; ++i) {
    url[i] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  }
  return url;
}

// Bytes from 0x80 up pass, so UTF-8 names are accepted; without the cast they would be negative
// where char is signed, and refused.
bool Printable(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// What is wrong with a camera's source URL, or empty. Says the URL only
// through InputText.
std::string UrlFault(const std::string& url) {
  // Each text returned continues a sentence that ReadCamera begins with the key, as in "'url' is
  // empty".
  if (url.empty()) return "is empty";
  if (!Printable(url) || url.find(' ') != std::string::npos) {
    return "holds spaces or control characters";
  }
  if (!Nimbo::HostMedia::IsLiveInput(url)) {
    // A file looped for demos: it must be there, as a missing camera
    // cannot be told from a typing error in its name.
    const bool fileUrl = url.compare(0, 5, "file:") == 0;
    if (fileUrl && url.compare(0, 8, "file:///") != 0) {
      return "'" + Shown(url) +
             "' is neither a camera's URL (rtsp://, rtsps://, udp://, "
             "rtp://, srt://, tcp://, http://, https://) nor a file "
             "(file:///PATH, or a path)";
    }
    std::error_code ec;
    const std::filesystem::path file(fileUrl ? url.substr(7) : url);
    if (!std::filesystem::is_regular_file(file, ec)) {
      return "names the file '" + Shown(file.string()) +
             "' to loop, which does not exist or is not a file";
    }
    return std::string();
  }
  std::string scheme = url.substr(0, url.find("://"));
  for (char& c : scheme) c = static_cast<char>(std::tolower(c));
  static const std::set<std::string> kSchemes = {
      "rtsp", "rtsps", "udp", "rtp", "srt", "tcp", "http", "https"};
  if (kSchemes.count(scheme) == 0) {
    return "'" + Shown(url) + "' has the scheme '" + scheme +
           "', not one of rtsp, rtsps, udp, rtp, srt, tcp, http, https";
  }
  const std::string rest = url.substr(url.find("://") + 3);
  // The search runs backwards from the end of the host part, so an '@' in the path is not taken
  // for the end of a password. In "u:p@cam:554/live@1" the first '/' is at 11 and the '@' found is
  // at 3.
  const std::size_t at = rest.rfind('@', rest.find_first_of("/?#"));
  // From 4 up to 11 that leaves "cam:554". With no '/', '?' or '#' the length comes out larger
  // than the text, and substr takes all that is left.
  const std::string host = rest.substr(
      at == std::string::npos ? 0 : at + 1,
      rest.find_first_of("/?#", at == std::string::npos ? 0 : at + 1) -
          (at == std::string::npos ? 0 : at + 1));
  // udp://:5004 and udp://@:5004 listen on every address.
  if (host.empty() || (host[0] == ':' && scheme != "udp" && scheme != "rtp" &&
                       scheme != "srt")) {
    return "'" + Shown(url) + "' names no host";
  }
  return std::string();
}

// The store's name: a server's, a store folder (one that holds the index,
// or an empty one, which the first start makes a store), or a path whose
// folder exists (a single-file store, or where the first start makes one).
std::string StoreFault(const std::string& store) {
  if (store.empty()) return "is empty";
  // Asked before anything touches the disk, as such a name is not a path.
  if (Nimbo::RecordStore::IsServerStoreName(store)) return std::string();
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path(store);
  if (fs::is_directory(path, ec)) {
    // A folder with other files but no index is refused, so that a mistyped path does not end up
    // with a store among them.
    if (fs::exists(path / Nimbo::RecordStore::kSegmentIndexName, ec) ||
        fs::is_empty(path, ec)) {
      return std::string();
    }
    return "'" + store + "' is a folder that holds no store (no " +
           Nimbo::RecordStore::kSegmentIndexName + ")";
  }
  // A bare "site.db" has an empty parent, which is_directory would not find; "." stands for it.
  // The file itself may be missing, as RunSite makes it.
  const fs::path parent =
      path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!fs::is_directory(parent, ec)) {
    return "the folder '" + parent.string() + "' of '" + store +
           "' does not exist";
  }
  return std::string();
}

// A relative path of the file (a store's, the token file's) read from the
// configuration's folder, as a daemon's working folder (under systemd, /)
// is no place to look for it. A server's store name is kept as it is.
std::string FromFolder(const std::string& name,
                       const std::filesystem::path& folder) {
  // An empty name must stay empty: joined to the folder it would become the folder itself, and the
  // callers' complaint about an empty value would be lost.
  if (name.empty() || Nimbo::RecordStore::IsServerStoreName(name) ||
      !std::filesystem::path(name).is_relative()) {
    return name;
  }
  // Worked out on the text alone, without looking at links: "../data/site.db" read from /etc/nimbo
  // is /etc/data/site.db.
  return (folder / name).lexically_normal().string();
}

// Goes on after a fault, so `cam` may be left half filled; ParseSiteConfig then discards the whole
// configuration. Checks that need more than one key wait until after the loop, since the order of
// the keys is the table's.
void ReadCamera(const toml::table& table, const std::filesystem::path& folder,
                Faults* faults, CameraConfig* cam) {
  cam->line = static_cast<int>(table.source().begin.line);
  bool hasName = false, hasUrl = false;
  for (auto&& [key, value] : table) {
    const std::string k(key.str());
    const toml::source_region& where = value.source();
    if (k == "name") {
      if (!String(value, k, faults, &cam->name)) continue;
      // Set before the name's content is checked, so that an empty name is reported as empty and
      // not as missing too.
      hasName = true;
      if (cam->name.empty()) {
        faults->Add(where, "'name' is empty");
      } else if (cam->name.size() > kMaxNameBytes) {
        faults->Add(where, "'name' is longer than " +
                               std::to_string(kMaxNameBytes) + " bytes");
      } else if (!Printable(cam->name)) {
        faults->Add(where, "'name' holds control characters");
      }
    } else if (k == "url" || k == "second-url") {
      std::string url;
      if (!String(value, k, faults, &url)) continue;
      // A file's path is read from the configuration's folder.
      if (!url.empty() && !Nimbo::HostMedia::IsLiveInput(url) &&
          url.compare(0, 5, "file:") != 0 &&
          std::filesystem::path(url).is_relative()) {
        url = (folder / url).lexically_normal().string();
      }
      // Stored in this form as well as checked in it, because the comparisons of URLs, here and in
      // ParseSiteConfig, are plain comparisons of text.
      url = WithLowerScheme(url);
      (k == "url" ? cam->url : cam->secondUrl) = url;
      if (k == "url") hasUrl = true;
      const std::string fault = UrlFault(url);
      if (!fault.empty()) faults->Add(where, "'" + k + "' " + fault);
    } else if (k == "id") {
      std::string text;
      if (!String(value, k, faults, &text)) continue;
      // An id stands for a whole camera, so a stream index is not accepted: any ':' is refused,
      // even where the index read is 0.
      if (!Nimbo::HostMedia::ParseStreamId(text, &cam->stream) ||
          cam->stream.index != 0 || text.find(':') != std::string::npos) {
        faults->Add(where, "'id' '" + text +
                               "' is not a GUID "
                               "(xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
        continue;
      }
      // Set only for a good id. After a bad one it stays false, and the id made from the name
      // replaces whatever the parse left in `stream`.
      cam->idGiven = true;
    } else if (k == "motion") {
      const auto* b = value.as_boolean();
      if (b == nullptr) {
        faults->Add(where, std::string("'motion' must be true or false, not ") +
                               TypeName(value));
        continue;
      }
      cam->motion = b->get();
    } else if (k == "keep-days") {
      // Null for a quoted "7" or for 7.0, where the fault names the type; for a whole number out
      // of range it names the number.
      const auto* n = value.as_integer();
      if (n == nullptr || n->get() < 1 || n->get() > 36500) {
        faults->Add(where,
                    std::string("'keep-days' must be a whole number of "
                                "days from 1 to 36500, not ") +
                        (n ? std::to_string(n->get()) : TypeName(value)));
        continue;
      }
      cam->keepDays = n->get();
    } else if (k == "keep-size") {
      std::string text;
      // A bare integer is a count of bytes, so 5000000 and "5 MB" mean the same. It goes through
      // the same parser as text, which refuses a minus sign.
      if (const auto* n = value.as_integer()) {
        text = std::to_string(n->get());
      } else if (!String(value, k, faults, &text)) {
        continue;
      }
      if (!ParseByteSize(text, &cam->keepBytes) || cam->keepBytes == 0) {
        faults->Add(where, "'keep-size' '" + text +
                               "' is not a size (\"200 GB\", \"1.5 TiB\", "
                               "or bytes)");
        continue;
      }
      cam->keepSize = text;
    } else {
      // An unknown key is a fault, as a misspelt "keep-day" would otherwise leave the camera
      // without the limit its owner wrote.
      faults->Add(key.source(), "unknown key '" + k +
                                    "' in a camera (name, url, second-url, "
                                    "id, motion, keep-days, keep-size)");
    }
  }
  const std::string who =
      hasName ? "camera '" + cam->name + "'" : std::string("a camera");
  if (!hasName) faults->Add(cam->line, "a camera has no 'name'");
  if (!hasUrl) faults->Add(cam->line, who + " has no 'url'");
  if (!cam->url.empty() && cam->url == cam->secondUrl) {
    faults->Add(cam->line, who + ": 'second-url' is its 'url'");
  }
  if (hasName && !cam->idGiven) cam->stream = CameraStreamId(cam->name);
}

}  // namespace

// The retention settings and the line are left out: a camera whose keep-days changed, or that
// moved within the file, still compares equal.
bool SameRecording(const CameraConfig& a, const CameraConfig& b) {
  return a.name == b.name && a.url == b.url && a.secondUrl == b.secondUrl &&
         a.stream == b.stream && a.motion == b.motion;
}

// Depends on the name alone, so a camera without an 'id' finds its stream again after a restart;
// renamed, it gets another stream.
Nimbo::StreamId CameraStreamId(const std::string& name) {
  // FNV-1a, 128 bits, on a prefix and the name's bytes. The prime is
  // 2^88 + 0x13B: a product is the number shifted by 88 plus it times
  // 0x13B, done on two 64-bit halves.
  std::uint64_t hi = 0x6c62272e07bb0142ULL;
  std::uint64_t lo = 0x62b821756295c58dULL;
  // The zero byte is added as a char, since inside the literal it would end the prefix. Another
  // prefix would change the id of every camera that has none of its own in the file.
  const std::string input = std::string("nimbo-server camera") + '\0' + name;
  for (const char c : input) {
    // The byte is mixed in before the multiplication, as FNV-1a asks. Without the cast a byte of
    // 0x80 or more could be sign-extended and flip the upper bits too.
    lo ^= static_cast<unsigned char>(c);
    // (hi, lo) * 0x13B
    const std::uint64_t loLo = (lo & 0xffffffffULL) * 0x13BULL;
    const std::uint64_t loHi = (lo >> 32) * 0x13BULL;
    // Cannot overflow: the first term is below 0x13B and the second below 2^41. For lo = 2^32, mid
    // is 0x13B, so the low half becomes 0x13B << 32 and the carry is 0.
    const std::uint64_t mid = (loLo >> 32) + loHi;
    const std::uint64_t newLo = (loLo & 0xffffffffULL) | (mid << 32);
    const std::uint64_t carry = mid >> 32;
    std::uint64_t newHi = hi * 0x13BULL + carry;
    // + (lo << 88): only lo's low 40 bits reach the high half, at bit 24.
    newHi += lo << 24;
    // Assigned only now, as both the product and the shift above need the old halves. The old hi
    // shifted by 88 lies wholly past bit 128 and is left out.
    hi = newHi;
    lo = newLo;
  }
  Nimbo::StreamId id;
  // Most significant byte first, whatever the machine's byte order: k = 0 takes the top 8 bits of
  // each half, k = 7 the lowest.
  for (int k = 0; k < 8; ++k) {
    id.guid.bytes[k] = static_cast<std::uint8_t>(hi >> (8 * (7 - k)));
    id.guid.bytes[8 + k] = static_cast<std::uint8_t>(lo >> (8 * (7 - k)));
  }
  // Marked as a name-based GUID (version 8, the RFC 4122 variant).
  id.guid.bytes[7] =
      static_cast<std::uint8_t>((id.guid.bytes[7] & 0x0F) | 0x80);
  // Keeps the low six bits and sets the top two to 10: 0xC5 becomes 0x85.
  id.guid.bytes[8] =
      static_cast<std::uint8_t>((id.guid.bytes[8] & 0x3F) | 0x80);
  return id;
}

// Splits the text into digits, optional spaces and a unit: "1.5 TiB" is 1.5 times 1024^4,
// 1649267441664 bytes. `bytes` is left alone when the text is refused.
bool ParseByteSize(const std::string& text, std::uint64_t* bytes) {
  std::size_t i = 0;
  while (
      i < text.size() &&
      (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
    ++i;
  }
  const std::string number = text.substr(0, i);
  // Refuses ".5", "5." and "1.2.3", the last because its first and last points differ. Signs and
  // exponents never get into `number`: "1e3" leaves the unit "e3", which is unknown.
  if (number.empty() || number.front() == '.' || number.back() == '.' ||
      number.find('.') != number.rfind('.')) {
    return false;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  std::string unit = text.substr(i);
  for (char& c : unit) c = static_cast<char>(std::toupper(c));
  // Keys are in upper case to match the converted unit, so "gb" and "GB" are one. KB to TB count
  // in thousands, KIB to TIB in 1024s.
  static const std::map<std::string, double> kUnits = {
      {"", 1},
      {"B", 1},
      {"KB", 1e3},
      {"MB", 1e6},
      {"GB", 1e9},
      {"TB", 1e12},
      {"KIB", 1024.0},
      {"MIB", 1024.0 * 1024},
      {"GIB", 1024.0 * 1024 * 1024},
      {"TIB", 1024.0 * 1024 * 1024 * 1024}};
  const auto found = kUnits.find(unit);
  if (found == kUnits.end()) return false;
  const double value = std::strtod(number.c_str(), nullptr) * found->second;
  // At most 16 EiB, less a margin for the double's rounding.
  if (!(value >= 1) || value > 1.8e19) return false;
  *bytes = static_cast<std::uint64_t>(std::llround(value));
  return true;
}

bool ParseSiteConfig(std::string_view text, const std::string& path,
                     SiteConfig* config, std::string* error) {
  Faults faults(path);
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    // A syntax error is reported alone, as it leaves no table whose values could be checked.
    faults.Add(e.source(), std::string(e.description()));
    *error = faults.text();
    return false;
  }
  SiteConfig out;
  out.path = path;
  // Empty for a bare "site.toml"; relative names then stay relative to the working folder, where
  // that file was found too.
  const std::filesystem::path folder =
      std::filesystem::path(path).parent_path();
  bool hasStore = false;
  for (auto&& [key, value] : root) {
    const std::string k(key.str());
    const toml::source_region& where = value.source();
    if (k == "store") {
      if (!String(value, k, &faults, &out.store)) continue;
      hasStore = true;
      out.store = FromFolder(out.store, folder);
      const std::string fault = StoreFault(out.store);
      if (!fault.empty()) faults.Add(where, "'store' " + fault);
    } else if (k == "listen") {
      if (!String(value, k, &faults, &out.listen)) continue;
      // Parsed only to find faults now, with the line at hand; the text is what is kept, and
      // RunSite parses the address that it ends up using.
      ListenAddress address;
      std::string why;
      if (!ParseListenAddress(out.listen, &address, &why)) {
        faults.Add(where, "'listen': " + why);
      }
    } else if (k == "token-file") {
      if (!String(value, k, &faults, &out.tokenFile)) continue;
      // Kept because the token file is not opened here: when RunSite cannot read it, its message
      // names this line.
      out.tokenFileLine = static_cast<int>(where.begin.line);
      if (out.tokenFile.empty()) faults.Add(where, "'token-file' is empty");
      out.tokenFile = FromFolder(out.tokenFile, folder);
    } else if (k == "min-free") {
      if (!String(value, k, &faults, &out.minFree)) continue;
      Nimbo::RecordStore::RetentionPolicy policy;
      std::string why;
      if (!Nimbo::RecordStore::ParseMinFree(out.minFree, &policy, &why)) {
        faults.Add(where, "'min-free': " + why);
      }
    } else if (k == "camera") {
      const toml::array* cameras = value.as_array();
      if (cameras == nullptr) {
        faults.Add(where, std::string("'camera' must be tables ([[camera]]), "
                                      "not ") +
                              TypeName(value));
        continue;
      }
      for (const toml::node& entry : *cameras) {
        const toml::table* table = entry.as_table();
        if (table == nullptr) {
          faults.Add(
              entry.source(),
              std::string("a camera must be a table, not ") + TypeName(entry));
          continue;
        }
        // Added before it is read, so that a camera with faults still takes part in the
        // comparisons below.
        out.cameras.emplace_back();
        ReadCamera(*table, folder, &faults, &out.cameras.back());
      }
    } else {
      faults.Add(key.source(),
                 "unknown key '" + k +
                     "' (store, listen, token-file, min-free, camera)");
    }
  }
  if (!hasStore) faults.Add(1, "no 'store' is named");
  // Names and ids are the cameras' own; two sources into one stream would
  // mix their records.
  std::map<std::string, int> names;
  // These maps point into out.cameras, which must not grow from here on, as growing would move its
  // elements.
  std::map<Nimbo::StreamId, const CameraConfig*> ids;
  std::map<std::string, const CameraConfig*> urls;
  for (const CameraConfig& cam : out.cameras) {
    // Such a camera has its own fault already, and without a name or 'id' it has no id of its own:
    // two of them would seem to share one.
    if (cam.name.empty()) continue;
    const auto name = names.emplace(cam.name, cam.line);
    if (!name.second) {
      faults.Add(cam.line, "a second camera named '" + cam.name +
                               "' (the first is at line " +
                               std::to_string(name.first->second) + ")");
      // Two cameras of one name without an 'id' also share the derived id, so going on would
      // report the same mistake twice.
      continue;
    }
    const auto id = ids.emplace(cam.stream, &cam);
    if (!id.second) {
      faults.Add(cam.line, "camera '" + cam.name + "' has the id of camera '" +
                               id.first->second->name + "' (line " +
                               std::to_string(id.first->second->line) + ")");
    }
    // Both URLs go into one map, so a camera's second-url that is another's url is found too. A
    // camera that repeats its own url was reported by ReadCamera and is passed over.
    for (const std::string* url : {&cam.url, &cam.secondUrl}) {
      if (url->empty() || (url == &cam.secondUrl && *url == cam.url)) {
        continue;
      }
      const auto seen = urls.emplace(*url, &cam);
      if (!seen.second) {
        faults.Add(cam.line, "camera '" + cam.name + "' records '" +
                                 Shown(*url) + "', as camera '" +
                                 seen.first->second->name + "' does (line " +
                                 std::to_string(seen.first->second->line) +
                                 ")");
      }
    }
  }
  if (faults.any()) {
    *error = faults.text();
    return false;
  }
  *config = std::move(out);
  return true;
}

bool LoadSiteConfig(const std::string& path, SiteConfig* config,
                    std::string* error) {
  std::error_code ec;
  // Asked first because opening a folder for reading can succeed on Linux, and the reason would
  // then be lost.
  if (std::filesystem::is_directory(path, ec)) {
    *error = path + ": cannot be read: is a folder";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  // An empty file leaves this empty, which parses as a table without keys and is refused for
  // naming no 'store'.
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    *error = path + ": cannot be read";
    return false;
  }
  return ParseSiteConfig(text.str(), path, config, error);
}

}  // namespace nimbo_server
