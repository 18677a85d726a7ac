// nimbo-server's `user` subcommands, which edit the users file (Accounts.h)
// that the server reads with the same --users option:
//
//   nimbo-server user add NAME --role viewer|operator|admin [--cameras A,B]
//   nimbo-server user passwd NAME
//   nimbo-server user remove NAME
//   nimbo-server user list
//
// A password is read from the terminal without echo, twice, or when stdin is
// no terminal as its first line; never from the command line. Edits hold an
// flock on FILE.lock, so that two at once lose neither, and replace the file
// whole. Called on main's thread.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace nimbo_server {

struct UserCommands {
  CLI::App* user = nullptr;
  CLI::App* add = nullptr;
  CLI::App* passwd = nullptr;
  CLI::App* remove = nullptr;
  CLI::App* list = nullptr;
  std::string name;
  std::string role = "viewer";
  std::string cameras = "*";
};

// Adds the subcommands to `app`; `usersFile` is the --users option's value.
void AddUserCommands(CLI::App& app, UserCommands* commands);
// Runs the one that was given; the exit status (0, 1 failed, 2 misused).
int RunUserCommand(const UserCommands& commands, const std::string& usersFile);

}  // namespace nimbo_server
