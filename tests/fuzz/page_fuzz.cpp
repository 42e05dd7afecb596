// libFuzzer target: what a page sends kelpix serve — a page's creation, a
// call, a size — read from any bytes: nothing crashes, what is accepted is
// within the limits, and a call's local reference is let through only into
// the served folder. A text argument that starts with "@" names a path in
// the served folder (which holds a file, a folder and a FIFO).
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "host/serve/serve_json.h"
#include "host/serve/serve_request.h"

namespace {

using nlohmann::json;

const std::string ORIGIN = "http://127.0.0.1:8470";
ReferencePolicy* g_policy = nullptr;
char g_folder[] = "/tmp/kelpix-fuzz-served-XXXXXX";

void RemoveFolder() {
  for (const char* name : {"take.wav", "fifo.wav", "sub"}) remove((std::string(g_folder) + "/" + name).c_str());
  rmdir(g_folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!mkdtemp(g_folder)) std::abort();
  std::atexit(RemoveFolder);
  const std::string folder = g_folder;
  if (FILE* f = std::fopen((folder + "/take.wav").c_str(), "w")) std::fclose(f);
  mkdir((folder + "/sub").c_str(), 0700);
  mkfifo((folder + "/fifo.wav").c_str(), 0600);
  g_policy = new ReferencePolicy;
  g_policy->roots = {CanonicalFolder(g_folder)};
  if (g_policy->roots[0].empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json body;
  std::string error;
  if (!ParseJsonBounded(std::string(reinterpret_cast<const char*>(data), size), JsonLimits{}, body, error)) return 0;

  PageRequestLimits limits;
  EmbedRequest page;
  if (ParsePageRequest(body, ORIGIN, limits, page, error)) {
    if (page.pageUrl.rfind(ORIGIN + "/", 0) != 0 || page.width < 1 || page.width > limits.maxSize || page.height < 1 ||
        page.height > limits.maxSize || page.params.size() > limits.maxParams)
      std::abort();
    for (const auto& [name, value] : page.params) {
      if (name.empty() || name.size() > limits.maxText || value.size() > limits.maxText) std::abort();
    }
  }
  int width = 0, height = 0;
  if (ParseSizeRequest(body, limits.maxSize, width, height, error) &&
      (width < 1 || height < 1 || width > limits.maxSize || height > limits.maxSize))
    std::abort();

  CallRequest call;
  if (!ParseCallRequest(body, call, error)) return 0;
  if (!call.args.is_array() || call.args.size() > 16 || call.name.empty()) std::abort();
  for (json& a : call.args) {
    if (a.is_string() && a.get_ref<const std::string&>().rfind('@', 0) == 0)
      a = std::string(g_folder) + "/" + a.get_ref<const std::string&>().substr(1);
  }
  if (!CheckReferences(call.name, call.args, *g_policy, error) || !TakesReference(call.name)) return 0;
  // Let through: every local path that names something is a regular file
  // in the served folder.
  for (const json& a : call.args) {
    if (!a.is_string() || IsWebReference(a.get<std::string>()) || a.get<std::string>().empty()) continue;
    struct stat st;
    const std::string& name = a.get_ref<const std::string&>();
    if (lstat(name.c_str(), &st) != 0) continue;
    char* real = realpath(name.c_str(), nullptr);
    bool inside = real && std::string(real).rfind(g_policy->roots[0] + "/", 0) == 0;
    bool regular = real && stat(real, &st) == 0 && S_ISREG(st.st_mode);
    std::free(real);
    if (!inside || !regular) std::abort();
  }
  return 0;
}
