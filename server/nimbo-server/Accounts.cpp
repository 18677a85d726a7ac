/*
 * Keeps the server's user accounts in a small text file and answers who a user is and whether a
 * password fits. One half turns the file's text into users and back, and a line that breaks a rule
 * rejects the whole file. The other half does the file work: a read checks the folder, owner and
 * mode before it parses, and a write puts a complete new file in place of the old. A directory
 * object caches the parsed users under a mutex and compares the file's stat data at each lookup,
 * so an edit takes effect without a restart. Password hashes are Argon2id strings made and checked
 * by libsodium.
 */
#include "nimbo-server/Accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nimbo_server {
namespace {

// The users file is small; a larger one is refused before it is read.
constexpr off_t kMaxUsersFileBytes = 16 << 20;

// The user file's own syntax rests on this set: blanks separate fields, a comma separates cameras,
// `#` starts a comment and `*` stands for all cameras, so none of these may ever be allowed here.
bool NameChar(char c, bool camera) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
      (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
    return true;
  }
  return camera && (c == '~' || c == '{' || c == '}' || c == ':');
}

// A user name may not begin with `-` or `.`, a camera name may: `-gate` passes as a camera and
// fails as a user. The empty check has to come first, since front() needs a character.
bool ValidName(std::string_view name, bool camera) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (!camera && (name.front() == '-' || name.front() == '.')) return false;
  return std::all_of(name.begin(), name.end(),
                     [camera](char c) { return NameChar(c, camera); });
}

// Takes errno as it stands at the call, so it belongs directly after the system call that failed,
// before a close or unlink can change it.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// sodium_init() may be called repeatedly: it answers 1 when the library is already set up, so only
// a negative result is a failure.
bool SodiumReady(std::string* error) {
  if (sodium_init() < 0) {
    *error = "libsodium cannot start";
    return false;
  }
  return true;
}

}  // namespace

// The words returned here are also the file format, as ParseRole and FormatUsers both use them;
// changing one makes existing files unreadable. A value outside the enumerators reads as viewer.
const char* RoleName(Role role) {
  switch (role) {
    case Role::kViewer:
      return "viewer";
    case Role::kOperator:
      return "operator";
    case Role::kAdmin:
      return "admin";
  }
  return "viewer";
}

// Matches the exact lower-case words of RoleName. A new role has to be added to this list too, or
// it could be written but not read back. `*role` is untouched on failure.
bool ParseRole(std::string_view text, Role* role) {
  for (Role r : {Role::kViewer, Role::kOperator, Role::kAdmin}) {
    if (text == RoleName(r)) {
      *role = r;
      return true;
    }
  }
  return false;
}

bool ValidUserName(std::string_view name) { return ValidName(name, false); }
bool ValidCameraName(std::string_view name) { return ValidName(name, true); }

// An empty list on success means every camera, which is how `*` is stored. `*` counts only as the
// whole text: `*,gate` fails, as `*` is no name character. On failure `*cameras` may hold the
// entries before the bad one.
bool ParseCameraList(std::string_view text, std::vector<std::string>* cameras,
                     std::string* error) {
  cameras->clear();
  if (text == "*") return true;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    // An empty entry fails here, so `gate,,yard`, a trailing comma as in `gate,` and an empty text
    // are all refused rather than read as every camera.
    if (!ValidCameraName(entry)) {
      *error = "the camera \"" + std::string(entry.substr(0, kMaxNameLength)) +
               "\" is not 1 to " + std::to_string(kMaxNameLength) +
               " of A-Z a-z 0-9 . _ - ~ { } :";
      return false;
    }
    if (std::find(cameras->begin(), cameras->end(), entry) != cameras->end()) {
      *error = "the camera " + std::string(entry) + " is listed twice";
      return false;
    }
    cameras->emplace_back(entry);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// All or nothing: the first bad line empties `*users` and sets an error of the form path:line:
// reason. An empty text is valid and gives no users.
bool ParseUsers(std::string_view text, const std::string& path,
                std::vector<User>* users, std::string* error) {
  users->clear();
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    // Blank and comment lines count as well, so the number in a message is the one an editor
    // shows.
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fail = [&](const std::string& what) {
      *error = path + ":" + std::to_string(lineNumber) + ": " + what;
      users->clear();
      return false;
    };
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size();) {
      if (line[at] == ' ' || line[at] == '\t') {
        ++at;
        continue;
      }
      std::size_t to = at;
      while (to < line.size() && line[to] != ' ' && line[to] != '\t') ++to;
      fields.push_back(line.substr(at, to - at));
      at = to;
    }
    // Each field has at least one character, so front() of the first is valid once `fields` is
    // known not to be empty.
    if (fields.empty() || fields.front().front() == '#') continue;
    if (fields.size() != 4) {
      return fail("a user's line is NAME ROLE CAMERAS HASH, this one has " +
                  std::to_string(fields.size()) + " fields");
    }
    User user;
    if (!ValidUserName(fields[0])) {
      return fail("the name \"" +
                  std::string(fields[0].substr(0, kMaxNameLength)) +
                  "\" is not 1 to " + std::to_string(kMaxNameLength) +
                  " of A-Z a-z 0-9 . _ - (not starting with - or .)");
    }
    user.name = std::string(fields[0]);
    if (!ParseRole(fields[1], &user.role)) {
      return fail("the role \"" + std::string(fields[1].substr(0, 32)) +
                  "\" is not viewer, operator or admin");
    }
    std::string why;
    if (!ParseCameraList(fields[2], &user.cameras, &why)) return fail(why);
    // crypto_pwhash_STRBYTES counts the terminating NUL, so a hash string has to be shorter than
    // it.
    if (fields[3].substr(0, 10) != "$argon2id$" ||
        fields[3].size() >= crypto_pwhash_STRBYTES) {
      return fail("the password hash of " + user.name +
                  " is not an Argon2id hash");
    }
    user.hash = std::string(fields[3]);
    // Unique names let UserDirectory::Find stop at its first match.
    if (std::any_of(users->begin(), users->end(),
                    [&](const User& u) { return u.name == user.name; })) {
      return fail("the user " + user.name + " is there twice");
    }
    // Tested before the push, so exactly kMaxUsers users are accepted and the next one fails.
    if (users->size() == kMaxUsers) {
      return fail("more than " + std::to_string(kMaxUsers) + " users");
    }
    users->push_back(std::move(user));
  }
  return true;
}

