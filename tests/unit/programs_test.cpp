#include "shell/api/programs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell {
namespace {

using Arguments = ProgramPermission::Arguments;

// --- the program scope ---------------------------------------------------------------------------

TEST(ProgramScope, AllowsOnlyWhatAnEntryNames) {
  const std::vector<ProgramPermission> scope = {
      {"/bin/true", Arguments::Without, {}},
      {"/bin/echo", Arguments::Anything, {}},
      {"/bin/ls", Arguments::Listed, {{"-l", false}, {"[a-z]+", true}}},
      {"/bin/date", Arguments::Without, {}},
      {"/bin/date", Arguments::Listed, {{"-u", false}}},
  };
  const std::string program_refused(kProgramNotAllowed);
  const std::string arguments_refused(kArgumentsNotAllowed);
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"/bin/true", {}, ""},
      {"/bin/true", {"x"}, arguments_refused + "/bin/true"},
      {"/bin/echo", {}, ""},
      {"/bin/echo", {"a b", "; rm -rf /", "$(id)"}, ""},
      {"/bin/ls", {"-l", "tmp"}, ""},
      {"/bin/ls", {"-l", "tmp/.."}, arguments_refused + "/bin/ls"},  // the pattern, whole
      {"/bin/ls", {"-l", "TMP"}, arguments_refused + "/bin/ls"},
      {"/bin/ls", {"-l"}, arguments_refused + "/bin/ls"},
      {"/bin/ls", {"-l", "tmp", "x"}, arguments_refused + "/bin/ls"},
      {"/bin/ls", {"-la", "tmp"}, arguments_refused + "/bin/ls"},
      {"/bin/date", {}, ""},      // the first entry
      {"/bin/date", {"-u"}, ""},  // the second
      {"/bin/date", {"-R"}, arguments_refused + "/bin/date"},
      // The text the page gives is compared, never what it might resolve to.
      {"true", {}, program_refused + "true"},
      {"/bin/../bin/true", {}, program_refused + "/bin/../bin/true"},
      {"/bin//true", {}, program_refused + "/bin//true"},
      {"/BIN/TRUE", {}, program_refused + "/BIN/TRUE"},
      {"/bin/true ", {}, program_refused + "/bin/true "},
      {"/bin/sh", {"-c", "true"}, program_refused + "/bin/sh"},
  };
  for (const Case& c : cases) {
    const Status s = check_program(scope, c.program, c.args);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.ok()) << c.program << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.ok()) << c.program;
      EXPECT_EQ(s.error().message, c.refusal);
    }
  }
  const Status empty = check_program({}, "/bin/true", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "program not allowed on the configured shell scope: /bin/true");
}

// Patterns match the whole argument in time that grows with its length alone: an argument of a
// megabyte is matched or refused, never a crash (a backtracking matcher recursed once per
// character and ran the stack out at about 30,000).
TEST(ProgramScope, PatternsMatchWholeArgumentsOfAnyLength) {
  const std::string mib(1 << 20, 'a');
  struct Case {
    std::string pattern, arg;
    bool allowed;
  };
  const Case cases[] = {
      {"[a-z]+", mib, true},
      {"[a-z]+", mib + "!", false},
      {"(a|b)*c?", mib, true},
      {"(a|aa)+", mib, true},
      {"(a*)*b", mib, false},
      {"a", "ab", false},  // the whole argument
      {"a|b", "ab", false},
      {"a|ab", "ab", true},
      {"[a-z]+/[a-z.+-]+", "text/x.y+z", true},
      {".*", "line\nbreak", false},  // as in ECMAScript, "." takes no line feed
      {"\\d{3}-\\w+", "123-abc", true},
      {"\\d{3}-\\w+", "12-abc", false},
      {".", "\xc3\xa9", true},  // one character, two bytes
  };
  for (const Case& c : cases) {
    const std::vector<ProgramPermission> scope = {
        {"/bin/echo", Arguments::Listed, {{c.pattern, true}}}};
    const Status s = check_program(scope, "/bin/echo", {c.arg});
    EXPECT_EQ(s.ok(), c.allowed) << c.pattern << " on " << c.arg.substr(0, 20);
  }
}

