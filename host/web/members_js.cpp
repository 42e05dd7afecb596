// Writes the page's kelpix.js with the control's member names filled in from
// the interface table, so the page never lists them by hand.
//   kelpix_members_js TEMPLATE OUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "control/kelpix_interface.h"

namespace {

// The search needs this whole text byte for byte, spacing and empty lists included, not just the
// marker. As an object literal follows the marker, an unfilled template still has empty lists
// there.
const char kPlaceholder[] = "/*@KELPIX_MEMBERS@*/ { properties: [], methods: [], events: [] }";

std::string NameList(const std::vector<KelpixMember>& members, bool properties) {
  std::string out = "[";
  for (const KelpixMember& m : members) {
    // With properties false this keeps every other kind, so the same filter serves methods and
    // events.
    if ((m.kind == TypeMemberKind::Property) != properties) continue;
    if (out.size() > 1) out += ", ";
    out += "\"" + m.name + "\"";
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TEMPLATE OUT\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string js = text.str();
  const size_t at = js.find(kPlaceholder);
  if (!in || at == std::string::npos) {
    std::fprintf(stderr, "%s: %s has no member placeholder\n", argv[0], argv[1]);
    return 1;
  }
  const std::string members = "{ properties: " + NameList(KelpixDispatchMembers(), true) +
                              ", methods: " + NameList(KelpixDispatchMembers(), false) +
                              ", events: " + NameList(KelpixEventMembers(), false) + " }";
  // sizeof counts the terminating zero; without the -1 the replacement would also swallow the
  // character after the placeholder.
  js.replace(at, sizeof kPlaceholder - 1, members);
  // Writing under a temporary name leaves OUT untouched when the write fails; the inner block
  // closes the stream before the rename.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << js;
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], tmp.c_str());
      return 1;
    }
  }
  return std::rename(tmp.c_str(), argv[2]) == 0 ? 0 : 1;
}
