/*
 * Turns a request's token, cookie or login form into an identity, and limits how fast and how many
 * passwords can be tried. Authorize takes the token or a session id from the request and, for a
 * session, asks SessionTable::Find and then the user directory, so a stored session alone does not
 * grant a named user access. SessionTable holds hashed ids in memory and mirrors them to a file
 * through Save; Open must run first, since it may replace the salt that Fingerprint depends on.
 * LoginThrottle keeps three failure tables under one lock: Failed counts, and Succeeded or
 * NotChecked takes back. PasswordCheckers runs queued checks on its own threads.
 */
#include "nimbo-server/Login.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "nimbo-server/SessionFile.h"
#include "nimbo-server/Token.h"

namespace nimbo_server {
namespace {

constexpr std::size_t kMaxNextLength = 2048;

// Two lowercase digits a byte, high half first: 0x2F gives "2f". The 32 random bytes of a session
// id so become the 64 characters that Find expects.
std::string Hex(const unsigned char* bytes, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form value: '+' is a space, %XX a byte. False for a bad escape.
bool FormDecode(std::string_view text, std::string* out) {
  // Cleared first, so a form field that comes twice keeps its last value. After a failure `out`
  // holds what was decoded before the bad escape, so callers must look at the result first.
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out->push_back(' ');
    } else if (text[i] == '%') {
      // Both digits must lie inside the text: in "%41" i + 2 is 2 and the size 3, which passes,
      // while "%4" fails here before anything is read past the end.
      if (i + 2 >= text.size()) return false;
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The byte can have any value, zero included; what is
      // acceptable is left to the caller.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(text[i]);
    }
  }
  return true;
}

}  // namespace

// An exact, case-sensitive match with either the name or the id is enough. The empty list is
// tested first because any_of over nothing is false, which would hide every stream instead of
// showing all.
bool Access::MaySee(std::string_view name, std::string_view id) const {
  if (cameras.empty()) return true;
  return std::any_of(cameras.begin(), cameras.end(),
                     [&](const std::string& camera) {
                       return camera == name || camera == id;
                     });
}

