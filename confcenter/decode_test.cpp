/*
 * Checks the way from cached namespace contents to filled records. Fill puts key/value pairs into
 * a namespaceCache, its decode turns them into one tree, and DecodeTree maps that tree onto a
 * local record type. The flag given to decode decides whether a lone document becomes the root or
 * sits under its namespace name, so most expectations depend on that flag and on the tag name.
 * Parse failures come from decode, while type and range mismatches come from DecodeTree.
 */
#include "confcenter/decode.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "confcenter/cache.h"
#include "confcenter/tree.h"

namespace tillwork::confcenter {
namespace {

struct Db {
  std::string Host;
  int Port = 0;
  std::string Pass;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Host", &Db::Host, R"(yaml:"host")"),
                           base::Field("Port", &Db::Port, R"(yaml:"port")"),
                           base::Field("Pass", &Db::Pass, R"(yaml:"pass")"));
  }
};

// Db appears here by pointer, by value and as an optional, so the three ways of reaching a nested
// record are tested side by side. The "sand_box,omitempty" annotation works only if the key is cut
// at the comma.
struct Host {
  int ListenPort = 0;
  bool SandBox = false;
  double Ratio = 0;
  uint64_t NacosPort = 0;
  std::vector<std::string> Addrs;
  std::shared_ptr<Db> DB;
  Db Backup;
  std::optional<Db> Extra;
  int64_t RechargeLimit = 0;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("ListenPort", &Host::ListenPort, R"(yaml:"listen_port")"),
                           base::Field("SandBox", &Host::SandBox, R"(yaml:"sand_box,omitempty")"),
                           base::Field("Ratio", &Host::Ratio, R"(yaml:"ratio")"),
                           base::Field("NacosPort", &Host::NacosPort, R"(yaml:"nacos_port")"),
                           base::Field("Addrs", &Host::Addrs, R"(yaml:"addrs")"),
                           base::Field("DB", &Host::DB, R"(yaml:"db")"),
                           base::Field("Backup", &Host::Backup, R"(yaml:"backup")"),
                           base::Field("Extra", &Host::Extra, R"(yaml:"extra")"),
                           base::Field("RechargeLimit", &Host::RechargeLimit));
  }
};

// The namespace "host.yaml" wrapped as the top-level key of a record.
struct Wrapped {
  Host Doc;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Doc", &Wrapped::Doc, R"(yaml:"host.yaml")"));
  }
};

constexpr const char* kHostYaml = R"(
listen_port: 8080
sand_box: true
ratio: 2
nacos_port: 8848
addrs: [a:1, "b:2"]
db:
  host: db.local
  port: 3306.9
  pass: "s3cret"
backup: {host: backup.local}
extra: {port: 7}
rechargelimit: 5000
unknown_key: ignored
)";

void Fill(namespaceCache& caches, const std::string& ns,
          const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Called even when pairs is empty, so that a case can name a namespace that has no content.
  auto c = caches.mustGetCache(ns);
  for (const auto& [k, v] : pairs) c->set(k, v);
}

// The decoding input of caches that must decode.
Node Input(const namespaceCache& caches, bool one_namespace) {
  auto input = caches.decode(one_namespace);
  EXPECT_TRUE(input.has_value()) << input.error().Text();
  // EXPECT_TRUE does not end the test, so a failed decode yields an empty map here instead of an
  // access to a missing value.
  return input.value_or(Node::Map());
}

