// The application name of the running module: the module file's name
// without its extension. Used as the default message-box caption and as
// the HTTP user agent.
#pragma once

#include <string>

// Returns the current application name. Until a module sets one, it is the
// executable's file name without extension.
std::string AfxGetAppName();
// Sets the application name (a module sets it from its own file name).
void AfxSetAppName(const std::string& name);
// The file name of `path` without directories and without its extension.
std::string AppNameFromPath(const std::string& path);
// The full path of the running executable, however long; empty when unknown.
std::string GetExecutablePath();