// The first cookie of that name wins. The result is a view into `header`, neither decoded nor
// unquoted, so it lives only as long as the header's text.
std::optional<std::string_view> CookieValue(std::string_view header,
                                            std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // Split at the first '=', so a value may itself hold '='. A pair without one is passed over.
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return pair.substr(eq + 1);
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string SessionCookie(const std::string& id, bool secure,
                          std::chrono::seconds lifetime) {
  // An empty id gives "Max-Age=0", on which a browser drops the cookie at once. Name and path are
  // the same in both cases, as they must be for the clearing cookie to replace the one that was
  // set.
  std::string cookie = std::string(kSessionCookie) + "=" + id +
                       "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" +
                       std::to_string(id.empty() ? 0 : lifetime.count());
  if (secure) cookie += "; Secure";
  return cookie;
}

std::string SafeNext(std::string_view next) {
  // "//host/x" is a URL on another host to a browser, so the second character matters as much as
  // the first. A lone "/" has no second character, hence the size test before next[1].
  if (next.empty() || next.size() > kMaxNextLength || next.front() != '/' ||
      (next.size() > 1 && (next[1] == '/' || next[1] == '\\'))) {
    return "/";
  }
  // Control characters, spaces and non-ASCII bytes are refused, so no line break can get into a
  // response header built from this. Where char is signed, bytes from 0x80 up are negative and
  // fall under the first test; where it is unsigned, under the second.
  for (char c : next) {
    // A backslash is a slash to some browsers ("/\evil.example").
    if (c <= ' ' || c > '~' || c == '\\') return "/";
  }
  // The query is cut off before comparing, so "/login?next=/a" is refused like "/login"; otherwise
  // a finished login would lead back to the login page.
  const std::string_view path = next.substr(0, next.find('?'));
  if (path == "/login" || path == "/logout") return "/";
  return std::string(next);
}

bool ParseLoginForm(std::string_view contentType, std::string_view body,
                    LoginForm* form, std::string* error) {
  *form = LoginForm{};
  // Parameters after ';' are ignored, so "application/json; charset=utf-8" counts as JSON. The
  // comparison itself is exact.
  const std::string_view type = contentType.substr(0, contentType.find(';'));
  if (type == "application/json") {
    form->json = true;
    // With exceptions turned off, text that does not parse yields a discarded value, which is not
    // an object either, so the one test below covers both cases.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_object()) {
      *error = "The login is not a JSON object.";
      return false;
    }
    for (const auto& [key, value] : parsed.items()) {
      std::string* field = key == "name"       ? &form->name
                           : key == "password" ? &form->password
                           : key == "next"     ? &form->next
                                               : nullptr;
      // An unknown key fails the whole login rather than being skipped, and a number or null is
      // never turned into text.
      if (field == nullptr || !value.is_string()) {
        *error = "The login has an unknown or non-text field.";
        return false;
      }
      *field = value.get<std::string>();
    }
  } else if (type == "application/x-www-form-urlencoded") {
    while (!body.empty()) {
      const std::size_t amp = body.find('&');
      const std::string_view pair = body.substr(0, amp);
      // Without '=' the key is the whole pair and `eq` is npos. An empty pair, as in
      // "name=a&&next=b", has an empty key and is refused below; a single trailing '&' leaves an
      // empty body and ends the loop.
      const std::size_t eq = pair.find('=');
      const std::string_view key = pair.substr(0, eq);
      std::string* field = key == "name"       ? &form->name
                           : key == "password" ? &form->password
                           : key == "next"     ? &form->next
                                               : nullptr;
      // The npos test must come before the decoding: npos + 1 wraps to 0, and the key would be
      // decoded as its own value.
      if (field == nullptr || eq == std::string_view::npos ||
          !FormDecode(pair.substr(eq + 1), field)) {
        *error = "The login form has an unknown or malformed field.";
        return false;
      }
      if (amp == std::string_view::npos) break;
      body.remove_prefix(amp + 1);
    }
  } else {
    *error = "A login is a form or JSON.";
    return false;
  }
  // Both formats meet here, so the limits apply to decoded values. `next` is not checked here;
  // SafeNext is what makes it fit for a redirect.
  if (!ValidUserName(form->name)) {
    *error = "The name is not a valid user name.";
    return false;
  }
  if (form->password.empty() || form->password.size() > kMaxPasswordLength) {
    *error = "The password is empty or too long.";
    return false;
  }
  return true;
}

std::optional<std::string> QueryDecode(std::string_view text) {
  std::string out;
  if (!FormDecode(text, &out)) return std::nullopt;
  return out;
}

