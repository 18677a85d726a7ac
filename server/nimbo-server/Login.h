// Logging in to nimbo-server: the sessions that a login (or the access
// token shown once in a page's address) makes, named by a cookie, kept in
// memory and in a file (SessionFile.h) so that a restart keeps them; the
// throttle that slows failed logins per client address and per name; and the
// few threads that check passwords, bounded, because an Argon2id check takes 64
// MiB and a fraction of a second.
//
// Threads: SessionTable and LoginThrottle are thread-safe (one lock each,
// held for a map operation, never across a password check or a write of
// the sessions file; SessionTable's writes take a lock of their own).
// PasswordCheckers owns its threads; its destructor waits for the checks
// that run and drops those that wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Nimbo/Base/ThreadAnnotations.h"
#include "Nimbo/RecordStore/Impl/Mutex.h"
#include "nimbo-server/Accounts.h"

namespace nimbo_server {

using LoginClock = std::chrono::steady_clock;

struct LoginSettings {
  // A session ends once unused for `sessionIdle`, and `sessionLifetime`
  // after its login whatever its use.
  std::chrono::seconds sessionIdle{std::chrono::hours(12)};
  std::chrono::seconds sessionLifetime{std::chrono::hours(7 * 24)};
  // Sessions at once; a new one past it ends the one unused for longest.
  std::size_t maxSessions = 10000;
  // Sessions of one user at once (those the token made count as one user);
  // a new one past it ends that user's oldest, so that logging in again and
  // again cannot push out the sessions of others.
  std::size_t maxSessionsPerUser = 20;
  // Failed logins that are let through before each further one must wait:
  // per name from one address, and per client address (higher: many people
  // may share one).
  std::size_t freeFailuresPerName = 5;
  std::size_t freeFailuresPerAddress = 20;
  // Per name from all addresses together. Its wait holds only addresses
  // that failed for the name themselves: a correct password from any other
  // is still checked, so guessing from elsewhere cannot lock a user out.
  std::size_t freeFailuresPerNameEverywhere = 20;
  // The first wait, doubled with each further failure, up to maxWait.
  std::chrono::seconds firstWait{1};
  std::chrono::seconds maxWait{std::chrono::minutes(15)};
  // A name or address without a failure for this long starts afresh.
  std::chrono::seconds forgetFailures{std::chrono::hours(1)};
  // Names and addresses followed at once, each table; past it the one
  // whose last failure is oldest is forgotten.
  std::size_t maxThrottled = 10000;
  // Password checks at once, and waiting; a login past both is answered
  // 503.
  std::size_t checkThreads = 2;
  std::size_t maxWaitingChecks = 16;
};

// Who a request comes from and what it may do.
struct Access {
  Role role = Role::kViewer;
  std::string user;                  // empty: the access token
  std::vector<std::string> cameras;  // empty: every stream
  bool MaySee(std::string_view name, std::string_view id) const;
};

// The cookie that names a session.
constexpr std::string_view kSessionCookie = "nimbo_session";

// The value of cookie `name` in a Cookie header ("a=1; b=2").
std::optional<std::string_view> CookieValue(std::string_view header,
                                            std::string_view name);
// The Set-Cookie value for session `id`, or one that clears it (empty id).
std::string SessionCookie(const std::string& id, bool secure,
                          std::chrono::seconds lifetime);

// Where a browser may be sent after logging in: `next` when it is a path of
// this server ("/" then no second '/' or '\\', printable ASCII only, at most
// 2 KiB), else "/". Never the login or logout path.
std::string SafeNext(std::string_view next);

// What a login request holds: a form (application/x-www-form-urlencoded) or
// JSON ({"name":..,"password":..,"next":..}). False with a sentence.
struct LoginForm {
  std::string name;
  std::string password;
  std::string next;
  bool json = false;
};
bool ParseLoginForm(std::string_view contentType, std::string_view body,
                    LoginForm* form, std::string* error);

// A query value with %XX and '+' decoded; nothing for a bad escape.
std::optional<std::string> QueryDecode(std::string_view text);
// `query` ("a=1&token=T&b=2") without its `token` parameters ("a=1&b=2").
std::string WithoutToken(std::string_view query);

class SessionTable;

// What a request shows of who sends it, as the request holds it.
struct Credentials {
  std::optional<std::string_view> queryToken;     // its query's `token`
  std::optional<std::string_view> authorization;  // the header's value
  std::vector<std::string_view> cookies;          // each Cookie header
};
// What showed who a request comes from.
enum class Credential { kNone, kWrong, kToken, kTokenInQuery, kSession };

// Who sent a request, and what it may do (`access`): the token `token`
// (admin) in its query (compared decoded, or as it is) or as
// `Authorization: Bearer` (compared as sent), or its session cookie, whose
// user must still be in `users` (may be null: no users file) with the
// password it logged in with; else the session is ended. A wrong token or
// another Authorization is kWrong, whatever cookie comes with it. Any
// thread.
Credential Authorize(const Credentials& given, const std::string& token,
                     LoginClock::time_point now, SessionTable& sessions,
                     UserDirectory* users,
                     const std::function<void(const std::string&)>& log,
                     Access* access);

class SessionTable {
 public:
  struct Entry {
    std::string user;  // empty: made by the access token (admin)
    // Fingerprint() of what it was made from: the user's password hash
    // when it logged in, or the access token.
    std::string fingerprint;
    LoginClock::time_point created;
    LoginClock::time_point used;
  };