// Inverse of ParseUsers, one line per user, as in `guard viewer gate,yard HASH`; an empty camera
// list becomes `*`. Nothing is validated here: a name with a blank would give a line that
// ParseUsers refuses. Comments that someone added to the file by hand are not carried over.
std::string FormatUsers(const std::vector<User>& users) {
  std::string out =
      "# nimbo-server users (nimbo-server user add|passwd|remove|list).\n"
      "# NAME ROLE CAMERAS HASH; CAMERAS: * or a comma list of stream names "
      "or ids\n";
  for (const User& user : users) {
    std::string cameras;
    for (const std::string& camera : user.cameras) {
      cameras += (cameras.empty() ? "" : ",") + camera;
    }
    out += user.name + " " + RoleName(user.role) + " " +
           (cameras.empty() ? "*" : cameras) + " " + user.hash + "\n";
  }
  return out;
}

// A folder that others may write lets them put another file in the users
// file's place; a sticky one (like /tmp) does not.
bool UsersFolderIsSafe(const std::string& path, std::string* error) {
  const std::size_t slash = path.rfind('/');
  // `users` gives `.`, `/users` gives `/` and `/srv/nimbo/users` gives `/srv/nimbo`. Only this
  // folder is looked at, not those above it.
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    *error = Errno("cannot look at the users file's folder " + folder);
    return false;
  }
  // Mode 0755 passes, 0775 is refused, and 1777 passes through its sticky bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    *error = "the users file's folder " + folder +
             " may be written by group or others; chmod go-w it";
    return false;
  }
  return true;
}

bool ReadUsersFile(const std::string& path, bool missingIsEmpty,
                   std::vector<User>* users, std::string* error) {
  users->clear();
  if (!UsersFolderIsSafe(path, error)) return false;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
  // below use the descriptor, so they apply to the very file that is read, even if the path is
  // replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT && missingIsEmpty) return true;
    *error = Errno("cannot read the users file " + path);
    return false;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = Errno("cannot read the users file " + path);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "the users file " + path + " is not a regular file";
    ok = false;
  } else if (st.st_uid != ::geteuid()) {
    *error = "the users file " + path +
             " belongs to another user; it must be this server's";
    ok = false;
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error =
        "the users file " + path + " is open to group or others; chmod 600 it";
    ok = false;
  } else if (st.st_size > kMaxUsersFileBytes) {
    *error = "the users file " + path + " is larger than 16 MiB";
    ok = false;
  } else {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < text.size()) {
      const ssize_t got = ::read(fd, &text[have], text.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    // A file that shrank after fstat, or a read error, leaves fewer bytes than planned; the cut
    // keeps the unread zero bytes out of the parser.
    text.resize(have);
  }
  ::close(fd);
  return ok && ParseUsers(text, path, users, error);
}