// With the mode on and a single entry, the document itself is the root of the tree, so its keys
// meet Host's fields directly.
TEST(ConfcenterDecode, YamlNamespaceInOneNamespaceMode) {
  namespaceCache caches;
  Fill(caches, "host.yaml", {{"content", kHostYaml}});
  Host h;
  h.Backup.Port = 99;  // not in the document: kept
  ASSERT_TRUE(DecodeTree(Input(caches, true), h, "yaml").has_value());
  EXPECT_EQ(h.ListenPort, 8080);
  EXPECT_TRUE(h.SandBox);
  EXPECT_EQ(h.Ratio, 2.0);
  EXPECT_EQ(h.NacosPort, 8848u);
  EXPECT_EQ(h.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
  // DB started out null, so Decode had to create the Db before filling it; Extra below is emplaced
  // in the same way.
  ASSERT_NE(h.DB, nullptr);
  EXPECT_EQ(h.DB->Host, "db.local");
  EXPECT_EQ(h.DB->Port, 3306);  // fraction cut off
  EXPECT_EQ(h.DB->Pass, "s3cret");
  EXPECT_EQ(h.Backup.Host, "backup.local");
  EXPECT_EQ(h.Backup.Port, 99);
  ASSERT_TRUE(h.Extra.has_value());
  EXPECT_EQ(h.Extra->Port, 7);
  EXPECT_EQ(h.RechargeLimit, 5000);  // no yaml key: field name, case ignored
}

// The root now has the single key "host.yaml". No field of Host answers to it, so ListenPort keeps
// its 1 and decoding still succeeds, since unmatched entries are no error. Wrapped names that key
// in its annotation and finds the document one level down.
TEST(ConfcenterDecode, YamlNamespaceWithModeOffIsLookedForUnderItsName) {
  namespaceCache caches;
  Fill(caches, "host.yaml", {{"content", "listen_port: 8080\n"}});
  Host h;
  h.ListenPort = 1;
  ASSERT_TRUE(DecodeTree(Input(caches, false), h, "yaml").has_value());
  EXPECT_EQ(h.ListenPort, 1);

  Wrapped w;
  ASSERT_TRUE(DecodeTree(Input(caches, false), w, "yaml").has_value());
  EXPECT_EQ(w.Doc.ListenPort, 8080);
}

TEST(ConfcenterDecode, ReferencedRecordIsFilledInPlace) {
  namespaceCache caches;
  Fill(caches, "host.yaml", {{"content", "db: {port: 1}\n"}});
  Host h;
  // The test keeps its own reference to the Db, so a replacement object would show up both as a
  // different pointer and as a Port still at 0 here.
  auto db = std::make_shared<Db>();
  db->Host = "kept";
  h.DB = db;
  ASSERT_TRUE(DecodeTree(Input(caches, true), h, "yaml").has_value());
  EXPECT_EQ(h.DB, db);
  EXPECT_EQ(db->Host, "kept");
  EXPECT_EQ(db->Port, 1);
}

TEST(ConfcenterDecode, MismatchesAreCollectedWhileOtherFieldsFill) {
  namespaceCache caches;
  Fill(caches, "host.yaml",
       {{"content",
         "listen_port: \"8080\"\nsand_box: 1\nratio: 1.5\nnacos_port: -1\naddrs: x\n"
         "db: {host: h, port: true}\n"}});
  Host h;
  auto st = DecodeTree(Input(caches, true), h, "yaml");
  ASSERT_FALSE(st.has_value());
  // Errors follow the order of Fields(), because DecodeRecord walks the record and looks each key
  // up in the tree. Paths are built from field names, not keys, which gives 'DB.Port' for db.port.
  // The value -1 is a number, so it passes the kind check and fails only the uint64_t range check,
  // hence the different wording.
  EXPECT_EQ(st.error().Text(),
            "5 error(s) decoding: 'ListenPort' expected integer, got text; "
            "'SandBox' expected flag, got number; 'NacosPort' number out of range; "
            "'Addrs' expected list, got text; 'DB.Port' expected integer, got flag");
  // This field lies between failing ones, so its value shows that a mismatch does not end the
  // walk.
  EXPECT_EQ(h.Ratio, 1.5);
  ASSERT_NE(h.DB, nullptr);
  EXPECT_EQ(h.DB->Host, "h");
}

// A plain namespace holds texts only: a port given as "8080" cannot fill a number.
struct Plain {
  // Name has no config annotation, so the cached key "NAME" can reach it only through the field
  // name with case ignored, while "port" is found by its annotation.
  struct App {
    int Port = 0;
    std::string Name;
    static constexpr auto Fields() {
      return std::make_tuple(base::Field("Port", &App::Port, R"(config:"port")"),
                             base::Field("Name", &App::Name));
    }
  } Application;
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("Application", &Plain::Application));
  }
};