std::string WithoutToken(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // A bare "token" without '=' is dropped as well, since its key is then the whole pair. The
    // other pairs are copied as they stand, still encoded.
    if (pair.substr(0, pair.find('=')) != "token") {
      out += (out.empty() ? "" : "&") + std::string(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The first kind of credential present decides: query token, then Authorization, then cookie.
// `access` is written only when the result is a token or a session; for kNone and kWrong it keeps
// what the caller had in it.
Credential Authorize(const Credentials& given, const std::string& token,
                     LoginClock::time_point now, SessionTable& sessions,
                     UserDirectory* users,
                     const std::function<void(const std::string&)>& log,
                     Access* access) {
  // Reset as a whole first, so that no user name or camera list from before stays beside the admin
  // role.
  const auto admin = [access] {
    *access = Access{};
    access->role = Role::kAdmin;
  };
  // The token in the query as the page or a script encoded it, or as it
  // is (an old link of a token with characters that need no escape).
  if (given.queryToken) {
    // A token "a+b" sent unescaped decodes to "a b" and matches only as it is; sent as "a%2Bb" it
    // matches only decoded. A bad escape leaves `decoded` empty, and the plain comparison alone
    // decides.
    const std::optional<std::string> decoded = QueryDecode(*given.queryToken);
    const bool plain = TokenEquals(*given.queryToken, token);
    const bool ok = decoded && TokenEquals(*decoded, token);
    if (!(plain || ok)) return Credential::kWrong;
    admin();
    return Credential::kTokenInQuery;
  }
  if (given.authorization) {
    constexpr std::string_view kBearer = "Bearer ";
    const std::string_view value = *given.authorization;
    // The prefix test comes first and guarantees that `value` is at least as long as the prefix,
    // so the substr after it cannot throw.
    if (value.substr(0, kBearer.size()) != kBearer ||
        !TokenEquals(value.substr(kBearer.size()), token)) {
      return Credential::kWrong;
    }
    admin();
    return Credential::kToken;
  }
  // The first header that holds the session cookie settles the matter; a later one is not tried,
  // even when this session has ended.
  for (const std::string_view header : given.cookies) {
    const auto id = CookieValue(header, kSessionCookie);
    if (!id) continue;
    const auto session = sessions.Find(*id, now);
    if (!session) return Credential::kNone;
    // A session made by the token has no user to look up. Those read from the file had their
    // fingerprint compared with the current token in Open.
    if (session->user.empty()) {
      admin();
      return Credential::kSession;
    }
    // A user removed, or whose password changed, has no session left.
    std::optional<User> user;
    // Without a user directory `user` stays empty, so a session with a name ends below.
    if (users != nullptr) user = users->Find(session->user, log);
    if (!user || sessions.Fingerprint(user->hash) != session->fingerprint) {
      sessions.Remove(*id);
      return Credential::kNone;
    }
    *access = Access{};
    // Role and cameras come from the user as found now, not from the session, so a change to them
    // holds from the next request without a new login.
    access->role = user->role;
    access->user = user->name;
    access->cameras = user->cameras;
    return Credential::kSession;
  }
  return Credential::kNone;
}

namespace {

constexpr std::int64_t kLazyWriteMs = 60 * 1000;

std::int64_t SteadyMs(LoginClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             t.time_since_epoch())
      .count();
}

}  // namespace

SessionTable::SessionTable(const LoginSettings& settings)
    : settings_(settings) {
  // randombytes_buf needs it; it is safe to call more than once.
  if (sodium_init() < 0) std::abort();
  // A random salt for a table that starts without a file; Open puts the file's salt in its place
  // when there is one.
  salt_.resize(kSessionHashBytes);
  randombytes_buf(salt_.data(), salt_.size());
  // With the wall clock at 1,000,000 ms and the steady clock at 4,000 ms the offset is 996,000.
  // Adding it turns table times into file times, and subtracting it turns them back.
  wallOffsetMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() -
                  SteadyMs(LoginClock::now());
}

SessionTable::~SessionTable() { Save(/*onlyIfChanged=*/true); }

void SessionTable::Log(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Takes no lock: salt_ changes only in the constructor and in Open, which comes before any other
// call. A new salt makes every earlier fingerprint useless.
std::string SessionTable::Fingerprint(std::string_view secret) const {
  unsigned char digest[kSessionHashBytes];
  crypto_generichash(
      digest, sizeof digest,
      reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
      reinterpret_cast<const unsigned char*>(salt_.data()), salt_.size());
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool SessionTable::Open(const std::string& path, const std::string& token,
                        UserDirectory* users,
                        std::function<void(const std::string&)> log,
                        std::string* error) {
  // Set before the file is read, so that the message about a bad file already goes to the caller's
  // log.
  log_ = std::move(log);
  path_ = path;
  if (path_.empty()) return true;
  StoredSessions stored;
  std::string why;
  switch (ReadSessionsFile(path_, &stored, &why)) {
    case SessionsFileRead::kRefused:
      *error = why;
      return false;
    case SessionsFileRead::kBad: {
      // The server's own state, not a configuration: refusing to start
      // would stop playback over what costs only a new login.
      const std::string aside = path_ + ".bad";
      // When the rename fails the start still goes on, and the Save at the end writes over the bad
      // file.
      const bool moved = ::rename(path_.c_str(), aside.c_str()) == 0;
      Log(why + "; " + (moved ? "set aside as " + aside : "replaced") +
          ", everyone logs in again");
      stored = StoredSessions{};
      break;
    }
    case SessionsFileRead::kMissing:
    case SessionsFileRead::kRead:
      break;
  }
  // Must come before the first Fingerprint call below: the stored fingerprints were made with this
  // salt, and with another one no session would match.
  if (!stored.salt.empty()) salt_ = stored.salt;
  // Wall-clock times from the file onto the steady clock of this run; a
  // time ahead of the wall clock (it was set back) counts as now.
  const auto steadyNow = LoginClock::now();
  // With an offset of 996,000 and wallNow at 1,000,000, a stored 990,000 becomes -6,000 on the
  // steady clock, which is fine for a signed time and gives an age of 10 s. A stored 1,005,000 is
  // cut to 1,000,000 and becomes 4,000, which is now.
  const std::int64_t wallNow = SteadyMs(steadyNow) + wallOffsetMs_;
  const auto onSteady = [&](std::int64_t ms) {
    return LoginClock::time_point(
        std::chrono::milliseconds(std::min(ms, wallNow) - wallOffsetMs_));
  };
  const std::string tokenFingerprint = Fingerprint(token);
  std::size_t dropped = 0;
  std::vector<std::pair<std::string, Entry>> kept;
  for (StoredSession& s : stored.sessions) {
    Entry entry{s.user, s.fingerprint, onSteady(s.createdMs),
                onSteady(s.usedMs)};
    // Age is tested first, so users are looked up only for sessions that are still within their
    // times.
    bool good = steadyNow - entry.used < settings_.sessionIdle &&
                steadyNow - entry.created < settings_.sessionLifetime;
    if (good && s.user.empty()) {
      good = s.fingerprint == tokenFingerprint;
    } else if (good) {
      std::optional<User> user;
      if (users != nullptr) user = users->Find(s.user, log_);
      good = user && Fingerprint(user->hash) == s.fingerprint;
    }
    if (good) {
      kept.emplace_back(std::move(s.key), std::move(entry));
    } else {
      ++dropped;
    }
  }
  // The bound holds whatever the file held: the most recently used stay.
  if (kept.size() > settings_.maxSessions) {
    // Most recently used first, so the resize cuts off those unused for longest.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.second.used > b.second.used;
    });
    dropped += kept.size() - settings_.maxSessions;
    kept.resize(settings_.maxSessions);
  }
  {
    Nimbo::RecordStore::MutexLock lock(mutex_);
    for (auto& [key, entry] : kept) sessions_[key] = std::move(entry);
  }
  Log("sessions: " + std::to_string(kept.size()) + " kept from " + path_ +
      ", " + std::to_string(dropped) +
      " dropped (expired, or their user, password or token changed)");
  nextLazyWriteMs_ = SteadyMs(steadyNow) + kLazyWriteMs;
  // Written even though nothing is marked as changed: this removes the dropped sessions from the
  // file and stores the salt, without which the next run could not match any fingerprint. A failed
  // write is logged and does not fail Open.
  Save(/*onlyIfChanged=*/false);
  return true;
}

void SessionTable::Save(bool onlyIfChanged) {
  if (path_.empty()) return;
  // Taken before the snapshot, not just before the write; otherwise an older snapshot could be
  // written after a newer one. Only the copying below holds mutex_, so lookups go on during the
  // disk write.
  Nimbo::RecordStore::MutexLock writing(writeMutex_);
  StoredSessions stored;
  stored.salt = salt_;
  {
    Nimbo::RecordStore::MutexLock lock(mutex_);
    // Tested after the wait for writeMutex_: a thread whose change went out with the write before
    // it finds nothing left to do.
    if (onlyIfChanged && !changed_) return;
    // Cleared with the snapshot rather than after the write, so a change made while the file is
    // being written sets it again and is not lost.
    changed_ = false;
    const auto onWall = [this](LoginClock::time_point t) {
      return SteadyMs(t) + wallOffsetMs_;
    };
    stored.sessions.reserve(sessions_.size());
    for (const auto& entry : sessions_) {
      stored.sessions.push_back(StoredSession{
          entry.first, entry.second.user, entry.second.fingerprint,
          std::max<std::int64_t>(0, onWall(entry.second.created)),
          std::max<std::int64_t>(0, onWall(entry.second.used))});
    }
  }
  std::string error;
  if (!ReplaceFile(path_, FormatSessions(stored), "the sessions file",
                   &error)) {
    // Kept in memory; the next change tries again.
    Log(error + "; sessions are kept in memory only until a write succeeds");
    Nimbo::RecordStore::MutexLock lock(mutex_);
    changed_ = true;
  }
}

// Unlike Fingerprint this uses no key, so the keys in the file stay valid whatever the salt is.
// The id has 32 random bytes, too many to find from its hash by trying.
std::string SessionTable::Key(std::string_view id) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest,
                     reinterpret_cast<const unsigned char*>(id.data()),
                     id.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string SessionTable::Create(std::string user, const std::string& secret,
                                 LoginClock::time_point now) {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string id = Hex(bytes, sizeof bytes);
  const std::string key = Key(id);
  std::string fingerprint = Fingerprint(secret);
  {
    Nimbo::RecordStore::MutexLock lock(mutex_);
    // This user's oldest goes first when the user has its share.
    auto oldest = sessions_.end();
    // Oldest here means created first, not used last. With a share of 20 and 20 sessions, the one
    // created first goes and the new one makes 20 again.
    std::size_t ofUser = 0;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.user != user) continue;
      ++ofUser;
      if (oldest == sessions_.end() ||
          it->second.created < oldest->second.created) {
        oldest = it;
      }
    }
    // The max with 1 makes sure that `oldest` points to a session: with a share of 0 and no
    // session yet, erase would be given end().
    if (ofUser >= std::max<std::size_t>(settings_.maxSessionsPerUser, 1)) {
      sessions_.erase(oldest);
    }
    if (sessions_.size() >= settings_.maxSessions) {
      // Expired ones go first; else the one unused for longest.
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        const bool expired =
            now - it->second.used >= settings_.sessionIdle ||
            now - it->second.created >= settings_.sessionLifetime;
        it = expired ? sessions_.erase(it) : std::next(it);
      }
      if (sessions_.size() >= settings_.maxSessions) {
        sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(),
                                         [](const auto& a, const auto& b) {
                                           return a.second.used < b.second.used;
                                         }));
      }
    }
    sessions_[key] = Entry{std::move(user), std::move(fingerprint), now, now};
    changed_ = true;
  }
  // Called after mutex_ is released, because Save takes writeMutex_ first and then mutex_; the
  // other order could deadlock.
  Save(/*onlyIfChanged=*/true);
  return id;
}

