/*
 * Opens libpq connections, sends statements with binary parameters over them and turns the answers
 * into owned results or one-line error texts. A caller fills a PgParams and hands it to PgExec,
 * PgPrepare or PgExecPrepared, which pass libpq's raw result to Checked: it comes back as a
 * PgResult, or as null with the error set. Integers leave through BigEndian and return through the
 * PgGet readers, so both sides must agree on width and byte order. A statement has to be prepared
 * on a connection before PgExecPrepared can name it there.
 */
#include "Nimbo/RecordStore/Impl/Pg.h"

#include <cstring>

#include "Nimbo/RecordStore/StoreName.h"

namespace Nimbo {
namespace RecordStore {

namespace {

// Type oids of the built-in types (pg_type.h).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt4Oid = 23;

void DropNotice(void*, const char*) {}

// A message without its trailing newline, on one line.
std::string OneLine(const char* message) {
  std::string text = message != nullptr ? message : "";
  // Trimmed before newlines become spaces, so that none is left at the end: "ERROR: a\nDETAIL:
  // b\n" gives "ERROR: a DETAIL: b".
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text.empty() ? "no message" : text;
}

// `text` with every occurrence of `secret` replaced.
std::string Scrubbed(std::string text, const std::string& secret) {
  // An empty secret is found at every position, so the loop below would insert stars without end.
  if (secret.empty()) return text;
  for (std::size_t p = text.find(secret); p != std::string::npos;
       p = text.find(secret, p)) {
    text.replace(p, secret.size(), "***");
    // The search goes on behind the stars: a secret of "*" would otherwise be found again in its
    // own replacement.
    p += 3;
  }
  return text;
}

// `v` in `size` bytes, most significant first.
void BigEndian(std::uint64_t v, char* out, int size) {
  // Filled from the last byte back, as the lowest byte comes off `v` first: 258 in four bytes is
  // 00 00 01 02.
  for (int i = size - 1; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

PgConnection PgConnect(const std::string& name, std::string* error,
                       int connectTimeoutS) {
  const std::string display = StoreDisplayName(name);
  // libpq's parse errors may quote a piece of the name; a name that holds a
  // password is refused without them.
  char* parseError = nullptr;
  PQconninfoOption* options = PQconninfoParse(name.c_str(), &parseError);
  if (options == nullptr) {
    std::string text = display + ": not a valid server store name";
    if (parseError != nullptr && display == name) {
      text += " (" + OneLine(parseError) + ")";
    }
    PQfreemem(parseError);
    PgSetError(error, std::move(text));
    return nullptr;
  }
  // A copy, because the options are freed before the connection error that needs it. It stays
  // empty when the name holds no password, and Scrubbed then changes nothing.
  std::string password;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) {
      password = o->val;
    }
  }
  PQconninfoFree(options);

  // Ours come first: the name's own values (expanded from dbname) win.
  // Keepalives and a TCP user timeout bound how long a call waits for a
  // server that vanished without closing the connection (about 30 s).
  const std::string timeout = std::to_string(connectTimeoutS);
  const char* const keywords[] = {"connect_timeout",
                                  "client_encoding",
                                  "fallback_application_name",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "tcp_user_timeout",
                                  "dbname",
                                  nullptr};
  // Paired with the keywords by position, so an entry must be added to or removed from both
  // arrays. The keepalive values are seconds and a count: 10 idle, then 3 probes 5 apart, about 25
  // s. The user timeout is in milliseconds.
  const char* const values[] = {
      timeout.c_str(), "UTF8",       "nimbo", "10", "5", "3",
      "30000",         name.c_str(), nullptr};
  // The last argument makes libpq expand dbname as a connection string; a later entry overrides an
  // earlier one, hence dbname's place at the end.
  PgConnection conn(PQconnectdbParams(keywords, values, 1));
  if (!conn) {
    PgSetError(error, display + ": cannot connect: no memory");
    return nullptr;
  }
  // A failed attempt still yields a connection object, which holds the message; `conn` frees it on
  // return, after the text was copied.
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    PgSetError(error,
               display + ": cannot connect: " +
                   Scrubbed(OneLine(PQerrorMessage(conn.get())), password));
    return nullptr;
  }
  PQsetNoticeProcessor(conn.get(), DropNotice, nullptr);
  return conn;
}

std::string PgError(const std::string& display, const char* what,
                    const PGconn* conn) {
  return display + ": " + what + ": " + OneLine(PQerrorMessage(conn));
}

std::string PgError(const std::string& display, const char* what,
                    const PGresult* result) {
  const char* message = PQresultErrorMessage(result);
  // A result can be refused without carrying a message: a COPY that starts, for example, is
  // reported by its status name, PGRES_COPY_IN.
  if (result == nullptr || message == nullptr || *message == '\0') {
    return display + ": " + what + ": " +
           (result == nullptr
                ? "no result (the connection failed)"
                : "unexpected result status " +
                      std::string(PQresStatus(PQresultStatus(result))));
  }
  return display + ": " + what + ": " + OneLine(message);
}

std::string PgMessage(const PGresult* result, const PGconn* conn) {
  const char* message =
      result != nullptr ? PQresultErrorMessage(result) : nullptr;
  // A result without a text of its own falls back to the connection's message as well.
  if (message == nullptr || *message == '\0') {
    message = conn != nullptr ? PQerrorMessage(conn) : nullptr;
  }
  return OneLine(message);
}

void PgParams::Add(Oid type, const void* data, std::size_t size, int format) {
  // An offset, not a pointer, since the insert may move the buffer. Taken before the insert, it
  // marks the value's first byte: an Int32 after an Int64 gets offset 8, and the buffer ends at
  // 12.
  offsets_.push_back(bytes_.size());
  const auto* p = static_cast<const char*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  lengths_.push_back(static_cast<int>(size));
  formats_.push_back(format);
  types_.push_back(type);
}

PgParams& PgParams::Int64(std::int64_t v) {
  char b[8];
  BigEndian(static_cast<std::uint64_t>(v), b, 8);
  Add(kInt8Oid, b, sizeof b, 1);
  return *this;
}

PgParams& PgParams::Int32(std::int32_t v) {
  char b[4];
  // Negative values go out in two's complement: -2 becomes FF FF FF FE.
  BigEndian(static_cast<std::uint32_t>(v), b, 4);
  Add(kInt4Oid, b, sizeof b, 1);
  return *this;
}

PgParams& PgParams::Bool(bool v) {
  const char b = v ? 1 : 0;
  Add(kBoolOid, &b, 1, 1);
  return *this;
}

PgParams& PgParams::Bytes(const void* data, std::size_t size) {
  Add(kByteaOid, data, size, 1);
  return *this;
}

// For a value in text form libpq goes by the terminator and ignores the length, so a zero byte
// inside `text` ends the value there.
PgParams& PgParams::Text(const std::string& text) {
  // Oid 0: the server infers the type; the text keeps its terminator.
  Add(0, text.c_str(), text.size() + 1, 0);
  return *this;
}

void PgParams::Clear() {
  bytes_.clear();
  offsets_.clear();
  lengths_.clear();
  formats_.clear();
  types_.clear();
  pointers_.clear();
}

// Rebuilds every pointer from the offsets at each call, because an Add since the last one may have
// moved bytes_.
const char* const* PgParams::values() {
  pointers_.resize(offsets_.size());
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    pointers_[i] = bytes_.data() + offsets_[i];
  }
  return pointers_.data();
}

bool PgOk(const PGresult* result) {
  // libpq answers PGRES_FATAL_ERROR for a null result, so asking before the null test does no
  // harm.
  const ExecStatusType status = PQresultStatus(result);
  return result != nullptr &&
         (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
}

bool PgAbandonCopy(PGconn* conn, const char* why) {
  // An answer per statement of the copy, and one more for each repeated
  // end: a connection that gives more is not waited on any longer.
  constexpr int kMaxAnswers = 8;
  // Fails harmlessly when the copy has ended already.
  PQputCopyEnd(conn, why);
  for (int i = 0; i < kMaxAnswers; ++i) {
    PgResult r(PQgetResult(conn));
    // Null means that no more answers come, which is also so on a lost connection; only the status
    // tells the two apart.
    if (!r) return PQstatus(conn) == CONNECTION_OK;
    const ExecStatusType status = PQresultStatus(r.get());
    // The connection is still in a copy, and reading on would only report that again, so the end
    // has to be sent once more.
    if ((status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) &&
        PQputCopyEnd(conn, why) != 1) {
      return false;
    }
  }
  return false;
}

namespace {

PgResult Checked(PGresult* raw, const std::string& display, const char* what,
                 std::string* error, bool* lockTimedOut = nullptr) {
  PgResult result(raw);
  if (!PgOk(result.get())) {
    PgSetError(error, PgError(display, what, result.get()));
    // Written on failure only: after a success the caller's variable keeps the value it had.
    if (lockTimedOut != nullptr) *lockTimedOut = PgLockTimedOut(result.get());
    return nullptr;
  }
  return result;
}

}  // namespace

PgResult PgExec(PGconn* conn, const std::string& display, const char* what,
                const char* sql, PgParams* params, std::string* error,
                bool* lockTimedOut) {
  PgParams none;
  PgParams& p = params != nullptr ? *params : none;
  // The arguments may be evaluated in any order: values() changes only pointers_, which none of
  // the other calls reads. The final 1 asks for the binary results that the PgGet readers need.
  return Checked(PQexecParams(conn, sql, p.count(), p.types(), p.values(),
                              p.lengths(), p.formats(), 1),
                 display, what, error, lockTimedOut);
}

bool PgLockTimedOut(const PGresult* result) {
  // An error that libpq raised itself, such as a lost connection, has no SQLSTATE and so does not
  // count as a lock timeout.
  const char* state = result != nullptr
                          ? PQresultErrorField(result, PG_DIAG_SQLSTATE)
                          : nullptr;
  return state != nullptr && std::strcmp(state, "55P03") == 0;
}

PgResult PgExecPrepared(PGconn* conn, const std::string& display,
                        const char* what, const char* statement,
                        PgParams* params, std::string* error) {
  PgParams none;
  PgParams& p = params != nullptr ? *params : none;
  // No types are passed, as they were fixed by PgPrepare: the parameters must be added in the same
  // order and widths. An Int32 where a bigint was declared sends four bytes instead of eight, and
  // the statement fails.
  return Checked(PQexecPrepared(conn, statement, p.count(), p.values(),
                                p.lengths(), p.formats(), 1),
                 display, what, error);
}

bool PgPrepare(PGconn* conn, const std::string& display, const char* statement,
               const char* sql, PgParams* params, std::string* error) {
  PgParams none;
  PgParams& p = params != nullptr ? *params : none;
  // Only the count and the types of `params` are used, so its values can be placeholders such as
  // zeros.
  return static_cast<bool>(
      Checked(PQprepare(conn, statement, sql, p.count(), p.types()), display,
              "cannot prepare a statement", error));
}

PgTransaction::~PgTransaction() {
  // The temporary PgResult frees the answer, whatever it is. `conn_` is not owned and must outlive
  // this object.
  if (open_) PgResult(PQexec(conn_, "ROLLBACK"));
}

bool PgTransaction::Begin(const std::string& display, std::string* error,
                          const char* begin) {
  // PgExec takes a single command, so `begin` cannot hold several. If it fails, open_ stays false
  // and the destructor sends nothing.
  open_ = static_cast<bool>(
      PgExec(conn_, display, "cannot begin", begin, nullptr, error));
  return open_;
}

bool PgTransaction::Commit(const std::string& display, std::string* error) {
  // Cleared before COMMIT is sent, so the destructor sends no ROLLBACK even when the commit fails.
  open_ = false;
  return static_cast<bool>(
      PgExec(conn_, display, "cannot commit", "COMMIT", nullptr, error));
}

bool PgGetInt64(const PGresult* r, int row, int column, std::int64_t* v) {
  // The length test keeps PgReadInt64 within the value; an int4 column, four bytes long, is
  // refused. `*v` is left alone then, so a default set by the caller survives.
  if (PQgetisnull(r, row, column) || PQgetlength(r, row, column) != 8) {
    return false;
  }
  *v = PgReadInt64(PQgetvalue(r, row, column));
  return true;
}

bool PgGetInt32(const PGresult* r, int row, int column, std::int32_t* v) {
  if (PQgetisnull(r, row, column) || PQgetlength(r, row, column) != 4) {
    return false;
  }
  // Read as unsigned bytes, so that one of 0x80 or more is not sign-extended over the others: 00
  // 00 01 02 gives 258.
  const auto* p =
      reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, row, column));
  *v = static_cast<std::int32_t>(
      (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
      (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
  return true;
}

bool PgGetBool(const PGresult* r, int row, int column, bool* v) {
  if (PQgetisnull(r, row, column) || PQgetlength(r, row, column) != 1) {
    return false;
  }
  *v = *PQgetvalue(r, row, column) != 0;
  return true;
}

bool PgGetBytes(const PGresult* r, int row, int column,
                const std::uint8_t** data, std::size_t* size) {
  // Any length is accepted here: an empty value returns true with size 0, and only null returns
  // false.
  if (PQgetisnull(r, row, column)) return false;
  *data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, row, column));
  *size = static_cast<std::size_t>(PQgetlength(r, row, column));
  return true;
}

}  // namespace RecordStore
}  // namespace Nimbo
