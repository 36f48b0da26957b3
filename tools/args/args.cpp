/*
 * Turns a table of options into a parse and a usage text. The makers (Flag, Int and the rest) bind
 * each option to a caller's variable through a `take` function, and Parse walks argv once, calling
 * `take` on each option it finds. Values are written as they are met, so a refusal late in the
 * line leaves earlier targets changed. The makers keep references, so a target must outlive its
 * option.
 */
#include "tools/args/args.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>

namespace vurk::args {

namespace {

// Listed by Usage only. Parse answers both spellings before it searches the table, so the null
// `take` is never called.
const Option kHelp{"-h, --help", "", "this text", nullptr};

// Replaces the first "{}" only; a help text without one comes back unchanged. The value is read
// now, so it must hold its default before the option is made.
template <typename T>
std::string Shown(const std::string& help, const T& value) {
  const std::size_t at = help.find("{}");
  if (at == std::string::npos) return help;
  std::ostringstream text;
  text << value;
  return help.substr(0, at) + text.str() + help.substr(at + 2);
}

std::string Quoted(const char* text) { return std::string("'") + text + "'"; }

// The separator is chosen by whether `out` is still empty, so leading empty words add none.
std::string Joined(const std::vector<std::string>& words, const char* between) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : between) + w;
  return out;
}

// Why a value was refused, for the line that names it. A bound at the type's
// end is no bound to the reader.
std::string RangeText(const char* what, double min, double max) {
  std::ostringstream text;
  text << std::setprecision(15) << "is not " << what;
  if (max >= std::numeric_limits<int>::max()) {
    text << " of at least " << min;
  } else {
    text << " from " << min << " to " << max;
  }
  return text.str();
}

constexpr std::size_t kLineWidth = 100;

// The text in lines of at most `width` characters where its words allow, the
// second and later behind `indent`.
std::string Wrapped(const std::string& text, std::size_t width, const std::string& indent) {
  // Splitting on whitespace also folds line breaks and repeated spaces in the help into single
  // spaces.
  std::string out, line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // The 1 is the joining space. A word longer than `width` is never cut: it gets a line to
    // itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n" + indent;
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

const Option* Find(const Program& program, const std::string& word) {
  for (const Option& o : program.options) {
    if (o.name == word) return &o;
  }
  return nullptr;
}

}  // namespace