TEST(ProgramScope, PatternsWithoutALinearMatcherAreNamed) {
  for (const char* pattern : {"(a)\\1", "a(?=b)", "a(?!b)", "(?<=a)b", "(?<!a)b", "("})
    EXPECT_TRUE(argument_pattern_error(pattern)) << pattern;
  for (const char* pattern : {"[a-z]+", "(?:x|y){2,3}", "\\s*\\S+", "^a$"})
    EXPECT_FALSE(argument_pattern_error(pattern)) << pattern;
}

// --- the children --------------------------------------------------------------------------------

// Everything a child said and how it ended, as the watcher thread tells it.
struct ChildRun {
  std::mutex mutex;
  std::condition_variable changed;
  std::string out, err;
  std::optional<ChildExit> exit;
  std::size_t stop_after = 0;  // bytes of output after which the sink stops the child; 0: never

  ChildSink sink() {
    return {[this](OutputStream stream, std::string_view data) {
              std::lock_guard lock(mutex);
              (stream == OutputStream::Stdout ? out : err).append(data);
              changed.notify_all();
              return stop_after == 0 || out.size() < stop_after;
            },
            [this](ChildExit e) {
              std::lock_guard lock(mutex);
              exit = e;
              changed.notify_all();
            }};
  }
  bool wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), done);
  }
  ChildExit wait_exit() {
    EXPECT_TRUE(wait_for([&] { return exit.has_value(); })) << "the child never closed";
    return exit.value_or(ChildExit{});
  }
};

Result<int> start(Children& children, ChildRun& run, std::vector<std::string> argv,
                  bool with_input = false, std::string owner = "main") {
  const std::string program = argv.front();
  argv.erase(argv.begin());
  return children.start(program, argv, std::move(owner), with_input, run.sink());
}

bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // Gone, or a zombie that its new parent has yet to reap.
  return text.empty() || text.find(") Z ") != std::string::npos;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(Children, RunArgumentListsToTheirEndAndTellHowTheyEnded) {
  Children children;
  struct Case {
    std::vector<std::string> argv;
    std::string out, err;
    std::optional<int> code, signal;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, "out", "err", 3, {}},
      // No shell sees the arguments: each arrives as it was given.
      {{"/usr/bin/printf", "%s|", "a b", "$HOME", "*", "`id`", ""},
       "a b|$HOME|*|`id`||",
       "",
       0,
       {}},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "", "", {}, SIGTERM},
      // Without input the program reads an empty file.
      {{"/bin/cat"}, "", "", 0, {}},
      // More than one piece and more than a pipe holds.
      {{"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x"},
       std::string(300000, 'x'),
       "",
       0,
       {}},
  };
  for (const Case& c : cases) {
    ChildRun run;
    auto pid = start(children, run, c.argv);
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    const ChildExit exit = run.wait_exit();
    EXPECT_EQ(run.out, c.out) << c.argv.back();
    EXPECT_EQ(run.err, c.err) << c.argv.back();
    EXPECT_EQ(exit.code, c.code) << c.argv.back();
    EXPECT_EQ(exit.signal, c.signal) << c.argv.back();
    // Reaped: no zombie is left behind.
    EXPECT_EQ(waitpid(pid.value(), nullptr, WNOHANG), -1);
  }
}

TEST(Children, StartsAFreshProgramWithThisEnvironmentAndNothingElseOpen) {
  // As the application does: a child must still die of a broken pipe.
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  const int leaked = open("/dev/null", O_RDONLY);  // not close-on-exec
  setenv("ORSEL_PROGRAMS_TEST", "from the parent", 1);

  Children children;
  ChildRun pipe_run, fd_run, env_run;
  ASSERT_TRUE(start(children, pipe_run, {"/bin/sh", "-c", "yes | head -c 1 >/dev/null"}).ok());
  ASSERT_TRUE(start(children, fd_run, {"/bin/sh", "-c", "ls /proc/$$/fd"}).ok());
  ASSERT_TRUE(start(children, env_run, {"/usr/bin/env"}).ok());
  EXPECT_EQ(pipe_run.wait_exit().code, 0);
  EXPECT_EQ(pipe_run.err, "") << "yes saw the broken pipe as an error, not as its end";
  EXPECT_EQ(fd_run.wait_exit().code, 0);
  EXPECT_EQ(fd_run.out, "0\n1\n2\n");
  env_run.wait_exit();
  EXPECT_NE(env_run.out.find("ORSEL_PROGRAMS_TEST=from the parent\n"), std::string::npos);

  close(leaked);
  unsetenv("ORSEL_PROGRAMS_TEST");
  sigaction(SIGPIPE, &before, nullptr);
}

