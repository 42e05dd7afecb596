/*
 * Turns the JSON bodies that a page posts into checked structs, and decides which local files a
 * page may have its control open. The parsers stop at the first bad field, set the error text and
 * return false, so their outputs may be half filled after a failure. Local names are resolved
 * through the file system before they are compared with the policy's roots, so the roots must have
 * been resolved in the same way, by CanonicalFolder.
 */
#include "host/serve/serve_request.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

using nlohmann::json;

// A missing key counts as success and leaves `out` alone, so the caller's earlier value serves as
// the default: 480 or 240 for a new page, 0 as the mark of a missing side in ParseSizeRequest.
bool ReadSide(const json& body, const char* key, int limit, int& out, std::string& error) {
  auto it = body.find(key);
  if (it == body.end()) return true;
  if (!it->is_number()) {
    error = std::string("\"") + key + "\" must be a number";
    return false;
  }
  double v = it->get<double>();
  // The range is tested on the double, before the cast, because a number such as 1e300 does not
  // fit an int. A fraction is then cut off: 639.9 becomes 639.
  if (!(v >= 1 && v <= limit)) {
    error = std::string("\"") + key + "\" must be from 1 to " + std::to_string(limit);
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool EqualNoCase(const std::string& a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // tolower takes a value in the range of unsigned char; a plain negative char would be
    // undefined behaviour.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Every failure, a missing path included, comes back as an empty text. With a null buffer realpath
// allocates the result, which is why free is its deleter.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool Within(const std::string& path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    // The slash after the root is required so that root "/srv/a" takes "/srv/a/x.wav" but not
    // "/srv/ab/x.wav". "/" needs its own case, since it already ends in that slash.
    if (root == "/" || path == root ||
        (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/'))
      return true;
  }
  return false;
}

// Works in two steps: the folder is resolved and must lie in a root, then the entry itself is
// resolved and must too, because its last part may be a link that leads elsewhere.
bool CheckLocalPath(const std::string& name, const ReferencePolicy& policy, std::string& error) {
  const std::string outside = "\"" + name + "\" is not a file in the folders this server serves";
  if (name.find_first_of("*?") != std::string::npos) {
    error = "\"" + name + "\": wildcards are not accepted in local paths";
    return false;
  }
  std::string path = name;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      error = outside;
      return false;
    }
    path = std::string(cwd) + "/" + path;
  }
  // The path is absolute by now, so a slash is found. For "/a.wav" it is at 0, and the folder must
  // be given as "/" and not as an empty text.
  const std::size_t slash = path.rfind('/');
  const std::string folder = RealPath(slash == 0 ? "/" : path.substr(0, slash));
  const std::string last = path.substr(slash + 1);
  // "." and ".." would name a folder other than the one just resolved.
  if (folder.empty() || !Within(folder, policy.roots) || last.empty() || last == "." || last == "..") {
    error = outside;
    return false;
  }
  struct stat st;
  const std::string full = (folder == "/" ? "" : folder) + "/" + last;
  // lstat sees a link itself, so a link to nothing does not pass as a missing file; it goes on to
  // RealPath, which fails and refuses it.
  if (lstat(full.c_str(), &st) != 0) return true;  // nothing there: the control says so itself
  const std::string target = RealPath(full);
  if (target.empty() || !Within(target, policy.roots) || stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = outside;
    return false;
  }
  return true;
}

}  // namespace

