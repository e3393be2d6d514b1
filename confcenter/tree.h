#pragma once

// Key/value trees: what a namespace's YAML or JSON content, or its plain pairs,
// turn into before they are mapped onto a record.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tillwork::confcenter {

struct Node {
  enum class Kind { Null, Bool, Int, Uint, Float, Text, List, Map };

  Kind kind = Kind::Null;
  bool flag = false;
  int64_t i = 0;   // Int
  uint64_t u = 0;  // Uint: only numbers above the int64 range
  double f = 0;    // Float
  std::string text;
  std::vector<Node> list;
  std::map<std::string, Node> map;

  static Node Text(std::string s);
  static Node Bool(bool b);
  static Node Int(int64_t v);
  static Node Float(double v);
  static Node List();
  static Node Map();

  bool IsNumber() const { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Float; }
  // Exact key first, else the first key (in key order) that differs only in
  // ASCII letter case; null when neither exists.
  const Node* Find(std::string_view key) const;
};

// How a kind is named in decoding errors.
std::string_view KindName(Node::Kind kind);

// A YAML document whose top level is a mapping (a document of comments only
// is an empty one), or why it is not one. Errors name the line and column,
// never the text itself; nesting and alias expansion are bounded.
[[nodiscard]] base::Result<Node> ParseYaml(std::string_view content);
// The same, with an empty map for a document that is not one.
Node ParseYamlTree(std::string_view content);

// A JSON object as a tree, or why the text is not one.
[[nodiscard]] base::Result<Node> ParseJsonObject(std::string_view content);

// Any JSON value as a tree, or why the text is not JSON. The error names the
// byte where parsing stopped, never the text itself.
[[nodiscard]] base::Result<Node> ParseJson(std::string_view content);

}  // namespace tillwork::confcenter