TEST(Children, WritesInputAsTheChildTakesIt) {
  Children children;
  ChildRun run;
  auto pid = start(children, run, {"/bin/cat"}, true);
  ASSERT_TRUE(pid.ok()) << pid.error().message;
  ASSERT_TRUE(children.write(pid.value(), "hello ", "main").ok());
  ASSERT_TRUE(run.wait_for([&] { return run.out == "hello "; })) << "cat echoes as it reads";
  // More than the pipe holds at once: the rest waits for the child.
  const std::string big(1 << 20, 'y');
  ASSERT_TRUE(children.write(pid.value(), big, "main").ok());
  ASSERT_TRUE(children.close_input(pid.value(), "main").ok());
  EXPECT_EQ(run.wait_exit().code, 0);
  EXPECT_EQ(run.out, "hello " + big);
  EXPECT_FALSE(children.write(pid.value(), "late", "main").ok());

  ChildRun quiet;
  auto no_input = start(children, quiet, {"/bin/sleep", "30"});
  ASSERT_TRUE(no_input.ok());
  const Status refused = children.write(no_input.value(), "x", "main");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("input"), std::string::npos) << refused.error().message;
  ASSERT_TRUE(children.kill(no_input.value(), "main").ok());
  quiet.wait_exit();

  // A child that takes no input: what waits for it beyond what its pipe holds is bounded, and so
  // is one write.
  ChildRun deaf;
  auto not_reading = start(children, deaf, {"/bin/sleep", "30"}, true);
  ASSERT_TRUE(not_reading.ok());
  const std::string id = std::to_string(not_reading.value());
  const std::size_t limit = Children::kMaxPendingInput;
  const struct {
    std::size_t bytes;
    std::string refusal;  // empty: queued
  } writes[] = {
      {limit + 1, "a write to program " + id + " may hold at most 16 MiB"},
      {limit, ""},
      {limit, "program " + id + " has not taken the input written before (16 MiB wait)"},
      {10, ""},  // the pipe took some
  };
  for (const auto& w : writes) {
    const Status s = children.write(not_reading.value(), std::string(w.bytes, 'z'), "main");
    EXPECT_EQ(s.ok() ? "" : s.error().message, w.refusal) << w.bytes << " bytes";
  }
  ASSERT_TRUE(children.kill(not_reading.value(), "main").ok());
  deaf.wait_exit();
}

TEST(Children, KillStopsTheChildAndWhatItStarted) {
  Children children;
  ChildRun run;
  // The shell starts a sleep of its own, says its id and waits for it.
  auto pid = start(children, run, {"/bin/sh", "-c", "sleep 300 & echo $!; wait"});
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE(run.wait_for([&] { return run.out.find('\n') != std::string::npos; }));
  const int grandchild = std::stoi(run.out);
  const std::string not_owner = "program " + std::to_string(pid.value()) +
                                " was started by another window; only that window's page may "
                                "write to it, close its input or stop it";
  for (const Status& s : {children.kill(pid.value(), "another window"),
                          children.close_input(pid.value(), "another window"),
                          children.write(pid.value(), "x", "another window")}) {
    ASSERT_FALSE(s.ok()) << "only its owner reaches it";
    EXPECT_EQ(s.error().message, not_owner);
  }
  ASSERT_TRUE(children.kill(pid.value(), "main").ok());
  EXPECT_EQ(run.wait_exit().signal, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(grandchild); }));
  const Status ended = children.kill(pid.value(), "main");
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "no running program " + std::to_string(pid.value()));
}

