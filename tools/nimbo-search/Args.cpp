/*
 * Turns the tool's command line into a filled Invocation, or an error text, and builds the usage
 * and help texts. ParseArguments settles --version and help first, then hands the command's words
 * to that command's parser. A parser registers its options on a CommandLine, calls Parse, and then
 * reads the gathered values through the Take helpers, which check them and word the errors. The
 * registered option pointers belong to the CommandLine and hold values only after Parse has
 * succeeded. Where a date's meaning hangs on --local or --backward, those flags are taken before
 * the times.
 */
#include "nimbo-search/Args.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <set>
#include <utility>
#include <vector>

#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"
#include "Nimbo/RecordStore/RetentionPolicy.h"
#include "nimbo-search/StoreCommands.h"

namespace nimbo_search {
namespace {

using Nimbo::HostMedia::ParseStreamId;
using Nimbo::HostMedia::ParseTime;

// These lines are plain text that nothing ties to the options the parsers register. An option
// added to a parser needs its mention here, and its paragraph in HelpText, by hand.
const char kUsageRecord[] =
    "nimbo-search record INPUT|URL --db STORE [--name NAME] "
    "[--stream GUID[:INDEX]] [--start TIME|file] [--duration SECONDS] "
    "[--lock-timeout SECONDS] [--hold-mib N] [--motion] [--keep-days N] "
    "[--keep-size SIZE] [--min-free SIZE|N%|auto]";
const char kUsageStreams[] =
    "nimbo-search streams --db STORE [--json] [--local]";
const char kUsageSearch[] =
    "nimbo-search search --db STORE --from TIME --to TIME [--backward] "
    "[--stream ID ...] [--key-frames] [--frames OUT.bin] "
    "[--export CLIP.mp4|.mkv|.ts] [--force] [--json] [--local] "
    "[--queue FRAMES] [--writer-delay MS]";
const char kUsagePrune[] =
    "nimbo-search prune --db STORE --before TIME [--dry-run] [--local] "
    "[--lock-timeout SECONDS]";
const char kUsageFrames[] = "nimbo-search frames FILE.bin [--json]";
const char kUsageDemo[] = "nimbo-search demo [--dir DIR]";
const char kUsageMotion[] =
    "nimbo-search motion --db STORE --stream CAMERA --from TIME --to TIME "
    "[--region X,Y,W,H] [--min-cells N] [--min-duration MS] [--json] "
    "[--local]";
const char kUsageMotionScan[] =
    "nimbo-search motion-scan --db STORE [--stream CAMERA] [--from TIME] "
    "[--to TIME] [--local] [--lock-timeout SECONDS]";

// The length test leaves out a bare "--", which is two characters, and a short "-x" fails on its
// second character. Neither is reported as an unknown option; Parse passes such words on as extras
// when CLI11 sets them aside.
bool IsOption(const std::string& t) {
  return t.size() > 2 && t[0] == '-' && t[1] == '-';
}

// The option's name as written, without an inline value.
std::string OptionName(const std::string& t) {
  // Without an '=', find gives npos and the whole word is the name. With several, the first one
  // ends the name: "--db=a=b" gives "--db".
  return t.substr(0, t.find('='));
}

// Reads plain decimal digits: a sign, a space or a point is refused, and so is empty text. `out`
// is written only on success, so a caller's preset default survives a bad value.
bool ParseCount(const std::string& text, long long min, long long max,
                long long* out) {
  // Twelve characters hold at most 999999999999, so the sum below cannot overflow a long long.
  // Leading zeros count towards the twelve.
  if (text.empty() || text.size() > 12) return false;
  long long v = 0;
  for (char c : text) {
    // The cast is needed because isdigit is undefined for negative values, which a byte above 0x7F
    // would be where char is signed.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// Only the letters of `s` are lowered, so `suffix` must be given in lower case: "CLIP.MP4" ends in
// ".mp4", but nothing with letters would match ".MP4".
bool HasSuffix(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(
            s[s.size() - suffix.size() + i])) != suffix[i]) {
      return false;
    }
  }
  return true;
}

// One command's options on CLI11. CLI11 splits the words and gathers each
// option's values (after '=' or as the following words); the checks and
// their messages are the tool's own, so an option given without a value,
// or twice, is gathered rather than refused, and words CLI11 does not know
// are kept for the command to name.
class CommandLine {
 public:
  explicit CommandLine(const std::string& command) : app_("", command) {
    app_.set_help_flag();  // main looked for -h and --help already
    // With extras allowed, CLI11 puts words it cannot place into remaining() instead of throwing,
    // which lets Parse and the commands word those errors themselves.
    app_.allow_extras();
  }
  // Callers keep pointers to options inside app_, and those options are bound to the vectors in
  // sinks_. A copy would have neither pointing at its own members.
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // An option with one value each time it is given.
  const CLI::Option* Value(const std::string& name) {
    // Parse looks names up here to tell a known option left empty ("--db=") from an unknown one.
    // Flags are not entered, so "--json=" is reported as unknown.
    valueNames_.insert(name);
    // Zero values are accepted so that a bare "--db" reaches TakeValue, which words the error.
    // Refusing extra arguments stops the option from swallowing the word after its value, such as
    // the INPUT in "--db STORE INPUT". TakeAll keeps the values of a repeated option, which is how
    // TakeValue notices "given twice".
    return app_.add_option(name, Sink())
        ->expected(0, 1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  // An option with any number of values ("--stream A B").
  const CLI::Option* Values(const std::string& name) {
    valueNames_.insert(name);
    // The upper bound of -1 means no limit: the option takes words until the next option. A
    // command that uses this should therefore not also expect positional words after it.
    return app_.add_option(name, Sink())
        ->expected(0, -1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  // A flag takes no value.
  const CLI::Option* Flag(const std::string& name) {
    // No variable is bound; CLI11 records the text "true" for each bare use, and TakeFlag relies
    // on that text.
    return app_.add_flag(name);
  }
  // The words that are neither options nor their values, in order.
  const CLI::Option* Positionals() {
    // A name without dashes makes this a positional option in CLI11. Commands that do not call
    // this get their plain words back through the extras of Parse, and refuse them there.
    return app_.add_option("words", Sink())->expected(0, -1);
  }

  // `argv[0]` is the command word. An unknown option is an error; words
  // CLI11 set aside that are no option (such as "-x") are returned in
  // `extras`.
  bool Parse(int argc, const char* const* argv,
             std::vector<std::string>* extras, std::string* error) {
    // CLI11 reads "--db= x" as "--db x"; an empty value after '=' is none.
    for (int i = 1; i < argc; ++i) {
      // This check runs on the raw words because the difference between "--db=" and "--db" is gone
      // once CLI11 has split them.
      const std::string word = argv[i];
      // The first '=' has to be the last character: "--db=" is caught, while "--name=a=" has its
      // first '=' earlier and goes through with the value "a=".
      if (IsOption(word) && word.find('=') == word.size() - 1) {
        const std::string name = OptionName(word);
        *error = valueNames_.count(name) != 0 ? name + " needs a value"
                                              : "unknown option " + name;
        return false;
      }
    }
    // CLI11 reports bad input by throwing. Catching its base ParseError here turns that into the
    // false-with-message form that the rest of the file uses.
    try {
      app_.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      *error = e.what();
      return false;
    }
    // A word that looks like an option is an error for every command alike, so it is settled here.
    // The others go to the caller, since whether a loose word is allowed depends on the command.
    for (const std::string& word : app_.remaining()) {
      if (IsOption(word)) {
        *error = "unknown option " + OptionName(word);
        return false;
      }
      extras->push_back(word);
    }
    return true;
  }

 private:
  // Where CLI11 stores the values; the checks read them from the options.
  std::vector<std::string>& Sink() {
    // Each option gets a vector of its own, since CLI11 keeps a reference to the one it is given.
    sinks_.emplace_back();
    return sinks_.back();
  }

  CLI::App app_;
  std::set<std::string> valueNames_;
  // A list and not a vector: adding an element to a list leaves references to the earlier ones
  // valid, and the registered options hold such references.
  std::list<std::vector<std::string>> sinks_;
};

// The value of `option` (named `name`): false with `error` when it was
// given twice or without a value. `given` says whether it was given.
bool TakeValue(const CLI::Option* option, const std::string& name, bool* given,
               std::string* value, std::string* error) {
  *given = option->count() != 0;
  // An absent option is a success and leaves `value` alone, so the default the caller put there
  // stays in force. Callers that require the option test `given` later.
  if (!*given) return true;
  const std::vector<std::string>& results = option->results();
  // This comes before the test for an empty value, so an option written twice is reported as such
  // even if one of the uses had no value.
  if (results.size() > 1) {
    *error = name + " given twice";
    return false;
  }
  // Both forms of a missing value are covered: no result at all, and an empty string, which an
  // empty quoted word on the command line also gives.
  if (results.empty() || results[0].empty()) {
    *error = name + " needs a value";
    return false;
  }
  *value = results[0];
  return true;
}

// `how` says how to read a time without an offset and a date alone, and by default neither local
// time nor the end of the day is asked for here. `out` is left as it was when the option is
// absent.
bool TakeTime(const CLI::Option* option, const std::string& name, bool* given,
              std::int64_t* out, std::string* error,
              const Nimbo::HostMedia::TimeReading& how = {}) {
  std::string v;
  if (!TakeValue(option, name, given, &v, error)) return false;
  if (*given && !ParseTime(v, how, out)) {
    *error = name + ": '" + v +
             "' is not a time (ISO 8601 such as 2024-01-01T12:00:00Z or "
             "2024-01-01 in the years 0000 to 9999, or milliseconds since the "
             "epoch)";
    return false;
  }
  return true;
}

// Shared by TakeStream, for an option that takes one id, and by ParseSearch, which converts a
// whole list, so both give the same message for a bad id.
bool ToStreamId(const std::string& name, const std::string& v,
                Nimbo::StreamId* out, std::string* error) {
  if (!ParseStreamId(v, out)) {
    *error = name + ": '" + v + "' is not a stream id (GUID[:INDEX])";
    return false;
  }
  return true;
}

// The conversion runs only when the option was given; otherwise the empty text would be refused as
// a bad id.
bool TakeStream(const CLI::Option* option, const std::string& name, bool* given,
                Nimbo::StreamId* out, std::string* error) {
  std::string v;
  if (!TakeValue(option, name, given, &v, error)) return false;
  return !*given || ToStreamId(name, v, out, error);
}

// A flag given with a value ("--backward=yes") is not the flag.
bool TakeFlag(const CLI::Option* option, const std::string& name, bool* out,
              std::string* error) {
  // A bare flag yields "true", so other text can only come from an inline value. Repeating a flag
  // is harmless, because the result asks only whether the count is above zero.
  for (const std::string& r : option->results()) {
    if (r != "true") {
      *error = "unknown option " + name;
      return false;
    }
  }
  *out = option->count() != 0;
  return true;
}

// `what` finishes the message, as in "--queue: 'x' is not a frame count from 1 to 1000000", and
// should state the same limits as `min` and `max`. `out` is not written when the option is absent,
// so the caller must preset it or check the count first.
bool TakeCount(const CLI::Option* option, const std::string& name,
               long long min, long long max, const char* what, long long* out,
               std::string* error) {
  bool given;
  std::string v;
  if (!TakeValue(option, name, &given, &v, error)) return false;
  if (given && !ParseCount(v, min, max, out)) {
    *error = name + ": '" + v + "' is not " + what;
    return false;
  }
  return true;
}

// Seconds with up to three decimals ("2", "0.5"), from `minMs` to `maxMs`
// once in milliseconds.
bool TakeSeconds(const CLI::Option* option, const std::string& name,
                 std::int64_t minMs, std::int64_t maxMs, bool* given,
                 std::int64_t* ms, std::string* error) {
  std::string v;
  // TakeValue fails only for an option that was given, so !*given is false on an error and true
  // when the option is simply absent. One return thus serves both cases, and `ms` keeps its
  // default in the second.
  if (!TakeValue(option, name, given, &v, error) || !*given) return !*given;
  const std::size_t dot = v.find('.');
  const std::string whole = v.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : v.substr(dot + 1);
  long long w = 0, f = 0;
  // Either side of the point may be missing, but not both: ".5" passes and "." does not. A point
  // with nothing after it, as in "5.", is refused by handing ParseCount an "x", which is no digit.
  // More than three decimals are refused, not rounded.
  const bool ok = (whole.empty() ? !fraction.empty()
                                 : ParseCount(whole, 0, 1000000000, &w)) &&
                  fraction.size() <= 3 &&
                  (dot == std::string::npos ||
                   ParseCount(fraction.empty() ? "x" : fraction, 0, 999, &f));
  if (ok) {
    // Scales the fraction to thousandths by its written length, so leading zeros count. "0.5" has
    // f = 5 and grows over two rounds to 500 ms; "0.05" has f = 5 but two digits, so one round
    // makes 50 ms. For "2" f stays 0 and the result is 2000 ms.
    while (fraction.size() < 3) {
      fraction += '0';
      f *= 10;
    }
    *ms = w * 1000 + f;
  }
  // `ok` is tested first because `ms` holds a converted value only when it is true. The limits
  // apply to the total, so with a maximum of 1000000000 seconds "1000000000.5" is still refused. A
  // minimum of 1 ms, as --duration has, rules out "0".
  if (!ok || *ms < minMs || *ms > maxMs) {
    *error = name + ": '" + v +
             "' is not a number of seconds (such as 10 or 0.5) up to " +
             std::to_string(maxMs / 1000);
    return false;
  }
  return true;
}

// --keep-days, --keep-size and --min-free of record.
bool TakeRetention(const CLI::Option* keepDays, const CLI::Option* keepSize,
                   const CLI::Option* minFree, RecordArgs* a,
                   std::string* error) {
  bool given = false;
  std::string text;
  if (!TakeValue(keepDays, "--keep-days", &given, &text, error)) return false;
  if (given && !Nimbo::RecordStore::ParseKeepDays(text, &a->keepDays, error)) {
    return false;
  }
  // `text` is reused for the three options and keeps its old content when one is absent. Each
  // parse must therefore stay behind `given`, or the days would be read again as a size.
  if (!TakeValue(keepSize, "--keep-size", &given, &text, error)) return false;
  // The option's name is put in front here because the size parser's message is used for a value
  // whose option it is not told.
  if (given &&
      !Nimbo::RecordStore::ParseRetentionSize(text, &a->keepBytes, error)) {
    *error = "--keep-size " + *error;
    return false;
  }
  if (!TakeValue(minFree, "--min-free", &given, &text, error)) return false;
  if (given) {
    // --min-free can be a size, a percentage or "auto", so the result takes two fields. It is
    // parsed into a local policy and only those two are copied, which leaves the days and the size
    // taken above untouched.
    Nimbo::RecordStore::RetentionPolicy policy;
    if (!Nimbo::RecordStore::ParseMinFree(text, &policy, error)) return false;
    a->minFree = policy.minFree;
    a->minFreePercent = policy.minFreePercent;
  }
  return true;
}

// Values are checked before the required INPUT and --db are asked for, so a mistyped option is
// reported ahead of a missing one. On failure `a` may be partly filled; ParseArguments then drops
// it.
bool ParseRecord(int argc, const char* const* argv, RecordArgs* a,
                 std::string* error) {
  CommandLine line("record");
  const CLI::Option* words = line.Positionals();
  const CLI::Option* db = line.Value("--db");
  const CLI::Option* stream = line.Value("--stream");
  const CLI::Option* name = line.Value("--name");
  const CLI::Option* start = line.Value("--start");
  const CLI::Option* duration = line.Value("--duration");
  const CLI::Option* lockTimeout = line.Value("--lock-timeout");
  const CLI::Option* motion = line.Flag("--motion");
  const CLI::Option* holdMib = line.Value("--hold-mib");
  const CLI::Option* keepDays = line.Value("--keep-days");
  const CLI::Option* keepSize = line.Value("--keep-size");
  const CLI::Option* minFree = line.Value("--min-free");
  std::vector<std::string> inputs;
  if (!line.Parse(argc, argv, &inputs, error)) return false;
  if (!TakeFlag(motion, "--motion", &a->motion, error)) return false;
  if (!TakeRetention(keepDays, keepSize, minFree, a, error)) return false;
  // Words set aside by CLI11, such as "-x", are counted as inputs after the real ones. "record
  // a.mp4 -x" is therefore refused with both words named, instead of "-x" being dropped in
  // silence.
  inputs.insert(inputs.begin(), words->results().begin(),
                words->results().end());
  if (inputs.size() > 1) {
    *error = "record takes one INPUT, got '" + inputs[0] + "' and '" +
             inputs[1] + "'";
    return false;
  }
  if (!inputs.empty()) a->input = inputs[0];
  bool hasDb;
  bool given;
  // Starts from the default so that the value written back below is right whether or not
  // --lock-timeout was given.
  std::int64_t lockMs = a->lockTimeoutMs;
  // "file" is a keyword here and must be kept away from TakeTime, which would refuse it as a time.
  // Only a single use counts: "--start file --start file" falls through to TakeTime and is refused
  // as given twice.
  const bool fromInput = start->count() == 1 && start->results().size() == 1 &&
                         start->results()[0] == "file";
  // The chain stops at the first failure, so `error` holds the message of the first bad option in
  // this order. `given` is only a place for results that are not needed, since the defaults
  // already cover absent options.
  if (!TakeValue(db, "--db", &hasDb, &a->db, error) ||
      !TakeStream(stream, "--stream", &a->hasStream, &a->stream, error) ||
      !TakeValue(name, "--name", &a->hasName, &a->name, error) ||
      (!fromInput &&
       !TakeTime(start, "--start", &a->hasStart, &a->start, error)) ||
      !TakeSeconds(duration, "--duration", 1, 1000000000000LL, &given,
                   &a->durationMs, error) ||
      !TakeSeconds(lockTimeout, "--lock-timeout", 0, 3600 * 1000, &given,
                   &lockMs, error) ||
      !TakeCount(holdMib, "--hold-mib", 1, 1 << 20,
                 "a count of MiB from 1 to 1048576", &a->holdMib, error)) {
    return false;
  }
  // A name is one line of the streams table.
  for (const char c : a->name) {
    // The cast matters: where char is signed, the bytes of non-ASCII UTF-8 letters are negative
    // and would count as below 0x20, so a name like "café" would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      *error = "--name: a stream's name holds no control characters";
      return false;
    }
  }
  a->startFromInput = fromInput;
  // The narrowing cannot lose anything from the option itself, as TakeSeconds limits it to 3600000
  // ms.
  a->lockTimeoutMs = static_cast<int>(lockMs);
  if (a->input.empty()) {
    *error = "record needs an INPUT file or URL";
    return false;
  }
  if (!hasDb) {
    *error = "record needs --db STORE";
    return false;
  }
  return true;
}

// A command whose only option is `name`, with one value.
bool ParseOneValue(const char* command, const char* name, int argc,
                   const char* const* argv, bool* given, std::string* value,
                   std::string* error) {
  CommandLine line(command);
  const CLI::Option* option = line.Value(name);
  std::vector<std::string> extras;
  if (!line.Parse(argc, argv, &extras, error)) return false;
  // No positionals are registered for this command, so each plain word arrives in the extras.
  // "demo out" is refused here and does not quietly ignore the word.
  if (!extras.empty()) {
    *error = std::string(command) + " takes no argument '" + extras[0] + "'";
    return false;
  }
  return TakeValue(option, name, given, value, error);
}

bool ParseStreams(int argc, const char* const* argv, StreamsArgs* a,
                  std::string* error) {
  CommandLine line("streams");
  const CLI::Option* db = line.Value("--db");
  const CLI::Option* json = line.Flag("--json");
  const CLI::Option* local = line.Flag("--local");
  std::vector<std::string> extras;
  if (!line.Parse(argc, argv, &extras, error)) return false;
  if (!extras.empty()) {
    *error = "streams takes no argument '" + extras[0] + "'";
    return false;
  }
  bool given;
  if (!TakeValue(db, "--db", &given, &a->db, error) ||
      !TakeFlag(json, "--json", &a->json, error) ||
      !TakeFlag(local, "--local", &a->local, error)) {
    return false;
  }
  if (!given) {
    *error = "streams needs --db STORE";
    return false;
  }
  return true;
}

// Works in stages that depend on each other: flags first, then the times they affect, then the
// other values, and last the checks that compare several options. Both ends of the range are
// required.
bool ParseSearch(int argc, const char* const* argv, SearchArgs* a,
                 std::string* error) {
  CommandLine line("search");
  const CLI::Option* db = line.Value("--db");
  const CLI::Option* from = line.Value("--from");
  const CLI::Option* to = line.Value("--to");
  const CLI::Option* backward = line.Flag("--backward");
  const CLI::Option* keyFrames = line.Flag("--key-frames");
  const CLI::Option* streams = line.Values("--stream");
  const CLI::Option* frames = line.Value("--frames");
  const CLI::Option* exportTo = line.Value("--export");
  const CLI::Option* queue = line.Value("--queue");
  const CLI::Option* delay = line.Value("--writer-delay");
  const CLI::Option* force = line.Flag("--force");
  const CLI::Option* json = line.Flag("--json");
  const CLI::Option* local = line.Flag("--local");
  std::vector<std::string> extras;
  if (!line.Parse(argc, argv, &extras, error)) return false;
  if (!extras.empty()) {
    *error = "search takes no argument '" + extras[0] + "'";
    return false;
  }
  // --local and --backward have to be known before --from and --to are read, because they decide
  // the time zone and which end gets the whole day.
  if (!TakeFlag(backward, "--backward", &a->backward, error) ||
      !TakeFlag(keyFrames, "--key-frames", &a->keyFrames, error) ||
      !TakeFlag(force, "--force", &a->force, error) ||
      !TakeFlag(json, "--json", &a->json, error) ||
      !TakeFlag(local, "--local", &a->local, error)) {
    return false;
  }
  // A date alone at the range's later end means the whole of that day.
  Nimbo::HostMedia::TimeReading early, late;
  // The two readings differ only in endOfDay, so the ends of a range are always read in the same
  // time zone.
  early.local = late.local = a->local;
  late.endOfDay = true;
  bool hasDb, hasFrom, hasTo, hasFrames, hasExport;
  // The end-of-day reading goes to whichever option is the later end. With --backward, "--from
  // 2024-01-02 --to 2024-01-01" starts at the end of 2 January and runs down to midnight at the
  // start of 1 January; without it, the same rule applies to --to.
  if (!TakeValue(db, "--db", &hasDb, &a->db, error) ||
      !TakeTime(from, "--from", &hasFrom, &a->from, error,
                a->backward ? late : early) ||
      !TakeTime(to, "--to", &hasTo, &a->to, error,
                a->backward ? early : late)) {
    return false;
  }
  // "--stream A B" and "--stream A --stream B" alike.
  for (const std::string& v : streams->results()) {
    // Values accepts an option with nothing after it, and TakeValue is not used for this list, so
    // the empty value has to be caught here.
    if (v.empty()) {
      *error = "--stream needs a value";
      return false;
    }
    // Ids are appended in the order given and duplicates are kept. Without --stream the loop does
    // not run and no id is added.
    Nimbo::StreamId id;
    if (!ToStreamId("--stream", v, &id, error)) return false;
    a->streams.push_back(id);
  }
  if (!TakeValue(frames, "--frames", &hasFrames, &a->framesPath, error) ||
      !TakeValue(exportTo, "--export", &hasExport, &a->exportPath, error)) {
    return false;
  }
  if (hasExport && !HasSuffix(a->exportPath, ".mp4") &&
      !HasSuffix(a->exportPath, ".mkv") && !HasSuffix(a->exportPath, ".ts")) {
    *error = "--export: '" + a->exportPath + "' must end in .mp4, .mkv or .ts";
    return false;
  }
  // Has no starting value, and TakeCount does not write it for an absent option. The count() tests
  // around both uses are what keep the defaults of queueFrames and writerDelayMs from being
  // overwritten with garbage.
  long long n;
  if (queue->count() != 0) {
    if (!TakeCount(queue, "--queue", 1, 1000000,
                   "a frame count from 1 to 1000000", &n, error)) {
      return false;
    }
    a->queueFrames = static_cast<std::size_t>(n);
  }
  if (delay->count() != 0) {
    if (!TakeCount(delay, "--writer-delay", 0, 10000,
                   "a number of milliseconds from 0 to 10000", &n, error)) {
      return false;
    }
    a->writerDelayMs = static_cast<int>(n);
  }
  if (!hasDb) {
    *error = "search needs --db STORE";
    return false;
  }
  if (!hasFrom || !hasTo) {
    *error = "search needs --from TIME and --to TIME";
    return false;
  }
  // Equal times pass in both directions. One date given for both ends also passes, because by now
  // the later end has been moved to the end of that day.
  if (!a->backward && a->to < a->from) {
    *error = "--to lies before --from; to read backward give --backward";
    return false;
  }
  if (a->backward && a->from < a->to) {
    *error =
        "with --backward, --from is the later time where the read starts and "
        "--to the earlier one where it ends";
    return false;
  }
  // The test for an empty path is needed because with neither option given both paths can be
  // empty, and so equal.
  if (!a->framesPath.empty() && a->framesPath == a->exportPath) {
    *error = "--frames and --export name the same file";
    return false;
  }
  return true;
}

bool ParsePrune(int argc, const char* const* argv, PruneArgs* a,
                std::string* error) {
  CommandLine line("prune");
  const CLI::Option* db = line.Value("--db");
  const CLI::Option* before = line.Value("--before");
  const CLI::Option* dryRun = line.Flag("--dry-run");
  const CLI::Option* local = line.Flag("--local");
  const CLI::Option* lockTimeout = line.Value("--lock-timeout");
  std::vector<std::string> extras;
  if (!line.Parse(argc, argv, &extras, error)) return false;
  if (!extras.empty()) {
    *error = "prune takes no argument '" + extras[0] + "'";
    return false;
  }
  if (!TakeFlag(dryRun, "--dry-run", &a->dryRun, error) ||
      !TakeFlag(local, "--local", &a->local, error)) {
    return false;
  }
  // endOfDay is left alone, so "--before 2024-01-02" means midnight at the start of that day, and
  // the day itself is not part of what lies before it.
  Nimbo::HostMedia::TimeReading how;
  how.local = a->local;
  bool hasDb, hasBefore, given;
  std::int64_t lockMs = a->lockTimeoutMs;
  if (!TakeValue(db, "--db", &hasDb, &a->db, error) ||
      !TakeTime(before, "--before", &hasBefore, &a->before, error, how) ||
      !TakeSeconds(lockTimeout, "--lock-timeout", 0, 3600 * 1000, &given,
                   &lockMs, error)) {
    return false;
  }
  a->lockTimeoutMs = static_cast<int>(lockMs);
  if (!hasDb) {
    *error = "prune needs --db STORE";
    return false;
  }
  if (!hasBefore) {
    *error = "prune needs --before TIME";
    return false;
  }
  return true;
}

// "X,Y,W,H": four numbers.
bool ParseRegion(const std::string& text, double out[4]) {
  // `at` is where the next number starts. `out` is filled as the loop goes, so after a failure it
  // may hold some of the numbers.
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = text.find(',', at);
    const std::string part = text.substr(
        at, comma == std::string::npos ? std::string::npos : comma - at);
    // Allowing digits and points only keeps out what strtod would otherwise accept: signs,
    // exponents, leading spaces, hexadecimal, "inf" and "nan".
    if (part.empty() || part.size() > 24 ||
        part.find_first_not_of("0123456789.") != std::string::npos) {
      return false;
    }
    char* end = nullptr;
    out[i] = std::strtod(part.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.2.3" ends early after "1.2" and "."
    // converts nothing. Both pass the character test above and are refused here.
    if (end != part.c_str() + part.size()) return false;
    // A comma must follow each of the first three numbers and not the fourth. "1,2,3" fails at i =
    // 2, where the comma is missing, and "1,2,3,4,5" fails at i = 3, where there is one too many.
    if ((comma == std::string::npos) != (i == 3)) return false;
    // After the fourth number `comma` is npos and this wraps to 0, which does no harm because the
    // loop ends there.
    at = comma + 1;
  }
  return true;
}

// --stream is taken as plain text with TakeValue, not TakeStream, because a camera may be given by
// its name as well as by its id.
bool ParseMotion(int argc, const char* const* argv, MotionArgs* a,
                 std::string* error) {
  CommandLine line("motion");
  const CLI::Option* db = line.Value("--db");
  const CLI::Option* stream = line.Value("--stream");
  const CLI::Option* from = line.Value("--from");
  const CLI::Option* to = line.Value("--to");
  const CLI::Option* region = line.Value("--region");
  const CLI::Option* minCells = line.Value("--min-cells");
  const CLI::Option* minDuration = line.Value("--min-duration");
  const CLI::Option* json = line.Flag("--json");
  const CLI::Option* local = line.Flag("--local");
  std::vector<std::string> extras;
  if (!line.Parse(argc, argv, &extras, error)) return false;
  if (!extras.empty()) {
    *error = "motion takes no argument '" + extras[0] + "'";
    return false;
  }
  if (!TakeFlag(json, "--json", &a->json, error) ||
      !TakeFlag(local, "--local", &a->local, error)) {
    return false;
  }
  Nimbo::HostMedia::TimeReading how;
  how.local = a->local;
  // Only --to gets the end-of-day reading, so one date for both ends covers that whole day.
  Nimbo::HostMedia::TimeReading howEnd = how;
  howEnd.endOfDay = true;
  bool hasDb, hasStream, hasFrom, hasTo;
  std::string regionText;
  // Preset from the defaults because TakeCount writes long long values and leaves them alone for
  // absent options; the copies back below can then run in every case.
  long long cells = a->minCells;
  long long duration = a->minDurationMs;
  if (!TakeValue(db, "--db", &hasDb, &a->db, error) ||
      !TakeValue(stream, "--stream", &hasStream, &a->stream, error) ||
      !TakeTime(from, "--from", &hasFrom, &a->from, error, how) ||
      !TakeTime(to, "--to", &hasTo, &a->to, error, howEnd) ||
      !TakeValue(region, "--region", &a->hasRegion, &regionText, error) ||
      !TakeCount(minCells, "--min-cells", 1, 4096,
                 "a number of cells (1 or more)", &cells, error) ||
      !TakeCount(minDuration, "--min-duration", 0, 1000000000000LL,
                 "a number of milliseconds", &duration, error)) {
    return false;
  }
  if (a->hasRegion && !ParseRegion(regionText, a->region)) {
    *error = "--region: '" + regionText +
             "' is not X,Y,W,H (four fractions of the picture's width and "
             "height, such as 0.25,0.5,0.5,0.25)";
    return false;
  }
  a->minCells = static_cast<int>(cells);
  a->minDurationMs = duration;
  // Goes through the required options in a fixed order and names the first that is missing, so one
  // message is given even if several are absent.
  for (const auto& [given, what] :
       {std::pair<bool, const char*>{hasDb, "--db STORE"},
        {hasStream, "--stream CAMERA"},
        {hasFrom, "--from TIME"},
        {hasTo, "--to TIME"}}) {
    if (!given) {
      *error = std::string("motion needs ") + what;
      return false;
    }
  }
  return true;
}

// Unlike in motion, only --db is required here. Without --stream or a time, hasFrom, hasTo and the
// stream text tell the command that it was not limited.
bool ParseMotionScan(int argc, const char* const* argv, MotionScanArgs* a,
                     std::string* error) {
  CommandLine line("motion-scan");
  const CLI::Option* db = line.Value("--db");
  const CLI::Option* stream = line.Value("--stream");
  const CLI::Option* from = line.Value("--from");
  const CLI::Option* to = line.Value("--to");
  const CLI::Option* local = line.Flag("--local");
  const CLI::Option* lockTimeout = line.Value("--lock-timeout");
  std::vector<std::string> extras;
  if (!line.Parse(argc, argv, &extras, error)) return false;
  if (!extras.empty()) {
    *error = "motion-scan takes no argument '" + extras[0] + "'";
    return false;
  }
  if (!TakeFlag(local, "--local", &a->local, error)) return false;
  Nimbo::HostMedia::TimeReading how;
  how.local = a->local;
  Nimbo::HostMedia::TimeReading howEnd = how;
  howEnd.endOfDay = true;
  bool hasDb, hasStream, given;
  std::int64_t lockMs = a->lockTimeoutMs;
  if (!TakeValue(db, "--db", &hasDb, &a->db, error) ||
      !TakeValue(stream, "--stream", &hasStream, &a->stream, error) ||
      !TakeTime(from, "--from", &a->hasFrom, &a->from, error, how) ||
      !TakeTime(to, "--to", &a->hasTo, &a->to, error, howEnd) ||
      !TakeSeconds(lockTimeout, "--lock-timeout", 0, 3600 * 1000, &given,
                   &lockMs, error)) {
    return false;
  }
  a->lockTimeoutMs = static_cast<int>(lockMs);
  if (!hasDb) {
    *error = "motion-scan needs --db STORE";
    return false;
  }
  // An open-ended range cannot be inverted, and the time of an absent end means nothing, so the
  // comparison is made only when both were given.
  if (a->hasFrom && a->hasTo && a->to < a->from) {
    *error = "the range is inverted: --to lies before --from";
    return false;
  }
  return true;
}

bool ParseFrames(int argc, const char* const* argv, FramesArgs* a,
                 std::string* error) {
  CommandLine line("frames");
  const CLI::Option* words = line.Positionals();
  const CLI::Option* json = line.Flag("--json");
  std::vector<std::string> inputs;
  if (!line.Parse(argc, argv, &inputs, error)) return false;
  // As in ParseRecord, words that CLI11 set aside count as inputs, so a stray "-x" beside the file
  // is reported instead of ignored.
  inputs.insert(inputs.begin(), words->results().begin(),
                words->results().end());
  if (!TakeFlag(json, "--json", &a->json, error)) return false;
  if (inputs.size() > 1) {
    *error = "frames takes one FILE, got '" + inputs[0] + "' and '" +
             inputs[1] + "'";
    return false;
  }
  if (inputs.empty()) {
    *error = "frames needs a FILE written by search --frames";
    return false;
  }
  a->path = inputs[0];
  return true;
}

bool ParseDemo(int argc, const char* const* argv, DemoArgs* a,
               std::string* error) {
  // Whether --dir was given is not passed on: the option may be left out, and `dir` then keeps its
  // default.
  bool given;
  return ParseOneValue("demo", "--dir", argc, argv, &given, &a->dir, error);
}

// Applied to the command word only. The plain word "help" later on the line is an ordinary
// argument, so a recording or stream may bear that name.
bool IsHelp(const std::string& t) {
  return t == "-h" || t == "--help" || t == "help";
}

}  // namespace

// Fills a local Invocation and copies it to `out` only on success, so a caller never sees
// half-read options. A new command needs a branch here, a case in UsageText, and both a place in
// the list and a section in HelpText.
bool ParseArguments(int argc, const char* const* argv, Invocation* out,
                    std::string* error) {
  Invocation inv;
  if (argc < 2) {
    *error = "no command given";
    return false;
  }
  const std::string command = argv[1];
  if (command == "--version") {
    inv.command = Invocation::Command::kVersion;
    *out = inv;
    return true;
  }
  // Help is looked for before the command is checked or its options parsed, so it works on a line
  // that is otherwise wrong. "record --db --help" shows the help for record, and an unknown
  // command with --help gets the full text from HelpText.
  for (int i = 2; i < argc; ++i) {
    const std::string t = argv[i];
    if (t == "-h" || t == "--help") {
      inv.command = Invocation::Command::kHelp;
      inv.helpTopic = command;
      *out = inv;
      return true;
    }
  }
  // The command's own words, after its name.
  const int n = argc - 1;
  // The parsers expect the command word as words[0]. CLI11 skips it the way it skips a program
  // name, and CommandLine::Parse starts its own scan at 1.
  const char* const* words = argv + 1;
  bool ok;
  if (IsHelp(command)) {
    inv.command = Invocation::Command::kHelp;
    // "help search" sets the topic; a bare "help" leaves it empty, which HelpText takes as a
    // request for everything.
    if (argc > 2) inv.helpTopic = argv[2];
    ok = true;
  } else if (command == "record") {
    inv.command = Invocation::Command::kRecord;
    ok = ParseRecord(n, words, &inv.record, error);
  } else if (command == "streams") {
    inv.command = Invocation::Command::kStreams;
    ok = ParseStreams(n, words, &inv.streams, error);
  } else if (command == "search") {
    inv.command = Invocation::Command::kSearch;
    ok = ParseSearch(n, words, &inv.search, error);
  } else if (command == "prune") {
    inv.command = Invocation::Command::kPrune;
    ok = ParsePrune(n, words, &inv.prune, error);
  } else if (command == "frames") {
    inv.command = Invocation::Command::kFrames;
    ok = ParseFrames(n, words, &inv.frames, error);
  } else if (command == "demo") {
    inv.command = Invocation::Command::kDemo;
    ok = ParseDemo(n, words, &inv.demo, error);
  } else if (command == "motion") {
    inv.command = Invocation::Command::kMotion;
    ok = ParseMotion(n, words, &inv.motion, error);
  } else if (command == "motion-scan") {
    inv.command = Invocation::Command::kMotionScan;
    ok = ParseMotionScan(n, words, &inv.motionScan, error);
  } else if (command == "migrate" || command == "backup") {
    // Both commands take the same arguments and share one parser and one field of the Invocation,
    // so `command` is the only thing that tells them apart afterwards.
    inv.command = command == "migrate" ? Invocation::Command::kMigrate
                                       : Invocation::Command::kBackup;
    ok = ParseStorePair(argc - 1, argv + 1, &inv.storePair, error);
  } else {
    *error = "unknown command '" + command + "'";
    ok = false;
  }
  if (ok) *out = inv;
  return ok;
}

// Gives the one line of a known command. An empty or unknown name falls through to the full list,
// so callers need not check the name first.
std::string UsageText(const std::string& command) {
  if (command == "record") return std::string("usage: ") + kUsageRecord + "\n";
  if (command == "streams") {
    return std::string("usage: ") + kUsageStreams + "\n";
  }
  if (command == "search") return std::string("usage: ") + kUsageSearch + "\n";
  if (command == "prune") return std::string("usage: ") + kUsagePrune + "\n";
  if (command == "frames") return std::string("usage: ") + kUsageFrames + "\n";
  if (command == "demo") return std::string("usage: ") + kUsageDemo + "\n";
  if (command == "motion") {
    return std::string("usage: ") + kUsageMotion + "\n";
  }
  if (command == "motion-scan") {
    return std::string("usage: ") + kUsageMotionScan + "\n";
  }
  if (command == "migrate")
    return std::string("usage: ") + kUsageMigrate + "\n";
  if (command == "backup") return std::string("usage: ") + kUsageBackup + "\n";
  // The seven spaces before each following line match the width of "usage: ", which keeps the
  // commands in one column.
  return std::string("usage: ") + kUsageRecord + "\n       " + kUsageStreams +
         "\n       " + kUsageSearch + "\n       " + kUsagePrune + "\n       " +
         kUsageFrames + "\n       " + kUsageDemo + "\n       " + kUsageMotion +
         "\n       " + kUsageMotionScan + "\n       " + kUsageMigrate +
         "\n       " + kUsageBackup +
         "\n       nimbo-search --version"
         "\nTIME: ISO 8601 (UTC unless an offset is given, or local time with "
         "--local), a date alone\n  (its midnight; the end of that day at a "
         "range's later end), or milliseconds since\n  the epoch.\n";
}

std::string HelpText(const std::string& command) {
  std::string t = UsageText(command);
  // An empty or unknown topic selects every section. The names have to match the sections below: a
  // command missing from this list would get the whole text for its own topic.
  const bool all =
      command.empty() ||
      (command != "record" && command != "streams" && command != "search" &&
       command != "prune" && command != "frames" && command != "demo" &&
       command != "motion" && command != "motion-scan" &&
       command != "migrate" && command != "backup");
  if (all || command == "record") {
    // The defaults shown in brackets, such as 30 seconds and 256 MiB, are typed into the text and
    // not taken from RecordArgs. A changed default has to be changed here too; the same goes for
    // the other sections.
    t += "\nrecord: demuxes INPUT (MP4, Matroska, MPEG-TS; H.264, H.265, "
         "MPEG-4, MJPEG video,\n  AAC, PCM, G.711 audio, data streams), or a "
         "live URL (rtsp://, udp://, srt://,\n  tcp://, ...) at the pace it "
         "comes, into STORE as one stream, one record per\n  video frame, "
         "committed a key-frame group (about a second) at a time: a search\n"
         "  sees what was recorded a second ago. Several recorders may write "
         "one STORE.\n"
         "  A live source that drops is tried again every 0.25 s;\n"
         "  the stream goes on, with a gap. Ctrl-C ends the "
         "recording and keeps it.\n"
         "  --name NAME        the stream of STORE named NAME, made on first "
         "use; later\n"
         "                     recordings extend it (refused when two streams "
         "bear NAME)\n"
         "  --stream ID        the stream (default: a new id); a stream of "
         "STORE is\n"
         "                     extended, unless it holds records where this "
         "one goes;\n"
         "                     with --name, the two must agree\n"
         "  --start TIME|file  the store time of the input's start (default: "
         "now);\n"
         "                     file: the input's own creation time\n"
         "  --duration S       end once the recording spans S seconds\n"
         "  --lock-timeout S   how long a commit waits for another recorder's "
         "lock (30)\n"
         "  --hold-mib N       the memory that holds a live recording while "
         "the disk is\n"
         "                     full or the store out of reach; past it the "
         "oldest goes (256)\n"
         "  --motion           also analyse the video's motion into the "
         "stream's motion\n"
         "                     stream (index 128), committed with the video\n"
         "  A new stream is named NAME, else after the input (its file name, "
         "or the URL as\n"
         "  shown, without user name, password or query).\n";
  }
  if (all || command == "streams") {
    t += "\nstreams: lists the streams of STORE with their names, codecs, "
         "times, duration,\n  gaps, media bytes (the records' bodies; JSON "
         "\"bytes\") and records, and under\n  the table what the whole "
         "store takes on disk (--json for scripts: the\n  streams only; "
         "--local for local times).\n";
  }
  if (all || command == "search") {
    t +=
        "\nsearch: reads STORE through the search media service and prints "
        "what came.\n"
        "  --backward       read from --from (the later time) down to --to\n"
        "  --stream ID ...  the streams to read (default: every stream)\n"
        "  --key-frames     read key frames only\n"
        "  --frames FILE    write every frame as it came, back to back\n"
        "  --export CLIP    write the video and audio as a clip (.mp4, .mkv, "
        ".ts)\n"
        "  --force          replace an output that exists\n"
        "  --json           print the summary as JSON\n"
        "  --local          read and show times in local time (TZ), not UTC\n"
        "  --queue N        the receiver answers busy once N frames are queued "
        "(256)\n"
        "  --writer-delay MS  a slow receiver: wait MS per frame written\n";
  }
  if (all || command == "prune") {
    t += "\nprune: removes from STORE the recordings older than --before, "
         "whole key-frame\n  groups only: a group that straddles TIME stays "
         "whole, so what is left still\n  decodes from its first record. A "
         "stream left without records keeps its id,\n  name and codec. "
         "Recorders and searches may go on meanwhile. Prints what it\n  "
         "removed per stream. A store folder removes whole segment files "
         "(the one\n  that holds TIME stays); a single-file store does not "
         "shrink: its freed\n  pages hold the next records.\n"
         "  --before TIME      what lies before the group that holds TIME "
         "goes\n"
         "  --dry-run          only say what would go\n"
         "  --local            read TIME in local time (TZ), not UTC\n"
         "  --lock-timeout S   how long each step waits for a recorder's lock "
         "(30)\n";
  }
  if (all || command == "frames") {
    t += "\nframes: prints a file that search --frames wrote, one frame a line "
         "(type, position,\n  stream, time, sizes, end-of-stream result), or "
         "as JSON with --json.\n";
  }
  if (all || command == "demo") {
    t += "\ndemo: makes two short test recordings, stores them, searches "
         "forward, moves\n  the search in time, reads backward and exports a "
         "clip (into DIR, default a\n  new temporary directory).\n";
  }
  if (all || command == "motion") {
    t +=
        "\nmotion: the events of CAMERA's motion stream from --from to --to: "
        "spans in which\n  at least --min-cells cells (1) of the region moved, "
        "pauses of up to 2 s joined,\n  in time order, with their peak and "
        "the cells that moved most.\n"
        "  --region X,Y,W,H   fractions of the picture's width and height "
        "(the whole)\n"
        "  --min-duration MS  leave out shorter events (0)\n"
        "  CAMERA is a stream id or a stream's name.\n";
  }
  if (all || command == "motion-scan") {
    t += "\nmotion-scan: adds motion streams to recordings made without them, "
         "analysing\n  the video that no motion picture covers yet and "
         "nothing twice, so running it\n  again adds nothing. Every camera, "
         "or --stream CAMERA.\n";
  }
  // One text covers both commands, so asking for either shows the two together, and the full help
  // adds it once.
  if (all || command == "migrate" || command == "backup") {
    t += kHelpStoreCommands;
  }
  return t;
}

}  // namespace nimbo_search
