// Runs a program to its end and collects its exit status, stdout and stderr.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lk::test {

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// `env`: variables to set (a nullopt value removes the variable), over the current ones.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace lk::test
