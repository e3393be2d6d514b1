#include "logs/caller.h"

#include <cctype>

namespace tillwork::logs {
namespace {

constexpr std::string_view kOperator = "operator";

// Index just past the group opened at `i` (by `open`), or the end of the text.
size_t SkipGroup(std::string_view s, size_t i, char open, char close) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == open) {
      ++depth;
    } else if (s[i] == close && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

bool EndsWithOperatorWord(const std::string& out) {
  if (!out.ends_with(kOperator)) return false;
  if (out.size() == kOperator.size()) return true;
  char before = out[out.size() - kOperator.size() - 1];
  return !(std::isalnum(static_cast<unsigned char>(before)) || before == '_');
}

}  // namespace

std::string QualifiedName(std::string_view sig) {
  if (sig.ends_with(']')) {
    if (size_t with = sig.rfind(" [with "); with != std::string_view::npos) {
      sig = sig.substr(0, with);
    }
  }
  std::string out;
  size_t i = 0;
  while (i < sig.size()) {
    char c = sig[i];
    if (EndsWithOperatorWord(out) && c != '(') {
      // The operator's symbol or type, up to its parameter list.
      while (i < sig.size() && sig[i] != '(') out += sig[i++];
      continue;
    }
    if (EndsWithOperatorWord(out) && sig.substr(i).starts_with("()(")) {
      out += "()";
      i += 2;
      continue;
    }
    if (c == '(') {
      // A parameter list; the name goes on only for a function-local entity.
      if (out.empty()) break;
      i = SkipGroup(sig, i, '(', ')');
      if (!sig.substr(i).starts_with("::")) break;
      continue;
    }
    if (c == '<') {
      size_t end = SkipGroup(sig, i, '<', '>');
      if (sig.substr(i).starts_with("<lambda(")) {
        out += "<lambda>";
      } else {
        out.append(sig.substr(i, end - i));
      }
      i = end;
      continue;
    }
    if (c == ' ') {
      // What came before was the return type or a specifier.
      out.clear();
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  if (out.empty()) return std::string(sig);
  return out;
}

}  // namespace tillwork::logs
