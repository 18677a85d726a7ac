#include "nimbo-search/Args.h"

#include <cctype>
#include <cstdio>

#include "Nimbo/HostMedia/StreamIdText.h"
#include "Nimbo/HostMedia/TimeText.h"

namespace nimbo_search {
namespace {

using Nimbo::HostMedia::ParseStreamId;
using Nimbo::HostMedia::ParseTime;

const char kUsageRecord[] =
    "nimbo-search record INPUT --db STORE [--stream GUID[:INDEX]] "
    "[--start TIME]";
const char kUsageStreams[] = "nimbo-search streams --db STORE";
const char kUsageSearch[] =
    "nimbo-search search --db STORE --from TIME --to TIME [--backward] "
    "[--stream ID ...] [--key-frames] [--frames OUT.bin] "
    "[--export CLIP.mp4|.mkv|.ts] [--queue FRAMES] [--writer-delay MS]";
const char kUsageDemo[] = "nimbo-search demo [--dir DIR]";

// Walks the arguments after the command word. Options take their value as
// the next argument or after '='.
class Tokens {
 public:
  Tokens(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  bool Done() const { return i_ >= argc_; }
  std::string Peek() const { return argv_[i_]; }
  std::string Next() { return argv_[i_++]; }

  static bool IsOption(const std::string& t) {
    return t.size() > 2 && t[0] == '-' && t[1] == '-';
  }

 private:
  int argc_;
  const char* const* argv_;
  int i_ = 2;
};

bool ParseCount(const std::string& text, long long min, long long max,
                long long* out) {
  if (text.empty() || text.size() > 12) return false;
  long long v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

struct OptionToken {
  std::string name;
  bool hasInline = false;
  std::string inlineValue;
};

OptionToken SplitOption(const std::string& t) {
  OptionToken o;
  const std::size_t eq = t.find('=');
  if (eq == std::string::npos) {
    o.name = t;
  } else {
    o.name = t.substr(0, eq);
    o.hasInline = true;
    o.inlineValue = t.substr(eq + 1);
  }
  return o;
}

// Takes the option's value: inline, or the next argument.
bool TakeValue(Tokens& tokens, const OptionToken& o, std::string* value,
               std::string* error) {
  if (o.hasInline) {
    *value = o.inlineValue;
  } else if (tokens.Done()) {
    *error = o.name + " needs a value";
    return false;
  } else {
    *value = tokens.Next();
  }
  if (value->empty()) {
    *error = o.name + " needs a value";
    return false;
  }
  return true;
}

bool TakeTime(Tokens& tokens, const OptionToken& o, std::int64_t* out,
              std::string* error) {
  std::string v;
  if (!TakeValue(tokens, o, &v, error)) return false;
  if (!ParseTime(v, out)) {
    *error = o.name + ": '" + v +
             "' is not a time (ISO 8601 such as 2024-01-01T12:00:00Z, or "
             "milliseconds since the epoch)";
    return false;
  }
  return true;
}

bool TakeStream(Tokens& tokens, const OptionToken& o, Nimbo::StreamId* out,
                std::string* error) {
  std::string v;
  if (!TakeValue(tokens, o, &v, error)) return false;
  if (!ParseStreamId(v, out)) {
    *error = o.name + ": '" + v + "' is not a stream id (GUID[:INDEX])";
    return false;
  }
  return true;
}

bool Unknown(const OptionToken& o, std::string* error) {
  *error = "unknown option " + o.name;
  return false;
}

bool Twice(const OptionToken& o, std::string* error) {
  *error = o.name + " given twice";
  return false;
}

bool ParseRecord(Tokens& tokens, RecordArgs* a, std::string* error) {
  bool hasDb = false;
  while (!tokens.Done()) {
    const std::string t = tokens.Next();
    if (!Tokens::IsOption(t)) {
      if (!a->input.empty()) {
        *error =
            "record takes one INPUT, got '" + a->input + "' and '" + t + "'";
        return false;
      }
      a->input = t;
      continue;
    }
    const OptionToken o = SplitOption(t);
    if (o.name == "--db") {
      if (hasDb) return Twice(o, error);
      if (!TakeValue(tokens, o, &a->db, error)) return false;
      hasDb = true;
    } else if (o.name == "--stream") {
      if (a->hasStream) return Twice(o, error);
      if (!TakeStream(tokens, o, &a->stream, error)) return false;
      a->hasStream = true;
    } else if (o.name == "--start") {
      if (a->hasStart) return Twice(o, error);
      if (!TakeTime(tokens, o, &a->start, error)) return false;
      a->hasStart = true;
    } else {
      return Unknown(o, error);
    }
  }
  if (a->input.empty()) {
    *error = "record needs an INPUT file";
    return false;
  }
  if (!hasDb) {
    *error = "record needs --db STORE";
    return false;
  }
  return true;
}

bool ParseStreams(Tokens& tokens, StreamsArgs* a, std::string* error) {
  while (!tokens.Done()) {
    const std::string t = tokens.Next();
    if (!Tokens::IsOption(t)) {
      *error = "streams takes no argument '" + t + "'";
      return false;
    }
    const OptionToken o = SplitOption(t);
    if (o.name != "--db") return Unknown(o, error);
    if (!a->db.empty()) return Twice(o, error);
    if (!TakeValue(tokens, o, &a->db, error)) return false;
  }
  if (a->db.empty()) {
    *error = "streams needs --db STORE";
    return false;
  }
  return true;
}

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

bool ParseSearch(Tokens& tokens, SearchArgs* a, std::string* error) {
  bool hasFrom = false, hasTo = false, hasQueue = false, hasDelay = false;
  while (!tokens.Done()) {
    const std::string t = tokens.Next();
    if (!Tokens::IsOption(t)) {
      *error = "search takes no argument '" + t + "'";
      return false;
    }
    const OptionToken o = SplitOption(t);
    if (o.name == "--db") {
      if (!a->db.empty()) return Twice(o, error);
      if (!TakeValue(tokens, o, &a->db, error)) return false;
    } else if (o.name == "--from") {
      if (hasFrom) return Twice(o, error);
      if (!TakeTime(tokens, o, &a->from, error)) return false;
      hasFrom = true;
    } else if (o.name == "--to") {
      if (hasTo) return Twice(o, error);
      if (!TakeTime(tokens, o, &a->to, error)) return false;
      hasTo = true;
    } else if (o.name == "--backward" && !o.hasInline) {
      a->backward = true;
    } else if (o.name == "--key-frames" && !o.hasInline) {
      a->keyFrames = true;
    } else if (o.name == "--stream") {
      // "--stream A B" and "--stream A --stream B" alike.
      Nimbo::StreamId id;
      if (!TakeStream(tokens, o, &id, error)) return false;
      a->streams.push_back(id);
      while (!o.hasInline && !tokens.Done() &&
             !Tokens::IsOption(tokens.Peek())) {
        const std::string v = tokens.Next();
        if (!ParseStreamId(v, &id)) {
          *error = o.name + ": '" + v + "' is not a stream id (GUID[:INDEX])";
          return false;
        }
        a->streams.push_back(id);
      }
    } else if (o.name == "--frames") {
      if (!a->framesPath.empty()) return Twice(o, error);
      if (!TakeValue(tokens, o, &a->framesPath, error)) return false;
    } else if (o.name == "--export") {
      if (!a->exportPath.empty()) return Twice(o, error);
      if (!TakeValue(tokens, o, &a->exportPath, error)) return false;
      if (!HasSuffix(a->exportPath, ".mp4") &&
          !HasSuffix(a->exportPath, ".mkv") &&
          !HasSuffix(a->exportPath, ".ts")) {
        *error =
            "--export: '" + a->exportPath + "' must end in .mp4, .mkv or .ts";
        return false;
      }
    } else if (o.name == "--queue") {
      if (hasQueue) return Twice(o, error);
      std::string v;
      long long n;
      if (!TakeValue(tokens, o, &v, error)) return false;
      if (!ParseCount(v, 1, 1000000, &n)) {
        *error = "--queue: '" + v + "' is not a frame count from 1 to 1000000";
        return false;
      }
      a->queueFrames = static_cast<std::size_t>(n);
      hasQueue = true;
    } else if (o.name == "--writer-delay") {
      if (hasDelay) return Twice(o, error);
      std::string v;
      long long n;
      if (!TakeValue(tokens, o, &v, error)) return false;
      if (!ParseCount(v, 0, 10000, &n)) {
        *error = "--writer-delay: '" + v +
                 "' is not a number of milliseconds from 0 to 10000";
        return false;
      }
      a->writerDelayMs = static_cast<int>(n);
      hasDelay = true;
    } else {
      return Unknown(o, error);
    }
  }
  if (a->db.empty()) {
    *error = "search needs --db STORE";
    return false;
  }
  if (!hasFrom || !hasTo) {
    *error = "search needs --from TIME and --to TIME";
    return false;
  }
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
  if (!a->framesPath.empty() && a->framesPath == a->exportPath) {
    *error = "--frames and --export name the same file";
    return false;
  }
  return true;
}

bool ParseDemo(Tokens& tokens, DemoArgs* a, std::string* error) {
  while (!tokens.Done()) {
    const std::string t = tokens.Next();
    if (!Tokens::IsOption(t)) {
      *error = "demo takes no argument '" + t + "'";
      return false;
    }
    const OptionToken o = SplitOption(t);
    if (o.name != "--dir") return Unknown(o, error);
    if (!a->dir.empty()) return Twice(o, error);
    if (!TakeValue(tokens, o, &a->dir, error)) return false;
  }
  return true;
}

bool IsHelp(const std::string& t) {
  return t == "-h" || t == "--help" || t == "help";
}

}  // namespace

bool ParseArguments(int argc, const char* const* argv, Invocation* out,
                    std::string* error) {
  Invocation inv;
  if (argc < 2) {
    *error = "no command given";
    return false;
  }
  const std::string command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string t = argv[i];
    if (t == "-h" || t == "--help") {
      inv.command = Invocation::Command::kHelp;
      inv.helpTopic = command;
      *out = inv;
      return true;
    }
  }
  Tokens tokens(argc, argv);
  bool ok;
  if (IsHelp(command)) {
    inv.command = Invocation::Command::kHelp;
    if (argc > 2) inv.helpTopic = argv[2];
    ok = true;
  } else if (command == "record") {
    inv.command = Invocation::Command::kRecord;
    ok = ParseRecord(tokens, &inv.record, error);
  } else if (command == "streams") {
    inv.command = Invocation::Command::kStreams;
    ok = ParseStreams(tokens, &inv.streams, error);
  } else if (command == "search") {
    inv.command = Invocation::Command::kSearch;
    ok = ParseSearch(tokens, &inv.search, error);
  } else if (command == "demo") {
    inv.command = Invocation::Command::kDemo;
    ok = ParseDemo(tokens, &inv.demo, error);
  } else {
    *error = "unknown command '" + command + "'";
    ok = false;
  }
  if (ok) *out = inv;
  return ok;
}

std::string UsageText(const std::string& command) {
  if (command == "record") return std::string("usage: ") + kUsageRecord + "\n";
  if (command == "streams") {
    return std::string("usage: ") + kUsageStreams + "\n";
  }
  if (command == "search") return std::string("usage: ") + kUsageSearch + "\n";
  if (command == "demo") return std::string("usage: ") + kUsageDemo + "\n";
  return std::string("usage: ") + kUsageRecord + "\n       " + kUsageStreams +
         "\n       " + kUsageSearch + "\n       " + kUsageDemo +
         "\nTIME: ISO 8601 (UTC unless an offset is given) or milliseconds "
         "since the epoch.\n";
}

std::string HelpText(const std::string& command) {
  std::string t = UsageText(command);
  const bool all =
      command.empty() || (command != "record" && command != "streams" &&
                          command != "search" && command != "demo");
  if (all || command == "record") {
    t += "\nrecord: demuxes INPUT (MP4, Matroska, MPEG-TS; H.264, H.265, "
         "MPEG-4, "
         "MJPEG video,\n  AAC, PCM, G.711 audio, data streams) into STORE as "
         "one "
         "new stream, one\n  record per video frame. --stream names the stream "
         "(default: a new id),\n  --start the time of the input's start "
         "(default: "
         "now).\n";
  }
  if (all || command == "streams") {
    t += "\nstreams: lists the streams of STORE with their codecs, times and "
         "records.\n";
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
        "  --queue N        the receiver answers busy once N frames are queued "
        "(256)\n"
        "  --writer-delay MS  a slow receiver: wait MS per frame written\n";
  }
  if (all || command == "demo") {
    t += "\ndemo: makes two short test recordings, stores them, searches "
         "forward, moves\n  the search in time, reads backward and exports a "
         "clip (into DIR, default a\n  new temporary directory).\n";
  }
  return t;
}

}  // namespace nimbo_search
