/*
 * Declares the `user` subcommands on a CLI11 app and carries out the one that was parsed.
 * AddUserCommands binds the arguments to a UserCommands, which must outlive the parse, and
 * RunUserCommand then reads it. `list` reads the users file without a lock and prints it. An edit
 * checks its arguments, takes the password, and only then locks, reads, changes and writes the
 * list, so it builds on what the file holds under the lock.
 */
#include "nimbo-server/UserCommands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "nimbo-server/Accounts.h"

namespace nimbo_server {
namespace {

int Fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "nimbo-server: %s\n", message.c_str());
  return status;
}

// One line of stdin, echo off when it is a terminal.
bool ReadLine(bool terminal, const char* prompt, std::string* line) {
  termios saved{};
  if (terminal) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      // Only the echo goes; line editing still works. TCSAFLUSH also drops what was typed before
      // the prompt.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  // Fails only when the input ends before any character; a last line without a line break still
  // counts.
  const bool ok = static_cast<bool>(std::getline(std::cin, *line));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed either, so the cursor is still on the prompt's line.
    std::fprintf(stderr, "\n");
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return ok;
}

bool ReadPassword(std::string* password, std::string* error) {
  // Piped input is read once, without prompts or a repeat.
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (!ReadLine(terminal, "Password: ", password)) {
    *error = "no password on stdin";
    return false;
  }
  if (terminal) {
    std::string again;
    if (!ReadLine(terminal, "Password again: ", &again) || again != *password) {
      *error = "the two passwords differ";
      return false;
    }
  }
  // Bytes, not characters: an é in UTF-8 counts as two.
  if (password->empty() || password->size() > kMaxPasswordLength) {
    *error = "the password must be 1 to " + std::to_string(kMaxPasswordLength) +
             " bytes";
    return false;
  }
  return true;
}

// Holds an flock on PATH.lock while the file is read and replaced. The lock
// file is never a symlink (one could point the open anywhere), and a lock
// held by another for kLockPatience gives up rather than waits for ever.
class EditLock {
 public:
  static constexpr int kLockPatience = 5;  // seconds