  explicit SessionTable(const LoginSettings& settings);
  // Writes the file when a use since the last write is not in it yet.
  ~SessionTable();
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Keeps the sessions in `path` from now on (empty: in memory only), and
  // takes those it holds that are still good: not expired, of a user that
  // `users` (may be null) still has with the same password, or made from
  // `token`. A file that does not parse is set aside as PATH.bad, saying so
  // through `log` (its file and line; everyone logs in again); false, with
  // `error`, for one that is not a regular file or is open to group or
  // others. Writes the file at once. `log` is kept for later writes' errors.
  // REQUIRES: called before any other method, on one thread.
  bool Open(const std::string& path, const std::string& token,
            UserDirectory* users, std::function<void(const std::string&)> log,
            std::string* error) EXCLUDES(mutex_, writeMutex_);

  // A new session's id (64 hex digits of 32 random bytes from libsodium),
  // made from `secret` (the user's password hash, or the access token);
  // written to the file at once.
  std::string Create(std::string user, const std::string& secret,
                     LoginClock::time_point now) EXCLUDES(mutex_, writeMutex_);
  // The session named `id`, marked used; nothing when there is none or it
  // expired (then it is gone). The file learns of uses at most once a
  // minute (and at the destructor), so that viewing does not write.
  std::optional<Entry> Find(std::string_view id, LoginClock::time_point now)
      EXCLUDES(mutex_, writeMutex_);
  // Ends session `id`; written to the file at once.
  void Remove(std::string_view id) EXCLUDES(mutex_, writeMutex_);
  std::size_t Size() EXCLUDES(mutex_);
  // A keyed hash of `secret` (the file's salt is the key), as Entry holds.
  std::string Fingerprint(std::string_view secret) const;

 private:
  // The table's key: a hash of the id, so that a lookup's time says nothing
  // of the ids there, and the file holds no id.
  static std::string Key(std::string_view id);
  // Writes the table to the file (when `onlyIfChanged`, only when something
  // changed since the last write). Errors go to the log; the table stays.
  void Save(bool onlyIfChanged) EXCLUDES(mutex_, writeMutex_);
  void Log(const std::string& line) const;