std::optional<SessionTable::Entry> SessionTable::Find(
    std::string_view id, LoginClock::time_point now) {
  // An id is always 64 hex digits, so any other length is turned away without hashing or locking.
  if (id.size() != 64) return std::nullopt;
  const std::string key = Key(id);
  std::optional<Entry> found;
  {
    Nimbo::RecordStore::MutexLock lock(mutex_);
    const auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    // Set for both outcomes, since a new use time and a removed session each make the file out of
    // date.
    changed_ = true;
    if (now - it->second.used >= settings_.sessionIdle ||
        now - it->second.created >= settings_.sessionLifetime) {
      sessions_.erase(it);
    } else {
      it->second.used = now;
      // A copy, taken after `used` is updated, so the caller can read it without the lock while
      // other threads change the table.
      found = it->second;
    }
  }
  // One caller a minute writes the uses; the others go on at once.
  if (!path_.empty()) {
    const std::int64_t nowMs = SteadyMs(LoginClock::now());
    std::int64_t due = nextLazyWriteMs_.load();
    // Threads that read the same `due` race for the exchange and one wins. The others see it fail
    // and return without waiting for the disk.
    if (nowMs >= due &&
        nextLazyWriteMs_.compare_exchange_strong(due, nowMs + kLazyWriteMs)) {
      Save(/*onlyIfChanged=*/true);
    }
  }
  return found;
}

