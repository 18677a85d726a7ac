// PgCluster is a throwaway PostgreSQL cluster for tests, made from Debian's
// server packages (/usr/lib/postgresql/15/bin): initdb into a temporary
// folder, scram-sha-256 authentication with a random password, listening on
// a free loopback port only, its socket in the folder. The server refuses to
// run as root, so a test that runs as root runs the server's programs as the
// `postgres` user (the folder is handed to that user); any other user runs
// them as itself.
//
// The password is in one 0600 password file per test program that the
// program's PGPASSFILE names (set before main), so that store names carry no
// password and no log shows one. StoreName(db) is
// postgresql://nimbo@127.0.0.1:PORT/db.
//
// One cluster per test program: Shared() starts it on first use (a test that
// filters it out pays nothing) and a gtest Environment stops it when the
// program's tests end; each test takes a fresh database of it
// (FreshDatabase). Tests that need a cluster of their own (kills, replicas)
// make one; its destructor stops it. The server runs in a session of its own
// and would outlive the test program, so every cluster is stopped by its
// owner; should the program die first (a crash, a runner's timeout), a
// watchdog process of the cluster's stops the server and removes its folder.
// Debian's own default cluster is never touched.
//
// Threads: a cluster is driven from one thread (the test's); Query may be
// called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Skips the running test, naming what is missing, when the server's
// programs are not installed.
#define NIMBO_REQUIRE_PG_SERVER()                          \
  do {                                                     \
    if (!::Nimbo::test::PgCluster::Missing().empty()) {    \
      GTEST_SKIP() << ::Nimbo::test::PgCluster::Missing(); \
    }                                                      \
  } while (0)

namespace Nimbo {
namespace test {

struct PgClusterOptions {
  // fsync on: for the tests that kill the server to check what survives.
  // Off elsewhere, for a fast start.
  bool durable = false;
};

class PgCluster {
 public:
  // Empty when the server's programs are present; else one line that names
  // what is missing (for GTEST_SKIP).
  static std::string Missing();

  // The program's shared cluster, started on first use; null (with a test
  // failure added) when it cannot start. REQUIRES: Missing() is empty.
  static PgCluster* Shared();

  // A new cluster, initialised and started; null with `error` set when that
  // fails (its folder is removed then).
  static std::unique_ptr<PgCluster> Create(const PgClusterOptions& options,
                                           std::string* error);

  // A streaming hot standby of this running cluster (pg_basebackup -R),
  // started. With `synchronous`, this cluster then waits for the standby on
  // every commit (synchronous_standby_names), and the call returns once the
  // standby is the synchronous one.
  std::unique_ptr<PgCluster> CreateStandby(bool synchronous,
                                           std::string* error);

  // Stops the server (fast) and removes the folder.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Starts the server again on the same folder and port (pg_ctl -w).
  bool Start(std::string* error);
  // A fast shutdown: open connections are ended, then the server stops.
  bool Stop(std::string* error);
  // SIGKILL to the postmaster and then to the server processes it leaves
  // (as a crash of the machine's server would), and waits until all are
  // gone. Start recovers from the WAL.
  bool Kill(std::string* error);
  bool Running() const { return running_; }

  // Turns this standby into a primary (pg_ctl promote -w).
  bool Promote(std::string* error);
  // Waits until `standby` has replayed everything this cluster had
  // committed when the call began. False with `error` set on a timeout.
  bool WaitReplayed(
      const PgCluster& standby, std::string* error,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // postgresql://nimbo@127.0.0.1:PORT/db (no password: see PGPASSFILE).
  std::string StoreName(const std::string& db) const;
  bool CreateDatabase(const std::string& name, std::string* error);
  // A new database named after the running test, made on this cluster, as a
  // store name. Adds a test failure and answers "" when it cannot be made.
  std::string FreshDatabase();

  // Runs `sql` on database `db` with `params` bound to $1, $2...; `*value`,
  // when not null, gets the first column of the first row ("" when there is
  // none). False with `error` set (naming the store, never a password) on
  // any failure.
  bool Query(const std::string& db, const std::string& sql, std::string* value,
             std::string* error,
             const std::vector<std::string>& params = {}) const;

  int port() const { return port_; }
  const std::string& folder() const { return folder_; }
  // The server's log, for failure messages.
  std::string LogTail() const;

 private:
  PgCluster() = default;
  // Makes the folders and the watchdog; `password` is the superuser's.
  bool Init(const std::string& password, std::string* error);
  bool StartOnFreePort(std::string* error);
  // Forks the process that waits for this program's end (its pipe closing
  // without a word) to stop the server and remove the folder.
  bool StartWatchdog(std::string* error);
  bool WriteConfig(const PgClusterOptions& options, std::string* error);
  int PostmasterPid() const;
  // Waits until no process of the server's session is left, reaping those
  // that were handed to this program.
  bool WaitGone(int pid, std::chrono::milliseconds timeout) const;

  std::string folder_;    // owned by this program's user
  std::string data_;      // folder_/data, owned by the server's user
  std::string run_;       // folder_/run: socket, log, the programs' output
  std::string passFile_;  // folder_/run/pgpass, for the server's own programs
  std::string password_;
  int port_ = 0;
  bool running_ = false;
  int watchdog_ = 0;       // the watchdog's pid
  int watchdogPipe_ = -1;  // its pipe's writing end
};

}  // namespace test
}  // namespace Nimbo
