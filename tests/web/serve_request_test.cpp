// What kelpix serve accepts from a page: bounded JSON, the bodies of its
// requests, and the local paths its control may open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "host/serve/serve_json.h"
#include "host/serve/serve_request.h"
#include "tests/common/temp_dir.h"

using nlohmann::json;

TEST(ServeJson, BoundedParseRefusesDeepLongAndBrokenText) {
  JsonLimits limits;
  // The limits are set low so that short texts reach them: 990 blanks in brackets make 992 bytes
  // and pass, while 1000 make 1002 and fail.
  limits.maxBytes = 1000;
  limits.maxDepth = 4;
  struct Case {
    std::string text;
    bool ok;
  };
  // Objects and arrays both count as levels, and the outermost is level 1. Brackets in a string do
  // not count, which requires following the escapes: after "\\" the string has ended, so the four
  // arrays behind it lie at levels 2 to 5.
  const Case cases[] = {
      {R"({"a":[1,[2,[3]]]})", true},        // depth 4
      {R"({"a":[1,[2,[3,[4]]]]})", false},   // depth 5
      {R"({"a":"[[[[[[[[[[[[["})", true},    // brackets in a string
      {R"({"a":"\"[[[[[[[[[[[[["})", true},  // after an escaped quote
      {R"(["\\",[[[[[]]]]])", false},        // an escaped backslash ends no string
      {std::string(200000, '[') + std::string(200000, ']'), false},
      {std::string(600, '[') + std::string(600, ']'), false},  // deep within the size
      {"[" + std::string(990, ' ') + "]", true},
      {"[" + std::string(1000, ' ') + "]", false},  // too long
      {R"({"a":)", false},
      {"", false},
      {"]]]]][", false},  // not JSON
  };
  for (const Case& k : cases) {
    json out;
    std::string error;
    bool ok = ParseJsonBounded(k.text, limits, out, error);
    EXPECT_EQ(ok, k.ok) << k.text.substr(0, 40);
    // The error text and the result must agree: refused input explains itself, and accepted input
    // leaves the text empty.
    EXPECT_EQ(error.empty(), k.ok) << error;
  }
}

TEST(ServeRequest, PageAndCallBodies) {
  const std::string origin = "http://127.0.0.1:9";
  PageRequestLimits limits;
  limits.maxSize = 100;
  limits.maxParams = 2;
  // Text may have 24 characters. The origin has 18, so the short addresses fit, and the one with
  // 20 letters added does not; the parameter value of 25 is one too long.
  limits.maxText = 24;
  struct Case {
    json body;
    bool ok;
  };
  // Width, height and params may be left out, but where present they need the right type and
  // range. The address with port 90 begins with the same characters as the origin on port 9, so
  // comparing prefixes without the following "/" would let it through.
  const Case pages[] = {
      {{{"url", origin + "/p"}, {"width", 10}, {"height", 20}, {"params", {{"RecTime", 3}, {"ColorBG", "1"}}}}, true},
      {{{"url", origin + "/"}}, true},
      {{{"url", "http://127.0.0.1:90/"}}, false},  // another port
      {{{"url", origin}}, false},                  // not under "/"
      {{{"url", origin + "/" + std::string(20, 'x')}}, false},
      {{{"url", origin + "/"}, {"width", 0}}, false},
      {{{"url", origin + "/"}, {"height", 101}}, false},
      {{{"url", origin + "/"}, {"width", "10"}}, false},
      {{{"url", origin + "/"}, {"params", {{"a", 1}, {"b", 2}, {"c", 3}}}}, false},
      {{{"url", origin + "/"}, {"params", {{"a", json::array()}}}}, false},
      {{{"url", origin + "/"}, {"params", {{"a", std::string(25, 'v')}}}}, false},
      {{{"url", origin + "/"}, {"params", json::array()}}, false},
      {json::array(), false},
  };
  for (const Case& k : pages) {
    EmbedRequest out;
    std::string error;
    EXPECT_EQ(ParsePageRequest(k.body, origin, limits, out, error), k.ok) << k.body.dump() << " " << error;
  }
  EmbedRequest out;
  std::string error;
  ASSERT_TRUE(ParsePageRequest(pages[0].body, origin, limits, out, error));
  EXPECT_EQ(out.width, 10);
  EXPECT_EQ(out.height, 20);
  using P = std::vector<std::pair<std::string, std::string>>;
  // nlohmann's objects keep their keys sorted, so ColorBG comes before RecTime whatever the order
  // sent, and the number 3 is handed on as text.
  EXPECT_EQ(out.params, (P{{"ColorBG", "1"}, {"RecTime", "3"}}));

  // Accepted kinds here are call and put. A name must not be empty, 257 characters are too many,
  // and so are 17 arguments; args must be an array, so an object is refused.
  const Case calls[] = {
      {{{"kind", "call"}, {"name", "DoPlayWav"}}, true},
      {{{"kind", "put"}, {"name", "recTime"}, {"args", {3}}, {"since", 7}}, true},
      {{{"kind", "set"}, {"name", "recTime"}}, false},
      {{{"kind", "call"}, {"name", ""}}, false},
      {{{"kind", "call"}, {"name", std::string(257, 'n')}}, false},
      {{{"kind", "call"},
        {"name", "x"},
        {"args", json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})}},
       false},
      {{{"kind", "call"}, {"name", "x"}, {"args", {{"a", 1}}}}, false},
      {{{"name", "x"}}, false},
  };
  for (const Case& k : calls) {
    CallRequest call;
    EXPECT_EQ(ParseCallRequest(k.body, call, error), k.ok) << k.body.dump();
  }
  CallRequest call;
  ASSERT_TRUE(ParseCallRequest(calls[1].body, call, error));
  EXPECT_EQ(call.kind, PageSession::Kind::Put);
  EXPECT_EQ(call.since, 7u);
  // The arguments keep their JSON types, unlike the parameters of a page, which become strings.
  EXPECT_EQ(call.args, json::array({3}));
}

// Local paths lead only into the folders the server was given; web names
// are the control's business.
TEST(ServeRequest, LocalReferencesStayInTheServedFolders) {
  kelpixtest::TempDir served("kelpix-served");
  kelpixtest::TempDir other("kelpix-other");
  std::ofstream(served.File("take.wav")) << "RIFF";
  std::ofstream(other.File("secret.wav")) << "RIFF";
  ASSERT_EQ(mkdir(served.File("sub").c_str(), 0700), 0);
  std::ofstream(served.File("sub/deep.wav")) << "RIFF";
  // Links are judged by where they lead: this one and the linked folder below it point out of the
  // served folder, while inside.wav stays within and is allowed.
  ASSERT_EQ(symlink(other.File("secret.wav").c_str(), served.File("link.wav").c_str()), 0);
  ASSERT_EQ(symlink(other.Path().c_str(), served.File("away").c_str()), 0);
  ASSERT_EQ(symlink(served.File("take.wav").c_str(), served.File("inside.wav").c_str()), 0);
  // Opening a FIFO for reading can block until a writer appears, so it must be turned down without
  // being opened.
  ASSERT_EQ(mkfifo(served.File("fifo.wav").c_str(), 0600), 0);

  ReferencePolicy policy;
  // The root is resolved first because references are compared after links and ".." are resolved.
  // An empty root would mean that the folder was not found, hence the check that follows.
  policy.roots = {CanonicalFolder(served.Path())};
  ASSERT_FALSE(policy.roots[0].empty());
  struct Case {
    std::string member;
    json arg;
    bool ok;
  };
  // Member names are matched without regard to case. A file that does not exist is let through
  // inside the folder but refused outside, so the answer does not reveal what exists there. Names
  // with wildcards are refused even in the served folder. The path starting with "../" relies on
  // both temporary directories having the same parent.
  const Case cases[] = {
      {"DoCompareWave", served.File("take.wav"), true},
      {"docomparewave", served.File("sub/deep.wav"), true},
      {"LoadWavFile", served.File("sub/../take.wav"), true},
      {"DoRecWavWithComp", served.File("missing.wav"), true},  // the control reports it missing
      {"DoRecWavWithComp", served.File("inside.wav"), true},
      {"DoCompareWave", "http://127.0.0.1:1/x.wav", true},
      {"DoCompareWave", "HTTPS://example.test/x.wav", true},
      {"DoCompareWave", "", true},
      {"DoCompareWave", other.File("secret.wav"), false},
      {"DoCompareWave", other.File("missing.wav"), false},  // no probing outside
      {"DoCompareWave", served.File("../" + other.Path().substr(other.Path().rfind('/') + 1) + "/secret.wav"), false},
      {"LoadWavFile", served.File("link.wav"), false},
      {"LoadWavFile", served.File("away/secret.wav"), false},
      {"LoadWavFile", served.File("fifo.wav"), false},
      {"LoadWavFile", served.File("sub"), false},
      {"LoadWavFile", served.File("sub/"), false},
      {"DoCompareWave", served.File("t*.wav"), false},
      {"DoCompareWave", served.File("tak?.wav"), false},
      {"DoCompareWave", "/etc/passwd", false},
      {"DoCompareWave", 5, false},          // made a path by the dispatch layer
      {"GetVersion", "/etc/passwd", true},  // takes no reference
  };
  for (const Case& k : cases) {
    std::string error;
    EXPECT_EQ(CheckReferences(k.member, json::array({k.arg}), policy, error), k.ok)
        << k.member << " " << k.arg.dump() << " " << error;
    if (!k.ok) {
      EXPECT_FALSE(error.empty());
    }
  }

  // Relative paths are the current directory's.
  char cwd[4096];
  // The current directory belongs to the whole process, so it is saved here and restored after the
  // relative paths are checked.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(served.Path().c_str()), 0);
  std::string error;
  EXPECT_TRUE(CheckReferences("DoCompareWave", {"take.wav"}, policy, error)) << error;
  // From the served folder this climbs one level up, so it lies outside whether or not such a file
  // exists.
  EXPECT_FALSE(CheckReferences("DoCompareWave", {"../secret.wav"}, policy, error));
  ASSERT_EQ(chdir(cwd), 0);

  // With anyPath set, the same file that was refused above is accepted, without a change to the
  // roots.
  policy.anyPath = true;
  EXPECT_TRUE(CheckReferences("DoCompareWave", {other.File("secret.wav")}, policy, error));
  // An empty string stands for "not a folder", both for a regular file and for a name that does
  // not exist.
  EXPECT_EQ(CanonicalFolder(served.File("take.wav")), "");
  EXPECT_EQ(CanonicalFolder(served.File("nothing")), "");
}