void SessionTable::Remove(std::string_view id) {
  const std::string key = Key(id);
  {
    Nimbo::RecordStore::MutexLock lock(mutex_);
    // An unknown id changes nothing, so it costs no write.
    if (sessions_.erase(key) == 0) return;
    changed_ = true;
  }
  Save(/*onlyIfChanged=*/true);
}

std::size_t SessionTable::Size() {
  Nimbo::RecordStore::MutexLock lock(mutex_);
  return sessions_.size();
}

LoginThrottle::LoginThrottle(const LoginSettings& settings)
    : settings_(settings) {}

std::chrono::seconds LoginThrottle::WaitIn(Table& table, const std::string& key,
                                           LoginClock::time_point now) {
  const auto it = table.find(key);
  if (it == table.end()) return std::chrono::seconds(0);
  // Both conditions are needed: when maxWait is set longer than forgetFailures, a quiet key can
  // still be blocked, and erasing it would cut its wait short.
  if (now - it->second.last >= settings_.forgetFailures &&
      now >= it->second.blockedUntil) {
    table.erase(it);
    return std::chrono::seconds(0);
  }
  if (now >= it->second.blockedUntil) return std::chrono::seconds(0);
  // Rounded up: a client that waits what it was told gets in.
  return std::chrono::ceil<std::chrono::seconds>(it->second.blockedUntil - now);
}