// Base 10 only. strtol stops at the first character it can't use, so "12x" leaves `end` at the x
// and is refused.
bool ToInt(const char* text, long min, long max, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old error would otherwise refuse a
  // good number.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

bool ToReal(const char* text, double min, double max, double& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // isfinite refuses "inf" and "nan", which strtod accepts, and also the infinity it returns on
  // overflow. A NaN would pass both bound checks, as its comparisons are false.
  if (*end != '\0' || !std::isfinite(v) || v < min || v > max) return false;
  out = v;
  return true;
}

bool ToHostPort(const char* text, std::string& host, std::uint16_t& port) {
  const std::string whole = text ? text : "";
  // The last colon separates the port, so "::1:7777" gives host "::1" and port 7777. An empty host
  // or port is refused, and neither output is written until both have passed.
  const std::size_t colon = whole.rfind(':');
  long p = 0;
  if (colon == std::string::npos || colon == 0 || !ToInt(whole.c_str() + colon + 1, 1, 65535, p)) return false;
  host = whole.substr(0, colon);
  port = static_cast<std::uint16_t>(p);
  return true;
}

Option Flag(const std::string& name, const std::string& help, bool& target) {
  return {name, "", help, [&target](const char*) {
            target = true;
            return std::string();
          }};
}

Option Int(const std::string& name, const std::string& value, const std::string& help, int& target, int min,
           int max) {
  return {name, value, Shown(help, target), [&target, min, max](const char* text) {
            long v = 0;
            if (!ToInt(text, min, max, v)) return RangeText("a whole number", min, max);
            // The bounds are ints and `v` lies within them, so the cast loses nothing.
            target = static_cast<int>(v);
            return std::string();
          }};
}

Option Real(const std::string& name, const std::string& value, const std::string& help, double& target, double min,
            double max) {
  return {name, value, Shown(help, target), [&target, min, max](const char* text) {
            return ToReal(text, min, max, target) ? std::string() : RangeText("a number", min, max);
          }};
}

Option Text(const std::string& name, const std::string& value, const std::string& help, std::string& target) {
  return {name, value, Shown(help, target), [&target](const char* text) {
            target = text;
            return std::string();
          }};
}

Option Texts(const std::string& name, const std::string& value, const std::string& help,
             std::vector<std::string>& target) {
  return {name, value, help, [&target](const char* text) {
            target.emplace_back(text);
            return std::string();
          }};
}

Option Choice(const std::string& name, const std::string& help, std::string& target,
              const std::vector<std::string>& choices) {
  // `choices` is copied into the function because the caller's list may be a temporary; `target`
  // stays a reference.
  return {name, Joined(choices, "|"), Shown(help, target), [&target, choices](const char* text) {
            for (const std::string& c : choices) {
              if (c == text) {
                target = c;
                return std::string();
              }
            }
            return "is none of " + Joined(choices, ", ");
          }};
}

std::string Usage(const Program& program) {
  auto head = [](const Option& o) { return o.value.empty() ? o.name : o.name + " " + o.value; };
  std::vector<std::string> forms = program.forms;
  // The line built here leaves out the help option. With an empty table the form is empty too, and
  // the usage line is the name alone.
  if (forms.empty()) {
    std::vector<std::string> each;
    for (const Option& o : program.options) each.push_back("[" + head(o) + "]");
    forms.push_back(Joined(each, " "));
  }
  std::string out;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    out += (i == 0 ? "usage: " : "       ") + program.name;
    if (!forms[i].empty()) out += " " + forms[i];
    out += "\n";
  }
  std::vector<const Option*> listed;
  for (const Option& o : program.options) listed.push_back(&o);
  listed.push_back(&kHelp);
  // A head wider than this has its help on a line of its own.
  constexpr std::size_t kMaxWidth = 22;
  // The column fits the widest head, up to the cap. Heads of 10 and 30 characters give width 22
  // and indent 26: the short one is padded by 14 spaces to column 26, the long one puts its help
  // on the next line, and both wrap at 100 - 26 = 74.
  std::size_t width = 0;
  for (const Option* o : listed) width = std::max(width, std::min(head(*o).size(), kMaxWidth));
  out += "options:\n";
  const std::string indent(width + 4, ' ');
  for (const Option* o : listed) {
    const std::string h = head(*o);
    out += "  " + h + (h.size() > width ? "\n" + indent : std::string(width - h.size() + 2, ' '));
    out += Wrapped(o->help, kLineWidth - indent.size(), indent) + "\n";
  }
  if (!program.notes.empty()) out += program.notes + (program.notes.back() == '\n' ? "" : "\n");
  return out;
}

int Refuse(const Program& program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n%s", program.name.c_str(), why.c_str(), Usage(program).c_str());
  return 2;
}

std::optional<int> Parse(const Program& program, int argc, char** argv, std::vector<std::string>* operands) {
  bool onlyOperands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // A lone "-" is an operand. Any longer word starting with a dash is an option, so an operand
    // such as "-5" has to follow "--".
    const bool option = !onlyOperands && word.size() > 1 && word[0] == '-';
    if (!option) {
      if (!operands) return Refuse(program, "unexpected argument " + Quoted(argv[i]));
      operands->push_back(word);
      // Once set this stays set, so a later "--" or "-h" is taken as an operand.
      onlyOperands = onlyOperands || program.optionsBeforeOperands;
      continue;
    }
    if (word == "--") {
      onlyOperands = true;
      continue;
    }
    if (word == "-h" || word == "--help") {
      std::fputs(Usage(program).c_str(), stdout);
      return 0;
    }
    const Option* o = Find(program, word);
    if (!o) return Refuse(program, "unknown option " + word);
    const char* value = nullptr;
    if (!o->value.empty()) {
      if (i + 1 >= argc) return Refuse(program, word + " needs a value (" + o->value + ")");
      // The next word is taken whatever it looks like, so "-5" works as a value. "--lines=5" is
      // not split and is refused as unknown.
      value = argv[++i];
    }
    if (const std::string wrong = o->take(value); !wrong.empty()) {
      return Refuse(program, word + ": " + Quoted(value ? value : "") + " " + wrong);
    }
  }
  return std::nullopt;
}

}  // namespace vurk::args
