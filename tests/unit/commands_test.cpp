// The page-command table: which names start a task, what the page is answered, and that a call
// whose command ends without a result is released unanswered. The commands and the argument
// reader are the real ones; only the shell around them is faked.
#include "main/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_backend.h"

namespace {

namespace fs = std::filesystem;
using shell::Result;
using shell::Status;

// What became of one call: its reply (at most one is possible through PageCall) and whether the
// reply channel has been released.
struct Outcome {
  // Guards every field below: the replier writes them on whichever thread answers, the test reads
  // them on its own.
  std::mutex mutex;
  std::condition_variable changed;
  int replies = 0;
  bool success = false;
  std::string json;
  // Thread that delivered the reply, to tell an answer on the calling thread from one on a task's
  // worker.
  std::thread::id thread;
  // Set only when the RecordingReplier is destroyed, that is when the call lets go of its reply
  // channel.
  bool released = false;

  // Waits until the call has been let go; a hang would otherwise stall the whole test run.
  bool wait_released() {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so a release that came earlier returns true at
    // once; false means the 30 seconds ran out.
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
  }
};

// Stands in for the page's reply channel; the Outcome is shared, so the test can still read it
// after the replier is gone.
class RecordingReplier : public shell::detail::Replier {
 public:
  explicit RecordingReplier(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}
  // Destruction is the only release signal, so it marks released and wakes any waiter.
  ~RecordingReplier() override {
    std::lock_guard lock(outcome_->mutex);
    outcome_->released = true;
    outcome_->changed.notify_all();
  }
  void reply(bool success, std::string json_value) override {
    std::lock_guard lock(outcome_->mutex);
    ++outcome_->replies;
    outcome_->success = success;
    outcome_->json = std::move(json_value);
    outcome_->thread = std::this_thread::get_id();
  }

 private:
  std::shared_ptr<Outcome> outcome_;
};

class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per process and per test name, emptied first, so runs and tests never share
    // downloads.
    downloads_ = fs::temp_directory_path() /
                 ("orsel-commands-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    ::setenv("XDG_DOWNLOAD_DIR", downloads_.c_str(), 1);
  }
  void TearDown() override {
    core_->loop().settle();
    ::unsetenv("XDG_DOWNLOAD_DIR");
    fs::remove_all(downloads_);
  }

  std::shared_ptr<Outcome> dispatch(std::string name, std::string args) {
    auto outcome = std::make_shared<Outcome>();
    shell::AppHandle app(core_);
    orsel::dispatch_page_command(shell::PageCall(std::move(name), "http://localhost/",
                                                 std::move(args), core_->window("wevo"), app,
                                                 std::make_unique<RecordingReplier>(outcome)));
    return outcome;
  }

  std::shared_ptr<fakes::FakeBackend> core_ = std::make_shared<fakes::FakeBackend>();
  fs::path downloads_;
};