TEST(ConfcenterDecode, PlainNamespaceTextIntoNumberNamesTheField) {
  namespaceCache caches;
  Fill(caches, "application", {{"port", "8080"}, {"NAME", "pay"}});
  Plain p;
  auto st = DecodeTree(Input(caches, false), p, "config");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "1 error(s) decoding: 'Application.Port' expected integer, got text");
  // Matched by field names, letter case ignored, at both levels.
  EXPECT_EQ(p.Application.Name, "pay");
}

// A document becomes the root only if it is the sole entry left after namespaces without usable
// content drop out. In the first two cases host.yaml drops out, app.json remains alone and its
// port 7 is found.
TEST(ConfcenterDecode, OneNamespaceModeNeedsExactlyOneEntry) {
  struct Case {
    const char* what;
    // Each element pairs a namespace name with the key/value pairs that Fill stores for it.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> caches;
    // A value of -1 means that the field kept its starting value because nothing in the tree
    // matched it.
    int want_port;
  };
  const Case cases[] = {
      // the ".yaml" namespace without content gives no entry
      {"yaml without content",
       {{"host.yaml", {}}, {"app.json", {{"content", R"({"listen_port": 7})"}}}},
       7},
      // empty content counts as none
      {"empty content",
       {{"host.yaml", {{"content", ""}}}, {"app.json", {{"content", R"({"listen_port": 7})"}}}},
       7},
      // two entries: namespace names are the keys, nothing is found
      {"two entries",
       {{"host.yaml", {{"content", "listen_port: 8"}}},
        {"app.json", {{"content", R"({"listen_port": 7})"}}}},
       -1},
      // a YAML document of comments only is an empty one
      {"comments only", {{"host.yaml", {{"content", "# none yet\n"}}}}, -1},
  };
  for (const auto& c : cases) {
    namespaceCache caches;
    for (const auto& [ns, pairs] : c.caches) Fill(caches, ns, pairs);
    Host h;
    h.ListenPort = -1;
    // The tag name selects the annotation and not the document format, so "yaml" serves the JSON
    // namespace too.
    ASSERT_TRUE(DecodeTree(Input(caches, true), h, "yaml").has_value()) << c.what;
    EXPECT_EQ(h.ListenPort, c.want_port) << c.what;
  }
}

TEST(ConfcenterDecode, KeysListsAndScalars) {
  struct Doc {
    std::string Name;
    std::vector<int> Ports;
    std::vector<Db> Dbs;
    float Rate = 0;
    int8_t Small = 0;
    static constexpr auto Fields() {
      return std::make_tuple(base::Field("Name", &Doc::Name, R"(yaml:"name")"),
                             base::Field("Ports", &Doc::Ports, R"(yaml:"ports")"),
                             base::Field("Dbs", &Doc::Dbs, R"(yaml:"dbs")"),
                             base::Field("Rate", &Doc::Rate, R"(yaml:"rate")"),
                             base::Field("Small", &Doc::Small, R"(yaml:"small")"));
    }
  };
  namespaceCache caches;
  // Traced into the fields: 2.7 is cut to 2, 0x10 reads as 16 and 1e2 as 100, while 300 exceeds
  // the int8_t maximum of 127 and produces the one expected error.
  Fill(caches, "doc.yaml",
       {{"content",
         "NAME: folded\nname: exact\nports: [1, 2.7, 0x10]\ndbs: [{host: a}, {port: 2}]\n"
         "rate: 1e2\nsmall: 300\n"}});
  Doc d;
  // Four old elements meet three in the document, so the list must shrink as well as be
  // overwritten.
  d.Ports = {9, 9, 9, 9};
  // The size matches the document's list, so resize leaves both elements in place and Decode
  // changes only the fields that each entry names.
  d.Dbs.resize(2);
  d.Dbs[1].Host = "kept";
  auto st = DecodeTree(Input(caches, true), d, "yaml");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "1 error(s) decoding: 'Small' number out of range");
  EXPECT_EQ(d.Name, "exact");  // the exact key wins over one differing in case
  EXPECT_EQ(d.Ports, (std::vector<int>{1, 2, 16}));
  ASSERT_EQ(d.Dbs.size(), 2u);
  EXPECT_EQ(d.Dbs[0].Host, "a");
  EXPECT_EQ(d.Dbs[1].Host, "kept");  // element by element
  EXPECT_EQ(d.Dbs[1].Port, 2);
  EXPECT_EQ(d.Rate, 100.0f);
}

