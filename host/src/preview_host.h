// The host side of the preview library's bridge: loads host_and_show with dlopen, takes the
// calls it registers and makes them by name with JSON arguments.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "host_and_show/bridge.h"

namespace korimbel::host {

class PreviewHost {
 public:
  // Loads the library and hands it the bridge. Throws std::runtime_error with the loader's or
  // the library's own error when either fails.
  PreviewHost();
  ~PreviewHost();
  PreviewHost(const PreviewHost&) = delete;
  PreviewHost& operator=(const PreviewHost&) = delete;

  // Makes a registered call; returns its result text or throws std::runtime_error with the
  // error it answered.
  std::string call(const std::string& name, const std::string& args_json);

 private:
  struct Registered {
    host_and_show_call_fn call;
    void* context;
  };
  static int register_call(void* host, const char* name, host_and_show_call_fn call, void* context);

  void* library_ = nullptr;
  std::map<std::string, Registered> calls_;
};

}  // namespace korimbel::host
