// Test servers on 127.0.0.1 started as child processes, and small file helpers.
#pragma once
#include "tests/common/child_server.h"
#include "tests/common/env.h"
#include "tests/common/file.h"
#include "tests/common/temp_dir.h"

#include <string>
#include <vector>

#include <sys/types.h>

using kelpixtest::ChildServer;

// The scripted server (scripted_server.py) with its request log.
class ScriptedServer {
 public:
  ScriptedServer(const std::string& dir, const std::string& name, const std::string& cert = {},
                 const std::string& key = {});
  int port() const { return child_.port(); }
  // The last request that reached the server, as JSON text, or "" when none.
  std::string LastRequest() const;
  int RequestCount() const;

 private:
  std::string log_;
  ChildServer child_;
};

// A fresh directory, removed with its contents at destruction.
struct TempDir : kelpixtest::TempDir {
  TempDir() : kelpixtest::TempDir("kelpix-net") {}
};

std::string SourceDir();
std::vector<unsigned char> Pattern(size_t n);  // the scripted server's body bytes
// The file's bytes into out; false when it cannot be read.
bool ReadFile(const std::string& path, std::vector<unsigned char>& out);
void WriteFile(const std::string& path, const std::string& content);
using kelpixtest::ReadFile;
bool Exists(const std::string& path);
// Value of a JSON string field ("method") or header ("headers.accept") in one
// log line of the scripted server; "" when absent.
std::string JsonField(const std::string& json, const std::string& key);
using kelpixtest::ClearProxyEnvironment;
