// Programs that pages run through the shell module: the program scope check, and the children
// themselves, started from an argument list (no shell interprets anything), in a process group of
// their own, with the environment of this program, and watched by one thread that reads their
// output, writes their input and reaps them, so none is left a zombie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"
#include "shell/shell.h"

namespace shell {

inline constexpr std::string_view kProgramNotAllowed =
    "program not allowed on the configured shell scope: ";
inline constexpr std::string_view kArgumentsNotAllowed =
    "arguments not allowed on the configured shell scope for ";

// Why `pattern` is no argument pattern (RE2 syntax: ECMAScript's without backreferences or
// lookaround); none when it is one.
std::optional<std::string> argument_pattern_error(const std::string& pattern);

// Any thread. Whether some entry of `scope` names exactly `program` and allows `args`; else the
// refusal: kProgramNotAllowed and the program when no entry names it, kArgumentsNotAllowed and
// the program when entries name it but none allows these arguments.
Status check_program(std::span<const ProgramPermission> scope, std::string_view program,
                     const std::vector<std::string>& args);

// Any thread. Starts `path` with `argv` (its first element the name the program sees) as a fresh
// program: this program's environment, default signal handling, nothing open but the standard
// streams. Nothing waits for it.
Status start_detached(const std::string& path, const std::vector<std::string>& argv);

enum class OutputStream { Stdout, Stderr };

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
};

// What the watcher thread tells of one child, and asks. All but `started` run on the watcher
// thread, so they must not wait for anything; `closed` comes once, last.
struct ChildSink {
  // A piece of output as it was read, at most kReadPiece bytes. False stops the child.
  std::function<bool(OutputStream, std::string_view)> output;
  std::function<void(ChildExit)> closed;
  // Whether the sink takes output now; none: always. While it does not, the child's output waits
  // in its pipes (a child that fills them waits in its write) and the watcher asks again every
  // kPausedRecheck. Asked with the children's lock held: it must not call Children. Once the
  // child has ended, what is left in its pipes is read without asking.
  std::function<bool()> ready;
  // The child runs under this id. Called by start, on its thread with the children's lock held
  // (it must not call Children), before anything else of the sink; none: not told.
  std::function<void(int id)> started;
};

// The children of one application, watched by one thread of their own. Any thread may call
// every function. Destroying it stops every child still running and joins the thread.
class Children {
 public:
  static constexpr std::size_t kReadPiece = 64 * 1024;
  // Input written to a child and not yet taken by it; a write beyond this fails.
  static constexpr std::size_t kMaxPendingInput = 16 * 1024 * 1024;
  // How often a sink that took no output is asked again, in milliseconds.
  static constexpr int kPausedRecheck = 10;

  Children();
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // Starts `program` (an absolute path) with `args`. Its input is a pipe that write() fills, or
  // /dev/null without `with_input`. `owner` names who the child belongs to (a window's label), for
  // stop_owned_by. Gives the child's id, which is also its process id.
  Result<int> start(const std::string& program, const std::vector<std::string>& args,
                    std::string owner, bool with_input, ChildSink sink);
  // Queues `data` for the child's input; it is written as the child takes it. This and the calls
  // below fail for an id that names no running child, and for a child another owner started.
  Status write(int id, std::string data, std::string_view owner);
  // Ends the child's input, as the end of a file.
  Status close_input(int id, std::string_view owner);
  // Stops the child and everything it started (SIGKILL), in its process group or not; its sink
  // hears `closed` once it is reaped.
  Status kill(int id, std::string_view owner);
  // Stops every child of `owner` (its page went away), or every child at all.
  void stop_owned_by(std::string_view owner);
  void stop_all();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace shell