  explicit EditLock(const std::string& path)
      : fd_(::open((path + ".lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (fd_ < 0) return;
    // The mode given to open() counts only when the file is created, so an existing lock file is
    // set to 0600 here. Failing that, the lock is not held.
    if (::fchmod(fd_, 0600) != 0) {
      Drop();
      return;
    }
    for (int tries = 0;; ++tries) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      // 5 * 10 = 50 waits of 100 ms, so about five seconds before giving up.
      if (tries >= kLockPatience * 10) {
        busy_ = true;
        break;
      }
      ::usleep(100 * 1000);
    }
    Drop();
  }
  ~EditLock() {
    // Closing releases the lock. The file stays: were it unlinked, a newcomer could lock a new
    // file of that name while another still held the old one.
    if (fd_ >= 0) ::close(fd_);
  }
  EditLock(const EditLock&) = delete;
  EditLock& operator=(const EditLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  // Not held because another kept it for kLockPatience.
  bool Busy() const { return busy_; }

 private:
  void Drop() {
    // close() may change errno, which RunUserCommand prints when the lock is not held.
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    errno = saved;
  }

  // -1 when not held; once the constructor is done, any other value means the lock is held.
  int fd_;
  bool busy_ = false;
};

}  // namespace

void AddUserCommands(CLI::App& app, UserCommands* c) {
  c->user = app.add_subcommand("user", "Edit the users file (--users FILE)");
  c->user->require_subcommand(1);
  // Options unknown here go up to `app`, so --users may also follow `user`. The loop below does
  // the same for each subcommand, as a word climbs one level at a time.
  c->user->fallthrough();
  c->add = c->user->add_subcommand(
      "add", "Add a user; the password comes from the terminal or stdin");
  c->add->add_option("NAME", c->name, "The user's name")->required();
  c->add->add_option("--role", c->role, "viewer, operator or admin")
      ->required()
      ->check(CLI::IsMember({"viewer", "operator", "admin"}));
  c->add
      ->add_option("--cameras", c->cameras,
                   "The stream names or ids the user may see, A,B; "
                   "* for all")
      ->capture_default_str();
  c->passwd = c->user->add_subcommand(
      "passwd", "Set a user's password (ends the user's sessions)");
  c->passwd->add_option("NAME", c->name, "The user's name")->required();
  c->remove = c->user->add_subcommand(
      "remove", "Remove a user (ends the user's sessions)");
  c->remove->add_option("NAME", c->name, "The user's name")->required();
  c->list = c->user->add_subcommand("list", "List the users and their roles");
  for (CLI::App* sub : {c->add, c->passwd, c->remove, c->list}) {
    sub->fallthrough();
  }
}

int RunUserCommand(const UserCommands& c, const std::string& usersFile) {
  if (usersFile.empty()) return Fail("user commands need --users FILE", 2);
  // `list` takes no NAME, so it is left out of this check.
  if ((c.add->parsed() || c.passwd->parsed() || c.remove->parsed()) &&
      !ValidUserName(c.name)) {
    return Fail("a user name is 1 to " + std::to_string(kMaxNameLength) +
                    " of A-Z a-z 0-9 . _ - (not starting with - or .)",
                2);
  }
  std::string error;
  std::vector<User> users;
  if (c.list->parsed()) {
    if (!ReadUsersFile(usersFile, /*missingIsEmpty=*/true, &users, &error)) {
      return Fail(error);
    }
    for (const User& u : users) {
      std::string cameras;
      for (const std::string& camera : u.cameras) {
        cameras += (cameras.empty() ? "" : ",") + camera;
      }
      // An empty camera list means all cameras and prints as "*"; otherwise the names are joined,
      // as in "A,B".
      std::printf("%s %s %s\n", u.name.c_str(), RoleName(u.role),
                  cameras.empty() ? "*" : cameras.c_str());
    }
    return 0;
  }
  User added;
  if (c.add->parsed()) {
    added.name = c.name;
    ParseRole(c.role, &added.role);
    if (!ParseCameraList(c.cameras, &added.cameras, &error)) {
      return Fail(error, 2);
    }
  }
  // The password before the lock: a person may take a while to type it.
  std::string password;
  if ((c.add->parsed() || c.passwd->parsed()) &&
      !ReadPassword(&password, &error)) {
    return Fail(error);
  }
  // Lives until the function returns, so it covers the read, the change and the write on every
  // path.
  EditLock lock(usersFile);
  // Asked before Held(), which is false in this case too and would give the less exact message.
  if (lock.Busy()) {
    return Fail("another edit holds " + usersFile + ".lock; try again");
  }
  if (!lock.Held()) {
    return Fail("cannot lock " + usersFile + ".lock: " + std::strerror(errno));
  }
  // A missing file reads as no users, so the first `add` starts from an empty list.
  if (!ReadUsersFile(usersFile, /*missingIsEmpty=*/true, &users, &error)) {
    return Fail(error);
  }
  const auto it = std::find_if(users.begin(), users.end(),
                               [&](const User& u) { return u.name == c.name; });
  if (c.add->parsed()) {
    if (it != users.end()) return Fail("the user " + c.name + " is there");
    if (users.size() >= kMaxUsers) return Fail("the users file is full");
    if (!HashPassword(password, &added.hash, &error)) return Fail(error);
    users.push_back(std::move(added));
  } else if (it == users.end()) {
    return Fail("there is no user " + c.name);
  } else if (c.passwd->parsed()) {
    // Only the hash changes; role and cameras stay. A failure returns before anything is written.
    if (!HashPassword(password, &it->hash, &error)) return Fail(error);
  } else {
    users.erase(it);
  }
  if (!WriteUsersFile(usersFile, users, &error)) return Fail(error);
  return 0;
}

}  // namespace nimbo_server