TEST(ConfcenterDecode, YamlScalarsResolveByTheCoreSchema) {
  struct Doc {
    std::string A, B, C;
    bool D = false;
    std::optional<int> E;
    static constexpr auto Fields() {
      return std::make_tuple(base::Field("A", &Doc::A), base::Field("B", &Doc::B),
                             base::Field("C", &Doc::C), base::Field("D", &Doc::D),
                             base::Field("E", &Doc::E));
    }
  };
  namespaceCache caches;
  // yes stays a text; a quoted number is a text; ~ changes nothing
  Fill(caches, "d.yaml", {{"content", "a: yes\nb: '12'\nc: !!str 13\nd: TRUE\ne: ~\n"}});
  Doc d;
  // None of the fields is annotated, so the tag name has no effect and the lower-case keys match
  // by field name with case ignored.
  ASSERT_TRUE(DecodeTree(Input(caches, true), d, "config").has_value());
  EXPECT_EQ(d.A, "yes");
  EXPECT_EQ(d.B, "12");
  // Without the !!str tag, 13 would be a number, and a number does not fill a text field.
  EXPECT_EQ(d.C, "13");
  EXPECT_TRUE(d.D);
  // Decode returns on a null node before it reaches the optional branch, so E is not even
  // emplaced.
  EXPECT_FALSE(d.E.has_value());
}

// The line for a holds 10 texts and b refers to a 10 times, which makes 100. Each further letter
// multiplies by ten, so j alone stands for 10^10 texts, although the document itself has only ten
// short lines.
std::string AliasBomb() {
  // Nested aliases that would expand to billions of nodes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev trails c by one letter, so the first pass writes "b: &b [*a, *a, ...]" and each anchor is
  // defined before it is referred to.
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  return bomb;
}

TEST(ConfcenterDecode, UnparsableNamespaceFailsNamingIt) {
  struct Case {
    const char* ns;
    std::string content;
    // The cut-short JSON below is 19 bytes long, so its expected position, byte 20, is one past
    // the end of the input.
    const char* error;
  };
  // Errors carry positions, never the document's values.
  const Case cases[] = {
      // an unclosed flow list
      {"host.yaml", "pass: s3cret\nport: [8",
       "namespace host.yaml: invalid YAML at line 2, column 1"},
      // a mapping where a plain scalar goes on
      {"host.yaml", "pass: s3cret\n  bad: x",
       "namespace host.yaml: invalid YAML at line 2, column 6"},
      // documents that are no mapping
      {"host.yaml", "s3cret", "namespace host.yaml: not a YAML mapping"},
      {"host.yaml", "[s3cret]", "namespace host.yaml: not a YAML mapping"},
      // aliases expanding beyond the node bound
      {"host.yaml", AliasBomb(),
       "namespace host.yaml: YAML nested deeper than 1000 levels or larger than 262144 nodes"},
      // JSON cut short, not an object, nested too deeply
      {"app.json", "{\"pass\": \"s3cret\", ", "namespace app.json: invalid JSON at byte 20"},
      {"app.json", "[\"s3cret\"]", "namespace app.json: not a JSON object"},
      {"app.json", "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
       "namespace app.json: JSON nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    namespaceCache caches;
    Fill(caches, c.ns, {{"content", c.content}});
    // This namespace is readable, yet the result must still be an error: one bad document fails
    // the whole decode instead of being left out.
    Fill(caches, "application", {{"k", "v"}});
    // The mode decides only where documents are placed in the tree, so the same error is expected
    // either way.
    for (bool one : {true, false}) {
      auto input = caches.decode(one);
      // Shortened to 40 characters to keep the long generated documents out of the failure
      // message.
      ASSERT_FALSE(input.has_value()) << c.ns << " " << c.content.substr(0, 40);
      EXPECT_EQ(input.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tillwork::confcenter