std::string LoginThrottle::PairKey(const std::string& address,
                                   const std::string& name) {
  // The separator keeps pairs apart that would read the same when joined, such as "ab" with "c"
  // and "a" with "bc".
  return name + '\n' + address;
}

bool LoginThrottle::FailIn(Table& table, const std::string& key,
                           std::size_t free, LoginClock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) {
    // Only a new key can make the table grow, so only here is one evicted, the key whose last
    // failure is oldest.
    if (table.size() >= settings_.maxThrottled) {
      table.erase(std::min_element(table.begin(), table.end(),
                                   [](const auto& a, const auto& b) {
                                     return a.second.last < b.second.last;
                                   }));
    }
    it = table.emplace(key, Failures{}).first;
  } else if (now - it->second.last >= settings_.forgetFailures) {
    it->second = Failures{};
  }
  Failures& f = it->second;
  ++f.count;
  f.last = now;
  if (f.count >= free) {
    // With free = 5 and a first wait of 1 s, the fifth failure waits 1 s, the sixth 2 s, the
    // seventh 4 s; the fifteenth would give 1024 s and is held to the 900 s of maxWait. The limit
    // of 20 keeps the shift in range however high the count goes.
    const std::size_t doublings = std::min<std::size_t>(f.count - free, 20);
    const auto wait = std::min<std::chrono::seconds>(
        settings_.firstWait * (std::int64_t{1} << doublings),
        settings_.maxWait);
    f.blockedUntil = now + wait;
  }
  // Equality, not >=, so the log gets one line when the waits begin and none for each failure
  // after. The count is at least 1 here, so a `free` of 0 is reported at the first failure.
  return f.count == std::max<std::size_t>(free, 1);
}

std::chrono::seconds LoginThrottle::Wait(const std::string& address,
                                         const std::string& name,
                                         LoginClock::time_point now) {
  Nimbo::RecordStore::MutexLock lock(mutex_);
  // The result is the longest of the waits that apply, not their sum. Looking may also erase a
  // forgotten key, so even this needs the lock.
  std::chrono::seconds wait = WaitIn(byAddress_, address, now);
  if (name.empty()) return wait;
  const std::string pair = PairKey(address, name);
  wait = std::max(wait, WaitIn(byName_, pair, now));
  // WaitIn may have forgotten a quiet pair: look again.
  if (byName_.count(pair) != 0) {
    wait = std::max(wait, WaitIn(byNameEverywhere_, name, now));
  }
  return wait;
}

std::string LoginThrottle::Failed(const std::string& address,
                                  const std::string& name,
                                  LoginClock::time_point now) {
  Nimbo::RecordStore::MutexLock lock(mutex_);
  std::string blocked;
  // Each table counts on its own, whether or not another has just started a wait; one failure can
  // therefore report up to three reasons, joined by "; ".
  if (FailIn(byAddress_, address, settings_.freeFailuresPerAddress, now)) {
    blocked = "failed logins from " + address + " now wait";
  }
  if (name.empty()) return blocked;
  if (FailIn(byName_, PairKey(address, name), settings_.freeFailuresPerName,
             now)) {
    if (!blocked.empty()) blocked += "; ";
    blocked += "failed logins as " + name + " from " + address + " now wait";
  }
  if (FailIn(byNameEverywhere_, name, settings_.freeFailuresPerNameEverywhere,
             now)) {
    if (!blocked.empty()) blocked += "; ";
    blocked += "failed logins as " + name +
               " now wait at every address that failed for it";
  }
  return blocked;
}

