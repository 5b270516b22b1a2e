// What the benchmarks share: children run and measured, generated galleries, shell quoting.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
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
// The child is started by a fresh copy of this program acting as a small launcher, which
// measures it: a child started straight from a large benchmark process is charged that
// process's peak resident set. Benchmarks that measure children call measuring_launcher first.
Measured run_measured(const base::Command& command);

// When this process was started as run_measured's launcher, runs the child and returns the
// exit status to end with; otherwise nothing. Call it first thing in main.
std::optional<int> measuring_launcher(int argc, char** argv);

// This program's own path, for running a part of it as a child.
std::string self_path();

// Where photo `i` of a generated gallery goes: "album07/photo0127.jpg", twenty albums.
std::string photo_name(int i);

// `size` bytes from `random` at `path`, incompressible as photos are; its folders are made.
void write_random(const std::filesystem::path& path, std::size_t size, std::mt19937_64& random);

// `word` in single quotes for sh.
std::string shell_quoted(const std::string& word);

}  // namespace korimbel::bench
