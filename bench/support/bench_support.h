// What the benchmarks share: children run and measured, generated galleries, shell quoting.
#pragma once

#include <cstddef>
#include <filesystem>
#include <random>
#include <string>

#include "korimbel/base/process.h"

namespace korimbel::bench {

// A child run to its end, with what it cost.
struct Measured {
  base::ProcessResult result;
  double seconds = 0;      // wall time
  double cpu_seconds = 0;  // user and system
  double peak_mb = 0;      // its peak resident set, its own as it is a process of its own
};
Measured run_measured(const base::Command& command);

// This program's own path, for running a part of it as a child.
std::string self_path();

// Where photo `i` of a generated gallery goes: "album07/photo0127.jpg", twenty albums.
std::string photo_name(int i);

// `size` bytes from `random` at `path`, incompressible as photos are; its folders are made.
void write_random(const std::filesystem::path& path, std::size_t size, std::mt19937_64& random);

// `word` in single quotes for sh.
std::string shell_quoted(const std::string& word);

}  // namespace korimbel::bench