void LoginThrottle::TakeBackIn(Table& table, const std::string& key,
                               std::size_t free) {
  const auto it = table.find(key);
  if (it == table.end()) return;
  Failures& f = it->second;
  if (f.count > 0) --f.count;
  // An entry without failures is removed, so that it does not take up one of the maxThrottled
  // places.
  if (f.count == 0) {
    table.erase(it);
  } else if (f.count < free) {
    // With free = 5, a fifth login counted while its check is queued blocks the key for 1 s;
    // taking it back leaves 4 and lifts the block. From 6 to 5 the block stays, since earlier
    // failures alone justify a wait.
    f.blockedUntil = {};
  }
}

void LoginThrottle::Succeeded(const std::string& address,
                              const std::string& name) {
  Nimbo::RecordStore::MutexLock lock(mutex_);
  byName_.erase(PairKey(address, name));
  byNameEverywhere_.erase(name);
  TakeBackIn(byAddress_, address, settings_.freeFailuresPerAddress);
}

void LoginThrottle::NotChecked(const std::string& address,
                               const std::string& name) {
  Nimbo::RecordStore::MutexLock lock(mutex_);
  // Undoes, table by table, what Failed counted, and passes over an empty name just as Failed
  // does.
  TakeBackIn(byAddress_, address, settings_.freeFailuresPerAddress);
  if (!name.empty()) {
    TakeBackIn(byName_, PairKey(address, name), settings_.freeFailuresPerName);
    TakeBackIn(byNameEverywhere_, name,
               settings_.freeFailuresPerNameEverywhere);
  }
}

PasswordCheckers::PasswordCheckers(std::size_t threads, std::size_t maxWaiting)
    : maxWaiting_(maxWaiting) {
  // At least one thread, or accepted checks would wait forever. The threads start in the
  // constructor's body, when the mutex, queue and counters they use already exist.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    threads_.emplace_back([this] { Loop(); });
  }
}

PasswordCheckers::~PasswordCheckers() {
  {
    Nimbo::RecordStore::MutexLock lock(mutex_);
    // Set under the mutex, so a thread cannot test it, miss the change and then sleep through the
    // wake-up below.
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool PasswordCheckers::Submit(std::function<void()> check) {
  {
    Nimbo::RecordStore::MutexLock lock(mutex_);
    // Only queued checks count, not running ones: with 2 threads and room for 16, up to 18 can be
    // in hand at once.
    if (stopping_ || waiting_.size() >= maxWaiting_) return false;
    waiting_.push_back(std::move(check));
  }
  wake_.notify_one();
  return true;
}

std::size_t PasswordCheckers::MostRunning() {
  Nimbo::RecordStore::MutexLock lock(mutex_);
  return mostRunning_;
}

void PasswordCheckers::Loop() {
  while (true) {
    std::function<void()> check;
    {
      Nimbo::RecordStore::MutexLock lock(mutex_);
      while (!stopping_ && waiting_.empty()) lock.Wait(wake_);
      // Tested before the queue, so that after the destructor begins no further check is started.
      if (stopping_) return;
      // Moved out so that it runs without the mutex; Submit and the other threads go on during a
      // slow check.
      check = std::move(waiting_.front());
      waiting_.pop_front();
      ++running_;
      mostRunning_ = std::max(mostRunning_, running_);
    }
    // An exception that left the thread's function would end the whole process.
    try {
      check();
    } catch (...) {
      // A check that cannot answer (no memory) leaves its connection to
      // its timeout; the thread goes on.
    }
    Nimbo::RecordStore::MutexLock lock(mutex_);
    --running_;
  }
}

const std::string& PasswordCheckers::DecoyHash() {
  // The initialisation of a function's static runs once even when threads call together; the
  // others wait for the first. The password is 64 random hex digits that are kept nowhere, only
  // their hash is.
  static const std::string decoy = [] {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    std::string hash;
    std::string error;
    HashPassword(Hex(bytes, sizeof bytes), &hash, &error);
    return hash;
  }();
  return decoy;
}

}  // namespace nimbo_server
