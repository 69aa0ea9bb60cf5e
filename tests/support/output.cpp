// Running a command and reading what it and the module wrote: the one copy the tests share.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

std::string read_stream(FILE *stream) {
  std::string out;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, stream)) > 0) out.append(chunk, got);
  return out;
}

}  // namespace

command_output run_output(const std::string &command, bool with_err) {
  command_output result;
  // Standard error goes to a file rather than a second pipe: reading one pipe to its end while
  // the command fills the other would block both.
  char err_path[] = "/tmp/vessa-run-err-XXXXXX";
  if (with_err) {
    const int fd = mkstemp(err_path);
    if (fd < 0) return result;
    close(fd);
  }
  FILE *pipe = popen((with_err ? command + " 2>" + err_path : command).c_str(), "r");
  if (pipe != nullptr) {
    result.out = read_stream(pipe);
    const int status = pclose(pipe);
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  if (with_err) {
    result.err = read_file(err_path);
    unlink(err_path);
  }
  return result;
}

std::string read_file(const std::string &path) {
  FILE *file = fopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  std::string out = read_stream(file);
  fclose(file);
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}
