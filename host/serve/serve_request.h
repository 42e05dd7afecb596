// What the web container accepts from a page: the bodies of its requests
// and the references its control is asked to open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/serve/serve_page.h"

struct PageRequestLimits {
  int maxSize = 4096;          // largest control window side
  std::size_t maxParams = 64;  // declared properties
  std::size_t maxText = 4096;  // a parameter's name or value, the page's address
};

// The body of a page's creation, {url, params, width, height}: `url` must
// be an address under `origin` ("http://host:port"); `params` an object of
// texts, numbers or booleans; the sizes from 1 to the limit (default 480
// x 240). Fills the page's URL, parameters and size of `out`.
bool ParsePageRequest(const nlohmann::json& body, const std::string& origin, const PageRequestLimits& limits,
                      EmbedRequest& out, std::string& error);

struct CallRequest {
  PageSession::Kind kind = PageSession::Kind::Call;
  std::string name;
  nlohmann::json args = nlohmann::json::array();
  std::uint64_t since = 0;
};
// The body of a call, {kind: get|put|call, name, args, since}.
bool ParseCallRequest(const nlohmann::json& body, CallRequest& out, std::string& error);
// {width, height}, both needed, each from 1 to `limit`.
bool ParseSizeRequest(const nlohmann::json& body, int limit, int& width, int& height, std::string& error);

// Where the local paths that a page names may lead.
struct ReferencePolicy {
  std::vector<std::string> roots;  // folders, resolved (CanonicalFolder)
  bool anyPath = false;            // no limit
};
// The folder's absolute path with every link resolved; empty when it is
// not a folder.
std::string CanonicalFolder(const std::string& path);
// A web name as the control sees one (it starts with "http", in any case).
bool IsWebReference(const std::string& name);
// Whether the member opens a reference: LoadWavFile, DoRecWavWithComp,
// DoCompareWave (in any case).
bool TakesReference(const std::string& member);
// Checks the reference arguments of the members that open one
// (LoadWavFile, DoRecWavWithComp, DoCompareWave; any case): a local path
// must have no wildcard, its folder must lie in one of the roots, and what
// it names, when it exists, must be a regular file there. Other members
// and web names pass.
bool CheckReferences(const std::string& member, const nlohmann::json& args, const ReferencePolicy& policy,
                     std::string& error);
