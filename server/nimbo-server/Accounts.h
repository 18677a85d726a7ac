// The server's accounts: a users file of one line a user, its password
// hashes (Argon2id, libsodium), and a directory that the server reads it
// through and that follows changes made while it runs.
//
// The users file, one user a line, fields apart by spaces; `#` starts a
// comment line:
//
//   NAME ROLE CAMERAS HASH
//   alice operator * $argon2id$v=19$m=65536,t=2,p=1$...$...
//   bob viewer door,{00112233-...}:0 $argon2id$...
//
// NAME: 1 to kMaxNameLength of [A-Za-z0-9._-], not starting with '-' or
// '.'. ROLE: viewer, operator or admin. CAMERAS: `*` for all, or a comma list
// of stream names or stream ids ("{GUID}:N"), each 1 to kMaxNameLength of
// [A-Za-z0-9._~{}:-]. HASH: libsodium's Argon2id string. The file is written
// whole (temp file in its folder, fsync, rename, fsync of the folder) with
// mode 0600, and refused when group or others may read or write it.
//
// Free functions on values, any thread; UserDirectory is thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbo/Base/ThreadAnnotations.h"
#include "Nimbo/RecordStore/Impl/Mutex.h"

namespace nimbo_server {

constexpr std::size_t kMaxNameLength = 64;
// Longest password taken (libsodium takes any length; a bound keeps a login
// request small).
constexpr std::size_t kMaxPasswordLength = 512;
// Most users a file may hold.
constexpr std::size_t kMaxUsers = 10000;

// What a user may do; each role has the rights of those before it.
enum class Role { kViewer = 0, kOperator = 1, kAdmin = 2 };

const char* RoleName(Role role);
bool ParseRole(std::string_view text, Role* role);

struct User {
  std::string name;
  Role role = Role::kViewer;
  // Stream names or ids the user may see; empty: every stream.
  std::vector<std::string> cameras;
  std::string hash;  // libsodium's Argon2id string
};

// Whether `name` is a valid user name, and a valid camera entry.
bool ValidUserName(std::string_view name);
bool ValidCameraName(std::string_view name);
// "door,yard" into its entries; "*" is every stream (empty). False, with a
// sentence in `error`, for an empty, invalid or repeated entry.
bool ParseCameraList(std::string_view text, std::vector<std::string>* cameras,
                     std::string* error);

// The users in `text`, the contents of `path` (named in errors). False, with
// "PATH:LINE: what is wrong" in `error`.
bool ParseUsers(std::string_view text, const std::string& path,
                std::vector<User>* users, std::string* error);
std::string FormatUsers(const std::vector<User>& users);

// Reads the users file. Refused, with the file (and line) in `error`: a file
// that cannot be read, that is not a regular file, that group or others may
// read or write, or that does not parse. A missing file is an error too
// unless `missingIsEmpty`.
bool ReadUsersFile(const std::string& path, bool missingIsEmpty,
                   std::vector<User>* users, std::string* error);
// Replaces the users file at once (nothing half-written is ever seen at
// `path`), with mode 0600. False, with `error`, leaving the old file as it
// was.
bool WriteUsersFile(const std::string& path, const std::vector<User>& users,
                    std::string* error);
// Replaces the file at `path` with `text` that way (temp file in its folder,
// fsync, rename, fsync of the folder; mode 0600). `what` names the file in
// errors ("the users file").
bool ReplaceFile(const std::string& path, std::string_view text,
                 const std::string& what, std::string* error);

// Argon2id at libsodium's interactive cost (64 MiB, a fraction of a second).
// False when libsodium cannot start or the memory is not there.
bool HashPassword(std::string_view password, std::string* hash,
                  std::string* error);
// Whether `password` matches `hash`; takes the memory that `hash` says.
bool VerifyPassword(std::string_view password, const std::string& hash);

// The users file as the server sees it: read at start, read again when its
// size, time or inode changed since (a stat on each Find). A file that turns
// bad while the server runs, like a missing one, lets nobody in until it
// parses again (saying so once through `log`, with the file and the line).
class UserDirectory {
 public:
  // REQUIRES: `path` not empty.
  explicit UserDirectory(std::string path);
  UserDirectory(const UserDirectory&) = delete;
  UserDirectory& operator=(const UserDirectory&) = delete;

  // Reads the file; false with file, line and reason.
  bool Load(std::string* error) EXCLUDES(mutex_);
  // The user named `name` as the file says now; nothing when there is none.
  // `log` (may be empty) is told when a reread fails.
  std::optional<User> Find(std::string_view name,
                           const std::function<void(const std::string&)>& log)
      EXCLUDES(mutex_);
  // Whether any user is there.
  bool Empty() EXCLUDES(mutex_);

 private:
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileId& o) const {
      return device == o.device && inode == o.inode && size == o.size &&
             mtimeNs == o.mtimeNs;
    }
  };
  void Refresh(const std::function<void(const std::string&)>& log)
      REQUIRES(mutex_);

  const std::string path_;
  Nimbo::RecordStore::Mutex mutex_;
  std::vector<User> users_ GUARDED_BY(mutex_);
  FileId loaded_ GUARDED_BY(mutex_);
  bool reportedBad_ GUARDED_BY(mutex_) = false;
};

}  // namespace nimbo_server
