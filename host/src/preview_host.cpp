#include "preview_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace korimbel::host {
namespace {

// Both set by the build: the library's soname and the installed library folder as seen from the
// installed program's folder.
constexpr const char* kLibraryName = KORIMBEL_HOST_AND_SHOW_SONAME;

std::string executable_dir() {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// The library of the tree this program lies in: the installed library folder, relative to the
// program's own so that an unpacked or relocated tree works too; beside the program; the build's
// preview folder. Else by its name through the loader's own search.
std::vector<std::string> library_candidates() {
  std::vector<std::string> candidates;
  const std::string dir = executable_dir();
  if (!dir.empty()) {
    candidates.push_back(dir + "/" KORIMBEL_INSTALLED_LIBRARY_DIR "/" + kLibraryName);
    candidates.push_back(dir + "/" + kLibraryName);
    candidates.push_back(dir + "/../preview/" + kLibraryName);
  }
  candidates.push_back(kLibraryName);
  return candidates;
}

}  // namespace

PreviewHost::PreviewHost() {
  std::string errors;
  for (const auto& candidate : library_candidates()) {
    if (candidate.find('/') != std::string::npos && ::access(candidate.c_str(), F_OK) != 0) {
      continue;
    }
    // The library's server threads outlive every call, so it must never be unmapped.
    library_ = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library_) break;
    errors += std::string("\n  ") + ::dlerror();
  }
  if (!library_) throw std::runtime_error("cannot load the preview library" + errors);

  const auto load =
      reinterpret_cast<host_and_show_load_fn>(::dlsym(library_, HOST_AND_SHOW_LOAD_SYMBOL));
  if (!load) throw std::runtime_error("the preview library has no " HOST_AND_SHOW_LOAD_SYMBOL);
  const host_and_show_bridge bridge{HOST_AND_SHOW_BRIDGE_VERSION, this, &register_call};
  char error[512] = "";
  if (load(&bridge, error, sizeof error) != 0) throw std::runtime_error(error);
}

PreviewHost::~PreviewHost() {
  if (library_) ::dlclose(library_);
}

int PreviewHost::register_call(void* host, const char* name, host_and_show_call_fn call,
                               void* context) {
  if (!host || !name || !call) return 1;
  static_cast<PreviewHost*>(host)->calls_[name] = {call, context};
  return 0;
}

std::string PreviewHost::call(const std::string& name, const std::string& args_json) {
  const auto found = calls_.find(name);
  if (found == calls_.end()) throw std::runtime_error("the preview library offers no " + name);
  struct Answer {
    bool given = false;
    bool error = false;
    std::string text;
  } answer;
  found->second.call(
      found->second.context, args_json.c_str(),
      [](void* context, int is_error, const char* text) {
        auto* out = static_cast<Answer*>(context);
        out->given = true;
        out->error = is_error != 0;
        out->text = text ? text : "";
      },
      &answer);
  if (!answer.given) throw std::runtime_error(name + " gave no answer");
  if (answer.error) throw std::runtime_error(answer.text);
  return answer.text;
}

}  // namespace korimbel::host