// Readers of `path` find either the whole old file or the whole new one: the text goes to a
// temporary file, which is synced and then renamed over the path. On failure the old file stays
// and the temporary one is removed.
bool ReplaceFile(const std::string& path, std::string_view text,
                 const std::string& what, std::string* error) {
  const std::size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos
          ? "."
          : path.substr(0, std::max<std::size_t>(slash, 1));
  // Made in the same folder because rename() cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    *error = Errno("cannot write beside " + what + " " + path);
    return false;
  }
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      *error = Errno("cannot write " + temp);
      ok = false;
    } else {
      done += static_cast<std::size_t>(wrote);
    }
  }
  if (ok && ::fchmod(fd, 0600) != 0) {
    *error = Errno("cannot set the mode of " + temp);
    ok = false;
  }
  // Synced before the rename, or a power failure could leave the new name on a file whose contents
  // never reached the disk.
  if (ok && ::fsync(fd) != 0) {
    *error = Errno("cannot sync " + temp);
    ok = false;
  }
  // close() stands first in the condition so that it runs after an earlier failure too, whose
  // error text is then kept.
  if (::close(fd) != 0 && ok) {
    *error = Errno("cannot write " + temp);
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = Errno("cannot replace " + what + " " + path);
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself lasts once the folder is synced.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool WriteUsersFile(const std::string& path, const std::vector<User>& users,
                    std::string* error) {
  return ReplaceFile(path, FormatUsers(users), "the users file", error);
}

bool HashPassword(std::string_view password, std::string* hash,
                  std::string* error) {
  if (!SodiumReady(error)) return false;
  char out[crypto_pwhash_STRBYTES];
  // The result is a NUL-terminated string that carries its own random salt and cost limits, so
  // hashing one password twice gives different strings, and hashes made under other limits still
  // verify.
  if (crypto_pwhash_str(out, password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    *error = "not enough memory to hash the password";
    return false;
  }
  *hash = out;
  return true;
}

// A hash that cannot be parsed, a lack of memory and a wrong password all answer false alike.
bool VerifyPassword(std::string_view password, const std::string& hash) {
  std::string ignored;
  if (!SodiumReady(&ignored)) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(),
                                  password.size()) == 0;
}

UserDirectory::UserDirectory(std::string path) : path_(std::move(path)) {}

namespace {

bool StatFile(const std::string& path, dev_t* device, ino_t* inode, off_t* size,
              std::int64_t* mtimeNs) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  *device = st.st_dev;
  *inode = st.st_ino;
  *size = st.st_size;
  *mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
             st.st_mtim.tv_nsec;
  return true;
}

}  // namespace

// On failure the users and the stamp of the last successful read stay as they were, unlike in
// Refresh, which drops the users.
bool UserDirectory::Load(std::string* error) {
  Nimbo::RecordStore::MutexLock lock(mutex_);
  FileId id;
  // Taken before the read: if the file changes in between, the stored stamp is the older one and
  // the next Refresh reads again. Taken afterwards, it could hide that change.
  StatFile(path_, &id.device, &id.inode, &id.size, &id.mtimeNs);
  std::vector<User> users;
  if (!ReadUsersFile(path_, /*missingIsEmpty=*/false, &users, error)) {
    return false;
  }
  users_ = std::move(users);
  loaded_ = id;
  return true;
}

// REQUIRES: mutex_ is held, as Find does. `log` may be empty.
void UserDirectory::Refresh(
    const std::function<void(const std::string&)>& log) {
  FileId now;
  if (!StatFile(path_, &now.device, &now.inode, &now.size, &now.mtimeNs)) {
    // Gone: nobody may log in until it is back.
    if (!users_.empty() && log) {
      log("the users file " + path_ + " is gone: no user may log in");
    }
    users_.clear();
    // Clearing the stamp makes the file count as changed when it returns, even if the same file is
    // moved back unaltered.
    loaded_ = FileId{};
    return;
  }
  // The usual case: a lookup costs one stat() and no read or parse.
  if (now == loaded_) return;
  std::vector<User> users;
  std::string error;
  if (!ReadUsersFile(path_, /*missingIsEmpty=*/false, &users, &error)) {
    // As a missing file: nobody, until it parses again. Keeping the users
    // read before would keep a user that the edit removed.
    if (!reportedBad_ && log) {
      log(error + "; no user may log in until it is fixed");
    }
    users_.clear();
    reportedBad_ = true;
    loaded_ = now;  // read again once it changes, not on every request
    return;
  }
  reportedBad_ = false;
  users_ = std::move(users);
  loaded_ = now;
}

std::optional<User> UserDirectory::Find(
    std::string_view name, const std::function<void(const std::string&)>& log) {
  Nimbo::RecordStore::MutexLock lock(mutex_);
  Refresh(log);
  for (const User& user : users_) {
    // Returns a copy, which stays valid after the lock is released and a later Refresh replaces
    // users_.
    if (user.name == name) return user;
  }
  return std::nullopt;
}

// Tells of the users as last read; unlike Find it does not look at the file again.
bool UserDirectory::Empty() {
  Nimbo::RecordStore::MutexLock lock(mutex_);
  return users_.empty();
}

}  // namespace nimbo_server