  const LoginSettings settings_;
  // Set by Open, before other threads call; constant after.
  std::string path_;
  std::string salt_;
  std::function<void(const std::string&)> log_;
  // Wall-clock minus steady-clock milliseconds, taken once at construction:
  // the file's times are wall-clock, the table's steady; one offset makes
  // the round trip exact. Constant after the constructor.
  std::int64_t wallOffsetMs_ = 0;
  // The steady clock's milliseconds before which no lazy write is made.
  std::atomic<std::int64_t> nextLazyWriteMs_{0};
  // Held across a write of the file, so that writes follow one another and
  // the last snapshot is the one left; taken before mutex_.
  Nimbo::RecordStore::Mutex writeMutex_;
  Nimbo::RecordStore::Mutex mutex_;
  std::map<std::string, Entry> sessions_ GUARDED_BY(mutex_);
  bool changed_ GUARDED_BY(mutex_) = false;
};

class LoginThrottle {
 public:
  explicit LoginThrottle(const LoginSettings& settings);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // How long a login for `name` from `address` must wait; zero: it may go
  // on now. An empty name is not looked at. The name's wait across all
  // addresses counts only for an address with failures of its own for it.
  std::chrono::seconds Wait(const std::string& address, const std::string& name,
                            LoginClock::time_point now) EXCLUDES(mutex_);
  // Counts a failure. The server counts each login as failed when it queues
  // its password check, so that checks in flight at once cannot pass the
  // free failures together, and takes it back with Succeeded.
  // Returns a sentence when this failure starts a wait (once per name and
  // address, and once per address), for the log; else empty.
  std::string Failed(const std::string& address, const std::string& name,
                     LoginClock::time_point now) EXCLUDES(mutex_);
  // A login succeeded: its name starts afresh, and its address gives back
  // the one failure counted for it (no more: one account's success must not
  // clear the guessing of others').
  void Succeeded(const std::string& address, const std::string& name)
      EXCLUDES(mutex_);
  // A login whose password was not checked (no checker free): the failure
  // counted for it is given back by its address and its name.
  void NotChecked(const std::string& address, const std::string& name)
      EXCLUDES(mutex_);

 private:
  struct Failures {
    std::size_t count = 0;
    LoginClock::time_point last;
    LoginClock::time_point blockedUntil;
  };
  using Table = std::map<std::string, Failures>;
  std::chrono::seconds WaitIn(Table& table, const std::string& key,
                              LoginClock::time_point now) REQUIRES(mutex_);
  // True when this failure is the one that starts the key's waits.
  bool FailIn(Table& table, const std::string& key, std::size_t free,
              LoginClock::time_point now) REQUIRES(mutex_);
  static std::string PairKey(const std::string& address,
                             const std::string& name);
  void TakeBackIn(Table& table, const std::string& key, std::size_t free)
      REQUIRES(mutex_);

  const LoginSettings settings_;
  Nimbo::RecordStore::Mutex mutex_;
  Table byAddress_ GUARDED_BY(mutex_);
  Table byName_ GUARDED_BY(mutex_);            // name '\n' address
  Table byNameEverywhere_ GUARDED_BY(mutex_);  // name
};

class PasswordCheckers {
 public:
  PasswordCheckers(std::size_t threads, std::size_t maxWaiting);
  ~PasswordCheckers();
  PasswordCheckers(const PasswordCheckers&) = delete;
  PasswordCheckers& operator=(const PasswordCheckers&) = delete;

  // Runs `check` on one of the threads; false (and `check` dropped) when
  // maxWaiting checks wait already.
  bool Submit(std::function<void()> check) EXCLUDES(mutex_);
  // The most checks that ran at once so far.
  std::size_t MostRunning() EXCLUDES(mutex_);

  // A hash that no password matches, checked for a name that has no user,
  // so that such a login costs what a wrong password costs. Made once, on
  // the first call.
  static const std::string& DecoyHash();

 private:
  void Loop() EXCLUDES(mutex_);

  const std::size_t maxWaiting_;
  Nimbo::RecordStore::Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  std::size_t mostRunning_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace nimbo_server