TEST_F(CommandTable, RefusesEveryOtherNameAtOnceWithoutReadingItsArguments) {
  // Valid arguments, so a refusal of the names below can only come from the name.
  const std::string valid = R"({"params":{"filename":"a.txt","binary":[1,2]}})";
  struct Case {
    std::string name;
    std::string args;
  };
  // The names differ from the two accepted ones by case, spaces, one character or an embedded NUL;
  // the string built with length 14 keeps that NUL, so a comparison stopping at it would see
  // download_file.
  const Case cases[] = {
      {"Download_File", valid},
      {"download_file ", valid},
      {" download_file", valid},
      {"download_file_", valid},
      {"download_file_by_binar", valid},
      {"download_file_by_binaryy", valid},
      {std::string("download_file\0", 14), valid},
      {"", valid},
      {"nope", "{{{ not json"},
      {"download", "[1, 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = dispatch(c.name, c.args);
    // Answered before dispatch returned, on the calling thread, and released.
    EXPECT_EQ(outcome->replies, 1);
    EXPECT_TRUE(outcome->released);
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
    EXPECT_FALSE(outcome->success);
    EXPECT_EQ(outcome->json, nlohmann::json("command " + c.name + " not found").dump());
  }
  // With an empty name the message holds two spaces.
  EXPECT_EQ(nlohmann::json::parse(dispatch("", "{}")->json), "command  not found");
  // No refused name started a task.
  EXPECT_EQ(core_->spawned(), 0);
}

TEST_F(CommandTable, AcceptedCallsReadTheirArgumentsInATaskOfTheirOwn) {
  // Held tasks wait for run_held_tasks, so the test can see the call unanswered and unreleased
  // before the command runs.
  core_->hold_tasks = true;
  struct Case {
    std::string name;
    std::string args;
    std::string reply;
  };
  // Each reply is a reading error: missing params key, null params, and a byte of 256 that does
  // not fit u8; the extra app key in the last case is not what gets refused.
  const Case cases[] = {
      {"download_file", "{}",
       "invalid args `params` for command `download_file`: command download_file missing "
       "required key params"},
      {"download_file_by_binary", "[]",
       "invalid args `params` for command `download_file_by_binary`: command "
       "download_file_by_binary missing required key params"},
      {"download_file", R"({"params":null})",
       "invalid args `params` for command `download_file`: invalid type: null, expected struct "
       "DownloadFileParams"},
      {"download_file_by_binary", R"({"app":1,"params":{"filename":"a","binary":[0,256]}})",
       "invalid args `params` for command `download_file_by_binary`: invalid value: integer "
       "`256`, expected u8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto outcome = dispatch(c.name, c.args);
    EXPECT_EQ(outcome->replies, 0) << "dispatch must not wait for the command";
    EXPECT_FALSE(outcome->released);
    // Returns the worker's id, which the reply's thread must equal.
    const std::thread::id worker = core_->run_held_tasks();
    ASSERT_TRUE(outcome->wait_released());
    EXPECT_EQ(outcome->replies, 1);
    EXPECT_EQ(outcome->thread, worker);
    EXPECT_FALSE(outcome->success);
    EXPECT_EQ(nlohmann::json::parse(outcome->json), c.reply);
  }
  // Exactly one task per accepted call.
  EXPECT_EQ(core_->spawned(), static_cast<int>(std::size(cases)));
}

TEST_F(CommandTable, AnswersNullOnSuccessAndTheCommandsOwnTextOnFailure) {
  // The command needs the main window present to finish with a result, as the next test shows.
  core_->add_window("wevo");

  auto saved =
      dispatch("download_file_by_binary", R"({"params":{"filename":"a.bin","binary":[0,255,10]}})");
  ASSERT_TRUE(saved->wait_released());
  EXPECT_EQ(saved->replies, 1);
  EXPECT_TRUE(saved->success);
  EXPECT_EQ(saved->json, "null");
  std::ifstream file(downloads_ / "a.bin", std::ios::binary);
  // The file holds the three bytes as sent, NUL and 0xff included.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), std::string("\0\xff\n", 3));

  // A download folder that cannot be made: the command's own words reach the page unchanged.
  const std::string blocked = (downloads_ / "a.bin" / "sub").string();
  ::setenv("XDG_DOWNLOAD_DIR", blocked.c_str(), 1);
  // XDG_DOWNLOAD_DIR now points below the file a.bin, so making the folder fails with Not a
  // directory.
  auto failed =
      dispatch("download_file_by_binary", R"({"params":{"filename":"b.bin","binary":[]}})");
  ASSERT_TRUE(failed->wait_released());
  EXPECT_EQ(failed->replies, 1);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(nlohmann::json::parse(failed->json),
            "Can't create download folder " + blocked + ": Not a directory");
}

TEST_F(CommandTable, ACommandEndingWithoutAResultLeavesTheCallUnansweredAndReleased) {
  const std::string args = R"({"params":{"filename":"c.bin","binary":[1]}})";
  // No main window at all.
  auto no_window = dispatch("download_file_by_binary", args);
  ASSERT_TRUE(no_window->wait_released());
  // Released with no reply at all.
  EXPECT_EQ(no_window->replies, 0);

  // A main window that no longer takes the toast: the event loop has ended.
  auto window = core_->add_window("wevo");
  // With 0 the window refuses evaluations at once, so the command cannot show its toast; -1 below
  // lifts that.
  window->fail_evaluations_after(0);
  auto loop_gone =
      dispatch("download_file", R"({"params":{"url":"http://localhost:9/x","filename":"x"}})");
  ASSERT_TRUE(loop_gone->wait_released());
  EXPECT_EQ(loop_gone->replies, 0);

  // Later calls are served as usual.
  window->fail_evaluations_after(-1);
  // The same arguments as the first call, now with a working window, so success shows nothing was
  // left stuck.
  auto later = dispatch("download_file_by_binary", args);
  ASSERT_TRUE(later->wait_released());
  EXPECT_EQ(later->replies, 1);
  EXPECT_TRUE(later->success);
}

}  // namespace
