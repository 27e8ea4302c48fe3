// Where an engine program's output goes: a file of its own, kept below a size bound, and its
// last lines in memory, so that a failure can be explained in the node's log.
//
// The child writes its standard output and error into a pipe; one plain thread per child reads
// the pipe and appends to the file. Before a write would take the file past its bound, the file
// is renamed to "<name>.1" (replacing the one before) and a fresh one begun, so one program
// never holds more than twice the bound on disk. The thread drains the pipe whatever becomes
// of the file, so the engine never blocks on its own output; a file that cannot be written any
// more is given up, said once in the node's log, and the lines are still kept in memory.
//
// Thread-safety: `tail` may be called from any thread; everything else belongs to the owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.h"
#include "error.h"
#include "unique_fd.h"

namespace kavor::engine {

// Lines of an engine's output held in memory, the last ones first to go.
inline constexpr std::size_t kTailLines = 20;
// Bytes kept of one such line; the rest of a longer one is dropped.
inline constexpr std::size_t kTailLineBytes = 1024;

class OutputLog {
 public:
  // Opens `file` for appending (created with bits 0600), writes `heading` into it as one line,
  // and starts the thread reading the pipe the child is to write to. `limit` is the bound in
  // bytes (at least 1). Fails with the file or the system's error, naming the file.
  static Result<std::unique_ptr<OutputLog>> open(const std::filesystem::path& file, std::uint64_t limit,
                                                 std::string_view heading);

  // Finishes, as `finish` does.
  ~OutputLog();
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // The pipe's write end, to become the child's standard output and error.
  int child_end() const { return child_end_.get(); }
  // Closes the node's copy of the write end; call once the child holds its own (or never will),
  // so that the pipe ends when the child does.
  void child_started() { child_end_.reset(); }

  // Reads what the pipe holds now, then stops the thread and waits for it. Call once the child
  // has ended for its whole output to be kept. Idempotent.
  void finish();

  // The file and the last lines read so far (an unfinished last line included), oldest first.
  EngineOutput tail() const;

 private:
  struct File;
  OutputLog(std::unique_ptr<File> file, UniqueFd read_end, UniqueFd write_end, UniqueFd wake);
  void read_loop();
  void take(std::string_view bytes);
  void keep_line(std::string line);

  std::unique_ptr<File> file_;  // null once given up after a write error; the reader's alone
  std::filesystem::path path_;
  UniqueFd read_end_;   // non-blocking
  UniqueFd child_end_;  // open until `child_started`
  UniqueFd wake_;       // an eventfd: written by `finish` to end the reader
  std::thread reader_;

  mutable std::mutex mutex_;
  // Guarded by mutex_: the last complete lines, at most kTailLines, and the line being read.
  std::deque<std::string> lines_;
  std::string partial_;
  std::optional<std::string> problem_;  // why the file was given up
};

}  // namespace kavor::engine
