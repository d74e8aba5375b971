#include "shell/api/programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "shell/sys/descriptors.h"
#include "shell/sys/unique_fd.h"

extern char** environ;

namespace shell {

// --- the scope -----------------------------------------------------------------------------------

namespace {

// RE2 takes no backreference or lookaround, so it needs no recursion and no backtracking: its
// time grows with the argument's length alone, and no argument however long runs the stack out.
RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);  // the caller says what was wrong, once
  return options;
}

bool allows(const ProgramPermission& permission, const std::vector<std::string>& args) {
  switch (permission.arguments) {
    case ProgramPermission::Arguments::Without:
      return args.empty();
    case ProgramPermission::Arguments::Anything:
      return true;
    case ProgramPermission::Arguments::Listed:
      break;
  }
  if (args.size() != permission.rules.size()) return false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ArgumentRule& rule = permission.rules[i];
    if (!rule.pattern) {
      if (args[i] != rule.text) return false;
      continue;
    }
    // The reader has checked the pattern; one that does not compile allows nothing.
    const RE2 pattern(rule.text, pattern_options());
    if (!pattern.ok() || !RE2::FullMatch(args[i], pattern)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> argument_pattern_error(const std::string& pattern) {
  const RE2 compiled(pattern, pattern_options());
  if (compiled.ok()) return std::nullopt;
  return compiled.error();
}

Status check_program(std::span<const ProgramPermission> scope, std::string_view program,
                     const std::vector<std::string>& args) {
  bool named = false;
  for (const ProgramPermission& permission : scope) {
    if (permission.program != program) continue;
    named = true;
    if (allows(permission, args)) return {};
  }
  return Status::fail(std::string(named ? kArgumentsNotAllowed : kProgramNotAllowed) +
                      std::string(program));
}

// --- the children --------------------------------------------------------------------------------

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Result<Pipe>::fail(system_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Owners of posix_spawn's two attribute records.
struct SpawnActions {
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  posix_spawn_file_actions_t actions;
};
struct SpawnAttributes {
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  posix_spawnattr_t attributes;
};

// Starts the program with default signal handling and an empty signal mask (this program ignores
// SIGPIPE, which a child must not inherit), in a process group of its own when asked.
int spawn_program(pid_t& pid, const std::string& path, const std::vector<std::string>& argv_texts,
                  SpawnActions& fa, bool own_group) {
  // Whatever else this process has open (sockets, files) is none of the program's business.
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  SpawnAttributes sa;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attributes, &all);
  posix_spawnattr_setsigmask(&sa.attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    posix_spawnattr_setpgroup(&sa.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attributes, flags);
  std::vector<char*> argv;
  for (const std::string& text : argv_texts) argv.push_back(const_cast<char*>(text.c_str()));
  argv.push_back(nullptr);
  return posix_spawn(&pid, path.c_str(), &fa.actions, &sa.attributes, argv.data(), environ);
}

// The parent of a process by /proc; none once it is gone.
std::optional<pid_t> parent_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return std::nullopt;
  char text[512];
  const ssize_t n = ::read(stat.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The name in parentheses may hold anything, ")" too: the state and parent follow the last.
  const char* end = std::strrchr(text, ')');
  char state = 0;
  int parent = 0;
  if (!end || std::sscanf(end + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return parent;
}

// Every process's children, by /proc.
std::multimap<pid_t, pid_t> process_tree() {
  std::multimap<pid_t, pid_t> tree;
  DIR* proc = ::opendir("/proc");
  if (!proc) return tree;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (const auto parent = parent_of(static_cast<pid_t>(pid)))
      tree.emplace(*parent, static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return tree;
}

int signal_process(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Stops each of `roots` (running children of ours, not yet reaped) with everything in its
// process group and everything descended from it, also what left the group or the session
// (setsid), which the group's signal misses. Each round stops what it finds, so that nothing
// forks any more, and looks again; then all of it is killed. A process is held by a pidfd taken
// while its parent was seen stopped or alive, so a freed and reused pid never names a stranger.
void kill_trees(const std::vector<pid_t>& roots) {
  if (roots.empty()) return;
  std::vector<UniqueFd> held;
  std::set<pid_t> seen(roots.begin(), roots.end());
  std::vector<std::pair<pid_t, pid_t>> found;  // process, its parent then
  for (const pid_t root : roots) {
    ::kill(-root, SIGSTOP);
    ::kill(root, SIGSTOP);
  }
  for (int round = 0; round < 64; ++round) {
    const auto tree = process_tree();
    found.clear();
    std::vector<pid_t> queue(seen.begin(), seen.end());
    while (!queue.empty()) {
      const pid_t parent = queue.back();
      queue.pop_back();
      for (auto [it, last] = tree.equal_range(parent); it != last; ++it) {
        if (!seen.insert(it->second).second) continue;
        found.emplace_back(it->second, parent);
        queue.push_back(it->second);
      }
    }
    if (found.empty()) break;
    for (const auto& [pid, parent] : found) {
      UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd || parent_of(pid) != parent) continue;
      signal_process(pidfd.get(), SIGSTOP);
      held.push_back(std::move(pidfd));
    }
  }
  for (const pid_t root : roots) {
    ::kill(-root, SIGKILL);
    ::kill(root, SIGKILL);
  }
  for (const UniqueFd& pidfd : held) signal_process(pidfd.get(), SIGKILL);
}

ChildExit exit_of(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

}  // namespace

struct Children::State {
  struct Child {
    int pid = 0;
    UniqueFd pidfd;  // readable once the child has ended; absent when the kernel gives none
    UniqueFd input;
    UniqueFd output[2];  // stdout, stderr
    std::string owner;
    ChildSink sink;
    std::deque<std::string> pending;  // input not yet written; the front may be partly written
    std::size_t pending_bytes = 0;
    bool close_input = false;  // after the pending input
    bool reaped = false;
    ChildExit exit;
  };

  std::mutex mutex;
  std::map<int, std::unique_ptr<Child>> children;  // by process id
  // Each running child holds four descriptors here (its pipes and its pidfd): however many a
  // page starts, the program keeps the descriptors it needs for itself.
  const std::size_t most = descriptor_share(4, 4, 256);
  UniqueFd wake{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  bool stopping = false;
  std::thread thread;
  std::vector<char> buffer = std::vector<char>(kReadPiece);  // the watcher thread's

  void wake_up() {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  // Under the lock: a child not yet reaped still owns its pid and its process group id, so the
  // signals cannot reach a stranger.
  template <class Pick>
  void kill_children(Pick pick) {
    std::vector<pid_t> pids;
    for (auto& [pid, child] : children)
      if (!child->reaped && pick(*child)) pids.push_back(child->pid);
    kill_trees(pids);
  }
  static void kill_tree(Child& child) {
    if (!child.reaped) kill_trees({child.pid});
  }

  // Under the lock. The running child `id` of `owner`, or why there is none.
  Result<Child*> find(int id, std::string_view owner) {
    const auto it = children.find(id);
    if (it == children.end() || it->second->reaped)
      return Result<Child*>::fail("no running program " + std::to_string(id));
    if (it->second->owner != owner)
      return Result<Child*>::fail("program " + std::to_string(id) +
                                  " was started by another window; only that window's page may "
                                  "write to it, close its input or stop it");
    return it->second.get();
  }

  // Under the lock. Writes what the child's input takes now.
  static void write_input(Child& child) {
    while (child.input && !child.pending.empty()) {
      std::string& front = child.pending.front();
      const ssize_t n = ::write(child.input.get(), front.data(), front.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0) {  // the child no longer reads its input: what is left has nowhere to go
        child.pending.clear();
        child.pending_bytes = 0;
        child.input = UniqueFd();
        return;
      }
      child.pending_bytes -= static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) == front.size())
        child.pending.pop_front();
      else
        front.erase(0, static_cast<std::size_t>(n));
    }
    if (child.pending.empty() && child.close_input) child.input = UniqueFd();
  }

  // Watcher thread, without the lock: the child's pipes are touched by this thread only. Reads
  // one piece (or, with `drain`, what there is now, up to a bound: something the child started
  // may go on writing); false once the stream has ended.
  bool read_output(Child& child, int stream, bool drain) {
    for (int pieces = drain ? 16 : 1; pieces > 0; --pieces) {
      const ssize_t n = ::read(child.output[stream].get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) {
        child.output[stream] = UniqueFd();
        return false;
      }
      const auto which = stream == 0 ? OutputStream::Stdout : OutputStream::Stderr;
      if (child.sink.output &&
          !child.sink.output(which, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        {
          std::lock_guard lock(mutex);
          kill_tree(child);
        }
        child.output[0] = UniqueFd();
        child.output[1] = UniqueFd();
        return false;
      }
    }
    return true;
  }

  // Under the lock. Reaps the child when it has ended.
  static bool reap(Child& child, bool wait) {
    if (child.reaped) return true;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(child.pid, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    child.reaped = true;
    if (r == child.pid) child.exit = exit_of(status);
    return true;
  }

  void watch() {
    std::vector<pollfd> polled;
    std::vector<std::pair<Child*, int>> roles;  // the child and the role of each polled fd
    for (;;) {
      bool timed = false;
      bool paused = false;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        polled.assign(1, pollfd{wake.get(), POLLIN, 0});
        roles.assign(1, {nullptr, 0});
        for (auto& [pid, child] : children) {
          Child* c = child.get();
          const bool reading = !c->sink.ready || c->sink.ready();
          paused = paused || !reading;
          for (int stream = 0; stream < 2; ++stream)
            if (reading && c->output[stream]) {
              polled.push_back({c->output[stream].get(), POLLIN, 0});
              roles.emplace_back(c, stream);
            }
          if (c->input && !c->pending.empty()) {
            polled.push_back({c->input.get(), POLLOUT, 0});
            roles.emplace_back(c, 2);
          }
          if (c->pidfd) {
            polled.push_back({c->pidfd.get(), POLLIN, 0});
            roles.emplace_back(c, 3);
          } else {
            timed = true;
          }
        }
      }
      const int timeout = paused ? kPausedRecheck : timed ? 50 : -1;
      if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;

      if (polled[0].revents) {
        uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
      }
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (!polled[i].revents) continue;
        auto [child, role] = roles[i];
        if (role < 2) {
          if (child->output[role]) read_output(*child, role, false);
        } else if (role == 2) {
          std::lock_guard lock(mutex);
          if (polled[i].revents & (POLLERR | POLLHUP)) {
            child->pending.clear();
            child->pending_bytes = 0;
            child->input = UniqueFd();
          } else {
            write_input(*child);
          }
        }
      }
      // Ended children: what they wrote before ending is still in their pipes. Output that
      // something they started writes afterwards is not waited for.
      std::vector<std::unique_ptr<Child>> ended;
      {
        std::lock_guard lock(mutex);
        for (auto it = children.begin(); it != children.end();) {
          if (reap(*it->second, false)) {
            ended.push_back(std::move(it->second));
            it = children.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& child : ended) finish(*child);
    }

    // Stopping: every child still here was killed; reap it and say so.
    std::map<int, std::unique_ptr<Child>> left;
    {
      std::lock_guard lock(mutex);
      left.swap(children);
      for (auto& [pid, child] : left) reap(*child, true);
    }
    for (auto& [pid, child] : left) finish(*child);
  }

  void finish(Child& child) {
    for (int stream = 0; stream < 2; ++stream)
      if (child.output[stream]) read_output(child, stream, true);
    if (child.sink.closed) child.sink.closed(child.exit);
  }
};

Children::Children() : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_.get()] { state->watch(); });
}

Children::~Children() {
  {
    std::lock_guard lock(state_->mutex);
    state_->kill_children([](const State::Child&) { return true; });
    state_->stopping = true;
  }
  state_->wake_up();
  state_->thread.join();
}

Result<int> Children::start(const std::string& program, const std::vector<std::string>& args,
                            std::string owner, bool with_input, ChildSink sink) {
  auto fail = [&](const std::string& why) {
    return Result<int>::fail("cannot run " + program + ": " + why);
  };
  auto out = make_pipe();
  auto err = make_pipe();
  auto in = make_pipe();
  if (!out || !err || !in) return fail("no pipes left");

  SpawnActions fa;
  if (with_input)
    posix_spawn_file_actions_adddup2(&fa.actions, in.value().read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, out.value().write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.actions, err.value().write.get(), 2);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());

  pid_t pid = 0;
  auto child = std::make_unique<State::Child>();
  child->owner = std::move(owner);
  child->sink = std::move(sink);
  {
    // Under the lock: the watcher must not reap the child before it is in the table.
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return fail("the application is ending");
    if (state_->children.size() >= state_->most)
      return fail("too many programs running: pages may run at most " +
                  std::to_string(state_->most) + " at once");
    // A process group of its own, so that stopping it stops what it started too.
    const int error = spawn_program(pid, program, argv, fa, true);
    if (error != 0) return fail(system_error_text(error));
    child->pid = pid;
    if (child->sink.started) child->sink.started(pid);
    // Through syscall: glibc 2.36's header declares pidfd_open without C linkage for C++.
    child->pidfd = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    child->output[0] = std::move(out.value().read);
    child->output[1] = std::move(err.value().read);
    set_nonblocking(child->output[0].get());
    set_nonblocking(child->output[1].get());
    if (with_input) {
      child->input = std::move(in.value().write);
      set_nonblocking(child->input.get());
    }
    state_->children.emplace(pid, std::move(child));
  }
  state_->wake_up();
  return static_cast<int>(pid);
}

Status start_detached(const std::string& path, const std::vector<std::string>& argv) {
  SpawnActions fa;
  pid_t pid = 0;
  if (const int error = spawn_program(pid, path, argv, fa, false); error != 0)
    return Status::fail(system_error_text(error));
  return {};
}

Status Children::write(int id, std::string data, std::string_view owner) {
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->find(id, owner);
    if (!found) return found.error();
    State::Child* child = found.value();
    if (!child->input || child->close_input)
      return Status::fail("the input of program " + std::to_string(id) + " is closed");
    if (data.size() > kMaxPendingInput)
      return Status::fail("a write to program " + std::to_string(id) + " may hold at most 16 MiB");
    if (data.size() > kMaxPendingInput - child->pending_bytes)
      return Status::fail("program " + std::to_string(id) +
                          " has not taken the input written before (16 MiB wait)");
    if (data.empty()) return {};
    child->pending_bytes += data.size();
    child->pending.push_back(std::move(data));
    State::write_input(*child);
  }
  state_->wake_up();
  return {};
}

Status Children::close_input(int id, std::string_view owner) {
  {
    std::lock_guard lock(state_->mutex);
    auto found = state_->find(id, owner);
    if (!found) return found.error();
    State::Child* child = found.value();
    child->close_input = true;
    State::write_input(*child);
  }
  state_->wake_up();
  return {};
}

Status Children::kill(int id, std::string_view owner) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->find(id, owner);
  if (!found) return found.error();
  State::kill_tree(*found.value());
  return {};
}

void Children::stop_owned_by(std::string_view owner) {
  std::lock_guard lock(state_->mutex);
  state_->kill_children([&](const State::Child& child) { return child.owner == owner; });
}

void Children::stop_all() {
  std::lock_guard lock(state_->mutex);
  state_->kill_children([](const State::Child&) { return true; });
}

}  // namespace shell