// What leaves the child's process group is stopped with it all the same: a program it started
// in a session of its own (setsid), and the child itself when it joins another group.
TEST(Children, StoppingReachesWhatLeftTheProcessGroup) {
  const std::vector<std::string> cases[] = {
      {"/bin/sh", "-c", "setsid sleep 300 & echo $!; wait"},
      {"/bin/sh", "-c", "setsid /bin/sh -c 'sleep 300 & echo $!; wait' & wait"},
      {"/usr/bin/perl", "-e",
       "setpgrp(0, getpgrp(getppid())) or die; $| = 1; print \"$$\\n\"; sleep 300"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.back());
    Children children;
    ChildRun run;
    ASSERT_TRUE(start(children, run, argv).ok());
    ASSERT_TRUE(run.wait_for([&] { return run.out.find('\n') != std::string::npos; }));
    const int escaped = std::stoi(run.out);
    children.stop_owned_by("main");
    EXPECT_EQ(run.wait_exit().signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return gone(escaped); }));
    ::kill(escaped, SIGKILL);  // never left behind, whatever the outcome
  }
}

TEST(Children, EndsWhenTheChildEndsThoughWhatItStartedHoldsItsOutput) {
  Children children;
  ChildRun run;
  auto pid = start(children, run, {"/bin/sh", "-c", "sleep 300 & echo $!"});
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(run.wait_exit().code, 0);
  const int grandchild = std::stoi(run.out);
  ::kill(grandchild, SIGKILL);
}

TEST(Children, StopsAChildWhoseOutputTheSinkRefuses) {
  Children children;
  ChildRun run;
  run.stop_after = 1 << 20;
  ASSERT_TRUE(start(children, run, {"/usr/bin/yes"}).ok());
  EXPECT_EQ(run.wait_exit().signal, SIGKILL);
  EXPECT_GE(run.out.size(), run.stop_after);
}

TEST(Children, OutputWaitsInThePipesWhileTheSinkTakesNone) {
  std::atomic<bool> taking{false};
  std::atomic<int> asked{0};
  ChildRun run;
  Children children;
  ChildSink sink = run.sink();
  sink.ready = [&] {
    ++asked;
    return taking.load();
  };
  // More than a pipe holds: the child ends only once its output is read.
  auto pid = children.start("/bin/sh", {"-c", "head -c 1000000 /dev/zero; echo done >&2"}, "main",
                            false, std::move(sink));
  ASSERT_TRUE(pid.ok());
  ASSERT_TRUE(eventually([&] { return asked >= 5; }));
  {
    std::lock_guard lock(run.mutex);
    EXPECT_TRUE(run.out.empty() && run.err.empty()) << "nothing read while the sink takes none";
    EXPECT_FALSE(run.exit.has_value()) << "the child waits in its write";
  }
  taking = true;
  EXPECT_EQ(run.wait_exit().code, 0);
  EXPECT_EQ(run.out.size(), 1000000u) << "nothing lost";
  EXPECT_EQ(run.err, "done\n");
}

TEST(Children, StopsTheChildrenOfOneOwnerOrOfAll) {
  Children children;
  ChildRun a, b, c;
  auto pa = start(children, a, {"/bin/sleep", "300"}, false, "one");
  auto pb = start(children, b, {"/bin/sleep", "300"}, false, "two");
  ASSERT_TRUE(pa.ok() && pb.ok());
  children.stop_owned_by("one");
  EXPECT_EQ(a.wait_exit().signal, SIGKILL);
  EXPECT_FALSE(b.exit.has_value());
  children.stop_all();
  EXPECT_EQ(b.wait_exit().signal, SIGKILL);

  // Ending the set stops what still runs and tells of it.
  {
    Children last;
    ASSERT_TRUE(start(last, c, {"/bin/sleep", "300"}).ok());
  }
  ASSERT_TRUE(c.exit.has_value());
  EXPECT_EQ(c.exit->signal, SIGKILL);
}

TEST(Children, AProgramThatCannotRunIsAnError) {
  Children children;
  ChildRun run;
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      {"/nonexistent/program", "cannot run /nonexistent/program: No such file or directory"},
      {"/etc", "cannot run /etc: Permission denied"},  // a folder
  };
  for (const auto& c : cases) {
    auto pid = children.start(c.program, {}, "main", false, run.sink());
    ASSERT_FALSE(pid.ok()) << c.program;
    EXPECT_EQ(pid.error().message, c.message);
  }
}

}  // namespace
}  // namespace shell