bool ParsePageRequest(const json& body, const std::string& origin, const PageRequestLimits& limits, EmbedRequest& out,
                      std::string& error) {
  if (!body.is_object()) {
    error = "the body must be a JSON object";
    return false;
  }
  // The defaults obey the limit as well: with a limit of 200 both sides start at 200.
  out.width = std::min(480, limits.maxSize);
  out.height = std::min(240, limits.maxSize);
  if (!ReadSide(body, "width", limits.maxSize, out.width, error) ||
      !ReadSide(body, "height", limits.maxSize, out.height, error))
    return false;
  // The document is one of this server's own pages.
  const std::string own = origin + "/";
  auto url = body.find("url");
  if (url == body.end() || !url->is_string() || url->get_ref<const std::string&>().rfind(own, 0) != 0 ||
      url->get_ref<const std::string&>().size() > limits.maxText) {
    error = "\"url\" must be the page's own address under " + own;
    return false;
  }
  out.pageUrl = url->get<std::string>();
  out.params.clear();
  if (auto params = body.find("params"); params != body.end() && !params->is_null()) {
    if (!params->is_object() || params->size() > limits.maxParams) {
      error = "\"params\" must be an object of at most " + std::to_string(limits.maxParams) + " names";
      return false;
    }
    // Numbers and booleans are passed on as their JSON text, so true becomes "true" and 1.5
    // becomes "1.5".
    for (auto& [name, value] : params->items()) {
      std::string text;
      if (value.is_string())
        text = value.get<std::string>();
      else if (value.is_number() || value.is_boolean())
        text = value.dump();
      else {
        error = "the value of parameter \"" + name + "\" must be text or a number";
        return false;
      }
      if (name.empty() || name.size() > limits.maxText || text.size() > limits.maxText) {
        error = "a parameter's name and value must have 1 to " + std::to_string(limits.maxText) + " bytes";
        return false;
      }
      out.params.emplace_back(name, std::move(text));
    }
  }
  return true;
}

bool ParseCallRequest(const json& body, CallRequest& out, std::string& error) {
  if (!body.is_object()) {
    error = "the body must be a JSON object";
    return false;
  }
  auto kind = body.find("kind");
  auto name = body.find("name");
  if (kind == body.end() || !kind->is_string() || name == body.end() || !name->is_string() ||
      name->get_ref<const std::string&>().empty() || name->get_ref<const std::string&>().size() > 256) {
    error = "a call needs \"kind\" and \"name\"";
    return false;
  }
  const std::string& ks = kind->get_ref<const std::string&>();
  if (ks == "get")
    out.kind = PageSession::Kind::Get;
  else if (ks == "put")
    out.kind = PageSession::Kind::Put;
  else if (ks == "call")
    out.kind = PageSession::Kind::Call;
  else {
    error = "\"kind\" must be get, put or call";
    return false;
  }
  out.name = name->get<std::string>();
  out.args = json::array();
  if (auto args = body.find("args"); args != body.end() && !args->is_null()) {
    if (!args->is_array() || args->size() > 16) {
      error = "\"args\" must be an array of at most 16 values";
      return false;
    }
    out.args = *args;
  }
  // A negative, fractional or non-numeric "since" is not an error: it leaves 0, which lies before
  // the first item, whose seq is 1.
  out.since = 0;
  if (auto it = body.find("since"); it != body.end()) {
    if (it->is_number_unsigned())
      out.since = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() > 0)
      out.since = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return true;
}

bool ParseSizeRequest(const json& body, int limit, int& width, int& height, std::string& error) {
  width = height = 0;
  // ReadSide refuses a given 0, so a side still 0 here was absent. It then set no error, and the
  // general one is used.
  if (!body.is_object() || !ReadSide(body, "width", limit, width, error) ||
      !ReadSide(body, "height", limit, height, error) || width == 0 || height == 0) {
    if (error.empty()) error = "a size needs \"width\" and \"height\"";
    return false;
  }
  return true;
}

std::string CanonicalFolder(const std::string& path) {
  std::string real = RealPath(path);
  struct stat st;
  if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return real;
}

bool IsWebReference(const std::string& name) { return name.size() >= 4 && EqualNoCase(name.substr(0, 4), "http"); }

bool TakesReference(const std::string& member) {
  return EqualNoCase(member, "LoadWavFile") || EqualNoCase(member, "DoRecWavWithComp") ||
         EqualNoCase(member, "DoCompareWave");
}

bool CheckReferences(const std::string& member, const json& args, const ReferencePolicy& policy, std::string& error) {
  if (policy.anyPath || !TakesReference(member)) return true;
  if (!args.is_array()) return true;
  // Each argument is checked, not just the first. Empty texts pass, since they name no file.
  for (const json& a : args) {
    if (!a.is_string()) {
      // The dispatch layer would make a path of a number.
      error = "a reference must be text";
      return false;
    }
    const std::string& name = a.get_ref<const std::string&>();
    if (name.empty() || IsWebReference(name)) continue;
    if (!CheckLocalPath(name, policy, error)) return false;
  }
  return true;
}
